// ReportsPage: the controls over the report logic of panel/report_list.h.
#include "panel/sheet/reports_page.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "platform/ini_file.h"

namespace kavrixcp {

namespace {
// This is the same minimum page size that the Service and Users pages use.
constexpr int kPageWidth = 440;
constexpr int kPageHeight = 330;
// The days edit holds a small number.
constexpr int kDaysEditWidth = 60;
}  // namespace

// Builds the controls only; Init fills their values. The last argument, false, matches the Reports
// entry's live flag in the page table.
ReportsPage::ReportsPage(SheetContext& context)
    : Page(context, QStringLiteral("Reports"), QStringLiteral("KAVRIX_LOG"), false) {
  days_ = new QLineEdit(this);
  days_->setFixedWidth(kDaysEditWidth);
  QLabel* days_label = LabelFor(tr("# Days to Keep Log Files"), days_);
  enable_ = new QCheckBox(tr("Generate Usage Reports"), this);
  enable_->setObjectName(QStringLiteral("Generate Usage Reports"));

  scan_ = new QGroupBox(tr("Quick Report Scan"), this);
  dates_ = new QComboBox(scan_);
  dates_->setObjectName(QStringLiteral("Report Date"));
  dates_->setAccessibleName(tr("Report Date"));
  dates_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  text_ = new QPlainTextEdit(scan_);
  text_->setObjectName(QStringLiteral("Report Text"));
  text_->setAccessibleName(tr("Report Text"));
  text_->setReadOnly(true);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // No wrapping and a fixed-width font keep the report's columns lined up.
  text_->setLineWrapMode(QPlainTextEdit::NoWrap);
  text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

  auto* days_row = new QHBoxLayout;
  days_row->addWidget(days_);
  days_row->addWidget(days_label);
  days_row->addStretch(1);
  auto* inside = new QVBoxLayout(scan_);
  inside->addWidget(dates_, 0, Qt::AlignLeft);
  inside->addWidget(text_, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(days_row);
  layout->addWidget(enable_);
  layout->addWidget(scan_, 1);
  setMinimumSize(kPageWidth, kPageHeight);

  // activated fires only when the operator picks an entry. The setCurrentIndex in Shown therefore
  // never calls ShowDay.
  connect(dates_, &QComboBox::activated, this, &ReportsPage::ShowDay);
}

// Reads the settings file fresh from disk. loaded_ is taken from the controls after they are
// filled, so Apply compares against what the operator was shown, not against the raw file values.
void ReportsPage::Init() {
  plat::IniFile ini;
  ini.Load(context().settings->path());
  const panel::ReportsSettings s = panel::LoadReportsSettings(ini);
  days_->setText(QString::fromStdString(s.days_to_keep));
  enable_->setChecked(s.enable_reports);
  // The report directory is resolved once per Init, and both Shown and ShowDay read from it.
  report_dir_ = panel::ReportDirectory(ini, context().env->program_dir);
  loaded_ = {days_->text().toStdString(), enable_->isChecked()};
}

void ReportsPage::Shown() {
  // Looking at a report is no change of the settings.
  disconnect(dates_, &QComboBox::activated, this, &Page::changed);
  const panel::ReportView view = panel::ShowReports(report_dir_);
  dates_->clear();
  for (const std::string& day : view.days) dates_->addItem(QString::fromStdString(day));
  // Selecting an entry in code emits no activated signal, so the text comes from view.text rather
  // than from ShowDay.
  dates_->setCurrentIndex(view.selected);
  // Without a text in the view, whatever report text was shown before stays in place.
  if (view.text) ShowText(*view.text);
}

void ReportsPage::ShowDay(int index) {
  // A negative index names no entry, so nothing is read.
  if (index < 0) return;
  const auto text = panel::ReadReportText(report_dir_, dates_->itemText(index).toStdString());
  if (text) ShowText(*text);  // a report that cannot be opened leaves the text shown
}

void ReportsPage::ShowText(const std::string& report) {
  // Bytes that are no UTF-8 show as replacement characters; CR LF ends a line.
  QString text = QString::fromUtf8(report.data(), static_cast<qsizetype>(report.size()));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text_->setPlainText(text);
}

// loaded_ is passed as the baseline for the write. On failure it stays unchanged, so the next
// Apply compares against the same values; only a successful write moves it to s.
bool ReportsPage::Apply() {
  const std::string& ini_path = context().settings->path();
  const panel::ReportsSettings s{days_->text().toStdString(), enable_->isChecked()};
  if (int err = panel::ApplyReportsSettings(*context().settings, s, &loaded_); err != 0)
    return CannotWrite(ini_path, err);
  loaded_ = s;
  return true;
}

}  // namespace kavrixcp

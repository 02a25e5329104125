// PropertySheet: tabs, buttons, first-show initialisation and Apply.
#include "panel/sheet/property_sheet.h"

#include <QShowEvent>
#include <QVBoxLayout>

#include "panel/prompter.h"
#include "platform/spawn.h"

namespace kavrixcp {

// addTab reparents each page into the tab widget. Every page's changed signal enables Apply.
PropertySheet::PropertySheet(SheetContext& context, const std::vector<Page*>& pages, QWidget* parent)
    : QDialog(parent), context_(context) {
  setWindowTitle(QString::fromLatin1(panel::kVersionBanner));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  tabs_ = new QTabWidget(this);
  for (Page* p : pages) {
    tabs_->addTab(p, p->title());
    connect(p, &Page::changed, this, [this] { button(QDialogButtonBox::Apply)->setEnabled(true); });
  }
  auto which = QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply;
  // Without the manual there is no Help button, so button(Help) returns null; the check below
  // relies on that.
  if (context_.manual_present) which |= QDialogButtonBox::Help;
  buttons_ = new QDialogButtonBox(which, this);
  button(QDialogButtonBox::Ok)->setObjectName(QStringLiteral("OK"));
  button(QDialogButtonBox::Cancel)->setObjectName(QStringLiteral("Cancel"));
  button(QDialogButtonBox::Apply)->setObjectName(QStringLiteral("Apply"));
  button(QDialogButtonBox::Apply)->setEnabled(false);
  if (QPushButton* help = button(QDialogButtonBox::Help)) help->setObjectName(QStringLiteral("Help"));

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addWidget(buttons_);

  // currentChanged also fires when the first tab is added while the sheet is hidden. The isVisible
  // guard leaves the first show to showEvent.
  connect(tabs_, &QTabWidget::currentChanged, this, [this] {
    if (isVisible()) ShowCurrentPage();
  });
  connect(button(QDialogButtonBox::Ok), &QPushButton::clicked, this, &PropertySheet::OnOk);
  connect(button(QDialogButtonBox::Cancel), &QPushButton::clicked, this, &QDialog::reject);
  connect(button(QDialogButtonBox::Apply), &QPushButton::clicked, this, &PropertySheet::OnApply);
  connect(buttons_, &QDialogButtonBox::helpRequested, this, &PropertySheet::OnHelp);

  // Programs started detached (the service host, the firewall helper) are
  // collected here once they end.
  reap_timer_.setInterval(1000);
  connect(&reap_timer_, &QTimer::timeout, this, [] { plat::ReapChildren(); });
  reap_timer_.start();
}

// The static_cast relies on the constructor adding only Page objects as tabs.
Page* PropertySheet::page(int index) const { return static_cast<Page*>(tabs_->widget(index)); }

void PropertySheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A window restored from its minimised state is no new show of the page.
  if (!event->spontaneous()) ShowCurrentPage();
}

void PropertySheet::ShowCurrentPage() {
  if (Page* p = page(tabs_->currentIndex())) p->ShowPage();
}

// Pages never shown are skipped, since their controls were never filled from the settings. Pages
// applied before a refusing one stay written, and Apply stays enabled.
bool PropertySheet::ApplyPages() {
  for (int i = 0; i < tabs_->count(); ++i) {
    Page* p = page(i);
    if (!p->initialised()) continue;
    if (!p->Apply()) {
      // Switching tabs shows the refusing page through currentChanged. Focusing after the switch
      // puts the focus on the field of the page now shown.
      tabs_->setCurrentIndex(i);
      p->FocusRefusedField();
      return false;
    }
  }
  button(QDialogButtonBox::Apply)->setEnabled(false);
  return true;
}

void PropertySheet::OnOk() {
  // The dialog closes only when every initialised page accepted.
  if (ApplyPages()) accept();
}

void PropertySheet::OnApply() { ApplyPages(); }

void PropertySheet::OnHelp() {
  // open_manual may be empty; nothing happens then.
  if (context_.open_manual) context_.open_manual(context_.manual_path);
}

}  // namespace kavrixcp

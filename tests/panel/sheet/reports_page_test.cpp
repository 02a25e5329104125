// The Reports page under Qt's offscreen platform, over fixture report files:
// the day list (matched in any case, sorted) with the newest selected and
// shown, another day shown on selection, the list refreshed each time the page
// is shown, a report directory without its trailing '/', no reports leaving
// the text as it was, a long report cut to 16,383 bytes; DaysToKeepLogFile and
// EnableReports as loaded and as written on Apply.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "panel/panel_env.h"
#include "panel/prompter.h"
#include "panel/service_control.h"
#include "panel/settings_file.h"
#include "panel/sheet/placeholder_page.h"
#include "panel/sheet/property_sheet.h"
#include "panel/sheet/reports_page.h"
#include "tests/panel/sheet/page_test_util.h"

namespace {

class ReportsPageTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<pagetest::Fixture> f_;
  std::unique_ptr<kavrixcp::PropertySheet> sheet_;
  kavrixcp::ReportsPage* page_ = nullptr;

  std::string Ini() { return f_->dir() + "TOLVA.INI"; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A sheet with another page first and the Reports page second, shown on the
  // Reports page.
  void Open() {
    page_ = new kavrixcp::ReportsPage(f_->context);
    auto* other = new kavrixcp::PlaceholderPage(f_->context, "Other", "OTHER", false);
    sheet_ = std::make_unique<kavrixcp::PropertySheet>(f_->context, std::vector<kavrixcp::Page*>{other, page_});
    sheet_->show();
    sheet_->tabs()->setCurrentIndex(1);
  }
  void ShowAgain() {
    sheet_->tabs()->setCurrentIndex(0);
    sheet_->tabs()->setCurrentIndex(1);
  }
  template <typename W>
  W* Control(const char* name) {
    W* w = page_->findChild<W*>(QString::fromLatin1(name));
    if (w == nullptr) qFatal("no control %s", name);
    return w;
  }
  QStringList Days() {
    QStringList days;
    auto* box = Control<QComboBox>("Report Date");
    for (int i = 0; i < box->count(); ++i) days << box->itemText(i);
    return days;
  }
  QString Text() { return Control<QPlainTextEdit>("Report Text")->toPlainText(); }
  QString Selected() { return Control<QComboBox>("Report Date")->currentText(); }

 private slots:
  void init() {
    f_ = std::make_unique<pagetest::Fixture>("[TOLVA]\r\nDaysToKeepLogFile=30\r\nEnableReports=Yes\r\n", "reports");
    QVERIFY(f_->ok());
    const std::string text = f_->dir() + "REPORTS/TEXT/";
    Write(text + "20261203.TXT", "Usage report 2026-12-03\r\nRequests: 7\r\n");
    Write(text + "20261201.TXT", "Usage report 2026-12-01\r\n");
    Write(text + "20261202.txt", "Usage report 2026-12-02\r\n");
    Write(text + "README", "not a report\r\n");
    Write(f_->dir() + "REPORTS/XML/20261204.TXT", "not in TEXT\r\n");
  }
  void cleanup() {
    sheet_.reset();
    f_.reset();
  }

  void listsTheDaysAndShowsTheNewest() {
    Open();
    QCOMPARE(Days(), (QStringList{"20261201", "20261202", "20261203"}));
    QCOMPARE(Selected(), QStringLiteral("20261203"));
    QCOMPARE(Text(), QStringLiteral("Usage report 2026-12-03\nRequests: 7\n"));
    QVERIFY(Control<QPlainTextEdit>("Report Text")->isReadOnly());
    // Choosing a day shows it; looking is no change of the settings.
    QPushButton* apply = sheet_->findChild<QPushButton*>(QStringLiteral("Apply"));
    auto* box = Control<QComboBox>("Report Date");
    box->setCurrentIndex(1);
    emit box->activated(1);
    QCOMPARE(Text(), QStringLiteral("Usage report 2026-12-02\n"));
    QVERIFY(!apply->isEnabled());
    // A day whose file went keeps the text shown.
    std::filesystem::remove(f_->dir() + "REPORTS/TEXT/20261201.TXT");
    box->setCurrentIndex(0);
    emit box->activated(0);
    QCOMPARE(Text(), QStringLiteral("Usage report 2026-12-02\n"));
  }

  void theListIsRefreshedEachTimeThePageIsShown() {
    Open();
    Write(f_->dir() + "REPORTS/TEXT/20261204.TXT", "Usage report 2026-12-04\r\n");
    std::filesystem::remove(f_->dir() + "REPORTS/TEXT/20261201.TXT");
    QCOMPARE(Days().size(), 3);  // not before the page is shown again
    ShowAgain();
    QCOMPARE(Days(), (QStringList{"20261202", "20261203", "20261204"}));
    QCOMPARE(Selected(), QStringLiteral("20261204"));
    QCOMPARE(Text(), QStringLiteral("Usage report 2026-12-04\n"));
    // With no reports left the list is empty and the text stays.
    std::filesystem::remove_all(f_->dir() + "REPORTS/TEXT");
    ShowAgain();
    QVERIFY(Days().isEmpty());
    QCOMPARE(Text(), QStringLiteral("Usage report 2026-12-04\n"));
  }

  void reportDirectoryWithoutItsSlash() {
    const std::string other = f_->dir() + "elsewhere";
    Write(other + "/TEXT/20251231.TXT", "Year end\r\n");
    Write(Ini(), "[TOLVA]\r\nReportDirectory=" + other + "\r\n");
    Open();
    QCOMPARE(Days(), QStringList{"20251231"});
    QCOMPARE(Text(), QStringLiteral("Year end\n"));
  }

  void aLongReportShowsItsFirst16383Bytes() {
    std::string report(20000, 'x');
    report[16382] = 'E';
    report[16383] = 'Z';
    Write(f_->dir() + "REPORTS/TEXT/20261205.TXT", report);
    Open();
    QCOMPARE(Selected(), QStringLiteral("20261205"));
    QCOMPARE(Text().size(), 16383);
    QVERIFY(Text().endsWith(QLatin1Char('E')));
  }

  void daysAndReportsLoadedAndWritten() {
    struct Case {
      const char* ini;        // the keys before
      const char* shown;      // the days shown
      bool enabled;           // "Generate Usage Reports"
      const char* typed;      // the days typed (nullptr: left)
      bool tick;              // click the box
      const char* written;    // TOLVA.INI after Apply
    } cases[] = {
        {"DaysToKeepLogFile=30\r\nEnableReports=Yes\r\n", "30", true, nullptr, false,
         "[TOLVA]\r\nDaysToKeepLogFile=30\r\nEnableReports=Yes\r\n"},
        {"DaysToKeepLogFile=30\r\nEnableReports=Yes\r\n", "30", true, "90", true, "[TOLVA]\r\nEnableReports=No\r\n"},
        {"EnableReports=no\r\n", "90", false, "30", true, "[TOLVA]\r\nEnableReports=Yes\r\nDaysToKeepLogFile=30\r\n"},
        {"DaysToKeepLogFile=0\r\n", "90", false, "7 days", false,
         "[TOLVA]\r\nDaysToKeepLogFile=7 days\r\n"},
        // Typed days that mean the default, as the page showed them: no change,
        // so the file keeps what it had; the untouched box is not written.
        {"DaysToKeepLogFile=-5\r\n", "90", false, "0", false, "[TOLVA]\r\nDaysToKeepLogFile=-5\r\n"},
        {"", "90", false, "-5", false, "[TOLVA]\r\n"},
    };
    for (const Case& c : cases) {
      Write(Ini(), std::string("[TOLVA]\r\n") + c.ini);
      Open();
      auto* days = Control<QLineEdit>("# Days to Keep Log Files");
      auto* enable = Control<QCheckBox>("Generate Usage Reports");
      QCOMPARE(days->text(), QString::fromLatin1(c.shown));
      QCOMPARE(enable->isChecked(), c.enabled);
      if (c.typed) {
        days->selectAll();
        QTest::keyClicks(days, QString::fromLatin1(c.typed));
      }
      if (c.tick) enable->click();
      QVERIFY(sheet_->ApplyPages());
      QCOMPARE(Read(Ini()), std::string(c.written));
    }
    QVERIFY(f_->prompter.asked.empty());
  }

  void theDaysLabelIsTheEditsBuddy() {
    Open();
    auto* days = Control<QLineEdit>("# Days to Keep Log Files");
    bool found = false;
    for (QLabel* label : page_->findChildren<QLabel*>())
      if (label->buddy() == days) found = label->text() == QStringLiteral("# Days to Keep Log Files");
    QVERIFY(found);
  }
};

}  // namespace

QTEST_MAIN(ReportsPageTest)
#include "reports_page_test.moc"

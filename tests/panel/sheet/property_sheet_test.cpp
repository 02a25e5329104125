// The property sheet under Qt's offscreen platform: the six tabs with their
// titles in order; Help only with the manual (and what it opens); pages
// initialised on their first show, the live pages' 1-second timers; Apply
// enabled by the operator's changes only and disabled after a successful
// apply; Apply and OK applying the initialised pages in tab order and
// stopping at the first refusal, which is shown with the focus on its field;
// OK at once, Cancel after edits, a refused OK and an unwritable setting each
// leaving TOLVA.INI byte-identical; labels as buddies of their controls;
// every page shown and OK leaving TOLVA.INI, USERS.TXT and the tuning file
// alone; every control of a page named, and no name twice on a page; with
// raised rights a linked or another owner's TOLVA.INI refused with its
// message and nothing written (neither through the link nor the tuning file).
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "panel/panel_env.h"
#include "panel/prompter.h"
#include "panel/service_control.h"
#include "panel/settings_file.h"
#include "panel/sheet/page.h"
#include "panel/sheet/property_sheet.h"
#include "panel/sheet/sheet_pages.h"
#include "tests/panel/sheet/page_test_util.h"

namespace {

// A page with one edit field bound to a key: Init shows the key's value,
// Apply refuses when told to, else writes the field (or a forced value).
class EditPage : public kavrixcp::Page {
  Q_OBJECT

 public:
  EditPage(kavrixcp::SheetContext& context, const QString& title, const char* key)
      : Page(context, title, title, false), key_(key) {
    edit = new QLineEdit(this);
    label = LabelFor(QStringLiteral("&Value:"), edit);
  }
  bool Apply() override {
    ++applied;
    if (refuse) return Refuse(edit, "Value refused");
    return Write(key_, forced.empty() ? edit->text().toStdString() : forced);
  }
  QLineEdit* edit;
  QLabel* label;
  bool refuse = false;
  std::string forced;
  int applied = 0;
  int inits = 0;

 protected:
  void Init() override {
    ++inits;
    edit->setText(QString::fromStdString(Read(key_, "initial")));
  }

 private:
  std::string key_;
};

// A live page that counts its timer's ticks.
class LivePage : public kavrixcp::Page {
  Q_OBJECT

 public:
  explicit LivePage(kavrixcp::SheetContext& context) : Page(context, "Live", "Live", true) {}
  int ticks = 0;

 protected:
  void Tick() override { ++ticks; }
};

class PropertySheetTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<pagetest::Fixture> f_;
  const std::string kIniText = "; panel test\r\n[TOLVA]\r\nKeyA=old a\r\n\r\n[MM1Proxy]\r\nMM1SendReqLimit=5/2\r\n";
  std::vector<std::string> opened_;

  // The real six pages, or three edit pages (keys KeyA, KeyB, KeyC).
  std::unique_ptr<kavrixcp::PropertySheet> RealSheet() {
    return std::make_unique<kavrixcp::PropertySheet>(f_->context, kavrixcp::MakePages(f_->context));
  }
  std::vector<EditPage*> edit_pages_;
  std::unique_ptr<kavrixcp::PropertySheet> EditSheet() {
    edit_pages_ = {new EditPage(f_->context, "A", "KeyA"), new EditPage(f_->context, "B", "KeyB"),
                   new EditPage(f_->context, "C", "KeyC")};
    return std::make_unique<kavrixcp::PropertySheet>(
        f_->context, std::vector<kavrixcp::Page*>(edit_pages_.begin(), edit_pages_.end()));
  }
  static QPushButton* Button(kavrixcp::PropertySheet& sheet, const char* name) {
    return sheet.findChild<QPushButton*>(QString::fromLatin1(name));
  }

 private slots:
  void init() {
    f_ = std::make_unique<pagetest::Fixture>(kIniText, "sheet");
    QVERIFY(f_->ok());
    opened_.clear();
    f_->context.manual_present = false;
    f_->context.open_manual = [this](const std::string& path) { opened_.push_back(path); };
  }
  void cleanup() { f_.reset(); }

  void tabTitlesInOrder() {
    auto sheet = RealSheet();
    QCOMPARE(sheet->windowTitle(), QStringLiteral("Vek.WAP Proxy v2016.01.19"));
    QVERIFY(sheet->windowFlags() & Qt::WindowMinimizeButtonHint);
    const char* titles[] = {"Service", "WAP2", "MSISDN", "Misc", "Users", "Reports"};
    const char* dialogs[] = {"KAVRIX_SERVICE", "KAVRIX_HTTPROXY", "KAVRIX_MSISDN",
                             "KAVRIX_OPTIONS", "KAVRIX_USERS",    "KAVRIX_LOG"};
    const bool live[] = {true, true, true, false, false, false};
    QCOMPARE(sheet->tabs()->count(), 6);
    for (int i = 0; i < 6; ++i) {
      QCOMPARE(sheet->tabs()->tabText(i), QString::fromLatin1(titles[i]));
      QCOMPARE(sheet->page(i)->objectName(), QString::fromLatin1(dialogs[i]));
      QCOMPARE(sheet->page(i)->live(), live[i]);
    }
  }

  void helpOnlyWithTheManual() {
    {
      auto sheet = RealSheet();
      QVERIFY(Button(*sheet, "OK") && Button(*sheet, "Cancel") && Button(*sheet, "Apply"));
      QVERIFY(Button(*sheet, "Help") == nullptr);
    }
    std::ofstream(f_->context.manual_path) << "%PDF-1.4\n";
    f_->context.manual_present = true;
    auto sheet = RealSheet();
    QPushButton* help = Button(*sheet, "Help");
    QVERIFY(help != nullptr);
    sheet->show();
    QTest::mouseClick(help, Qt::LeftButton);
    QCOMPARE(opened_, std::vector<std::string>{f_->dir() + "VEKWAP.PDF"});
    QVERIFY(sheet->isVisible());
  }

  void pagesInitialisedOnFirstShowLivePagesTick() {
    auto sheet = RealSheet();
    for (int i = 0; i < 6; ++i) QVERIFY(!sheet->page(i)->initialised());
    sheet->show();
    QVERIFY(sheet->page(0)->initialised());
    QVERIFY(sheet->page(0)->timer_active());
    for (int i = 1; i < 6; ++i) QVERIFY(!sheet->page(i)->initialised());
    sheet->tabs()->setCurrentIndex(3);  // Misc: no live figures
    QVERIFY(sheet->page(3)->initialised());
    QVERIFY(!sheet->page(3)->timer_active());
    sheet->tabs()->setCurrentIndex(1);  // WAP2: live
    QVERIFY(sheet->page(1)->timer_active());
    QVERIFY(!sheet->page(2)->initialised());
    // Init runs once however often a page is shown.
    auto edits = EditSheet();
    edits->show();
    edits->tabs()->setCurrentIndex(1);
    edits->tabs()->setCurrentIndex(0);
    QCOMPARE(edit_pages_[0]->inits, 1);
    QCOMPARE(edit_pages_[1]->inits, 1);
  }

  void livePageTicksOnceASecondFromItsFirstShow() {
    auto* live = new LivePage(f_->context);
    auto* later = new LivePage(f_->context);
    kavrixcp::PropertySheet sheet(f_->context, {live, later});
    sheet.show();
    QTRY_VERIFY_WITH_TIMEOUT(live->ticks >= 2, 5000);
    QCOMPARE(later->ticks, 0);  // not shown yet: no timer
    QVERIFY(!later->timer_active());
  }

  void okAtOnceLeavesTheSettingsAlone() {
    auto sheet = RealSheet();
    sheet->show();
    QTest::mouseClick(Button(*sheet, "OK"), Qt::LeftButton);
    QCOMPARE(sheet->result(), int(QDialog::Accepted));
    QVERIFY(!sheet->isVisible());
    QCOMPARE(f_->IniText(), kIniText);
    QVERIFY(f_->prompter.asked.empty());
  }

  void cancelAfterEditsLeavesTheSettingsAlone() {
    auto sheet = EditSheet();
    sheet->show();
    QCOMPARE(edit_pages_[0]->edit->text(), QStringLiteral("old a"));
    QTest::keyClicks(edit_pages_[0]->edit, "new");
    sheet->tabs()->setCurrentIndex(2);
    QTest::keyClicks(edit_pages_[2]->edit, "x");
    QTest::mouseClick(Button(*sheet, "Cancel"), Qt::LeftButton);
    QCOMPARE(sheet->result(), int(QDialog::Rejected));
    QCOMPARE(edit_pages_[0]->applied + edit_pages_[2]->applied, 0);
    QCOMPARE(f_->IniText(), kIniText);
  }

  void refusedOkKeepsTheSheetOnThatPage() {
    auto sheet = EditSheet();
    sheet->show();
    sheet->tabs()->setCurrentIndex(1);
    QTest::keyClicks(edit_pages_[1]->edit, "bad");
    edit_pages_[1]->refuse = true;
    sheet->tabs()->setCurrentIndex(2);  // leaving a page is always allowed
    QCOMPARE(sheet->tabs()->currentIndex(), 2);
    QTest::mouseClick(Button(*sheet, "OK"), Qt::LeftButton);
    QVERIFY(sheet->isVisible());
    QCOMPARE(sheet->tabs()->currentIndex(), 1);
    QCOMPARE(sheet->focusWidget(), static_cast<QWidget*>(edit_pages_[1]->edit));
    QCOMPARE(edit_pages_[2]->applied, 0);  // pages after the refusal are not applied
    QCOMPARE(f_->prompter.asked.size(), size_t(1));
    QCOMPARE(f_->prompter.asked[0].text, std::string("Value refused"));
    QCOMPARE(f_->prompter.asked[0].icon, panel::MessageIcon::kWarning);
    QCOMPARE(f_->prompter.asked[0].title, std::string("Vek.WAP Proxy v2016.01.19"));
    QVERIFY(Button(*sheet, "Apply")->isEnabled());
    // Page A was applied before B refused: its unchanged value writes no byte.
    QCOMPARE(edit_pages_[0]->applied, 1);
    QCOMPARE(f_->IniText(), kIniText);
  }

  void unwritableSettingRefusesTheApply() {
    auto sheet = EditSheet();
    sheet->show();
    QTest::keyClicks(edit_pages_[0]->edit, "x");
    edit_pages_[0]->forced = "two\r\nlines";
    QTest::mouseClick(Button(*sheet, "OK"), Qt::LeftButton);
    QVERIFY(sheet->isVisible());
    QCOMPARE(f_->prompter.asked.size(), size_t(1));
    QCOMPARE(f_->prompter.asked[0].text, "Cannot write " + f_->ini_path() + ": Invalid argument");
    QCOMPARE(f_->prompter.asked[0].icon, panel::MessageIcon::kError);
    QVERIFY(Button(*sheet, "Apply")->isEnabled());
    QCOMPARE(f_->IniText(), kIniText);
  }

  void applyEnabledByChangesAndAppliesInTabOrder() {
    auto sheet = EditSheet();
    QPushButton* apply = Button(*sheet, "Apply");
    sheet->show();
    QVERIFY(!apply->isEnabled());  // filling the page is no change
    sheet->tabs()->setCurrentIndex(2);
    QVERIFY(!apply->isEnabled());
    QTest::keyClicks(edit_pages_[2]->edit, "!");
    QVERIFY(apply->isEnabled());
    QTest::mouseClick(apply, Qt::LeftButton);
    QVERIFY(!apply->isEnabled());
    QVERIFY(sheet->isVisible());
    QCOMPARE(edit_pages_[0]->applied, 1);
    QCOMPARE(edit_pages_[1]->applied, 0);  // never shown: not applied
    QCOMPARE(edit_pages_[2]->applied, 1);
    QCOMPARE(f_->settings().Read("KeyC"), std::string("initial!"));
    QCOMPARE(f_->settings().Read("KeyA"), std::string("old a"));
    QVERIFY(!f_->settings().Read("KeyB", "none").compare("none"));
    QCOMPARE(f_->settings().Read("MM1SendReqLimit", "", "MM1Proxy"), std::string("5/2"));
    QTest::mouseClick(apply, Qt::LeftButton);  // a disabled Apply does nothing
    QCOMPARE(edit_pages_[2]->applied, 1);
  }

  void everyPageVisitedThenOkWritesNothing() {
    // A short hand-written settings file, a user file and no tuning file:
    // looking at every page and pressing OK changes none of them.
    const std::string users = "bob,secret\n10.0.0.0,255.0.0.0\n";
    std::ofstream(f_->dir() + "USERS.TXT", std::ios::binary) << users;
    auto sheet = RealSheet();
    sheet->show();
    for (int i = 0; i < sheet->page_count(); ++i) {
      sheet->tabs()->setCurrentIndex(i);
      QVERIFY(sheet->page(i)->initialised());
    }
    QTest::mouseClick(Button(*sheet, "OK"), Qt::LeftButton);
    QCOMPARE(sheet->result(), int(QDialog::Accepted));
    QVERIFY(f_->prompter.asked.empty());
    QCOMPARE(f_->IniText(), kIniText);
    std::ifstream in(f_->dir() + "USERS.TXT", std::ios::binary);
    std::stringstream read;
    read << in.rdbuf();
    QCOMPARE(read.str(), users);
    QVERIFY(!std::filesystem::exists(f_->context.tcp_dropin_path));
  }

  void everyControlNamedAndDistinct() {
    auto sheet = RealSheet();
    sheet->show();
    for (int i = 0; i < sheet->page_count(); ++i) {
      sheet->tabs()->setCurrentIndex(i);
      QStringList names;
      for (QWidget* w : sheet->page(i)->findChildren<QWidget*>()) {
        const bool control = qobject_cast<QLineEdit*>(w) || qobject_cast<QAbstractButton*>(w) ||
                             qobject_cast<QAbstractItemView*>(w) || qobject_cast<QComboBox*>(w) ||
                             qobject_cast<QPlainTextEdit*>(w);
        // Views inside other controls (a combo box's list) are named by them.
        if (!control || qobject_cast<QComboBox*>(w->parentWidget()) || w->window() != sheet.get()) continue;
        QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(w);
        QVERIFY(a11y != nullptr);
        const QString name = a11y->text(QAccessible::Name);
        QVERIFY2(!name.isEmpty(), qPrintable(sheet->tabs()->tabText(i) + ": " + w->objectName()));
        QVERIFY2(!names.contains(name), qPrintable(sheet->tabs()->tabText(i) + ": twice " + name));
        names << name;
      }
    }
  }

  void raisedRightsRefuseALinkOrAnotherOwnersSettingsFile() {
    // The settings file is a link to a file elsewhere: a raised panel writes
    // neither through it nor the tuning file, and says why.
    const std::string elsewhere = f_->dir() + "elsewhere.conf";
    std::filesystem::rename(f_->ini_path(), elsewhere);
    std::filesystem::create_symlink(elsewhere, f_->ini_path());
    f_->settings().GuardForRaisedRights(getuid());
    {
      auto sheet = RealSheet();
      sheet->show();
      sheet->tabs()->setCurrentIndex(1);  // WAP2
      auto* proxy = sheet->page(1)->findChild<QAbstractButton*>(QStringLiteral("Enable WAP2 (HTTP) Proxy"));
      auto* port = sheet->page(1)->findChild<QLineEdit*>(QStringLiteral("HTTP Proxy Port"));
      auto* wtcp = sheet->page(1)->findChild<QAbstractButton*>(QStringLiteral("Enable WTCP Extensions"));
      QVERIFY(proxy && port && wtcp);
      proxy->click();
      QTest::keyClicks(port, "8080");
      wtcp->click();
      QVERIFY(!wtcp->isChecked());
      QTest::mouseClick(Button(*sheet, "OK"), Qt::LeftButton);
      QVERIFY(sheet->isVisible());
      QCOMPARE(f_->prompter.asked.size(), size_t(1));
      QCOMPARE(f_->prompter.asked[0].icon, panel::MessageIcon::kError);
      QCOMPARE(f_->prompter.asked[0].text,
               f_->ini_path() + " is a symbolic link. With raised rights the control panel does not write through a "
                                "link; nothing was written.");
      QVERIFY(std::filesystem::is_symlink(f_->ini_path()));
      QCOMPARE(f_->IniText(), kIniText);
      QVERIFY(!std::filesystem::exists(f_->context.tcp_dropin_path));
    }
    // A regular file of another owner is refused the same way.
    std::filesystem::remove(f_->ini_path());
    std::filesystem::rename(elsewhere, f_->ini_path());
    f_->prompter.asked.clear();
    f_->settings().GuardForRaisedRights(getuid() + 1);
    {
      auto sheet = EditSheet();
      sheet->show();
      QTest::keyClicks(edit_pages_[0]->edit, "x");
      QTest::mouseClick(Button(*sheet, "OK"), Qt::LeftButton);
      QVERIFY(sheet->isVisible());
      QCOMPARE(f_->prompter.asked.size(), size_t(1));
      QCOMPARE(f_->prompter.asked[0].text, f_->ini_path() +
                                               " is not owned by the owner of the program directory. With raised "
                                               "rights the control panel does not write it; nothing was written.");
      QCOMPARE(f_->IniText(), kIniText);
    }
    // The directory owner's own file is written.
    f_->prompter.asked.clear();
    f_->settings().GuardForRaisedRights(getuid());
    {
      auto sheet = EditSheet();
      sheet->show();
      QTest::keyClicks(edit_pages_[0]->edit, "x");
      QTest::mouseClick(Button(*sheet, "OK"), Qt::LeftButton);
      QVERIFY(!sheet->isVisible());
      QVERIFY(f_->prompter.asked.empty());
      QCOMPARE(f_->settings().Read("KeyA"), std::string("old ax"));
    }
  }

  void labelsAreBuddiesOfTheirControls() {
    auto sheet = EditSheet();
    sheet->show();
    QCOMPARE(edit_pages_[0]->label->buddy(), static_cast<QWidget*>(edit_pages_[0]->edit));
    QCOMPARE(edit_pages_[0]->edit->objectName(), QStringLiteral("Value"));
    sheet->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(sheet.get()));
    Button(*sheet, "Cancel")->setFocus();
    QTest::keyClick(sheet.get(), Qt::Key_V, Qt::AltModifier);
    QCOMPARE(sheet->focusWidget(), static_cast<QWidget*>(edit_pages_[0]->edit));
  }
};

}  // namespace

QTEST_MAIN(PropertySheetTest)
#include "property_sheet_test.moc"

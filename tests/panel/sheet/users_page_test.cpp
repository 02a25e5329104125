// The Users page under Qt's offscreen platform, over a fixture USERS.TXT and
// TOLVA.INI: the sorted list with masked passwords and plain address masks,
// the switches and what they enable; Add, the replace question (No and Cancel
// leave the file alone, Yes replaces) and Remove, with the exact file bytes
// after each Apply; the refusals with their focus; the file removed when the
// list is emptied and re-created with mode 0600; an unreadable file that
// disables the page; the password edit; labels as buddies; Remove enabled
// only while a line is selected (also after the last line went); an Apply
// without a net change of the list or the switches writes neither file; a
// panel with raised rights keeps the file the directory owner's and never
// writes it through a link.
#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "panel/panel_env.h"
#include "panel/prompter.h"
#include "panel/raised_rights.h"
#include "panel/service_control.h"
#include "panel/settings_file.h"
#include "panel/sheet/property_sheet.h"
#include "panel/sheet/sheet_pages.h"
#include "panel/sheet/users_page.h"
#include "tests/panel/sheet/page_test_util.h"

namespace {

const std::string kUsersText = "  bob,secret\r\nalice,pw1\n10.0.0.0,255.0.0.0\r\n\r\n";
const std::string kIniText =
    "[TOLVA]\r\nRequirePasswordHTTP=Yes\r\nDigestAuthentication=1\r\nRequirePasswordWSP=No\r\n";

class UsersPageTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<pagetest::Fixture> f_;
  std::unique_ptr<kavrixcp::UsersPage> page_;

  std::string Users() { return f_->dir() + "USERS.TXT"; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  // The page, created and shown over the fixture files.
  kavrixcp::UsersPage& Page() {
    page_ = std::make_unique<kavrixcp::UsersPage>(f_->context);
    page_->show();
    page_->ShowPage();
    return *page_;
  }
  template <typename W>
  W* Control(const char* name) {
    W* w = page_->findChild<W*>(QString::fromLatin1(name));
    if (w == nullptr) qFatal("no control %s", name);
    return w;
  }
  QStringList Shown() {
    QStringList lines;
    auto* list = Control<QListWidget>("User List");
    for (int i = 0; i < list->count(); ++i) lines << list->item(i)->text();
    return lines;
  }
  void Add(const QString& name, const QString& password) {
    Control<QLineEdit>("User Name")->setText(name);
    Control<QLineEdit>("Password")->setText(password);
    QTest::mouseClick(Control<QPushButton>("Add"), Qt::LeftButton);
  }
  void Remove(int row) {
    Control<QListWidget>("User List")->setCurrentRow(row);
    QTest::mouseClick(Control<QPushButton>("Remove"), Qt::LeftButton);
  }

 private slots:
  void init() {
    f_ = std::make_unique<pagetest::Fixture>(kIniText, "users");
    QVERIFY(f_->ok());
    std::ofstream(Users(), std::ios::binary) << kUsersText;
    chmod(Users().c_str(), 0644);
  }
  void cleanup() {
    page_.reset();
    f_.reset();
  }

  void loadsTheSortedMaskedListAndTheSwitches() {
    Page();
    QCOMPARE(Shown(), (QStringList{"10.0.0.0\t255.0.0.0", "alice\t********", "bob\t********"}));
    QVERIFY(Control<QCheckBox>("Access to HTTP Proxy")->isChecked());
    QVERIFY(Control<QRadioButton>("Digest Authentication")->isChecked());
    QVERIFY(Control<QRadioButton>("Digest Authentication")->isEnabled());
    QVERIFY(!Control<QCheckBox>("Access to WAP/WSP Proxy")->isChecked());
    QVERIFY(!Control<QCheckBox>("Authentication via built-in RADIUS Server")->isChecked());
    QVERIFY(page_->findChild<QGroupBox*>()->isEnabled());
    // Nothing changed: Apply writes neither the keys nor the file.
    QVERIFY(page_->Apply());
    QCOMPARE(Read(Users()), kUsersText);
    QCOMPARE(Mode(Users()), 0644u);
    QCOMPARE(Read(f_->dir() + "TOLVA.INI"), kIniText);
    QVERIFY(f_->prompter.asked.empty());
  }

  void switchesEnableTheRadiosAndTheListAndAreWritten() {
    Page();
    auto* http = Control<QCheckBox>("Access to HTTP Proxy");
    auto* wsp = Control<QCheckBox>("Access to WAP/WSP Proxy");
    auto* radius = Control<QCheckBox>("Authentication via built-in RADIUS Server");
    auto* group = page_->findChild<QGroupBox*>();
    http->click();
    QVERIFY(!http->isChecked());
    QVERIFY(!Control<QRadioButton>("Basic Authentication")->isEnabled());
    QVERIFY(!Control<QRadioButton>("Digest Authentication")->isEnabled());
    QVERIFY(!group->isEnabled());
    radius->click();
    QVERIFY(group->isEnabled());
    QVERIFY(!Control<QRadioButton>("Digest Authentication")->isEnabled());
    radius->click();
    wsp->click();
    QVERIFY(group->isEnabled());
    http->click();
    Control<QRadioButton>("Basic Authentication")->click();
    QVERIFY(page_->Apply());
    // Digest switched back to Basic: its key goes.
    QCOMPARE(Read(f_->dir() + "TOLVA.INI"), std::string("[TOLVA]\r\nRequirePasswordHTTP=Yes\r\nRequirePasswordWSP=Yes\r\n"));
  }

  void addReplaceAndRemoveWriteTheWholeFile() {
    Page();
    QSignalSpy changed(page_.get(), &kavrixcp::Page::changed);
    // A new account goes to its sorted place, is selected, the edits clear.
    Add("carol", "pw");
    QCOMPARE(Shown().at(3), QStringLiteral("carol\t********"));
    QCOMPARE(Control<QListWidget>("User List")->currentRow(), 3);
    QVERIFY(Control<QLineEdit>("User Name")->text().isEmpty());
    QVERIFY(Control<QLineEdit>("Password")->text().isEmpty());
    QCOMPARE(changed.count(), 1);
    QVERIFY(page_->Apply());
    const std::string after_carol = "10.0.0.0,255.0.0.0\r\nalice,pw1\r\nbob,secret\r\ncarol,pw\r\n";
    QCOMPARE(Read(Users()), after_carol);
    QCOMPARE(Mode(Users()), 0600u);

    // An existing name in another case: No and Cancel change nothing.
    for (auto answer : {panel::MessageAnswer::kNo, panel::MessageAnswer::kCancel}) {
      f_->prompter.asked.clear();
      f_->prompter.answers = {answer};
      Add("ALICE", "new");
      QCOMPARE(f_->prompter.asked.size(), size_t(1));
      QCOMPARE(f_->prompter.asked[0].text, std::string("Replace existing account?"));
      QCOMPARE(f_->prompter.asked[0].icon, panel::MessageIcon::kQuestion);
      QCOMPARE(f_->prompter.asked[0].buttons, panel::MessageButtons::kYesNoCancel);
      QCOMPARE(f_->prompter.asked[0].title, std::string("Vek.WAP Proxy v2016.01.19"));
      QCOMPARE(Control<QLineEdit>("User Name")->text(), QStringLiteral("ALICE"));
      QVERIFY(page_->Apply());
      QCOMPARE(Read(Users()), after_carol);
    }
    QCOMPARE(changed.count(), 1);

    // Yes replaces the old line; an empty password is allowed.
    f_->prompter.answers = {panel::MessageAnswer::kYes};
    Add("ALICE", "new");
    Add("dave", "");
    QVERIFY(page_->Apply());
    QCOMPARE(Read(Users()), std::string("10.0.0.0,255.0.0.0\r\nALICE,new\r\nbob,secret\r\ncarol,pw\r\ndave,\r\n"));
    QCOMPARE(Shown().at(4), QStringLiteral("dave\t"));

    // Remove selects the line before (the first after removing the first);
    // the address line is written back unchanged.
    Remove(2);
    QCOMPARE(Control<QListWidget>("User List")->currentRow(), 1);
    Remove(0);
    QCOMPARE(Control<QListWidget>("User List")->currentRow(), 0);
    QCOMPARE(changed.count(), 5);
    QVERIFY(page_->Apply());
    QCOMPARE(Read(Users()), std::string("ALICE,new\r\ncarol,pw\r\ndave,\r\n"));
  }

  void removeOnlyWithASelection() {
    Page();
    auto* list = Control<QListWidget>("User List");
    auto* remove = Control<QPushButton>("Remove");
    QVERIFY(list->selectedItems().isEmpty());
    QVERIFY(!remove->isEnabled());
    list->setCurrentRow(1);
    QVERIFY(remove->isEnabled());
    list->clearSelection();
    QVERIFY(!remove->isEnabled());
    // Each removal selects the line before: Remove stays until the list is empty.
    for (int left = list->count(); left > 0; --left) {
      Remove(0);
      QCOMPARE(list->count(), left - 1);
      QCOMPARE(remove->isEnabled(), left > 1);
    }
    // A line added is selected: Remove comes back with it.
    Add("erin", "pw");
    QVERIFY(remove->isEnabled());
    // With every line removed Apply deletes the file.
    Remove(0);
    QVERIFY(page_->Apply());
    QVERIFY(!std::filesystem::exists(Users()));
  }

  void theSameLinesAgainAreNoChange() {
    Page();
    Remove(1);  // alice
    f_->prompter.answers = {panel::MessageAnswer::kYes};
    Add("alice", "pw1");
    QVERIFY(page_->Apply());
    QCOMPARE(Read(Users()), kUsersText);
    QCOMPARE(Mode(Users()), 0644u);
  }

  void refusalsKeepTheFileAndFocusTheField() {
    struct Case {
      const char* name;
      const char* password;
      bool exists;  // the replace question comes first (answered Yes)
      const char* message;
      const char* focus;
    } cases[] = {
        {"a,b", "pw", false, "User name contains invalid characters", "User Name"},
        {"alice,", "pw", false, "User name contains invalid characters", "User Name"},
        {"tab\there", "pw", false, "User name contains invalid characters", "User Name"},
        {"erin", "p,w", false, "Password contains invalid characters", "Password"},
        {"erin", "p\x1bw", false, "Password contains invalid characters", "Password"},
        {"bob", "x,y", true, "Password contains invalid characters", "Password"},
    };
    for (const Case& c : cases) {
      Page();
      QSignalSpy changed(page_.get(), &kavrixcp::Page::changed);
      f_->prompter.asked.clear();
      f_->prompter.answers = {panel::MessageAnswer::kYes};
      Add(QString::fromLatin1(c.name), QString::fromLatin1(c.password));
      QCOMPARE(f_->prompter.asked.size(), size_t(c.exists ? 2 : 1));
      const panel::Message& m = f_->prompter.asked.back();
      QCOMPARE(m.text, std::string(c.message));
      QCOMPARE(m.icon, panel::MessageIcon::kError);
      QCOMPARE(page_->focusWidget(), static_cast<QWidget*>(Control<QLineEdit>(c.focus)));
      QCOMPARE(changed.count(), 0);
      QCOMPARE(Shown().size(), 3);
      QVERIFY(page_->Apply());
      QCOMPARE(Read(Users()), kUsersText);
    }
    // An empty name does nothing at all.
    Page();
    Add("", "pw");
    QCOMPARE(Shown().size(), 3);
  }

  void emptiedListRemovesTheFileAndAddingRecreatesIt() {
    Page();
    for (int i = 0; i < 3; ++i) Remove(0);
    QVERIFY(Shown().isEmpty());
    QVERIFY(page_->Apply());
    QVERIFY(!std::filesystem::exists(Users()));
    QVERIFY(page_->Apply());  // already gone: no error
    Add("eve", "x");
    QVERIFY(page_->Apply());
    QCOMPARE(Read(Users()), std::string("eve,x\r\n"));
    QCOMPARE(Mode(Users()), 0600u);
    // A new page starts from the file.
    Page();
    QCOMPARE(Shown(), QStringList{"eve\t********"});
  }

  void missingFileGivesAnEmptyList() {
    std::filesystem::remove(Users());
    Page();
    QVERIFY(Shown().isEmpty());
    QVERIFY(f_->prompter.asked.empty());
    QVERIFY(page_->Apply());
    QVERIFY(!std::filesystem::exists(Users()));
  }

  void unreadableFileDisablesThePage() {
    std::filesystem::remove(Users());
    std::filesystem::create_directory(Users());  // cannot be read as a file
    Page();
    QCOMPARE(f_->prompter.asked.size(), size_t(1));
    QCOMPARE(f_->prompter.asked[0].text, std::string("Insufficient Memory"));
    QCOMPARE(f_->prompter.asked[0].icon, panel::MessageIcon::kError);
    QVERIFY(!Control<QCheckBox>("Access to HTTP Proxy")->isEnabled());
    QVERIFY(!Control<QCheckBox>("Access to WAP/WSP Proxy")->isEnabled());
    QVERIFY(!Control<QCheckBox>("Authentication via built-in RADIUS Server")->isEnabled());
    QVERIFY(!page_->findChild<QGroupBox*>()->isEnabled());
    QVERIFY(page_->Apply());
    QVERIFY(std::filesystem::is_directory(Users()));
  }

  void raisedPanelKeepsTheFileTheDirectoryOwners() {
    // Root on behalf of the directory's owner (pkexec or sudo): the file the
    // gateway, running as that owner, must read stays that owner's after an
    // Apply, a file the page creates is given to the owner and the
    // directory's group, and a link in its place is never written through.
    if (geteuid() != 0) QSKIP("giving a file to another account needs root");
    const uid_t owner = 4321;
    const gid_t group = 4322;
    for (const std::string& path : {f_->dir(), f_->ini_path(), Users()})
      QCOMPARE(chown(path.c_str(), owner, group), 0);
    chmod(Users().c_str(), 0600);
    f_->settings().GuardForRaisedRights(panel::RaisedRule(f_->dir()));
    auto owned = [&](const char* what) {
      struct stat st {};
      QVERIFY2(lstat(Users().c_str(), &st) == 0, what);
      QVERIFY2(st.st_uid == owner && st.st_gid == group, qPrintable(QString::asprintf(
          "%s: USERS.TXT is %u:%u", what, unsigned(st.st_uid), unsigned(st.st_gid))));
      QVERIFY2((st.st_mode & 07777) == 0600, what);
    };
    Page();
    Add("carol", "pw");
    QVERIFY(page_->Apply());
    QVERIFY(Read(Users()).find("carol,pw\r\n") != std::string::npos);
    owned("rewritten");
    if (QTest::currentTestFailed()) return;

    std::filesystem::remove(Users());
    Page();
    Add("dave", "pw");
    QVERIFY(page_->Apply());
    QCOMPARE(Read(Users()), std::string("dave,pw\r\n"));
    owned("created");
    if (QTest::currentTestFailed()) return;

    const std::string elsewhere = f_->dir() + "elsewhere.txt";
    std::filesystem::rename(Users(), elsewhere);
    std::filesystem::create_symlink(elsewhere, Users());
    Page();
    Add("erin", "pw");
    QVERIFY(page_->Apply());  // passed over: the gateway keeps its copy
    QVERIFY(std::filesystem::is_symlink(Users()));
    QCOMPARE(Read(elsewhere), std::string("dave,pw\r\n"));
  }

  void passwordEditAndLabels() {
    Page();
    auto* password = Control<QLineEdit>("Password");
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    QCOMPARE(password->maxLength(), 15);
    for (const char* name : {"User Name", "Password"}) {
      bool found = false;
      for (QLabel* label : page_->findChildren<QLabel*>())
        if (label->buddy() == Control<QLineEdit>(name)) found = label->text() == QString::fromLatin1(name) + ":";
      QVERIFY2(found, name);
    }
    QCOMPARE(Control<QPushButton>("Add")->text(), QStringLiteral("&Add"));
    QCOMPARE(Control<QPushButton>("Remove")->text(), QStringLiteral("&Remove"));
    QVERIFY(page_->findChild<QLabel*>() != nullptr);
  }

  void inTheSheetAltAAddsAndEnablesApply() {
    kavrixcp::PropertySheet sheet(f_->context, kavrixcp::MakePages(f_->context));
    sheet.show();
    sheet.tabs()->setCurrentIndex(4);
    auto* page = sheet.page(4);
    QCOMPARE(page->objectName(), QStringLiteral("KAVRIX_USERS"));
    QPushButton* apply = sheet.findChild<QPushButton*>(QStringLiteral("Apply"));
    QVERIFY(!apply->isEnabled());
    // Alt+A presses "&Add".
    sheet.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&sheet));
    page->findChild<QLineEdit*>(QStringLiteral("User Name"))->setText("zed");
    QTest::keyClick(&sheet, Qt::Key_A, Qt::AltModifier);
    QTRY_VERIFY(apply->isEnabled());  // a mnemonic presses the button animated
    QTest::mouseClick(apply, Qt::LeftButton);
    QVERIFY(!apply->isEnabled());
    QCOMPARE(Read(Users()), std::string("10.0.0.0,255.0.0.0\r\nalice,pw1\r\nbob,secret\r\nzed,\r\n"));
  }
};

}  // namespace

QTEST_MAIN(UsersPageTest)
#include "users_page_test.moc"

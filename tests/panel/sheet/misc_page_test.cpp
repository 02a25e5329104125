// The Misc page under Qt's offscreen platform, over a fixture TOLVA.INI:
// what it shows at the first show (the proxy credentials, the password
// masked, the allowed list parsed and sorted), which controls each check box
// enables, the allowed list's Add (with its address and mask refusals) and
// Remove, the exact keys present and absent after each Apply (the file's
// mode kept), the Apply refusal with its message, icon and focus and the file
// unchanged, and a setting that cannot be written.
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "panel/misc_settings.h"
#include "panel/sheet/misc_page.h"
#include "tests/panel/sheet/page_test_util.h"

namespace {

using pagetest::KeyMap;
using pagetest::Keys;
using pagetest::With;

// The file opens with a comment line and uses CRLF line ends, and the allowed list is stored
// unsorted with ", " between entries; an Apply without changes must leave all of this byte for
// byte.
const std::string kIni =
    "; operator settings\r\n"
    "[TOLVA]\r\n"
    "Debug=No\r\n"
    "HTTPProxy=proxy.example:3128\r\n"
    "HTTPProxyUser=gw\r\n"
    "HTTPProxyPass=upstream pw\r\n"
    "DefaultHomePage=http://home.example/\r\n"
    "RestrictByIPAddress=Yes\r\n"
    "AllowedIPAddress=192.168.1.0 255.255.255.0, 10.0.0.0 255.0.0.0\r\n";

// The keys of kIni, which an Apply without changes leaves as they are (the
// list, shown sorted, is not rewritten).
const Keys kApplied = {
    {"Debug", "No"},
    {"HTTPProxy", "proxy.example:3128"},
    {"HTTPProxyUser", "gw"},
    {"HTTPProxyPass", "upstream pw"},
    {"DefaultHomePage", "http://home.example/"},
    {"RestrictByIPAddress", "Yes"},
    {"AllowedIPAddress", "192.168.1.0 255.255.255.0, 10.0.0.0 255.0.0.0"},
};

// Each control is found by its object name, which here is the text of its label, box or button.
struct Controls {
  explicit Controls(kavrixcp::MiscPage& page) {
    auto edit = [&](const char* name) { return page.findChild<QLineEdit*>(QString::fromLatin1(name)); };
    route = page.findChild<QCheckBox*>(QStringLiteral("Route connections via external HTTP Proxy Server"));
    restrict_box = page.findChild<QCheckBox*>(QStringLiteral("Restrict access to the gateway"));
    proxy = edit("HTTP Proxy Server");
    user = edit("HTTP Proxy User Name");
    password = edit("HTTP Proxy Password");
    home = edit("Default home page for legacy browsers");
    address = edit("Address");
    mask = edit("Mask");
    group = page.findChild<QGroupBox*>(QStringLiteral("IP Address Restrictions"));
    allowed = page.findChild<QListWidget*>(QStringLiteral("Addresses Allowed to Use Gateway"));
    add = page.findChild<QPushButton*>(QStringLiteral("Add"));
    remove = page.findChild<QPushButton*>(QStringLiteral("Remove"));
  }
  // Tests check this before touching any pointer, so a renamed control fails the test instead of
  // crashing it.
  bool complete() const {
    for (const QObject* o : std::initializer_list<const QObject*>{route, restrict_box, proxy, user, password, home,
                                                                  address, mask, group, allowed, add, remove})
      if (o == nullptr) return false;
    return true;
  }
  // Each row is one address and its mask joined by a tab, as the comparisons below spell out.
  QStringList Lines() const {
    QStringList out;
    for (int i = 0; i < allowed->count(); ++i) out << allowed->item(i)->text();
    return out;
  }
  QCheckBox *route, *restrict_box;
  QLineEdit *proxy, *user, *password, *home, *address, *mask;
  QGroupBox* group;
  QListWidget* allowed;
  QPushButton *add, *remove;
};

class MiscPageTest : public QObject {
  Q_OBJECT

 private slots:
  void showsTheStoredSettings() {
    pagetest::Fixture f(kIni, "misc");
    kavrixcp::MiscPage page(f.context);
    page.ShowPage();
    Controls c(page);
    QVERIFY(c.complete());
    QVERIFY(!page.live());
    QVERIFY(c.route->isChecked());
    QCOMPARE(c.proxy->text(), QStringLiteral("proxy.example:3128"));
    QCOMPARE(c.user->text(), QStringLiteral("gw"));
    QCOMPARE(c.password->text(), QStringLiteral("upstream pw"));
    QCOMPARE(c.password->echoMode(), QLineEdit::Password);
    QCOMPARE(c.home->text(), QStringLiteral("http://home.example/"));
    QVERIFY(c.restrict_box->isChecked());
    QCOMPARE(c.Lines(), QStringList({"10.0.0.0\t255.0.0.0", "192.168.1.0\t255.255.255.0"}));
    QCOMPARE(f.IniText(), kIni);

    // No upstream proxy: the credentials are not read; an empty list leaves
    // the restrict box unticked whatever it says.
    pagetest::Fixture none("[TOLVA]\r\nHTTPProxyUser=gw\r\nRestrictByIPAddress=Yes\r\n", "misc");
    // HTTPProxyUser is set but HTTPProxy is not, so the user edit stays empty;
    // RestrictByIPAddress=Yes with no AllowedIPAddress leaves the restrict box unticked.
    kavrixcp::MiscPage none_page(none.context);
    none_page.ShowPage();
    Controls n(none_page);
    QVERIFY(!n.route->isChecked() && !n.restrict_box->isChecked());
    QCOMPARE(n.user->text(), QString());
  }

  void labelsAreBuddiesWithTheMnemonics() {
    pagetest::Fixture f(kIni, "misc");
    kavrixcp::MiscPage page(f.context);
    // ShowPage is not called here: labels, buddies and mnemonics already exist once the page is
    // constructed.
    Controls c(page);
    QVERIFY(c.complete());
    pagetest::CheckBuddyLabels(&page, {
        {c.proxy, "HTTP Proxy Server:"},
        {c.user, "HTTP Proxy User Name:"},
        {c.password, "HTTP Proxy Password:"},
        {c.home, "Default home page for legacy browsers:"},
        {c.address, "Address:"},
        {c.mask, "Mask:"},
        {c.allowed, "Addresses Allowed to Use Gateway:"},
    });
    // Stops before the text checks once the buddy check has failed.
    if (QTest::currentTestFailed()) return;
    QCOMPARE(c.add->text(), QStringLiteral("&Add"));
    QCOMPARE(c.remove->text(), QStringLiteral("&Remove"));
    QCOMPARE(c.group->title(), QStringLiteral("IP Address Restrictions"));
  }

  void checkBoxesEnableTheirControls() {
    pagetest::Fixture f(kIni, "misc");
    kavrixcp::MiscPage page(f.context);
    page.ShowPage();
    Controls c(page);
    // The two boxes are set opposite ways, so the two passes cover each box both ticked and
    // unticked; the home page edit depends on neither.
    for (bool on : {false, true}) {
      c.route->setChecked(on);
      c.restrict_box->setChecked(!on);
      for (QWidget* w : std::initializer_list<QWidget*>{c.proxy, c.user, c.password}) QCOMPARE(w->isEnabled(), on);
      for (QWidget* w : std::initializer_list<QWidget*>{c.address, c.mask, c.add, c.allowed, c.remove})
        QCOMPARE(w->isEnabled(), !on);
      QVERIFY(c.home->isEnabled());
    }
  }

  void allowedListAddAndRemove() {
    pagetest::Fixture f(kIni, "misc");
    kavrixcp::MiscPage page(f.context);
    // The page is shown and exposed so focusWidget can tell which edit the refusal focused.
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    page.ShowPage();
    Controls c(page);
    // Counts changed signals, so the test can prove that refused adds emit none and each
    // successful edit emits one.
    QSignalSpy changed(&page, &kavrixcp::Page::changed);
    struct Refused {
      const char* address;
      const char* mask;
      const char* message;
      QWidget* focus;
    } refused[] = {
        {"10.0.0", "255.255.255.0", panel::kInvalidAddressMessage, c.address},
        {"", "255.255.255.0", panel::kInvalidAddressMessage, c.address},
        {"10.0.0.1", "255.255.255.256", panel::kInvalidMaskMessage, c.mask},
        {"10.0.0.1", "0x0a", panel::kInvalidMaskMessage, c.mask},
    };
    // Each refusal gives exactly one error prompt, moves focus to the edit at fault (address
    // before mask), leaves the two rows in place and keeps the typed text.
    for (const Refused& r : refused) {
      f.prompter.asked.clear();
      c.address->setText(QString::fromLatin1(r.address));
      c.mask->setText(QString::fromLatin1(r.mask));
      // Focus starts on Add so that the later focus check proves the page moved it.
      c.add->setFocus();
      c.add->click();
      QCOMPARE(f.prompter.asked.size(), size_t(1));
      QCOMPARE(f.prompter.asked[0].text, std::string(r.message));
      QCOMPARE(f.prompter.asked[0].icon, panel::MessageIcon::kError);
      QVERIFY(page.focusWidget() == r.focus);
      QCOMPARE(c.allowed->count(), 2);
      QCOMPARE(c.address->text(), QString::fromLatin1(r.address));  // kept for correction
    }
    QCOMPARE(changed.count(), 0);

    f.prompter.asked.clear();
    c.address->setText(QStringLiteral("10.0.0.1"));
    c.mask->setText(QStringLiteral("255.255.255.255"));
    c.add->click();  // at its sorted place, selected; both edits cleared
    QVERIFY(f.prompter.asked.empty());
    QCOMPARE(c.Lines(), QStringList({"10.0.0.0\t255.0.0.0", "10.0.0.1\t255.255.255.255",
                                     "192.168.1.0\t255.255.255.0"}));
    QCOMPARE(c.allowed->currentRow(), 1);
    QCOMPARE(c.address->text(), QString());
    QCOMPARE(c.mask->text(), QString());
    QCOMPARE(changed.count(), 1);

    // Removing row 1 moves the selection to row 0.
    c.remove->click();  // the one before gets the selection
    QCOMPARE(c.Lines(), QStringList({"10.0.0.0\t255.0.0.0", "192.168.1.0\t255.255.255.0"}));
    QCOMPARE(c.allowed->currentRow(), 0);
    QCOMPARE(changed.count(), 2);
    // Add and Remove only change the widgets; the file is written only by Apply.
    QCOMPARE(f.IniText(), kIni);  // list edits write nothing before Apply
  }

  // Each case uses a fresh fixture and checks that Apply succeeds, that the 0640 mode survives,
  // that no prompt appears, that the key map matches, and that the leading lines stay first. With
  // takes kApplied, then keys to set, then keys that must be absent.
  void applyWritesTheKeys() {
    struct Case {
      const char* name;
      std::function<void(Controls&)> edit;
      Keys expected;
    } cases[] = {
        {"unchanged: nothing written", [](Controls&) {}, kApplied},
        {"route unticked: the proxy and its credentials deleted", [](Controls& c) { c.route->click(); },
         With(kApplied, {}, {"HTTPProxy", "HTTPProxyUser", "HTTPProxyPass"})},
        {"proxy emptied: its credentials deleted too", [](Controls& c) { c.proxy->clear(); },
         With(kApplied, {}, {"HTTPProxy", "HTTPProxyUser", "HTTPProxyPass"})},
        {"user emptied, home page emptied (written empty)",
         [](Controls& c) {
           c.user->clear();
           c.home->clear();
         },
         With(kApplied, {{"DefaultHomePage", ""}}, {"HTTPProxyUser"})},
        {"restriction off, list emptied: No, the list deleted",
         [](Controls& c) {
           // Removing row 0 twice empties the list, because each removal selects a neighbouring
           // row.
           c.allowed->setCurrentRow(0);
           c.remove->click();
           c.remove->click();
           // The restriction is switched off after emptying the list, which avoids the refusal
           // tested in restrictWithoutAddressesIsRefused.
           c.restrict_box->click();
         },
         With(kApplied, {{"RestrictByIPAddress", "No"}}, {"AllowedIPAddress"})},
        {"restriction off, list kept: No, the list left as it is",
         [](Controls& c) { c.restrict_box->click(); }, With(kApplied, {{"RestrictByIPAddress", "No"}}, {})},
        {"an address added",
         [](Controls& c) {
           c.address->setText(QStringLiteral("255.255.255.255"));
           c.mask->setText(QStringLiteral("255.255.255.255"));
           c.add->click();
         },
         With(kApplied,
              {{"AllowedIPAddress",
                "10.0.0.0 255.0.0.0, 192.168.1.0 255.255.255.0, 255.255.255.255 255.255.255.255"}},
              {})},
    };
    for (const Case& k : cases) {
      pagetest::Fixture f(kIni, "misc");
      kavrixcp::MiscPage page(f.context);
      page.ShowPage();
      Controls c(page);
      // The file holds a secret: its mode survives the rewrite.
      std::filesystem::permissions(f.ini_path(), std::filesystem::perms(0640));
      k.edit(c);
      QVERIFY2(page.Apply(), k.name);
      QVERIFY2(std::filesystem::status(f.ini_path()).permissions() == std::filesystem::perms(0640), k.name);
      QVERIFY2(f.prompter.asked.empty(), k.name);
      if (KeyMap(f) != k.expected) {
        // On a mismatch the actual keys are logged before the failure.
        for (auto& [key, value] : KeyMap(f)) qWarning("%s=%s", key.c_str(), value.c_str());
        QFAIL(k.name);
      }
      QVERIFY2(f.IniText().rfind("; operator settings\r\n[TOLVA]\r\nDebug=No\r\n", 0) == 0, k.name);
      // For the unchanged case the whole text must match, not just the keys.
      if (k.expected == kApplied) QVERIFY2(f.IniText() == kIni, k.name);
    }
  }

  void restrictWithoutAddressesIsRefused() {
    pagetest::Fixture f(kIni, "misc");
    kavrixcp::MiscPage page(f.context);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    page.ShowPage();
    Controls c(page);
    c.allowed->setCurrentRow(0);
    c.remove->click();
    c.remove->click();
    c.home->setFocus();
    // Restricting with an empty list fails Apply with a warning titled with the version banner,
    // moves focus to the restrict box and writes nothing.
    QVERIFY(!page.Apply());
    QCOMPARE(f.prompter.asked.size(), size_t(1));
    QCOMPARE(f.prompter.asked[0].text, std::string(panel::kRestrictEmptyMessage));
    QCOMPARE(f.prompter.asked[0].icon, panel::MessageIcon::kWarning);
    QCOMPARE(f.prompter.asked[0].title, std::string(panel::kVersionBanner));
    QVERIFY(page.focusWidget() == c.restrict_box);
    QCOMPARE(f.IniText(), kIni);
  }

  void unwritableSettingRefusesTheApply() {
    pagetest::Fixture f(kIni, "misc");
    kavrixcp::MiscPage page(f.context);
    page.ShowPage();
    Controls c(page);
    // A line break in a value makes the write fail with Invalid argument, reported as an error
    // prompt, and the file stays as it was.
    c.home->setText(QStringLiteral("two\r\nlines"));
    QVERIFY(!page.Apply());
    QCOMPARE(f.prompter.asked.size(), size_t(1));
    QCOMPARE(f.prompter.asked[0].text, "Cannot write " + f.ini_path() + ": Invalid argument");
    QCOMPARE(f.prompter.asked[0].icon, panel::MessageIcon::kError);
    QCOMPARE(f.IniText(), kIni);
  }
};

}  // namespace

// QTEST_MAIN supplies main, and the moc include after it provides the meta-object code for the
// Q_OBJECT class in this file.
QTEST_MAIN(MiscPageTest)
#include "misc_page_test.moc"

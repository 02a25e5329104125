// The MSISDN page under Qt's offscreen platform, over a fixture TOLVA.INI
// and statistics areas of the test's own: what it shows at the first show
// (the accounting port 0 as 1813, domains up to the first gap, the secret
// masked), which controls each check box enables, the domain list's Add and
// Remove, the exact keys present and absent after each Apply (the file's
// mode kept), each refusal with its message, icon and focus and the file
// unchanged, and the live RADIUS statuses (the RADIUS-only instance's area
// before the gateway's).
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "panel/msisdn_settings.h"
#include "panel/sheet/msisdn_page.h"
#include "panel/stats_record.h"
#include "platform/named_area.h"
#include "tests/panel/sheet/page_test_util.h"

namespace {

using pagetest::KeyMap;
using pagetest::Keys;
using pagetest::With;

// Fixture settings with CRLF line endings and a leading comment line; several tests compare the
// file byte for byte against this text. Domain key 4 is absent, so Domain5 lies beyond the gap,
// and the accounting port is stored as 0.
const std::string kIni =
    "; operator settings\r\n"
    "[TOLVA]\r\n"
    "Debug=No\r\n"
    "EnableRadius=Yes\r\n"
    "RadiusAccountingPort=0\r\n"
    "RadiusSecret=old-secret\r\n"
    "RadiusServerPort=1645\r\n"
    "ICAPServerPort=1344\r\n"
    "RadiusRequireCLI=Yes\r\n"
    "IncludeMSISDN=Yes\r\n"
    "IncludeMSISDNForDomain1=a.example\r\n"
    "IncludeMSISDNForDomain2=b.example\r\n"
    "IncludeMSISDNForDomain3=c.example\r\n"
    "IncludeMSISDNForDomain5=beyond.gap\r\n";

// The keys of kIni, which an Apply without changes leaves as they are (the
// port 0, shown as 1813, is not rewritten).
const Keys kApplied = {
    {"Debug", "No"},
    {"EnableRadius", "Yes"},
    {"RadiusAccountingPort", "0"},
    {"RadiusSecret", "old-secret"},
    {"RadiusServerPort", "1645"},
    {"ICAPServerPort", "1344"},
    {"RadiusRequireCLI", "Yes"},
    {"IncludeMSISDN", "Yes"},
    {"IncludeMSISDNForDomain1", "a.example"},
    {"IncludeMSISDNForDomain2", "b.example"},
    {"IncludeMSISDNForDomain3", "c.example"},
    {"IncludeMSISDNForDomain5", "beyond.gap"},
};

// The page's controls by their names.
struct Controls {
  // Looks each control up by its object name; a name the page does not use leaves that pointer
  // null, and complete() then reports it.
  explicit Controls(kavrixcp::MsisdnPage& page) {
    auto box = [&](const char* name) { return page.findChild<QCheckBox*>(QString::fromLatin1(name)); };
    auto edit = [&](const char* name) { return page.findChild<QLineEdit*>(QString::fromLatin1(name)); };
    auto label = [&](const char* name) { return page.findChild<QLabel*>(QString::fromLatin1(name)); };
    accounting = box("Activate Radius Accounting for MSISDN Collection");
    auth = box("Activate Simple Radius Authentication Server");
    icap = box("Activate ICAP Server Interface");
    require_cli = box("Require MSISDN for all gateway connections");
    forward = box("Forward 'X-MSISDN:' header in content server requests");
    accounting_port = edit("Accounting Port");
    secret = edit("Shared Secret");
    auth_port = edit("Authentication Port");
    icap_port = edit("ICAP Port");
    domain = edit("Content Domain");
    // Found without a name, so this is the first QListWidget among the page's children.
    domains = page.findChild<QListWidget*>();
    add = page.findChild<QPushButton*>(QStringLiteral("Add"));
    remove = page.findChild<QPushButton*>(QStringLiteral("Remove"));
    accounting_status = label("Accounting Status");
    auth_status = label("Authentication Status");
    secret_status = label("Secret Status");
  }
  // False if any lookup in the constructor returned null; calling this before dereferencing the
  // pointers turns a renamed control into a failed check rather than a crash.
  bool complete() const {
    for (const QObject* o : std::initializer_list<const QObject*>{
             accounting, auth, icap, require_cli, forward, accounting_port, secret, auth_port, icap_port, domain,
             domains, add, remove, accounting_status, auth_status, secret_status})
      if (o == nullptr) return false;
    return true;
  }
  // The list's texts in row order, ready to compare with a QStringList.
  QStringList Domains() const {
    QStringList out;
    for (int i = 0; i < domains->count(); ++i) out << domains->item(i)->text();
    return out;
  }
  // Non-owning pointers to children of the page, so a Controls must not outlive the page it was
  // built from.
  QCheckBox *accounting, *auth, *icap, *require_cli, *forward;
  QLineEdit *accounting_port, *secret, *auth_port, *icap_port, *domain;
  QListWidget* domains;
  QPushButton *add, *remove;
  QLabel *accounting_status, *auth_status, *secret_status;
};

// A statistics area of the test's own, with words set.
class Area {
 public:
  // ok_ is true only when Create reports kCreated, and the record is attached only in that case.
  // Each test checks ok() before it calls Set.
  explicit Area(const std::string& name) {
    ok_ = area_.Create(name, panel::kStatsAreaBytes) == plat::NamedArea::kCreated;
    if (ok_) record_.Attach(area_);
  }
  // Detaches the record before closing the area, so the record never refers to a closed area.
  ~Area() {
    record_.Detach();
    area_.Close();
  }
  bool ok() const { return ok_; }
  void Set(panel::StatsWord word, uint32_t value) { record_.Set(word, value); }

 private:
  plat::NamedArea area_;
  panel::StatsRecord record_;
  bool ok_ = false;
};

// Each slot builds its own Fixture, and with it its own directory and area names, so no slot sees
// another slot's file or statistics.
class MsisdnPageTest : public QObject {
  Q_OBJECT

 private slots:
  void showsTheStoredSettings() {
    pagetest::Fixture f(kIni, "msisdn");
    kavrixcp::MsisdnPage page(f.context);
    page.ShowPage();
    Controls c(page);
    QVERIFY(c.complete());
    // The page is live, and ShowPage starts its timer.
    QVERIFY(page.live() && page.timer_active());
    QVERIFY(c.accounting->isChecked());
    // A stored accounting port of 0 is shown as the default 1813 and is not written back; kApplied
    // keeps it as 0.
    QCOMPARE(c.accounting_port->text(), QStringLiteral("1813"));  // 0 shows the default
    QCOMPARE(c.secret->text(), QStringLiteral("old-secret"));
    QCOMPARE(c.secret->echoMode(), QLineEdit::Password);
    QVERIFY(c.auth->isChecked());
    QCOMPARE(c.auth_port->text(), QStringLiteral("1645"));
    QVERIFY(c.icap->isChecked());
    QCOMPARE(c.icap_port->text(), QStringLiteral("1344"));
    QVERIFY(c.require_cli->isChecked() && c.forward->isChecked());
    // In stored order, up to the first gap in the numbering.
    QCOMPARE(c.Domains(), QStringList({"a.example", "b.example", "c.example"}));
    QVERIFY(f.prompter.asked.empty());
    // Byte comparison, including the CRLF endings and the comment line.
    QCOMPARE(f.IniText(), kIni);  // showing writes nothing

    // Accounting off: the ports and switches under it are not read.
    pagetest::Fixture off("[TOLVA]\r\nEnableRadius=No\r\nRadiusServerPort=1812\r\nICAPServerPort=1344\r\n"
                          "IncludeMSISDN=Yes\r\n",
                          "msisdn");
    // With EnableRadius=No, the authentication port shows empty even though RadiusServerPort=1812
    // is stored, and forward is unticked despite IncludeMSISDN=Yes. With no accounting key, that
    // field shows the default 1813.
    kavrixcp::MsisdnPage off_page(off.context);
    off_page.ShowPage();
    Controls o(off_page);
    QVERIFY(!o.accounting->isChecked() && !o.auth->isChecked() && !o.icap->isChecked() && !o.forward->isChecked());
    QCOMPARE(o.auth_port->text(), QString());
    QCOMPARE(o.accounting_port->text(), QStringLiteral("1813"));
  }

  // ShowPage is not called, so the buddy labels must exist from construction. Three labels read
  // "Port:", so each label is found through its buddy rather than by its text.
  void labelsAreBuddiesWithTheMnemonics() {
    pagetest::Fixture f(kIni, "msisdn");
    kavrixcp::MsisdnPage page(f.context);
    Controls c(page);
    pagetest::CheckBuddyLabels(&page, {
        {c.accounting_port, "Port:"},
        {c.secret, "Shared Secret:"},
        {c.auth_port, "Port:"},
        {c.icap_port, "Port:"},
        {c.domains, "Content Domains to receive 'X-MSISDN:' header:"},
    });
    // A failed QVERIFY inside CheckBuddyLabels returns only from the helper, so the test stops
    // here.
    if (QTest::currentTestFailed()) return;
    // The ampersand gives the buttons the Alt+A and Alt+R mnemonics.
    QCOMPARE(c.add->text(), QStringLiteral("&Add"));
    QCOMPARE(c.remove->text(), QStringLiteral("&Remove"));
  }

  void checkBoxesEnableTheirLines() {
    pagetest::Fixture f(kIni, "msisdn");
    kavrixcp::MsisdnPage page(f.context);
    page.ShowPage();
    Controls c(page);
    struct Case {
      bool accounting, auth, icap, forward;
    } cases[] = {{true, true, true, true}, {true, false, false, false}, {false, true, true, true}};
    for (const Case& k : cases) {
      // setChecked rather than click, so the enabling must follow the state change itself and not
      // a click.
      c.accounting->setChecked(k.accounting);
      c.auth->setChecked(k.auth);
      c.icap->setChecked(k.icap);
      c.forward->setChecked(k.forward);
      for (QWidget* w : std::initializer_list<QWidget*>{c.accounting_port, c.secret, c.auth, c.icap, c.require_cli,
                                                        c.forward})
        QCOMPARE(w->isEnabled(), k.accounting);
      QCOMPARE(c.auth_port->isEnabled(), k.accounting && k.auth);
      QCOMPARE(c.icap_port->isEnabled(), k.accounting && k.icap);
      for (QWidget* w : std::initializer_list<QWidget*>{c.domain, c.domains, c.add, c.remove})
        QCOMPARE(w->isEnabled(), k.accounting && k.forward);
      // The accounting box governs the other controls but is never disabled itself.
      QVERIFY(c.accounting->isEnabled());
    }
  }

  void domainListAddAndRemove() {
    pagetest::Fixture f(kIni, "msisdn");
    kavrixcp::MsisdnPage page(f.context);
    page.ShowPage();
    Controls c(page);
    // Counts the page's changed signals, so the test can check which edits count as changes.
    QSignalSpy changed(&page, &kavrixcp::Page::changed);

    // With an empty edit, Add adds nothing and emits no changed signal.
    c.add->click();  // empty edit: nothing added
    QCOMPARE(c.domains->count(), 3);
    QCOMPARE(changed.count(), 0);

    c.domain->setText(QStringLiteral("0.example"));
    // The new entry is appended as row 3 rather than sorted in, it becomes the current row, and
    // the edit is cleared.
    c.add->click();  // at the end, not sorted; selected; the edit cleared
    QCOMPARE(c.Domains(), QStringList({"a.example", "b.example", "c.example", "0.example"}));
    QCOMPARE(c.domains->currentRow(), 3);
    QCOMPARE(c.domain->text(), QString());
    QCOMPARE(changed.count(), 1);

    c.domains->setCurrentRow(1);
    // Removing row 1 moves the selection to row 0. Removing row 0 then leaves the new first entry
    // selected, so repeated clicks empty the list from the top.
    c.remove->click();  // the one before gets the selection
    QCOMPARE(c.Domains(), QStringList({"a.example", "c.example", "0.example"}));
    QCOMPARE(c.domains->currentRow(), 0);
    c.remove->click();  // the first removed: the new first is selected
    QCOMPARE(c.Domains(), QStringList({"c.example", "0.example"}));
    QCOMPARE(c.domains->currentRow(), 0);
    // Three signals in all: one Add and two Removes.
    QCOMPARE(changed.count(), 3);
  }

  void applyWritesTheKeys() {
    struct Case {
      const char* name;
      std::function<void(Controls&)> edit;
      Keys expected;
    } cases[] = {
        {"unchanged", [](Controls&) {}, kApplied},
        {"accounting unticked: its ports and switches deleted, the ICAP port kept",
         [](Controls& c) { c.accounting->click(); },
         With(kApplied, {{"EnableRadius", "No"}},
              {"RadiusAccountingPort", "RadiusServerPort", "RadiusRequireCLI", "IncludeMSISDN"})},
        {"one domain left of three: keys 2 and 3 deleted, the key beyond the gap kept",
         [](Controls& c) {
           // Two removes from row 0 delete a.example and then b.example. c.example is renumbered
           // to key 1, keys 2 and 3 are deleted, and Domain5 stays untouched.
           c.domains->setCurrentRow(0);
           c.remove->click();
           c.remove->click();
         },
         With(kApplied, {{"IncludeMSISDNForDomain1", "c.example"}},
              {"IncludeMSISDNForDomain2", "IncludeMSISDNForDomain3"})},
        {"authentication port 0 writes 1812; ICAP unticked; secret emptied; switch off",
         [](Controls& c) {
           // A port of 0 is written as 1812. Unticking ICAP deletes ICAPServerPort, an empty
           // secret deletes RadiusSecret, and the unticked switch writes No.
           c.auth_port->setText(QStringLiteral("0"));
           c.icap->click();
           c.secret->clear();
           c.require_cli->click();
         },
         With(kApplied, {{"RadiusServerPort", "1812"}, {"RadiusRequireCLI", "No"}},
              {"ICAPServerPort", "RadiusSecret"})},
        {"authentication unticked; ports typed",
         [](Controls& c) {
           // Unticking authentication deletes RadiusServerPort. The ICAP port is written trimmed
           // as 11344, and the secret is written with its inner space as typed.
           c.auth->click();
           c.accounting_port->setText(QStringLiteral("21813"));
           c.icap_port->setText(QStringLiteral(" 11344 "));
           c.secret->setText(QStringLiteral("new secret"));
         },
         With(kApplied,
              {{"RadiusAccountingPort", "21813"}, {"ICAPServerPort", "11344"}, {"RadiusSecret", "new secret"}},
              {"RadiusServerPort"})},
    };
    // A fresh fixture for each case, so no case sees another case's writes.
    for (const Case& k : cases) {
      pagetest::Fixture f(kIni, "msisdn");
      kavrixcp::MsisdnPage page(f.context);
      page.ShowPage();
      Controls c(page);
      // The file holds a secret: its mode survives the rewrite.
      std::filesystem::permissions(f.ini_path(), std::filesystem::perms(0640));
      k.edit(c);
      QVERIFY2(page.Apply(), k.name);
      QVERIFY2(std::filesystem::status(f.ini_path()).permissions() == std::filesystem::perms(0640), k.name);
      QVERIFY2(f.prompter.asked.empty(), k.name);
      // KeyMap rereads the file. On a mismatch, every key actually found is logged before the case
      // fails by name.
      if (KeyMap(f) != k.expected) {
        for (auto& [key, value] : KeyMap(f)) qWarning("%s=%s", key.c_str(), value.c_str());
        QFAIL(k.name);
      }
      // rfind with position 0 tests for a prefix: the comment line and the section header must
      // both survive the rewrite.
      QVERIFY2(f.IniText().rfind("; operator settings\r\n[TOLVA]\r\n", 0) == 0, k.name);  // the rest kept
      // With nothing edited, the file must be byte-identical, not merely hold the same keys.
      if (k.expected == kApplied) QVERIFY2(f.IniText() == kIni, k.name);
    }
  }

  void refusalsLeaveTheFileUnchanged() {
    struct Case {
      const char* name;
      std::function<void(Controls&)> edit;
      const char* message;
      std::function<QWidget*(Controls&)> focus;
    } cases[] = {
        {"forward ticked, list emptied",
         [](Controls& c) {
           c.domains->setCurrentRow(0);
           // Three removes from row 0 empty the list while forward stays ticked; that refusal puts
           // focus on the forward box, not the list.
           for (int i = 0; i < 3; ++i) c.remove->click();
         },
         panel::kContentDomainMessage, [](Controls& c) -> QWidget* { return c.forward; }},
        {"ICAP port empty", [](Controls& c) { c.icap_port->clear(); }, panel::kIcapPortMessage,
         [](Controls& c) -> QWidget* { return c.icap_port; }},
        {"ICAP port 0", [](Controls& c) { c.icap_port->setText(QStringLiteral("0")); }, panel::kIcapPortMessage,
         [](Controls& c) -> QWidget* { return c.icap_port; }},
        {"accounting port above 65535", [](Controls& c) { c.accounting_port->setText(QStringLiteral("70000")); },
         panel::kAccountingPortMessage, [](Controls& c) -> QWidget* { return c.accounting_port; }},
        {"authentication port above 65535", [](Controls& c) { c.auth_port->setText(QStringLiteral("65536")); },
         panel::kAuthPortMessage, [](Controls& c) -> QWidget* { return c.auth_port; }},
    };
    for (const Case& k : cases) {
      pagetest::Fixture f(kIni, "msisdn");
      kavrixcp::MsisdnPage page(f.context);
      // The page is shown and exposed so that focus can really move. Focus is put on the secret
      // field first, so the check on the refusal's focus sees a real move.
      page.show();
      QVERIFY(QTest::qWaitForWindowExposed(&page));
      page.ShowPage();
      Controls c(page);
      k.edit(c);
      c.secret->setFocus();
      QVERIFY2(!page.Apply(), k.name);
      // Exactly one prompt per refusal, with a warning icon and the version banner as its title.
      QCOMPARE(f.prompter.asked.size(), size_t(1));
      QCOMPARE(f.prompter.asked[0].text, std::string(k.message));
      QCOMPARE(f.prompter.asked[0].icon, panel::MessageIcon::kWarning);
      QCOMPARE(f.prompter.asked[0].title, std::string(panel::kVersionBanner));
      QVERIFY2(page.focusWidget() == k.focus(c), k.name);
      // A refusal writes nothing; the whole file is still kIni.
      QVERIFY2(f.IniText() == kIni, k.name);
    }
  }

  void liveStatuses() {
    pagetest::Fixture f(kIni, "msisdn");
    kavrixcp::MsisdnPage page(f.context);
    {
      // Neither area: the texts stay empty.
      page.ShowPage();
      Controls c(page);
      // Neither statistics area exists yet, so every status text stays empty.
      QCOMPARE(c.accounting_status->text(), QString());
      QCOMPARE(c.auth_status->text(), QString());
      QCOMPARE(c.secret_status->text(), QString());
    }
    Controls c(page);
    // The area name comes from the fixture and carries the test's tag and process id.
    Area gateway(f.env().gateway_stats);
    QVERIFY(gateway.ok());
    gateway.Set(panel::kRadiusAcctError, 1);
    gateway.Set(panel::kRadiusAuthActive, 1);
    gateway.Set(panel::kRadiusAuthError, 1);
    gateway.Set(panel::kRadiusAcctRequests, 2);
    // 3 bad-secret packets against 2 requests gives "Invalid Secret?"; the radius area below sets
    // them equal and the text stays empty.
    gateway.Set(panel::kRadiusAcctBadSecret, 3);  // more bad-secret than good packets
    // Waits up to 5000 ms for the page's timer to read the new area.
    QTRY_COMPARE_WITH_TIMEOUT(c.accounting_status->text(), QStringLiteral("Error"), 5000);
    QCOMPARE(c.auth_status->text(), QStringLiteral("Active"));
    QCOMPARE(c.secret_status->text(), QStringLiteral("Invalid Secret?"));

    // The RADIUS-only instance's area comes first.
    Area radius(f.env().radius_stats);
    QVERIFY(radius.ok());
    radius.Set(panel::kRadiusAcctActive, 1);
    radius.Set(panel::kRadiusAuthError, 1);
    radius.Set(panel::kRadiusAcctRequests, 3);
    radius.Set(panel::kRadiusAcctBadSecret, 3);
    QTRY_COMPARE_WITH_TIMEOUT(c.accounting_status->text(), QStringLiteral("Active"), 5000);
    QCOMPARE(c.auth_status->text(), QStringLiteral("Error"));
    QCOMPARE(c.secret_status->text(), QString());
    // Showing live statuses neither writes the file nor prompts.
    QCOMPARE(f.IniText(), kIni);
    QVERIFY(f.prompter.asked.empty());
  }
};

}  // namespace

// QTEST_MAIN supplies main and runs the private slots in order. The moc include is needed because
// the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(MsisdnPageTest)
#include "msisdn_page_test.moc"

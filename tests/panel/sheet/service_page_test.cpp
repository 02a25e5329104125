// The Service page under Qt's offscreen platform, against statistics areas
// the test owns (names of its own) and a fake service backend: the live lines
// with a fixed clock, "Not Active" hiding the figures and their labels, the
// lines following the area once a second, the RADIUS line from the
// RADIUS-only instance, the buttons' enabling, and the commands with their
// confirmations (No or Cancel changing nothing, the box ticked again).
#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "panel/panel_env.h"
#include "panel/prompter.h"
#include "panel/settings_file.h"
#include "panel/sheet/service_page.h"
#include "panel/stats_record.h"
#include "platform/named_area.h"
#include "tests/panel/fake_service.h"
#include "tests/panel/sheet/page_test_util.h"

namespace {

// The clock every page in these tests reads. liveLinesFollowTheArea sets the start time to kNow -
// 86460, and 86460 s is 86400 (one day) plus 60, so the status reads "Active for 1 day, 0 hours
// and 1 minute".
constexpr int64_t kNow = 1800000000;

// A statistics area held by the test as a live instance would hold it.
class Area {
 public:
  // ok_ is true only when Create returns kCreated; otherwise the record is never attached, so
  // tests check ok() before any Set or Get.
  explicit Area(const std::string& name) {
    ok_ = area_.Create(name, panel::kStatsAreaBytes) == plat::NamedArea::kCreated;
    if (ok_) record_.Attach(area_);
  }
  bool ok() const { return ok_; }
  void Set(panel::StatsWord word, uint32_t value) { record_.Set(word, value); }
  uint32_t Get(panel::StatsWord word) const { return record_.Get(word); }
  // Detach comes before Close, so the record is let go while its area is still open.
  void Close() {
    record_.Detach();
    area_.Close();
  }

 private:
  // Members are destroyed in reverse order, so record_ goes before area_ when an Area leaves scope
  // without Close.
  plat::NamedArea area_;
  panel::StatsRecord record_;
  bool ok_ = false;
};

class ServicePageTest : public QObject {
  Q_OBJECT

 private:
  // The fixture gets service_.get() as a raw pointer, so whenever service_ is replaced the
  // fixture's env must be pointed at the new object.
  std::unique_ptr<paneltest::FakeService> service_;
  std::unique_ptr<pagetest::Fixture> f_;
  std::vector<std::string> messages_;

  // The page reads its clock through the lambda, so every time-based line uses kNow. The lines are
  // expected once ShowPage has run after show().
  std::unique_ptr<kavrixcp::ServicePage> Page() {
    auto page = std::make_unique<kavrixcp::ServicePage>(f_->context, [] { return kNow; });
    page->show();
    page->ShowPage();
    return page;
  }
  static QLabel* Line(kavrixcp::ServicePage& page, const char* name) {
    return page.findChild<QLabel*>(QString::fromLatin1(name));
  }
  static QString Text(kavrixcp::ServicePage& page, const char* name) { return Line(page, name)->text(); }
  // The label (buddy) shown in front of a line.
  static QLabel* Caption(kavrixcp::ServicePage& page, const char* name) {
    // A line's caption is the label whose buddy is that line; lines that share a caption return
    // the same label.
    return pagetest::BuddyOf(&page, Line(page, name));
  }

 private slots:
  void init() {
    service_ = std::make_unique<paneltest::FakeService>();
    // No settings text is given to this fixture; the service object is handed to its env.
    f_ = std::make_unique<pagetest::Fixture>(std::nullopt, "servicepage", service_.get());
    QVERIFY(f_->ok());
    // Any question with no queued answer in prompter.answers gets Cancel.
    f_->prompter.otherwise = panel::MessageAnswer::kCancel;
    f_->env().stop_wait_ms = 3000;
    // Messages are collected rather than shown, so a test can check the last one, as
    // tickingInstallsAndStarts does.
    f_->env().show_message = [this](const std::string& text) { messages_.push_back(text); };
    // spawn reports success without running anything.
    f_->env().spawn = [](const std::string&, const std::vector<std::string>&) { return true; };
    messages_.clear();
    f_->context.tcp_dropin_path = f_->dir() + "tcpip.conf";
  }
  // Only the fixture goes here; service_ lives until the next init replaces it.
  void cleanup() { f_.reset(); }

  void notActiveHidesTheFigures() {
    service_->exists = true;  // installed, gateway stopped
    auto page = Page();
    QVERIFY(page->service_box()->isChecked());
    QCOMPARE(Text(*page, "Status"), QStringLiteral("Not Active"));
    QVERIFY(Line(*page, "Status")->isVisible());
    QVERIFY(Caption(*page, "Status")->isVisible());
    for (const char* name : {"Users", "User sessions", "Requests", "Active requests", "Inbound", "Outbound",
                             "Radius Users"})
      QVERIFY2(!Line(*page, name)->isVisible(), name);
    // Only five captions are checked: "User sessions" and "Active requests" share the "Users" and
    // "Requests" captions, as the labels table in liveLinesFollowTheArea shows.
    for (const char* name : {"Users", "Requests", "Inbound", "Outbound", "Radius Users"})
      QVERIFY2(!Caption(*page, name)->isVisible(), name);
    QVERIFY(page->start_button()->isEnabled());
    QVERIFY(!page->stop_button()->isEnabled());
    QVERIFY(!service_->calls.size());  // looking starts nothing
  }

  void notInstalledDisablesBothButtons() {
    // The gateway's area exists but the service is not installed, so the box is unticked and both
    // buttons are off even though a gateway runs.
    Area gw(f_->env().gateway_stats);  // a console gateway runs
    QVERIFY(gw.ok());
    auto page = Page();
    QVERIFY(!page->service_box()->isChecked());
    QVERIFY(!page->start_button()->isEnabled());
    QVERIFY(!page->stop_button()->isEnabled());
  }

  void liveLinesFollowTheArea() {
    service_->exists = true;
    service_->state = panel::ServiceState::kRunning;
    Area gw(f_->env().gateway_stats);
    QVERIFY(gw.ok());
    using namespace panel;
    // Start time is one day and one minute before kNow.
    gw.Set(kStartTime, static_cast<uint32_t>(kNow - 86460));
    gw.Set(kActiveUsers, 3);
    gw.Set(kMaxActiveUsers, 9);
    gw.Set(kMaxActiveUsersToday, 7);
    gw.Set(kSessionsToday, 1);
    gw.Set(kSessionsTotal, 12);
    gw.Set(kRequestsToday, 40);
    gw.Set(kRequestsTotal, 400);
    gw.Set(kActiveRequests, 2);
    gw.Set(kMaxActiveRequestsToday, 5);
    gw.Set(kMaxActiveRequests, 5);
    gw.Set(kBytesInToday, 1000);
    gw.Set(kBytesInTotal, 1000);
    // With both outbound counts zero, the expected Outbound line has no total part, unlike
    // Inbound.
    gw.Set(kBytesOutToday, 0);
    gw.Set(kBytesOutTotal, 0);
    gw.Set(kRadiusActiveUsers, 8);  // the gateway's own RADIUS figures
    auto page = Page();
    QCOMPARE(Text(*page, "Status"), QStringLiteral("Active for 1 day, 0 hours and 1 minute"));
    QCOMPARE(Text(*page, "Users"), QStringLiteral("3 current, 7 max active today, 9 max active"));
    QCOMPARE(Text(*page, "User sessions"), QStringLiteral("1 user session today, 12 user sessions total"));
    QCOMPARE(Text(*page, "Requests"), QStringLiteral("40 today, 400 total"));
    QCOMPARE(Text(*page, "Active requests"), QStringLiteral("2 active requests, 5 max active today, 5 max active"));
    QCOMPARE(Text(*page, "Inbound"), QStringLiteral("1000 bytes today, 1000 bytes total"));
    QCOMPARE(Text(*page, "Outbound"), QStringLiteral("0 bytes today"));
    QCOMPARE(Text(*page, "Radius Users"), QStringLiteral("8 active users"));
    for (const char* name : {"Users", "Requests", "Inbound", "Outbound", "Radius Users"}) {
      QVERIFY2(Line(*page, name)->isVisible(), name);
      QVERIFY2(Caption(*page, name)->isVisible(), name);
    }
    // A screen reader reads each line as its text with the label of its line.
    const std::pair<const char*, const char*> labels[] = {
        {"Status", "Status"},     {"Users", "Users"},       {"User sessions", "Users"},
        {"Requests", "Requests"}, {"Active requests", "Requests"}, {"Inbound", "Inbound"},
        {"Outbound", "Outbound"}, {"Radius Users", "Radius Users"}};
    // Each line's accessible name is its own text and its description is its caption. Lines under
    // a shared caption get that caption, e.g. "User sessions" gets "Users".
    for (auto [name, label] : labels) {
      QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(Line(*page, name));
      QVERIFY2(a11y != nullptr, name);
      QCOMPARE(a11y->text(QAccessible::Name), Text(*page, name));
      QCOMPARE(a11y->text(QAccessible::Description), QString::fromLatin1(label));
    }
    QVERIFY(!page->start_button()->isEnabled());
    QVERIFY(page->stop_button()->isEnabled());

    // A RADIUS-only instance's area gives the RADIUS line; the page follows
    // the figures once a second, the areas not held between ticks.
    Area rad(f_->env().radius_stats);
    // Both areas are held at once. The RADIUS line is expected to come from this area, not from
    // the gateway's 8.
    QVERIFY(rad.ok());
    rad.Set(kRadiusActiveUsers, 4);
    rad.Set(kRadiusMaxActiveUsersToday, 6);
    gw.Set(kActiveUsers, 4);
    // The page refreshes once a second, so this polls for up to 3000 ms. "0 max active" comes from
    // kRadiusMaxActiveUsers never being set on this area.
    QTRY_COMPARE_WITH_TIMEOUT(Text(*page, "Radius Users"), QStringLiteral("4 active users, 6 max active today, 0 max active"), 3000);
    // The gateway's active users went from 3 to 4 in the same tick.
    QCOMPARE(Text(*page, "Users"), QStringLiteral("4 current, 7 max active today, 9 max active"));

    // The gateway goes: "Not Active", the figures hidden (their text kept).
    rad.Close();
    // Both areas are closed and the service marked stopped, so the next tick finds no live
    // gateway.
    gw.Close();
    service_->state = panel::ServiceState::kStopped;
    QTRY_COMPARE_WITH_TIMEOUT(Text(*page, "Status"), QStringLiteral("Not Active"), 3000);
    QVERIFY(!Line(*page, "Users")->isVisible());
    QVERIFY(!Caption(*page, "Users")->isVisible());
    // Hidden lines keep their last text; only their visibility changes.
    QCOMPARE(Text(*page, "Users"), QStringLiteral("4 current, 7 max active today, 9 max active"));
    QVERIFY(page->start_button()->isEnabled());
    QVERIFY(!page->stop_button()->isEnabled());
  }

  void tickingInstallsAndStarts() {
    auto page = Page();
    QVERIFY(!page->service_box()->isChecked());
    // The spy must stay at zero: installing is a command and does not mark the page changed.
    QSignalSpy changed(page.get(), &kavrixcp::Page::changed);
    // Space toggles the focused check box, the same as a click.
    QTest::keyClick(page->service_box(), Qt::Key_Space);
    // Ticking creates the service, then starts it, in that order.
    QCOMPARE(service_->calls, (std::vector<std::string>{"create", "start"}));
    QVERIFY(page->service_box()->isChecked());
    // Refreshed at once: the service runs.
    QVERIFY(!page->start_button()->isEnabled());
    QVERIFY(page->stop_button()->isEnabled());
    QVERIFY(f_->prompter.asked.empty());
    QCOMPARE(changed.count(), 0);  // a command, not a setting

    // An install that fails leaves the box as the service is: unticked.
    service_ = std::make_unique<paneltest::FakeService>();
    // The error number set here is expected back in the message text.
    service_->create_error = 5;
    f_->env().service = service_.get();
    auto other = Page();
    QTest::keyClick(other->service_box(), Qt::Key_Space);
    QVERIFY(!other->service_box()->isChecked());
    QCOMPARE(messages_.back(), std::string("CreateService Failed, Error = 5."));
  }

  void removeAsksFirst() {
    service_->exists = true;
    auto page = Page();
    QVERIFY(page->service_box()->isChecked());
    // Each of No and Cancel must leave the box ticked, the service present and no call made.
    for (panel::MessageAnswer answer : {panel::MessageAnswer::kNo, panel::MessageAnswer::kCancel}) {
      f_->prompter.answers = {answer};
      QTest::keyClick(page->service_box(), Qt::Key_Space);
      QVERIFY(page->service_box()->isChecked());
      QVERIFY(service_->exists);
      QVERIFY(service_->calls.empty());
    }
    // One question per press, so two in all after No and Cancel.
    QCOMPARE(f_->prompter.asked.size(), size_t(2));
    const panel::Message& m = f_->prompter.asked.front();
    QCOMPARE(m.text, std::string("Are you sure?"));
    QCOMPARE(m.title, std::string("Remove Service"));
    QVERIFY(m.icon == panel::MessageIcon::kQuestion);
    QVERIFY(m.buttons == panel::MessageButtons::kYesNoCancel);
    QVERIFY(m.default_answer == panel::MessageAnswer::kNo);

    // Yes stops the gateway (its stop request set) and removes the service.
    Area gw(f_->env().gateway_stats);
    QVERIFY(gw.ok());
    f_->prompter.answers = {panel::MessageAnswer::kYes};
    QTest::keyClick(page->service_box(), Qt::Key_Space);
    QCOMPARE(gw.Get(panel::kStopRequest), 1u);
    // With Yes, the expected calls are "stop" twice and then "delete", in that order.
    QCOMPARE(service_->calls, (std::vector<std::string>{"stop", "stop", "delete"}));
    QVERIFY(!page->service_box()->isChecked());
    QVERIFY(!page->start_button()->isEnabled());
    QVERIFY(!page->stop_button()->isEnabled());
  }

  void startAndStop() {
    service_->exists = true;
    auto page = Page();
    QVERIFY(page->start_button()->isEnabled());
    QTest::mouseClick(page->start_button(), Qt::LeftButton);
    // Start reconfigures the service before starting it.
    QCOMPARE(service_->calls, (std::vector<std::string>{"reconfigure", "start"}));
    QVERIFY(!page->start_button()->isEnabled());
    QVERIFY(page->stop_button()->isEnabled());

    // Answering No to the stop question must add no call: the count stays at the two from Start.
    f_->prompter.answers = {panel::MessageAnswer::kNo};
    QTest::mouseClick(page->stop_button(), Qt::LeftButton);
    QCOMPARE(f_->prompter.asked.back().title, std::string("Stop Service"));
    QCOMPARE(f_->prompter.asked.back().text, std::string("Are you sure?"));
    QVERIFY(f_->prompter.asked.back().default_answer == panel::MessageAnswer::kNo);
    QCOMPARE(service_->calls.size(), size_t(2));
    QVERIFY(page->stop_button()->isEnabled());

    // Yes stops the service, and the buttons swap back.
    f_->prompter.answers = {panel::MessageAnswer::kYes};
    QTest::mouseClick(page->stop_button(), Qt::LeftButton);
    QCOMPARE(service_->calls.back(), std::string("stop"));
    QVERIFY(page->start_button()->isEnabled());
    QVERIFY(!page->stop_button()->isEnabled());
  }
};

}  // namespace

// QTEST_MAIN builds the application and runs each private slot as a test, with init before it and
// cleanup after it.
QTEST_MAIN(ServicePageTest)
#include "service_page_test.moc"

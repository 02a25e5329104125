// The WAP2 page under Qt's offscreen platform with fixture TOLVA.INI files:
// what the controls show and their enabling, the exact file after Apply from
// the operator's edits, the port refusal with its message, the focus and the
// file unchanged, the TCP/IP tuning file's markers after ticking and
// unticking "Enable WTCP Extensions" (a path of the test's own), and the MM1
// lines from a statistics area the test holds.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "panel/panel_env.h"
#include "panel/prompter.h"
#include "panel/settings_file.h"
#include "panel/sheet/wap2_page.h"
#include "panel/stats_record.h"
#include "panel/tcp_dropin.h"
#include "platform/named_area.h"
#include "tests/panel/fake_service.h"
#include "tests/panel/sheet/page_test_util.h"

namespace {

const std::string kFixture =
    "; proxy settings\r\n"
    "[TOLVA]\r\n"
    "httpproxyport=8080\r\n"
    "EnableCompression=no\r\n"
    "KeepAliveToClient=45abc\r\n"
    "KeepAliveToServer=x9\r\n"
    "\r\n"
    "[MM1Proxy]\r\n"
    "MM1SendReqLimit=5/2\r\n"
    "MM1SendTimeout=abc\r\n"
    "MM1SendTimeoutReject=No\r\n";

// Each test function gets a fresh fixture from init(), so the TOLVA.INI path, the prompter's
// record and the tuning-file path start over for every test.
class Wap2PageTest : public QObject {
  Q_OBJECT

 private:
  std::string dropin_;
  // Declared before f_ so that, by reverse order of destruction, f_ (which is handed
  // service_.get()) is destroyed first and never outlives the service it points to.
  std::unique_ptr<paneltest::FakeService> service_;
  std::unique_ptr<pagetest::Fixture> f_;

  // Reads in binary mode so that the CR LF pairs written by Apply are compared byte for byte
  // against the expected text.
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The temporary ofstream is flushed and closed at the end of its statement, so the fixture text
  // is complete on disk before the page is built and ShowPage runs; show and activateWindow give
  // the page a live window so focus checks such as the one in badPortRefused can hold.
  std::unique_ptr<kavrixcp::Wap2Page> Page(const std::string& ini_text) {
    std::ofstream(f_->ini_path(), std::ios::binary | std::ios::trunc) << ini_text;
    auto page = std::make_unique<kavrixcp::Wap2Page>(f_->context);
    page->show();
    page->activateWindow();
    page->ShowPage();
    return page;
  }
  // Controls are found by their objectName, which the tests give as the label text; qFatal stops
  // the whole run instead of letting a missing control crash on a null pointer later.
  template <typename T>
  static T* Control(kavrixcp::Wap2Page& page, const char* name) {
    T* control = page.findChild<T*>(QString::fromLatin1(name));
    if (!control) qFatal("no control %s", name);
    return control;
  }
  static QCheckBox* Box(kavrixcp::Wap2Page& page, const char* name) { return Control<QCheckBox>(page, name); }
  static QLineEdit* Edit(kavrixcp::Wap2Page& page, const char* name) { return Control<QLineEdit>(page, name); }
  // Clears by select-all and Delete, then types key by key, so the edit gets the same key events
  // as an operator's typing; an empty text leaves the field empty.
  static void Retype(QLineEdit* edit, const char* text) {
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
  }

 private slots:
  void init() {
    service_ = std::make_unique<paneltest::FakeService>();
    f_ = std::make_unique<pagetest::Fixture>(std::nullopt, "wap2page", service_.get());
    QVERIFY(f_->ok());
    // The tuning file is placed in the fixture's own directory and handed to the page through the
    // context, so the tests never touch a system path.
    dropin_ = f_->dir() + "60-kavrix-tcpip.conf";
    f_->context.tcp_dropin_path = dropin_;
  }
  // Only the fixture is dropped here; service_ is replaced by the next init.
  void cleanup() { f_.reset(); }

  // Expectations from kFixture: port 8080 ticks the proxy box; "no" unticks compression; the
  // absent compiler and WTCP keys still show ticked and the absent tunnel key unticked; "45abc"
  // shows its leading 45; "x9" shows 90; "5/2" splits into 5 and 2; "abc" for the timeout shows
  // 120; "No" unticks reject.
  void showsTheFileAndEnablesByTheBoxes() {
    auto page = Page(kFixture);
    QVERIFY(Box(*page, "Enable WAP2 (HTTP) Proxy")->isChecked());
    QCOMPARE(Edit(*page, "HTTP Proxy Port")->text(), QStringLiteral("8080"));
    QVERIFY(!Box(*page, "Enable Compression")->isChecked());
    QVERIFY(Box(*page, "Enable WML/WMLScript Compiler")->isChecked());
    QVERIFY(Box(*page, "Enable WTCP Extensions")->isChecked());
    QVERIFY(!Box(*page, "Allow SSL/TLS Tunnel to non-standard ports")->isChecked());
    QCOMPARE(Edit(*page, "Max Keep-Alive for Client Connections")->text(), QStringLiteral("45"));
    QCOMPARE(Edit(*page, "Max Keep-Alive for Server Connections")->text(), QStringLiteral("90"));
    QVERIFY(Box(*page, "Throttle MM1 (MMS) Send Transactions")->isChecked());
    QCOMPARE(Edit(*page, "requests allowed per")->text(), QStringLiteral("5"));
    QCOMPARE(Edit(*page, "second(s) interval")->text(), QStringLiteral("2"));
    QCOMPARE(Edit(*page, "second(s) max wait")->text(), QStringLiteral("120"));
    QVERIFY(!Box(*page, "Reject if max wait exceeded")->isChecked());
    // Every label is its control's buddy.
    for (QLineEdit* edit : page->findChildren<QLineEdit*>()) {
      bool labelled = false;
      // A line edit counts as labelled if any label on the page names it as its buddy.
      for (QLabel* l : page->findChildren<QLabel*>()) labelled = labelled || l->buddy() == edit;
      QVERIFY2(labelled, qPrintable(edit->objectName()));
    }

    // The proxy box enables its controls, the throttle box its own.
    QTest::keyClick(Box(*page, "Enable WAP2 (HTTP) Proxy"), Qt::Key_Space);
    // Unticking the proxy box disables the port and both keep-alive edits and the WTCP box, while
    // the throttle's edits stay enabled: the two boxes govern separate groups.
    for (const char* name : {"HTTP Proxy Port", "Max Keep-Alive for Client Connections",
                             "Max Keep-Alive for Server Connections"})
      QVERIFY2(!Edit(*page, name)->isEnabled(), name);
    QVERIFY(!Box(*page, "Enable WTCP Extensions")->isEnabled());
    QVERIFY(Edit(*page, "requests allowed per")->isEnabled());
    // The throttle box also disables the reject box and even the statistics label for the queue
    // depth.
    QTest::keyClick(Box(*page, "Throttle MM1 (MMS) Send Transactions"), Qt::Key_Space);
    QVERIFY(!Edit(*page, "requests allowed per")->isEnabled());
    QVERIFY(!Box(*page, "Reject if max wait exceeded")->isEnabled());
    QVERIFY(!Control<QLabel>(*page, "MM1 Send Queue Depth")->isEnabled());

    // A limit that starts with a letter and no port: both boxes unticked.
    auto other = Page("[MM1Proxy]\r\nMM1SendReqLimit=x5/2\r\n");
    // With no httpproxyport the proxy box is unticked, and "x5/2" leaves the throttle unticked;
    // the absent KeepAliveToClient shows 300.
    QVERIFY(!Box(*other, "Enable WAP2 (HTTP) Proxy")->isChecked());
    QVERIFY(!Edit(*other, "HTTP Proxy Port")->isEnabled());
    QVERIFY(!Box(*other, "Throttle MM1 (MMS) Send Transactions")->isChecked());
    QVERIFY(!Edit(*other, "second(s) interval")->isEnabled());
    QCOMPARE(Edit(*other, "Max Keep-Alive for Client Connections")->text(), QStringLiteral("300"));
  }

  void applyWritesTheKeys() {
    auto page = Page(kFixture);
    QSignalSpy changed(page.get(), &kavrixcp::Page::changed);
    // The leading space is accepted: the file gets httpproxyport=8081.
    Retype(Edit(*page, "HTTP Proxy Port"), " 8081");
    QTest::keyClick(Box(*page, "Enable Compression"), Qt::Key_Space);
    QTest::keyClick(Box(*page, "Allow SSL/TLS Tunnel to non-standard ports"), Qt::Key_Space);
    // An emptied client keep-alive is written as 300, the same value shown when the key is absent,
    // while the 0 for the server is written as typed.
    Retype(Edit(*page, "Max Keep-Alive for Client Connections"), "");
    Retype(Edit(*page, "Max Keep-Alive for Server Connections"), "0");
    // Emptying both halves of the limit writes MM1SendReqLimit=1/1.
    Retype(Edit(*page, "requests allowed per"), "");
    Retype(Edit(*page, "second(s) interval"), "");
    Retype(Edit(*page, "second(s) max wait"), "60");
    QVERIFY(changed.count() > 0);
    QVERIFY(page->Apply());
    // A valid page raises no message.
    QVERIFY(f_->prompter.asked.empty());
    // Only what was changed: the compiler and WTCP boxes and the reject box
    // were left alone, so their keys are not added or rewritten.
    QCOMPARE(ReadText(f_->ini_path()),
             std::string("; proxy settings\r\n"
                         "[TOLVA]\r\n"
                         "httpproxyport=8081\r\n"
                         "EnableCompression=Yes\r\n"
                         "KeepAliveToClient=300\r\n"
                         "KeepAliveToServer=0\r\n"
                         "TunnelNonStandardPorts=Yes\r\n"
                         "\r\n"
                         "[MM1Proxy]\r\n"
                         "MM1SendReqLimit=1/1\r\n"
                         "MM1SendTimeout=60\r\n"
                         "MM1SendTimeoutReject=No\r\n"));

    // Unticked proxy and throttle: the port and the throttle keys go.
    QTest::keyClick(Box(*page, "Enable WAP2 (HTTP) Proxy"), Qt::Key_Space);
    // Unticking removes keys rather than writing empty values, and unrelated keys such as
    // KeepAliveToServer=0 survive.
    QTest::keyClick(Box(*page, "Throttle MM1 (MMS) Send Transactions"), Qt::Key_Space);
    QVERIFY(page->Apply());
    const std::string text = ReadText(f_->ini_path());
    QVERIFY2(text.find("httpproxyport") == std::string::npos, text.c_str());
    QVERIFY2(text.find("MM1Send") == std::string::npos, text.c_str());
    QVERIFY2(text.find("KeepAliveToServer=0\r\n") != std::string::npos, text.c_str());
  }

  void badPortRefused() {
    // Refused: letters, empty, 0 below the range, 65536 above 65535, and "80x" with trailing
    // letters, which is refused here even though "45abc" is read as 45 for a keep-alive.
    for (const char* port : {"abc", "", "0", "65536", "80x"}) {
      auto page = Page(kFixture);
      // The prompter belongs to the fixture and keeps its record across loop passes, so it is
      // cleared for each page.
      f_->prompter.asked.clear();
      Retype(Edit(*page, "HTTP Proxy Port"), port);
      // A second edit is made so that the refusal is seen to block every write, not just the
      // port's.
      QTest::keyClick(Box(*page, "Enable Compression"), Qt::Key_Space);
      QVERIFY2(!page->Apply(), port);
      QCOMPARE(f_->prompter.asked.size(), size_t(1));
      QCOMPARE(f_->prompter.asked[0].text, std::string("Please specify a port number for the HTTP Proxy Server"));
      QVERIFY(f_->prompter.asked[0].icon == panel::MessageIcon::kWarning);
      // QTRY_VERIFY because the focus may only move once queued events are processed.
      QTRY_VERIFY(Edit(*page, "HTTP Proxy Port")->hasFocus());
      QCOMPARE(ReadText(f_->ini_path()), kFixture);
      QVERIFY(!std::filesystem::exists(dropin_));
    }
  }

  void wtcpSwitchesTheTuningFile() {
    // "Enable WTCP Extensions" shows ticked without the key; left alone, the
    // tuning file (outside the program directory) is not written.
    auto page = Page(kFixture);
    QVERIFY(Box(*page, "Enable WTCP Extensions")->isChecked());
    // With nothing edited Apply succeeds, writes no INI change and creates no tuning file.
    QVERIFY(page->Apply());
    QVERIFY(!std::filesystem::exists(dropin_));
    QCOMPARE(ReadText(f_->ini_path()), kFixture);

    // Unticking writes EnableWTCPExtensions=No; with no tuning file present nothing is created.
    QTest::keyClick(Box(*page, "Enable WTCP Extensions"), Qt::Key_Space);
    QVERIFY(page->Apply());
    QVERIFY(ReadText(f_->ini_path()).find("EnableWTCPExtensions=No\r\n") != std::string::npos);
    QVERIFY2(!std::filesystem::exists(dropin_), "nothing to delete, nothing created");

    // Ticking again writes Yes and creates the tuning file with the five marker lines.
    QTest::keyClick(Box(*page, "Enable WTCP Extensions"), Qt::Key_Space);
    QVERIFY(page->Apply());
    QVERIFY(ReadText(f_->ini_path()).find("EnableWTCPExtensions=Yes\r\n") != std::string::npos);
    const std::string on = ReadText(dropin_);
    for (const char* marker : {"# GlobalMaxTcpWindowSize=131072\n", "# TcpWindowSize=131072\n", "# Tcp1323Opts=3\n",
                               "# MaxUserPort=65534\n", "# TcpTimedWaitDelay=30\n"})
      QVERIFY2(on.find(marker) != std::string::npos, marker);
    // A second Apply without a change leaves the file as it is.
    std::filesystem::remove(dropin_);
    // The file is removed and Apply is run without a change: it is not re-created, so the tuning
    // file is only written when the box changes.
    QVERIFY(page->Apply());
    QVERIFY(!std::filesystem::exists(dropin_));
    // The ticked content is put back so the next untick has a file to edit.
    std::ofstream(dropin_, std::ios::binary) << on;

    // Unticking keeps the MaxUserPort and TcpTimedWaitDelay markers and drops the three window and
    // option lines.
    QTest::keyClick(Box(*page, "Enable WTCP Extensions"), Qt::Key_Space);
    QVERIFY(page->Apply());
    const std::string off = ReadText(dropin_);
    for (const char* marker : {"# MaxUserPort=65534\n", "# TcpTimedWaitDelay=30\n"})
      QVERIFY2(off.find(marker) != std::string::npos, marker);
    for (const char* gone : {"GlobalMaxTcpWindowSize", "TcpWindowSize", "Tcp1323Opts"})
      QVERIFY2(off.find(gone) == std::string::npos, gone);
  }

  void mm1LinesFromTheArea() {
    auto page = Page(kFixture);
    QLabel* queue = Control<QLabel>(*page, "MM1 Send Queue Depth");
    QLabel* delay = Control<QLabel>(*page, "Longest Delay in MM1 Send Queue");
    QLabel* exceeded = Control<QLabel>(*page, "Requests exceeded max wait");
    // Before any statistics area exists the line is empty.
    QVERIFY(queue->text().isEmpty());
    {
      plat::NamedArea area;
      // kCreated shows the area did not exist before, so the page reads only the values set below.
      QVERIFY(area.Create(f_->env().gateway_stats, panel::kStatsAreaBytes) == plat::NamedArea::kCreated);
      panel::StatsRecord words;
      words.Attach(area);
      words.Set(panel::kMM1QueueDepth, 2);
      words.Set(panel::kMM1QueueMaxToday, 4);
      words.Set(panel::kMM1QueueMax, 9);
      // Delays are stored in milliseconds and shown with three decimals: 1500 becomes "1.500
      // seconds" and 12034 becomes "12.034 seconds".
      words.Set(panel::kMM1MaxDelayToday, 1500);
      words.Set(panel::kMM1MaxDelay, 12034);
      words.Set(panel::kMM1WaitExceededToday, 3);
      words.Set(panel::kMM1WaitExceeded, 7);
      // The page picks up the area by itself, so the text is polled for up to three seconds.
      QTRY_COMPARE_WITH_TIMEOUT(queue->text(), QStringLiteral("2 current, 4 max today, 9 max since last restart"),
                                3000);
      QCOMPARE(delay->text(), QStringLiteral("1.500 seconds today, 12.034 seconds since last restart"));
      QCOMPARE(exceeded->text(), QStringLiteral("3 requests exceeded max wait today, 7 since last restart"));
      // A later change to the area is shown as well, so the page keeps re-reading it.
      words.Set(panel::kMM1QueueDepth, 0);
      QTRY_COMPARE_WITH_TIMEOUT(queue->text(), QStringLiteral("0 current, 4 max today, 9 max since last restart"),
                                3000);
      // Detached here; the area itself goes when its scope closes.
      words.Detach();
    }
    // Without the area the lines keep their text.
    QTest::qWait(1200);
    QCOMPARE(queue->text(), QStringLiteral("0 current, 4 max today, 9 max since last restart"));
  }
};

}  // namespace

// QTEST_MAIN builds the QApplication that the widget pages need.
QTEST_MAIN(Wap2PageTest)
#include "wap2_page_test.moc"

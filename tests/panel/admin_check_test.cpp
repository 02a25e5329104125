// The panel's administrator check: a panel that may manage the service goes
// on without a question; without that right it asks the Part's question when
// pkexec exists and on Yes starts the raised copy (the display passed through
// env, the same arguments) and ends with 255; No, Cancel, no pkexec or a copy
// that cannot start give the refusal message and 255.
#include "panel/admin_check.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "fake_service.h"
#include "test_util.h"

namespace {

// Records every message it is shown and answers from the front of the queue; once the queue is
// empty it answers kOk, which is what the refusal message receives after a scripted answer is used
// up.
class ScriptedPrompter : public panel::Prompter {
 public:
  std::deque<panel::MessageAnswer> answers;
  std::vector<panel::Message> asked;
  panel::MessageAnswer Ask(const panel::Message& m) override {
    asked.push_back(m);
    if (answers.empty()) return panel::MessageAnswer::kOk;
    panel::MessageAnswer a = answers.front();
    answers.pop_front();
    return a;
  }
};

// One call to the start_and_wait hook: the program, its arguments and the wait it was given.
struct Started {
  std::string path;
  std::vector<std::string> args;
  uint32_t wait_ms = 0;
};

// The start_and_wait hook only records the call and returns start_ok, so no raised copy is ever
// really launched; FakeService starts with can_manage true.
class AdminCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    elevation.pkexec = "/usr/bin/pkexec";
    elevation.self = "/opt/kavrix/KAVRIXCP";
    elevation.args = {"one arg", "-x"};
    elevation.display = ":1";
    elevation.xauthority = "/root/.Xauthority";
    elevation.start_and_wait = [this](const std::string& path, const std::vector<std::string>& args, uint32_t ms) {
      started.push_back({path, args, ms});
      return start_ok;
    };
  }
  paneltest::TempDir dir;
  paneltest::FakeService service;
  // Declared after dir and service so both exist before env is built from them.
  panel::PanelEnv env{dir.path(), service};
  ScriptedPrompter prompter;
  panel::Elevation elevation;
  std::vector<Started> started;
  bool start_ok = true;
};

TEST_F(AdminCheck, ManagerGoesOnWithoutQuestion) {
  // -1 is the answer that lets the panel go on.
  EXPECT_EQ(panel::CheckAdministrator(env, prompter, elevation), -1);
  EXPECT_TRUE(prompter.asked.empty());
  EXPECT_TRUE(started.empty());
}

TEST_F(AdminCheck, YesStartsTheRaisedCopyAndEnds) {
  service.can_manage = false;
  prompter.answers = {panel::MessageAnswer::kYes};
  EXPECT_EQ(panel::CheckAdministrator(env, prompter, elevation), 255);
  ASSERT_EQ(prompter.asked.size(), 1u);
  const panel::Message& q = prompter.asked[0];
  EXPECT_EQ(q.text, panel::kAdminQuestion);
  EXPECT_EQ(q.title, "Vek.WAP Proxy v2016.01.19");
  EXPECT_EQ(q.buttons, panel::MessageButtons::kYesNoCancel);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].path, "/usr/bin/pkexec");
  // pkexec runs env, which sets DISPLAY and XAUTHORITY before the panel's own path; the original
  // arguments follow unchanged, and "one arg" stays one element.
  EXPECT_EQ(started[0].args, (std::vector<std::string>{"/usr/bin/env", "DISPLAY=:1", "XAUTHORITY=/root/.Xauthority",
                                                       "/opt/kavrix/KAVRIXCP", "one arg", "-x"}));
  EXPECT_EQ(started[0].wait_ms, 5000u);
}

TEST_F(AdminCheck, EveryOtherWayEndsWithTheRefusal) {
  struct Case {
    const char* what;
    bool has_pkexec;
    panel::MessageAnswer answer;
    bool start_ok;
    size_t started;
  };
  // started is 1 only when Yes was answered with pkexec present, so a start was tried and failed.
  const Case cases[] = {
      {"answer No", true, panel::MessageAnswer::kNo, true, 0},
      {"answer Cancel", true, panel::MessageAnswer::kCancel, true, 0},
      {"no pkexec: no question", false, panel::MessageAnswer::kYes, true, 0},
      {"raised copy cannot start", true, panel::MessageAnswer::kYes, false, 1},
  };
  // The fixture is shared by every case, so each pass resets the prompter, the recorded starts and
  // the hook's answer.
  for (const Case& c : cases) {
    service.can_manage = false;
    prompter.asked.clear();
    prompter.answers = {c.answer};
    started.clear();
    start_ok = c.start_ok;
    // An empty pkexec path means none was found, and then no question is asked.
    elevation.pkexec = c.has_pkexec ? "/usr/bin/pkexec" : "";
    EXPECT_EQ(panel::CheckAdministrator(env, prompter, elevation), 255) << c.what;
    EXPECT_EQ(started.size(), c.started) << c.what;
    ASSERT_FALSE(prompter.asked.empty()) << c.what;
    EXPECT_EQ(prompter.asked.back().text, "Administrator rights are required for service installation or modification.")
        << c.what;
    EXPECT_EQ(prompter.asked.back().buttons, panel::MessageButtons::kOk) << c.what;
    // With pkexec there are two messages, the question and then the refusal; without it, only the
    // refusal.
    EXPECT_EQ(prompter.asked.size(), c.has_pkexec ? 2u : 1u) << c.what;
  }
}

// FindOnPath searches the real PATH, and StartAndWait is run against real programs with a 5000 ms
// wait.
TEST(AdminCheckTools, FindOnPathAndStartAndWait) {
  EXPECT_EQ(panel::FindOnPath("sh").empty(), false);
  EXPECT_EQ(panel::FindOnPath("no-such-program-here"), "");
  EXPECT_TRUE(panel::StartAndWait("/bin/true", {}, 5000));
  EXPECT_FALSE(panel::StartAndWait("/no/such/program", {}, 5000));
}

}  // namespace

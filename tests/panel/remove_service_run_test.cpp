// The removal run: which command lines select it, and that a failed removal
// says so while the run still ends with 0.
#include "panel/remove_service_run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "fake_service.h"
#include "test_util.h"

namespace {

// The switch matches as a substring of any argument after the program name, with "-" or "/" in
// front, in any letter case. The bare word, or the switch split across arguments or by a hyphen,
// does not count.
TEST(IsRemoveServiceRun, SwitchAnywhereInAnyCase) {
  struct Case {
    std::vector<const char*> args;
    bool removal;
  };
  const Case cases[] = {
      {{"-REMOVESERVICE"}, true},
      {{"/removeservice"}, true},
      {{"x-/removeservice-y"}, true},
      {{"a", "b/RemoveService"}, true},
      {{"REMOVESERVICE"}, false},
      {{"-REMOVE", "SERVICE"}, false},
      {{"-REMOVE-SERVICE"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"KAVRIXCP"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(testing::Message() << "argument count " << c.args.size() << " first "
                                    << (c.args.empty() ? "" : c.args[0]));
    // The fake program name is put first so that only the case's arguments are tested.
    EXPECT_EQ(panel::IsRemoveServiceRun(static_cast<int>(argv.size()), argv.data()), c.removal);
  }
  const char* only_program[] = {"/opt/-REMOVESERVICE/KAVRIXCP"};
  // With only argv[0], the switch inside the program's path is not matched.
  EXPECT_FALSE(panel::IsRemoveServiceRun(1, only_program)) << "the program's own path is no switch";
}

TEST(RunRemoveService, RemovesOrSaysItFailedAndEndsWithZero) {
  for (bool can_manage : {true, false}) {
    SCOPED_TRACE(can_manage ? "may manage" : "may not manage");
    paneltest::FakeService service;
    service.exists = true;
    service.can_manage = can_manage;
    paneltest::TempDir dir;
    panel::PanelEnv env(dir.path(), service);
    env.gateway_stats = "kavrix_paneltest_none_" + std::to_string(getpid());
    // Neither named area is created, so the run finds no statistics.
    env.radius_stats = env.gateway_stats + "_r";
    std::vector<std::string> messages;
    env.show_message = [&](const std::string& text) { messages.push_back(text); };
    EXPECT_EQ(panel::RunRemoveService(env), 0);
    if (can_manage) {
      EXPECT_TRUE(messages.empty());
      // Removal without a message records two stops before the delete and leaves the service gone.
      // When management is refused, the single failure text is shown, the service remains, and the
      // return value is still 0.
      EXPECT_EQ(service.calls, (std::vector<std::string>{"stop", "stop", "delete"}));
      EXPECT_FALSE(service.exists);
    } else {
      EXPECT_EQ(messages, std::vector<std::string>{"Service removal failed!"});
      EXPECT_TRUE(service.exists);
    }
  }
}

}  // namespace

// Exception report contents, in a child process that the report ends with
// status 220: thread number 0 and "Not available" for a thread without a slot,
// the faulting thread's slot and status text with ThreadDebug on, the active
// thread count, the date as "Mon d, yyyy" and the time as "hh:mm", and
// "Exception Error" as the last line of the open debug log.
#include "gateway/core/exception_log.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include "core_test_env.h"
#include "gateway/core/version.h"

namespace {

class ExceptionLogTest : public CoreEnvTest {
 protected:
  void SetUp() override {
    CoreEnvTest::SetUp();
    SetClock(At(2031, 3, 7, 9, 5, 3, 42));
  }

  static std::string Report(uint32_t slot, uint32_t active, const std::string& status) {
    return "Exception occurred in thread #" + std::to_string(slot) + "\r\nVersion:  " + VersionBanner +
           "\r\nActive Threads:  " + std::to_string(active) + "\r\nThread Status:  " + status +
           "\r\nMar 7, 2031 @ 09:05\r\n-------\r\n";
  }
};

TEST_F(ExceptionLogTest, AThreadWithoutASlot) {
  GatewaySettings s;
  s.Debug = 1;
  PublishSettings(s);
  WriteDebugLog("before");
  const uint32_t active = ActiveThreadCount.load();
  EXPECT_EXIT(
      {
        InstallExceptionReport();
        WriteExceptionLog(SIGSEGV);
      },
      ::testing::ExitedWithCode(kExceptionExitCode & 0xFF), "");
  EXPECT_EQ(Read("EXCEPT.LOG"), Report(0, active, "Not available"));
  EXPECT_EQ(Read("WAPDEBUG.LOG"), "(0) - 9:05:03:042 before\r\n(0) - 9:05:03:042 Exception Error\r\n");
}

TEST_F(ExceptionLogTest, ARegisteredThreadWithItsStatus) {
  GatewaySettings s;
  s.ThreadDebug = 1;
  PublishSettings(s);
  const uint32_t active = ActiveThreadCount.load();
  EXPECT_EXIT(
      {
        InstallExceptionReport();
        std::thread([] {
          ThreadEnter("ThreadHttpProxyConnection");
          ThreadSetStatus(ThreadStatusSlot(), "Receiving response from origin");
          WriteExceptionLog(SIGSEGV);
        }).join();
      },
      ::testing::ExitedWithCode(kExceptionExitCode & 0xFF), "");
  EXPECT_EQ(Read("EXCEPT.LOG"), Report(1, active + 1, "Receiving response from origin"));
}

}  // namespace

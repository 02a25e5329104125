// Shared fixture of the identity tests. On top of the core fixture (temporary
// program directory, closed logs, default settings, StopFlag 0) every test
// starts with Debug on, default RADIUS and session settings, an empty
// subscriber directory and client session table, the RADIUS log closed (so
// that no test appends to the file of an earlier test's directory), and
// helpers that read the debug log and build addresses.
#pragma once
#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../core/core_test_env.h"
#include "gateway/identity/client_sessions.h"
#include "gateway/identity/radius_log.h"
#include "gateway/identity/radius_settings.h"
#include "gateway/identity/session_settings.h"
#include "gateway/identity/subscriber_directory.h"
#include "platform/clock.h"

class IdentityEnvTest : public CoreEnvTest {
 protected:
  void SetUp() override {
    CoreEnvTest::SetUp();
    ResetIdentity();
    GatewaySettings s;
    s.Debug = 1;
    PublishSettings(s);
  }

  void TearDown() override {
    ResetIdentity();
    CoreEnvTest::TearDown();
  }

  static void ResetIdentity() {
    PublishRadiusSettings(RadiusSettings{});
    PublishSessionSettings(SessionSettings{});
    RadiusInitSessionTable();
    WSPInitSessionTable();
    CloseRadiusLog();
  }

  static void SetFakeMSISDN(const std::string& msisdn) {
    RadiusSettings r = *GetRadiusSettings();
    r.RadiusFakeMSISDN = msisdn;
    PublishRadiusSettings(r);
  }

  static void SetMode(uint32_t wdp_only, uint32_t no_radius = 0) {
    ProcessModeFlags f;
    f.WDPOnly = wdp_only;
    f.NoRadius = no_radius;
    SetProcessMode(f);
  }

  // Network-order address of a dotted text.
  static uint32_t Addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
  }

  // Texts of the debug log lines (the "(slot) - time " prefix removed).
  std::vector<std::string> DebugTexts() const {
    std::vector<std::string> texts;
    for (const std::string& line : Lines("WAPDEBUG.LOG")) {
      const size_t time_end = line.find(' ', line.find(" - ") + 3);
      texts.push_back(time_end == std::string::npos ? line : line.substr(time_end + 1));
    }
    return texts;
  }

  size_t CountDebug(const std::string& text) const {
    const auto texts = DebugTexts();
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
  }

  // Polls the debug log until text appears count times; false after timeout_ms.
  bool WaitForDebug(const std::string& text, size_t count = 1, uint32_t timeout_ms = 10000) const {
    const uint32_t start = plat::TickMs();
    while (CountDebug(text) < count) {
      if (plat::TickMs() - start > timeout_ms) return false;
      plat::SleepMs(5);
    }
    return true;
  }

  void ClearDebugLog() const {
    ResetLogsForTest();
    std::error_code ec;
    std::filesystem::remove(Path("WAPDEBUG.LOG"), ec);
  }
};

// Session threads. ThreadWSPInactivity takes one session bucket lock at a time
// to unlink a removable session and does the statistics, the log lines and
// the freeing with no table lock held: a session without holders that is off
// its bucket can be reached by nobody. ThreadSessionLoadIniSettings publishes
// the session settings and replaces the allowed-address list under
// WSPSessionWideLock; the cookie purge takes no lock (the cookie store makes
// a purged folder again when it writes). InitWSPSessions and StopWSPSessions
// run on the program entry's main thread.
#include "gateway/identity/session_threads.h"

#include <arpa/inet.h>

#include <memory>
#include <mutex>
#include <utility>

#include "gateway/core/housekeeping.h"
#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/profile.h"
#include "gateway/core/settings.h"
#include "gateway/core/stats.h"
#include "gateway/core/thread_registry.h"
#include "gateway/identity/client_sessions.h"
#include "gateway/identity/cookie_store.h"
#include "gateway/identity/session_settings.h"
#include "platform/ascii_case.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/ipv4.h"
#include "platform/program_dir.h"

namespace {

constexpr uint32_t kInitWaitMs = 2000;
constexpr uint32_t kInactivitySleepSeconds = 5;
constexpr uint32_t kSettingsSleepSeconds = 60;
constexpr uint64_t kMsPerMinute = 60000;

// SessionTimeout in milliseconds, held in 32 bits.
uint32_t IdleLimitMs() {
  const uint64_t ms = static_cast<uint64_t>(Settings()->SessionTimeout) * kMsPerMinute;
  return ms > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
}

bool Removable(const WSPSession& s, uint32_t now, uint32_t idle_limit_ms) {
  if (s.UseCount != 0) return false;
  if (s.Stale) return true;
  const uint32_t idle = now - s.LastUse;
  return idle > idle_limit_ms || (s.Rejected && idle > kRejectedSessionIdleMs);
}

// Unlinks the first removable session of the bucket; empty when there is none
// (or, in the 64-bit build, when the bucket is busy).
std::unique_ptr<WSPSession> UnlinkRemovable(uint32_t bucket, const std::function<uint32_t()>& clock,
                                            uint32_t idle_limit_ms) {
  std::unique_ptr<WSPSession> removed;
  auto walk = [&](WSPSessionBucketLock& lock) {
    if (!lock.owns_lock()) return;
    const uint32_t now = clock();
    if (WSPSession* s = lock.FindFirst([&](const WSPSession& s) { return Removable(s, now, idle_limit_ms); }))
      removed = lock.Unlink(s);
  };
  if (kProfile == Profile::P64) {
    WSPSessionBucketLock lock(bucket, std::try_to_lock);
    walk(lock);
  } else {
    WSPSessionBucketLock lock(bucket);
    walk(lock);
  }
  return removed;
}

void LogRemoval(const WSPSession& s) {
  const uint32_t active = StatsRemoveSession();
  DebugLogf("Removing connection for %s:%u -- %u active users", plat::IPv4Text(s.ClientAddress.sin_addr).c_str(),
            ntohs(s.ClientAddress.sin_port), active);
  const std::string agent = WSPUserAgentValue(s.UserAgent);
  WriteAccessLog(&s.ClientAddress, s.MSISDN.c_str(), "DISCONNECT", "", 200, 0, "",
                 agent.empty() ? nullptr : agent.c_str());
}

void RebuildAllowedIPAddressTable(const std::string& text) {
  plat::CritSecLock lock(WSPSessionWideLock);
  WSPFreeAllowedIPAddressTable();
  WriteDebugLog("Loading Allowed IP Address Table");
  WSPSetAllowedIPAddressTable(ParseAllowedIPAddressTable(text));
}

}  // namespace

uint32_t WSPInactivityPass(const std::function<uint32_t()>& clock) {
  const uint32_t idle_limit_ms = IdleLimitMs();
  uint32_t count = 0;
  for (uint32_t bucket = 0; bucket < kWSPSessionBuckets; ++bucket) {
    while (std::unique_ptr<WSPSession> removed = UnlinkRemovable(bucket, clock, idle_limit_ms)) {
      // Unlinked and unheld: nobody else reaches its fields any more.
      if (!removed->Rejected) LogRemoval(*removed);
      WSPFreeCookies(removed->Cookies);
      ++count;
    }
  }
  return count;
}

void SessionSettingsPass(SessionSettingsState& state) {
  const std::string ini_path = GetIniPath();
  const plat::FileStamp stamp = plat::GetFileStamp(ini_path);
  if (stamp.exists && !(stamp == state.ini_stamp)) {
    // The stamp is taken before reading, so a save during the read shows as a
    // change at the next pass.
    state.ini_stamp = stamp;
    plat::IniFile ini;
    if (ini.Load(ini_path)) {
      SettingNotes notes;
      const SessionSettings settings = ReadSessionSettings(ini, &notes);
      PublishSessionSettings(settings);
      ReportSettingNotes(notes);
      if (!plat::EqualsNoCase(settings.AllowedIPAddress, state.allowed_text)) {
        state.allowed_text = settings.AllowedIPAddress;
        RebuildAllowedIPAddressTable(settings.AllowedIPAddress);
      }
    }
  }
  const plat::LocalTime today = plat::LocalNow();
  if (today.day != state.purge_day) {
    state.purge_day = today.day;
    DeleteOldFiles(plat::ProgramDir() + "COOKIES", GetSessionSettings()->DaysToKeepUnusedCookies);
  }
}

void ThreadWSPInactivity() {
  while (!StopFlag.load()) {
    WSPInactivityPass(plat::TickMs);
    if (!SleepSecondsWhileRunning(kInactivitySleepSeconds)) break;
  }
}

void ThreadSessionLoadIniSettings() {
  SessionSettingsState state;
  while (!StopFlag.load()) {
    SessionSettingsPass(state);
    if (!SleepSecondsWhileRunning(kSettingsSleepSeconds)) break;
  }
}

int InitWSPSessions() {
  WSPInitSessionTable();
  if (!StartRegisteredThread("ThreadSessionLoadIniSettings", ThreadSessionLoadIniSettings))
    WriteDebugLog("Thread init error!");
  if (!StartRegisteredThread("ThreadWSPInactivity", ThreadWSPInactivity)) WriteDebugLog("Thread init error!");
  plat::SleepMs(kInitWaitMs);
  return 1;
}

int StopWSPSessions() {
  WSPFreeAllowedIPAddressTable();
  return 1;
}

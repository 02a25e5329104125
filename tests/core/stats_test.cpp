// Statistics counters in the process-local words (before any shared area
// exists): which words each operation changes and which it leaves alone, peaks
// raised but never lowered, decrements that stop at 0, the RADIUS port-state
// words, the midnight reset, and counting under StatsLock from several
// threads. Then ThreadResetDailyStats against a temporary program directory:
// the day's peaks file holds the larger of file and memory, a new file is
// started at the local day change, and only the full instance writes one.
#include "gateway/core/stats.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "core_test_env.h"
#include "gateway/core/process_state.h"
#include "gateway/core/thread_registry.h"
#include "platform/clock.h"
#include "platform/spawn.h"

namespace {

using Words = std::array<uint32_t, kStatsWordCount>;
using WordValues = std::vector<std::pair<StatsWordIndex, uint32_t>>;

// Stores 0 in each of the kStatsWordCount words, so a test starts and ends with every counter,
// peak and flag word at 0; the words belong to the process, so anything left here would carry into
// the next test.
void ZeroWords() {
  for (uint32_t i = 0; i < kStatsWordCount; ++i) StatsWord(static_cast<StatsWordIndex>(i)).store(0);
}

// Takes a snapshot of all words one load at a time, indexed by word number, so a whole row can be
// compared against an expected row.
Words ReadWords() {
  Words w{};
  for (uint32_t i = 0; i < kStatsWordCount; ++i) w[i] = StatsWord(static_cast<StatsWordIndex>(i)).load();
  return w;
}

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override { ZeroWords(); }
  void TearDown() override { ZeroWords(); }
};

// One table row: the words to preset, the calls to make, and the final value of each word the
// calls are expected to change.
struct OpCase {
  const char* name;
  WordValues preset;
  std::function<void()> ops;
  WordValues changed;  // every other word keeps its preset value (or 0)
};

TEST_F(StatsTest, EachOperationChangesOnlyItsWords) {
  // Among the rows, the byte wrap case shows 32-bit arithmetic: 0xFFFFFFF0 plus 0x20 is
  // 0x100000010, so the total keeps 0x10 while the day word, from 0, holds 0x20. In the port rows,
  // up, down and error each touch only their own port's words: the other port's preset words stay
  // as they were.
  const OpCase cases[] = {
      {"sessions",
       {},
       [] {
         EXPECT_EQ(StatsAddSession(), 1u);
         EXPECT_EQ(StatsAddSession(), 2u);
         EXPECT_EQ(StatsAddSession(), 3u);
         // Removing a session lowers ActiveUsers only; the peaks and both session counts keep 3.
         EXPECT_EQ(StatsRemoveSession(), 2u);
       },
       {{ActiveUsers, 2}, {MaxActiveUsers, 3}, {MaxActiveUsersToday, 3}, {SessionsTotal, 3}, {SessionsToday, 3}}},
      {"session peaks are not lowered",
       {{MaxActiveUsers, 10}, {MaxActiveUsersToday, 7}, {SessionsTotal, 50}},
       [] { EXPECT_EQ(StatsAddSession(), 1u); },
       {{ActiveUsers, 1}, {SessionsTotal, 51}, {SessionsToday, 1}}},
      {"session peaks are raised independently",
       {{ActiveUsers, 4}, {MaxActiveUsers, 9}, {MaxActiveUsersToday, 2}},
       [] { EXPECT_EQ(StatsAddSession(), 5u); },
       {{ActiveUsers, 5}, {MaxActiveUsersToday, 5}, {SessionsTotal, 1}, {SessionsToday, 1}}},
      {"session decrement stops at 0",
       {{MaxActiveUsers, 4}},
       [] {
         // With ActiveUsers already 0 each call returns 0 instead of wrapping, and the preset
         // MaxActiveUsers of 4 is left alone.
         EXPECT_EQ(StatsRemoveSession(), 0u);
         EXPECT_EQ(StatsRemoveSession(), 0u);
       },
       {}},
      {"requests",
       {},
       [] {
         StatsAddRequest();
         StatsAddRequest();
       },
       {{RequestsTotal, 2}, {RequestsToday, 2}}},
      {"bytes in and out",
       {{BytesOutTotal, 1000}},
       [] {
         StatsBytesIn(100);
         StatsBytesIn(23);
         StatsBytesOut(7);
         // Adding 0 changes nothing; BytesOutTotal goes from its preset 1000 to 1007 while
         // BytesOutToday, preset 0, goes to 7.
         StatsBytesIn(0);
       },
       {{BytesInTotal, 123}, {BytesInToday, 123}, {BytesOutTotal, 1007}, {BytesOutToday, 7}}},
      {"byte counters wrap at 32 bits",
       {{BytesInTotal, 0xFFFFFFF0u}},
       [] { StatsBytesIn(0x20); },
       {{BytesInTotal, 0x10}, {BytesInToday, 0x20}}},
      {"active requests",
       {},
       [] {
         // ActiveRequests returns to 0, so it is absent from the changed list; only its two peaks
         // stay at 2.
         EXPECT_EQ(StatsRequestStart(), 1u);
         EXPECT_EQ(StatsRequestStart(), 2u);
         EXPECT_EQ(StatsRequestEnd(), 1u);
         EXPECT_EQ(StatsRequestEnd(), 0u);
         EXPECT_EQ(StatsRequestEnd(), 0u);
       },
       {{MaxActiveRequests, 2}, {MaxActiveRequestsToday, 2}}},
      {"RADIUS users",
       {{RadiusMaxActiveUsers, 5}},
       [] {
         // The preset RadiusMaxActiveUsers of 5 is above 2 and stays 5, while the day's peak is
         // raised from 0 to 2.
         EXPECT_EQ(StatsAddRadiusUser(), 1u);
         EXPECT_EQ(StatsAddRadiusUser(), 2u);
         EXPECT_EQ(StatsRemoveRadiusUser(), 1u);
         EXPECT_EQ(StatsRemoveRadiusUser(), 0u);
         EXPECT_EQ(StatsRemoveRadiusUser(), 0u);
       },
       {{RadiusMaxActiveUsersToday, 2}}},
      {"authentication port up",
       {{RadiusAuthError, 1}, {RadiusAuthRequests, 5}, {RadiusAcctError, 1}, {RadiusAcctRequests, 4}},
       [] { StatsRadiusAuthUp(); },
       {{RadiusAuthActive, 1}, {RadiusAuthError, 0}, {RadiusAuthRequests, 0}}},
      {"authentication port down",
       {{RadiusAuthActive, 1}, {RadiusAuthError, 1}, {RadiusAuthRequests, 5}, {RadiusAcctActive, 1}},
       [] { StatsRadiusAuthDown(); },
       {{RadiusAuthActive, 0}, {RadiusAuthError, 0}, {RadiusAuthRequests, 0}}},
      {"authentication port error",
       {{RadiusAuthActive, 1}, {RadiusAuthRequests, 5}, {RadiusAcctBadSecret, 3}},
       [] { StatsRadiusAuthError(); },
       {{RadiusAuthActive, 0}, {RadiusAuthError, 1}, {RadiusAuthRequests, 0}}},
      {"accounting port up",
       {{RadiusAcctError, 1}, {RadiusAcctRequests, 4}, {RadiusAcctBadSecret, 3}, {RadiusAuthRequests, 5}},
       [] { StatsRadiusAcctUp(); },
       {{RadiusAcctActive, 1}, {RadiusAcctError, 0}, {RadiusAcctRequests, 0}, {RadiusAcctBadSecret, 0}}},
      {"accounting port down",
       {{RadiusAcctActive, 1}, {RadiusAcctError, 1}, {RadiusAcctRequests, 4}, {RadiusAcctBadSecret, 3},
        {RadiusAuthActive, 1}},
       [] { StatsRadiusAcctDown(); },
       {{RadiusAcctActive, 0}, {RadiusAcctError, 0}, {RadiusAcctRequests, 0}, {RadiusAcctBadSecret, 0}}},
      {"accounting port error",
       {{RadiusAcctActive, 1}, {RadiusAcctRequests, 4}, {RadiusAcctBadSecret, 3}, {RadiusAuthError, 1}},
       [] { StatsRadiusAcctError(); },
       {{RadiusAcctActive, 0}, {RadiusAcctError, 1}, {RadiusAcctRequests, 0}, {RadiusAcctBadSecret, 0}}},
      {"RADIUS request counts",
       {},
       [] {
         // Each RADIUS counter returns its value after the increment; no call here touches the
         // port-state words.
         EXPECT_EQ(StatsRadiusAuthRequest(), 1u);
         EXPECT_EQ(StatsRadiusAuthRequest(), 2u);
         EXPECT_EQ(StatsRadiusAcctRequest(), 1u);
         EXPECT_EQ(StatsRadiusBadSecret(), 1u);
         EXPECT_EQ(StatsRadiusBadSecret(), 2u);
         EXPECT_EQ(StatsRadiusBadSecret(), 3u);
       },
       {{RadiusAuthRequests, 2}, {RadiusAcctRequests, 1}, {RadiusAcctBadSecret, 3}}},
      {"MM1 queue",
       {},
       [] {
         // The queue depth returns to 0 and the third dequeue stops there; only the two maxima
         // keep the depth of 3.
         EXPECT_EQ(StatsMM1Queued(), 1u);
         EXPECT_EQ(StatsMM1Queued(), 2u);
         EXPECT_EQ(StatsMM1Queued(), 3u);
         EXPECT_EQ(StatsMM1Dequeued(), 2u);
         EXPECT_EQ(StatsMM1Dequeued(), 1u);
         EXPECT_EQ(StatsMM1Dequeued(), 0u);
         EXPECT_EQ(StatsMM1Dequeued(), 0u);
       },
       {{MM1QueueMax, 3}, {MM1QueueMaxToday, 3}}},
      {"MM1 delay raises both maxima",
       {},
       [] {
         // Only a larger delay raises the maxima: 20 and 0 leave 50 and 70 as they are.
         StatsMM1Delay(50);
         StatsMM1Delay(20);
         StatsMM1Delay(70);
         StatsMM1Delay(0);
       },
       {{MM1MaxDelay, 70}, {MM1MaxDelayToday, 70}}},
      {"MM1 delay raises each maximum on its own",
       {{MM1MaxDelay, 100}, {MM1MaxDelayToday, 10}},
       [] { StatsMM1Delay(50); },
       {{MM1MaxDelayToday, 50}}},
      {"MM1 timeouts",
       {{MM1WaitExceeded, 6}},
       [] {
         // The total goes from its preset 6 to 8 and the day count from 0 to 2.
         StatsMM1Timeout();
         StatsMM1Timeout();
       },
       {{MM1WaitExceeded, 8}, {MM1WaitExceededToday, 2}}},
  };
  // For each row: zero all words, apply the preset to both the words and the expected row, run the
  // calls, then overlay the changed values; comparing every word catches any word a call touches
  // that its row does not name.
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    ZeroWords();
    Words want{};
    for (const auto& [i, v] : c.preset) {
      StatsWord(i).store(v);
      want[i] = v;
    }
    c.ops();
    for (const auto& [i, v] : c.changed) want[i] = v;
    const Words got = ReadWords();
    for (uint32_t i = 0; i < kStatsWordCount; ++i) EXPECT_EQ(got[i], want[i]) << "word " << i;
  }
}

// Word i is preset to 100 + i, so each word holds a distinct value and a day peak filled from the
// wrong source shows up.
TEST_F(StatsTest, ResetDailyStartsTheDayFromThePresentValues) {
  Words before{};
  for (uint32_t i = 0; i < kStatsWordCount; ++i) {
    before[i] = 100 + i;
    StatsWord(static_cast<StatsWordIndex>(i)).store(before[i]);
  }
  StatsResetDaily();

  Words want = before;
  // Each day peak starts the new day at its present active value rather than at 0, e.g.
  // MaxActiveUsersToday takes ActiveUsers' value.
  want[MaxActiveUsersToday] = before[ActiveUsers];
  want[MaxActiveRequestsToday] = before[ActiveRequests];
  want[RadiusMaxActiveUsersToday] = before[RadiusActiveUsers];
  want[MM1QueueMaxToday] = before[MM1QueueDepth];
  // These six day counts go to 0; every other word, including the totals and all-time peaks, keeps
  // 100 + i.
  for (StatsWordIndex i : {RequestsToday, BytesInToday, BytesOutToday, SessionsToday, MM1MaxDelayToday,
                           MM1WaitExceededToday})
    want[i] = 0;
  const Words got = ReadWords();
  for (uint32_t i = 0; i < kStatsWordCount; ++i) EXPECT_EQ(got[i], want[i]) << "word " << i;
}

TEST_F(StatsTest, CountsFromSeveralThreadsAreExact) {
  // Four threads times 20000 passes give 80000 sessions and 240000 bytes; the totals only match if
  // each update is atomic.
  constexpr int kThreads = 4;
  constexpr uint32_t kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (uint32_t n = 0; n < kEach; ++n) {
        StatsAddSession();
        StatsRequestStart();
        StatsBytesIn(3);
        StatsRequestEnd();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(StatsWord(ActiveUsers).load(), kThreads * kEach);
  EXPECT_EQ(StatsWord(MaxActiveUsers).load(), kThreads * kEach);
  EXPECT_EQ(StatsWord(SessionsToday).load(), kThreads * kEach);
  EXPECT_EQ(StatsWord(BytesInTotal).load(), 3 * kThreads * kEach);
  EXPECT_EQ(StatsWord(ActiveRequests).load(), 0u);
  // Each thread holds at most one request between start and end, so the peak lies between 1 and
  // kThreads whatever the interleaving.
  EXPECT_LE(StatsWord(MaxActiveRequests).load(), static_cast<uint32_t>(kThreads));
  EXPECT_GE(StatsWord(MaxActiveRequests).load(), 1u);
}

// The statistics thread in a temporary program directory at a fixed local date.
class StatsThreadTest : public CoreEnvTest {
 protected:
  // The thread count before the test starts anything is what StopThread waits to see again.
  void SetUp() override {
    CoreEnvTest::SetUp();
    ZeroWords();
    baseline_threads_ = ActiveThreadCount.load();
  }

  void TearDown() override {
    StopThread();
    ZeroWords();
    CoreEnvTest::TearDown();
  }

  void StartThread() {
    // A return of 1 means the statistics thread was started and is already counted.
    ASSERT_EQ(StartRegisteredThread("ThreadResetDailyStats", ThreadResetDailyStats), 1);
    running_ = true;
  }

  // Sets StopFlag, waits for the thread to leave and clears StopFlag again.
  void StopThread() {
    if (!running_) return;
    StopFlag.store(1);
    EXPECT_TRUE(WaitFor([this] { return ActiveThreadCount.load() == baseline_threads_; }));
    StopFlag.store(0);
    running_ = false;
  }

  // Polls in short steps for up to 10 s.
  static bool WaitFor(const std::function<bool()>& done) {
    // 200 tries 50 ms apart make the 10 s; the final check after the loop counts a condition met
    // during the last sleep.
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      plat::SleepMs(50);
    }
    return done();
  }

  // Packs each value as four little-endian bytes, so (5, 100, 0) becomes 05 00 00 00 64 00 00 00
  // 00 00 00 00: the 12-byte layout the day file is compared against.
  static std::string PeaksBytes(uint32_t a, uint32_t b, uint32_t c) {
    std::string s;
    for (uint32_t v : {a, b, c})
      for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
  }

  // Number of active threads before this test's statistics thread; compared by StopThread and by
  // the single-pass cases.
  uint32_t baseline_threads_ = 0;
  // True only while a started thread has not been seen to leave, so TearDown's StopThread does
  // nothing when a case already waited for it.
  bool running_ = false;
};

TEST_F(StatsThreadTest, DayFileHoldsTheLargerOfFileAndMemory) {
  // The clock is fixed at a local date, and the file for that day is seeded with user peak 3,
  // request peak 100 and RADIUS peak 0.
  SetClock(At(2024, 6, 15, 12, 0, 0, 0));
  const std::string name = "TOLVA-20240615.STATS.BIN";
  Write(name, PeaksBytes(3, 100, 0));

  StartThread();
  for (int i = 0; i < 5; ++i) StatsAddSession();
  // The thread writes the larger value field by field: 5 in memory beats 3 in the file, while 100
  // and 0 are kept.
  EXPECT_TRUE(WaitFor([&] { return Read(name) == PeaksBytes(5, 100, 0); }))
      << "file holds " << Read(name).size() << " bytes";
  EXPECT_EQ(StatsWord(MaxActiveUsersToday).load(), 5u);  // the file does not raise the memory words
  EXPECT_EQ(StatsWord(MaxActiveRequestsToday).load(), 0u);

  // A lower peak in memory than in the file leaves the file's value.
  StatsRequestStart();
  StatsRequestStart();
  StatsAddRadiusUser();
  // The request peak of 2 in memory stays under the file's 100, while the RADIUS user peak rises
  // from 0 to 1.
  EXPECT_TRUE(WaitFor([&] { return Read(name) == PeaksBytes(5, 100, 1); }));
  StopThread();
  // Once the thread has stopped the day file is no longer held open.
  EXPECT_FALSE(IsOpen(name));
}

TEST_F(StatsThreadTest, NewDayResetsTheWordsAndStartsANewFile) {
  // One minute before the local day changes: 12 sessions with 2 removed leave ActiveUsers at 10
  // and the day's peak at 12.
  SetClock(At(2024, 12, 31, 23, 59, 0, 0));
  for (int i = 0; i < 12; ++i) StatsAddSession();
  StatsRemoveSession();
  StatsRemoveSession();
  StatsAddRequest();
  StartThread();
  EXPECT_TRUE(WaitFor([&] { return Read("TOLVA-20241231.STATS.BIN") == PeaksBytes(12, 0, 0); }));

  // Moving the clock past midnight makes the thread run the daily reset: the day peak restarts at
  // the 10 users still active, and the new day's file is written with that value.
  SetClock(At(2025, 1, 1, 0, 0, 1, 0));
  EXPECT_TRUE(WaitFor([&] { return Read("TOLVA-20250101.STATS.BIN") == PeaksBytes(10, 0, 0); }));
  EXPECT_EQ(StatsWord(MaxActiveUsersToday).load(), 10u);
  EXPECT_EQ(StatsWord(SessionsToday).load(), 0u);
  EXPECT_EQ(StatsWord(RequestsToday).load(), 0u);
  // Totals and all-time peaks keep their values across the day change, and the previous day's file
  // is left as it was written.
  EXPECT_EQ(StatsWord(SessionsTotal).load(), 12u);
  EXPECT_EQ(StatsWord(MaxActiveUsers).load(), 12u);
  EXPECT_EQ(Read("TOLVA-20241231.STATS.BIN"), PeaksBytes(12, 0, 0));
  StopThread();
}

// The control panel's stop request ends the thread after one full pass, so
// whether that pass wrote a file can be checked without waiting for time.
TEST_F(StatsThreadTest, OnlyTheFullInstanceWritesTheDayFile) {
  const struct {
    const char* mode;
    ProcessModeFlags flags;
    bool writes;
  } cases[] = {
      {"full", {}, true},
      {"RADIUS-only", {0, 0, 0, 1, 0}, false},
      {"WDP-only", {1, 0, 0, 0, 0}, false},
  };
  // The same date and file name serve every case; the file is deleted before each run so that its
  // presence reflects that run alone.
  SetClock(At(2024, 6, 15, 12, 0, 0, 0));
  const std::string name = "TOLVA-20240615.STATS.BIN";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    std::remove(Path(name).c_str());
    ZeroWords();
    SetProcessMode(c.flags);
    for (int i = 0; i < 3; ++i) StatsAddSession();
    // A stop request set before the start makes the thread end after its first pass, which the
    // wait below observes.
    StatsWord(StopRequest).store(1);
    StartThread();
    EXPECT_TRUE(WaitFor([this] { return ActiveThreadCount.load() == baseline_threads_; }));
    // The thread has already left, so TearDown must not wait for it again.
    running_ = false;
    EXPECT_EQ(StopFlag.load(), 1u);
    EXPECT_EQ(StatsWord(StopRequest).load(), 1u);  // the request is not cleared
    // StopFlag is set by the thread on its way out; clearing it keeps the next case's thread from
    // leaving at once.
    StopFlag.store(0);
    // Only the default mode writes the file, holding the three sessions as its user peak.
    EXPECT_EQ(Exists(name), c.writes);
    if (c.writes) {
      EXPECT_EQ(Read(name), PeaksBytes(3, 0, 0));
    }
  }
  // Puts back the default mode so later tests run as the full instance.
  SetProcessMode(ProcessModeFlags{});
}

// Without a tolvalog in the program directory no usage report is ever made:
// the first failed start says so on standard error, later ones say nothing
// more (the statistics thread tries once a day).
TEST_F(CoreEnvTest, MissingLogIndexerIsNamedOnce) {
  ::testing::internal::CaptureStderr();
  // Both starts fail with 0 while the program directory has no tolvalog.
  EXPECT_EQ(StartLogIndexer(), 0);
  EXPECT_EQ(StartLogIndexer(), 0);
  const std::string said = ::testing::internal::GetCapturedStderr();
  const std::string line = "EnableReports=Yes, but there is no tolvalog in " + Path("") +
                           ": no usage reports are made\n";
  EXPECT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find("tolvalog"), said.rfind("tolvalog")) << said;  // one line only

  // Once it is there, it is started.
  Write("tolvalog", "#!/bin/sh\n: > \"$(dirname \"$0\")/ran\"\n");
  // Without execute permission the file would exist but could not be started.
  ASSERT_EQ(chmod(Path("tolvalog").c_str(), 0755), 0);
  EXPECT_EQ(StartLogIndexer(), 1);
  // Polls for up to 10 s, since the script runs in a separate process.
  for (int i = 0; i < 200 && !Exists("ran"); ++i) plat::SleepMs(50);
  EXPECT_TRUE(Exists("ran"));
  plat::ReapChildren();
}

}  // namespace

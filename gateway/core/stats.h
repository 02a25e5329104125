// SharedStats: 33 unsigned 32-bit words in the named shared memory area
// ("Kavrix_Stats", "Krvrix_Stats" in a RADIUS-only and "Kdvrix_Stats" in a
// WDP-only instance) that the control panel maps and shows, and through whose
// word 0 it asks the gateway to stop. Creating the area is also the guard
// against a second instance of the same mode. Every change made by this
// process takes StatsLock, which is innermost; single words are read without
// it. Before the area exists the words live in process memory.
// ThreadResetDailyStats runs once per process on its own thread.
#pragma once
#include <atomic>
#include <cstdint>

#include "platform/crit_sec.h"

enum StatsWordIndex : uint32_t {
  StopRequest = 0,
  StartTime = 1,
  ActiveUsers = 2,
  MaxActiveUsers = 3,
  MaxActiveUsersToday = 4,
  ActiveRequests = 5,
  MaxActiveRequests = 6,
  MaxActiveRequestsToday = 7,
  RequestsTotal = 8,
  RequestsToday = 9,
  BytesInTotal = 10,
  BytesInToday = 11,
  BytesOutTotal = 12,
  BytesOutToday = 13,
  SessionsTotal = 14,
  SessionsToday = 15,
  RadiusAuthActive = 16,
  RadiusAuthError = 17,
  RadiusAcctActive = 18,
  RadiusAcctError = 19,
  RadiusAuthRequests = 20,
  RadiusAcctRequests = 21,
  RadiusAcctBadSecret = 22,
  MM1QueueDepth = 23,
  MM1QueueMax = 24,
  MM1QueueMaxToday = 25,
  MM1MaxDelay = 26,
  MM1MaxDelayToday = 27,
  MM1WaitExceeded = 28,
  MM1WaitExceededToday = 29,
  RadiusActiveUsers = 30,
  RadiusMaxActiveUsers = 31,
  RadiusMaxActiveUsersToday = 32,
};

inline constexpr uint32_t kStatsWordCount = 33;
inline constexpr uint32_t kStatsAreaSize = kStatsWordCount * 4;

extern plat::CritSec StatsLock;

// Creates the area of this instance (name from Names().stats_area), zeroed,
// with StartTime set; 1 on success. 0 after printing "Process is already
// active on this workstation.\n" (a live instance of the same mode holds it),
// "Shared memory area <name> belongs to another account (<account>)!\n" (the
// name is another account's, which is never adopted) or "Error %lu creating
// shared memory area!\n".
int OpenStatsArea();

// Unmaps the area and removes its name (after every thread has ended).
void CloseStatsArea();

// One word of SharedStats, read or written as a whole.
std::atomic_ref<uint32_t> StatsWord(StatsWordIndex index);

// Starts ThreadResetDailyStats; 1.
int StartStatsThread();

// The statistics thread: takes the control panel's stop request, resets the
// day's figures at local midnight, keeps the day's peaks file and starts the
// log indexer once a day while EnableReports is on.
void ThreadResetDailyStats();

// Starts tolvalog of the program directory without arguments and without
// waiting; 1 when it was started, else 0.
int StartLogIndexer();

// Counter operations. Each takes StatsLock for its whole change; maxima named
// with a word are raised to it after the change; decrements stop at 0.
uint32_t StatsAddSession();        // word 2 + 1 (peaks 3, 4), words 14, 15 + 1
uint32_t StatsRemoveSession();     // word 2 - 1
void StatsAddRequest();            // words 8, 9 + 1
void StatsBytesIn(uint32_t bytes);   // words 10, 11 + bytes
void StatsBytesOut(uint32_t bytes);  // words 12, 13 + bytes
uint32_t StatsRequestStart();      // word 5 + 1 (peaks 6, 7)
uint32_t StatsRequestEnd();        // word 5 - 1
uint32_t StatsAddRadiusUser();     // word 30 + 1 (peaks 31, 32)
uint32_t StatsRemoveRadiusUser();  // word 30 - 1
void StatsRadiusAuthUp();          // 16 = 1; 17, 20 = 0
void StatsRadiusAuthDown();        // 16, 17, 20 = 0
void StatsRadiusAuthError();       // 16 = 0, 17 = 1, 20 = 0
void StatsRadiusAcctUp();          // 18 = 1; 19, 21, 22 = 0
void StatsRadiusAcctDown();        // 18, 19, 21, 22 = 0
void StatsRadiusAcctError();       // 18 = 0, 19 = 1; 21, 22 = 0
uint32_t StatsRadiusAuthRequest(); // word 20 + 1
uint32_t StatsRadiusAcctRequest(); // word 21 + 1
uint32_t StatsRadiusBadSecret();   // word 22 + 1
uint32_t StatsMM1Queued();         // word 23 + 1 (peaks 24, 25)
uint32_t StatsMM1Dequeued();       // word 23 - 1
void StatsMM1Delay(uint32_t ms);   // raises words 27 and 26 to ms
void StatsMM1Timeout();            // words 28, 29 + 1

// Midnight: the day's maxima start from the present values, the day's counts from 0.
void StatsResetDaily();

// SharedStats: 33 unsigned 32-bit words in the named shared memory area
// ("Kavrix_Stats", "Krvrix_Stats" in a RADIUS-only and "Kdvrix_Stats" in a
// WDP-only instance) that the control panel maps and shows, and through whose
// word 0 it asks the gateway to stop. Creating the area is also the guard
// against a second instance of the same mode. Every change made by this
// process takes StatsLock, which is innermost; single words are read without
// it. Before the area exists the words live in process memory.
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
// active on this workstation.\n" (a live instance of the same mode holds it)
// or "Error %lu creating shared memory area!\n".
int OpenStatsArea();

// Unmaps the area and removes its name (after every thread has ended).
void CloseStatsArea();

// One word of SharedStats, read or written as a whole.
std::atomic_ref<uint32_t> StatsWord(StatsWordIndex index);

// Starts ThreadResetDailyStats; 1.
int StartStatsThread();

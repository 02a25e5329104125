// The gateway's shared statistics record as the panel maps it: 33 unsigned
// 32-bit words in a named area that a running gateway instance owns. The
// panel never creates an area, reads the words without a lock (each word is
// read and written whole) and writes only the stop request.
#pragma once
#include <cstddef>
#include <cstdint>

#include "platform/named_area.h"

namespace panel {

inline constexpr char kGatewayStatsName[] = "Kavrix_Stats";
inline constexpr char kRadiusStatsName[] = "Krvrix_Stats";
inline constexpr size_t kStatsWordCount = 33;
inline constexpr size_t kStatsAreaBytes = kStatsWordCount * 4;

enum StatsWord : uint32_t {
  kStopRequest = 0,
  kStartTime,
  kActiveUsers,
  kMaxActiveUsers,
  kMaxActiveUsersToday,
  kActiveRequests,
  kMaxActiveRequests,
  kMaxActiveRequestsToday,
  kRequestsTotal,
  kRequestsToday,
  kBytesInTotal,
  kBytesInToday,
  kBytesOutTotal,
  kBytesOutToday,
  kSessionsTotal,
  kSessionsToday,
  kRadiusAuthActive,
  kRadiusAuthError,
  kRadiusAcctActive,
  kRadiusAcctError,
  kRadiusAuthRequests,
  kRadiusAcctRequests,
  kRadiusAcctBadSecret,
  kMM1QueueDepth,
  kMM1QueueMax,
  kMM1QueueMaxToday,
  kMM1MaxDelay,
  kMM1MaxDelayToday,
  kMM1WaitExceeded,
  kMM1WaitExceededToday,
  kRadiusActiveUsers,
  kRadiusMaxActiveUsers,
  kRadiusMaxActiveUsersToday,
};
static_assert(kRadiusMaxActiveUsersToday + 1 == kStatsWordCount);

// A view of a mapped record; empty until an Open function fills it.
class StatsRecord {
 public:
  bool IsOpen() const { return words_ != nullptr; }
  // The word's value; 0 when nothing is mapped.
  uint32_t Get(StatsWord word) const;
  // Stores value into the word; nothing when nothing is mapped.
  void Set(StatsWord word, uint32_t value);

  void Attach(plat::NamedArea& mapping);
  void Detach() { words_ = nullptr; }

 private:
  uint32_t* words_ = nullptr;
};

}  // namespace panel

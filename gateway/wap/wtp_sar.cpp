// SAR reassembly (placeholder): segments are dropped; the sweeper thread
// only waits for the stop.
#include "gateway/wap/wtp_sar.h"

#include "gateway/core/settings.h"

void WTPSarInitTable() {}

void WTPSarProcessSegment(WSPSession*, WDPPacket*, const WTPHeaderInfo*, const uint8_t*) {}

void WTPSarFreePeer(uint32_t, uint16_t) {}

void ThreadWTPSarInactivity() {
  while (SleepSecondsWhileRunning(5)) {
  }
}

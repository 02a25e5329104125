// Shared statistics area. OpenStatsArea and CloseStatsArea run on the main
// thread before any other thread starts and after every thread has ended.
#include "gateway/core/stats.h"

#include <cstdio>
#include <ctime>

#include "gateway/core/process_state.h"
#include "platform/named_area.h"

plat::CritSec StatsLock;

namespace {

plat::NamedArea stats_area;
alignas(4) uint32_t local_words[kStatsWordCount];  // before the area exists
std::atomic<uint32_t*> words{local_words};

}  // namespace

int OpenStatsArea() {
  switch (stats_area.Create(Names().stats_area, kStatsAreaSize)) {
    case plat::NamedArea::kBusy:
      fputs("Process is already active on this workstation.\n", stdout);
      fflush(stdout);
      return 0;
    case plat::NamedArea::kError:
      printf("Error %lu creating shared memory area!\n", static_cast<unsigned long>(stats_area.LastError()));
      fflush(stdout);
      return 0;
    case plat::NamedArea::kCreated:
      break;
  }
  uint32_t* mapped = static_cast<uint32_t*>(stats_area.Data());
  words.store(mapped);
  StatsWord(StartTime).store(static_cast<uint32_t>(time(nullptr)));
  return 1;
}

void CloseStatsArea() {
  words.store(local_words);
  stats_area.Close();
}

std::atomic_ref<uint32_t> StatsWord(StatsWordIndex index) { return std::atomic_ref<uint32_t>(words.load()[index]); }

int StartStatsThread() { return 1; }

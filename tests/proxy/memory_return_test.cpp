// When the proxy returns freed memory: a fall of 256 connections or threads
// below their highest count since the last return, and once more when the
// counts have stood still for two passes after such a return below where
// they were at it; never under steady load or small ups and downs. The tuning call leaves malloc
// working.
#include "gateway/proxy/memory_return.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct PassCase {
  uint32_t peak, connections, threads;
  bool returns;
};

// Runs the passes in order on a fresh policy; reports the first mismatch.
void ExpectPasses(const char* what, const std::vector<PassCase>& passes) {
  MemoryReturnPolicy policy;
  for (size_t i = 0; i < passes.size(); ++i) {
    const PassCase& p = passes[i];
    EXPECT_EQ(policy.Pass(p.peak, p.connections, p.threads), p.returns)
        << what << ": pass " << i << " (peak " << p.peak << ", connections " << p.connections << ", threads "
        << p.threads << ")";
  }
}

TEST(MemoryReturnPolicy, ReturnsAfterBigFallsAndOnceMoreWhenTheTailSettles) {
  ExpectPasses("steady load and small moves", {{100, 100, 120, false},
                                               {300, 100, 320, false},
                                               {300, 300, 320, false},
                                               {300, 100, 120, false},
                                               {120, 120, 140, false}});
  ExpectPasses("burst ends within one pass, then stays still",
               {{3000, 3000, 3014, false}, {3000, 0, 514, true}, {0, 0, 514, false}, {0, 0, 514, false},
                {0, 0, 514, false}});
  ExpectPasses("ends go on after the return: once more when still for two passes",
               {{3000, 3000, 3014, false},
                {3000, 200, 714, true},  // fell 2800 since the high
                {200, 50, 564, false},   // 150 more: not enough, and not still
                {50, 0, 514, false},
                {0, 0, 514, false},  // still for one pass
                {0, 0, 514, true},   // for two, and below the return's counts
                {0, 0, 514, false}});
  ExpectPasses("a connection came and went during the pass: not still",
               {{3000, 3000, 3014, false}, {3000, 2000, 2014, true}, {2000, 1900, 1914, false},
                {1900, 1900, 1914, false}, {1901, 1900, 1914, false}, {1900, 1900, 1914, false},
                {1900, 1900, 1914, true}, {1900, 1900, 1914, false}});
  ExpectPasses("the pool's threads leave after the connections: the thread fall counts",
               {{600, 500, 600, false}, {500, 0, 600, true}, {0, 0, 600, false}, {0, 0, 100, true}});
  ExpectPasses("the high is measured from the last return",
               {{3000, 3000, 3000, false}, {3000, 0, 0, true}, {200, 200, 200, false}, {200, 0, 0, false}});
}

}  // namespace

// Single-precision encoding of float constants, ties dropped rather than
// rounded to even, and the too-large results.
#include "gateway/compilers/wmlscript/ws_float32.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/compilers/wmlscript/ws_test_util.h"

namespace {

TEST(WsFloat32, Encodings) {
  const struct {
    double value;
    const char* bytes;
    int result;
  } cases[] = {
      {1.0, "3F 80 00 00", 0},
      {0.5, "3F 00 00 00", 0},
      {-2.0, "C0 00 00 00", 0},
      {0.1, "3D CC CC CD", 0},
      {1.5, "3F C0 00 00", 0},
      {3.0e38, "7F 61 B1 E6", 0},
      {1 + 3 * std::ldexp(1.0, -24), "3F 80 00 01", 0},  // a rest of exactly one half is dropped
      {1 + 5 * std::ldexp(1.0, -25), "3F 80 00 01", 0},  // a rest above one half rounds up
      {1.0e-45, "00 00 00 01", 0},
      {1.0e-50, "00 00 00 00", 0},
      {std::ldexp(1.0, -126), "00 80 00 00", 0},
      {0.0, "00 00 00 00", 0},
      {-0.0, "00 00 00 00", 0},
      {3.4028236e38, "7F 80 00 00", 2},
      {1.0e39, "7F 80 00 00", 2},
      {-1.0e39, "FF 80 00 00", 3},
      {HUGE_VAL, "7F 80 00 00", 2},
  };
  for (const auto& c : cases) {
    unsigned char out[4];
    EXPECT_EQ(ws_float32_encode(c.value, out), c.result) << c.value;
    EXPECT_EQ(wstest::Hex(out, 4), c.bytes) << c.value;
  }
}

}  // namespace

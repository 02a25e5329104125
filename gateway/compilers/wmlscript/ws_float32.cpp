// Single-precision encoding of float constants (see ws_float32.h). Every step
// multiplies or divides by two, which is exact in double precision, so the
// result does not depend on the processor's rounding of a cast.
#include "gateway/compilers/wmlscript/ws_float32.h"

#include <cstdint>

namespace {

int TooLarge(bool negative, unsigned char out[4]) {
  const uint32_t bits = (negative ? 0x80000000u : 0) | 0x7F800000u;
  out[0] = static_cast<unsigned char>(bits >> 24);
  out[1] = static_cast<unsigned char>(bits >> 16);
  out[2] = static_cast<unsigned char>(bits >> 8);
  out[3] = static_cast<unsigned char>(bits);
  return negative ? 3 : 2;
}

}  // namespace

int ws_float32_encode(double value, unsigned char out[4]) {
  bool negative = false;
  double x = value;
  if (x < 0) {
    negative = true;
    x = -x;
  }
  uint32_t fraction_bits = 0;
  int e = 0;
  if (x == 0) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return 0;
  }
  if (x != x) x = 0;  // a NaN never reaches here from the compiler; keep the walk finite
  double fraction;
  if (x > 1) {
    while (x >= 2) {
      x /= 2;
      if (++e > 127) return TooLarge(negative, out);
    }
    fraction = x - 1;
  } else if (x == 1) {
    fraction = 0;
  } else {
    while (x < 1 && e > -126) {
      x *= 2;
      --e;
    }
    if (x >= 1) {
      fraction = x - 1;
    } else {
      e = -127;
      fraction = x;
    }
  }
  for (int i = 0; i < 23; ++i) {
    fraction *= 2;
    fraction_bits <<= 1;
    if (fraction >= 1) {
      fraction_bits |= 1;
      fraction -= 1;
    }
  }
  if (fraction * 2 > 1) {
    ++fraction_bits;
    if (fraction_bits & 0x800000) {
      fraction_bits = 0;
      if (++e > 127) return TooLarge(negative, out);
    }
  }
  const uint32_t exponent_field = static_cast<uint32_t>(e + 127);
  const uint32_t bits = (negative ? 0x80000000u : 0) | (exponent_field << 23) | fraction_bits;
  out[0] = static_cast<unsigned char>(bits >> 24);
  out[1] = static_cast<unsigned char>(bits >> 16);
  out[2] = static_cast<unsigned char>(bits >> 8);
  out[3] = static_cast<unsigned char>(bits);
  return 0;
}


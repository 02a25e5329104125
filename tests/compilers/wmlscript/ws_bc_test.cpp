// The byte-code object: interning in first-use order, pragmas, functions and
// the encoding of whole units in both string character sets.
#include "gateway/compilers/wmlscript/ws_bc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/compilers/wmlscript/ws_test_util.h"

namespace {

using wstest::Hex;

const unsigned char* U(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

// Returns the encoded unit as hex and releases the buffer. A failed encode yields a text that no
// expected hex matches, so the comparison fails visibly.
std::string Encode(ws_bc* bc) {
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!ws_bc_encode(bc, &data, &len)) return "encode failed";
  std::string hex = Hex(data, len);
  ws_bytecode_release(data);
  return hex;
}

TEST(WsBc, SingleFunctionUnits) {
  const unsigned char ret_es[] = {0x3B};
  for (uint16_t charset : {106, 4}) {
    ws_bc* bc = ws_bc_new(charset);
    uint8_t index = 9;
    ASSERT_EQ(ws_bc_append_function(bc, &index, "f", 0, 0, 1, ret_es), 1);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(Encode(bc), charset == 106 ? "01 0C 00 6A 00 01 01 00 01 66 00 00 01 3B"
                                         : "01 0C 00 04 00 01 01 00 01 66 00 00 01 3B");
    ws_bc_free(bc);
  }
  ws_bc* bc = ws_bc_new(106);
  uint8_t index;
  // A function without a name adds no name entry, so the unit shrinks by three bytes to a size of
  // 9.
  ws_bc_append_function(bc, &index, nullptr, 0, 0, 1, ret_es);
  EXPECT_EQ(Encode(bc), "01 09 00 6A 00 01 00 00 00 01 3B");
  ws_bc_free(bc);
}

// The string constant's type byte follows the character set: 04 under set 106, 06 under set 4.
TEST(WsBc, StringConstantsInBothCharacterSets) {
  const unsigned char code[] = {0x50, 0x3A};
  for (uint16_t charset : {106, 4}) {
    ws_bc* bc = ws_bc_new(charset);
    uint16_t k = 7;
    ASSERT_EQ(ws_bc_intern_string(bc, &k, U("ab"), 2), 1);
    EXPECT_EQ(k, 0);
    uint8_t index;
    ws_bc_append_function(bc, &index, "f", 0, 0, 2, code);
    EXPECT_EQ(Encode(bc), charset == 106 ? "01 11 01 6A 04 02 61 62 00 01 01 00 01 66 00 00 02 50 3A"
                                         : "01 11 01 04 06 02 61 62 00 01 01 00 01 66 00 00 02 50 3A");
    ws_bc_free(bc);
  }
  // é and a character above 255: UTF-8 bytes in set 106; one byte each in set 4.
  const char* text = "\xC3\xA9\xE0\xA0\x80";
  // Under set 4 the five input bytes become two, E9 and 3F, so the constant's length byte is 02
  // instead of 05.
  ws_bc* utf8 = ws_bc_new(106);
  ws_bc* latin1 = ws_bc_new(4);
  uint16_t k;
  ws_bc_intern_string(utf8, &k, U(text), 5);
  ws_bc_intern_string(latin1, &k, U(text), 5);
  EXPECT_EQ(Encode(utf8), "01 0C 01 6A 04 05 C3 A9 E0 A0 80 00 00 00");
  EXPECT_EQ(Encode(latin1), "01 09 01 04 06 02 E9 3F 00 00 00");
  ws_bc_free(utf8);
  ws_bc_free(latin1);
}

// Integers take the smallest of three widths. 100 and -100 are type 00 with one byte, 300 and -200
// are type 01 with two, and the two extremes are type 02 with four. 1.5 is type 03 with four
// bytes.
TEST(WsBc, NumericConstantsAndInterning) {
  ws_bc* bc = ws_bc_new(106);
  const int32_t values[] = {100, -100, 300, -200, 2147483647, -2147483647 - 1};
  uint16_t k;
  for (size_t i = 0; i < 6; ++i) {
    ASSERT_EQ(ws_bc_intern_integer(bc, &k, values[i]), 1);
    EXPECT_EQ(k, i);
  }
  ASSERT_EQ(ws_bc_intern_float(bc, &k, 1.5), 1);
  EXPECT_EQ(k, 6);
  // Each value once: the same integer, 0.0 and -0.0 as one float, and an
  // integer and a float of equal value as two constants.
  ws_bc_intern_integer(bc, &k, 300);
  EXPECT_EQ(k, 2);
  ws_bc_intern_float(bc, &k, 0.0);
  EXPECT_EQ(k, 7);
  ws_bc_intern_float(bc, &k, -0.0);
  EXPECT_EQ(k, 7);
  ws_bc_intern_integer(bc, &k, 0);
  EXPECT_EQ(k, 8);
  ws_bc_intern_string(bc, &k, U(""), 0);
  EXPECT_EQ(k, 9);
  ws_bc_intern_string(bc, &k, U("a"), 1);
  EXPECT_EQ(k, 10);
  ws_bc_intern_string(bc, &k, U(""), 0);
  EXPECT_EQ(k, 9);
  // There are 11 constants in first-use order; the empty string encodes as 04 00 and the integer 0
  // as 00 00.
  EXPECT_EQ(Encode(bc),
            "01 2A 0B 6A 00 64 00 9C 01 01 2C 01 FF 38 02 7F FF FF FF 02 80 00 00 00 03 3F C0 00 00 "
            "03 00 00 00 00 00 00 04 00 04 01 61 00 00 00");
  ws_bc_free(bc);
}

// 65,535 distinct integers fill the pool. Looking up every 997th again returns its first index
// rather than adding a copy. A new value after that is refused with WS_BC_FULL, and the pool does
// not grow.
TEST(WsBc, ManyConstantsKeepFirstUseOrderAndTheLimit) {
  ws_bc* bc = ws_bc_new(106);
  uint16_t k;
  for (int32_t v = 0; v < 65535; ++v) ASSERT_EQ(ws_bc_intern_integer(bc, &k, v * 7), 1);
  for (int32_t v = 0; v < 65535; v += 997) {
    ASSERT_EQ(ws_bc_intern_integer(bc, &k, v * 7), 1);
    EXPECT_EQ(k, v);
  }
  EXPECT_EQ(ws_bc_intern_integer(bc, &k, -1), WS_BC_FULL);
  EXPECT_EQ(bc->num_constants, 65535);
  ws_bc_free(bc);
}

TEST(WsBc, PragmasInOrder) {
  ws_bc* bc = ws_bc_new(106);
  ASSERT_EQ(ws_bc_access_domain(bc, U("d"), 1), 1);
  ASSERT_EQ(ws_bc_access_path(bc, U("/p"), 2), 1);
  ASSERT_EQ(ws_bc_ua_property(bc, U("n"), 1, U("d"), 1), 1);
  ASSERT_EQ(ws_bc_ua_property_scheme(bc, U("n"), 1, U("v"), 1, U("s"), 1), 1);
  EXPECT_EQ(Encode(bc),
            "01 20 05 6A 04 01 64 04 02 2F 70 04 01 6E 04 01 76 04 01 73 "
            "04 00 00 01 01 02 02 00 03 02 03 04 00 00");
  ws_bc_free(bc);
}

// A 121-character string brings the content to 128 bytes. That is the first size that needs two
// multi-byte bytes, 81 00.
TEST(WsBc, LargeUnitHasATwoByteSizeField) {
  ws_bc* bc = ws_bc_new(106);
  uint16_t k;
  const std::string big(121, 'x');
  ws_bc_intern_string(bc, &k, U(big.c_str()), big.size());
  // Pools: 01 6A, 04 79 + 121 bytes, 00, 00 00 = 128 bytes.
  unsigned char* data;
  size_t len;
  ASSERT_EQ(ws_bc_encode(bc, &data, &len), 1);
  EXPECT_EQ(Hex(data, 3), "01 81 00");
  EXPECT_EQ(len, 131u);  // version, two size bytes, 128
  ws_bytecode_release(data);
  ws_bc_free(bc);
}

// 255 functions fit, the last taking index 254; the 256th is refused.
TEST(WsBc, FunctionLimit) {
  ws_bc* bc = ws_bc_new(106);
  const unsigned char code[] = {0x3B};
  uint8_t index;
  for (int i = 0; i < 255; ++i) ASSERT_EQ(ws_bc_append_function(bc, &index, nullptr, 0, 0, 1, code), 1);
  EXPECT_EQ(index, 254);
  EXPECT_EQ(ws_bc_append_function(bc, &index, nullptr, 0, 0, 1, code), WS_BC_FULL);
  ws_bc_free(bc);
}

}  // namespace

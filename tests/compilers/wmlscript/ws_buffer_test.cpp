// Byte buffer, typed encoder and multi-byte integers.
#include "gateway/compilers/wmlscript/ws_buffer.h"

#include <gtest/gtest.h>

#include "gateway/compilers/wmlscript/ws_diag.h"
#include "tests/compilers/wmlscript/ws_test_util.h"

namespace {

using wstest::Hex;

// Each byte holds seven bits, most significant group first, with the top bit set on every byte but
// the last: 128 = 1·128 + 0 gives 81 00. The encoder writes backwards from the end of the 6-byte
// scratch and returns the first byte, as the second check confirms.
TEST(WsBuffer, MultiByteIntegers) {
  const struct {
    uint32_t value;
    const char* bytes;
  } cases[] = {
      {0, "00"}, {12, "0C"}, {127, "7F"}, {128, "81 00"}, {16383, "FF 7F"}, {16384, "81 80 00"},
      {4294967295u, "8F FF FF FF 7F"},
  };
  for (const auto& c : cases) {
    unsigned char scratch[6];
    size_t len;
    const unsigned char* p = ws_mbint_encode(c.value, scratch, &len);
    EXPECT_EQ(Hex(p, len), c.bytes) << c.value;
    EXPECT_EQ(p + len, scratch + 6);
    EXPECT_EQ(ws_mbint_length(p, 5), len);
  }
  // A run with no terminating byte within the 5-byte limit is reported as 6, one past the limit.
  const unsigned char endless[] = {0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87};
  EXPECT_EQ(ws_mbint_length(endless, 5), 6u);
}

// Values are cut to each field's width (0x1FF to FF), and fields are big-endian. WS_ENC_END stops
// the list, so 0x77 is never written.
TEST(WsBuffer, TypedEncoder) {
  ws_buffer b;
  ws_buffer_init(&b);
  const unsigned char raw[] = {0xAA, 0xBB};
  ASSERT_EQ(ws_encode_buffer(&b, {{WS_ENC_UINT8, 0x1FF},
                                  {WS_ENC_INT8, static_cast<uint32_t>(-2)},
                                  {WS_ENC_UINT16, 0x1234},
                                  {WS_ENC_INT16, static_cast<uint32_t>(-200)},
                                  {WS_ENC_INT32, static_cast<uint32_t>(-2147483647 - 1)},
                                  {WS_ENC_MB_UINT32, 128},
                                  {WS_ENC_DATA, 0, raw, 2},
                                  {WS_ENC_END, 0},
                                  {WS_ENC_UINT8, 0x77}}),
            1);
  EXPECT_EQ(Hex(ws_buffer_ptr(&b), ws_buffer_len(&b)), "FF FE 12 34 FF 38 80 00 00 00 81 00 AA BB");
  // An unknown field type ends in ws_fatal_exception.
  EXPECT_THROW(ws_encode_buffer(&b, {{42, 0}}), ws_fatal_exception);
  ws_buffer_uninit(&b);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.len, 0u);
}

}  // namespace

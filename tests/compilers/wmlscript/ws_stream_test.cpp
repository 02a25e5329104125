// Character input streams: the memory stream reads bytes as ISO-8859-1
// characters across buffer refills, and push-back works after the end.
#include "gateway/compilers/wmlscript/ws_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(WsStream, EmptyInputAndPushBackAfterTheEnd) {
  ws_stream* s = ws_stream_from_memory(reinterpret_cast<const unsigned char*>(""), 0);
  ASSERT_NE(s, nullptr);
  uint32_t ch = 0;
  EXPECT_EQ(ws_stream_read_char(s, &ch), 0);
  ws_stream_unread_char(s, 'q');
  EXPECT_EQ(ws_stream_read_char(s, &ch), 1);
  EXPECT_EQ(ch, static_cast<uint32_t>('q'));
  EXPECT_EQ(ws_stream_read_char(s, &ch), 0);
  ws_stream_close(s);
}

TEST(WsStream, BytesBecomeCharactersAcrossRefills) {
  std::vector<unsigned char> data(2500);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
  ws_stream* s = ws_stream_from_memory(data.data(), data.size());
  uint32_t ch;
  for (size_t i = 0; i < data.size(); ++i) {
    ASSERT_EQ(ws_stream_read_char(s, &ch), 1);
    ASSERT_EQ(ch, data[i]);
    if (i == 1023) {  // push-back at a refill boundary, twice: the second replaces the first
      ws_stream_unread_char(s, 'a');
      ws_stream_unread_char(s, ch);
      ASSERT_EQ(ws_stream_read_char(s, &ch), 1);
      ASSERT_EQ(ch, data[i]);
    }
  }
  EXPECT_EQ(ws_stream_read_char(s, &ch), 0);
  ws_stream_close(s);
  ws_stream_close(nullptr);
}

}  // namespace

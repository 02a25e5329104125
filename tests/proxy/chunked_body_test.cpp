// Chunked bodies: request completion (whole and resumed piece by piece),
// stripping in place, and the streaming decoder of the relay fed at every
// split point.
#include "gateway/proxy/chunked_body.h"

#include "tests/proxy/proxy_test_env.h"

namespace {

const std::string kHead = "POST /u HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(HttpChunkComplete1, CompleteIncompleteAndWrong) {
  struct Case {
    std::string body;
    int64_t complete;  // -1: the whole length with the error flag
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", 15},
      {"5;ext=1\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n\r\n", 21},
      {"5\r\nhello\r\n\r\n \t0\r\n\r\n", 19},  // blanks and control bytes before a size line
      {"5\r\nhello\r\n0\r\n", 0},
      {"5\r\nhello\r\n0\r\n\r", 0},
      {"5\r\nhel", 0},
      {"5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n", 29},  // trailer lines end with the empty line
      {"5\r\nhello\r\n0\r\nX-Trailer: 1\r\nX-Two: 2\r\n\r\nGET", 39},
      {"5\r\nhello\r\n0\r\nX-Trailer: 1\r\n", 0},
      {"", 0},
      {"zz\r\n", -1},
      {"5\r\nhelloXX0\r\n\r\n", -1},
      {"5\r\nhello\rX0\r\n\r\n", -1},
      {"ffffffffff\r\n", -1},
  };
  for (const Case& c : cases) {
    const std::string text = kHead + c.body;
    Message m(text);
    int error = 0;
    const uint32_t got = HttpChunkComplete1(m.data, m.length, &error);
    if (c.complete < 0) {
      EXPECT_EQ(got, m.length) << c.body;
      EXPECT_EQ(error, 1) << c.body;
    } else {
      EXPECT_EQ(got, c.complete == 0 ? 0 : kHead.size() + c.complete) << c.body;
      EXPECT_EQ(error, 0) << c.body;
    }
    // The same answer when the body arrives byte by byte.
    RequestChunkScan scan;
    uint32_t resumed = 0;
    int resumed_error = 0;
    for (uint32_t n = 0; n <= m.length && resumed == 0; ++n) {
      Message prefix(text.substr(0, n));
      resumed = HttpChunkComplete1From(prefix.data, prefix.length, &scan, &resumed_error);
      if (resumed_error) resumed = m.length;  // an error ends the scan at once
    }
    EXPECT_EQ(resumed, got) << c.body;
  }
}

TEST(HttpChunkComplete1, TrailerLinesGetTheRoomOfAHeaderBlock) {
  for (const auto& [size, error] : {std::pair{60000, 0}, std::pair{70000, 1}}) {
    Message m(kHead + "0\r\nX-Long: " + std::string(size, 'x'));
    int got_error = 0;
    const uint32_t got = HttpChunkComplete1(m.data, m.length, &got_error);
    EXPECT_EQ(got_error, error) << size;
    EXPECT_EQ(got, error ? m.length : 0u) << size;
  }
}

TEST(HttpChunkStrip1, RemovesFramingInPlace) {
  Message m(kHead + "5\r\nhello\r\n0\r\n\r\n");
  uint32_t error = 7;
  EXPECT_EQ(HttpChunkStrip1(m.data, &m.length, &error), 1);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(m.str(), kHead + "hello");  // 10 framing bytes fewer
  EXPECT_EQ(m.data[m.length], '\0');

  Message two(kHead + "3\r\nabc\r\n\r\n a;x\r\n0123456789\r\n0\r\n\r\nafter");
  EXPECT_EQ(HttpChunkStrip1(two.data, &two.length, &error), 1);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(two.str(), kHead + "abc0123456789");  // blanks skipped, nothing kept after the end
}

TEST(HttpChunkStrip1, ErrorsAndShortBodies) {
  uint32_t error = 0;
  Message no_cr(kHead + "5\r\nhelloX\n0\r\n\r\n");
  EXPECT_EQ(HttpChunkStrip1(no_cr.data, &no_cr.length, &error), 1);
  EXPECT_EQ(error, 1u);

  Message bad(kHead + "q\r\n");
  EXPECT_EQ(HttpChunkStrip1(bad.data, &bad.length, &error), 1);
  EXPECT_EQ(error, 1u);

  Message cut(kHead + "5\r\nhello\r\n9\r\nabc");
  EXPECT_EQ(HttpChunkStrip1(cut.data, &cut.length, &error), 0);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(cut.str(), kHead + "hello9\r\nabc");  // what is not decoded stays behind

  Message empty(kHead);
  EXPECT_EQ(HttpChunkStrip1(empty.data, &empty.length, &error), 0);
  EXPECT_EQ(empty.str(), kHead);
}

struct Decoded {
  std::string data;
  ChunkDecoder::Result result = ChunkDecoder::Result::kMore;
  size_t used = 0;  // of the whole input
  bool error_noted = false;
};

Decoded Decode(const std::string& body, size_t split) {
  Decoded d;
  ChunkDecoder decoder;
  auto sink = [](void* context, const char* data, size_t size) {
    static_cast<std::string*>(context)->append(data, size);
  };
  size_t pos = 0;
  while (pos < body.size() && d.result == ChunkDecoder::Result::kMore) {
    const size_t n = std::min(split, body.size() - pos);
    size_t used = 0;
    d.result = decoder.Feed(body.data() + pos, n, &used, sink, &d.data);
    d.used += used;
    pos += n;
  }
  d.error_noted = decoder.error_noted();
  return d;
}

TEST(ChunkDecoder, SameOutcomeAtEverySplit) {
  using R = ChunkDecoder::Result;
  struct Case {
    std::string body;
    R result;
    std::string data;
    size_t used;
    bool error_noted;
  } cases[] = {
      {"5\r\nhello\r\n10\r\n0123456789abcdef\r\n0\r\n\r\nSURPLUS", R::kComplete, "hello0123456789abcdef", 37, false},
      {"5;x\r\nhello\r\n0\r\n\r\n", R::kComplete, "hello", 17, false},
      {"5\r\nhello\r\n0\r\nTrailer: x\r\n\r\n", R::kTrailer, "hello", 13, false},
      {"5\r\nhelloXY3\r\nabc\r\n0\r\n\r\n", R::kComplete, "helloabc", 23, true},
      {"5\r\nhello\r\nxyz", R::kBroken, "hello", 10, false},
      {" 5\r\nhello\r\n", R::kBroken, "", 0, false},  // no blanks before a size
      {"5\r\nhel", R::kMore, "hel", 6, false},
      {"100000000\r\n", R::kBroken, "", 8, false},
  };
  for (const Case& c : cases) {
    for (size_t split = 1; split <= c.body.size(); ++split) {
      const Decoded d = Decode(c.body, split);
      EXPECT_EQ(d.result, c.result) << c.body << " split " << split;
      EXPECT_EQ(d.data, c.data) << c.body << " split " << split;
      if (c.result != R::kMore) {
        EXPECT_EQ(d.used, c.used) << c.body << " split " << split;
      }
      EXPECT_EQ(d.error_noted, c.error_noted) << c.body;
    }
  }
}

}  // namespace

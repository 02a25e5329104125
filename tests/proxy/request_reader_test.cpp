// The request reader over socket pairs: pipelined HTTP and ICAP requests split
// at every byte boundary, de-chunked bodies, every refusal, and the idle,
// partial-request and header-deadline time-outs with scaled-down limits.
#include "gateway/proxy/request_reader.h"

#include <thread>
#include <vector>

#include "gateway/core/thread_registry.h"
#include "platform/clock.h"
#include "tests/proxy/proxy_test_env.h"

namespace {

class RequestReaderTest : public ProxyEnvTest {
 protected:
  // Short waits so that a test never sits out the real ones.
  static void FastLimits(uint32_t data_wait = 400, uint32_t deadline = 400, uint32_t first_byte = 200) {
    ReaderLimits limits;
    limits.data_wait_ms = data_wait;
    limits.header_deadline_ms = deadline;
    limits.poll_step_ms = 50;
    limits.first_byte_min_ms = first_byte;
    SetReaderLimitsForTest(&limits);
    ProxySettings s = *ProxySettingsNow();
    s.KeepAliveToClient = 0;  // the first-byte wait is then the minimum above
    PublishProxySettings(s);
  }

  // Reads requests from end 0 until the reader gives 0; the texts read.
  static std::vector<std::string> ReadAll(int sock, RequestRefusal* last_refusal = nullptr) {
    std::vector<std::string> out;
    char* pipeline = nullptr;
    uint32_t pipeline_length = 0;
    for (;;) {
      char* request = nullptr;
      uint32_t length = 0;
      RequestRefusal refusal = RequestRefusal::kNone;
      if (!ReadHttpRequest(sock, &request, &length, &pipeline, &pipeline_length, &refusal)) {
        if (last_refusal) *last_refusal = refusal;
        break;
      }
      EXPECT_EQ(request[length], '\0');
      out.emplace_back(request, length);
      GWfree(request);
    }
    GWfree(pipeline);
    return out;
  }
};

const std::string kGet = "GET http://a/x HTTP/1.1\r\nHost: a\r\n\r\n";
const std::string kPost = "POST /b HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello";
const std::string kChunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Y: 1\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n";
const std::string kDeChunked = "POST /c HTTP/1.1\r\nX-Y: 1\r\nContent-Length: 5\r\n\r\nhello";
const std::string kIcapOptions = "OPTIONS icap://g/x ICAP/1.0\r\nHost: g\r\n\r\n";
const std::string kIcapReqmod =
    "REQMOD icap://g/r ICAP/1.0\r\nEncapsulated: req-hdr=0, req-body=32\r\n\r\n"
    "POST / HTTP/1.1\r\nHost: a.b.c\r\n\r\n"
    "4\r\nbody\r\n0\r\n\r\n";

TEST_F(RequestReaderTest, PipelinedRequestsSplitAtEveryByte) {
  // Framing, not time-outs, is under test: limits long enough that a writer
  // descheduled on a loaded machine never runs into one.
  FastLimits(5000, 5000, 5000);
  const std::string stream = kGet + "\r\n" + kPost + kChunked + "\r\n\r\n" + kIcapOptions + kIcapReqmod;
  const std::vector<std::string> want = {kGet, kPost, kDeChunked, kIcapOptions, kIcapReqmod};
  for (size_t split = 1; split < stream.size(); ++split) {
    SocketPair pair;
    std::thread writer([&] {
      pair.Send(stream.substr(0, split));
      plat::SleepMs(1);
      pair.Send(stream.substr(split));
      shutdown(pair.fd[1], SHUT_WR);
    });
    EXPECT_EQ(ReadAll(pair.fd[0]), want) << "split at " << split;
    writer.join();
  }
}

TEST_F(RequestReaderTest, ChunkedBodyKeptWithDeChunkPostOff) {
  FastLimits();
  ProxySettings s = *ProxySettingsNow();
  s.DeChunkPost = 0;
  PublishProxySettings(s);
  SocketPair pair;
  // With both framings the chunked one wins and the length goes.
  const std::string both = "POST /c HTTP/1.1\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n";
  pair.Send(kChunked + both);
  pair.CloseEnd(1);
  EXPECT_EQ(ReadAll(pair.fd[0]),
            (std::vector<std::string>{kChunked, "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"}));
}

TEST_F(RequestReaderTest, ChunkedTrailerCompletesTheRequestAndIsDropped) {
  FastLimits();
  const std::string with_trailer =
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-Y: 1\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n"
      "Content-Length: 0\r\nX-Trailer: 1\r\n\r\n";
  for (int dechunk : {1, 0}) {
    ProxySettings s = *ProxySettingsNow();
    s.DeChunkPost = static_cast<uint32_t>(dechunk);
    PublishProxySettings(s);
    SocketPair pair;
    pair.Send(with_trailer + kGet);
    pair.CloseEnd(1);
    EXPECT_EQ(ReadAll(pair.fd[0]), (std::vector<std::string>{dechunk ? kDeChunked : kChunked, kGet})) << dechunk;
  }
}

TEST_F(RequestReaderTest, RefusalsOfUnreadableFraming) {
  FastLimits();
  const std::string h = "POST /x HTTP/1.1\r\n";
  const std::string icap = "REQMOD icap://g/r ICAP/1.0\r\n";
  struct Case {
    std::string text;
    RequestRefusal refusal;
  } cases[] = {
      {h + "Content-Length : 5\r\n\r\nhello", RequestRefusal::kUnsupported},
      {h + "Transfer-Encoding\t: chunked\r\n\r\n0\r\n\r\n", RequestRefusal::kUnsupported},
      {h + "Content-Length: 5x\r\n\r\nhello", RequestRefusal::kUnsupported},
      {h + "Content-Length: -5\r\n\r\n", RequestRefusal::kUnsupported},
      {h + "Content-Length: 4294967306\r\n\r\n", RequestRefusal::kUnsupported},
      {h + "Content-Length:\r\n\r\n", RequestRefusal::kUnsupported},
      {h + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", RequestRefusal::kUnsupported},
      {h + "Content-Length: 5, 5\r\n\r\nhello", RequestRefusal::kUnsupported},
      {h + "Content-Length:\r\n 5\r\n\r\nhello", RequestRefusal::kUnsupported},
      {h + "Transfer-Encoding: gzip\r\n\r\n", RequestRefusal::kUnsupported},
      {h + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", RequestRefusal::kUnsupported},
      {h + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", RequestRefusal::kUnsupported},
      {h + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n", RequestRefusal::kUnsupported},
      {h + "Transfer-Encoding: chunked\r\n\r\nnope\r\n", RequestRefusal::kUnsupported},
      {h + "X-A: a" + std::string(1, '\0') + "b\r\n\r\n", RequestRefusal::kUnsupported},
      // A CR without LF ends a line for some servers only.
      {h + "X-A: a\rX-MSISDN: 999\r\n\r\n", RequestRefusal::kUnsupported},
      {h + "X-A: a\r\rContent-Length: 0\r\n\r\n", RequestRefusal::kUnsupported},
      {"GET /x\r HTTP/1.1\r\n\r\n", RequestRefusal::kUnsupported},
      {h + "X-A: a\r", RequestRefusal::kNone},  // its LF may still come: incomplete
      // No control byte but HTAB in a field value: VT, FF, SOH, ESC, DEL, US.
      {h + "X-A: a\x0bX-MSISDN: 999\r\n\r\n", RequestRefusal::kUnsupported},
      {h + "X-A: a\x0c\r\n\r\n", RequestRefusal::kUnsupported},
      {h + "X-A: \x01\x1b[0m\r\n\r\n", RequestRefusal::kUnsupported},
      {h + "X-A: a\x7f\r\n\r\n", RequestRefusal::kUnsupported},
      {h + "X-A: a\x1f", RequestRefusal::kUnsupported},  // refused before the block ends
      {"GET /\x0b HTTP/1.1\r\n\r\n", RequestRefusal::kUnsupported},
      {icap + "X-A: a\x0b\r\n\r\n", RequestRefusal::kIcapBadRequest},
      {icap + "Encapsulated: req-hdr=0, null-body=26\r\n\r\nGET / HTTP/1.1\r\nX: a\x0c" "b\r\n\r\n",
       RequestRefusal::kIcapBadRequest},
      {icap + "X-A: a\rb\r\n\r\n", RequestRefusal::kIcapBadRequest},
      {icap + "Encapsulated: req-hdr=0, null-body=26\r\n\r\nGET / HTTP/1.1\r\nX: a\rb\r\n\r\n",
       RequestRefusal::kIcapBadRequest},
      {h + "X-Long: " + std::string(70000, 'a') + "\r\n\r\n", RequestRefusal::kHeaderTooLarge},
      {h + "Content-Length: 104857601\r\n\r\n", RequestRefusal::kBodyTooLarge},
      {icap + "Encapsulated: req-hdr=0, null-body=4294967295\r\n\r\n", RequestRefusal::kIcapBadRequest},
      {icap + "Encapsulated: req-hdr=0, req-body=70000\r\n\r\n", RequestRefusal::kIcapBadRequest},
      {icap + "Encapsulated: req-hdr=0, req-body=4\r\n\r\nabcdzz\r\n", RequestRefusal::kIcapBadRequest},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    std::thread writer([&] { send(pair.fd[1], c.text.data(), c.text.size(), MSG_NOSIGNAL); });
    RequestRefusal refusal = RequestRefusal::kNone;
    EXPECT_TRUE(ReadAll(pair.fd[0], &refusal).empty()) << c.text.substr(0, 80);
    EXPECT_EQ(refusal, c.refusal) << c.text.substr(0, 80);
    pair.CloseEnd(0);  // a writer still sending a refused request gives up
    writer.join();
  }
  // HTAB and the bytes 0x80 to 0xFF (obs-text) may stand in a field value.
  {
    SocketPair pair;
    pair.Send("GET /x HTTP/1.1\r\nX-A: a\tb \x80\xe4\xff\r\n\r\n");
    pair.CloseEnd(1);
    RequestRefusal refusal = RequestRefusal::kNone;
    EXPECT_EQ(ReadAll(pair.fd[0], &refusal).size(), 1u);
    EXPECT_EQ(refusal, RequestRefusal::kNone);
  }
  // Equal repeated lengths are one length.
  SocketPair pair;
  pair.Send(h + "Content-Length: 5\r\ncontent-length: 5\r\n\r\nhello");
  pair.CloseEnd(1);
  EXPECT_EQ(ReadAll(pair.fd[0]).size(), 1u);
}

TEST_F(RequestReaderTest, EndlessHeaderIsRefusedWithoutGrowing) {
  FastLimits(5000, 5000);
  SocketPair pair;
  std::thread writer([&] {
    const std::string block(16384, 'a');
    pair.Send("GET / HTTP/1.1\r\nX: ");
    for (int i = 0; i < 512; ++i)  // 8 MiB, stopped when the reader hangs up
      if (send(pair.fd[1], block.data(), block.size(), MSG_NOSIGNAL) < 0) break;
  });
  const uint32_t blocks_before = MemoryBlockCount.load();
  RequestRefusal refusal = RequestRefusal::kNone;
  EXPECT_TRUE(ReadAll(pair.fd[0], &refusal).empty());
  EXPECT_EQ(refusal, RequestRefusal::kHeaderTooLarge);
  EXPECT_EQ(MemoryBlockCount.load(), blocks_before);
  pair.CloseEnd(0);
  writer.join();
}

TEST_F(RequestReaderTest, IdlePartialAndHeaderDeadlineTimeOuts) {
  DebugOnForTest();
  FastLimits(300, 600, 200);
  {  // Nothing at all: released after the first-byte wait, silently.
    SocketPair pair;
    const uint32_t start = plat::TickMs();
    EXPECT_TRUE(ReadAll(pair.fd[0]).empty());
    const uint32_t spent = plat::TickMs() - start;
    EXPECT_GE(spent, 200u);
    EXPECT_LT(spent, 2000u);
    EXPECT_EQ(DebugLog().find("incomplete HTTP request"), std::string::npos);
  }
  {  // Half a request, then silence: released after the data wait.
    SocketPair pair;
    pair.Send("GET / HTTP/1.1\r\nAuthorization: Basic c2VjcmV0\r\nHo");
    EXPECT_TRUE(ReadAll(pair.fd[0]).empty());
    const std::string log = DebugLog();
    EXPECT_NE(log.find("Received 49 bytes - incomplete HTTP request"), std::string::npos);
    EXPECT_EQ(log.find("c2VjcmV0"), std::string::npos);  // credentials stay out of the log
  }
  {  // A header dripped in byte by byte, each in time: the header deadline ends it.
    SocketPair pair;
    std::atomic<bool> done{false};
    std::thread writer([&] {
      const std::string head = "GET / HTTP/1.1\r\nX-Slow: " + std::string(200, 's');
      for (char c : head) {
        if (done.load() || send(pair.fd[1], &c, 1, MSG_NOSIGNAL) != 1) break;
        plat::SleepMs(50);
      }
    });
    const uint32_t start = plat::TickMs();
    EXPECT_TRUE(ReadAll(pair.fd[0]).empty());
    const uint32_t spent = plat::TickMs() - start;
    EXPECT_GE(spent, 600u);
    EXPECT_LT(spent, 3000u);
    done.store(true);
    writer.join();
  }
  {  // A body may come slowly as long as each piece comes in time.
    FastLimits(300, 300, 200);
    SocketPair pair;
    std::thread writer([&] {
      pair.Send("POST / HTTP/1.1\r\nContent-Length: 8\r\n\r\n");
      for (char c : std::string("12345678")) {
        plat::SleepMs(100);
        send(pair.fd[1], &c, 1, MSG_NOSIGNAL);
      }
    });
    EXPECT_EQ(ReadAll(pair.fd[0]).size(), 1u);
    writer.join();
  }
}

TEST_F(RequestReaderTest, StopFlagEndsTheWait) {
  FastLimits(60000, 60000, 60000);
  SocketPair pair;
  std::thread stopper([] {
    plat::SleepMs(100);
    StopFlag.store(1);
  });
  const uint32_t start = plat::TickMs();
  EXPECT_TRUE(ReadAll(pair.fd[0]).empty());
  EXPECT_LT(plat::TickMs() - start, 2000u);
  stopper.join();
}

TEST_F(RequestReaderTest, ClientKeepAliveTimeFollowsTheThreadCount) {
  const uint32_t saved = ActiveThreadCount.load();
  struct Case {
    uint32_t threads;
    uint32_t keep;
    uint32_t seconds;
  } cases[] = {{4001, 300, 0},  {4000, 300, 10}, {3501, 5, 5},   {3500, 300, 15}, {3000, 300, 20},
               {2500, 300, 30}, {2001, 25, 25},  {2000, 300, 300}, {1, 0, 0}};
  for (const Case& c : cases) {
    ProxySettings s;
    s.KeepAliveToClient = c.keep;
    PublishProxySettings(s);
    ActiveThreadCount.store(c.threads);
    EXPECT_EQ(ClientKeepAliveTime(), c.seconds) << c.threads;
  }
  ActiveThreadCount.store(saved);
}

}  // namespace

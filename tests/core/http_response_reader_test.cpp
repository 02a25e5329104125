// The response reader without a server: chunked framing checked and stripped
// from byte strings, the resumable chunk scan against the one-shot scan, and
// HttpResponseWait and SocketAlive over a socket pair whose far end the test
// writes (and closes, where the case says so).
#include "gateway/core/http_response_reader.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "core_test_env.h"
#include "gateway/core/heap.h"

namespace {

// A chunked response head; every chunk case appends its body to it, so complete lengths, stripped
// results and scan starts all include these bytes.
const std::string kHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Each body goes through both scans. HttpChunkComplete returns the whole message length when the
// body is complete or wrongly framed, and 0 when it is cut short. HttpChunkStrip removes the
// framing in place and shrinks the length. For example, "5\r\nhello\r\n0\r\n\r\n" becomes kHead +
// "hello".
TEST(HttpChunkTest, CompleteAndStripAgree) {
  const struct {
    const char* body;
    bool complete;     // HttpChunkComplete gives the length up to the final CR LF
    int error;         // framing error reported by both
    int strip_result;  // HttpChunkStrip's result
    const char* stripped;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", true, 0, 1, "hello"},
      {"5;name=value\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", true, 0, 1, "hello world"},
      {"0005\r\nhello\r\n0\r\n\r\n", true, 0, 1, "hello"},
      {"0\r\n\r\n", true, 0, 1, ""},
      {"a\r\n0123456789\r\n0;last\r\n\r\n", true, 0, 1, "0123456789"},
      // Cut short: neither complete nor wrong.
      {"5\r\nhel", false, 0, 0, "5\r\nhel"},
      {"5\r\nhello\r\n", false, 0, 0, "hello"},
      {"5\r\nhello\r\n0\r\n", false, 0, 1, "hello"},
      {"5\r\nhello\r\n6", false, 0, 0, "hello6"},
      {"FFFFFFFE\r\nabc", false, 0, 0, "FFFFFFFE\r\nabc"},
      // Trailer fields after the zero chunk are not supported.
      {"5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n", false, 0, 1, "hello"},
      // Wrong framing.
      {"zz\r\nhello\r\n", true, 1, 1, "zz\r\nhello\r\n"},
      {"5\r\nhelloXY0\r\n\r\n", true, 1, 1, "5\r\nhelloXY0\r\n\r\n"},
      {"3\r\nabc\r\n5\r\nhelloX\n0\r\n\r\n", true, 1, 1, "abc5\r\nhelloX\n0\r\n\r\n"},
      {"100000000\r\nabc", true, 1, 1, "100000000\r\nabc"},
      {"FFFFFFFFFFFFFFFFFFFFFFFF\r\nabc", true, 1, 1, "FFFFFFFFFFFFFFFFFFFFFFFF\r\nabc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string message = kHead + c.body;
    int error = 0;
    // A nonzero result alone does not mean good framing: the "zz" case also returns
    // message.size(), and only error tells the two apart.
    const size_t complete = HttpChunkComplete(message.c_str(), message.size(), &error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(complete, c.complete ? message.size() : 0u);

    // Strip rewrites its buffer, so it works on a copy. length goes in as the full size and comes
    // back as the stripped size.
    std::string copy = message;
    size_t length = copy.size();
    error = 0;
    EXPECT_EQ(HttpChunkStrip(copy.data(), &length, &error), c.strip_result);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(std::string(copy.data(), length), kHead + c.stripped);
    // When stripping shortened the data, the byte just past the new end must be a NUL terminator.
    if (length < copy.size()) {
      EXPECT_EQ(copy[length], '\0');
    }
  }
}

TEST(HttpChunkTest, ASizeLineWithoutEndIsWrongFraming) {
  // With kChunkLineMax bytes after "5;" and no CR LF, the size line counts as wrong framing and
  // the whole length is returned. With only 100 bytes it is still just incomplete.
  const std::string message = kHead + "5;" + std::string(kChunkLineMax, 'x');
  int error = 0;
  EXPECT_EQ(HttpChunkComplete(message.c_str(), message.size(), &error), message.size());
  EXPECT_EQ(error, 1);
  const std::string shorter = kHead + "5;" + std::string(100, 'x');
  error = 0;
  EXPECT_EQ(HttpChunkComplete(shorter.c_str(), shorter.size(), &error), 0u);
  EXPECT_EQ(error, 0);
}

// Fed one growing prefix after another, the resumable scan answers as a fresh
// scan of the same prefix does, until the body is complete or wrong.
TEST(HttpChunkTest, ResumedScanMatchesAFreshScan) {
  const char* bodies[] = {
      "5;ext\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\n",
      "3\r\nabc\r\n4\r\ndefgX\n0\r\n\r\n",
      "2\r\nab\r\nqq\r\n",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const std::string message = kHead + body;
    // One ChunkScan is kept across all prefixes of a body, so each call resumes from the state the
    // previous call left. That state includes its error field.
    ChunkScan scan;
    // The scan starts at the bare head (an empty body) and grows the prefix one byte per step. The
    // second and third bodies end in wrong framing: a missing CR in one, a non-hex size line in
    // the other.
    for (size_t n = kHead.size(); n <= message.size(); ++n) {
      const std::string prefix = message.substr(0, n);
      int error = 0;
      const size_t fresh = HttpChunkComplete(prefix.c_str(), n, &error);
      const size_t resumed = HttpChunkCompleteFrom(prefix.c_str(), n, &scan);
      ASSERT_EQ(resumed, fresh) << "prefix of " << n;
      ASSERT_EQ(scan.error, error);
      // Once a scan answers, the body is complete or wrong, and longer prefixes are not compared.
      if (fresh != 0) break;
    }
  }
}

// A socket pair: the reader's end and the far end the test writes.
class SocketPair {
 public:
  // The constructor cannot use ASSERT, so a failed socketpair is only recorded.
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  ~SocketPair() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int near() const { return fds_[0]; }
  // Writes what the near end takes; stops when the near end is shut.
  void Write(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      // MSG_NOSIGNAL makes a send to a shut peer return an error instead of raising SIGPIPE. The n
      // <= 0 check then ends the loop.
      const ssize_t n = send(fds_[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // Shutting the near end makes the far end's pending send fail. That frees a writer thread still
  // sending after the reader has given up.
  void ShutNear() { shutdown(fds_[0], SHUT_RDWR); }
  // The descriptor is set to -1 so the destructor does not close it a second time.
  void CloseFar() {
    close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

class HttpResponseWaitTest : public CoreEnvTest {
 protected:
  void SetUp() override {
    CoreEnvTest::SetUp();
    GatewaySettings s;
    // Debug is on so the reader writes the WAPDEBUG.LOG lines that each Framings case looks for.
    s.Debug = 1;
    PublishSettings(s);
    // A reader that waits where it should not fails within seconds, not minutes.
    SetHttpWaitLimitForTest(5000);
  }
  void TearDown() override {
    // The limit goes back to 0, the value the stop test also sets, so the five-second limit does
    // not carry past this fixture.
    SetHttpWaitLimitForTest(0);
    CoreEnvTest::TearDown();
  }
};

// Each case gets a fresh socket pair and a writer thread. head marks a HEAD response, so a
// Content-Length of 99 is not waited for. max is MaxDownloadSize. In "closed before the length",
// the head is 39 bytes plus a length of 10, giving 49 expected against 39 + 5 = 44 received.
// Interim 1xx responses are dropped from the result.
TEST_F(HttpResponseWaitTest, Framings) {
  const std::string kLength = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const struct {
    const char* name;
    std::string bytes;
    bool close_far;
    int head;
    uint64_t max;
    std::string want;  // "" = failure
    const char* log;   // a debug line the case writes
  } cases[] = {
      {"length", kLength, false, 0, 0, kLength, "HttpResponseWait:  Ok"},
      {"length with more after it", kLength + "XYZ", false, 0, 0, kLength + "XYZ", "HttpResponseWait:  Ok"},
      {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 0, 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "HttpResponseWait:  Ok"},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", false, 1, 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", "HttpResponseWait:  HEAD Ok"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 0, 0, "HTTP/1.1 204 No Content\r\n\r\n",
       "HttpResponseWait:  204 or 304 Response Ok"},
      {"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n", false, 0, 0, "HTTP/1.1 304 Not Modified\r\n\r\n",
       "HttpResponseWait:  204 or 304 Response Ok"},
      {"interim responses", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n" + kLength, false, 0, 0,
       kLength, "HttpResponseWait:  100 Continue"},
      {"chunked", kHead + "5\r\nhello\r\n0\r\n\r\n", false, 0, 0, kHead + "hello",
       "HttpResponseWait:  Chunked response Ok"},
      {"chunk size overflow", kHead + "FFFFFFFFFFFFFFFFFFFF\r\nabc", false, 0, 0, kHead + "FFFFFFFFFFFFFFFFFFFF\r\nabc",
       "HttpChunkComplete:  Invalid length in chunked HTTP response"},
      {"close-delimited", "HTTP/1.0 200 OK\r\n\r\nbody", true, 0, 0, "HTTP/1.0 200 OK\r\n\r\nbody",
       "HttpResponseWait:  ioctlsocket indicates end of request"},
      {"trailers then close", kHead + "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", true, 0, 0,
       kHead + "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", "HttpResponseWait:  ioctlsocket indicates end of request"},
      {"closed before the length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true, 0, 0, "",
       "HttpResponseWait:  Expected 49 bytes, got 44 bytes"},
      {"closed inside the header", "HTTP/1.1 200 OK\r\nContent-", true, 0, 0, "",
       "HttpResponseWait:  Expected 0 bytes, got 25 bytes"},
      {"length over the maximum", "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n", false, 0, 100, "",
       "HttpResponseWait:  Response too large, exceeded MaxDownloadSize"},
      {"body over the maximum", "HTTP/1.0 200 OK\r\n\r\n" + std::string(200, 'x'), false, 0, 100, "",
       "HttpResponseWait:  Response too large, exceeded MaxDownloadSize"},
      {"signed length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\nhello", false, 0, 0, "",
       "HttpResponseWait:  Expected"},
      {"length beyond 32 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\nhello", false, 0, 0, "",
       "HttpResponseWait:  Expected"},
      {"header without end", "HTTP/1.1 200 OK\r\n" + std::string(kHttpMaxHeaderBytes, 'h'), false, 0, 0, "",
       "HttpResponseWait:  Expected 0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    std::thread writer([&] {
      pair.Write(c.bytes);
      if (c.close_far) pair.CloseFar();
    });
    // The current settings are copied and republished, with only MaxDownloadSize changed per case.
    GatewaySettings s = *Settings();
    s.MaxDownloadSize = c.max;
    PublishSettings(s);
    // response starts non-null, so a nullptr seen after a failure must have been written by
    // HttpResponseWait.
    char* response = reinterpret_cast<char*>(1);
    const size_t length = HttpResponseWait(nullptr, pair.near(), &response, c.head);
    // The near end is shut before the join; otherwise a writer blocked in send after the reader
    // has stopped would never return.
    pair.ShutNear();
    writer.join();
    if (c.want.empty()) {
      EXPECT_EQ(length, 0u);
      EXPECT_EQ(response, nullptr);
    } else {
      ASSERT_NE(response, nullptr);
      EXPECT_EQ(std::string(response, length), c.want);
      EXPECT_EQ(response[length], '\0');
    }
    GWfree(response);
    // The log is searched and then removed, and logs are reset, so each case matches only the
    // lines it wrote itself.
    EXPECT_NE(Read("WAPDEBUG.LOG").find(c.log), std::string::npos) << Read("WAPDEBUG.LOG");
    std::filesystem::remove(Path("WAPDEBUG.LOG"));
    ResetLogsForTest();
  }
}

// Without sliced waits a stop would wait for the server's next byte.
TEST_F(HttpResponseWaitTest, AStopEndsAWaitingRead) {
  // With the limit at 0, this wait can end only through StopFlag.
  SetHttpWaitLimitForTest(0);
  SocketPair pair;
  // Only 3 of the 10 announced body bytes are sent, so the reader keeps waiting for more.
  pair.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  char* response = nullptr;
  size_t length = 1;
  std::thread reader([&] { length = HttpResponseWait(nullptr, pair.near(), &response, 0); });
  // The read is under way once the socket's bytes have been taken.
  for (int waiting = 1; waiting > 0;) {
    ASSERT_EQ(ioctl(pair.near(), FIONREAD, &waiting), 0);
    if (waiting > 0) std::this_thread::yield();
  }
  // After the stop, the reader must return 0 with a null response, as a failed read does.
  StopFlag.store(1);
  reader.join();
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(response, nullptr);
}

// SocketAlive reports 1 for an open peer, and still 1 after the peer closes while unread data
// waits. It reports 0 once a closed peer has left nothing to read, and 0 for descriptor -1.
TEST_F(HttpResponseWaitTest, SocketAlive) {
  {
    SocketPair idle;
    EXPECT_EQ(SocketAlive(idle.near()), 1);
    idle.Write("x");
    EXPECT_EQ(SocketAlive(idle.near()), 1);
    idle.CloseFar();
    EXPECT_EQ(SocketAlive(idle.near()), 1) << "data still waiting";
  }
  SocketPair closed;
  closed.CloseFar();
  EXPECT_EQ(SocketAlive(closed.near()), 0);
  EXPECT_EQ(SocketAlive(-1), 0);
}

}  // namespace

// The response relay over socket pairs: a scripted server writes its bytes in
// pieces split at chosen boundaries (header edges, chunk edges, interim
// responses, surplus bytes) and the test reads what the client gets, with the
// status, byte count, keep-alive flags and error text the relay reports.
#include "gateway/proxy/response_relay.h"

#include <zlib.h>

#include <functional>
#include <thread>
#include <vector>

#include "gateway/compilers/wmls/wmls_compile.h"
#include "gateway/core/http_response_reader.h"
#include "gateway/core/settings.h"
#include "gateway/proxy/proxy_settings.h"
#include "platform/clock.h"
#include "tests/proxy/proxy_test_env.h"

namespace {

// One scripted exchange: the server's bytes and whether it closes, plus the request line, the
// If-Modified-Since date and the HEAD and HTTP/1.0 flags that HttpResponseProxy receives.
struct RelayCase {
  std::vector<std::string> pieces;  // written one after the other, 2 ms apart
  bool close_after = false;         // the server closes after its last piece
  std::string request = "GET http://h/ HTTP/1.1\r\n\r\n";
  // Passed as the If-Modified-Since value; NotModifiedRewrite shows that a Last-Modified equal to
  // it turns a 200 into a bodiless 304.
  std::string ims;
  // Nonzero marks the request as HEAD, so the relay stops after the header even when a
  // Content-Length promises a body.
  uint32_t head = 0;
  // Nonzero marks the client as HTTP/1.0: it gets Proxy-Connection: Keep-Alive added and is never
  // sent gzip.
  uint32_t client10 = 0;
};

// The out-parameters of HttpResponseProxy, together with every byte the client end received.
struct RelayResult {
  std::string client;
  uint32_t status = 0;
  uint32_t bytes = 0;
  // Both flags start at 1, so an expected 0 proves that the relay cleared the flag rather than
  // leaving it unset.
  uint32_t client_ka = 1;
  uint32_t server_ka = 1;
  std::string error;
};

class ResponseRelayTest : public ProxyEnvTest {
 protected:
  // Passes 0 so that the shortened wait set in FailuresClearBothKeepAliveFlags does not carry into
  // later tests.
  void TearDown() override {
    SetHttpWaitLimitForTest(0);
    ProxyEnvTest::TearDown();
  }

  // The relay runs on the test thread, reading server.fd[0] and writing client.fd[0], while a
  // writer thread plays the server on the far end and a reader thread collects what reaches the
  // client's far end.
  static RelayResult Relay(const RelayCase& c) {
    SocketPair server;
    SocketPair client;
    RelayResult r;
    std::thread writer([&] {
      for (const std::string& piece : c.pieces) {
        // MSG_NOSIGNAL makes a send to an already closed socket return an error instead of raising
        // SIGPIPE and killing the test process.
        send(server.fd[1], piece.data(), piece.size(), MSG_NOSIGNAL);
        // The pause makes each piece likely, though not certain, to reach the relay in its own
        // read, so the split boundaries are actually exercised.
        plat::SleepMs(2);
      }
      // Shutting down only the write side gives the relay end of stream, which a close-delimited
      // body needs in order to finish.
      if (c.close_after) shutdown(server.fd[1], SHUT_WR);
    });
    std::string got;
    // The reader starts before the relay so that large outputs, such as the 200,000-byte gzip
    // case, cannot fill the socket buffer and block the relay's writes.
    std::thread reader([&] { got = client.ReadAll(1, 1500); });
    HttpResponseProxy(server.fd[0], client.fd[0], c.request.c_str(), c.ims.c_str(), c.head, c.client10, &r.client_ka,
                      &r.server_ka, &r.status, &r.bytes, &r.error);
    // Closing the relay's ends before the joins lets the reader see end of stream, and makes any
    // remaining sends by the writer fail rather than wait.
    client.CloseEnd(0);
    server.CloseEnd(0);
    writer.join();
    reader.join();
    r.client = got;
    return r;
  }

  // Every split of text into two pieces gives the same result.
  static void ForEverySplit(const std::string& text, bool close_after, const std::function<void(const RelayResult&)>& check) {
    // Texts longer than 80 bytes step by 7, so a 100-byte text is split at 1, 8, …, 99 (15 runs).
    // The 73-byte length-framed response is split at every position from 1 to 72.
    for (size_t split = 1; split < text.size(); split += text.size() > 80 ? 7 : 1) {
      RelayCase c;
      c.pieces = {text.substr(0, split), text.substr(split)};
      c.close_after = close_after;
      // Labels any failure inside check with the split that caused it.
      SCOPED_TRACE("split at " + std::to_string(split));
      check(Relay(c));
    }
  }
};

// The server's Connection: keep-alive line is dropped for the client, yet both connections stay
// kept, and bytes counts exactly what the client received.
TEST_F(ResponseRelayTest, LengthFramedBodyAtEverySplit) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive\r\n\r\n0123456789";
  ForEverySplit(response, false, [](const RelayResult& r) {
    EXPECT_EQ(r.client, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.bytes, r.client.size());
    EXPECT_EQ(r.client_ka, 1u);
    EXPECT_EQ(r.server_ka, 1u);
    EXPECT_EQ(r.error, "");
  });
}

// The chunk extension ";ext" and every chunk frame pass through to the client byte for byte.
TEST_F(ResponseRelayTest, ChunkedBodyAtEverySplit) {
  const std::string body = "5\r\nhello\r\n1;ext\r\n,\r\n6\r\n world\r\n0\r\n\r\n";
  ForEverySplit("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body, false, [&](const RelayResult& r) {
    EXPECT_EQ(r.client, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    EXPECT_EQ(r.server_ka, 1u);
    EXPECT_EQ(r.client_ka, 1u);
  });
}

// In both framings the five bytes of "EXTRA" follow a complete response; the client gets the
// response without them, and the server connection is not kept.
TEST_F(ResponseRelayTest, SurplusBytesAreNotPassedOnAndTheServerIsNotKept) {
  for (const std::string& response :
       {std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA"),
        std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nEXTRA")}) {
    // The surplus arrives with the last bytes of the response, wherever the
    // earlier split lies.
    for (size_t split = 1; split < response.size() - 5; ++split) {
      // The split stays below size − 5, so the second piece always carries at least the last real
      // byte together with all of the surplus.
      RelayCase c;
      c.pieces = {response.substr(0, split), response.substr(split)};
      const RelayResult r = Relay(c);
      EXPECT_EQ(r.client, response.substr(0, response.size() - 5)) << split;
      EXPECT_EQ(r.server_ka, 0u) << split;
      EXPECT_EQ(r.client_ka, 1u) << split;
    }
  }
}

// The 100 Continue is passed on ahead of the final response; status reports the final 201, while
// bytes counts both.
TEST_F(ResponseRelayTest, InterimResponseThenTheFinalOne) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string final_response = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
  ForEverySplit(interim + final_response, false, [&](const RelayResult& r) {
    EXPECT_EQ(r.client, interim + final_response);
    EXPECT_EQ(r.status, 201u);
    EXPECT_EQ(r.bytes, r.client.size());
  });
}

// Each case is sent as a single piece; the table fixes how the status line, Connection headers,
// framing and status code decide the two keep-alive flags.
TEST_F(ResponseRelayTest, HeaderEditsAndKeepAliveDecisions) {
  // The expected client bytes and the expected flags, for a server response, its close flag and
  // the client's HTTP/1.0 flag.
  struct Case {
    std::string response;
    bool close_after;
    uint32_t client10;
    std::string client;
    uint32_t client_ka;
    uint32_t server_ka;
  } cases[] = {
      // A HTTP/1.0 server is shown as 1.1 and not kept without keep-alive.
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", false, 0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 1,
       0},
      {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 2\r\n\r\nhi", false, 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 1, 1},
      // A HTTP/1.1 server that says close; its Connection lines never reach the client.
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi", true, 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 1, 0},
      // No length of its own: the client connection ends with it, ok at the close.
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil close", true, 0,
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nuntil close", 0, 0},
      // A HTTP/1.0 client that stays gets Proxy-Connection: Keep-Alive.
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", false, 1,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nProxy-Connection: Keep-Alive\r\n\r\nhi", 1, 1},
      // 403 ends the client connection.
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno", false, 0,
       "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno", 0, 1},
      // Both framings: the length goes and the server is not kept.
      {"HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", false, 0,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 1, 0},
      // No body: 204 and 304.
      {"HTTP/1.1 204 No Content\r\n\r\n", false, 0, "HTTP/1.1 204 No Content\r\n\r\n", 1, 1},
      {"HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n", false, 0, "HTTP/1.1 304 Not Modified\r\nETag: x\r\n\r\n", 1, 1},
      // A trailer after the zero-size chunk: the body ends with the close.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: 1\r\n\r\n", true, 0,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-T: 1\r\n\r\n", 1, 0},
  };
  // Only the close flag and client10 vary here; request, ims and head keep their RelayCase
  // defaults.
  for (const Case& c : cases) {
    RelayCase rc;
    rc.pieces = {c.response};
    rc.close_after = c.close_after;
    rc.client10 = c.client10;
    const RelayResult r = Relay(rc);
    EXPECT_EQ(r.client, c.client) << c.response;
    EXPECT_EQ(r.client_ka, c.client_ka) << c.response;
    EXPECT_EQ(r.server_ka, c.server_ka) << c.response;
  }
}

// The server sends no body at all: if the relay waited for the 1,000 declared bytes it would not
// finish with both flags kept.
TEST_F(ResponseRelayTest, HeadRequestEndsWithTheHeader) {
  RelayCase c;
  c.head = 1;
  c.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"};
  const RelayResult r = Relay(c);
  EXPECT_EQ(r.client, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
  EXPECT_EQ(r.client_ka, 1u);
  EXPECT_EQ(r.server_ka, 1u);
}

TEST_F(ResponseRelayTest, FailuresClearBothKeepAliveFlags) {
  {  // Declared 1,000 bytes, the server closes after 500.
    RelayCase c;
    // The 500 bytes of x arrive in the same piece as the header, and then the server shuts down
    // its write side.
    c.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x')};
    c.close_after = true;
    const RelayResult r = Relay(c);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.client_ka, 0u);
    EXPECT_EQ(r.server_ka, 0u);
  }
  {  // A chunk size that is no number.
    RelayCase c;
    // The relay passes on the good "2" chunk but not the "zz" line, and it does not keep the
    // client connection.
    c.pieces = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\nzz\r\n"};
    const RelayResult r = Relay(c);
    EXPECT_EQ(r.client, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n");
    EXPECT_EQ(r.client_ka, 0u);
  }
  {  // A chunked body cut short by the close is no success.
    RelayCase c;
    // The chunk declares 9 bytes but only 2 arrive before the close.
    c.pieces = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhi"};
    c.close_after = true;
    EXPECT_EQ(Relay(c).client_ka, 0u);
  }
  {  // A header block that never ends.
    RelayCase c;
    // 70,000 header bytes with no blank line and no close: nothing reaches the client, and the
    // relay reports 504 with the timeout text.
    c.pieces = {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'b')};
    const RelayResult r = Relay(c);
    EXPECT_EQ(r.client, "");
    EXPECT_EQ(r.status, 504u);
    EXPECT_EQ(r.error, "Error:  Timeout waiting for response from content server");
  }
  {  // Silence: the wait limit.
    // With no pieces and no close the server stays silent, so only the 300 ms wait limit ends the
    // relay; staying under 3,000 ms shows that this limit was used.
    SetHttpWaitLimitForTest(300);
    RelayCase c;
    const uint32_t start = plat::TickMs();
    const RelayResult r = Relay(c);
    EXPECT_LT(plat::TickMs() - start, 3000u);
    EXPECT_EQ(r.status, 504u);
    EXPECT_EQ(r.client_ka, 0u);
    EXPECT_EQ(r.server_ka, 0u);
  }
}

// The compressed stream of a gzip response as the client got it: its header
// block, the sizes of its chunks in order, and the inflated body.
struct Gzipped {
  std::string head;
  std::vector<size_t> chunks;
  std::string body;
  // Set only when the zero-size chunk is followed by exactly the final CRLF and nothing else.
  bool terminated = false;
};

// Expects a chunked response without extensions or trailers: it splits at the first blank line,
// walks the hex chunk sizes, joins the chunk data, then inflates it as gzip.
Gzipped Unchunk(const std::string& response) {
  Gzipped g;
  const size_t end = response.find("\r\n\r\n");
  g.head = response.substr(0, end + 4);
  std::string compressed;
  size_t pos = end + 4;
  while (pos < response.size()) {
    const size_t lf = response.find("\r\n", pos);
    // Base 16, because chunk sizes are hex; a chunk of 32768 bytes appears as 8000.
    const size_t size = std::stoul(response.substr(pos, lf - pos), nullptr, 16);
    pos = lf + 2;
    if (size == 0) {
      g.terminated = response.substr(pos) == "\r\n";
      break;
    }
    g.chunks.push_back(size);
    compressed += response.substr(pos, size);
    // Skips the chunk data and the CRLF that ends it, without checking that CRLF.
    pos += size + 2;
  }
  z_stream zs{};
  // A window-bits value of 31 (15 plus 16) tells zlib to expect a gzip header and trailer rather
  // than a raw zlib stream.
  inflateInit2(&zs, 31);
  // Inflation is a single Z_FINISH call into a fixed buffer 20 times the compressed size plus
  // 1,024 bytes; a body that inflates larger fails the Z_STREAM_END check.
  std::string out(compressed.size() * 20 + 1024, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(compressed.data());
  zs.avail_in = static_cast<uInt>(compressed.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int r = inflate(&zs, Z_FINISH);
  EXPECT_EQ(r, Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  g.body = out;
  return g;
}

// Text that compresses to well over one 32 KB block.
std::string NoisyText(size_t size) {
  std::string out;
  // A fixed seed gives the same pseudo-random text on every run.
  uint32_t state = 7;
  while (out.size() < size) {
    // A linear congruential step: letters come from the bits above 16, and a space follows
    // whenever bits 8 and up are a multiple of 7.
    state = state * 1103515245u + 12345u;
    out += static_cast<char>('a' + (state >> 16) % 26);
    if ((state >> 8) % 7 == 0) out += ' ';
  }
  // An added space can overshoot by one character, so the text is trimmed to the exact size.
  out.resize(size);
  return out;
}

// gzip is listed second, after deflate, in Accept-Encoding.
const std::string kGzipRequest = "GET http://h/ HTTP/1.1\r\nAccept-Encoding: deflate, gzip\r\n\r\n";

TEST_F(ResponseRelayTest, GzipInChunksOfTheBlockSize) {
  const std::string body = NoisyText(200000);
  for (bool chunked_origin : {false, true}) {
    std::string response;
    if (chunked_origin) {
      response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";
      // 200,000 bytes give 28 chunks of 7,000 (hex 1b58) and a last chunk of 4,000.
      for (size_t pos = 0; pos < body.size(); pos += 7000) {
        const std::string part = body.substr(pos, 7000);
        char size[24];
        snprintf(size, sizeof size, "%zx\r\n", part.size());
        response += size + part + "\r\n";
      }
      response += "0\r\n\r\n";
    } else {
      response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                 "\r\n\r\n" + body;
    }
    RelayCase c;
    c.request = kGzipRequest;
    // Either form is fed in 50,000-byte pieces, so chunk frames and block edges fall at arbitrary
    // points within the reads.
    for (size_t pos = 0; pos < response.size(); pos += 50000) c.pieces.push_back(response.substr(pos, 50000));
    const RelayResult r = Relay(c);
    const Gzipped g = Unchunk(r.client);
    EXPECT_EQ(g.head,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-encoding: gzip\r\nTransfer-encoding: chunked\r\n"
              "Vary: Accept-Encoding\r\n\r\n");
    EXPECT_EQ(g.body, body);
    EXPECT_TRUE(g.terminated);
    ASSERT_GE(g.chunks.size(), 3u);
    // Every compressed chunk except the last holds exactly 32,768 bytes, however the origin framed
    // the body.
    for (size_t i = 0; i + 1 < g.chunks.size(); ++i) EXPECT_EQ(g.chunks[i], 32768u) << i;
    EXPECT_EQ(r.bytes, r.client.size());  // the header once, every frame, the terminator
    EXPECT_EQ(r.client_ka, 1u);
    EXPECT_EQ(r.server_ka, 1u);
  }
}

// The cases show that 768 bytes stay plain and 769 are compressed. A missing type and xhtml+xml
// are compressed; png, an existing encoding, an HTTP/1.0 client, a request without gzip and HEAD
// are not.
TEST_F(ResponseRelayTest, WhatIsCompressedAndWhatIsNot) {
  struct Case {
    std::string headers;  // after the status line
    std::string body;
    uint32_t client10;
    uint32_t head;
    std::string request;
    bool gzip;
  } cases[] = {
      {"Content-Type: text/plain\r\nContent-Length: 768\r\n", std::string(768, 'a'), 0, 0, kGzipRequest, false},
      {"Content-Type: text/plain\r\nContent-Length: 769\r\n", std::string(769, 'a'), 0, 0, kGzipRequest, true},
      {"Content-Length: 1000\r\n", std::string(1000, 'a'), 0, 0, kGzipRequest, true},  // no type
      {"Content-Type: application/xhtml+xml\r\nContent-Length: 1000\r\n", std::string(1000, 'a'), 0, 0, kGzipRequest,
       true},
      {"Content-Type: image/png\r\nContent-Length: 1000\r\n", std::string(1000, 'a'), 0, 0, kGzipRequest, false},
      {"Content-Type: text/plain\r\nContent-Encoding: br\r\nContent-Length: 1000\r\n", std::string(1000, 'a'), 0, 0,
       kGzipRequest, false},
      {"Content-Type: text/plain\r\nContent-Length: 1000\r\n", std::string(1000, 'a'), 1, 0, kGzipRequest, false},
      {"Content-Type: text/plain\r\nContent-Length: 1000\r\n", std::string(1000, 'a'), 0, 0,
       "GET http://h/ HTTP/1.1\r\nAccept-Encoding: br\r\n\r\n", false},
      {"Content-Type: text/plain\r\nContent-Length: 1000\r\n", "", 0, 1, kGzipRequest, false},
  };
  for (const Case& c : cases) {
    RelayCase rc;
    rc.pieces = {"HTTP/1.1 200 OK\r\n" + c.headers + "\r\n" + c.body};
    rc.client10 = c.client10;
    rc.head = c.head;
    rc.request = c.request;
    const RelayResult r = Relay(rc);
    const bool gzipped = r.client.find("Content-encoding: gzip") != std::string::npos;
    EXPECT_EQ(gzipped, c.gzip) << c.headers;
    if (gzipped) {
      EXPECT_EQ(Unchunk(r.client).body, c.body);
    } else {
      // For the HEAD case the body is empty, so this compares empty strings.
      EXPECT_EQ(r.client.substr(r.client.size() - c.body.size()), c.body) << c.headers;
    }
  }
}

// When the date equals Last-Modified, the 200 becomes "304 NM" carrying only the ETag;
// Content-Type, Last-Modified and the framing headers are dropped.
TEST_F(ResponseRelayTest, NotModifiedRewrite) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  for (const std::string& framing : {std::string("Content-Length: 4\r\n\r\nbody"),
                                     std::string("Transfer-Encoding: chunked\r\n\r\n4\r\nbody\r\n0\r\n\r\n")}) {
    RelayCase c;
    c.ims = date;
    c.pieces = {"HTTP/1.1 200 ok\r\nContent-Type: text/html\r\nLast-Modified: " + date + "\r\nETag: e\r\n" + framing};
    const RelayResult r = Relay(c);
    EXPECT_EQ(r.client, "HTTP/1.1 304 NM\r\nETag: e\r\n\r\n");
    EXPECT_EQ(r.status, 304u);
    EXPECT_EQ(r.client_ka, 1u);
    EXPECT_EQ(r.server_ka, 1u);  // the body was read to its end: nothing left behind
  }
  RelayCase later;
  later.ims = date;
  // One second after the If-Modified-Since date, so the response passes unchanged with status 200.
  later.pieces = {"HTTP/1.1 200 OK\r\nLast-Modified: Sun, 06 Nov 1994 08:49:38 GMT\r\nContent-Length: 4\r\n\r\nbody"};
  const RelayResult r = Relay(later);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.client, later.pieces[0]);
}

TEST_F(ResponseRelayTest, MaxDownloadSize) {
  GatewaySettings s = *Settings();
  // 1,048,576 bytes; the cases below are twice that as declared, and 1,200,000 as found while
  // relaying.
  s.MaxDownloadSize = 1048576;
  PublishSettings(s);
  const std::string refusal =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-type: text/plain\r\nContent-length: 35\r\n\r\n"
      "Response exceeds maximum size limit";
  {  // Declared too large: refused before anything is sent.
    RelayCase c;
    // The declared 2,097,152 bytes exceed the limit, so the client gets only the refusal, bytes
    // stays 0 and the client connection is not kept.
    c.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\nxx"};
    const RelayResult r = Relay(c);
    EXPECT_EQ(r.client, refusal);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_EQ(r.client_ka, 0u);
    EXPECT_EQ(r.error, "Error:  Content server returned HTTP status code 503 - Service unavailable");
  }
  {  // Found too large on the way: the refusal follows what was passed on.
    RelayCase c;
    // With no length and an image type the body is neither compressed nor checked up front; the
    // limit is crossed within the second 600,000-byte piece.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n\r\n";
    c.pieces = {head + std::string(600000, 'x'), std::string(600000, 'y')};
    const RelayResult r = Relay(c);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.client.substr(r.client.size() - refusal.size()), refusal);
    // bytes counts only what was relayed before the refusal, not the refusal itself.
    EXPECT_EQ(r.bytes, r.client.size() - refusal.size());
  }
}

// Matching of the WML type ignores case and allows parameters, but wmlx is not WML; compiled decks
// leave with a new type and a Content-length equal to the compiled size.
TEST_F(ResponseRelayTest, WmlDecksAreCompiled) {
  const std::string deck =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
      "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\n<wml><card id=\"c\" title=\"Hello\"><p>Hello, world</p></card></wml>\n";
  struct Case {
    std::string type;
    bool chunked;
    bool compiled;
  } cases[] = {
      {"text/vnd.wap.wml", false, true},
      {"text/vnd.wap.wml; charset=utf-8", true, true},
      {"TEXT/VND.WAP.WML", false, true},
      {"text/vnd.wap.wmlx", false, false},
  };
  for (const Case& c : cases) {
    RelayCase rc;
    std::string body = deck;
    if (c.chunked) {
      char size[24];
      snprintf(size, sizeof size, "%zx\r\n", deck.size());
      body = size + deck + "\r\n0\r\n\r\n";
    }
    rc.pieces = {"HTTP/1.1 200 OK\r\nContent-Type: " + c.type + "\r\n" +
                 (c.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                            : "Content-Length: " + std::to_string(deck.size()) + "\r\n") +
                 "\r\n" + body};
    rc.request = kGzipRequest;  // compilation comes before compression
    const RelayResult r = Relay(rc);
    const size_t end = r.client.find("\r\n\r\n");
    const std::string head = r.client.substr(0, end + 4);
    const std::string out = r.client.substr(end + 4);
    // Although the request accepts gzip, the compiled head carries no Content-encoding.
    if (c.compiled) {
      EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-type: application/vnd.wap.wmlc\r\nContent-length: " +
                          std::to_string(out.size()) + "\r\n\r\n")
          << c.type;
      ASSERT_GT(out.size(), 4u);
      EXPECT_EQ(static_cast<unsigned char>(out[0]), 0x03) << c.type;  // WBXML 1.3
      EXPECT_LT(out.size(), deck.size());
    } else {
      EXPECT_EQ(r.client.find("application/vnd.wap.wmlc"), std::string::npos) << c.type;
    }
    EXPECT_EQ(r.bytes, r.client.size());
  }
  // Sources that do not compile leave as they came, with their own type and length.
  for (const std::string& type : {std::string("text/vnd.wap.wml"), std::string("text/vnd.wap.wmlscript")}) {
    RelayCase rc;
    const std::string source = type == "text/vnd.wap.wml" ? "<p>no deck here</p>" : "extern function f() { return 1 }";
    rc.pieces = {"HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(source.size()) +
                 "\r\n\r\n" + source};
    const RelayResult r = Relay(rc);
    EXPECT_EQ(r.client, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-length: " +
                            std::to_string(source.size()) + "\r\n\r\n" + source);
  }
  // With WMLCompression off the deck is relayed as it is.
  ProxySettings off = *ProxySettingsNow();
  off.WMLCompression = 0;
  PublishProxySettings(off);
  RelayCase rc;
  rc.pieces = {"HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wml\r\nContent-Length: " + std::to_string(deck.size()) +
               "\r\n\r\n" + deck};
  EXPECT_EQ(Relay(rc).client, rc.pieces[0]);
}

// WMLScript sources leave as the byte code that wmlsCompile makes for a
// phone with UTF-8, plain or chunked, whatever the parameters of their type.
TEST_F(ResponseRelayTest, WmlScriptSourcesAreCompiled) {
  // The source holds a non-ASCII byte, while its Content-Type declares iso-8859-1.
  const std::string source = "extern function f(a) {\r\n  return \"caf\xE9 \" + a; // greeting\r\n}\r\n";
  std::vector<uint8_t> expected(4096);
  uint32_t length = 0;
  // The expected byte code comes from calling the compiler directly; length receives its size, and
  // the test stops if that is zero.
  wmlsCompile(source.c_str(), source.size(), expected.data(), expected.size(), &length, 3, 1);
  ASSERT_GT(length, 0u);
  const std::string byte_code(reinterpret_cast<const char*>(expected.data()), length);
  // Plain and chunked forms must give the same byte code, with gzip never applied to it.
  for (const bool chunked : {false, true}) {
    RelayCase rc;
    char size[24];
    snprintf(size, sizeof size, "%zx\r\n", source.size());
    rc.pieces = {"HTTP/1.1 200 OK\r\nContent-Type: text/vnd.wap.wmlscript; charset=iso-8859-1\r\n" +
                 (chunked ? "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + source + "\r\n0\r\n\r\n"
                          : "Content-Length: " + std::to_string(source.size()) + "\r\n\r\n" + source)};
    rc.request = kGzipRequest;
    const RelayResult r = Relay(rc);
    EXPECT_EQ(r.client, "HTTP/1.1 200 OK\r\nContent-type: application/vnd.wap.wmlscriptc\r\nContent-length: " +
                            std::to_string(length) + "\r\n\r\n" + byte_code)
        << chunked;
    EXPECT_EQ(r.bytes, r.client.size());
  }
}

// 200, 302 and 401 give no text; 504 has its own timeout wording; known failure codes add a reason
// after the number; unknown ones such as 418 and 599 give the number alone.
TEST(RelayErrorText, StatusTable) {
  struct Case {
    uint32_t status;
    const char* text;
  } cases[] = {
      {200, ""},
      {302, ""},
      {401, ""},
      {504, "Error:  Timeout waiting for response from content server"},
      {404, "Error:  Content server returned HTTP status code 404 - Page not found"},
      {416, "Error:  Content server returned HTTP status code 416 - Requested range not satisfiable"},
      {505, "Error:  Content server returned HTTP status code 505 - HTTP Version not supported"},
      {418, "Error:  Content server returned HTTP status code 418"},
      {599, "Error:  Content server returned HTTP status code 599"},
  };
  for (const Case& c : cases) EXPECT_EQ(RelayErrorText(c.status), c.text) << c.status;
}

}  // namespace

// The response relay over socket pairs: a scripted server writes its bytes in
// pieces split at chosen boundaries (header edges, chunk edges, interim
// responses, surplus bytes) and the test reads what the client gets, with the
// status, byte count, keep-alive flags and error text the relay reports.
#include "gateway/proxy/response_relay.h"

#include <functional>
#include <thread>
#include <vector>

#include "gateway/core/http_response_reader.h"
#include "platform/clock.h"
#include "tests/proxy/proxy_test_env.h"

namespace {

struct RelayCase {
  std::vector<std::string> pieces;  // written one after the other, 2 ms apart
  bool close_after = false;         // the server closes after its last piece
  std::string request = "GET http://h/ HTTP/1.1\r\n\r\n";
  std::string ims;
  uint32_t head = 0;
  uint32_t client10 = 0;
};

struct RelayResult {
  std::string client;
  uint32_t status = 0;
  uint32_t bytes = 0;
  uint32_t client_ka = 1;
  uint32_t server_ka = 1;
  std::string error;
};

class ResponseRelayTest : public ProxyEnvTest {
 protected:
  void TearDown() override {
    SetHttpWaitLimitForTest(0);
    ProxyEnvTest::TearDown();
  }

  static RelayResult Relay(const RelayCase& c) {
    SocketPair server;
    SocketPair client;
    RelayResult r;
    std::thread writer([&] {
      for (const std::string& piece : c.pieces) {
        send(server.fd[1], piece.data(), piece.size(), MSG_NOSIGNAL);
        plat::SleepMs(2);
      }
      if (c.close_after) shutdown(server.fd[1], SHUT_WR);
    });
    std::string got;
    std::thread reader([&] { got = client.ReadAll(1, 1500); });
    HttpResponseProxy(server.fd[0], client.fd[0], c.request.c_str(), c.ims.c_str(), c.head, c.client10, &r.client_ka,
                      &r.server_ka, &r.status, &r.bytes, &r.error);
    client.CloseEnd(0);
    server.CloseEnd(0);
    writer.join();
    reader.join();
    r.client = got;
    return r;
  }

  // Every split of text into two pieces gives the same result.
  static void ForEverySplit(const std::string& text, bool close_after, const std::function<void(const RelayResult&)>& check) {
    for (size_t split = 1; split < text.size(); split += text.size() > 80 ? 7 : 1) {
      RelayCase c;
      c.pieces = {text.substr(0, split), text.substr(split)};
      c.close_after = close_after;
      SCOPED_TRACE("split at " + std::to_string(split));
      check(Relay(c));
    }
  }
};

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

TEST_F(ResponseRelayTest, ChunkedBodyAtEverySplit) {
  const std::string body = "5\r\nhello\r\n1;ext\r\n,\r\n6\r\n world\r\n0\r\n\r\n";
  ForEverySplit("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body, false, [&](const RelayResult& r) {
    EXPECT_EQ(r.client, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    EXPECT_EQ(r.server_ka, 1u);
    EXPECT_EQ(r.client_ka, 1u);
  });
}

TEST_F(ResponseRelayTest, SurplusBytesAreNotPassedOnAndTheServerIsNotKept) {
  for (const std::string& response :
       {std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcEXTRA"),
        std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nEXTRA")}) {
    // The surplus arrives with the last bytes of the response, wherever the
    // earlier split lies.
    for (size_t split = 1; split < response.size() - 5; ++split) {
      RelayCase c;
      c.pieces = {response.substr(0, split), response.substr(split)};
      const RelayResult r = Relay(c);
      EXPECT_EQ(r.client, response.substr(0, response.size() - 5)) << split;
      EXPECT_EQ(r.server_ka, 0u) << split;
      EXPECT_EQ(r.client_ka, 1u) << split;
    }
  }
}

TEST_F(ResponseRelayTest, InterimResponseThenTheFinalOne) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string final_response = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
  ForEverySplit(interim + final_response, false, [&](const RelayResult& r) {
    EXPECT_EQ(r.client, interim + final_response);
    EXPECT_EQ(r.status, 201u);
    EXPECT_EQ(r.bytes, r.client.size());
  });
}

TEST_F(ResponseRelayTest, HeaderEditsAndKeepAliveDecisions) {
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
    c.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x')};
    c.close_after = true;
    const RelayResult r = Relay(c);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.client_ka, 0u);
    EXPECT_EQ(r.server_ka, 0u);
  }
  {  // A chunk size that is no number.
    RelayCase c;
    c.pieces = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\nzz\r\n"};
    const RelayResult r = Relay(c);
    EXPECT_EQ(r.client, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n");
    EXPECT_EQ(r.client_ka, 0u);
  }
  {  // A chunked body cut short by the close is no success.
    RelayCase c;
    c.pieces = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nhi"};
    c.close_after = true;
    EXPECT_EQ(Relay(c).client_ka, 0u);
  }
  {  // A header block that never ends.
    RelayCase c;
    c.pieces = {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'b')};
    const RelayResult r = Relay(c);
    EXPECT_EQ(r.client, "");
    EXPECT_EQ(r.status, 504u);
    EXPECT_EQ(r.error, "Error:  Timeout waiting for response from content server");
  }
  {  // Silence: the wait limit.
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

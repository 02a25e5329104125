// Stage 2 as the connection thread runs it: who must authenticate (User-Agent
// lists, RequirePasswordHTTP), trusted addresses, the Basic and Digest
// round trips over a real loopback connection (realm of the local address,
// stale nonces), the user named in the session, and no credential in the
// debug log.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "gateway/core/base64.h"
#include "gateway/identity/client_sessions.h"
#include "gateway/identity/user_accounts.h"
#include "gateway/proxy/digest_nonce.h"
#include "gateway/proxy/proxy_auth.h"
#include "gateway/proxy/user_agent_lists.h"
#include "proxy_test_env.h"

namespace {

// A connected loopback TCP pair: server() is the proxy's end.
struct LoopbackPair {
  int fd[2] = {-1, -1};
  LoopbackPair() {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
    fd[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(fd[1], reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    fd[0] = accept(listener, nullptr, nullptr);
    close(listener);
  }
  ~LoopbackPair() {
    close(fd[0]);
    close(fd[1]);
  }
  std::string Received() const {
    std::string out;
    char buf[4096];
    pollfd p{fd[1], POLLIN, 0};
    while (poll(&p, 1, 50) > 0) {
      const ssize_t n = recv(fd[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

class ProxyAuthenticateTest : public ProxyEnvTest {
 protected:
  void SetUp() override {
    ProxyEnvTest::SetUp();
    DebugOnForTest();
    WSPInitSessionTable();
    ResetUserAccountsForTest();
    ClearDigestNoncesForTest();
    FreeUserAgentLists();
    WriteFile("USERS.TXT", "alice,Secret Pw\r\n10.1.0.0,255.255.0.0\r\n");
    UserAccountsLoadPass();
  }
  void TearDown() override {
    FreeUserAgentLists();
    ClearDigestNoncesForTest();
    ResetUserAccountsForTest();
    WSPInitSessionTable();
    ProxyEnvTest::TearDown();
  }

  void RequirePassword(bool on) {
    WriteFile("TOLVA.INI", std::string("[TOLVA]\r\nRequirePasswordHTTP=") + (on ? "Yes" : "No") + "\r\n");
    UserAccountsLoadPass();
  }
  static void Digest(bool on) {
    ProxySettings s = *ProxySettingsNow();
    s.DigestAuthentication = on;
    PublishProxySettings(s);
  }

  // Runs stage 2 for a GET with the given extra header lines; the answer
  // sent (if any) lands in *answer.
  int Run(const std::string& headers, const char* user_agent = "", const char* client = "192.0.2.7",
          std::string* answer = nullptr, WSPSession* session = nullptr, int* stale = nullptr) {
    LoopbackPair pair;
    const std::string request = "GET http://example.test/x HTTP/1.1\r\nHost: example.test\r\n" + headers + "\r\n";
    ProxyAuthRequest r;
    r.sock = pair.fd[0];
    r.client_address = client;
    r.session = session;
    r.request = request.c_str();
    r.length = request.size();
    r.method = "GET";
    r.target = "http://example.test/x";
    r.user_agent = user_agent;
    const int pass = ProxyAuthenticateRequest(r);
    const std::string sent = pair.Received();
    if (answer) *answer = sent;
    EXPECT_EQ(r.status, pass ? 0u : 407u);
    EXPECT_EQ(sent.empty(), pass == 1);
    if (stale) *stale = r.stale;
    return pass;
  }

  static std::string BasicHeader(const std::string& credentials) {
    return "Proxy-Authorization: Basic " + Base64EncodeText(credentials) + "\r\n";
  }
};

TEST_F(ProxyAuthenticateTest, WhoMustAuthenticate) {
  EXPECT_EQ(Run("", "AnyAgent"), 1) << "no lists, RequirePasswordHTTP off";

  WriteFile("UAINCLUDE.TXT", "Nokia*\r\n");
  WriteFile("UAEXCLUDE.TXT", "*\r\n");
  RefreshUserAgentLists();
  EXPECT_EQ(Run("", "nokia 6230"), 1) << "include weight 6 beats exclude weight 1";
  std::string answer;
  EXPECT_EQ(Run("", "Other/1.0", "192.0.2.7", &answer), 0);
  EXPECT_EQ(answer,
            "HTTP/1.1 407 Proxy Authentication Required\r\nConnection: close\r\nContent-type: text/plain\r\n"
            "Proxy-Authenticate: Basic realm=\"connect@127.0.0.1\"\r\nContent-length: 79\r\n\r\n"
            "A valid username and password is required to authenticate to this proxy server.");
  EXPECT_EQ(Run("", ""), 0) << "no User-Agent matches the exclude '*'";
  EXPECT_EQ(Run(BasicHeader("alice:secret pw"), "Other/1.0"), 1) << "refused agents may authenticate";

  FreeUserAgentLists();
  RequirePassword(true);
  EXPECT_EQ(Run("", "nokia 6230"), 0) << "RequirePasswordHTTP: every client";
  EXPECT_EQ(Run("", "nokia 6230", "10.1.200.3"), 1) << "a trusted address needs no credentials";
  EXPECT_EQ(Run(BasicHeader("alice:wrong"), "", "10.1.200.3"), 0) << "a trusted address with wrong credentials";
  EXPECT_EQ(Run(BasicHeader("10.1.0.0:255.255.0.0")), 0) << "an address line is no account";
  RequirePassword(false);
  EXPECT_EQ(Run(""), 1);
}

TEST_F(ProxyAuthenticateTest, BasicNamesTheUserAndKeepsCredentialsOutOfTheLog) {
  RequirePassword(true);
  WSPSessionHandle session = WSPAllocSessionHandle(htonl(0xC0000207), 0);
  ASSERT_TRUE(session);
  EXPECT_EQ(Run(BasicHeader("bob:Secret Pw"), "", "192.0.2.7", nullptr, session.get()), 0);
  EXPECT_EQ(session->UserAccount, "") << "a refused user is not stored";
  EXPECT_EQ(Run(BasicHeader("ALICE:secret pw"), "", "192.0.2.7", nullptr, session.get()), 1);
  EXPECT_EQ(session->UserAccount, "ALICE");

  Digest(true);
  std::string answer;
  EXPECT_EQ(Run(BasicHeader("alice:Secret Pw"), "", "192.0.2.7", &answer), 0);
  EXPECT_NE(answer.find("Proxy-Authenticate: Digest realm=\"connect@127.0.0.1\""), std::string::npos)
      << "the challenge follows DigestAuthentication whatever the client tried";

  const std::string log = DebugLog();
  EXPECT_NE(log.find("407 Proxy Authentication Required"), std::string::npos) << "answers are logged";
  EXPECT_EQ(log.find("Secret Pw"), std::string::npos);
  EXPECT_EQ(log.find(Base64EncodeText("alice:Secret Pw")), std::string::npos);
}

TEST_F(ProxyAuthenticateTest, DigestRoundTripAndStaleNonce) {
  RequirePassword(true);
  Digest(true);
  std::string challenge;
  ASSERT_EQ(Run("", "", "192.0.2.7", &challenge), 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(challenge, m, std::regex("nonce=\"([0-9a-f]{34})\", opaque=\"([0-9a-f]{24})\"\r\n")))
      << challenge;
  const std::string nonce = m[1], opaque = m[2];
  auto header = [&](const std::string& nc, const std::string& password) {
    char ha1[kMD5HexSize], ha2[kMD5HexSize], response[kMD5HexSize];
    MD5Hex(("alice:connect@127.0.0.1:" + password).c_str(), ha1);
    MD5Hex("GET:http://example.test/x", ha2);
    MD5Hex((std::string(ha1) + ":" + nonce + ":" + nc + ":c0ffee:auth:" + ha2).c_str(), response);
    return "Proxy-Authorization: Digest username=\"alice\", realm=\"connect@127.0.0.1\", nonce=\"" + nonce +
           "\", uri=\"http://example.test/x\", cnonce=\"c0ffee\", nc=" + nc + ", qop=auth, response=\"" +
           response + "\", opaque=\"" + opaque + "\"\r\n";
  };
  WSPSessionHandle session = WSPAllocSessionHandle(htonl(0xC0000207), 0);
  int stale = -1;
  EXPECT_EQ(Run(header("00000001", "secret pw"), "", "192.0.2.7", nullptr, nullptr, &stale), 0)
      << "Digest uses the stored password exactly";
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(Run(header("00000001", "Secret Pw"), "", "192.0.2.7", nullptr, session.get(), &stale), 1);
  EXPECT_EQ(session->UserAccount, "alice");
  std::string answer;
  EXPECT_EQ(Run(header("00000001", "Secret Pw"), "", "192.0.2.7", &answer, nullptr, &stale), 0);
  EXPECT_EQ(stale, 1);
  EXPECT_NE(answer.find("\", stale=\"true\"\r\nContent-length: 79\r\n"), std::string::npos) << answer;
  EXPECT_EQ(Run(header("00000002", "Secret Pw")), 1);
}

}  // namespace

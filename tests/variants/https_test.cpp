// The HTTPS layer over OpenSSL, driven through RetrieveURL against openssl
// s_server processes on loopback ports. The certificates are made here with
// the openssl command: a test CA that the gateway trusts through CACERTS.PEM
// in its program directory, a second CA that it does not know, and server
// certificates for the right name and address, for another name, and from
// the unknown CA.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "../core/child_process.h"
#include "../core/core_test_env.h"
#include "gateway/core/heap.h"
#include "gateway/core/http_client.h"
#include "gateway/core/tls.h"

namespace {

namespace fs = std::filesystem;

// Runs the openssl command in dir -> true when it succeeded.
bool OpenSsl(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  ChildProcess p;
  return p.Start(args, dir) && p.Wait() == 0;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class HttpsTest : public CoreEnvTest {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kavrix-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    certs_ = tmpl;
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    for (const std::string ca : {"ca", "unknown"}) {
      ASSERT_TRUE(OpenSsl(certs_, with({"req", "-x509"}, with(ec, {"-keyout", ca + ".key", "-out", ca + ".pem", "-subj",
                                                                 "/CN=Kavrix test " + ca, "-days", "2", "-addext",
                                                                 "basicConstraints=critical,CA:TRUE", "-addext",
                                                                 "keyUsage=critical,keyCertSign,cRLSign"}))));
    }
    const struct {
      const char* name;
      const char* ca;
      const char* san;
    } servers[] = {
        {"good", "ca", "DNS:localhost,IP:127.0.0.1"},
        {"othername", "ca", "DNS:elsewhere.example"},
        {"rogue", "unknown", "DNS:localhost,IP:127.0.0.1"},
    };
    for (const auto& s : servers) {
      const std::string name = s.name;
      WriteFile(certs_ + "/" + name + ".ext",
                std::string("subjectAltName=") + s.san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
      ASSERT_TRUE(OpenSsl(certs_, with({"req", "-new"}, with(ec, {"-keyout", name + ".key", "-out", name + ".csr",
                                                                  "-subj", "/CN=" + name}))));
      ASSERT_TRUE(OpenSsl(certs_, {"x509", "-req", "-in", name + ".csr", "-CA", std::string(s.ca) + ".pem", "-CAkey",
                                   std::string(s.ca) + ".key", "-CAcreateserial", "-days", "2", "-extfile",
                                   name + ".ext", "-out", name + ".pem"}));
      auto server = std::make_unique<ChildProcess>();
      ASSERT_TRUE(server->Start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", name + ".pem", "-key",
                                 name + ".key", "-WWW"},
                                certs_));
      // The server names its port once it listens: "ACCEPT 127.0.0.1:<port>".
      std::string line;
      while ((line = server->ReadLine(15000)).rfind("ACCEPT", 0) != 0)
        ASSERT_FALSE(line.empty()) << "s_server did not start";
      ports_[name] = std::stoi(line.substr(line.rfind(':') + 1));
      servers_.push_back(std::move(server));
    }
    // Several TLS records' worth, so decrypted data waits in the connection.
    std::string page;
    for (int i = 0; page.size() < 200000; ++i) page += "line " + std::to_string(i) + " of the served page\n";
    WriteFile(certs_ + "/page.txt", page);
    page_ = page;
  }

  static void TearDownTestSuite() {
    servers_.clear();
    std::error_code ec;
    fs::remove_all(certs_, ec);
  }

  void SetUp() override {
    CoreEnvTest::SetUp();
    GatewaySettings s;
    s.Debug = 1;
    PublishSettings(s);
    SetHttpWaitLimitForTest(15000);
  }
  void TearDown() override {
    CloseSSL();
    GWfree(response_);
    SetHttpWaitLimitForTest(0);
    CoreEnvTest::TearDown();
  }

  // InitSSL with the test CA beside the program, or with the system's roots only.
  void StartTls(bool trust_test_ca) {
    if (trust_test_ca) fs::copy_file(certs_ + "/ca.pem", Path("CACERTS.PEM"), fs::copy_options::overwrite_existing);
    ASSERT_EQ(InitSSL(), 1);
  }

  int Fetch(const std::string& url) {
    GWfree(response_);
    response_ = nullptr;
    return RetrieveURL(url.c_str(), &response_, content_type_, &header_length_, &body_length_, 0, 0, nullptr, nullptr,
                       error_, sizeof error_);
  }

  std::string Log() const { return Read("WAPDEBUG.LOG"); }

  static std::string certs_;
  static std::map<std::string, int> ports_;
  static std::vector<std::unique_ptr<ChildProcess>> servers_;
  static std::string page_;
  char* response_ = nullptr;
  char content_type_[kContentTypeSize] = "";
  size_t header_length_ = 0;
  size_t body_length_ = 0;
  char error_[256] = "";
};

std::string HttpsTest::certs_;
std::map<std::string, int> HttpsTest::ports_;
std::vector<std::unique_ptr<ChildProcess>> HttpsTest::servers_;
std::string HttpsTest::page_;

TEST_F(HttpsTest, VerifiedServersAnswer) {
  StartTls(true);
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    ASSERT_EQ(Fetch("https://" + host + ":" + std::to_string(ports_["good"]) + "/page.txt"), 1) << error_ << Log();
    EXPECT_EQ(std::string(response_ + header_length_, body_length_), page_);
    EXPECT_STREQ(content_type_, "text/plain");
  }
  EXPECT_NE(Log().find("RetrieveURL: Using SSL"), std::string::npos);
}

TEST_F(HttpsTest, UnverifiedServersFail) {
  const struct {
    const char* server;
    const char* host;
    bool trust_test_ca;
  } cases[] = {
      {"othername", "localhost", true},  // certificate for another name
      {"othername", "127.0.0.1", true},  // an address the certificate does not name
      {"rogue", "localhost", true},      // chain to an unknown root
      {"good", "localhost", false},      // the test CA is not among the system's roots
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " as " + c.host);
    CloseSSL();
    std::filesystem::remove(Path("CACERTS.PEM"));
    StartTls(c.trust_test_ca);
    EXPECT_EQ(Fetch("https://" + std::string(c.host) + ":" + std::to_string(ports_[c.server]) + "/page.txt"), 0);
    EXPECT_STREQ(error_, "SSL/TLS Error");
    EXPECT_NE(Log().find("making SSL connection"), std::string::npos) << Log();
  }
}

// A server that takes the connection but never answers the handshake.
TEST_F(HttpsTest, SilentServerEndsTheHandshake) {
  StartTls(true);
  SetHttpWaitLimitForTest(300);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  EXPECT_EQ(Fetch("https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/"), 0);
  EXPECT_STREQ(error_, "SSL/TLS Error");
  close(listener);
}

TEST_F(HttpsTest, WithoutAContextEveryConnectionFails) {
  CloseSSL();
  EXPECT_EQ(Fetch("https://localhost:" + std::to_string(ports_["good"]) + "/page.txt"), 0);
  EXPECT_STREQ(error_, "SSL/TLS Error");
}

}  // namespace

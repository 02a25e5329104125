// Content fetch of a WSP method: local files (paths kept inside the WML
// folder, regular files only, content types by extension) and the refusals
// that come before or instead of a connection (blocked host, https without
// WTLS, unreachable server, a server that never answers), and the servers
// identity goes to joining the kept addresses.
#include "gateway/wap/wsp_fetch.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "gateway/core/http_response_reader.h"
#include "gateway/identity/identity_hosts.h"
#include "gateway/identity/radius_settings.h"
#include "platform/content_types.h"
#include "tests/wap/wap_test_env.h"

namespace {

// Each path is resolved against the folder: "." and empty segments are dropped and ".." steps
// back, but any step above the folder, even one that later comes back into it, gives no file. "/"
// maps to the folder itself, with no trailing slash.
TEST(WspLocalPath, StaysInsideTheFolder) {
  const std::string dir = "/srv/WML";
  struct Case {
    const char* path;
    const char* file;  // null: outside the folder
  } cases[] = {
      {"/index.wml", "/srv/WML/index.wml"},
      {"/a/./b//c.wml", "/srv/WML/a/b/c.wml"},
      {"/sub/../x.wml", "/srv/WML/x.wml"},
      {"/nosuch/../../WML/x.wml", nullptr},
      {"/../WML/x.wml", nullptr},
      {"/..", nullptr},
      {"/a\\..\\..\\b", "/srv/WML/a\\..\\..\\b"},  // a backslash is an ordinary character
      {"/", "/srv/WML"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> file = WSPLocalFilePath(dir, c.path);
    if (c.file) {
      ASSERT_TRUE(file.has_value()) << c.path;
      EXPECT_EQ(*file, c.file) << c.path;
    } else {
      EXPECT_FALSE(file.has_value()) << c.path;
    }
  }
  // The whole path is cut to 260 characters first.
  const std::string long_path = "/" + std::string(300, 'a');
  // The result is cut to kWSPLocalPathMax characters.
  EXPECT_EQ(WSPLocalFilePath(dir, long_path)->size(), kWSPLocalPathMax);
}

class WspFetchTest : public WapTest {
 protected:
  void SetUp() override {
    WapTest::SetUp();
    GatewaySettings s = *Settings();
    // AcceptAllMimeTypes is turned on so that the type checks of the tests here do not refuse
    // responses.
    s.AcceptAllMimeTypes = 1;
    PublishSettings(s);
    mkdir((dir_ + "WML").c_str(), 0755);
    // request_ points into packet_; both are members, so the packet lives as long as the request.
    packet_ = Packet({0x0A, 0x00, 0x01, 0x12});
    request_.packet = packet_.get();
  }
  void TearDown() override {
    // Restores the process-wide settings changed by the tests before the base teardown runs.
    plat::SetMimeTypesPathForTest("/etc/mime.types");
    SetHttpWaitLimitForTest(0);
    FreeDomainLists();
    PublishRadiusSettings(RadiusSettings{});
    WapTest::TearDown();
  }

  void WriteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + name, std::ios::binary) << bytes;
  }

  // Clears the results of the previous fetch because request_ is reused. It returns a reference,
  // so a caller's r shows the outcome of every later Fetch as well.
  WSPMethodRequest& Fetch(const std::string& url) {
    request_.url = url;
    request_.error_text.clear();
    request_.status = 0;
    request_.response.clear();
    request_.has_response = false;
    WSPFetchContent(request_);
    return request_;
  }

  // A listening TCP socket on 127.0.0.1 (connections wait in its backlog).
  int Listener(uint16_t* port) {
    // The listener never accepts: a connection attempt completes in its backlog of 8, and Pending
    // sees it within 200 ms. The tests use this to prove that no connection was made.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 8);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
  }

  static bool Pending(int listener) {
    pollfd p{listener, POLLIN, 0};
    return poll(&p, 1, 200) == 1;
  }

  WDPPacketPtr packet_;
  WSPMethodRequest request_;
};

TEST_F(WspFetchTest, LocalFiles) {
  WriteFile("WML/index.wml", "<wml/>");
  WriteFile("WML/pic.WBMP", std::string("\0\0\1\1\x80", 5));
  WriteFile("WML/data.bin", "raw");
  WriteFile("secret.txt", "no");
  mkdir((dir_ + "WML/dir").c_str(), 0755);
  mkfifo((dir_ + "WML/fifo.wml").c_str(), 0600);
  // A mime table path that does not exist makes the built-in types apply.
  plat::SetMimeTypesPathForTest(dir_ + "no-such-mime.types");
  const std::string not_found = "HTTP/1.0 404 Not Found\r\nContent-length: 0\r\n\r\n";
  struct Case {
    const char* url;
    std::string response;
  } cases[] = {
      {"http://local/index.wml", "HTTP/1.0 200 OK\r\nContent-length: 6\r\nContent-type: text/vnd.wap.wml\r\n\r\n<wml/>"},
      {"http://LOCAL:8080/pic.WBMP",
       "HTTP/1.0 200 OK\r\nContent-length: 5\r\nContent-type: image/vnd.wap.wbmp\r\n\r\n" + std::string("\0\0\1\1\x80", 5)},
      {"http://local/data.bin",
       "HTTP/1.0 200 OK\r\nContent-length: 3\r\nContent-type: application/octet-stream\r\n\r\nraw"},
      {"http://local/missing.wml", not_found},
      {"http://local/../secret.txt", not_found},
      {"http://local/dir/../../secret.txt", not_found},
      {"http://local/dir", not_found},
      {"http://local/fifo.wml", not_found},
      {"http://local/%2e%2e/secret.txt", not_found},  // no percent-decoding
  };
  // Per these cases, the host "local" matches in any case and its port is ignored. Directories,
  // FIFOs, missing files and any path that leaves the WML folder all give the same 404 response
  // with length 0, and percent escapes stay undecoded.
  for (const Case& c : cases) {
    const WSPMethodRequest& r = Fetch(c.url);
    EXPECT_TRUE(r.has_response) << c.url;
    EXPECT_EQ(r.response, c.response) << c.url;
    EXPECT_TRUE(r.error_text.empty()) << c.url;
  }
}

TEST_F(WspFetchTest, LocalHeadGetsTheHeaderBlockAlone) {
  WriteFile("WML/index.wml", "<wml/>");
  request_.type = kWSPMethodHead;
  EXPECT_EQ(Fetch("http://local/index.wml").response,
            "HTTP/1.0 200 OK\r\nContent-length: 6\r\nContent-type: text/vnd.wap.wml\r\n\r\n");
}

// The given table is consulted first, and matches its extension in any case. Extensions it lacks
// fall back to built-in types, and an unknown extension or none gives application/octet-stream.
TEST_F(WspFetchTest, ContentTypesFromTheSystemTable) {
  WriteFile("mime.types", "# comment\ntext/x-own\town wml\nimage/x-pic pic\n");
  plat::SetMimeTypesPathForTest(dir_ + "mime.types");
  EXPECT_EQ(WSPLocalContentType("/a/b.OWN"), "text/x-own");
  EXPECT_EQ(WSPLocalContentType("/a/b.wml"), "text/x-own");  // the system's table first
  EXPECT_EQ(WSPLocalContentType("/a/b.wbmp"), "image/vnd.wap.wbmp");
  EXPECT_EQ(WSPLocalContentType("/a/b.gif"), "image/gif");
  EXPECT_EQ(WSPLocalContentType("/a/b.xyz"), "application/octet-stream");
  EXPECT_EQ(WSPLocalContentType("/a/noext"), "application/octet-stream");
}

TEST_F(WspFetchTest, RefusedWithoutAConnection) {
  uint16_t port = 0;
  const int listener = Listener(&port);
  const std::string target = "127.0.0.1:" + std::to_string(port);
  plat::IniFile ini;
  ini.LoadText("[TOLVA]\r\nBlockedHost1=127.0.0.1\r\n");
  RebuildDomainList(ini, BlockedHostList, kBlockedHostKey);

  // A blocked host is refused with status 403 before any connection is made.
  WSPMethodRequest& r = Fetch("http://" + target + "/");
  EXPECT_EQ(r.error_text, "Error: Connection not allowed to server 127.0.0.1");
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(Pending(listener));

  FreeDomainLists();
  // With the block list freed, an https URL is still refused without a connection, this time with
  // status 0.
  Fetch("https://" + target + "/");
  EXPECT_EQ(r.error_text, "Error: Unable to connect to server 127.0.0.1");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(Pending(listener));

  Fetch("http://bad\x01host/");
  EXPECT_EQ(r.error_text, "Error: Unable to connect to server bad\x01host");
  close(listener);
}

TEST_F(WspFetchTest, UnreachableAndSilentServers) {
  uint16_t port = 0;
  const int listener = Listener(&port);
  close(listener);  // nothing listens there now
  WSPMethodRequest& r = Fetch("http://127.0.0.1:" + std::to_string(port) + "/");
  // Checked only as a prefix, because the message may go on after the server address.
  EXPECT_EQ(r.error_text.rfind("Error:  Unable to connect to server 127.0.0.1", 0), 0u) << r.error_text;
  EXPECT_FALSE(r.has_response);

  // A server that takes the connection and never answers.
  const int silent = Listener(&port);
  // The wait limit of 300 ms makes the timeout case end quickly.
  SetHttpWaitLimitForTest(300);
  Fetch("http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(r.error_text, "Error: Timeout waiting for response from server 127.0.0.1");
  EXPECT_FALSE(r.has_response);
  close(silent);
}

// A request that leaves with identity makes its server known by address:
// the address dialled, or, through an upstream, the host's own addresses
// (never the upstream's). A request without identity adds none.
TEST_F(WspFetchTest, IdentityServersJoinTheKeptAddresses) {
  // Entries rebuild the MSISDN domain list from INI text, and kept() asks whether an address was
  // recorded.
  RadiusSettings radius;
  radius.IncludeMSISDN = 1;
  PublishRadiusSettings(radius);
  const auto entries = [](const std::string& keys) {
    plat::IniFile ini;
    ini.LoadText("[TOLVA]\r\n" + keys);
    RebuildDomainList(ini, MSISDNDomainList, kIncludeMSISDNForDomainKey);
  };
  const auto kept = [](const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return IdentityServerAddressKept(a);
  };
  SetHttpWaitLimitForTest(300);
  uint16_t port = 0;
  // The server only needs to take the request. The kept address is checked after the fetch has
  // timed out.
  const int silent = Listener(&port);  // takes the request, never answers
  const std::string server = "127.0.0.1:" + std::to_string(port);
  ForgetIdentityServerAddresses();

  entries("IncludeMSISDNForDomain1=127.0.0.3\r\n");
  Fetch("http://" + server + "/");
  EXPECT_FALSE(IdentityServerAddressesKept());

  entries("IncludeMSISDNForDomain1=127.0.0.3\r\nIncludeMSISDNForDomain2=127.0.0.1\r\n");
  Fetch("http://" + server + "/");
  EXPECT_TRUE(kept("127.0.0.1"));

  ForgetIdentityServerAddresses();
  GatewaySettings s = *Settings();
  s.HTTPProxy = server;
  PublishSettings(s);
  Fetch("http://127.0.0.3/");
  EXPECT_TRUE(kept("127.0.0.3"));
  EXPECT_FALSE(kept("127.0.0.1"));
  s.HTTPProxy.clear();
  PublishSettings(s);
  ForgetIdentityServerAddresses();
  close(silent);
}

}  // namespace

// The authority reader: targets in, host / port / path (what follows the
// authority) or a refusal out, for absolute URLs and CONNECT targets, and the
// authority text rebuilt from the parts.
#include "gateway/core/url_authority.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One input and its expected result; a refused row expects an empty host and port 0.
struct Case {
  std::string text;  // a URL after "http://", or a CONNECT target
  // Expected return of the reader: 1 when taken, 0 when refused.
  int ok;
  std::string host;
  // 0 where the text gives no port or an empty one.
  uint16_t port;
  std::string rest;  // what follows the authority (URLs only)
  std::string sent;  // UrlAuthorityText with the userinfo
};

TEST(ReadUrlAuthority, AuthorityEndsAtSlashQueryOrFragment) {
  // kHostSize - 1 characters is the longest host taken; the row with one more 'h' is refused.
  const std::string long_host(kHostSize - 1, 'h');
  const Case cases[] = {
      {"content.example/", 1, "content.example", 0, "/", "content.example"},
      {"content.example", 1, "content.example", 0, "", "content.example"},
      {"Content.Example:8080/a/b?c=d", 1, "Content.Example", 8080, "/a/b?c=d", "Content.Example:8080"},
      {"example.test?x=1", 1, "example.test", 0, "?x=1", "example.test"},
      {"host#frag", 1, "host", 0, "#frag", "host"},
      {"u:p@host:81/path", 1, "host", 81, "/path", "u:p@host:81"},
      {"host:/x", 1, "host", 0, "/x", "host"},                                // empty port: the default
      {"my_host-1.example./x", 1, "my_host-1.example", 0, "/x", "my_host-1.example"},
      {"127.0.0.1.:18000/x", 1, "127.0.0.1", 18000, "/x", "127.0.0.1:18000"},  // one trailing dot dropped
      {"localhost.:18000/x", 1, "localhost", 18000, "/x", "localhost:18000"},
      // The authority ends before '?' or '#', whatever '@' follows it.
      {"127.0.0.1:18000?@outside.test/x", 1, "127.0.0.1", 18000, "?@outside.test/x", "127.0.0.1:18000"},
      {"127.0.0.1:18000#@outside.test/x", 1, "127.0.0.1", 18000, "#@outside.test/x", "127.0.0.1:18000"},
      {"spy.test?@content.example/", 1, "spy.test", 0, "?@content.example/", "spy.test"},
      {"127.0.0.1?x/", 1, "127.0.0.1", 0, "?x/", "127.0.0.1"},
      // The userinfo ends at the last '@'; sent on, its own '@' is escaped.
      {"a@b@host/", 1, "host", 0, "/", "a%40b@host"},
      {"host\\@evil/", 1, "evil", 0, "/", "host%5C@evil"},  // no reader takes the backslash for a '/'

      {"user@127.0.0.1:9/", 1, "127.0.0.1", 9, "/", "user@127.0.0.1:9"},
      {"[::1]:8080/", 1, "[::1]", 8080, "/", "[::1]:8080"},
      {"[2001:db8::1]/", 1, "[2001:db8::1]", 0, "/", "[2001:db8::1]"},
      {long_host + "/", 1, long_host, 0, "/", long_host},
      // Refused.
      {"", 0, "", 0, "", ""},
      {"/path", 0, "", 0, "", ""},
      {"user@/x", 0, "", 0, "", ""},
      {":80/", 0, "", 0, "", ""},
      {"host../x", 0, "", 0, "", ""},
      {".:80/", 0, "", 0, "", ""},
      {"ho st/", 0, "", 0, "", ""},
      {"host%2e/", 0, "", 0, "", ""},
      {"ho;st/", 0, "", 0, "", ""},
      {"h\xC3\xA9/", 0, "", 0, "", ""},
      {"host:8o/", 0, "", 0, "", ""},
      {"host:0/", 0, "", 0, "", ""},
      {"host:65536/", 0, "", 0, "", ""},
      {"host:99999999999999999999/", 0, "", 0, "", ""},
      {"host:+80/", 0, "", 0, "", ""},
      {"host:80:81/", 0, "", 0, "", ""},
      {"[::1/", 0, "", 0, "", ""},
      {"[]/", 0, "", 0, "", ""},
      {"[::1]x/", 0, "", 0, "", ""},
      {"[::g]/", 0, "", 0, "", ""},
      {long_host + "h/", 0, "", 0, "", ""},
  };
  // The host is preset to "stale" so each refused row also shows that the reader clears it.
  for (const Case& c : cases) {
    UrlAuthority a;
    a.host = "stale";
    ASSERT_EQ(ReadUrlAuthority(c.text, &a), c.ok) << c.text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    // The remaining text and the rebuilt authority are only checked for texts that were taken.
    if (!c.ok) continue;
    // a.end is the offset just past the authority, so the substring is what follows it, e.g.
    // "/a/b?c=d" after "Content.Example:8080".
    EXPECT_EQ(c.text.substr(a.end), c.rest) << c.text;
    // true asks for the userinfo to be included, which is how the escaped "a%40b@host" form
    // appears.
    EXPECT_EQ(UrlAuthorityText(a, true), c.sent) << c.text;
  }
}

TEST(ReadUrlAuthority, CredentialsAreSplitAndCut) {
  UrlAuthority a;
  // The user ends at the first ':' and the password keeps every later one, so "us:p:w" gives "us"
  // and "p:w".
  ASSERT_EQ(ReadUrlAuthority("us:p:w@host/", &a), 1);
  EXPECT_TRUE(a.has_userinfo);
  EXPECT_EQ(a.user, "us");
  EXPECT_EQ(a.password, "p:w");
  // false leaves out the userinfo, giving the host alone.
  EXPECT_EQ(UrlAuthorityText(a, false), "host");
  // An empty userinfo still counts as present, so the rebuilt text keeps its "@".
  ASSERT_EQ(ReadUrlAuthority("@host/", &a), 1);
  EXPECT_TRUE(a.has_userinfo);
  EXPECT_EQ(a.user, "");
  EXPECT_EQ(UrlAuthorityText(a, true), "@host");
  const std::string user(400, 'u');
  const std::string password(400, 'p');
  // The user and password copies are cut to one below their buffer sizes, while userinfo keeps all
  // 801 characters.
  ASSERT_EQ(ReadUrlAuthority(user + ":" + password + "@host", &a), 1);
  EXPECT_EQ(a.user, user.substr(0, kUserSize - 1));
  EXPECT_EQ(a.password, password.substr(0, kPasswordSize - 1));
  EXPECT_EQ(a.userinfo, user + ":" + password);  // sent on whole, as the client wrote it
}

// A CONNECT target is host and optional port only: userinfo, a scheme, any path, query or
// fragment, or anything after the port is refused.
TEST(ReadConnectTarget, HostAndPortOnly) {
  const Case cases[] = {
      {"secure.example:443", 1, "secure.example", 443, "", "secure.example:443"},
      {"secure.example", 1, "secure.example", 0, "", "secure.example"},
      {"127.0.0.1.:18001", 1, "127.0.0.1", 18001, "", "127.0.0.1:18001"},
      {"[::1]:443", 1, "[::1]", 443, "", "[::1]:443"},
      {"127.0.0.1:18001?@outside.test:443", 0, "", 0, "", ""},
      {"127.0.0.1:18001#@outside.test:443", 0, "", 0, "", ""},
      {"127.0.0.1:18001/@outside.test:443", 0, "", 0, "", ""},
      {"user@secure.example:443", 0, "", 0, "", ""},
      {"http://secure.example:443", 0, "", 0, "", ""},
      {"secure.example:443x", 0, "", 0, "", ""},
      {"secure.example:70000", 0, "", 0, "", ""},
      {"", 0, "", 0, "", ""},
  };
  // The host and port are checked on refusal as well, where they must stay empty and 0.
  for (const Case& c : cases) {
    UrlAuthority a;
    ASSERT_EQ(ReadConnectTarget(c.text, &a), c.ok) << c.text;
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    if (c.ok) {
      EXPECT_EQ(UrlAuthorityText(a, true), c.sent) << c.text;
    }
  }
}

}  // namespace

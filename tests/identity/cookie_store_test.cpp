// Cookie store: the item parsers, cookie dates against a fixed clock, domain
// matching, Set-Cookie values with their attributes (default path, domain
// rules, a past expires removing the stored cookie), the add rules
// (persistent cookies without MSISDN, PersistentCookiesAsSession, past
// expiries) and the Cookie header with its path, domain and size rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/identity/cookie_store.h"
#include "identity_test_env.h"

namespace {

class CookieStoreTest : public IdentityEnvTest {
 protected:
  void SetUp() override {
    IdentityEnvTest::SetUp();
    SetClock(At(2031, 3, 7, 9, 5, 3, 0));  // 0x73133D3F
    SetCookieSettings(1, 0);
  }

  static void SetCookieSettings(uint32_t enable, uint32_t as_session) {
    SessionSettings s;
    s.EnableCookies = enable;
    s.PersistentCookiesAsSession = as_session;
    PublishSessionSettings(s);
  }

  // Name=value/path/domain/expiry of every stored cookie, newest first.
  static std::vector<std::string> Stored(WSPSession* s) {
    std::vector<std::string> out;
    for (const CookieEntry* e = s->Cookies.get(); e; e = e->next.get()) {
      char expiry[16];
      snprintf(expiry, sizeof expiry, "%X", e->expiry);
      out.push_back(e->name + "=" + e->value + " " + e->path + " " + e->domain + " " + expiry);
    }
    return out;
  }

  static std::string Header(WSPSession* s, const char* host, const char* path, size_t size = 4096,
                            const char* before = "") {
    std::string block(size, '\0');
    snprintf(block.data(), size, "%s", before);
    WSPBuildCookieHeader(s, host, path, block.data(), size);
    return block.c_str();
  }

  WSPSessionHandle Session(const char* address = "10.0.0.1") { return WSPAllocSessionHandle(Addr(address), 0); }
};

TEST_F(CookieStoreTest, ItemParsersSplitNamesValuesAndItems) {
  const std::string long_name(300, 'n');
  struct Case {
    std::string text;
    const char* name;
    const char* value;
    int reserved;
    const char* next;  // the rest of the text from NextCookiePair
  };
  const Case cases[] = {
      {"a=1; path=/x", "a", "1", 0, "path=/x"},
      {"a = 1;b", "a", " 1", 0, "b"},                  // blanks before '=' skipped, none after it
      {"flag;\t\t next", "flag", "", 0, "next"},       // no '=': empty value
      {"secure;x=1", "secure", "", 1, "x=1"},         // a name ends at ';' too
      {"a b=1", "a", "", 0, ""},                       // the name ends at the blank
      {"a=\"x;y\"; b=2", "a", "\"x;y\"", 0, "b=2"},    // ';' inside quotes
      {"a=it's; b=2", "a", "it's; b=2", 0, ""},        // an apostrophe opens a quoted stretch
      {"a=\"it's\"; b=2", "a", "\"it's\"", 0, "b=2"},  // ... but not inside a double-quoted one
      {"=v; b", "", "v", 0, "b"},
      {"$Version=1; a", "$Version", "1", 1, "a"},
      {"Max-Age=5", "Max-Age", "5", 1, ""},
      {"SECURE", "SECURE", "", 1, ""},
      {"pathx=1", "pathx", "1", 0, ""},
      {long_name + "=v", nullptr, "v", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char name[kCookieNameSize];
    char value[kCookieValueSize];
    ParseCookiePair(c.text.c_str(), name, value);
    EXPECT_EQ(std::string(name), c.name ? c.name : std::string(kCookieNameMax, 'n'));
    EXPECT_EQ(std::string(value), c.value);
    EXPECT_EQ(IsReservedCookieName(c.text.c_str()), c.reserved);
    EXPECT_EQ(std::string(NextCookiePair(c.text.c_str())), c.next);
  }
  const std::string long_value = "a=" + std::string(2000, 'v');
  char name[kCookieNameSize];
  char value[kCookieValueSize];
  ParseCookiePair(long_value.c_str(), name, value);
  EXPECT_EQ(std::string(value).size(), kCookieValueMax);
}

TEST_F(CookieStoreTest, CookieDatesAgainstTheClock) {
  struct Case {
    const char* text;
    uint32_t expiry;
  };
  const Case cases[] = {
      {"Wed, 09 Jun 2032 10:18:14 GMT", 0x7571C066},
      {"Wednesday, 09-jun-32 10:18:14 GMT", 0x7571C066},  // two-digit year, any case
      {"Wed, 31 Feb 2032 25:61:61 GMT", 0x74EEAB00},      // 2 Mar; hour, minute, second out of range count as 0
      {"9 Xyz 2032", 0x749E3F80 + 8 * 86400},             // unknown month: January
      {"Fri, 07 Mar 2031 09:05:04 GMT", 0x73133D40},      // one second from now
      {"Fri, 07 Mar 2031 09:05:03 GMT", 0x73133D3F},      // now itself is not earlier
      {"Fri, 07 Mar 2031 09:05:02 GMT", 0},               // past
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},               // before 1980
      {"01-Jan-80 00:00:00", 0},                          // 1980, past
      {"01-Jan-79 00:00:00", kCookieNeverExpires},        // 2079: beyond 32 bits
      {"Tue, 19 Jan 2038 03:14:07 GMT", 0x7FFFFFFF},
      {"Tue, 19 Jan 2038 03:14:08 GMT", kCookieNeverExpires},
      {"Fri, 01 Jan 99999999999999999999 00:00:00 GMT", kCookieNeverExpires},
      {"never", 0},  // no digit at all: a past date
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCookieDate(c.text), c.expiry);
  }
  EXPECT_EQ(ParseCookieDate(nullptr), 0u);
}

TEST_F(CookieStoreTest, DomainMatching) {
  struct Case {
    const char* domain;
    const char* host;
    int match;
  };
  const Case cases[] = {
      {"www.example.com", "WWW.Example.COM", 1},
      {".example.com", "www.example.com", 1},
      {".Example.com", "a.b.EXAMPLE.com", 1},
      {".example.com", "example.com", 0},  // the host must be longer than the domain
      {".example.com", "badexample.com", 0},
      {"example.com", "www.example.com", 0},  // without the dot only the same host
      {".example.com", "www.example.org", 0},
      {"", "", 1},
      {"", "a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + " / " + c.host);
    EXPECT_EQ(CookieDomainMatch(c.domain, c.host), c.match);
  }
  EXPECT_EQ(CookieDomainMatch(nullptr, "a"), 0);
}

TEST_F(CookieStoreTest, OneValueSetsSeveralCookiesEachWithItsAttributes) {
  WSPSessionHandle s = Session();
  WSPParseSetCookie(s.get(), "a=1; path=/x; b=2", "h.example.com", "/x/y");
  EXPECT_EQ(Stored(s.get()), (std::vector<std::string>{"b=2 /x/ h.example.com 0", "a=1 /x h.example.com 0"}));
  EXPECT_EQ(CountDebug("Debug2 Parse Cookie:  a=1"), 1u);
  EXPECT_EQ(CountDebug("Debug2 Parse Reserved Cookie Name:  path=/x"), 1u);
  EXPECT_EQ(CountDebug("Debug2 Parse Cookie:  path=/x/"), 1u);
  EXPECT_EQ(CountDebug("Debug2 Parse Cookie:  domain=h.example.com"), 2u);
  EXPECT_EQ(CountDebug("h.example.com/x -- Cookie: a=1"), 1u);

  // Leading attributes belong to no cookie.
  WSPSessionHandle t = Session("10.0.0.2");
  WSPParseSetCookie(t.get(), "  path=/p; $Version=1; c=3; secure; Max-Age=9", "h.example.com", "/q");
  EXPECT_EQ(Stored(t.get()), (std::vector<std::string>{"c=3 / h.example.com 0"}));
  EXPECT_EQ(CountDebug("Debug2 Parse Reserved Cookie Name:  $Version=1"), 1u);

  // HttpOnly and SameSite are attributes, not cookies of those names.
  WSPSessionHandle u = Session("10.0.0.3");
  WSPParseSetCookie(u.get(), "sid=7; HttpOnly; SameSite=Lax; Path=/", "h.example.com", "/q");
  EXPECT_EQ(Stored(u.get()), (std::vector<std::string>{"sid=7 / h.example.com 0"}));
}

TEST_F(CookieStoreTest, PathAndDomainAttributesApplyOnlyWhenTheyFitTheRequest) {
  struct Case {
    const char* value;
    const char* path;  // request path
    const char* stored;
  };
  const Case cases[] = {
      {"a=1; domain=.example.com", "/", "a=1 / .example.com 0"},
      {"a=1; Domain=example.com", "/", "a=1 / h.example.com 0"},    // no leading dot: the host
      {"a=1; domain=.com", "/", "a=1 / h.example.com 0"},            // no inner dot: as if not given
      {"a=1; domain=.", "/", "a=1 / h.example.com 0"},
      {"a=1; domain=.other.org", "/", "a=1 / h.example.com 0"},
      {"a=1; domain=", "/", "a=1 / h.example.com 0"},
      {"a=1; path=/A", "/a/b", "a=1 /A h.example.com 0"},           // prefix in any case
      {"a=1; path=/other", "/x/y/z.wml", "a=1 /x/y/ h.example.com 0"},  // not a prefix: default path
      {"a=1; path=", "/x/y", "a=1 /x/ h.example.com 0"},
      {"a=1", "\\dir\\file", "a=1 \\dir\\ h.example.com 0"},
      {"a=1", "nopath", "a=1 / h.example.com 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    WSPInitSessionTable();
    WSPSessionHandle s = Session();
    WSPParseSetCookie(s.get(), c.value, "h.example.com", c.path);
    EXPECT_EQ(Stored(s.get()), std::vector<std::string>{c.stored});
  }
}

TEST_F(CookieStoreTest, ReplacingAndRemovingByKey) {
  WSPSessionHandle s = Session();
  WSPParseSetCookie(s.get(), "a=1; path=/", "h", "/");
  WSPParseSetCookie(s.get(), "A=2; Path=/", "H", "/");  // same key in other case: replaced
  WSPParseSetCookie(s.get(), "a=3; path=/x", "h", "/x");
  EXPECT_EQ(Stored(s.get()), (std::vector<std::string>{"a=3 /x h 0", "a=2 / h 0"}));

  // A past expires removes the cookie of that key, and only that one.
  WSPParseSetCookie(s.get(), "a=gone; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT", "h", "/");
  EXPECT_EQ(Stored(s.get()), (std::vector<std::string>{"a=3 /x h 0"}));
  EXPECT_EQ(CountDebug("h/ -- Cookie: a removed (expired)"), 1u);
  // ... and stores nothing when there is none.
  WSPParseSetCookie(s.get(), "z=1; expires=Fri, 07 Mar 2031 09:05:02 GMT", "h", "/");
  EXPECT_EQ(Stored(s.get()), (std::vector<std::string>{"a=3 /x h 0"}));
}

TEST_F(CookieStoreTest, AddRules) {
  WSPSessionHandle s = Session();  // no MSISDN
  WSPAddCookie(s.get(), "p", "1", "/", "h", 0x7571C066, 0);
  EXPECT_TRUE(Stored(s.get()).empty());
  EXPECT_EQ(CountDebug("Debug:  Persistent Cookie ignored without MSISDN or PersistentCookiesAsSession=Yes in "
                       "TOLVA.INI"),
            1u);
  EXPECT_EQ(CountDebug("h/ -- Cookie: p=1 -- Expires: 7571C066"), 1u);

  // An expiry already past is ignored and leaves the stored cookie as it is.
  WSPAddCookie(s.get(), "k", "old", "/", "h", 0, 0);
  WSPAddCookie(s.get(), "k", "new", "/", "h", 0x73133D3E, 0);
  EXPECT_EQ(CountDebug("h/ -- Cookie: k=new -- Expires: 73133D3E (expired)"), 1u);
  for (const char* name : {static_cast<const char*>(""), static_cast<const char*>(nullptr)})
    WSPAddCookie(s.get(), name, "v", "/", "h", 0, 0);
  WSPAddCookie(s.get(), "n", "v", "", "h", 0, 0);
  WSPAddCookie(s.get(), "n", "v", "/", "", 0, 0);
  WSPAddCookie(s.get(), "empty", "", "/", "h", 0, 0);
  // A line end anywhere would split the Cookie line it goes into.
  WSPAddCookie(s.get(), "cr", "a\rX-MSISDN: 999", "/", "h", 0, 0);
  WSPAddCookie(s.get(), "lf", "a", "/\nX: 1", "h", 0, 0);
  WSPAddCookie(s.get(), "n\r", "a", "/", "h", 0, 0);
  EXPECT_EQ(Stored(s.get()), (std::vector<std::string>{"empty= / h 0", "k=old / h 0"}));

  // With PersistentCookiesAsSession every cookie is a session cookie.
  SetCookieSettings(1, 1);
  WSPAddCookie(s.get(), "p", "1", "/", "h", 0x7571C066, 0);
  EXPECT_EQ(Stored(s.get()).front(), "p=1 / h 0");

  // Everything cut to its limit where it enters.
  WSPAddCookie(s.get(), std::string(300, 'n').c_str(), std::string(2000, 'v').c_str(),
               std::string(300, '/').c_str(), std::string(300, 'd').c_str(), 0, 0);
  const CookieEntry& e = *s->Cookies;
  EXPECT_EQ(e.name.size(), kCookieNameMax);
  EXPECT_EQ(e.value.size(), kCookieValueMax);
  EXPECT_EQ(e.path.size(), kCookiePathMax);
  EXPECT_EQ(e.domain.size(), kCookieDomainMax);
}

TEST_F(CookieStoreTest, CookieHeaderMatchesPathAndDomain) {
  RadiusAddSession("10.0.0.1", "4917000001", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  WSPSessionHandle s = Session();
  WSPAddCookie(s.get(), "a", "1", "/A", "h.example.com", 0, 0);
  WSPAddCookie(s.get(), "d", "2", "/", ".example.com", 0, 0);
  WSPAddCookie(s.get(), "e", "", "/", "h.example.com", 0, 0);
  struct Case {
    const char* host;
    const char* path;
    const char* header;
  };
  const Case cases[] = {
      {"h.example.com", "/a/b", "Cookie: e=; d=2; a=1\r\n"},
      {"H.EXAMPLE.COM", "/", "Cookie: e=; d=2\r\n"},
      {"x.example.com", "/a", "Cookie: d=2\r\n"},
      {"example.com", "/a", ""},
      {"other.org", "/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + c.path);
    EXPECT_EQ(Header(s.get(), c.host, c.path), c.header);
  }
  EXPECT_EQ(Header(s.get(), "x.example.com", "/", 4096, "Host: x\r\n"), "Host: x\r\nCookie: d=2\r\n");
  EXPECT_EQ(CountDebug("Cookie: d=2"), 2u);

  // A cookie whose expiry passed meanwhile is still sent for the session.
  WSPAddCookie(s.get(), "late", "1", "/", "h.example.com", 0x73133D40, 0);
  SetClock(At(2032, 1, 1, 0, 0, 0, 0));
  EXPECT_EQ(Header(s.get(), "h.example.com", "/A"), "Cookie: late=1; e=; d=2; a=1\r\n");

  // Switched off: nothing is stored or sent.
  SetCookieSettings(0, 0);
  WSPParseSetCookie(s.get(), "z=9", "h.example.com", "/");
  EXPECT_EQ(Header(s.get(), "h.example.com", "/A"), "");
  EXPECT_EQ(s->Cookies->name, "late") << "nothing new stored";
}

TEST_F(CookieStoreTest, CookieHeaderNeverOutgrowsItsBlock) {
  WSPSessionHandle s = Session();
  WSPAddCookie(s.get(), "long", std::string(40, 'x').c_str(), "/", "h", 0, 0);
  WSPAddCookie(s.get(), "b", "2", "/", "h", 0, 0);
  WSPAddCookie(s.get(), "a", "1", "/", "h", 0, 0);
  const std::string all = "Cookie: a=1; b=2; long=" + std::string(40, 'x') + "\r\n";
  EXPECT_EQ(Header(s.get(), "h", "/", all.size() + 1), all);
  // One byte less: the long cookie is left out, the line still ends in CR LF.
  EXPECT_EQ(Header(s.get(), "h", "/", all.size()), "Cookie: a=1; b=2\r\n");
  EXPECT_EQ(Header(s.get(), "h", "/", 14), "Cookie: a=1\r\n");
  EXPECT_EQ(Header(s.get(), "h", "/", 13), "");
  EXPECT_EQ(Header(s.get(), "h", "/", 16, "0123456789"), "0123456789");
  char one = 'x';
  WSPBuildCookieHeader(s.get(), "h", "/", &one, 1);  // a block of one byte (not even a NUL) is left alone
  EXPECT_EQ(one, 'x');
}

}  // namespace

// Cookie files: the path and content a persistent cookie gives, folder and
// file modes, reading back in the next session of the subscriber, what
// rewrites the file and what deletes it, the sessions that never use a file
// (fake or unusable MSISDN, PersistentCookiesAsSession), cookies that stay in
// memory, the line reader, the read bound and the refreshed last-write time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/identity/cookie_files.h"
#include "gateway/identity/cookie_store.h"
#include "identity_test_env.h"

namespace {

constexpr const char* kMSISDN = "4917000001";
constexpr const char* kFile = "COOKIES/491700/4917000001-cookies.DAT";

class CookieFilesTest : public IdentityEnvTest {
 protected:
  void SetUp() override {
    IdentityEnvTest::SetUp();
    SetClock(At(2031, 3, 7, 9, 5, 3, 0));
    SessionSettings s;
    s.EnableCookies = 1;
    PublishSessionSettings(s);
    RadiusAddSession("10.0.0.1", kMSISDN, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // A new session of the subscriber, as after the old one was removed (no
  // handle of the old one may be left).
  static WSPSessionHandle NewSession(const char* address = "10.0.0.1") {
    WSPInitSessionTable();
    return WSPAllocSessionHandle(Addr(address), 0);
  }

  static std::string Cookies(WSPSession* s, const char* host = "h.example.com", const char* path = "/") {
    char block[4096] = "";
    WSPBuildCookieHeader(s, host, path, block, sizeof block);
    return block;
  }

  mode_t Mode(const std::string& name) const {
    struct stat st;
    return stat(Path(name).c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  time_t MTime(const std::string& name) const {
    struct stat st;
    return stat(Path(name).c_str(), &st) == 0 ? st.st_mtime : 0;
  }

  void MakeFile(const std::string& text) const {
    std::filesystem::create_directories(Path("COOKIES/491700"));
    Write(kFile, text);
  }
};

TEST_F(CookieFilesTest, PersistentCookiesGoToTheSubscribersFileAndComeBack) {
  {
    WSPSessionHandle s = NewSession();
    WSPParseSetCookie(s.get(), "sid=abc; path=/; expires=Wed, 09 Jun 2032 10:18:14 GMT", "h.example.com", "/x");
    WSPParseSetCookie(s.get(), "tmp=1", "h.example.com", "/x");  // a session cookie: not in the file
    WSPParseSetCookie(s.get(), "far=2; expires=01-Jan-79 00:00:00; domain=.example.com", "h.example.com", "/x/");
  }
  EXPECT_EQ(Read(kFile),
            ".example.com;/x/;far;2;FFFFFFFF\r\n"
            "h.example.com;/;sid;abc;7571C066\r\n");
  EXPECT_EQ(Mode("COOKIES"), 0700u);
  EXPECT_EQ(Mode("COOKIES/491700"), 0700u);
  EXPECT_EQ(Mode(kFile), 0600u);

  WSPSessionHandle next = NewSession();
  EXPECT_EQ(Cookies(next.get(), "h.example.com", "/x/"), "Cookie: far=2; sid=abc\r\n") << "in the file's order";
  EXPECT_EQ(next->CookiesLoaded, 1u);
  EXPECT_EQ(CountDebug("h.example.com/ -- Cookie: sid=abc -- Expires: 7571C066"), 2u) << "stored, then loaded";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("COOKIES/491700")),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file is left behind";
}

TEST_F(CookieFilesTest, ExpiryRoundTrip) {
  SetClock(At(2020, 1, 1, 0, 0, 0, 0));
  {
    WSPSessionHandle s = NewSession();
    WSPAddCookie(s.get(), "n", "v", "/", "h", 0x5F5E1000, 0);
  }
  EXPECT_EQ(Read(kFile), "h;/;n;v;5F5E1000\r\n");
  WSPSessionHandle next = NewSession();
  LoadCookieFile(next.get());
  ASSERT_TRUE(next->Cookies);
  EXPECT_EQ(next->Cookies->expiry, 0x5F5E1000u);
}

TEST_F(CookieFilesTest, WhatRewritesAndWhatDeletesTheFile) {
  WSPSessionHandle s = NewSession();
  WSPAddCookie(s.get(), "p", "1", "/", "h", 0x7571C066, 0);
  WSPAddCookie(s.get(), "q", "1", "/", "h", 0x7571C066, 0);
  WSPAddCookie(s.get(), "t", "1", "/", "h", 0, 0);
  ASSERT_TRUE(Exists(kFile));

  std::filesystem::remove(Path(kFile));
  WSPAddCookie(s.get(), "t", "2", "/", "h", 0, 0);  // a session cookie's new value
  WSPAddCookie(s.get(), "p", "1", "/", "h", 0x7571C066, 0);  // nothing changed
  EXPECT_FALSE(Exists(kFile));
  WSPAddCookie(s.get(), "p", "2", "/", "h", 0x7571C066, 0);  // a persistent cookie's new value
  EXPECT_EQ(Read(kFile), "h;/;q;1;7571C066\r\nh;/;p;2;7571C066\r\n");
  WSPAddCookie(s.get(), "q", "1", "/", "h", 0x7571C067, 0);  // a new expiry
  EXPECT_EQ(Read(kFile), "h;/;q;1;7571C067\r\nh;/;p;2;7571C066\r\n");
  WSPAddCookie(s.get(), "q", "1", "/", "h", 0, 0);  // persistent turned session cookie
  EXPECT_EQ(Read(kFile), "h;/;p;2;7571C066\r\n");

  // A past expires removes the last persistent cookie: the file goes.
  WSPParseSetCookie(s.get(), "p=x; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT", "h", "/");
  EXPECT_FALSE(Exists(kFile));
  EXPECT_EQ(Cookies(s.get(), "h"), "Cookie: t=2; q=1\r\n");
}

TEST_F(CookieFilesTest, CookiesTheFileCannotHoldStayInMemory) {
  WSPSessionHandle s = NewSession();
  WSPParseSetCookie(s.get(), "a=\"x;y\"; expires=Wed, 09 Jun 2032 10:18:14 GMT", "h", "/");
  WSPAddCookie(s.get(), "b", "tab\there", "/", "h", 0x7571C066, 0);
  WSPAddCookie(s.get(), "c", "1", "/m;atrix", "h", 0x7571C066, 0);
  EXPECT_FALSE(Exists(kFile)) << Read(kFile);
  WSPAddCookie(s.get(), "d", "1", "/", "h", 0x7571C066, 0);
  EXPECT_EQ(Read(kFile), "h;/;d;1;7571C066\r\n");
  EXPECT_EQ(Cookies(s.get(), "h", "/m;atrix"), "Cookie: d=1; c=1; b=tab\there; a=\"x;y\"\r\n");
}

TEST_F(CookieFilesTest, SessionsThatNeverUseAFile) {
  MakeFile("h;/;stored;1;7571C066\r\n");
  struct Case {
    const char* what;
    const char* msisdn;  // null: the fake number of an unknown client
    uint32_t as_session;
  };
  const Case cases[] = {
      {"fake MSISDN", nullptr, 0},
      {"MSISDN unfit for a file name", "../4917000001", 0},
      {"MSISDN with a blank", "4917 000001", 0},
      {"PersistentCookiesAsSession", kMSISDN, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RadiusInitSessionTable();
    SetFakeMSISDN(c.msisdn ? "" : kMSISDN);
    if (c.msisdn) RadiusAddSession("10.0.0.1", c.msisdn, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    SessionSettings settings = *GetSessionSettings();
    settings.PersistentCookiesAsSession = c.as_session;
    PublishSessionSettings(settings);
    WSPSessionHandle s = NewSession();
    ASSERT_FALSE(s->MSISDN.empty());
    WSPAddCookie(s.get(), "p", "1", "/", "h", 0x7571C066, 0);
    EXPECT_EQ(Cookies(s.get(), "h"), "Cookie: p=1\r\n") << "kept for the session, the file not read";
    EXPECT_EQ(Read(kFile), "h;/;stored;1;7571C066\r\n") << "the file untouched";
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(Path("COOKIES")),
                            std::filesystem::recursive_directory_iterator()),
              2);
  }
}

TEST_F(CookieFilesTest, LinesAreReadLeniently) {
  const std::string text =
      "h;/;a;1;7571C066\n"              // LF alone ends a line too
      "h; /x;  b; 2 ;7571c066\r\n"      // blanks after each ';' skipped, lower-case hex
      "h;/;expired;1;73133D3E\r\n"      // dropped: earlier than now
      "h;/;session;1;0\r\n"             // no expiry: dropped
      "h;/;novalue;;7571C066\r\n"       // no value: dropped
      "h;/;short;1\r\n"                 // no fourth ';': no value
      ";/;nodomain;1;7571C066\r\n"      // no domain: dropped
      "h;/;big;1;123456789ABC\r\n"      // an expiry beyond 32 bits reads as never
      "\r\n\r\n \t"
      "h;/;last;1;7571C066";            // the last line needs no end
  MakeFile(text);
  WSPSessionHandle s = NewSession();
  EXPECT_EQ(Cookies(s.get(), "h", "/x"), "Cookie: a=1; b=2 ; big=1; last=1\r\n");
  for (const CookieEntry* e = s->Cookies.get(); e; e = e->next.get()) {
    if (e->name == "big") {
      EXPECT_EQ(e->expiry, kCookieNeverExpires);
    }
  }
  EXPECT_EQ(Read(kFile), text) << "reading does not rewrite the file";
}

TEST_F(CookieFilesTest, TheFileIsReadOncePerSessionAndTouched) {
  MakeFile("h;/;a;1;7571C066\r\n");
  const struct timeval old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(Path(kFile).c_str(), old_times), 0);
  WSPSessionHandle s = NewSession();
  EXPECT_EQ(Cookies(s.get(), "h"), "Cookie: a=1\r\n");
  EXPECT_GT(MTime(kFile), time(nullptr) - 60) << "the last-write time is refreshed";

  MakeFile("h;/;a;1;7571C066\r\nh;/;b;1;7571C066\r\n");
  EXPECT_EQ(Cookies(s.get(), "h"), "Cookie: a=1\r\n") << "not read again in the same session";
  s.reset();
  WSPSessionHandle next = NewSession();
  EXPECT_EQ(Cookies(next.get(), "h"), "Cookie: a=1; b=1\r\n");
}

TEST_F(CookieFilesTest, TheReadIsBounded) {
  const std::string first = "h;/;first;1;7571C066\r\n";
  const std::string filler = "h;/;filler;1;0\r\n";  // read but dropped (no expiry)
  std::string text = first;
  while (text.size() < kCookieFileReadMax - 200) text += filler;
  text += std::string(kCookieFileReadMax - 10 - text.size() - 2, 'x') + "\r\n";
  text += "h;/;cut;1;7571C066\r\n";  // crosses the bound
  text += "h;/;beyond;1;7571C066\r\n";
  MakeFile(text);
  WSPSessionHandle s = NewSession();
  EXPECT_EQ(Cookies(s.get(), "h"), "Cookie: first=1\r\n");
}

// The bounds of one subscriber's cookies, each case starting with a small
// bank cookie: a site that sets many cookies gives up its own oldest, sites
// that fill the totals give up the oldest of the largest share, so the bank's
// cookie stays; the file never outgrows what is read back (the size of every
// rewrite, the work of one change) and a new session reads it back whole, in
// its order.
TEST_F(CookieFilesTest, OneSiteNeverPushesOutAnothersCookies) {
  const std::string big(kCookieValueMax, 'v');
  const std::string long_path = "/" + std::string(kCookiePathMax - 1, 'p');
  struct Case {
    const char* what;
    int domains;          // flood0.example, flood1.example, ...
    int per_domain;       // cookies set by each
    bool large;           // longest fields, else tiny
    uint32_t expiry;      // 0: session cookies
    size_t kept;          // cookies the session holds at the end, the bank's included
  };
  const Case cases[] = {
      {"one site, many large cookies", 1, 120, true, 0x7571C066, kCookiesPerDomainMax + 1},
      {"many sites fill the file", 13, kCookiesPerDomainMax, true, 0x7571C066, 0},
      {"many sites, many tiny session cookies", 62, kCookiesPerDomainMax, false, 0, kCookiesMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Path("COOKIES"));
    WSPSessionHandle s = NewSession();
    WSPAddCookie(s.get(), "acct", "bank-token", "/", "bank.example", 0x7571C066, 0);
    size_t largest_file = 0;
    for (int d = 0; d < c.domains; ++d) {
      const std::string domain = c.large ? std::string(kCookieDomainMax - 10, 'd') + ".flood" + std::to_string(d)
                                         : "flood" + std::to_string(d) + ".example";
      for (int i = 0; i < c.per_domain; ++i) {
        const std::string name = c.large ? std::string(kCookieNameMax - 4, 'n') + std::to_string(1000 + i)
                                         : "n" + std::to_string(i);
        WSPAddCookie(s.get(), name.c_str(), c.large ? big.c_str() : "1", c.large ? long_path.c_str() : "/",
                     domain.c_str(), c.expiry, 0);
        std::error_code ec;
        largest_file = std::max<size_t>(largest_file, std::filesystem::file_size(Path(kFile), ec));
      }
    }
    std::vector<std::string> held;
    size_t bytes = 0;
    size_t per_domain = 0;
    for (const CookieEntry* e = s->Cookies.get(); e; e = e->next.get()) {
      held.push_back(e->domain + ";" + e->name);
      bytes += CookieFileLineSize(*e);
      if (e->domain == s->Cookies->domain) ++per_domain;
    }
    EXPECT_EQ(held.back(), "bank.example;acct") << "the bank's cookie stays, the oldest of all";
    if (c.kept) {
      EXPECT_EQ(held.size(), c.kept);
    }
    EXPECT_LE(held.size(), kCookiesMax);
    EXPECT_LE(bytes, kCookieBytesMax);
    EXPECT_LE(per_domain, kCookiesPerDomainMax);
    EXPECT_LE(largest_file, kCookieBytesMax) << "every rewrite stays within what is read back";
    if (!c.expiry) continue;
    const size_t line = CookieFileLineSize(*s->Cookies);
    if (c.domains == 1) {
      EXPECT_EQ(largest_file, kCookiesPerDomainMax * line + strlen("bank.example;/;acct;bank-token;7571C066\r\n"))
          << "the site's own bound is all a change ever rewrites";
    } else {
      EXPECT_GT(largest_file, kCookieBytesMax - 2 * line) << "the file fills up to the bound";
    }
    s.reset();
    WSPSessionHandle next = NewSession();
    LoadCookieFile(next.get());
    std::vector<std::string> read_back;
    for (const CookieEntry* e = next->Cookies.get(); e; e = e->next.get())
      read_back.push_back(e->domain + ";" + e->name);
    EXPECT_EQ(read_back, held) << "read back whole and in order";
  }
}

// A file written before the bounds holds more than they allow: the newest of
// each domain are read (the file lists them first), the other domains' kept.
TEST_F(CookieFilesTest, AnOlderFileBeyondTheBoundsIsReadNewestFirst) {
  std::string text;
  for (int i = 79; i >= 0; --i) text += "flood.example;/;n" + std::to_string(i) + ";1;7571C066\r\n";
  text += "bank.example;/;acct;bank-token;7571C066\r\n";
  MakeFile(text);
  WSPSessionHandle s = NewSession();
  EXPECT_EQ(Cookies(s.get(), "bank.example"), "Cookie: acct=bank-token\r\n");
  std::string expected = "Cookie: ";
  for (int i = 79; i >= 30; --i) expected += "n" + std::to_string(i) + "=1" + (i > 30 ? "; " : "\r\n");
  EXPECT_EQ(Cookies(s.get(), "flood.example"), expected);
  EXPECT_EQ(Read(kFile), text) << "reading does not rewrite the file";
}

TEST_F(CookieFilesTest, CookieDirectoryPath) {
  std::string dir;
  EXPECT_EQ(GetCookieDirectory("123", dir, 0), 1);
  EXPECT_EQ(dir, Path("COOKIES/123/"));
  EXPECT_FALSE(Exists("COOKIES"));
  EXPECT_EQ(GetCookieDirectory("+49170000", dir, 1), 1);
  EXPECT_EQ(dir, Path("COOKIES/+49170/"));
  EXPECT_TRUE(std::filesystem::is_directory(Path("COOKIES/+49170")));
  for (const char* ok : {"a", "Az09+-_"}) EXPECT_EQ(IsCookieFileMSISDN(ok), 1) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a b", "a.b", "\xc3\xa4", "a\\b"})
    EXPECT_EQ(IsCookieFileMSISDN(bad), 0) << bad;
}

}  // namespace

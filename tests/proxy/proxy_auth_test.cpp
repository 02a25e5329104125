// Proxy authentication: MD5Hex, Digest parameter lookup by whole names, the
// Basic check, the Digest check against the RFC 2617 example (stale nonces,
// replayed and zero counts, counts kept after a wrong answer, auth-int), the
// nonce list (expiry, cap, commit races) and the two 407 answers.
#include "gateway/proxy/proxy_auth.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "../core/core_test_env.h"
#include "gateway/core/base64.h"
#include "gateway/identity/user_accounts.h"
#include "gateway/proxy/digest_nonce.h"

namespace {

// SetUp installs this clock in the nonce list, so expiry tests move time by adding milliseconds to
// fake_now.
uint32_t fake_now = 1000;
uint32_t FakeClock() { return fake_now; }

// The RFC 2617 example: GET /dir/index.html with qop auth.
constexpr const char* kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
constexpr const char* kOpaque = "5ccc069c403ebaf9f0171e9517f40e41";
constexpr const char* kResponse = "6629fae49393a05397450978507c4ef1";

// Only the count, response, qop, user and nonce vary; realm, uri, cnonce and opaque stay fixed to
// the RFC example so that a response from ClientResponse verifies.
std::string DigestValue(const std::string& nc, const std::string& response, const std::string& qop = "auth",
                        const std::string& user = "Mufasa", const std::string& nonce = kNonce) {
  return "Digest username=\"" + user + "\", realm=\"testrealm@host.com\", nonce=\"" + nonce +
         "\", uri=\"/dir/index.html\", qop=" + qop + ", nc=" + nc + ", cnonce=\"0a4f113b\", response=\"" + response +
         "\", opaque=\"" + kOpaque + "\"";
}

// The response a client computes, from first principles.
std::string ClientResponse(const std::string& nc, const std::string& qop, const std::string& body = "") {
  // HA1 is MD5 of user:realm:password and HA2 of method:uri, with the body's hash appended for
  // auth-int; the response is MD5 of HA1:nonce:nc:cnonce:qop:HA2.
  char ha1[kMD5HexSize], ha2[kMD5HexSize], body_hash[kMD5HexSize], out[kMD5HexSize];
  MD5Hex("Mufasa:testrealm@host.com:Circle Of Life", ha1);
  MD5Hex(body.c_str(), body_hash);
  const std::string a2 = qop == "auth-int" ? "GET:/dir/index.html:" + std::string(body_hash) : "GET:/dir/index.html";
  MD5Hex(a2.c_str(), ha2);
  MD5Hex((std::string(ha1) + ":" + kNonce + ":" + nc + ":0a4f113b:" + qop + ":" + ha2).c_str(), out);
  return out;
}

// Each test starts with no accounts and no nonces and with the fake clock at 1000; TearDown passes
// nullptr to restore the real clock.
class ProxyAuthTest : public CoreEnvTest {
 protected:
  void SetUp() override {
    CoreEnvTest::SetUp();
    ResetUserAccountsForTest();
    ClearDigestNoncesForTest();
    fake_now = 1000;
    SetDigestNonceClockForTest(FakeClock);
    // Each line is name,password; the password may contain ':'. The third line is an address and
    // mask, which the tests below show is never accepted as an account.
    Write("USERS.TXT", "Mufasa,Circle Of Life\r\nalice,pa:ss:word\r\n10.1.0.0,255.255.0.0\r\n");
    UserAccountsLoadPass();
  }
  void TearDown() override {
    SetDigestNonceClockForTest(nullptr);
    ClearDigestNoncesForTest();
    ResetUserAccountsForTest();
    CoreEnvTest::TearDown();
  }

  // The fifth argument is 1 here and 0 in Basic; the refusal of Basic credentials under this
  // helper shows it turns Digest on.
  static ProxyAuthResult Digest(const std::string& value, const std::string& body = "",
                                const char* target = "http://host.com/dir/index.html") {
    return ProxyAuthCheckCredentials(value.c_str(), "GET", body.data(), body.size(), 1, target);
  }
  static ProxyAuthResult Basic(const std::string& credentials, const std::string& scheme = "Basic ") {
    const std::string value = scheme + Base64EncodeText(credentials);
    return ProxyAuthCheckCredentials(value.c_str(), "GET", nullptr, 0, 0, "");
  }
};

TEST(MD5Hex, KnownDigests) {
  char out[kMD5HexSize];
  MD5Hex("", out);
  EXPECT_STREQ(out, "d41d8cd98f00b204e9800998ecf8427e");
  MD5Hex("abc", out);
  EXPECT_STREQ(out, "900150983cd24fb0d6963f7d28e17f72");
}

// Lookup takes whole names in any case only: "nc=9" and "realm=evil" inside the quoted uri are not
// parameters, "name" does not match "username", and the scheme is no parameter. Spaces around '='
// and single quotes are allowed, an unquoted value ends at a space or comma, and an unterminated
// quote runs to the end.
TEST(DigestGetParam, WholeNamesOnly) {
  const char* v =
      "Digest username=\"Mu fasa\", cnonce=\"c1\", nonce = 'n2', qop=auth,nc=00000001,"
      "uri=\"/a?x,nc=9 realm=evil\", RESPONSE=abc def, empty=\"\", opaque=\"unterminated";
  struct Case {
    const char* name;
    int found;
    const char* value;
  } const cases[] = {
      {"username", 1, "Mu fasa"},  {"nonce", 1, "n2"},        {"cnonce", 1, "c1"},
      {"qop", 1, "auth"},          {"nc", 1, "00000001"},     {"response", 1, "abc"},
      {"realm", 0, ""},            {"empty", 1, ""},          {"opaque", 1, "unterminated"},
      {"uri", 1, "/a?x,nc=9 realm=evil"},                     {"name", 0, ""},
      {"Digest", 0, ""},
  };
  for (const Case& c : cases) {
    // A name that is not found still overwrites the output with an empty string.
    char out[64] = "junk";
    EXPECT_EQ(DigestGetParam(v, c.name, out, sizeof out), c.found) << c.name;
    EXPECT_STREQ(out, c.value) << c.name;
  }
  // A value longer than the buffer is cut to size minus one characters but still counts as found;
  // a null header finds nothing.
  char small[4];
  EXPECT_EQ(DigestGetParam(v, "username", small, sizeof small), 1);
  EXPECT_STREQ(small, "Mu ");
  EXPECT_EQ(DigestGetParam(nullptr, "nonce", small, sizeof small), 0);
}

// The count is read as hex up to the first non-hex character, so "1fz" gives 0x1f = 31; no digits
// give 0, and more than eight digits saturate.
TEST(DigestReadParams, NonceCountFromLeadingHexDigits) {
  EXPECT_EQ(DigestReadParams("Digest nc=0000000a").count, 10u);
  EXPECT_EQ(DigestReadParams("Digest nc=1fz").count, 31u);
  EXPECT_EQ(DigestReadParams("Digest nc=zz").count, 0u);
  EXPECT_EQ(DigestReadParams("Digest nc=123456789abc").count, 0xFFFFFFFFu) << "saturates";
  EXPECT_EQ(DigestReadParams("Digest").count, 0u);
}

TEST_F(ProxyAuthTest, Basic) {
  EXPECT_EQ(Basic("alice:pa:ss:word").pass, 1) << "split at the first ':' only";
  EXPECT_EQ(Basic("alice:pa:ss:word").user, "alice");
  EXPECT_EQ(Basic("ALICE:PA:SS:WORD").pass, 1) << "accounts compare in any case";
  EXPECT_EQ(Basic("alice:pa:ss:word", "bAsIc    ").pass, 1);
  EXPECT_EQ(Basic("alice:wrong").pass, 0);
  EXPECT_EQ(Basic("alicepassword").pass, 0);
  // The decoded text here carries a NUL and one more byte, and it is refused.
  EXPECT_EQ(Basic(std::string("alice:pa:ss:word\0x", 18)).pass, 0);
  EXPECT_EQ(Basic("10.1.0.0:255.255.0.0").pass, 0) << "address lines are no accounts";
  EXPECT_EQ(Basic("alice:pa:ss:word", "Digest ").pass, 0) << "the scheme must follow DigestAuthentication";
  EXPECT_EQ(ProxyAuthCheckCredentials(nullptr, "GET", nullptr, 0, 0, "").pass, 0);
}

TEST_F(ProxyAuthTest, DigestRfcExampleAndCounts) {
  // The helper must reproduce the RFC's response before the tests rely on it for other counts.
  ASSERT_EQ(ClientResponse("00000001", "auth"), kResponse);
  DigestNonceAdd(kNonce, kOpaque);

  ProxyAuthResult r = Digest(DigestValue("00000001", kResponse));
  EXPECT_EQ(r.pass, 1);
  EXPECT_EQ(r.user, "Mufasa");

  // A count no higher than the last accepted one is refused as stale, telling the client to take a
  // fresh nonce.
  r = Digest(DigestValue("00000001", kResponse));
  EXPECT_EQ(r.pass, 0) << "a replayed count";
  EXPECT_EQ(r.stale, 1);

  // A wrong answer neither burns nor refreshes the nonce.
  r = Digest(DigestValue("ffffffff", std::string(32, '0')));
  EXPECT_EQ(r.pass, 0);
  EXPECT_EQ(r.stale, 0);
  const std::string response2 = ClientResponse("00000002", "auth");
  fake_now += kDigestNonceLifeMs;  // the pass above was at 1000: still alive at exactly 5 minutes
  r = Digest(DigestValue("00000002", response2));
  EXPECT_EQ(r.pass, 1);

  // The response compares in any case; a higher count passes again.
  std::string upper = ClientResponse("00000005", "auth");
  for (char& c : upper) c = static_cast<char>(toupper(c));
  EXPECT_EQ(Digest(DigestValue("00000005", upper)).pass, 1);

  // The last pass was at 1000 + kDigestNonceLifeMs; one more millisecond past a further life puts
  // it beyond the limit, so the nonce is dropped and the list is empty.
  fake_now += kDigestNonceLifeMs + 1;
  r = Digest(DigestValue("00000006", ClientResponse("00000006", "auth")));
  EXPECT_EQ(r.pass, 0) << "5 minutes after its last use the nonce is gone";
  EXPECT_EQ(r.stale, 1);
  EXPECT_EQ(DigestNonceCount(), 0u);
}

// Only a count of 0 or a missing count is reported stale; unknown users, address lines, other
// schemes and nonces never issued are plain refusals.
TEST_F(ProxyAuthTest, DigestRefusals) {
  DigestNonceAdd(kNonce, kOpaque);
  struct Case {
    std::string value;
    int stale;
    const char* why;
  } const cases[] = {
      {DigestValue("00000001", kResponse, "auth", "nobody"), 0, "unknown user"},
      {DigestValue("00000001", kResponse, "auth", ""), 0, "no user"},
      {DigestValue("00000001", kResponse, "auth", "10.1.0.0"), 0, "an address line is no account"},
      // A made-up nonce tells nothing about the user: the response does not verify.
      {DigestValue("00000001", kResponse, "auth", "Mufasa", "0123456789abcdef0123456789abcdef01"), 0,
       "nonce never issued, known user"},
      {DigestValue("00000001", kResponse, "auth", "nobody", "0123456789abcdef0123456789abcdef01"), 0,
       "nonce never issued, unknown user"},
      {DigestValue("00000000", ClientResponse("00000000", "auth")), 1, "count 0"},
      {DigestValue("", ClientResponse("", "auth")), 1, "no count"},
      {"Basic " + Base64EncodeText("Mufasa:Circle Of Life"), 0, "Basic while Digest is on"},
      {"", 0, "nothing"},
  };
  for (const Case& c : cases) {
    const ProxyAuthResult r = Digest(c.value);
    EXPECT_EQ(r.pass, 0) << c.why;
    EXPECT_EQ(r.stale, c.stale) << c.why;
  }
  // Count 1 still passes here, so no refusal above recorded a count on the nonce.
  EXPECT_EQ(Digest(DigestValue("00000001", kResponse)).pass, 1) << "none of the refusals used the nonce";
}

TEST_F(ProxyAuthTest, DigestUriMustNameTheRequestTarget) {
  DigestNonceAdd(kNonce, kOpaque);
  // The response was computed for /dir/index.html.
  for (const char* other : {"http://host.com/dir/other.html", "http://host.com/dir/index.html?x", "/dir/index.html/",
                            "host.com:443", ""}) {
    // A uri that names some other target is refused without stale, however valid the response is
    // for its own uri.
    const ProxyAuthResult r = Digest(DigestValue("00000001", kResponse), "", other);
    EXPECT_EQ(r.pass, 0) << other;
    EXPECT_EQ(r.stale, 0) << other;
  }
  EXPECT_EQ(Digest(DigestValue("00000001", kResponse), "", "/dir/index.html").pass, 1) << "the same text";
  // Count 2 is needed because count 1 was accepted on the line above.
  EXPECT_EQ(Digest(DigestValue("00000002", ClientResponse("00000002", "auth")), "", "http://host.com/dir/index.html").pass, 1)
      << "an absolute target named by its path";

  struct Case {
    const char* uri;
    // A path uri names an absolute target only by the target's path and query, and "/" names a
    // target with no path; a target that is not absolute must match as the same text.
    const char* target;
    int names;
  } const cases[] = {
      {"/a?b", "http://h:8080/a?b", 1}, {"/", "http://h", 1},          {"http://h/a", "http://h/a", 1},
      {"h:443", "h:443", 1},            {"/a", "http://h/b", 0},       {"/a", "/b/http://h/a", 0},
      {"", "", 0},                      {"/h/a", "http://h/a", 0},     {"h:443", "h:444", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DigestUriNamesTarget(c.uri, c.target), c.names) << c.uri << " " << c.target;
}

// A uri that is a path names no authority: the answer counts only for the
// authority its nonce was issued for (or first used with).
TEST_F(ProxyAuthTest, DigestPathUriKeepsToTheNonceAuthority) {
  // The nonce is bound to an authority compared in any case; a userinfo part or another host or
  // port does not match it.
  DigestNonceAdd(kNonce, kOpaque, "Host.com:8080");
  const auto answer = [](const char* nc) { return DigestValue(nc, ClientResponse(nc, "auth")); };
  for (const char* other : {"http://host.com/dir/index.html", "http://127.0.0.2:8080/dir/index.html",
                            "http://localhost:8080/dir/index.html", "http://u@host.com:8080/dir/index.html"}) {
    const ProxyAuthResult r = Digest(answer("00000001"), "", other);
    EXPECT_EQ(r.pass, 0) << other;
    EXPECT_EQ(r.stale, 1) << other << ": a client that knows the password takes a fresh nonce";
  }
  EXPECT_EQ(Digest(answer("00000001"), "", "http://HOST.com:8080/dir/index.html").pass, 1) << "any case";
  EXPECT_EQ(Digest(answer("00000002"), "", "https://host.com:8080/dir/index.html?").pass, 0) << "another path";

  // An unbound nonce takes the authority of its first accepted path answer.
  ClearDigestNoncesForTest();
  DigestNonceAdd(kNonce, kOpaque);
  EXPECT_EQ(Digest(answer("00000001"), "", "http://127.0.0.1:81/dir/index.html").pass, 1);
  EXPECT_EQ(Digest(answer("00000002"), "", "http://127.0.0.2:81/dir/index.html").stale, 1);
  EXPECT_EQ(Digest(answer("00000003"), "", "http://127.0.0.1:81/dir/index.html").pass, 1);

  // The scheme matches in any case, the authority ends at '/', '?' or '#', userinfo stays in it,
  // and a target that is not absolute yields an empty authority except in host:port form.
  struct Case {
    const char* target;
    const char* authority;
  } const cases[] = {
      {"http://h:81/a", "h:81"}, {"http://h", "h"},   {"http://h?q", "h"}, {"HTTP://u@h#f", "u@h"},
      {"h:443", "h:443"},        {"/a/http://h", ""}, {"", ""},            {"http:///a", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DigestTargetAuthority(c.target), c.authority) << c.target;
}

// Under auth-int the hash of the body actually sent goes into HA2, so a response computed over
// other text fails.
TEST_F(ProxyAuthTest, DigestAuthIntHashesTheBody) {
  DigestNonceAdd(kNonce, kOpaque);
  const std::string body = "a=1&b=2";
  EXPECT_EQ(Digest(DigestValue("00000001", ClientResponse("00000001", "auth-int", "other"), "auth-int"), body).pass, 0);
  EXPECT_EQ(Digest(DigestValue("00000001", ClientResponse("00000001", "auth-int", body), "auth-int"), body).pass, 1);
}

TEST_F(ProxyAuthTest, NonceListExpiryCapAndCommit) {
  // "a" is added at 1000 and has expired by the time "b" is added, so only "b" remains.
  DigestNonceAdd("a", "1");
  fake_now += kDigestNonceLifeMs + 1;
  DigestNonceAdd("b", "2");
  EXPECT_EQ(DigestNonceCount(), 1u) << "adding drops expired pairs";
  EXPECT_EQ(DigestNonceCheck("B", "2", 1), 1) << "pairs compare in any case";
  // A check alone records nothing and count 0 never passes; a commit records the count, so only a
  // higher count checks afterwards, and of two commits of one count only the first wins.
  EXPECT_EQ(DigestNonceCheck("b", "2", 0), 0);
  EXPECT_EQ(DigestNonceCommit("b", "2", 7), 1);
  EXPECT_EQ(DigestNonceCheck("b", "2", 7), 0);
  EXPECT_EQ(DigestNonceCommit("b", "2", 7), 0) << "a second commit of the same count loses";
  EXPECT_EQ(DigestNonceCheck("b", "2", 8), 1);
  EXPECT_EQ(DigestNonceCheck(std::string(60, 'n').c_str(), std::string(40, 'o').c_str(), 1), 0);

  // With "b" and max + 5 new pairs, six must go: "b", being least recently used, and then the
  // earliest numbers; the last one added stays.
  for (size_t i = 0; i < kDigestNonceListMax + 5; ++i) DigestNonceAdd(std::to_string(i).c_str(), "x");
  EXPECT_EQ(DigestNonceCount(), kDigestNonceListMax);
  EXPECT_EQ(DigestNonceCheck("b", "2", 9), 0) << "the least recently used pair went first";
  EXPECT_EQ(DigestNonceCheck("0", "x", 1), 0);
  EXPECT_EQ(DigestNonceCheck(std::to_string(kDigestNonceListMax + 4).c_str(), "x", 1), 1);
}

TEST_F(ProxyAuthTest, NoncesAreFreshLowerCaseHex) {
  const uint32_t a = DigestRandom();
  // Each call advances the previous value by times 1345 plus 9876543 in 32-bit arithmetic.
  EXPECT_EQ(DigestRandom(), a * 1345u + 9876543u);
  char n1[kDigestNonceLength + 1], o1[kDigestOpaqueLength + 1], n2[kDigestNonceLength + 1],
      o2[kDigestOpaqueLength + 1];
  DigestNewNonce(n1, o1);
  DigestNewNonce(n2, o2);
  const std::regex nonce("[0-9a-f]{34}"), opaque("[0-9a-f]{24}");
  EXPECT_TRUE(std::regex_match(n1, nonce)) << n1;
  EXPECT_TRUE(std::regex_match(o1, opaque)) << o1;
  EXPECT_NE(std::string(n1), n2);
  EXPECT_NE(std::string(o1), o2);
}

// The second argument picks Digest and the third asks for stale; the Basic challenge ignores the
// stale flag. Content-length 79 is the length of the text body.
TEST_F(ProxyAuthTest, Challenges) {
  EXPECT_EQ(ProxyAuthChallenge("127.0.0.1", 0, 1),
            "HTTP/1.1 407 Proxy Authentication Required\r\nConnection: close\r\nContent-type: text/plain\r\n"
            "Proxy-Authenticate: Basic realm=\"connect@127.0.0.1\"\r\nContent-length: 79\r\n\r\n"
            "A valid username and password is required to authenticate to this proxy server.");
  const std::regex digest(
      "HTTP/1\\.1 407 Proxy Authentication Required\r\nConnection: close\r\nContent-type: text/plain\r\n"
      "Proxy-Authenticate: Digest realm=\"connect@10\\.0\\.0\\.1\", qop=\"auth,auth-int\", "
      "nonce=\"([0-9a-f]{34})\", opaque=\"([0-9a-f]{24})\"(, stale=\"true\")?\r\nContent-length: 79\r\n\r\n"
      "A valid username and password is required to authenticate to this proxy server\\.");
  std::smatch m;
  const std::string fresh = ProxyAuthChallenge("10.0.0.1", 1, 0);
  ASSERT_TRUE(std::regex_match(fresh, m, digest)) << fresh;
  // Group 3 is the stale flag, absent from the fresh challenge; each Digest challenge adds its
  // nonce pair to the list, hence two pairs after two challenges.
  EXPECT_FALSE(m[3].matched);
  EXPECT_EQ(DigestNonceCheck(m[1].str().c_str(), m[2].str().c_str(), 1), 1) << "the issued pair is remembered";
  const std::string stale = ProxyAuthChallenge("10.0.0.1", 1, 1);
  ASSERT_TRUE(std::regex_match(stale, m, digest)) << stale;
  EXPECT_TRUE(m[3].matched);
  EXPECT_EQ(DigestNonceCount(), 2u);
}

}  // namespace

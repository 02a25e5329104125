/*
 * Exercises the RADIUS authentication handler inside one process. Each test publishes settings,
 * address pools and a password lookup, then builds an Access-Request with the radius_test::Packet
 * builder and hands it straight to RadiusProcessAuthPacket. The answer is read back from a local
 * UDP peer that plays the NAS. The fixture adds a Message-Authenticator to requests that lack one
 * and checks that every answer carries a verified one first. Tests then only inspect answer codes,
 * attribute bytes, the subscriber directory, statistics counters and debug log lines.
 */
#include "gateway/identity/radius_access.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gateway/core/md5.h"
#include "gateway/core/stats.h"
#include "gateway/identity/radius_pools.h"
#include "gateway/identity/radius_server.h"
#include "tests/identity/identity_test_env.h"
#include "tests/identity/radius_test_util.h"

namespace {

using radius_test::Packet;
using radius_test::UdpPeer;

// Shared secret published in SetUp. It is used both to sign requests and to check the
// authenticators of answers, and requests signed with any other string are expected to be refused.
constexpr const char* kSecret = "s3cret";

// RFC 2865 User-Password hiding, written apart from the gateway's decoder.
std::string Hide(const std::string& password, const uint8_t* authenticator, const std::string& secret,
                 size_t padded_to = 0) {
  std::string plain = password;
  // Rounds the length up to whole 16-byte blocks, and an empty password still takes one block. For
  // example, 10 characters give 16, 17 give 32 and 0 gives 16.
  size_t size = plain.empty() ? 16 : (plain.size() + 15) / 16 * 16;
  // padded_to can only enlarge the result, so tests can append all-NUL blocks that the decoder
  // must ignore. A value below the rounded size has no effect.
  if (padded_to > size) size = padded_to;
  plain.resize(size, '\0');
  std::string out;
  // The first block is chained to the request authenticator and each later block to the previous
  // hidden block. A change in one block therefore alters every block after it.
  std::string previous(reinterpret_cast<const char*>(authenticator), 16);
  for (size_t block = 0; block < plain.size(); block += 16) {
    const std::string input = secret + previous;
    uint8_t pad[16];
    // The pad is the MD5 of the secret followed by the previous 16 bytes. MD5Digest fills exactly
    // the 16 bytes of pad.
    MD5Digest(input.data(), input.size(), pad);
    std::string hidden(16, '\0');
    for (size_t i = 0; i < 16; ++i) hidden[i] = static_cast<char>(plain[block + i] ^ pad[i]);
    out += hidden;
    // Chaining uses the hidden bytes rather than the plain ones, so a decoder needs only the
    // received attribute, the authenticator and the secret.
    previous = hidden;
  }
  return out;
}

// Each test starts with only the shared secret published, the authentication request counter at 0
// and password checking off. TearDown installs empty account hooks and rebuilds the pools from an
// empty ini, so nothing configured here reaches the next test.
class RadiusAccessTest : public IdentityEnvTest {
 protected:
  void SetUp() override {
    IdentityEnvTest::SetUp();
    RadiusSettings r;
    r.RadiusSecret = kSecret;
    PublishRadiusSettings(r);
    StatsWord(RadiusAuthRequests).store(0);
    // Password checking starts off with no accounts, so requests without a User-Password are
    // accepted unless a test calls SetAccounts(true, ...).
    SetAccounts(false);
  }
  void TearDown() override {
    SetRadiusAccountsForTest({}, {});
    plat::IniFile none;
    // Building from an empty IniFile drops every pool that Pools configured during the test.
    RadiusBuildAddressPoolsFrom(none);
    IdentityEnvTest::TearDown();
  }

  // RequirePasswordRadius and the accounts the password check sees.
  void SetAccounts(bool require, std::map<std::string, std::string> accounts = {}) {
    // The lookup lambda captures this and reads accounts_ at call time, so it must not outlive the
    // fixture. TearDown replaces both hooks before the fixture goes away.
    accounts_ = std::move(accounts);
    SetRadiusAccountsForTest([require] { return require ? 1u : 0u; },
                             [this](const char* user, char* out, size_t size) {
                               // The user name is matched exactly as the map key. An unknown user
                               // yields an empty string and 0, and the access tests expect a
                               // reject in that case.
                               const auto it = accounts_.find(user);
                               if (it == accounts_.end()) {
                                 out[0] = '\0';
                                 return 0;
                               }
                               // snprintf truncates to size-1 characters and terminates the
                               // result, so a stored password longer than the caller's buffer is
                               // cut rather than overflowing it.
                               snprintf(out, size, "%s", it->second.c_str());
                               return 1;
                             });
  }

  // Parses ini text with CRLF line ends and rebuilds every pool from it. Sections are named by NAS
  // address, and a request's NAS address comes from its attribute or, if it has none, from the
  // sender.
  static void Pools(const std::string& text) {
    plat::IniFile ini;
    ini.LoadText(text);
    RadiusBuildAddressPoolsFrom(ini);
  }

  static void AllowUserNameAsMSISDN() {
    // Copies the published settings so the secret set in SetUp is kept, changes one flag and
    // publishes the copy.
    RadiusSettings r = *GetRadiusSettings();
    r.RadiusAllowUserNameAsMSISDN = 1;
    PublishRadiusSettings(r);
  }

  // Hands the datagram to the authentication port's handler as if it came
  // from nas_; the answer, if any, is queued at nas_ when this returns.
  std::vector<uint8_t> Exchange(const std::vector<uint8_t>& bytes) {
    // The request reaches the handler by a direct call and never crosses the network; only the
    // answer is sent, from server_'s socket. An empty result from Receive means the handler
    // dropped the request, and the tests rely on that.
    RadiusProcessAuthPacket(server_.fd(), nas_.address(), bytes.data(), bytes.size());
    return nas_.Receive();
  }
  // A Packet is signed with a Message-Authenticator first, as a NAS does,
  // unless it carries one already; every answer must carry a verified one
  // as its first attribute.
  std::vector<uint8_t> Exchange(const Packet& p) {
    Packet sent = p;
    // The check runs on the copy. A Message-Authenticator that a test placed itself, even a wrong
    // one, is sent untouched.
    if (!RadiusHasMessageAuthenticator(sent.data(), sent.size())) sent.SignMessageAuthenticator(kSecret);
    std::vector<uint8_t> answer = Exchange(sent.bytes());
    if (!answer.empty()) {
      // Verified against the request authenticator at offset 4 of the packet the test built.
      EXPECT_TRUE(radius_test::MessageAuthenticatorFirstOk(answer, p.data() + 4, kSecret));
    }
    return answer;
  }
  // The attributes of an answer after its Message-Authenticator.
  static std::vector<uint8_t> AfterMac(const std::vector<uint8_t>& answer) {
    // An answer shorter than the header plus the Message-Authenticator yields an empty vector.
    // Comparisons then fail plainly instead of reading out of range.
    if (answer.size() < kAnswerMin) return {};
    return std::vector<uint8_t>(answer.begin() + kAnswerMin, answer.end());
  }
  // Smallest answer the handler is expected to send: the header followed by the
  // Message-Authenticator attribute. A reject is exactly this size.
  static constexpr size_t kAnswerMin = kRadiusHeaderSize + kRadiusMessageAuthenticatorSize;

  static Packet WithPassword(const std::string& user, const std::string& password, size_t padded_to = 0) {
    Packet p(kRadiusAccessRequest, 21);
    p.Attr(kRadiusAttrUserName, user);
    // The password is hidden with the authenticator that the Packet constructor placed at offset
    // 4, the same field the handler decodes against.
    p.Attr(kRadiusAttrUserPassword, Hide(password, p.data() + 4, kSecret, padded_to));
    p.Attr(kRadiusAttrProxyState, "ps");
    return p;
  }

  void ExpectReject(const Packet& request, const char* what) {
    const std::vector<uint8_t> answer = Exchange(request);
    // A reject must be exactly the header plus the Message-Authenticator, echoing no Proxy-State
    // and giving no address. Its length field must agree with that size.
    ASSERT_EQ(answer.size(), kAnswerMin) << what;
    EXPECT_EQ(answer[0], kRadiusAccessReject) << what;
    // The identifier must match the request's, and the Response Authenticator must be derived from
    // the request authenticator and the secret.
    EXPECT_EQ(answer[1], request.data()[1]) << what;
    EXPECT_EQ(RadiusGet16(answer.data() + 2), kAnswerMin) << what;
    EXPECT_TRUE(radius_test::ResponseAuthenticatorOk(answer, request.data() + 4, kSecret)) << what;
  }
  void ExpectAccept(const Packet& request, const char* what) {
    const std::vector<uint8_t> answer = Exchange(request);
    // An accept has a varying size, so only its code and authenticator are checked here.
    ASSERT_GE(answer.size(), kRadiusHeaderSize) << what;
    EXPECT_EQ(answer[0], kRadiusAccessAccept) << what;
    EXPECT_TRUE(radius_test::ResponseAuthenticatorOk(answer, request.data() + 4, kSecret)) << what;
  }

  // Account map read by the lookup hook that SetAccounts installs.
  std::map<std::string, std::string> accounts_;
  // server_ supplies the socket the handler answers from. nas_ is the address requests claim to
  // come from and where answers arrive.
  UdpPeer server_;
  UdpPeer nas_;
};

// Checks the decoder against fixed vectors. The right password gives 1; a password one character
// short, one character too long, another secret or a 15-byte attribute each give 0.
TEST(RadiusPapTest, DecodesTheExampleOfTheRadiusStandard) {
  // User "nemo", password "arctangent", secret "xyzzy5461".
  const uint8_t authenticator[16] = {0x0f, 0x40, 0x3f, 0x94, 0x73, 0x97, 0x80, 0x57,
                                     0xbd, 0x83, 0xd5, 0xcb, 0x98, 0xf4, 0x22, 0x7a};
  const uint8_t hidden[16] = {0x0d, 0xbe, 0x70, 0x8d, 0x93, 0xd4, 0x13, 0xce,
                              0x31, 0x96, 0xe4, 0x3f, 0x78, 0x2a, 0x0a, 0xee};
  EXPECT_EQ(RadiusCheckPapPassword(hidden, 16, authenticator, "xyzzy5461", "arctangent"), 1);
  EXPECT_EQ(RadiusCheckPapPassword(hidden, 16, authenticator, "xyzzy5461", "arctangen"), 0);
  EXPECT_EQ(RadiusCheckPapPassword(hidden, 16, authenticator, "xyzzy5461", "arctangent!"), 0);
  EXPECT_EQ(RadiusCheckPapPassword(hidden, 16, authenticator, "xyzzy5462", "arctangent"), 0);
  EXPECT_EQ(RadiusCheckPapPassword(hidden, 15, authenticator, "xyzzy5461", "arctangent"), 0);
}

// The 39-character stored password takes three blocks. The cases show that every block is
// compared: a change after 16 characters, a one-block prefix or one extra character is rejected,
// while extra NUL blocks are accepted.
TEST(RadiusPapTest, WholePasswordCountsBeyondTheFirstBlock) {
  const uint8_t authenticator[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string stored = "0123456789abcdefTAIL-of-a-long-password";
  struct Case {
    std::string sent;
    size_t padded_to;
    int expected;
  };
  const Case cases[] = {
      {stored, 0, 1},
      {stored, 128, 1},                          // extra NUL blocks
      {"0123456789abcdefTAIL-of-a-long-passworX", 0, 0},  // differs after 16 characters
      {"0123456789abcdef", 0, 0},                // the first 16 characters alone
      {stored + "x", 0, 0},
  };
  for (const Case& c : cases) {
    const std::string hidden = Hide(c.sent, authenticator, "k", c.padded_to);
    EXPECT_EQ(RadiusCheckPapPassword(reinterpret_cast<const uint8_t*>(hidden.data()), hidden.size(), authenticator,
                                     "k", stored),
              c.expected)
        << c.sent << " padded to " << c.padded_to;
  }
  // A 129-character password makes a 144-byte attribute, and it is rejected even though it
  // matches. The 128-byte padded case above is accepted.
  const std::string too_long = Hide(std::string(129, 'a'), authenticator, "k");
  EXPECT_EQ(RadiusCheckPapPassword(reinterpret_cast<const uint8_t*>(too_long.data()), too_long.size(), authenticator,
                                   "k", std::string(129, 'a')),
            0);
}

TEST_F(RadiusAccessTest, AcceptCarriesThePoolAddressAndTheAttributesInOrder) {
  // One pool address for NAS 10.0.0.1. The request names that NAS, so the accept carries this
  // address and a directory record is keyed by it.
  Pools("[RadiusNASIP-10.0.0.1]\r\nAddressPool1=192.168.5.7\r\n");
  Packet p(kRadiusAccessRequest, 42);
  p.Attr(kRadiusAttrUserName, "alice")
      .Addr(kRadiusAttrNasIpAddress, "10.0.0.1")
      .U32(kRadiusAttrNasPort, 9)
      .U32(kRadiusAttrFramedProtocol, 7)
      .Addr(kRadiusAttrFramedIpAddress, "172.16.0.1")  // logged, never used
      .Attr(kRadiusAttrCallingStationId, "4917055")
      .Attr(kRadiusAttrProxyState, "first")
      .Attr(kRadiusAttrProxyState, "proxy-state");
  const std::vector<uint8_t> answer = Exchange(p);
  const std::vector<uint8_t> attributes = {6,  6, 0,   0,   0, 2,  7,  6,   0,   0,   0,   7,   8,   6,
                                           192, 168, 5, 7, 10, 6, 0,   0,   0,   3,   31,  9,   '4', '9',
                                           '1', '7', '0', '5', '5', 33, 13, 'p', 'r', 'o', 'x', 'y', '-', 's',
                                           't', 'a', 't', 'e'};
  // ASSERT stops the test here, so AfterMac and the authenticator check never work on a short
  // answer.
  ASSERT_EQ(answer.size(), kAnswerMin + attributes.size());
  EXPECT_EQ(answer[0], kRadiusAccessAccept);
  EXPECT_EQ(answer[1], 42);
  EXPECT_EQ(RadiusGet16(answer.data() + 2), answer.size());
  EXPECT_EQ(AfterMac(answer), attributes);
  EXPECT_TRUE(radius_test::ResponseAuthenticatorOk(answer, p.data() + 4, kSecret));

  SubscriberInfo info;
  // Records are keyed by the handed-out address, not by the Framed-IP the request asked for.
  ASSERT_EQ(RadiusCopySubscriber(Addr("192.168.5.7"), info), 1);
  EXPECT_EQ(info.MSISDN, "4917055");
  EXPECT_EQ(info.UserName, "alice");
  EXPECT_EQ(RadiusCopySubscriber(Addr("172.16.0.1"), info), 0);
  EXPECT_EQ(StatsWord(RadiusAuthRequests).load(), 1u);
  // Each debug line must appear exactly once. The 84 is the full answer size, so adding or
  // removing a reply attribute changes it too.
  for (const char* line : {"User name : alice", "NAS IP : 10.0.0.1", "NAS Port : 9", "Framed Protocol : 7",
                           "Framed IP : 172.16.0.1", "Calling station id : 4917055",
                           "Received Proxy-State information", "Sending 84 bytes", "Request processed"})
    EXPECT_EQ(CountDebug(line), 1u) << line;
}

TEST_F(RadiusAccessTest, NasAddressComesFromTheSenderWhenTheRequestNamesNone) {
  Pools("[RadiusNASIP-127.0.0.1]\r\nAddressPool1=10.44.0.1\r\n");
  Packet p(kRadiusAccessRequest, 3);
  p.Attr(kRadiusAttrUserName, "bob");
  const std::vector<uint8_t> answer = Exchange(p);
  const std::vector<uint8_t> attributes = {6, 6, 0, 0, 0, 2, 8, 6, 10, 44, 0, 1, 10, 6, 0, 0, 0, 3};
  ASSERT_EQ(answer.size(), kAnswerMin + attributes.size());
  EXPECT_EQ(AfterMac(answer), attributes);
  EXPECT_EQ(CountDebug("NAS IP : 127.0.0.1"), 1u);
  SubscriberInfo info;
  ASSERT_EQ(RadiusCopySubscriber(Addr("10.44.0.1"), info), 1);
  EXPECT_EQ(info.MSISDN, "");
  EXPECT_EQ(info.UserName, "bob");
}

TEST_F(RadiusAccessTest, WithoutAPoolTheAcceptHasNoAddressAndNoRecord) {
  // With no pool configured, the accept holds only the listed attributes and no record is made, so
  // the active-user counter stays 0.
  Packet p(kRadiusAccessRequest, 4);
  p.Attr(kRadiusAttrCallingStationId, "4917099").U32(kRadiusAttrFramedProtocol, 1).Attr(kRadiusAttrProxyState, "z");
  const std::vector<uint8_t> answer = Exchange(p);
  const std::vector<uint8_t> attributes = {6, 6, 0, 0, 0, 2, 33, 3, 'z'};
  ASSERT_EQ(answer.size(), kAnswerMin + attributes.size());
  EXPECT_EQ(AfterMac(answer), attributes);
  EXPECT_EQ(StatsWord(RadiusActiveUsers).load(), 0u);
}

TEST_F(RadiusAccessTest, AllDigitUserNameStandsInForTheCallingStationId) {
  // Two addresses are handed out in order. The all-digit name gets the first and the mixed name
  // the second, so a request without an MSISDN still takes a pool address.
  Pools("[RadiusNASIP-10.0.0.1]\r\nAddressPool1=10.45.0.1-2\r\n");
  AllowUserNameAsMSISDN();
  Packet digits(kRadiusAccessRequest, 5);
  digits.Attr(kRadiusAttrUserName, "4917123").Addr(kRadiusAttrNasIpAddress, "10.0.0.1");
  const std::vector<uint8_t> answer = Exchange(digits);
  ASSERT_GE(answer.size(), 9u);
  // The digits of the user name must come back as the last attribute of the answer.
  const std::vector<uint8_t> tail(answer.end() - 9, answer.end());
  EXPECT_EQ(tail, (std::vector<uint8_t>{31, 9, '4', '9', '1', '7', '1', '2', '3'}));
  SubscriberInfo info;
  ASSERT_EQ(RadiusCopySubscriber(Addr("10.45.0.1"), info), 1);
  EXPECT_EQ(info.MSISDN, "4917123");

  Packet letters(kRadiusAccessRequest, 6);
  letters.Attr(kRadiusAttrUserName, "4917x23").Addr(kRadiusAttrNasIpAddress, "10.0.0.1");
  const std::vector<uint8_t> second = Exchange(letters);
  EXPECT_EQ(second.size(), kAnswerMin + 18u);  // Service-Type, Framed-IP, Framed-Routing
  ASSERT_EQ(RadiusCopySubscriber(Addr("10.45.0.2"), info), 1);
  EXPECT_EQ(info.MSISDN, "");
}

TEST_F(RadiusAccessTest, PasswordCheckAgainstTheUserAccounts) {
  Pools("[RadiusNASIP-127.0.0.1]\r\nAddressPool1=10.46.0.1-9\r\n");
  // eve has an empty stored password, and a non-empty one sent for her must still be rejected.
  SetAccounts(true, {{"carol", "secret16chars!!!"},
                     {"dave", "a-password-longer-than-16"},
                     {"10.1.0.0", "255.255.0.0"},
                     {"eve", ""}});
  ExpectAccept(WithPassword("carol", "secret16chars!!!"), "right password");
  EXPECT_EQ(CountDebug("Password is ok"), 1u);
  // carol's 16-character password fills exactly one block, so 16 bytes arrive.
  EXPECT_EQ(CountDebug("Received 16 bytes of password data"), 1u);
  ExpectAccept(WithPassword("dave", "a-password-longer-than-16"), "long password");
  ExpectReject(WithPassword("carol", "secret16chars!!?"), "wrong password");
  ExpectReject(WithPassword("dave", "a-password-longer-than-17"), "differs after 16 characters");
  ExpectReject(WithPassword("dave", "a-password-longe"), "first 16 characters only");
  ExpectReject(WithPassword("mallory", "secret16chars!!!"), "unknown user");
  ExpectReject(WithPassword("10.1.0.0", "255.255.0.0"), "address line of the user file");
  ExpectReject(WithPassword("eve", "x"), "wrong password for an empty one");

  Packet no_user(kRadiusAccessRequest, 22);
  // The password is hidden correctly, but no User-Name is given.
  no_user.Attr(kRadiusAttrUserPassword, Hide("secret16chars!!!", no_user.data() + 4, kSecret));
  ExpectReject(no_user, "no User-Name");
  Packet no_password(kRadiusAccessRequest, 23);
  no_password.Attr(kRadiusAttrUserName, "carol");
  ExpectReject(no_password, "no User-Password");
  Packet short_password(kRadiusAccessRequest, 24);
  // 15 raw bytes are not a whole 16-byte block.
  short_password.Attr(kRadiusAttrUserName, "carol").Attr(kRadiusAttrUserPassword, std::string(15, 'p'));
  ExpectReject(short_password, "User-Password shorter than 16 bytes");
  // Only the two accepts logged the ok line; the rejects added nothing to it.
  EXPECT_EQ(CountDebug("Password is ok"), 2u);
  EXPECT_EQ(StatsWord(RadiusActiveUsers).load(), 2u);  // only the accepted ones got records
}

// Each of the four datagrams is dropped without an answer and without counting as an
// authentication request.
TEST_F(RadiusAccessTest, MalformedRequestsGetNoAnswer) {
  Packet p(kRadiusAccessRequest, 30);
  p.Attr(kRadiusAttrUserName, "frank").Attr(kRadiusAttrCallingStationId, "12");  // 20 + 7 + 4 bytes
  std::vector<uint8_t> cut = p.bytes();
  cut.resize(28);
  // The length field is big-endian at offsets 2 and 3.
  cut[2] = 0;
  cut[3] = 30;  // says 30, 28 came
  Packet bad_mac(kRadiusAccessRequest, 31);
  // The Message-Authenticator holds arbitrary bytes. The raw bytes are passed to Exchange(vector)
  // below, so the fixture adds nothing to them.
  bad_mac.Attr(kRadiusAttrUserName, "frank").Attr(kRadiusAttrMessageAuthenticator, std::string(16, 'm'));
  Packet short_field(kRadiusAccessRequest, 32);
  // A length field of 19 is below the header size.
  short_field.SetLengthField(19);
  for (const auto& bytes : {cut, bad_mac.bytes(), short_field.bytes(), std::vector<uint8_t>{1, 2, 3}})
    EXPECT_TRUE(Exchange(bytes).empty());
  // The length line comes from the cut datagram, the short field and the 3-byte datagram. The bad
  // Message-Authenticator is reported by its own line.
  EXPECT_EQ(CountDebug("Invalid length for Radius accounting or access-request packet"), 3u);
  EXPECT_EQ(CountDebug("Invalid Message-Authenticator for Radius packet"), 1u);
  EXPECT_EQ(StatsWord(RadiusAuthRequests).load(), 0u);
}

TEST_F(RadiusAccessTest, UnsignedRequestsAreRefusedWhileSecretsAreChecked) {
  // Uses the settings from SetUp, under which a request without a Message-Authenticator, or with
  // one made from another secret, is dropped. The access handler counts these in
  // RadiusAcctBadSecret.
  Pools("[RadiusNASIP-127.0.0.1]\r\nAddressPool1=10.47.0.1\r\n");
  StatsWord(RadiusAcctBadSecret).store(0);
  Packet p(kRadiusAccessRequest, 40);
  p.Attr(kRadiusAttrCallingStationId, "4917001");
  EXPECT_TRUE(Exchange(p.bytes()).empty());  // sent as it is, unsigned
  EXPECT_EQ(CountDebug("Missing Message-Authenticator for Radius access-request packet"), 1u);
  EXPECT_EQ(StatsWord(RadiusAcctBadSecret).load(), 1u);
  EXPECT_EQ(StatsWord(RadiusAuthRequests).load(), 0u);
  SubscriberInfo info;
  EXPECT_EQ(RadiusCopySubscriber(Addr("10.47.0.1"), info), 0);  // no address handed out

  Packet wrong_secret(kRadiusAccessRequest, 41);
  wrong_secret.Attr(kRadiusAttrCallingStationId, "4917001").SignMessageAuthenticator("not-the-secret");
  // Exchange(Packet) sees a Message-Authenticator already present and sends the wrongly signed
  // packet unchanged.
  EXPECT_TRUE(Exchange(wrong_secret).empty());
  EXPECT_EQ(StatsWord(RadiusAcctBadSecret).load(), 2u);

  // Legacy access servers: with the check off an unsigned request is served,
  // and the answer is signed all the same.
  RadiusSettings r = *GetRadiusSettings();
  r.RadiusSecretValidate = 0;
  PublishRadiusSettings(r);
  // The same unsigned bytes are sent again. They are now accepted, and the single pool address
  // goes to this request.
  const std::vector<uint8_t> answer = Exchange(p.bytes());
  ASSERT_GE(answer.size(), kAnswerMin);
  EXPECT_EQ(answer[0], kRadiusAccessAccept);
  EXPECT_TRUE(radius_test::MessageAuthenticatorFirstOk(answer, p.data() + 4, kSecret));
  EXPECT_TRUE(radius_test::ResponseAuthenticatorOk(answer, p.data() + 4, kSecret));
  EXPECT_EQ(RadiusCopySubscriber(Addr("10.47.0.1"), info), 1);
  // No check runs with validation off, so the bad-secret counter stays at 2.
  EXPECT_EQ(StatsWord(RadiusAcctBadSecret).load(), 2u);
}

TEST_F(RadiusAccessTest, ReceivedDumpMasksThePassword) {
  Packet p(kRadiusAccessRequest, 33);
  p.Attr(kRadiusAttrUserName, "gina").Attr(kRadiusAttrUserPassword, std::string(16, 'Q'));
  Exchange(p);
  const std::string log = Read("WAPDEBUG.LOG");
  EXPECT_EQ(log.find("51 51 51"), std::string::npos);  // 'Q' as hex
  EXPECT_EQ(log.find("QQQ"), std::string::npos);
  // A fixed hex sequence in place of the password shows that the attribute is still dumped, only
  // masked.
  EXPECT_NE(log.find("02 12 2A 2A 2A 2A"), std::string::npos);
  EXPECT_NE(log.find("gina"), std::string::npos);
}

}  // namespace

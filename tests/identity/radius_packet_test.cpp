/*
 * Tests the RADIUS packet helpers: length-field checks, the attribute walk, extraction of text,
 * address, integer and byte values, response-authenticator signing, HMAC-MD5,
 * Message-Authenticator checking, and the masked copy of a packet made for logging. Hex and HexOf
 * convert between hex text and bytes for the known-answer vectors. radius_test::Packet builds
 * request bytes from a code, attributes and raw tails so that edge cases can be placed at exact
 * byte offsets.
 */
#include "gateway/identity/radius_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/identity/radius_test_util.h"

namespace {

// Reads two hex digits per byte, e.g. "0f40" gives {0x0f, 0x40}; an odd trailing digit is ignored.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes two lowercase digits per byte, high nibble first, e.g. 0xD1 gives "d1".
std::string HexOf(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The length field is the big-endian value of bytes 2 and 3. It is returned only when it is at
// least the 20-byte header and no more than the received bytes, and 0 otherwise. Received bytes
// beyond the field are tolerated.
TEST(RadiusPacketTest, LengthFieldMustFitWhatWasReceived) {
  struct Case {
    const char* name;
    size_t received;
    uint32_t field;
    uint32_t expected;
  } cases[] = {
      {"shorter than a header", 19, 19, 0},
      {"field below the header", 24, 19, 0},
      {"field zero", 24, 0, 0},
      {"field beyond the datagram", 28, 30, 0},
      {"exact", 28, 28, 28},
      {"trailing bytes ignored", 40, 28, 28},
      {"header only", 20, 20, 20},
  };
  for (const Case& c : cases) {
    // The vector always has at least four bytes so that writing the length field stays in range.
    std::vector<uint8_t> d(c.received < 4 ? 4 : c.received, 0);
    d[2] = static_cast<uint8_t>(c.field >> 8);
    d[3] = static_cast<uint8_t>(c.field);
    EXPECT_EQ(RadiusPacketLength(d.data(), c.received), c.expected) << c.name;
  }
  EXPECT_EQ(RadiusPacketLength(nullptr, 100), 0u);
}

// Each attribute is a type byte and a length byte that counts those two bytes, so the value length
// is the length byte minus 2 (e.g. "\x1f\x04" "12" gives a value of 2). A length byte of 0 or 1, a
// length running past the packet length, or a lone trailing byte ends the walk.
TEST(RadiusPacketTest, AttributeWalkStopsAtMalformedOrOverrunningAttributes) {
  using Seen = std::vector<std::pair<int, int>>;  // type, value length
  struct Case {
    const char* name;
    std::string attributes;  // raw bytes after the header
    int length_cut;          // bytes of the attributes covered by the length field; -1 all
    Seen expected;
  } cases[] = {
      {"none", "", -1, {}},
      {"two", std::string("\x01\x03" "a" "\x1f\x04" "12", 7), -1, {{1, 1}, {31, 2}}},
      {"empty value", std::string("\x01\x02", 2), -1, {{1, 0}}},
      {"length byte 0 ends", std::string("\x01\x03" "a" "\x02\x00" "\x01\x03" "b", 8), -1, {{1, 1}}},
      {"length byte 1 ends", std::string("\x01\x03" "a" "\x02\x01" "\x01\x03" "b", 8), -1, {{1, 1}}},
      {"overrun ends", std::string("\x01\x03" "a" "\x1f\x09" "12", 7), -1, {{1, 1}}},
      {"single trailing byte", std::string("\x01\x03" "a" "\x08", 4), -1, {{1, 1}}},
      {"bytes past the length field unseen", std::string("\x01\x03" "a" "\x1f\x04" "12", 7), 3, {{1, 1}}},
  };
  for (const Case& c : cases) {
    radius_test::Packet p(4, 1);
    p.Raw(c.attributes);
    // length_cut shortens the length handed to the walk, so attributes that are present in memory
    // but lie beyond the length field are never reported.
    const size_t length = c.length_cut < 0 ? p.size() : kRadiusHeaderSize + static_cast<size_t>(c.length_cut);
    Seen seen;
    RadiusWalkAttributes(p.data(), length, [&](const RadiusAttribute& a) {
      seen.emplace_back(a.type, a.length);
      // Every reported value must end inside the length given to the walk.
      ASSERT_LE(a.value + a.length, p.data() + length) << c.name;
    });
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

// Copying stops at the first byte below 32 or at 127 (NUL, tab, CR and DEL all stop it), while
// bytes above 127 are kept. The result is cut to size minus 1 and NUL-terminated, so a size of 5
// gives "0123" and a size of 1 gives "".
TEST(RadiusPacketTest, TextValuesEndAtControlBytesAndFitTheirBuffer) {
  struct Case {
    std::string value;
    size_t size;
    const char* expected;
  } cases[] = {
      {"4917012345", 50, "4917012345"},
      {std::string("49170\r\nX-MSISDN: 1", 18), 50, "49170"},
      {std::string("abc\0def", 7), 50, "abc"},
      {"abc\x7f" "def", 50, "abc"},
      {"\tlead", 50, ""},
      {"0123456789", 5, "0123"},
      {"x", 1, ""},
      {"caf\xc3\xa9", 50, "caf\xc3\xa9"},  // bytes above 127 are text
  };
  for (const Case& c : cases) {
    char out[64];
    // Prefilling the buffer with 'Z' makes the checks fail unless the function writes its own
    // terminator.
    memset(out, 'Z', sizeof out);
    RadiusAttrString(c.value.size(), reinterpret_cast<const uint8_t*>(c.value.data()), out, c.size);
    EXPECT_STREQ(out, c.expected) << c.value;
  }
}

TEST(RadiusPacketTest, AddressIntegerBytesAndDigits) {
  const uint8_t four[] = {10, 1, 2, 3};
  char out[16] = "junk";
  RadiusAttrAddress(4, four, out, sizeof out);
  EXPECT_STREQ(out, "10.1.2.3");
  RadiusAttrAddress(3, four, out, sizeof out);
  EXPECT_STREQ(out, "");
  char small[15] = "junk";
  RadiusAttrAddress(4, four, small, sizeof small);
  EXPECT_STREQ(small, "");

  // Integers are read big-endian: 0x000007D1 gives 2001, one byte 0xD1 gives 209, and a length of
  // 0 gives 0. Bytes copies the smaller of length and buffer size, here 3.
  const uint8_t num[] = {0x00, 0x00, 0x07, 0xD1};
  EXPECT_EQ(RadiusAttrInteger(0, num), 0u);
  EXPECT_EQ(RadiusAttrInteger(4, num), 2001u);
  EXPECT_EQ(RadiusAttrInteger(1, num + 3), 0xD1u);

  uint8_t bytes[3] = {};
  EXPECT_EQ(RadiusAttrBytes(4, num, bytes, sizeof bytes), 3u);
  EXPECT_EQ(bytes[2], 0x07);

  EXPECT_EQ(IsAllDigits("4917012345"), 1);
  EXPECT_EQ(IsAllDigits("49170a"), 0);
  EXPECT_EQ(IsAllDigits("+49"), 0);
}

// The Access-Accept example of RFC 2865 section 7.1 (secret "xyzzy5461").
TEST(RadiusPacketTest, ResponseAuthenticatorMatchesTheRfcExample) {
  const std::vector<uint8_t> request_auth = Hex("0f403f9473978057bd83d5cb98f4227a");
  // Bytes 4 to 19 start as zeros and are overwritten by the signing call; the check reads exactly
  // those 16 bytes back.
  std::vector<uint8_t> answer = Hex("02000026" "00000000000000000000000000000000" "0606000000010f06000000000e06c0a80103");
  RadiusSetResponseAuthenticator(answer.data(), answer.size(), request_auth.data(), "xyzzy5461");
  EXPECT_EQ(HexOf(answer.data() + 4, 16), "86fe220e7624ba2a1005f6bf9b55e0b2");
}

// RFC 2202 test cases 1, 2 and 6 (a key longer than a block).
TEST(RadiusPacketTest, HmacMD5MatchesRfcVectors) {
  struct Case {
    std::string key;
    std::string data;
    const char* digest;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    RadiusHmacMD5(c.key, reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size(), out);
    EXPECT_EQ(HexOf(out, 16), c.digest) << c.data;
  }
}

// A request carrying a Message-Authenticator signed with secret; for an
// Accounting-Request the authenticator bytes count as zero while signing.
std::vector<uint8_t> WithMessageAuthenticator(uint8_t code, const std::string& secret) {
  radius_test::Packet p(code, 9);
  // The Message-Authenticator is added last, so its 16 value bytes are the packet's final 16
  // bytes, which the memcpy below fills with the MAC.
  p.Attr(kRadiusAttrUserName, "nas-user").Attr(kRadiusAttrMessageAuthenticator, std::string(16, '\0'));
  std::vector<uint8_t> bytes = p.bytes();
  std::vector<uint8_t> signing = bytes;
  // The signing copy keeps the MAC field zeroed in every case, and for accounting it also zeroes
  // the request authenticator at bytes 4 to 19.
  if (code == kRadiusAccountingRequest) memset(signing.data() + 4, 0, 16);
  uint8_t mac[16];
  RadiusHmacMD5(secret, signing.data(), signing.size(), mac);
  memcpy(bytes.data() + bytes.size() - 16, mac, 16);
  return bytes;
}

// A good MAC passes, while a wrong secret or one flipped bit fails. Offset 24 is the third byte of
// "nas-user": 20 header bytes, then type and length, then the value at 22. A packet without the
// attribute passes, and a 15-byte value fails.
TEST(RadiusPacketTest, MessageAuthenticatorIsCheckedWhenPresent) {
  for (uint8_t code : {kRadiusStatusServer, kRadiusAccessRequest, kRadiusAccountingRequest}) {
    SCOPED_TRACE(static_cast<int>(code));
    std::vector<uint8_t> good = WithMessageAuthenticator(code, "s3cret");
    EXPECT_EQ(RadiusCheckMessageAuthenticator(good.data(), good.size(), "s3cret"), 1);
    EXPECT_EQ(RadiusCheckMessageAuthenticator(good.data(), good.size(), "other"), 0);
    std::vector<uint8_t> tampered = good;
    tampered[24] ^= 1;  // inside User-Name
    EXPECT_EQ(RadiusCheckMessageAuthenticator(tampered.data(), tampered.size(), "s3cret"), 0);
  }
  radius_test::Packet none(kRadiusStatusServer, 1);
  none.Attr(kRadiusAttrUserName, "x");
  EXPECT_EQ(RadiusCheckMessageAuthenticator(none.data(), none.size(), "s3cret"), 1);
  radius_test::Packet short_mac(kRadiusStatusServer, 1);
  short_mac.Attr(kRadiusAttrMessageAuthenticator, std::string(15, '\0'));
  EXPECT_EQ(RadiusCheckMessageAuthenticator(short_mac.data(), short_mac.size(), "s3cret"), 0);
}

TEST(RadiusPacketTest, LogCopyMasksPasswordValuesOnly) {
  radius_test::Packet p(kRadiusAccessRequest, 1);
  p.Attr(kRadiusAttrUserName, "user").Attr(kRadiusAttrUserPassword, "pppp").Attr(kRadiusAttrChapPassword, "cc");
  std::vector<uint8_t> expected = p.bytes();
  // Offsets in the layout: User-Name takes 20 to 25, User-Password has its type at 26, length at
  // 27 and value "pppp" at 28 to 31, and CHAP-Password has its value "cc" at 34 and 35. Only the
  // value bytes are replaced with the filler.
  for (size_t i : {28u, 29u, 30u, 31u, 34u, 35u}) expected[i] = kRadiusLogMaskFiller;
  EXPECT_EQ(RadiusMaskPasswordsForLog(p.data(), p.size()), expected);

  // A value running past the received bytes is masked up to the end, beyond
  // the length field too; a zero attribute length ends the walk.
  std::vector<uint8_t> cut = p.bytes();
  // Cutting the packet at 30 leaves only bytes 28 and 29 of the password value, and both are
  // masked.
  cut.resize(30);
  std::vector<uint8_t> cut_expected = cut;
  cut_expected[28] = cut_expected[29] = kRadiusLogMaskFiller;
  EXPECT_EQ(RadiusMaskPasswordsForLog(cut.data(), cut.size()), cut_expected);
  radius_test::Packet beyond(kRadiusAccessRequest, 2);
  // The length field claims only the header, yet masking follows the received bytes. The raw
  // password attribute starts at 23 with value "pw" at 25 and 26. The next attribute has length 0,
  // so the CHAP-like bytes after it are left unmasked.
  beyond.Attr(kRadiusAttrUserName, "u").SetLengthField(20).Raw(std::string("\x02\x04pw\x00\x00\x02\x03x", 9));
  std::vector<uint8_t> beyond_expected = beyond.bytes();
  beyond_expected[25] = beyond_expected[26] = kRadiusLogMaskFiller;
  EXPECT_EQ(RadiusMaskPasswordsForLog(beyond.data(), beyond.size()), beyond_expected);

  // The private query carries text, not attributes.
  std::vector<uint8_t> query = {254, 1, 0, 30};
  query.resize(30, 2);
  EXPECT_EQ(RadiusMaskPasswordsForLog(query.data(), query.size()), query);
}

}  // namespace

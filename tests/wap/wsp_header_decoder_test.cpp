// WSP header decoder: the integer readers, each header kind the decoder
// extracts, the application-header mode with its drops, the Content-type
// value with its parameters, the output caps, and hostile blocks (lengths,
// texts and uintvars that run past the end, table codes without a row,
// control bytes). Every input sits in a heap block of exactly its size, so an
// over-read shows under AddressSanitizer.
#include "gateway/wap/wsp_header_decoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "gateway/core/base64.h"
#include "tests/core/core_test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes of a text with its NUL.
Bytes T(const std::string& text) {
  // Each call appends a single 0 byte after the text's bytes, so T("") yields one byte and T("ua")
  // yields three.
  Bytes b(text.begin(), text.end());
  b.push_back(0);
  return b;
}

// Value-length of n bytes.
Bytes VL(size_t n) {
  // Lengths 0 to 30 fit in one octet; anything longer is written as the octet 31 followed by a
  // uintvar of n.
  if (n <= 30) return {static_cast<uint8_t>(n)};
  Bytes b{31};
  Bytes groups;
  do {
    // Builds the uintvar from the low group upward, prepending each group, and sets the
    // continuation bit on all but the last one. For n = 128: the first pass inserts 0x00, the
    // second inserts 0x81, and VL returns {0x1F, 0x81, 0x00}.
    groups.insert(groups.begin(), static_cast<uint8_t>((n & 0x7F) | (groups.empty() ? 0 : 0x80)));
    n >>= 7;
  } while (n);
  b.insert(b.end(), groups.begin(), groups.end());
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A heap copy of exactly bytes.size() bytes (at least one allocated byte).
class Block {
 public:
  // One byte is allocated even for an empty input, so begin() points into a real allocation while
  // end() still equals begin() and nothing may be read.
  explicit Block(const Bytes& bytes) : size_(bytes.size()), data_(std::make_unique<uint8_t[]>(size_ ? size_ : 1)) {
    if (size_) std::memcpy(data_.get(), bytes.data(), size_);
  }
  const uint8_t* begin() const { return data_.get(); }
  const uint8_t* end() const { return data_.get() + size_; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> data_;
};

// The output is prefilled with 'Z', so a decoder that forgets its terminating NUL leaves strnlen
// equal to out_size and the first expectation fails. The second expectation requires the returned
// char to be the output's first byte, which makes it 0 whenever nothing was written.
std::string Decode(const Bytes& bytes, uint8_t code, size_t out_size = kWSPHeaderOutSize) {
  Block block(bytes);
  auto out = std::make_unique<char[]>(out_size);
  std::memset(out.get(), 'Z', out_size);
  const char first = WSPDecodeHeaders(block.begin(), block.end(), code, out.get(), out_size);
  const size_t n = strnlen(out.get(), out_size);
  EXPECT_LT(n, out_size) << "output not terminated inside its size";
  EXPECT_EQ(first, out[0]);
  return std::string(out.get(), n);
}

struct ContentTypeResult {
  std::string text;
  size_t consumed;
};

ContentTypeResult DecodeType(const Bytes& bytes, size_t out_size = kWSPContentTypeOutSize) {
  Block block(bytes);
  auto out = std::make_unique<char[]>(out_size);
  // The returned pointer is where the decoder stopped. It must lie within the block, and its
  // offset is reported as the number of bytes consumed.
  const uint8_t* after = WSPDecodeContentType(block.begin(), block.end(), out.get(), out_size);
  EXPECT_GE(after, block.begin());
  EXPECT_LE(after, block.end());
  return {std::string(out.get(), strnlen(out.get(), out_size)), static_cast<size_t>(after - block.begin())};
}

struct DecodeCase {
  const char* what;
  Bytes bytes;
  uint8_t code;
  std::string expected;
};

// SCOPED_TRACE adds the case's description to every failure, so a failing row in a table can be
// identified.
void RunCases(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decode(c.bytes, c.code), c.expected);
  }
}

// Runs the body with another time zone than UTC, restored afterwards.
class OtherTimeZone {
 public:
  // TZ is changed before tzset so that any local-time conversion inside the decoder would pick up
  // the new zone. Dates must still come out in GMT.
  explicit OtherTimeZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // The old TZ value is put back if there was one; otherwise TZ is removed. tzset then makes later
  // tests see that zone again.
  ~OtherTimeZone() {
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(WSPHeaderDecoderTest, IntegerReaders) {
  struct Case {
    const char* what;
    // All four readers share this signature. They take the cursor by reference, return 1 when a
    // value was read, and write the result into the third argument.
    int (*reader)(const uint8_t*&, const uint8_t*, uint32_t&);
    Bytes bytes;
    int found;
    uint32_t value;
    size_t consumed;
  };
  // Uintvar worked example: 0x83 0x31 is (3 << 7) | 0x31 = 384 + 49 = 433, and the trailing 0x55
  // is left unread. A short Integer keeps the low 7 bits, so 0xEA gives 0x6A. A Long-integer of
  // five bytes keeps only the last four.
  const Case cases[] = {
      {"uintvar 0", WSPReadUintvar, {0x00}, 1, 0, 1},
      {"uintvar 433", WSPReadUintvar, {0x83, 0x31, 0x55}, 1, 433, 2},
      {"uintvar 2^32-1 in 5 bytes", WSPReadUintvar, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 1, 0xFFFFFFFF, 5},
      {"uintvar beyond 32 bits", WSPReadUintvar, {0x90, 0x80, 0x80, 0x80, 0x00}, 0, 0, 0},
      {"uintvar of 6 bytes", WSPReadUintvar, {0x80, 0x80, 0x80, 0x80, 0x81, 0x00}, 0, 0, 0},
      {"uintvar cut by the end", WSPReadUintvar, {0x83}, 0, 0, 0},
      {"uintvar at the end", WSPReadUintvar, {}, 0, 0, 0},
      {"long 0 of no bytes", WSPReadLongInteger, {0x00}, 1, 0, 1},
      {"long 2026", WSPReadLongInteger, {0x02, 0x07, 0xEA}, 1, 2026, 3},
      {"long, bytes beyond 32 bits shift out", WSPReadLongInteger, {0x05, 1, 2, 3, 4, 5}, 1, 0x02030405, 6},
      {"long cut by the end", WSPReadLongInteger, {0x04, 0x01, 0x02}, 0, 0, 0},
      {"long with a count above 30", WSPReadLongInteger, {0x1F, 0x01}, 0, 0, 0},
      {"integer short", WSPReadInteger, {0xEA}, 1, 0x6A, 1},
      {"integer long", WSPReadInteger, {0x01, 0x80}, 1, 128, 2},
      {"integer cut", WSPReadInteger, {0x02, 0x80}, 0, 0, 0},
      {"value length 3", WSPReadValueLength, {0x03, 1, 2, 3}, 1, 3, 1},
      {"value length 0", WSPReadValueLength, {0x00}, 1, 0, 1},
      {"value length past the end", WSPReadValueLength, {0x03, 1, 2}, 0, 0, 0},
      {"value length by uintvar past the end", WSPReadValueLength, {0x1F, 0x81, 0x00, 1}, 0, 0, 0},
      {"value length with a huge uintvar", WSPReadValueLength, {0x1F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, 0, 0, 0},
      {"not a value length", WSPReadValueLength, {0x20}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Block block(c.bytes);
    const uint8_t* cursor = block.begin();
    uint32_t value = 0;
    EXPECT_EQ(c.reader(cursor, block.end(), value), c.found);
    if (c.found) {
      EXPECT_EQ(value, c.value);
    }
    // Failed reads are expected to leave the cursor where it started, which is why every failing
    // row has a consumed count of 0.
    EXPECT_EQ(static_cast<size_t>(cursor - block.begin()), c.consumed);
  }
  // A long Value-length given by a uintvar.
  Bytes long_value = {0x1F, 0x81, 0x00};
  // The buffer is padded to exactly 3 + 128 bytes so the 128-byte value fits. One byte fewer would
  // make the read fail as running past the end.
  long_value.resize(3 + 128, 'x');
  Block block(long_value);
  const uint8_t* cursor = block.begin();
  uint32_t length = 0;
  EXPECT_EQ(WSPReadValueLength(cursor, block.end(), length), 1);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(cursor, block.begin() + 3);
  EXPECT_EQ(WSPIsValueLength(block.begin(), block.end()), 1);
  // At offset 3 the byte is 'x', which is above 31 and therefore not a Value-length. At end there
  // is no byte left, and that also gives 0.
  EXPECT_EQ(WSPIsValueLength(block.begin() + 3, block.end()), 0);
  EXPECT_EQ(WSPIsValueLength(block.end(), block.end()), 0);
}

TEST(WSPHeaderDecoderTest, WellKnownHeaders) {
  // This two-byte Accept-Language header is reused as a case. Later cases check that headers with
  // the same code are joined with ", ", and that a code with no table row makes the whole header
  // disappear.
  const Bytes en_short = {0x83, 0x99};
  // When a header has no usable value the expected output is an empty string, not a name with
  // nothing after it. Only the first User-Agent is taken, but an empty one is skipped rather than
  // ending the search.
  RunCases({
      {"two Accept codes join", {0x80, 0x88, 0x80, 0x94}, kWSPAccept,
       "Accept: text/vnd.wap.wml, application/vnd.wap.wmlc"},
      {"Accept as text", Cat({{0x80}, T("image/png")}), kWSPAccept, "Accept: image/png"},
      {"Accept text with a Q parameter passes unchanged", Cat({{0x80}, T("text/html;q=0.5")}), kWSPAccept,
       "Accept: text/html;q=0.5"},
      {"Accept general form with a Q-value", {0x80, 0x03, 0x82, 0x80, 0x06}, kWSPAccept, "Accept: text/html"},
      {"Accept general form with a text type", Cat({{0x80, 0x05}, T("a/bc")}), kWSPAccept, ""},
      {"Accept-Charset short", {0x81, 0xEA}, kWSPAcceptCharset, "Accept-charset: utf-8"},
      {"Accept-Charset any", {0x81, 0x80}, kWSPAcceptCharset, "Accept-charset: *"},
      {"Accept-Charset big5 by Long-integer", {0x81, 0x03, 0x02, 0x07, 0xEA}, kWSPAcceptCharset,
       "Accept-charset: big5"},
      {"Accept-Language short", en_short, kWSPAcceptLanguage, "Accept-language: en"},
      {"Accept-Language above 127 by the general form", {0x83, 0x02, 0x01, 0x81}, kWSPAcceptLanguage,
       "Accept-language: na"},
      {"Accept-Language Basque has no row", {0x83, 0x9D}, kWSPAcceptLanguage, ""},
      {"two Accept-Language headers join", {0x83, 0x99, 0x83, 0x96}, kWSPAcceptLanguage,
       "Accept-language: en, de"},
      {"Encoding-Version 1.3", {0xC3, 0x93}, kWSPEncodingVersion, "Encoding-Version: 1.3"},
      {"Encoding-Version 1", {0xC3, 0x9F}, kWSPEncodingVersion, "Encoding-Version: 1"},
      {"Encoding-Version as text", Cat({{0xC3}, T("1.2")}), kWSPEncodingVersion, "Encoding-Version: 1.2"},
      {"only the first User-Agent", Cat({{0xA9}, T("Nokia"), {0xA9}, T("Other")}), kWSPUserAgent,
       "User-Agent: Nokia"},
      {"an empty User-Agent does not end the scan", Cat({{0xA9}, T(""), {0xA9}, T("Nokia")}), kWSPUserAgent,
       "User-Agent: Nokia"},
      {"Referer as Quoted-string", Cat({{0xA4}, T("\"http://a/")}), kWSPReferer, "Referer: http://a/"},
      {"Profile", Cat({{0xB5}, T("http://p/x.rdf")}), kWSPProfile, "Profile: http://p/x.rdf"},
      {"Authorization Basic", Cat({{0x87, 0x0B, 0x80}, T("user"), T("pass")}), kWSPAuthorization,
       "Authorization: Basic dXNlcjpwYXNz"},
      {"Proxy-Authorization Basic", Cat({{0xA1, 0x06, 0x80}, T("a"), T("bc")}), kWSPProxyAuthorization,
       "Proxy-Authorization: Basic YTpiYw=="},
      {"Authorization of another scheme", Cat({{0x87, 0x09}, T("Digest"), {0x41, 0x00}}), kWSPAuthorization, ""},
      {"Authorization without the password's NUL", Cat({{0x87, 0x07, 0x80}, T("user"), {'p'}, {0x00}}),
       kWSPAuthorization, ""},
      {"Range", {0xA3, 0x03, 0x80, 0x00, 0x63}, kWSPRange, "Range: bytes=0-99"},
      {"Range with first above last", {0xA3, 0x03, 0x80, 0x64, 0x63}, kWSPRange, ""},
      {"Range without a last position", {0xA3, 0x02, 0x80, 0x00}, kWSPRange, ""},
      {"Suffix range", {0xA3, 0x02, 0x81, 0x10}, kWSPRange, ""},
      {"Cookie with path and domain",
       Cat({{0xC2, 0x16, 0x81, 0x14}, T("id"), T("42"), T("/"), T("example.com")}), kWSPCookie,
       "Cookie: id=42; $path=/; $domain=example.com"},
      {"two cookies, the second's name not a token",
       Cat({{0xC2, 0x0E, '1', 0x00, 0x05}, T("a"), T("12"), {0x05}, T("(b"), T("1")}), kWSPCookie,
       "Cookie: a=12"},
      {"two Cookie headers join with a semicolon",
       Cat({{0xC2, 0x07, 0x80, 0x05}, T("a"), T("12"), {0xC2, 0x06, 0x80, 0x04}, T("b"), T("3")}), kWSPCookie,
       "Cookie: a=12; b=3"},
      {"a code the decoder does not know", {0x82, 0x83}, 0x82, ""},
  });
}

TEST(WSPHeaderDecoderTest, DatesAreGmtWhateverTheTimeZone) {
  // Under a zone that is not UTC, each date must still print in GMT. The seconds 0x7FFFFFFF = 2^31
  // - 1 are the largest accepted value, and 2^31 gives nothing.
  OtherTimeZone tz("America/New_York");
  RunCases({
      {"If-Modified-Since", {0x97, 0x04, 0x38, 0x30, 0x74, 0x50}, kWSPIfModifiedSince,
       "If-Modified-Since: Mon, 15 Nov 1999 21:00:00 GMT"},
      {"the last second before 2^31", {0x97, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}, kWSPIfModifiedSince,
       "If-Modified-Since: Tue, 19 Jan 2038 03:14:07 GMT"},
      {"2^31 gives nothing", {0x97, 0x04, 0x80, 0x00, 0x00, 0x00}, kWSPIfModifiedSince, ""},
      {"a date as text gives nothing", Cat({{0x97}, T("Mon, 15 Nov 1999")}), kWSPIfModifiedSince, ""},
  });
}

TEST(WSPHeaderDecoderTest, ApplicationHeadersAndTheirDrops) {
  // Only X-Foo and Y-Bar survive. Every other name or value in the block is dropped: the
  // msisdn-like names, length, client IP and transfer headers, a well-known code, a code-valued
  // entry, CR LF inside a value, and names with a space or a DEL byte. The output joins lines with
  // CR LF and has no trailing CR LF.
  const Bytes block = Cat({T("X-Foo"), T("bar"), T("x-msisdn"), T("4912345"), T("X-MSISDN-Extra"), T("1"),
                           T("content-LENGTH"), T("99"), T("X-WAP-Client-IP"), T("10.0.0.1:9201"), T("Host"),
                           T("evil"), T("Transfer-Encoding"), T("chunked"), {0xA9}, T("Nokia"), T("X-Num"),
                           {0x85}, T("X-Evil"), T("a\r\nX-MSISDN: 1"), T("X Bad"), T("1"), T("X-\x7f"), T("1"), T("Y-Bar"), T("baz")});
  EXPECT_EQ(Decode(block, kWSPApplicationHeaders), "X-Foo: bar\r\nY-Bar: baz");
}

class WSPHeaderDecoderLogTest : public CoreEnvTest {};

TEST_F(WSPHeaderDecoderLogTest, ShiftBytesAreLoggedAndSkipped) {
  GatewaySettings s;
  // Debug is switched on so that the shift messages are written to the log this test reads back.
  s.Debug = 1;
  PublishSettings(s);
  // Both the shift sequence 0x7F 0x02 and the single byte 0x01 are taken as code-page shifts. Each
  // is logged and passed over, and the Accept header that follows still decodes.
  const Bytes block = Cat({{0x7F, 0x02, 0x01, 0x80, 0x94}});
  EXPECT_EQ(Decode(block, kWSPAccept), "Accept: application/vnd.wap.wmlc");
  const std::string log = Read("WAPDEBUG.LOG");
  EXPECT_NE(log.find("Debug: Shift header code page 2\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Debug: Shift header code page 1\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Debug:  process accept header - application/vnd.wap.wmlc\r\n"), std::string::npos) << log;
}

TEST(WSPHeaderDecoderTest, OutputIsCutAtItsSize) {
  // An output size of 10 holds "Accept: t" plus its NUL, so the joined Accept line is cut partway
  // through. A size of 1 leaves room for the terminator only.
  EXPECT_EQ(Decode({0x80, 0x88, 0x80, 0x94}, kWSPAccept, 10), "Accept: t");
  EXPECT_EQ(Decode({0x80, 0x88}, kWSPAccept, 1), "");
  // Application headers go in whole lines only, never a cut line or a lone CR.
  const Bytes two = Cat({T("X-A"), T("1"), T("X-B"), T("2")});
  // "X-A: 1\r\nX-B: 2" is 14 characters, so it needs 15 bytes. At 14 only the first line fits. At
  // 6 even "X-A: 1" plus its NUL (7 bytes) does not fit, so the result is empty.
  EXPECT_EQ(Decode(two, kWSPApplicationHeaders, 15), "X-A: 1\r\nX-B: 2");
  EXPECT_EQ(Decode(two, kWSPApplicationHeaders, 14), "X-A: 1");
  EXPECT_EQ(Decode(two, kWSPApplicationHeaders, 6), "");
  // The 500-byte output of Proxy-Authorization holds the longest credentials.
  const std::string user(150, 'u'), password(150, 'p');
  // The credentials here are 1 + 151 + 151 = 303 bytes, so VL writes 0x1F 0x82 0x2F (2 × 128 +
  // 47). Each 150-character part is longer than kWSPCredentialMax, and each is expected to be cut
  // to that length before Base64 encoding.
  const Bytes creds = Cat({{0x80}, T(user), T(password)});
  const Bytes header = Cat({{0xA1}, VL(creds.size()), creds});
  const std::string out = Decode(header, kWSPProxyAuthorization, kWSPProxyAuthorizationOutSize);
  EXPECT_EQ(out, "Proxy-Authorization: Basic " +
                     Base64EncodeText(std::string(kWSPCredentialMax, 'u') + ":" + std::string(kWSPCredentialMax, 'p')));
}

TEST(WSPHeaderDecoderTest, HostileBlocksDecodeToNothing) {
  // Every malformed block must produce an empty result, not partial text. That covers lengths or
  // uintvars that run past the end or exceed 32 bits, missing NULs, codes with no row, and CR, LF
  // or other control bytes inside texts.
  RunCases({
      {"Value-length past the end", {0x81, 0x05, 0x02}, kWSPAcceptCharset, ""},
      {"uintvar length beyond 32 bits", {0x81, 0x1F, 0x9F, 0xFF, 0xFF, 0xFF, 0x7F, 0xEA}, kWSPAcceptCharset, ""},
      {"uintvar length of 6 bytes", {0x81, 0x1F, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, kWSPAcceptCharset, ""},
      {"uintvar length cut", {0x81, 0x1F, 0x81}, kWSPAcceptCharset, ""},
      {"huge length then a good header", {0xA9, 0x1F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0xA9}, kWSPUserAgent, ""},
      {"unterminated User-Agent", {0xA9, 'N', 'o', 'k'}, kWSPUserAgent, ""},
      {"unterminated application name", {'X', '-', 'A'}, kWSPApplicationHeaders, ""},
      {"application value cut", Cat({T("X-A"), {'v', 'a'}}), kWSPApplicationHeaders, ""},
      {"lone shift delimiter", {0x7F}, kWSPAccept, ""},
      {"content type code without a row", {0x80, 0xCC}, kWSPAccept, ""},
      {"charset code without a row", {0x81, 0x81}, kWSPAcceptCharset, ""},
      {"general form code without a row", {0x81, 0x02, 0x01, 0x02}, kWSPAcceptCharset, ""},
      {"general form with an empty value", {0x81, 0x00}, kWSPAcceptCharset, ""},
      {"date cut", {0x97, 0x04, 0x38, 0x30}, kWSPIfModifiedSince, ""},
      {"Range cut", {0xA3, 0x03, 0x80, 0x00}, kWSPRange, ""},
      {"Range with a runaway uintvar", {0xA3, 0x03, 0x80, 0x81, 0x82}, kWSPRange, ""},
      {"credentials cut", {0x87, 0x08, 0x80, 'u', 0x00}, kWSPAuthorization, ""},
      {"cookie longer than its value", Cat({{0xC2, 0x06, 0x80, 0x09}, T("a"), T("1")}), kWSPCookie, ""},
      {"cookie with a huge length", {0xC2, 0x06, 0x80, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}, kWSPCookie, ""},
      {"cookie version text unterminated", {0xC2, 0x02, '1', '2'}, kWSPCookie, ""},
      {"CR LF in a User-Agent", Cat({{0xA9}, T("a\r\nX-MSISDN: 1")}), kWSPUserAgent, ""},
      {"LF in a Referer", Cat({{0xA4}, T("http://a/\nHost: b")}), kWSPReferer, ""},
      {"CR in a cookie value", Cat({{0xC2, 0x09, 0x80, 0x07}, T("a"), T("1\r\nX")}), kWSPCookie, ""},
      {"control byte in an Accept text", Cat({{0x80}, T("a/b\x0b")}), kWSPAccept, ""},
      {"DEL in an Encoding-Version text", Cat({{0xC3}, T("1\x7f")}), kWSPEncodingVersion, ""},
  });
  EXPECT_EQ(Decode({}, kWSPAccept), "");
  char out[4] = "abc";
  // Null pointers for the block count as an empty input. The call returns 0 and still writes a NUL
  // into out[0].
  EXPECT_EQ(WSPDecodeHeaders(nullptr, nullptr, kWSPAccept, out, sizeof out), 0);
  EXPECT_EQ(out[0], '\0');
}

TEST(WSPHeaderDecoderTest, ContentTypes) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string expected;
    size_t consumed;
  };
  // Worked Q-values: 6 gives 0.05 because (6 - 1)/100. 0x33 = 51 gives 0.50. The uintvar 0x83 0x31
  // = 433 gives 0.333 because (433 - 100)/1000. Q 0 writes no quality at all. A failed type falls
  // back to application/octet-stream, and the consumed count shows where the decoder stopped.
  const Case cases[] = {
      {"short code", {0x94, 0x00}, "application/vnd.wap.wmlc", 1},
      {"general form with charset", {0x03, 0x94, 0x81, 0xEA, 0xA9}, "application/vnd.wap.wmlc; charset=utf-8", 4},
      {"code without a row", {0xFF}, "application/octet-stream", 1},
      {"text", Cat({T("application/x-foo"), {0x85}}), "application/x-foo", 18},
      {"text type in the general form", Cat({{0x0F}, T("image/x-y"), {0x85}, T("a.b")}),
       "image/x-y; name=a.b", 16},
      {"Q 6", {0x03, 0x83, 0x80, 0x06}, "text/plain; Q=0.05", 4},
      {"Q 51", {0x03, 0x83, 0x80, 0x33}, "text/plain; Q=0.50", 4},
      {"Q 433", {0x04, 0x83, 0x80, 0x83, 0x31}, "text/plain; Q=0.333", 5},
      {"Q 0 gives no quality", {0x03, 0x83, 0x80, 0x00}, "text/plain", 4},
      {"multipart with type and start",
       Cat({{0x0D, 0xB3, 0x89, 0xA7, 0x8A}, T("<a@b>"), {0x8C}, T("x")}),
       "application/vnd.wap.multipart.related; type=application/xml; start=<a@b>; comment=x", 14},
      {"level, padding, size, secure, SEC, max-age",
       {0x0F, 0x88, 0x82, 0x93, 0x88, 0x85, 0x96, 0x02, 0x01, 0x00, 0x90, 0x00, 0x91, 0x81, 0x8E, 0x8A},
       "text/vnd.wap.wml; version=1.3; padding=5; size=256; secure; SEC=USERPIN; max-age=10", 16},
      {"creation date",
       {0x07, 0x82, 0x93, 0x04, 0x38, 0x30, 0x74, 0x50},
       "text/html; creation-date=Mon, 15 Nov 1999 21:00:00 GMT", 8},
      {"a date parameter as text is read as the next code", Cat({{0x06, 0x82, 0x93}, T("\x85" "ab")}),
       "text/html; name=ab", 7},
      {"a text parameter name ends the list", Cat({{0x0C, 0x82}, T("boundary"), {0x81, 0xEA}}), "text/html", 13},
      {"unassigned 0x84 ends the list", {0x04, 0x82, 0x84, 0x81, 0xEA}, "text/html", 5},
      {"differences skipped", Cat({{0x08, 0x82, 0x87}, T("abc"), {0x81, 0xEA}}), "text/html; charset=utf-8", 9},
      // Hostile values.
      {"empty input", {}, "application/octet-stream", 0},
      {"general form cut", {0x03, 0x94}, "application/octet-stream", 2},
      {"huge uintvar length", {0x1F, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x94}, "application/octet-stream", 7},
      {"text without NUL", {'t', 'e', 'x', 't'}, "application/octet-stream", 4},
      {"parameter text without NUL", {0x04, 0x82, 0x85, 'a', 'b', 0x81, 0xEA}, "text/html", 5},
      {"type code without a row in the general form", {0x02, 0xFF, 0x81, 0xEA}, "application/octet-stream", 3},
      {"parameter value cut by the value's end", {0x02, 0x82, 0x88, 0x02, 0x01, 0x00}, "text/html", 3},
      {"Q with a runaway uintvar", {0x03, 0x82, 0x80, 0x81}, "text/html", 4},
      {"charset code without a row", {0x03, 0x82, 0x81, 0x81}, "text/html", 4},
      {"control bytes in a text type", T("text/html\r\nX-A: b"), "application/octet-stream", 18},
      {"control bytes in a parameter", Cat({{0x09, 0x82, 0x85}, T("a\r\nb"), {0x81, 0xEA}}),
       "text/html; charset=utf-8", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ContentTypeResult r = DecodeType(c.bytes);
    EXPECT_EQ(r.text, c.expected);
    EXPECT_EQ(r.consumed, c.consumed);
  }
  // A 12-byte output holds "application" plus its NUL, so the type is cut before the slash and the
  // parameters.
  EXPECT_EQ(DecodeType({0x03, 0x94, 0x81, 0xEA}, 12).text, "application");
  // The block is 2 + 601 = 603 bytes, so VL uses the uintvar form. The name is expected to be cut
  // so that "; name=" (7 characters), the n's and a NUL together fill kWSPParameterWorkArea.
  const Bytes long_name = Cat({{0x82, 0x85}, T(std::string(600, 'n'))});
  EXPECT_EQ(DecodeType(Cat({VL(long_name.size()), long_name})).text,
            "text/html; name=" + std::string(kWSPParameterWorkArea - 1 - 7, 'n'));
}

TEST(WSPHeaderDecoderTest, SkipHeaderStaysInsideTheBlock) {
  const Bytes block = Cat({{0xA9}, T("ua"), {0x81, 0x03, 0x02, 0x07, 0xEA}, {0x80, 0x94}, T("X-A"), T("1")});
  Block b(block);
  std::vector<size_t> starts;
  // Each step must land on the next header's first byte. For this block the steps are: 0xA9 with
  // "ua\0" (4 bytes), the charset header with a 3-byte value (5 bytes), the two-byte Accept, and
  // then the application header, which ends the block at 17.
  for (const uint8_t* p = b.begin(); p < b.end(); p = WSPSkipHeader(p, b.end()))
    starts.push_back(static_cast<size_t>(p - b.begin()));
  EXPECT_EQ(starts, (std::vector<size_t>{0, 4, 9, 11}));
  Block cut(Bytes{0x81, 0x1F, 0x85});
  // The 0x1F length is followed by a uintvar cut off by the end of the block. The skip then stops
  // at end rather than moving beyond it.
  EXPECT_EQ(WSPSkipHeader(cut.begin(), cut.end()), cut.end());
  Block name_only(Bytes{'X', '-'});
  EXPECT_EQ(WSPSkipFieldName(name_only.begin(), name_only.end()), name_only.end());
}

TEST(WSPHeaderDecoderTest, TokenCharacters) {
  EXPECT_TRUE(WSPIsTokenChar('a'));
  EXPECT_TRUE(WSPIsTokenChar('7'));
  EXPECT_TRUE(WSPIsTokenChar('!'));
  EXPECT_TRUE(WSPIsTokenChar(0x7F));
  EXPECT_TRUE(WSPIsTokenChar(0xC4));
  // HTTP separators, space and tab are rejected, as is NUL. Bytes 0x7F and above are accepted, as
  // the checks above show.
  for (uint8_t c : std::string("()<>@,;:\\\"/[]?={} \t"))
    EXPECT_FALSE(WSPIsTokenChar(c)) << int(c);
  EXPECT_FALSE(WSPIsTokenChar(0));
}

}  // namespace

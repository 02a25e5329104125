// WSP header encoder and status mapping: the integer writers, each header
// line the encoder turns into WSP form (and the ones it drops), Set-Cookie by
// encoding level and setting, the Content-type value with its parameters, the
// status table, and round trips through the decoder for every header the
// encoder writes, the gateway's own Date line included.
#include "gateway/wap/wsp_header_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "gateway/core/http_util.h"
#include "gateway/core/settings.h"
#include "gateway/wap/wsp_header_decoder.h"
#include "gateway/wap/wsp_status.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each call appends a single 0 byte after the text's bytes.
Bytes T(const std::string& text) {
  Bytes b(text.begin(), text.end());
  b.push_back(0);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The default level is 1. Cases below show that some headers take a different code or form
// depending on the level.
Bytes Encode(const std::string& headers, int level = 1) {
  Bytes out;
  WSPEncodeHeaders(headers.data(), headers.size(), out, level);
  return out;
}

Bytes EncodeType(const std::string& type) {
  Bytes out;
  WSPEncodeContentType(type, out);
  return out;
}

// The output vector starts zeroed and is not checked for termination. The string is read up to the
// first NUL.
std::string Decode(const Bytes& bytes, uint8_t code) {
  std::vector<char> out(kWSPHeaderOutSize);
  WSPDecodeHeaders(bytes.data(), bytes.data() + bytes.size(), code, out.data(), out.size());
  return out.data();
}

// Restores the default settings after a test that changes them.
class SettingsGuard {
 public:
  // The settings are published for the lifetime of the guard. On destruction the defaults are
  // published, not whatever was in effect before.
  explicit SettingsGuard(const GatewaySettings& s) { PublishSettings(s); }
  ~SettingsGuard() { PublishSettings(GatewaySettings{}); }
};

class OtherTimeZone {
 public:
  // The destructor removes TZ altogether, whatever TZ held before the object was created.
  explicit OtherTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  ~OtherTimeZone() {
    unsetenv("TZ");
    tzset();
  }
};

TEST(WSPHeaderEncoderTest, IntegerWriters) {
  struct Case {
    void (*writer)(Bytes&, uint32_t);
    uint32_t value;
    Bytes expected;
  };
  const Case cases[] = {
      {WSPWriteUintvar, 0, {0x00}},
      {WSPWriteUintvar, 127, {0x7F}},
      {WSPWriteUintvar, 433, {0x83, 0x31}},
      {WSPWriteUintvar, 0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
      {WSPWriteLongInteger, 0, {0x01, 0x00}},
      {WSPWriteLongInteger, 256, {0x02, 0x01, 0x00}},
      {WSPWriteLongInteger, 0xFFFFFFFF, {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
      {WSPWriteInteger, 0, {0x80}},
      {WSPWriteInteger, 127, {0xFF}},
      {WSPWriteInteger, 128, {0x01, 0x80}},
      {WSPWriteValueLength, 30, {0x1E}},
      {WSPWriteValueLength, 31, {0x1F, 0x1F}},
      {WSPWriteValueLength, 300, {0x1F, 0x82, 0x2C}},
  };
  // Each writer runs on a vector that already holds 0xEE, so the expectation proves it appends and
  // leaves earlier bytes alone. Worked: 300 is 0x1F then the uintvar 0x82 0x2C (2 × 128 + 44). 31
  // no longer fits the one-byte form, so it becomes 0x1F 0x1F. The Long-integer 256 is two bytes,
  // 0x01 0x00, after the count 0x02.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Bytes out{0xEE};
    c.writer(out, c.value);
    EXPECT_EQ(out, Cat({{0xEE}, c.expected}));
  }
  // Every uintvar and Integer-value reads back.
  for (uint32_t v : {0u, 1u, 127u, 128u, 16383u, 16384u, 2097151u, 2097152u, 268435455u, 268435456u, 0xFFFFFFFFu}) {
    Bytes out;
    WSPWriteUintvar(out, v);
    WSPWriteInteger(out, v);
    const uint8_t* p = out.data();
    uint32_t a = 0, b = 0;
    ASSERT_EQ(WSPReadUintvar(p, out.data() + out.size(), a), 1);
    ASSERT_EQ(WSPReadInteger(p, out.data() + out.size(), b), 1);
    EXPECT_EQ(a, v);
    EXPECT_EQ(b, v);
    EXPECT_EQ(p, out.data() + out.size());
  }
}

TEST(WSPHeaderEncoderTest, HeaderLines) {
  struct Case {
    std::string line;
    int level;
    Bytes expected;
  };
  // A 40-byte realm plus its NUL and the 0x80 scheme byte makes 42 bytes, which is too long for a
  // one-byte length, so 0x1F 0x2A is written.
  const std::string realm40(40, 'r');
  // Max-age 300 becomes a Long-integer 0x01 0x2C inside a 4-byte value. Content-Range writes the
  // first position and the entity length as uintvars (1000 = 0x87 0x68), with 0x80 for '*'; the
  // last position is not written. Lines the encoder cannot express, or deliberately leaves out,
  // produce no bytes.
  const Case cases[] = {
      {"Cache-Control: private, max-age=60", 1, {0x88, 0x87}},
      {"Cache-Control: max-age=0", 1, {0x88, 0x02, 0x82, 0x80}},
      {"Cache-Control: max-age=300", 1, {0x88, 0x04, 0x82, 0x02, 0x01, 0x2C}},
      {"cache-control: NO-CACHE", 1, {0x88, 0x80}},
      {"Cache-Control: s-maxage= 7", 1, {0x88, 0x02, 0x8B, 0x87}},
      {"Cache-Control: must-revalidate", 1, {0x88, 0x89}},
      {"Cache-Control: proxy-revalidate", 1, {}},
      {"Pragma: no-cache", 1, {0x9F, 0x80}},
      {"Pragma: foo", 1, {}},
      {"Accept-Ranges: bytes", 1, {0x84, 0x81}},
      {"Accept-Ranges: none", 1, {}},
      {"Content-Range: bytes 0-99/1000", 1, {0x90, 0x03, 0x00, 0x87, 0x68}},
      {"Content-Range: bytes 0-99/1000", 3, {0xBE, 0x03, 0x00, 0x87, 0x68}},
      {"Content-Range: bytes 0-99/*", 1, {0x90, 0x02, 0x00, 0x80}},
      {"Content-Range: bytes */1000", 1, {}},
      {"Content-Range: bytes 0-99", 1, {}},
      {"Content-Range: bytes 0-\x01" "99/1000", 1, {}},
      {"Content-Range: items 0-99/1000", 1, {}},
      {"WWW-Authenticate: Basic realm=\"Hello\"", 1, Cat({{0xAD, 0x07, 0x80}, T("Hello")})},
      {"Proxy-Authenticate: basic REALM='Hello'", 1, Cat({{0xA0, 0x07, 0x80}, T("Hello")})},
      {"WWW-Authenticate: Basic " + realm40, 1, Cat({{0xAD, 0x1F, 0x2A, 0x80}, T(realm40)})},
      {"WWW-Authenticate: Basic realm=\"" + std::string(300, 'x') + "\"", 1,
       Cat({{0xAD, 0x1F, 0x81, 0x7B, 0x80}, T(std::string(kWSPRealmMax, 'x'))})},
      {"WWW-Authenticate: Digest realm=\"Hello\", nonce=\"1\"", 1, {}},
      {"Date: Mon, 15 Nov 1999 21:00:00 GMT", 1, {0x92, 0x04, 0x38, 0x30, 0x74, 0x50}},
      {"Expires: Mon, 15 Nov 1999 21:00:00 GMT", 1, {0x94, 0x04, 0x38, 0x30, 0x74, 0x50}},
      {"Last-Modified: Monday, 15-Nov-99 21:00:00 GMT", 1, {0x9D, 0x04, 0x38, 0x30, 0x74, 0x50}},
      {"If-Modified-Since: Tue, 19 Jan 2038 03:14:07 GMT", 1, {0x97, 0x04, 0x7F, 0xFF, 0xFF, 0xFF}},
      {"Expires: Tue, 19 Jan 2038 03:14:08 GMT", 1, {}},
      {"Content-Base: http://a/", 1, Cat({{0x8A}, T("http://a/")})},
      {"ETag: \"x1\"", 1, Cat({{0x93}, T("\"x1\"")})},
      {"Referer: http://r/", 1, Cat({{0xA4}, T("http://r/")})},
      {"Location:   http://l/", 1, Cat({{0x9C}, T("http://l/")})},
      {"X-Foo: bar", 1, Cat({T("X-Foo"), T("bar")})},
      // A text whose first byte is above 127 is quoted, or the phone reads it as a code.
      {"X-Name: \xC3\xA9t\xC3\xA9", 1, Cat({T("X-Name"), {0x7F}, T("\xC3\xA9t\xC3\xA9")})},
      {"Location: \xE2\x82\xAC/x", 1, Cat({{0x9C, 0x7F}, T("\xE2\x82\xAC/x")})},
      {"WWW-Authenticate: Basic realm=\"\xC3\x85s\"", 1, Cat({{0xAD, 0x06, 0x80, 0x7F}, T("\xC3\x85s")})},
      {"x-lower:bar", 1, Cat({T("x-lower"), T("bar")})},
      {"J-Thing: 1", 1, Cat({T("J-Thing"), T("1")})},
      {"A-Thing: 2", 1, Cat({T("A-Thing"), T("2")})},
      {"X-NoColon", 1, {}},
      {"Server: Apache", 1, {}},
      {"Content-Type: text/html", 1, {}},
      {"Content-Length: 10", 1, {}},
      {"Connection: close", 1, {}},
      {"Set-Cookie: id=42; path=/; secure", 3,
       Cat({{0xC1, 0x0C, 0x9F}, T("id"), T("42"), {0x8F}, T("/"), {0x90, 0x00}})},
      {"Set-Cookie: id=42; path=/; secure", 2, Cat({T("Set-Cookie"), T("id=42; path=/; secure")})},
  };
  // CR LF is appended to each case's line, so the line is a complete header line.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " level " + std::to_string(c.level));
    EXPECT_EQ(Encode(c.line + "\r\n", c.level), c.expected);
  }
}

TEST(WSPHeaderEncoderTest, DateIsGmtWhateverTheTimeZone) {
  OtherTimeZone tz("Asia/Tokyo");
  // The Tokyo zone is set so that any local-time parsing would shift the seconds. The bytes must
  // match the UTC case exactly.
  EXPECT_EQ(Encode("Date: Mon, 15 Nov 1999 21:00:00 GMT\r\n"), (Bytes{0x92, 0x04, 0x38, 0x30, 0x74, 0x50}));
}

TEST(WSPHeaderEncoderTest, SetCookieItems) {
  struct Case {
    std::string value;
    Bytes expected;
  };
  // First case, length 0x17 = 23: the bytes 0x9F, "a\0", "1\0", 0x8D, ".example.com\0", 0x8E and
  // 0x02 0x0E 0x10 (3600) add up to 23. The expires, version and comment items are dropped, as is
  // the path that comes before the first cookie.
  const Case cases[] = {
      // Reserved items before the first cookie and empty names are passed over.
      {"path=/x; ; =v; a=1; Domain=.example.com; Max-Age=3600; expires=Thu, 01 Jan 2030 00:00:00 GMT; "
       "$Version=1; comment=c",
       Cat({{0xC1, 0x17, 0x9F}, T("a"), T("1"), {0x8D}, T(".example.com"), {0x8E, 0x02, 0x0E, 0x10}})},
      // Two cookies in one value, each with its own attributes.
      {"a=1;;; $Path=/a; b=\"x;y\"; secure",
       Cat({{0xC1, 0x09, 0x9F}, T("a"), T("1"), {0x8F}, T("/a"), {0xC1, 0x09, 0x9F}, T("b"), T("x;y"), {0x90, 0x00}})},
      // A value too long for a one-byte Value-length.
      {"long=" + std::string(40, 'v'),
       Cat({{0xC1, 0x1F, 0x2F, 0x9F}, T("long"), T(std::string(40, 'v'))})},
      // Texts above 127 at their start are quoted.
      {"n=\xC3\xA9; path=\xC3\xA9",
       Cat({{0xC1, 0x0C, 0x9F}, T("n"), {0x7F}, T("\xC3\xA9"), {0x8F, 0x7F}, T("\xC3\xA9")})},
      // Only reserved items: no cookie at all.
      {"path=/; secure", {}},
      // HttpOnly and SameSite are attributes that reach the phone as nothing.
      {"sid=7; HttpOnly; SameSite=Strict", Cat({{0xC1, 0x07, 0x9F}, T("sid"), T("7")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Encode("Set-Cookie: " + c.value + "\r\n", 3), c.expected);
  }
  // Names and values are cut at their limits.
  const Bytes cut = Encode("Set-Cookie: " + std::string(300, 'n') + "=" + std::string(1100, 'v') + "\r\n", 4);
  EXPECT_EQ(cut, Cat({{0xC1, 0x1F, 0x89, 0x7B, 0x9F}, T(std::string(kWSPCookieNameMax, 'n')),
                      T(std::string(kWSPCookieValueMax, 'v'))}));
}

TEST(WSPHeaderEncoderTest, SetCookieIsDroppedWhenCookiesStayAtTheGateway) {
  GatewaySettings s;
  s.DisableCookiesToDevice = 1;
  // With DisableCookiesToDevice set, Set-Cookie is dropped at every level, including level 1,
  // where it would otherwise go out as text. Other headers in the same text are still encoded.
  SettingsGuard guard(s);
  EXPECT_EQ(Encode("Set-Cookie: id=42; path=/\r\n", 3), Bytes{});
  EXPECT_EQ(Encode("Set-Cookie: id=42; path=/\r\n", 1), Bytes{});
  EXPECT_EQ(Encode("Set-Cookie: id=42\r\nX-A: 1\r\n", 3), Cat({T("X-A"), T("1")}));
}

TEST(WSPHeaderEncoderTest, LineSplitting) {
  // LF-only lines, blank lines, leading blanks, a bare CR and a NUL that ends the text.
  const std::string text = std::string("  Pragma: no-cache\n\n\tX-A: 1\rX-B: 2\r\nAccept-Ranges: bytes") + '\0' +
                           "Pragma: no-cache\r\n";
  EXPECT_EQ(Encode(text), Cat({{0x9F, 0x80}, T("X-A"), T("1"), {0x84, 0x81}}));
  // The length ends the text too.
  const std::string two = "Pragma: no-cache\r\nAccept-Ranges: bytes\r\n";
  Bytes out;
  WSPEncodeHeaders(two.data(), 18, out, 1);
  EXPECT_EQ(out, (Bytes{0x9F, 0x80}));
  out.clear();
  // A null text with a nonzero length must append nothing.
  WSPEncodeHeaders(nullptr, 10, out, 1);
  EXPECT_TRUE(out.empty());
}

TEST(WSPHeaderEncoderTest, ContentTypes) {
  struct Case {
    std::string text;
    Bytes expected;
  };
  // 0x1A = 26 is 22 bytes of type text, then 0x81 and the Long-integer 0x02 0x07 0xEA. An unknown
  // charset becomes 0xFFFFFFFF. A charset of "*" or "" drops the parameter, leaving the one-byte
  // type. In the multipart/mixed case, 0x13 = 19 counts only the boundary and name parameters, so
  // foo and filename are not written.
  const Case cases[] = {
      {"text/html; charset=utf-8", {0x03, 0x82, 0x81, 0xEA}},
      {"text/html", {0x82}},
      {"TEXT/HTML  ", {0x82}},
      {"", {0x80}},
      {"application/vnd.wap.mms-message", T("application/vnd.wap.mms-message")},
      {"application/x-unknown; charset=big5", Cat({{0x1A}, T("application/x-unknown"), {0x81, 0x02, 0x07, 0xEA}})},
      {"text/plain; charset=x-klingon", {0x07, 0x83, 0x81, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"text/plain; charset=*", {0x83}},
      {"text/plain; charset=\"\"", {0x83}},
      {"multipart/related; type=\"application/xml\"; start=\"<a>\"",
       Cat({{0x14}, T("multipart/related"), {0x89, 0xA7}})},
      {"multipart/mixed; boundary=abc; foo=1; name='n m'; filename=f", 
       Cat({{0x13, 0x8C}, T("boundary"), T("abc"), {0x85}, T("n m")})},
      {"multipart/mixed; foo=1; start=s; type=application/vnd.wap.mms-message",
       Cat({{0x1F, 0x25, 0x8C, 0x8A}, T("s"), {0x89}, T("application/vnd.wap.mms-message")})},
      {"text/html; charset=" + std::string(300, 'c'), {0x07, 0x82, 0x81, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"application/x-y; name=\"\xC3\xA9\"", Cat({{0x15}, T("application/x-y"), {0x85, 0x7F}, T("\xC3\xA9")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(EncodeType(c.text), c.expected);
  }
}

TEST(WSPHeaderEncoderTest, StatusMapping) {
  const std::pair<uint32_t, uint8_t> cases[] = {
      {100, 0x10}, {101, 0x11}, {200, 0x20}, {206, 0x26}, {304, 0x34}, {306, 0x36}, {307, 0x37}, {404, 0x44},
      {410, 0x4A}, {417, 0x51}, {500, 0x60}, {505, 0x65}, {299, 0x20}, {600, 0x20}, {0, 0x20},   {308, 0x20},
  };
  // Codes with no row (299, 600, 0, 308) all map to 0x20.
  for (const auto& [http, wsp] : cases) EXPECT_EQ(WSPStatusFromHttp(http), wsp) << http;
  size_t rows = 0;
  // Each class starts at its own base (server errors at 0x60) plus the rest.
  const uint8_t base[6] = {0, 0x10, 0x20, 0x30, 0x40, 0x60};
  // The table ends at the row whose http is 0. Each row's code must be its class base plus the
  // remainder: 410 gives 0x40 + 10 = 0x4A, and 505 gives 0x60 + 5 = 0x65.
  for (const WSPStatusRow* r = WSPStatusTable; r->http != 0; ++r, ++rows)
    EXPECT_EQ(r->wsp, base[r->http / 100] + r->http % 100) << r->http;
  EXPECT_EQ(rows, 41u);
}

// Walks an encoded block header by header: each header's first byte and its
// bytes, which must add up to the whole block.
std::vector<Bytes> SplitHeaders(const Bytes& block) {
  std::vector<Bytes> headers;
  const uint8_t* end = block.data() + block.size();
  // The loop ends only if WSPSkipHeader moves forward on every call and never goes past end. Each
  // slice runs from one header's first byte to the next header's first byte.
  for (const uint8_t* p = block.data(); p < end;) {
    const uint8_t* next = WSPSkipHeader(p, end);
    headers.emplace_back(p, next);
    p = next;
  }
  return headers;
}

TEST(WSPHeaderEncoderTest, EveryEncodedHeaderDecodesBack) {
  const std::string response =
      "WWW-Authenticate: Basic realm=\"Members only\"\r\n"
      "Proxy-Authenticate: Basic realm=\"" + std::string(60, 'p') + "\"\r\n"
      "Date: Mon, 15 Nov 1999 21:00:00 GMT\r\n"
      "Expires: Tue, 16 Nov 1999 08:30:05 GMT\r\n"
      "If-Modified-Since: Sun, 01 Jan 2006 00:00:00 GMT\r\n"
      "Cache-Control: max-age=300\r\n"
      "Pragma: no-cache\r\n"
      "Content-Base: http://base/\r\n"
      "Last-Modified: Fri, 31 Dec 1999 23:59:59 GMT\r\n"
      "ETag: \"abc\"\r\n"
      "Referer: http://ref/\r\n"
      "Location: http://loc/x?y=1\r\n"
      "Content-Range: bytes 500-999/123456\r\n"
      "Accept-Ranges: bytes\r\n"
      "Set-Cookie: sid=" + std::string(40, 's') + "; path=/p; domain=d.example; max-age=200; secure\r\n"
      "X-Foo: bar\r\n"
      "A-Thing: 1 2 3\r\n";
  // Level 4 makes Set-Cookie come out in binary form, and Content-Range takes the code seen at
  // level 3 (0xBE). There are 17 input lines, and every one must yield exactly one header, in the
  // same order.
  const Bytes block = Encode(response, 4);
  const std::vector<Bytes> h = SplitHeaders(block);
  ASSERT_EQ(h.size(), 17u);
  const std::vector<uint8_t> codes = {0xAD, 0xA0, 0x92, 0x94, 0x97, 0x88, 0x9F, 0x8A, 0x9D,
                                      0x93, 0xA4, 0x9C, 0xBE, 0x84, 0xC1, 'X', 'A'};
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(h[i][0], codes[i]) << i;

  // Challenges: Value-length, Basic, realm.
  for (size_t i : {0, 1}) {
    // Each challenge is a Value-length that must end exactly at the slice end, then the 0x80
    // scheme byte, then the realm text.
    const uint8_t* p = h[i].data() + 1;
    const uint8_t* end = h[i].data() + h[i].size();
    uint32_t length = 0;
    ASSERT_EQ(WSPReadValueLength(p, end, length), 1);
    EXPECT_EQ(p + length, end);
    EXPECT_EQ(*p, 0x80);
    EXPECT_EQ(WSPDecodeTextValue(p + 1, end), i == 0 ? "Members only" : std::string(60, 'p'));
  }
  // Dates read back as the same text.
  const char* dates[] = {"Mon, 15 Nov 1999 21:00:00 GMT", "Tue, 16 Nov 1999 08:30:05 GMT",
                         "Sun, 01 Jan 2006 00:00:00 GMT", "Fri, 31 Dec 1999 23:59:59 GMT"};
  const size_t date_at[] = {2, 3, 4, 8};
  for (size_t k = 0; k < 4; ++k) {
    const Bytes& d = h[date_at[k]];
    const uint8_t* p = d.data() + 1;
    // WSPDecodeDate advances p, which must end at the slice end, so each date is a single
    // Long-integer of the Value-length size.
    EXPECT_EQ(WSPDecodeDate(p, d.data() + d.size()), dates[k]);
    EXPECT_EQ(p, d.data() + d.size());
  }
  // Cache-Control max-age 300.
  {
    const uint8_t* p = h[5].data() + 1;
    const uint8_t* end = h[5].data() + h[5].size();
    uint32_t length = 0, seconds = 0;
    ASSERT_EQ(WSPReadValueLength(p, end, length), 1);
    // Max-age is written in the general form: a Value-length, 0x82, and an Integer for the
    // seconds.
    EXPECT_EQ(*p++, 0x82);
    ASSERT_EQ(WSPReadInteger(p, end, seconds), 1);
    EXPECT_EQ(seconds, 300u);
  }
  EXPECT_EQ(h[6], (Bytes{0x9F, 0x80}));
  // Text fields.
  EXPECT_EQ(WSPDecodeTextValue(h[7].data() + 1, h[7].data() + h[7].size()), "http://base/");
  // The encoder kept the ETag's quotes in its text, so decoding drops only the first one.
  EXPECT_EQ(WSPDecodeTextValue(h[9].data() + 1, h[9].data() + h[9].size()), "abc\"");  // a leading '"' is the quote mark
  EXPECT_EQ(WSPDecodeTextValue(h[11].data() + 1, h[11].data() + h[11].size()), "http://loc/x?y=1");
  // Content-Range: first position and entity length.
  {
    const uint8_t* p = h[12].data() + 1;
    const uint8_t* end = h[12].data() + h[12].size();
    uint32_t length = 0, first = 0, entity = 0;
    ASSERT_EQ(WSPReadValueLength(p, end, length), 1);
    // The last position, 999, is not in the encoding, so after the first position and the entity
    // length the cursor must be at the end.
    ASSERT_EQ(WSPReadUintvar(p, end, first), 1);
    ASSERT_EQ(WSPReadUintvar(p, end, entity), 1);
    EXPECT_EQ(first, 500u);
    EXPECT_EQ(entity, 123456u);
    EXPECT_EQ(p, end);
  }
  EXPECT_EQ(h[13], (Bytes{0x84, 0x81}));
  // Set-Cookie: version, name, value, then path, domain, max-age and secure.
  {
    const uint8_t* p = h[14].data() + 1;
    const uint8_t* end = h[14].data() + h[14].size();
    uint32_t length = 0, max_age = 0;
    ASSERT_EQ(WSPReadValueLength(p, end, length), 1);
    EXPECT_EQ(p + length, end);
    EXPECT_EQ(*p++, 0x9F);
    const Bytes rest(p, end);
    // The fixed part is compared byte for byte: name, value, path, domain and the max-age code.
    // Max-age 200 follows as an Integer (0x01 0xC8), and the expectation checks that 0x90 0x00 for
    // secure comes right after it.
    Bytes expected = Cat({T("sid"), T(std::string(40, 's')), {0x8F}, T("/p"), {0x8D}, T("d.example"), {0x8E}});
    ASSERT_GT(rest.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), rest.begin()));
    const uint8_t* q = p + expected.size();
    ASSERT_EQ(WSPReadInteger(q, end, max_age), 1);
    EXPECT_EQ(max_age, 200u);
    EXPECT_EQ(Bytes(q, end), (Bytes{0x90, 0x00}));
  }
  // The headers the decoder itself extracts.
  EXPECT_EQ(Decode(block, kWSPIfModifiedSince), "If-Modified-Since: Sun, 01 Jan 2006 00:00:00 GMT");
  EXPECT_EQ(Decode(block, kWSPReferer), "Referer: http://ref/");
  EXPECT_EQ(Decode(block, kWSPApplicationHeaders), "X-Foo: bar\r\nA-Thing: 1 2 3");
}

TEST(WSPHeaderEncoderTest, TheGatewaysOwnDateEncodesTheCurrentTime) {
  // Auckland is set so that the Date line built from the current time must still encode seconds
  // since the epoch in UTC.
  OtherTimeZone tz("Pacific/Auckland");
  char header[128] = "";
  const time_t before = time(nullptr);
  ASSERT_EQ(AddDateHeader(header, sizeof header), 1);
  const time_t after = time(nullptr);
  const Bytes block = Encode(header);
  // A Date header encodes as 6 bytes: the code, the length 4, and four bytes of seconds.
  ASSERT_EQ(block.size(), 6u);
  ASSERT_EQ(block[0], 0x92);
  const uint8_t* p = block.data() + 1;
  uint32_t seconds = 0;
  ASSERT_EQ(WSPReadLongInteger(p, block.data() + block.size(), seconds), 1);
  // The seconds are bounded by two clock reads taken around the header's creation, so the test
  // works whatever second it runs in.
  EXPECT_GE(static_cast<time_t>(seconds), before);
  EXPECT_LE(static_cast<time_t>(seconds), after);
}

TEST(WSPHeaderEncoderTest, ContentTypesDecodeBack) {
  const std::pair<std::string, std::string> cases[] = {
      {"text/html; charset=utf-8", "text/html; charset=utf-8"},
      {"application/vnd.wap.wmlc", "application/vnd.wap.wmlc"},
      {"application/vnd.wap.mms-message", "application/vnd.wap.mms-message"},
      {"image/x-custom; name=pic.x; charset=iso-8859-1", "image/x-custom; name=pic.x; charset=iso-8859-1"},
      {"application/vnd.wap.multipart.related; type=application/vnd.wap.wmlc; start=<s>; filename=f.bin",
       "application/vnd.wap.multipart.related; type=application/vnd.wap.wmlc; start=<s>; filename=f.bin"},
      {"application/vnd.wap.multipart.related; type=\"text/x-new\"",
       "application/vnd.wap.multipart.related; type=text/x-new"},
      // The untyped boundary parameter has a text name, which ends the decoder's list.
      {"multipart/mixed; charset=utf-8; boundary=xyz", "multipart/mixed; charset=utf-8"},
  };
  for (const auto& [text, decoded] : cases) {
    SCOPED_TRACE(text);
    const Bytes block = EncodeType(text);
    char out[kWSPContentTypeOutSize];
    // The decoder must stop exactly at the end of what the encoder wrote. Quotes around a
    // parameter value are not kept, as the text/x-new case shows.
    const uint8_t* after = WSPDecodeContentType(block.data(), block.data() + block.size(), out, sizeof out);
    EXPECT_EQ(std::string(out), decoded);
    EXPECT_EQ(after, block.data() + block.size());
  }
}

}  // namespace

#include "gateway/wap/wsp_log_mask.h"

#include <initializer_list>
#include <string>

#include "tests/wap/wap_test_env.h"

namespace {

// Bytes built from pieces: numbers are single bytes, strings their
// characters (no NUL unless written).
struct Piece {
  Piece(int b) : bytes{static_cast<uint8_t>(b)} {}
  Piece(const char* s) : bytes(s, s + std::char_traits<char>::length(s)) {}
  Piece(const Bytes& b) : bytes(b) {}
  Bytes bytes;
};

Bytes Cat(std::initializer_list<Piece> pieces) {
  Bytes out;
  for (const Piece& p : pieces) out.insert(out.end(), p.bytes.begin(), p.bytes.end());
  return out;
}

Bytes Stars(size_t n) { return Bytes(n, kWSPLogMaskFiller); }

// WTP Invoke headers: complete (TTR), first segment (no TTR), and with one
// Transport Information Item (CON).
const Bytes kInvoke = {0x0A, 0x00, 0x01, 0x12};
const Bytes kFirstSegment = {0x08, 0x00, 0x02, 0x12};
const Bytes kInvokeWithItem = {0x8A, 0x00, 0x03, 0x12, 0x19, 0x01};

// Basic credentials "ab" / "pw" as a well-known value: length, scheme, texts.
const Bytes kBasic = {0x07, 0x80, 'a', 'b', 0x00, 'p', 'w', 0x00};
// Headers that are no credentials: Accept (short value) and User-Agent (text).
const Bytes kOther = {0x80, 0x94, 0xA9, 'U', 'A', 0x00};

// Connect: version 1.0, a Method MOR capability, the headers.
Bytes Connect(const Bytes& headers, uint8_t headers_length) {
  return Cat({0x01, 0x10, 0x03, headers_length, 0x02, 0x83, 0x01, headers});
}
Bytes Connect(const Bytes& headers) { return Connect(headers, static_cast<uint8_t>(headers.size())); }

// Get of "abc" with headers to the end.
Bytes Get(const Bytes& headers) { return Cat({0x40, 0x03, "abc", headers}); }

struct MaskCase {
  const char* name;
  bool connection_less;
  Bytes datagram;
  Bytes shown;  // what the dump shows
};

TEST(WspLogMaskTest, CredentialValuesAreFilledAndEverythingElseIsKept) {
  const Bytes post_headers = Cat({"text/plain", 0x00, 0xA1, kBasic, kOther});
  const Bytes connect_part = Cat({kInvoke, Connect(Cat({0xA1, kBasic}))});
  const Bytes get_part = Cat({kInvoke, Get(Cat({0x87, kBasic}))});
  const Bytes long_part = Cat({kInvoke, Get(Cat({kOther, Bytes(130, 'x'), 0x00, "v", 0x00, 0x87, kBasic}))});
  const MaskCase cases[] = {
      {"connect with proxy-authorization", false, Cat({kInvoke, Connect(Cat({kOther, 0xA1, kBasic, kOther}))}),
       Cat({kInvoke, Connect(Cat({kOther, 0xA1, Stars(8), kOther}))})},
      {"get with authorization code", false, Cat({kInvoke, Get(Cat({0x87, kBasic, kOther}))}),
       Cat({kInvoke, Get(Cat({0x87, Stars(8), kOther}))})},
      {"get with application headers named so", false,
       Cat({kInvoke, Get(Cat({"authorization", 0x00, "Basic YWI6cHc=", 0x00, "X-Other", 0x00, "v", 0x00,
                              "PROXY-Authorization", 0x00, "Basic YWI6cHc=", 0x00}))}),
       Cat({kInvoke, Get(Cat({"authorization", 0x00, Stars(15), "X-Other", 0x00, "v", 0x00,
                              "PROXY-Authorization", 0x00, Stars(15)}))})},
      {"look-alike names are kept", false,
       Cat({kInvoke, Get(Cat({"Authorization-Info", 0x00, "ab", 0x00, "X-Authorization", 0x00, "ab", 0x00}))}),
       Cat({kInvoke, Get(Cat({"Authorization-Info", 0x00, "ab", 0x00, "X-Authorization", 0x00, "ab", 0x00}))})},
      {"short-integer and text values", false, Cat({kInvoke, Get(Cat({0x87, 0x80, 0xA1, "tok", 0x00, kOther}))}),
       Cat({kInvoke, Get(Cat({0x87, Stars(1), 0xA1, Stars(4), kOther}))})},
      {"code page shifts are stepped over", false, Cat({kInvoke, Get(Cat({0x7F, 0x02, 0x01, 0x87, kBasic}))}),
       Cat({kInvoke, Get(Cat({0x7F, 0x02, 0x01, 0x87, Stars(8)}))})},
      // The body after the HeadersLen bytes is not headers.
      {"post", false,
       Cat({kInvoke, 0x60, 0x03, static_cast<int>(post_headers.size()), "abc", post_headers, 0x87, kBasic}),
       Cat({kInvoke, 0x60, 0x03, static_cast<int>(post_headers.size()), "abc", "text/plain", 0x00, 0xA1, Stars(8),
            kOther, 0x87, kBasic})},
      {"post with a general content type", false,
       Cat({kInvoke, 0x62, 0x01, 0x0D, "/", 0x03, 0x83, 0x81, 0x6A, 0x87, kBasic}),
       Cat({kInvoke, 0x62, 0x01, 0x0D, "/", 0x03, 0x83, 0x81, 0x6A, 0x87, Stars(8)})},
      {"invoke with a transport item", false, Cat({kInvokeWithItem, Get(Cat({0xA1, kBasic}))}),
       Cat({kInvokeWithItem, Get(Cat({0xA1, Stars(8)}))})},
      {"connectionless get", true, Cat({0x07, Get(Cat({kOther, 0x87, kBasic}))}),
       Cat({0x07, Get(Cat({kOther, 0x87, Stars(8)}))})},
      // On the connectionless port byte 0 is the transaction id, not WTP.
      {"connectionless reading of a wtp invoke", true, Cat({kInvoke, Get(Cat({0x87, kBasic}))}),
       Cat({kInvoke, Get(Cat({0x87, kBasic}))})},
      {"concatenation of two parts", false,
       Cat({0x00, static_cast<int>(connect_part.size()), connect_part, 0x80, static_cast<int>(get_part.size()),
            get_part}),
       Cat({0x00, static_cast<int>(connect_part.size()), kInvoke, Connect(Cat({0xA1, Stars(8)})), 0x80,
            static_cast<int>(get_part.size()), kInvoke, Get(Cat({0x87, Stars(8)}))})},
      {"concatenated part with a two-byte length", false,
       Cat({0x00, 0x80, static_cast<int>(long_part.size()), long_part}),
       Cat({0x00, 0x80, static_cast<int>(long_part.size()), kInvoke,
            Get(Cat({kOther, Bytes(130, 'x'), 0x00, "v", 0x00, 0x87, Stars(8)}))})},
      {"concatenation inside a concatenation", false,
       Cat({0x00, static_cast<int>(get_part.size()) + 2, 0x00, static_cast<int>(get_part.size()), get_part}),
       Cat({0x00, static_cast<int>(get_part.size()) + 2, 0x00, static_cast<int>(get_part.size()), kInvoke,
            Get(Cat({0x87, Stars(8)}))})},
      // Parts are read up to the last whole one, as the splitter takes them.
      {"concatenation whose second part runs past the end", false,
       Cat({0x00, static_cast<int>(get_part.size()), get_part, 0x40, get_part}),
       Cat({0x00, static_cast<int>(get_part.size()), kInvoke, Get(Cat({0x87, Stars(8)})), 0x40, get_part})},
      // The first segment of a segmented request: its header block goes on in
      // the next segment, so a value cut by the end is filled up to it.
      {"first segment cut inside a credential", false,
       Cat({kFirstSegment, 0x60, 0x03, 0x40, "abc", 0x83, kOther, 0x87, 0x07, 0x80, 'a', 'b'}),
       Cat({kFirstSegment, 0x60, 0x03, 0x40, "abc", 0x83, kOther, 0x87, Stars(4)})},
      {"connect header block longer than the datagram", false,
       Cat({kInvoke, Connect(Cat({0xA1, kBasic}), 0x30)}), Cat({kInvoke, Connect(Cat({0xA1, Stars(8)}), 0x30)})},
      // A value that its length carries past the header block is filled up
      // to the block's end; what follows the block is not read.
      {"credential crossing the end of the connect headers", false,
       Cat({kInvoke, Connect(Cat({0xA1, kBasic}), 4)}),
       Cat({kInvoke, Connect(Cat({0xA1, Stars(3), Bytes(kBasic.begin() + 3, kBasic.end())}), 4)})},
      {"text name without its nul", false, Cat({kInvoke, Get(Cat({kOther, "Authorization"}))}),
       Cat({kInvoke, Get(Cat({kOther, "Authorization"}))})},
      {"credential code as the last byte", false, Cat({kInvoke, Get(Cat({kOther, 0x87}))}),
       Cat({kInvoke, Get(Cat({kOther, 0x87}))})},
      {"uintvar length past the end", false, Cat({kInvoke, Get(Cat({0x87, 0x1F, 0x8F, 0xFF}))}),
       Cat({kInvoke, Get(Cat({0x87, Stars(3)}))})},
      // Cookies are session secrets: the well-known code and the text name.
      {"cookie values", false,
       Cat({kInvoke, Get(Cat({0xC2, 0x05, 0x01, "s=1", 0x00, kOther, "COOKIE", 0x00, "id=42", 0x00}))}),
       Cat({kInvoke, Get(Cat({0xC2, Stars(6), kOther, "COOKIE", 0x00, Stars(6)}))})},
      {"connect with a cookie", false, Cat({kInvoke, Connect(Cat({0xC2, 0x05, 0x01, "s=1", 0x00, kOther}))}),
       Cat({kInvoke, Connect(Cat({0xC2, Stars(6), kOther}))})},
      // A later segment continues headers or a body where nothing can be
      // recognised: a datagram that is one shows its header only, a
      // concatenated part keeps its length with its data filled.
      {"later segment", false, Cat({0x28, 0x00, 0x01, 0x01, 0x87, kBasic}), Cat({0x28, 0x00, 0x01, 0x01})},
      {"later segment with an item", false, Cat({0xA8, 0x00, 0x01, 0x02, 0x19, 0x02, "Authorization", 0x00}),
       Cat({0xA8, 0x00, 0x01, 0x02, 0x19, 0x02})},
      {"later segment with an item past the end", false, Cat({0xA8, 0x00, 0x01, 0x02, 0x1B, 0x02}),
       Cat({0xA8, 0x00, 0x01, 0x02})},
      {"later segment as a concatenated part", false,
       Cat({0x00, 0x07, 0x2A, 0x00, 0x01, 0x03, "pw", 0x00, 0x01, 0x18}),
       Cat({0x00, 0x07, 0x2A, 0x00, 0x01, 0x03, Stars(3), 0x01, 0x18})},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WSPMaskCredentialsForLog(c.datagram.data(), c.datagram.size(), c.connection_less), c.shown);
  }
}

// Datagrams whose WSP request cannot be found are shown as they came.
TEST(WspLogMaskTest, UnreadableDatagramsAreShownUnchanged) {
  const Bytes credential = Cat({0x87, kBasic});
  const Bytes cases[] = {
      {},
      {0x00},
      {0x0A},
      Cat({kInvoke}),
      Cat({0x18, 0x00, 0x01, credential}),                       // Ack
      Cat({0x8A, 0x00, 0x01, 0x12, 0x1C, 0x01, 0x87}),           // transport item past the end
      Cat({kInvoke, 0x40, 0x10, "abc", credential}),             // URI past the end
      Cat({kInvoke, 0x40, 0x8F, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),  // uintvar of six bytes
      Cat({kInvoke, 0x60, 0x03}),                                // Post without HeadersLen
      Cat({kInvoke, 0x60, 0x01, 0x0A, "/", 0x40, credential}),  // content type length past the block
      Cat({kInvoke, 0x01, 0x10, 0x20, 0x02, credential}),        // capabilities past the end
      Cat({kInvoke, 0x01}),                                      // Connect without version
      Cat({kInvoke, 0x05, credential}),                          // Disconnect
      Cat({0x00, 0x85}),                                         // two-byte part length cut
      Cat({0x00, 0x00, 0x00}),                                   // empty parts
  };
  for (const Bytes& datagram : cases) {
    SCOPED_TRACE(testing::PrintToString(datagram));
    EXPECT_EQ(WSPMaskCredentialsForLog(datagram.data(), datagram.size(), false), datagram);
  }
  const Bytes lone_tid = {0x07};
  EXPECT_EQ(WSPMaskCredentialsForLog(lone_tid.data(), lone_tid.size(), true), lone_tid);
}

class WspLogMaskDispatchTest : public WapTest {};

// The debug log's dump of a received Connect shows the filler where the
// phone's Proxy-Authorization credentials were, in hex and in text.
TEST_F(WspLogMaskDispatchTest, ConnectDumpHoldsNoCredentials) {
  // User "phone-user01" at bytes 11..22, password "s3cr3tpw" at bytes
  // 24..31: the second half of the dump's second line.
  const Bytes value = Cat({0x16, 0x80, "phone-user01", 0x00, "s3cr3tpw", 0x00});
  const Bytes datagram = Cat({kInvoke, 0x01, 0x10, 0x00, static_cast<int>(value.size()) + 1, 0xA1, value});
  Dispatch(datagram);
  ASSERT_EQ(Recorder::Get().Calls().size(), 1u);
  const std::string log = DebugLog();
  EXPECT_NE(log.find("2A 2A 2A 2A 2A 2A 2A 2A"), std::string::npos) << log;
  for (const char* secret : {"73 33 63 72 33 74 70 77", "s3cr3tpw", "-user01", "70 68 6F 6E 65"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  // The handler still gets the credentials.
  EXPECT_EQ(Recorder::Get().Calls()[0].wsp, Bytes(datagram.begin() + 4, datagram.end()));
}

// The dump of a request's second segment, which carries an Authorization
// header, shows the segment's header and nothing of the header it carries.
TEST_F(WspLogMaskDispatchTest, LaterSegmentDumpHoldsNothingOfItsData) {
  const Bytes value = Cat({0x16, 0x80, "phone-user01", 0x00, "s3cr3tpw", 0x00});
  Dispatch(Cat({0x2A, 0x00, 0x05, 0x01, 0x87, value}));  // Segmented Invoke, TTR, sequence number 1
  const std::string log = DebugLog();
  EXPECT_NE(log.find(std::to_string(4 + 1 + value.size()) + " bytes received from"), std::string::npos) << log;
  EXPECT_NE(log.find("2A 00 05 01 "), std::string::npos) << log;
  for (const char* secret : {"87 16", "s3cr3tpw", "-user01", "70 68 6F 6E 65", "73 33 63 72"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

}  // namespace

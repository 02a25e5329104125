// WSP Reply of a method: the Reply PDU for compiled and raw bodies (decks,
// WMLScript, content types, Content-Length rules, http-equiv headers), Head, redirect cards in
// each mode, the Accept check with its error texts and statuses, both size
// limits, the error card, the access-log line, and the helpers (the n-th
// header line, WML escaping, the redirect block). Responses come from the
// stand-in fetch of the method fixture.
#include <cstring>

#include "gateway/compilers/wml/wml_compile.h"
#include "gateway/wap/wsp_header_encoder.h"
#include "gateway/wap/wsp_reply.h"
#include "tests/wap/wsp_method_test.h"

namespace {

// The deck is 55 bytes long, which is why the CompiledDeck response below declares Content-Length:
// 55 and gets no Content-Length back, the body being under the 8,000-byte mark.
constexpr char kDeck[] = "<?xml version=\"1.0\"?><wml><card><p>Hi</p></card></wml>";
// The deck compiled for WML 1.1: header, empty string table, wml, card, p
// with content, "Hi", and the three ENDs.
const Bytes kDeckCompiled = {0x01, 0x04, 0x6A, 0x00, 0x7F, 0x67, 0x60, 0x03, 'H', 'i', 0x00, 0x01, 0x01, 0x01};

// Builds a raw HTTP/1.1 response: status line, header lines that each already end in CRLF, the
// blank line, then the body.
std::string Http(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n" + body;
}

// Each Answer call swaps the answer the fixture's fetch gives, so one test can serve several
// responses in a row on the same session.
class WspReplyTest : public WspMethodTest {
 protected:
  // type is the WSP method byte passed to GetPdu: 0x40 for Get and 0x42 for the Head requests
  // below. connection_less picks the datagram path, whose reply has a 1-byte WTP part instead of
  // 3.
  ParsedReply Answer(const std::string& response, const std::string& uri = "http://h/p", uint8_t type = 0x40,
                     bool connection_less = false) {
    MethodStubs::Get().answer = Respond(response);
    return ServeReply(GetPdu(uri, {}, type), connection_less);
  }
};

TEST_F(WspReplyTest, CompiledDeck) {
  const ParsedReply reply =
      Answer(Http("200 OK", "Content-Type: text/vnd.wap.wml; charset=utf-8\r\nContent-Length: 55\r\n", kDeck));
  ASSERT_TRUE(reply.ok);
  // The reply's WTP part comes from the Invoke that Serve builds with TID 1 and 0x12 as its first
  // WSP byte.
  EXPECT_EQ(reply.wtp, (Bytes{0x12, 0x80, 0x01}));
  EXPECT_EQ(reply.status, 0x20);
  EXPECT_EQ(reply.content_type, (Bytes{0x03, 0x94, 0x81, 0xEA}));
  EXPECT_EQ(reply.headers, Bytes{});  // nothing the encoder keeps, no Content-Length up to 8,000 bytes
  EXPECT_EQ(reply.body, kDeckCompiled);
  // Both log lines must appear, showing that the deck went through the compiler rather than
  // leaving as raw text.
  const std::string log = DebugLog();
  EXPECT_NE(log.find("wmlCompile pre-process"), std::string::npos);
  EXPECT_NE(log.find("wmlCompile post-process"), std::string::npos);
}

// A WMLScript source leaves as byte code, with the strings of the phone's
// charset; one that does not compile leaves an empty body.
TEST_F(WspReplyTest, CompiledScript) {
  const std::string script = "extern function f() {}";
  // The script has no Content-Length, and the reply gets no header block for it either.
  ParsedReply reply = Answer(Http("200 OK", "Content-Type: text/vnd.wap.wmlscript\r\n", script));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.content_type, (Bytes{0x03, 0x95, 0x81, 0xEA}));
  EXPECT_EQ(reply.headers, Bytes{});
  EXPECT_EQ(reply.body, (Bytes{0x01, 0x0C, 0x00, 0x6A, 0x00, 0x01, 0x01, 0x00, 0x01, 0x66, 0x00, 0x00, 0x01, 0x3B}));
  const std::string log = DebugLog();
  // The four strings overlap, so each one is checked on its own. The message names the one that is
  // missing.
  for (const char* line : {"wmlsCompile pre-process", "Debug:  wmlsCompile pre-process",
                           "Debug:  wmlsCompile post-process", "wmlsCompile post-process"})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // The type is matched without regard to case and its charset parameter is ignored, so this
  // mixed-case type still selects the script compiler. A failed compile keeps the script content
  // type but sends an empty body.
  reply = Answer(Http("200 OK", "Content-Type: Text/VND.WAP.WMLScript; charset=utf-8\r\n", "function f( {"));
  EXPECT_EQ(reply.content_type, (Bytes{0x03, 0x95, 0x81, 0xEA}));
  EXPECT_TRUE(reply.body.empty());
  EXPECT_NE(DebugLog().find("wmlsCompile failed: syntax error"), std::string::npos);

  // With UTF-8 no longer assumed, only the charset byte of the content type and the matching byte
  // in the compiled header change. The code itself is the same 14 bytes.
  Change([](GatewaySettings& s) { s.AssumeBrowserUtf8Support = 0; });
  reply = Answer(Http("200 OK", "Content-Type: text/vnd.wap.wmlscript\r\n", script));
  EXPECT_EQ(reply.content_type, (Bytes{0x03, 0x95, 0x81, 0x84}));
  EXPECT_EQ(reply.body, (Bytes{0x01, 0x0C, 0x00, 0x04, 0x00, 0x01, 0x01, 0x00, 0x01, 0x66, 0x00, 0x00, 0x01, 0x3B}));
}

TEST_F(WspReplyTest, DeckWithHttpEquivForAPhoneWithoutUtf8) {
  // Turning off AssumeBrowserUtf8Support changes the charset byte in the content type, as in the
  // script case above.
  Change([](GatewaySettings& s) { s.AssumeBrowserUtf8Support = 0; });
  const std::string deck =
      "<wml><head><meta http-equiv=\"Cache-Control\" content=\"no-cache\"/></head><card><p>x</p></card></wml>";
  const ParsedReply reply = Answer(Http("200 OK", "Content-Type: text/vnd.wap.wml\r\n", deck));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.content_type, (Bytes{0x03, 0x94, 0x81, 0x84}));
  // The meta http-equiv in the deck's head becomes a reply header, even though the HTTP response
  // had none.
  EXPECT_EQ(reply.headers, (Bytes{0x88, 0x80}));  // Cache-Control: no-cache, from the deck
  EXPECT_FALSE(reply.body.empty());
}

TEST_F(WspReplyTest, RawBodiesAndContentLength) {
  const std::string image(10000, 'g');
  // A 10,000-byte body is past the 8,000-byte mark, so the server's Content-Length is passed on.
  ParsedReply reply = Answer(Http("200 OK", "Content-Type: image/gif\r\nContent-Length: 10000\r\n", image));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.content_type, Bytes{0x9D});
  // 0x8D is followed by a 2-byte long-integer, and 0x27 0x10 is 10,000.
  EXPECT_TRUE(Contains(reply.headers, {0x8D, 0x02, 0x27, 0x10}));
  EXPECT_EQ(reply.body, Bytes(image.begin(), image.end()));

  // With no Content-Type at all, the reply still carries a content-type byte. The zero
  // Content-Length is sent as a short integer, 0x80.
  reply = Answer(Http("404 Not Found", "Content-length: 0\r\n", ""));
  EXPECT_EQ(reply.status, 0x44);
  EXPECT_EQ(reply.content_type, Bytes{0x80});  // no type: */*
  EXPECT_EQ(reply.headers, (Bytes{0x8D, 0x80}));
  EXPECT_TRUE(reply.body.empty());

  // The ETag header leaves no trace that the test relies on. Only the type with its charset and
  // the body are checked.
  reply = Answer(Http("200 OK", "Content-Type: text/plain; charset=iso-8859-1\r\nETag: \"x\"\r\n", "hello"));
  EXPECT_EQ(reply.content_type, (Bytes{0x03, 0x83, 0x81, 0x84}));
  EXPECT_EQ(reply.body, (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

TEST_F(WspReplyTest, CompiledLengthIsTheLengthSent) {
  // A deck of more than 8,000 bytes gets a Content-Length: that of the
  // compiled body, which is what the phone receives.
  const std::string deck = "<wml><card><p>" + std::string(9000, 'a') + "</p></card></wml>";
  const ParsedReply reply = Answer(Http("200 OK", "Content-Type: text/vnd.wap.wml\r\n", deck));
  ASSERT_TRUE(reply.ok);
  Bytes expected{0x8D};
  // The expected header is built with the same integer writer, using the body size that was
  // actually received, so the check does not depend on how the compiler shrinks the deck.
  WSPWriteInteger(expected, static_cast<uint32_t>(reply.body.size()));
  EXPECT_EQ(reply.headers, expected);
  EXPECT_LT(reply.body.size(), deck.size());
}

TEST_F(WspReplyTest, HeadGetsTheServersLengthAndNoRedirectCard) {
  // A Head with the server's Content-Length of 12,345 (0x30 0x39) keeps that length even though
  // the body is empty.
  ParsedReply reply = Answer(Http("200 OK", "Content-Type: image/gif\r\nContent-Length: 12345\r\n", ""), "http://h/",
                             0x42);
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(Contains(reply.headers, {0x8D, 0x02, 0x30, 0x39}));
  EXPECT_TRUE(reply.body.empty());
  // For a Head, a 302 keeps its redirect status and no card is generated, so the body stays empty.
  reply = Answer(Http("302 Found", "Location: http://elsewhere/\r\n", ""), "http://h/", 0x42);
  EXPECT_EQ(reply.status, 0x32);
  EXPECT_TRUE(reply.body.empty());
}

TEST_F(WspReplyTest, RedirectCards) {
  // The query holds both & and $, so the test can see the escaping that the generated card
  // applies.
  const std::string location = "http://new.example/a?a=1&b=$x";
  ParsedReply reply = Answer(Http("302 Found", "Location: " + location + "\r\n", ""));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 0x32);
  // The Location header is sent as a text string with its terminating zero, so MText builds
  // exactly the bytes expected.
  const Bytes location_header = MCat({{0x9C}, MText(location)});
  EXPECT_TRUE(Contains(reply.headers, location_header));
  EXPECT_EQ(reply.content_type, (Bytes{0x03, 0x94, 0x81, 0xEA}));
  EXPECT_TRUE(Contains(reply.body, {'n', 'e', 'w', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'}));
  // In the card's source, & becomes &amp; and $ is doubled, as WSPEscapeWmlText does.
  EXPECT_NE(DebugLog().find("a=1&amp;b=$$x"), std::string::npos);

  // With UseWMLForRedirect the phone gets a 200 with the card and no Location header, instead of
  // the redirect status.
  Change([](GatewaySettings& s) { s.UseWMLForRedirect = 1; });
  reply = Answer(Http("301 Moved", "Location: " + location + "\r\n", ""));
  EXPECT_EQ(reply.status, 0x20);
  EXPECT_FALSE(Contains(reply.headers, location_header));
  EXPECT_FALSE(reply.body.empty());
}

TEST_F(WspReplyTest, AcceptCheckWithAllTypesOff) {
  // Without AcceptAllMimeTypes, a type not on the Accept line is refused. Error statuses also get
  // an error card, and the error-log text depends on the HTTP status.
  Change([](GatewaySettings& s) { s.AcceptAllMimeTypes = 0; });
  struct Case {
    const char* status;
    const char* text;  // in the error log; null: no error
    uint8_t wsp;
  } cases[] = {
      {"200 OK", "Error: Server returned unsupported content type:  application/pdf", 0x20},
      {"404 Not Found", "Error: Web server returned error 404.%0AFile or object not found.%0A", 0x44},
      {"401 Unauthorized", "Error: Web server returned error 401.%0APassword required.%0A", 0x41},
      {"500 Error", "Error: Web server returned error 500.%0A", 0x60},
      {"206 Partial", nullptr, 0x26},
  };
  // ErrorLog reads the one daily file, which keeps growing, so each case only looks for its own
  // text. The 206 case expects no error and checks that the raw body passes.
  for (const Case& c : cases) {
    const ParsedReply reply = Answer(Http(c.status, "Content-Type: application/pdf; x=y\r\n", "%PDF"));
    ASSERT_TRUE(reply.ok) << c.status;
    EXPECT_EQ(reply.status, c.wsp) << c.status;
    if (c.text) {
      EXPECT_EQ(reply.content_type, Bytes{0x94}) << c.status;
      EXPECT_NE(ErrorLog().find(c.text), std::string::npos) << c.text;
    } else {
      EXPECT_EQ(reply.body, (Bytes{'%', 'P', 'D', 'F'}));
    }
  }
  // A type the Accept line covers passes.
  EXPECT_EQ(Answer(Http("200 OK", "Content-Type: image/vnd.wap.wbmp\r\n", "x")).body, Bytes{'x'});
}

TEST_F(WspReplyTest, SizeLimits) {
  // Connectionless: 16,384 bytes, headers included.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\n\r\n";
  // head plus (16385 minus its size) bytes makes a total of exactly 16,385, one byte past the
  // limit. The next call, with 16,384, passes, so the limit itself is still allowed.
  ParsedReply reply = Answer(head + std::string(16385 - head.size(), 'x'), "http://h/", 0x40, true);
  EXPECT_EQ(reply.content_type, Bytes{0x94});
  EXPECT_NE(ErrorLog().find("Content response size exceeds limit"), std::string::npos);
  reply = Answer(head + std::string(16384 - head.size(), 'x'), "http://h/", 0x40, true);
  EXPECT_EQ(reply.content_type, Bytes{0x9D});

  // With ResponseSizeLimits the phone's own size counts; a deck counts compiled.
  Change([](GatewaySettings& s) { s.ResponseSizeLimits = 1; });
  // The phone's own maximum of 1,000 bytes is stored on the session. It only counts once
  // ResponseSizeLimits is on, and it does not apply to the connectionless case above.
  WSPSetMaxMessageSize(session_.get(), 1000);
  reply = Answer(head + std::string(1200, 'x'));
  EXPECT_EQ(reply.content_type, Bytes{0x94});
  // The reported size is the whole raw response, head plus 1,200 bytes, because a GIF is sent
  // uncompiled.
  const std::string expected = "Content response size " + std::to_string(head.size() + 1200) +
                               " bytes exceeds device limit of 1000 bytes";
  EXPECT_NE(ErrorLog().find(expected), std::string::npos);
  // Raw, the deck is well over 1,000 bytes, but it passes with a deck content type, so it is the
  // compiled size that is checked against the limit.
  const std::string deck = "<wml><card><p>" + std::string(500, 'a') + std::string(600, ' ') + "</p></card></wml>";
  reply = Answer(Http("200 OK", "Content-Type: text/vnd.wap.wml\r\n", deck));
  EXPECT_EQ(reply.content_type, (Bytes{0x03, 0x94, 0x81, 0xEA}));
  // A script counts compiled too: blanks and comments cost nothing.
  const std::string script = "extern function f() {" + std::string(1100, ' ') + "}";
  reply = Answer(Http("200 OK", "Content-Type: text/vnd.wap.wmlscript\r\n", script));
  EXPECT_EQ(reply.content_type, (Bytes{0x03, 0x95, 0x81, 0xEA}));
  // 14 bytes is the same size as the compiled empty function in CompiledScript: the 1,100 blanks
  // add nothing.
  EXPECT_EQ(reply.body.size(), 14u);
}

TEST_F(WspReplyTest, ErrorCardAndAccessLog) {
  // The error text holds <, &, a quote and $, so the test shows that it comes back unchanged after
  // escaping and compiling.
  MethodStubs::Get().answer = [](WSPMethodRequest& r) { r.error_text = "Error: <b>&\"$x\""; };
  const ParsedReply reply = ServeReply(GetPdu("http://h/err"));
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.status, 0x20);
  ASSERT_FALSE(reply.headers.empty());
  EXPECT_EQ(reply.content_type, Bytes{0x94});
  // Date (Long-integer of 4 bytes), Expires 1 Jan 1980 12:00, max-age=0, must-revalidate.
  ASSERT_EQ(reply.headers.size(), 18u);
  EXPECT_EQ(Bytes(reply.headers.begin(), reply.headers.begin() + 2), (Bytes{0x92, 0x04}));
  EXPECT_EQ(Bytes(reply.headers.begin() + 6, reply.headers.end()),
            (Bytes{0x94, 0x04, 0x12, 0xCF, 0x4E, 0xC0, 0x88, 0x02, 0x82, 0x80, 0x88, 0x89}));
  // The card compiled, with the text escaped so that it reads back as written.
  const std::string card = WSPErrorCard("Error: <b>&\"$x\"");
  // The buffer is sized generously from the card length. wmlCompile reports the bytes it wrote
  // through length, and the vector is cut to that.
  Bytes compiled(3 * card.size() + 2048);
  uint32_t length = 0;
  wmlCompile(card.c_str(), card.size(), compiled.data(), compiled.size(), &length, 0, 1);
  compiled.resize(length);
  ASSERT_FALSE(compiled.empty());
  EXPECT_EQ(reply.body, compiled);
  EXPECT_TRUE(Contains(reply.body, {'<', 'b', '>', '&', '"', '$', 'x', '"'}));
  EXPECT_NE(ErrorLog().find("Error: <b>&\"$x\""), std::string::npos);
  // The access log records the method and URI in quotes, followed by 0, even though no HTTP
  // response existed.
  EXPECT_NE(AccessLog().find("\"GET http://h/err\" 0 "), std::string::npos);

  // No response and no error text.
  MethodStubs::Get().answer = nullptr;
  ServeReply(GetPdu("http://h/none"));
  // The quote right after "server" shows that the host part is empty when neither a response nor
  // an error text was set.
  EXPECT_NE(ErrorLog().find("Error: Invalid response from server\""), std::string::npos);
  // A response without a status line.
  MethodStubs::Get().answer = [](WSPMethodRequest& r) {
    r.host = "h";
    // Without an HTTP status line, the response is refused and the error names the request's host.
    r.response = "garbage\r\n\r\n";
    r.has_response = true;
  };
  ServeReply(GetPdu("http://h/garbage"));
  EXPECT_NE(ErrorLog().find("Error: Invalid response from server h\""), std::string::npos);
}

TEST(WspReplyHelpers, HttpGetHeaderN) {
  // Header names are matched without regard to case and leading blanks are skipped. The value
  // stops at the control byte (b=2, not b=2\x01z). The Set-Cookie after the blank line is body, so
  // index 3 finds nothing.
  const char* m = "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX: y\r\nset-cookie:   b=2\x01z\r\nSet-Cookie: c=3\r\n\r\n"
                  "Set-Cookie: body=no\r\n";
  char out[16];
  const char* expected[] = {"a=1", "b=2", "c=3", ""};
  for (int i = 0; i < 4; ++i) {
    HttpGetHeaderN(m, i, "Set-Cookie:", out, sizeof out);
    EXPECT_STREQ(out, expected[i]) << i;
  }
  // An output size of 3 holds two characters and the terminator, so a=1 is cut to a=.
  HttpGetHeaderN(m, 0, "Set-Cookie:", out, 3);
  EXPECT_STREQ(out, "a=");
  // Without the blank line that ends the header block, no header is returned, even though one
  // matches.
  HttpGetHeaderN("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\n", 0, "Set-Cookie:", out, sizeof out);
  EXPECT_STREQ(out, "");  // no complete header block
}

TEST(WspReplyHelpers, EscapingAndCards) {
  // & < > and the quote become entities, and $ is doubled.
  EXPECT_EQ(WSPEscapeWmlText("a=1&b=$x<>\""), "a=1&amp;b=$$x&lt;&gt;&quot;");
  const std::string card = WSPErrorCard("Oops & <more>");
  EXPECT_NE(card.find("<do type=\"prev\" label=\"Back\"><prev/></do>\r\nOops &amp; &lt;more&gt;\r\n   </p>\r\n"),
            std::string::npos);
}

class WspRedirectBlockTest : public CoreEnvTest {};

TEST_F(WspRedirectBlockTest, Modes) {
  // A 302 keeps its status in this HTTP/1.0 block, with the reason text Moved, and the Location is
  // left unescaped in the header.
  std::string block = WSPRedirectResponse(302, "http://x/?a=1&b=2");
  ASSERT_EQ(block.rfind("HTTP/1.0 302 Moved\r\nLocation: http://x/?a=1&b=2\r\nDate: ", 0), 0u);
  const size_t deck = block.find("\r\n\r\n");
  ASSERT_NE(deck, std::string::npos);
  // The span runs from Content-Type to the CRLF of the last header line, just before the blank
  // line.
  EXPECT_EQ(block.substr(block.find("Content-Type:"), deck + 2 - block.find("Content-Type:")),
            "Content-Type: text/vnd.wap.wml\r\nExpires: Tue, 01 Jan 1980 12:00 GMT\r\n"
            "Cache-Control: max-age=0\r\nCache-Control: must-revalidate\r\n");
  // In the card the & of the URL is escaped. The card has both an onenterforward and an Ok button
  // that go to it, and an onenterbackward that steps back.
  EXPECT_EQ(block.substr(deck + 4),
            "<?xml version=\"1.0\"?>\r\n"
            "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" \"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
            "<wml>\r\n"
            "<card title=\"Loading...\" onenterforward=\"http://x/?a=1&amp;b=2\">\r\n"
            "   <onevent type=\"onenterbackward\">\r\n"
            "      <prev/>\r\n"
            "   </onevent>\r\n"
            "   <p>\r\n"
            "      <do type=\"accept\" label=\"Ok\">\r\n"
            "         <go href=\"http://x/?a=1&amp;b=2\"/>\r\n"
            "      </do>\r\n"
            "   Loading ...<br/>\r\n"
            "   </p>\r\n"
            "</card>\r\n"
            "</wml>\r\n");

  // A default GatewaySettings with only UseWMLForRedirectOld set is published, replacing all
  // earlier settings.
  GatewaySettings s;
  s.UseWMLForRedirectOld = 1;
  PublishSettings(s);
  // A 400-character target checks that a long URL still appears whole in the timer card.
  const std::string far = "http://x/" + std::string(400, 'a');
  block = WSPRedirectResponse(307, far);
  // In this mode the block is a 200 whose card moves on through a one-unit timer and has no Ok
  // button.
  EXPECT_EQ(block.rfind("HTTP/1.0 200 OK\r\nDate: ", 0), 0u);
  EXPECT_NE(block.find("<card title=\"Loading...\" ontimer=\"" + far + "\">\r\n   <timer value=\"1\"/>\r\n"),
            std::string::npos);
  EXPECT_EQ(block.find("label=\"Ok\""), std::string::npos);
}

}  // namespace

/*
 * Checks wmlCompile byte for byte. Each test compiles a WML deck through the wml_test helpers and
 * compares the hex rendering of the result with an expected string of hex bytes and quoted text
 * built by Wb. Where the output is too large to spell out, the test runs it through wbxml_check
 * instead. As the calls here use it, Compile optionally takes the level, whether the device
 * accepts UTF-8 and the output capacity; DebugLines gathers the compiler's debug messages, which
 * several tests compare and clear.
 */
#include "gateway/compilers/wml/wml_compile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/compilers/wml/wml_test_util.h"

namespace {

using wml_test::Bytes;
using wml_test::Compile;
using wml_test::DebugLines;
using wml_test::Hex;
using wml_test::Wb;

class WmlCompile : public wml_test::WmlTest {};

// The debug lines about elements (7-bit decks also get a line about charsets).
std::vector<std::string> ElementLines() {
  // rfind from position 0 can match only at the start, so this keeps lines that begin with the
  // prefix.
  std::vector<std::string> lines;
  for (const std::string& line : DebugLines())
    if (line.rfind("wmlCompile Debug:", 0) == 0) lines.push_back(line);
  return lines;
}

// The level picks the first two bytes: 2 gives 02 09, 3 and 4 give 03 0A, and 0, 1, 5 and 255 give
// 01 04. The rest is the same for all: the charset byte, an empty table, the root 7F (0x3F with
// the content bit) and its END.
TEST_F(WmlCompile, HeaderByLevel) {
  struct Case {
    uint8_t level;
    const char* head;
  };
  const Case cases[] = {{0, "01 04"}, {1, "01 04"}, {2, "02 09"}, {3, "03 0A"}, {4, "03 0A"}, {5, "01 04"}, {255, "01 04"}};
  for (const Case& c : cases)
    EXPECT_EQ(Hex(Compile("<wml></wml>", c.level)), Hex(Wb(std::string(c.head) + " 6A 00 7F 01"))) << int(c.level);
}

TEST_F(WmlCompile, NoWmlElementGivesNothing) {
  // An upper-case root, a root only inside a comment or CDATA, and no markup at all each count as
  // no wml element.
  for (const char* deck : {"", "hello", "<card/>", "<WML></WML>", "<!-- <wml> --><p/>", "<![CDATA[<wml>]]>"}) {
    // Two NULs follow the deck but only strlen(deck) is passed, so the compiler must stop at the
    // given length. The 0xEE fill and the length of 77 show that nothing is written and the length
    // is set to 0.
    std::string input = std::string(deck) + std::string(2, '\0');
    std::vector<uint8_t> out(64, 0xEE);
    uint32_t length = 77;
    EXPECT_EQ(wmlCompile(input.data(), std::strlen(deck), out.data(), out.size(), &length, 3, 1), 0u) << deck;
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE)) << deck;
  }
}

// Decks and their exact output at level 3 for a device that accepts UTF-8.
TEST_F(WmlCompile, ExactOutput) {
  struct Case {
    const char* what;
    const char* deck;
    const char* expected;
  };
  // In the first case the table is "hello" NUL (length 06). A7 is card (0x27) with its attribute
  // bit, 36 starts title, 83 00 is table offset 0 and 01 ends the list. The card has no content,
  // so it gets no END. "once" goes inline as 03 ... 00, and the last 01 closes the root.
  const Case cases[] = {
      {"a value used twice goes to the table, once stays inline",
       "<wml><card title=\"hello\"/><card title=\"hello\"/><card title=\"once\"/></wml>",
       "03 0A 6A 06 'hello' 00 7F A7 36 83 00 01 A7 36 83 00 01 A7 36 03 'once' 00 01 01"},
      {"start prefix, value tokens and an inline letter in an href",
       "<wml><a href=\"http://www.x.org/\">l</a></wml>",
       "03 0A 6A 00 7F DC 4B A1 03 'x' 00 88 01 03 'l' 00 01 01"},
      {"type=accept is one token", "<wml><do type=\"accept\"/></wml>", "03 0A 6A 00 7F A8 38 01 01"},
      {"a bare start token with a value token", "<wml><a title=\"accept\">x</a></wml>",
       "03 0A 6A 00 7F DC 36 89 01 03 'x' 00 01 01"},
      {"variables escape in href, not in text, unescape when asked",
       "<wml><a href=\"$(x)\">$(x) $(x:unesc)</a><go href=\"$(x:unesc)\"/></wml>",
       "03 0A 6A 02 'x' 00 7F DC 4A 80 00 01 82 00 03 ' ' 00 81 00 01 AB 4A 81 00 01 01"},
      {"conversion suffixes and references without a closing parenthesis",
       "<wml><p>$(a:N)$(a:e)$(a:ESCAPE)$(a:u)$(a:noesc)$a$(a:bogus)</p></wml>",
       "03 0A 6A 02 'a' 00 7F 60 82 00 80 00 80 00 81 00 82 00 82 00 82 00 03 ':bogus)' 00 01 01"},
      {"$$ is one dollar", "<wml><p>a$$b</p></wml>", "03 0A 6A 00 7F 60 03 'a$b' 00 01 01"},
      {"a variable missing from the table is written inline", "<wml><p>&#36;(y)</p></wml>",
       "03 0A 6A 00 7F 60 42 'y' 00 01 01"},
      {"values with variables stay variables when repeated",
       "<wml><go href=\"a$(u)\"/><go href=\"a$(u)\"/></wml>",
       "03 0A 6A 02 'u' 00 7F AB 4A 03 'a' 00 80 00 01 AB 4A 03 'a' 00 80 00 01 01"},
      {"an element without a token is a literal", "<wml><p><blink>x</blink></p></wml>",
       "03 0A 6A 06 'blink' 00 7F 60 44 00 03 'x' 00 01 01 01"},
      {"an attribute without a token is a literal", "<wml><card onclick=\"go\"/></wml>",
       "03 0A 6A 08 'onclick' 00 7F A7 04 00 03 'go' 00 01 01"},
      {"STR_T inside text",
       "<wml><card title=\"Welcome\"/><card title=\"Welcome\"><p>Welcome home</p></card></wml>",
       "03 0A 6A 08 'Welcome' 00 7F A7 36 83 00 01 E7 36 83 00 01 60 83 00 03 ' home' 00 01 01 01"},
      {"the first table entry that fits decides, even when it is short",
       "<wml><card title=\"Welcome\"/><card title=\"Welcome\"><p>$(We)Welcome</p></card></wml>",
       "03 0A 6A 0B 'We' 00 'Welcome' 00 7F A7 36 03 'Welcome' 00 01 E7 36 03 'Welcome' 00 01 "
       "60 82 00 03 'Welcome' 00 01 01 01"},
      {"entities: numeric, named, unknown, out of range, upper-case X",
       "<wml><p>&#65;&lt;&copy;&#65601;&#x20AC;&#X41;</p></wml>",
       "03 0A 6A 00 7F 60 03 'A<&copy;A' E2 82 AC '&#X41;' 00 01 01"},
      {"meta elements and their text are left out",
       "<wml><head><meta http-equiv=\"Cache-Control\" content=\"max-age=0\"/>x</head><card/></wml>",
       "03 0A 6A 00 7F 6C 01 27 01"},
      {"CDATA text is written as it is, variables included",
       "<wml><p><![CDATA[<b>$(v)</b>]]></p></wml>",
       "03 0A 6A 02 'v' 00 7F 60 03 '<b>' 00 82 00 03 '</b>' 00 01 01"},
      {"the root's attributes", "<wml xml:lang=\"en\"><card/></wml>", "03 0A 6A 00 FF 50 03 'en' 00 01 27 01"},
      {"a root without content ends the deck", "<wml/>text<card/>", "03 0A 6A 00 3F"},
      {"markup before and after the root is not written",
       "junk<p>x</p><wml><p>y</p></wml><p>z</p>", "03 0A 6A 00 7F 60 03 'y' 00 01 01"},
      {"a quote that never closes takes the rest of the deck as its value",
       "<wml><p title=\"x>y</p><p>z</p></wml>", "03 0A 6A 00 7F A0 36 03 'x>y</p><p>z</p></wml>' 00 01 01"},
  };
  // Variables come out as 80 in an escaping href, 81 for :unesc and 82 in text or for :noesc. An
  // unknown suffix keeps $(a as a variable and the rest as text.
  for (const Case& c : cases) EXPECT_EQ(Hex(Compile(c.deck)), Hex(Wb(c.expected))) << c.what;
}

TEST_F(WmlCompile, ElementClosedByAnOuterEndTag) {
  // The br start has the content bit (66), so b becomes its content; </p> closes br and then p,
  // logging one line.
  EXPECT_EQ(Hex(Compile("<wml><p>a<br>b</p></wml>")), Hex(Wb("03 0A 6A 00 7F 60 03 'a' 00 66 03 'b' 00 01 01 01")));
  EXPECT_EQ(ElementLines(), std::vector<std::string>{"wmlCompile Debug:  incomplete tag br (found p)"});
}

TEST_F(WmlCompile, StrayEndTagClosesEverythingAndEndsTheDeck) {
  // </q> matches nothing open, so p, card and wml are closed innermost first and the deck ends: y
  // and the rest write nothing.
  EXPECT_EQ(Hex(Compile("<wml><card><p>x</q>y</p></card></wml>")), Hex(Wb("03 0A 6A 00 7F 67 60 03 'x' 00 01 01 01")));
  EXPECT_EQ(ElementLines(), (std::vector<std::string>{"wmlCompile Debug:  incomplete tag p (found q)",
                                                    "wmlCompile Debug:  incomplete tag card (found q)",
                                                    "wmlCompile Debug:  incomplete tag wml (found q)"}));
}

TEST_F(WmlCompile, UnclosedElementsAreClosedAtTheEnd) {
  // At the end of input every open element gets its END and a line, innermost first, with the name
  // as written.
  EXPECT_EQ(Hex(Compile("<wml><card><P>x")), Hex(Wb("03 0A 6A 00 7F 67 60 03 'x' 00 01 01 01")));
  EXPECT_EQ(ElementLines(), (std::vector<std::string>{"wmlCompile Debug:  incomplete tag P automatically closed",
                                                    "wmlCompile Debug:  incomplete tag card automatically closed",
                                                    "wmlCompile Debug:  incomplete tag wml automatically closed"}));
  DebugLines().clear();
  // End tags match start tags ignoring case, so no line is logged.
  EXPECT_EQ(Hex(Compile("<wml><p>x</P></WML>")), Hex(Wb("03 0A 6A 00 7F 60 03 'x' 00 01 01")));
  EXPECT_TRUE(ElementLines().empty());
}

TEST_F(WmlCompile, Iso88591DeckForBothKindsOfDevice) {
  // For a UTF-8 device 0xE9 becomes C3 A9 and 0x80 becomes E2 82 AC; for the other device the
  // bytes pass unchanged.
  const std::string deck = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><wml><p>caf\xE9 \x80</p></wml>";
  EXPECT_EQ(Hex(Compile(deck, 3, 1)), Hex(Wb("03 0A 6A 00 7F 60 03 'caf' C3 A9 ' ' E2 82 AC 00 01 01")));
  EXPECT_EQ(Hex(Compile(deck, 3, 0)), Hex(Wb("03 0A 6A 00 7F 60 03 'caf' E9 ' ' 80 00 01 01")));
  // Without a declaration the gateway's default charset (here iso-8859-1) holds.
  EXPECT_EQ(Hex(Compile("<wml><p>\xE9</p></wml>", 3, 1)), Hex(Wb("03 0A 6A 00 7F 60 03 C3 A9 00 01 01")));
  // A 7-bit deck is not converted, whatever it declares.
  EXPECT_EQ(Hex(Compile("<?xml encoding='koi8-r'?><wml><p>x</p></wml>", 3, 0)), Hex(Wb("03 0A 6A 00 7F 60 03 'x' 00 01 01")));
  // Exactly one line over all four compiles: only the 7-bit deck logs one.
  EXPECT_EQ(DebugLines(), std::vector<std::string>{"UTF-8 conversion not required"});
}

TEST_F(WmlCompile, DeclaredCharsetConvertsAndCp1252NeedsRoom) {
  // Every byte of the deck becomes three bytes of UTF-8: the copy has room for it.
  std::string text(300, '\x80');
  Bytes out = Compile("<?xml encoding=\"windows-1252\"?><wml><p>" + text + "</p></wml>");
  std::string euro;
  for (int i = 0; i < 300; ++i) euro += "\xE2\x82\xAC";
  EXPECT_EQ(Hex(out), Hex(Wb("03 0A 6A 00 7F 60 03 '" + euro + "' 00 01 01")));
}

TEST_F(WmlCompile, Utf16DeckWithByteOrderMark) {
  const std::u16string text = u"<wml><p>\u00E9\u20AC</p></wml>";
  std::string deck = "\xFF\xFE";
  // UTF-16 little-endian after the FF FE mark, so the low byte of each unit comes first.
  for (char16_t unit : text) {
    deck += static_cast<char>(unit & 0xFF);
    deck += static_cast<char>(unit >> 8);
  }
  EXPECT_EQ(Hex(Compile(deck, 3, 1)), Hex(Wb("03 0A 6A 00 7F 60 03 C3 A9 E2 82 AC 00 01 01")));
  // The device without UTF-8 gets E9 and 80, the same bytes the ISO-8859-1 deck kept.
  EXPECT_EQ(Hex(Compile(deck, 3, 0)), Hex(Wb("03 0A 6A 00 7F 60 03 E9 80 00 01 01")));
  // An odd length leaves the last byte out; nothing past the given length is read.
  deck += "X";
  EXPECT_EQ(Hex(Compile(deck, 3, 1)), Hex(Wb("03 0A 6A 00 7F 60 03 C3 A9 E2 82 AC 00 01 01")));
}

TEST_F(WmlCompile, InvalidUtf8KeepsTheMarkupAfterIt) {
  // 0xE9 before '<' and 0xC3 before '<' are each a lead byte without its continuation, so both are
  // invalid UTF-8.
  const std::string deck = "<?xml version=\"1.0\" encoding=\"utf-8\"?><wml><p>a\xE9</p><p>b\xC3</p></wml>";
  // A UTF-8 device gets the bytes as they are.
  EXPECT_EQ(Hex(Compile(deck, 3, 1)), Hex(Wb("03 0A 6A 00 7F 60 03 'a' E9 00 01 60 03 'b' C3 00 01 01")));
  // For any other, each bad byte becomes '?' and the end tags survive.
  EXPECT_EQ(Hex(Compile(deck, 3, 0)), Hex(Wb("03 0A 6A 00 7F 60 03 'a?' 00 01 60 03 'b?' 00 01 01")));
}

TEST_F(WmlCompile, OutputLimitIsNeverPassed) {
  const std::string deck = "<wml><card title=\"hello\"><p>Some text $(v) here</p></card></wml>";
  Bytes full = Compile(deck);
  ASSERT_GT(full.size(), 10u);
  // Exactly the full size is enough; one byte less, or far less, gives nothing.
  EXPECT_EQ(Compile(deck, 3, 1, full.size()), full);
  for (size_t capacity : {full.size() - 1, size_t{10}, size_t{4}, size_t{1}})
    EXPECT_TRUE(Compile(deck, 3, 1, capacity).empty()) << capacity;  // the helper checks the guard bytes
  uint8_t byte = 0;
  // A capacity of 0 or a null buffer also returns 0, and a null length pointer is accepted.
  EXPECT_EQ(wmlCompile(deck.c_str(), deck.size(), &byte, 0, nullptr, 3, 1), 0u);
  EXPECT_EQ(wmlCompile(deck.c_str(), deck.size(), nullptr, 100, nullptr, 3, 1), 0u);
}

TEST_F(WmlCompile, ElementDroppedForAFullTableWritesNothingAndStaysBalanced) {
  std::string deck = "<wml>";
  for (int i = 0; i < 1365; ++i) {  // 1,365 names of 6 bytes fill 8,190 of the 8,193 bytes
    char name[16];
    snprintf(name, sizeof name, "<e%04d/>", i);
    deck += name;
  }
  // e9999 needs 6 bytes with 3 left, so its element writes neither start nor END. Its child b and
  // the text after it are kept, as the tail shows: 64 (b with content), 'k', its END, 't' and the
  // root's END.
  deck += "<e9999 x=\"1\">gone<b>k</b>t</e9999></wml>";
  Bytes out = Compile(deck);
  wbxml_check::Result check = wbxml_check::Check(out);
  EXPECT_TRUE(check.ok) << check.error;
  Bytes tail = Wb("64 03 'k' 00 01 03 't' 00 01");
  ASSERT_GT(out.size(), tail.size());
  EXPECT_EQ(Hex(Bytes(out.end() - static_cast<std::ptrdiff_t>(tail.size()), out.end())), Hex(tail));
}

TEST_F(WmlCompile, AttributesDroppedForAFullTableLeaveNoEmptyList) {
  std::string deck = "<wml>";
  for (int i = 0; i < 1365; ++i) {
    char name[16];
    snprintf(name, sizeof name, "<e%04d/>", i);
    deck += name;
  }
  // "ab" takes the last 3 bytes of the table, "cd" finds no room.
  deck += "<p ab=\"1\" cd=\"2\">t</p><p cd=\"2\">u</p></wml>";
  Bytes out = Compile(deck);
  wbxml_check::Result check = wbxml_check::Check(out);
  EXPECT_TRUE(check.ok) << check.error;
  // E0 is p with attributes and content. 04 BF 7E is a literal attribute at offset 63*128+126 =
  // 8190, where ab begins, followed by its value '1' and the list's END; cd and its value write
  // nothing. The second p keeps no attribute, so it is written as 60 without the attribute bit
  // rather than with an empty list.
  Bytes tail = Wb("E0 04 BF 7E 03 '1' 00 01 03 't' 00 01 60 03 'u' 00 01 01");
  ASSERT_GT(out.size(), tail.size());
  EXPECT_EQ(Hex(Bytes(out.end() - static_cast<std::ptrdiff_t>(tail.size()), out.end())), Hex(tail));
}

// The names of every element the body writes are in the table, also past
// the end tag of a wml element nested in the root.
TEST_F(WmlCompile, NestedWmlElement) {
  // The table is 0E (14 bytes): onclick NUL at 0 and blink NUL at 8. Then come both wml starts (7F
  // 7F), an empty p (20) and the inner END, then card E7 with literal attribute 04 00, value x and
  // the list's END. The literal blink follows as 04 08 without content, then card's and the root's
  // ENDs; <after/> comes after the root and is dropped.
  EXPECT_EQ(Hex(Compile("<wml><wml><p/></wml><card onclick=\"x\"><blink/></card></wml><after/>")),
            Hex(Wb("03 0A 6A 0E 'onclick' 00 'blink' 00 7F 7F 20 01 E7 04 00 03 'x' 00 01 04 08 01 01")));
}

TEST_F(WmlCompile, HundredThousandNestedElements) {
  const int depth = 100000;
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<p>";
    close += "</p>";
  }
  Bytes out = Compile("<wml>" + open + "x" + close + "</wml>");
  wbxml_check::Result check = wbxml_check::Check(out);
  ASSERT_TRUE(check.ok) << check.error;
  // max_depth counts the root as well as every p.
  EXPECT_EQ(check.max_depth, static_cast<size_t>(depth) + 1);
  // Four header bytes, the root's token, one token per p, 03 'x' 00, one END per p and the root's
  // END.
  EXPECT_EQ(out.size(), 4u + 1 + depth + 3 + depth + 1);

  // Never closed: every element is closed at the end, with a debug line each.
  wmlSetDebugSink(nullptr);
  out = Compile("<wml>" + open + "x");
  check = wbxml_check::Check(out);
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_EQ(check.max_depth, static_cast<size_t>(depth) + 1);
}

TEST_F(WmlCompile, FiveMegabyteDeck) {
  std::string deck = "<?xml version=\"1.0\"?><wml><template><do type=\"prev\" label=\"Back\"><prev/></do></template>";
  // Cards are appended until the deck reaches 5 MiB, each with its own id, so ids and titles
  // differ from card to card.
  for (int card = 0; deck.size() < 5 * 1024 * 1024; ++card) {
    std::string id = std::to_string(card);
    deck += "<card id=\"c" + id + "\" title=\"Card " + id + "\"><p align=\"left\">Item " + id +
            " of the catalogue &amp; more, $(user) &#233;<br/><a href=\"http://www.example.com/item?id=" + id +
            "\">Details</a> <img src=\"/i/" + id + ".wbmp\" alt=\"pic\"/><select name=\"s\"><option value=\"one\">One</option>"
            "<option value=\"two\">Two</option></select></p></card>\n";
  }
  deck += "</wml>";
  for (int utf8 : {1, 0}) {
    Bytes out = Compile(deck, 3, utf8);
    // A floor of a quarter of the deck's size, so an empty or cut-short output stops the test
    // before the checker runs.
    ASSERT_GT(out.size(), deck.size() / 4);
    wbxml_check::Result check = wbxml_check::Check(out);
    EXPECT_TRUE(check.ok) << check.error;
  }
}

}  // namespace

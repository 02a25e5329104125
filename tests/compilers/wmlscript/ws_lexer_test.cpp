// The WMLScript lexer: every token kind with its value and line, numbers and
// their limits, string escapes, comments and the lexical error messages.
#include "gateway/compilers/wmlscript/ws_lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/compilers/wmlscript/ws_mem.h"
#include "gateway/compilers/wmlscript/ws_stream.h"
#include "tests/compilers/wmlscript/ws_test_util.h"

namespace {

using wstest::Hex;
using wstest::Line;

// One token as the tests see it. Only the field matching kind is filled: text for identifiers and
// strings, integer or fval for numbers.
struct Token {
  int kind;
  unsigned line;
  std::string text;  // identifier text or string bytes (hex for strings)
  uint32_t integer = 0;
  double fval = 0;
};

// All tokens up to the end of input or the first error, with the stderr text and the error bits.
struct Lexed {
  std::vector<Token> tokens;
  std::string err;
  unsigned errors = 0;
};

// Pulls tokens until ws_next_token returns zero or less. Identifier and string values are copied
// and freed at once, so the check after the loop proves that every lexer block handed out was
// returned.
Lexed Lex(const std::string& source) {
  wstest::Compiler k;
  // The input is set directly on the compiler without ws_unit_begin; the name "t" prefixes the
  // messages.
  k.c->input_name = "t";
  k.c->input = ws_stream_from_memory(reinterpret_cast<const unsigned char*>(source.data()), source.size());
  Lexed result;
  while (true) {
    ws_token_value value{};
    unsigned line = 0;
    const int kind = ws_next_token(&value, &line, k.c);
    if (kind <= 0) break;
    Token t{kind, line, ""};
    if (kind == WS_TOK_IDENTIFIER) {
      t.text = value.identifier;
      ws_lexer_free_block(k.c, value.identifier);
    } else if (kind == WS_TOK_STRING) {
      // String bytes are kept as hex; for example, "it's" becomes "69 74 27 73".
      t.text = Hex(value.string->data, value.string->len);
      ws_lexer_free_string(k.c, value.string);
    } else if (kind == WS_TOK_INTEGER) {
      t.integer = value.integer;
    } else if (kind == WS_TOK_FLOAT) {
      t.fval = value.fval;
    }
    result.tokens.push_back(t);
  }
  // A nonzero count means a token value was not freed through the lexer's free functions.
  EXPECT_EQ(k.c->num_lexer_blocks, 0u);
  ws_lexer_free_all(k.c);
  ws_stream_close(k.c->input);
  result.err = k.err;
  result.errors = k.c->errors;
  return result;
}

// Only the kinds. The error text is dropped, so a case that stops early shows up as a shorter
// list.
std::vector<int> Kinds(const std::string& source) {
  std::vector<int> kinds;
  for (const Token& t : Lex(source).tokens) kinds.push_back(t.kind);
  return kinds;
}

TEST(WsLexer, OperatorsTakeTheLongestMatch) {
  EXPECT_EQ(Kinds("a/=b"), (std::vector<int>{WS_TOK_IDENTIFIER, WS_TOK_DIVA, WS_TOK_IDENTIFIER}));
  // A // comment runs to the end of the line, so c still follows as a token.
  EXPECT_EQ(Kinds("a//b\nc"), (std::vector<int>{WS_TOK_IDENTIFIER, WS_TOK_IDENTIFIER}));
  EXPECT_EQ(Kinds("a>>>=b"), (std::vector<int>{WS_TOK_IDENTIFIER, WS_TOK_RSZSHIFTA, WS_TOK_IDENTIFIER}));
  // The longest match is taken first: "+++" lexes as "++" and then "+".
  EXPECT_EQ(Kinds("a+++b"), (std::vector<int>{WS_TOK_IDENTIFIER, WS_TOK_PLUSPLUS, '+', WS_TOK_IDENTIFIER}));
  EXPECT_EQ(Kinds("== != <= >= && || -- << >> >>> += -= *= %= &= |= ^= <<= >>="),
            (std::vector<int>{WS_TOK_EQ, WS_TOK_NE, WS_TOK_LE, WS_TOK_GE, WS_TOK_AND, WS_TOK_OR,
                              WS_TOK_MINUSMINUS, WS_TOK_LSHIFT, WS_TOK_RSSHIFT, WS_TOK_RSZSHIFT, WS_TOK_ADDA,
                              WS_TOK_SUBA, WS_TOK_MULA, WS_TOK_REMA, WS_TOK_ANDA, WS_TOK_ORA, WS_TOK_XORA,
                              WS_TOK_LSHIFTA, WS_TOK_RSSHIFTA}));
  EXPECT_EQ(Kinds("! % & * + - / < = > ^ | # ( ) , : ; ? { } ~ ."),
            (std::vector<int>{'!', '%', '&', '*', '+', '-', '/', '<', '=', '>', '^', '|', '#', '(', ')', ',', ':',
                              ';', '?', '{', '}', '~', '.'}));
  // An operator character at the very end of input is its one-character token.
  EXPECT_EQ(Kinds(">"), (std::vector<int>{'>'}));
  // div is a keyword operator and "div=" is one token, while "divx" remains an identifier.
  EXPECT_EQ(Kinds("a div b div= c divx"),
            (std::vector<int>{WS_TOK_IDENTIFIER, WS_TOK_IDIV, WS_TOK_IDENTIFIER, WS_TOK_IDIVA, WS_TOK_IDENTIFIER,
                              WS_TOK_IDENTIFIER}));
}

TEST(WsLexer, KeywordsAreExactAndCaseSensitive) {
  // name, url, path, header and lib are keywords; "Name" differs in case and is an identifier.
  EXPECT_EQ(Kinds("name url path header lib Name _x9"),
            (std::vector<int>{WS_TOK_NAME, WS_TOK_URL, WS_TOK_PATH, WS_TOK_HEADER, WS_TOK_LIB, WS_TOK_IDENTIFIER,
                              WS_TOK_IDENTIFIER}));
  const char* words[] = {"access", "agent",   "break",  "continue", "div",    "domain",  "else",     "equiv",
                         "extern", "false",   "for",    "function", "http",   "if",      "invalid",  "isvalid",
                         "meta",   "name",    "path",   "return",   "true",   "typeof",  "url",      "use",
                         "user",   "var",     "while",  "case",     "catch",  "class",   "const",    "debugger",
                         "default", "delete", "do",     "enum",     "export", "extends", "finally",  "header",
                         "import", "in",      "lib",    "new",      "null",   "private", "public",   "sizeof",
                         "struct", "super",   "switch", "this",     "throw",  "try",     "void",     "with"};
  // Every word, including reserved words the grammar does not use, such as class or switch, is
  // found with a nonzero kind.
  for (const char* w : words) EXPECT_NE(ws_keyword_find(w, std::strlen(w)), 0) << w;
  // Matching is exact: a longer word, a prefix and a different case all return 0.
  EXPECT_EQ(ws_keyword_find("iff", 3), 0);
  EXPECT_EQ(ws_keyword_find("i", 1), 0);
  EXPECT_EQ(ws_keyword_find("While", 5), 0);
}

// 2147483648 is accepted because a minus sign is a separate token; 2147483649 and above are too
// large. Values past 32 bits report 4294967295. Hex values are held to the same limit, so
// 0xFFFFFFFF is too large. 017 is octal 15.
TEST(WsLexer, IntegerLiterals) {
  const struct {
    const char* source;
    uint32_t value;
    const char* err;
  } cases[] = {
      {"0x1F", 31, ""},
      {"017", 15, ""},
      {"0", 0, ""},
      {"2147483647", 2147483647u, ""},
      {"2147483648", 2147483648u, ""},
      {"2147483649", 2147483649u, "t:1: integer literal too large"},
      {"4294967296", 4294967295u, "t:1: integer literal too large"},
      {"99999999999999999999999", 4294967295u, "t:1: integer literal too large"},
      {"0xFFFFFFFF", 4294967295u, "t:1: integer literal too large"},
      {"0x", 0, "t:1: numeric constant with no digits"},
  };
  for (const auto& c : cases) {
    const Lexed l = Lex(c.source);
    ASSERT_EQ(l.tokens.size(), 1u) << c.source;
    EXPECT_EQ(l.tokens[0].kind, WS_TOK_INTEGER) << c.source;
    EXPECT_EQ(l.tokens[0].integer, c.value) << c.source;
    // An empty err in a case means no message is expected.
    EXPECT_EQ(l.err, *c.err ? Line(c.err) : "") << c.source;
  }
  // 09 is the integer 0 and then the integer 9; 0x1Fg ends before the g.
  const Lexed l = Lex("09 0x1Fg");
  ASSERT_EQ(l.tokens.size(), 4u);
  EXPECT_EQ(l.tokens[0].integer, 0u);
  EXPECT_EQ(l.tokens[1].integer, 9u);
  EXPECT_EQ(l.tokens[2].integer, 31u);
  EXPECT_EQ(l.tokens[3].text, "g");
}

// The limit is the single-precision maximum: 3.5e38 and 3.4028236e38 are reported but keep their
// value. 1e-999 underflows to 0 with no message.
TEST(WsLexer, FloatLiterals) {
  const struct {
    const char* source;
    double value;
    const char* err;
  } cases[] = {
      {"1.", 1.0, ""},
      {".5", 0.5, ""},
      {"0.5", 0.5, ""},
      {"1e3", 1000.0, ""},
      {"1E+3", 1000.0, ""},
      {"1.e2", 100.0, ""},
      {"0e5", 0.0, ""},
      {"2.5e-1", 0.25, ""},
      {"1e-50", 1e-50, ""},
      {"1e-999", 0.0, ""},
      {"3.5e38", 3.5e38, "t:1: floating point literal too large"},
      {"3.4028236e38", 3.4028236e38, "t:1: floating point literal too large"},
  };
  for (const auto& c : cases) {
    const Lexed l = Lex(c.source);
    ASSERT_EQ(l.tokens.size(), 1u) << c.source;
    EXPECT_EQ(l.tokens[0].kind, WS_TOK_FLOAT) << c.source;
    EXPECT_EQ(l.tokens[0].fval, c.value) << c.source;
    EXPECT_EQ(l.err, *c.err ? Line(c.err) : "") << c.source;
  }
  // 1e999 overflows to infinity and is reported as too large.
  const Lexed huge = Lex("1e999");
  ASSERT_EQ(huge.tokens.size(), 1u);
  EXPECT_TRUE(std::isinf(huge.tokens[0].fval));
  EXPECT_EQ(huge.err, Line("t:1: floating point literal too large"));
  // Errors that end the input.
  EXPECT_EQ(Lex("1e").err, Line("t:1: truncated float literal"));
  EXPECT_EQ(Lex("1e+").err, Line("t:1: truncated float literal"));
  // The bad exponent ends lexing, so neither 1ex nor y becomes a token.
  const Lexed stop = Lex("1ex y");
  EXPECT_TRUE(stop.tokens.empty());
  EXPECT_EQ(stop.err, Line("t:1: no decimal digits in exponent part"));
}

TEST(WsLexer, StringLiteralsAndEscapes) {
  const struct {
    const char* source;
    const char* bytes;
    const char* err;
  } cases[] = {
      {R"('it\'s')", "69 74 27 73", ""},
      {R"("it's")", "69 74 27 73", ""},
      {R"("\x41\u0042\103")", "41 42 43", ""},
      {R"("\"\\\/\b\f\n\r\t")", "22 5C 2F 08 0C 0A 0D 09", ""},
      {R"("\0a\477\3777")", "00 61 27 37 C3 BF 37", ""},
      {R"("\u00e9\u0800")", "C3 A9 E0 A0 80", ""},
      {"\"\xE9\"", "C3 A9", ""},
      {"''", "", ""},
      {R"("\xZ1")", "00 31", "t:1: malformed `\\x' escape in string literal"},
      {R"("\u12x4")", "00 34", "t:1: malformed `\\u' escape in string literal"},
      {R"("\q")", "00", "t:1: unknown escape sequence `\\q' in string literal"},
  };
  for (const auto& c : cases) {
    const Lexed l = Lex(c.source);
    ASSERT_EQ(l.tokens.size(), 1u) << c.source;
    EXPECT_EQ(l.tokens[0].kind, WS_TOK_STRING) << c.source;
    EXPECT_EQ(l.tokens[0].text, c.bytes) << c.source;
    EXPECT_EQ(l.err, *c.err ? Line(c.err) : "") << c.source;
  }
  // The open string yields no token after a, and it sets the semantic bit, not the syntax bit.
  const Lexed open = Lex("a \"abc");
  EXPECT_EQ(open.tokens.size(), 1u);
  EXPECT_EQ(open.err, Line("t:1: EOF in string literal"));
  EXPECT_EQ(open.errors, WS_ERROR_B_SEMANTIC);
}

TEST(WsLexer, LinesCommentsAndGarbage) {
  // LF, CR and CR LF each count one line; a line break inside a string does not.
  const Lexed l = Lex("a\nb\rc\r\nd /* x\r\n y */ e // z\r\nf 'g\nh' i");
  ASSERT_EQ(l.tokens.size(), 8u);
  const unsigned lines[] = {1, 2, 3, 4, 5, 6, 6, 6};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(l.tokens[i].line, lines[i]) << i;

  EXPECT_EQ(Lex("a /* never closed").err, Line("t:1: EOF in comment"));
  EXPECT_EQ(Kinds("a // comment at the end"), (std::vector<int>{WS_TOK_IDENTIFIER}));
  const struct {
    const char* source;
    const char* err;
  } garbage[] = {
      {"a $ b", "t:1: garbage found from the input stream: character=0x24"},
      {"\n@", "t:2: garbage found from the input stream: character=0x40"},
      {"\xE9", "t:1: garbage found from the input stream: character=0xe9"},
      {"\xEF\xBB\xBF", "t:1: garbage found from the input stream: character=0xef"},
  };
  for (const auto& g : garbage) EXPECT_EQ(Lex(g.source).err, *g.err ? Line(g.err) : "") << g.source;
  // A NUL byte is reported as 0x0, without zero padding.
  EXPECT_EQ(Lex(std::string("x\0y", 3)).err, Line("t:1: garbage found from the input stream: character=0x0"));
  // "[" ends lexing after a; Kinds drops the message.
  EXPECT_EQ(Kinds("a [ b"), (std::vector<int>{WS_TOK_IDENTIFIER}));
}

// Allocation failure is armed around the token loop for each n below 40. A run either sets the
// memory bit with one out-of-memory line or yields all four tokens.
TEST(WsLexer, OutOfMemoryEndsTheInput) {
  for (long n = 0; n < 40; ++n) {
    wstest::Compiler k;
    const std::string source = "abc 'long string' 1.5 xyz";
    k.c->input_name = "t";
    k.c->input = ws_stream_from_memory(reinterpret_cast<const unsigned char*>(source.data()), source.size());
    ws_mem_fail_after(n);
    int count = 0;
    while (true) {
      ws_token_value value{};
      unsigned line;
      if (ws_next_token(&value, &line, k.c) <= 0) break;
      ++count;
    }
    ws_mem_fail_after(-1);
    if (k.c->errors & WS_ERROR_B_MEMORY) EXPECT_EQ(k.err, Line("wsc: error: out of memory"));
    else EXPECT_EQ(count, 4);
    ws_lexer_free_all(k.c);
    ws_stream_close(k.c->input);
  }
}

}  // namespace

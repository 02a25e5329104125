// Linearisation: the instructions of each statement and expression shape,
// the integer sign rules, library and external calls, variable scope and
// limits, every linearisation message, and deep trees walked without
// recursion.
#include "gateway/compilers/wmlscript/ws_linearize.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/compilers/wmlscript/ws_hash.h"
#include "gateway/compilers/wmlscript/ws_mem.h"
#include "gateway/compilers/wmlscript/ws_tree.h"
#include "gateway/compilers/wmlscript/ws_unit.h"
#include "tests/compilers/wmlscript/ws_compile_util.h"

namespace {

using wstest::Code;
using wstest::Line;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each source holds one function, and its code is compared as hex bytes. Going by the existing
// notes, "+=" and "-=" use a single combined instruction. The other compound assignments load the
// variable, operate and store it back.
TEST(WsLinearize, ExpressionAndStatementShapes) {
  const struct {
    const char* source;
    const char* code;
  } cases[] = {
      {"function f(a) { a += 2; }", "50 1D 00"},                        // load_const, add_asg
      {"function f(a) { a -= 2; }", "50 1E 00"},
      {"function f(a) { a *= 2; }", "E0 50 22 40"},                     // load_var, load_const, mul, store_var
      {"function f(a) { a div= 2; }", "E0 50 24 40"},
      {"function f(a) { a >>>= 2; }", "E0 50 2C 40"},
      {"function f(a) { return a = 1; }", "15 40 E0 3A"},
      {"function f(a) { return ++a; }", "70 E0 3A"},
      {"function f(a) { return a--; }", "E0 11 00 3A"},
      {"function f(a, b) { return a, b; }", "E1 3A"},  // the value and its pop are dropped
      {"function f(a, b) { return a ? b : 1; }", "E0 C2 E1 81 15 3A"},  // tjump else, jump end
      {"function f(a, b) { return a || b; }", "E0 35 C2 E1 36 3A"},     // scor, tjump end, tobool
      {"function f(a) { return -a + !a - ~a; }", "E0 1F E0 33 20 E0 29 21 3A"},
      {"function f(a) { return typeof isvalid a; }", "E0 39 38 3A"},
      {"function f(a) { return +a; }", "E0 14 21 3A"},                  // a - 0
      {"function f(a) { return a < 1 <= 1 > 1 >= 1 == 1 != 1; }", "E0 15 2F 15 2E 15 31 15 30 15 2D 15 32 3A"},
      {"function f() { return invalid; }", "18 3A"},
      {"function f() { return true == false; }", "19 1A 2D 3A"},
      {"function f() { var x = 1, y; y = x; }", "15 40 E0 41"},
      {"function f(a) { for (a = 0; a < 2; a++) ; }", "14 40 E0 50 2F C4 E0 70 37 A7"},
      {"function f() { for (var i = 0; ; i++) ; }", "14 40 E0 70 37 A3"},
      {"function f(a) { while (a) { if (a) continue; break; } }", "E0 C3 E0 C1 A4"},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(c.source, WS_FLAG_NO_FUNCTION_SORTING), c.code) << c.source;
}

// 0, -0 and 1 need no constant, while -1 and 2 go to the pool. "- -5" folds to 5, and -2147483648
// fits as a constant. -1.5 keeps 1.5 in the pool and negates it at run time, like the parser's
// uminus node. The empty string adds no constant.
TEST(WsLinearize, IntegerSignRulesAndConstants) {
  const struct {
    const char* literal;
    const char* code;
    // The expectations compare only the first pool entry, which for these literals is the only
    // one.
    const char* constant;  // the pool's only constant, or ""
  } cases[] = {
      {"0", "14 3A", ""},          {"-0", "14 3A", ""},           {"1", "15 3A", ""},
      {"-1", "50 3A", "00 FF"},    {"2", "50 3A", "00 02"},       {"- -5", "50 3A", "00 05"},
      {"-2147483648", "50 3A", "02 80 00 00 00"},                 {"2147483647", "50 3A", "02 7F FF FF FF"},
      {"1.5", "50 3A", "03 3F C0 00 00"},                         {"-1.5", "50 1F 3A", "03 3F C0 00 00"},
      {"'ab'", "50 3A", "04 02 61 62"},                           {"''", "3B", ""},  // return_es, dropped
  };
  for (const auto& c : cases) {
    const wstest::Compiled r = wstest::Compile(std::string("function f() { return ") + c.literal + "; }");
    ASSERT_EQ(r.result, 0) << c.literal << r.err;
    const wstest::Unit u = wstest::Read(r.bytes);
    ASSERT_TRUE(u.ok);
    EXPECT_EQ(wstest::Hex(u.functions[0].code), c.code) << c.literal;
    EXPECT_EQ(u.constants.empty() ? "" : u.constants[0], c.constant) << c.literal;
  }
  // Each value once, in the order of first use; an integer and a float apart.
  const wstest::Compiled r = wstest::Compile("function f() { return 5 + 'x' + 5.0 + 5 + 'x' + 0.0 + -0.0; }");
  const wstest::Unit u = wstest::Read(r.bytes);
  EXPECT_EQ(u.constants, (std::vector<std::string>{"00 05", "04 01 78", "03 40 A0 00 00", "03 00 00 00 00"}));
  EXPECT_EQ(wstest::Hex(u.functions[0].code), "50 51 20 52 20 50 20 51 20 53 20 53 1F 20 3A");
}

TEST(WsLinearize, LibraryAndExternalCalls) {
  EXPECT_EQ(Code("function f(a,b,c,d) { Crypto.signText(a,b,c,d); }"), "E0 E1 E2 E3 0A 10 06 37");
  EXPECT_EQ(Code("function f(a,b,c,d) { WTAGSM.sendUSSD(a,b,c,d); }"), "E0 E1 E2 E3 0B 06 02 06 37");
  EXPECT_EQ(Code("function f(a) { Lang.abs(a); }"), "E0 68 00 37");
  EXPECT_EQ(Code("function f(a) { Pstor.remove(a); }"), "E0 6B 09 37");
  EXPECT_EQ(Code("function f() { Dialogs.alert(Float.maxFloat()); }"), "6E 01 6A 05 37");
  // The pool ends with three constants, so the string "g" is stored once although it is both the
  // url of same and the name called through both units.
  const wstest::Compiled r =
      wstest::Compile("use url ext \"http://h/x.wmls\";\nuse url same \"g\";\nfunction f() { ext#g(1, 'a'); same#g(); }");
  ASSERT_EQ(r.result, 0) << r.err;
  const wstest::Unit u = wstest::Read(r.bytes);
  // The arguments' constants come before the function's name; "g" is one constant.
  EXPECT_EQ(u.constants.size(), 3u);
  EXPECT_EQ(u.constants[1], "04 01 67");
  EXPECT_EQ(u.constants[2], "04 01 61");
  EXPECT_EQ(wstest::Hex(u.functions[0].code), "15 52 0C 00 01 02 37 0C 01 01 00 37");
}

// Each expected text is split at newlines into one Line per message. 2147483648 passes the lexer
// but is too large as a positive value here, and so is a double negation of it.
TEST(WsLinearize, Messages) {
  const struct {
    const char* source;
    const char* err;
  } cases[] = {
      {"function f(a, a) {}", "t:1: redeclaration of `a'\nt:1: `a' previously declared here"},
      {"function f() {\n var x;\n var x; }", "t:3: redeclaration of `x'\nt:2: `x' previously declared here"},
      {"function f() { y = 1; }", "t:1: unknown variable `y'"},
      {"function f() {\n return y++ + --z; }", "t:2: unknown variable `y'\nt:2: unknown variable `z'"},
      // The walk stops after the first statement with an error.
      {"function f() { y; z; }", "t:1: unknown variable `y'"},
      {"function f() { return w; }", "t:1: unknown variable `w'"},
      {"function f() { g(); }", "t:1: unknown local function `g'"},
      {"function f(a) {}\nfunction g() { f(1, 2); }", "t:2: invalid amount of arguments for `f': expected 1, got 2"},
      {"function f() { String.length(); }", "t:1: invalid amount of arguments for `String.length': expected 1, got 0"},
      {"function f() { Foo.bar(); }", "t:1: unknown system library `Foo'"},
      {"function f() { lang.abs(1); }", "t:1: unknown system library `lang'"},
      {"function f() { String.foo(); }", "t:1: unknown library function `String.foo'"},
      {"function f() { ext#g(); }", "t:1: unknown external compilation unit `ext'"},
      {"function f() { break; }", "t:1: break statement not within a loop"},
      {"function f() {\n\n continue; }", "t:3: continue statement not within a loop"},
      {"function f() { return 2147483648; }", "t:1: integer literal too large"},
      {"function f() { return - -2147483648; }", "t:1: integer literal too large"},
  };
  for (const auto& c : cases) {
    std::string want;
    const std::string text = c.err;
    // The loop runs up to and including the end of the text, so a last message without a newline
    // is still taken, with npos as its length.
    for (size_t start = 0; start <= text.size();) {
      const size_t end = text.find('\n', start);
      want += Line(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    const wstest::Compiled r = wstest::Compile(c.source);
    // Each of these errors makes the compile result WS_ERROR_INVALID.
    EXPECT_EQ(r.result, WS_ERROR_INVALID) << c.source;
    EXPECT_EQ(r.err, want) << c.source;
  }
}

// One parameter and 255 locals make 256 variables and compile. A 257th variable fails, and so do
// 256 locals with no parameter.
TEST(WsLinearize, VariableLimits) {
  std::string params = "p";
  std::string locals;
  for (int i = 1; i < 256; ++i) locals += " var v" + std::to_string(i) + ";";
  // One parameter and 255 locals: 256 variables.
  wstest::Compiled r = wstest::Compile("function f(p) {" + locals + " v255 = 1; }");
  ASSERT_EQ(r.result, 0) << r.err;
  wstest::Unit u = wstest::Read(r.bytes);
  EXPECT_EQ(u.functions[0].args, 1u);
  EXPECT_EQ(u.functions[0].locals, 255u);
  EXPECT_EQ(wstest::Hex(u.functions[0].code), "15 0F FF");
  // A 257th variable.
  r = wstest::Compile("function f(p) {" + locals + " var w; }");
  EXPECT_EQ(r.err, Line("t:1: too many local variables"));
  // 256 locals without parameters do not fit the one-byte local count.
  r = wstest::Compile("function f() { var v0;" + locals + " }");
  EXPECT_EQ(r.result, WS_ERROR_INVALID);
  EXPECT_EQ(r.err, Line("t:1: too many local variables"));
}

// Each shape is deep or long: nested unary operators, parentheses, blocks, ifs and whiles, and
// long chains of + and ||. Each must compile without error.
TEST(WsLinearize, DeepTreesNeedNoMachineStack) {
  const struct {
    std::string source;
  } cases[] = {
      {"function f(a) { return " + Repeat("!", 5000) + "a; }"},
      {"function f(a) { return " + Repeat("(", 2000) + "a" + Repeat(")", 2000) + "; }"},
      {"function f(a) { return a" + Repeat(" + a", 100000) + "; }"},
      {"function f(a) { return a" + Repeat(" || a", 50000) + "; }"},
      {"function f(a) { " + Repeat("{", 5000) + "a;" + Repeat("}", 5000) + " }"},
      {"function f(a) { " + Repeat("if (a) ", 1500) + "a; }"},
      {"function f(a) { " + Repeat("while (a) ", 1500) + "break; }"},
  };
  for (const auto& c : cases) {
    const wstest::Compiled r = wstest::Compile(c.source);
    // Only the first 40 characters of a long source are printed on failure.
    EXPECT_EQ(r.result, 0) << c.source.substr(0, 40) << r.err;
  }
}

}  // namespace

namespace {

TEST(WsLinearize, LimitsAreCompileErrors) {
  std::string many_functions;
  for (int i = 0; i < 256; ++i) many_functions += "function f" + std::to_string(i) + "() {}\n";
  std::string params, args;
  for (int i = 0; i < 256; ++i) {
    params += (i ? ",p" : "p") + std::to_string(i);
    args += i ? ",1" : "1";
  }
  // 2 to 65,536 are 65,535 constants, the most a pool holds; 65,537 is one more.
  std::string constants = "function f() { return 0";
  for (int i = 2; i <= 65536; ++i) constants += "+" + std::to_string(i);
  EXPECT_EQ(wstest::Compile(constants + "; }").result, 0);
  constants += "+65537; }";
  const struct {
    std::string source;
    const char* err;
  } cases[] = {
      {many_functions, "t:256: too many functions"},
      {"extern function " + std::string(256, 'n') + "() {}", "t:1: function name too long"},
      {"function f(" + params + ") {}", "t:1: too many parameters"},
      {"use url u \"x\";\nfunction f() { u#g(" + args + "); }", "t:2: too many arguments for `u#g'"},
      {constants, "t:1: too many constants"},
  };
  for (const auto& c : cases) {
    const wstest::Compiled r = wstest::Compile(c.source);
    EXPECT_EQ(r.result, WS_ERROR_INVALID) << c.err;
    EXPECT_EQ(r.err, Line(c.err));
  }
  // 255 functions and a name of 255 bytes still fit.
  const std::string fits = many_functions.substr(0, many_functions.find("function f255")) + "extern function " +
                           std::string(255, 'n') + "() {}";
  EXPECT_EQ(wstest::Compile(fits.substr(fits.find('\n') + 1)).result, 0);
}

TEST(WsLinearize, IntegerTooSmall) {
  // The lexer refuses such magnitudes first, so the node is built by hand.
  wstest::Compiler k;
  ASSERT_TRUE(ws_unit_begin(k.c, "t", nullptr));
  k.c->pool_asm = ws_pool_create(1024);
  k.c->variables_hash = ws_hash_create(ws_hash_free_value, nullptr);
  ws_expr* e = ws_expr_integer(k.c, 7, 0x80000001u);
  e->sign = -1;
  ws_expr_linearize(k.c, e);
  EXPECT_EQ(k.err, Line("t:7: integer too small"));
  // The error leaves no instruction behind.
  EXPECT_EQ(k.c->asm_head, nullptr);
  ws_unit_release(k.c);
}

}  // namespace

// The compile driver and the public interface: whole units to exact byte
// code, function sorting, result precedence, the outputs on each result,
// reuse of one compiler object, and out of memory at every allocation.
#include <gtest/gtest.h>

#include <string>

#include "gateway/compilers/wmlscript/ws.h"
#include "gateway/compilers/wmlscript/ws_mem.h"
#include "tests/compilers/wmlscript/ws_compile_util.h"

namespace {

using wstest::Compile;
using wstest::Hex;
using wstest::Line;

// In these cases only extern functions get a name entry. WS_FLAG_STRINGS_ISO_8859_1 changes both
// the character set byte and the string type byte. In the last case g, index 1, calls f with 60.
TEST(WsCompile, WholeUnits) {
  const struct {
    const char* source;
    uint32_t flags;
    const char* bytes;
  } cases[] = {
      {"extern function f() {}", 0, "01 0C 00 6A 00 01 01 00 01 66 00 00 01 3B"},
      {"extern function f() {}", WS_FLAG_STRINGS_ISO_8859_1, "01 0C 00 04 00 01 01 00 01 66 00 00 01 3B"},
      {"function f() {}", 0, "01 09 00 6A 00 01 00 00 00 01 3B"},
      {"extern function f() { return \"ab\"; }", 0, "01 11 01 6A 04 02 61 62 00 01 01 00 01 66 00 00 02 50 3A"},
      {"extern function f() { return \"ab\"; }", WS_FLAG_STRINGS_ISO_8859_1,
       "01 11 01 04 06 02 61 62 00 01 01 00 01 66 00 00 02 50 3A"},
      {"extern function f() { return \"\\u00e9\\u0800\"; }", WS_FLAG_STRINGS_ISO_8859_1,
       "01 11 01 04 06 02 E9 3F 00 01 01 00 01 66 00 00 02 50 3A"},
      {"use access domain \"d\" path \"/p\";\nextern function f(a) { var b = a; return b; }", 0,
       "01 1A 02 6A 04 01 64 04 02 2F 70 02 00 00 01 01 01 01 00 01 66 01 01 04 E0 41 E1 3A"},
      {"use meta user agent \"n\" \"v\" \"s\";\nfunction f() {}\nextern function g(x) { f(); }", 0,
       "01 1E 03 6A 04 01 6E 04 01 76 04 01 73 01 03 00 01 02 02 01 01 01 67 00 00 01 3B 01 00 02 60 37"},
  };
  for (const auto& c : cases) {
    const wstest::Compiled r = Compile(c.source, c.flags);
    EXPECT_EQ(r.result, 0) << c.source << r.err;
    EXPECT_EQ(Hex(r.bytes), c.bytes) << c.source;
  }
}

// f7 is called three times and f3 twice, the rest never. Sorting puts the most used first and
// keeps declaration order among equals, so call instructions are re-indexed. After sorting, f0
// calls f7 with 60 and f3 with 61; without sorting it uses 67 and 63.
TEST(WsCompile, FunctionSortingByUseCount) {
  std::string source;
  for (int i = 0; i < 8; ++i) {
    source += "extern function f" + std::to_string(i) + "() { ";
    if (i == 0) source += "f7(); f7(); f3();";
    if (i == 1) source += "f7(); f3();";
    source += " }\n";
  }
  wstest::Unit u = wstest::Read(Compile(source).bytes);
  ASSERT_TRUE(u.ok);
  EXPECT_EQ(u.names, (std::vector<std::string>{"0:f7", "1:f3", "2:f0", "3:f1", "4:f2", "5:f4", "6:f5", "7:f6"}));
  EXPECT_EQ(Hex(u.functions[2].code), "60 37 60 37 61 37");  // f0 calls f7 (0) twice, f3 (1)
  // Flag 0x8 keeps the declaration order; so does a unit of 7 functions.
  u = wstest::Read(Compile(source, WS_FLAG_NO_FUNCTION_SORTING).bytes);
  ASSERT_EQ(u.names.size(), 8u);
  EXPECT_EQ(u.names[0], "0:f0");
  EXPECT_EQ(Hex(u.functions[0].code), "67 37 67 37 63 37");
  // Here f0 is called six times, yet the seven-function unit keeps declaration order.
  std::string seven;
  for (int i = 0; i < 7; ++i) seven += "extern function f" + std::to_string(i) + "() { " + (i ? "f0();" : "") + " }\n";
  u = wstest::Read(Compile(seven).bytes);
  ASSERT_EQ(u.names.size(), 7u);
  EXPECT_EQ(u.names[6], "6:f6");
  // The progress message appears only when sorting runs.
  EXPECT_NE(Compile(source, WS_FLAG_VERBOSE).out.find("wsc: optimize: sorting functions"), std::string::npos);
}

// Empty input and a unit without functions are syntax errors. A bad escape and a duplicate
// function are compile errors. A syntax error elsewhere in the same source outranks a compile
// error.
TEST(WsCompile, ResultsAndTheirPrecedence) {
  const struct {
    std::string source;
    int result;
  } cases[] = {
      {"", WS_ERROR_SYNTAX},
      {"use url a \"b\";", WS_ERROR_SYNTAX},
      {"\xEF\xBB\xBF" "extern function f() {}", WS_ERROR_SYNTAX},  // the garbage ends the input: no function
      {"function f() { x = '\\q'; }", WS_ERROR_INVALID},
      {"function f() { x = '\\q'; } function", WS_ERROR_SYNTAX},  // syntax wins over compile
      {"function f() { return 1; }\nfunction f() {}", WS_ERROR_INVALID},
      {std::string("function f() {}\0garbage", 23), WS_ERROR_INVALID},
  };
  // The last case passes all 23 bytes, so the NUL and the text after it reach the compiler.
  for (const auto& c : cases) EXPECT_EQ(Compile(c.source).result, c.result) << c.source;
  // Codes 0 to 5 have their own texts; any other code, negatives included, gets the same fallback.
  EXPECT_STREQ(ws_result_text(0), "success");
  EXPECT_STREQ(ws_result_text(1), "out of memory");
  EXPECT_STREQ(ws_result_text(2), "syntax error");
  EXPECT_STREQ(ws_result_text(3), "compile error");
  EXPECT_STREQ(ws_result_text(4), "IO error");
  EXPECT_STREQ(ws_result_text(5), "error");
  EXPECT_STREQ(ws_result_text(6), "unknown result code");
  EXPECT_STREQ(ws_result_text(-1), "unknown result code");
}

// On failure the output pointer and length keep the caller's values, here a marker address and 77.
// The same compiler object then compiles one source twice and must give identical bytes, so
// nothing from one compile may carry into the next.
TEST(WsCompile, OutputsAreLeftAloneOnFailureAndReuseGivesTheSameBytes) {
  wstest::Compiler k;
  unsigned char marker = 0;
  unsigned char* out = &marker;
  size_t len = 77;
  const std::string bad = "function f() { y; }";
  EXPECT_EQ(ws_compile_buffer(k.c, "t", reinterpret_cast<const unsigned char*>(bad.data()), bad.size(), &out, &len),
            WS_ERROR_INVALID);
  EXPECT_EQ(out, &marker);
  EXPECT_EQ(len, 77u);
  const std::string good = "use url u \"http://x/\";\nextern function f(a) { u#g(a); return Lang.abs(-a) + 1.5; }";
  std::string first;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(ws_compile_buffer(k.c, "t", reinterpret_cast<const unsigned char*>(good.data()), good.size(), &out, &len),
              WS_OK);
    if (round == 0) first = Hex(out, len);
    else EXPECT_EQ(Hex(out, len), first);
    ws_bytecode_free(out);
  }
  // Both release functions accept null.
  ws_bytecode_free(nullptr);
  ws_compiler_destroy(nullptr);
}

TEST(WsCompile, DefaultCallbacksAndPragmaCallbacks) {
  ws_compiler* c = ws_compiler_create(nullptr);
  ASSERT_NE(c, nullptr);
  ws_compiler_destroy(c);
  int calls = 0;
  ws_compiler_params params{};
  params.meta_http_equiv_cb = [](const ws_utf8_string*, const ws_utf8_string*, const ws_utf8_string* scheme,
                                 void* ctx) {
    ++*static_cast<int*>(ctx);
    EXPECT_EQ(scheme, nullptr);
  };
  params.meta_http_equiv_cb_context = &calls;
  c = ws_compiler_create(&params);
  const std::string source = "use meta http equiv \"h\" \"v\";\nuse meta name \"n\" \"v\";\nfunction f() {}";
  unsigned char* out = nullptr;
  size_t len = 0;
  EXPECT_EQ(ws_compile_buffer(c, "t", reinterpret_cast<const unsigned char*>(source.data()), source.size(), &out, &len),
            WS_OK);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Hex(out, len), "01 09 00 6A 00 01 00 00 00 01 3B");  // meta pragmas do not reach the byte code
  ws_bytecode_free(out);
  ws_compiler_destroy(c);
}

// n rises by one each round until a compile succeeds. Every failing round must report out of
// memory and leave the output null. The first success must match the unrestricted compile. The cap
// of 2000 ends the loop if success never comes.
TEST(WsCompile, OutOfMemoryAtEveryAllocation) {
  const std::string source =
      "use url u \"http://x/\";\nuse access path \"/p\";\n"
      "extern function f(a, b) { var c = a + b * 2; if (c) { return u#g(c, \"s\"); } else return -1.5; }\n"
      "function h() { for (var i = 0; i < 10; i++) { f(i, Lang.abs(i)); if (i) continue; } while (1) break; }\n";
  const std::string expected = Hex(Compile(source).bytes);
  ASSERT_NE(expected, "");
  bool done = false;
  for (long n = 0; n < 2000 && !done; ++n) {
    wstest::Compiler k;
    unsigned char* out = nullptr;
    size_t len = 0;
    ws_mem_fail_after(n);
    const ws_result r =
        ws_compile_buffer(k.c, "t", reinterpret_cast<const unsigned char*>(source.data()), source.size(), &out, &len);
    // Failure injection is switched off right after the compile, so only that call runs under it.
    ws_mem_fail_after(-1);
    if (r == WS_OK) {
      EXPECT_EQ(Hex(out, len), expected);
      done = true;
    } else {
      EXPECT_EQ(r, WS_ERROR_OUT_OF_MEMORY) << n << " " << k.err;
      EXPECT_EQ(out, nullptr);
    }
    ws_bytecode_free(out);
  }
  EXPECT_TRUE(done);
}

}  // namespace

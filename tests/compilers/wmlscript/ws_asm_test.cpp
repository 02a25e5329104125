// Assembler and optimiser: the shortest forms and jump distances of the
// Part's examples, each optimiser pass switched off by its flag, the refusal
// of jumps beyond 65,535 bytes, and both listings.
#include "gateway/compilers/wmlscript/ws_asm.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/compilers/wmlscript/ws_compile_util.h"

namespace {

using wstest::Code;

// Every optimiser switch at once, so a case's expected bytes are the assembler's plain output; the
// break-in-loop case below relies on this to keep its forward jump.
constexpr uint32_t kNoOpt = WS_FLAG_NO_OPT_PEEPHOLE | WS_FLAG_NO_OPT_JUMPS_TO_JUMPS | WS_FLAG_NO_OPT_JUMPS_TO_NEXT |
                            WS_FLAG_NO_OPT_DEAD_CODE | WS_FLAG_NO_OPT_TOBOOL;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each case is compiled alone and only function 0's code is compared, so a second function such as
// b() only supplies a call target. The while case, E0 C5 E0 11 00 37 A6, lines up with the offsets
// in the assembled listing in ListingsAndProgressMessages. The conditional jump at offset 1
// carries 5, the distance from its end (2) to the loop's end (7). The closing jump at 6 carries 6,
// measured back from its own start to 0. By the same rule, A0 is a jump to itself.
TEST(WsAsm, ShortestFormsAndDistances) {
  const struct {
    const char* source;
    uint32_t flags;
    const char* code;
  } cases[] = {
      {"function f() { return; }", 0, "3B"},
      {"function f() {}", 0, "3B"},
      {"function f() { return \"\"; }", 0, "3B"},
      {"function f() { var x; x = 1; }", 0, "15 40"},
      {"function f(a) { if (a) b(); }\nfunction b() {}", 0, "E0 C2 61 37"},
      {"function f(a) { while (a) { a--; } }", 0, "E0 C5 E0 11 00 37 A6"},
      {"function f() { for (;;) {} }", 0, "A0"},
      // A lone forward jump still gets its distance: the first pass counts as changed.
      {"function f() { for (;;) { break; } }", kNoOpt, "81 A1"},
      // Variable, constant and call forms by their index.
      {"function f(a) { a++; }", 0, "E0 70 37"},
  };
  for (const auto& c : cases) EXPECT_EQ(Code(c.source, c.flags), c.code) << c.source;
}

// Twenty statements make a 40-byte body, and the jumps take two-byte forms. The forward jump in E0
// 05 2A skips 0x2A = 42 bytes, the body plus the 3-byte closing jump 03 2B. That closing jump
// reaches back 0x2B = 43 bytes, the body plus the 3-byte loop head.
TEST(WsAsm, LoopBodiesNeedLongerBackwardJumps) {
  // Each "a = 1;" is const_1, store_var_s 0: two bytes.
  EXPECT_EQ(Code("function f(a) { while (a) { " + Repeat("a = 1; ", 20) + "} }"),
            "E0 05 2A " + Repeat("15 40 ", 20) + "03 2B");
  // With 150 statements the 300-byte body takes three-byte forms. Forward is 0x012F = 303, the
  // body plus the closing jump 04 01 30. Backward is 0x0130 = 304, the body plus the 4-byte head
  // E0 06 01 2F.
  EXPECT_EQ(Code("function f(a) { while (a) { " + Repeat("a = 1; ", 150) + "} }"),
            "E0 06 01 2F " + Repeat("15 40 ", 150) + "04 01 30");
}

TEST(WsAsm, JumpsBeyond65535BytesAreRefused) {
  // 33,000 two-byte statements give a 66,000-byte body. The loop starts on the source's second
  // line, which is the line the error names.
  const wstest::Compiled c = wstest::Compile("function f(a) {\n while (a) { " + Repeat("a = 1; ", 33000) + "} }");
  EXPECT_EQ(c.result, WS_ERROR_INVALID);
  EXPECT_EQ(c.err, wstest::Line("t:2: jump out of range"));
  // Just inside the limit: a body of 65,531 bytes puts the backward jump
  // 65,535 bytes after the loop's start.
  const std::string body = "a++; " + Repeat("a = 1; ", 32764);
  // The body is a++ (3 bytes, as in the last ShortestForms case) plus 32,764 two-byte statements,
  // 65,531 bytes in all. The forward jump is 0xFFFE = 65,534, the body plus the 3-byte closing
  // jump. The backward jump is 0xFFFF = 65,535, the body plus the 4-byte head.
  const std::string code = Code("function f(a) { while (a) { " + body + "} }");
  // Stops the test before the substrings are taken when compilation returns only a short message
  // instead of code.
  ASSERT_GT(code.size(), 12u);
  EXPECT_EQ(code.substr(0, 12), "E0 06 FF FE ");
  EXPECT_EQ(code.substr(code.size() - 8), "04 FF FF");
}

// Each source is compiled with every pass on and again with a single pass switched off, so each
// pair shows what that one pass removes.
TEST(WsAsm, EachOptimiserPassHasItsFlag) {
  const char* tobool = "function f(a, b) { if (a && b) ; }";
  const char* peephole = "function f() { var x; x; }";
  const char* jumps = "function f(a) { while (a) { if (a) a = 1; } }";
  const char* next = "function f(a) { if (a) b(); }\nfunction b() {}";
  const char* dead = "function f() { return 1; return 2; }";
  const struct {
    const char* source;
    uint32_t flags;
    const char* code;
  } cases[] = {
      {tobool, 0, "E0 34 C1 E1 C0"},
      {tobool, WS_FLAG_NO_OPT_TOBOOL, "E0 34 C2 E1 36 C0"},
      {peephole, 0, "3B"},
      {peephole, WS_FLAG_NO_OPT_PEEPHOLE, "E0 37"},
      {jumps, 0, "E0 C6 E0 07 03 15 40 A7"},
      {jumps, WS_FLAG_NO_OPT_JUMPS_TO_JUMPS, "E0 C5 E0 C2 15 40 A6"},
      {next, 0, "E0 C2 61 37"},
      {next, WS_FLAG_NO_OPT_JUMPS_TO_NEXT, "E0 C3 61 37 80"},
      {dead, 0, "15 3A"},
      {dead, WS_FLAG_NO_OPT_DEAD_CODE, "15 3A 50 3A"},
  };
  // Without tobool the byte 36 stays and the first conditional jump grows by one. Without
  // dead-code removal the second return, 50 3A, stays. Without jumps-to-next, a jump 80 to the
  // very next byte stays and the conditional jump before it lengthens to cover it. In the jumps
  // pair the optimised code is one byte longer, because the inner conditional jump gets a new
  // target that needs a two-byte form.
  for (const auto& c : cases) EXPECT_EQ(Code(c.source, c.flags), c.code) << c.source << " flags " << c.flags;
}

// Both listings go to the captured output, the symbolic one first and then the assembled one. The
// symbolic listing has labels and each label's reference count; the assembled one has hex offsets
// and final operands. In the assembled listing, offsets 0, 1, 2, 3, 5, 6 show decr_var taking two
// bytes.
TEST(WsAsm, ListingsAndProgressMessages) {
  const wstest::Compiled c =
      wstest::Compile("function f(a) { while (a) { a--; } }",
                      WS_FLAG_PRINT_SYMBOLIC_ASSEMBLER | WS_FLAG_PRINT_ASSEMBLER | WS_FLAG_NO_OPT_JUMPS_TO_JUMPS);
  ASSERT_EQ(c.result, 0);
  EXPECT_EQ(c.out,
            ".L0:\t\t\t\t/* refcount=1 */\n"
            "\tload_var*\t0\n"
            "\ttjump*\t\tL1\n"
            "\tload_var*\t0\n"
            "\tdecr_var\n"
            "\tpop\n"
            "\tjump*\t\tL0\n"
            ".L1:\t\t\t\t/* refcount=1 */\n"
            "   0:\tload_var_s      0\n"
            "   1:\ttjump_fw_s      7\n"
            "   2:\tload_var_s      0\n"
            "   3:\tdecr_var        0\n"
            "   5:\tpop             \n"
            "   6:\tjump_bw_s       0\n");
  // Covers library, URL and local calls and a compound assignment; with verbose on, the progress
  // lines come before both listings.
  const wstest::Compiled calls = wstest::Compile(
      "use url u \"http://x/\";\nfunction f(a) { Lang.abs(a); u#g(a); f(a); a += 1; }", WS_FLAG_PRINT_SYMBOLIC_ASSEMBLER |
                                                                                     WS_FLAG_PRINT_ASSEMBLER |
                                                                                     WS_FLAG_VERBOSE);
  ASSERT_EQ(calls.result, 0) << calls.err;
  const std::string end = wstest::Line("");
  // One round of optimiser progress lines, in which the peephole pass is reported twice.
  const std::string round = "wsc: optimize: peephole" + end + "wsc: optimize: peephole" + end +
                            "wsc: optimize: jumps to jumps" + end + "wsc: optimize: jumps to next instruction" + end +
                            "wsc: optimize: dead code" + end;
  // call_url is listed as 0 1 1 symbolically and as 0.1 1 once assembled, taking four bytes from
  // offset 5 to 9. f calls itself with call_s 0, its own index.
  EXPECT_EQ(calls.out,
            "wsc: linearizing function `f'..." + end + round + round +  // the second round finds nothing
                "\tload_var*\t0\n\tcall_lib*\tLang.abs\n\tpop\n"
                "\tload_var*\t0\n\tcall_url*\t0 1 1\n\tpop\n"
                "\tload_var*\t0\n\tcall*\t\tf\n\tpop\n"
                "\tconst_1\n\tadd_asg\t\t0\n"
                "   0:\tload_var_s      0\n   1:\tcall_lib_s      Lang.abs\n   3:\tpop             \n"
                "   4:\tload_var_s      0\n   5:\tcall_url        0.1 1\n   9:\tpop             \n"
                "   a:\tload_var_s      0\n   b:\tcall_s          0\n   c:\tpop             \n"
                "   d:\tconst_1         \n   e:\tadd_asg         0\n");
}

// Looks up names and byte sizes by opcode value; 0x3D has no instruction and yields a null name.
TEST(WsAsm, InstructionTable) {
  EXPECT_STREQ(ws_asm_name(0x3B), "return_es");
  EXPECT_STREQ(ws_asm_name(0xE7), "load_var_s");
  EXPECT_STREQ(ws_asm_name(0x9F), "jump_fw_s");
  EXPECT_STREQ(ws_asm_name(0x6F), "call_lib_s");
  EXPECT_STREQ(ws_asm_name(0x63), "call_s");
  EXPECT_STREQ(ws_asm_name(0x4A), "store_var_s");
  EXPECT_EQ(ws_asm_name(0x3D), nullptr);
  EXPECT_EQ(ws_asm_size(0x0D), 6u);
  EXPECT_EQ(ws_asm_size(0x6A), 2u);
}

}  // namespace

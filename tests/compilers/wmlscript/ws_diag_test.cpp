// Messages of the WMLScript compiler: the formatted-output directives, the
// throttling of syntax errors and the out-of-memory message, and the fatal
// exit of an unknown directive.
#include "gateway/compilers/wmlscript/ws_diag.h"

#include <gtest/gtest.h>

#include "tests/compilers/wmlscript/ws_test_util.h"

namespace {

using wstest::Line;

// Collects ws_vfprintf output into a string through the AppendTo callback.
std::string Format(const char* format, ...) {
  std::string s;
  va_list ap;
  va_start(ap, format);
  ws_vfprintf(wstest::AppendTo, &s, format, ap);
  va_end(ap);
  return s;
}

// Covers width, left alignment with -, zero padding, the extremes of %d and %u, %%, %c and %s. The
// last case is the column layout of the assembled listing lines in ws_asm_test.
TEST(WsDiag, FormatDirectives) {
  EXPECT_EQ(Format("%5d|", 42), "   42|");
  EXPECT_EQ(Format("%-5d|", 42), "42   |");
  EXPECT_EQ(Format("%05x", 255), "000ff");
  EXPECT_EQ(Format("%d %d %u", -7, -2147483647 - 1, 4294967295u), "-7 -2147483648 4294967295");
  EXPECT_EQ(Format("100%% %c%s", 'x', "yz"), "100% xyz");
  EXPECT_EQ(Format("%4x:\t%-16s|", 0x1a, "load_var"), "  1a:\tload_var        |");
}

TEST(WsDiag, UnknownDirectiveIsFatal) {
  std::string s;
  EXPECT_THROW(Format("%f", 1.0), ws_fatal_exception);
}

TEST(WsDiag, OneSyntaxErrorPerLineAndNoneAfterOutOfMemory) {
  wstest::Compiler k;
  k.c->input_name = "in.wmls";
  k.c->linenum = 3;
  ws_report_syntax_error(k.c, 0);
  ws_report_syntax_error(k.c, 3);
  ws_report_syntax_error(k.c, 4);
  EXPECT_EQ(k.err, Line("in.wmls:3: syntax error") + Line("in.wmls:4: syntax error"));
  EXPECT_EQ(k.c->errors, WS_ERROR_B_SYNTAX);

  k.err.clear();
  ws_report_out_of_memory(k.c);
  ws_report_out_of_memory(k.c);
  ws_report_syntax_error(k.c, 9);
  ws_report_error(k.c, 5, "unknown variable `%s'", "x");
  EXPECT_EQ(k.err, Line("wsc: error: out of memory") + Line("in.wmls:5: unknown variable `x'"));
  EXPECT_EQ(k.c->errors, WS_ERROR_B_SYNTAX | WS_ERROR_B_MEMORY | WS_ERROR_B_SEMANTIC);
  EXPECT_EQ(k.c->num_errors, 1u);
}

// Verbose messages print, with the wsc: prefix, only under WS_FLAG_VERBOSE.
TEST(WsDiag, VerboseOnlyWithItsFlag) {
  wstest::Compiler quiet;
  ws_report_verbose(quiet.c, "optimize: %s", "dead code");
  EXPECT_EQ(quiet.out, "");
  wstest::Compiler verbose(WS_FLAG_VERBOSE);
  ws_report_verbose(verbose.c, "optimize: %s", "dead code");
  EXPECT_EQ(verbose.out, Line("wsc: optimize: dead code"));
}

}  // namespace

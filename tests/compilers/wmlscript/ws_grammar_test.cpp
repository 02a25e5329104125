// The WMLScript grammar and parser: the trees of the Part's shapes
// (associativity, dangling else, initialisers, unary rules), use counts,
// pragmas, the redefinition messages, recovery through the error productions
// and the parser's stack limits.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "gateway/compilers/wmlscript/ws_bc.h"
#include "gateway/compilers/wmlscript/ws_hash.h"
#include "gateway/compilers/wmlscript/ws_mem.h"
#include "gateway/compilers/wmlscript/ws_stream.h"
#include "gateway/compilers/wmlscript/ws_unit.h"
#include "tests/compilers/wmlscript/ws_test_util.h"
#include "tests/compilers/wmlscript/ws_tree_dump.h"

namespace {

using wstest::Line;

// The result of one parse: the dump of every function's tree, the text written to stderr, the
// compiler's error bits and the use counts.
struct Parsed {
  std::string tree;
  std::string err;
  // Holds the compiler's error bits, so tests compare it against WS_ERROR_B_* values or test a
  // single bit with &.
  unsigned errors = 0;
  std::string uses;  // "name=count " for every function record
};

// Parses source under the unit name "t" and collects the dump and the use counts before calling
// inspect. inspect therefore sees the compiler state before ws_unit_release. When params is given
// it replaces the fixture's compiler, and dump set to false skips the tree dump.
Parsed Parse(const std::string& source, const std::function<void(ws_compiler*)>& inspect = nullptr,
             ws_compiler_params* params = nullptr, bool dump = true) {
  wstest::Compiler k;
  // The stderr callback is set before the compiler is recreated, so its messages still end up in
  // k.err, which becomes p.err.
  if (params) {
    params->stderr_cb = wstest::AppendTo;
    params->stderr_cb_context = &k.err;
    ws_compiler_destroy(k.c);
    k.c = ws_compiler_create(params);
  }
  ws_stream* input = ws_stream_from_memory(reinterpret_cast<const unsigned char*>(source.data()), source.size());
  // The unit name "t" is the prefix of every expected message, as in "t:1: syntax error".
  EXPECT_TRUE(ws_unit_begin(k.c, "t", input));
  ws_parse(k.c);
  ws_lexer_free_all(k.c);
  Parsed p;
  if (dump) p.tree = wstest::DumpFunctions(k.c);  // the dump recurses; deep trees skip it
  // Function records are read in their array order, so the expected use strings follow definition
  // order.
  for (size_t i = 0; i < k.c->num_functions; ++i) {
    const auto* ref = static_cast<ws_func_ref*>(ws_hash_find(k.c->functions_hash, k.c->functions[i].name));
    // usage_count is looked up in functions_hash by the record's name; 99 stands for a name the
    // hash lacks, a count no expectation contains.
    p.uses += std::string(k.c->functions[i].name) + "=" + std::to_string(ref ? ref->usage_count : 99) + " ";
  }
  // Runs before the unit is released, so it can still read functions_hash, bc and the counters.
  if (inspect) inspect(k.c);
  p.err = k.err;
  p.errors = k.c->errors;
  // The unit is released before the stream it read from is closed.
  ws_unit_release(k.c);
  ws_stream_close(input);
  return p;
}

// The dump of the single statement of "function f() { STATEMENT }".
std::string Stmt(const std::string& statement) {
  // Any parse message fails the check, and the statement is appended to the failure output to name
  // the case.
  const Parsed p = Parse("function f() { " + statement + " }");
  EXPECT_EQ(p.err, "") << statement;
  const std::string head = "f() @1\n";
  // Strips the function header and leaves the statement lines. When the header is missing, the
  // whole dump is returned so the mismatch shows in the failure.
  return p.tree.compare(0, head.size(), head) == 0 ? p.tree.substr(head.size()) : p.tree;
}

// Trees are in prefix form: "a - b - c" groups to the left, and assignment groups to the right.
// Integer negation is folded: "- -5" becomes 5 and "-(5)" becomes -5. A float keeps its uminus
// node, and unary plus becomes a subtraction of 0.
TEST(WsGrammar, ExpressionShapes) {
  const struct {
    const char* source;
    const char* tree;
  } cases[] = {
      {"a - b - c;", "(sub (sub a b) c)"},
      {"a = b += c;", "(= a (+= b c))"},
      {"a, b, c;", "(, (, a b) c)"},
      {"a || b && c | d ^ e & f == g < h << i + j * k;",
       "(scor a (scand b (b_or c (b_xor d (b_and e (eq f (lt g (b_lshift h (add i (mul j k))))))))))"},
      {"a != b >= c >>> d % e div f / g;", "(ne a (ge b (b_rszshift c (div (idiv (rem d e) f) g))))"},
      {"a ? b = 1 : c ? d : e;", "(? a (= b 1) (? c d e))"},
      {"x div= 2 >> 1;", "(div= x (b_rsshift 2 1))"},
      {"-2147483648;", "-2147483648"},
      {"- -5;", "5"},
      {"-(5);", "-5"},
      {"-1.5;", "(uminus 1.5f)"},
      {"-x;", "(uminus x)"},
      {"+x;", "(sub x 0)"},
      {"!~typeof isvalid x;", "(not (b_not (typeof (isvalid x))))"},
      {"++a + b-- - --c;", "(sub (add (++a) (b--)) (--c))"},
      {"f(1, g()) + Lang.abs(-1) + u#h(invalid, true, false, 'str');",
       "(add (add f(1, g()) Lang.abs(-1)) u#h(invalid, true, false, \"str\"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(Stmt(c.source), std::string("  ") + c.tree + ";" + " @1\n") << c.source;
}

TEST(WsGrammar, StatementShapesAndDanglingElse) {
  // The else binds to the inner if, which shows in the dump as the else sharing the inner if's
  // indentation.
  EXPECT_EQ(Stmt("if (a) if (b) x(); else y();"),
            "  if a @1\n    if b @1\n      x(); @1\n    else\n      y(); @1\n");
  // The assignment is parenthesised here because the bare form "var a = b = 1" is a syntax error
  // in SyntaxErrorsAndRecoveryLines.
  EXPECT_EQ(Stmt("var a = (b = 1), c;"), "  var a = (= b 1), c; @1\n");
  EXPECT_EQ(Stmt("for (var i = 0; i < 3; i++) { continue; break; }"),
            "  for (var i = 0; (lt i 3); (i++)) @1\n    { @1\n      continue; @1\n      break; @1\n    }\n");
  // An empty clause prints as an empty slot between the separators.
  EXPECT_EQ(Stmt("for (;;) ;"), "  for (; ; ) @1\n    ; @1\n");
  EXPECT_EQ(Stmt("while (x) return;"), "  while x @1\n    return; @1\n");
  EXPECT_EQ(Stmt("return a + 1;"), "  return (add a 1); @1\n");
}

TEST(WsGrammar, FunctionsParametersLinesAndUseCounts) {
  const Parsed p = Parse(
      "extern function g(a,\n b) {\n  f(); f(2);\n  String.length(a); u#f();\n};\n"
      "function f() { g(1, 2); h(); }\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.tree,
            "extern g(a, b) @1\n  f(); @3\n  f(2); @3\n  String.length(a); @4\n  u#f(); @4\nf() @6\n"
            "  g(1, 2); @6\n  h(); @6\n");
  // Only defined functions have records, in definition order. f counts its two calls from g, while
  // the library call and the u#f() call do not count toward it.
  EXPECT_EQ(p.uses, "g=1 f=2 ");
  // h is called but never defined. Its hash entry exists with defined false and counts both calls,
  // while num_local_functions counts only f.
  Parse("function f() { h(); h(); }", [](ws_compiler* c) {
    const auto* h = static_cast<ws_func_ref*>(ws_hash_find(c->functions_hash, "h"));
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(h->defined);
    EXPECT_EQ(h->usage_count, 2u);
    EXPECT_EQ(c->num_local_functions, 1u);
  });
}

TEST(WsGrammar, RedefinitionMessages) {
  Parsed p = Parse("function f() {}\nfunction g() {}\n\nextern function f() {}\n", [](ws_compiler* c) {
    EXPECT_EQ(c->num_functions, 3u);  // the new record stays
    EXPECT_EQ(c->num_extern_functions, 1u);
  });
  EXPECT_EQ(p.err, Line("t:4: redefinition of `f'") + Line("t:1: `f' previously defined here"));
  // A redefinition sets only the semantic bit.
  EXPECT_EQ(p.errors, WS_ERROR_B_SEMANTIC);

  p = Parse("use url a \"x\";\nuse url b \"y\";\nuse url a \"z\";\nfunction f() {}", [](ws_compiler* c) {
    EXPECT_EQ(c->bc->num_constants, 2);  // x and y only
  });
  EXPECT_EQ(p.err, Line("t:3: redefinition of pragma `a'") + Line("t:1: `a' previously defined here"));
}

TEST(WsGrammar, PragmasGoToTheByteCodeObjectAndTheCallbacks) {
  std::string seen;
  auto record = [](const ws_utf8_string* n, const ws_utf8_string* v, const ws_utf8_string* s, void* ctx) {
    auto* out = static_cast<std::string*>(ctx);
    *out += std::string(reinterpret_cast<const char*>(n->data), n->len) + "=" +
            std::string(reinterpret_cast<const char*>(v->data), v->len) + "/" +
            (s ? std::string(reinterpret_cast<const char*>(s->data), s->len) : "null") + ";";
  };
  // Zero-initialised, so only the two callbacks and their contexts are set.
  ws_compiler_params params{};
  params.meta_name_cb = record;
  params.meta_name_cb_context = &seen;
  params.meta_http_equiv_cb = record;
  params.meta_http_equiv_cb_context = &seen;
  const Parsed p = Parse(
      "use access domain \"d\" path \"/p\";\nuse meta name \"n\" \"c\";\nuse meta http equiv \"h\" \"e\" \"s\";\n"
      "use meta user agent \"u\" \"d\";\nuse url lib2 \"http://x/\";\nuse access path \"/q\";\n"
      "function f() {}",
      [](ws_compiler* c) {
        ASSERT_EQ(c->bc->num_pragmas, 4);
        EXPECT_EQ(c->bc->pragmas[0].type, WS_BC_PRAGMA_ACCESS_DOMAIN);
        EXPECT_EQ(c->bc->pragmas[1].type, WS_BC_PRAGMA_ACCESS_PATH);
        EXPECT_EQ(c->bc->pragmas[2].type, WS_BC_PRAGMA_UA_PROPERTY);
        EXPECT_EQ(c->bc->pragmas[2].index[0], 2);
        EXPECT_EQ(c->bc->pragmas[2].index[1], 0);  // "d" interned once
        EXPECT_EQ(c->bc->pragmas[3].index[0], 4);
        EXPECT_EQ(c->bc->num_constants, 5);  // d, /p, u, http://x/, /q in source order
        const auto* url = static_cast<ws_url_pragma*>(ws_hash_find(c->pragma_use_hash, "lib2"));
        ASSERT_NE(url, nullptr);
        EXPECT_EQ(url->index, 3);
        EXPECT_EQ(url->line, 5u);
      },
      &params);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(seen, "n=c/null;h=e/s;");
}

// Each expected text lists one message per line. The two-function case shows that recovery lets
// the parser report an error in a later function. Several errors inside one function still give a
// single message.
TEST(WsGrammar, SyntaxErrorsAndRecoveryLines) {
  const struct {
    const char* source;
    const char* err;
  } cases[] = {
      {"", "t:1: syntax error"},
      {"use url a \"x\";\n", "t:1: syntax error"},  // the end of input keeps the last character's line
      {"function f() { var a = b = 1; }", "t:1: syntax error"},
      {"function f() {\n x = ;\n}\nfunction g() {\n y = ;\n}", "t:2: syntax error\nt:5: syntax error\n"},
      {"function f() { x = ; y = ; }", "t:1: syntax error"},
      {"function f() { var 1; }\nfunction g() {}", "t:1: syntax error"},
      {"use url;\nfunction f() {}", "t:1: syntax error"},
      {"function f() { lib#g(); }", "t:1: syntax error"},
      {"function name() {}", "t:1: syntax error"},
      {"function f() { x = 1 }", "t:1: syntax error"},
      {"function f() { header; }", "t:1: syntax error"},
  };
  for (const auto& c : cases) {
    std::string want = c.err;
    // A trailing newline is ensured so the loop below closes every message, including the last,
    // with its own Line call.
    if (want.back() != '\n') want += "\n";
    std::string expected;
    // Splits the text at each newline. For example, "t:2: syntax error\nt:5: syntax error\n"
    // yields two Line calls.
    for (size_t start = 0; start < want.size();) {
      const size_t end = want.find('\n', start);
      expected += Line(want.substr(start, end - start));
      start = end + 1;
    }
    const Parsed p = Parse(c.source);
    EXPECT_EQ(p.err, expected) << c.source;
    // The syntax bit is tested with &, so other bits may also be set.
    EXPECT_TRUE(p.errors & WS_ERROR_B_SYNTAX) << c.source;
  }
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The tree dump recurses, so deep inputs skip it and are checked only through errors and err.
Parsed ParseDeep(const std::string& source) { return Parse(source, nullptr, nullptr, false); }

// 2000 nested parentheses and 5000 prefix "!" parse without error. 20000 parentheses exceed the
// parser's stack and set only the syntax bit.
TEST(WsGrammar, StackLimits) {
  // Accepted depths.
  Parsed p = ParseDeep("function f() { return " + Repeat("(", 2000) + "1" + Repeat(")", 2000) + "; }");
  EXPECT_EQ(p.errors, 0u);
  p = ParseDeep("function f() { return " + Repeat("!", 5000) + "x; }");
  EXPECT_EQ(p.errors, 0u);
  // Left spines take no parser stack at all.
  p = ParseDeep("function f() { return 1" + Repeat("+1", 100000) + "; }");
  EXPECT_EQ(p.errors, 0u);
  // Too deep: the syntax flag without a message.
  p = ParseDeep("function f() { return " + Repeat("(", 20000) + "1" + Repeat(")", 20000) + "; }");
  EXPECT_EQ(p.errors, WS_ERROR_B_SYNTAX);
  // The overflow writes no message, unlike an ordinary syntax error.
  EXPECT_EQ(p.err, "");
}

// Allocation failure is armed only around ws_parse, for n from 0 to 59, and -1 disarms it before
// cleanup. Every run must end with no errors or with only the memory bit. At least one n must hit
// the growth of the parser's stack, which 500 nested parentheses require.
TEST(WsGrammar, StacksThatCannotGrowAreOutOfMemory) {
  const std::string source = "function f() { return " + Repeat("(", 500) + "1" + Repeat(")", 500) + "; }";
  bool stack_failed = false;
  for (long n = 0; n < 60; ++n) {
    wstest::Compiler k;
    ws_stream* input = ws_stream_from_memory(reinterpret_cast<const unsigned char*>(source.data()), source.size());
    ASSERT_TRUE(ws_unit_begin(k.c, "t", input));
    ws_mem_fail_after(n);
    ws_parse(k.c);
    ws_mem_fail_after(-1);
    ws_lexer_free_all(k.c);
    EXPECT_TRUE(k.c->errors == 0 || k.c->errors == WS_ERROR_B_MEMORY) << n;
    if (k.c->parser_alloc_failed) {
      stack_failed = true;
      // A failed stack growth reports exactly one out-of-memory line.
      EXPECT_EQ(k.err, Line("wsc: error: out of memory"));
    }
    ws_unit_release(k.c);
    ws_stream_close(input);
  }
  EXPECT_TRUE(stack_failed);
}

// Here failure is armed before ws_unit_begin as well, so failures during unit setup are covered
// too. The loop stops at the first n whose run has no errors at all. Every run before it must
// carry only the memory bit.
TEST(WsGrammar, OutOfMemoryAnywhereEndsCleanly) {
  const std::string source =
      "use url u \"http://x/\";\nuse access domain \"d\";\nuse meta user agent \"a\" \"b\" \"c\";\n"
      "extern function f(a, b) { var c = a + b * 2; if (c) { return u#g(c, \"s\"); } else return -1.5; }\n"
      "function h() { for (var i = 0; i < 10; i++) f(i, Lang.abs(i)); }\n";
  bool saw_success = false;
  for (long n = 0; n < 400 && !saw_success; ++n) {
    wstest::Compiler k;
    ws_stream* input = ws_stream_from_memory(reinterpret_cast<const unsigned char*>(source.data()), source.size());
    ws_mem_fail_after(n);
    // When ws_unit_begin fails, parsing is skipped, but the compiler is still released below.
    if (ws_unit_begin(k.c, "t", input)) {
      ws_parse(k.c);
      ws_lexer_free_all(k.c);
    }
    ws_mem_fail_after(-1);
    if (k.c->errors == 0) saw_success = true;
    else EXPECT_EQ(k.c->errors, WS_ERROR_B_MEMORY) << n << ": " << k.err;
    ws_unit_release(k.c);
    ws_stream_close(input);
  }
  EXPECT_TRUE(saw_success);
}

}  // namespace

// wmlsCompile: byte code for phones with and without UTF-8, failures with
// their debug lines, the source's end (NUL or length), UTF-16 sources, the
// output capacity (nothing written past it), an exception inside the guard,
// and many threads compiling WML and WMLScript at once with stable output.
#include "gateway/compilers/wmls/wmls_compile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gateway/compilers/wml/wml_compile.h"
#include "gateway/compilers/wml/wml_debug.h"
#include "gateway/core/heap.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t* data, size_t length) {
  std::string s;
  char part[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(part, sizeof part, i ? " %02X" : "%02X", data[i]);
    s += part;
  }
  return s;
}
std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

std::mutex lines_lock;
std::string lines;
void Collect(const char* line) {
  std::lock_guard<std::mutex> guard(lines_lock);
  lines += line;
  lines += '\n';
}

// Collects the debug lines of the test and releases every seam after it.
class WmlsCompile : public ::testing::Test {
 protected:
  void SetUp() override {
    lines.clear();
    wmlSetDebugSink(Collect);
  }
  void TearDown() override {
    wmlSetDebugSink(nullptr);
    wmlsSetCompileHookForTest(nullptr);
  }

  // Compiles the source's bytes (source_length = its size) into a heap block
  // of exactly capacity bytes, so that a write past it is caught by
  // AddressSanitizer; -> the byte code ("" when the result is 0). *untouched
  // tells whether a failure left the block as it was.
  static Bytes Compile(const std::string& source, int utf8 = 1, size_t capacity = SIZE_MAX,
                       bool* untouched = nullptr) {
    if (capacity == SIZE_MAX) capacity = 4 * source.size() + 2048;
    auto source_copy = std::make_unique<char[]>(source.size() ? source.size() : 1);  // no terminator past it
    std::copy(source.begin(), source.end(), source_copy.get());
    auto block = std::make_unique<uint8_t[]>(capacity ? capacity : 1);
    std::fill(block.get(), block.get() + (capacity ? capacity : 1), 0xEE);
    uint32_t length = 12345;
    const uint32_t result = wmlsCompile(source_copy.get(), source.size(), block.get(), capacity, &length, 3, utf8);
    EXPECT_EQ(result, length);
    if (untouched) {
      *untouched = true;
      for (size_t i = 0; i < capacity; ++i) *untouched = *untouched && block[i] == 0xEE;
    }
    return Bytes(block.get(), block.get() + result);
  }
};

constexpr const char* kExternF = "01 0C 00 6A 00 01 01 00 01 66 00 00 01 3B";

TEST_F(WmlsCompile, CompilesForPhonesWithAndWithoutUtf8) {
  struct Case {
    const char* source;
    int utf8;
    const char* expected;
  } cases[] = {
      {"extern function f() {}", 1, kExternF},
      {"extern function f() {}", 0, "01 0C 00 04 00 01 01 00 01 66 00 00 01 3B"},
      {"function f() {}", 1, "01 09 00 6A 00 01 00 00 00 01 3B"},
      // Strings follow the phone: UTF-8 (type 4) or ISO-8859-1 (type 6).
      {"extern function f() { return \"\xE9\"; }", 1, nullptr},
      {"extern function f() { return \"\xE9\"; }", 0, nullptr},
  };
  for (const Case& c : cases) {
    const Bytes out = Compile(c.source, c.utf8);
    if (c.expected) {
      EXPECT_EQ(Hex(out), c.expected) << c.source;
    }
  }
  const std::string utf8 = Hex(Compile(cases[3].source, 1));
  const std::string latin1 = Hex(Compile(cases[4].source, 0));
  EXPECT_NE(utf8.find("04 02 C3 A9"), std::string::npos) << utf8;
  EXPECT_NE(latin1.find("06 01 E9"), std::string::npos) << latin1;
  EXPECT_EQ(lines.find("failed"), std::string::npos);
  EXPECT_EQ(lines.rfind("Debug:  wmlsCompile pre-process\nDebug:  wmlsCompile post-process\n", 0), 0u);
}

TEST_F(WmlsCompile, FailuresGiveZeroAndTheReason) {
  struct Case {
    std::string source;
    const char* line;
  } cases[] = {
      {"", "wmlsCompile failed: syntax error"},
      {"use url x \"http://a/b\";", "wmlsCompile failed: syntax error"},  // pragmas alone: no function
      {"extern function f() { x; }", "wmlsCompile failed: compile error"},
      {"extern function f() { return 1 }", "wmlsCompile failed: syntax error"},
      {std::string("\0extern function f() {}", 23), "wmlsCompile failed: syntax error"},  // nothing before the NUL
  };
  for (const Case& c : cases) {
    lines.clear();
    bool untouched = false;
    EXPECT_TRUE(Compile(c.source, 1, 4096, &untouched).empty()) << c.source;
    EXPECT_TRUE(untouched);
    EXPECT_EQ(lines, std::string("Debug:  wmlsCompile pre-process\nDebug:  wmlsCompile post-process\n") + c.line +
                         "\n");
  }
}

TEST_F(WmlsCompile, TheSourceEndsAtItsFirstNulOrItsLength) {
  EXPECT_EQ(Hex(Compile(std::string("extern function f() {}\0 garbage @", 34))), kExternF);
  // No NUL at all: the length ends it, and nothing past it is read.
  EXPECT_TRUE(Compile("extern function f() {} @@@").empty());
  EXPECT_EQ(Hex(Compile(std::string("extern function f() {} @@@").substr(0, 22))), kExternF);
}

// A UTF-16 source with its byte-order mark is converted to UTF-8 mark and
// all; the converted mark (EF BB BF) is refused by the lexer before any
// function, so the source fails as a syntax error; the converted copy is
// freed whatever the end.
TEST_F(WmlsCompile, Utf16SourceFailsAndFreesItsCopy) {
  const std::string text = "extern function f() {}";
  std::string utf16 = "\xFF\xFE";
  for (char c : text) utf16 += std::string{c, '\0'};
  const uint32_t blocks = MemoryBlockCount.load();
  for (const std::string& source : {utf16 + std::string(2, '\0') + "x", utf16, utf16 + "\x41"}) {
    lines.clear();
    EXPECT_TRUE(Compile(source).empty());
    EXPECT_NE(lines.find("wmlsCompile failed: syntax error\n"), std::string::npos) << lines;
    EXPECT_EQ(MemoryBlockCount.load(), blocks);
  }
}

TEST_F(WmlsCompile, ByteCodeThatDoesNotFitIsNotWritten) {
  bool untouched = false;
  EXPECT_EQ(Hex(Compile("extern function f() {}", 1, 14)), kExternF);
  EXPECT_TRUE(Compile("extern function f() {}", 1, 13, &untouched).empty());
  EXPECT_TRUE(untouched);
  EXPECT_NE(lines.find("wmlsCompile failed: output buffer too small\n"), std::string::npos);
  EXPECT_TRUE(Compile("extern function f() {}", 1, 0, &untouched).empty());
  EXPECT_TRUE(untouched);
  // Null source or output: 0, the length set to 0.
  uint32_t length = 7;
  uint8_t out[16];
  EXPECT_EQ(wmlsCompile(nullptr, 3, out, sizeof out, &length, 3, 1), 0u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(wmlsCompile("x", 1, nullptr, 16, nullptr, 3, 1), 0u);
}

TEST_F(WmlsCompile, AnExceptionInsideIsLoggedAndGivesZero) {
  wmlsSetCompileHookForTest([] { throw std::runtime_error("injected"); });
  std::string utf16 = "\xFF\xFE" "f\0";  // with a converted copy to free
  const uint32_t blocks = MemoryBlockCount.load();
  for (const std::string& source : {std::string("extern function f() {}"), utf16}) {
    lines.clear();
    EXPECT_TRUE(Compile(source).empty());
    EXPECT_EQ(lines, "Debug:  wmlsCompile pre-process\nwmlsCompile Exception\n");
    EXPECT_EQ(MemoryBlockCount.load(), blocks);
  }
  wmlsSetCompileHookForTest(nullptr);
  EXPECT_EQ(Hex(Compile("extern function f() {}")), kExternF);
}

// Compilations share no state: 16 threads each compile a mix of WML decks
// and WMLScript sources 500 times and always get the bytes that one thread
// got alone. Run under ThreadSanitizer by the sanitizer suite, where it takes
// about half a minute: each WMLScript compilation there unmaps its 1 MB
// tree-pool block together with the block's shadow.
TEST_F(WmlsCompile, ThreadsCompileWmlAndWmlScriptAtOnce) {
  wmlSetDebugSink(nullptr);  // Debug is off: no line is formatted
  struct Job {
    bool script;
    std::string source;
    int utf8;
  };
  const std::vector<Job> jobs = {
      {true, "extern function f() {}", 1},
      {true, "extern function g(a, b) { var c = a + b; while (c > 0) { c--; } return \"\xE9t\xE9\" + c; }", 0},
      {true, "extern function h(x) { if (x) return Lang.abs(x); else return 1.5e3; } function k() { h(1); h(2); }", 1},
      {true, "function broken( {", 1},
      {false, "<wml><card id=\"a\"><p>Hello $(name) &amp; caf\xC3\xA9</p></card></wml>", 1},
      {false, "<wml><card><p><a href=\"#a\">x</a> <a href=\"#a\">y</a></p></card></wml>", 0},
  };
  auto run = [](const Job& job) {
    std::vector<uint8_t> out(4 * job.source.size() + 2048);
    uint32_t length = 0;
    if (job.script)
      wmlsCompile(job.source.c_str(), job.source.size(), out.data(), out.size(), &length, 3, job.utf8);
    else
      wmlCompile(job.source.c_str(), job.source.size(), out.data(), out.size(), &length, 3, job.utf8);
    out.resize(length);
    return out;
  };
  std::vector<Bytes> expected;
  for (const Job& job : jobs) expected.push_back(run(job));
  EXPECT_TRUE(expected[3].empty());
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (i != 3) {
      EXPECT_FALSE(expected[i].empty()) << i;
    }
  }

  constexpr int kThreads = 16;
  constexpr int kRounds = 500;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const size_t k = static_cast<size_t>(t + i) % jobs.size();
        if (run(jobs[k]) != expected[k]) ++mismatches;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace

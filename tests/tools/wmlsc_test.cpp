// The wmlsc command-line tool, run as a program from the test's own program
// folder: byte code to OUT, the closing "result=N TEXT" line, the exit status
// and the option forms; with --gateway the gateway's compile entry, its debug
// lines, the "length=N" line and the output capacity. Skipped when wmlsc is not
// built beside the test.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/compilers/wmlscript/ws_test_util.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder. The tool is looked for next to the test binary, and the
// test is skipped when it is not there.
class Wmlsc : public ::testing::Test {
 protected:
  void SetUp() override {
    // /proc/self/exe is the running test binary, so the tool must sit in the same folder.
    tool_ = fs::read_symlink("/proc/self/exe").parent_path() / "wmlsc";
    // A skip here means mkdtemp is never called, so dir_ stays empty and TearDown removes nothing.
    if (!fs::exists(tool_)) GTEST_SKIP() << "wmlsc not built";
    // mkdtemp overwrites the XXXXXX in place, so the array then holds the path of the folder it
    // created.
    char pattern[] = "/tmp/wmlscXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  void Write(const char* name, const std::string& text) const { std::ofstream(Path(name), std::ios::binary) << text; }
  std::string Read(const char* name) const {
    std::ifstream in(Path(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Runs wmlsc with args; stdout and stderr land in files; -> exit status.
  int Run(const std::string& args) const {
    // The tool path and the redirect targets are single-quoted for the shell. args goes in as
    // given, so callers quote their own paths.
    const std::string command =
        "'" + tool_.string() + "' " + args + " >'" + Path("stdout") + "' 2>'" + Path("stderr") + "'";
    const int status = std::system(command.c_str());
    // A run ended by a signal gives -1. Otherwise the exit code is returned, for example 64 for a
    // usage error.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path tool_;
  fs::path dir_;
};

TEST_F(Wmlsc, CompilesToOutAndReportsTheResult) {
  Write("f.wmls", "extern function f() {}");
  // The 14 bytes checked below are the default output. Later runs are compared with these by their
  // fourth byte.
  EXPECT_EQ(Run("'" + Path("f.wmls") + "' '" + Path("f.wmlsc") + "'"), 0);
  EXPECT_EQ(Read("stdout"), "result=0 success\n");
  const std::string out = Read("f.wmlsc");
  EXPECT_EQ(wstest::Hex(reinterpret_cast<const unsigned char*>(out.data()), out.size()),
            "01 0C 00 6A 00 01 01 00 01 66 00 00 01 3B");

  // With these options the fourth byte becomes 0x04, and stdout starts with a "wsc: " line instead
  // of the bare result line.
  EXPECT_EQ(Run("--no-utf8 --flags=400 '" + Path("f.wmls") + "' '" + Path("g.wmlsc") + "'"), 0);
  EXPECT_EQ(Read("g.wmlsc")[3], '\x04');
  EXPECT_EQ(Read("stdout").substr(0, 5), "wsc: ");
}

TEST_F(Wmlsc, FailuresAndUsage) {
  Write("bad.wmls", "function f() {\n y; }");
  // A compile error exits with 3, reports the source line on stderr and leaves no output file.
  EXPECT_EQ(Run("'" + Path("bad.wmls") + "' '" + Path("bad.wmlsc") + "'"), 3);
  EXPECT_EQ(Read("stdout"), "result=3 compile error\n");
  EXPECT_EQ(Read("stderr"), Path("bad.wmls") + wstest::Line(":2: unknown variable `y'"));
  EXPECT_FALSE(fs::exists(Path("bad.wmlsc")));

  EXPECT_EQ(Run("'" + Path("missing.wmls") + "'"), 4);
  EXPECT_EQ(Read("stdout"), "result=4 IO error\n");
  // No arguments, a non-numeric --flags or --capacity, and --gateway together with --flags are all
  // usage errors.
  EXPECT_EQ(Run(""), 64);
  EXPECT_EQ(Run("--flags=xyz a"), 64);
  EXPECT_EQ(Run("--gateway --flags=8 a"), 64);
  EXPECT_EQ(Run("--capacity=x a"), 64);
}

TEST_F(Wmlsc, GatewayCompilesAsForAPhone) {
  Write("f.wmls", "extern function f() {}");
  EXPECT_EQ(Run("--gateway '" + Path("f.wmls") + "' '" + Path("f.wmlsc") + "'"), 0);
  // The length matches the 14 bytes of the output shown below.
  EXPECT_EQ(Read("stdout"), "length=14\n");
  EXPECT_EQ(Read("stderr"), "Debug:  wmlsCompile pre-process\nDebug:  wmlsCompile post-process\n");
  const std::string out = Read("f.wmlsc");
  EXPECT_EQ(wstest::Hex(reinterpret_cast<const unsigned char*>(out.data()), out.size()),
            "01 0C 00 6A 00 01 01 00 01 66 00 00 01 3B");

  EXPECT_EQ(Run("--no-utf8 --capacity=14 '" + Path("f.wmls") + "' '" + Path("g.wmlsc") + "'"), 0);
  EXPECT_EQ(Read("g.wmlsc")[3], '\x04');

  // A capacity of 14 just fits the 14-byte output. At 13 the compile fails with exit 1 and
  // "length=0", and no file is written.
  EXPECT_EQ(Run("--capacity=13 '" + Path("f.wmls") + "' '" + Path("h.wmlsc") + "'"), 1);
  EXPECT_EQ(Read("stdout"), "length=0\n");
  EXPECT_NE(Read("stderr").find("wmlsCompile failed: output buffer too small\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(Path("h.wmlsc")));

  Write("bad.wmls", "function f() {\n y; }");
  // In gateway mode a compile error exits with 1, not the 3 of the plain mode. A missing source
  // still gives 4.
  EXPECT_EQ(Run("--gateway '" + Path("bad.wmls") + "'"), 1);
  EXPECT_NE(Read("stderr").find("wmlsCompile failed: compile error\n"), std::string::npos);
  EXPECT_EQ(Run("--gateway '" + Path("missing.wmls") + "'"), 4);
}

}  // namespace

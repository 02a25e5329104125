// Access-log line reader: every line end (CR LF, lone CR, lone LF, CR CR as a
// blank), a last line without end, leading Ctrl-Z, a line longer than one read
// cut after its last blank (or whole without one), a small buffer, and lines
// that straddle the read-ahead window.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "logindexer/log_line_reader.h"

namespace logidx {
namespace {

class LogLineReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logidx_reader.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override { std::remove(path_.c_str()); }

  std::vector<std::string> Lines(const std::string& content, size_t size = 16384) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    LogFile file;
    EXPECT_TRUE(file.Open(path_));
    std::vector<std::string> lines;
    std::vector<char> buf(size);
    while (ReadLogLine(file, buf.data(), buf.size())) lines.emplace_back(buf.data());
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(file.position(), static_cast<int64_t>(content.size()));
    return lines;
  }

  std::string path_;
};

TEST_F(LogLineReaderTest, LineEnds) {
  EXPECT_EQ(Lines("a\r\nb\rc\nd\r\r\ne\r\r\rf"), (std::vector<std::string>{"a", "b", "c", "d ", "e  ", "f"}));
  EXPECT_EQ(Lines("\n\r\n"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(Lines(""), std::vector<std::string>{});
  EXPECT_EQ(Lines("\x1a\x1a" "x\x1ay\r\n\x1a"), (std::vector<std::string>{"x\x1ay", ""}));
}

TEST_F(LogLineReaderTest, OverLongLinesAreCutAfterTheirLastBlank) {
  const std::string head = std::string(3000, 'a') + " " + std::string(2000, 'b');
  std::vector<std::string> lines = Lines(head + "\r\nnext\r\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(3000, 'a') + " ");
  EXPECT_EQ(lines[1], std::string(2000, 'b'));
  EXPECT_EQ(lines[2], "next");

  // No blank at all: a whole read of 4,095 bytes is one line.
  lines = Lines(std::string(5000, 'x') + "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 4095u);
  EXPECT_EQ(lines[1].size(), 905u);

  // A small buffer reads at most its size minus one.
  lines = Lines("abc def ghi\n", 8);
  EXPECT_EQ(lines, (std::vector<std::string>{"abc ", "def ", "ghi"}));
}

TEST_F(LogLineReaderTest, LinesAcrossTheReadAheadWindow) {
  std::string content;
  std::vector<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    std::string line = "line " + std::to_string(i) + std::string(static_cast<size_t>(i % 97), '.');
    expected.push_back(line);
    content += line + (i % 3 ? "\r\n" : "\n");
  }
  EXPECT_EQ(Lines(content), expected);
}

}  // namespace
}  // namespace logidx

// A fixture for the tests of file writing: a fresh temporary directory per
// test (dir_, without a trailing "/"), removed afterwards, the path of the
// file under test in it (path_), and what the tests read back.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace plattest {

class TempDirTest : public ::testing::Test {
 protected:
  // prefix names the directory (prefix.XXXXXX), file the file under test.
  TempDirTest(std::string prefix, std::string file) : prefix_(std::move(prefix)), file_(std::move(file)) {}

  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix_ + ".XXXXXX")).string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/" + file_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The number of entries in the directory (a temporary file left behind counts).
  size_t Entries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  }

  std::string dir_, path_;

 private:
  std::string prefix_, file_;
};

}  // namespace plattest

// Blocks and their files, and the error-text table.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "cwtls/cwtls.h"

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/cwtls_block_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const char *name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace

TEST(Block, NewCopyFree) {
  const uint8_t bytes[] = {1, 2, 3};
  CWTLS_BlockPtr block(CWTLS_Block_new(bytes, 3));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->length(), 3u);
  CWTLS_BlockPtr copy(CWTLS_Block_copy(block.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->bytes, block->bytes);
  EXPECT_NE(copy->data(), block->data());
  CWTLS_BlockPtr zeros(CWTLS_Block_new(nullptr, 4));
  EXPECT_EQ(zeros->bytes, std::vector<uint8_t>(4, 0));
  EXPECT_EQ(CWTLS_Block_copy(nullptr), nullptr);
  CWTLS_Block_free(nullptr);
}

TEST(Block, WholeFileWriteAndRead) {
  TempDir dir;
  const std::string path = dir.file("01ab.DAT");
  std::vector<uint8_t> image(70000);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 31);
  CWTLS_BlockPtr block(CWTLS_Block_new(image.data(), uint32_t(image.size())));
  ASSERT_EQ(CWTLS_Block_writeFile(path.c_str(), block.get()), CWTLS_OK);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second write replaces the file whole.
  const uint8_t small[] = {9};
  CWTLS_BlockPtr one(CWTLS_Block_new(small, 1));
  ASSERT_EQ(CWTLS_Block_writeFile(path.c_str(), one.get()), CWTLS_OK);
  CWTLS_Block *read = nullptr;
  ASSERT_EQ(CWTLS_Block_readFile(path.c_str(), &read), CWTLS_OK);
  CWTLS_BlockPtr owned(read);
  EXPECT_EQ(owned->bytes, std::vector<uint8_t>{9});
  ASSERT_EQ(CWTLS_Block_writeFile(path.c_str(), block.get()), CWTLS_OK);
  ASSERT_EQ(CWTLS_Block_readFile(path.c_str(), &read), CWTLS_OK);
  owned.reset(read);
  EXPECT_EQ(owned->bytes, image);

  // Empty file, missing file, a folder, a folder that does not exist.
  CWTLS_BlockPtr empty(CWTLS_Block_new(nullptr, 0));
  ASSERT_EQ(CWTLS_Block_writeFile(dir.file("empty").c_str(), empty.get()), CWTLS_OK);
  ASSERT_EQ(CWTLS_Block_readFile(dir.file("empty").c_str(), &read), CWTLS_OK);
  owned.reset(read);
  EXPECT_EQ(owned->length(), 0u);
  EXPECT_EQ(CWTLS_Block_readFile(dir.file("missing").c_str(), &read), CWTLS_ERR_FILE_READ);
  EXPECT_EQ(read, nullptr);
  EXPECT_EQ(CWTLS_Block_readFile(dir.file("").c_str(), &read), CWTLS_ERR_FILE_READ);
  EXPECT_EQ(CWTLS_Block_writeFile(dir.file("no/such").c_str(), block.get()),
            CWTLS_ERR_FILE_WRITE);
  EXPECT_EQ(CWTLS_Block_writeFile(nullptr, block.get()), CWTLS_ERR_INVALID_ARGUMENT);
}

TEST(ErrorText, EveryCodeHasItsOwnText) {
  std::set<std::string> texts;
  for (int code = CWTLS_ERR_BAD_SESSION; code < 0; ++code) {
    const std::string text = CWTLS_ErrorText(code);
    EXPECT_NE(text, "unknown error") << code;
    EXPECT_TRUE(texts.insert(text).second) << text;
  }
  EXPECT_STREQ(CWTLS_ErrorText(0), "no error");
  EXPECT_STREQ(CWTLS_ErrorText(7), "no error");
  EXPECT_STREQ(CWTLS_ErrorText(-1000), "unknown error");
}

// Writing one INI key: the edit table (replace the first matching key in the
// first matching section, add after the section's last line, append a missing
// section, delete, every other byte kept, CR LF on the lines written, what the
// reader then sees) and the file itself (CR, LF and NUL refused with the file
// untouched, replacement by rename with the mode kept, a symbolic link kept,
// a write that changes nothing leaves the file alone, a missing file or
// directory).
#include "platform/ini_file.h"
#include "platform/ini_write.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

TEST(IniWriteText, EditTable) {
  struct Case {
    const char* what;
    const char* before;
    const char* section;
    const char* key;
    std::optional<const char*> value;
    const char* after;
  };
  const std::optional<const char*> kDelete;
  const Case cases[] = {
      {"empty file gets the section", "", "TOLVA", "Debug", "Yes", "[TOLVA]\r\nDebug=Yes\r\n"},
      {"value replaced, other lines byte for byte", "; top\n[TOLVA]\nA=1\r\n  debug = no \nB=2\n", "tolva", "Debug",
       "Yes", "; top\n[TOLVA]\nA=1\r\nDebug=Yes\r\nB=2\n"},
      {"first key of the name replaced", "[S]\nk=1\nK=2\n", "S", "k", "3", "[S]\nk=3\r\nK=2\n"},
      {"commented key is not the key", "[S]\n;k=1\n", "S", "k", "3", "[S]\n;k=1\nk=3\r\n"},
      {"new key after the section's last line", "[S]\r\na=1\r\n\r\n[T]\r\nb=2\r\n", "S", "k", "v",
       "[S]\r\na=1\r\nk=v\r\n\r\n[T]\r\nb=2\r\n"},
      {"new key in an empty section", "[S]\n[T]\n", "S", "k", "v", "[S]\nk=v\r\n[T]\n"},
      {"new key after a last line without line end", "[S]\na=1", "S", "k", "v", "[S]\na=1\r\nk=v\r\n"},
      {"only the first section of the name", "[S]\na=1\n[T]\n[s]\nk=old\n", "S", "k", "v",
       "[S]\na=1\nk=v\r\n[T]\n[s]\nk=old\n"},
      {"missing section appended", "[S]\na=1", "T", "k", "v", "[S]\na=1\r\n[T]\r\nk=v\r\n"},
      {"empty value written", "[S]\nk=1\n", "S", "k", "", "[S]\nk=\r\n"},
      {"delete removes the line", "[S]\na=1\nk=2\nb=3\n", "S", "K", kDelete, "[S]\na=1\nb=3\n"},
      {"delete of a missing key changes nothing", "[S]\na=1\n", "S", "k", kDelete, "[S]\na=1\n"},
      {"delete in a missing section changes nothing", "[S]\nk=1\n", "T", "k", kDelete, "[S]\nk=1\n"},
      {"key before any section is not the key", "k=0\n[S]\n", "S", "k", "1", "k=0\n[S]\nk=1\r\n"},
      {"BOM kept, section found behind it", "\xEF\xBB\xBF[S]\nk=1\n", "S", "k", "2", "\xEF\xBB\xBF[S]\nk=2\r\n"},
  };
  for (const Case& c : cases) {
    std::optional<std::string_view> value;
    if (c.value) value = *c.value;
    std::string after = plat::IniWriteText(c.before, c.section, c.key, value);
    EXPECT_EQ(after, c.after) << c.what;
    plat::IniFile ini;
    ini.LoadText(after);
    if (c.value) {
      EXPECT_EQ(ini.Get(c.section, c.key, "missing", 500), *c.value) << c.what;
    } else {
      EXPECT_FALSE(ini.Has(c.section, c.key)) << c.what;
    }
  }
}

class IniWriteOnDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "iniwrite.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/TOLVA.INI";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Put(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::string Get() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t Entries() { return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir_), {})); }
  std::string dir_, path_;
};

TEST_F(IniWriteOnDisk, LineBreaksAndNulRefusedFileUntouched) {
  Put("[TOLVA]\nA=1\n");
  EXPECT_EQ(plat::IniWrite(path_, "TOLVA", "A", std::string_view("x\r\n[Evil]")), EINVAL);
  EXPECT_EQ(plat::IniWrite(path_, "TOLVA", "A", std::string_view("x\ny")), EINVAL);
  EXPECT_EQ(plat::IniWrite(path_, "TOLVA", "A", std::string_view("x\0y", 3)), EINVAL);
  EXPECT_EQ(plat::IniWrite(path_, "TOLVA", "A\n", std::string_view("1")), EINVAL);
  EXPECT_EQ(plat::IniWrite(path_, "TO\rLVA", "A", std::nullopt), EINVAL);
  EXPECT_EQ(Get(), "[TOLVA]\nA=1\n");
  EXPECT_EQ(Entries(), 1u);  // no temporary file left
}

TEST_F(IniWriteOnDisk, ReplacedByRenameWithItsMode) {
  Put("[TOLVA]\nA=1\n");
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  ASSERT_EQ(plat::IniWrite(path_, "TOLVA", "A", std::string_view("2")), 0);
  struct stat after {};
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(Get(), "[TOLVA]\nA=2\r\n");
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(IniWriteOnDisk, SymbolicLinkKeptItsFileReplaced) {
  std::filesystem::create_directory(dir_ + "/etc");
  const std::string real = dir_ + "/etc/TOLVA.INI";
  std::ofstream(real, std::ios::binary) << "[TOLVA]\nA=1\n";
  std::filesystem::create_symlink(real, path_);
  ASSERT_EQ(plat::IniWrite(path_, "TOLVA", "A", std::string_view("2")), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(Get(), "[TOLVA]\nA=2\r\n");
}

TEST_F(IniWriteOnDisk, UnchangedWriteLeavesTheFileAlone) {
  Put("[TOLVA]\r\nA=2\r\n");
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  EXPECT_EQ(plat::IniWrite(path_, "TOLVA", "A", std::string_view("2")), 0);
  EXPECT_EQ(plat::IniWrite(path_, "TOLVA", "B", std::nullopt), 0);
  struct stat after {};
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(IniWriteOnDisk, MissingFileAndMissingDirectory) {
  EXPECT_EQ(plat::IniWrite(path_, "TOLVA", "A", std::nullopt), 0);
  EXPECT_FALSE(std::filesystem::exists(path_));  // deleting creates nothing
  EXPECT_EQ(plat::IniWrite(path_, "TOLVA", "A", std::string_view("1")), 0);
  EXPECT_EQ(Get(), "[TOLVA]\r\nA=1\r\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(plat::IniWrite(dir_ + "/none/TOLVA.INI", "TOLVA", "A", std::string_view("1")), ENOENT);
}

}  // namespace

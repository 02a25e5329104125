// INI writing: the line rules (replace in place, keep other bytes, append to a
// section after its last non-blank line, append a missing section, delete,
// first section and key of a name), what IniFile reads back, refused changes,
// and the file replacement (mode and owner kept, a new file 0600, a file that
// cannot be read left alone).
#include "platform/ini_file.h"
#include "platform/ini_write.h"
#include "tests/platform/temp_dir_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using plat::IniChange;

// Each case applies one change to the before text and compares the whole result. Lines the writer
// adds end in "\r\n", while untouched lines keep their own ends. So "[TOLVA]" with no final line
// end first gets "\r\n", and the new key does not join the header line.
TEST(IniWrite, LineRules) {
  struct Case {
    const char* what;
    const char* before;
    IniChange change;
    const char* after;
  };
  // Sections and keys match without regard to case: "tolva"/"DEBUG" find "[TOLVA]"/"Debug". The
  // rewritten line keeps the file's spelling "Debug" and its "\r\n" but drops the blanks around
  // "=". In the last case, a value holding "\r\nb=c" would add a second key, so the text is
  // returned unchanged.
  const Case cases[] = {
      {"replace keeps the other lines byte for byte", "; top\n[TOLVA]\n  Debug = no \r\nX=1\n",
       {"tolva", "DEBUG", "Yes"}, "; top\n[TOLVA]\nDebug=Yes\r\nX=1\n"},
      {"new key after the section's last non-blank line", "[TOLVA]\nA=1\n; note\n\n[MM1Proxy]\nB=2\n",
       {"TOLVA", "C", "3"}, "[TOLVA]\nA=1\n; note\nC=3\r\n\n[MM1Proxy]\nB=2\n"},
      {"new key in an empty last section without a final line end", "[TOLVA]", {"TOLVA", "K", "v"},
       "[TOLVA]\r\nK=v\r\n"},
      {"missing section appended", "[TOLVA]\nA=1", {"MM1Proxy", "MM1SendReqLimit", "5/2"},
       "[TOLVA]\nA=1\r\n[MM1Proxy]\r\nMM1SendReqLimit=5/2\r\n"},
      {"missing file text", "", {"TOLVA", "K", ""}, "[TOLVA]\r\nK=\r\n"},
      {"delete removes the line", "[TOLVA]\r\nA=1\r\nB=2\r\n", {"TOLVA", "a", std::nullopt}, "[TOLVA]\r\nB=2\r\n"},
      {"delete of a missing key or section changes nothing", "[TOLVA]\nA=1\n", {"Other", "A", std::nullopt},
       "[TOLVA]\nA=1\n"},
      {"only the first key of a name is written", "[S]\nk=1\nK=2\n", {"S", "k", "9"}, "[S]\nk=9\r\nK=2\n"},
      {"only the first section of a name is written", "[S]\nA=1\n[s]\nB=2\n", {"S", "B", "3"},
       "[S]\nA=1\nB=3\r\n[s]\nB=2\n"},
      {"comments and lines without = are no keys", "[S]\n;k=1\nk\n", {"S", "k", "2"}, "[S]\n;k=1\nk\nk=2\r\n"},
      {"keys before any section are not the section's", "k=1\n[S]\n", {"S", "k", "2"}, "k=1\n[S]\nk=2\r\n"},
      {"an invalid change is skipped", "[S]\n", {"S", "k", "a\r\nb=c"}, "[S]\n"},
  };
  // Each change goes in as a one-element list, and the case's what text names the failing case.
  for (const auto& c : cases) EXPECT_EQ(plat::IniApplyChanges(c.before, {c.change}), c.after) << c.what;
}

// Values may hold ';', '=' and quotes, and a delete (no value) is valid. Line breaks or NUL in a
// value, '=' in a key, ']' in a section, a leading ';' on a key and an empty key are refused.
TEST(IniWrite, ValidChanges) {
  EXPECT_TRUE(plat::IniChangeValid({"TOLVA", "Key", "a value; with = and \"quotes\""}));
  EXPECT_TRUE(plat::IniChangeValid({"TOLVA", "Key", std::nullopt}));
  EXPECT_FALSE(plat::IniChangeValid({"TOLVA", "Key", "a\nb"}));
  EXPECT_FALSE(plat::IniChangeValid({"TOLVA", "Key", std::string("a\0b", 3)}));
  EXPECT_FALSE(plat::IniChangeValid({"TOLVA", "K=ey", "v"}));
  EXPECT_FALSE(plat::IniChangeValid({"TOL]VA", "Key", "v"}));
  EXPECT_FALSE(plat::IniChangeValid({"TOLVA", ";Key", "v"}));
  EXPECT_FALSE(plat::IniChangeValid({"TOLVA", "", "v"}));
}

TEST(IniWrite, ReadsBackWhatWasWritten) {
  std::string text = "[TOLVA]\nHttpProxyPort=8080\n";
  // "HTTPProxyPort" matches the existing "HttpProxyPort", so that line is replaced rather than a
  // second key added. This is why Keys("TOLVA") counts 2 below.
  text = plat::IniApplyChanges(text, {{"TOLVA", "HTTPProxyPort", "9090"},
                                      {"TOLVA", "RadiusSecret", "s e c"},
                                      {"MM1Proxy", "MM1SendTimeout", ""}});
  plat::IniFile ini;
  ini.LoadText(text);
  EXPECT_EQ(ini.Get("TOLVA", "HttpProxyPort", "", 500), "9090");
  EXPECT_EQ(ini.Get("TOLVA", "RadiusSecret", "", 500), "s e c");
  // An empty value still creates the key, which Has sees even though its text is empty.
  EXPECT_TRUE(ini.Has("MM1Proxy", "MM1SendTimeout"));
  EXPECT_EQ(ini.Keys("TOLVA").size(), 2u);
}

class IniWriteFile : public plattest::TempDirTest {
 protected:
  IniWriteFile() : TempDirTest("iniwrite", "TOLVA.INI") {}
  // Masks st_mode to the permission and setuid/setgid/sticky bits. The stat result is not checked,
  // so a missing file reads as mode 0.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(IniWriteFile, KeepsModeAndReplacesWhole) {
  { std::ofstream(path_, std::ios::binary) << "[TOLVA]\r\nA=1\r\n"; }
  chmod(path_.c_str(), 0640);
  struct stat before {};
  stat(path_.c_str(), &before);
  // Deleting B, which is not in the file, changes nothing. Only A's line differs in the result.
  EXPECT_EQ(plat::IniWriteAll(path_, {{"TOLVA", "A", "2"}, {"TOLVA", "B", std::nullopt}}), 0);
  EXPECT_EQ(Read(path_), "[TOLVA]\r\nA=2\r\n");
  EXPECT_EQ(Mode(path_), 0640u);
  struct stat after {};
  stat(path_.c_str(), &after);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten in place";
  // The single entry is TOLVA.INI itself.
  EXPECT_EQ(Entries(), 1u) << "no temporary file left";
}

TEST_F(IniWriteFile, NewFileIsOwnersOnly) {
  EXPECT_EQ(plat::IniWrite(path_, "TOLVA", "RadiusSecret", "s3cret"), 0);
  EXPECT_EQ(Read(path_), "[TOLVA]\r\nRadiusSecret=s3cret\r\n");
  // A file that did not exist is created 0600 whatever the umask.
  EXPECT_EQ(Mode(path_), 0600u);
}

TEST_F(IniWriteFile, RefusesWithoutTouchingTheFile) {
  { std::ofstream(path_, std::ios::binary) << "[TOLVA]\nA=1\n"; }
  // One invalid change refuses the whole batch: even the valid A=2 is not written.
  EXPECT_EQ(plat::IniWriteAll(path_, {{"TOLVA", "A", "2"}, {"TOLVA", "B", "x\ny"}}), EINVAL);
  EXPECT_EQ(Read(path_), "[TOLVA]\nA=1\n");
  // A path that is no readable file is left alone.
  std::filesystem::create_directory(dir_ + "/D");
  EXPECT_NE(plat::IniWrite(dir_ + "/D", "TOLVA", "A", "1"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/D"));
  // The two entries are TOLVA.INI and D; no temporary file is left beside them.
  EXPECT_EQ(Entries(), 2u);
}

TEST_F(IniWriteFile, UnchangedFileStaysAndLinksStayLinks) {
  { std::ofstream(dir_ + "/REAL.INI", std::ios::binary) << "[TOLVA]\r\nA=1\r\n"; }
  std::filesystem::create_symlink(dir_ + "/REAL.INI", path_);
  struct stat before {};
  stat(path_.c_str(), &before);
  EXPECT_EQ(plat::IniWrite(path_, "TOLVA", "A", "1"), 0);
  struct stat same {};
  stat(path_.c_str(), &same);
  // The same inode after writing the value already present shows the file was not replaced.
  EXPECT_EQ(same.st_ino, before.st_ino) << "a write that changes nothing leaves the file";
  EXPECT_EQ(plat::IniWrite(path_, "TOLVA", "A", "2"), 0);
  // Without a rule the write lands in REAL.INI, the link's target, and the link itself stays in
  // place.
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(Read(dir_ + "/REAL.INI"), "[TOLVA]\r\nA=2\r\n");
  // The entries are REAL.INI and the link.
  EXPECT_EQ(Entries(), 2u) << "no temporary file left";
}

// The rule of a writer with raised rights: a link is refused and nothing is
// written through it; a file of another owner is refused; the owner's own
// file is written under its name; a new file is given to the owner.
TEST_F(IniWriteFile, RaisedRuleRefusesLinksAndOtherOwners) {
  const std::string text = "[TOLVA]\r\nA=1\r\n";
  { std::ofstream(dir_ + "/ELSEWHERE", std::ios::binary) << text; }
  std::filesystem::create_symlink(dir_ + "/ELSEWHERE", path_);
  const plat::IniWriteRule own{true, getuid(), std::nullopt, nullptr};
  // The rule names this process's own uid, yet the link is still refused with ELOOP.
  EXPECT_EQ(plat::IniWriteAll(path_, {{"TOLVA", "A", "2"}}, own), ELOOP);
  EXPECT_EQ(Read(dir_ + "/ELSEWHERE"), text);
  EXPECT_TRUE(std::filesystem::is_symlink(path_));

  std::filesystem::remove(path_);
  std::filesystem::rename(dir_ + "/ELSEWHERE", path_);
  // The file is a regular file now, but the rule names another uid than its owner's, so EPERM.
  EXPECT_EQ(plat::IniWriteAll(path_, {{"TOLVA", "A", "2"}}, plat::IniWriteRule{true, getuid() + 1, std::nullopt, nullptr}),
            EPERM);
  EXPECT_EQ(Read(path_), text);
  EXPECT_EQ(plat::IniWriteAll(path_, {{"TOLVA", "A", "2"}}, own), 0);
  EXPECT_EQ(Read(path_), "[TOLVA]\r\nA=2\r\n");
  EXPECT_EQ(Entries(), 1u) << "no temporary file left";

  std::filesystem::remove(path_);
  // As root, a different uid shows the new file really is given to the named owner. Without root
  // the process can only give a file to itself, so its own uid is used.
  const uid_t owner = geteuid() == 0 ? 4321 : getuid();
  EXPECT_EQ(plat::IniWriteAll(path_, {{"TOLVA", "A", "3"}}, plat::IniWriteRule{true, owner, std::nullopt, nullptr}), 0);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(Mode(path_), 0600u);
}

}  // namespace

// The raised panel's writes stay in the program directory it opened: with the
// directory's path turned into a symbolic link to another directory after the
// rule was taken, the settings file, the user file and the service record are
// written, replaced and removed in the directory opened, and nothing in the
// other directory is created, replaced, removed or given away.
#include "panel/raised_rights.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "panel/local_service.h"
#include "panel/settings_file.h"
#include "panel/user_file.h"
#include "test_util.h"

namespace {

using paneltest::TempDir;

// Name to (content, owner, group, mode) of each entry of dir, links not followed.
using Listing = std::map<std::string, std::tuple<std::string, uid_t, gid_t, unsigned>>;

Listing List(const std::string& dir) {
  Listing out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    lstat(entry.path().c_str(), &st);
    out[entry.path().filename().string()] = {paneltest::ReadFile(entry.path().string()), st.st_uid, st.st_gid,
                                             st.st_mode & 07777};
  }
  return out;
}

TEST(RaisedRights, WritesStayInTheDirectoryOpenedAfterItsPathIsSwapped) {
  // As root the directory belongs to another account, as the raised panel
  // meets it; otherwise to the test's own.
  const bool root = geteuid() == 0;
  const uid_t owner = root ? 4321 : getuid();
  const gid_t group = root ? 4322 : getgid();
  TempDir base;
  const std::string prog = base + "prog/", opened = base + "opened/", elsewhere = base + "elsewhere/";
  std::filesystem::create_directory(prog);
  std::filesystem::create_directory(elsewhere);
  ASSERT_EQ(chown(prog.c_str(), owner, group), 0);

  const plat::KeptReplaceRule rule = panel::RaisedRule(prog);
  ASSERT_EQ(rule.owner, owner);
  // The owner swaps the directory for a link after the panel started.
  std::filesystem::rename(base + "prog", base + "opened");
  std::filesystem::create_directory_symlink(elsewhere, base + "prog");

  panel::SettingsFile settings(prog + panel::kSettingsFileName);
  settings.GuardForRaisedRights(rule);
  panel::LocalServiceControl service(prog, rule);
  panel::ServiceConfig config;
  config.program_path = prog + "KAVRIXNT";
  const std::string users = prog + panel::kUsersFileName;
  struct Step {
    const char* what;
    std::function<int()> run;
  };
  const Step writes[] = {
      {"settings", [&] { return settings.WriteAll({{"TOLVA", "A", "1"}}); }},
      {"user file", [&] { return panel::WriteUserFile(users, {{"bob\tpw"}, true}, rule); }},
      {"service record", [&] { return service.CreateOrReconfigure(config); }},
  };
  const Step removals[] = {
      {"emptied user file", [&] { return panel::WriteUserFile(users, {{}, true}, rule); }},
      {"service deleted", [&] { return service.Delete() ? 0 : -1; }},
  };

  // Files that do not exist yet: created in the directory opened, as the owner's.
  for (const Step& s : writes) EXPECT_EQ(s.run(), 0) << s.what;
  EXPECT_TRUE(List(elsewhere).empty());
  const Listing made = List(opened);
  EXPECT_EQ(made.size(), 3u);
  for (const auto& [name, file] : made) {
    EXPECT_EQ(std::get<1>(file), owner) << name;
    EXPECT_EQ(std::get<2>(file), group) << name;
  }

  // Files of those names in the other directory (root's own, when root)
  // are neither replaced nor removed: the writes go to the directory opened.
  for (const char* name : {panel::kSettingsFileName, panel::kUsersFileName, panel::kServiceRecordFile}) {
    std::filesystem::remove(elsewhere + name);
    paneltest::WriteFile(elsewhere + name, "not the panel's\r\n");
  }
  const Listing before = List(elsewhere);
  for (const Step& s : writes) EXPECT_EQ(s.run(), 0) << s.what;
  for (const Step& s : removals) EXPECT_EQ(s.run(), 0) << s.what;
  EXPECT_EQ(List(elsewhere), before);
  const Listing left = List(opened);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.begin()->first, panel::kSettingsFileName);
  EXPECT_EQ(std::get<0>(left.begin()->second), "[TOLVA]\r\nA=1\r\n");
}

// A directory that cannot be opened gives a rule that writes nothing.
TEST(RaisedRights, MissingDirectoryRuleRefusesEverything) {
  TempDir base;
  const plat::KeptReplaceRule rule = panel::RaisedRule(base + "missing/");
  EXPECT_EQ(rule.owner, static_cast<uid_t>(-1));
  EXPECT_EQ(panel::WriteUserFile(base + "USERS.TXT", {{"bob\tpw"}, true}, rule), EPERM);
  paneltest::WriteFile(base + "USERS.TXT", "bob,pw\r\n");
  EXPECT_EQ(panel::WriteUserFile(base + "USERS.TXT", {{}, true}, rule), EPERM);
  EXPECT_EQ(List(base.path()).size(), 1u);
}

}  // namespace

// USERS.TXT and the password switches of the Users page.
#include "panel/user_file.h"

#include <cerrno>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "panel/replace_file.h"
#include "platform/ascii_case.h"
#include "platform/files.h"

namespace panel {
namespace {

// Returning nullopt makes the change delete the key instead of writing a "No" value, so an
// unticked switch leaves no key behind.
std::optional<std::string> YesOrDelete(bool on) { return on ? std::optional<std::string>("Yes") : std::nullopt; }

// Comma is the field separator on disk (FormatUserFile turns TAB back into ','), and ParseUserFile
// ends a line at any byte below 32, so either character would split one account into different
// fields or lines on the next load.
bool HasInvalidChar(std::string_view text) { return text.find(',') != std::string_view::npos || HasControlChar(text); }

// Index of the first line for the account name (name then TAB, any case), or -1.
int FindAccount(const UserList& list, std::string_view name) {
  // Matches only when the line holds exactly the name's length before a TAB, so "bob" finds
  // "BOB\tpw" but not "bobby\tpw"; the size test keeps line[name.size()] in range.
  for (size_t i = 0; i < list.lines.size(); ++i) {
    const std::string& line = list.lines[i];
    if (line.size() > name.size() && line[name.size()] == '\t' && plat::StartsWithNoCase(line, name))
      return static_cast<int>(i);
  }
  // No account line for the name; AddUser tests the result with existing >= 0.
  return -1;
}

}  // namespace

// Each flag is set only when its key's text is a yes value; all four keys are read from the same
// settings section with no default given.
UserSwitches LoadUserSwitches(const plat::IniFile& ini) {
  UserSwitches s;
  s.http = IsYesText(ReadKey(ini, "RequirePasswordHTTP"));
  s.digest = IsYesText(ReadKey(ini, "DigestAuthentication"));
  s.wsp = IsYesText(ReadKey(ini, "RequirePasswordWSP"));
  s.radius = IsYesText(ReadKey(ini, "RequirePasswordRadius"));
  return s;
}

// Always the same four changes in the same order, which ApplyUsersPage relies on when it compares
// them with the writes of the loaded switches.
std::vector<plat::IniChange> UserSwitchWrites(const UserSwitches& s) {
  return {{kTolvaSection, "RequirePasswordHTTP", YesOrDelete(s.http)},
          {kTolvaSection, "DigestAuthentication", YesOrDelete(s.digest)},
          {kTolvaSection, "RequirePasswordWSP", YesOrDelete(s.wsp)},
          {kTolvaSection, "RequirePasswordRadius", YesOrDelete(s.radius)}};
}

std::vector<std::string> ParseUserFile(std::string_view text) {
  std::vector<std::string> lines;
  size_t i = 0;
  // Bytes are compared as unsigned so that bytes 128 to 255 count as printable text rather than as
  // negative values that would end the line.
  auto printable = [&](size_t at) { return static_cast<unsigned char>(text[at]) >= 32; };
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::string line;
    // Leading blanks are skipped only at the line's start, so "alice, pw" becomes "alice\t pw",
    // and at most kUserLineMax characters are kept.
    for (; i < text.size() && printable(i) && line.size() < kUserLineMax; ++i) line += text[i] == ',' ? '\t' : text[i];
    while (i < text.size() && printable(i)) ++i;  // the rest of an overlong line
    while (i < text.size() && !printable(i)) ++i;
    // Blank-only lines and runs of control bytes produce an empty string and are dropped; the rest
    // go in at their sorted place.
    if (!line.empty()) InsertSorted(lines, std::move(line));
  }
  return lines;
}

UserFileLoad LoadUserFile(const std::string& path, UserList& list) {
  // Reset first so a missing or failed load never leaves earlier lines or a set changed flag
  // behind.
  list = UserList();
  struct stat st {};
  // Only a stat failure with ENOENT counts as missing; any other stat failure falls through to the
  // read, which reports kFailed if the file cannot be read.
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return UserFileLoad::kMissing;
  // A file too large to hold raises bad_alloc in the read or the parse; it is turned into kFailed
  // with an empty list.
  try {
    std::string text;
    if (!plat::ReadWholeFile(path, text)) return UserFileLoad::kFailed;
    list.lines = ParseUserFile(text);
  } catch (const std::bad_alloc&) {
    list = UserList();
    return UserFileLoad::kFailed;
  }
  return UserFileLoad::kLoaded;
}

std::string DisplayUserLine(std::string_view line) {
  const size_t tab = line.find('\t');
  // A line without a TAB came from a file line without a comma and is shown as it is.
  if (tab == std::string_view::npos) return std::string(line);
  const std::string_view first = line.substr(0, tab);
  const std::string_view second = line.substr(tab + 1);
  if (IsIPv4Text(first)) return std::string(line);
  // "alice\tsecret" shows as "alice\t********", while "alice\t" keeps its empty second field so an
  // account without a password is visible as such.
  return std::string(first) + "\t" + (second.empty() ? "" : kMaskedPassword);
}

AddUserResult AddUser(UserList& list, std::string_view name, std::string_view password,
                      const std::function<bool()>& confirm_replace) {
  AddUserResult result;
  // An empty name returns the default result: no refusal, not added, selection -1.
  if (name.empty()) return result;
  if (HasInvalidChar(name)) {
    result.refusal = Refusal<UserField>{kUserNameInvalidMessage, MessageIcon::kError, UserField::kName};
    return result;
  }
  const int existing = FindAccount(list, name);
  // A null confirm_replace counts as No. The question comes before the password check, so a
  // confirmed replacement can still be refused for its password.
  if (existing >= 0 && !(confirm_replace && confirm_replace())) return result;
  if (HasInvalidChar(password)) {
    result.refusal = Refusal<UserField>{kPasswordInvalidMessage, MessageIcon::kError, UserField::kPassword};
    return result;
  }
  // The old line is erased before the insert so the name never appears twice; the insert's return
  // value is the new line's index to select.
  if (existing >= 0) list.lines.erase(list.lines.begin() + existing);
  result.selected = InsertSorted(list.lines, std::string(name) + "\t" + std::string(password));
  result.added = true;
  list.changed = true;
  return result;
}

int RemoveUser(UserList& list, int selected) {
  const size_t before = list.lines.size();
  const int next = RemoveAndSelect(list.lines, selected);
  // The flag is set only when a line really went; a selection that removes nothing leaves changed
  // as it was.
  if (list.lines.size() != before) list.changed = true;
  return next;
}

std::string FormatUserFile(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    // Blanks skipped and tails cut off by ParseUserFile are not restored, so a saved file can
    // differ from the one loaded.
    for (char c : line) text += c == '\t' ? ',' : c;
    text += "\r\n";
  }
  return text;
}

int WriteUserFile(const std::string& path, const UserList& list, const plat::KeptReplaceRule& rule) {
  // A list not edited in this run is never written, so an unread or untouched file keeps its
  // bytes.
  if (!list.changed) return 0;
  // An empty list deletes the file instead of writing an empty one; ENOENT means it was already
  // absent and counts as success.
  if (list.lines.empty()) {
    const int err = plat::RemoveKept(path, rule);
    return err == ENOENT ? 0 : err;
  }
  return ReplaceFile(path, FormatUserFile(list.lines), kUsersFileMode, rule);
}

int ApplyUsersPage(const SettingsFile& settings, const std::string& users_path, const UserSwitches& s,
                   const UserList& list, int* ini_error, const UsersLoaded* loaded) {
  std::vector<plat::IniChange> writes = UserSwitchWrites(s);
  // With loaded, only the switch changes that differ from the loaded switches' writes remain; an
  // untouched page gives an empty list and no INI write.
  if (loaded) writes = ChangedWrites(writes, UserSwitchWrites(loaded->switches));
  const int err = writes.empty() ? 0 : settings.WriteAll(writes);
  if (ini_error) *ini_error = err;
  // A settings failure stops before the user file; that error reaches the caller only through
  // *ini_error.
  if (err != 0) return 0;
  // Lines equal to those loaded are not written even when changed is set, e.g. after adding an
  // account and removing it again.
  if (loaded && list.lines == loaded->lines) return 0;
  return WriteUserFile(users_path, list, settings.write_rule());
}

}  // namespace panel

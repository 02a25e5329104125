// The Users page without its widgets: the three password switches and the
// user file USERS.TXT (account lines "name,password" and trusted address
// lines "address,mask"), loaded into a sorted list of "first field TAB second
// field" lines, edited, and written back whole on Apply. Passwords are never
// shown (the display text masks them) and never logged; the file is written
// to a temporary file and renamed, readable by its owner only, so the
// gateway (which reloads it within a second) never sees half of it. GUI
// thread.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/page_values.h"
#include "platform/ini_file.h"
#include "platform/ini_write.h"
#include "platform/kept_replace.h"

namespace panel {

inline constexpr char kUsersFileName[] = "USERS.TXT";
inline constexpr char kUserNameInvalidMessage[] = "User name contains invalid characters";
inline constexpr char kPasswordInvalidMessage[] = "Password contains invalid characters";
inline constexpr char kReplaceAccountQuestion[] = "Replace existing account?";
inline constexpr char kInsufficientMemoryMessage[] = "Insufficient Memory";
// Characters of a file line that are taken; the password edit's length.
inline constexpr size_t kUserLineMax = 499;
inline constexpr size_t kPasswordMaxLength = 15;
inline constexpr unsigned kUsersFileMode = 0600;
// What a password looks like in the list.
inline constexpr char kMaskedPassword[] = "********";

// "Require User Name/Password for:"
struct UserSwitches {
  bool http = false;    // "Access to HTTP Proxy"
  bool digest = false;  // "Digest Authentication" (else "Basic Authentication")
  bool wsp = false;     // "Access to WAP/WSP Proxy"
  bool radius = false;  // "Authentication via built-in RADIUS Server"
  bool operator==(const UserSwitches&) const = default;
};

// The "User List": sorted lines, and whether the list was changed during
// this run of the panel (then Apply writes the file).
struct UserList {
  std::vector<std::string> lines;
  bool changed = false;
};

enum class UserField { kName, kPassword };

UserSwitches LoadUserSwitches(const plat::IniFile& ini);

// The key writes of Apply: "Yes" for a ticked switch (Digest chosen), else
// the key is deleted.
std::vector<plat::IniChange> UserSwitchWrites(const UserSwitches& s);

// The list lines of a file text, sorted: per line, leading blanks skipped,
// the characters from 32 up (at most 499; the rest of a longer line is
// dropped) taken with every ',' turned into TAB; lines with nothing left are
// skipped.
std::vector<std::string> ParseUserFile(std::string_view text);

enum class UserFileLoad { kLoaded, kMissing, kFailed };

// Reads the file into list (unchanged). kMissing gives an empty list.
// kFailed (the file cannot be read or held in memory): the page shows
// "Insufficient Memory" (error icon) and disables the switches, so that a
// file it could not read is never overwritten.
UserFileLoad LoadUserFile(const std::string& path, UserList& list);

// The list line as shown: the second field in plain text when the first field
// passes the IPv4 test (an address line with its mask), else masked.
std::string DisplayUserLine(std::string_view line);

// "&Add". Nothing happens for an empty name; a name with ',' or a control
// character is refused (focus on the name). When a line for the name exists
// (any case), confirm_replace asks "Replace existing account?" (Yes, No,
// Cancel) and anything but Yes stops here. A password with ',' or a control
// character is then refused (focus on the password). Otherwise the old line
// goes, "name TAB password" is inserted at its sorted place and selected, and
// the list counts as changed; the page clears both edits.
struct AddUserResult {
  std::optional<Refusal<UserField>> refusal;
  bool added = false;
  int selected = -1;
};
AddUserResult AddUser(UserList& list, std::string_view name, std::string_view password,
                      const std::function<bool()>& confirm_replace);

// "&Remove": deletes the selected line and returns the one to select next
// (see RemoveAndSelect); the list counts as changed when a line went.
int RemoveUser(UserList& list, int selected);

// The file text: each line with TAB turned back into ',', ended by CR LF.
std::string FormatUserFile(const std::vector<std::string>& lines);

// Writes the file when the list was changed: with lines, whole through a
// temporary file renamed over it with mode 0600, keeping the old file's owner
// and group, under rule (the raised panel's: never through a symbolic link,
// the file staying the program directory owner's, written and deleted only in
// the directory the rule opened); with none, the file is deleted. 0, or the system's error number (the page passes over it: the
// gateway keeps its last loaded copy).
int WriteUserFile(const std::string& path, const UserList& list, const plat::KeptReplaceRule& rule = {});

// Apply: the switches to the settings file, then the user file (not when the
// settings could not be written), both under the settings file's write rule. Returns the user file's result; *ini_error
// gets the INI write's. With loaded (the switches and the lines as the page
// was filled) only the switches the operator changed are written, and the
// user file only when its lines differ from those loaded.
struct UsersLoaded {
  UserSwitches switches;
  std::vector<std::string> lines;
};
int ApplyUsersPage(const SettingsFile& settings, const std::string& users_path, const UserSwitches& s,
                   const UserList& list, int* ini_error = nullptr, const UsersLoaded* loaded = nullptr);

}  // namespace panel

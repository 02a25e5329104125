// Whole-file replacement that hands the new file what the old one had: the
// text goes to a temporary file beside the target, which gets the old file's
// owner and group (and its mode, or the one the caller names) and is then
// renamed over it, so a reader sees the old file or the new one, never half
// of one, and a file written by root keeps belonging to the account that
// reads it. A writer with raised rights passes a rule: a symbolic link is then
// refused and never followed, a file of another owner is refused, and a file
// the write creates is given to the owner named. A rule that holds a directory
// opened beforehand (KeptDir) makes every step relative to that directory:
// renaming its path or putting a link in its place afterwards moves no write
// elsewhere. Any thread; no state but the rule's open directory; one writer
// per file.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace plat {

// A directory opened once (its descriptor, closed with the last rule that
// holds it): what a rule's writes are relative to.
class KeptDir {
 public:
  explicit KeptDir(int fd) : fd_(fd) {}
  ~KeptDir();
  KeptDir(const KeptDir&) = delete;
  KeptDir& operator=(const KeptDir&) = delete;

  // Opens dir as it is named now (links followed): nullptr when it cannot be
  // opened as a directory.
  static std::shared_ptr<const KeptDir> Open(const std::string& dir);
  int fd() const { return fd_; }

 private:
  int fd_;
};

// How a writer with raised rights meets the file. With no_follow a file that
// is a symbolic link is refused (ELOOP) and never followed: the file is looked
// at (and read) without following links and replaced under its own name. With
// owner set, a file owned by another account is refused (EPERM), a file that
// is not a regular file too (EINVAL), and a file the write creates is given
// to owner and group (the program directory's). Nothing is written on a
// refusal. With dir set, a path's last component names the file inside that
// directory, whatever the rest of the path names by now; the file is then
// never reached through a link (the temporary file is created there with
// O_EXCL and renamed there).
struct KeptReplaceRule {
  bool no_follow = false;
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  std::shared_ptr<const KeptDir> dir;
};

// The file at a path before its replacement.
struct KeptReplaceTarget {
  bool exists = false;
  struct stat st {};
};

// Looks at path under rule and, with text, reads its content through the same
// descriptor: 0, or an errno value (the refusals above). A missing file is no
// error (exists stays false). Without a rule a symbolic link counts as missing
// (the rename replaces the link, and the new file gets the caller's mode).
int ExamineKeptReplace(const std::string& path, const KeptReplaceRule& rule, KeptReplaceTarget& target,
                       std::string* text);

// Writes text as path through a temporary file beside it and a rename: the
// existing file's (target's) owner and group go to the new file (under a rule
// a failure to give them is an error), with its mode when keep_mode, else
// mode; a new file gets mode, and the rule's owner and group. 0 or an errno
// value; the temporary file is removed on failure.
int ReplaceKept(const std::string& path, std::string_view text, const KeptReplaceTarget& target, mode_t mode,
                bool keep_mode, const KeptReplaceRule& rule);

// ExamineKeptReplace and ReplaceKept in one (the content is not read).
int ReplaceFileKept(const std::string& path, std::string_view text, mode_t mode, bool keep_mode,
                    const KeptReplaceRule& rule);

// Removes path (under a rule with a directory, the entry of that directory;
// a link is removed, never followed): 0 or an errno value (ENOENT when there
// is none; EPERM under a rule whose owner could not be looked up).
int RemoveKept(const std::string& path, const KeptReplaceRule& rule);

}  // namespace plat

// INI writes over a line list of the file's text, then a kept replacement
// (kept_replace.h: temporary file and rename). Any thread; no state;
// concurrent writers of one file are not coordinated (the panel is the only
// writer).
#include "platform/ini_write.h"

#include <cerrno>
#include <cstdlib>

#include "platform/ascii_case.h"
#include "platform/kept_replace.h"

namespace plat {
namespace {

// One line of the file: its content and its own ending ("\r\n", "\n" or "").
struct Line {
  std::string text;
  std::string end;
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({std::string(text.substr(pos)), ""});
      break;
    }
    size_t content_end = (nl > pos && text[nl - 1] == '\r') ? nl - 1 : nl;
    lines.push_back({std::string(text.substr(pos, content_end - pos)), std::string(text.substr(content_end, nl + 1 - content_end))});
    pos = nl + 1;
  }
  return lines;
}

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// The section name of a header line, or nullopt for any other line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line[0] != '[') return std::nullopt;
  size_t close = line.find(']');
  return Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
}

// The key name of a key line, or nullopt for a comment or a line without "=".
std::optional<std::string_view> KeyOf(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line[0] == ';' || line[0] == '[') return std::nullopt;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(0, eq));
}

bool HasBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

void Apply(std::vector<Line>& lines, const IniChange& change) {
  // The first section of the name is the one that is read and written.
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    auto name = SectionOf(lines[i].text);
    if (name && EqualsNoCase(*name, change.section)) {
      header = i;
      break;
    }
  }
  if (header == lines.size()) {
    if (!change.value) return;
    if (!lines.empty() && lines.back().end.empty()) lines.back().end = "\r\n";
    lines.push_back({"[" + change.section + "]", "\r\n"});
    lines.push_back({change.key + "=" + *change.value, "\r\n"});
    return;
  }
  size_t end = header + 1;
  while (end < lines.size() && !SectionOf(lines[end].text)) ++end;
  for (size_t i = header + 1; i < end; ++i) {
    auto key = KeyOf(lines[i].text);
    if (!key || !EqualsNoCase(*key, change.key)) continue;
    if (!change.value) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      lines[i].text = std::string(*key) + "=" + *change.value;
      lines[i].end = "\r\n";
    }
    return;
  }
  if (!change.value) return;
  size_t last = header;
  for (size_t i = header + 1; i < end; ++i)
    if (!Trim(lines[i].text).empty()) last = i;
  if (lines[last].end.empty()) lines[last].end = "\r\n";
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last + 1), Line{change.key + "=" + *change.value, "\r\n"});
}

}  // namespace

bool IniChangeValid(const IniChange& change) {
  if (change.section.empty() || change.key.empty()) return false;
  if (HasBreak(change.section) || HasBreak(change.key) || (change.value && HasBreak(*change.value))) return false;
  if (change.key.find('=') != std::string::npos || change.section.find(']') != std::string::npos) return false;
  std::string_view key = Trim(change.key);
  return !key.empty() && key[0] != '[' && key[0] != ';';
}

std::string IniApplyChanges(std::string_view text, const std::vector<IniChange>& changes) {
  std::vector<Line> lines = SplitLines(text);
  for (const auto& change : changes)
    if (IniChangeValid(change)) Apply(lines, change);
  std::string out;
  out.reserve(text.size() + 64);
  for (const auto& line : lines) out += line.text + line.end;
  return out;
}

int IniWriteAll(const std::string& path, const std::vector<IniChange>& changes) {
  return IniWriteAll(path, changes, IniWriteRule{});
}

int IniWriteAll(const std::string& path, const std::vector<IniChange>& changes, const IniWriteRule& rule) {
  for (const auto& change : changes)
    if (!IniChangeValid(change)) return EINVAL;
  std::string target = path;
  if (!rule.no_follow && !rule.owner) {
    // A settings file that is a symbolic link stays one: the file it names is
    // the one replaced.
    if (char* real = realpath(path.c_str(), nullptr)) {
      target = real;
      free(real);
    }
  }
  std::string text;
  KeptReplaceTarget old;
  if (const int err = ExamineKeptReplace(target, rule, old, &text)) return err;
  const std::string out = IniApplyChanges(text, changes);
  // Nothing changed: the file and its time stay as they are, so the gateway's
  // settings threads do not read it again for nothing.
  if (old.exists && out == text) return 0;
  return ReplaceKept(target, out, old, kIniNewFileMode, true, rule);
}

int IniWrite(const std::string& path, std::string_view section, std::string_view key,
             std::optional<std::string_view> value) {
  IniChange change{std::string(section), std::string(key), std::nullopt};
  if (value) change.value = std::string(*value);
  return IniWriteAll(path, {change});
}

}  // namespace plat

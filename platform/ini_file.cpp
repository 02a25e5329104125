// Private-profile style INI parsing.
#include "platform/ini_file.h"

#include "platform/ascii_case.h"

#include <cctype>
#include <climits>

#include "platform/files.h"

namespace plat {
namespace {

// Drops blanks and tabs at both ends, and also a trailing CR, so a CR LF line reads the same as an
// LF line.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string_view v) {
  std::string out(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Keeps at most size - 1 characters: "abcdefg" with size 5 gives "abcd", and size 1 gives "". Size
// 0 returns early because size - 1 would wrap around.
std::string Cut(std::string_view v, size_t size) {
  if (size == 0) return {};
  if (v.size() > size - 1) v = v.substr(0, size - 1);
  return std::string(v);
}

}  // namespace

bool IniFile::Load(const std::string& path) {
  std::string text;
  // A failed read leaves an empty snapshot with loaded_ false, so every later Get returns the
  // caller's default.
  if (!ReadWholeFile(path, text)) {
    sections_.clear();
    loaded_ = false;
    return false;
  }
  LoadText(text);
  return true;
}

void IniFile::LoadText(std::string_view text) {
  sections_.clear();
  loaded_ = true;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Section* current = nullptr;  // null before the first section or in a repeated one
  size_t pos = 0;
  // The loop goes up to size() inclusive so that a last line without LF is still read. For "a",
  // find gives npos, the line is "a", and pos becomes 2, which ends the loop.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = (nl == std::string_view::npos) ? text.size() + 1 : nl + 1;
    line = Trim(line);
    if (line.empty() || line[0] == ';') continue;
    // A header with no "]" takes the rest of the line as its name. A repeated name leaves current
    // null, so its keys are skipped and the first section keeps its content.
    if (line[0] == '[') {
      size_t close = line.find(']');
      std::string_view name = Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      current = nullptr;
      bool seen = false;
      for (const auto& s : sections_)
        if (EqualsNoCase(s.name, name)) seen = true;
      if (!seen) {
        sections_.push_back({std::string(name), {}, {}});
        current = &sections_.back();
      }
      continue;
    }
    if (!current) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    // Quotes come off only when both ends carry the same mark: 'a' gives a, while 'a" stays as it
    // is.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    // The first key of a name wins; the index keeps this linear in the file size.
    if (current->index.emplace(Lower(key), current->keys.size()).second)
      current->keys.emplace_back(std::string(key), std::string(value));
  }
}

// This is a linear scan. LoadText keeps one section per name, so at most one entry can match.
const IniFile::Section* IniFile::Find(std::string_view section) const {
  for (const auto& s : sections_)
    if (EqualsNoCase(s.name, section)) return &s;
  return nullptr;
}

// The key is lowered exactly as LoadText lowered it when building the index. The returned pointer
// points into keys, which the next load clears.
const std::pair<std::string, std::string>* IniFile::FindKey(const Section& s, std::string_view key) {
  auto it = s.index.find(Lower(key));
  return it == s.index.end() ? nullptr : &s.keys[it->second];
}

std::string IniFile::Get(std::string_view section, std::string_view key, std::string_view def, size_t size) const {
  if (const Section* s = Find(section))
    if (const auto* kv = FindKey(*s, key)) return Cut(kv->second, size);
  return Cut(def, size);
}

bool IniFile::Has(std::string_view section, std::string_view key) const {
  const Section* s = Find(section);
  return s != nullptr && FindKey(*s, key) != nullptr;
}

std::vector<std::string> IniFile::Sections() const {
  std::vector<std::string> names;
  for (const auto& s : sections_) names.push_back(s.name);
  return names;
}

std::vector<std::pair<std::string, std::string>> IniFile::Keys(std::string_view section) const {
  if (const Section* s = Find(section)) return s->keys;
  return {};
}

// Load's result is ignored on purpose: an unreadable file leaves an empty snapshot, and Get then
// returns def cut to size.
std::string IniRead(const std::string& path, std::string_view section, std::string_view key, std::string_view def,
                    size_t size) {
  IniFile ini;
  ini.Load(path);
  return ini.Get(section, key, def, size);
}

// Reading stops at the first non-digit, so "12ab" is 12, while "x" and "-" are 0.
int64_t ParseIniInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t value = 0;
  bool saturated = false;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    int digit = text[i] - '0';
    // This test runs before the multiply-add and is true exactly when value * 10 + digit would
    // pass INT64_MAX. "9223372036854775808" saturates, and with "-" in front it returns INT64_MIN.
    if (value > (INT64_MAX - digit) / 10) {
      saturated = true;
      break;
    }
    value = value * 10 + digit;
  }
  if (saturated) return negative ? INT64_MIN : INT64_MAX;
  // Here value is at most INT64_MAX, so -value always fits.
  return negative ? -value : value;
}

}  // namespace plat

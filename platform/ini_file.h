// INI files read the way the private-profile functions read them:
//  - section and key names match ASCII case-insensitively; blanks before "["
//    or a key are allowed; the first section and the first key of a name win;
//  - blanks and tabs around keys and values are removed, and a value wrapped in
//    a matching pair of " or ' loses them;
//  - a line whose first non-blank character is ";" is a comment; there are no
//    inline comments; a line without "=" is no key;
//  - CR LF and LF read alike and a leading UTF-8 BOM is skipped;
//  - a missing file, section or key gives the caller's default, a present key
//    with an empty value gives ""; every value is cut to size - 1 characters.
// One IniFile is one parse of the file: a settings pass loads once and reads
// every key from that snapshot.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plat {

class IniFile {
 public:
  // Parses the file; false (and an empty snapshot) when it cannot be read.
  bool Load(const std::string& path);
  // Parses text as if it were the file's content.
  void LoadText(std::string_view text);

  bool loaded() const { return loaded_; }

  // The value of key in section, or def; both cut to size - 1 characters
  // (size 0 gives "").
  std::string Get(std::string_view section, std::string_view key, std::string_view def, size_t size) const;

  // True when the key is present in the section (even with an empty value).
  bool Has(std::string_view section, std::string_view key) const;

  // Section names in file order (first of each name only).
  std::vector<std::string> Sections() const;

  // The keys of a section with their values, in file order (first of each name).
  std::vector<std::pair<std::string, std::string>> Keys(std::string_view section) const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;
    std::unordered_map<std::string, size_t> index;  // lower-case key -> position in keys
  };
  const Section* Find(std::string_view section) const;
  static const std::pair<std::string, std::string>* FindKey(const Section& s, std::string_view key);

  bool loaded_ = false;
  std::vector<Section> sections_;
};

// One-shot read of a single key (parses the file each call).
std::string IniRead(const std::string& path, std::string_view section, std::string_view key,
                    std::string_view def, size_t size);

// Decimal integer the way the settings read numbers: optional leading blanks,
// optional sign, then digits; anything that is not a number reads as 0.
// Values beyond 64 bits saturate.
int64_t ParseIniInt(std::string_view text);

}  // namespace plat

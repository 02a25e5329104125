// Charset names to Windows code pages: a number given as digits, the built-in
// CharsetTable, CHARSET.INI in the program directory, then the MIME charset
// database. Called by the settings thread and by content workers; it reads
// CHARSET.INI afresh on each call (so edits apply at once) and keeps no state,
// so no lock is taken.
#include <cstring>
#include <string>
#include <string_view>

#include "gateway/core/charset.h"
#include "platform/ascii_case.h"
#include "platform/charset_aliases.h"
#include "platform/ini_file.h"
#include "platform/program_dir.h"

const CharsetName CharsetTable[kCharsetTableSize] = {
    {"us-ascii", 1252},       {"iso-8859-1", 1252},     {"iso-8859-2", 1250},      {"iso-8859-4", 1257},
    {"iso-8859-5", 1251},     {"koi8-r", 1251},         {"koi8-ru", 1251},         {"koi", 1251},
    {"iso-8859-6", 1256},     {"iso-8859-7", 1253},     {"iso-8859-8", 1255},      {"iso-8859-9", 1254},
    {"big5", 950},            {"big-5", 950},           {"gbk", 936},              {"gb2312", 936},
    {"gb2312-80", 936},       {"shift-jis", 932},       {"shift_jis", 932},        {"iso-2022-kr", 949},
    {"korean", 949},          {"ks_c_5601", 949},       {"ks_c_5601-1987", 949},   {"ks_c_5601-1989", 949},
    {"KSC_5601", 949},        {"KSC5601", 949},         {"KSC-5601", 949},
};

namespace {

// Digits alone: the number, or 0 when it does not fit in 32 bits.
uint32_t NumberName(std::string_view name) {
  uint64_t value = 0;
  for (char c : name) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

bool AllDigits(std::string_view name) {
  for (char c : name)
    if (c < '0' || c > '9') return false;
  return true;
}

// CHARSET.INI's code page for name; 0 when the file, the key or a usable
// number is missing.
uint32_t IniCodePage(std::string_view name) {
  const std::string dir = plat::ProgramDir();
  if (dir.empty()) return 0;  // never fall back to the working directory
  std::string value = plat::IniRead(dir + kCharsetIniName, kCharsetIniSection, name, "", 32);
  int64_t number = plat::ParseIniInt(value);
  return number > 0 && number <= INT64_C(0xFFFFFFFF) ? static_cast<uint32_t>(number) : 0;
}

}  // namespace

uint32_t CharsetToCodePage(const char* charset) {
  if (!charset || !*charset) return 0;
  std::string_view name(charset);
  if (AllDigits(name)) return NumberName(name);
  for (const CharsetName& entry : CharsetTable)
    if (plat::EqualsNoCase(entry.name, name)) return entry.codepage;
  if (uint32_t codepage = IniCodePage(name)) return codepage;
  return plat::MimeCharsetCodePage(name);
}

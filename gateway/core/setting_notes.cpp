// Notes on numeric settings and their report. Settings threads only.
#include "gateway/core/setting_notes.h"

#include "gateway/core/logs.h"
#include "gateway/core/operator_console.h"
#include "platform/ini_file.h"

bool IsWholeNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // A lone sign, or blanks only, leaves nothing to check and counts as not a number.
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

void CheckNumberSetting(SettingNotes* notes, const char* key, const std::string& written, int64_t min,
                        int64_t max, const std::string& used, const char* section) {
  if (!notes || written.empty()) return;
  std::string problem;
  if (!IsWholeNumber(written)) {
    problem = "is not a number";
  } else {
    // Parsed only after the digit check, so "70000" against 0 to 65535 gives "is out of range (0
    // to 65535)".
    const int64_t n = plat::ParseIniInt(written);
    if (n < min || n > max) problem = "is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
  }
  if (!problem.empty()) notes->push_back(SettingNote{section, key, written, problem, used});
}

std::string SettingNoteText(const SettingNote& note) {
  std::string where = "TOLVA.INI";
  // A value from section MM1Proxy reads "TOLVA.INI [MM1Proxy]: key=value ..."; section TOLVA is
  // left unnamed.
  if (note.section != "TOLVA") where += " [" + note.section + "]";
  return where + ": " + note.key + "=" + note.written + " " + note.problem + "; using " + note.used;
}

void ReportSettingNotes(const SettingNotes& notes) {
  for (const SettingNote& note : notes) {
    const std::string text = SettingNoteText(note);
    ConsoleError("%s", text.c_str());
    WriteErrorLog(nullptr, "", "ERROR", note.key.c_str(), "", text.c_str());
    DebugLogf("Settings:  %s", text.c_str());
  }
}

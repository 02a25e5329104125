// Numeric settings taken other than as written are noted with the value in
// force; well-formed and empty values are not.
#include "gateway/core/setting_notes.h"

#include <gtest/gtest.h>

#include "gateway/core/settings.h"
#include "platform/ini_file.h"

namespace {

// IsWholeNumber accepts leading blanks and one optional sign before the digits. It rejects an
// empty text, a lone sign, blanks between digits, a hex prefix, trailing letters and a decimal
// point.
TEST(SettingNotes, WholeNumbers) {
  for (const char* yes : {"0", "42", "-5", "+7", "  12"}) EXPECT_TRUE(IsWholeNumber(yes)) << yes;
  for (const char* no : {"", "-", "18l3", "1 2", "0x10", "12abc", "1.5"}) EXPECT_FALSE(IsWholeNumber(no)) << no;
}

// Each value the reader takes other than as written produces one note that names the value in
// force. "1O" is used as 1, from its leading digit, while "abc" falls back to the default 5. The
// 300 for MethodMOR becomes 44, which is 300 minus 256. The -3 wraps in 32 bits to 4294967293.
TEST(SettingNotes, GatewayReaderNotesWhatItTookOtherwise) {
  struct Case {
    const char* line;
    const char* note;  // "" when nothing is noted
  };
  const Case cases[] = {
      {"SessionTimeout=10", ""},
      {"SessionTimeout=", ""},
      {"SessionTimeout=1O", "TOLVA.INI: SessionTimeout=1O is not a number; using 1"},
      {"SessionTimeout=abc", "TOLVA.INI: SessionTimeout=abc is not a number; using 5"},
      {"DaysToKeepLogFile=-3", "TOLVA.INI: DaysToKeepLogFile=-3 is out of range (0 to 4294967295); using 4294967293"},
      {"MethodMOR=300", "TOLVA.INI: MethodMOR=300 is out of range (0 to 255); using 44"},
      {"MaxDownloadSize=5MB", "TOLVA.INI: MaxDownloadSize=5MB is not a number; using 5 MB"},
      {"ConnectDelay=1.5", "TOLVA.INI: ConnectDelay=1.5 is not a number; using 1 ms"},
  };
  for (const Case& c : cases) {
    plat::IniFile ini;
    // The single key line is wrapped in a [TOLVA] header, and each line ends in CR LF.
    ini.LoadText(std::string("[TOLVA]\r\n") + c.line + "\r\n");
    SettingNotes notes;
    ReadGatewaySettings(ini, GatewaySettings{}, false, &notes);
    // An empty expected note means nothing at all may be noted; otherwise there must be exactly
    // one note.
    if (c.note[0] == '\0') {
      EXPECT_TRUE(notes.empty()) << c.line;
    } else {
      ASSERT_EQ(notes.size(), 1u) << c.line;
      EXPECT_EQ(SettingNoteText(notes[0]), c.note);
    }
  }
}

TEST(SettingNotes, OtherSectionsAreNamed) {
  // The fields are the section, key, text as written, reason and value in force. A section other
  // than TOLVA is shown in brackets after the file name.
  const SettingNote note{"MM1Proxy", "MM1SendTimeout", "2m", "is not a number", "2 s"};
  EXPECT_EQ(SettingNoteText(note), "TOLVA.INI [MM1Proxy]: MM1SendTimeout=2m is not a number; using 2 s");
}

}  // namespace

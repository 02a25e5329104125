// The standard-library table: lookups by name (case-sensitive, flags for what
// was found) and by id and index field.
#include "gateway/compilers/wmlscript/ws_stdlib.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Lookup {
  int found;
  uint16_t id;
  uint8_t index;
  uint8_t args;
  int library_found;
  int function_found;
};

Lookup Find(const char* library, const char* function) {
  Lookup l{};
  l.found = ws_stdlib_lookup(library, function, &l.id, &l.index, &l.args, &l.library_found, &l.function_found);
  return l;
}

TEST(WsStdlib, LookupByName) {
  const struct {
    const char* library;
    const char* function;
    uint16_t id;
    uint8_t index;
    uint8_t args;
  } cases[] = {
      {"Lang", "abs", 0, 0, 1},          {"Lang", "characterSet", 0, 14, 0}, {"Float", "pow", 1, 3, 2},
      {"String", "format", 2, 15, 2},    {"URL", "loadString", 3, 13, 2},    {"WMLBrowser", "refresh", 4, 6, 0},
      {"Dialogs", "confirm", 5, 1, 3},   {"Crypto", "signText", 6, 16, 4},   {"EFI", "control", 7, 12, 3},
      {"Pstor", "setDataSize", 9, 9, 2}, {"WTAPublic", "addPBEntry", 512, 2, 2}, {"WTAGSM", "sendUSSD", 518, 6, 4},
      {"WTAIS95", "sendText", 521, 0, 6}, {"WTAPDC", "separate", 520, 5, 1},
  };
  for (const auto& c : cases) {
    const Lookup l = Find(c.library, c.function);
    EXPECT_EQ(l.found, 1) << c.library << "." << c.function;
    EXPECT_EQ(l.id, c.id) << c.function;
    EXPECT_EQ(l.index, c.index) << c.function;
    EXPECT_EQ(l.args, c.args) << c.function;
    EXPECT_EQ(l.library_found + l.function_found, 2);
  }
  Lookup l = Find("lang", "abs");
  EXPECT_EQ(l.found + l.library_found + l.function_found, 0);
  l = Find("String", "foo");
  EXPECT_EQ(l.found, 0);
  EXPECT_EQ(l.library_found, 1);
  EXPECT_EQ(l.id, 2);
  EXPECT_EQ(l.function_found, 0);
}

TEST(WsStdlib, NamesByIdAndIndexField) {
  const char* library = nullptr;
  const char* function = nullptr;
  EXPECT_EQ(ws_stdlib_names(6, 16, &library, &function), 1);
  EXPECT_EQ(std::string(library) + "." + function, "Crypto.signText");
  EXPECT_EQ(ws_stdlib_names(6, 0, &library, &function), 0);  // position 0 holds index 16
  EXPECT_EQ(library, nullptr);
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(ws_stdlib_names(8, 0, &library, &function), 0);
  EXPECT_EQ(ws_stdlib_names(519, 3, &library, &function), 1);
  EXPECT_EQ(std::string(library) + "." + function, "WTACallLog.getFieldValue");
}

}  // namespace

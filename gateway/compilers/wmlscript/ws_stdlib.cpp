// The WMLScript standard-library table (see ws_stdlib.h). Constant data read
// by linearisation and the listings; no state, no lock.
#include "gateway/compilers/wmlscript/ws_stdlib.h"

#include <cstring>

namespace {

// One library function: its name as written in source, its argument count and the index the byte
// code uses. The index is stored rather than taken from the position, and ws_stdlib_names matches
// on it.
struct Function {
  const char* name;
  uint8_t num_arguments;
  uint8_t index;
};

// num_functions is a uint8_t, so one library can hold at most 255 entries.
struct Library {
  const char* name;
  uint16_t id;
  uint8_t num_functions;
  const Function* functions;
};

constexpr Function kLang[] = {
    {"abs", 1, 0},     {"min", 2, 1},     {"max", 2, 2},     {"parseInt", 1, 3}, {"parseFloat", 1, 4},
    {"isInt", 1, 5},   {"isFloat", 1, 6}, {"maxInt", 0, 7},  {"minInt", 0, 8},   {"float", 0, 9},
    {"exit", 1, 10},   {"abort", 1, 11},  {"random", 1, 12}, {"seed", 1, 13},    {"characterSet", 0, 14},
};
constexpr Function kFloat[] = {
    {"int", 1, 0},   {"floor", 1, 1}, {"ceil", 1, 2},     {"pow", 2, 3},
    {"round", 1, 4}, {"sqrt", 1, 5},  {"maxFloat", 0, 6}, {"minFloat", 0, 7},
};
constexpr Function kString[] = {
    {"length", 1, 0},    {"isEmpty", 1, 1},   {"charAt", 2, 2},    {"subString", 3, 3},
    {"find", 2, 4},      {"replace", 3, 5},   {"elements", 2, 6},  {"elementAt", 3, 7},
    {"removeAt", 3, 8},  {"replaceAt", 4, 9}, {"insertAt", 4, 10}, {"squeeze", 1, 11},
    {"trim", 1, 12},     {"compare", 2, 13},  {"toString", 1, 14}, {"format", 2, 15},
};
constexpr Function kURL[] = {
    {"isValid", 1, 0},      {"getScheme", 1, 1},   {"getHost", 1, 2},         {"getPort", 1, 3},
    {"getPath", 1, 4},      {"getParameters", 1, 5}, {"getQuery", 1, 6},      {"getFragment", 1, 7},
    {"getBase", 0, 8},      {"getReferer", 0, 9},  {"resolve", 2, 10},        {"escapeString", 1, 11},
    {"unescapeString", 1, 12}, {"loadString", 2, 13},
};
constexpr Function kWMLBrowser[] = {
    {"getVar", 1, 0},     {"setVar", 2, 1},         {"go", 1, 2},      {"prev", 0, 3},
    {"newContext", 0, 4}, {"getCurrentCard", 0, 5}, {"refresh", 0, 6},
};
constexpr Function kDialogs[] = {{"prompt", 2, 0}, {"confirm", 3, 1}, {"alert", 1, 2}};
// The single entry has index 16, not 0; searches by index use the field, so it is found as library
// 6, index 16.
constexpr Function kCrypto[] = {{"signText", 4, 16}};
constexpr Function kEFI[] = {
    {"set", 3, 0},          {"get", 2, 1},          {"getFirstName", 1, 2},     {"getNextName", 2, 3},
    {"getAllAttributes", 1, 4}, {"getAttribute", 2, 5}, {"getClassProperty", 2, 6}, {"getUnits", 1, 7},
    {"query", 1, 8},        {"invoke", 3, 9},       {"call", 3, 10},            {"status", 1, 11},
    {"control", 3, 12},
};
constexpr Function kPstor[] = {
    {"enum", 2, 0},         {"getStatus", 0, 1},    {"create", 2, 2},  {"remove", 1, 3},
    {"getAttribute", 2, 4}, {"setAttribute", 3, 5}, {"getDataSize", 1, 6}, {"getData", 3, 7},
    {"setData", 3, 8},      {"setDataSize", 2, 9},
};
constexpr Function kWTAPublic[] = {{"makeCall", 1, 0}, {"sendDTMF", 1, 1}, {"addPBEntry", 2, 2}};
constexpr Function kWTAVoiceCall[] = {
    {"setup", 2, 0}, {"accept", 2, 1}, {"release", 1, 2}, {"sendDTMF", 2, 3}, {"callStatus", 2, 4}, {"list", 1, 5},
};
constexpr Function kWTANetText[] = {
    {"send", 2, 0}, {"list", 2, 1}, {"remove", 1, 2}, {"getFieldValue", 2, 3}, {"markAsRead", 1, 4},
};
constexpr Function kWTAPhoneBook[] = {
    {"write", 3, 0}, {"search", 2, 1}, {"remove", 1, 2}, {"getFieldValue", 2, 3}, {"change", 3, 4},
};
constexpr Function kWTAMisc[] = {
    {"setIndicator", 2, 0}, {"endContext", 0, 1}, {"getProtection", 0, 2}, {"setProtection", 1, 3},
};
constexpr Function kWTAANSI136[] = {{"sendFlash", 2, 0}, {"sendAlert", 2, 1}};
constexpr Function kWTAGSM[] = {
    {"hold", 1, 0},       {"retrieve", 1, 1}, {"transfer", 2, 2}, {"deflect", 2, 3},     {"multiparty", 0, 4},
    {"separate", 1, 5},   {"sendUSSD", 4, 6}, {"netinfo", 1, 7},  {"callWaiting", 1, 8}, {"sendBusy", 1, 9},
};
constexpr Function kWTACallLog[] = {{"dialled", 1, 0}, {"missed", 1, 1}, {"received", 1, 2}, {"getFieldValue", 2, 3}};
constexpr Function kWTAPDC[] = {
    {"hold", 1, 0}, {"retrieve", 1, 1}, {"transfer", 2, 2}, {"deflect", 2, 3}, {"multiparty", 0, 4}, {"separate", 1, 5},
};
constexpr Function kWTAIS95[] = {{"sendText", 6, 0}, {"cancelText", 1, 1}, {"sendAck", 1, 2}};

// Fills the count from the array size, so adding a row to a table needs no count edit here.
#define LIB(name, id, table) {name, id, sizeof(table) / sizeof(table[0]), table}
// Library ids are not contiguous: Pstor is 9 after EFI's 7, and the WTA libraries run from 512 to
// 521. Every id appears once.
constexpr Library kLibraries[] = {
    LIB("Lang", 0, kLang),
    LIB("Float", 1, kFloat),
    LIB("String", 2, kString),
    LIB("URL", 3, kURL),
    LIB("WMLBrowser", 4, kWMLBrowser),
    LIB("Dialogs", 5, kDialogs),
    LIB("Crypto", 6, kCrypto),
    LIB("EFI", 7, kEFI),
    LIB("Pstor", 9, kPstor),
    LIB("WTAPublic", 512, kWTAPublic),
    LIB("WTAVoiceCall", 513, kWTAVoiceCall),
    LIB("WTANetText", 514, kWTANetText),
    LIB("WTAPhoneBook", 515, kWTAPhoneBook),
    LIB("WTAMisc", 516, kWTAMisc),
    LIB("WTAANSI136", 517, kWTAANSI136),
    LIB("WTAGSM", 518, kWTAGSM),
    LIB("WTACallLog", 519, kWTACallLog),
    LIB("WTAPDC", 520, kWTAPDC),
    LIB("WTAIS95", 521, kWTAIS95),
};
#undef LIB

// constexpr so that the assert below can sum the counts at compile time.
constexpr size_t CountFunctions() {
  size_t n = 0;
  for (const Library& library : kLibraries) n += library.num_functions;
  return n;
}
// Adding or removing a library or function breaks the build until these numbers, and the header's
// description with them, are updated.
static_assert(sizeof(kLibraries) / sizeof(kLibraries[0]) == 19);
static_assert(CountFunctions() == 135);

}  // namespace

// Linear search with strcmp; both names must be NUL-terminated and non-null. ("String", "find")
// sets id 2, index 4, arguments 2 and returns 1; ("String", "nope") sets library_found and the id
// but returns 0; an unknown library leaves both flags 0. Outputs other than the flags are written
// only for what was found.
int ws_stdlib_lookup(const char* library, const char* function, uint16_t* library_id,
                     uint8_t* function_index, uint8_t* num_arguments, int* library_found,
                     int* function_found) {
  *library_found = 0;
  *function_found = 0;
  for (const Library& lib : kLibraries) {
    // Exact, case-sensitive match.
    if (std::strcmp(lib.name, library) != 0) continue;
    *library_found = 1;
    *library_id = lib.id;
    for (size_t i = 0; i < lib.num_functions; ++i) {
      if (std::strcmp(lib.functions[i].name, function) == 0) {
        *function_found = 1;
        *function_index = lib.functions[i].index;
        *num_arguments = lib.functions[i].num_arguments;
        return 1;
      }
    }
    // The first library with that name decides; later ones are never searched.
    return 0;
  }
  return 0;
}

// Matches the library by id, then the function by its index field. (0, 3) gives "Lang" and
// "parseInt"; (6, 0) matches nothing and gives 0 with both names null. The names point into the
// constant table and stay valid for the program's life.
int ws_stdlib_names(uint16_t library_id, uint8_t function_index, const char** library_name,
                    const char** function_name) {
  for (const Library& lib : kLibraries) {
    if (lib.id != library_id) continue;
    for (size_t i = 0; i < lib.num_functions; ++i) {
      // Names repeat across libraries (sendDTMF is in WTAPublic and WTAVoiceCall), so only the id
      // tells them apart.
      if (lib.functions[i].index == function_index) {
        *library_name = lib.name;
        *function_name = lib.functions[i].name;
        return 1;
      }
    }
  }
  *library_name = nullptr;
  *function_name = nullptr;
  return 0;
}

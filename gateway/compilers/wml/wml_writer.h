// The WBXML writers of the compiler's body pass: a bounded output, mb_u_int32
// numbers, text with inline strings, string-table references, variables and
// attribute value tokens, and attributes. Compiling thread only; no lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gateway/compilers/wml/wml_string_table.h"
#include "gateway/compilers/wml/wml_tokens.h"

// Output block of a compilation: writes stop at the limit, and a write that
// does not fit marks the output overflowed (nothing past the limit is touched).
class WmlOutput {
 public:
  WmlOutput(uint8_t* data, size_t limit) : data_(data), limit_(limit) {}
  void Byte(uint8_t byte) {
    if (length_ < limit_)
      data_[length_++] = byte;
    else
      overflow_ = true;
  }
  void Bytes(const void* bytes, size_t count);
  size_t length() const { return length_; }
  bool overflow() const { return overflow_; }

 private:
  uint8_t* data_;
  size_t limit_;
  size_t length_ = 0;
  bool overflow_ = false;
};

// Escape modes of a variable reference: the n of EXT_T_n and EXT_I_n.
enum WmlEscapeMode : uint8_t { kWmlEscape = 0, kWmlUnescape = 1, kWmlNoEscape = 2 };
// Longest variable name kept.
inline constexpr size_t kWmlVariableNameMax = 100;

// A variable reference at text (its '$', not followed by '$'): the name (at
// most 100 characters, possibly empty), the escape mode of its suffix (or
// mode when it has none) and the characters it takes.
struct WmlVariableRef {
  char name[kWmlVariableNameMax + 1];
  uint8_t mode;
  size_t consumed;
};
WmlVariableRef WmlReadVariable(const char* text, uint8_t mode);

// Writes value as a WBXML mb_u_int32: 7 bits a byte, most significant first.
void wmlPutMbUInt32(WmlOutput& out, uint32_t value);

// The output, the string table and scratch space of the body pass.
struct WmlWriter {
  WmlOutput& out;
  WmlStringTable& table;
  std::vector<int32_t> hits;  // first string-table prefix at each text position
};

// Writes text: plain characters as inline strings, "$$" as '$', variables as
// EXT_T (by table offset) or EXT_I (inline name) with mode unless the
// reference names its own, table entries of 3 or more characters as STR_T,
// and with value_tokens attribute value tokens of 3 or more characters.
void wmlPutText(WmlWriter& writer, const char* text, uint8_t mode, bool value_tokens);

// True when wmlPutAttribute writes the attribute: its name has a start token
// for the value, or is in the string table.
bool wmlAttributeWritten(const WmlWriter& writer, const char* name, const char* value);
// The same with the start-token entries of the name looked up beforehand.
bool wmlAttributeWritten(const WmlWriter& writer, const char* name, const char* value, WmlAttrStartRange entries);

// Writes one attribute: its start token (the one whose value prefix the value
// has, else the bare one) and the rest of the value, or LITERAL with the
// name's table offset and the whole value; an attribute whose name has no
// token and is missing from the table is left out.
void wmlPutAttribute(WmlWriter& writer, const char* name, const char* value);
void wmlPutAttribute(WmlWriter& writer, const char* name, const char* value, WmlAttrStartRange entries);

// How wmlPutAttribute writes one attribute, decided once: with the prefixed
// start token chosen, with the bare start token, as LITERAL with the name's
// table offset, or not at all (written is false).
struct WmlAttributeChoice {
  const WmlAttrStartToken* chosen;  // the prefixed entry, or null
  uint8_t token;                    // start token, 0 for LITERAL or nothing
  int32_t name_offset;              // table offset of the name when token is 0
  bool written;
};
WmlAttributeChoice wmlChooseAttribute(const WmlWriter& writer, const char* name, const char* value,
                                      WmlAttrStartRange entries);
// Writes the attribute as choice says (what wmlPutAttribute writes).
void wmlPutChosenAttribute(WmlWriter& writer, const WmlAttributeChoice& choice, const char* name, const char* value);

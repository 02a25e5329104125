// Body writers of the WML compiler: text with inline strings, string-table
// references, variables and value tokens, and attributes with their start
// tokens. Every byte goes through WmlOutput, which never writes past its
// limit. Compiling thread only; no lock.
#include "gateway/compilers/wml/wml_writer.h"

#include <cstring>

#include "gateway/compilers/wml/wml_scanner.h"
#include "gateway/compilers/wml/wml_tokens.h"

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Conversion suffixes after ':', tested in this order (any case).
constexpr struct {
  const char* text;
  uint8_t mode;
} kSuffixes[] = {
    {"noesc", kWmlNoEscape}, {"n", kWmlNoEscape},     {"escape", kWmlEscape}, {"esc", kWmlEscape},
    {"e", kWmlEscape},       {"unesc", kWmlUnescape}, {"u", kWmlUnescape},
};

}  // namespace

void WmlOutput::Bytes(const void* bytes, size_t count) {
  if (count > limit_ - length_) {
    overflow_ = true;
    return;
  }
  std::memcpy(data_ + length_, bytes, count);
  length_ += count;
}

void wmlPutMbUInt32(WmlOutput& out, uint32_t value) {
  uint8_t bytes[5];
  size_t n = 0;
  do {
    bytes[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value);
  while (n > 1) out.Byte(static_cast<uint8_t>(bytes[--n] | 0x80));
  out.Byte(bytes[0]);
}

WmlVariableRef WmlReadVariable(const char* text, uint8_t mode) {
  WmlVariableRef ref;
  ref.mode = mode;
  const char* p = text + 1;
  bool parenthesised = *p == '(';
  if (parenthesised) ++p;
  size_t n = 0;
  for (; IsNameChar(*p); ++p)
    if (n < kWmlVariableNameMax) ref.name[n++] = *p;
  ref.name[n] = '\0';
  wmlDecodeEntities(ref.name, 1);  // a name holds no '&': nothing to replace
  if (*p == ':') {
    for (const auto& suffix : kSuffixes) {
      if (WmlStartsWithNoCase(p + 1, suffix.text)) {
        ref.mode = suffix.mode;
        p += 1 + std::strlen(suffix.text);
        break;
      }
    }
  }
  // A ')' that does not follow at once is not looked for further on.
  if (parenthesised && *p == ')') ++p;
  ref.consumed = static_cast<size_t>(p - text);
  return ref;
}

void wmlPutText(WmlWriter& writer, const char* text, uint8_t mode, bool value_tokens) {
  WmlOutput& out = writer.out;
  size_t length = std::strlen(text);
  writer.table.FirstPrefixes(text, length, writer.hits);
  bool inline_open = false;
  auto close_inline = [&] {
    if (inline_open) out.Byte(0);
    inline_open = false;
  };
  const bool* value_token_starts = wmlValueTokenStarts();
  // True when the character at k goes out as itself: no variable or "$$", no
  // table entry of 3 or more characters and no value token starts there.
  auto plain_at = [&](size_t k) {
    char c = text[k];
    if (c == '$') return false;
    if (int32_t hit = writer.hits[k]; hit >= 0 && writer.table.EntryLength(hit) >= 3) return false;
    if (value_tokens && value_token_starts[static_cast<unsigned char>(c)]) {
      size_t token_length;
      if (wmlAttrValueTokenPrefix(text + k, &token_length) && token_length >= 3) return false;
    }
    return true;
  };
  size_t i = 0;
  while (i < length && !out.overflow()) {
    if (text[i] == '$' && text[i + 1] != '$') {
      WmlVariableRef ref = WmlReadVariable(text + i, mode);
      i += ref.consumed;
      if (ref.name[0] == '\0') continue;
      close_inline();
      int32_t offset = writer.table.Find(ref.name);
      if (offset >= 0) {
        out.Byte(static_cast<uint8_t>(kWbxmlExtT0 + ref.mode));
        wmlPutMbUInt32(out, static_cast<uint32_t>(offset));
      } else {
        out.Byte(static_cast<uint8_t>(kWbxmlExtI0 + ref.mode));
        out.Bytes(ref.name, std::strlen(ref.name) + 1);
      }
      continue;
    }
    char plain = text[i];
    size_t step = 1;
    if (plain == '$') {  // "$$": one '$'
      step = 2;
    } else if (int32_t hit = writer.hits[i]; hit >= 0 && writer.table.EntryLength(hit) >= 3) {
      close_inline();
      out.Byte(kWbxmlStrT);
      wmlPutMbUInt32(out, writer.table.EntryOffset(hit));
      i += writer.table.EntryLength(hit);
      continue;
    } else if (value_tokens && value_token_starts[static_cast<unsigned char>(plain)]) {
      size_t token_length;
      uint8_t token = wmlAttrValueTokenPrefix(text + i, &token_length);
      if (token && token_length >= 3) {
        close_inline();
        out.Byte(token);
        i += token_length;
        continue;
      }
    }
    if (!inline_open) out.Byte(kWbxmlStrI);
    inline_open = true;
    if (step == 2) {
      out.Byte('$');
      i += step;
      continue;
    }
    // The run of plain characters from here goes out in one piece.
    size_t run = i + 1;
    while (run < length && plain_at(run)) ++run;
    out.Bytes(text + i, run - i);
    i = run;
  }
  close_inline();
}

namespace {

// The start token that writes the attribute (its chosen prefixed entry in
// *chosen, else the bare one), or 0 when it has none.
uint8_t StartTokenFor(const WmlStringTable& table, WmlAttrStartRange entries, const char* value,
                      const WmlAttrStartToken** chosen) {
  uint8_t bare = 0;
  *chosen = nullptr;
  for (const WmlAttrStartToken& entry : entries) {
    if (!entry.prefix) {
      bare = entry.token;
    } else if (std::strcmp(value, entry.prefix) == 0 ||
               (WmlStartsWithNoCase(value, entry.prefix) && table.Find(value) < 0)) {
      *chosen = &entry;
      return entry.token;
    }
  }
  return bare;
}

}  // namespace

bool wmlAttributeWritten(const WmlWriter& writer, const char* name, const char* value) {
  return wmlAttributeWritten(writer, name, value, WmlAttrStartEntries(name));
}

bool wmlAttributeWritten(const WmlWriter& writer, const char* name, const char* value, WmlAttrStartRange entries) {
  return wmlChooseAttribute(writer, name, value, entries).written;
}

WmlAttributeChoice wmlChooseAttribute(const WmlWriter& writer, const char* name, const char* value,
                                      WmlAttrStartRange entries) {
  WmlAttributeChoice choice{};
  choice.token = StartTokenFor(writer.table, entries, value, &choice.chosen);
  choice.name_offset = choice.token ? -1 : writer.table.Find(name);
  choice.written = choice.token || choice.name_offset >= 0;
  return choice;
}

void wmlPutAttribute(WmlWriter& writer, const char* name, const char* value) {
  wmlPutAttribute(writer, name, value, WmlAttrStartEntries(name));
}

void wmlPutAttribute(WmlWriter& writer, const char* name, const char* value, WmlAttrStartRange entries) {
  wmlPutChosenAttribute(writer, wmlChooseAttribute(writer, name, value, entries), name, value);
}

void wmlPutChosenAttribute(WmlWriter& writer, const WmlAttributeChoice& choice, const char* name, const char* value) {
  if (!choice.written) return;
  uint8_t mode = WmlEqualsNoCase(name, "href") || WmlEqualsNoCase(name, "src") ? kWmlEscape : kWmlNoEscape;
  if (choice.chosen) {
    writer.out.Byte(choice.chosen->token);
    wmlPutText(writer, value + std::strlen(choice.chosen->prefix), mode, true);
  } else if (choice.token) {
    writer.out.Byte(choice.token);
    wmlPutText(writer, value, mode, true);
  } else {
    writer.out.Byte(kWbxmlLiteral);
    wmlPutMbUInt32(writer.out, static_cast<uint32_t>(choice.name_offset));
    wmlPutText(writer, value, kWmlNoEscape, false);
  }
}

// Input step of the WML compiler: byte-order mark, declared or default
// charset, conversion to UTF-8 and narrowing to code page 1252, each on a
// copy owned by the compilation. Compiling thread only; no lock.
#include "gateway/compilers/wml/wml_input.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "gateway/compilers/wml/wml_debug.h"
#include "gateway/compilers/wml/wml_scanner.h"
#include "gateway/compilers/wml/wml_tokens.h"
#include "gateway/core/charset.h"

namespace {

bool IsUtf16(const char* deck, size_t deck_length) {
  return deck_length >= 2 && static_cast<unsigned char>(deck[0]) == 0xFF &&
         static_cast<unsigned char>(deck[1]) == 0xFE;
}

// The charset named by the encoding attribute of the XML declaration that
// comes before the first wml tag; "" when there is none.
std::string DeclaredCharset(const char* text) {
  char name[kWmlNameSize];
  char value[kWmlValueSize];
  for (const char* tag = wmlNextTag(text, name); tag; tag = wmlNextTag(tag, name)) {
    if (std::strcmp(name, "wml") == 0) break;
    if (std::strcmp(name, "?xml") != 0) continue;
    char attribute[kWmlNameSize];
    WmlAttributeReader reader(tag);
    while (reader.Next(attribute, value, 1)) {
      if (WmlEqualsNoCase(attribute, "encoding")) {
        value[kWmlCharsetNameMax] = '\0';
        return value;
      }
    }
    break;
  }
  return {};
}

}  // namespace

int wmlHasHighBytes(const char* text) {
  const size_t length = std::strlen(text);
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {  // eight bytes at a time: any top bit set
    uint64_t word;
    std::memcpy(&word, text + i, sizeof word);
    if (word & 0x8080808080808080ULL) break;
  }
  for (; i < length; ++i)
    if (static_cast<unsigned char>(text[i]) >= 128) return 1;
  return 0;
}

std::string wmlDeckText(const char* deck, size_t deck_length, size_t* input_length) {
  if (!IsUtf16(deck, deck_length)) {
    size_t length = strnlen(deck, deck_length);
    *input_length = length;
    return std::string(deck, length);
  }
  std::vector<uint16_t> units;
  units.reserve(deck_length / 2 + 1);
  for (size_t i = 0; i + 1 < deck_length; i += 2) {
    uint16_t unit = static_cast<uint16_t>(static_cast<unsigned char>(deck[i]) |
                                          static_cast<unsigned char>(deck[i + 1]) << 8);
    if (unit == 0) break;
    units.push_back(unit);
  }
  *input_length = 2 * units.size();
  size_t size = 4 * units.size() + 16;
  units.push_back(0);
  std::string text(size, '\0');
  UCS2ToUTF8(units.data(), text.data(), text.size());
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::string wmlPrepareDeck(const char* deck, size_t deck_length, int utf8, uint32_t default_codepage,
                           size_t* input_length) {
  std::string text = wmlDeckText(deck, deck_length, input_length);
  bool seven_bit = false;
  if (!IsUtf16(deck, deck_length)) {
    std::string charset = DeclaredCharset(text.c_str());
    if (charset.empty() && default_codepage != 0) charset = std::to_string(default_codepage);
    if (!charset.empty() && !WmlEqualsNoCase(charset.c_str(), "utf-8") && !WmlEqualsNoCase(charset.c_str(), "utf8")) {
      if (wmlHasHighBytes(text.c_str())) {
        // Three bytes of UTF-8 at most for each byte of any code page.
        try {
          std::string converted(text);
          converted.resize(3 * text.size() + 16, '\0');
          if (ConvertToUTF8(converted.data(), converted.size(), charset.c_str())) {
            converted.resize(std::strlen(converted.c_str()));
            text.swap(converted);
          }
        } catch (const std::bad_alloc&) {
          // The text stays unconverted.
        }
      } else {
        wmlDebugf("UTF-8 conversion not required");
        seven_bit = true;
      }
    }
  }
  if (!utf8 && !seven_bit) {
    text.push_back('\0');  // room for the terminator: UTF8ToCP1252 keeps every character
    if (UTF8ToCP1252(text.data(), text.size())) text.resize(std::strlen(text.c_str()));
    else text.pop_back();
  }
  return text;
}

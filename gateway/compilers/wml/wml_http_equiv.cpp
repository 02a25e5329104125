// wmlHttpEquivHeaders: the meta http-equiv elements of a deck as HTTP header
// lines for the WAP reply. Runs on the caller's thread over a copy of the
// deck; no shared state, no lock.
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "gateway/compilers/wml/wml_compile.h"
#include "gateway/compilers/wml/wml_input.h"
#include "gateway/compilers/wml/wml_scanner.h"
#include "gateway/compilers/wml/wml_tokens.h"

namespace {

bool HasControlCharacter(const char* text) {
  for (const char* p = text; *p; ++p)
    if (static_cast<unsigned char>(*p) < 32) return true;
  return false;
}

void AppendHeaders(const char* deck, size_t deck_length, char* headers, size_t size) {
  size_t used = strnlen(headers, size);
  if (used == size) return;  // no terminator: nothing can be appended
  size_t input_length;
  std::string text = wmlDeckText(deck, deck_length, &input_length);
  char name[kWmlNameSize];
  const char* tag = wmlNextTag(text.c_str(), name);
  while (tag && std::strcmp(name, "wml") != 0) tag = wmlNextTag(tag, name);
  char attribute[kWmlNameSize];
  std::vector<char> value(kWmlValueSize);
  for (; tag; tag = wmlNextTag(tag, name)) {
    if (WmlEqualsNoCase(name, "/wml")) break;
    if (!WmlEqualsNoCase(name, "meta")) continue;
    std::string equiv, content;
    WmlAttributeReader reader(tag);
    while (reader.Next(attribute, value.data(), 1)) {
      if (WmlEqualsNoCase(attribute, "http-equiv"))
        equiv = value.data();
      else if (WmlEqualsNoCase(attribute, "content"))
        content = value.data();
    }
    if (equiv.empty() || content.empty()) continue;
    // A line break in a value would let the deck add header lines of its own.
    if (HasControlCharacter(equiv.c_str()) || HasControlCharacter(content.c_str())) continue;
    std::string line = equiv + ": " + content + "\r\n";
    if (line.size() >= size - used) return;
    std::memcpy(headers + used, line.c_str(), line.size() + 1);
    used += line.size();
  }
}

}  // namespace

void wmlHttpEquivHeaders(const char* deck, size_t deck_length, char* headers, size_t size) {
  if (!deck || !headers || size == 0) return;
  try {
    AppendHeaders(deck, deck_length, headers, size);
  } catch (const std::exception&) {
    // Out of memory: the lines appended so far stay.
  }
}

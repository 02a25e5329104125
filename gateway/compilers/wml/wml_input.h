// The deck as the compiler's passes read it: UTF-16 turned into UTF-8, a
// declared (or the default) charset turned into UTF-8, and the whole text
// narrowed to code page 1252 for a device without UTF-8. Works on copies; the
// caller's deck is never changed. Compiling thread only; no lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// Longest charset name kept from an XML declaration.
inline constexpr size_t kWmlCharsetNameMax = 99;

// 1 when a byte of the NUL-terminated text is 128 or above.
int wmlHasHighBytes(const char* text);

// The text of deck (deck_length bytes; it ends at its first NUL): a deck that
// begins with FF FE is UTF-16 little-endian (it ends at its first 0 unit) and
// becomes UTF-8; any other is copied as it is. *input_length receives the
// length of the text read from deck.
std::string wmlDeckText(const char* deck, size_t deck_length, size_t* input_length);

// The full input step of a compilation: wmlDeckText, then the charset of the
// XML declaration (or default_codepage written as a number; 0 means UTF-8)
// converted to UTF-8 when the text has bytes of 128 or above, then the text
// narrowed to code page 1252 when utf8 is 0 and it was not found 7-bit.
std::string wmlPrepareDeck(const char* deck, size_t deck_length, int utf8, uint32_t default_codepage,
                           size_t* input_length);

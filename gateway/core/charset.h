// Character sets: charset names to Windows code pages (built-in table, then
// CHARSET.INI in the program directory, then the MIME charset database), and
// in-place conversions between a code page, UTF-8, UCS-2 and code page 1252.
// Called by the settings thread and by every worker that compiles content. No
// shared mutable state and no locks: CHARSET.INI is read on each lookup and
// every conversion uses its own work area and converter.
// Every function that writes into a buffer takes the buffer's size and never
// writes past it; a result that does not fit is cut before the first character
// that does not fit in full, and the output is always NUL-terminated (size > 0).
#pragma once
#include <cstddef>
#include <cstdint>

// Built-in names, compared ASCII case-insensitively in this order.
struct CharsetName {
  const char* name;
  uint32_t codepage;
};
inline constexpr size_t kCharsetTableSize = 27;
extern const CharsetName CharsetTable[kCharsetTableSize];

// File beside the program that adds names: section Charset, key = charset
// name, value = decimal code page (0 or not a number: not listed).
inline constexpr const char* kCharsetIniName = "CHARSET.INI";
inline constexpr const char* kCharsetIniSection = "Charset";

// Windows code page of charset name: digits alone are the number itself, then
// CharsetTable, CHARSET.INI, the MIME charset database. 0 when unknown, for
// "" or null, and for a number that does not fit in 32 bits.
uint32_t CharsetToCodePage(const char* charset);

// Converts the NUL-terminated text in buffer (size bytes; at most size bytes are
// read when no NUL comes first) from the charset to UTF-8, in place. Bytes the
// charset does not define become U+FFFD; a multi-byte sequence cut by the end of
// the text is dropped. A CharsetTable name whose code page is only a relative
// of the charset (koi8-r, koi, koi8-ru, iso-8859-2 .. -9, iso-2022-kr) is read
// in the charset itself. Non-zero when done; 0 and buffer unchanged when the
// charset is unknown or has no converter, memory runs out, or buffer is null or
// size 0.
int ConvertToUTF8(char* buffer, size_t size, const char* charset);

// Encodes the NUL-terminated UCS-2 text as UTF-8 into output (size bytes). A
// valid surrogate pair becomes one 4-byte sequence, a lone surrogate 3 bytes.
void UCS2ToUTF8(const uint16_t* text, char* output, size_t size);

// Decodes the NUL-terminated UTF-8 text into output (size characters, the
// terminating 0 included) by the lead byte alone; forms of 4 to 6 bytes keep
// the low 16 bits of their code, and every character of value 0 (a sequence cut
// by the NUL, an overlong NUL) is written as '-'.
void UTF8ToUCS2(const char* text, uint16_t* output, size_t size);

// Converts the UTF-8 text in buffer (size bytes; at most size bytes are read)
// to code page 1252 in place, decoding as UTF8ToUCS2 does except that every
// continuation byte is checked: a lead byte not followed by the continuation
// bytes it announces (a stray byte, a sequence cut by the end) becomes '?' and
// the bytes after it are read as characters of their own. Characters that
// 1252 lacks become '?'. Non-zero when done; 0 and buffer unchanged when
// memory runs out or buffer is null or size 0.
int UTF8ToCP1252(char* buffer, size_t size);

// c upper-cased by the system's rules: ASCII a-z become A-Z, every other byte
// stays as it is.
char CharUpperChar(char c);
// Upper-cases the NUL-terminated text in place by the same rule; returns text.
char* CharUpper(char* text);

// The WML compiler's interface: a WML deck (text/vnd.wap.wml) to its WBXML
// form (application/vnd.wap.wmlc), and the deck's meta http-equiv elements as
// HTTP header lines. Called by the WAP reply and the HTTP proxy's relay on
// their worker threads; a compilation keeps all its state in its own frame
// (no lock, no shared state but the DefaultCharset setting, read once), so any
// number of compilations run at the same time. Nothing allocated here
// outlives a call; the caller owns the deck and the output buffer.
#pragma once
#include <cstddef>
#include <cstdint>

// Compiles the deck into out. The deck is deck_length bytes (its text ends at
// the first NUL or at deck_length; a deck that begins with FF FE is UTF-16
// little-endian); it is only read, never changed. level chooses the header: 2
// gives WML 1.2, 3 and 4 WML 1.3, any other value WML 1.1. utf8 is non-zero
// when the device accepts UTF-8; otherwise the strings are written in code
// page 1252. The output may take at most out_capacity bytes and at most
// 3 x deck_length + 2,048 bytes. Returns the output length, also stored in
// *out_length when out_length is not null; 0 when the deck has no wml element
// or the output would exceed the limit (nothing is then written past
// out_capacity).
uint32_t wmlCompile(const char* deck, size_t deck_length, uint8_t* out, size_t out_capacity,
                    uint32_t* out_length, uint8_t level, int utf8);

// Appends to the NUL-terminated text in headers (size bytes, size > 0) one
// line "name: value\r\n" for each meta element of the deck's wml element that
// has a non-empty http-equiv and a non-empty content attribute (the last of
// each counts; references are replaced, UTF-8 is kept). Only whole lines are
// appended: the first line that does not fit with the terminating NUL ends
// the appending. A meta element whose name or value holds a control
// character (below 32) is left out, so a deck cannot add header lines of its
// own. The deck is read as by wmlCompile.
void wmlHttpEquivHeaders(const char* deck, size_t deck_length, char* headers, size_t size);

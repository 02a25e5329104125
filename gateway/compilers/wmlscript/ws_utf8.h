// UTF-8 strings of the WMLScript compiler (forms of up to six bytes a
// character; overlong forms are accepted). A string belongs to whoever made
// it; no lock.
#pragma once
#include <cstddef>

#include "gateway/compilers/wmlscript/ws.h"

ws_utf8_string* ws_utf8_new();                 // empty string, or null
void ws_utf8_delete(ws_utf8_string* string);   // frees data and object; null ignored
// Appends the character (1 to 6 bytes) -> 1, or 0 when memory runs out. A
// negative code is fatal.
int ws_utf8_append_char(ws_utf8_string* string, long code);
// 1 when the bytes are well-formed (count set when not null), else 0.
int ws_utf8_check(const unsigned char* data, size_t len, size_t* count);
// Replaces the contents with a copy of well-formed bytes -> 1, or 0 when the
// bytes are malformed or memory runs out.
int ws_utf8_assign(ws_utf8_string* string, const unsigned char* data, size_t len);
// Decodes the character at *pos and moves *pos past it -> 1, or 0 at the end
// or on a malformed or cut form.
int ws_utf8_next_char(const ws_utf8_string* string, unsigned long* code, size_t* pos);
// New NUL-terminated block (ws_free) with one byte per character: the code
// below 256, else the replacement byte; *len gets the character count.
unsigned char* ws_utf8_to_latin1_cstr(const ws_utf8_string* string, unsigned char replacement, size_t* len);

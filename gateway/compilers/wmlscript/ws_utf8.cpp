// UTF-8 strings (see ws_utf8.h). Used on the compiling thread only; no lock.
// Decoding never reads past the string's byte length.
#include "gateway/compilers/wmlscript/ws_utf8.h"

#include <cstring>

#include "gateway/compilers/wmlscript/ws_diag.h"
#include "gateway/compilers/wmlscript/ws_mem.h"

namespace {

// Length of the form a lead byte announces, 0 for a follower or 0xFE/0xFF.
size_t FormLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  if ((lead & 0xFC) == 0xF8) return 5;
  if ((lead & 0xFE) == 0xFC) return 6;
  return 0;
}

// Indexed by form length: kLeadMask keeps a lead byte's value bits and kLeadMark holds its length
// marker; slot 0 is unused. For n = 2 the mask is 0x1F and the mark is 0xC0.
constexpr unsigned char kLeadMask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
constexpr unsigned char kLeadMark[7] = {0, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

}  // namespace

ws_utf8_string* ws_utf8_new() { return static_cast<ws_utf8_string*>(ws_calloc(1, sizeof(ws_utf8_string))); }

void ws_utf8_delete(ws_utf8_string* string) {
  if (string == nullptr) return;
  ws_free(string->data);
  ws_free(string);
}

int ws_utf8_append_char(ws_utf8_string* string, long code) {
  if (code < 0) ws_fatal_error("ws_utf8_append_char(): 0x%lx is not a valid UTF-8 character", code);
  const auto c = static_cast<unsigned long>(code);
  size_t n;
  // The thresholds are the first values each form length can no longer carry; code 233 is at least
  // 0x80 and below 0x800, so n = 2.
  if (c < 0x80) n = 1;
  else if (c < 0x800) n = 2;
  else if (c < 0x10000) n = 3;
  else if (c < 0x200000) n = 4;
  else if (c < 0x4000000) n = 5;
  else n = 6;
  unsigned char bytes[6];
  unsigned long rest = c;
  // Followers are filled from the last one back, six low bits each; for 233, bytes[1] = 0x80 |
  // 0x29 = 0xA9 and rest becomes 3, so bytes[0] = 0xC0 | 3 = 0xC3.
  for (size_t i = n - 1; i > 0; --i) {
    bytes[i] = static_cast<unsigned char>(0x80 | (rest & 0x3F));
    rest >>= 6;
  }
  bytes[0] = static_cast<unsigned char>(kLeadMark[n] | rest);
  // The string's fields change only after the block has grown, so a 0 result leaves len and
  // num_chars as they were.
  auto* data = static_cast<unsigned char*>(ws_realloc(string->data, string->len + n));
  if (data == nullptr) return 0;
  std::memcpy(data + string->len, bytes, n);
  string->data = data;
  string->len += n;
  string->num_chars++;
  return 1;
}

int ws_utf8_check(const unsigned char* data, size_t len, size_t* count) {
  size_t chars = 0;
  size_t i = 0;
  while (i < len) {
    const size_t n = FormLength(data[i]);
    // Written as n > len - i because i < len here, so the subtraction cannot wrap; a form cut off
    // at the end fails.
    if (n == 0 || n > len - i) return 0;
    for (size_t k = 1; k < n; ++k)
      if ((data[i + k] & 0xC0) != 0x80) return 0;
    i += n;
    ++chars;
  }
  if (count) *count = chars;
  return 1;
}

int ws_utf8_assign(ws_utf8_string* string, const unsigned char* data, size_t len) {
  size_t chars;
  // Validation comes first and the old data is freed only after the copy succeeds, so a 0 result
  // leaves the string untouched.
  if (!ws_utf8_check(data, len, &chars)) return 0;
  auto* copy = static_cast<unsigned char*>(ws_memdup(data, len));
  if (copy == nullptr) return 0;
  ws_free(string->data);
  string->data = copy;
  string->len = len;
  string->num_chars = chars;
  return 1;
}

// On a 0 result neither *code nor *pos is changed.
int ws_utf8_next_char(const ws_utf8_string* string, unsigned long* code, size_t* pos) {
  const size_t i = *pos;
  if (i >= string->len) return 0;
  const size_t n = FormLength(string->data[i]);
  if (n == 0 || n > string->len - i) return 0;
  // The lead's value bits start the code and each follower shifts in six more; C3 A9 gives 3 << 6
  // | 0x29 = 233.
  unsigned long c = string->data[i] & kLeadMask[n];
  for (size_t k = 1; k < n; ++k) {
    const unsigned char b = string->data[i + k];
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  *code = c;
  *pos = i + n;
  return 1;
}

unsigned char* ws_utf8_to_latin1_cstr(const ws_utf8_string* string, unsigned char replacement, size_t* len) {
  // One byte per character plus the NUL, which holds only while num_chars matches the decoded
  // data.
  auto* out = static_cast<unsigned char*>(ws_malloc(string->num_chars + 1));
  if (out == nullptr) return nullptr;
  size_t pos = 0;
  size_t n = 0;
  while (n < string->num_chars) {
    unsigned long code;
    if (!ws_utf8_next_char(string, &code, &pos)) {
      ws_free(out);
      ws_fatal_error("ws_utf8_to_latin1_cstr(): internal inconsistency");
    }
    out[n++] = code < 256 ? static_cast<unsigned char>(code) : replacement;
  }
  out[n] = 0;
  if (len) *len = n;
  return out;
}

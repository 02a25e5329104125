// In-place text conversions: a code page to UTF-8 (through UTF-16), UCS-2 to
// UTF-8, UTF-8 to UCS-2 and UTF-8 to code page 1252. Content workers call these
// concurrently; each call owns its work area and its own iconv descriptor, and
// code page 1252 is converted both ways by a constant table, so no lock is
// taken. Every write into a caller's buffer is checked against its size.
#include <errno.h>
#include <iconv.h>

#include <array>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/charset.h"
#include "platform/ascii_case.h"

namespace {

constexpr uint16_t kReplacement = 0xFFFD;

// Code page 1252, bytes 0x80 to 0x9F. The five bytes Windows leaves undefined
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1 controls of the same number,
// both ways; every other byte is its own Latin-1 character.
constexpr std::array<uint16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

uint16_t Cp1252ToUnicode(unsigned char byte) {
  return byte >= 0x80 && byte < 0xA0 ? kCp1252High[byte - 0x80] : byte;
}

// The 1252 byte for a UTF-16 unit; '?' for a character 1252 lacks (no
// best-fit replacements).
char UnicodeToCp1252(uint16_t unit) {
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return static_cast<char>(unit);
  for (size_t i = 0; i < kCp1252High.size(); ++i)
    if (kCp1252High[i] == unit) return static_cast<char>(0x80 + i);
  return '?';
}

struct IconvName {
  uint32_t codepage;
  const char* name;
};

// Code pages converted by iconv (1252 is converted by the table above).
constexpr IconvName kIconvNames[] = {
    {437, "CP437"},          {850, "CP850"},          {866, "CP866"},          {874, "CP874"},
    {932, "CP932"},          {936, "CP936"},          {949, "CP949"},          {950, "CP950"},
    {1200, "UTF-16LE"},      {1201, "UTF-16BE"},      {1250, "CP1250"},        {1251, "CP1251"},
    {1253, "CP1253"},        {1254, "CP1254"},        {1255, "CP1255"},        {1256, "CP1256"},
    {1257, "CP1257"},        {1258, "CP1258"},        {20127, "ASCII"},        {20866, "KOI8-R"},
    {21866, "KOI8-U"},       {28591, "ISO-8859-1"},   {28592, "ISO-8859-2"},   {28593, "ISO-8859-3"},
    {28594, "ISO-8859-4"},   {28595, "ISO-8859-5"},   {28596, "ISO-8859-6"},   {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},   {28599, "ISO-8859-9"},   {28603, "ISO-8859-13"},  {28605, "ISO-8859-15"},
    {38598, "ISO-8859-8"},   {50220, "ISO-2022-JP"},  {50225, "ISO-2022-KR"},  {51932, "EUC-JP"},
    {51949, "EUC-KR"},       {54936, "GB18030"},      {65000, "UTF-7"},        {65001, "UTF-8"},
};

// Built-in names whose code page is only a relative of the charset (KOI8-R
// bytes are not code page 1251): their text is read in the charset itself, so
// the content keeps its letters, while CharsetToCodePage still reports the
// table's code page.
constexpr struct {
  const char* charset;
  const char* iconv_name;
} kExactEncodings[] = {
    {"koi8-r", "KOI8-R"},         {"koi8-ru", "KOI8-RU"},       {"koi", "KOI8-R"},
    {"iso-8859-2", "ISO-8859-2"}, {"iso-8859-4", "ISO-8859-4"}, {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-6", "ISO-8859-6"}, {"iso-8859-7", "ISO-8859-7"}, {"iso-8859-8", "ISO-8859-8"},
    {"iso-8859-9", "ISO-8859-9"}, {"iso-2022-kr", "ISO-2022-KR"},
};

const char* IconvNameForCodePage(uint32_t codepage) {
  for (const IconvName& entry : kIconvNames)
    if (entry.codepage == codepage) return entry.name;
  return nullptr;
}

const char* ExactIconvName(std::string_view charset) {
  for (const auto& entry : kExactEncodings)
    if (plat::EqualsNoCase(entry.charset, charset)) return entry.iconv_name;
  return nullptr;
}

// One iconv descriptor to UTF-16LE, closed when it goes out of scope.
class ToUtf16 {
 public:
  explicit ToUtf16(const char* from) : cd_(iconv_open("UTF-16LE", from)) {}
  ~ToUtf16() {
    if (ok()) iconv_close(cd_);
  }
  ToUtf16(const ToUtf16&) = delete;
  ToUtf16& operator=(const ToUtf16&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts text; bytes the charset does not define become U+FFFD and the
  // conversion goes on; a sequence cut by the end of text is dropped.
  std::vector<uint16_t> Convert(std::string_view text) {
    std::vector<char> bytes(2 * text.size() + 16);
    size_t used = 0;
    char* in = const_cast<char*>(text.data());  // iconv does not write through it
    size_t in_left = text.size();
    bool flushing = false;
    for (;;) {
      char* out = bytes.data() + used;
      size_t out_left = bytes.size() - used;
      size_t done = flushing ? iconv(cd_, nullptr, nullptr, &out, &out_left)
                             : iconv(cd_, &in, &in_left, &out, &out_left);
      int error = errno;
      used = static_cast<size_t>(out - bytes.data());
      if (done == static_cast<size_t>(-1) && error == E2BIG) {
        bytes.resize(bytes.size() * 2);
        continue;
      }
      if (done == static_cast<size_t>(-1) && error == EILSEQ && !flushing && in_left > 0) {
        if (bytes.size() - used < 2) {
          bytes.resize(bytes.size() * 2);
          continue;
        }
        bytes[used++] = static_cast<char>(kReplacement & 0xFF);  // the byte stands for U+FFFD
        bytes[used++] = static_cast<char>(kReplacement >> 8);
        ++in;
        --in_left;
        continue;
      }
      // All read, or EINVAL: a sequence cut by the end of the text is dropped.
      if (flushing) break;
      flushing = true;
    }
    std::vector<uint16_t> units(used / 2);
    for (size_t i = 0; i < units.size(); ++i)
      units[i] = static_cast<uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    return units;
  }

 private:
  iconv_t cd_;
};

// Writes units as UTF-8 into output (size >= 1 bytes), stopping before the
// first character that does not fit in full with the terminating NUL.
// Returns the bytes written before the NUL.
size_t EncodeUtf8(std::span<const uint16_t> units, char* output, size_t size) {
  size_t pos = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t code = units[i];
    size_t consumed = 1;
    if (code >= 0xD800 && code < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      code = 0x10000 + ((code - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      consumed = 2;
    }
    unsigned char seq[4];
    size_t len;
    if (code < 0x80) {
      seq[0] = static_cast<unsigned char>(code);
      len = 1;
    } else if (code < 0x800) {
      seq[0] = static_cast<unsigned char>(0xC0 | code >> 6);
      seq[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      len = 2;
    } else if (code < 0x10000) {
      seq[0] = static_cast<unsigned char>(0xE0 | code >> 12);
      seq[1] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
      seq[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      len = 3;
    } else {
      seq[0] = static_cast<unsigned char>(0xF0 | code >> 18);
      seq[1] = static_cast<unsigned char>(0x80 | (code >> 12 & 0x3F));
      seq[2] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
      seq[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
      len = 4;
    }
    if (size - pos < len + 1) break;
    std::memcpy(output + pos, seq, len);
    pos += len;
    i += consumed - 1;
  }
  output[pos] = '\0';
  return pos;
}

// Bytes taken by a UTF-8 lead byte, by the lead byte alone.
size_t LeadLength(unsigned char lead) {
  if (lead >= 0xFC && lead <= 0xFD) return 6;
  if (lead >= 0xF8 && lead <= 0xFB) return 5;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  return 1;
}

// Decodes text (ending at its first NUL or its end) into output (size >= 1
// characters, the terminating 0 included). Returns the characters written
// before the 0. With checked, a lead byte whose following bytes are not all
// continuation bytes (10xxxxxx) gives '?' and takes only itself, so a stray
// lead byte cannot swallow the characters after it.
size_t DecodeUtf8(std::string_view text, uint16_t* output, size_t size, bool checked = false) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t pos = 0, count = 0;
  while (pos < text.size() && byte(pos) != 0 && count < size - 1) {
    size_t len = LeadLength(byte(pos));
    size_t avail = 1;
    while (avail < len && pos + avail < text.size() && byte(pos + avail) != 0) ++avail;
    if (checked && len > 1) {
      size_t good = 1;
      while (good < avail && (byte(pos + good) & 0xC0) == 0x80) ++good;
      if (good < len) {
        output[count++] = '?';
        ++pos;
        continue;
      }
    }
    uint16_t value = 0;
    if (avail == len) {  // a cut sequence stays 0 and stops at the NUL
      const size_t b = pos + len;  // value from the last bytes of the sequence
      if (len == 1)
        value = byte(pos);
      else if (len == 2)
        value = static_cast<uint16_t>((byte(pos) & 0x1F) << 6 | (byte(pos + 1) & 0x3F));
      else
        value = static_cast<uint16_t>((byte(b - 3) & 0x0F) << 12 | (byte(b - 2) & 0x3F) << 6 | (byte(b - 1) & 0x3F));
    }
    output[count++] = value ? value : uint16_t{'-'};
    pos += avail;
  }
  output[count] = 0;
  return count;
}

// The text of buffer: up to its NUL, never more than size bytes.
std::string_view BoundedText(const char* buffer, size_t size) {
  const void* nul = std::memchr(buffer, '\0', size);
  return {buffer, nul ? static_cast<size_t>(static_cast<const char*>(nul) - buffer) : size};
}

}  // namespace

int ConvertToUTF8(char* buffer, size_t size, const char* charset) {
  if (!buffer || size == 0) return 0;
  uint32_t codepage = CharsetToCodePage(charset);
  if (codepage == 0) return 0;
  try {
    std::string_view text = BoundedText(buffer, size);
    std::vector<uint16_t> units;
    const char* iconv_name = ExactIconvName(charset);
    if (!iconv_name && codepage == 1252) {
      units.reserve(text.size());
      for (char c : text) units.push_back(Cp1252ToUnicode(static_cast<unsigned char>(c)));
    } else {
      if (!iconv_name) iconv_name = IconvNameForCodePage(codepage);
      if (!iconv_name) return 0;
      ToUtf16 converter(iconv_name);
      if (!converter.ok()) return 0;
      units = converter.Convert(text);
    }
    EncodeUtf8(units, buffer, size);
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

void UCS2ToUTF8(const uint16_t* text, char* output, size_t size) {
  if (!output || size == 0) return;
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  EncodeUtf8(std::span<const uint16_t>(text, n), output, size);
}

void UTF8ToUCS2(const char* text, uint16_t* output, size_t size) {
  if (!output || size == 0) return;
  DecodeUtf8(text ? std::string_view(text) : std::string_view(), output, size);
}

int UTF8ToCP1252(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  try {
    std::string text(BoundedText(buffer, size));
    std::vector<uint16_t> units(size);
    size_t count = DecodeUtf8(text, units.data(), units.size(), true);
    for (size_t i = 0; i < count; ++i) buffer[i] = UnicodeToCp1252(units[i]);
    buffer[count] = '\0';
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

char CharUpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

char* CharUpper(char* text) {
  if (text)
    for (char* p = text; *p; ++p) *p = CharUpperChar(*p);
  return text;
}

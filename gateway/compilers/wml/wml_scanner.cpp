// WML markup scanner: next tag, empty or not, attributes, the text after a
// tag and character references, over a NUL-terminated deck. Every loop stops
// at the NUL; outputs are cut at their fixed sizes and the rest is skipped.
// Called by the compiler's passes on the compiling thread; no shared state.
#include "gateway/compilers/wml/wml_scanner.h"

#include <array>
#include <cstring>

#include "gateway/compilers/wml/wml_tokens.h"
#include "gateway/core/charset.h"

namespace {

enum QuoteState : uint8_t { kClean, kDouble, kSingle };

bool IsCdata(const char* tag) { return WmlStartsWithNoCase(tag, kWmlCdataName); }

bool IsCommentStart(const char* p) { return p[0] == '<' && p[1] == '!' && p[2] == '-' && p[3] == '-'; }

// Past the "-->" of the comment that starts at p, or null when it is not closed.
const char* SkipComment(const char* p) {
  const char* end = std::strstr(p + 4, "-->");
  return end ? end + 3 : nullptr;
}

// One character of a scan for the end of a tag: true when the scan stops at it.
inline bool Step(char c, uint8_t& state, bool slash_ends) {
  switch (c) {
    case '"':
      if (state == kClean)
        state = kDouble;
      else if (state == kDouble)
        state = kClean;
      return false;
    case '\'':
      if (state == kClean)
        state = kSingle;
      else if (state == kSingle)
        state = kClean;
      return false;
    case '>':
      return state == kClean;
    case '/':
      return slash_ends && state == kClean;
    default:
      return false;
  }
}

// The first '>' (or '/' when slash_ends) outside quotes at or after p; null
// when the text ends first.
// Bytes a scan for the end of a tag stops to look at: the NUL, the quotes, '>'
// and '/'. Every other byte leaves the scan's state as it is.
constexpr std::array<bool, 256> kTagEndBytes = [] {
  std::array<bool, 256> bytes{};
  for (unsigned char c : {'\0', '"', '\'', '>', '/'}) bytes[c] = true;
  return bytes;
}();

const char* ScanTagEnd(const char* p, bool slash_ends) {
  uint8_t state = kClean;
  for (;; ++p) {
    while (!kTagEndBytes[static_cast<unsigned char>(*p)]) ++p;
    if (!*p) return nullptr;
    if (Step(*p, state, slash_ends)) return p;
  }
}

// Appends the text from p up to the next '<' that does not open a comment to
// out (holding n characters; at most kWmlValueSize - 1 are kept): a control
// character becomes one blank, or nothing at the start and after a blank.
size_t AppendNormalised(const char* p, char* out, size_t n) {
  while (*p) {
    if (*p == '<') {
      if (!IsCommentStart(p)) break;
      p = SkipComment(p);
      if (!p) break;
      continue;
    }
    char c = *p++;
    if (static_cast<unsigned char>(c) < 32) {
      if (n == 0 || out[n - 1] == ' ') continue;
      c = ' ';
    }
    if (n < kWmlValueSize - 1) out[n++] = c;
  }
  return n;
}

// The text that starts after a tag's closing '>' (see wmlGetText).
int ReadTextAfter(const char* p, char* out, int utf8) {
  out[0] = '\0';
  for (;;) {
    while (WmlIsSpace(*p)) ++p;
    if (!IsCommentStart(p)) break;
    p = SkipComment(p);
    if (!p) return 0;
  }
  if (*p == '\0' || *p == '<') return 0;
  size_t n = AppendNormalised(p, out, 0);
  while (n >= 2 && out[n - 1] == ' ' && out[n - 2] == ' ') --n;
  out[n] = '\0';
  wmlDecodeEntities(out, utf8);
  return out[0] != '\0';
}

int ReadCdataText(const char* tag, char* out, int utf8) {
  const char* p = tag + sizeof kWmlCdataName - 1;
  const char* end = std::strstr(p, "]]>");
  size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
  size_t n = length < kWmlValueSize - 1 ? length : kWmlValueSize - 1;
  std::memcpy(out, p, n);
  if (end) n = AppendNormalised(end + 3, out, n);
  while (n > 0 && out[n - 1] == ' ') --n;
  out[n] = '\0';
  wmlDecodeEntities(out, utf8);
  return 1;
}

// Character number of the reference at p ('&'), with end at its ';'; false
// when p holds no complete reference.
bool ParseReference(const char* p, uint32_t* value, const char** end) {
  static constexpr struct {
    const char* name;
    uint32_t value;
  } kNamed[] = {{"quot", 34}, {"amp", 38}, {"apos", 39}, {"lt", 60}, {"gt", 62}, {"nbsp", 160}, {"shy", 173}};
  if (p[1] == '#') {
    const char* q = p + 2;
    uint32_t v = 0;
    if (*q == 'x') {
      for (++q;; ++q) {
        char c = *q;
        uint32_t d;
        if (c >= '0' && c <= '9')
          d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
          d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
          d = static_cast<uint32_t>(c - 'A' + 10);
        else
          break;
        v = (v * 16 + d) & 0xFFFF;
      }
    } else {
      for (; *q >= '0' && *q <= '9'; ++q) v = (v * 10 + static_cast<uint32_t>(*q - '0')) & 0xFFFF;
    }
    if (*q != ';') return false;
    *value = v;
    *end = q;
    return true;
  }
  for (const auto& entry : kNamed) {
    size_t length = std::strlen(entry.name);
    if (WmlStartsWithNoCase(p + 1, entry.name) && p[1 + length] == ';') {
      *value = entry.value;
      *end = p + 1 + length;
      return true;
    }
  }
  return false;
}

// The bytes of character value: its UTF-8 form, narrowed to code page 1252
// when utf8 is 0; nothing for character 0. Returns the byte count (at most 3).
size_t EncodeCharacter(uint32_t value, int utf8, char out[8]) {
  if (value == 0) return 0;
  if (value < 0x80) {
    out[0] = static_cast<char>(value);
    return 1;
  }
  const uint16_t units[2] = {static_cast<uint16_t>(value), 0};
  UCS2ToUTF8(units, out, 8);
  if (!utf8) UTF8ToCP1252(out, 8);
  return std::strlen(out);
}

}  // namespace

const char* wmlNextTag(const char* p, char name[kWmlNameSize]) {
  name[0] = '\0';
  if (IsCdata(p)) {
    const char* end = std::strstr(p, "]]>");
    if (!end) return nullptr;
    p = end + 3;
  }
  size_t depth = 0;
  for (; *p; ++p) {
    if (depth > 0) {
      if (*p == '<')
        ++depth;
      else if (*p == '>')
        --depth;
      continue;
    }
    if (*p != '<') {
      p = std::strchr(p, '<');
      if (!p) return nullptr;
    }
    if (IsCommentStart(p)) {
      p = SkipComment(p);
      if (!p) return nullptr;
      --p;  // the loop steps onto the character after "-->"
      continue;
    }
    const char* q = p + 1;
    while (WmlIsSpace(*q)) ++q;
    if (*q == '\0') return nullptr;
    if (IsCdata(q)) {
      std::memcpy(name, kWmlCdataName, sizeof kWmlCdataName);
      return q;
    }
    if (*q == '!') {  // a declaration: skipped up to its matching '>'
      depth = 1;
      p = q;
      continue;
    }
    if (*q == '>') {
      p = q;
      continue;
    }
    size_t n = 0;
    for (const char* r = q; *r && *r != '<' && *r != '>' && !WmlIsSpace(*r) && !(*r == '/' && r != q); ++r)
      if (n < kWmlNameSize - 1) name[n++] = *r;
    name[n] = '\0';
    if (n > 0) return q;
    // "<<": the first '<' opens a nesting level; the walk goes on after the second.
    depth = 1;
    p = q;
  }
  return nullptr;
}

int wmlTagHasContent(const char* tag) {
  if (IsCdata(tag)) return 1;
  const char* end = ScanTagEnd(tag, true);
  return end && *end == '>';
}

WmlAttributeReader::WmlAttributeReader(const char* tag) : p_(tag), done_(IsCdata(tag)) {
  while (*p_ && !WmlIsSpace(*p_) && *p_ != '/' && *p_ != '>') ++p_;
}

int WmlAttributeReader::NextRaw(char name[kWmlNameSize], char value[kWmlValueSize]) {
  if (done_) return 0;
  name[0] = value[0] = '\0';
  while (WmlIsSpace(*p_)) ++p_;
  if (*p_ == '\0' || *p_ == '>' || *p_ == '<' || *p_ == '/') {
    done_ = true;
    return 0;
  }
  size_t n = 0;
  for (; *p_ && *p_ != '<' && *p_ != '=' && *p_ != '>' && *p_ != '/'; ++p_)
    if (n < kWmlNameSize - 1) name[n++] = *p_;
  while (n > 0 && static_cast<unsigned char>(name[n - 1]) <= 32) --n;
  name[n] = '\0';
  if (*p_ != '=') {  // a name without a value ends the list
    done_ = true;
    name[0] = '\0';
    return 0;
  }
  ++p_;
  while (WmlIsSpace(*p_)) ++p_;
  char quote = 0;
  if (*p_ == '"' || *p_ == '\'') quote = *p_++;
  size_t v = 0;
  if (quote) {  // up to the closing quote or the end of the text
    const char* end = std::strchr(p_, quote);
    if (!end) end = p_ + std::strlen(p_);
    size_t n = static_cast<size_t>(end - p_);
    v = n < kWmlValueSize - 1 ? n : kWmlValueSize - 1;
    std::memcpy(value, p_, v);
    p_ = end;
  } else {
    for (; *p_; ++p_) {
      char c = *p_;
      if (WmlIsSpace(c) || c == '/' || c == '<' || c == '>' || c == '\'' || c == '"') break;
      if (v < kWmlValueSize - 1) value[v++] = c;
    }
  }
  if (quote && *p_ == quote) ++p_;
  while (v > 0 && static_cast<unsigned char>(value[v - 1]) <= 32) --v;
  value[v] = '\0';
  return 1;
}

int WmlAttributeReader::Next(char name[kWmlNameSize], char value[kWmlValueSize], int utf8) {
  if (!NextRaw(name, value)) return 0;
  if (name[0] == '\0') {
    done_ = true;
    value[0] = '\0';
    return 0;
  }
  wmlDecodeEntities(value, utf8);
  return 1;
}

int wmlGetAttribute(const char* tag, unsigned index, char name[kWmlNameSize], char value[kWmlValueSize], int utf8) {
  name[0] = value[0] = '\0';
  if (index == 0) return 0;
  WmlAttributeReader reader(tag);
  for (unsigned i = 1; i < index; ++i)
    if (!reader.NextRaw(name, value)) return 0;
  return reader.Next(name, value, utf8);
}

int wmlGetText(const char* tag, char out[kWmlValueSize], int utf8) {
  if (IsCdata(tag)) return ReadCdataText(tag, out, utf8);
  out[0] = '\0';
  const char* end = ScanTagEnd(tag, false);
  return end ? ReadTextAfter(end + 1, out, utf8) : 0;
}

void wmlDecodeEntities(char* text, int utf8) {
  char* first = std::strchr(text, '&');
  if (!first) return;  // no reference: the text stays as it is
  char* w = first;
  const char* r = first;
  while (*r) {
    uint32_t value;
    const char* end;
    if (*r == '&' && ParseReference(r, &value, &end)) {
      char bytes[8];
      size_t n = EncodeCharacter(value, utf8, bytes);  // never longer than the reference
      std::memcpy(w, bytes, n);
      w += n;
      r = end + 1;
    } else {
      *w++ = *r++;
    }
  }
  *w = '\0';
}

const char* WmlTagWalker::EndFinder::Find(const char* tag) {
  if (last_ && tag < last_) scans_.clear();
  last_ = tag;
  if (scans_.size() > 8) scans_.clear();  // cannot happen; keeps the list small regardless
  for (size_t i = 0; i < scans_.size();) {
    Scan& scan = scans_[i];
    bool alive = !scan.end || scan.end >= tag;
    while (alive && scan.cursor < tag) {
      if (Step(*scan.cursor, scan.state, slash_ends_)) alive = false;
      ++scan.cursor;
    }
    if (!alive) {
      scans_.erase(scans_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (scan.state == kClean) return scan.end;
    ++i;
  }
  const char* end = ScanTagEnd(tag, slash_ends_);
  scans_.push_back({tag, kClean, end});
  return end;
}

int WmlTagWalker::HasContent(const char* tag) {
  const char* end;
  return HasContent(tag, &end);
}

int WmlTagWalker::HasContent(const char* tag, const char** end) {
  *end = nullptr;
  if (IsCdata(tag)) return 1;
  // The first '>' or '/' outside quotes; when it is a '>', the scan for the
  // first '>' alone stops there too.
  const char* stop = content_.Find(tag);
  if (!stop || *stop != '>') return 0;
  *end = stop;
  return 1;
}

int WmlTagWalker::GetText(const char* tag, char out[kWmlValueSize], int utf8) {
  if (IsCdata(tag)) return ReadCdataText(tag, out, utf8);
  out[0] = '\0';
  const char* end = end_.Find(tag);
  if (!end) return 0;
  return GetTextAfterEnd(end, out, utf8);
}

int WmlTagWalker::GetTextAfterEnd(const char* end, char out[kWmlValueSize], int utf8) {
  out[0] = '\0';
  for (const CachedText& cached : texts_) {
    if (cached.tag_end == end) {
      std::memcpy(out, cached.text.c_str(), cached.text.size() + 1);
      return cached.result;
    }
  }
  int result = ReadTextAfter(end + 1, out, utf8);
  CachedText& slot = texts_[next_text_];
  next_text_ = (next_text_ + 1) % texts_.size();
  slot.tag_end = end;
  slot.result = result;
  slot.text.assign(out);
  return result;
}

// WML markup scanner: the lenient scanning operations the compiler walks a
// deck with, tag by tag, without building a tree. Every operation works on a
// NUL-terminated deck and stops at its NUL; none fails on malformed markup, it
// only finds less. Pure functions over the caller's buffers: no state, no lock.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Output sizes, and the longest names and texts kept (the rest is skipped).
inline constexpr size_t kWmlNameSize = 100;   // tag and attribute names
inline constexpr size_t kWmlValueSize = 8192;  // attribute values and texts
inline constexpr char kWmlCdataName[] = "![CDATA[";

// Position of the next tag at or after position (the first character of its
// name, past '<' and any characters 1 to 32), its name (at most 99
// characters) in name; null when there is none. A CDATA section is a tag
// named "![CDATA["; comments and declarations are never tags.
const char* wmlNextTag(const char* position, char name[kWmlNameSize]);

// 1 when the tag at tag has content to come, 0 for an empty element ("/"
// before its closing '>', quotes respected) or a tag cut by the end.
int wmlTagHasContent(const char* tag);

// Reads the attributes of the tag at tag one after the other, without going
// back to the start for each.
class WmlAttributeReader {
 public:
  explicit WmlAttributeReader(const char* tag);
  // The next attribute with a value: 1 with name and value (references
  // replaced with the device flag), 0 when the list ends (an attribute without
  // a value, or one with an empty name, ends it).
  int Next(char name[kWmlNameSize], char value[kWmlValueSize], int utf8);
  // The next name with a value as written (references kept, the name may be
  // empty): 1, or 0 at the end of the list.
  int NextRaw(char name[kWmlNameSize], char value[kWmlValueSize]);

 private:
  const char* p_;
  bool done_;
};

// The index-th attribute of the tag (from 1): 1 with name and value, else 0.
int wmlGetAttribute(const char* tag, unsigned index, char name[kWmlNameSize], char value[kWmlValueSize],
                    int utf8);

// The text that follows the tag up to the next tag, blanks normalised and
// references replaced, in out: 1 when not empty, else 0. For a CDATA section
// its text unchanged, then the normalised text after it; always 1.
int wmlGetText(const char* tag, char out[kWmlValueSize], int utf8);

// Replaces the character and entity references of text in place by their
// UTF-8 form, or their code page 1252 form when utf8 is 0. Unknown and
// unterminated references stay as they are.
void wmlDecodeEntities(char* text, int utf8);

// Where the tags of one pass end, for tags visited in increasing order: the
// same answers as wmlTagHasContent and wmlGetText give, in linear time over
// the whole pass, however many tags share an unclosed quote or a missing '>'.
class WmlTagWalker {
 public:
  int HasContent(const char* tag);
  int GetText(const char* tag, char out[kWmlValueSize], int utf8);
  // HasContent, with the tag's closing '>' in *end when that is where the tag
  // ends (null when it ends at a '/', is a CDATA section or is cut).
  int HasContent(const char* tag, const char** end);
  // GetText for a tag whose closing '>' is known (from HasContent).
  int GetTextAfterEnd(const char* end, char out[kWmlValueSize], int utf8);

 private:
  // Finds the first stop ('>', and '/' when slash_ends) outside quotes after
  // a tag. A scan's quote state changes by the same permutation for every
  // start, so scans from different tags never merge: at most three are alive
  // at any position, one in each quote state, and a tag whose position an
  // alive scan passed without quotes open ends where that scan ends.
  class EndFinder {
   public:
    explicit EndFinder(bool slash_ends) : slash_ends_(slash_ends) {}
    const char* Find(const char* tag);

   private:
    struct Scan {
      const char* cursor;  // state below is the state at cursor
      uint8_t state;
      const char* end;  // null: the text ended first
    };
    bool slash_ends_;
    const char* last_ = nullptr;
    std::vector<Scan> scans_;
  };
  struct CachedText {
    const char* tag_end = nullptr;
    int result = 0;
    std::string text;
  };

  EndFinder content_{true};
  EndFinder end_{false};
  std::array<CachedText, 4> texts_;  // tags that end at the same '>' share their text
  size_t next_text_ = 0;
};

// A byte of 1 to 32: the scanner's white space.
inline bool WmlIsSpace(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u != 0 && u <= 32;
}

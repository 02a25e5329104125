// WML 1.3 code page 0: the tag, attribute start and attribute value tokens,
// and the lookups the compiler's passes make in them. Constant data and an
// index built once on first use; no lock.
#include "gateway/compilers/wml/wml_tokens.h"

#include <array>
#include <cstring>
#include <vector>

// Tag tokens; wmlTagToken reaches them only through the index buckets by lower-cased first letter,
// and within a bucket it compares them in this order.
const WmlTagToken WmlTagTokens[kWmlTagTokenCount] = {
    {"pre", 0x1B},      {"a", 0x1C},        {"td", 0x1D},       {"tr", 0x1E},
    {"table", 0x1F},    {"p", 0x20},        {"postfield", 0x21}, {"anchor", 0x22},
    {"access", 0x23},   {"b", 0x24},        {"big", 0x25},      {"br", 0x26},
    {"card", 0x27},     {"do", 0x28},       {"em", 0x29},       {"fieldset", 0x2A},
    {"go", 0x2B},       {"head", 0x2C},     {"i", 0x2D},        {"img", 0x2E},
    {"input", 0x2F},    {"meta", 0x30},     {"noop", 0x31},     {"prev", 0x32},
    {"onevent", 0x33},  {"optgroup", 0x34}, {"option", 0x35},   {"refresh", 0x36},
    {"select", 0x37},   {"small", 0x38},    {"strong", 0x39},   {"template", 0x3B},
    {"timer", 0x3C},    {"u", 0x3D},        {"setvar", 0x3E},   {"wml", 0x3F},
};

// WmlAttrStartEntries finds a name only through its first run of adjacent equal names. The
// grouping in TokenIndex compares names exactly and relies on that adjacency.
const WmlAttrStartToken WmlAttrStartTokens[kWmlAttrStartTokenCount] = {
    {"accept-charset", nullptr, 0x05},
    {"align", nullptr, 0x52},
    {"align", "bottom", 0x06},
    {"align", "center", 0x07},
    {"align", "left", 0x08},
    {"align", "middle", 0x09},
    {"align", "right", 0x0A},
    {"align", "top", 0x0B},
    {"alt", nullptr, 0x0C},
    {"content", nullptr, 0x0D},
    {"content", "application/vnd.wap.wmlc;charset=", 0x5C},
    {"domain", nullptr, 0x0F},
    {"emptyok", "false", 0x10},
    {"emptyok", "true", 0x11},
    {"format", nullptr, 0x12},
    {"height", nullptr, 0x13},
    {"hspace", nullptr, 0x14},
    {"ivalue", nullptr, 0x15},
    {"iname", nullptr, 0x16},
    {"label", nullptr, 0x18},
    {"localsrc", nullptr, 0x19},
    {"maxlength", nullptr, 0x1A},
    {"method", "get", 0x1B},
    {"method", "post", 0x1C},
    {"mode", "nowrap", 0x1D},
    {"mode", "wrap", 0x1E},
    {"multiple", "false", 0x1F},
    {"multiple", "true", 0x20},
    {"name", nullptr, 0x21},
    {"newcontext", "false", 0x22},
    {"newcontext", "true", 0x23},
    {"onpick", nullptr, 0x24},
    {"onenterbackward", nullptr, 0x25},
    {"onenterforward", nullptr, 0x26},
    {"ontimer", nullptr, 0x27},
    {"optional", "false", 0x28},
    {"optional", "true", 0x29},
    {"path", nullptr, 0x2A},
    {"scheme", nullptr, 0x2E},
    {"sendreferer", "false", 0x2F},
    {"sendreferer", "true", 0x30},
    {"size", nullptr, 0x31},
    {"src", nullptr, 0x32},
    {"src", "http://", 0x58},
    {"src", "https://", 0x59},
    {"ordered", "true", 0x33},
    {"ordered", "false", 0x34},
    {"tabindex", nullptr, 0x35},
    {"title", nullptr, 0x36},
    {"type", nullptr, 0x37},
    {"type", "accept", 0x38},
    {"type", "delete", 0x39},
    {"type", "help", 0x3A},
    {"type", "password", 0x3B},
    {"type", "onpick", 0x3C},
    {"type", "onenterbackward", 0x3D},
    {"type", "onenterforward", 0x3E},
    {"type", "ontimer", 0x3F},
    {"type", "options", 0x45},
    {"type", "prev", 0x46},
    {"type", "reset", 0x47},
    {"type", "text", 0x48},
    {"type", "vnd.", 0x49},
    {"href", nullptr, 0x4A},
    {"href", "http://", 0x4B},
    {"href", "https://", 0x4C},
    {"value", nullptr, 0x4D},
    {"vspace", nullptr, 0x4E},
    {"width", nullptr, 0x4F},
    {"xml:lang", nullptr, 0x50},
    {"columns", nullptr, 0x53},
    {"class", nullptr, 0x54},
    {"id", nullptr, 0x55},
    {"forua", "false", 0x56},
    {"forua", "true", 0x57},
    {"http-equiv", nullptr, 0x5A},
    {"http-equiv", "Content-Type", 0x5B},
    {"http-equiv", "Expires", 0x5D},
    {"accesskey", nullptr, 0x5E},
    {"enctype", nullptr, 0x5F},
    {"enctype", "application/x-www-form-urlencoded", 0x60},
    {"enctype", "multipart/form-data", 0x61},
    {"xml:space", "preserve", 0x62},
    {"xml:space", "default", 0x63},
    {"cache-control", "no-cache", 0x64},
};

const WmlAttrValueToken WmlAttrValueTokens[kWmlAttrValueTokenCount] = {
    {".com/", 0x85},        {".edu/", 0x86},       {".net/", 0x87},    {".org/", 0x88},
    {"accept", 0x89},       {"bottom", 0x8A},      {"clear", 0x8B},    {"delete", 0x8C},
    {"help", 0x8D},         {"http://", 0x8E},     {"http://www.", 0x8F}, {"https://", 0x90},
    {"https://www.", 0x91}, {"middle", 0x93},      {"nowrap", 0x94},   {"onenterbackward", 0x96},
    {"onenterforward", 0x97}, {"onpick", 0x95},    {"ontimer", 0x98},  {"options", 0x99},
    {"password", 0x9A},     {"reset", 0x9B},       {"text", 0x9D},     {"top", 0x9E},
    {"unknown", 0x9F},      {"wrap", 0xA0},        {"www.", 0xA1},
};

namespace {

// Indexes over the constant tables, built once on first use (thread-safe
// static initialisation) and read-only afterwards: the entries by the first
// letter of their name or text, so a lookup compares a few entries instead of
// the whole table.
struct TokenIndex {
  // Indexes fit in uint8_t because the table has 36 entries.
  std::array<std::vector<uint8_t>, 256> tags;         // tag entries by first letter (lower case)
  // Holds only the first index of each run of equal names, keyed by its lower-cased first letter.
  std::array<std::vector<uint8_t>, 256> attr_groups;  // first entry of each attribute name
  // For example, the "align" run covers indexes 1 to 7, so each of those holds 8.
  std::array<uint8_t, kWmlAttrStartTokenCount> group_end{};  // index after an entry's name group
  // Filled by the backward loop, so each byte ends with its lowest index.
  std::array<int16_t, 256> value_first{};
  std::array<bool, 256> value_starts{};                // some value text begins with that byte             // first value entry with that first byte, -1 none
  // Cached strlen of each value text, so a prefix hit reports its length without recounting.
  std::array<uint8_t, kWmlAttrValueTokenCount> value_length{};

  TokenIndex() {
    for (size_t i = 0; i < kWmlTagTokenCount; ++i)
      tags[static_cast<unsigned char>(WmlLower(WmlTagTokens[i].name[0]))].push_back(static_cast<uint8_t>(i));
    // Advances a whole run at a time: end is the first index whose name differs from the name at
    // i.
    for (size_t i = 0; i < kWmlAttrStartTokenCount;) {
      size_t end = i + 1;
      // Exact comparison, so only names with identical case join a run.
      while (end < kWmlAttrStartTokenCount && std::strcmp(WmlAttrStartTokens[end].name, WmlAttrStartTokens[i].name) == 0)
        ++end;
      attr_groups[static_cast<unsigned char>(WmlLower(WmlAttrStartTokens[i].name[0]))].push_back(static_cast<uint8_t>(i));
      // Every entry of the run gets the same end, so a range can be built from its first index.
      for (size_t k = i; k < end; ++k) group_end[k] = static_cast<uint8_t>(end);
      i = end;
    }
    value_first.fill(-1);
    // Runs from the last entry down, so the lowest index for each first byte is written last and
    // kept.
    for (size_t i = kWmlAttrValueTokenCount; i-- > 0;) {
      value_first[static_cast<unsigned char>(WmlAttrValueTokens[i].text[0])] = static_cast<int16_t>(i);
      // Keyed by the raw first byte, not lower-cased, matching the case-sensitive prefix lookup.
      value_starts[static_cast<unsigned char>(WmlAttrValueTokens[i].text[0])] = true;
      value_length[i] = static_cast<uint8_t>(std::strlen(WmlAttrValueTokens[i].text));
    }
  }
};

const TokenIndex& Index() {
  static const TokenIndex index;
  return index;
}

}  // namespace

// Points into the index, which lives until the program ends. Index the table with an unsigned char
// value from 0 to 255.
const bool* wmlValueTokenStarts() { return Index().value_starts.data(); }

// Name must be non-null. For an empty name, bucket 0 is empty, so the result is an empty range.
WmlAttrStartRange WmlAttrStartEntries(const char* name) {
  const TokenIndex& index = Index();
  for (uint8_t first : index.attr_groups[static_cast<unsigned char>(WmlLower(name[0]))])
    if (WmlEqualsNoCase(WmlAttrStartTokens[first].name, name))
      return {WmlAttrStartTokens + first, WmlAttrStartTokens + index.group_end[first]};
  // An empty range; iterating over two null pointers runs no iterations.
  return {nullptr, nullptr};
}

// Case-insensitive: "CARD" goes to bucket 'c', matches "card", and returns 0x27.
uint8_t wmlTagToken(const char* name) {
  for (uint8_t i : Index().tags[static_cast<unsigned char>(WmlLower(name[0]))])
    if (WmlEqualsNoCase(WmlTagTokens[i].name, name)) return WmlTagTokens[i].token;
  return 0;
}

uint8_t wmlAttrStartToken(const char* name, const char* value) {
  return wmlAttrStartTokenIn(WmlAttrStartEntries(name), value);
}

// A matching prefixed entry wins at once. The bare token is returned only when none matches. An
// empty value skips every prefixed entry.
uint8_t wmlAttrStartTokenIn(WmlAttrStartRange entries, const char* value) {
  uint8_t bare = 0;
  // WmlStartsWithNoCase(entry.prefix, value) is true when the entry's prefix begins with value.
  // For method with "post", the check fails for "get", then succeeds for "post" and returns 0x1C.
  for (const WmlAttrStartToken& entry : entries) {
    if (!entry.prefix)
      bare = entry.token;
    else if (*value && WmlStartsWithNoCase(entry.prefix, value))
      return entry.token;
  }
  return bare;
}

uint8_t wmlAttrValueToken(const char* value) {
  // Every value text begins with a lower-case letter or '.'.
  int first = Index().value_first[static_cast<unsigned char>(WmlLower(value[0]))];
  // No value text starts with this byte.
  if (first < 0) return 0;
  // Stops at the first entry with a different first byte. Example: "Bottom" lowers to 'b', reaches
  // index 5 and returns 0x8A.
  for (size_t i = static_cast<size_t>(first); i < kWmlAttrValueTokenCount && WmlAttrValueTokens[i].text[0] == WmlLower(value[0]); ++i)
    if (WmlEqualsNoCase(WmlAttrValueTokens[i].text, value)) return WmlAttrValueTokens[i].token;
  return 0;
}

uint8_t wmlAttrValueTokenPrefix(const char* text, size_t* length) {
  const TokenIndex& index = Index();
  // Uses the raw byte, so an upper-case first letter finds nothing.
  int first = index.value_first[static_cast<unsigned char>(text[0])];
  if (first >= 0) {
    // Entries with the same first byte follow each other (the table is sorted).
    for (size_t i = static_cast<size_t>(first); i < kWmlAttrValueTokenCount && WmlAttrValueTokens[i].text[0] == text[0]; ++i) {
      // The first bytes are equal; most entries differ at the second.
      const char* entry = WmlAttrValueTokens[i].text;
      // Starts at 1 because the loop condition already proved the first bytes equal.
      size_t j = 1;
      while (entry[j] && entry[j] == text[j]) ++j;
      // The entry ran out first, so the whole entry matched.
      if (!entry[j]) {
        *length = index.value_length[i];
        return WmlAttrValueTokens[i].token;
      }
    }
  }
  *length = 0;
  // On a miss *length is set to 0 too, so callers may read it either way.
  return 0;
}

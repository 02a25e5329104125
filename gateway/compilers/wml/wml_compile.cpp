// wmlCompile: a WML deck to WBXML in four linear passes over the text, with
// no document tree. The tags of the passes are found once: each tag's
// position, name, whether it has content and its attributes (references
// replaced) are kept in a flat list that every pass reads. Pass 1 puts the
// names without a token into the string table, pass 2 the variable names,
// pass 3 the attribute values met a second time; then the header and the
// table are written and pass 4 writes the body, keeping only a stack of open
// elements (a vector, so any nesting depth costs no recursion). Runs on the
// caller's thread with all state in its frame; reads the DefaultCharset
// setting once; takes no lock.
#include "gateway/compilers/wml/wml_compile.h"

#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "gateway/compilers/wml/wml_debug.h"
#include "gateway/compilers/wml/wml_input.h"
#include "gateway/compilers/wml/wml_scanner.h"
#include "gateway/compilers/wml/wml_string_table.h"
#include "gateway/compilers/wml/wml_tokens.h"
#include "gateway/compilers/wml/wml_writer.h"
#include "gateway/core/settings.h"

namespace {

constexpr uint8_t kCharsetUtf8 = 0x6A;  // IANA MIBenum 106
constexpr size_t kOutputSlack = 2048;   // the output may take 3 x the input + this

// Version and public identifier bytes of the WML level.
void PutHeaderStart(WmlOutput& out, uint8_t level) {
  if (level == 2) {
    out.Byte(0x02);
    out.Byte(0x09);
  } else if (level == 3 || level == 4) {
    out.Byte(0x03);
    out.Byte(0x0A);
  } else {
    out.Byte(0x01);
    out.Byte(0x04);
  }
  out.Byte(kCharsetUtf8);
}

bool IsMeta(const char* name) { return WmlEqualsNoCase(name, "meta") || WmlEqualsNoCase(name, "/meta"); }

// The first tag named "wml" (in this case), or null.
const char* FindRoot(const char* text) {
  char name[kWmlNameSize];
  for (const char* tag = wmlNextTag(text, name); tag; tag = wmlNextTag(tag, name))
    if (std::strcmp(name, "wml") == 0) return tag;
  return nullptr;
}

// The open-element stack of the body pass: names in the deck text, newest
// last. A vector, so any nesting depth costs no recursion.
class OpenElements {
 public:
  struct Entry {
    const char* name;
    uint8_t length;
    bool dropped;  // written as nothing (its name found no room in the table)
  };

  bool empty() const { return entries_.empty(); }
  void Push(const char* name, size_t length, bool dropped) {
    entries_.push_back({name, static_cast<uint8_t>(length), dropped});
  }

  // Closes the open elements down to the newest one named name (any case)
  // and that one too; with none of that name, every open element. Calls
  // close(entry, matched) for each, newest first.
  template <typename Close>
  void CloseTo(const char* name, Close close) {
    size_t match = entries_.size();
    while (match > 0 && !NameIs(entries_[match - 1], name)) --match;
    size_t keep = match > 0 ? match - 1 : 0;
    while (entries_.size() > keep) {
      close(entries_.back(), entries_.size() == match);
      entries_.pop_back();
    }
  }

  template <typename Close>
  void CloseAll(Close close) {
    while (!entries_.empty()) {
      close(entries_.back());
      entries_.pop_back();
    }
  }

  static std::string NameOf(const Entry& entry) { return std::string(entry.name, entry.length); }

 private:
  static bool NameIs(const Entry& entry, const char* name) {
    if (std::strlen(name) != entry.length) return false;
    for (size_t i = 0; i < entry.length; ++i) {
      char a = entry.name[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      if (a != b) return false;
    }
    return true;
  }

  std::vector<Entry> entries_;
};

// The tags of the passes, found once. A pass reads the tags from the root to
// the one that closes it (its "/wml", or a stray end tag that closes every
// open element), the root alone when it has no content, or to the end of the
// text when nothing closes it. Every name and attribute string is kept
// NUL-terminated in one block, addressed by offset.
class DeckTags {
 public:
  struct Tag {
    const char* position;
    uint32_t name;        // offset of the name
    uint32_t name_length;
    uint32_t first_attribute;
    uint32_t attribute_count;
    uint8_t token;  // element token of the name, 0 when none
    bool meta;
    bool cdata;
    bool content;  // for elements: content follows
    const char* end;  // the closing '>' when found with the content flag, else null
  };
  struct Attribute {
    uint32_t name;
    uint32_t value;
    uint32_t value_length;
    uint8_t first_entry;  // start-token entries of the name: their index and count
    uint8_t entry_count;
    uint8_t start_token;  // the start token that expresses the value, 0 when none

    WmlAttrStartRange entries() const {
      return {WmlAttrStartTokens + first_entry, WmlAttrStartTokens + first_entry + entry_count};
    }
  };

  DeckTags(const char* root, int utf8) {
    // Names and values take less room than the text they come from.
    const size_t text_length = std::strlen(root);
    strings_.reserve(text_length + 64);
    tags_.reserve(text_length / 16 + 8);
    attributes_.reserve(text_length / 32 + 8);
    std::vector<char> value(kWmlValueSize);
    char attribute[kWmlNameSize];
    OpenElements open;
    WmlTagWalker walker;
    char name[kWmlNameSize] = "wml";
    for (const char* tag = root; tag; tag = wmlNextTag(tag, name)) {
      Tag t{};
      t.position = tag;
      t.name_length = static_cast<uint32_t>(std::strlen(name));
      t.name = Store(name, t.name_length);
      t.meta = IsMeta(name);
      t.cdata = std::strcmp(name, kWmlCdataName) == 0;
      t.first_attribute = static_cast<uint32_t>(attributes_.size());
      if (!t.meta) {
        if (name[0] != '!' && name[0] != '/') t.token = wmlTagToken(name);
        WmlAttributeReader reader(tag);
        while (reader.Next(attribute, value.data(), utf8)) {
          Attribute a;
          const WmlAttrStartRange entries = WmlAttrStartEntries(attribute);
          a.first_entry = static_cast<uint8_t>(entries.first ? entries.first - WmlAttrStartTokens : 0);
          a.entry_count = static_cast<uint8_t>(entries.last - entries.first);
          a.start_token = wmlAttrStartTokenIn(entries, value.data());
          a.name = Store(attribute, std::strlen(attribute));
          a.value_length = static_cast<uint32_t>(std::strlen(value.data()));
          a.value = Store(value.data(), a.value_length);
          attributes_.push_back(a);
        }
      }
      t.attribute_count = static_cast<uint32_t>(attributes_.size()) - t.first_attribute;
      tags_.push_back(t);
      Tag& kept = tags_.back();
      if (kept.meta || kept.cdata) continue;
      if (name[0] == '/') {
        open.CloseTo(name + 1, [](const OpenElements::Entry&, bool) {});
      } else {
        kept.content = walker.HasContent(tag, &kept.end) != 0;
        if (kept.content) open.Push(tag, kept.name_length, false);
      }
      if (open.empty()) break;
    }
  }

  const std::vector<Tag>& tags() const { return tags_; }
  const char* Name(const Tag& tag) const { return strings_.data() + tag.name; }
  const Attribute* AttributesOf(const Tag& tag) const { return attributes_.data() + tag.first_attribute; }
  const char* String(uint32_t offset) const { return strings_.data() + offset; }

 private:
  uint32_t Store(const char* text, size_t length) {
    size_t offset = strings_.size();
    strings_.append(text, length + 1);
    return static_cast<uint32_t>(offset);
  }

  std::vector<Tag> tags_;
  std::vector<Attribute> attributes_;
  std::string strings_;  // NUL-terminated strings one after the other
};

void CollectNames(const DeckTags& deck, WmlStringTable& table) {
  for (const DeckTags::Tag& tag : deck.tags()) {
    if (tag.meta) continue;
    const char* name = deck.Name(tag);
    if (name[0] != '!' && name[0] != '/' && !tag.token) table.Add(name);
    const DeckTags::Attribute* attributes = deck.AttributesOf(tag);
    for (uint32_t i = 0; i < tag.attribute_count; ++i) {
      if (!attributes[i].start_token) table.Add(deck.String(attributes[i].name));
    }
  }
}

void CollectVariables(const char* root, WmlStringTable& table) {
  for (const char* p = std::strchr(root, '$'); p; p = std::strchr(p, '$')) {
    if (p[1] == '$') {
      p += 2;
      continue;
    }
    WmlVariableRef ref = WmlReadVariable(p, kWmlNoEscape);
    if (ref.name[0]) table.Add(ref.name);
    ++p;
  }
}

// Attribute values longer than two characters that no token expresses go into
// the table from their second occurrence on. Values with a variable are left
// out: as table strings their variables would no longer be substituted.
void CollectRepeatedValues(const DeckTags& deck, WmlStringTable& table) {
  WmlStringTable seen_once;
  for (const DeckTags::Tag& tag : deck.tags()) {
    if (tag.meta) continue;
    const DeckTags::Attribute* attributes = deck.AttributesOf(tag);
    for (uint32_t i = 0; i < tag.attribute_count; ++i) {
      if (attributes[i].value_length <= 2) continue;
      const char* value = deck.String(attributes[i].value);
      if (attributes[i].start_token != wmlAttrStartTokenIn(attributes[i].entries(), "")) continue;
      if (wmlAttrValueToken(value) || std::memchr(value, '$', attributes[i].value_length)) continue;
      if (seen_once.Insert(value) == 2) table.Add(value);
    }
  }
}

class BodyPass {
 public:
  BodyPass(WmlWriter& writer, const DeckTags& deck, int utf8)
      : writer_(writer), out_(writer.out), deck_(deck), utf8_(utf8), text_(kWmlValueSize) {}

  void Run() {
    for (const DeckTags::Tag& tag : deck_.tags()) {
      if (out_.overflow()) break;
      const char* name = deck_.Name(tag);
      if (name[0] == '/') {
        if (tag.meta) continue;
        const char* found = name + 1;
        open_.CloseTo(found, [&](const OpenElements::Entry& entry, bool matched) {
          if (!matched && wmlDebugOn())
            wmlDebugf("wmlCompile Debug:  incomplete tag %s (found %s)", OpenElements::NameOf(entry).c_str(), found);
          if (!entry.dropped) out_.Byte(kWbxmlEnd);
        });
        if (open_.empty()) return;  // the root is closed
        PutTextAfter(tag.position);
      } else if (tag.cdata) {
        PutTextAfter(tag.position);
      } else if (!tag.meta) {
        PutElement(tag, name);
        if (open_.empty()) return;  // a root without content
      }
    }
    open_.CloseAll([&](const OpenElements::Entry& entry) {
      if (wmlDebugOn())
        wmlDebugf("wmlCompile Debug:  incomplete tag %s automatically closed", OpenElements::NameOf(entry).c_str());
      if (!entry.dropped) out_.Byte(kWbxmlEnd);
    });
  }

 private:
  // Decides how each attribute of the tag is written; true when one is (one
  // whose name has a token or is in the string table): only then does its
  // element token announce an attribute list, which may not be empty.
  bool ChooseAttributes(const DeckTags::Tag& tag) {
    const DeckTags::Attribute* attributes = deck_.AttributesOf(tag);
    choices_.resize(tag.attribute_count);
    bool any = false;
    for (uint32_t i = 0; i < tag.attribute_count; ++i) {
      choices_[i] = wmlChooseAttribute(writer_, deck_.String(attributes[i].name), deck_.String(attributes[i].value),
                                       attributes[i].entries());
      any = any || choices_[i].written;
    }
    return any;
  }

  void PutElement(const DeckTags::Tag& tag, const char* name) {
    bool content = tag.content;
    uint8_t token = tag.token;
    int32_t offset = token ? 0 : writer_.table.Find(name);
    bool dropped = !token && offset < 0;
    if (content) open_.Push(tag.position, tag.name_length, dropped);
    if (dropped) return;  // and its text with it
    bool attributes = ChooseAttributes(tag);
    uint8_t flags = static_cast<uint8_t>((attributes ? kWbxmlHasAttributes : 0) | (content ? kWbxmlHasContent : 0));
    if (token) {
      out_.Byte(static_cast<uint8_t>(token | flags));
    } else {
      out_.Byte(static_cast<uint8_t>(kWbxmlLiteral | flags));
      wmlPutMbUInt32(out_, static_cast<uint32_t>(offset));
    }
    if (attributes) {
      const DeckTags::Attribute* list = deck_.AttributesOf(tag);
      for (uint32_t i = 0; i < tag.attribute_count; ++i)
        wmlPutChosenAttribute(writer_, choices_[i], deck_.String(list[i].name), deck_.String(list[i].value));
      out_.Byte(kWbxmlEnd);
    }
    if (open_.empty()) return;  // a root without content: what follows is outside it
    if (tag.end) {
      if (walker_.GetTextAfterEnd(tag.end, text_.data(), utf8_)) wmlPutText(writer_, text_.data(), kWmlNoEscape, false);
    } else {
      PutTextAfter(tag.position);
    }
  }

  void PutTextAfter(const char* tag) {
    if (walker_.GetText(tag, text_.data(), utf8_)) wmlPutText(writer_, text_.data(), kWmlNoEscape, false);
  }

  WmlWriter& writer_;
  WmlOutput& out_;
  const DeckTags& deck_;
  int utf8_;
  WmlTagWalker walker_;
  OpenElements open_;
  std::vector<char> text_;
  std::vector<WmlAttributeChoice> choices_;
};

uint32_t Compile(const char* deck, size_t deck_length, uint8_t* out, size_t out_capacity, uint8_t level, int utf8) {
  size_t input_length = 0;
  std::string text = wmlPrepareDeck(deck, deck_length, utf8, Settings()->DefaultCharset, &input_length);
  const char* root = FindRoot(text.c_str());
  if (!root) return 0;

  const DeckTags deck_tags(root, utf8);
  WmlStringTable table;
  CollectNames(deck_tags, table);
  CollectVariables(root, table);
  CollectRepeatedValues(deck_tags, table);

  size_t limit = std::numeric_limits<uint32_t>::max();
  if (input_length < (limit - kOutputSlack) / 3) limit = 3 * input_length + kOutputSlack;
  if (out_capacity < limit) limit = out_capacity;
  WmlOutput output(out, limit);
  PutHeaderStart(output, level);
  wmlPutMbUInt32(output, static_cast<uint32_t>(table.bytes().size()));
  output.Bytes(table.bytes().data(), table.bytes().size());

  WmlWriter writer{output, table, {}};
  BodyPass(writer, deck_tags, utf8).Run();
  return output.overflow() ? 0 : static_cast<uint32_t>(output.length());
}

}  // namespace

uint32_t wmlCompile(const char* deck, size_t deck_length, uint8_t* out, size_t out_capacity, uint32_t* out_length,
                    uint8_t level, int utf8) {
  uint32_t length = 0;
  if (deck && out && out_capacity > 0) {
    try {
      length = Compile(deck, deck_length, out, out_capacity, level, utf8);
    } catch (const std::exception&) {  // out of memory: the compilation fails
      length = 0;
    }
  }
  if (out_length) *out_length = length;
  return length;
}

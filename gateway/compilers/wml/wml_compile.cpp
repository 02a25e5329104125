// wmlCompile: a WML deck to WBXML in four linear passes over the text, with
// no document tree. Pass 1 puts the names without a token into the string
// table, pass 2 the variable names, pass 3 the attribute values met a second
// time; then the header and the table are written and pass 4 writes the body,
// keeping only a stack of open elements (a vector, so any nesting depth costs
// no recursion). Runs on the caller's thread with all state in its frame;
// reads the DefaultCharset setting once; takes no lock.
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

// The tag at which the body pass ends: the one that closes the root (its
// "/wml", or a stray end tag that closes every open element), the root itself
// when it has no content; null when the text ends first. Passes 1 and 3 read
// the same tags as the body pass.
const char* FindPassEnd(const char* root) {
  OpenElements open;
  WmlTagWalker walker;
  char name[kWmlNameSize] = "wml";
  for (const char* tag = root; tag; tag = wmlNextTag(tag, name)) {
    if (IsMeta(name) || std::strcmp(name, kWmlCdataName) == 0) continue;
    if (name[0] == '/')
      open.CloseTo(name + 1, [](const OpenElements::Entry&, bool) {});
    else if (walker.HasContent(tag))
      open.Push(tag, std::strlen(name), false);
    if (open.empty()) return tag;
  }
  return nullptr;
}

// Calls visit(tag, name) for every tag of passes 1 and 3: from the root to
// the end of the body pass, meta tags left out.
template <typename Visit>
void ForEachTag(const char* root, const char* end, Visit visit) {
  char name[kWmlNameSize] = "wml";
  for (const char* tag = root; tag; tag = wmlNextTag(tag, name)) {
    if (!IsMeta(name)) visit(tag, name);
    if (tag == end) break;
  }
}

void CollectNames(const char* root, const char* end, WmlStringTable& table, int utf8) {
  char attribute[kWmlNameSize];
  std::vector<char> value(kWmlValueSize);
  ForEachTag(root, end, [&](const char* tag, const char* name) {
    if (name[0] != '!' && name[0] != '/' && !wmlTagToken(name)) table.Add(name);
    WmlAttributeReader reader(tag);
    while (reader.Next(attribute, value.data(), utf8))
      if (!wmlAttrStartToken(attribute, value.data())) table.Add(attribute);
  });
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
void CollectRepeatedValues(const char* root, const char* end, WmlStringTable& table, int utf8) {
  WmlStringTable seen_once;
  char attribute[kWmlNameSize];
  std::vector<char> buffer(kWmlValueSize);
  char* value = buffer.data();
  ForEachTag(root, end, [&](const char* tag, const char*) {
    WmlAttributeReader reader(tag);
    while (reader.Next(attribute, value, utf8)) {
      if (std::strlen(value) <= 2) continue;
      if (wmlAttrStartToken(attribute, value) != wmlAttrStartToken(attribute, "")) continue;
      if (wmlAttrValueToken(value) || std::strchr(value, '$')) continue;
      if (seen_once.Find(value) < 0)
        seen_once.Add(value);
      else
        table.Add(value);
    }
  });
}

class BodyPass {
 public:
  BodyPass(WmlWriter& writer, int utf8) : writer_(writer), out_(writer.out), utf8_(utf8), text_(kWmlValueSize) {}

  void Run(const char* root) {
    char name[kWmlNameSize] = "wml";
    for (const char* tag = root; tag && !out_.overflow(); tag = wmlNextTag(tag, name)) {
      if (name[0] == '/') {
        if (IsMeta(name)) continue;
        const char* found = name + 1;
        open_.CloseTo(found, [&](const OpenElements::Entry& entry, bool matched) {
          if (!matched && wmlDebugOn())
            wmlDebugf("wmlCompile Debug:  incomplete tag %s (found %s)", OpenElements::NameOf(entry).c_str(), found);
          if (!entry.dropped) out_.Byte(kWbxmlEnd);
        });
        if (open_.empty()) return;  // the root is closed
        PutTextAfter(tag);
      } else if (std::strcmp(name, kWmlCdataName) == 0) {
        PutTextAfter(tag);
      } else if (!IsMeta(name)) {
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
  // True when the tag has an attribute that will be written (one whose name
  // has a token or is in the string table): only then does its element token
  // announce an attribute list, which may not be empty.
  bool HasWrittenAttribute(const char* tag) {
    WmlAttributeReader reader(tag);
    while (reader.Next(attribute_, value_, utf8_))
      if (wmlAttributeWritten(writer_, attribute_, value_)) return true;
    return false;
  }

  void PutElement(const char* tag, const char* name) {
    int content = walker_.HasContent(tag);
    uint8_t token = wmlTagToken(name);
    int32_t offset = token ? 0 : writer_.table.Find(name);
    bool dropped = !token && offset < 0;
    if (content) open_.Push(tag, std::strlen(name), dropped);
    if (dropped) return;  // and its text with it
    bool attributes = HasWrittenAttribute(tag);
    uint8_t flags = static_cast<uint8_t>((attributes ? kWbxmlHasAttributes : 0) | (content ? kWbxmlHasContent : 0));
    if (token) {
      out_.Byte(static_cast<uint8_t>(token | flags));
    } else {
      out_.Byte(static_cast<uint8_t>(kWbxmlLiteral | flags));
      wmlPutMbUInt32(out_, static_cast<uint32_t>(offset));
    }
    if (attributes) {
      WmlAttributeReader reader(tag);
      while (reader.Next(attribute_, value_, utf8_)) wmlPutAttribute(writer_, attribute_, value_);
      out_.Byte(kWbxmlEnd);
    }
    if (open_.empty()) return;  // a root without content: what follows is outside it
    PutTextAfter(tag);
  }

  void PutTextAfter(const char* tag) {
    if (walker_.GetText(tag, text_.data(), utf8_)) wmlPutText(writer_, text_.data(), kWmlNoEscape, false);
  }

  WmlWriter& writer_;
  WmlOutput& out_;
  int utf8_;
  WmlTagWalker walker_;
  OpenElements open_;
  std::vector<char> text_;
  char attribute_[kWmlNameSize];
  char value_[kWmlValueSize];
};

uint32_t Compile(const char* deck, size_t deck_length, uint8_t* out, size_t out_capacity, uint8_t level, int utf8) {
  size_t input_length = 0;
  std::string text = wmlPrepareDeck(deck, deck_length, utf8, Settings()->DefaultCharset, &input_length);
  const char* root = FindRoot(text.c_str());
  if (!root) return 0;

  const char* end = FindPassEnd(root);
  WmlStringTable table;
  CollectNames(root, end, table, utf8);
  CollectVariables(root, table);
  CollectRepeatedValues(root, end, table, utf8);

  size_t limit = std::numeric_limits<uint32_t>::max();
  if (input_length < (limit - kOutputSlack) / 3) limit = 3 * input_length + kOutputSlack;
  if (out_capacity < limit) limit = out_capacity;
  WmlOutput output(out, limit);
  PutHeaderStart(output, level);
  wmlPutMbUInt32(output, static_cast<uint32_t>(table.bytes().size()));
  output.Bytes(table.bytes().data(), table.bytes().size());

  WmlWriter writer{output, table, {}};
  BodyPass(writer, utf8).Run(root);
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

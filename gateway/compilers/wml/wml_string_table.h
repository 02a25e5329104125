// The WBXML string table of one compilation (and the list of attribute values
// seen once, which has the same form): NUL-terminated strings, each at most
// once, in the order added, within a fixed number of bytes. A trie over the
// strings answers exact and prefix searches without scanning the table, and
// its failure links find the first prefix entry at every position of a text
// in one pass. Owned by the compiling thread; no lock.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr size_t kWmlStrTableSize = 8193;

class WmlStringTable {
 public:
  explicit WmlStringTable(size_t capacity = kWmlStrTableSize);

  // The table bytes as the deck's header carries them.
  const std::string& bytes() const { return bytes_; }

  // Offset of the string (exact, case-sensitive), -1 when absent.
  int32_t Find(const char* string) const;
  // Offset of the first entry in table order that is a prefix of text, its
  // length in *length; -1 when none.
  int32_t FindPrefix(const char* text, size_t* length) const;
  // Adds a non-empty string not yet present when it fits: 1 when the string
  // is in the table afterwards, 0 when it found no room (or is empty).
  int Add(const char* string);
  // Add in one walk that tells what it found: 2 when the string was already
  // in the table, 1 when it was added, 0 when it is empty or found no room.
  int Insert(const char* string);

  // For each position i of text (length characters), the index of the first
  // entry in table order that is a prefix of text + i, or -1, into hits.
  void FirstPrefixes(const char* text, size_t length, std::vector<int32_t>& hits);
  uint32_t EntryOffset(int32_t index) const { return entries_[static_cast<size_t>(index)].offset; }
  uint32_t EntryLength(int32_t index) const { return entries_[static_cast<size_t>(index)].length; }

 private:
  struct Entry {
    uint32_t offset;
    uint32_t length;
  };
  struct Node {
    int32_t first_child = -1;
    int32_t next_sibling = -1;
    int32_t fail = 0;    // longest proper suffix that is also a trie path
    int32_t output = -1;  // nearest node on the fail chain that ends an entry
    int32_t entry = -1;   // entry index ending here
    uint32_t depth = 0;
    uint8_t byte = 0;
  };

  int32_t Child(int32_t node, uint8_t byte) const {
    if (node == 0) return root_children_[byte];
    for (int32_t c = nodes_[static_cast<size_t>(node)].first_child; c >= 0; c = nodes_[static_cast<size_t>(c)].next_sibling)
      if (nodes_[static_cast<size_t>(c)].byte == byte) return c;
    return -1;
  }
  int32_t AddChild(int32_t node, uint8_t byte);
  int32_t Walk(const char* string) const;  // node of the whole string, -1 when no path
  void BuildLinks();

  size_t capacity_;
  std::string bytes_;
  std::vector<Entry> entries_;
  std::vector<Node> nodes_;
  std::array<int32_t, 256> root_children_;
  bool links_ready_ = false;
};

// The lookups by the names the compiler uses elsewhere.
inline int32_t wmlStrTableFind(const char* string, const WmlStringTable& table) { return table.Find(string); }
inline int32_t wmlStrTableFindPrefix(const char* text, const WmlStringTable& table, size_t* length) {
  return table.FindPrefix(text, length);
}
inline int wmlStrTableAdd(const char* string, WmlStringTable& table) { return table.Add(string); }

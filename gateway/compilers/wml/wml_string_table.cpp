// String table of one compilation: the bytes as written, the entries in table
// order and a trie over them. The trie makes exact and prefix searches cost
// the length of the text searched rather than the size of the table; its
// failure links (built when the table stops growing) let one pass over a text
// list every entry that occurs in it, so the first-hit prefix rule is applied
// at every position in linear time. Compiling thread only; no lock.
#include "gateway/compilers/wml/wml_string_table.h"

#include <cstring>

WmlStringTable::WmlStringTable(size_t capacity) : capacity_(capacity) {
  nodes_.emplace_back();
  root_children_.fill(-1);
}

int32_t WmlStringTable::AddChild(int32_t node, uint8_t byte) {
  int32_t child = static_cast<int32_t>(nodes_.size());
  Node n;
  n.byte = byte;
  n.depth = nodes_[static_cast<size_t>(node)].depth + 1;
  if (node == 0) {
    root_children_[byte] = child;
  } else {
    n.next_sibling = nodes_[static_cast<size_t>(node)].first_child;
    nodes_[static_cast<size_t>(node)].first_child = child;
  }
  nodes_.push_back(n);
  return child;
}

int32_t WmlStringTable::Walk(const char* string) const {
  int32_t node = 0;
  for (const char* p = string; *p && node >= 0; ++p) node = Child(node, static_cast<uint8_t>(*p));
  return node;
}

int32_t WmlStringTable::Find(const char* string) const {
  if (!*string) return -1;
  int32_t node = Walk(string);
  if (node <= 0) return -1;
  int32_t entry = nodes_[static_cast<size_t>(node)].entry;
  return entry >= 0 ? static_cast<int32_t>(entries_[static_cast<size_t>(entry)].offset) : -1;
}

int32_t WmlStringTable::FindPrefix(const char* text, size_t* length) const {
  int32_t best = -1;
  int32_t node = 0;
  for (const char* p = text; *p; ++p) {
    node = Child(node, static_cast<uint8_t>(*p));
    if (node < 0) break;
    int32_t entry = nodes_[static_cast<size_t>(node)].entry;
    if (entry >= 0 && (best < 0 || entry < best)) best = entry;
  }
  if (best < 0) {
    *length = 0;
    return -1;
  }
  *length = entries_[static_cast<size_t>(best)].length;
  return static_cast<int32_t>(entries_[static_cast<size_t>(best)].offset);
}

int WmlStringTable::Add(const char* string) { return Insert(string) != 0; }

int WmlStringTable::Insert(const char* string) {
  // Down the existing path as far as it goes, then (when there is room) new
  // nodes for the rest.
  int32_t node = 0;
  size_t i = 0;
  for (; string[i]; ++i) {
    int32_t child = Child(node, static_cast<uint8_t>(string[i]));
    if (child < 0) break;
    node = child;
  }
  size_t length = i + std::strlen(string + i);
  if (length == 0) return 0;
  if (i == length && nodes_[static_cast<size_t>(node)].entry >= 0) return 2;
  if (length + 1 > capacity_ - bytes_.size()) return 0;
  for (; i < length; ++i) node = AddChild(node, static_cast<uint8_t>(string[i]));
  nodes_[static_cast<size_t>(node)].entry = static_cast<int32_t>(entries_.size());
  entries_.push_back({static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(length)});
  bytes_.append(string, length + 1);
  links_ready_ = false;
  return 1;
}

void WmlStringTable::BuildLinks() {
  // Breadth first, so a node's fail target is complete before its children's.
  std::vector<int32_t> queue;
  queue.reserve(nodes_.size());
  for (int32_t child : root_children_) {
    if (child < 0) continue;
    nodes_[static_cast<size_t>(child)].fail = 0;
    nodes_[static_cast<size_t>(child)].output = -1;
    queue.push_back(child);
  }
  for (size_t head = 0; head < queue.size(); ++head) {
    int32_t u = queue[head];
    for (int32_t v = nodes_[static_cast<size_t>(u)].first_child; v >= 0; v = nodes_[static_cast<size_t>(v)].next_sibling) {
      uint8_t byte = nodes_[static_cast<size_t>(v)].byte;
      int32_t f = nodes_[static_cast<size_t>(u)].fail;
      int32_t target = Child(f, byte);
      while (target < 0 && f != 0) {
        f = nodes_[static_cast<size_t>(f)].fail;
        target = Child(f, byte);
      }
      Node& node = nodes_[static_cast<size_t>(v)];
      node.fail = target >= 0 ? target : 0;
      const Node& fail = nodes_[static_cast<size_t>(node.fail)];
      node.output = fail.entry >= 0 ? node.fail : fail.output;
      queue.push_back(v);
    }
  }
  links_ready_ = true;
}

void WmlStringTable::FirstPrefixes(const char* text, size_t length, std::vector<int32_t>& hits) {
  hits.assign(length, -1);
  if (entries_.empty()) return;
  if (!links_ready_) BuildLinks();
  int32_t node = 0;
  for (size_t j = 0; j < length; ++j) {
    uint8_t byte = static_cast<uint8_t>(text[j]);
    if (node == 0) {  // the common case: no entry under way, one look at the root
      node = root_children_[byte];
      if (node < 0) {
        node = 0;
        continue;
      }
    } else {
      int32_t next = Child(node, byte);
      while (next < 0 && node != 0) {
        node = nodes_[static_cast<size_t>(node)].fail;
        next = Child(node, byte);
      }
      node = next >= 0 ? next : 0;
    }
    // Every entry that ends at j: its start gets it when it comes earlier in
    // the table than what the start has so far.
    int32_t t = nodes_[static_cast<size_t>(node)].entry >= 0 ? node : nodes_[static_cast<size_t>(node)].output;
    for (; t >= 0; t = nodes_[static_cast<size_t>(t)].output) {
      const Node& hit = nodes_[static_cast<size_t>(t)];
      size_t start = j + 1 - hit.depth;
      if (hits[start] < 0 || hit.entry < hits[start]) hits[start] = hit.entry;
    }
  }
}

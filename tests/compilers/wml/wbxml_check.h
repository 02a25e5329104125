// A strict structural reader of the compiler's WBXML output, written apart
// from the compiler so that tests and the fuzz target can check any output:
// header, string table, balanced elements and attribute lists, every string
// terminated, every table offset at the start of a table string, nothing after
// the root's end. Used by the WML compiler tests and its fuzz target.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wbxml_check {

// Outcome of Check. When ok is false, error holds the reason and the byte position, and elements
// and max_depth describe only what was read before the failure.
struct Result {
  bool ok = false;
  std::string error;
  size_t elements = 0;   // element tokens read
  size_t max_depth = 0;  // deepest open elements
};

// Holds data by reference, so data must outlive the Reader. pos_ only moves forward and is never
// reset, so one Reader serves one Check call.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& data) : d_(data) {}

  // Tokens are told apart by value: 0x01 is END; 0x03 and 0x40 to 0x42 take an inline string; 0x83
  // and 0x80 to 0x82 take a table offset. Any other byte is a tag whose low six bits name it, with
  // bit 0x80 announcing attributes and bit 0x40 content.
  Result Check() {
    Result r;
    if (!Header()) return Fail(r);
    // The body is one element (with its END when it has content), then nothing.
    std::vector<bool> stack;  // one entry per open element
    bool root_seen = false;
    while (pos_ < d_.size()) {
      uint8_t t = d_[pos_++];
      if (t == 0x01) {
        if (stack.empty()) return Fail(r, "END without an open element");
        stack.pop_back();
        // The root's END finishes the body, and bytes left after it are caught by the position
        // test below.
        if (stack.empty()) break;
        continue;
      }
      if (t == 0x03) {
        if (stack.empty()) return Fail(r, "text outside the root");
        if (!InlineString()) return Fail(r);
        continue;
      }
      if (t == 0x83) {
        if (stack.empty()) return Fail(r, "text outside the root");
        if (!Offset()) return Fail(r);
        continue;
      }
      if (t >= 0x40 && t <= 0x42) {
        if (stack.empty()) return Fail(r, "variable outside the root");
        if (!InlineString()) return Fail(r);
        continue;
      }
      if (t >= 0x80 && t <= 0x82) {
        if (stack.empty()) return Fail(r, "variable outside the root");
        if (!Offset()) return Fail(r);
        continue;
      }
      uint8_t base = t & 0x3F;
      // Low six bits under 0x04 are global tokens other than LITERAL, so 0x00, 0x02 or 0xC3, for
      // example, are refused here.
      if (base < 0x04) return Fail(r, "unexpected global token in content");
      if (root_seen && stack.empty()) return Fail(r, "second root");
      root_seen = true;
      ++r.elements;
      // Base 0x04 is a literal tag, whose name is given as a table offset.
      if (base == 0x04 && !Offset()) return Fail(r);
      if ((t & 0x80) && !Attributes()) return Fail(r);
      if (t & 0x40) {
        stack.push_back(true);
        if (stack.size() > r.max_depth) r.max_depth = stack.size();
      } else if (stack.empty()) {
        break;  // an empty root
      }
    }
    if (!root_seen) return Fail(r, "no root element");
    if (!stack.empty()) return Fail(r, "elements left open");
    if (pos_ != d_.size()) return Fail(r, "bytes after the root");
    r.ok = true;
    return r;
  }

 private:
  // Helpers set error_ and return false, and Check then passes no reason, so the helper's is used.
  // pos_ is where reading stopped, e.g. "short header at byte 0".
  Result Fail(Result r, const std::string& why = {}) {
    r.ok = false;
    r.error = (why.empty() ? error_ : why) + " at byte " + std::to_string(pos_);
    return r;
  }

  // Each byte adds seven bits, most significant first, and a set top bit means more follow: 0x81
  // 0x00 gives 128 and 0xBF 0x7E gives 8190. At most five bytes are read, and the value must fit
  // 32 bits.
  bool MbUInt(uint32_t* value) {
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i) {
      if (pos_ >= d_.size()) return error_ = "mb_u_int32 cut", false;
      uint8_t b = d_[pos_++];
      v = v << 7 | (b & 0x7F);
      if (!(b & 0x80)) {
        if (v > 0xFFFFFFFFu) return error_ = "mb_u_int32 too large", false;
        *value = static_cast<uint32_t>(v);
        return true;
      }
    }
    return error_ = "mb_u_int32 too long", false;
  }

  bool Header() {
    // Four bytes is the shortest header: a version and three one-byte integers.
    if (d_.size() < 4) return error_ = "short header", false;
    uint8_t version = d_[pos_++];
    uint32_t public_id, charset, table_length;
    if (!MbUInt(&public_id) || !MbUInt(&charset) || !MbUInt(&table_length)) return false;
    if (version < 1 || version > 3) return error_ = "version", false;
    // Comparing against the bytes left, not pos_ + table_length, keeps the sum from overflowing.
    if (table_length > d_.size() - pos_) return error_ = "string table cut", false;
    table_.assign(d_.begin() + static_cast<std::ptrdiff_t>(pos_),
                  d_.begin() + static_cast<std::ptrdiff_t>(pos_ + table_length));
    pos_ += table_length;
    // An empty table passes; any other must end in a NUL so every string an offset finds is
    // terminated.
    if (!table_.empty() && table_.back() != 0) return error_ = "string table not terminated", false;
    return true;
  }

  bool InlineString() {
    while (pos_ < d_.size())
      if (d_[pos_++] == 0) return true;
    return error_ = "inline string not terminated", false;
  }

  bool Offset() {
    uint32_t offset;
    if (!MbUInt(&offset)) return false;
    // With the table "hello" NUL (6 bytes), offset 0 passes, 3 fails as inside a string and 6
    // fails as past the table.
    if (offset >= table_.size()) return error_ = "offset past the string table", false;
    if (offset > 0 && table_[offset - 1] != 0) return error_ = "offset inside a string", false;
    return true;
  }

  // At least one attribute start (0x04 with its offset, or 0x05 to 0x7F) must come before any
  // value and before the list's END. Strings, offsets and every byte from 0x85 up count as values;
  // 0x00, 0x02 and 0x84 are refused.
  bool Attributes() {
    bool any = false;
    while (pos_ < d_.size()) {
      uint8_t t = d_[pos_++];
      if (t == 0x01) return any ? true : (error_ = "empty attribute list", false);
      if (t == 0x03 || (t >= 0x40 && t <= 0x42)) {
        if (!any) return error_ = "value before an attribute start", false;
        if (!InlineString()) return false;
      } else if (t == 0x83 || (t >= 0x80 && t <= 0x82)) {
        if (!any) return error_ = "value before an attribute start", false;
        if (!Offset()) return false;
      } else if (t == 0x04) {
        if (!Offset()) return false;
        any = true;
      } else if (t >= 0x05 && t < 0x80) {
        any = true;
      } else if (t >= 0x85) {
        if (!any) return error_ = "value before an attribute start", false;
      } else {
        return error_ = "unexpected token in an attribute list", false;
      }
    }
    return error_ = "attribute list cut", false;
  }

  const std::vector<uint8_t>& d_;
  size_t pos_ = 0;
  std::vector<uint8_t> table_;
  std::string error_;
};

// The Reader is a temporary, so data is referenced only during the call.
inline Result Check(const std::vector<uint8_t>& data) { return Reader(data).Check(); }

}  // namespace wbxml_check

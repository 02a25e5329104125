// Whole compilations for the tests: compile a source with captured messages,
// and read the byte code back into its parts (a small independent reader of
// the format), so that a test can name one function's code.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tests/compilers/wmlscript/ws_test_util.h"

namespace wstest {

// Result of one compilation; result starts at -1, outside the result codes, until the compile call
// sets it.
struct Compiled {
  int result = -1;
  std::vector<unsigned char> bytes;
  std::string out;
  std::string err;
};

// Compiles under the input name "t", which is why messages read "t:N: ...". The byte code is
// copied into bytes and freed here, so a Compiled owns no compiler memory. The output and error
// text come from the Compiler's captures.
inline Compiled Compile(const std::string& source, uint32_t flags = 0) {
  Compiler k(flags);
  Compiled r;
  unsigned char* data = nullptr;
  size_t len = 0;
  r.result = ws_compile_buffer(k.c, "t", reinterpret_cast<const unsigned char*>(source.data()), source.size(), &data,
                               &len);
  if (data) r.bytes.assign(data, data + len);
  ws_bytecode_free(data);
  r.out = k.out;
  r.err = k.err;
  return r;
}

struct Function {
  unsigned args = 0;
  unsigned locals = 0;
  std::vector<unsigned char> code;
};

struct Unit {
  bool ok = false;
  unsigned charset = 0;
  std::vector<std::string> constants;  // hex of each constant's bytes, type first
  std::vector<std::string> pragmas;    // hex
  std::vector<std::string> names;      // "index:name"
  std::vector<Function> functions;
};

// Bounds-checked cursor over a byte vector it only references, so the vector must outlive the
// reader. Each read returns false rather than passing the end.
class Reader {
 public:
  explicit Reader(const std::vector<unsigned char>& b) : b_(b) {}
  bool Byte(unsigned* v) {
    if (pos_ >= b_.size()) return false;
    *v = b_[pos_++];
    return true;
  }
  // Reads a multi-byte integer of up to five bytes, seven bits each, most significant first,
  // stopping at a byte without the top bit. Returns false on a truncated run or one longer than
  // five bytes.
  bool Mb(uint32_t* v) {
    *v = 0;
    for (int i = 0; i < 5; ++i) {
      unsigned byte;
      if (!Byte(&byte)) return false;
      *v = (*v << 7) | (byte & 0x7F);
      if (!(byte & 0x80)) return true;
    }
    return false;
  }
  // Records the current position in start even when it fails. Comparing n with the bytes left
  // avoids the overflow pos_ + n could cause.
  bool Skip(size_t n, size_t* start) {
    *start = pos_;
    if (n > b_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ == b_.size(); }

 private:
  const std::vector<unsigned char>& b_;
  size_t pos_ = 0;
};

inline Unit Read(const std::vector<unsigned char>& b) {
  Unit u;
  Reader r(b);
  unsigned version;
  uint32_t size, count;
  if (!r.Byte(&version) || version != 1 || !r.Mb(&size) || size != b.size() - r.pos()) return u;
  if (!r.Mb(&count) || !r.Mb(&u.charset)) return u;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t start = r.pos();
    unsigned type;
    size_t at;
    if (!r.Byte(&type)) return u;
    // Fixed payload length of each constant type 0 to 6, where -1 marks a multi-byte length
    // prefix; types above 6 stop the read.
    static const int fixed[] = {1, 2, 4, 4, -1, 0, -1};
    if (type > 6) return u;
    if (fixed[type] >= 0) {
      if (!r.Skip(static_cast<size_t>(fixed[type]), &at)) return u;
    } else {
      uint32_t len;
      if (!r.Mb(&len) || !r.Skip(len, &at)) return u;
    }
    u.constants.push_back(Hex(b.data() + start, r.pos() - start));
  }
  if (!r.Mb(&count)) return u;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t start = r.pos();
    unsigned type;
    uint32_t index;
    if (!r.Byte(&type) || type > 3) return u;
    const int n = type == 2 ? 2 : type == 3 ? 3 : 1;
    for (int k = 0; k < n; ++k)
      if (!r.Mb(&index)) return u;
    u.pragmas.push_back(Hex(b.data() + start, r.pos() - start));
  }
  unsigned functions, names;
  if (!r.Byte(&functions) || !r.Byte(&names)) return u;
  for (unsigned i = 0; i < names; ++i) {
    unsigned index, len;
    size_t at;
    // Each name entry is a one-byte function index and a one-byte length, then the name's bytes.
    if (!r.Byte(&index) || !r.Byte(&len) || !r.Skip(len, &at)) return u;
    u.names.push_back(std::to_string(index) + ":" + std::string(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len)));
  }
  for (unsigned i = 0; i < functions; ++i) {
    Function f;
    uint32_t len;
    size_t at;
    // Arguments and locals are single bytes, while the code length is a multi-byte integer.
    if (!r.Byte(&f.args) || !r.Byte(&f.locals) || !r.Mb(&len) || !r.Skip(len, &at)) return u;
    f.code.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
    u.functions.push_back(f);
  }
  u.ok = r.AtEnd();
  return u;
}

// Hex of the code of function index of the compiled source ("result=N" when
// it does not compile).
inline std::string Code(const std::string& source, uint32_t flags = 0, size_t index = 0) {
  // Errors come back as text, so a failed expectation shows the result code and messages instead
  // of code.
  const Compiled c = Compile(source, flags);
  if (c.result != 0) return "result=" + std::to_string(c.result) + " " + c.err;
  const Unit u = Read(c.bytes);
  if (!u.ok || index >= u.functions.size()) return "unreadable";
  return Hex(u.functions[index].code);
}

}  // namespace wstest

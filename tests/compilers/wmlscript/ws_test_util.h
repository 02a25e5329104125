// Shared helpers of the WMLScript compiler tests: a compiler whose standard
// output and standard error are captured into strings, byte strings written
// as hex, and sources given as text.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gateway/compilers/wmlscript/ws.h"
#include "gateway/compilers/wmlscript/ws_compiler_state.h"
#include "gateway/compilers/wmlscript/ws_diag.h"

namespace wstest {

inline void AppendTo(const char* data, size_t len, void* context) {
  static_cast<std::string*>(context)->append(data, len);
}

// Hex of bytes as "01 0C 00".
inline std::string Hex(const unsigned char* data, size_t len) {
  std::string s;
  char part[4];
  for (size_t i = 0; i < len; ++i) {
    std::snprintf(part, sizeof part, i ? " %02X" : "%02X", data[i]);
    s += part;
  }
  return s;
}
inline std::string Hex(const std::vector<unsigned char>& v) { return Hex(v.data(), v.size()); }

// A compiler object whose messages land in out and err.
struct Compiler {
  explicit Compiler(uint32_t flags = 0) {
    ws_compiler_params params{};
    params.flags = flags;
    params.stdout_cb = AppendTo;
    params.stdout_cb_context = &out;
    params.stderr_cb = AppendTo;
    params.stderr_cb_context = &err;
    c = ws_compiler_create(&params);
  }
  ~Compiler() { ws_compiler_destroy(c); }
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;
  ws_compiler* c;
  std::string out;
  std::string err;
};

// A message line as the compiler ends it.
inline std::string Line(const std::string& text) { return text + kWsLineEnd; }

}  // namespace wstest

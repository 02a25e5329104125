// wmlsc: compiles a WMLScript source file into byte code from the command
// line.  wmlsc [--no-utf8] [--flags=HEX] IN [OUT]
//        wmlsc --gateway [--no-utf8] [--capacity=N] IN [OUT]
// By default it runs the compiler library with the given flags: the
// compiler's messages go to standard output and standard error, the last line
// on standard output is "result=N TEXT", the byte code goes to OUT, and the
// exit status is N (4 when IN cannot be read or OUT cannot be written).
// --gateway (implied by --capacity) compiles as the gateway does for a phone,
// through wmlsCompile with an output block of N bytes (default 4 x the
// source's length + 2,048, the relay's block): its debug lines go to standard
// error, the last line is "length=N", the byte code goes to OUT, and the exit
// status is 0 with byte code, 1 without (4 on a file error). Single-threaded.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "gateway/compilers/wml/wml_debug.h"
#include "gateway/compilers/wmls/wmls_compile.h"
#include "gateway/compilers/wmlscript/ws.h"

namespace {

constexpr int kUsageStatus = 64;
constexpr int kNoByteCodeStatus = 1;
constexpr uint8_t kLevel = 3;  // what the HTTP relay passes; the compiler does not use it

int Usage() {
  std::fprintf(stderr,
               "usage: wmlsc [--no-utf8] [--flags=HEX] IN [OUT]\n"
               "       wmlsc --gateway [--no-utf8] [--capacity=N] IN [OUT]\n");
  return kUsageStatus;
}

void DebugToStderr(const char* line) { std::fprintf(stderr, "%s\n", line); }

int Finish(int result) {
  std::printf("result=%d %s\n", result, ws_result_text(result));
  std::fflush(stdout);
  return result;
}

bool ReadFile(const char* path, std::vector<unsigned char>& data) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  unsigned char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WriteFile(const char* path, const unsigned char* data, size_t len) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, len, f) == len;
  return std::fclose(f) == 0 && ok;
}

// Compiles as the gateway does: wmlsCompile into a block of capacity bytes.
int CompileAsGateway(const std::vector<unsigned char>& source, int utf8, bool capacity_given, size_t capacity,
                     const char* out_path) {
  if (!capacity_given) {
    const size_t most = (std::numeric_limits<size_t>::max() - 2048) / 4;
    capacity = source.size() > most ? std::numeric_limits<size_t>::max() : 4 * source.size() + 2048;
  }
  std::vector<uint8_t> out;
  try {
    out.resize(capacity > 0 ? capacity : 1);
  } catch (const std::exception&) {
    std::fprintf(stderr, "wmlsc: no memory for an output block of %zu bytes\n", capacity);
    return kNoByteCodeStatus;
  }
  wmlSetDebugSink(DebugToStderr);
  uint32_t length = 0;
  wmlsCompile(reinterpret_cast<const char*>(source.data()), source.size(), out.data(), capacity, &length, kLevel,
              utf8);
  std::fflush(stderr);
  if (length > 0 && out_path != nullptr && !WriteFile(out_path, out.data(), length)) {
    std::fprintf(stderr, "wmlsc: cannot write %s: %s\n", out_path, std::strerror(errno));
    std::printf("length=%u\n", length);
    return WS_ERROR_IO;
  }
  std::printf("length=%u\n", length);
  std::fflush(stdout);
  return length > 0 ? 0 : kNoByteCodeStatus;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t flags = 0;
  bool flags_given = false;
  bool gateway = false;
  bool capacity_given = false;
  size_t capacity = 0;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--no-utf8") == 0) {
      flags |= WS_FLAG_STRINGS_ISO_8859_1;
    } else if (std::strncmp(arg, "--flags=", 8) == 0) {
      char* end = nullptr;
      errno = 0;
      const unsigned long value = std::strtoul(arg + 8, &end, 16);
      if (arg[8] == 0 || *end != 0 || errno != 0 || value > 0xFFFFFFFFul) return Usage();
      flags |= static_cast<uint32_t>(value);
      flags_given = true;
    } else if (std::strcmp(arg, "--gateway") == 0) {
      gateway = true;
    } else if (std::strncmp(arg, "--capacity=", 11) == 0) {
      char* end = nullptr;
      errno = 0;
      const unsigned long long value = std::strtoull(arg + 11, &end, 10);
      if (arg[11] < '0' || arg[11] > '9' || *end != 0 || errno != 0 || value > std::numeric_limits<size_t>::max() / 2)
        return Usage();
      capacity = static_cast<size_t>(value);
      capacity_given = true;
      gateway = true;
    } else if (arg[0] == '-' && arg[1] != 0) {
      return Usage();
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty() || files.size() > 2) return Usage();
  if (gateway && flags_given) return Usage();  // the gateway chooses its flags itself

  std::vector<unsigned char> source;
  if (!ReadFile(files[0], source)) {
    std::fprintf(stderr, "wmlsc: cannot read %s: %s\n", files[0], std::strerror(errno));
    return gateway ? WS_ERROR_IO : Finish(WS_ERROR_IO);
  }
  if (gateway) {
    const int utf8 = (flags & WS_FLAG_STRINGS_ISO_8859_1) ? 0 : 1;
    return CompileAsGateway(source, utf8, capacity_given, capacity, files.size() == 2 ? files[1] : nullptr);
  }

  ws_compiler_params params{};
  params.flags = flags;
  ws_compiler* compiler = ws_compiler_create(&params);
  if (compiler == nullptr) return Finish(WS_ERROR_OUT_OF_MEMORY);
  unsigned char* byte_code = nullptr;
  size_t byte_code_len = 0;
  int result = ws_compile_buffer(compiler, files[0], source.data(), source.size(), &byte_code, &byte_code_len);
  ws_compiler_destroy(compiler);
  std::fflush(stderr);
  if (result == WS_OK && files.size() == 2 && !WriteFile(files[1], byte_code, byte_code_len)) {
    std::fprintf(stderr, "wmlsc: cannot write %s: %s\n", files[1], std::strerror(errno));
    result = WS_ERROR_IO;
  }
  ws_bytecode_free(byte_code);
  return Finish(result);
}

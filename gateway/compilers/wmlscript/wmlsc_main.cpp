// wmlsc: compiles a WMLScript source file into byte code from the command
// line. wmlsc [--no-utf8] [--flags=HEX] [--gateway] [--capacity=N] IN [OUT]
// The compiler's messages go to standard output and standard error; the last
// line on standard output is "result=N TEXT", the byte code goes to OUT, and
// the exit status is N (4 when IN cannot be read or OUT cannot be written).
// Single-threaded.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/compilers/wmlscript/ws.h"

namespace {

constexpr int kUsageStatus = 64;

int Usage() {
  std::fprintf(stderr, "usage: wmlsc [--no-utf8] [--flags=HEX] [--gateway] [--capacity=N] IN [OUT]\n");
  return kUsageStatus;
}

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

}  // namespace

int main(int argc, char** argv) {
  uint32_t flags = 0;
  bool gateway = false;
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
    } else if (std::strcmp(arg, "--gateway") == 0 || std::strncmp(arg, "--capacity=", 11) == 0) {
      gateway = true;
    } else if (arg[0] == '-' && arg[1] != 0) {
      return Usage();
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty() || files.size() > 2) return Usage();
  if (gateway) {
    std::fprintf(stderr, "wmlsc: --gateway and --capacity need the gateway's compile entry, not built in\n");
    return kUsageStatus;
  }

  std::vector<unsigned char> source;
  if (!ReadFile(files[0], source)) {
    std::fprintf(stderr, "wmlsc: cannot read %s: %s\n", files[0], std::strerror(errno));
    return Finish(WS_ERROR_IO);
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

// wmlc: compiles one WML deck to WBXML with the gateway's compiler.
//   wmlc [--level=N] [--no-utf8] [--default-charset=NAME] [--capacity=N]
//        [--http-equiv] IN [OUT]
// Reads IN whole, compiles it as the gateway would for a device of that WML
// level, writes exactly the output bytes to OUT (an empty file when the
// compilation gives nothing) and prints "length=N". The compiler's debug lines
// go to stderr. Single-threaded.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "gateway/compilers/wml/wml_compile.h"
#include "gateway/compilers/wml/wml_debug.h"
#include "gateway/core/charset.h"
#include "gateway/core/settings.h"

namespace {

constexpr size_t kHttpEquivSize = 1024;  // what the WAP reply gives the meta headers

void Usage() {
  std::fputs(
      "usage: wmlc [--level=N] [--no-utf8] [--default-charset=NAME] [--capacity=N] [--http-equiv] IN [OUT]\n",
      stderr);
}

void DebugToStderr(const char* line) { std::fprintf(stderr, "%s\n", line); }

bool ParseSize(const char* text, unsigned long long max, unsigned long long* value) {
  if (*text < '0' || *text > '9') return false;
  errno = 0;
  char* end;
  unsigned long long v = std::strtoull(text, &end, 10);
  if (errno || *end || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long level = 3;
  int utf8 = 1;
  std::string charset = "iso-8859-1";
  bool capacity_given = false;
  unsigned long long capacity = 0;
  bool http_equiv = false;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strncmp(arg, "--level=", 8) == 0) {
      if (!ParseSize(arg + 8, 255, &level)) return Usage(), 2;
    } else if (std::strcmp(arg, "--no-utf8") == 0) {
      utf8 = 0;
    } else if (std::strncmp(arg, "--default-charset=", 18) == 0) {
      charset = arg + 18;
    } else if (std::strncmp(arg, "--capacity=", 11) == 0) {
      if (!ParseSize(arg + 11, std::numeric_limits<size_t>::max() / 2, &capacity)) return Usage(), 2;
      capacity_given = true;
    } else if (std::strcmp(arg, "--http-equiv") == 0) {
      http_equiv = true;
    } else if (arg[0] == '-' && arg[1] == '-') {
      return Usage(), 2;
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty() || files.size() > 2) return Usage(), 2;

  std::ifstream in(files[0], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "wmlc: cannot read %s\n", files[0]);
    return 1;
  }
  std::string deck((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t deck_length = deck.size();
  deck.append(2, '\0');  // ends an 8-bit text and a UTF-16 one alike

  GatewaySettings settings = *Settings();
  settings.DefaultCharset = CharsetToCodePage(charset.c_str());
  PublishSettings(settings);
  wmlSetDebugSink(DebugToStderr);

  if (http_equiv) {
    char headers[kHttpEquivSize] = "";
    wmlHttpEquivHeaders(deck.data(), deck_length, headers, sizeof headers);
    std::fputs(headers, stdout);
  }

  // The compiler never writes more than 3 x the input + 2,048 bytes, so a
  // larger capacity needs no larger buffer.
  const unsigned long long most = 3ull * deck_length + 2048;
  if (!capacity_given || capacity > most) capacity = most;
  std::vector<uint8_t> out(capacity > 0 ? capacity : 1);
  uint32_t length = 0;
  wmlCompile(deck.data(), deck_length, out.data(), capacity, &length, static_cast<uint8_t>(level), utf8);

  if (files.size() == 2) {
    std::ofstream file(files[1], std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(out.data()), length);
    if (!file) {
      std::fprintf(stderr, "wmlc: cannot write %s\n", files[1]);
      return 1;
    }
  }
  std::printf("length=%u\n", length);
  return 0;
}

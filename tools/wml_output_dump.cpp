// Prints one line per compilation of every input file: the file, the input
// variant (WML level, UTF-8 flag, default charset, output capacity) and the
// length and FNV-1a hash of the output. Two builds of the compiler that print
// the same lines produce the same bytes for those inputs; see
// tools/wml_differential.sh, which compares a saved build with the current
// one over the fuzz corpus and generated variants of it.
//
//   wml_output_dump FILE...
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gateway/compilers/wml/wml_compile.h"
#include "gateway/compilers/wml/wml_debug.h"
#include "gateway/core/settings.h"

namespace {

uint64_t Fnv1a(const uint8_t* data, size_t size) {
  uint64_t hash = 1469598103934665603ULL;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ULL;
  return hash;
}

constexpr uint32_t kCodePages[] = {0, 1252, 65001, 932};

void IgnoreDebugLine(const char*) {}

}  // namespace

int main(int argc, char** argv) {
  wmlSetDebugSink(IgnoreDebugLine);
  for (int a = 1; a < argc; ++a) {
    std::ifstream in(argv[a], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[a]);
      return 1;
    }
    const std::string deck((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (uint32_t charset : kCodePages) {
      GatewaySettings settings;
      settings.DefaultCharset = charset;
      PublishSettings(settings);
      for (uint8_t level : {1, 2, 3}) {
        for (int utf8 : {0, 1}) {
          for (size_t capacity : {3 * deck.size() + 2048, deck.size() / 2 + 8, 1 + deck.size() % 16}) {
            std::vector<uint8_t> out(capacity);
            const uint32_t length = wmlCompile(deck.data(), deck.size(), out.data(), capacity, nullptr, level, utf8);
            std::printf("%s c%u l%u u%d cap%zu %u %016llx\n", argv[a], charset, level, utf8, capacity, length,
                        static_cast<unsigned long long>(Fnv1a(out.data(), length)));
          }
        }
      }
    }
  }
  return 0;
}

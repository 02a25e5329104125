// Replays fuzz inputs without libFuzzer: every file named on the command line,
// or every file of a directory named there, goes once through the target.
// The regular builds run each target over its seed corpus this way.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.reserve(1);  // never a null pointer, as with libFuzzer
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) runs += RunFile(e.path());
    } else {
      runs += RunFile(p);
    }
  }
  // The empty input too, with a valid pointer as libFuzzer passes it.
  static const uint8_t empty = 0;
  LLVMFuzzerTestOneInput(&empty, 0);
  printf("%d inputs replayed\n", runs);
  return 0;
}

// Replays fuzz inputs without libFuzzer: every file named on the command line,
// or every file of a directory named there, goes once through the target.
// The regular builds run each target over its seed corpus this way; a corpus
// path that is missing or empty fails the run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Runs one file through the target; false when it cannot be read.
bool RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  bytes.reserve(1);  // never a null pointer, as with libFuzzer
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

}  // namespace

// Exit status 1 when a named path does not exist or cannot be read, or when
// a named directory holds no file: a corpus that is not there replays nothing
// and must not pass.
int main(int argc, char** argv) {
  int runs = 0;
  bool failed = argc < 2;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      int files = 0;
      for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
        if (!e.is_regular_file()) continue;
        ++files;
        if (RunFile(e.path()))
          ++runs;
        else
          failed = true;
      }
      if (files == 0) {
        fprintf(stderr, "no input in %s\n", p.c_str());
        failed = true;
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      if (RunFile(p))
        ++runs;
      else
        failed = true;
    } else {
      fprintf(stderr, "no such corpus: %s\n", p.c_str());
      failed = true;
    }
  }
  // The empty input too, with a valid pointer as libFuzzer passes it.
  static const uint8_t empty = 0;
  LLVMFuzzerTestOneInput(&empty, 0);
  printf("%d inputs replayed\n", runs);
  return failed ? 1 : 0;
}

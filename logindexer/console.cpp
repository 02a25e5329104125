// Buffered standard output with cheap progress.
#include "logindexer/console.h"

#include <charconv>
#include <cstdio>
#include <unistd.h>

namespace logidx {
namespace {

struct Output {
  bool tty;
  Output() : tty(isatty(STDOUT_FILENO) == 1) {
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  }
};

Output& Out() {
  static Output out;
  return out;
}

// On a terminal the counter is shown every this many lines.
constexpr uint32_t kTtyProgressStep = 4096;

}  // namespace

void SayBuffered(std::string_view text) {
  Out();
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void Say(std::string_view text) {
  SayBuffered(text);
  std::fflush(stdout);
}

void SayProgress(uint32_t count) {
  const bool tty = Out().tty;
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf - 1, count);
  *r.ptr++ = '\r';
  std::fwrite(buf, 1, static_cast<size_t>(r.ptr - buf), stdout);
  if (tty && count % kTtyProgressStep == 0) std::fflush(stdout);
}

void FlushOutput() { std::fflush(stdout); }

}  // namespace logidx

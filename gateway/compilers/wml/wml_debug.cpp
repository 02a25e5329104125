// Debug lines of the WML compiler: to the sink a program has set, else to the
// gateway's debug log. Any thread; no lock of its own (the log takes its own).
#include "gateway/compilers/wml/wml_debug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "gateway/core/logs.h"
#include "gateway/core/settings.h"

namespace {

std::atomic<WmlDebugSink> debug_sink{nullptr};

}  // namespace

void wmlSetDebugSink(WmlDebugSink sink) { debug_sink.store(sink); }

bool wmlDebugOn() { return debug_sink.load() != nullptr || DebugOn(); }

void wmlDebugf(const char* format, ...) {
  if (!wmlDebugOn()) return;
  char line[512];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (WmlDebugSink sink = debug_sink.load())
    sink(line);
  else
    WriteDebugLog(line);
}

// Where the debug lines of the WML compiler and of wmlsCompile go: the
// gateway's debug log (written only while Debug is on), or a sink of the
// program's own (wmlc and wmlsc print them on stderr). The sink is one
// process-wide atomic pointer; any compiling thread reads it, no lock.
#pragma once

using WmlDebugSink = void (*)(const char* line);

// Sends the compiler's debug lines to sink; null restores the debug log.
void wmlSetDebugSink(WmlDebugSink sink);

// True when a debug line would go anywhere (a sink is set or Debug is on).
bool wmlDebugOn();

// printf-style debug line; formats nothing when wmlDebugOn() is false.
void wmlDebugf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What the gateway tells the person who started it, on its console: one line
// on standard error for each problem an operator must act on (a port that
// cannot be bound, a settings value taken other than as written, a settings
// file that cannot be read, a log that cannot be written), and the lines on
// standard output that say the gateway is up and where. Any thread; each
// line leaves in one write() under a lock of its own (innermost, nothing is
// taken under it), so lines from different threads never mix.
#pragma once
#include <string>

// "<program>: <text>" on standard error (the program's file name).
void ConsoleError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "<text>" on standard output.
void ConsoleLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Reports that path could not be opened for writing (errno value error), once
// until ConsoleLogWritable(path) is called for it again: the log writers try
// every line, and a full disk must not flood the console.
void ConsoleLogUnwritable(const std::string& path, int error);
void ConsoleLogWritable(const std::string& path);

// The start summary has been printed: listeners that open later say so on
// standard output themselves.
void ConsoleMarkStarted();
bool ConsoleStarted();

// The three text logs in the program directory: the debug log (only while
// Debug is on, rotated to .BAK by day and by DebugMaxSize), the daily access
// log (combined log format) and the daily error log (appended to by every
// instance in the directory). LogLock serialises all three and is innermost:
// callers may hold their own locks when they log; under it only a daily
// file's own write lock and the console's lock are taken.
// Every line is built whole and appended whole or not at all (a short write
// on a full disk is completed or cut off again); a log file that cannot be
// written is reported on standard error once until it can be again.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include <string>

#include "platform/crit_sec.h"

extern plat::CritSec LogLock;

// Mode of every log file the gateway creates (debug, access, error, RADIUS
// logs, the fault report and the statistics files): their lines carry
// subscriber numbers and addresses, so other accounts may not read them.
inline constexpr unsigned kLogFileMode = 0640;

// Appends one debug line "(slot) - h:mm:ss:mmm text"; null closes the file.
// Does nothing while Debug is off. text is written as it stands: a text
// holding outside bytes goes through EscapeControlBytes (text_util.h) first.
void WriteDebugLog(const char* text);

// printf-style WriteDebugLog; formats nothing while Debug is off. Control
// bytes in the values of %s and %c conversions are written as %XX, so that
// no outside byte can break or forge a line; the format's own text stays.
void DebugLogf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Appends one access-log line; a null method closes the file and writes nothing.
// client null means no client address ("127.0.0.1").
void WriteAccessLog(const sockaddr_in* client, const char* user, const char* method, const char* url,
                    uint32_t status, uint32_t bytes, const char* referer, const char* user_agent);

// Appends one error-log line; a null method closes the file. 1 when the line
// went into the file, else 0 (the file could not be opened or written).
int WriteErrorLog(const sockaddr_in* client, const char* user, const char* method, const char* url,
                   const char* user_agent, const char* error_text);

// The URL with the password of its user information shown as "***"
// ("scheme://user:***@host/..."), as the access and error logs write it.
std::string MaskUrlPassword(std::string url);

// Writes a NUL-terminated text unchanged to an open file; bytes written, 0 on failure.
size_t WriteFileText(int fd, const char* text);

// Log start-up, before any thread starts: mode letters, Debug and ThreadDebug
// from TOLVA.INI, thread table cleared, "Starting ..." and STARTSERVICE.
void OpenLogs();

// After OpenLogs: 1 when the logs can be written, that is today's access log
// is open and a new file can be created in the program directory (the logs of
// the coming days); else 0 with the reason ("cannot create files in /dir/:
// Permission denied") in *problem.
int LogsWritable(std::string* problem);

// Log shut-down: STOPSERVICE, access and error logs closed, "Ending ...",
// debug log closed.
void CloseLogs();

// With Debug on, writes data as debug lines of 16 bytes (hex, then text).
void DebugHexDump(const void* data, size_t length);

// For the fault report only: waits at most 100 ms for LogLock, then writes
// text to an already open debug log and closes it. Uses no heap.
void WriteDebugLogAndCloseFromFault(const char* text);

// Test seam: closes every log and forgets the remembered days and sizes.
void ResetLogsForTest();

// Messages of the WMLScript compiler: the formatted-output routine, the
// writers over the output callbacks, and the report functions that set the
// compilation's error flags. They touch only the compiler object they are
// given, so separate compilations report in parallel.
#pragma once
#include <cstdarg>
#include <cstddef>

#include "gateway/compilers/wmlscript/ws.h"

struct ws_compiler;

// Line end of every compiler message: "\n" in the 64-bit profile, else "\r\n".
// Defined in ws_diag.cpp, the one source that compiles once per profile.
extern const char kWsLineEnd[];

// An internal inconsistency: thrown by ws_fatal_error and caught by the compile
// driver, which ends the compilation with result 5 and releases what it built.
struct ws_fatal_exception {};

// Writes format through the callback: plain runs as they are, "%%", and
// directives "%" [-] [0] [width] (c|d|s|u|x); any other conversion is fatal.
void ws_vfprintf(ws_output_fn cb, void* context, const char* format, va_list ap);
void ws_write_format(ws_output_fn cb, void* context, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void ws_write_text(ws_output_fn cb, void* context, const char* text);  // one call

// Flag 0x400: standard output gets "wsc: ", the message and the line end.
void ws_report_verbose(ws_compiler* compiler, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Sets the out-of-memory flag; the message is written once per compilation.
void ws_report_out_of_memory(ws_compiler* compiler);
// At most one per line (0: the current line), none once memory ran out.
void ws_report_syntax_error(ws_compiler* compiler, unsigned line);
// A compile error "NAME:LINE: message" (line 0: the current line); always written.
void ws_report_error(ws_compiler* compiler, unsigned line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// "wsc: fatal: " and the message on the process's standard error, then throws
// ws_fatal_exception. Formats with the C runtime (the messages use %lx).
[[noreturn]] void ws_fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

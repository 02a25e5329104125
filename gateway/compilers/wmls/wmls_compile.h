// The gateway's door into the WMLScript compiler library: a WMLScript source
// (text/vnd.wap.wmlscript) to its byte code (application/vnd.wap.wmlscriptc),
// as the WAP reply and the HTTP proxy's relay send it. Each call creates its
// own compiler object and destroys it before returning, so any number of
// compilations run at the same time on the callers' worker threads with no
// lock; the debug lines go through the compilers' debug sink (wml_debug.h),
// whose log takes its own lock. Nothing allocated here outlives a call; the
// caller owns the source and the output buffer.
#pragma once
#include <cstddef>
#include <cstdint>

// Compiles the source into out. The source is source_length bytes and its
// text ends at the first NUL or at source_length; one that begins with FF FE
// is UTF-16 little-endian with a byte-order mark and is compiled as UTF-8.
// utf8 is non-zero when the device accepts UTF-8 strings (else the strings
// are ISO-8859-1, character set 4); level is the device's encoding level,
// which the compiler does not use. The compiler's own messages are dropped;
// the debug log gets "Debug:  wmlsCompile pre-process" and "...post-process"
// and, on failure, "wmlsCompile failed: <reason>". Returns the byte-code
// length, also stored in *out_length when out_length is not null; 0 when the
// source does not compile or the byte code would not fit in out_capacity
// bytes (nothing is then written to out).
uint32_t wmlsCompile(const char* source, size_t source_length, uint8_t* out, size_t out_capacity,
                     uint32_t* out_length, uint8_t level, int utf8) noexcept;

// The compiler's output callback in the gateway: drops every message.
void wmlsNoOutput(const char* data, size_t len, void* context);

// Test seam: a function run inside wmlsCompile's guard, right before the
// compilation (a test makes it throw); null removes it.
void wmlsSetCompileHookForTest(void (*hook)());

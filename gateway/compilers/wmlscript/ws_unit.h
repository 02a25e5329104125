// Per-compilation state of the compiler object: what a compilation creates
// before parsing and releases on every path at its end. Compiling thread only.
#pragma once

struct ws_compiler;
struct ws_stream;

// Resets the compilation state (line 1, the input name, flags, counts) and
// creates the syntax-tree pool, the pragma and function tables and the
// byte-code object -> true, or false after reporting out of memory.
bool ws_unit_begin(ws_compiler* compiler, const char* input_name, ws_stream* input);
// Releases everything a compilation built; the compiler object stays valid.
void ws_unit_release(ws_compiler* compiler);

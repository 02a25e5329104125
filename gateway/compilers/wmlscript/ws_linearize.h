// Linearisation: walks one function's syntax tree and appends symbolic
// instructions to the compiler's current list, resolving variables to
// indexes, calls to function indexes, library ids or external units, and
// literals to constants. It finds the semantic errors of a script. Every walk
// keeps its own explicit stack, so no tree depth costs machine stack.
// Compiling thread only; no lock.
#pragma once
#include <cstdint>

struct ws_compiler;
struct ws_expr;
struct ws_stmt;

// A variable of the current function.
struct ws_var_entry {
  unsigned line;
  uint8_t vindex;
};

// A function holds at most this many variables (parameters included).
inline constexpr unsigned kWsMaxVariables = 256;

// Declares a variable of the current function -> its entry, or null after a
// compile error (redeclaration, too many variables) or out of memory.
ws_var_entry* ws_var_declare(ws_compiler* c, unsigned line, const char* name);
ws_var_entry* ws_var_find(ws_compiler* c, const char* name);  // or null

void ws_stmt_linearize(ws_compiler* c, ws_stmt* stmt);
void ws_expr_linearize(ws_compiler* c, ws_expr* expr);

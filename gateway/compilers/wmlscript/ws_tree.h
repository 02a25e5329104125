// The syntax tree that the parser builds for every function, the function and
// pragma records, and the actions the grammar's reductions call. Nodes, lists
// and copied names live in the compiler's syntax-tree pool; function records
// and table values are heap blocks freed by the driver. A constructor that
// finds no memory reports it and gives null; every consumer accepts null
// children (the compilation then ends with result 1 before they are used).
// Compiling thread only; no lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gateway/compilers/wmlscript/ws.h"

struct ws_compiler;

struct ws_list_item {
  ws_list_item* next;
  void* data;
};

struct ws_list {
  unsigned first_line;
  unsigned last_line;
  size_t num_items;
  ws_list_item* head;
  ws_list_item* tail;
};

enum ws_expr_type {
  WS_EXPR_COMMA,
  WS_EXPR_ASSIGN,
  WS_EXPR_CONDITIONAL,
  WS_EXPR_LOGICAL,
  WS_EXPR_BINARY,
  WS_EXPR_UNARY,
  WS_EXPR_PREFIX,   // ++x, --x
  WS_EXPR_POSTFIX,  // x++, x--
  WS_EXPR_CALL,
  WS_EXPR_SYMBOL,
  WS_EXPR_CONST_INVALID,
  WS_EXPR_CONST_TRUE,
  WS_EXPR_CONST_FALSE,
  WS_EXPR_CONST_INTEGER,
  WS_EXPR_CONST_FLOAT,
  WS_EXPR_CONST_STRING,
};

enum ws_call_type { WS_CALL_LOCAL, WS_CALL_EXTERN, WS_CALL_LIBRARY };

struct ws_expr {
  int type;
  unsigned line;
  // comma: left, right; assignment: value in left; conditional: condition,
  // then (right), else (third); logical, binary: left, right; unary: left.
  ws_expr* left;
  ws_expr* right;
  ws_expr* third;
  // assignment, prefix, postfix, symbol: the variable; call: the function.
  const char* name;
  const char* base;  // call: unit or library name (null for a local call)
  // assignment: the operator token ('=' or a compound one); logical, binary,
  // unary: the instruction; prefix, postfix: '+' (increment) or '-'; call: its
  // ws_call_type.
  int op;
  ws_list* arguments;  // call: the argument expressions
  int sign;            // integer: +1 or -1
  uint32_t integer;    // integer: the magnitude
  double fval;
  size_t string_len;
  const unsigned char* string;  // UTF-8 bytes (pool copy, NUL after them)
};

enum ws_stmt_type {
  WS_STMT_BLOCK,
  WS_STMT_VARIABLE,
  WS_STMT_EMPTY,
  WS_STMT_EXPR,
  WS_STMT_IF,
  WS_STMT_FOR,
  WS_STMT_WHILE,
  WS_STMT_CONTINUE,
  WS_STMT_BREAK,
  WS_STMT_RETURN,
};

struct ws_stmt {
  int type;
  unsigned first_line;
  unsigned last_line;
  ws_list* list;      // block: statements; variable, for: declarations (or null)
  ws_expr* expr;      // expression, return (or null), if, while, for: the condition
  ws_expr* init;      // for: initial expression
  ws_expr* incr;      // for: increment
  ws_stmt* s1;        // if: then; for, while: body
  ws_stmt* s2;        // if: else (or null)
};

struct ws_var_decl {
  const char* name;
  ws_expr* expr;  // initialiser or null
};

struct ws_formal_parm {
  unsigned line;
  const char* name;
};

struct ws_meta_body {
  ws_utf8_string* property_name;
  ws_utf8_string* content;
  ws_utf8_string* scheme;  // null when absent
};

// A declared function, in declaration order.
struct ws_func_entry {
  uint8_t findex;
  bool externp;
  char* name;  // heap copy
  unsigned line;
  ws_list* params;
  ws_list* block;
  unsigned usage_count;
};

// The function table's value for a name, created by its first mention.
struct ws_func_ref {
  bool defined;
  uint8_t findex;
  unsigned usage_count;
};

// The pragma table's value for a use-url pragma.
struct ws_url_pragma {
  unsigned line;
  uint16_t index;  // the URL's string constant
};

// Lists.
ws_list* ws_list_new(ws_compiler* compiler);
void ws_list_append(ws_compiler* compiler, ws_list* list, void* data);  // null list ignored

// Expression nodes (identifier and string arguments are lexer blocks, released
// once the node has its copy).
ws_expr* ws_expr_comma(ws_compiler* c, unsigned line, ws_expr* left, ws_expr* right);
ws_expr* ws_expr_assign(ws_compiler* c, unsigned line, char* name, int op, ws_expr* value);
ws_expr* ws_expr_conditional(ws_compiler* c, unsigned line, ws_expr* cond, ws_expr* then_expr, ws_expr* else_expr);
ws_expr* ws_expr_logical(ws_compiler* c, unsigned line, int instruction, ws_expr* left, ws_expr* right);
ws_expr* ws_expr_binary(ws_compiler* c, unsigned line, int instruction, ws_expr* left, ws_expr* right);
ws_expr* ws_expr_unary(ws_compiler* c, unsigned line, int instruction, ws_expr* operand);
ws_expr* ws_expr_unary_plus(ws_compiler* c, unsigned line, ws_expr* operand);   // x - 0
ws_expr* ws_expr_unary_minus(ws_compiler* c, unsigned line, ws_expr* operand);  // folds literals
ws_expr* ws_expr_prefix(ws_compiler* c, unsigned line, int op, char* name);
ws_expr* ws_expr_postfix(ws_compiler* c, unsigned line, int op, char* name);
ws_expr* ws_expr_call(ws_compiler* c, unsigned line, int call_type, char* base, char* name, ws_list* arguments);
ws_expr* ws_expr_symbol(ws_compiler* c, unsigned line, char* name);
ws_expr* ws_expr_const(ws_compiler* c, unsigned line, int type);  // invalid, true, false
ws_expr* ws_expr_integer(ws_compiler* c, unsigned line, uint32_t magnitude);
ws_expr* ws_expr_float(ws_compiler* c, unsigned line, double value);
ws_expr* ws_expr_string(ws_compiler* c, unsigned line, ws_utf8_string* string);

// Statement nodes.
ws_stmt* ws_stmt_new(ws_compiler* c, int type, unsigned first_line, unsigned last_line);
ws_formal_parm* ws_formal_parameter(ws_compiler* c, unsigned line, char* name);
ws_var_decl* ws_variable_declaration(ws_compiler* c, char* name, ws_expr* initialiser);

// Pragmas.
void ws_pragma_use(ws_compiler* c, unsigned line, char* name, ws_utf8_string* url);
void ws_pragma_access(ws_compiler* c, unsigned line, ws_utf8_string* domain, ws_utf8_string* path);
ws_meta_body* ws_pragma_meta_body(ws_compiler* c, ws_utf8_string* name, ws_utf8_string* content,
                                  ws_utf8_string* scheme);
void ws_pragma_meta_name(ws_compiler* c, ws_meta_body* body);
void ws_pragma_meta_http_equiv(ws_compiler* c, ws_meta_body* body);
void ws_pragma_user_agent(ws_compiler* c, unsigned line, ws_meta_body* body);

// Functions.
void ws_function_add(ws_compiler* c, bool externp, char* name, unsigned line, ws_list* params, ws_list* block);
ws_func_ref* ws_function_ref(ws_compiler* c, const char* name);  // fetched or created; null on no memory
void ws_function_records_free(ws_compiler* c);  // the records with their names, and the array

// Parses the whole input stream of the compiler; failures set error flags.
void ws_parse(ws_compiler* compiler);

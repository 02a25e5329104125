// The WMLScript lexer: cuts the compiler's input stream into tokens, skipping
// white space and comments and counting lines. Runs on the compiling thread
// for the parser, one token per call; state lives in the compiler object.
#pragma once
#include <cstddef>
#include <cstdint>

#include "gateway/compilers/wmlscript/ws.h"

struct ws_compiler;

// Token kinds. One-character operators and punctuation are their own character
// codes; the others start at 258 (the grammar declares the same numbers).
enum ws_token {
  WS_TOK_INVALID = 258,
  WS_TOK_TRUE,
  WS_TOK_FALSE,
  WS_TOK_INTEGER,
  WS_TOK_FLOAT,
  WS_TOK_STRING,
  WS_TOK_IDENTIFIER,
  // Keywords of the grammar.
  WS_TOK_ACCESS,
  WS_TOK_AGENT,
  WS_TOK_BREAK,
  WS_TOK_CONTINUE,
  WS_TOK_IDIV,  // div
  WS_TOK_IDIVA, // div=
  WS_TOK_DOMAIN,
  WS_TOK_ELSE,
  WS_TOK_EQUIV,
  WS_TOK_EXTERN,
  WS_TOK_FOR,
  WS_TOK_FUNCTION,
  WS_TOK_HTTP,
  WS_TOK_IF,
  WS_TOK_ISVALID,
  WS_TOK_META,
  WS_TOK_NAME,
  WS_TOK_PATH,
  WS_TOK_RETURN,
  WS_TOK_TYPEOF,
  WS_TOK_URL,
  WS_TOK_USE,
  WS_TOK_USER,
  WS_TOK_VAR,
  WS_TOK_WHILE,
  // Reserved words that no production accepts.
  WS_TOK_CASE,
  WS_TOK_CATCH,
  WS_TOK_CLASS,
  WS_TOK_CONST,
  WS_TOK_DEBUGGER,
  WS_TOK_DEFAULT,
  WS_TOK_DELETE,
  WS_TOK_DO,
  WS_TOK_ENUM,
  WS_TOK_EXPORT,
  WS_TOK_EXTENDS,
  WS_TOK_FINALLY,
  WS_TOK_HEADER,
  WS_TOK_IMPORT,
  WS_TOK_IN,
  WS_TOK_LIB,
  WS_TOK_NEW,
  WS_TOK_NULL,
  WS_TOK_PRIVATE,
  WS_TOK_PUBLIC,
  WS_TOK_SIZEOF,
  WS_TOK_STRUCT,
  WS_TOK_SUPER,
  WS_TOK_SWITCH,
  WS_TOK_THIS,
  WS_TOK_THROW,
  WS_TOK_TRY,
  WS_TOK_VOID,
  WS_TOK_WITH,
  // Multi-character operators.
  WS_TOK_EQ,         // ==
  WS_TOK_NE,         // !=
  WS_TOK_LE,         // <=
  WS_TOK_GE,         // >=
  WS_TOK_AND,        // &&
  WS_TOK_OR,         // ||
  WS_TOK_PLUSPLUS,   // ++
  WS_TOK_MINUSMINUS, // --
  WS_TOK_LSHIFT,     // <<
  WS_TOK_RSSHIFT,    // >>
  WS_TOK_RSZSHIFT,   // >>>
  WS_TOK_ADDA,       // +=
  WS_TOK_SUBA,       // -=
  WS_TOK_MULA,       // *=
  WS_TOK_DIVA,       // /=
  WS_TOK_REMA,       // %=
  WS_TOK_ANDA,       // &=
  WS_TOK_ORA,        // |=
  WS_TOK_XORA,       // ^=
  WS_TOK_LSHIFTA,    // <<=
  WS_TOK_RSSHIFTA,   // >>=
  WS_TOK_RSZSHIFTA,  // >>>=
};

// Semantic value of a token: the field of its kind is set.
struct ws_token_value {
  uint32_t integer;         // integer literal: the magnitude
  double fval;              // float literal
  ws_utf8_string* string;   // string literal, recorded in the lexer block registry
  char* identifier;         // identifier, recorded in the lexer block registry
};

// Next token -> its kind, or -1 at the end of input and after a lexical error
// that stops the scan. *line gets the line on which the token begins.
int ws_next_token(ws_token_value* value, unsigned* line, ws_compiler* compiler);

// Keyword kind of the word (len bytes), or 0 when it is not a keyword.
int ws_keyword_find(const char* word, size_t len);

// Lexer block registry: blocks handed to the parser that nothing consumed yet.
int ws_lexer_keep_block(ws_compiler* compiler, void* block);       // 1, or 0 when memory runs out
int ws_lexer_keep_string(ws_compiler* compiler, ws_utf8_string* string);  // object, then data
void ws_lexer_free_block(ws_compiler* compiler, void* block);      // unknown block is fatal
void ws_lexer_free_string(ws_compiler* compiler, ws_utf8_string* string);
void ws_lexer_free_all(ws_compiler* compiler);                     // every block and the array

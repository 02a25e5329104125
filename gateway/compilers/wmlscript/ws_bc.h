// The byte-code object of one compilation unit: constant pool, pragma pool,
// function names and the functions' code, and their encoding in the WMLScript
// binary format, version 1.1. The parser adds pragmas, linearisation interns
// constants, the driver adds each assembled function and encodes the result.
// Belongs to one compilation; no lock.
#pragma once
#include <cstddef>
#include <cstdint>

enum ws_bc_constant_type {
  WS_BC_CONST_INT,
  WS_BC_CONST_FLOAT32,
  WS_BC_CONST_FLOAT32_NAN,
  WS_BC_CONST_FLOAT32_POSITIVE_INF,
  WS_BC_CONST_FLOAT32_NEGATIVE_INF,
  WS_BC_CONST_UTF8_STRING,
  WS_BC_CONST_EMPTY_STRING,
};

struct ws_bc_constant {
  int type;
  int32_t i;
  double f;
  size_t len;           // string: byte length
  unsigned char* data;  // string: own copy of the UTF-8 bytes
};

enum ws_bc_pragma_type {
  WS_BC_PRAGMA_ACCESS_DOMAIN = 0,
  WS_BC_PRAGMA_ACCESS_PATH = 1,
  WS_BC_PRAGMA_UA_PROPERTY = 2,
  WS_BC_PRAGMA_UA_PROPERTY_AND_SCHEME = 3,
};

struct ws_bc_pragma {
  int type;
  uint16_t index[3];
};

struct ws_bc_function_name {
  uint8_t index;
  char* name;
};

struct ws_bc_function {
  uint8_t num_arguments;
  uint8_t num_locals;
  uint32_t code_size;
  unsigned char* code;
};

// Fields hold at most this many constants and pragmas (16-bit counts) and
// functions and function names (one byte).
inline constexpr size_t kWsBcMaxConstants = 65535;
inline constexpr size_t kWsBcMaxPragmas = 65535;
inline constexpr size_t kWsBcMaxFunctions = 255;
inline constexpr size_t kWsBcMaxFunctionNameLength = 255;

// Result of the adding operations besides 1 (done) and 0 (out of memory): the
// pool is full.
inline constexpr int WS_BC_FULL = -1;

struct ws_bc {
  uint16_t string_encoding;  // 4 (ISO-8859-1) or 106 (UTF-8)
  uint16_t num_constants;
  ws_bc_constant* constants;
  size_t constants_capacity;
  uint32_t* constant_index;  // open-addressing index of the constants (index + 1, 0 free)
  size_t constant_index_size;
  uint16_t num_pragmas;
  ws_bc_pragma* pragmas;
  size_t pragmas_capacity;
  uint8_t num_function_names;
  ws_bc_function_name* function_names;
  uint8_t num_functions;
  ws_bc_function* functions;
};

ws_bc* ws_bc_new(uint16_t string_encoding);  // empty object, or null
void ws_bc_free(ws_bc* bc);                   // everything it holds; null is ignored

// Interning: the index of an equal constant of the same kind, else a new one
// appended -> 1, 0 when memory runs out, WS_BC_FULL when the pool is full.
int ws_bc_intern_integer(ws_bc* bc, uint16_t* index, int32_t value);
int ws_bc_intern_float(ws_bc* bc, uint16_t* index, double value);
int ws_bc_intern_string(ws_bc* bc, uint16_t* index, const unsigned char* data, size_t len);

// Pragmas: intern the strings in argument order and append one entry -> 1, 0
// when memory runs out, WS_BC_FULL when a pool is full.
int ws_bc_access_domain(ws_bc* bc, const unsigned char* domain, size_t len);
int ws_bc_access_path(ws_bc* bc, const unsigned char* path, size_t len);
int ws_bc_ua_property(ws_bc* bc, const unsigned char* name, size_t name_len, const unsigned char* value,
                      size_t value_len);
int ws_bc_ua_property_scheme(ws_bc* bc, const unsigned char* name, size_t name_len, const unsigned char* value,
                             size_t value_len, const unsigned char* scheme, size_t scheme_len);

// Appends a function with a copy of its code (and a name entry when name is not
// null); *index gets its index -> 1, 0 when memory runs out, WS_BC_FULL when
// 255 functions are there.
int ws_bc_append_function(ws_bc* bc, uint8_t* index, const char* name, uint8_t num_arguments,
                          uint8_t num_locals, uint32_t code_size, const unsigned char* code);

// Encodes the object -> 1 with *data and *len, or 0 with null and 0. The data
// is released with ws_bytecode_release.
int ws_bc_encode(ws_bc* bc, unsigned char** data, size_t* len);
void ws_bytecode_release(unsigned char* data);

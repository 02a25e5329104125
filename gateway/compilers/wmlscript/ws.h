// Public interface of the WMLScript compiler: turns the text of one WMLScript
// compilation unit into WMLScript byte code (format version 1.1). The library
// keeps all state in its compiler object and reads only constant tables, so
// separate compiler objects compile in parallel on separate threads without
// locks; one object compiles one unit at a time. It allocates only through its
// own layer over the C runtime heap, writes messages only through the output
// callbacks given at creation, and never ends the process.
#pragma once
#include <cstddef>
#include <cstdint>

// A string of the compiler: UTF-8 bytes (not NUL-terminated) and the number of
// characters they hold.
struct ws_utf8_string {
  size_t len;
  unsigned char* data;
  size_t num_chars;
};

// Receives one piece of a message (a prefix, a formatted piece, the line end);
// a message is never guaranteed to arrive as one line.
typedef void (*ws_output_fn)(const char* data, size_t len, void* context);

// Receives a meta pragma: property name, content and scheme (null when absent).
// The strings belong to the compiler and live only during the call.
typedef void (*ws_pragma_fn)(const ws_utf8_string* property_name, const ws_utf8_string* content,
                             const ws_utf8_string* scheme, void* context);

// Flags of ws_compiler_params; no other bit has a meaning.
inline constexpr uint32_t WS_FLAG_STRINGS_ISO_8859_1 = 0x1;   // string constants in character set 4
inline constexpr uint32_t WS_FLAG_NO_FUNCTION_SORTING = 0x8;
inline constexpr uint32_t WS_FLAG_NO_OPT_PEEPHOLE = 0x10;      // value and return rewrites
inline constexpr uint32_t WS_FLAG_NO_OPT_JUMPS_TO_JUMPS = 0x20;
inline constexpr uint32_t WS_FLAG_NO_OPT_JUMPS_TO_NEXT = 0x40;
inline constexpr uint32_t WS_FLAG_NO_OPT_DEAD_CODE = 0x80;
inline constexpr uint32_t WS_FLAG_NO_OPT_TOBOOL = 0x100;       // tobool removal
inline constexpr uint32_t WS_FLAG_VERBOSE = 0x400;              // "wsc: " progress messages
inline constexpr uint32_t WS_FLAG_PRINT_SYMBOLIC_ASSEMBLER = 0x800;
inline constexpr uint32_t WS_FLAG_PRINT_ASSEMBLER = 0x1000;

// The parameter record of ws_compiler_create.
struct ws_compiler_params {
  uint32_t flags;
  ws_output_fn stdout_cb;
  void* stdout_cb_context;
  ws_output_fn stderr_cb;
  void* stderr_cb_context;
  ws_pragma_fn meta_name_cb;
  void* meta_name_cb_context;
  ws_pragma_fn meta_http_equiv_cb;
  void* meta_http_equiv_cb_context;
};

enum ws_result {
  WS_OK = 0,
  WS_ERROR_OUT_OF_MEMORY = 1,
  WS_ERROR_SYNTAX = 2,
  WS_ERROR_INVALID = 3,  // "compile error"
  WS_ERROR_IO = 4,       // never from a memory buffer
  WS_ERROR = 5,          // an internal inconsistency of the compiler
};

struct ws_compiler;

// Creates a compiler from params (copied; null: all defaults) -> compiler, or
// null when memory runs out. A missing output callback writes to the process's
// standard output or standard error; missing pragma callbacks stay null.
ws_compiler* ws_compiler_create(const ws_compiler_params* params) noexcept;

// Frees the compiler; null is ignored.
void ws_compiler_destroy(ws_compiler* compiler) noexcept;

// Compiles len bytes of data (each byte one ISO-8859-1 character; input_name
// names the source in messages) -> result code. On WS_OK *output and
// *output_len hold the byte code, which the caller releases with
// ws_bytecode_free; when encoding itself fails they are set to null and 0; on
// any other result they are left untouched.
ws_result ws_compile_buffer(ws_compiler* compiler, const char* input_name, const unsigned char* data,
                            size_t len, unsigned char** output, size_t* output_len) noexcept;

// Releases byte code returned by ws_compile_buffer (and nothing else); null is ignored.
void ws_bytecode_free(unsigned char* byte_code) noexcept;

// Constant text of a result code ("unknown result code" for any other value).
const char* ws_result_text(int result) noexcept;

// Output callback that writes the bytes to the C stdio stream given as context.
void ws_stdout_writer(const char* data, size_t len, void* context);

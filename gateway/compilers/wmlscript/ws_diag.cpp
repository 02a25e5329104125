// Messages of the WMLScript compiler (see ws_diag.h). Runs on the compiling
// thread; writes only through the callbacks of the compiler object it is given,
// except for internal inconsistencies, which also go to the process's standard
// error. No lock, no state outside the compiler object.
#include "gateway/compilers/wmlscript/ws_diag.h"

#include <cstdio>
#include <cstring>

#include "gateway/compilers/wmlscript/ws_compiler_state.h"

#if defined(WS_MESSAGE_LINE_END_LF) && WS_MESSAGE_LINE_END_LF
// Chosen at build time by WS_MESSAGE_LINE_END_LF; the verbose, out-of-memory, syntax-error and
// error reports all end their message with this text through ws_write_text.
extern const char kWsLineEnd[] = "\n";
#else
extern const char kWsLineEnd[] = "\r\n";
#endif

namespace {

// Passes the address of its own parameter with length 1, so each padding character costs one
// callback call.
void WriteChar(ws_output_fn cb, void* context, char c) { cb(&c, 1, context); }

// Pads only while the text is shorter than width, and longer text is written whole, never cut; a
// left-aligned field is always filled with spaces, so "%-05u" of 7 gives "7    ".
void WritePadded(ws_output_fn cb, void* context, const char* text, size_t len, bool left,
                 char pad, unsigned width) {
  if (!left)
    for (size_t i = len; i < width; ++i) WriteChar(cb, context, pad);
  if (len) cb(text, len, context);
  if (left)
    for (size_t i = len; i < width; ++i) WriteChar(cb, context, ' ');
}

// Unsigned number in base 10 or 16, written backwards into a 32-byte scratch.
size_t FormatUnsigned(unsigned long value, unsigned base, char* end) {
  // The do-while writes at least one digit, so 0 gives "0"; 255 in base 16 writes 'f' twice
  // backwards and returns 2, and the caller reads the digits at end - n.
  size_t n = 0;
  do {
    *--end = "0123456789abcdef"[value % base];
    value /= base;
    ++n;
  } while (value);
  return n;
}

void ReportPrefix(ws_compiler* compiler, unsigned line) {
  ws_write_format(compiler->params.stderr_cb, compiler->params.stderr_cb_context, "%s:%u: ",
                  compiler->input_name ? compiler->input_name : "", line ? line : compiler->linenum);
}

}  // namespace

// Each literal run goes out in one callback call. Flags are recognised only in the order '-' then
// '0', and width digits are read only while width is under 1000, so a fifth digit or "%0-5d"
// reaches the switch as the conversion and is fatal.
void ws_vfprintf(ws_output_fn cb, void* context, const char* format, va_list ap) {
  const char* p = format;
  while (*p) {
    const char* run = p;
    while (*p && *p != '%') ++p;
    if (p > run) cb(run, static_cast<size_t>(p - run), context);
    if (*p == 0) break;
    ++p;  // the '%'
    // A '%' at the very end of format leaves p on the terminator, which also falls to the fatal
    // default.
    if (*p == '%') {
      WriteChar(cb, context, '%');
      ++p;
      continue;
    }
    bool left = false;
    char pad = ' ';
    if (*p == '-') {
      left = true;
      ++p;
    }
    if (*p == '0') {
      pad = '0';
      ++p;
    }
    unsigned width = 0;
    while (*p >= '0' && *p <= '9' && width < 1000) width = width * 10 + static_cast<unsigned>(*p++ - '0');
    // 32 bytes hold any unsigned long in base 10 (20 digits) or base 16 (16 digits) plus a sign.
    char scratch[32];
    char* end = scratch + sizeof scratch;
    switch (*p) {
      case 'c': {
        const char c = static_cast<char>(va_arg(ap, int));
        WritePadded(cb, context, &c, 1, left, pad, width);
        break;
      }
      case 'd': {
        const int value = va_arg(ap, int);
        // The negation is done in unsigned arithmetic so INT_MIN works: -2147483648 becomes the
        // magnitude 2147483648 without overflowing int.
        const unsigned long magnitude =
            value < 0 ? 0ul - static_cast<unsigned long>(static_cast<long>(value)) : static_cast<unsigned long>(value);
        size_t n = FormatUnsigned(magnitude, 10, end);
        if (value < 0) {
          *(end - n - 1) = '-';
          ++n;
        }
        // Zero padding is written before the sign, so "%05d" of -42 gives "00-42".
        WritePadded(cb, context, end - n, n, left, pad, width);
        break;
      }
      case 'u':
      case 'x': {
        // %x takes an unsigned int, not a long, and writes lowercase digits.
        const unsigned value = va_arg(ap, unsigned);
        const size_t n = FormatUnsigned(value, *p == 'u' ? 10 : 16, end);
        WritePadded(cb, context, end - n, n, left, pad, width);
        break;
      }
      case 's': {
        const char* text = va_arg(ap, const char*);
        if (text == nullptr) text = "(null)";
        WritePadded(cb, context, text, std::strlen(text), left, pad, width);
        break;
      }
      default:
        // ws_fatal_error throws, so nothing of format after the bad conversion is written.
        ws_fatal_error("ws_vfprintf(): format %%%c not implemented", *p);
    }
    // Steps past the conversion character.
    ++p;
  }
}

void ws_write_format(ws_output_fn cb, void* context, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ws_vfprintf(cb, context, format, ap);
  va_end(ap);
}

void ws_write_text(ws_output_fn cb, void* context, const char* text) { cb(text, std::strlen(text), context); }

// context must be a FILE*; the count fwrite returns is not checked.
void ws_stdout_writer(const char* data, size_t len, void* context) {
  std::fwrite(data, 1, len, static_cast<FILE*>(context));
}

void ws_report_verbose(ws_compiler* compiler, const char* format, ...) {
  // With the flag clear nothing is written, not even the prefix.
  if ((compiler->params.flags & WS_FLAG_VERBOSE) == 0) return;
  ws_output_fn cb = compiler->params.stdout_cb;
  void* context = compiler->params.stdout_cb_context;
  ws_write_text(cb, context, "wsc: ");
  va_list ap;
  va_start(ap, format);
  ws_vfprintf(cb, context, format, ap);
  va_end(ap);
  ws_write_text(cb, context, kWsLineEnd);
}

void ws_report_out_of_memory(ws_compiler* compiler) {
  // The flag is set before writing, so any later call returns at once.
  if (compiler->errors & WS_ERROR_B_MEMORY) return;
  compiler->errors |= WS_ERROR_B_MEMORY;
  ws_output_fn cb = compiler->params.stderr_cb;
  void* context = compiler->params.stderr_cb_context;
  ws_write_text(cb, context, "wsc: error: out of memory");
  ws_write_text(cb, context, kWsLineEnd);
}

void ws_report_syntax_error(ws_compiler* compiler, unsigned line) {
  if (compiler->errors & WS_ERROR_B_MEMORY) return;
  if (line == 0) line = compiler->linenum;
  if (line == compiler->last_syntax_error_line) return;
  compiler->last_syntax_error_line = line;
  compiler->errors |= WS_ERROR_B_SYNTAX;
  ReportPrefix(compiler, line);
  ws_write_text(compiler->params.stderr_cb, compiler->params.stderr_cb_context, "syntax error");
  ws_write_text(compiler->params.stderr_cb, compiler->params.stderr_cb_context, kWsLineEnd);
}

void ws_report_error(ws_compiler* compiler, unsigned line, const char* format, ...) {
  // Unlike syntax errors, these are written even after memory ran out; num_errors counts only
  // errors reported here.
  compiler->errors |= WS_ERROR_B_SEMANTIC;
  ReportPrefix(compiler, line);
  va_list ap;
  va_start(ap, format);
  ws_vfprintf(compiler->params.stderr_cb, compiler->params.stderr_cb_context, format, ap);
  va_end(ap);
  ws_write_text(compiler->params.stderr_cb, compiler->params.stderr_cb_context, kWsLineEnd);
  ++compiler->num_errors;
}

void ws_fatal_error(const char* format, ...) {
  char message[256];
  va_list ap;
  va_start(ap, format);
  // vsnprintf cuts the message to 255 characters; it goes straight to the process's stderr, never
  // through the compiler's callbacks.
  std::vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  std::fprintf(stderr, "wsc: fatal: %s\n", message);
  throw ws_fatal_exception{};
}

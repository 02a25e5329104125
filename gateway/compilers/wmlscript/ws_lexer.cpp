// The WMLScript lexer (see ws_lexer.h). Called by the parser on the compiling
// thread; reads the compiler's input stream one character at a time with one
// character of push-back, advances the compiler's line count and reports
// lexical errors as compile errors. Numbers are converted by own readers, so
// the result never depends on the process's locale.
#include "gateway/compilers/wmlscript/ws_lexer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "gateway/compilers/wmlscript/ws_compiler_state.h"
#include "gateway/compilers/wmlscript/ws_diag.h"
#include "gateway/compilers/wmlscript/ws_float32.h"
#include "gateway/compilers/wmlscript/ws_mem.h"
#include "gateway/compilers/wmlscript/ws_stream.h"
#include "gateway/compilers/wmlscript/ws_utf8.h"

namespace {

// The length is kept so a lookup never needs strlen on the table.
struct Keyword {
  const char* word;
  size_t len;
  int token;
};

// sizeof of a string literal counts the terminator, hence the minus one.
#define KW(w, t) {w, sizeof(w) - 1, t}
// Sorted by their bytes, searched by ws_keyword_find.
constexpr Keyword kKeywords[] = {
    KW("access", WS_TOK_ACCESS),     KW("agent", WS_TOK_AGENT),       KW("break", WS_TOK_BREAK),
    KW("case", WS_TOK_CASE),         KW("catch", WS_TOK_CATCH),       KW("class", WS_TOK_CLASS),
    KW("const", WS_TOK_CONST),       KW("continue", WS_TOK_CONTINUE), KW("debugger", WS_TOK_DEBUGGER),
    KW("default", WS_TOK_DEFAULT),   KW("delete", WS_TOK_DELETE),     KW("div", WS_TOK_IDIV),
    KW("do", WS_TOK_DO),             KW("domain", WS_TOK_DOMAIN),     KW("else", WS_TOK_ELSE),
    KW("enum", WS_TOK_ENUM),         KW("equiv", WS_TOK_EQUIV),       KW("export", WS_TOK_EXPORT),
    KW("extends", WS_TOK_EXTENDS),   KW("extern", WS_TOK_EXTERN),     KW("false", WS_TOK_FALSE),
    KW("finally", WS_TOK_FINALLY),   KW("for", WS_TOK_FOR),           KW("function", WS_TOK_FUNCTION),
    KW("header", WS_TOK_HEADER),     KW("http", WS_TOK_HTTP),         KW("if", WS_TOK_IF),
    KW("import", WS_TOK_IMPORT),     KW("in", WS_TOK_IN),             KW("invalid", WS_TOK_INVALID),
    KW("isvalid", WS_TOK_ISVALID),   KW("lib", WS_TOK_LIB),           KW("meta", WS_TOK_META),
    KW("name", WS_TOK_NAME),         KW("new", WS_TOK_NEW),           KW("null", WS_TOK_NULL),
    KW("path", WS_TOK_PATH),         KW("private", WS_TOK_PRIVATE),   KW("public", WS_TOK_PUBLIC),
    KW("return", WS_TOK_RETURN),     KW("sizeof", WS_TOK_SIZEOF),     KW("struct", WS_TOK_STRUCT),
    KW("super", WS_TOK_SUPER),       KW("switch", WS_TOK_SWITCH),     KW("this", WS_TOK_THIS),
    KW("throw", WS_TOK_THROW),       KW("true", WS_TOK_TRUE),         KW("try", WS_TOK_TRY),
    KW("typeof", WS_TOK_TYPEOF),     KW("url", WS_TOK_URL),           KW("use", WS_TOK_USE),
    KW("user", WS_TOK_USER),         KW("var", WS_TOK_VAR),           KW("void", WS_TOK_VOID),
    KW("while", WS_TOK_WHILE),       KW("with", WS_TOK_WITH),
};
#undef KW
// A keyword added without updating this count stops the build, which is the moment to check that
// the table is still in byte order.
static_assert(sizeof(kKeywords) / sizeof(kKeywords[0]) == 56);

// Compares over the shorter length; the shorter word first when equal.
int CompareWord(const char* a, size_t alen, const char* b, size_t blen) {
  // Same order as the table: "do" against "domain" matches over 2 bytes, then the shorter sorts
  // first, giving -1.
  const int c = std::memcmp(a, b, alen < blen ? alen : blen);
  if (c != 0) return c;
  return alen < blen ? -1 : (alen > blen ? 1 : 0);
}

bool IsDigit(uint32_t c) { return c >= '0' && c <= '9'; }
bool IsOctal(uint32_t c) { return c >= '0' && c <= '7'; }
bool IsHex(uint32_t c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsWordStart(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsWordChar(uint32_t c) { return IsWordStart(c) || IsDigit(c); }
// Only meaningful for a character that passed IsHex.
unsigned HexValue(uint32_t c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Text of a word or number being read; grows on the heap.
class Text {
 public:
  Text() = default;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text() { ws_free(data_); }
  // A terminator is kept after the last character, and len_ + 1 >= capacity_ keeps room for it;
  // capacity starts at 64 and doubles. Callers add only ASCII characters, so the narrowing to char
  // keeps them.
  bool Add(uint32_t c) {
    if (len_ + 1 >= capacity_) {
      const size_t capacity = capacity_ ? capacity_ * 2 : 64;
      auto* data = static_cast<char*>(ws_realloc(data_, capacity));
      if (data == nullptr) return false;
      data_ = data;
      capacity_ = capacity;
    }
    data_[len_++] = static_cast<char>(c);
    data_[len_] = 0;
    return true;
  }
  // Gives "" before the first Add, so callers always get a terminated string.
  const char* data() const { return data_ ? data_ : ""; }
  size_t len() const { return len_; }

 private:
  char* data_ = nullptr;
  size_t len_ = 0;
  size_t capacity_ = 0;
};

class Lexer {
 public:
  // One object per token; only the stream and compiler->linenum carry over between tokens.
  Lexer(ws_compiler* compiler, ws_token_value* value, unsigned* line)
      : c_(compiler), value_(value), line_(line) {}
  int Next();

 private:
  // False at the end of the input.
  bool Read(uint32_t* ch) { return ws_stream_read_char(c_->input, ch) != 0; }
  void Unread(uint32_t ch) { ws_stream_unread_char(c_->input, ch); }
  // Reads one character and returns yes when it is want; otherwise pushes it back.
  bool Follows(uint32_t want) {
    uint32_t ch;
    if (!Read(&ch)) return false;
    if (ch == want) return true;
    Unread(ch);
    return false;
  }
  // -1 is also what the caller gets at end of input and after a lexical error.
  int OutOfMemory() {
    ws_report_out_of_memory(c_);
    return -1;
  }
  bool SkipLineComment();
  bool SkipBlockComment();
  int Word(uint32_t first);
  int Number(uint32_t first);
  int Float(Text& text, bool fraction);
  int Exponent(Text& text);
  int StringLiteral(uint32_t quote);
  int IntegerValue(const char* digits, unsigned base);

  ws_compiler* c_;
  ws_token_value* value_;
  unsigned* line_;
};

// Stores the current line for every character read, so after skipped blank lines and comments
// *line holds the line of the token's first character.
int Lexer::Next() {
  uint32_t ch;
  while (Read(&ch)) {
    *line_ = c_->linenum;
    switch (ch) {
      // Tab, vertical tab, form feed and space.
      case 9:
      case 11:
      case 12:
      case 32:
        continue;
      case 10:
        c_->linenum++;
        continue;
      // A carriage return followed by a line feed counts as one line.
      case 13:
        c_->linenum++;
        Follows(10);
        continue;
      case '!':
        // The unary plus makes both branches of the conditional int, the type of the character
        // token.
        return Follows('=') ? +WS_TOK_NE : '!';
      case '%':
        return Follows('=') ? +WS_TOK_REMA : '%';
      case '&':
        if (Follows('&')) return WS_TOK_AND;
        return Follows('=') ? +WS_TOK_ANDA : '&';
      case '*':
        return Follows('=') ? +WS_TOK_MULA : '*';
      case '+':
        if (Follows('+')) return WS_TOK_PLUSPLUS;
        return Follows('=') ? +WS_TOK_ADDA : '+';
      case '-':
        if (Follows('-')) return WS_TOK_MINUSMINUS;
        return Follows('=') ? +WS_TOK_SUBA : '-';
      // ".5" starts a float; a '.' not followed by a digit gives its character back to the stream
      // and is the '.' token.
      case '.': {
        uint32_t next;
        if (Read(&next)) {
          if (IsDigit(next)) {
            Text text;
            if (!text.Add('.') || !text.Add(next)) return OutOfMemory();
            return Float(text, true);
          }
          Unread(next);
        }
        return '.';
      }
      case '/': {
        uint32_t next;
        if (!Read(&next)) return '/';
        if (next == '/') {
          SkipLineComment();
          continue;
        }
        if (next == '*') {
          // An unterminated block comment is a compile error and ends the token stream with -1.
          if (!SkipBlockComment()) {
            ws_report_error(c_, 0, "EOF in comment");
            return -1;
          }
          continue;
        }
        if (next == '=') return WS_TOK_DIVA;
        Unread(next);
        return '/';
      }
      case '<':
        // Longest match first: "<<=" gives WS_TOK_LSHIFTA, "<<" WS_TOK_LSHIFT, "<=" WS_TOK_LE.
        if (Follows('<')) return Follows('=') ? WS_TOK_LSHIFTA : WS_TOK_LSHIFT;
        return Follows('=') ? +WS_TOK_LE : '<';
      case '=':
        return Follows('=') ? +WS_TOK_EQ : '=';
      case '>':
        if (Follows('>')) {
          // ">>>=" and ">>>" are the zero-fill shifts, ">>=" and ">>" the signed ones.
          if (Follows('>')) return Follows('=') ? WS_TOK_RSZSHIFTA : WS_TOK_RSZSHIFT;
          return Follows('=') ? WS_TOK_RSSHIFTA : WS_TOK_RSSHIFT;
        }
        return Follows('=') ? +WS_TOK_GE : '>';
      case '^':
        return Follows('=') ? +WS_TOK_XORA : '^';
      case '|':
        if (Follows('|')) return WS_TOK_OR;
        return Follows('=') ? +WS_TOK_ORA : '|';
      case '#':
      case '(':
      case ')':
      case ',':
      case ':':
      case ';':
      case '?':
      case '{':
      case '}':
      case '~':
        // Single-character tokens are their own character code.
        return static_cast<int>(ch);
      case '"':
      case '\'':
        return StringLiteral(ch);
      default:
        if (IsWordStart(ch)) return Word(ch);
        if (IsDigit(ch)) return Number(ch);
        // Any other character, including any code above ASCII, is reported with its code and ends
        // the stream with -1.
        ws_report_error(c_, 0, "garbage found from the input stream: character=0x%x", static_cast<unsigned>(ch));
        return -1;
    }
  }
  return -1;
}

// Always true: end of input inside a line comment is not an error.
bool Lexer::SkipLineComment() {
  uint32_t ch;
  while (Read(&ch)) {
    if (ch == 10) {
      c_->linenum++;
      return true;
    }
    if (ch == 13) {
      c_->linenum++;
      Follows(10);
      return true;
    }
  }
  return true;
}

bool Lexer::SkipBlockComment() {
  uint32_t ch;
  bool star = false;
  while (Read(&ch)) {
    if (star && ch == '/') return true;
    star = ch == '*';
    if (ch == 10) {
      c_->linenum++;
    } else if (ch == 13) {
      c_->linenum++;
      Follows(10);
    }
  }
  return false;
}

int Lexer::Word(uint32_t first) {
  Text text;
  if (!text.Add(first)) return OutOfMemory();
  uint32_t ch;
  while (Read(&ch)) {
    if (!IsWordChar(ch)) {
      Unread(ch);
      break;
    }
    if (!text.Add(ch)) return OutOfMemory();
  }
  const int keyword = ws_keyword_find(text.data(), text.len());
  // "div" is the only keyword with an assignment form, so "div=" gives WS_TOK_IDIVA.
  if (keyword == WS_TOK_IDIV) return Follows('=') ? WS_TOK_IDIVA : WS_TOK_IDIV;
  if (keyword) return keyword;
  // The copy is recorded with the compiler through ws_lexer_keep_block; if recording fails it is
  // freed here instead.
  char* identifier = static_cast<char*>(ws_memdup(text.data(), text.len()));
  if (identifier == nullptr) return OutOfMemory();
  if (!ws_lexer_keep_block(c_, identifier)) {
    ws_free(identifier);
    return OutOfMemory();
  }
  value_->identifier = identifier;
  return WS_TOK_IDENTIFIER;
}

// Unsigned conversion of digits in base 8, 10 or 16 with 32-bit saturation:
// above 0x80000000 is an error, and a value past 32 bits becomes 4,294,967,295.
int Lexer::IntegerValue(const char* digits, unsigned base) {
  // Once past 32 bits the value is reset to 2^32, so at most 2^32 * 16 + 15 is ever held and 64
  // bits never overflow. "2147483648" is accepted; "2147483649" is reported but keeps 0x80000001;
  // "4294967296" is reported and gives 0xFFFFFFFF.
  uint64_t value = 0;
  for (const char* p = digits; *p; ++p) {
    value = value * base + HexValue(static_cast<unsigned char>(*p));
    if (value > 0xFFFFFFFFull) {
      value = 0x100000000ull;  // stays above 32 bits whatever follows
    }
  }
  if (value > 0xFFFFFFFFull) {
    ws_report_error(c_, 0, "integer literal too large");
    value_->integer = 0xFFFFFFFFu;
  } else {
    if (value > 0x80000000ull) ws_report_error(c_, 0, "integer literal too large");
    value_->integer = static_cast<uint32_t>(value);
  }
  return WS_TOK_INTEGER;
}

// A number not starting with '0' is decimal unless a '.' or an exponent letter follows, in which
// case the collected digits continue as a float.
int Lexer::Number(uint32_t first) {
  Text text;
  uint32_t ch;
  if (first != '0') {
    if (!text.Add(first)) return OutOfMemory();
    while (Read(&ch)) {
      if (IsDigit(ch)) {
        if (!text.Add(ch)) return OutOfMemory();
        continue;
      }
      if (ch == '.') {
        if (!text.Add('.')) return OutOfMemory();
        return Float(text, true);
      }
      if (ch == 'e' || ch == 'E') {
        Unread(ch);
        return Float(text, false);
      }
      Unread(ch);
      break;
    }
    return IntegerValue(text.data(), 10);
  }
  // A lone "0" at the end of the input.
  if (!Read(&ch)) {
    value_->integer = 0;
    return WS_TOK_INTEGER;
  }
  if (ch == 'x' || ch == 'X') {
    while (Read(&ch)) {
      if (!IsHex(ch)) {
        Unread(ch);
        break;
      }
      if (!text.Add(ch)) return OutOfMemory();
    }
    // "0x" with no hex digit is an error but still yields the integer 0.
    if (text.len() == 0) {
      ws_report_error(c_, 0, "numeric constant with no digits");
      value_->integer = 0;
      return WS_TOK_INTEGER;
    }
    return IntegerValue(text.data(), 16);
  }
  if (IsOctal(ch)) {
    if (!text.Add(ch)) return OutOfMemory();
    while (Read(&ch)) {
      if (!IsOctal(ch)) {
        Unread(ch);
        break;
      }
      if (!text.Add(ch)) return OutOfMemory();
    }
    // "017" is octal and gives 15.
    return IntegerValue(text.data(), 8);
  }
  if (ch == '.') {
    if (!text.Add('.')) return OutOfMemory();
    return Float(text, true);
  }
  // "0e5" continues as the float text "0" with the exponent still unread.
  if (ch == 'e' || ch == 'E') {
    if (!text.Add('0')) return OutOfMemory();
    Unread(ch);
    return Float(text, false);
  }
  Unread(ch);
  value_->integer = 0;
  return WS_TOK_INTEGER;
}

// Reads the fraction digits (when fraction is set: text ends in "." or in the
// first fraction digit) and the exponent, then converts the collected text.
int Lexer::Float(Text& text, bool fraction) {
  uint32_t ch;
  if (fraction) {
    while (Read(&ch)) {
      if (!IsDigit(ch)) {
        Unread(ch);
        break;
      }
      if (!text.Add(ch)) return OutOfMemory();
    }
  }
  return Exponent(text);
}

// Decimal exponent of the leading digit of a mantissa text, to tell an
// overflow from an underflow when the conversion is out of range.
long LeadingExponent(const char* text, long exponent) {
  // Counts digits before any '.' and the zeros before the first non-zero digit. "0.0012" with
  // exponent 0: 1 integer digit, 3 zeros, giving 1 - 1 - 3 = -3; "123.4e5" gives 3 - 1 - 0 + 5 =
  // 7.
  long integer_digits = 0;
  const char* p = text;
  while (IsDigit(static_cast<unsigned char>(*p))) {
    ++integer_digits;
    ++p;
  }
  long position = 0;  // index of the first non-zero digit among all digits
  bool found = false;
  for (const char* q = text; *q && *q != 'e'; ++q) {
    if (*q == '.') continue;
    if (*q != '0') {
      found = true;
      break;
    }
    ++position;
  }
  // An all-zero mantissa counts as the smallest exponent, so an out-of-range result becomes 0.
  if (!found) return std::numeric_limits<long>::min();
  return integer_digits - 1 - position + exponent;
}

int Lexer::Exponent(Text& text) {
  uint32_t ch;
  long exponent = 0;
  if (Read(&ch)) {
    if (ch == 'e' || ch == 'E') {
      if (!text.Add('e')) return OutOfMemory();
      if (!Read(&ch)) {
        ws_report_error(c_, 0, "truncated float literal");
        return -1;
      }
      bool negative = false;
      if (ch == '+' || ch == '-') {
        negative = ch == '-';
        if (!text.Add(ch)) return OutOfMemory();
        if (!Read(&ch)) {
          ws_report_error(c_, 0, "truncated float literal");
          return -1;
        }
      }
      // "1e", "1e+" and "1e+x" are errors that end the stream with -1.
      if (!IsDigit(ch)) {
        ws_report_error(c_, 0, "no decimal digits in exponent part");
        return -1;
      }
      do {
        if (!text.Add(ch)) return OutOfMemory();
        // The value stops growing at 100,000,000 so long cannot overflow; it serves only
        // LeadingExponent to tell overflow from underflow.
        if (exponent < 100000000) exponent = exponent * 10 + (ch - '0');
        if (!Read(&ch)) {
          ch = 0;
          break;
        }
        if (!IsDigit(ch)) {
          Unread(ch);
          break;
        }
      } while (true);
      if (negative) exponent = -exponent;
    } else {
      Unread(ch);
    }
  }

  // "1." and ".5" read as "1.0" and "0.5"; the value is the same.
  Text number;
  const char* t = text.data();
  // A leading '.' gets a "0" in front, and a '.' without a digit after it gets a "0" after it, so
  // "1.e5" is converted as "1.0e5".
  if (*t == '.' && !number.Add('0')) return OutOfMemory();
  for (; *t; ++t) {
    if (!number.Add(static_cast<unsigned char>(*t))) return OutOfMemory();
    if (*t == '.' && !IsDigit(static_cast<unsigned char>(t[1])) && !number.Add('0')) return OutOfMemory();
  }
  double value = 0;
  const char* begin = number.data();
  const char* end = begin + number.len();
  // from_chars does not depend on the locale. On a range error the value is set here: "1e400" has
  // leading exponent 400 and becomes infinity, "1e-400" becomes 0 with no error.
  const auto result = std::from_chars(begin, end, value, std::chars_format::general);
  if (result.ec == std::errc::result_out_of_range) {
    value = LeadingExponent(begin, exponent) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (result.ec != std::errc()) {
    value = 0;
  }
  unsigned char bytes[4];
  // Also reports finite values beyond single precision: 3.5e38 is above 2^128, so
  // ws_float32_encode refuses it.
  if (std::isinf(value) || ws_float32_encode(value, bytes) != 0)
    ws_report_error(c_, 0, "floating point literal too large");
  // The double is stored even after an error.
  value_->fval = value;
  return WS_TOK_FLOAT;
}

int Lexer::StringLiteral(uint32_t quote) {
  ws_utf8_string* string = ws_utf8_new();
  if (string == nullptr) return OutOfMemory();
  // The guard deletes the string on every early return until ownership passes to the compiler.
  struct Guard {
    ws_utf8_string* s;
    ~Guard() { ws_utf8_delete(s); }
  } guard{string};

  uint32_t ch;
  while (true) {
    if (!Read(&ch)) {
      ws_report_error(c_, 0, "EOF in string literal");
      return -1;
    }
    // Only the opening quote ends the literal; the other quote character is ordinary text.
    if (ch == quote) break;
    long code = ch;
    if (ch == '\\') {
      if (!Read(&ch)) {
        ws_report_error(c_, 0, "EOF in string literal");
        return -1;
      }
      switch (ch) {
        case '"':
        case '\'':
        case '\\':
        case '/':
          code = ch;
          break;
        case 'b':
          code = 8;
          break;
        case 'f':
          code = 12;
          break;
        case 'n':
          code = 10;
          break;
        case 'r':
          code = 13;
          break;
        case 't':
          code = 9;
          break;
        case 'x':
        case 'u': {
          const int digits = ch == 'x' ? 2 : 4;
          const uint32_t kind = ch;
          code = 0;
          for (int i = 0; i < digits; ++i) {
            if (!Read(&ch)) {
              ws_report_error(c_, 0, "EOF in string literal");
              return -1;
            }
            if (!IsHex(ch)) {
              ws_report_error(c_, 0, "malformed `\\%c' escape in string literal", static_cast<int>(kind));
              code = 0;
              break;
            }
            code = code * 16 + HexValue(ch);
          }
          break;
        }
        default:
          if (IsOctal(ch)) {
            // A first digit 0 to 3 allows three digits, any other two, so the largest is "\377",
            // 255. "\101" gives 65; "\477" gives 39 and leaves the last '7' as an ordinary
            // character.
            const int max_digits = ch <= '3' ? 3 : 2;
            code = ch - '0';
            for (int i = 1; i < max_digits; ++i) {
              if (!Read(&ch)) break;
              if (!IsOctal(ch)) {
                Unread(ch);
                break;
              }
              code = code * 8 + (ch - '0');
            }
          } else {
            // An unknown escape is an error and appends 0.
            ws_report_error(c_, 0, "unknown escape sequence `\\%c' in string literal", static_cast<int>(ch));
            code = 0;
          }
          break;
      }
    }
    // The code is appended in UTF-8, whether read plainly or through an escape.
    if (!ws_utf8_append_char(string, code)) return OutOfMemory();
  }
  // ws_lexer_keep_string records the string with the compiler; if that fails the guard still
  // deletes it.
  if (!ws_lexer_keep_string(c_, string)) return OutOfMemory();
  guard.s = nullptr;
  value_->string = string;
  return WS_TOK_STRING;
}

}  // namespace

// Binary search over the byte-sorted table; matching is case-sensitive, so "If" is not a keyword,
// and 0 means no keyword.
int ws_keyword_find(const char* word, size_t len) {
  size_t low = 0;
  size_t high = sizeof(kKeywords) / sizeof(kKeywords[0]);
  while (low < high) {
    const size_t mid = (low + high) / 2;
    const int c = CompareWord(word, len, kKeywords[mid].word, kKeywords[mid].len);
    if (c == 0) return kKeywords[mid].token;
    if (c < 0) high = mid;
    else low = mid + 1;
  }
  return 0;
}

// Returns a token code, a character, or -1 at end of input or after an error; value gets the
// identifier, integer, float or string that belongs to the token.
int ws_next_token(ws_token_value* value, unsigned* line, ws_compiler* compiler) {
  return Lexer(compiler, value, line).Next();
}

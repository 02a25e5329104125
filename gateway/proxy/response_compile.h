// Compilation of proxied WML decks and WMLScript sources: which responses are
// compiled (by their Content-type), and the replacement of a held response's
// body by the compiled form with its new type and length. A compilation that
// fails, or gives no smaller output, leaves the source as it came, with its
// own type and a correct length. Runs on the relay's connection thread; the
// compilers keep all their state in their own frames.
#pragma once
#include <cstdint>
#include <string>

enum class CompileKind { kNone, kWml, kWmlScript };

// Characters of the Content-type value taken.
inline constexpr size_t kContentTypeValueMax = 149;

// WMLScript when type starts with "text/vnd.wap.wmlscript" (any case) not
// followed by a letter or digit; else WML for "text/vnd.wap.wml" likewise.
CompileKind CompileKindOf(const std::string& type);

// The whole response in *message (*length bytes, a GWmalloc block of
// *capacity bytes that may be moved): a chunked body is first de-chunked, the
// Transfer-encoding and Content-length lines go, the body is compiled as its
// type says into a work block of 4 x the length + 2,048 bytes, and a
// "Content-length" line gives the final body length. -> 1, or 0 when the
// chunked framing cannot be decoded (the message is then not to be sent).
int CompileResponseBody(char** message, uint32_t* length, uint32_t* capacity, bool chunked);

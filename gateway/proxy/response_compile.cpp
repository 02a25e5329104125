// Compiling proxied WML and WMLScript. Runs on the relay's connection thread;
// no shared state. The compilers are called through wmlCompile and
// wmlsCompile, each into a work block that this file allocates and frees.
#include "gateway/proxy/response_compile.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "gateway/compilers/wml/wml_compile.h"
#include "gateway/compilers/wmls/wmls_compile.h"
#include "gateway/core/heap.h"
#include "gateway/core/http_util.h"
#include "gateway/core/logs.h"
#include "gateway/proxy/chunked_body.h"
#include "gateway/proxy/message_util.h"

namespace {

constexpr const char* kWmlScriptType = "text/vnd.wap.wmlscript";
constexpr const char* kWmlType = "text/vnd.wap.wml";
constexpr const char* kWmlcType = "application/vnd.wap.wmlc";
constexpr const char* kWmlScriptcType = "application/vnd.wap.wmlscriptc";
constexpr uint8_t kLevel = 3;
constexpr int kUtf8 = 1;
constexpr size_t kWorkSlack = 2048;

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool TypeIs(const std::string& type, const char* prefix) {
  const size_t n = std::strlen(prefix);
  // Matches the prefix in any case and then needs the end or a non-alphanumeric character, so
  // "TEXT/vnd.wap.wml; charset=utf-8" is WML while "text/vnd.wap.wmlscript" fails the WML test on
  // its 's'.
  return type.size() >= n && strncasecmp(type.c_str(), prefix, n) == 0 && (type.size() == n || !IsAlnum(type[n]));
}

}  // namespace

CompileKind CompileKindOf(const std::string& type) {
  if (TypeIs(type, kWmlScriptType)) return CompileKind::kWmlScript;
  if (TypeIs(type, kWmlType)) return CompileKind::kWml;
  return CompileKind::kNone;
}

int CompileResponseBody(char** message, uint32_t* length, uint32_t* capacity, bool chunked) {
  if (chunked) {
    uint32_t error = 0;
    // De-chunking comes first so that the body after the header block is contiguous before it is
    // measured and compiled; a framing error returns 0 with the message left half-edited.
    HttpChunkStrip1(*message, length, &error);
    if (error) return 0;
  }
  // Both framing lines go because a single Content-length line is rebuilt at the end for every
  // path, including a failed work allocation.
  DeleteHeader("Transfer-encoding:", *message, length);
  DeleteHeader("Content-length:", *message, length);
  char type[kContentTypeValueMax + 1];
  HttpGetHeader(*message, "Content-type:", type, sizeof type);
  const uint32_t header = HttpMessageHeaderLength(*message);
  const uint32_t body_length = *length - header;
  uint32_t final_length = body_length;

  // The work block is sized from the whole message, header included, not just the body; a
  // 1,000-byte message gets 1,000 × 4 + 2,048 = 6,048 bytes.
  const size_t work_size = static_cast<size_t>(*length) * 4 + kWorkSlack;
  uint8_t* work = static_cast<uint8_t*>(GWmalloc(work_size));
  if (work) {
    const CompileKind kind = CompileKindOf(type);
    const char* body = *message + header;
    uint32_t compiled = 0;
    const char* new_type = nullptr;
    if (kind == CompileKind::kWmlScript) {
      wmlsCompile(body, body_length, work, work_size, &compiled, kLevel, kUtf8);
      new_type = kWmlScriptcType;
    } else if (kind == CompileKind::kWml) {
      wmlCompile(body, body_length, work, work_size, &compiled, kLevel, kUtf8);
      new_type = kWmlcType;
    }
    // compiled stays 0 when no compiler ran, so only a real and smaller result replaces the
    // source. That guarantees the copy and the NUL stay inside the existing block.
    if (compiled > 0 && compiled < body_length) {
      std::memcpy(*message + header, work, compiled);
      *length = header + compiled;
      (*message)[*length] = '\0';
      final_length = compiled;
      // new_type is set here, since compiled > 0 only after a compiler ran. The type line is
      // rewritten only when it differs from the compiled type.
      if (strcasecmp(type, new_type) != 0) {
        DeleteHeader("Content-type:", *message, length);
        char line[64];
        snprintf(line, sizeof line, "Content-type: %s", new_type);
        InsertHeader(line, message, length, capacity);
      }
    }
    DebugLogf("HttpResponseProxy:  Content length before compile %u, after compile = %u", body_length, final_length);
    GWfree(work);
  }
  // Gives the final body length: the compiled size, or the source size when compilation was
  // skipped or gave no gain.
  char line[64];
  snprintf(line, sizeof line, "Content-length: %u", final_length);
  InsertHeader(line, message, length, capacity);
  return 1;
}

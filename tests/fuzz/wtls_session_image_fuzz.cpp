// Fuzz target for the reader of WTLS session files (WTLSDATA/*.DAT), whose
// bytes come from disk and may be truncated, foreign or damaged. Any input
// must be refused or give a session; a session read back must write out as
// exactly the input, since the reader accepts nothing but a whole image.
// Single-threaded, no shared state.
#include <cstdint>
#include <cstdlib>

#include "gateway/wap/wtls_session_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return 0;
  CWTLS_BlockPtr image(CWTLS_Block_new(data, static_cast<uint32_t>(size)));
  if (!image) return 0;
  CWTLS_Session* session = nullptr;
  if (WTLSDeserializeSession(&session, image.get()) != 0) {
    if (session != nullptr) std::abort();
    return 0;
  }
  CWTLS_Block* again = nullptr;
  if (WTLSSerializeSession(session, &again) != 0 || again->bytes != image->bytes) std::abort();
  CWTLS_Block_free(again);
  CWTLS_Session_free(session);
  return 0;
}

// Unpredictable bytes from the kernel's generator (getrandom), for values a
// client must not guess, such as the proxy's Digest nonces. Needs no crypto
// library, so the builds without TLS use it too. Any thread; no state.
#pragma once
#include <cstddef>

namespace plat {

// Fills length bytes at out; false when the kernel could not give them (the
// buffer's content is then unspecified).
bool RandomBytes(void* out, size_t length);

}  // namespace plat

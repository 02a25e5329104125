// Data blocks and their whole-file reads and writes. Blocks may hold session
// images with master secrets: they are wiped when freed, and files are
// written owner-only. No state of its own; any thread may call these.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "cwtls/cwtls.h"

namespace {

// OPENSSL_cleanse is used because it is not removed by the compiler the way a plain memset of
// dying memory can be; the empty check skips calls on a vector with no storage.
void wipe(std::vector<std::uint8_t> &bytes) {
  if (!bytes.empty()) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
}

// write may write fewer bytes than asked, so the loop advances by what was written; EINTR retries,
// and any other error returns false with part of the data possibly written.
bool write_all(int fd, const std::uint8_t *p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

// With null bytes and a nonzero length the block is zero-filled to that length; allocation failure
// yields null rather than an exception crossing the C interface.
CWTLS_Block *CWTLS_Block_new(const void *bytes, std::uint32_t length) {
  try {
    auto block = std::make_unique<CWTLS_Block>();
    block->bytes.resize(length);
    if (bytes != nullptr && length > 0) {
      std::memcpy(block->bytes.data(), bytes, length);
    }
    return block.release();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

CWTLS_Block *CWTLS_Block_copy(const CWTLS_Block *block) {
  return block == nullptr ? nullptr : CWTLS_Block_new(block->data(), block->length());
}

void CWTLS_Block_free(CWTLS_Block *block) {
  // Ownership passes to the unique_ptr so the delete happens only after the wipe below; a null
  // block does nothing.
  std::unique_ptr<CWTLS_Block> owned(block);
  if (owned) {
    wipe(owned->bytes);
  }
}

int CWTLS_Block_readFile(const char *path, CWTLS_Block **out) {
  if (path == nullptr || out == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  *out = nullptr;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return CWTLS_ERR_FILE_READ;
  }
  struct stat st {};
  CWTLS_BlockPtr block(CWTLS_Block_new(nullptr, 0));
  // Only regular files of at most UINT32_MAX bytes are read, since block lengths are 32-bit.
  bool ok = block != nullptr && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            std::uint64_t(st.st_size) <= UINT32_MAX;
  try {
    std::uint8_t chunk[8192];
    // Reading continues until end of file instead of trusting st_size, so a file that grew since
    // fstat is still bounded by the check below.
    while (ok) {
      const ssize_t r = ::read(fd, chunk, sizeof chunk);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r <= 0) {
        ok = r == 0;
        break;
      }
      if (block->bytes.size() + size_t(r) > UINT32_MAX) {
        ok = false;
        break;
      }
      block->bytes.insert(block->bytes.end(), chunk, chunk + r);
    }
    // The stack buffer held file contents, possibly secrets, so it is wiped on every path that
    // leaves the loop.
    OPENSSL_cleanse(chunk, sizeof chunk);
  } catch (const std::bad_alloc &) {
    ok = false;
  }
  ::close(fd);
  if (!ok) {
    return CWTLS_ERR_FILE_READ;
  }
  *out = block.release();
  return CWTLS_OK;
}

int CWTLS_Block_writeFile(const char *path, const CWTLS_Block *block) {
  if (path == nullptr || block == nullptr) {
    return CWTLS_ERR_INVALID_ARGUMENT;
  }
  // Writing goes to a temporary file beside path and is renamed over it only after a successful
  // close, so path holds either its old contents or the complete new ones.
  std::string temp = std::string(path) + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // created 0600
  if (fd < 0) {
    return CWTLS_ERR_FILE_WRITE;
  }
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_all(fd, block->data(), block->length());
  // close is always called, and its failure also fails the write, since write errors can surface
  // only at close.
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path) != 0) {
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return CWTLS_ERR_FILE_WRITE;
  }
  return CWTLS_OK;
}

// Heap wrappers: a small header in front of each block records its size so a
// grown block can be zeroed past the old end.
#include "gateway/core/heap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gateway/core/logs.h"
#include "gateway/core/settings.h"

// Rises on each successful GWmalloc and falls on each GWfree of a non-null block; GWrealloc leaves
// it unchanged.
std::atomic<uint32_t> MemoryBlockCount{0};

namespace {

constexpr size_t kSpare = 128;
// The first bytes of the header hold the size the caller asked for.
constexpr size_t kHeader = 16;  // keeps the caller's block 16-byte aligned

size_t& StoredSize(void* raw) { return *static_cast<size_t*>(raw); }
void* ToUser(void* raw) { return static_cast<char*>(raw) + kHeader; }
void* ToRaw(void* user) { return static_cast<char*>(user) - kHeader; }

void DecrementClamped() {
  uint32_t v = MemoryBlockCount.load();
  // On failure compare_exchange_weak reloads v, so the loop retries with the current count and
  // stops at zero instead of wrapping.
  while (v > 0 && !MemoryBlockCount.compare_exchange_weak(v, v - 1)) {
  }
}

void ReportFailure(const char* what, size_t size) {
  char text[200];
  snprintf(text, sizeof text, "Memory Exception Error during %s - insufficient memory - %u blocks, attempted %zu bytes",
           what, MemoryBlockCount.load(), size);
  WriteErrorLog(nullptr, "", "ERROR", "GWmalloc", "", text);
  WriteDebugLog(text);
}

}  // namespace

void* GWmalloc(size_t size) {
  // The guard keeps kHeader + size + kSpare from overflowing; such a size is reported as a failed
  // malloc.
  void* raw = (size > SIZE_MAX - kSpare - kHeader) ? nullptr : calloc(1, kHeader + size + kSpare);
  if (!raw) {
    ReportFailure("malloc", size);
    return nullptr;
  }
  StoredSize(raw) = size;
  uint32_t count = ++MemoryBlockCount;
  if (MemoryDebugOn()) DebugLogf("Block allocated, %u blocks", count);
  return ToUser(raw);
}

char* GWstrdup(const char* text) {
  size_t n = strlen(text);
  char* copy = static_cast<char*>(GWmalloc(n + 1));
  if (copy) memcpy(copy, text, n + 1);
  return copy;
}

int GWfree(void* block) {
  if (!block) return 1;
  // block must come from GWmalloc or GWrealloc, because the raw block starting kHeader bytes
  // before it is what is freed.
  free(ToRaw(block));
  DecrementClamped();
  if (MemoryDebugOn()) DebugLogf("Block freed, %u blocks", MemoryBlockCount.load());
  return 1;
}

void* GWrealloc(void* block, size_t size) {
  if (!block) return GWmalloc(size);
  void* old_raw = ToRaw(block);
  const size_t old_size = StoredSize(old_raw);
  void* raw = (size > SIZE_MAX - kSpare - kHeader) ? nullptr : realloc(old_raw, kHeader + size + kSpare);
  if (!raw) {
    ReportFailure("realloc", size);
    GWfree(block);
    return nullptr;
  }
  // Only the bytes realloc added are cleared: old size 10 and new size 30 grow the raw block from
  // 154 to 174 bytes, and bytes 154 to 173 are zeroed.
  if (size > old_size) memset(static_cast<char*>(raw) + kHeader + old_size + kSpare, 0, size - old_size);
  StoredSize(raw) = size;
  return ToUser(raw);
}

// Heap wrappers of the gateway (every part but the WMLScript compiler's own
// allocation layer). Blocks are zero-filled and carry 128 spare bytes past the
// size asked for; MemoryBlockCount counts the blocks in use. Failures write an
// error-log entry and a debug line and give null. Any thread may call these;
// they take no lock of their own (the logs take theirs).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

extern std::atomic<uint32_t> MemoryBlockCount;

// size + 128 zero bytes, or null (error logged).
void* GWmalloc(size_t size);

// GWmalloc copy of a NUL-terminated text, or null.
char* GWstrdup(const char* text);

// Frees a block from GWmalloc/GWrealloc; non-zero on success (null is a no-op).
int GWfree(void* block);

// Resizes to size + 128 bytes with the grown part zeroed, or null: then the old
// block has been freed too and must not be used any more.
[[nodiscard]] void* GWrealloc(void* block, size_t size);

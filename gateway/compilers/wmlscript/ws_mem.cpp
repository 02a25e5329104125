// Allocation layer and pools of the WMLScript compiler. Called from every
// phase of a compilation on the compiling thread; takes no lock and keeps no
// state outside the pools (the failure injector of test builds is per thread).
#include "gateway/compilers/wmlscript/ws_mem.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

#ifdef WS_ALLOC_FAILURE_INJECTION
// A value of -1 disables injection. A count of N lets N more allocations succeed and then fails
// every later one, since the counter stays at 0; for example, ws_mem_fail_after(2) makes the third
// call fail.
thread_local long allocations_left = -1;

bool InjectedFailure() {
  if (allocations_left < 0) return false;
  if (allocations_left == 0) return true;
  --allocations_left;
  return false;
}
#else
constexpr bool InjectedFailure() { return false; }
#endif

}  // namespace

#ifdef WS_ALLOC_FAILURE_INJECTION
void ws_mem_fail_after(long count) { allocations_left = count; }
#endif

void* ws_malloc(size_t size) {
  if (InjectedFailure()) return nullptr;
  // A zero size becomes 1, so a null result always means failure.
  return std::malloc(size ? size : 1);
}

void* ws_calloc(size_t count, size_t size) {
  // A count * size product that would overflow size_t is refused before anything is allocated.
  if (size != 0 && count > static_cast<size_t>(-1) / size) return nullptr;
  if (InjectedFailure()) return nullptr;
  return std::calloc(count ? count : 1, size ? size : 1);
}

void* ws_realloc(void* block, size_t size) {
  // Size 0 frees the block and returns null, so the caller must drop the pointer. A failed realloc
  // leaves the old block valid.
  if (size == 0) {
    std::free(block);
    return nullptr;
  }
  if (InjectedFailure()) return nullptr;
  return std::realloc(block, size);
}

void* ws_memdup(const void* data, size_t len) {
  // len + 1 would wrap to 0 for the largest size_t, so that length is refused. The copy always
  // gets a trailing zero byte.
  if (len == static_cast<size_t>(-1)) return nullptr;
  auto* copy = static_cast<unsigned char*>(ws_malloc(len + 1));
  if (copy == nullptr) return nullptr;
  if (len) std::memcpy(copy, data, len);
  copy[len] = 0;
  return copy;
}

char* ws_strdup(const char* text) {
  if (text == nullptr) return nullptr;
  return static_cast<char*>(ws_memdup(text, std::strlen(text)));
}

void ws_free(void* block) {
  if (block) std::free(block);
}

// Each block begins with the link to the previous one, padded so that the
// pieces after it keep the pool's alignment.
struct ws_pool_block {
  ws_pool_block* prev;
  // Aligning data makes kBlockHeader a multiple of kWsPoolAlign, so the first piece starts at an
  // aligned offset into the block.
  alignas(kWsPoolAlign) unsigned char data[1];
};

namespace {
constexpr size_t kBlockHeader = offsetof(ws_pool_block, data);
}

ws_pool* ws_pool_create(size_t block_size) {
  auto* pool = static_cast<ws_pool*>(ws_calloc(1, sizeof(ws_pool)));
  if (pool) pool->block_size = block_size;
  return pool;
}

void ws_pool_destroy(ws_pool* pool) {
  if (pool == nullptr) return;
  // Blocks are linked newest first and freed back to the oldest; pieces are never freed singly.
  while (pool->blocks) {
    ws_pool_block* prev = pool->blocks->prev;
    ws_free(pool->blocks);
    pool->blocks = prev;
  }
  ws_free(pool);
}

void* ws_pool_alloc(ws_pool* pool, size_t size) {
  // Halving the limit keeps the rounding below from overflowing. The mask rounds up to a multiple
  // of kWsPoolAlign, which therefore must be a power of two; with an alignment of 8, a size of 13
  // becomes 16. A zero size still takes one unit so every piece is distinct.
  if (size > static_cast<size_t>(-1) / 2) return nullptr;
  size = (size + kWsPoolAlign - 1) & ~(kWsPoolAlign - 1);
  if (size == 0) size = kWsPoolAlign;
  // When the current block lacks room, a new one is started and the old block's tail is abandoned.
  // A request larger than block_size gets a block of exactly its own size.
  if (pool->left < size) {
    const size_t room = size > pool->block_size ? size : pool->block_size;
    auto* block = static_cast<ws_pool_block*>(ws_malloc(kBlockHeader + room));
    if (block == nullptr) return nullptr;
    block->prev = pool->blocks;
    pool->blocks = block;
    pool->next = reinterpret_cast<unsigned char*>(block) + kBlockHeader;
    pool->left = room;
  }
  void* piece = pool->next;
  pool->next += size;
  pool->left -= size;
  // total counts the rounded bytes handed out, not the bytes taken from the heap.
  pool->total += size;
  return piece;
}

void* ws_pool_calloc(ws_pool* pool, size_t count, size_t size) {
  // The half-range limit matches ws_pool_alloc's own, so count * size cannot overflow.
  if (size != 0 && count > static_cast<size_t>(-1) / 2 / size) return nullptr;
  void* piece = ws_pool_alloc(pool, count * size);
  if (piece) std::memset(piece, 0, count * size);
  return piece;
}

void* ws_pool_memdup(ws_pool* pool, const void* data, size_t len) {
  auto* copy = static_cast<unsigned char*>(ws_pool_alloc(pool, len + 1));
  if (copy == nullptr) return nullptr;
  if (len) std::memcpy(copy, data, len);
  copy[len] = 0;
  return copy;
}

char* ws_pool_strdup(ws_pool* pool, const char* text) {
  if (text == nullptr) return nullptr;
  return static_cast<char*>(ws_pool_memdup(pool, text, std::strlen(text)));
}

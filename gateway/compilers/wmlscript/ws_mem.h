// Allocation layer of the WMLScript compiler: thin wrappers over the C runtime
// heap, which every part of the compiler uses and nothing else, and the fast
// pools whose blocks are released all at once. Pure functions of their
// arguments; a pool belongs to one compilation and is never shared between
// threads. A null result always means that memory ran out; the caller reports
// it (ws_report_out_of_memory) and the compilation ends with result 1.
#pragma once
#include <cstddef>

void* ws_malloc(size_t size);                       // uninitialised block or null
void* ws_calloc(size_t count, size_t size);         // zero-filled block or null (also on overflow)
void* ws_realloc(void* block, size_t size);         // size 0 frees and gives null; null block allocates
void* ws_memdup(const void* data, size_t len);      // len + 1 bytes: the data and a NUL, or null
char* ws_strdup(const char* text);                  // copy of a NUL-terminated text; null gives null
void ws_free(void* block);                          // null is ignored

#ifdef WS_ALLOC_FAILURE_INJECTION
// Test builds only: the next count allocations of this thread succeed and every
// one after them fails, until the next call; a negative count switches it off.
void ws_mem_fail_after(long count);
#endif

// Pools hand out pieces of large blocks; single pieces are never given back.
struct ws_pool_block;
struct ws_pool {
  ws_pool_block* blocks;   // newest block first, each linking the previous one
  size_t block_size;
  size_t total;            // bytes handed out
  unsigned char* next;     // next free byte of the current block
  size_t left;             // bytes left in the current block
};

// Alignment of every piece a pool hands out: pieces hold pointers and doubles.
inline constexpr size_t kWsPoolAlign = 8;

ws_pool* ws_pool_create(size_t block_size);          // empty pool (no block yet), or null
void ws_pool_destroy(ws_pool* pool);                  // frees every block and the pool; null ignored
void* ws_pool_alloc(ws_pool* pool, size_t size);      // size rounded up to kWsPoolAlign; null on no memory
void* ws_pool_calloc(ws_pool* pool, size_t count, size_t size);
void* ws_pool_memdup(ws_pool* pool, const void* data, size_t len);  // data and a NUL
char* ws_pool_strdup(ws_pool* pool, const char* text);              // null gives null

// Allocation layer and pools: rounding, blocks of exactly an oversized
// request, zeroing, and the test build's allocation-failure injector.
#include "gateway/compilers/wmlscript/ws_mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

TEST(WsMem, PoolRoundsAndGivesOversizedRequestsTheirOwnBlock) {
  ws_pool* pool = ws_pool_create(64);
  ASSERT_NE(pool, nullptr);
  void* a = ws_pool_alloc(pool, 3);
  void* b = ws_pool_alloc(pool, 5);
  EXPECT_EQ(static_cast<unsigned char*>(b) - static_cast<unsigned char*>(a), 8);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % kWsPoolAlign, 0u);
  EXPECT_EQ(pool->total, 16u);
  // A request larger than the block size: a block of exactly its rounded size.
  ASSERT_NE(ws_pool_alloc(pool, 1001), nullptr);
  EXPECT_EQ(pool->left, 0u);
  EXPECT_EQ(pool->total, 16u + 1008u);
  auto* z = static_cast<unsigned char*>(ws_pool_calloc(pool, 10, 3));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(z[i], 0);
  char* s = ws_pool_strdup(pool, "abc");
  EXPECT_STREQ(s, "abc");
  EXPECT_EQ(ws_pool_strdup(pool, nullptr), nullptr);
  ws_pool_destroy(pool);
  ws_pool_destroy(nullptr);
}

TEST(WsMem, CopiesAndReallocToZero) {
  auto* copy = static_cast<unsigned char*>(ws_memdup("a\0b", 3));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, "a\0b\0", 4), 0);
  EXPECT_EQ(ws_realloc(copy, 0), nullptr);  // frees
  EXPECT_EQ(ws_strdup(nullptr), nullptr);
  EXPECT_EQ(ws_calloc(static_cast<size_t>(-1) / 2, 4), nullptr);
  ws_free(nullptr);
}

TEST(WsMem, FailureInjectorFailsAfterTheGivenCount) {
  ws_mem_fail_after(1);
  void* first = ws_malloc(8);
  void* second = ws_malloc(8);
  ws_mem_fail_after(-1);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  ws_free(first);
}

}  // namespace

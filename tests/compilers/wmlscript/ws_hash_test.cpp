// String-keyed hash table: bucket function, insert, replace and release.
#include "gateway/compilers/wmlscript/ws_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace {

void CountFreed(void* value, void* context) {
  ++*static_cast<int*>(context);
  static_cast<void>(value);
}

TEST(WsHash, BucketFunction) {
  EXPECT_EQ(ws_hash_bucket(""), 0u);
  EXPECT_EQ(ws_hash_bucket("a"), 0x61u);
  // h = ((0x61 << 3) ^ 0x62) = 0x36A; h ^= (h >> 5) & 0x7F8 -> 0x36A ^ 0x18 = 0x372.
  EXPECT_EQ(ws_hash_bucket("ab"), 0x72u);
  // A byte above 127 counts as a negative value (0xFFFFFFE9), whose high bits
  // fold into the bucket: 0xFFFFFFE9 ^ 0x7F8 = 0xFFFFF811, ^ 0xFF = ...EE.
  EXPECT_EQ(ws_hash_bucket("\xE9"), 0xEEu);
}

TEST(WsHash, InsertFindReplaceClear) {
  int freed = 0;
  ws_hash* h = ws_hash_create(CountFreed, &freed);
  ASSERT_NE(h, nullptr);
  int a = 1, b = 2, c = 3;
  EXPECT_EQ(ws_hash_insert(h, "x", &a), 1);
  EXPECT_EQ(ws_hash_insert(h, "y", &b), 1);
  EXPECT_EQ(ws_hash_find(h, "x"), &a);
  EXPECT_EQ(ws_hash_find(h, "z"), nullptr);
  EXPECT_EQ(ws_hash_insert(h, "x", &c), 0);  // replaced, the old value released
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(ws_hash_find(h, "x"), &c);
  // Many keys in one table, all found again.
  for (int i = 0; i < 1000; ++i) ws_hash_insert(h, ("k" + std::to_string(i)).c_str(), &a);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(ws_hash_find(h, ("k" + std::to_string(i)).c_str()), &a);
  ws_hash_clear(h);
  EXPECT_EQ(freed, 1003);
  EXPECT_EQ(ws_hash_find(h, "y"), nullptr);
  ws_hash_destroy(h);
  ws_hash_destroy(nullptr);
}

}  // namespace

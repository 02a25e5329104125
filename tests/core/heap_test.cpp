// Heap wrappers: blocks of size + 128 zero bytes (so a 0-byte block is usable),
// MemoryBlockCount kept by malloc and free but not by realloc, a grown block
// zeroed past its old end, the MemoryDebug lines, and the failures: an error-log
// entry and a debug line in the system's wording, null to the caller, and a
// failed realloc that has freed the old block.
#include "gateway/core/heap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core_test_env.h"

namespace {

class HeapTest : public CoreEnvTest {};

bool AllZero(const void* p, size_t n) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

TEST_F(HeapTest, BlocksAreZeroFilledWith128SpareBytes) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{1000}}) {
    const uint32_t before = MemoryBlockCount.load();
    unsigned char* p = static_cast<unsigned char*>(GWmalloc(size));
    ASSERT_NE(p, nullptr) << size;
    EXPECT_TRUE(AllZero(p, size + 128)) << size;
    memset(p, 0x5A, size + 128);  // every byte is the caller's to use
    EXPECT_EQ(MemoryBlockCount.load(), before + 1);
    EXPECT_NE(GWfree(p), 0);
    EXPECT_EQ(MemoryBlockCount.load(), before);
  }

  char* copy = GWstrdup("MSISDN 4917012345");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "MSISDN 4917012345");
  EXPECT_TRUE(AllZero(copy + 17, 1 + 128));
  GWfree(copy);
}

TEST_F(HeapTest, ReallocKeepsTheDataZeroesTheGrownPartAndKeepsTheCount) {
  GatewaySettings s;
  s.Debug = 1;
  s.MemoryDebug = 1;
  PublishSettings(s);

  // A freed dirty block nearby makes reuse of non-zero memory likely.
  void* dirty = malloc(4096);
  memset(dirty, 0xCC, 4096);
  free(dirty);

  unsigned char* p = static_cast<unsigned char*>(GWmalloc(16));
  ASSERT_NE(p, nullptr);
  memset(p, 0xA5, 16 + 128);
  const uint32_t count = MemoryBlockCount.load();
  p = static_cast<unsigned char*>(GWrealloc(p, 3000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(MemoryBlockCount.load(), count);
  for (size_t i = 0; i < 16 + 128; ++i) ASSERT_EQ(p[i], 0xA5) << i;
  EXPECT_TRUE(AllZero(p + 16 + 128, 3000 - 16));
  memset(p, 0x11, 3000 + 128);

  p = static_cast<unsigned char*>(GWrealloc(p, 100));  // shrinking keeps the front
  ASSERT_NE(p, nullptr);
  for (size_t i = 0; i < 100 + 128; ++i) ASSERT_EQ(p[i], 0x11) << i;
  EXPECT_EQ(MemoryBlockCount.load(), count);

  void* q = GWrealloc(nullptr, 8);  // no block yet: a new one
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(AllZero(q, 8 + 128));
  EXPECT_EQ(MemoryBlockCount.load(), count + 1);
  GWfree(q);
  GWfree(p);

  // Lines only for malloc and free, never for realloc.
  const auto lines = Lines("WAPDEBUG.LOG");
  const std::string allocated = " Block allocated, " + std::to_string(count) + " blocks";
  const std::string allocated_q = " Block allocated, " + std::to_string(count + 1) + " blocks";
  const std::string freed_q = " Block freed, " + std::to_string(count) + " blocks";
  const std::string freed_p = " Block freed, " + std::to_string(count - 1) + " blocks";
  ASSERT_EQ(lines.size(), 4u) << Read("WAPDEBUG.LOG");
  EXPECT_TRUE(lines[0].ends_with(allocated)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(allocated_q)) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(freed_q)) << lines[2];
  EXPECT_TRUE(lines[3].ends_with(freed_p)) << lines[3];
}

TEST_F(HeapTest, NoMemoryDebugLinesUnlessBothDebugAndMemoryDebugAreOn) {
  for (auto [debug, memory] : {std::pair{1u, 0u}, std::pair{0u, 1u}}) {
    GatewaySettings s;
    s.Debug = debug;
    s.MemoryDebug = memory;
    PublishSettings(s);
    GWfree(GWmalloc(10));
  }
  EXPECT_FALSE(Exists("WAPDEBUG.LOG"));
}

struct FailureCase {
  const char* what;
  bool realloc_call;
};

TEST_F(HeapTest, FailuresAreLoggedAndGiveNull) {
  GatewaySettings s;
  s.Debug = 1;
  PublishSettings(s);
  SetClock(At(2031, 3, 7, 9, 5, 3, 42));
  const size_t huge = SIZE_MAX / 2;

  for (const FailureCase& c : {FailureCase{"malloc", false}, FailureCase{"realloc", true}}) {
    SCOPED_TRACE(c.what);
    ResetLogsForTest();
    std::filesystem::remove(Path("ERROR-20310307.LOG"));
    std::filesystem::remove(Path("WAPDEBUG.LOG"));

    void* old = c.realloc_call ? GWmalloc(64) : nullptr;
    const uint32_t before = MemoryBlockCount.load();
    void* p = c.realloc_call ? GWrealloc(old, huge) : GWmalloc(huge);
    EXPECT_EQ(p, nullptr);
    // A failed realloc has freed the old block; a failed malloc counts nothing.
    EXPECT_EQ(MemoryBlockCount.load(), c.realloc_call ? before - 1 : before);

    const std::string text = std::string("Memory Exception Error during ") + c.what + " - insufficient memory - " +
                             std::to_string(before) + " blocks, attempted " + std::to_string(huge) + " bytes";
    EXPECT_EQ(Read("ERROR-20310307.LOG"),
              "127.0.0.1 - [07/Mar/2031:09:05:03 +0000] \"ERROR GWmalloc\" \"\" \"" + text + "\"\r\n");
    EXPECT_EQ(Read("WAPDEBUG.LOG"), "(0) - 9:05:03:042 " + text + "\r\n");
  }
}

}  // namespace

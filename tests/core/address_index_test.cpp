// AddressIndex: every record is found by its address however many share the
// index (through growth and shrinking), records of one address are found
// newest first whatever the resizes did, unlinking gives the record back,
// and TakeAll empties the index.
#include "gateway/core/address_index.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace {

struct Entry {
  uint32_t address = 0;
  int serial = 0;
  std::unique_ptr<Entry> next;
  ~Entry() {
    while (next) next = std::move(next->next);
  }
};

uint32_t AddressOfEntry(const Entry& e) { return e.address; }

using Index = AddressIndex<Entry, AddressOfEntry>;

std::unique_ptr<Entry> Make(uint32_t address, int serial) {
  auto e = std::make_unique<Entry>();
  e->address = address;
  e->serial = serial;
  return e;
}

// Addresses whose four bytes have the same sum, as the records of one bucket
// of the gateway's tables do.
std::vector<uint32_t> SameByteSum(size_t count) {
  std::vector<uint32_t> out;
  for (uint32_t b1 = 0; b1 < 256 && out.size() < count; ++b1)
    for (uint32_t b2 = 0; b2 < 256 && out.size() < count; ++b2) {
      const int b3 = 300 - 10 - static_cast<int>(b1 + b2);
      if (b3 < 0 || b3 > 255) continue;
      out.push_back(10u | b1 << 8 | b2 << 16 | static_cast<uint32_t>(b3) << 24);
    }
  return out;
}

TEST(AddressIndexTest, EveryRecordIsFoundThroughGrowthAndShrinking) {
  Index index;
  const std::vector<uint32_t> addresses = SameByteSum(20000);
  ASSERT_EQ(addresses.size(), 20000u);
  for (size_t i = 0; i < addresses.size(); ++i) index.Insert(Make(addresses[i], static_cast<int>(i)));
  EXPECT_EQ(index.size(), addresses.size());
  for (size_t i = 0; i < addresses.size(); ++i) {
    const Entry* e = index.Find(addresses[i], [](const Entry&) { return true; });
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->serial, static_cast<int>(i));
  }
  EXPECT_EQ(index.Find(0x01020304u, [](const Entry&) { return true; }), nullptr);
  size_t visited = 0;
  index.ForEach([&](const Entry&) { ++visited; });
  EXPECT_EQ(visited, addresses.size());

  // Most go again (the index shrinks on the way); the rest stay findable.
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i % 100 == 0) continue;
    Entry* e = index.Find(addresses[i], [](const Entry&) { return true; });
    ASSERT_NE(e, nullptr);
    std::unique_ptr<Entry> out = index.Unlink(e);
    ASSERT_EQ(out.get(), e);
    EXPECT_EQ(out->next, nullptr);
  }
  EXPECT_EQ(index.size(), 200u);
  for (size_t i = 0; i < addresses.size(); i += 100)
    EXPECT_NE(index.Find(addresses[i], [](const Entry&) { return true; }), nullptr) << i;
  const Entry stranger;
  EXPECT_EQ(index.Unlink(&stranger), nullptr);

  const std::vector<std::unique_ptr<Entry>> taken = index.TakeAll();
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.Chain(addresses[0]), nullptr);
}

TEST(AddressIndexTest, RecordsOfOneAddressStayNewestFirst) {
  Index index;
  const uint32_t shared = 0x0A000001u;
  std::map<int, Entry*> by_serial;
  // Records of one address interleaved with many others, so the array is
  // resized several times between them.
  const std::vector<uint32_t> others = SameByteSum(5000);
  int serial = 0;
  for (size_t i = 0; i < others.size(); ++i) {
    if (i % 1000 == 0) index.Insert(Make(shared, serial++));
    index.Insert(Make(others[i], -1));
  }
  std::vector<int> seen;
  for (const Entry* e = index.Chain(shared); e; e = e->next.get())
    if (e->address == shared) seen.push_back(e->serial);
  EXPECT_EQ(seen, (std::vector<int>{4, 3, 2, 1, 0}));
  // Find takes the newest that matches.
  EXPECT_EQ(index.Find(shared, [](const Entry& e) { return e.serial < 3; })->serial, 2);
}

}  // namespace

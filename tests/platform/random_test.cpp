// Kernel random bytes: the whole buffer is filled, and two draws differ.
#include "platform/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

TEST(RandomBytes, FillsAndDiffersBetweenDraws) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(plat::RandomBytes(a.data(), a.size()));
  ASSERT_TRUE(plat::RandomBytes(b.data(), b.size()));
  EXPECT_NE(a, b);
  EXPECT_NE(a, (std::array<uint8_t, 64>{})) << "64 zero bytes from the kernel";
  EXPECT_TRUE(plat::RandomBytes(nullptr, 0));
}

}  // namespace

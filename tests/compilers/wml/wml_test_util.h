// Helpers of the WML compiler tests: expected bytes written as hex with
// quoted text, a compile call with a guarded output block, and a fixture that
// sets the gateway's default charset and collects the compiler's debug lines.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gateway/compilers/wml/wml_compile.h"
#include "gateway/compilers/wml/wml_debug.h"
#include "gateway/core/settings.h"
#include "tests/compilers/wml/wbxml_check.h"

namespace wml_test {

using Bytes = std::vector<uint8_t>;

// "03 0A 6A 00 'text' 01": hex bytes and quoted raw text (no NUL added).
inline Bytes Wb(const std::string& pattern) {
  Bytes out;
  for (size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    if (c == ' ') {
      ++i;
    } else if (c == '\'') {
      size_t end = pattern.find('\'', i + 1);
      out.insert(out.end(), pattern.begin() + static_cast<std::ptrdiff_t>(i + 1),
                 pattern.begin() + static_cast<std::ptrdiff_t>(end));
      i = end + 1;
    } else {
      out.push_back(static_cast<uint8_t>(std::stoul(pattern.substr(i, 2), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

inline std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    if (!s.empty()) s += ' ';
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

constexpr uint8_t kGuard = 0xEE;
constexpr size_t kGuardBytes = 64;

// Compiles deck (its bytes as given, deck_length = deck.size()) into a block
// of capacity bytes followed by guard bytes that must stay untouched. The
// default capacity is what the gateway gives: 3 x the length + 2,048.
inline Bytes Compile(const std::string& deck, uint8_t level = 3, int utf8 = 1, size_t capacity = SIZE_MAX) {
  if (capacity == SIZE_MAX) capacity = 3 * deck.size() + 2048;
  std::string input = deck + std::string(2, '\0');
  Bytes block(capacity + kGuardBytes, kGuard);
  uint32_t length = 12345;
  uint32_t result = wmlCompile(input.data(), deck.size(), block.data(), capacity, &length, level, utf8);
  EXPECT_EQ(result, length);
  for (size_t i = capacity; i < block.size(); ++i)
    if (block[i] != kGuard) {
      ADD_FAILURE() << "written past the capacity at " << i;
      break;
    }
  block.resize(result);
  return block;
}

inline std::vector<std::string>& DebugLines() {
  static std::vector<std::string> lines;
  return lines;
}
inline void CollectDebugLine(const char* line) { DebugLines().push_back(line); }

class WmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GatewaySettings settings;
    settings.DefaultCharset = 1252;  // the gateway's default: iso-8859-1
    PublishSettings(settings);
    DebugLines().clear();
    wmlSetDebugSink(CollectDebugLine);
  }
  void TearDown() override {
    wmlSetDebugSink(nullptr);
    PublishSettings(GatewaySettings{});
  }
};

}  // namespace wml_test

// Hex helpers shared by the WTLS layer's tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cwtls_test {

// Every character that is not a hex digit is dropped, so spaces and separators don't matter.
// Digits are then paired from the start, and an odd last digit is ignored: "0A B" gives {0x0A}.
inline std::vector<uint8_t> hex(const std::string &text) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) {
      digits += c;
    }
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Each byte becomes two lowercase digits, high nibble first: 0xAB gives "ab".
inline std::string to_hex(std::span<const uint8_t> bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace cwtls_test

// Strict dotted IPv4 parsing, the resolver's and a URL reader's numeric forms, and the dotted
// text of an address. Any thread;
// no state.
#include "platform/ipv4.h"

#include <arpa/inet.h>
#include <cstdint>

namespace plat {

bool ParseIPv4(std::string_view text, in_addr* out) {
  uint32_t address = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const size_t start = pos;
    uint32_t value = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      value = value * 10 + static_cast<uint32_t>(text[pos] - '0');
      if (value > 255) return false;
    }
    if (pos == start) return false;
    address = address << 8 | value;
  }
  if (pos != text.size()) return false;
  out->s_addr = htonl(address);
  return true;
}

namespace {

// The value of an ASCII hexadecimal digit, or 16 for any other byte.
unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

// A blank as the system's resolver sees one (C locale): after a number it
// ends the address, and whatever follows is ignored.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The address of numeric parts: parts leading bytes, then last, which fills
// the bytes the others left. false when last does not fit there.
bool JoinParts(const uint32_t (&bytes)[3], size_t parts, uint64_t last, in_addr* out) {
  const uint64_t room = parts == 0 ? 0xFFFFFFFFull : (1ull << (8 * (4 - parts))) - 1;
  if (last > room) return false;
  uint32_t address = static_cast<uint32_t>(last);
  for (size_t i = 0; i < parts; ++i) address |= bytes[i] << (8 * (3 - i));
  out->s_addr = htonl(address);
  return true;
}

}  // namespace

bool ParseNumericIPv4(std::string_view text, in_addr* out) {
  uint32_t bytes[3] = {};
  size_t parts = 0;  // parts before the last
  size_t pos = 0;
  for (;;) {
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
    unsigned base = 10;
    if (text[pos] == '0') {
      base = 8;
      const bool hex_mark = pos + 1 < text.size() && (text[pos + 1] == 'x' || text[pos + 1] == 'X');
      if (hex_mark && pos + 2 < text.size() && HexValue(text[pos + 2]) < 16) {
        base = 16;
        pos += 2;
      }
    }
    uint64_t value = 0;
    for (; pos < text.size(); ++pos) {
      const unsigned digit = HexValue(text[pos]);
      if (digit >= 16 || (digit >= 10 && base != 16)) break;
      if (digit >= base) return false;  // 8 or 9 in an octal part
      value = value * base + digit;
      if (value > 0xFFFFFFFFull) return false;
    }
    if (pos < text.size() && text[pos] == '.') {
      if (parts == 3 || value > 0xFF) return false;
      bytes[parts++] = static_cast<uint32_t>(value);
      ++pos;
      continue;
    }
    if (pos != text.size() && !IsBlank(text[pos])) return false;
    return JoinParts(bytes, parts, value, out);
  }
}

bool ParseUrlIPv4(std::string_view text, in_addr* out) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  uint32_t bytes[3] = {};
  size_t parts = 0;  // parts before the last
  for (;;) {
    const size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    if (part.empty()) return false;
    unsigned base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
      base = 16;
      part.remove_prefix(2);  // may leave nothing: the part is 0
    } else if (part.size() >= 2 && part[0] == '0') {
      base = 8;
      part.remove_prefix(1);
    }
    uint64_t value = 0;
    for (const char c : part) {
      const unsigned digit = HexValue(c);
      if (digit >= base) return false;
      value = value * base + digit;
      if (value > 0xFFFFFFFFull) return false;
    }
    if (dot != std::string_view::npos) {
      if (parts == 3 || value > 0xFF) return false;
      bytes[parts++] = static_cast<uint32_t>(value);
      text.remove_prefix(dot + 1);
      continue;
    }
    return JoinParts(bytes, parts, value, out);
  }
}

std::string IPv4Text(in_addr address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string IPv4Text(uint32_t network_order) {
  in_addr a{};
  a.s_addr = network_order;
  return IPv4Text(a);
}

}  // namespace plat

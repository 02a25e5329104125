// Strict dotted IPv4 parsing and the dotted text of an address. Any thread;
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

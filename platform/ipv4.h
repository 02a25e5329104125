// IPv4 address texts. Parsing is strict: four decimal parts of 0 to 255
// separated by dots and nothing else. Leading zeros are read as decimal
// ("010" is 10, never octal); short, hexadecimal and single-number forms are
// refused, so an address text always means the address it shows.
#pragma once
#include <netinet/in.h>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// True and *out (network byte order) set when text is a strict dotted address.
bool ParseIPv4(std::string_view text, in_addr* out);

// "a.b.c.d" of an address (network byte order), first byte first.
std::string IPv4Text(in_addr address);
std::string IPv4Text(uint32_t network_order);

}  // namespace plat

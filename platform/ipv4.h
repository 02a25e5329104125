// IPv4 address texts. Parsing is strict: four decimal parts of 0 to 255
// separated by dots and nothing else. Leading zeros are read as decimal
// ("010" is 10, never octal); short, hexadecimal and single-number forms are
// refused, so an address text always means the address it shows.
// ParseNumericIPv4 and ParseUrlIPv4 read those other forms only to tell
// which address a resolver, or a URL reader, would take a host text for.
#pragma once
#include <netinet/in.h>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// True and *out (network byte order) set when text is a strict dotted address.
bool ParseIPv4(std::string_view text, in_addr* out);

// True and *out (network byte order) set when text is an address in one of
// the numeric forms that the system's resolver accepts (the inet_aton rules):
// one to four parts separated by dots, each decimal, octal (a leading "0") or
// hexadecimal (a leading "0x" or "0X"); every part but the last is one byte,
// the last fills the bytes that remain ("127.1" and "2130706433" are both
// 127.0.0.1). The address is the whole text or ends at a blank (space, tab,
// line feed, carriage return, vertical tab or form feed), after which anything
// may follow and is ignored, as inet_aton does: "127.0.0.1 x" is 127.0.0.1.
// Used to see which address a host text names for a resolver, never to choose
// an address to connect to.
bool ParseNumericIPv4(std::string_view text, in_addr* out);

// True and *out (network byte order) set when text is an address as URL
// readers that follow the WHATWG URL Standard read a host (browsers and many
// HTTP libraries and proxies): the parts of ParseNumericIPv4, where a part
// that is "0x" or "0X" with no digits after it is 0 ("0x7f.0x.0x.1" is
// 127.0.0.1, "0x" is 0.0.0.0) and one trailing dot is allowed; no part may
// be empty and no blank may follow. Like ParseNumericIPv4, never used to
// choose an address to connect to.
bool ParseUrlIPv4(std::string_view text, in_addr* out);

// "a.b.c.d" of an address (network byte order), first byte first.
std::string IPv4Text(in_addr address);
std::string IPv4Text(uint32_t network_order);

}  // namespace plat

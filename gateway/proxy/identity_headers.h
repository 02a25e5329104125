// Identity headers of requests that leave the proxy (forwarded requests and
// the requests ICAP clients hand in): every identity header the client put
// in is removed, whatever the host; the subscriber's MSISDN, 3GPP values,
// identity cookie and header-enrichment lines are added only for hosts of the
// include lists. Values are written on one line each: bytes below 32 and 127
// are left out. Runs on connection threads; RadiusGetCustomHHE takes the
// directory's locks, nothing else is locked here.
#pragma once
#include <cstdint>
#include <string>

#include "gateway/identity/subscriber_directory.h"

// Longest identity cookie line.
inline constexpr size_t kIdentityCookieMax = 2047;
// Characters of an incoming Cookie and X-Forwarded-For value read.
inline constexpr size_t kCookieValueMax = 2047;
inline constexpr size_t kForwardedForMax = 149;

struct IdentityInputs {
  bool forwarded = true;  // false for an ICAP client's request
  SubscriberInfo subscriber;  // empty without a subscriber
  int include_msisdn = 0;
  int custom_hhe = 0;
  std::string custom_entry;
  int include_hhe = 0;
  std::string subscriber_address;  // dotted; asked for the custom HHE value
  // Forwarded requests only.
  std::string url_user;
  std::string url_password;
  std::string client_address;  // dotted, for X-Forwarded-For and X-WAP-Client-IP
  bool client_local = false;   // the client is on this machine (a relaying instance)
};

// Edits the header block of *request (a GWmalloc block of *length bytes,
// which InsertHeader may move): removals first, then the additions in their
// order before the empty line. A line that cannot be added for want of
// memory is left out.
void AddIdentityHeaders(char** request, uint32_t* length, const IdentityInputs& in);

// value with every byte below 32 and 127 left out.
std::string SingleLine(const std::string& value);

// Removes every header line whose name equals name (any case, '-' and '_'
// alike) followed by ':'.
void DeleteHeaderAnySpelling(const char* name, char* message, uint32_t* length);

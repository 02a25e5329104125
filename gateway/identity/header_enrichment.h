// Header-enrichment (HHE) callbacks to the service of HHECallbackURL and the
// pool of connections kept open to it (KeepAliveSocketPool), and the rule
// every enrichment line must pass before it is stored or added to a request.
// Callbacks not built yet: no callback is made, so no HHE text is stored.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// Size of the output of HHECallback (at most 499 characters and a NUL).
inline constexpr size_t kHHETextSize = 500;

// Asks the service for the subscriber's header lines into out (kHHETextSize
// bytes): 1 when at least one line came back, else 0. With HHECallbackURL
// empty the output is left untouched. Placeholder: 0, output untouched.
int HHECallback(const char* assigned_address, const char* msisdn, const char* user_name, const char* sgsn_mcc_mnc,
                const char* sgsn_address, const char* rat_type, const char* imsi, char* out);

// 1 when line is an enrichment line that may reach a request: a name of
// letters, digits, "-" and "_", a ":", then a value of bytes 32 to 126 only;
// and the name is none of the headers that frame, route or address the
// request to a proxy (Host, Content-Length, Transfer-Encoding, Connection,
// Keep-Alive, Upgrade, TE, Trailer, Expect, Via, Max-Forwards, Proxy-*).
int HHEHeaderLineAllowed(std::string_view line);

// The lines of text (separated by CR LF, CR or LF) that HHEHeaderLineAllowed
// accepts, joined by CR LF, without a final CR LF.
std::string HHEFilterText(std::string_view text);

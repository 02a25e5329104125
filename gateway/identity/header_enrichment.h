// Header-enrichment (HHE) callbacks to the service of HHECallbackURL and the
// pool of connections kept open to it (KeepAliveSocketPool). Not built yet:
// no callback is made, so no HHE text and no custom value is ever given.
#pragma once
#include <cstddef>
#include <string>

// Size of the output of HHECallback (at most 499 characters and a NUL).
inline constexpr size_t kHHETextSize = 500;

// Asks the service for the subscriber's header lines into out (kHHETextSize
// bytes): 1 when at least one line came back, else 0. With HHECallbackURL
// empty the output is left untouched. Placeholder: 0, output untouched.
int HHECallback(const char* assigned_address, const char* msisdn, const char* user_name, const char* sgsn_mcc_mnc,
                const char* sgsn_address, const char* rat_type, const char* imsi, char* out);

// The custom header-enrichment value of the client (dotted address) for the
// domain entry that CheckCustomHHEForDomain matched: 1 with the value in out,
// else 0 with out empty. Placeholder: 0, out empty.
int RadiusGetCustomHHE(const char* client_address, const char* entry, std::string& out);

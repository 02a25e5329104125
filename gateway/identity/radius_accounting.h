// RADIUS Accounting-Request handling (code 4): the request authenticator
// check, the attributes with the 3GPP vendor attributes, the effect on the
// subscriber directory, the Accounting-Response and the forwarding of the
// request. Runs on RADIUS workers, any number at once; takes no lock of its
// own (the directory, forward table, statistics and logs lock themselves),
// and holds none while the header-enrichment service is asked.
#pragma once
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string_view>

#include "gateway/identity/radius_packet.h"

// Kept lengths in characters (buffers one byte larger).
inline constexpr size_t kRadius3gppTextMax = 19;    // IMSI, SGSN address, MCC-MNC
inline constexpr size_t kRadiusRatTypeTextMax = 9;  // RAT type as decimal text
inline constexpr uint32_t kRadiusVendor3gpp = 10415;

// 3GPP vendor sub-attribute types.
inline constexpr uint8_t k3gppImsi = 1;
inline constexpr uint8_t k3gppSgsnAddress = 6;
inline constexpr uint8_t k3gppSgsnMccMnc = 18;
inline constexpr uint8_t k3gppRatType = 21;

// Acct-Status-Type values.
inline constexpr uint32_t kAcctStatusStart = 1;
inline constexpr uint32_t kAcctStatusStop = 2;
inline constexpr uint32_t kAcctStatusInterimUpdate = 3;
inline constexpr uint32_t kAcctStatusAccountingOn = 7;
inline constexpr uint32_t kAcctStatusAccountingOff = 8;

// The values of one Accounting-Request: the shared ones, the status and the
// 3GPP values. A later attribute of a kept type replaces the earlier value.
struct RadiusAcctAttributes : RadiusCommonAttributes {
  uint32_t status = 0;
  bool has_status = false;
  char imsi[kRadius3gppTextMax + 1] = "";
  char sgsn_address[kRadius3gppTextMax + 1] = "";
  char sgsn_mcc_mnc[kRadius3gppTextMax + 1] = "";
  char rat_type[kRadiusRatTypeTextMax + 1] = "";
};

// Reads the attributes of a request of length bytes (the validated length
// field) into out. Types 0 and above 40 and unlisted types are skipped; a
// Vendor-Specific attribute counts only when it holds exactly one 3GPP
// sub-attribute.
void RadiusReadAcctAttributes(const uint8_t* data, size_t length, RadiusAcctAttributes& out);

// 1 when the request authenticator of a request of length bytes (the
// validated length field) is MD5 over the request with zero authenticator
// bytes followed by the secret, or when RadiusSecretValidate is off; else 0.
int RadiusCheckAcctAuthenticator(const uint8_t* data, size_t length);

// Handles one Accounting-Request of received bytes that came from peer on
// sock: at most one answer to peer, and the forwarded copies. Malformed or
// unauthenticated requests get no answer, nor does a start, update or stop
// whose RADIUS log line could not be written: the log is the directory's only
// persistent trace, so the NAS is left to send it again.
void RadiusHandleAccountingRequest(int sock, const sockaddr_in& peer, const uint8_t* data, size_t received);

// Accounting starts, updates and stops left unanswered since the process
// started because their RADIUS log line could not be written.
uint64_t RadiusAcctUnrecordedCount();

// The RADIUS log event of a status: "Accounting-Connect", ... or
// "Accounting-Unknown (9)"; written into out (out_size bytes).
void RadiusAcctEventName(uint32_t status, char* out, size_t out_size);

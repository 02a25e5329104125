// RADIUS Access-Request handling (code 1), reached from the dispatch of both
// RADIUS handlers: the request's attributes, the optional PAP check against
// the user accounts (RequirePasswordRadius), the Access-Accept with an
// address from the NAS's pool (and the subscriber record it leaves), the
// Access-Reject and the RADIUS log line. Runs on RADIUS workers, any number
// at once; takes no lock of its own (pools, directory, logs and statistics
// lock themselves).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <string_view>

#include "gateway/identity/radius_packet.h"

inline constexpr size_t kRadiusPasswordDataMax = 250;  // User-Password bytes kept
// A hidden User-Password is 16 to 128 bytes, a multiple of 16.
inline constexpr size_t kRadiusPapBlock = 16;
inline constexpr size_t kRadiusPapMax = 128;

// Service-Type Framed and Framed-Routing Broadcast-Listen of the Access-Accept.
inline constexpr uint8_t kRadiusServiceFramed = 2;
inline constexpr uint8_t kRadiusRoutingBroadcastListen = 3;

// The values of one Access-Request: the shared ones and the User-Password. A
// later attribute of a kept type replaces the earlier value.
struct RadiusAccessAttributes : RadiusCommonAttributes {
  uint8_t password[kRadiusPasswordDataMax] = {};
  size_t password_length = 0;
  bool has_password = false;
};

// Reads the attributes of a request of length bytes (the validated length
// field) into out. Types 0 and above 33 and unlisted types are skipped.
void RadiusReadAccessAttributes(const uint8_t* data, size_t length, RadiusAccessAttributes& out);

// PAP: 1 when the hidden User-Password (RFC 2865: 16 to 128 bytes, a
// multiple of 16, each block XORed with MD5 of the secret and the previous
// block, the first with the request authenticator) decodes, trailing NULs
// removed, to exactly the stored password; compared in constant time.
int RadiusCheckPapPassword(const uint8_t* hidden, size_t hidden_length, const uint8_t* request_authenticator,
                           std::string_view secret, std::string_view stored_password);

// Handles one Access-Request of received bytes that came from peer on sock;
// sends at most one answer (Access-Accept or Access-Reject) to peer.
void RadiusHandleAccessRequest(int sock, const sockaddr_in& peer, const uint8_t* data, size_t received);

// Test seam: replaces the account lookups of the password check
// (GetRequirePasswordRadius, GetUserAccountPassword); empty functions restore
// them.
void SetRadiusAccountsForTest(std::function<uint32_t()> require_password,
                              std::function<int(const char*, char*, size_t)> password_of);

// Private MSISDN query between gateway instances: an instance started with
// NORADIUS asks the instance that owns the subscriber directory, over UDP on
// one of its RADIUS ports, for the subscriber behind a client address.
//
// Query (code 254): 254, identifier, length (big-endian, the address text's
// length + 5), the dotted address text, NUL. Answer (code 255): 255, the
// query's identifier, length of the whole datagram, then "X-MSISDN: ..."
// and the other identity header lines, an empty line and a NUL when the
// subscriber was found, or a single NUL (5 bytes in all) when not.
//
// The asking side runs on session and proxy threads with no lock held, each
// asking on a socket of its own. The answering side runs on RADIUS workers
// and holds only the directory bucket lock while it copies the values; it
// answers only senders that are addresses of this machine.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gateway/identity/subscriber_directory.h"

// Waits for an answer after the first and the second send to one server.
inline constexpr int kMsisdnQueryFirstWaitMs = 1000;
inline constexpr int kMsisdnQuerySecondWaitMs = 2000;
// Answers of this many bytes or more are not accepted; bytes read of one.
inline constexpr size_t kMsisdnAnswerLimit = 2047;
inline constexpr size_t kMsisdnAnswerBuffer = 2048;
inline constexpr size_t kMsisdnQueryMin = 5;
inline constexpr size_t kMsisdnQueryAddressMax = 49;  // characters of the address text looked at
inline constexpr uint16_t kMsisdnQueryDefaultPort = 1813;

// Asks the RADIUS instance for a dotted IPv4 address: the server of
// VekWAPRadiusPrimary (else 127.0.0.1 at the accounting port last read),
// then, when that one gave no answer with an MSISDN, the server of
// VekWAPRadiusSecondary. 1 when an accepted answer carried a non-empty
// MSISDN, with its values in out; else 0 with out emptied.
int RadiusMsisdnQuery(const char* address, SubscriberInfo& out);

// Answering side: answers one query (code 254) that came from peer on sock,
// on that socket. Queries shorter than 5 bytes and queries from senders
// that are not addresses of this machine get no answer; an address text
// that is not a dotted quad is answered "not found".
void RadiusAnswerMsisdnQuery(int sock, const sockaddr_in& peer, const uint8_t* data, size_t length);

// The query datagram for address with identifier id.
std::vector<uint8_t> RadiusBuildMsisdnQuery(uint8_t id, const char* address);

// The answer datagram: found with the values of info, or not found.
std::vector<uint8_t> RadiusBuildMsisdnAnswer(uint8_t id, const SubscriberInfo* info);

// Reads an answer of n received bytes: 1 when it is acceptable (5 to 2,046
// bytes, code 255, identifier id), with the values of its header lines in
// out (absent ones empty), else 0.
int RadiusReadMsisdnAnswer(const uint8_t* data, size_t n, uint8_t id, SubscriberInfo& out);

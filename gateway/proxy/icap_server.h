// ICAP server and MSISDN query request: the two ways in which other systems
// of the operator learn the subscriber behind an address. IcapServeRequest
// answers ICAP/1.0 OPTIONS and REQMOD: the HTTP request header that an ICAP
// client (another proxy) hands in comes back with the identity headers of the
// subscriber named by X-Client-IP. REQMOD is answered only on connections
// that came in through the ICAP listener. MsisdnQueryAnswer answers
// "/msisdn?ip=" for the clients that MSISDNQueryIPAddressList names. Both run
// on the connection thread; the lookups take the subscriber directory's
// bucket locks and the host checks their lists' locks; nothing is locked here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "gateway/proxy/proxy_request.h"

// The ISTag line of every ICAP 200 answer.
inline constexpr const char* kIcapISTag = "ISTag: \"VekMSISDNProxy\"\r\n";
// Characters read of the Encapsulated value, of X-Client-IP and of the
// encapsulated request's Host value.
inline constexpr size_t kIcapEncapsulatedMax = 2047;
inline constexpr size_t kIcapClientIpMax = 49;
inline constexpr size_t kIcapHostMax = 499;
// Room given to the identity lines beyond the copied request header.
inline constexpr uint32_t kIcapCopySlack = 1024;
// With RadiusRequireCLI, how long REQMOD looks for the subscriber's number,
// and the pause between two lookups, ms.
inline constexpr uint32_t kIcapCLIWaitMs = 2000;
inline constexpr uint32_t kIcapCLIPauseMs = 1;
// Characters of the address that an MSISDN query asks for.
inline constexpr size_t kMsisdnQueryAddressMax = 49;

// Answers one ICAP request (request.buffer as the reader completed it: the
// ICAP header block, the encapsulated request header, for req-body its
// chunked body). Clears conn.keep_alive when the ICAP client sends
// "Connection: close". OPTIONS, the 400, 403 and 405 answers are counted as
// bytes out; REQMOD answers are not.
void IcapServeRequest(HttpProxyConnection& conn, HttpProxyRequest& request);

// The answer to a REQMOD request (length bytes, NUL after them) but for the
// request body that follows it: the edited request header with its ICAP head,
// or, with RadiusRequireCLI and no number for the subscriber, the refusal
// page. Identity goes by the host the encapsulated request goes to: the
// authority of an absolute-form request line (its Host line then ignored),
// else the first Host line. 1 with *answer and *body_at (where the chunked
// body to send behind the answer starts in request; length when none); 0 when
// the Encapsulated offset is missing, malformed or beyond the request (answer
// 400); 2 when two Host lines differ or an absolute-form authority cannot be
// read (answer 400 "Conflicting or Invalid Host"); -1 when memory ran out (no
// answer). May wait up to kIcapCLIWaitMs.
int BuildReqmodAnswer(const char* request, uint32_t length, std::string* answer, uint32_t* body_at);

// 1 when sock came in through the ICAP listener (its local port is the port
// that listener has open), else 0.
int IcapListenerConnection(int sock);

// 1 when MSISDNQueryIPAddressList names the dotted client address; an empty
// list names no client, "No" none either.
int MsisdnQueryAllowed(const char* client);

// Answers an MSISDN query request (URL "/msisdn?ip=..." from an allowed
// client) with 200 and the subscriber's values or 404; clears the server
// keep-alive flag, and the client's for an HTTP/1.0 request. Not counted.
void MsisdnQueryAnswer(HttpProxyConnection& conn, HttpProxyRequest& request);

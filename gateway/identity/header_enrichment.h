// Header enrichment (HHE): the operator's HTTP service of HHECallbackURL
// turns a subscriber's identity into extra request headers. HHECallback asks
// it at accounting starts and updates (the text is kept with the subscriber
// record); RadiusGetCustomHHE asks it on demand per custom domain entry and
// keeps the last answer in the record. Fetches go through RetrieveURL,
// optionally over connections kept open in KeepAliveSocketPool.
//
// Callbacks run on RADIUS workers and on WSP and proxy threads at once, each
// with its own buffers and no directory lock held during a fetch. The pool's
// lock (a leaf) guards only its list; connections are checked, used and
// closed outside it. Every enrichment line must pass HHEHeaderLineAllowed.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

struct SSLConnection;

// Size of the output of HHECallback (at most 499 characters and a NUL).
inline constexpr size_t kHHETextSize = 500;
// A result stays below this many characters.
inline constexpr size_t kHHEResultLimit = 498;
// The request URL is built in a buffer of this size.
inline constexpr size_t kHHEUrlBufferSize = 16384;
// The placeholder that URLEncodeReplace replaces.
inline constexpr const char* kHHEPlaceholder = "@@Replace@@";

// Asks the service for the subscriber's header lines into out (kHHETextSize
// bytes): 1 when at least one line came back, else 0. With HHECallbackURL
// empty it returns 0 at once and leaves out untouched; otherwise out is
// emptied first. Values may be null or empty (left out of the URL).
int HHECallback(const char* assigned_address, const char* msisdn, const char* user_name, const char* sgsn_mcc_mnc,
                const char* sgsn_address, const char* rat_type, const char* imsi, char* out);

// The same for a custom domain entry ("Type=CustomHHE", "&DomainName=" first).
int CustomHHECallback(const char* domain_entry, const char* client_address, const char* msisdn,
                      const char* user_name, const char* sgsn_mcc_mnc, const char* sgsn_address, const char* rat_type,
                      const char* imsi, char* out);

// 1 with the value when the client (dotted address) has a subscriber record
// and the service gives, or gave, a value for entry (as CheckCustomHHEForDomain
// matched it); else 0 with an empty value. The record keeps one answer
// ("entry=value"), stored only while its MSISDN is the one the service was
// asked for. A WDP-only instance answers 0.
int RadiusGetCustomHHE(const char* client_address, const char* entry, std::string& out);

// Replaces each occurrence of placeholder in url (any case) with value
// URL-encoded: bytes 1 to 35, "%", "&", "*", "+", ",", ";", "<", ">", "?",
// "\" and every byte above 127 as "%XX" (upper-case hex); the search goes on
// behind the inserted value. The result is cut to buffer_size - 1.
void URLEncodeReplace(std::string& url, std::string_view placeholder, std::string_view value, size_t buffer_size);

// The request URL of a callback: the service URL, "?" (or "&" when it
// already has a query), "Type=HHE" or "Type=CustomHHE" (with a domain entry),
// then "&Name=" and the encoded value of each non-empty value.
std::string HHEBuildCallbackURL(const std::string& service_url, const char* domain_entry, const char* msisdn,
                                const char* user_name, const char* assigned_address, const char* sgsn_mcc_mnc,
                                const char* sgsn_address, const char* rat_type, const char* imsi);

// Reads a service answer's body into header lines: blanks skipped at its
// start; then lines of a name (letters, digits, "-", "_"), ":" and a value
// of bytes 32 to 126, each taken while the result stays below 498
// characters, joined by CR LF without a final one. Parsing stops at a line
// without ":" after its name; a line holding another byte, or one
// HHEHeaderLineAllowed refuses, is left out.
std::string HHEParseBody(std::string_view body);

// The pool of kept connections to the service. Each carries the origin
// (scheme, host and port, RetrieveURLOrigin) it was opened for. Put keeps a
// usable one at the tail when origin is that of the pool's URL, else closes
// it (a connection of a service URL that has since changed never serves the
// new one); Get hands out the oldest usable one of origin (closing the dead
// ones and those of another origin it meets) -> 1, or 0 when none is left.
void PutKeepAliveSocket(int sock, SSLConnection* connection, const std::string& origin);
int GetKeepAliveSocket(int* sock, SSLConnection** connection, const std::string& origin);
// Empties the pool (closing every connection) when url is not the URL the
// pool serves; remembers url and its origin.
void KeepAliveSocketPoolFor(const std::string& url);
// Connections kept now (tests).
size_t KeepAliveSocketPoolSize();

// 1 when line is an enrichment line that may reach a request: a name of
// letters, digits, "-" and "_", a ":", then a value of bytes 32 to 126 only;
// and the name is none of the headers that frame, route or address the
// request to a proxy (Host, Content-Length, Transfer-Encoding, Connection,
// Keep-Alive, Upgrade, TE, Trailer, Expect, Via, Max-Forwards, Proxy-*).
int HHEHeaderLineAllowed(std::string_view line);

// The lines of text (separated by CR LF, CR or LF) that HHEHeaderLineAllowed
// accepts, joined by CR LF, without a final CR LF.
std::string HHEFilterText(std::string_view text);

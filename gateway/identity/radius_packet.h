// RADIUS packet layout shared by the authentication and accounting handlers:
// the length check, the attribute walk, the attribute value readers, the
// response authenticator and the Message-Authenticator check. Pure functions
// over caller-owned bytes: any thread, no locks, no logging.
//
// A packet is code (1 byte), identifier (1), length (2, big-endian), the
// 16-byte authenticator, then attributes of type (1), length (1) and value.
// Every reader here is bounded by the length it is given.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

inline constexpr size_t kRadiusHeaderSize = 20;
inline constexpr size_t kRadiusAuthenticatorOffset = 4;
inline constexpr size_t kRadiusAuthenticatorSize = 16;
// Bytes a receive thread reads of one datagram (RadiusPacketBuffer data).
inline constexpr size_t kRadiusPacketMax = 8192;

// Codes in byte 0.
inline constexpr uint8_t kRadiusAccessRequest = 1;
inline constexpr uint8_t kRadiusAccessAccept = 2;
inline constexpr uint8_t kRadiusAccessReject = 3;
inline constexpr uint8_t kRadiusAccountingRequest = 4;
inline constexpr uint8_t kRadiusAccountingResponse = 5;
inline constexpr uint8_t kRadiusStatusServer = 12;
inline constexpr uint8_t kRadiusMsisdnQueryCode = 254;
inline constexpr uint8_t kRadiusMsisdnAnswerCode = 255;

// Attribute types.
inline constexpr uint8_t kRadiusAttrUserName = 1;
inline constexpr uint8_t kRadiusAttrUserPassword = 2;
inline constexpr uint8_t kRadiusAttrChapPassword = 3;
inline constexpr uint8_t kRadiusAttrNasIpAddress = 4;
inline constexpr uint8_t kRadiusAttrNasPort = 5;
inline constexpr uint8_t kRadiusAttrServiceType = 6;
inline constexpr uint8_t kRadiusAttrFramedProtocol = 7;
inline constexpr uint8_t kRadiusAttrFramedIpAddress = 8;
inline constexpr uint8_t kRadiusAttrFramedRouting = 10;
inline constexpr uint8_t kRadiusAttrVendorSpecific = 26;
inline constexpr uint8_t kRadiusAttrCallingStationId = 31;
inline constexpr uint8_t kRadiusAttrProxyState = 33;
inline constexpr uint8_t kRadiusAttrAcctStatusType = 40;
inline constexpr uint8_t kRadiusAttrMessageAuthenticator = 80;

// Big-endian 16-bit field at p.
inline uint32_t RadiusGet16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

// The packet's length field when the datagram holds a whole packet: at least
// 20 bytes received and a length field from 20 up to the bytes received.
// 0 when the datagram is to be dropped.
uint32_t RadiusPacketLength(const uint8_t* data, size_t received);

// One attribute met by the walk; value points into the packet.
struct RadiusAttribute {
  uint8_t type;
  uint8_t length;  // value bytes
  const uint8_t* value;
};

// The attribute walk: attributes from byte 20 up to length (the validated
// length field). An attribute whose length byte is below 2, or whose value
// would end beyond length, ends the walk. visit(const RadiusAttribute&) is
// called for each attribute in order.
template <typename Visit>
void RadiusWalkAttributes(const uint8_t* data, size_t length, Visit&& visit) {
  size_t pos = kRadiusHeaderSize;
  while (pos + 2 <= length) {
    const uint8_t attr_length = data[pos + 1];
    if (attr_length < 2 || pos + attr_length > length) return;
    visit(RadiusAttribute{data[pos], static_cast<uint8_t>(attr_length - 2), data + pos + 2});
    pos += attr_length;
  }
}

// Copies a text value into output (output_size bytes, NUL-terminated, at most
// output_size - 1 characters). The text ends at its first control byte (below
// 32, NUL included, or 127), so no CR, LF or NUL reaches a header or a log.
void RadiusAttrString(size_t value_length, const uint8_t* value, char* output, size_t output_size);

// Copies at most maximum raw bytes; the number of bytes copied.
size_t RadiusAttrBytes(size_t value_length, const uint8_t* value, uint8_t* output, size_t maximum);

// "%u.%u.%u.%u" when the value has 4 bytes and output at least 16; else an
// empty text (when output_size > 0).
void RadiusAttrAddress(size_t value_length, const uint8_t* value, char* output, size_t output_size);

// The value as a big-endian unsigned number (the last 4 bytes of a longer
// value count); 0 for an empty value.
uint32_t RadiusAttrInteger(size_t value_length, const uint8_t* value);

// Kept lengths of the attributes both request handlers read: User-Name and
// Calling-Station-Id in characters (buffers one byte larger), Proxy-State in
// raw bytes.
inline constexpr size_t kRadiusAttrTextMax = 49;
inline constexpr size_t kRadiusProxyStateMax = 250;

// The attributes an Access-Request and an Accounting-Request share. A later
// attribute of a kept type replaces the earlier value.
struct RadiusCommonAttributes {
  char user_name[kRadiusAttrTextMax + 1] = "";
  char nas_ip[16] = "";
  uint32_t nas_port = 0;
  uint32_t framed_protocol = 0;
  char framed_ip[16] = "";
  char calling_station_id[kRadiusAttrTextMax + 1] = "";
  uint8_t proxy_state[kRadiusProxyStateMax] = {};
  size_t proxy_state_length = 0;
  bool has_proxy_state = false;
};

// Reads a into out when it is one of the shared attributes (User-Name,
// NAS-IP-Address, NAS-Port, Framed-Protocol, Framed-IP-Address,
// Calling-Station-Id, Proxy-State): true; false for any other type.
bool RadiusReadCommonAttribute(const RadiusAttribute& a, RadiusCommonAttributes& out);

// 1 when every character of text is a decimal digit (an empty text included).
int IsAllDigits(const char* text);

// Builds the response authenticator of an answer of length bytes: puts the
// request's authenticator into bytes 4 to 19, then MD5 over the answer and
// the shared secret into the same bytes.
void RadiusSetResponseAuthenticator(uint8_t* answer, size_t length, const uint8_t* request_authenticator,
                                    std::string_view secret);

// HMAC-MD5 (RFC 2104) of data under key into out.
void RadiusHmacMD5(std::string_view key, const uint8_t* data, size_t length, uint8_t out[16]);

// Checks a Message-Authenticator attribute (type 80) of a request of length
// bytes (the validated length field): HMAC-MD5 under the secret over the
// packet with that attribute's value zeroed; for an Accounting-Request the
// authenticator bytes count as zero too, since the NAS signs before it
// computes them. 1 when no such attribute is present or it matches; 0 when
// it does not match or its length is not 16.
int RadiusCheckMessageAuthenticator(const uint8_t* data, size_t length, std::string_view secret);

// 1 when a packet of length bytes (the validated length field) carries a
// Message-Authenticator attribute, else 0.
int RadiusHasMessageAuthenticator(const uint8_t* data, size_t length);

// Bytes of a Message-Authenticator attribute (type, length, 16-byte value).
inline constexpr size_t kRadiusMessageAuthenticatorSize = 18;

// Signs an answer of length bytes whose attributes begin with a
// Message-Authenticator (bytes 20 to 37): the request's authenticator goes
// into bytes 4 to 19, the attribute's value is zeroed, and HMAC-MD5 under the
// secret over the whole answer becomes its value. The response authenticator
// (RadiusSetResponseAuthenticator) is computed afterwards over the result.
void RadiusSetMessageAuthenticator(uint8_t* answer, size_t length, const uint8_t* request_authenticator,
                                   std::string_view secret);

// Byte written over each password value byte in the debug dumps ('*').
inline constexpr uint8_t kRadiusLogMaskFiller = 0x2A;

// A copy of the datagram [data, data + received) for the debug dump, with the
// value bytes of every User-Password and CHAP-Password attribute overwritten
// with kRadiusLogMaskFiller, lengths unchanged. Attributes are walked from
// byte 20 over every received byte (the length field aside); a value that
// runs past the end is masked up to the end. Datagrams of the private
// MSISDN query (codes 254 and 255) carry no attributes and are copied as
// they are.
std::vector<uint8_t> RadiusMaskPasswordsForLog(const uint8_t* data, size_t received);

// RADIUS packet helpers: length check, attribute readers, authenticators.
// Pure functions over caller-owned bytes; any thread, no locks.
#include "gateway/identity/radius_packet.h"

#include <cstdio>
#include <cstring>

#include "gateway/core/md5.h"

namespace {

constexpr size_t kHmacBlockSize = 64;

bool IsControlByte(uint8_t c) { return c < 32 || c == 127; }

}  // namespace

// The length field must cover at least the 20-byte header and no more than was received. For
// example, 100 bytes received with a field of 120 gives 0 (truncated), while a field of 60 gives
// 60 and the 40 trailing bytes are ignored.
uint32_t RadiusPacketLength(const uint8_t* data, size_t received) {
  if (data == nullptr || received < kRadiusHeaderSize) return 0;
  const uint32_t length = RadiusGet16(data + 2);
  if (length < kRadiusHeaderSize || length > received) return 0;
  return length;
}

void RadiusAttrString(size_t value_length, const uint8_t* value, char* output, size_t output_size) {
  if (output_size == 0) return;
  size_t n = 0;
  // Copying stops at the value's end, at the first control byte, or when only the NUL slot is
  // left. With output_size 50 and a 60-byte value, 49 characters are kept.
  while (n < value_length && n + 1 < output_size && !IsControlByte(value[n])) {
    output[n] = static_cast<char>(value[n]);
    ++n;
  }
  output[n] = '\0';
}

size_t RadiusAttrBytes(size_t value_length, const uint8_t* value, uint8_t* output, size_t maximum) {
  const size_t n = value_length < maximum ? value_length : maximum;
  if (n > 0) memcpy(output, value, n);
  return n;
}

bool RadiusReadCommonAttribute(const RadiusAttribute& a, RadiusCommonAttributes& out) {
  switch (a.type) {
    case kRadiusAttrUserName:
      RadiusAttrString(a.length, a.value, out.user_name, sizeof out.user_name);
      return true;
    case kRadiusAttrNasIpAddress:
      RadiusAttrAddress(a.length, a.value, out.nas_ip, sizeof out.nas_ip);
      return true;
    case kRadiusAttrNasPort:
      out.nas_port = RadiusAttrInteger(a.length, a.value);
      return true;
    case kRadiusAttrFramedProtocol:
      out.framed_protocol = RadiusAttrInteger(a.length, a.value);
      return true;
    case kRadiusAttrFramedIpAddress:
      RadiusAttrAddress(a.length, a.value, out.framed_ip, sizeof out.framed_ip);
      return true;
    case kRadiusAttrCallingStationId:
      RadiusAttrString(a.length, a.value, out.calling_station_id, sizeof out.calling_station_id);
      return true;
    case kRadiusAttrProxyState:
      // has_proxy_state is set even for an empty value, so an absent attribute stays
      // distinguishable from a zero-length one.
      out.proxy_state_length = RadiusAttrBytes(a.length, a.value, out.proxy_state, sizeof out.proxy_state);
      out.has_proxy_state = true;
      return true;
    default:
      return false;
  }
}

void RadiusAttrAddress(size_t value_length, const uint8_t* value, char* output, size_t output_size) {
  if (output_size == 0) return;
  output[0] = '\0';
  if (value_length != 4 || output_size < 16) return;
  snprintf(output, output_size, "%u.%u.%u.%u", value[0], value[1], value[2], value[3]);
}

uint32_t RadiusAttrInteger(size_t value_length, const uint8_t* value) {
  uint32_t n = 0;
  // Earlier bytes shift out of the 32 bits. Bytes 00 00 01 2C give 300, and a 5-byte value 01 00
  // 00 00 05 gives 5.
  for (size_t i = 0; i < value_length; ++i) n = (n << 8) | value[i];
  return n;
}

int IsAllDigits(const char* text) {
  // A null text skips the loop and counts as all digits, like an empty one.
  for (const char* p = text; p && *p; ++p)
    if (*p < '0' || *p > '9') return 0;
  return 1;
}

void RadiusSetResponseAuthenticator(uint8_t* answer, size_t length, const uint8_t* request_authenticator,
                                    std::string_view secret) {
  // Copying the request authenticator in first makes the single MD5 pass cover code, identifier,
  // length, request authenticator and attributes, followed by the secret. It must run after
  // RadiusSetMessageAuthenticator, because it hashes the final attribute bytes.
  memcpy(answer + kRadiusAuthenticatorOffset, request_authenticator, kRadiusAuthenticatorSize);
  MD5Context ctx;
  MD5Init(ctx);
  MD5Update(ctx, answer, length);
  MD5Update(ctx, secret.data(), secret.size());
  MD5Final(ctx, answer + kRadiusAuthenticatorOffset);
}

void RadiusHmacMD5(std::string_view key, const uint8_t* data, size_t length, uint8_t out[16]) {
  uint8_t block[kHmacBlockSize] = {};
  // Keys longer than the 64-byte block are hashed to 16 bytes; the block's remaining bytes stay
  // zero as padding.
  if (key.size() > kHmacBlockSize) {
    MD5Digest(key.data(), key.size(), block);
  } else if (!key.empty()) {
    memcpy(block, key.data(), key.size());
  }
  uint8_t pad[kHmacBlockSize];
  for (size_t i = 0; i < kHmacBlockSize; ++i) pad[i] = block[i] ^ 0x36;
  uint8_t inner[MD5DigestSize];
  MD5Context ctx;
  MD5Init(ctx);
  MD5Update(ctx, pad, sizeof pad);
  MD5Update(ctx, data, length);
  MD5Final(ctx, inner);
  for (size_t i = 0; i < kHmacBlockSize; ++i) pad[i] = block[i] ^ 0x5c;
  MD5Init(ctx);
  MD5Update(ctx, pad, sizeof pad);
  MD5Update(ctx, inner, sizeof inner);
  MD5Final(ctx, out);
}

int RadiusCheckMessageAuthenticator(const uint8_t* data, size_t length, std::string_view secret) {
  const uint8_t* found = nullptr;
  size_t found_length = 0;
  // Only the first Message-Authenticator is checked; later ones are ignored.
  RadiusWalkAttributes(data, length, [&](const RadiusAttribute& a) {
    if (a.type == kRadiusAttrMessageAuthenticator && found == nullptr) {
      found = a.value;
      found_length = a.length;
    }
  });
  if (found == nullptr) return 1;
  if (found_length != MD5DigestSize) return 0;
  // The zeroing is done on a copy, so the caller's packet keeps its received bytes.
  std::vector<uint8_t> copy(data, data + length);
  const size_t offset = static_cast<size_t>(found - data);
  memset(copy.data() + offset, 0, MD5DigestSize);
  if (data[0] == kRadiusAccountingRequest)
    memset(copy.data() + kRadiusAuthenticatorOffset, 0, kRadiusAuthenticatorSize);
  uint8_t digest[MD5DigestSize];
  RadiusHmacMD5(secret, copy.data(), copy.size(), digest);
  uint8_t diff = 0;
  // All 16 bytes are always compared, with differences ORed together, so the time taken does not
  // depend on where a mismatch lies.
  for (size_t i = 0; i < MD5DigestSize; ++i) diff |= static_cast<uint8_t>(digest[i] ^ found[i]);
  return diff == 0 ? 1 : 0;
}

int RadiusHasMessageAuthenticator(const uint8_t* data, size_t length) {
  int found = 0;
  RadiusWalkAttributes(data, length, [&](const RadiusAttribute& a) {
    if (a.type == kRadiusAttrMessageAuthenticator) found = 1;
  });
  return found;
}

void RadiusSetMessageAuthenticator(uint8_t* answer, size_t length, const uint8_t* request_authenticator,
                                   std::string_view secret) {
  // The answer must hold the header plus the 18-byte attribute written at byte 20.
  if (length < kRadiusHeaderSize + kRadiusMessageAuthenticatorSize) return;
  memcpy(answer + kRadiusAuthenticatorOffset, request_authenticator, kRadiusAuthenticatorSize);
  // The value starts after the attribute's type and length bytes, at byte 22.
  uint8_t* value = answer + kRadiusHeaderSize + 2;
  answer[kRadiusHeaderSize] = kRadiusAttrMessageAuthenticator;
  answer[kRadiusHeaderSize + 1] = static_cast<uint8_t>(kRadiusMessageAuthenticatorSize);
  memset(value, 0, MD5DigestSize);
  uint8_t mac[MD5DigestSize];
  RadiusHmacMD5(secret, answer, length, mac);
  memcpy(value, mac, MD5DigestSize);
}

std::vector<uint8_t> RadiusMaskPasswordsForLog(const uint8_t* data, size_t received) {
  std::vector<uint8_t> shown(data, data + received);
  // A header-only datagram has no attributes to mask.
  if (received <= kRadiusHeaderSize || data[0] == kRadiusMsisdnQueryCode || data[0] == kRadiusMsisdnAnswerCode)
    return shown;
  size_t pos = kRadiusHeaderSize;
  while (pos + 2 <= received) {
    const uint8_t type = data[pos];
    const uint8_t attr_length = data[pos + 1];
    if (attr_length < 2) break;
    // The mask is clipped to the received bytes, so a value claiming to run past the end is masked
    // only up to the end.
    const size_t end = pos + attr_length < received ? pos + attr_length : received;
    if (type == kRadiusAttrUserPassword || type == kRadiusAttrChapPassword)
      memset(shown.data() + pos + 2, kRadiusLogMaskFiller, end - pos - 2);
    // pos may move past received; the loop condition then ends the walk.
    pos += attr_length;
  }
  return shown;
}

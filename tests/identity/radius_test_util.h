// Helpers of the RADIUS tests: a packet builder that signs the way a NAS
// does, and loopback UDP sockets that tell "answered" from "not answered"
// without sleeping (a handler called directly has sent its answer before it
// returns; a poll with a bound serves the threaded paths).
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/md5.h"
#include "gateway/identity/radius_packet.h"

namespace radius_test {

class Packet {
 public:
  Packet(uint8_t code, uint8_t id) : bytes_(kRadiusHeaderSize, 0) {
    bytes_[0] = code;
    bytes_[1] = id;
    for (size_t i = 0; i < kRadiusAuthenticatorSize; ++i)
      bytes_[kRadiusAuthenticatorOffset + i] = static_cast<uint8_t>(0xA0 + i * 7 + id);
    SetLength();
  }

  Packet& Attr(uint8_t type, std::string_view value) {
    bytes_.push_back(type);
    bytes_.push_back(static_cast<uint8_t>(value.size() + 2));
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return SetLength();
  }
  Packet& U32(uint8_t type, uint32_t v) { return Attr(type, Be32(v)); }
  Packet& Addr(uint8_t type, const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return Attr(type, std::string(reinterpret_cast<const char*>(&a), 4));
  }
  // One 3GPP vendor attribute holding one sub-attribute.
  Packet& Vsa3gpp(uint8_t sub_type, std::string_view data) {
    std::string v = Be32(10415);
    v += static_cast<char>(sub_type);
    v += static_cast<char>(data.size() + 2);
    v.append(data);
    return Attr(26, v);
  }
  Packet& Raw(std::string_view raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }
  Packet& SetLength() { return SetLengthField(static_cast<uint32_t>(bytes_.size())); }
  Packet& SetLengthField(uint32_t n) {
    bytes_[2] = static_cast<uint8_t>(n >> 8);
    bytes_[3] = static_cast<uint8_t>(n & 0xFF);
    return *this;
  }

  // Request authenticator of an Accounting-Request under secret.
  Packet& SignAccounting(std::string_view secret) {
    memset(bytes_.data() + kRadiusAuthenticatorOffset, 0, kRadiusAuthenticatorSize);
    std::vector<uint8_t> all(bytes_);
    all.insert(all.end(), secret.begin(), secret.end());
    MD5Digest(all.data(), all.size(), bytes_.data() + kRadiusAuthenticatorOffset);
    return *this;
  }

  // Appends a Message-Authenticator signed under secret (for an
  // Accounting-Request, sign the request authenticator afterwards).
  Packet& SignMessageAuthenticator(std::string_view secret) {
    Attr(kRadiusAttrMessageAuthenticator, std::string(MD5DigestSize, '\0'));
    std::vector<uint8_t> signing(bytes_);
    if (signing[0] == kRadiusAccountingRequest)
      memset(signing.data() + kRadiusAuthenticatorOffset, 0, kRadiusAuthenticatorSize);
    RadiusHmacMD5(secret, signing.data(), signing.size(), bytes_.data() + bytes_.size() - MD5DigestSize);
    return *this;
  }

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

  static std::string Be32(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  }

 private:
  std::vector<uint8_t> bytes_;
};

// True when answer carries the response authenticator of a request whose
// authenticator is request_auth, under secret.
inline bool ResponseAuthenticatorOk(const std::vector<uint8_t>& answer, const uint8_t* request_auth,
                                    std::string_view secret) {
  if (answer.size() < kRadiusHeaderSize) return false;
  std::vector<uint8_t> copy(answer);
  memcpy(copy.data() + kRadiusAuthenticatorOffset, request_auth, kRadiusAuthenticatorSize);
  copy.insert(copy.end(), secret.begin(), secret.end());
  uint8_t digest[MD5DigestSize];
  MD5Digest(copy.data(), copy.size(), digest);
  return memcmp(digest, answer.data() + kRadiusAuthenticatorOffset, MD5DigestSize) == 0;
}

// True when the first attribute of answer is a Message-Authenticator that
// verifies under secret with the request's authenticator in place.
inline bool MessageAuthenticatorFirstOk(const std::vector<uint8_t>& answer, const uint8_t* request_auth,
                                        std::string_view secret) {
  if (answer.size() < kRadiusHeaderSize + kRadiusMessageAuthenticatorSize) return false;
  if (answer[kRadiusHeaderSize] != kRadiusAttrMessageAuthenticator ||
      answer[kRadiusHeaderSize + 1] != kRadiusMessageAuthenticatorSize)
    return false;
  std::vector<uint8_t> copy(answer);
  memcpy(copy.data() + kRadiusAuthenticatorOffset, request_auth, kRadiusAuthenticatorSize);
  memset(copy.data() + kRadiusHeaderSize + 2, 0, MD5DigestSize);
  uint8_t mac[MD5DigestSize];
  RadiusHmacMD5(secret, copy.data(), copy.size(), mac);
  return memcmp(mac, answer.data() + kRadiusHeaderSize + 2, MD5DigestSize) == 0;
}

// A UDP socket bound to 127.0.0.1 at a free port.
class UdpPeer {
 public:
  UdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof address_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &len);
  }
  ~UdpPeer() {
    if (fd_ >= 0) close(fd_);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  int fd() const { return fd_; }
  const sockaddr_in& address() const { return address_; }
  uint16_t port() const { return ntohs(address_.sin_port); }

  void SendTo(uint16_t port, const void* data, size_t size) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The next datagram, waiting at most wait_ms (0: only what is queued now);
  // empty when none came.
  std::vector<uint8_t> Receive(int wait_ms = 0, sockaddr_in* from = nullptr) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return {};
    std::vector<uint8_t> buf(9000);
    sockaddr_in sender{};
    socklen_t len = sizeof sender;
    const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&sender), &len);
    if (n < 0) return {};
    if (from) *from = sender;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  sockaddr_in address_{};
};

// A free UDP port on 127.0.0.1 (bind-probe; the port is released at once).
inline uint16_t FreeUdpPort() {
  UdpPeer probe;
  return probe.port();
}

}  // namespace radius_test

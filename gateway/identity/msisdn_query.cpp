// Private MSISDN query: the asking side (a NORADIUS instance's lookups) and
// the answering side (RADIUS workers of the instance with the directory).
// The asking side holds no lock and uses a socket of its own per lookup,
// unconnected, so a server that is down costs only its waits; the answering
// side takes only the directory bucket lock, through RadiusCopySubscriber.
#include "gateway/identity/msisdn_query.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "gateway/core/http_util.h"
#include "gateway/core/logs.h"
#include "gateway/core/network_util.h"
#include "gateway/identity/radius_packet.h"
#include "gateway/identity/radius_settings.h"
#include "platform/clock.h"
#include "platform/ipv4.h"

namespace {

constexpr size_t kHeaderSize = 4;  // code, identifier, length

// One server to ask: its address, or unusable when the setting does not
// name a dotted IPv4 address.
struct QueryServer {
  sockaddr_in address{};
  bool usable = false;
};

QueryServer ServerOf(const std::string& setting, uint16_t default_port) {
  QueryServer s;
  s.address.sin_family = AF_INET;
  char host[kHostSize] = "";
  uint16_t port = 0;
  ParseHostPortPath(setting.c_str(), host, &port, nullptr, nullptr);
  s.usable = plat::ParseIPv4(host, &s.address.sin_addr);
  s.address.sin_port = htons(port != 0 ? port : default_port);
  return s;
}

uint8_t QueryId() {
  uint8_t id = 0;
  if (getrandom(&id, 1, GRND_NONBLOCK) != 1) id = static_cast<uint8_t>(plat::TickMs());
  return id;
}

void SendDump(const std::vector<uint8_t>& datagram) {
  DebugLogf("Sending %u bytes", static_cast<unsigned>(datagram.size()));
  DebugHexDump(datagram.data(), datagram.size());
}

enum class Asked { kNoAnswer, kAnswered, kSocketError };

// Two sends to one server, each followed by one look at what came back.
Asked AskServer(int fd, const QueryServer& server, const std::vector<uint8_t>& query, uint8_t id,
                SubscriberInfo& out) {
  if (!server.usable) return Asked::kNoAnswer;
  for (const int wait_ms : {kMsisdnQueryFirstWaitMs, kMsisdnQuerySecondWaitMs}) {
    if (sendto(fd, query.data(), query.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&server.address),
               sizeof server.address) < 0)
      return Asked::kSocketError;
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return Asked::kSocketError;
    if (ready == 0) continue;
    uint8_t answer[kMsisdnAnswerBuffer];
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n =
        recvfrom(fd, answer, sizeof answer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) continue;  // an error reported for an earlier send: no answer this time
    if (from.sin_addr.s_addr != server.address.sin_addr.s_addr || from.sin_port != server.address.sin_port) continue;
    if (RadiusReadMsisdnAnswer(answer, static_cast<size_t>(n), id, out)) return Asked::kAnswered;
  }
  return Asked::kNoAnswer;
}

void AppendLine(std::string& text, const char* name, const std::string& value, bool always) {
  if (value.empty() && !always) return;
  text += name;
  text += value;
  text += "\r\n";
}

// Code, identifier, the length field, the text and its NUL.
std::vector<uint8_t> Datagram(uint8_t code, uint8_t id, size_t length_field, const std::string& text) {
  std::string bytes;
  bytes += static_cast<char>(code);
  bytes += static_cast<char>(id);
  bytes += static_cast<char>((length_field >> 8) & 0xFF);
  bytes += static_cast<char>(length_field & 0xFF);
  bytes += text;
  bytes += '\0';
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string Field(const char* text, const char* name, size_t max) {
  char value[kMsisdnAnswerBuffer];
  HttpGetHeader(text, name, value, max + 1);
  return value;
}

}  // namespace

std::vector<uint8_t> RadiusBuildMsisdnQuery(uint8_t id, const char* address) {
  const std::string text = address ? address : "";
  const size_t length = text.size() + kMsisdnQueryMin;
  return Datagram(kRadiusMsisdnQueryCode, id, length, text);
}

std::vector<uint8_t> RadiusBuildMsisdnAnswer(uint8_t id, const SubscriberInfo* info) {
  std::string text;
  if (info) {
    AppendLine(text, "X-MSISDN: ", info->MSISDN, true);
    AppendLine(text, "X-User-Account: ", info->UserName, false);
    AppendLine(text, "X-WAP-3GPP-SGSN-MCC-MNC: ", info->SgsnMccMnc, false);
    AppendLine(text, "X-WAP-3GPP-SGSN-ADDRESS: ", info->SgsnAddress, false);
    AppendLine(text, "X-WAP-3GPP-RAT-TYPE: ", info->RatType, false);
    AppendLine(text, "X-WAP-3GPP-IMSI: ", info->Imsi, false);
    text += "\r\n";
  }
  const size_t length = kHeaderSize + text.size() + 1;
  return Datagram(kRadiusMsisdnAnswerCode, id, length, text);
}

int RadiusReadMsisdnAnswer(const uint8_t* data, size_t n, uint8_t id, SubscriberInfo& out) {
  out = SubscriberInfo{};
  if (data == nullptr || n < kMsisdnQueryMin || n >= kMsisdnAnswerLimit) return 0;
  if (data[0] != kRadiusMsisdnAnswerCode || data[1] != id) return 0;
  // The text ends at the received length whatever the length field says.
  const std::string text(reinterpret_cast<const char*>(data) + kHeaderSize, n - kHeaderSize);
  const char* t = text.c_str();
  out.MSISDN = Field(t, "X-MSISDN:", kRadiusMSISDNMax);
  out.UserName = Field(t, "X-User-Account:", kRadiusUserNameMax);
  out.SgsnMccMnc = Field(t, "X-WAP-3GPP-SGSN-MCC-MNC:", kRadiusSgsnMccMncMax);
  out.SgsnAddress = Field(t, "X-WAP-3GPP-SGSN-ADDRESS:", kRadiusSgsnAddressMax);
  out.RatType = Field(t, "X-WAP-3GPP-RAT-TYPE:", kRadiusRatTypeMax);
  out.Imsi = Field(t, "X-WAP-3GPP-IMSI:", kRadiusImsiMax);
  return 1;
}

int RadiusMsisdnQuery(const char* address, SubscriberInfo& out) {
  out = SubscriberInfo{};
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    DebugLogf("Error %lu opening UDP socket for Radius Accounting Query ", static_cast<unsigned long>(errno));
    return 0;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    DebugLogf("Error %lu binding to UDP Server socket %u for Radius Accounting Query",
              static_cast<unsigned long>(errno), 0u);
    close(fd);
    return 0;
  }
  const uint8_t id = QueryId();
  const std::vector<uint8_t> query = RadiusBuildMsisdnQuery(id, address);
  SendDump(query);

  const auto settings = GetRadiusSettings();
  QueryServer first;
  if (!settings->VekWAPRadiusPrimary.empty()) {
    first = ServerOf(settings->VekWAPRadiusPrimary, kMsisdnQueryDefaultPort);
  } else {
    first.usable = true;
    first.address.sin_family = AF_INET;
    first.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    first.address.sin_port =
        htons(settings->RadiusAccountingPort != 0 ? settings->RadiusAccountingPort : kRadiusDefaultAcctPort);
  }
  Asked asked = AskServer(fd, first, query, id, out);
  bool found = asked == Asked::kAnswered && !out.MSISDN.empty();
  if (!found && asked != Asked::kSocketError && !settings->VekWAPRadiusSecondary.empty()) {
    asked = AskServer(fd, ServerOf(settings->VekWAPRadiusSecondary, kMsisdnQueryDefaultPort), query, id, out);
    found = asked == Asked::kAnswered && !out.MSISDN.empty();
  }
  close(fd);
  if (!found) out = SubscriberInfo{};
  return found ? 1 : 0;
}

void RadiusAnswerMsisdnQuery(int sock, const sockaddr_in& peer, const uint8_t* data, size_t length) {
  if (data == nullptr || length < kMsisdnQueryMin) return;
  const std::string sender_text = plat::IPv4Text(peer.sin_addr);
  const char* sender = sender_text.c_str();
  // Identities go only to other instances on this machine.
  if (!IsLocalAddress(sender)) {
    DebugLogf("Radius:  MSISDN query from %s refused, not an address of this machine", sender);
    return;
  }
  // The address text: up to its NUL, within the datagram, at most 49 characters.
  std::string address;
  for (size_t i = kHeaderSize; i < length && data[i] != 0 && address.size() < kMsisdnQueryAddressMax; ++i)
    address += static_cast<char>(data[i]);
  SubscriberInfo info;
  in_addr parsed{};
  const bool found = plat::ParseIPv4(address, &parsed) && RadiusCopySubscriber(parsed.s_addr, info) == 1;
  // Only printable characters of the address reach the log.
  for (char& c : address)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '?';
  if (found)
    DebugLogf("Radius:  Found IP Address %s : %s - %s", address.c_str(), info.MSISDN.c_str(), info.UserName.c_str());
  else
    DebugLogf("Radius:  IP Address %s not found", address.c_str());
  const std::vector<uint8_t> answer = RadiusBuildMsisdnAnswer(data[1], found ? &info : nullptr);
  SendDump(answer);
  sendto(sock, answer.data(), answer.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

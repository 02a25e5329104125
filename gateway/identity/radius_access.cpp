// Access-Request handling of the RADIUS server. Runs on RADIUS workers;
// every value it keeps is its own. The pools, the subscriber directory, the
// statistics and the logs take their own locks; nothing is held while the
// answer is sent.
#include "gateway/identity/radius_access.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "gateway/core/logs.h"
#include "gateway/core/md5.h"
#include "gateway/core/settings.h"
#include "gateway/core/stats.h"
#include "gateway/identity/radius_log.h"
#include "gateway/identity/radius_packet.h"
#include "gateway/identity/radius_pools.h"
#include "gateway/identity/radius_settings.h"
#include "gateway/identity/subscriber_directory.h"
#include "gateway/identity/user_accounts.h"
#include "platform/ipv4.h"

namespace {

// Largest answer: header, Message-Authenticator, Service-Type,
// Framed-Protocol, Framed-IP-Address, Framed-Routing, Calling-Station-Id and
// Proxy-State.
constexpr size_t kAccessAnswerMax = kRadiusHeaderSize + kRadiusMessageAuthenticatorSize + 4 * 6 + 2 +
                                    kRadiusAttrTextMax + 2 + kRadiusProxyStateMax;
// Room for a stored password: one character more than PAP can carry tells a
// longer one apart.
constexpr size_t kStoredPasswordSize = kRadiusPapMax + 2;

std::mutex seam_lock;
std::function<uint32_t()> require_seam;
std::function<int(const char*, char*, size_t)> password_seam;

uint32_t RequirePassword() {
  {
    std::lock_guard<std::mutex> lock(seam_lock);
    if (require_seam) return require_seam();
  }
  return GetRequirePasswordRadius();
}

int PasswordOf(const char* user, char* out, size_t size) {
  {
    std::lock_guard<std::mutex> lock(seam_lock);
    if (password_seam) return password_seam(user, out, size);
  }
  return GetUserAccountPassword(user, out, size);
}

// An answer under construction.
struct Answer {
  uint8_t bytes[kAccessAnswerMax] = {};
  size_t length = kRadiusHeaderSize;

  void Add(uint8_t type, const void* value, size_t n) {
    bytes[length] = type;
    bytes[length + 1] = static_cast<uint8_t>(n + 2);
    if (n > 0) memcpy(bytes + length + 2, value, n);
    length += n + 2;
  }
  void AddU32(uint8_t type, uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v)};
    Add(type, b, sizeof b);
  }
};

void WriteDebugLines(const RadiusAccessAttributes& a, bool framed_given) {
  if (!DebugOn()) return;
  if (a.user_name[0]) DebugLogf("User name : %s", a.user_name);
  DebugLogf("NAS IP : %s", a.nas_ip);
  if (a.nas_port) DebugLogf("NAS Port : %u", a.nas_port);
  if (a.framed_protocol) DebugLogf("Framed Protocol : %u", a.framed_protocol);
  if (framed_given) DebugLogf("Framed IP : %s", a.framed_ip);
}

// The password check of RequirePasswordRadius.
bool PasswordPasses(const RadiusAccessAttributes& a, const uint8_t* authenticator, const std::string& secret) {
  if (a.user_name[0] == '\0' || !a.has_password) return false;
  // Address lines of the user file name trusted clients; they are no accounts.
  in_addr ignored;
  if (plat::ParseIPv4(a.user_name, &ignored)) return false;
  char stored[kStoredPasswordSize] = "";
  if (!PasswordOf(a.user_name, stored, sizeof stored)) return false;
  return RadiusCheckPapPassword(a.password, a.password_length, authenticator, secret, stored) == 1;
}

}  // namespace

void RadiusReadAccessAttributes(const uint8_t* data, size_t length, RadiusAccessAttributes& out) {
  RadiusWalkAttributes(data, length, [&](const RadiusAttribute& a) {
    if (RadiusReadCommonAttribute(a, out)) return;
    if (a.type == kRadiusAttrUserPassword) {
      out.password_length = RadiusAttrBytes(a.length, a.value, out.password, sizeof out.password);
      out.has_password = true;
    }
  });
}

int RadiusCheckPapPassword(const uint8_t* hidden, size_t hidden_length, const uint8_t* request_authenticator,
                           std::string_view secret, std::string_view stored_password) {
  if (hidden_length < kRadiusPapBlock || hidden_length > kRadiusPapMax || hidden_length % kRadiusPapBlock != 0)
    return 0;
  uint8_t plain[kRadiusPapMax];
  const uint8_t* previous = request_authenticator;
  for (size_t block = 0; block < hidden_length; block += kRadiusPapBlock) {
    uint8_t pad[MD5DigestSize];
    MD5Context ctx;
    MD5Init(ctx);
    MD5Update(ctx, secret.data(), secret.size());
    MD5Update(ctx, previous, kRadiusPapBlock);
    MD5Final(ctx, pad);
    for (size_t i = 0; i < kRadiusPapBlock; ++i) plain[block + i] = hidden[block + i] ^ pad[i];
    previous = hidden + block;
  }
  size_t plain_length = hidden_length;
  while (plain_length > 0 && plain[plain_length - 1] == 0) --plain_length;
  // Every byte of the longer text is looked at, whatever the outcome.
  uint8_t diff = plain_length == stored_password.size() ? 0 : 1;
  const size_t n = plain_length > stored_password.size() ? plain_length : stored_password.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t x = i < plain_length ? plain[i] : 0;
    const uint8_t y = i < stored_password.size() ? static_cast<uint8_t>(stored_password[i]) : 0;
    diff |= static_cast<uint8_t>(x ^ y);
  }
  return diff == 0 ? 1 : 0;
}

void RadiusHandleAccessRequest(int sock, const sockaddr_in& peer, const uint8_t* data, size_t received) {
  const std::string source_text = plat::IPv4Text(peer.sin_addr);
  const char* source = source_text.c_str();

  const uint32_t length = RadiusPacketLength(data, received);
  if (length == 0) {
    WriteRadiusLog({.event = "Authenticate", .source_address = source});
    WriteDebugLog("Invalid length for Radius accounting or access-request packet");
    return;
  }
  // One snapshot serves the whole request: the same secret checks the
  // password and signs the answer.
  const auto settings = GetRadiusSettings();
  // The request authenticator of an Access-Request is a random number, so
  // only a Message-Authenticator proves that the sender knows the secret:
  // while secrets are checked, a request without one is refused.
  const bool unsigned_request =
      settings->RadiusSecretValidate && !RadiusHasMessageAuthenticator(data, length);
  if (unsigned_request || !RadiusCheckMessageAuthenticator(data, length, settings->RadiusSecret)) {
    WriteRadiusLog({.event = "Authenticate", .source_address = source});
    WriteDebugLog(unsigned_request ? "Missing Message-Authenticator for Radius access-request packet"
                                   : "Invalid Message-Authenticator for Radius packet");
    StatsRadiusBadSecret();
    return;
  }
  StatsRadiusAuthRequest();

  RadiusAccessAttributes a;
  RadiusReadAccessAttributes(data, length, a);
  const bool framed_given = a.framed_ip[0] != '\0';
  if (a.nas_ip[0] == '\0') snprintf(a.nas_ip, sizeof a.nas_ip, "%s", source);
  WriteDebugLines(a, framed_given);
  if (a.calling_station_id[0] == '\0' && settings->RadiusAllowUserNameAsMSISDN && a.user_name[0] != '\0' &&
      IsAllDigits(a.user_name))
    snprintf(a.calling_station_id, sizeof a.calling_station_id, "%s", a.user_name);
  if (a.calling_station_id[0]) DebugLogf("Calling station id : %s", a.calling_station_id);
  if (a.has_proxy_state) WriteDebugLog("Received Proxy-State information");
  if (a.has_password) DebugLogf("Received %u bytes of password data", static_cast<unsigned>(a.password_length));
  // The answer's address comes only from the pools.
  a.framed_ip[0] = '\0';

  Answer answer;
  answer.bytes[1] = data[1];
  // The Message-Authenticator comes first, so that nothing an attacker
  // chose (Proxy-State) can precede it in the signed bytes.
  // (RadiusSetMessageAuthenticator fills it in once the answer is whole.)
  answer.length += kRadiusMessageAuthenticatorSize;
  char assigned[INET_ADDRSTRLEN] = "";
  bool accepted = true;
  if (RequirePassword()) {
    accepted = PasswordPasses(a, data + kRadiusAuthenticatorOffset, settings->RadiusSecret);
    if (accepted) WriteDebugLog("Password is ok");
  }
  if (accepted) {
    answer.bytes[0] = kRadiusAccessAccept;
    answer.AddU32(kRadiusAttrServiceType, kRadiusServiceFramed);
    in_addr address{};
    if (RadiusAllocPoolAddress(a.nas_ip, a.nas_port, a.calling_station_id, assigned, sizeof assigned) &&
        plat::ParseIPv4(assigned, &address)) {
      if (a.framed_protocol != 0) answer.AddU32(kRadiusAttrFramedProtocol, a.framed_protocol & 0xFF);
      answer.Add(kRadiusAttrFramedIpAddress, &address.s_addr, 4);
      answer.AddU32(kRadiusAttrFramedRouting, kRadiusRoutingBroadcastListen);
      if (a.calling_station_id[0])
        answer.Add(kRadiusAttrCallingStationId, a.calling_station_id, strlen(a.calling_station_id));
      if (a.calling_station_id[0] || a.user_name[0])
        RadiusAddSession(assigned, a.calling_station_id, a.user_name, nullptr, nullptr, nullptr, nullptr, nullptr);
    } else {
      assigned[0] = '\0';
    }
    if (a.has_proxy_state) answer.Add(kRadiusAttrProxyState, a.proxy_state, a.proxy_state_length);
  } else {
    answer.bytes[0] = kRadiusAccessReject;
  }
  answer.bytes[2] = static_cast<uint8_t>(answer.length >> 8);
  answer.bytes[3] = static_cast<uint8_t>(answer.length & 0xFF);
  RadiusSetMessageAuthenticator(answer.bytes, answer.length, data + kRadiusAuthenticatorOffset,
                                settings->RadiusSecret);
  RadiusSetResponseAuthenticator(answer.bytes, answer.length, data + kRadiusAuthenticatorOffset,
                                 settings->RadiusSecret);

  WriteRadiusLog({.event = "Authenticate",
                  .nas_address = a.nas_ip,
                  .nas_port = a.nas_port,
                  .phone_number = a.calling_station_id,
                  .user_name = a.user_name,
                  .source_address = source,
                  .assigned_address = assigned});

  DebugLogf("Sending %u bytes", static_cast<unsigned>(answer.length));
  DebugHexDump(answer.bytes, answer.length);
  sendto(sock, answer.bytes, answer.length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  WriteDebugLog("Request processed");
}

void SetRadiusAccountsForTest(std::function<uint32_t()> require_password,
                              std::function<int(const char*, char*, size_t)> password_of) {
  std::lock_guard<std::mutex> lock(seam_lock);
  require_seam = std::move(require_password);
  password_seam = std::move(password_of);
}

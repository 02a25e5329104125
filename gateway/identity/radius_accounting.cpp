// Accounting-Request handling of the RADIUS server. Runs on RADIUS workers;
// every value it keeps is its own, but for the count of requests left
// unanswered because the RADIUS log could not be written and that log's
// failure period (period_lock, under which the console and error-log locks
// are taken). The subscriber directory, forward table, statistics and logs
// take their own locks; the header-enrichment call runs with none held.
#include "gateway/identity/radius_accounting.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/socket.h>

#include "gateway/core/logs.h"
#include "gateway/core/md5.h"
#include "gateway/core/operator_console.h"
#include "gateway/core/settings.h"
#include "gateway/core/stats.h"
#include "gateway/identity/header_enrichment.h"
#include "gateway/identity/radius_forward.h"
#include "gateway/identity/radius_log.h"
#include "gateway/identity/radius_packet.h"
#include "gateway/identity/radius_pools.h"
#include "gateway/identity/radius_settings.h"
#include "gateway/identity/subscriber_directory.h"
#include "platform/ipv4.h"
#include "platform/no_destroy.h"

namespace {

// Largest answer: header and one Proxy-State attribute.
constexpr size_t kAcctResponseMax = kRadiusHeaderSize + 2 + kRadiusProxyStateMax;

void ReadVendorSpecific(const RadiusAttribute& a, RadiusAcctAttributes& out) {
  if (a.length <= 6) return;
  if (RadiusAttrInteger(4, a.value) != kRadiusVendor3gpp) return;
  if (a.value[5] != a.length - 4) return;  // exactly one sub-attribute
  const uint8_t sub_type = a.value[4];
  const uint8_t* data = a.value + 6;
  const size_t data_length = a.length - 6u;
  switch (sub_type) {
    case k3gppImsi:
      RadiusAttrString(data_length, data, out.imsi, sizeof out.imsi);
      break;
    case k3gppSgsnAddress:
      RadiusAttrAddress(data_length, data, out.sgsn_address, sizeof out.sgsn_address);
      break;
    case k3gppSgsnMccMnc:
      RadiusAttrString(data_length, data, out.sgsn_mcc_mnc, sizeof out.sgsn_mcc_mnc);
      break;
    case k3gppRatType:
      snprintf(out.rat_type, sizeof out.rat_type, "%u", data[0]);
      break;
    default:
      break;
  }
}

bool AuthenticatorMatches(const uint8_t* data, size_t length, const std::string& secret) {
  static constexpr uint8_t kZeros[kRadiusAuthenticatorSize] = {};
  uint8_t digest[MD5DigestSize];
  MD5Context ctx;
  MD5Init(ctx);
  MD5Update(ctx, data, kRadiusAuthenticatorOffset);
  MD5Update(ctx, kZeros, sizeof kZeros);
  MD5Update(ctx, data + kRadiusHeaderSize, length - kRadiusHeaderSize);
  MD5Update(ctx, secret.data(), secret.size());
  MD5Final(ctx, digest);
  uint8_t diff = 0;
  for (size_t i = 0; i < MD5DigestSize; ++i)
    diff |= static_cast<uint8_t>(digest[i] ^ data[kRadiusAuthenticatorOffset + i]);
  return diff == 0;
}

// Accounting requests left unanswered because their line was not written,
// and the failure period of the RADIUS log as the accounting side sees it:
// reported once when it begins and once when a line is written again, so
// that a full disk does not flood the console and the error log.
std::atomic<uint64_t> unrecorded{0};
std::mutex period_lock;          // innermost but for the log locks
std::atomic<bool> failing{false};  // changed under period_lock
uint64_t unrecorded_at_start = 0;  // under period_lock

std::string NotWrittenText(const std::string& reason) {
  return "RADIUS log not written: " + reason + "; accounting requests are not being answered";
}

// The error log may sit on the same full disk: a period's lines that could
// not go into it are written as soon as it takes them (period_lock held).
plat::NoDestroy<std::string> owed_line;  // under period_lock

void WriteOwedLine() {
  std::string& line = owed_line.value;
  if (!line.empty() && WriteErrorLog(nullptr, "", "ERROR", "Radius", "", line.c_str())) line.clear();
}

void NoteNotRecorded(const std::string& reason) {
  unrecorded.fetch_add(1, std::memory_order_relaxed);
  WriteDebugLog("Accounting not recorded in the RADIUS log: no answer sent");
  std::lock_guard<std::mutex> guard(period_lock);
  if (!failing.load()) {
    failing.store(true);
    unrecorded_at_start = unrecorded.load(std::memory_order_relaxed) - 1;
    owed_line.value = NotWrittenText(reason);
    ConsoleError("%s", owed_line.value.c_str());
  }
  WriteOwedLine();
}

void NoteRecorded() {
  if (!failing.load(std::memory_order_relaxed)) return;  // the common case: no lock
  std::lock_guard<std::mutex> guard(period_lock);
  if (!failing.load()) return;
  failing.store(false);
  const uint64_t missed = unrecorded.load(std::memory_order_relaxed) - unrecorded_at_start;
  const std::string text = "RADIUS log written again; " + std::to_string(missed) +
                           " accounting requests were not answered meanwhile";
  ConsoleError("%s", text.c_str());
  WriteOwedLine();
  WriteErrorLog(nullptr, "", "ERROR", "Radius", "", text.c_str());
}

// A RADIUS log line with only the event and the sender (refused requests).
void LogRefused(const char* source) {
  WriteRadiusLog({.event = "Accounting", .source_address = source});
}

void WriteDebugLines(const RadiusAcctAttributes& a) {
  if (!DebugOn()) return;
  if (a.user_name[0]) DebugLogf("User name : %s", a.user_name);
  DebugLogf("NAS IP : %s", a.nas_ip);
  if (a.nas_port) DebugLogf("NAS Port : %u", a.nas_port);
  if (a.framed_protocol) DebugLogf("Framed Protocol : %u", a.framed_protocol);
  if (a.framed_ip[0]) DebugLogf("Framed IP : %s", a.framed_ip);
  if (a.calling_station_id[0]) DebugLogf("Calling station id : %s", a.calling_station_id);
  if (a.has_proxy_state) WriteDebugLog("Received Proxy-State information");
  if (a.sgsn_mcc_mnc[0]) DebugLogf("3GPP-SGSN-MCC-MNC:  %s", a.sgsn_mcc_mnc);
  if (a.sgsn_address[0]) DebugLogf("3GPP-SGSN-ADDRESS:  %s", a.sgsn_address);
  if (a.rat_type[0]) DebugLogf("3GPP-RAT-TYPE:  %s", a.rat_type);
  if (a.imsi[0]) DebugLogf("3GPP-IMSI:  %s", a.imsi);
  if (a.has_status) {
    const char* name = a.status == kAcctStatusStart            ? "Connect"
                       : a.status == kAcctStatusStop           ? "Disconnect"
                       : a.status == kAcctStatusInterimUpdate ? "Interim-update"
                                                               : "";
    DebugLogf("Acct-status-type : %u %s", a.status, name);
  }
}

}  // namespace

void RadiusReadAcctAttributes(const uint8_t* data, size_t length, RadiusAcctAttributes& out) {
  RadiusWalkAttributes(data, length, [&](const RadiusAttribute& a) {
    if (RadiusReadCommonAttribute(a, out)) return;
    if (a.type == kRadiusAttrVendorSpecific) {
      ReadVendorSpecific(a, out);
    } else if (a.type == kRadiusAttrAcctStatusType) {
      out.status = RadiusAttrInteger(a.length, a.value);
      out.has_status = true;
    }
  });
}

int RadiusCheckAcctAuthenticator(const uint8_t* data, size_t length) {
  const auto settings = GetRadiusSettings();
  if (!settings->RadiusSecretValidate) return 1;
  return AuthenticatorMatches(data, length, settings->RadiusSecret) ? 1 : 0;
}

void RadiusAcctEventName(uint32_t status, char* out, size_t out_size) {
  switch (status) {
    case kAcctStatusStart:
      snprintf(out, out_size, "Accounting-Connect");
      break;
    case kAcctStatusStop:
      snprintf(out, out_size, "Accounting-Disconnect");
      break;
    case kAcctStatusInterimUpdate:
      snprintf(out, out_size, "Accounting-Update");
      break;
    case kAcctStatusAccountingOn:
      snprintf(out, out_size, "Accounting-On");
      break;
    case kAcctStatusAccountingOff:
      snprintf(out, out_size, "Accounting-Off");
      break;
    default:
      snprintf(out, out_size, "Accounting-Unknown (%u)", status);
      break;
  }
}

void RadiusHandleAccountingRequest(int sock, const sockaddr_in& peer, const uint8_t* data, size_t received) {
  const std::string source_text = plat::IPv4Text(peer.sin_addr);
  const char* source = source_text.c_str();

  const uint32_t length = RadiusPacketLength(data, received);
  if (length == 0) {
    LogRefused(source);
    WriteDebugLog("Invalid length for Radius accounting or access-request packet");
    return;
  }
  // One snapshot serves the whole request: the same secret checks the
  // request and signs the answer.
  const auto settings = GetRadiusSettings();
  if (settings->RadiusSecretValidate && !AuthenticatorMatches(data, length, settings->RadiusSecret)) {
    LogRefused(source);
    WriteDebugLog("Invalid shared secret for Radius accounting packet");
    StatsRadiusBadSecret();
    return;
  }
  if (!RadiusCheckMessageAuthenticator(data, length, settings->RadiusSecret)) {
    LogRefused(source);
    WriteDebugLog("Invalid Message-Authenticator for Radius packet");
    StatsRadiusBadSecret();
    return;
  }
  StatsRadiusAcctRequest();

  RadiusAcctAttributes a;
  RadiusReadAcctAttributes(data, length, a);
  if (a.nas_ip[0] == '\0') snprintf(a.nas_ip, sizeof a.nas_ip, "%s", source);
  if (a.calling_station_id[0] == '\0' && settings->RadiusAllowUserNameAsMSISDN && a.user_name[0] != '\0' &&
      IsAllDigits(a.user_name))
    snprintf(a.calling_station_id, sizeof a.calling_station_id, "%s", a.user_name);
  WriteDebugLines(a);

  char hhe[kHHETextSize] = "";
  if (a.framed_ip[0] != '\0') {
    if (a.status == kAcctStatusStart || a.status == kAcctStatusInterimUpdate) {
      if (a.calling_station_id[0] != '\0' || a.user_name[0] != '\0') {
        HHECallback(a.framed_ip, a.calling_station_id, a.user_name, a.sgsn_mcc_mnc, a.sgsn_address, a.rat_type,
                    a.imsi, hhe);
        hhe[sizeof hhe - 1] = '\0';
        RadiusAddSession(a.framed_ip, a.calling_station_id, a.user_name, a.sgsn_mcc_mnc, a.sgsn_address, a.rat_type,
                         a.imsi, hhe);
      }
    } else if (a.status == kAcctStatusStop) {
      RadiusRemoveSession(a.framed_ip);
      RadiusReleasePoolAddress(a.nas_ip, a.nas_port, a.framed_ip);
    }
  }

  uint8_t answer[kAcctResponseMax] = {};
  size_t answer_length = kRadiusHeaderSize;
  answer[0] = kRadiusAccountingResponse;
  answer[1] = data[1];
  if (a.has_proxy_state) {
    answer[answer_length] = kRadiusAttrProxyState;
    answer[answer_length + 1] = static_cast<uint8_t>(a.proxy_state_length + 2);
    memcpy(answer + answer_length + 2, a.proxy_state, a.proxy_state_length);
    answer_length += a.proxy_state_length + 2;
  }
  answer[2] = static_cast<uint8_t>(answer_length >> 8);
  answer[3] = static_cast<uint8_t>(answer_length & 0xFF);
  RadiusSetResponseAuthenticator(answer, answer_length, data + kRadiusAuthenticatorOffset, settings->RadiusSecret);

  char event[40];
  RadiusAcctEventName(a.status, event, sizeof event);
  std::string not_written;
  const int logged = WriteRadiusLog({.event = event,
                  .nas_address = a.nas_ip,
                  .nas_port = a.nas_port,
                  .phone_number = a.calling_station_id,
                  .user_name = a.user_name,
                  .source_address = source,
                  .assigned_address = a.framed_ip,
                  .sgsn_mcc_mnc = a.sgsn_mcc_mnc,
                  .sgsn_address = a.sgsn_address,
                  .rat_type = a.rat_type,
                  .imsi = a.imsi,
                  .hhe_text = hhe},
                 &not_written);
  // A start, update or stop is answered only once it is recorded; the NAS
  // sends an unanswered one again. Other requests change no subscriber.
  const bool must_record =
      a.status == kAcctStatusStart || a.status == kAcctStatusInterimUpdate || a.status == kAcctStatusStop;
  if (logged) {
    NoteRecorded();
  } else if (must_record) {
    NoteNotRecorded(not_written);
  }
  if (logged || !must_record) {
    DebugLogf("Sending %u bytes", static_cast<unsigned>(answer_length));
    DebugHexDump(answer, answer_length);
    sendto(sock, answer, answer_length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  }

  RadiusForwardPacket(sock, peer, data, length);
  WriteDebugLog("Request processed");
}

uint64_t RadiusAcctUnrecordedCount() { return unrecorded.load(std::memory_order_relaxed); }

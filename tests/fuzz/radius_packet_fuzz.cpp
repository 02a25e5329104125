// Fuzz target for the RADIUS packet parser, which sees every datagram that
// reaches the RADIUS ports: the length check, the attribute walk, the
// accounting and access attribute readers (3GPP vendor attributes
// included), the password mask of the debug dump and the
// Message-Authenticator check, then both port handlers end to end (with the
// secret checks off for most identifiers, so that any bytes reach the
// attribute path, and on for those with bit 1 set; an
// address pool for the sender, the password check on for odd identifiers;
// the answers go to an invalid socket). The input lives in a heap block of
// exactly its size, so any read past it hits the address sanitizer; the
// reader's outputs are checked against their contracts.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gateway/identity/radius_access.h"
#include "gateway/identity/radius_accounting.h"
#include "gateway/identity/radius_packet.h"
#include "gateway/identity/radius_pools.h"
#include "gateway/identity/radius_server.h"
#include "gateway/identity/radius_settings.h"

namespace {

uint32_t require_password = 0;
bool validating = false;  // the published RadiusSecretValidate

void Check(bool ok) {
  if (!ok) std::abort();
}

// A text output: NUL-terminated inside its buffer, free of control bytes.
void CheckText(const char* text, size_t size) {
  const size_t n = strnlen(text, size);
  Check(n < size);
  for (size_t i = 0; i < n; ++i) Check(static_cast<unsigned char>(text[i]) >= 32 && text[i] != 127);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool settings_done = [] {
    RadiusSettings s;
    s.RadiusSecret = "fuzz";
    s.RadiusSecretValidate = 0;
    s.RadiusAllowUserNameAsMSISDN = 1;
    s.RadiusIPAllocTimeout = 1;
    PublishRadiusSettings(s);
    plat::IniFile ini;
    ini.LoadText("[RadiusNASIP-127.0.0.1]\r\nAddressPool1=10.0.0.1-4\r\n");
    RadiusBuildAddressPoolsFrom(ini);
    SetRadiusAccountsForTest([] { return require_password; },
                             [](const char*, char* out, size_t size) {
                               snprintf(out, size, "%s", "fuzz-password-longer-16");
                               return 1;
                             });
    return true;
  }();
  (void)settings_done;

  auto block = std::make_unique<uint8_t[]>(size > 0 ? size : 1);
  if (size > 0) memcpy(block.get(), data, size);
  const uint8_t* packet = block.get();

  require_password = size > 1 ? packet[1] & 1u : 0;
  // Identifiers with bit 1 set are handled with the secret checks on.
  const bool validate = size > 1 && (packet[1] & 2u) != 0;
  if (validate != validating) {
    RadiusSettings s = *GetRadiusSettings();
    s.RadiusSecretValidate = validate ? 1 : 0;
    PublishRadiusSettings(s);
    validating = validate;
  }
  const std::vector<uint8_t> shown = RadiusMaskPasswordsForLog(packet, size);
  Check(shown.size() == size);
  for (size_t i = 0; i < size; ++i) Check(shown[i] == packet[i] || shown[i] == kRadiusLogMaskFiller);

  const uint32_t length = RadiusPacketLength(packet, size);
  Check(length == 0 || (length >= kRadiusHeaderSize && length <= size));
  if (length != 0) {
    size_t walked = kRadiusHeaderSize;
    RadiusWalkAttributes(packet, length, [&](const RadiusAttribute& a) {
      Check(a.value == packet + walked + 2);
      walked += a.length + 2u;
      Check(walked <= length);
    });

    RadiusAcctAttributes attrs;
    RadiusReadAcctAttributes(packet, length, attrs);
    CheckText(attrs.user_name, sizeof attrs.user_name);
    CheckText(attrs.calling_station_id, sizeof attrs.calling_station_id);
    CheckText(attrs.nas_ip, sizeof attrs.nas_ip);
    CheckText(attrs.framed_ip, sizeof attrs.framed_ip);
    CheckText(attrs.imsi, sizeof attrs.imsi);
    CheckText(attrs.sgsn_address, sizeof attrs.sgsn_address);
    CheckText(attrs.sgsn_mcc_mnc, sizeof attrs.sgsn_mcc_mnc);
    CheckText(attrs.rat_type, sizeof attrs.rat_type);
    Check(attrs.proxy_state_length <= kRadiusProxyStateMax);

    RadiusAccessAttributes access;
    RadiusReadAccessAttributes(packet, length, access);
    CheckText(access.user_name, sizeof access.user_name);
    CheckText(access.calling_station_id, sizeof access.calling_station_id);
    Check(access.password_length <= kRadiusPasswordDataMax);
    Check(access.proxy_state_length <= kRadiusProxyStateMax);
    if (length >= kRadiusHeaderSize + kRadiusPapBlock) {
      const int pap = RadiusCheckPapPassword(packet + kRadiusHeaderSize, length - kRadiusHeaderSize,
                                             packet + kRadiusAuthenticatorOffset, "fuzz", "password");
      Check(pap == 0 || pap == 1);
    }

    Check(RadiusHasMessageAuthenticator(packet, length) <= 1);
    const int mac = RadiusCheckMessageAuthenticator(packet, length, "fuzz");
    Check(mac == 0 || mac == 1);
  }

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(1700);
  RadiusProcessAcctPacket(-1, peer, packet, size);
  RadiusProcessAuthPacket(-1, peer, packet, size);
  return 0;
}

// Test helper: writes datagrams made by the WTLS record layer, one a line as
// "source-port destination-port hex", for the tshark decoding test. Plaintext
// records several to a datagram (handshake, change cipher spec, alerts, the
// no-connection alert), then protected records after a change of state.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "cwtls/alert.h"
#include "cwtls/record_header.h"
#include "cwtls/record_layer.h"
#include "tests/cwtls/test_util.h"

using namespace cwtls;
using cwtls_test::hex;

namespace {

void print(int from, int to, const std::vector<uint8_t> &datagram) {
  std::printf("%d %d %s\n", from, to, cwtls_test::to_hex(datagram).c_str());
}

bool seal(WriteState &w, uint8_t type, const std::vector<uint8_t> &body, std::vector<uint8_t> &out) {
  return w.seal(type, body, out) == 0;
}

}  // namespace

int main() {
  constexpr int kPhone = 40000, kGateway = 9203;
  bool ok = true;

  // Phone: a ClientHello offering RSA, RSA_anon and DH_anon and four suites.
  WriteState phone;
  std::vector<uint8_t> hello;
  ok &= seal(phone, content::kHandshake,
             hex("01 002C 01 3B9ACA00 0102030405060708090A0B0C 00 0009 080100 050100 020100 "
                 "0000 08 0303 0301 0603 0502 01 00 02 05"),
             hello);
  print(kPhone, kGateway, hello);

  // Gateway: ServerHello, ServerHelloDone and ChangeCipherSpec in one datagram.
  WriteState gateway;
  std::vector<uint8_t> flight;
  ok &= seal(gateway, content::kHandshake,
             hex("02 001C 01 3B9ACA00 202122232425262728292A2B 04 DEADBEEF 01 03 03 00 02 05"),
             flight);
  ok &= seal(gateway, content::kHandshake, hex("0E 0000"), flight);
  ok &= seal(gateway, content::kChangeCipherSpec, hex("01"), flight);
  print(kGateway, kPhone, flight);

  // A warning alert and the no-connection alert for the phone's hello.
  std::vector<uint8_t> alerts;
  const auto body = alert_body(alert_level::kWarning, alert_description::kConnectionCloseNotify, hello);
  ok &= seal(gateway, content::kAlert, {body.begin(), body.end()}, alerts);
  const auto nc = no_connection_alert(hello);
  alerts.insert(alerts.end(), nc.begin(), nc.end());
  print(kGateway, kPhone, alerts);

  // Protected: three application-data records and a fatal alert, numbered from 0.
  CipherSpec spec;
  spec.bulk_cipher = 3;
  spec.mac = 3;
  spec.key_refresh = 5;
  spec.master_secret = SecretBytes(std::vector<uint8_t>(kMasterSecretBytes, 7));
  ok &= gateway.activate(spec, Direction::Server) == 0;
  std::vector<uint8_t> sealed;
  for (const char *text : {"first", "second record", "third"}) {
    const std::string s = text;
    ok &= seal(gateway, content::kApplicationData, {s.begin(), s.end()}, sealed);
  }
  const auto fatal = alert_body(alert_level::kFatal, alert_description::kDecryptError, hello);
  ok &= seal(gateway, content::kAlert, {fatal.begin(), fatal.end()}, sealed);
  print(kGateway, kPhone, sealed);
  return ok ? 0 : 1;
}

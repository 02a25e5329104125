// The WTLS server's identity: the operator's key pair or the demonstration
// pair, the pass phrase of the operator's key from WTLS.INI, and the key
// exchange suites offered with the identity.
#include "gateway/wap/wtls_identity.h"

#include "cwtls/cwtls.h"
#include "gateway/core/logs.h"
#include "gateway/core/settings.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/program_dir.h"

// Offered with the operator's certificate, or with the demonstration pair when WTLSUseTrialCert is
// Yes: the certificate-based RSA suites come first, then the anonymous ones, and CWTLS_KX_NONE
// ends the list.
const uint8_t WTLSKeyExchangeFull[] = {
    CWTLS_RSA,      CWTLS_RSA_512,     CWTLS_RSA_768,     CWTLS_RSA_ANON, CWTLS_RSA_ANON_512,
    CWTLS_RSA_ANON_768, CWTLS_DH_ANON, CWTLS_DH_ANON_512, CWTLS_DH_ANON_768, CWTLS_KX_NONE,
};

// Offered with the demonstration pair when WTLSUseTrialCert is No: only anonymous suites,
// Diffie-Hellman before RSA, ended by CWTLS_KX_NONE.
const uint8_t WTLSKeyExchangeAnonymous[] = {
    CWTLS_DH_ANON,  CWTLS_DH_ANON_512,  CWTLS_DH_ANON_768,
    CWTLS_RSA_ANON, CWTLS_RSA_ANON_512, CWTLS_RSA_ANON_768, CWTLS_KX_NONE,
};

namespace {

// Lets unique_ptr hand a key or certificate back to the layer's free functions on every exit from
// LoadPair and WTLSLoadIdentity.
struct KeyDeleter {
  void operator()(CWTLS_PrivateKey* k) const { CWTLS_PrivateKey_free(k); }
};
struct CertDeleter {
  void operator()(CWTLS_Certificate* c) const { CWTLS_Certificate_free(c); }
};
using KeyPtr = std::unique_ptr<CWTLS_PrivateKey, KeyDeleter>;
using CertPtr = std::unique_ptr<CWTLS_Certificate, CertDeleter>;

// Overwrites a pass phrase before its memory is given back.
void Wipe(std::string& text) {
  // Writing through a volatile pointer keeps the compiler from dropping these stores as dead ahead
  // of clear.
  volatile char* p = text.data();
  for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

// Loads a key file and then its certificate file; false after logging the
// failing call.
bool LoadPair(const std::string& key_path, const std::string& cert_path, const std::string& pass,
              KeyPtr& key, CertPtr& cert) {
  CWTLS_PrivateKey* raw_key = nullptr;
  int rc = CWTLS_PrivateKey_loadPKCS8(&raw_key, key_path.c_str(), pass.c_str());
  // The key is taken over before rc is checked, so anything the loader gave back on failure is
  // still freed.
  key.reset(raw_key);
  if (rc < 0) {
    DebugLogf("CWTLS_PrivateKey_loadPKCS8(): Error %d (%s)", rc, CWTLS_ErrorText(rc));
    return false;
  }
  CWTLS_Certificate* raw_cert = nullptr;
  rc = CWTLS_Certificate_load(&raw_cert, cert_path.c_str());
  cert.reset(raw_cert);
  if (rc < 0) {
    DebugLogf("CWTLS_Certificate_load(): Error %d (%s)", rc, CWTLS_ErrorText(rc));
    return false;
  }
  return true;
}

// The letter's position in a 16-letter alphabet is its four-bit value; a letter not in the
// alphabet counts as 0.
int LetterValue(std::string_view alphabet, char letter) {
  const size_t at = alphabet.find(letter);
  return at == std::string_view::npos ? 0 : static_cast<int>(at);
}

}  // namespace

CWTLS_Identity* WTLSLoadIdentity(CWTLS_ServerSupport* support) {
  const std::string dir = plat::ProgramDir();
  KeyPtr key;
  CertPtr cert;
  const uint8_t* suites = nullptr;
  // Whether the certificate file exists is all that picks the operator path; if that pair then
  // fails to load, the demonstration pair is tried instead.
  if (plat::FileExists(dir + "wapcert.crt")) {
    std::string pass;
    WTLSGetKeyPassPhrase(pass);
    if (LoadPair(dir + "wapcert.key", dir + "wapcert.crt", pass, key, cert)) {
      suites = WTLSKeyExchangeFull;
    }
    // Wiped whether or not the pair loaded.
    Wipe(pass);
  }
  // Reached when wapcert.crt is absent or its pair failed to load; a failure here ends the whole
  // load with null.
  if (suites == nullptr) {
    plat::IniFile ini;
    ini.Load(GetIniPath());
    std::string pass =
        ini.Get("TOLVA", "WTLSTrialKeyPassPhrase", kWTLSTrialKeyPassPhraseDefault, 250);
    const bool use_trial = IniYesNo(ini, "WTLSUseTrialCert", false) != 0;
    const bool loaded = LoadPair(dir + "kavrix.key", dir + "kavrix.crt", pass, key, cert);
    Wipe(pass);
    if (!loaded) return nullptr;
    // With the demonstration pair, the certificate-based suites are offered only when
    // WTLSUseTrialCert is Yes.
    suites = use_trial ? WTLSKeyExchangeFull : WTLSKeyExchangeAnonymous;
  }
  // The suites are set on support before the identity is made; on failure no identity is made, and
  // key and cert are freed on return.
  const int rc = CWTLS_Support_setKeyExchangeSuites(support, suites);
  if (rc < 0) {
    DebugLogf("CWTLS_Support_setKeyExchangeSuites(): Error %d (%s)", rc, CWTLS_ErrorText(rc));
    return nullptr;
  }
  CWTLS_Identity* identity = CWTLS_Identity_new(key.get(), cert.get(), 1);
  if (identity == nullptr) WriteDebugLog("CWTLS_Identity_new returned error");
  return identity;
}

void WTLSGetKeyPassPhrase(std::string& out) {
  plat::IniFile wtls_ini;
  wtls_ini.Load(plat::ProgramDir() + "WTLS.INI");
  const std::string host = wtls_ini.Get("Certificate", "HostName", "", 250);
  std::string signature = wtls_ini.Get("Certificate", "Signature", "", 500);
  WTLSDecodeSignature(host, signature, out);
  Wipe(signature);
}

void WTLSDecodeSignature(std::string_view host_name, std::string_view signature, std::string& out) {
  std::vector<uint8_t> bytes;
  WTLSDecodeLetterPairs(signature.data(), signature.size(), bytes);
  // Only signature.size() / 2 bytes are XORed, so the zero byte appended by WTLSDecodeLetterPairs
  // keeps ending the text; a 6-letter signature gives 3 bytes, XORed with host name characters 0,
  // 1 and 2.
  WTLSXorText(bytes.data(), signature.size() / 2, host_name, 0);
  out.clear();
  for (uint8_t b : bytes) {
    // The first zero byte ends the pass phrase, which is why WTLSEncodeSignature refuses phrases
    // that would encode one.
    if (b == 0) break;
    out.push_back(static_cast<char>(b));
  }
  // Clears the decoded copy the same way Wipe clears text.
  for (uint8_t& b : bytes) *static_cast<volatile uint8_t*>(&b) = 0;
}

void WTLSDecodeLetterPairs(const char* text, size_t length, std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(length / 2 + 2);
  for (size_t i = 0; i < length; i += 2) {
    // The even letter gives the high four bits, the odd one the low four; with an odd length the
    // last byte keeps low bits 0.
    int value = LetterValue(kWTLSSignatureHighLetters, text[i]) << 4;
    if (i + 1 < length) value |= LetterValue(kWTLSSignatureLowLetters, text[i + 1]);
    out.push_back(static_cast<uint8_t>(value));
  }
  // The closing zero ends the text even when no decoded byte is zero.
  out.push_back(0);
}

void WTLSXorText(uint8_t* bytes, size_t count, std::string_view key, size_t first_key_index) {
  if (key.empty()) return;
  for (size_t i = 0; i < count; ++i) {
    // The key index wraps around: with a 3-character key and first_key_index 0, byte 4 uses
    // key[1].
    bytes[i] ^= static_cast<uint8_t>(key[(first_key_index + i) % key.size()]);
  }
}

std::string WTLSEncodeSignature(std::string_view host_name, std::string_view pass_phrase) {
  std::string signature;
  for (size_t i = 0; i < pass_phrase.size(); ++i) {
    uint8_t b = static_cast<uint8_t>(pass_phrase[i]);
    if (!host_name.empty()) b ^= static_cast<uint8_t>(host_name[i % host_name.size()]);
    // A zero byte would be read back as the end of the phrase, so the whole signature is refused
    // as empty.
    if (b == 0 || pass_phrase[i] == '\0') return "";
    signature.push_back(kWTLSSignatureHighLetters[b >> 4]);
    signature.push_back(kWTLSSignatureLowLetters[b & 0x0F]);
  }
  return signature;
}

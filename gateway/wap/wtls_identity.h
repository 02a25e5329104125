// The WTLS server's identity: the operator's key pair wapcert.key/wapcert.crt
// of the program directory, or else the demonstration pair
// kavrix.key/kavrix.crt, and the key exchange suites offered with it.
//
// The operator's key is PKCS#8, encrypted with a pass phrase that the gateway
// never stores: it is derived at start from section [Certificate] of WTLS.INI,
// HostName and Signature. Signature is the pass phrase XORed byte by byte with
// the host name (cycled), each byte then written as two letters: the high four
// bits as a letter of kWTLSSignatureHighLetters, the low four bits as one of
// kWTLSSignatureLowLetters. tools/wtls_signature writes such a Signature.
// The demonstration key's pass phrase is the TOLVA.INI setting
// WTLSTrialKeyPassPhrase (default "Ketrud").
//
// Called once at start by the WTLS glue (any thread, no shared state).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct CWTLS_ServerSupport;
struct CWTLS_Identity;

// The two 16-letter alphabets of Signature: position = the four bits' value.
inline constexpr std::string_view kWTLSSignatureHighLetters = "KAVRIXBCDFGHJLMN";
inline constexpr std::string_view kWTLSSignatureLowLetters = "pqstuwyzaeiobcdf";

// Default of WTLSTrialKeyPassPhrase.
inline constexpr std::string_view kWTLSTrialKeyPassPhraseDefault = "Ketrud";

// Key exchange suite lists (wire ids, ending with 0), in order of preference:
// with a real certificate (or WTLSUseTrialCert=Yes) and otherwise.
extern const uint8_t WTLSKeyExchangeFull[];
extern const uint8_t WTLSKeyExchangeAnonymous[];

// Loads the operator's pair, else the demonstration pair, from the program
// directory; sets the key exchange suites on support -> the identity (owned by
// the caller, normally handed to the identity pouch), or null after logging
// the failing call ("CWTLS_PrivateKey_loadPKCS8(): Error %d (%s)", ...).
CWTLS_Identity* WTLSLoadIdentity(CWTLS_ServerSupport* support);

// Reads HostName (249 characters) and Signature (499 characters) of section
// Certificate of the program directory's WTLS.INI (empty when missing) and
// writes the pass phrase of wapcert.key to out.
void WTLSGetKeyPassPhrase(std::string& out);

// The pass phrase from host name and signature: the letter pairs decoded, the
// bytes XORed with the host name, read up to the first zero byte.
void WTLSDecodeSignature(std::string_view host_name, std::string_view signature, std::string& out);

// Decodes length letters of text as pairs (a letter outside its alphabet gives
// zero bits; a last letter without partner gives its high four bits only) into
// out: (length + 1) / 2 bytes followed by one zero byte.
void WTLSDecodeLetterPairs(const char* text, size_t length, std::vector<uint8_t>& out);

// XORs byte i of bytes (i < count) with key[(first_key_index + i) mod the
// key's length]; an empty key leaves the bytes unchanged.
void WTLSXorText(uint8_t* bytes, size_t count, std::string_view key, size_t first_key_index);

// The inverse of WTLSDecodeSignature: the Signature that makes pass_phrase
// with host_name. Empty when the pass phrase cannot be written (a character
// of the pass phrase equal to its host name character would encode a zero
// byte, which ends the pass phrase when it is read).
std::string WTLSEncodeSignature(std::string_view host_name, std::string_view pass_phrase);

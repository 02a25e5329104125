// Identity headers of forwarded and ICAP-handed requests. Runs on connection
// threads; reads the settings snapshot once per call and takes no lock of its
// own (RadiusGetCustomHHE takes the directory's).
#include "gateway/proxy/identity_headers.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "gateway/core/base64.h"
#include "gateway/core/http_util.h"
#include "gateway/core/settings.h"
#include "gateway/identity/header_enrichment.h"
#include "gateway/proxy/message_util.h"

namespace {

// The header names in their order match the four values that step 4, 5 builds from the subscriber
// (SGSN MCC-MNC, SGSN address, RAT type, IMSI), so the i-th value goes under the i-th name.
constexpr const char* k3GPPHeaders[4] = {"X-WAP-3GPP-SGSN-MCC-MNC", "X-WAP-3GPP-SGSN-ADDRESS", "X-WAP-3GPP-RAT-TYPE",
                                         "X-WAP-3GPP-IMSI"};

// Compares two name bytes as header names are matched here: '_' counts as '-', and ASCII letters
// are folded to upper case, so "x_msisdn" equals "X-MSISDN"; bytes above 127 must match exactly.
bool SameNameChar(char a, char b) {
  if (a == '_') a = '-';
  if (b == '_') b = '-';
  if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
  if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
  return a == b;
}

// The names of MSISDNHeader: cut at ',', blanks before and control bytes
// and blanks after each name removed; empty names dropped.
std::vector<std::string> MsisdnHeaderNames(const std::string& setting) {
  std::vector<std::string> names;
  size_t pos = 0;
  // Using <= takes a last piece after a trailing comma or in an empty setting; such pieces come
  // out empty and are dropped, so "" gives no names and "X-A,,X-B," gives two.
  while (pos <= setting.size()) {
    size_t comma = setting.find(',', pos);
    if (comma == std::string::npos) comma = setting.size();
    std::string name = setting.substr(pos, comma - pos);
    size_t first = 0;
    while (first < name.size() && name[first] == ' ') ++first;
    name.erase(0, first);
    while (!name.empty() && static_cast<unsigned char>(name.back()) <= 32) name.pop_back();
    if (!name.empty()) names.push_back(name);
    pos = comma + 1;
  }
  return names;
}

// Cookie pairs that carry identity, which only the gateway may set.
bool IsIdentityCookie(std::string_view pair) {
  while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
  // Without '=' the whole pair counts as the name.
  const size_t eq = pair.find('=');
  std::string_view name = pair.substr(0, eq);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  for (std::string_view own : {std::string_view("User-Identity-Forward-MSISDN"),
                               std::string_view("User-Identity-Forward-IMSI")}) {
    // The names match in any case and with '_' for '-', as header names do in SameNameChar.
    if (name.size() == own.size() && std::equal(name.begin(), name.end(), own.begin(), SameNameChar)) return true;
  }
  return false;
}

// value without the identity cookie pairs; "" when nothing else is left.
std::string WithoutIdentityCookies(const std::string& value) {
  std::string out;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t semi = value.find(';', pos);
    if (semi == std::string::npos) semi = value.size();
    // Each pair keeps its leading blank, so joining with ";" rebuilds the spacing: "a=1;
    // User-Identity-Forward-MSISDN=7; b=2" gives "a=1; b=2".
    const std::string pair = value.substr(pos, semi - pos);
    // Pairs that are empty or only blanks are dropped as well, so "a=1;;" comes back as "a=1".
    if (!IsIdentityCookie(pair) && pair.find_first_not_of(" \t") != std::string::npos) {
      if (!out.empty()) out += ";";
      out += pair;
    }
    pos = semi + 1;
  }
  while (!out.empty() && out.front() == ' ') out.erase(0, 1);
  return out;
}

// Binds the request block and its length, so each edit goes through InsertHeader or
// DeleteHeaderAnySpelling and sees the block as the previous edit left it, even after InsertHeader
// has moved it.
class Editor {
 public:
  Editor(char** request, uint32_t* length) : request_(request), length_(length) {}

  void Remove(const char* name) { DeleteHeaderAnySpelling(name, *request_, length_); }

  void Add(const std::string& line) { InsertHeader(line.c_str(), request_, length_, nullptr); }

  std::string Value(const char* name, size_t most) const {
    // The buffer is zero-filled and one byte longer than most, so a header that is absent gives
    // "".
    std::vector<char> out(most + 1);
    HttpGetHeader(*request_, name, out.data(), out.size());
    return out.data();
  }

 private:
  char** request_;
  uint32_t* length_;
};

}  // namespace

std::string SingleLine(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const unsigned char b = static_cast<unsigned char>(c);
    // Bytes from 128 up are kept, so only ASCII control bytes go: "12\r\n34" becomes "1234".
    if (b >= 32 && b != 127) out += c;
  }
  return out;
}

void DeleteHeaderAnySpelling(const char* name, char* message, uint32_t* length) {
  if (!name || !message || !length) return;
  const size_t name_length = std::strlen(name);
  uint32_t len = *length;
  const void* first_lf = std::memchr(message, '\n', len);
  if (!first_lf) return;
  // The search starts after the first line, so a request or status line is never removed.
  uint32_t pos = static_cast<uint32_t>(static_cast<const char*>(first_lf) - message) + 1;
  auto next_line = [&](uint32_t p) {
    const void* lf = p < len ? std::memchr(message + p, '\n', len - p) : nullptr;
    return lf ? static_cast<uint32_t>(static_cast<const char*>(lf) - message) + 1 : len;
  };
  while (pos < len) {
    uint32_t at = pos;
    if (message[at] == '\r') ++at;
    // An empty line (LF or CR LF) ends the header block, so the body is never searched.
    if (at >= len || message[at] == '\n') break;
    // The length test keeps message[at + name_length] inside the message. The name must be
    // followed directly by ':', so "Cookie :" does not match.
    bool match = len - at > name_length && message[at + name_length] == ':';
    for (size_t i = 0; match && i < name_length; ++i) match = SameNameChar(message[at + i], name[i]);
    if (!match) {
      pos = next_line(pos);
      continue;
    }
    uint32_t end = next_line(pos);
    while (end < len && (message[end] == ' ' || message[end] == '\t')) end = next_line(end);
    std::memmove(message + pos, message + end, len - end);
    len -= end - pos;
    // len has shrunk by at least one line, so this NUL lies inside the old message. pos stays
    // where it is, so the line moved into its place is tested next.
    message[len] = '\0';
  }
  *length = len;
}

void AddIdentityHeaders(char** request, uint32_t* length, const IdentityInputs& in) {
  if (!request || !*request || !length) return;
  // The snapshot is held for the whole call, so every step sees the same settings even if they are
  // replaced meanwhile.
  const std::shared_ptr<const GatewaySettings> settings = Settings();
  Editor e(request, length);
  const SubscriberInfo& sub = in.subscriber;
  const std::string msisdn = SingleLine(sub.MSISDN);
  const std::string imsi = SingleLine(sub.Imsi);

  // 1. Credentials written in the URL.
  if (in.forwarded && !in.url_user.empty() && settings->SupportURLAuth)
    e.Add("Authorization: Basic " + Base64EncodeText(in.url_user + ":" + in.url_password));

  // 2, 3. The MSISDN under its names; every incoming one removed.
  e.Remove("X-MSISDN");
  // Each listed name is removed whether or not a number is added. X-MSISDN is removed above in
  // every case, so a client's X-MSISDN never passes even when other names are configured.
  const std::vector<std::string> names = MsisdnHeaderNames(settings->MSISDNHeader);
  if (!names.empty()) {
    for (const std::string& name : names) {
      e.Remove(name.c_str());
      if (!msisdn.empty() && in.include_msisdn) e.Add(name + ": " + msisdn);
    }
  } else if (!msisdn.empty() && in.include_msisdn) {
    e.Add("X-MSISDN: " + msisdn);
  }

  // 4, 5. The 3GPP values and the identity cookie.
  for (const char* name : k3GPPHeaders) e.Remove(name);
  if (settings->MsisdnCookieHeaders) {
    // The identity cookies are the gateway's: a client's own never leave.
    const std::string cookie = e.Value("Cookie:", kCookieValueMax);
    // The cookie is rewritten only when a pair was dropped. Removing "Cookie" then takes every
    // Cookie line, and at most one line goes back.
    const std::string kept = WithoutIdentityCookies(cookie);
    if (kept != cookie) {
      e.Remove("Cookie");
      if (!kept.empty()) e.Add("Cookie: " + kept);
    }
  }
  if (in.include_msisdn) {
    const std::string values[4] = {sub.SgsnMccMnc, sub.SgsnAddress, sub.RatType, sub.Imsi};
    for (int i = 0; i < 4; ++i) {
      const std::string value = SingleLine(values[i]);
      if (!value.empty()) e.Add(std::string(k3GPPHeaders[i]) + ": " + value);
    }
    if (settings->MsisdnCookieHeaders && !msisdn.empty()) {
      // This value has already lost the client's identity pairs, so the gateway's pairs are the
      // only ones in the line.
      const std::string cookie = e.Value("Cookie:", kCookieValueMax);
      std::string line = "Cookie: ";
      if (!cookie.empty()) {
        e.Remove("Cookie");
        line += cookie + "; ";
      }
      line += "User-Identity-Forward-MSISDN=" + msisdn;
      if (!imsi.empty()) line += ";User-Identity-Forward-IMSI=" + imsi;
      // The cut counts "Cookie: " and may fall inside the MSISDN or IMSI pair when the client's
      // cookie is long.
      if (line.size() > kIdentityCookieMax) line.resize(kIdentityCookieMax);
      e.Add(line);
    }
  }

  // 6. Header enrichment: the custom value, or else the subscriber's lines.
  if (in.custom_hhe && !in.custom_entry.empty()) {
    std::string value;
    // The custom value is a whole header line; when it is set, it wins over the subscriber's
    // HHEText.
    RadiusGetCustomHHE(in.subscriber_address.c_str(), in.custom_entry.c_str(), value);
    const std::string line = SingleLine(value);
    if (!line.empty()) e.Add(line);
  } else if (in.include_hhe && !sub.HHEText.empty()) {
    // Several lines; each goes in alone, so none can end the header block.
    size_t pos = 0;
    while (pos < sub.HHEText.size()) {
      size_t lf = sub.HHEText.find('\n', pos);
      if (lf == std::string::npos) lf = sub.HHEText.size();
      // A '\r' before each '\n' is removed here, and empty pieces are skipped, so "A: 1\r\n\r\nB:
      // 2" adds two lines.
      const std::string line = SingleLine(sub.HHEText.substr(pos, lf - pos));
      if (!line.empty()) e.Add(line);
      pos = lf + 1;
    }
  }

  // 7. Where the request came from.
  if (in.forwarded) {
    const std::string forwarded_for = e.Value("X-Forwarded-For:", kForwardedForMax);
    e.Remove("X-Forwarded-For");
    e.Add("X-Forwarded-For: " + in.client_address + (forwarded_for.empty() ? "" : ", " + forwarded_for));
    // Only a relaying instance on this machine may name the phone itself.
    if (!in.client_local) e.Remove("X-WAP-Client-IP");
    e.Add("X-WAP-Client-IP: " + in.client_address);
  }
}

// Header-enrichment callbacks (placeholder until they are built) and the
// line rule of enrichment text. Pure functions; any thread, no locks.
#include "gateway/identity/header_enrichment.h"

#include "platform/ini_file.h"

namespace {

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Headers that decide how a request is framed, where it goes or what a
// proxy does with it: an enrichment service never sets them.
bool IsReservedName(std::string_view name) {
  static constexpr std::string_view kReserved[] = {"Host",    "Content-Length", "Transfer-Encoding", "Connection",
                                                   "Keep-Alive", "Upgrade",     "TE",                "Trailer",
                                                   "Expect",  "Via",            "Max-Forwards"};
  for (std::string_view r : kReserved)
    if (plat::EqualsNoCase(name, r)) return true;
  constexpr std::string_view kProxy = "Proxy-";
  return name.size() >= kProxy.size() && plat::EqualsNoCase(name.substr(0, kProxy.size()), kProxy);
}

}  // namespace

int HHECallback(const char*, const char*, const char*, const char*, const char*, const char*, const char*, char*) {
  return 0;
}

int HHEHeaderLineAllowed(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && IsNameChar(line[n])) ++n;
  if (n == 0 || n >= line.size() || line[n] != ':') return 0;
  for (size_t i = n + 1; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 32 || c > 126) return 0;
  }
  return IsReservedName(line.substr(0, n)) ? 0 : 1;
}

std::string HHEFilterText(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!line.empty() && HHEHeaderLineAllowed(line)) {
      if (!out.empty()) out += "\r\n";
      out.append(line);
    }
    if (end == text.size()) break;
    start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
  }
  return out;
}

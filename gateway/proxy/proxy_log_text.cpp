// Log texts of proxied requests. Runs on connection threads; no shared state.
#include "gateway/proxy/proxy_log_text.h"

#include <cstring>
#include <string_view>

#include "gateway/core/logs.h"
#include "gateway/core/settings.h"
#include "platform/ascii_case.h"

namespace {

bool StartsWithNoCase(std::string_view text, size_t pos, std::string_view name) {
  return text.size() - pos >= name.size() && plat::EqualsNoCase(text.substr(pos, name.size()), name);
}

// The start line with the user information of its URL left out.
std::string StartLineForLog(std::string_view line) {
  size_t p = 0;
  while (p < line.size() && static_cast<unsigned char>(line[p]) > 32) ++p;
  while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
  size_t end = p;
  while (end < line.size() && static_cast<unsigned char>(line[end]) > 32) ++end;
  if (end == p) return std::string(line);
  return std::string(line.substr(0, p)) + UrlWithoutUserInfo(std::string(line.substr(p, end - p)).c_str()) +
         std::string(line.substr(end));
}

}  // namespace

std::string RequestTextForLog(const char* text, size_t length) {
  if (!text) return {};
  const size_t n = strnlen(text, length < kDebugMessageMax ? length : kDebugMessageMax);
  const std::string_view in(text, n);
  std::string out;
  out.reserve(n);
  size_t pos = 0;
  bool in_header = true;
  bool hiding = false;  // inside a credential header, continuation lines included
  while (pos < in.size()) {
    size_t end = in.find('\n', pos);
    end = end == std::string_view::npos ? in.size() : end + 1;
    const std::string_view line = in.substr(pos, end - pos);
    if (in_header && pos != 0) {
      if (line == "\n" || line == "\r\n") {
        in_header = false;
        hiding = false;
      } else if (hiding && (line[0] == ' ' || line[0] == '\t')) {
        pos = end;
        continue;  // continuation of a hidden value
      } else {
        hiding = false;
        for (std::string_view name : {std::string_view("Authorization:"), std::string_view("Proxy-Authorization:")}) {
          if (StartsWithNoCase(in, pos, name)) {
            out.append(name);
            if (line.ends_with("\r\n")) {
              out.append("\r\n");
            } else if (line.ends_with('\n')) {
              out.append("\n");
            }
            hiding = true;
            break;
          }
        }
        if (hiding) {
          pos = end;
          continue;
        }
        if (StartsWithNoCase(in, pos, "Referer:")) {
          // A URL: written without its user information.
          std::string_view value = line.substr(8);
          std::string_view ending;
          if (value.ends_with("\r\n")) {
            ending = "\r\n";
          } else if (value.ends_with('\n')) {
            ending = "\n";
          }
          value.remove_suffix(ending.size());
          size_t blanks = 0;
          while (blanks < value.size() && (value[blanks] == ' ' || value[blanks] == '\t')) ++blanks;
          out.append(line.substr(0, 8 + blanks));
          out.append(UrlWithoutUserInfo(std::string(value.substr(blanks)).c_str()));
          out.append(ending);
          pos = end;
          continue;
        }
      }
    }
    if (pos == 0) {
      out.append(StartLineForLog(line));
    } else {
      out.append(line);
    }
    pos = end;
  }
  return out;
}

void DebugLogRequest(const char* text, size_t length) {
  if (!DebugOn()) return;
  WriteDebugLog(RequestTextForLog(text, length).c_str());
}

std::string UrlWithoutUserInfo(const char* url) {
  if (!url) return {};
  std::string u = url;
  const size_t scheme = u.find("://");
  const size_t host = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = u.find_first_of("/?#", host);
  if (end == std::string::npos) end = u.size();
  const size_t at = u.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < host || at >= end) return u;
  u.erase(host, at + 1 - host);
  return u;
}

// Log texts of proxied requests. Runs on connection threads; no shared state.
#include "gateway/proxy/proxy_log_text.h"

#include <cstring>
#include <string_view>

#include "gateway/core/logs.h"
#include "gateway/core/secret_headers.h"
#include "gateway/core/settings.h"
#include "platform/ascii_case.h"

namespace {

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

// Appends the header block that starts at pos (its start line, the header
// lines and the empty line that ends it) to out, with the values of the
// credential and cookie headers left out; -> the offset after the block (the
// end of in when it has no empty line).
size_t AppendHeaderBlock(std::string_view in, size_t pos, std::string& out) {
  const size_t first = pos;
  bool hiding = false;  // inside a hidden value, continuation lines included
  while (pos < in.size()) {
    size_t end = in.find('\n', pos);
    end = end == std::string_view::npos ? in.size() : end + 1;
    const std::string_view line = in.substr(pos, end - pos);
    if (pos == first) {
      out.append(StartLineForLog(line));
      pos = end;
      continue;
    }
    if (line == "\n" || line == "\r\n") {
      out.append(line);
      return end;
    }
    if (hiding && (line[0] == ' ' || line[0] == '\t')) {
      pos = end;
      continue;  // continuation of a hidden value
    }
    hiding = false;
    if (const char* name = SecretHeaderName(line)) {
      out.append(name);
      if (line.ends_with("\r\n")) {
        out.append("\r\n");
      } else if (line.ends_with('\n')) {
        out.append("\n");
      }
      hiding = true;
      pos = end;
      continue;
    }
    if (plat::StartsWithNoCase(line, "Referer:")) {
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
    out.append(line);
    pos = end;
  }
  return pos;
}

// 1 when the first or the third token of the start line begins with "ICAP/"
// (an ICAP answer or request).
bool IsIcapText(std::string_view in) {
  size_t p = 0;
  std::string_view tokens[3];
  for (std::string_view& token : tokens) {
    while (p < in.size() && (in[p] == ' ' || in[p] == '\t')) ++p;
    const size_t start = p;
    while (p < in.size() && static_cast<unsigned char>(in[p]) > 32) ++p;
    token = in.substr(start, p - start);
  }
  auto icap = [](std::string_view t) { return t.size() >= 5 && plat::EqualsNoCase(t.substr(0, 5), "ICAP/"); };
  return icap(tokens[0]) || icap(tokens[2]);
}

std::string TextForLog(const char* text, size_t length, bool icap) {
  if (!text) return {};
  const size_t n = strnlen(text, length < kDebugMessageMax ? length : kDebugMessageMax);
  const std::string_view in(text, n);
  icap = icap || IsIcapText(in);
  std::string out;
  out.reserve(n);
  size_t pos = AppendHeaderBlock(in, 0, out);
  // An ICAP message carries the HTTP header of a third party behind its own.
  if (icap && pos < in.size()) pos = AppendHeaderBlock(in, pos, out);
  out.append(in.substr(pos));
  return out;
}

}  // namespace

std::string RequestTextForLog(const char* text, size_t length) { return TextForLog(text, length, false); }

std::string IcapTextForLog(const char* text, size_t length) { return TextForLog(text, length, true); }

std::string ResponseTextForLog(const char* text, size_t length) { return TextForLog(text, length, false); }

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

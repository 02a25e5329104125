// The TCP/IP tuning drop-in file: markers, sysctl lines, whole-file rewrite.
#include "panel/tcp_dropin.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "panel/replace_file.h"
#include "platform/files.h"

namespace panel {
namespace {

// The heading lines start with "# " but contain no '=', so ParseTcpDropin skips them when the file
// is read back.
constexpr char kHeading[] =
    "# TCP/IP tuning of the Kavrix control panel (\"Enable WTCP Extensions\").\n"
    "# Rewritten whole by the panel; takes effect at the next boot.\n";

// Only ASCII letters and digits are accepted, so a marker such as "# Max User=5" is ignored.
bool ValidName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

}  // namespace

bool TcpValues::Has(const std::string& name) const {
  return std::any_of(values_.begin(), values_.end(), [&](const auto& v) { return v.first == name; });
}

uint32_t TcpValues::Get(const std::string& name) const {
  for (const auto& v : values_)
    if (v.first == name) return v.second;
  return 0;
}

// An existing name keeps its position and gets the new value; a new name is added at the end,
// which keeps the file's order.
void TcpValues::Set(const std::string& name, uint32_t value) {
  for (auto& v : values_)
    if (v.first == name) {
      v.second = value;
      return;
    }
  values_.emplace_back(name, value);
}

void TcpValues::Delete(const std::string& name) {
  std::erase_if(values_, [&](const auto& v) { return v.first == name; });
}

// Example: "# MaxUserPort=65534\r" loses the CR and yields MaxUserPort = 65534. The sysctl lines
// do not start with "# " and are skipped. Up to 10 digits always fit stoull, and "4294967296" is
// then dropped as above UINT32_MAX. For a duplicate name, the first value wins.
TcpValues ParseTcpDropin(const std::string& text) {
  TcpValues values;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("# ", 0) != 0) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(2, eq - 2);
    const std::string digits = line.substr(eq + 1);
    if (!ValidName(name) || digits.empty() || digits.size() > 10 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const uint64_t value = std::stoull(digits);
    if (value > UINT32_MAX) continue;
    if (!values.Has(name)) values.Set(name, static_cast<uint32_t>(value));
  }
  return values;
}

// Tcp1323Opts = 3 writes window scaling 1 and timestamps 1; a value of 2 writes scaling 0 and
// timestamps 1.
std::string FormatTcpDropin(const TcpValues& values) {
  // The five known values in their fixed order, then any other marker kept.
  static const std::string kKnown[] = {kGlobalMaxTcpWindowSize, kTcpWindowSize, kTcp1323Opts, kMaxUserPort,
                                       kTcpTimedWaitDelay};
  std::vector<std::pair<std::string, uint32_t>> ordered;
  for (const auto& name : kKnown)
    if (values.Has(name)) ordered.emplace_back(name, values.Get(name));
  for (const auto& v : values.values())
    if (std::find(std::begin(kKnown), std::end(kKnown), v.first) == std::end(kKnown)) ordered.push_back(v);
  std::string text = kHeading;
  for (const auto& [name, value] : ordered) {
    const std::string v = std::to_string(value);
    text += "# " + name + "=" + v + "\n";
    if (name == kTcp1323Opts) {
      text += "net.ipv4.tcp_window_scaling = " + std::to_string(value & 1) + "\n";
      text += "net.ipv4.tcp_timestamps = " + std::to_string((value >> 1) & 1) + "\n";
    } else if (name == kMaxUserPort) {
      // MaxUserPort = 65534 becomes "net.ipv4.ip_local_port_range = 1025 65534".
      text += "net.ipv4.ip_local_port_range = 1025 " + v + "\n";
    } else if (name == kTcpTimedWaitDelay) {
      text += "net.ipv4.tcp_fin_timeout = " + v + "\n";
    }
    // The window sizes keep their marker only: Linux tunes its windows itself
    // and already allows more than they set.
  }
  return text;
}

bool ReadTcpDropin(const std::string& path, TcpValues& values) {
  values = TcpValues();
  struct stat st {};
  // lstat counts a symbolic link as present. A missing file is success with no values; any other
  // stat error is failure.
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  std::string text;
  if (!plat::ReadWholeFile(path, text)) return false;
  values = ParseTcpDropin(text);
  return true;
}

int WriteTcpDropin(const std::string& path, const TcpValues& values) {
  // With no values the file is removed, and a file that is already absent still counts as success.
  if (values.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
  return ReplaceFile(path, FormatTcpDropin(values), 0644);
}

int ApplyWtcpExtensions(const std::string& path, bool enabled) {
  TcpValues values;
  // An unreadable file is left untouched, not overwritten with only the five values.
  if (!ReadTcpDropin(path, values)) return EACCES;
  if (enabled) {
    values.Set(kGlobalMaxTcpWindowSize, 131072);
    values.Set(kTcpWindowSize, 131072);
    values.Set(kTcp1323Opts, 3);
    values.Set(kMaxUserPort, 65534);
    values.Set(kTcpTimedWaitDelay, 30);
  } else {
    // MaxUserPort and TcpTimedWaitDelay stay, so a file written by a tick survives an untick; only
    // a file holding none of the other values is removed.
    values.Delete(kGlobalMaxTcpWindowSize);
    values.Delete(kTcpWindowSize);
    values.Delete(kTcp1323Opts);
  }
  return WriteTcpDropin(path, values);
}

}  // namespace panel

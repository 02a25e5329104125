// The machine's TCP/IP tuning that "Enable WTCP Extensions" switches: the
// five tuning values are kept as marker comments "# <ValueName>=<decimal>" in
// a sysctl drop-in file, each followed by the sysctl lines that stand for it
// on Linux. The file is rewritten whole (temporary file and rename) and
// deleted when no value is left; it takes effect at the next boot, like the
// registry values it stands for; nothing is applied live. GUI thread.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace panel {

inline constexpr char kTcpDropinPath[] = "/etc/sysctl.d/60-kavrix-tcpip.conf";

// Value names and what "Enable WTCP Extensions" writes.
inline constexpr char kGlobalMaxTcpWindowSize[] = "GlobalMaxTcpWindowSize";
inline constexpr char kTcpWindowSize[] = "TcpWindowSize";
inline constexpr char kTcp1323Opts[] = "Tcp1323Opts";
inline constexpr char kMaxUserPort[] = "MaxUserPort";
inline constexpr char kTcpTimedWaitDelay[] = "TcpTimedWaitDelay";

// The values in file order.
class TcpValues {
 public:
  const std::vector<std::pair<std::string, uint32_t>>& values() const { return values_; }
  bool Has(const std::string& name) const;
  uint32_t Get(const std::string& name) const;  // 0 when absent
  void Set(const std::string& name, uint32_t value);
  void Delete(const std::string& name);
  bool empty() const { return values_.empty(); }

 private:
  std::vector<std::pair<std::string, uint32_t>> values_;
};

// The values of the file's markers (other lines are ignored).
TcpValues ParseTcpDropin(const std::string& text);

// The file text for the values: a heading, then per value its marker and its
// sysctl lines.
std::string FormatTcpDropin(const TcpValues& values);

// Reads the file: true with the values (none when the file is missing),
// false when it exists but cannot be read.
bool ReadTcpDropin(const std::string& path, TcpValues& values);

// Writes the values as the file, or deletes it when there are none: 0, or
// the system's error number.
int WriteTcpDropin(const std::string& path, const TcpValues& values);

// What ticking (enabled) or unticking "Enable WTCP Extensions" does: ticked
// sets all five values; unticked deletes the two window sizes and
// Tcp1323Opts and keeps MaxUserPort and TcpTimedWaitDelay. A file that cannot
// be read or written is passed over silently. Returns the write's result
// (0 when done) for tests.
int ApplyWtcpExtensions(const std::string& path, bool enabled);

}  // namespace panel

// Fuzz target for the log indexer's access-log line parser, which reads
// whatever clients managed to get into the gateway's access log. The input is
// parsed as one line (NULs included) and must give either a row whose texts
// stay within their column limits or a skip whose message ends in CR LF; the
// server and domain of the input as a URL stay within theirs, and a domain
// is never longer than its server. Single-threaded, no shared state.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logindexer/log_line_parser.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  logidx::LogRow row;
  std::string message;
  if (logidx::ParseLogLine(input, row, &message)) {
    Check(message.empty());
    Check(row.request_ip.size() <= logidx::kMaxShortField && row.msisdn.size() <= logidx::kMaxShortField);
    Check(row.request_type.size() <= logidx::kMaxShortField && row.http_status.size() <= logidx::kMaxShortField);
    Check(row.request_date.size() <= 8 && row.request_time.size() <= 6);
    Check(row.request_server.size() <= logidx::kMaxServer && row.request_domain.size() <= logidx::kMaxServer);
    Check(row.user_agent.size() <= logidx::kMaxServer && row.request_url.size() <= logidx::kMaxUrl);
  } else if (!message.empty()) {
    Check(message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0);
  }
  const std::string server = logidx::RequestServerOf(input);
  Check(server.size() <= logidx::kMaxServer);
  Check(logidx::RequestDomainOf(server).size() <= server.size());
  logidx::IsIPv4Address(input);
  return 0;
}

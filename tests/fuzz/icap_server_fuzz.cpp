// Fuzz target for the ICAP server's reading of a REQMOD request: the ICAP
// header block, its Encapsulated offset, X-Client-IP, the encapsulated HTTP
// header with its Host and identity headers, and the chunked body behind it.
// The input is an ICAP client's byte stream; the request reader's completion
// test decides how much of it forms the request, as on a connection. The
// answer must be a 200 whose Encapsulated number is the length of the header
// that follows, and the body offset must stay inside the request. The log
// texts of request and answer must carry no Cookie value of the encapsulated
// header. A subscriber and an include-list entry that matches every host are
// set up once, so identity lines are added. Single thread; debug log off.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

#include "gateway/identity/client_sessions.h"
#include "gateway/identity/identity_hosts.h"
#include "gateway/identity/radius_settings.h"
#include "gateway/identity/subscriber_directory.h"
#include "gateway/proxy/icap_server.h"
#include "gateway/proxy/message_util.h"
#include "gateway/proxy/proxy_log_text.h"
#include "gateway/proxy/request_reader.h"
#include "platform/ini_file.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Once {
  Once() {
    RadiusInitSessionTable();
    WSPInitSessionTable();
    RadiusSettings r;
    r.IncludeMSISDN = 1;
    PublishRadiusSettings(r);
    plat::IniFile ini;
    ini.LoadText("[TOLVA]\r\nIncludeMSISDNForDomain1=*\r\n");
    RebuildDomainList(ini, MSISDNDomainList, kIncludeMSISDNForDomainKey);
    RadiusAddSession("10.0.0.1", "4917012345", "fuzz", "26201", "10.9.9.9", "1", "262011234567890", nullptr);
  }
};

// The number after "<kind>=" in the Encapsulated line of answer.
uint32_t EncapsulatedNumber(const std::string& answer, const char* kind) {
  const size_t at = answer.find(kind);
  Check(at != std::string::npos);
  return static_cast<uint32_t>(std::strtoul(answer.c_str() + at + std::strlen(kind), nullptr, 10));
}

// In the ICAP header block and the encapsulated one behind it, every Cookie
// line ends at its colon.
void CheckNoCookieValue(const std::string& logged) {
  size_t pos = 0;
  for (int block = 0; block < 2 && pos < logged.size(); ++block) {
    const uint32_t length = HeaderBlockEnd(logged.c_str() + pos);
    const size_t end = length == 0 ? logged.size() : pos + length;
    size_t line = logged.find('\n', pos);  // the start line is no header
    while (line != std::string::npos && line + 1 < end) {
      const size_t at = line + 1;
      if (logged.size() - at >= 7 && strncasecmp(logged.c_str() + at, "cookie:", 7) == 0)
        Check(logged[at + 7] == '\r' || logged[at + 7] == '\n' || at + 7 == logged.size());
      line = logged.find('\n', at);
    }
    pos = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Once once;
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto buffer = std::make_unique<char[]>(size + 1);
  std::memcpy(buffer.get(), data, size);
  RequestRefusal refusal = RequestRefusal::kNone;
  const uint32_t length = HttpRequestComplete(buffer.get(), static_cast<uint32_t>(size), &refusal);
  if (length == 0 || !IsIcapMessage(buffer.get())) return 0;
  buffer[length] = '\0';

  std::string answer;
  uint32_t body_at = 0;
  const int built = BuildReqmodAnswer(buffer.get(), length, &answer, &body_at);
  Check(built == 0 || built == 1 || built == 2);
  if (built == 1) {
    Check(body_at <= length);
    Check(answer.compare(0, 17, "ICAP/1.0 200 OK\r\n") == 0);
    const size_t head_end = answer.find("\r\n\r\n");
    Check(head_end != std::string::npos);
    const uint32_t edited = EncapsulatedNumber(answer, body_at < length ? "req-body=" : "null-body=");
    Check(edited == answer.size() - head_end - 4);
    CheckNoCookieValue(IcapTextForLog(answer.data(), answer.size()));
  }
  if (IsIcapMessage(buffer.get()) && HeaderBlockEnd(buffer.get()) != 0)
    CheckNoCookieValue(RequestTextForLog(buffer.get(), length));
  return 0;
}

// Fuzz target for the reload of the RADIUS log, whose files any instance of
// the program directory appends to: the input is written as a log file and
// read back line by line into the subscriber directory. Every line read
// stays inside its buffer; the directory only ever holds values that fit
// their fields.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/identity/radius_log.h"
#include "gateway/identity/subscriber_directory.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string log_path;

void RemoveLog() { unlink(log_path.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (log_path.empty()) {
    char name[] = "/tmp/radius_log_fuzz-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return 0;
    close(fd);
    log_path = name;
    atexit(RemoveLog);
  }
  const std::string& path = log_path;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);

  RadiusLogFile file;
  if (file.Open(path)) {
    char buffer[64];
    size_t total = 0;
    while (RadiusReadLine(file, buffer, sizeof buffer)) {
      Check(strnlen(buffer, sizeof buffer) < sizeof buffer);
      total += 1;
      Check(total <= size + 1);
    }
  }
  RadiusInitSessionTable();
  RadiusReloadFile(path);
  SubscriberInfo info;
  for (uint32_t a = 0; a < 4; ++a) {
    RadiusCopySubscriber(a, info);
    Check(info.MSISDN.size() <= kRadiusMSISDNMax && info.UserName.size() <= kRadiusUserNameMax);
  }
  return 0;
}

// ReadLogLine over a read-ahead window of the log file.
#include "logindexer/log_line_reader.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace logidx {
namespace {

constexpr size_t kWindow = 256 * 1024;
constexpr char kCtrlZ = 26;

bool IsBlank(char c) { return c >= 1 && c <= 32; }

}  // namespace

LogFile::~LogFile() { Close(); }

bool LogFile::Open(const std::string& path) {
  Close();
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  window_.assign(kWindow, 0);
  pos_ = 0;
  start_ = end_ = 0;
  eof_ = false;
  return true;
}

void LogFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

size_t LogFile::Peek(size_t want, const char** data) {
  if (fd_ < 0) return 0;
  if (end_ - start_ < want && !eof_) {
    // Slide what is left to the front, then fill the rest.
    std::memmove(window_.data(), window_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    while (end_ < window_.size()) {
      ssize_t n = read(fd_, window_.data() + end_, window_.size() - end_);
      if (n < 0) {
        eof_ = true;  // a read error ends the file here
        break;
      }
      if (n == 0) {
        eof_ = true;
        break;
      }
      end_ += static_cast<size_t>(n);
    }
  }
  *data = window_.data() + start_;
  size_t have = end_ - start_;
  return have < want ? have : want;
}

void LogFile::Consume(size_t n) {
  start_ += n;
  pos_ += static_cast<int64_t>(n);
}

int ReadLogLine(LogFile& file, char* buf, size_t size) {
  if (size == 0) return 0;
  buf[0] = '\0';
  size_t limit = size - 1;
  if (limit > kMaxLineRead) limit = kMaxLineRead;
  if (limit == 0) return 0;
  const char* data = nullptr;
  const size_t got = file.Peek(limit, &data);
  if (got == 0) return 0;

  // Copy up to the line end; CR CR becomes a blank and the search goes on at
  // the second CR.
  size_t length = 0;    // bytes of the line
  size_t consumed = 0;  // bytes taken from the file
  bool ended = false;
  for (size_t i = 0; i < got; ++i) {
    const char c = data[i];
    if (c == '\r') {
      if (i + 1 < got && data[i + 1] == '\r') {
        buf[length++] = ' ';
        continue;
      }
      consumed = i + 1;
      if (i + 1 < got && data[i + 1] == '\n') consumed = i + 2;
      ended = true;
      break;
    }
    if (c == '\n') {
      consumed = i + 1;
      ended = true;
      break;
    }
    buf[length++] = c;
  }
  if (!ended) {
    consumed = got;
    if (got == limit) {
      // No line end within a full read: cut after the last blank.
      for (size_t i = got; i > 0; --i) {
        if (IsBlank(data[i - 1])) {
          consumed = i;
          length = i;
          break;
        }
      }
    }
  }
  file.Consume(consumed);

  // Leading Ctrl-Z characters are dropped.
  size_t skip = 0;
  while (skip < length && buf[skip] == kCtrlZ) ++skip;
  if (skip) std::memmove(buf, buf + skip, length - skip);
  buf[length - skip] = '\0';
  return 1;
}

}  // namespace logidx

// The access-log line reader of the log indexer. Lines end in CR LF, a lone CR
// or a lone LF; CR CR stands for a blank; a line longer than one read
// (4,095 bytes) is cut after its last blank and the rest comes as the next
// line; leading Ctrl-Z characters are dropped. The reader keeps a window of the
// file in memory, so a line costs no system call of its own, but every line is
// cut exactly as a read of at most 4,095 bytes from the line's start would cut
// it. Single-threaded; owns its descriptor.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace logidx {

// The most bytes one line read looks at.
inline constexpr size_t kMaxLineRead = 4095;

class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens path for reading; false when it cannot be opened.
  bool Open(const std::string& path);
  void Close();
  bool is_open() const { return fd_ >= 0; }

  // Position of the next line (64-bit).
  int64_t position() const { return pos_; }

  // Makes at least want bytes from position() visible (fewer at end of file);
  // returns the number visible and sets *data. 0 at end of file or on error.
  size_t Peek(size_t want, const char** data);
  void Consume(size_t n);

 private:
  int fd_ = -1;
  int64_t pos_ = 0;           // file position of window_[start_]
  std::vector<char> window_;  // bytes read ahead
  size_t start_ = 0;          // first unread byte in window_
  size_t end_ = 0;            // one past the last byte read
  bool eof_ = false;
};

// Reads the next line into buf (size bytes, NUL-terminated): 1 with a line,
// 0 at end of file or on a read error (buf ""). At most size - 1 and never more
// than 4,095 bytes are looked at.
int ReadLogLine(LogFile& file, char* buf, size_t size);

}  // namespace logidx

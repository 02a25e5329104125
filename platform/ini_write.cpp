// IniWrite: one pass over the file's lines to find the section and the key,
// then the whole text to a temporary file that is renamed over the old one.
#include "platform/ini_write.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/ascii_case.h"

namespace plat {
namespace {

std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The lines of text, each with its own line end (the last may have none).
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

bool EndsWithNewline(std::string_view line) { return !line.empty() && line.back() == '\n'; }

int ReadFile(const std::string& path, std::string& out, bool& exists, struct stat& st) {
  out.clear();
  exists = false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  exists = true;
  int err = 0;
  if (fstat(fd, &st) != 0) err = errno;
  char buf[8192];
  while (err == 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      err = errno;
    }
  }
  close(fd);
  return err;
}

int ReplaceWhole(const std::string& path, const std::string& text, const struct stat* old) {
  std::string temp = path + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  size_t done = 0;
  while (done < text.size() && err == 0) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      err = errno;
    }
  }
  if (err == 0) {
    if (old != nullptr) {
      // The owner can only be kept by a privileged writer; the mode always.
      if (fchown(fd, old->st_uid, old->st_gid) != 0) { /* kept as the writer's */ }
      if (fchmod(fd, old->st_mode & 07777) != 0) err = errno;
    } else if (fchmod(fd, 0644) != 0) {
      err = errno;
    }
  }
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) unlink(temp.c_str());
  return err;
}

}  // namespace

std::string IniWriteText(std::string_view text, std::string_view section, std::string_view key,
                         std::optional<std::string_view> value) {
  std::vector<std::string_view> lines = SplitLines(text);
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t section_line = kNone;  // header of the first section of the name
  size_t last_line = kNone;     // last non-blank line of that section
  size_t key_line = kNone;      // first line of the key in it
  bool in_section = false;
  bool section_done = false;
  for (size_t i = 0; i < lines.size() && !section_done; ++i) {
    std::string_view line = lines[i];
    if (i == 0 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    line = Trim(line.substr(0, EndsWithNewline(line) ? line.size() - 1 : line.size()));
    if (line.empty()) continue;
    if (line[0] == '[') {
      if (in_section) {
        section_done = true;
        break;
      }
      size_t close = line.find(']');
      std::string_view name =
          Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      if (EqualsNoCase(name, section)) {
        in_section = true;
        section_line = last_line = i;
      }
      continue;
    }
    if (!in_section) continue;
    last_line = i;
    if (line[0] == ';' || key_line != kNone) continue;
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && EqualsNoCase(Trim(line.substr(0, eq)), key)) key_line = i;
  }

  std::string written;
  if (value) {
    written.append(key).append("=").append(*value).append("\r\n");
  }
  std::string out;
  out.reserve(text.size() + written.size() + section.size() + 4);
  if (key_line != kNone) {
    for (size_t i = 0; i < lines.size(); ++i) out.append(i == key_line ? std::string_view(written) : lines[i]);
    return out;
  }
  if (!value) return std::string(text);
  if (section_line != kNone) {
    for (size_t i = 0; i < lines.size(); ++i) {
      out.append(lines[i]);
      if (i == last_line) {
        if (!EndsWithNewline(lines[i])) out.append("\r\n");
        out.append(written);
      }
    }
    return out;
  }
  out.append(text);
  if (!out.empty() && out.back() != '\n') out.append("\r\n");
  out.append("[").append(section).append("]\r\n").append(written);
  return out;
}

int IniWrite(const std::string& path, std::string_view section, std::string_view key,
             std::optional<std::string_view> value) {
  if (HasLineBreakOrNul(section) || HasLineBreakOrNul(key) || (value && HasLineBreakOrNul(*value))) return EINVAL;
  // A settings file that is a symbolic link stays one: the file it names is
  // the one replaced.
  std::string target = path;
  if (char* real = realpath(path.c_str(), nullptr)) {
    target = real;
    free(real);
  }
  std::string text;
  bool exists = false;
  struct stat st {};
  if (int err = ReadFile(target, text, exists, st)) return err;
  std::string updated = IniWriteText(text, section, key, value);
  if (exists && updated == text) return 0;
  if (!exists && !value) return 0;
  return ReplaceWhole(target, updated, exists ? &st : nullptr);
}

}  // namespace plat

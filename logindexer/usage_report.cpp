// Report phase: daily usage reports in XML and text from each day's database.
#include "logindexer/usage_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "logindexer/console.h"
#include "logindexer/report_database.h"
#include "platform/files.h"

namespace logidx {
namespace {

// Both reports and their console echo end every line in CR LF.
constexpr char kEnd[] = "\r\n";

// The reports' mode, the same as the access logs'.
constexpr mode_t kReportMode = 0640;

// None of these queries filters by day: each counts over the whole TOLVALOG table of the one day's
// database that is open.
const char kUniqueQuery[] = "select count(*) from (select DISTINCT MSISDN from TOLVALOG where (MSISDN != ''));";
// A session is a CONNECT row with an empty URL.
const char kSessionsQuery[] = "select count(*) from TOLVALOG where (RequestType = 'CONNECT') and (RequestURL = '');";
// Service start and stop rows are not requests, so they are left out of the total.
const char kRequestsQuery[] =
    "select count(*) from TOLVALOG where (RequestType != 'STARTSERVICE') and (RequestType != 'STOPSERVICE');";
// Each top list keeps the 100 highest counts, largest first; rows with equal counts come in
// whatever order SQLite gives.
const char kTopMsisdnQuery[] =
    "select MSISDN,count(*) from TOLVALOG where (MSISDN != '') group by MSISDN order by count(*) DESC limit 100;";
const char kTopDomainsQuery[] =
    "select RequestDomain,count(*) from TOLVALOG where (RequestDomain != '') group by RequestDomain order by "
    "count(*) DESC limit 100;";
const char kTopServersQuery[] =
    "select RequestServer,count(*) from TOLVALOG where (RequestServer != '') group by RequestServer order by "
    "count(*) DESC limit 100;";

// One report file written aside (name + ".tmp") and renamed into place.
class ReportFile {
 public:
  explicit ReportFile(std::string path) : path_(std::move(path)), tmp_(path_ + ".tmp") {}
  ~ReportFile() { Discard(); }

  // The mode is set whatever the umask, also on a file left by a run that
  // stopped half-way: the reports name the busiest subscribers.
  bool Create() {
    // O_TRUNC empties a leftover temporary file, and O_NOFOLLOW refuses one that is a symbolic
    // link. fchmod fixes the mode of a file that already existed with another mode.
    fd_ = open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kReportMode);
    return fd_ >= 0 && fchmod(fd_, kReportMode) == 0;
  }
  // Lines are only gathered in memory; nothing reaches the file before Commit.
  void Line(const std::string& text) {
    body_ += text;
    body_ += kEnd;
  }
  // Writes the body and renames the file into place; false on any failure.
  bool Commit() {
    const char* p = body_.data();
    size_t left = body_.size();
    // The loop resumes after short writes. A zero or failed write returns false with fd_ still
    // open, and Discard, run by fail() or the destructor, closes it.
    while (left > 0) {
      ssize_t n = write(fd_, p, left);
      if (n <= 0) return false;
      p += n;
      left -= static_cast<size_t>(n);
    }
    // The close result is checked because a write error can first show up at close. The temporary
    // file sits beside the target, so rename swaps the finished file into place in one step.
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    return closed && std::rename(tmp_.c_str(), path_.c_str()) == 0;
  }
  // Drops the file aside, if any.
  void Discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    // This also runs after a successful Commit; the temporary name is gone by then, so the unlink
    // fails harmlessly.
    unlink(tmp_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string tmp_;
  std::string body_;
  int fd_ = -1;
};

// The first column of the query's first row as a number; false when the
// query fails to prepare or gives no row.
bool CountQuery(sqlite3* db, const char* sql, uint32_t* value) {
  // *value is left untouched when the query fails, so the caller's preset value stands.
  sqlite3_stmt* stmt = nullptr;
  bool ok = false;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    *value = static_cast<uint32_t>(sqlite3_column_int64(stmt, 0));
    ok = true;
  }
  sqlite3_finalize(stmt);
  return ok;
}

struct Entry {
  std::string name;
  std::string count;
};

// Both columns are read as text, so SQLite turns the integer count into decimal digits. A query
// that fails to prepare gives an empty list.
std::vector<Entry> ListQuery(sqlite3* db, const char* sql) {
  std::vector<Entry> entries;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* name = sqlite3_column_text(stmt, 0);
      const unsigned char* count = sqlite3_column_text(stmt, 1);
      entries.push_back({name ? reinterpret_cast<const char*>(name) : "",
                         count ? reinterpret_cast<const char*>(count) : ""});
    }
  }
  sqlite3_finalize(stmt);
  return entries;
}

// format must hold exactly one %u.
std::string Format(const char* format, uint32_t value) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// Both reports of one day, line by line; XML lines are echoed.
struct Reports {
  ReportFile& xml;
  ReportFile& text;
  void Xml(const std::string& line) {
    xml.Line(line);
    SayBuffered(line + kEnd);
  }
  // The element is written even when the query gives no rows. The text report gets a blank line,
  // the heading, then "count - name" per entry.
  void List(sqlite3* db, const char* sql, const char* tag, const char* heading) {
    Xml(std::string("<") + tag + ">");
    text.Line("");
    text.Line(heading);
    for (const Entry& e : ListQuery(db, sql)) {
      Xml("<Entity><Name>" + XmlText(e.name) + "</Name><Requests>" + XmlText(e.count) + "</Requests></Entity>");
      text.Line(e.count + " - " + e.name);
    }
    Xml(std::string("</") + tag + ">");
  }
};

// Length of the well-formed UTF-8 character at s[i] that XML allows, or 0.
size_t Utf8Length(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  // Lead bytes C0 and C1 are left out because they could only start overlong two-byte forms. For
  // example, C3 A9 gives cp = (0x03 << 6) | 0x29 = 0xE9 with n = 2.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string is rejected.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // For example, E0 80 80 decodes to 0, below 0x800, so it is an overlong form and gives 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;  // overlong, too large
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;         // no XML character
  return n;
}

}  // namespace

std::string XmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '&') {
        out += "&amp;";
      } else if (c == '<') {
        out += "&lt;";
      } else if (c == '>') {
        out += "&gt;";
      } else if (c < 0x20 && c != '\t') {
        out += '?';
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t n = Utf8Length(text, i);
    if (n) {
      out.append(text, i, n);
      i += n;
    } else {
      // A byte that starts no allowed UTF-8 character becomes a character reference to its value,
      // e.g. 0xFF gives "&#255;".
      out += "&#" + std::to_string(c) + ";";
      ++i;
    }
  }
  return out;
}

void ReadDayPeaks(const std::string& log_dir, const std::string& day, uint32_t* peak_users,
                  uint32_t* peak_requests) {
  *peak_users = 0;
  *peak_requests = 0;
  const std::string head = "TOLVA-" + day;
  for (const plat::FoundFile& f : plat::FindFiles(log_dir, head + "*.STATS.BIN")) {
    // Wildcards in the day itself must not reach other days' files.
    if (strncasecmp(f.name.c_str(), head.c_str(), head.size()) != 0) continue;
    // Only the first 8 bytes matter: two little-endian 32-bit words, peak users then peak
    // requests. The day's figure is the maximum over all its stats files.
    const int fd = open((log_dir + f.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    unsigned char bytes[8];
    const ssize_t n = read(fd, bytes, sizeof bytes);
    close(fd);
    auto word = [&](int k) -> uint32_t {
      // Word k needs (k + 1) * 4 bytes. A short file or a failed read (n = -1) gives 0 for that
      // word.
      if (n < (k + 1) * 4) return 0;
      const unsigned char* w = bytes + k * 4;
      // For example, bytes 01 02 00 00 give 0x0201 = 513. w[3] is widened first so that a high bit
      // shifted by 24 does not overflow int.
      return w[0] | (w[1] << 8) | (w[2] << 16) | (static_cast<uint32_t>(w[3]) << 24);
    };
    *peak_users = std::max(*peak_users, word(0));
    *peak_requests = std::max(*peak_requests, word(1));
  }
}

bool WriteDayReport(const Directories& dirs, const std::string& db_path, const std::string& day) {
  ReportFile xml(dirs.xml() + day + ".XML");
  ReportFile text(dirs.text() + day + ".TXT");
  // Removing the final files as well means a stale XML report from an earlier run cannot stay and
  // mark the day finished.
  auto fail = [&] {
    // Neither report may remain, so that the day is tried again.
    xml.Discard();
    text.Discard();
    unlink(xml.path().c_str());
    unlink(text.path().c_str());
    FlushOutput();
    return false;
  };
  if (!xml.Create() || !text.Create()) return fail();
  Database database;
  // With create false, a database file that has vanished is not made anew.
  if (!database.Open(db_path, false)) return fail();
  sqlite3* db = database.get();
  sqlite3_exec(db, "pragma synchronous=OFF", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "pragma cache_size=100000", nullptr, nullptr, nullptr);
  // One read transaction makes every query see the same state of the database; the results of
  // BEGIN and END are not checked.
  sqlite3_exec(db, "BEGIN TRANSACTION;", nullptr, nullptr, nullptr);

  Reports r{xml, text};
  const std::string xml_day = XmlText(day);
  r.Xml("<VekWAPUsageReport>");
  r.Xml("<ReportDate>" + xml_day + "</ReportDate>");
  text.Line("VekWAP Usage Report: " + day);
  text.Line("");

  uint32_t peak_users = 0, peak_requests = 0;
  ReadDayPeaks(dirs.log, day, &peak_users, &peak_requests);
  // Zero peaks and a zero unique count are left out, and the latter also drops the MSISDN list.
  // Sessions and requests appear whenever their query succeeds, even at 0.
  if (peak_users > 0) {
    r.Xml(Format("<MaxActiveUsers>%u</MaxActiveUsers>", peak_users));
    text.Line(Format("%u - Max Active Users", peak_users));
  }
  if (peak_requests > 0) {
    r.Xml(Format("<MaxActiveRequests>%u</MaxActiveRequests>", peak_requests));
    text.Line(Format("%u - Max Active Requests", peak_requests));
  }
  uint32_t unique = 0, sessions = 0, requests = 0;
  if (!CountQuery(db, kUniqueQuery, &unique)) unique = 0;
  if (unique > 0) {
    r.Xml(Format("<TotalUniqueMsisdn>%u</TotalUniqueMsisdn>", unique));
    text.Line(Format("%u - Total Unique MSISDN", unique));
  }
  if (CountQuery(db, kSessionsQuery, &sessions)) {
    r.Xml(Format("<TotalSessions>%u</TotalSessions>", sessions));
    text.Line(Format("%u - Total Sessions", sessions));
  }
  if (CountQuery(db, kRequestsQuery, &requests)) {
    r.Xml(Format("<TotalRequests>%u</TotalRequests>", requests));
    text.Line(Format("%u - Total Requests", requests));
  }
  if (unique > 0) r.List(db, kTopMsisdnQuery, "TopActiveMsisdn", "Top Active Users");
  r.List(db, kTopDomainsQuery, "TopContentDomains", "Top Content Domains");
  r.List(db, kTopServersQuery, "TopContentServers", "Top Content Servers");

  sqlite3_exec(db, "END TRANSACTION;", nullptr, nullptr, nullptr);
  // Figures left out because another program held the database are no
  // report: the day is tried again next run.
  const bool busy = database.busy_expired();
  database.Close();
  r.Xml("</VekWAPUsageReport>");
  FlushOutput();
  // A busy wait that ran out discards both files, even though every query returned.
  if (busy) return fail();
  // Text first: the XML marks the day as finished.
  if (!text.Commit() || !xml.Commit()) return fail();
  return true;
}

void ScanLogsReport(const Directories& dirs, const std::set<std::string>& unfinished) {
  std::vector<plat::FoundFile> dbs = plat::FindFiles(dirs.logdb(), "*.DB");
  // Sorting by name processes YYYYMMDD databases in date order.
  std::sort(dbs.begin(), dbs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const plat::FoundFile& f : dbs) {
    // The day is the name up to its first dot, or the whole name when it has none.
    const std::string day = f.name.substr(0, f.name.find('.'));
    // Days the index phase left incomplete get no report yet.
    if (unfinished.count(day)) continue;
    const std::string db_path = dirs.logdb() + f.name;
    const plat::FileStamp report = plat::GetFileStamp(dirs.xml() + day + ".XML");
    const plat::FileStamp database = plat::GetFileStamp(db_path);
    // A missing report counts as time 0, so any database with a later stamp is reported. An
    // existing report is kept only while it is at least as new as its database.
    if (database.mtime_ns <= (report.exists ? report.mtime_ns : 0)) continue;
    // The result is not needed here: a failed day keeps no XML report, so the next run tries it
    // again.
    WriteDayReport(dirs, db_path, day);
  }
}

}  // namespace logidx

// Index phase: finding the finished days and loading each day's log.
#include "logindexer/log_index.h"

#include <algorithm>
#include <cstdio>
#include <strings.h>

#include "logindexer/console.h"
#include "logindexer/log_line_parser.h"
#include "logindexer/log_line_reader.h"
#include "logindexer/report_database.h"
#include "platform/files.h"

namespace logidx {
namespace {

constexpr size_t kLineBuffer = 16384;
constexpr size_t kPrefixLength = 6;  // "TOLVA-"

// The eight digits of a log's date, or "" when the name has no such date.
std::string DayOfLogName(const std::string& name) {
  const size_t dot = name.find('.', kPrefixLength);
  const std::string day = name.substr(kPrefixLength, dot == std::string::npos ? std::string::npos : dot - kPrefixLength);
  if (day.size() != 8) return {};
  for (char c : day)
    if (c < '0' || c > '9') return {};
  return day;
}

// RequestID: the day and the line number as ten digits.
void FormatRequestId(const std::string& day, uint32_t line, std::string& id) {
  id.assign(day);
  char digits[10];
  for (int i = 9; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + line % 10);
    line /= 10;
  }
  id.append(digits, 10);
}

}  // namespace

bool LoadDay(const std::string& log_path, const std::string& db_path, const std::string& day) {
  const bool existed = plat::FileExists(db_path);
  LogFile log;
  // Left for the next run; a database of an earlier run may be incomplete.
  if (!log.Open(log_path)) return !existed;
  Database db;
  if (!db.Open(db_path)) return false;
  ApplyLoadPragmas(db);

  StoredState stored;
  bool is_new = !existed;
  if (existed) {
    stored = CheckStoredRows(db, day);
    if (stored.corrupt) {
      // Moved aside, not deleted: it may still be worth a look.
      db.Close();
      std::rename(db_path.c_str(), (db_path + ".BAD").c_str());
      if (!db.Open(db_path)) return false;
      ApplyLoadPragmas(db);
      stored = StoredState{};
      is_new = true;
    } else if (!stored.healthy) {
      return false;  // could not be read now: try again next run
    }
  }
  Say(is_new ? "New Database\r\n" : "Existing Database\r\n");
  if (is_new || stored.no_table) {
    if (CreateSchema(db) != SQLITE_OK) return false;
  }

  // A day whose first line is stored was loaded before: only lines after the
  // stored ones are added, and a complete day is left untouched.
  uint32_t to_skip = FindLogRow(db.get(), day.c_str(), 1) ? stored.count : 0;
  uint32_t line = to_skip;
  RowInserter insert(db);
  if (!insert.ok()) return false;

  bool in_transaction = false;
  auto begin = [&] {
    Say("BEGIN TRANSACTION\r\n");
    db.Exec("BEGIN TRANSACTION;");
    in_transaction = true;
  };
  if (to_skip == 0) begin();

  bool ok = true;
  uint32_t in_this_transaction = 0;
  std::string id;
  std::string message;
  LogRow row;
  char buf[kLineBuffer];
  while (ReadLogLine(log, buf, sizeof buf)) {
    if (!ParseLogLine(buf, row, &message)) {
      if (to_skip == 0 && !message.empty()) SayBuffered(message);
      continue;
    }
    if (to_skip > 0) {
      --to_skip;
      continue;
    }
    if (!in_transaction) begin();
    ++line;
    SayProgress(line);
    FormatRequestId(day, line, id);
    if (insert.Insert(id, row) != SQLITE_DONE) {
      ok = false;  // the rows before this one stay; the rest waits for the next run
      break;
    }
    if (++in_this_transaction == kRowsPerTransaction) {
      db.Exec("END TRANSACTION;");
      db.Exec("BEGIN TRANSACTION;");
      in_this_transaction = 0;
    }
  }
  if (in_transaction) {
    Say("END TRANSACTION\r\n");
    if (db.Exec("END TRANSACTION;") != SQLITE_OK) ok = false;
  }
  Say("Done DB Update\r\n");
  // A statement that gave up on another program's lock leaves the day for the next run.
  return ok && !db.busy_expired();
}

void ScanLogsIndex(const Directories& dirs, const plat::LocalTime& today, std::set<std::string>* unfinished) {
  char today_name[32];
  std::snprintf(today_name, sizeof today_name, "TOLVA-%04d%02d%02d.LOG", today.year, today.month, today.day);
  std::vector<plat::FoundFile> logs = plat::FindFiles(dirs.log, "TOLVA-*.LOG");
  std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const plat::FoundFile& file : logs) {
    if (strcasecmp(file.name.c_str(), today_name) == 0) continue;
    Say(file.name + "\r\n");
    const std::string day = DayOfLogName(file.name);
    if (day.empty()) continue;
    if (plat::FileExists(dirs.xml() + day + ".XML")) continue;
    if (!LoadDay(dirs.log + file.name, dirs.logdb() + day + ".DB", day)) unfinished->insert(day);
  }
}

}  // namespace logidx

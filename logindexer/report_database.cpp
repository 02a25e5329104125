// Opening, schema, lookups and the insert of the day's database.
#include "logindexer/report_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace logidx {
namespace {

const char* const kSchema[] = {
    "CREATE TABLE TOLVALOG (AUTOID INTEGER PRIMARY KEY AUTOINCREMENT, RequestID text, RequestIP text, "
    "MSISDN text, RequestDate text, RequestTime text, RequestType text, RequestServer text, RequestDomain "
    "text, RequestURL text, HTTPStatus text, BytesOut integer, BytesIn integer, UserAgent text);",
    "create index RequestID on TOLVALOG (RequestID);",
    "create index MSISDN on TOLVALOG (MSISDN);",
    "create index RequestDomain on TOLVALOG (RequestDomain);",
    "create index RequestServer on TOLVALOG (RequestServer);",
    "create index RequestType on TOLVALOG (RequestType);",
};

const char kInsert[] =
    "INSERT into TOLVALOG VALUES (NULL,@R1,@R2,@R3,@R4,@R5,@R6,@R7,@R8,@R9,@R10,@R11,@R12,@R13);";

std::string RequestId(const char* date, uint32_t line) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%010u", date, line);
  return buf;
}

bool IsCorrupt(int rc) {
  rc &= 0xFF;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

// Statement closed on destruction.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  int rc = SQLITE_OK;
  Statement(sqlite3* db, const char* sql) { rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr); }
  ~Statement() { sqlite3_finalize(stmt); }
};

bool HasTable(sqlite3* db) {
  Statement s(db, "SELECT 1 from sqlite_master where type='table' and name='TOLVALOG'");
  return s.rc == SQLITE_OK && sqlite3_step(s.stmt) == SQLITE_ROW;
}

// Creates the database file when missing and gives it kDatabaseMode; false
// when it is not a regular file (a symbolic link among them) or cannot be
// opened. Journal files take the database's mode from SQLite.
bool PrepareDatabaseFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kDatabaseMode);
  if (fd < 0) return false;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (regular && (st.st_mode & 07777) != kDatabaseMode) fchmod(fd, kDatabaseMode);
  close(fd);
  return regular;
}

// path with its directory resolved: SQLite's no-follow rule refuses a link
// anywhere in the path, while only the database itself must not be one (the
// report directory may well be reached through a link the operator made).
std::string ResolveDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  std::unique_ptr<char, decltype(&std::free)> real(realpath(dir.c_str(), nullptr), &std::free);
  if (!real) return path;
  std::string out = real.get();
  if (out.back() != '/') out += '/';
  return out + path.substr(slash + 1);
}

}  // namespace

int BusyRetry(void* arg, int) {
  auto* wait = static_cast<BusyWait*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (!wait->started) {
    wait->started = true;
    wait->deadline = now + std::chrono::milliseconds(kBusyWaitMs);
  }
  if (wait->expired || now >= wait->deadline) {
    wait->expired = true;
    return 0;
  }
  sqlite3_sleep(1);
  return 1;
}

bool Database::Open(const std::string& path, bool create) {
  Close();
  busy_ = BusyWait{};
  if (create && !PrepareDatabaseFile(path)) return false;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(ResolveDirectory(path).c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    Close();
    return false;
  }
  sqlite3_busy_handler(db_, BusyRetry, &busy_);
  return true;
}

void Database::Close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

int Database::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }

void ApplyLoadPragmas(Database& db) {
  db.Exec("pragma synchronous=OFF");
  db.Exec("pragma journal_mode=MEMORY");
  db.Exec("pragma cache_size=100000");
}

int CreateSchema(Database& db) {
  for (const char* sql : kSchema) {
    int rc = db.Exec(sql);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

int FindLogRow(sqlite3* db, const char* date, uint32_t line) {
  Statement s(db, "SELECT * from TOLVALOG where RequestID=?1");
  if (s.rc != SQLITE_OK) return 0;
  const std::string id = RequestId(date, line);
  sqlite3_bind_text(s.stmt, 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
  return sqlite3_step(s.stmt) == SQLITE_ROW ? 1 : 0;
}

StoredState CheckStoredRows(Database& db, const std::string& date) {
  StoredState state;
  {
    Statement check(db.get(), "pragma integrity_check(1)");
    if (check.rc != SQLITE_OK) {
      state.corrupt = IsCorrupt(check.rc);
      return state;
    }
    int rc = sqlite3_step(check.stmt);
    if (rc != SQLITE_ROW) {
      state.corrupt = IsCorrupt(rc);
      return state;
    }
    const unsigned char* verdict = sqlite3_column_text(check.stmt, 0);
    if (!verdict || std::string(reinterpret_cast<const char*>(verdict)) != "ok") {
      state.corrupt = true;
      return state;
    }
  }
  // The day's rows: their count, their distinct RequestIDs and the highest
  // line number among them, which agree only for lines 1..count stored once.
  Statement rows(db.get(),
                 "SELECT count(*), count(DISTINCT RequestID), max(RequestID) from TOLVALOG "
                 "where RequestID >= ?1 and RequestID <= ?2");
  if (rows.rc != SQLITE_OK) {
    state.corrupt = IsCorrupt(rows.rc);
    // No table yet: a run that ended before the schema was written.
    state.no_table = !state.corrupt && !HasTable(db.get());
    state.healthy = state.no_table;
    return state;
  }
  const std::string low = RequestId(date.c_str(), 1);
  const std::string high = date + "9999999999";
  sqlite3_bind_text(rows.stmt, 1, low.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(rows.stmt, 2, high.c_str(), -1, SQLITE_TRANSIENT);
  int rc = sqlite3_step(rows.stmt);
  if (rc != SQLITE_ROW) {
    state.corrupt = IsCorrupt(rc);
    return state;
  }
  const int64_t count = sqlite3_column_int64(rows.stmt, 0);
  const int64_t distinct = sqlite3_column_int64(rows.stmt, 1);
  const unsigned char* max_id = sqlite3_column_text(rows.stmt, 2);
  uint32_t max_line = 0;
  if (max_id) {
    const std::string id(reinterpret_cast<const char*>(max_id));
    if (id.size() == date.size() + 10) max_line = static_cast<uint32_t>(std::strtoul(id.c_str() + date.size(), nullptr, 10));
  }
  if (count != distinct || count < 0 || count > UINT32_MAX || static_cast<uint32_t>(count) != max_line) {
    // Rows missing in the middle or stored twice: no resume can mend that.
    state.corrupt = true;
    return state;
  }
  state.healthy = true;
  state.count = static_cast<uint32_t>(count);
  return state;
}

RowInserter::RowInserter(Database& db) {
  if (sqlite3_prepare_v2(db.get(), kInsert, -1, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

RowInserter::~RowInserter() { sqlite3_finalize(stmt_); }

int RowInserter::Insert(const std::string& request_id, const LogRow& row) {
  // The texts outlive the step: the bindings are cleared before they change.
  auto text = [this](int i, const std::string& s) {
    sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC);
  };
  text(1, request_id);
  text(2, row.request_ip);
  text(3, row.msisdn);
  text(4, row.request_date);
  text(5, row.request_time);
  text(6, row.request_type);
  text(7, row.request_server);
  text(8, row.request_domain);
  text(9, row.request_url);
  text(10, row.http_status);
  sqlite3_bind_int64(stmt_, 11, row.bytes_out);
  sqlite3_bind_int64(stmt_, 12, row.bytes_in);
  text(13, row.user_agent);
  const int rc = sqlite3_step(stmt_);
  sqlite3_clear_bindings(stmt_);
  sqlite3_reset(stmt_);
  return rc;
}

}  // namespace logidx

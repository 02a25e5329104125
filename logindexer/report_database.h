// The day's database (LOGDB/YYYYMMDD.DB): one SQLite table TOLVALOG with one
// row per stored access-log line. Opening with the indexer's pragmas and busy
// handler, the schema, the row lookup, the health check of a database left by
// an earlier run, and the prepared insert. Single-threaded; every value reaches
// SQL through bound parameters.
#pragma once
#include <sqlite3.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "logindexer/log_line_parser.h"

namespace logidx {

// Rows per transaction of a load.
inline constexpr uint32_t kRowsPerTransaction = 1048576;

// Soft heap limit of SQLite for the whole program (10 MiB).
inline constexpr int64_t kSoftHeapLimit = 10485760;

// Longest time one connection waits, in all, for locks that another program
// holds on its database; after that its statements fail with SQLITE_BUSY and
// the day is left for the next run.
inline constexpr int kBusyWaitMs = 5000;

// The mode of a day's database, whatever the umask: its rows hold client
// addresses, MSISDNs and URLs, as private as the access logs.
inline constexpr mode_t kDatabaseMode = 0640;

// The busy wait of one connection: its deadline is set by the first wait.
struct BusyWait {
  bool started = false;
  bool expired = false;
  std::chrono::steady_clock::time_point deadline;
};

// The busy handler of every connection (wait is its BusyWait): sleeps 1 ms and
// retries until kBusyWaitMs have passed since the connection first waited.
int BusyRetry(void* wait, int count);

// An open database connection, closed on destruction.
class Database {
 public:
  Database() = default;
  ~Database() { Close(); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens path (creating it when missing and create is set, and giving it
  // kDatabaseMode), installs BusyRetry; false on failure. A database that is
  // a symbolic link is refused, never written through.
  bool Open(const std::string& path, bool create = true);
  void Close();
  sqlite3* get() const { return db_; }
  // True when a statement gave up waiting for another program's lock.
  bool busy_expired() const { return busy_.expired; }

  // Runs sql (no results wanted); the SQLite result code.
  int Exec(const char* sql);

 private:
  sqlite3* db_ = nullptr;
  BusyWait busy_;
};

// The load's pragmas: no synchronous writes, journal in memory, big cache.
void ApplyLoadPragmas(Database& db);

// Creates the table and its five indexes; the first failing result code, or
// SQLITE_OK.
int CreateSchema(Database& db);

// 1 when a row with RequestID date + line as ten digits exists; 0 when none or
// the statement fails.
int FindLogRow(sqlite3* db, const char* date, uint32_t line);

// What an earlier run left in a day's database.
struct StoredState {
  bool healthy = false;  // consistent, and its rows are lines 1..count of the day
  bool corrupt = false;  // SQLite calls it corrupt or not a database: rebuild
  bool no_table = false; // a database without the table: the schema is missing
  uint32_t count = 0;    // rows stored for the day
};

// Checks an existing database: the integrity check, then that the day's
// RequestIDs run from 1 to their count, each stored once.
StoredState CheckStoredRows(Database& db, const std::string& date);

// The prepared insert of one row.
class RowInserter {
 public:
  explicit RowInserter(Database& db);
  ~RowInserter();
  RowInserter(const RowInserter&) = delete;
  RowInserter& operator=(const RowInserter&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // Inserts the row with RequestID; the SQLite result of the step.
  int Insert(const std::string& request_id, const LogRow& row);

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace logidx

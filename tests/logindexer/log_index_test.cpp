// Loading one day: rows exactly as parsed with gapless RequestIDs, a second
// load that changes nothing, a load that stopped after some committed rows
// (or at a failing insert) completed without a lost or doubled row, a
// database with a gap, a row stored twice, or that is no database at all
// moved aside and rebuilt, and the row lookup with values that would break
// formatted SQL.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "logindexer/log_index.h"
#include "logindexer/report_database.h"

namespace logidx {
namespace {

class LogIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/logidx_index.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    log_ = dir_ + "TOLVA-20261214.LOG";
    db_ = dir_ + "20261214.DB";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  void WriteLog(int lines) {
    std::ofstream f(log_, std::ios::binary);
    for (int i = 1; i <= lines; ++i) {
      f << "10.0.0." << (i % 7) << " 44" << i << " [14/Dec/2026:10:11:12 +0000] \"GET http://h" << (i % 3)
        << ".example.com/" << i << "\" 200 " << i << " \"\" \"UA\"\r\n";
      if (i % 10 == 0) f << "garbage line\r\n";
    }
  }

  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    sqlite3* db = nullptr;
    sqlite3_open(db_.c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "select RequestID, RequestURL from TOLVALOG order by AUTOID", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW)
      ids.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) + " " +
                    reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return ids;
  }

  std::vector<std::string> Expected(int lines) {
    std::vector<std::string> ids;
    char id[32];
    for (int i = 1; i <= lines; ++i) {
      std::snprintf(id, sizeof id, "20261214%010d", i);
      ids.push_back(std::string(id) + " http://h" + std::to_string(i % 3) + ".example.com/" + std::to_string(i));
    }
    return ids;
  }

  void Sql(const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(db_.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
  }

  static int64_t MtimeNs(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  }

  std::string dir_, log_, db_;
};

TEST_F(LogIndexTest, LoadsEveryStoredLineOnceAndLeavesACompleteDayAlone) {
  WriteLog(50);
  ASSERT_TRUE(LoadDay(log_, db_, "20261214"));
  EXPECT_EQ(Ids(), Expected(50));
  const int64_t before = MtimeNs(db_);
  ASSERT_TRUE(LoadDay(log_, db_, "20261214"));
  EXPECT_EQ(Ids(), Expected(50));
  EXPECT_EQ(MtimeNs(db_), before);
}

TEST_F(LogIndexTest, AStoppedLoadIsCompleted) {
  WriteLog(50);
  ASSERT_TRUE(LoadDay(log_, db_, "20261214"));
  // As if the run had ended after the first 20 rows were committed.
  Sql("delete from TOLVALOG where RequestID > '202612140000000020'");
  ASSERT_TRUE(LoadDay(log_, db_, "20261214"));
  EXPECT_EQ(Ids(), Expected(50));
  // Schema written, no row yet.
  Sql("delete from TOLVALOG");
  ASSERT_TRUE(LoadDay(log_, db_, "20261214"));
  EXPECT_EQ(Ids(), Expected(50));
}

TEST_F(LogIndexTest, BrokenDatabasesAreMovedAsideAndRebuilt) {
  WriteLog(30);
  ASSERT_TRUE(LoadDay(log_, db_, "20261214"));
  Sql("delete from TOLVALOG where RequestID = '202612140000000005'");  // a gap
  ASSERT_TRUE(LoadDay(log_, db_, "20261214"));
  EXPECT_EQ(Ids(), Expected(30));
  EXPECT_EQ(access((db_ + ".BAD").c_str(), F_OK), 0);

  Sql("insert into TOLVALOG (RequestID) values ('202612140000000030')");  // a row twice
  ASSERT_TRUE(LoadDay(log_, db_, "20261214"));
  EXPECT_EQ(Ids(), Expected(30));

  std::ofstream(db_, std::ios::binary) << std::string(8192, 'Z');  // not a database
  ASSERT_TRUE(LoadDay(log_, db_, "20261214"));
  EXPECT_EQ(Ids(), Expected(30));
  std::ifstream bad(db_ + ".BAD", std::ios::binary);
  std::string head(4, '\0');
  bad.read(head.data(), 4);
  EXPECT_EQ(head, "ZZZZ");
}

TEST_F(LogIndexTest, AFailedInsertStopsTheDayAndTheNextRunCompletesIt) {
  WriteLog(20);
  ASSERT_TRUE(LoadDay(log_, db_, "20261214"));
  Sql("delete from TOLVALOG");
  Sql("create trigger full before insert on TOLVALOG when NEW.RequestID = '202612140000000005' "
      "begin select raise(abort, 'disk full'); end");
  EXPECT_FALSE(LoadDay(log_, db_, "20261214"));
  EXPECT_EQ(Ids(), Expected(4));

  // The scan resumes at line 5, fails again and reports the day as
  // unfinished, so that no report marks it done.
  Directories dirs;
  dirs.program = dirs.log = dir_;
  dirs.report = dir_ + "R/";
  dirs.report_is_default = true;
  CreateReportDirectories(dirs);
  ASSERT_EQ(std::rename(db_.c_str(), (dirs.logdb() + "20261214.DB").c_str()), 0);
  db_ = dirs.logdb() + "20261214.DB";
  std::set<std::string> unfinished;
  plat::LocalTime today;
  today.year = 2026, today.month = 12, today.day = 15;
  ScanLogsIndex(dirs, today, &unfinished);
  EXPECT_EQ(unfinished, std::set<std::string>{"20261214"});
  EXPECT_EQ(Ids(), Expected(4));

  Sql("drop trigger full");
  unfinished.clear();
  ScanLogsIndex(dirs, today, &unfinished);
  EXPECT_TRUE(unfinished.empty());
  EXPECT_EQ(Ids(), Expected(20));
}

TEST_F(LogIndexTest, FindLogRowBindsItsValues) {
  WriteLog(3);
  ASSERT_TRUE(LoadDay(log_, db_, "20261214"));
  Database db;
  ASSERT_TRUE(db.Open(db_));
  EXPECT_EQ(FindLogRow(db.get(), "20261214", 3), 1);
  EXPECT_EQ(FindLogRow(db.get(), "20261214", 4), 0);
  EXPECT_EQ(FindLogRow(db.get(), "' or '1'='1", 1), 0);
  EXPECT_EQ(FindLogRow(db.get(), "x'); drop table TOLVALOG; --", 1), 0);
  EXPECT_EQ(FindLogRow(db.get(), "20261214", 1), 1);
}

}  // namespace
}  // namespace logidx

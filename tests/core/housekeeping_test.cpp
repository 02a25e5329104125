// Retention arithmetic of the daily clean-up: leap years by divisibility by 4
// only, the day of the year, and the age rule in which a file of any earlier
// year counts as one of the previous year; and DeleteOldFiles on a real tree
// under a fixed local date: old files go, recent ones stay, subdirectories are
// walked, dot-directories left alone, emptied directories removed, and a
// symbolic link is never followed, whether it points at a file or a directory.
#include "gateway/core/housekeeping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "core_test_env.h"

namespace {

namespace fs = std::filesystem;

TEST(HousekeepingTest, IsLeapYearIsDivisibilityByFour) {
  const struct {
    int year, want;
  } cases[] = {{2024, 1}, {2023, 0}, {2022, 0}, {2000, 1}, {1900, 1}, {2100, 1}, {1, 0}, {0, 1}};
  for (const auto& c : cases) EXPECT_EQ(IsLeapYear(c.year), c.want) << c.year;
}

TEST(HousekeepingTest, DayOfYear) {
  const struct {
    int year, month, day, want;
  } cases[] = {
      {2023, 1, 1, 1},    {2023, 1, 31, 31},  {2023, 2, 1, 32},   {2023, 2, 28, 59},  {2023, 3, 1, 60},
      {2024, 2, 29, 60},  {2024, 3, 1, 61},   {2023, 12, 15, 349}, {2023, 12, 31, 365}, {2024, 12, 31, 366},
      {1900, 3, 1, 61},   {2024, 6, 15, 167}, {2023, 0, 1, 0},    {2023, 13, 1, 0},   {2023, -1, 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DayOfYear(c.year, c.month, c.day), c.want) << c.year << "-" << c.month << "-" << c.day;
}

plat::LocalTime Today(int year, int month, int day) {
  plat::LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = 12;
  return t;
}

TEST(HousekeepingTest, IsOlderThanDays) {
  const struct {
    int today_year, today_month, today_day;
    int file_year, file_doy;
    uint32_t days;
    bool want;
  } cases[] = {
      // 15 June 2024 is day 167: 91 days back is day 76, 90 days back day 77.
      {2024, 6, 15, 2024, 76, 90, true},
      {2024, 6, 15, 2024, 77, 90, false},
      {2024, 6, 15, 2024, 167, 90, false},
      {2024, 6, 15, 2024, 167, 0, false},
      {2024, 6, 15, 2024, 166, 0, true},
      {2024, 6, 15, 2024, 1, 4294967295u, false},
      // 2 January: the previous year's 15 December (day 349) stays, 2 + 365 is not above 439.
      {2024, 1, 2, 2023, 349, 90, false},
      {2024, 1, 2, 2023, 277, 90, false},  // 367 > 367 is false
      {2024, 1, 2, 2023, 276, 90, true},
      {2024, 1, 2, 2023, 200, 90, true},
      // Any earlier year counts as the previous one.
      {2024, 1, 2, 2020, 349, 90, false},
      {2024, 1, 2, 1999, 276, 90, true},
      // A later year is compared as the current one.
      {2024, 6, 15, 2025, 1, 90, true},
      {2024, 6, 15, 2025, 100, 90, false},
      // Leap years shift the day of today from March on.
      {2024, 4, 1, 2024, 1, 90, true},   // day 92 > 1 + 90
      {2023, 4, 1, 2023, 1, 90, false},  // day 91
      {2024, 3, 31, 2024, 1, 90, false},  // day 91
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsOlderThanDays(c.file_year, c.file_doy, Today(c.today_year, c.today_month, c.today_day), c.days),
              c.want)
        << "today " << c.today_year << "-" << c.today_month << "-" << c.today_day << ", file " << c.file_year
        << " day " << c.file_doy << ", keep " << c.days;
  }
}

class HousekeepingTreeTest : public CoreEnvTest {
 protected:
  void SetUp() override {
    CoreEnvTest::SetUp();
    SetClock(At(2024, 6, 15, 12, 0, 0, 0));
  }

  // Local noon of a date, as a file time.
  static time_t LocalNoon(int year, int month, int day) {
    struct tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return mktime(&tm);
  }

  // Creates a file (and its directories) with the last-write time of a local date.
  void MakeFile(const std::string& rel, int year, int month, int day) {
    const fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    Write(rel, "x");
    SetTime(p.string(), LocalNoon(year, month, day), 0);
  }

  static void SetTime(const std::string& path, time_t when, int flags) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, flags), 0) << path;
  }

  void MakeLink(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), Path(rel).c_str()), 0) << rel;
    SetTime(Path(rel), LocalNoon(2020, 1, 1), AT_SYMLINK_NOFOLLOW);
  }

  bool LinkExists(const std::string& rel) const { return fs::is_symlink(fs::symlink_status(Path(rel))); }
};

TEST_F(HousekeepingTreeTest, DeletesOldFilesKeepsRecentOnesAndNeverFollowsLinks) {
  // Today is 15 June 2024; kept for 90 days.
  MakeFile("tree/old.txt", 2024, 3, 1);
  MakeFile("tree/day91.txt", 2024, 3, 16);
  MakeFile("tree/day90.txt", 2024, 3, 17);
  MakeFile("tree/new.txt", 2024, 6, 14);
  MakeFile("tree/lastyear.txt", 2023, 6, 15);
  MakeFile("tree/sub/old.bin", 2023, 1, 1);
  MakeFile("tree/sub/keep.bin", 2024, 6, 1);
  MakeFile("tree/sub/deeper/old.bin", 2022, 5, 5);
  MakeFile("tree/emptied/old.bin", 2024, 1, 1);
  MakeFile("tree/.hidden/old.bin", 2020, 1, 1);
  MakeFile("outside/target.txt", 2020, 1, 1);
  MakeFile("outside/dir/old.bin", 2020, 1, 1);
  MakeLink(dir_ + "outside/target.txt", "tree/file-link");
  MakeLink(dir_ + "outside/dir", "tree/dir-link");

  DeleteOldFiles(dir_ + "tree", 90);

  const struct {
    const char* rel;
    bool kept;
  } want[] = {
      {"tree/old.txt", false},
      {"tree/day91.txt", false},
      {"tree/day90.txt", true},
      {"tree/new.txt", true},
      {"tree/lastyear.txt", false},
      {"tree/sub/old.bin", false},
      {"tree/sub/keep.bin", true},
      {"tree/sub/deeper/old.bin", false},
      {"tree/sub/deeper", false},  // emptied, removed
      {"tree/emptied", false},
      {"tree/.hidden/old.bin", true},  // not walked
      {"tree/sub", true},
      {"tree", true},
      {"outside/target.txt", true},
      {"outside/dir/old.bin", true},
  };
  for (const auto& w : want) EXPECT_EQ(Exists(w.rel), w.kept) << w.rel;
  EXPECT_TRUE(LinkExists("tree/file-link"));
  EXPECT_TRUE(LinkExists("tree/dir-link"));
}

TEST_F(HousekeepingTreeTest, RemovesATreeThatBecomesEmpty) {
  MakeFile("cache/a/b/old.bin", 2024, 1, 1);
  MakeFile("cache/old.bin", 2023, 12, 31);
  fs::create_directories(Path("cache/empty"));

  DeleteOldFiles(dir_ + "cache/", 90);  // a trailing "/" as well

  EXPECT_FALSE(Exists("cache"));
  EXPECT_TRUE(Exists(""));  // the parent stays
}

TEST_F(HousekeepingTreeTest, PreviousYearAcrossNewYear) {
  SetClock(At(2024, 1, 2, 0, 30, 0, 0));
  MakeFile("cookies/dec15.txt", 2023, 12, 15);
  MakeFile("cookies/sep30.txt", 2023, 9, 30);  // day 273: 367 > 363
  MakeFile("cookies/old-year.txt", 2019, 12, 15);  // counts as 2023

  DeleteOldFiles(dir_ + "cookies", 90);

  EXPECT_TRUE(Exists("cookies/dec15.txt"));
  EXPECT_FALSE(Exists("cookies/sep30.txt"));
  EXPECT_TRUE(Exists("cookies/old-year.txt"));
}

TEST_F(HousekeepingTreeTest, MissingDirectoryIsNoError) {
  DeleteOldFiles(dir_ + "absent", 90);
  EXPECT_FALSE(Exists("absent"));
  EXPECT_TRUE(Exists(""));
}

}  // namespace

// Daily housekeeping of the program directory, run by the settings thread once
// per local day (and once at start): temporary files, dated logs, daily
// statistics files and the log indexer's report databases older than
// DaysToKeepLogFile. Also the tree clean-up that the cookie store and the WTLS
// session cache use. No locks; files that cannot be deleted are skipped and
// tried again the next day. Symbolic links are never followed.
#pragma once
#include <cstdint>
#include <string>

#include "platform/clock.h"

// 1 when year is divisible by 4.
int IsLeapYear(int year);

// Day of the year 1..366 of a date (month 1..12); 0 for a month out of range.
int DayOfYear(int year, int month, int day);

// The retention rule: true when a file dated (year, day_of_year) is older than
// days as seen on today. Any earlier year counts as the previous one.
bool IsOlderThanDays(int file_year, int file_day_of_year, const plat::LocalTime& today, uint32_t days);

// Deletes every "*.TMP" file of the program directory, whatever its age.
void DeleteTmpFiles();

// Deletes the dated logs (this instance's access-log prefix, "ERROR-",
// "RADIUS-"), daily statistics files and report databases older than
// DaysToKeepLogFile days.
void DeleteOldLogFiles();

// Deletes every file of the tree under directory older than days (by its
// modification time), then removes the directory when it is empty.
void DeleteOldFiles(const std::string& directory, uint32_t days);

// Cookie files: the persistent cookies of one subscriber, kept across sessions
// in COOKIES/<first six characters of the MSISDN>/<MSISDN>-cookies.DAT of the
// program directory, one line "domain;path;name;value;EXPIRY" (eight upper-case
// hex digits) with CR LF per unexpired persistent cookie. A file is read once
// per session, at its first cookie operation, and rewritten whole (through a
// temporary file and a rename) at every change of a persistent cookie, newest
// first; it is deleted when none is left. The cookie store's bounds keep it
// within what is read back. Reading or writing refreshes its last-write time,
// which the daily purge of the session settings thread goes by. Folders are
// made 0700 and files 0600: they hold the subscribers' session tokens.
// Called by the cookie store under WSPSessionWideLock (and through the two
// public functions by holders of a session with no table lock held).
#pragma once
#include <cstddef>
#include <string>

#include "gateway/identity/client_sessions.h"

// Most bytes of a cookie file that are read; a line cut by this bound is
// dropped.
inline constexpr size_t kCookieFileReadMax = 1024 * 1024;
// Longest line written (longer ones are cut).
inline constexpr size_t kCookieFileLineMax = 8191;

// Bytes the cookie's line takes in a cookie file, CR LF included.
size_t CookieFileLineSize(const CookieEntry& cookie);

// Reads the session's cookie file into its list, once per session (the
// session's cookies-loaded flag is set whether the file exists or not), and
// refreshes the file's last-write time. Nothing for a session without MSISDN,
// with an MSISDN unfit for a file name or from RadiusFakeMSISDN, or while
// PersistentCookiesAsSession is on.
void LoadCookieFile(WSPSession* session);

// Rewrites the session's cookie file with every cookie that has a name, a
// value and an expiry later than now, in list order; a cookie whose fields
// hold ';' or a character below 32 stays in memory only. No such cookie: the
// file is deleted. The same exceptions as LoadCookieFile.
void WriteCookieFile(WSPSession* session);

// Writes into output the program directory, "COOKIES/", the first six
// characters of the MSISDN and "/"; with create 1 makes each of the two
// folders (0700) when missing. 1, or 0 when a folder could not be made.
int GetCookieDirectory(const char* msisdn, std::string& output, int create);

// 1 when the MSISDN may name a folder and a file: not empty, only ASCII
// letters, digits, '+', '-' and '_'.
int IsCookieFileMSISDN(const std::string& msisdn);

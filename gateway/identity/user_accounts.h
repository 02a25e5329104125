// User accounts and trusted addresses of USERS.TXT, and the three switches
// that require credentials (RequirePasswordWSP, RequirePasswordHTTP,
// RequirePasswordRadius of TOLVA.INI). ThreadLoadUserAccountFile keeps the
// file loaded whole and the switches current, checking both files once a
// second; the checks are called by WDP workers, proxy connection threads and
// RADIUS workers. The accounts lock guards the loaded text and is innermost:
// nothing is locked while it is held. The switches are atomic words.
//
// File format: one entry per line; any character below 32 ends a line and
// blanks (' ') at the start of a line are skipped. "user,password" is an
// account (blanks after the comma skipped, the rest of the line is the
// password); "address,mask" in strict dotted form is a trusted address (a
// missing or bad mask counts as 255.255.255.255). Address lines are never
// accounts. The gateway never writes the file.
#pragma once
#include <cstddef>
#include <string>

// Characters of a line's first or second field looked at when telling an
// address line from an account line.
inline constexpr size_t kUserAccountFieldMax = 49;
// Largest USERS.TXT loaded; a larger file is treated like one that cannot be
// read: the loaded accounts stay in force, and the loader says so on standard
// error and in the error log once, and again when the file can be read.
inline constexpr size_t kUserAccountFileMax = 64u * 1024 * 1024;

// Starts ThreadLoadUserAccountFile; 1 (0 when the thread could not start).
int InitUserAccounts();
// Frees the loaded text (after every thread has ended); 1.
int StopUserAccounts();

// The switches, 0 or 1; all 0 until TOLVA.INI has been read.
int GetRequirePasswordWSP();
int GetRequirePasswordHTTP();
int GetRequirePasswordRadius();

// 1 when some account line has that user name and password, both compared
// without regard to case; 0 for an empty or null user, or no loaded file.
// A null password counts as "".
int CheckUserAccount(const char* user, const char* password);

// 1 when some address line covers the client's dotted address text; else 0
// (also for a text that is not a strict dotted address).
int CheckUserAccountAddress(const char* address);

// 1 and the password of the first account line of that user (any case) in
// output, cut to size - 1 characters and NUL-terminated; else 0 and "" (size 0
// writes nothing).
int GetUserAccountPassword(const char* user, char* output, size_t size);

// 1 when text is a strict dotted IPv4 address (four decimal parts 0 to 255),
// trailing blanks allowed; else 0. Null gives 0.
int IsIPv4AddressText(const char* text);

// The loader thread: once a second until StopFlag, reloads USERS.TXT and
// re-reads the switches when their files changed.
void ThreadLoadUserAccountFile();

// One pass of the loader (the thread; tests): each file acted on when it
// exists and its stamp differs from the one last acted on. A USERS.TXT that
// exists but cannot be read is told once ("cannot read the user file ...")
// until a pass reads it ("... can be read again"); it is tried at every pass.
void UserAccountsLoadPass();

// Test seam: forgets the loaded text, the stamps and the switches.
void ResetUserAccountsForTest();

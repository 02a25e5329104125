// Registry of long-running threads. ActiveThreadCount counts every registered
// thread (the stop sequence waits for it to reach 0); with ThreadDebug on, each
// thread also holds a slot of ThreadStatusTable with its id and a status text,
// whose number prefixes its debug-log lines. ThreadTableLock guards additions
// to the table and every change of the count; a thread writes and clears its
// own entry alone, and readers read without a lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/crit_sec.h"

inline constexpr uint32_t kThreadStatusSlots = 50000;
inline constexpr size_t kThreadStatusTextMax = 119;  // characters, in a 124-byte field

extern std::atomic<uint32_t> ActiveThreadCount;
extern plat::CritSec ThreadTableLock;

// Registers the calling thread: status slot (when ThreadDebug is on) and +1 on
// ActiveThreadCount (unless StartRegisteredThread already counted it).
// Returns the 1-based slot, 0 without one.
uint32_t ThreadEnter(const char* name);

// Unregisters the calling thread: -1 on ActiveThreadCount (not below 0), then
// its status slot is cleared.
void ThreadLeave();

// First free slot for the calling thread with the first 119 characters of name;
// 0 when ThreadDebug is off or the table is full.
uint32_t ThreadStatusAdd(const char* name);

// Replaces the status text of slot when it belongs to the calling thread.
void ThreadSetStatus(uint32_t slot, const char* text);

// The calling thread's slot, 0 when ThreadDebug is off or it has none.
uint32_t ThreadStatusSlot();

// Clears the calling thread's slot (ThreadDebug on).
void ThreadStatusRemove();

// Status text of a slot for the exception report; null for slot 0 or a free
// slot. Reads without a lock.
const char* ThreadStatusText(uint32_t slot);

// Clears the whole table (log start-up, before any thread registers).
void ClearThreadStatusTable();

// Starts a registered thread running fn between ThreadEnter(name) and
// ThreadLeave(). ActiveThreadCount is raised before the thread is created, so a
// stop never sees 0 while a thread is being born; 1 when started, else 0 (and
// the count is given back).
int StartRegisteredThread(const char* name, std::function<void()> fn);

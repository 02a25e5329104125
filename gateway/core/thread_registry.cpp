// Thread registry: active count and the status table.
#include "gateway/core/thread_registry.h"

#include <cstring>
#include <string>

#include "gateway/core/logs.h"
#include "gateway/core/settings.h"
#include "platform/crit_sec.h"
#include "platform/threads.h"

std::atomic<uint32_t> ActiveThreadCount{0};
plat::CritSec ThreadTableLock;

namespace {

struct ThreadStatusEntry {
  std::atomic<uint32_t> thread_id{0};  // 0 = free
  char text[124] = {};
};

// Slot numbers handed out are index + 1, which leaves 0 free to mean "no slot".
ThreadStatusEntry status_table[kThreadStatusSlots];

// The slot of this thread, so a debug line need not scan 50,000 entries.
thread_local uint32_t my_slot = 0;
// Set when StartRegisteredThread counted this thread before creating it.
thread_local bool count_reserved = false;

void CountDown() {
  uint32_t v = ActiveThreadCount.load();
  // The loop retries until it stores v - 1 or reads 0, so the count never wraps below zero.
  while (v > 0 && !ActiveThreadCount.compare_exchange_weak(v, v - 1)) {
  }
}

// At most 119 characters plus the NUL fit in the 124-byte text field. A null src leaves an empty
// text.
void CopyText(char* dst, const char* src) {
  size_t n = src ? strnlen(src, kThreadStatusTextMax) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

}  // namespace

uint32_t ThreadStatusAdd(const char* name) {
  if (!ThreadDebugOn()) return 0;
  const uint32_t me = plat::CurrentThreadId();
  plat::CritSecLock lock(ThreadTableLock);
  for (uint32_t i = 0; i < kThreadStatusSlots; ++i) {
    // Acquire pairs with the release store of ThreadStatusRemove: the text
    // that the leaving thread cleared is written here only after that clear.
    if (status_table[i].thread_id.load(std::memory_order_acquire) == 0) {
      CopyText(status_table[i].text, name);
      status_table[i].thread_id.store(me, std::memory_order_release);
      // The scan from index 0 runs under ThreadTableLock, so two threads cannot claim the same
      // free slot.
      my_slot = i + 1;
      return my_slot;
    }
  }
  return 0;
}

uint32_t ThreadEnter(const char* name) {
  const uint32_t slot = ThreadStatusAdd(name);
  plat::CritSecLock lock(ThreadTableLock);
  // When StartRegisteredThread already counted this thread, the flag is consumed instead of
  // counting again. Counting twice would leave the stop sequence waiting for a 0 that never comes.
  if (count_reserved)
    count_reserved = false;
  else
    ++ActiveThreadCount;
  return slot;
}

void ThreadLeave() {
  {
    plat::CritSecLock lock(ThreadTableLock);
    // The count drops before the slot is freed, and the status table is not touched under the
    // lock.
    CountDown();
  }
  ThreadStatusRemove();
}

void ThreadSetStatus(uint32_t slot, const char* text) {
  if (!ThreadDebugOn() || slot < 1 || slot > kThreadStatusSlots) return;
  ThreadStatusEntry& e = status_table[slot - 1];
  // The owner check makes a stale slot number a no-op, whether its thread has left or the slot now
  // belongs to another thread.
  if (e.thread_id.load(std::memory_order_acquire) != plat::CurrentThreadId()) return;
  CopyText(e.text, text);
}

uint32_t ThreadStatusSlot() {
  if (!ThreadDebugOn() || my_slot == 0) return 0;
  if (status_table[my_slot - 1].thread_id.load(std::memory_order_acquire) != plat::CurrentThreadId()) return 0;
  return my_slot;
}

void ThreadStatusRemove() {
  if (my_slot == 0) return;
  ThreadStatusEntry& e = status_table[my_slot - 1];
  if (e.thread_id.load(std::memory_order_acquire) == plat::CurrentThreadId()) {
    // The text is cleared before the release store of 0, so a thread that later claims the slot
    // sees the cleared text.
    e.text[0] = 0;
    e.thread_id.store(0, std::memory_order_release);
  }
  my_slot = 0;
}

const char* ThreadStatusText(uint32_t slot) {
  if (slot < 1 || slot > kThreadStatusSlots) return nullptr;
  const ThreadStatusEntry& e = status_table[slot - 1];
  if (e.thread_id.load(std::memory_order_acquire) == 0) return nullptr;
  return e.text;
}

void ClearThreadStatusTable() {
  plat::CritSecLock lock(ThreadTableLock);
  for (auto& e : status_table) {
    // Relaxed stores are enough here because this runs before any thread registers.
    e.thread_id.store(0, std::memory_order_relaxed);
    e.text[0] = 0;
  }
}

int StartRegisteredThread(const char* name, std::function<void()> fn) {
  {
    plat::CritSecLock lock(ThreadTableLock);
    // The count is raised before the thread exists, so there is no window in which a running
    // registered thread is uncounted.
    ++ActiveThreadCount;
  }
  std::string thread_name = name ? name : "";
  bool started = plat::StartThread(name, [thread_name, fn = std::move(fn)] {
    // count_reserved is thread_local, so it has to be set on the new thread itself, just before
    // ThreadEnter reads it.
    count_reserved = true;
    ThreadEnter(thread_name.c_str());
    fn();
    ThreadLeave();
  });
  // When creation fails, the count raised above is given back through CountDown.
  if (!started) {
    plat::CritSecLock lock(ThreadTableLock);
    CountDown();
    return 0;
  }
  return 1;
}

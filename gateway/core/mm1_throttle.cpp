// MM1 submission throttle over the machine-wide named lock.
#include "gateway/core/mm1_throttle.h"

#include <atomic>
#include <memory>

#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/stats.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/named_lock.h"
#include "platform/owned_name.h"
#include "platform/shared_slot.h"

namespace {

constexpr const char* kLockName = "Vek--MM1CheckSubmit";
constexpr uint32_t kMaxSpacingSleeps = 100000;
constexpr uint64_t kDefaultTimeoutSeconds = 120;
constexpr uint64_t kMaxU32 = 0xFFFFFFFFu;

plat::SharedSlot<const std::string> lock_name{std::make_shared<const std::string>(kLockName)};

plat::SharedSlot<const MM1Settings> current{std::make_shared<const MM1Settings>()};

// End of the last submission that passed in this process; read and written
// only by the holder of the named lock (or of local_turn).
std::atomic<uint32_t> last_submission{0};

// Takes the named lock's place within this process while its file belongs to
// another account, which could otherwise keep every submission waiting: set
// while free, taken by the one waiter it wakes.
plat::Event local_turn(plat::Event::AutoReset, true);
std::atomic<bool> foreign_reported{false};

// One line in the error log for the life of the process.
void ReportForeignLock(const std::string& name, uid_t owner) {
  if (foreign_reported.exchange(true)) return;
  const std::string text = "The lock " + name + " belongs to another account (" + plat::AccountName(owner) +
                           "); MMS submissions are spaced within this process only";
  WriteErrorLog(nullptr, "", "ERROR", "MM1CheckSubmit", "", text.c_str());
}

// The turn of one submission: the machine-wide lock, or local_turn when the
// lock's name is another account's.
class SubmitTurn {
 public:
  // False when the named lock cannot be opened for another reason (the
  // submission then goes unthrottled).
  bool Open(const std::string& name) {
    if (named_.Open(name)) return true;
    if (!named_.Foreign()) return false;
    ReportForeignLock(name, named_.Owner());
    local_ = true;
    return true;
  }
  bool TryLock() { return local_ ? Take(0) : named_.TryLock(); }
  bool Lock(uint32_t ms) { return local_ ? Take(ms) : named_.Lock(ms); }
  void Close() {
    if (local_held_) local_turn.Set();
    local_held_ = false;
    named_.Close();
  }
  ~SubmitTurn() { Close(); }

 private:
  bool Take(uint32_t ms) {
    if (!local_held_) local_held_ = local_turn.Wait(ms);
    return local_held_;
  }
  plat::NamedLock named_;
  bool local_ = false;        // the name is another account's: local_turn is used
  bool local_held_ = false;
};

// Leading decimal digits of text from pos (pos moves past them), saturated
// well above any 32-bit value.
uint64_t Digits(std::string_view text, size_t& pos) {
  uint64_t n = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (n < kMaxU32 * 1000) n = n * 10 + static_cast<uint64_t>(text[pos] - '0');
    ++pos;
  }
  return n;
}

uint32_t Saturate(uint64_t n) { return static_cast<uint32_t>(n > kMaxU32 ? kMaxU32 : n); }

}  // namespace

MM1Settings GetMM1Settings() { return *current.load(); }

void SetMM1Settings(const MM1Settings& settings) { current.store(std::make_shared<const MM1Settings>(settings)); }

void SetMM1LockNameForTest(const std::string& name) {
  lock_name.store(std::make_shared<const std::string>(name.empty() ? std::string(kLockName) : name));
}

uint32_t MM1IntervalFromLimit(std::string_view value) {
  size_t pos = 0;
  const uint64_t requests = Digits(value, pos);
  if (pos == 0 || requests == 0) return 0;
  while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
  uint64_t seconds = 0;
  if (pos < value.size() && value[pos] == '/') {
    ++pos;
    seconds = Digits(value, pos);
  }
  if (seconds == 0) seconds = 1;
  return Saturate(seconds * 1000 / requests);
}

uint32_t MM1TimeoutFromSetting(std::string_view value) {
  size_t pos = 0;
  while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
  if (pos < value.size() && (value[pos] == '+')) ++pos;
  uint64_t seconds = Digits(value, pos);
  if (seconds == 0) seconds = kDefaultTimeoutSeconds;
  return Saturate(seconds * 1000);
}

int MM1CheckSubmit() {
  const std::shared_ptr<const MM1Settings> settings = current.load();
  if (settings->MM1SubmitInterval == 0) return 1;
  WriteDebugLog("Enter MM1CheckSubmit");
  const uint32_t start = plat::TickMs();
  bool waited = false;
  bool exceeded = false;

  SubmitTurn lock;
  if (!lock.Open(*lock_name.load())) {
    WriteDebugLog("Leave MM1CheckSubmit");
    return 1;
  }
  if (!lock.TryLock()) {
    StatsMM1Queued();
    waited = true;
    if (!lock.Lock(settings->MM1SubmitTimeout)) {
      StatsMM1Dequeued();
      StatsMM1Timeout();
      lock.Close();
      WriteDebugLog("Leave MM1CheckSubmit");
      return settings->MM1SendTimeoutReject ? 0 : 1;
    }
  }

  // Holding the lock: space this submission from the last one of this process.
  for (uint32_t sleeps = 0; StopFlag.load() == 0 && sleeps < kMaxSpacingSleeps; ++sleeps) {
    if (plat::TickMs() - last_submission.load() >= settings->MM1SubmitInterval) break;
    if (!waited) {
      StatsMM1Queued();
      waited = true;
    }
    plat::SleepMs(1);
  }
  if (waited) {
    StatsMM1Dequeued();
    const uint32_t delay = plat::TickMs() - start;
    if (delay > settings->MM1SubmitTimeout) {
      exceeded = true;
      StatsMM1Timeout();
    } else {
      StatsMM1Delay(delay);
    }
  }
  last_submission.store(plat::TickMs());
  lock.Close();
  WriteDebugLog("Leave MM1CheckSubmit");
  if (exceeded) return settings->MM1SendTimeoutReject ? 0 : 1;
  return 1;
}

// Snapshot store of the RADIUS settings (one atomic shared pointer, replaced
// whole by the RADIUS settings thread) and the reader of their keys.
#include "gateway/identity/radius_settings.h"

#include "gateway/core/settings.h"

#include <atomic>

#include "gateway/core/text_util.h"
#include "platform/shared_slot.h"

namespace {
plat::SharedSlot<const RadiusSettings> current{std::make_shared<const RadiusSettings>()};
// Counts the publications: a reader whose copy is of the latest one uses it
// without taking the slot's lock, which every RADIUS worker would otherwise
// take several times per request.
std::atomic<uint64_t> generation{0};
}  // namespace

std::shared_ptr<const RadiusSettings> GetRadiusSettings() {
  thread_local std::shared_ptr<const RadiusSettings> copy;
  thread_local uint64_t copy_generation = 0;
  const uint64_t now = generation.load(std::memory_order_acquire);
  if (!copy || copy_generation != now) {
    // Read after the generation: a publication in between is at worst
    // taken again at the next call.
    copy = current.load();
    copy_generation = now;
  }
  return copy;
}

void PublishRadiusSettings(const RadiusSettings& settings) {
  current.store(std::make_shared<const RadiusSettings>(settings));
  generation.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

constexpr const char* kSection = "TOLVA";
// Buffer of the yes/no and number keys.
constexpr size_t kValueBuffer = 500;

std::string Text(const plat::IniFile& ini, const char* key, size_t max_chars) {
  return IniText(ini, key, max_chars + 1);
}

uint32_t YesNo(const plat::IniFile& ini, const char* key, bool def) { return IniYesNo(ini, key, def); }

// Leading decimal digits of the value (0 without any), saturating.
uint64_t LeadingDigits(const std::string& v) {
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull * 60) return 0xFFFFFFFFull * 60;
  }
  return n;
}

// A port key: its decimal value, 0 when missing, empty, not a number or
// outside 1 to 65535.
uint16_t Port(const plat::IniFile& ini, const char* key, const char* none, SettingNotes* notes) {
  const std::string v = ini.Get(kSection, key, "", kValueBuffer);
  const int64_t n = plat::ParseIniInt(v);
  const uint16_t port = (n > 0 && n <= 65535) ? static_cast<uint16_t>(n) : 0;
  CheckNumberSetting(notes, key, v, 0, 65535, port != 0 ? std::to_string(port) : std::string(none));
  return port;
}

}  // namespace

RadiusSettings ReadRadiusSettings(const plat::IniFile& ini, const RadiusSettings& current, SettingNotes* notes) {
  RadiusSettings s = current;
  s.RadiusSecret = Text(ini, "RadiusSecret", kRadiusSecretMax);
  s.RadiusFakeMSISDN = Text(ini, "RadiusFakeMSISDN", kRadiusFakeMSISDNMax);
  s.RadiusSecretValidate = YesNo(ini, "RadiusSecretValidate", true);
  s.RadiusRequireCLI = YesNo(ini, "RadiusRequireCLI", false);
  s.RadiusUseNasPort = YesNo(ini, "RadiusUseNasPort", false);
  s.RadiusAllowUserNameAsMSISDN = YesNo(ini, "RadiusAllowUserNameAsMSISDN", false);
  const std::string alloc_timeout = ini.Get(kSection, "RadiusIPAllocTimeout", "", kValueBuffer);
  const uint64_t seconds = LeadingDigits(alloc_timeout) * 60;
  s.RadiusIPAllocTimeout =
      static_cast<uint32_t>(seconds > kRadiusIPAllocTimeoutMaxSeconds ? kRadiusIPAllocTimeoutMaxSeconds : seconds);
  CheckNumberSetting(notes, "RadiusIPAllocTimeout", alloc_timeout, 0, kRadiusIPAllocTimeoutMaxSeconds / 60,
                     s.RadiusIPAllocTimeout == 0 ? std::string("0 (never)")
                                                 : std::to_string(s.RadiusIPAllocTimeout / 60) + " minutes");
  s.RadiusEnableLog = YesNo(ini, "RadiusEnableLog", true);
  s.VekWAPRadiusPrimary = Text(ini, "VekWAPRadiusPrimary", kRadiusQueryServerMax);
  s.VekWAPRadiusSecondary = Text(ini, "VekWAPRadiusSecondary", kRadiusQueryServerMax);
  s.IncludeMSISDN = YesNo(ini, "IncludeMSISDN", false);
  s.HHECallbackURL = Text(ini, "HHECallbackURL", kHHECallbackURLMax);
  s.HHECallbackKeepAlive = YesNo(ini, "HHECallbackKeepAlive", false);
  s.EnableRadius = YesNo(ini, "EnableRadius", false);
  if (s.EnableRadius) {
    const uint16_t acct = Port(ini, "RadiusAccountingPort", "1813 (default)", notes);
    s.RadiusAccountingPort = acct != 0 ? acct : kRadiusDefaultAcctPort;
    s.RadiusServerPort = Port(ini, "RadiusServerPort", "none", notes);
  }
  return s;
}

// The subscriber directory: 256 buckets of records, each bucket with its own
// lock and an index of its records by address. Writers are the RADIUS
// workers and the reload; readers copy values out under the bucket lock. The table and its locks live for the whole
// process and are never destroyed, so a thread that outlives the stop wait
// never meets a destroyed lock.
#include "gateway/identity/subscriber_directory.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/core/address_index.h"
#include "gateway/core/logs.h"
#include "gateway/core/process_state.h"
#include "gateway/core/stats.h"
#include "gateway/identity/client_sessions.h"
#include "gateway/identity/msisdn_query.h"
#include "gateway/identity/radius_settings.h"
#include "platform/ascii_case.h"
#include "platform/no_destroy.h"
#include "platform/ipv4.h"

namespace {

// Key extractor for the bucket's AddressIndex: records are found by the address in the byte order
// ParseIPv4 leaves in s_addr.
uint32_t RecordAddress(const RadiusSessionRecord& r) { return r.address; }

struct Bucket {
  plat::CritSec lock;
  AddressIndex<RadiusSessionRecord, RecordAddress> index;
};

struct Table {
  std::array<Bucket, kRadiusSessionBuckets> buckets;
};

plat::NoDestroy<Table> table;

Bucket& BucketOf(uint32_t address) { return table.value.buckets[RadiusSessionBucket(address)]; }

// The first max characters of text (none for null).
std::string_view Cut(const char* text, size_t max) {
  if (!text) return {};
  const std::string_view v(text, strnlen(text, max));
  return v;
}

std::string Cut(const std::string& text, size_t max) { return text.substr(0, max); }

RadiusSessionRecord* FindIn(const Bucket& bucket, uint32_t address) {
  return bucket.index.Find(address, [](const RadiusSessionRecord&) { return true; });
}

// A non-empty new value that differs (case aside) replaces the stored one.
void UpdateIfGiven(std::string& stored, std::string_view value) {
  if (!value.empty() && !plat::EqualsNoCase(stored, value)) stored = value;
}
template <size_t N>
void UpdateIfGiven(FixedText<N>& stored, std::string_view value) {
  if (!value.empty() && !plat::EqualsNoCase(stored.view(), value)) stored = value;
}

void CopyOut(const RadiusSessionRecord& r, SubscriberInfo& out) {
  out.MSISDN = r.MSISDN;
  out.UserName = r.UserName;
  out.SgsnMccMnc = r.SgsnMccMnc.view();
  out.SgsnAddress = r.SgsnAddress.view();
  out.RatType = r.RatType.view();
  out.Imsi = r.Imsi.view();
  // HHEText is stored whole and cut to kRadiusHHETextOutMax only here, on the way out.
  out.HHEText = Cut(r.HHEText, kRadiusHHETextOutMax);
}

}  // namespace

RadiusSessionRecord::~RadiusSessionRecord() {
  // Unlink one record at a time so a long chain cannot exhaust the stack.
  while (next) next = std::move(next->next);
}

uint32_t RadiusSessionBucket(uint32_t address) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  return (static_cast<uint32_t>(b[0]) + b[1] + b[2] + b[3]) % kRadiusSessionBuckets;
}

// Returns with the bucket lock held; the caller must call RadiusUnlockSessionBucket with an
// address of the same bucket, and may use the returned record only until then.
RadiusSessionRecord* RadiusLockSessionBucket(uint32_t address) {
  Bucket& bucket = BucketOf(address);
  bucket.lock.Enter();
  return FindIn(bucket, address);
}

void RadiusUnlockSessionBucket(uint32_t address) { BucketOf(address).lock.Leave(); }

RadiusSessionBucketLock::RadiusSessionBucketLock(uint32_t address) : address_(address) {
  // The record found is dropped here; Find searches again under the same hold.
  RadiusLockSessionBucket(address);
}

RadiusSessionBucketLock::~RadiusSessionBucketLock() { RadiusUnlockSessionBucket(address_); }

RadiusSessionRecord* RadiusSessionBucketLock::Find(uint32_t address) const {
  const Bucket& bucket = BucketOf(address_);
  // Only an address of the held bucket is looked up; any other gives null even when it is present,
  // because its bucket is not locked.
  return RadiusSessionBucket(address) == RadiusSessionBucket(address_) ? FindIn(bucket, address) : nullptr;
}

size_t RadiusSessionCount() {
  size_t n = 0;
  for (Bucket& bucket : table.value.buckets) {
    // Buckets are locked one after another, so the sum can mix counts taken at different moments.
    plat::CritSecLock lock(bucket.lock);
    n += bucket.index.size();
  }
  return n;
}

void RadiusInitSessionTable() {
  for (Bucket& bucket : table.value.buckets) {
    std::vector<std::unique_ptr<RadiusSessionRecord>> old;
    {
      plat::CritSecLock lock(bucket.lock);
      // The records move out under the lock and are destroyed when old goes out of scope, after
      // the lock is released; the statistics are not changed.
      old = bucket.index.TakeAll();
    }
  }
}

void RadiusAddSession(const char* address, const char* msisdn, const char* user_name, const char* sgsn_mcc_mnc,
                      const char* sgsn_address, const char* rat_type, const char* imsi, const char* hhe_text) {
  in_addr parsed;
  if (!address || !plat::ParseIPv4(address, &parsed)) {
    DebugLogf("RadiusAddSession:  invalid IP Address %s", address ? address : "");
    return;
  }
  const uint32_t key = parsed.s_addr;
  const std::string_view new_msisdn = Cut(msisdn, kRadiusMSISDNMax);
  const std::string_view new_user = Cut(user_name, kRadiusUserNameMax);
  const std::string_view new_mcc_mnc = Cut(sgsn_mcc_mnc, kRadiusSgsnMccMncMax);
  const std::string_view new_sgsn = Cut(sgsn_address, kRadiusSgsnAddressMax);
  const std::string_view new_rat = Cut(rat_type, kRadiusRatTypeMax);
  const std::string_view new_imsi = Cut(imsi, kRadiusImsiMax);
  // The HHE text is taken in full, not cut.
  const std::string_view new_hhe = hhe_text ? std::string_view(hhe_text) : std::string_view();

  try {
    Bucket& bucket = BucketOf(key);
    plat::CritSecLock lock(bucket.lock);
    if (RadiusSessionRecord* r = FindIn(bucket, key)) {
      // MSISDN and UserName are replaced even by an empty value, unlike the fields below; a new
      // MSISDN marks the client sessions of this address stale, which the inactivity pass removes
      // once nobody holds them.
      if (!plat::EqualsNoCase(r->MSISDN, new_msisdn)) {
        r->MSISDN = new_msisdn;
        RadiusMarkClientsStale(key);
      }
      if (!plat::EqualsNoCase(r->UserName, new_user)) r->UserName = new_user;
      UpdateIfGiven(r->SgsnMccMnc, new_mcc_mnc);
      UpdateIfGiven(r->SgsnAddress, new_sgsn);
      UpdateIfGiven(r->RatType, new_rat);
      UpdateIfGiven(r->Imsi, new_imsi);
      UpdateIfGiven(r->HHEText, new_hhe);
    } else {
      auto record = std::make_unique<RadiusSessionRecord>();
      record->address = key;
      record->MSISDN = new_msisdn;
      record->UserName = new_user;
      record->SgsnMccMnc = new_mcc_mnc;
      record->SgsnAddress = new_sgsn;
      record->RatType = new_rat;
      record->Imsi = new_imsi;
      record->HHEText = new_hhe;
      bucket.index.Insert(std::move(record));
      StatsAddRadiusUser();
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  DebugLogf("Radius:  IP Address %s = Phone Number %.*s (%.*s)", address, static_cast<int>(new_msisdn.size()),
            new_msisdn.data(), static_cast<int>(new_user.size()), new_user.data());
}

void RadiusRemoveSession(const char* address) {
  in_addr parsed;
  if (!address || !plat::ParseIPv4(address, &parsed)) {
    DebugLogf("RadiusRemoveSession:  invalid IP Address %s", address ? address : "");
    return;
  }
  const uint32_t key = parsed.s_addr;
  std::unique_ptr<RadiusSessionRecord> removed;
  {
    Bucket& bucket = BucketOf(key);
    plat::CritSecLock lock(bucket.lock);
    // Only unlinked under the lock; the record is freed below with no lock held.
    if (RadiusSessionRecord* r = FindIn(bucket, key)) removed = bucket.index.Unlink(r);
  }
  // Client sessions of the address are marked stale even when the directory had no record for it.
  RadiusMarkClientsStale(key);
  if (!removed) {
    DebugLogf("Radius:  IP Address %s not found", address);
    return;
  }
  removed.reset();
  StatsRemoveRadiusUser();
  DebugLogf("Radius:  IP Address %s removed", address);
}

void RadiusMarkClientsStale(uint32_t address) { WSPMarkSessionsStale(address, 0); }

int RadiusCopySubscriber(uint32_t address, SubscriberInfo& out) {
  // Reset first, so a miss leaves out empty.
  out = SubscriberInfo{};
  Bucket& bucket = BucketOf(address);
  plat::CritSecLock lock(bucket.lock);
  const RadiusSessionRecord* r = FindIn(bucket, address);
  if (!r) return 0;
  CopyOut(*r, out);
  return 1;
}

int RadiusGetSubscriberInfo(const char* address, SubscriberInfo& out) {
  out = SubscriberInfo{};
  // A WDP-only instance gets 0 with no fake MSISDN and no debug line.
  if (ProcessMode().WDPOnly) return 0;
  const char* text = address ? address : "";
  int found = 0;
  in_addr parsed;
  if (plat::ParseIPv4(text, &parsed)) {
    try {
      if (ProcessMode().NoRadius) {
        // With NoRadius the subscriber comes from the MSISDN query instead of the directory, and
        // counts as found only with a non-empty MSISDN.
        found = RadiusMsisdnQuery(text, out) && !out.MSISDN.empty() ? 1 : 0;
      } else {
        found = RadiusCopySubscriber(parsed.s_addr, out);
      }
    } catch (const std::bad_alloc&) {
      found = 0;
    }
  }
  if (found) {
    DebugLogf("Radius:  Found IP Address %s : %s - %s", text, out.MSISDN.c_str(), out.UserName.c_str());
    return 1;
  }
  // A miss discards anything a failed query left in out; RadiusFakeMSISDN, when set, fills in the
  // MSISDN cut to kRadiusMSISDNMax, yet the result stays 0.
  out = SubscriberInfo{};
  const auto settings = GetRadiusSettings();
  if (!settings->RadiusFakeMSISDN.empty()) out.MSISDN = Cut(settings->RadiusFakeMSISDN, kRadiusMSISDNMax);
  DebugLogf("Radius:  IP Address %s not found", text);
  return 0;
}

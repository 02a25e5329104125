// The subscriber directory RadiusSessionTable: client IPv4 address -> MSISDN,
// user name, the four 3GPP values and the header-enrichment (HHE) text.
// RADIUS workers and the RADIUS log reload add and remove records; session,
// proxy and query threads read them through lookups that copy values out.
// Locks: one per bucket of the 256-bucket table. A bucket lock may be held
// while a client-session bucket lock (stale marking) or the statistics lock is
// taken; debug lines are written after it is released. No bucket lock is held
// while another gateway instance is asked (private MSISDN query).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "platform/crit_sec.h"

inline constexpr uint32_t kRadiusSessionBuckets = 256;

// Field lengths in characters; longer values are cut.
inline constexpr size_t kRadiusMSISDNMax = 49;
inline constexpr size_t kRadiusUserNameMax = 49;
inline constexpr size_t kRadiusSgsnMccMncMax = 19;
inline constexpr size_t kRadiusSgsnAddressMax = 19;
inline constexpr size_t kRadiusImsiMax = 19;
inline constexpr size_t kRadiusRatTypeMax = 9;
// HHE text handed out by RadiusGetSubscriberInfo (a 1,024-byte buffer).
inline constexpr size_t kRadiusHHETextOutMax = 1023;

// A text of at most N characters kept inside its record (no heap block).
template <size_t N>
class FixedText {
 public:
  FixedText& operator=(std::string_view text) {
    const size_t n = text.size() < N ? text.size() : N;
    if (n) std::memcpy(chars_, text.data(), n);
    chars_[n] = '\0';
    return *this;
  }
  std::string_view view() const { return chars_; }
  bool empty() const { return chars_[0] == '\0'; }

 private:
  char chars_[N + 1] = {};
};

// One directory entry. Every field is read and written only under the lock
// of the record's bucket.
struct RadiusSessionRecord {
  uint32_t address = 0;  // IPv4, network byte order (the key)
  FixedText<kRadiusSgsnMccMncMax> SgsnMccMnc;
  FixedText<kRadiusSgsnAddressMax> SgsnAddress;
  FixedText<kRadiusImsiMax> Imsi;
  FixedText<kRadiusRatTypeMax> RatType;
  std::string MSISDN;     // <= kRadiusMSISDNMax
  std::string UserName;   // <= kRadiusUserNameMax
  std::string HHEText;    // header lines joined by CR LF; empty = none
  std::string CustomHHE;  // "entry=value" of the last custom HHE answer; empty = none
  std::unique_ptr<RadiusSessionRecord> next;  // next record of the same chain of the bucket's index

  RadiusSessionRecord() = default;
  RadiusSessionRecord(const RadiusSessionRecord&) = delete;
  RadiusSessionRecord& operator=(const RadiusSessionRecord&) = delete;
  ~RadiusSessionRecord();  // frees the rest of the chain without recursion
};

// Subscriber values copied out of the directory (or from another instance).
struct SubscriberInfo {
  std::string MSISDN;       // <= kRadiusMSISDNMax
  std::string UserName;     // <= kRadiusUserNameMax
  std::string SgsnMccMnc;   // <= kRadiusSgsnMccMncMax
  std::string SgsnAddress;  // <= kRadiusSgsnAddressMax
  std::string RatType;      // <= kRadiusRatTypeMax
  std::string Imsi;         // <= kRadiusImsiMax
  std::string HHEText;      // <= kRadiusHHETextOutMax
};

// Bucket of an address (network byte order): the sum of its four bytes mod 256.
uint32_t RadiusSessionBucket(uint32_t address);

// Takes the lock of the address's bucket and returns the address's record
// (null when there is none); RadiusUnlockSessionBucket releases it. Each
// bucket indexes its records by address, so finding one takes the same time
// however many share the bucket. Prefer RadiusSessionBucketLock, which pairs
// them.
RadiusSessionRecord* RadiusLockSessionBucket(uint32_t address);
void RadiusUnlockSessionBucket(uint32_t address);

// Scoped form of RadiusLockSessionBucket / RadiusUnlockSessionBucket.
class RadiusSessionBucketLock {
 public:
  explicit RadiusSessionBucketLock(uint32_t address);
  ~RadiusSessionBucketLock();
  RadiusSessionBucketLock(const RadiusSessionBucketLock&) = delete;
  RadiusSessionBucketLock& operator=(const RadiusSessionBucketLock&) = delete;

  // The record of an address of this bucket, null when there is none.
  RadiusSessionRecord* Find(uint32_t address) const;

 private:
  uint32_t address_;
};

// Number of records in the directory (tests, benchmarks).
size_t RadiusSessionCount();

// Empties every bucket (RADIUS start; tests). Records are freed after their
// bucket lock is released.
void RadiusInitSessionTable();

// Adds or updates the record of a dotted IPv4 address (strict form: four
// decimal parts 0..255; any other text stores nothing). The 3GPP values and
// the HHE text may be null or empty. A changed MSISDN (case aside, an empty
// one included) marks the address's client sessions stale; a new record does
// not. Out of memory: nothing is stored, nothing is logged.
void RadiusAddSession(const char* address, const char* msisdn, const char* user_name, const char* sgsn_mcc_mnc,
                      const char* sgsn_address, const char* rat_type, const char* imsi, const char* hhe_text);

// Removes the record of a dotted IPv4 address and marks the address's client
// sessions stale, whether or not a record was there.
void RadiusRemoveSession(const char* address);

// Marks every client session of the address (network byte order) stale, on
// every port.
void RadiusMarkClientsStale(uint32_t address);

// Looks up a dotted IPv4 address. 1 when the subscriber was found (a record
// with an empty MSISDN counts as found; in a NoRadius instance the other
// instance's answer must carry an MSISDN), else 0. Every output is emptied
// first; when not found the MSISDN output receives RadiusFakeMSISDN (cut to
// 49 characters) when that is set. A WDP-only instance answers 0 with empty
// outputs and no debug line.
int RadiusGetSubscriberInfo(const char* address, SubscriberInfo& out);

// Copies the record of the address (network byte order) under its bucket
// lock, without debug lines and without the mode rules; 1 when there is a
// record, else 0 (out emptied).
int RadiusCopySubscriber(uint32_t address, SubscriberInfo& out);

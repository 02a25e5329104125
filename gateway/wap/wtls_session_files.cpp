// Resumable WTLS sessions in files of the WTLSDATA folder: the cache callback
// table, the session file image and the session descriptions of the debug log.
#include "gateway/wap/wtls_session_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include "cwtls/cipher_suites.h"
#include "gateway/core/housekeeping.h"
#include "gateway/core/logs.h"
#include "platform/files.h"
#include "platform/program_dir.h"
#include "platform/random.h"

namespace {

// The version byte starts every image, and WTLSDeserializeSession rejects any other value; the 13
// fixed bytes are this byte, the two 2-byte lengths and eight 1-byte fields.
constexpr uint8_t kImageVersion = 1;
// Fixed bytes of an image: version, two lengths, eight one-byte fields.
constexpr size_t kImageFixedBytes = 13;

struct SessionDeleter {
  void operator()(CWTLS_Session* s) const { CWTLS_Session_free(s); }
};
using SessionPtr = std::unique_ptr<CWTLS_Session, SessionDeleter>;

// Second entry of the callback table; it always gives null.
void* ReturnNull(void* /*context*/) { return nullptr; }

// Holds 1800 seconds (30 minutes) until WTLSSetSessionFileLifetime stores the configured value;
// atomic because any worker reads it.
std::atomic<uint32_t> session_file_lifetime{30 * 60};  // seconds
// Counts stores since the last sweep; WTLSCacheStore starts a sweep when it reaches
// kWTLSSessionFileSweepEvery.
std::atomic<uint32_t> stores_since_sweep{0};
// Taken only with try_to_lock, so a second sweeper returns instead of waiting.
std::mutex sweep_lock;

// Whether a file last written at mtime is past the lifetime.
bool Expired(time_t mtime, time_t now) {
  // Strictly greater: with a lifetime of 1800, a file written 1800 seconds ago still counts as
  // live, and one written 1801 seconds ago is expired.
  return now - mtime > static_cast<time_t>(session_file_lifetime.load());
}

// Entries in the layer's order: store, ReturnNull, load, new id, no-op, pass-through.
const CWTLS_SessionCacheCallbacks kCustomCacheCallbacks = {
    WTLSCacheStore, ReturnNull, WTLSCacheLoad, WTLSCacheNewId, WTLSCacheNoOp, WTLSCachePassThrough,
};

// The folder exists as a directory of this account with mode 0700 (created,
// or tightened when it was looser); false when it cannot be made so.
bool EnsureSessionFolder(const std::string& folder) {
  // A new folder is made with owner-only access; any error other than an existing path fails.
  if (::mkdir(folder.c_str(), S_IRWXU) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the folder fails S_ISDIR; a folder
  // owned by another account fails as well.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  // chmod runs only when group or other permission bits are set.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && ::chmod(folder.c_str(), S_IRWXU) != 0) {
    return false;
  }
  return true;
}

// The file of an id; "" for an id that is empty or too long to be cached.
std::string SessionFilePath(const CWTLS_Block* id) {
  // A null id, an empty id or one over 100 bytes gives "", which both callers treat as not cached.
  if (id == nullptr || id->length() == 0 || id->length() > kWTLSMaxSessionIdLength) return "";
  // 251 bytes hold the 200 hex digits of a 100-byte id plus the NUL.
  char hex[251];
  WTLSHexId(id, hex, sizeof hex);
  return WTLSSessionFolder() + "/" + hex + ".DAT";
}

// Puts length bytes at *pos; false when they do not fit before end.
bool PutBytes(uint8_t* image, size_t end, size_t* pos, const uint8_t* bytes, size_t length) {
  // Checking *pos > end first keeps end - *pos from wrapping around below zero.
  if (*pos > end || end - *pos < length) return false;
  std::copy(bytes, bytes + length, image + *pos);
  *pos += length;
  return true;
}

// Points at length bytes at *pos and advances; false when they do not fit.
bool GetBytes(const uint8_t* image, size_t end, size_t* pos, size_t length, const uint8_t** out) {
  if (*pos > end || end - *pos < length) return false;
  *out = image + *pos;
  *pos += length;
  return true;
}

// Effective key strength of a bulk cipher in bits.
unsigned KeyStrengthBits(const cwtls::BulkCipherInfo& cipher) {
  // Triple DES counts as 168 bits and non-exportable DES as 56; any other cipher counts its key
  // bytes, so 16 key bytes give 128.
  if (cipher.primitive == cwtls::Primitive::Des3) return 168;
  if (cipher.primitive == cwtls::Primitive::Des && !cipher.exportable) return 56;
  return static_cast<unsigned>(cipher.key_bytes * 8);
}

const char* KeyExchangeText(uint8_t suite) {
  switch (suite) {
    case CWTLS_DH_ANON: return "DH_ANON";
    case CWTLS_DH_ANON_512: return "DH_ANON_512";
    case CWTLS_DH_ANON_768: return "DH_ANON_768";
    case CWTLS_RSA_ANON: return "RSA_ANON";
    case CWTLS_RSA_ANON_512: return "RSA_ANON_512";
    case CWTLS_RSA_ANON_768: return "RSA_ANON_768";
    case CWTLS_RSA: return "RSA";
    case CWTLS_RSA_512: return "RSA_512";
    case CWTLS_RSA_768: return "RSA_768";
    // Unknown suites give null, and WTLSLogSessionInfo then writes no key exchange line.
    default: return nullptr;
  }
}

}  // namespace

const CWTLS_SessionCacheCallbacks* WTLSGetCacheCallbacks() { return &kCustomCacheCallbacks; }

std::string WTLSSessionFolder() { return plat::ProgramDir() + "WTLSDATA"; }

void WTLSRemoveOldSessionFiles(uint32_t days) { DeleteOldFiles(WTLSSessionFolder(), days); }

void WTLSSetSessionFileLifetime(uint32_t seconds) { session_file_lifetime.store(seconds); }

void WTLSSweepSessionFiles() {
  // try_to_lock: when another thread is sweeping, this call returns at once.
  std::unique_lock<std::mutex> guard(sweep_lock, std::try_to_lock);
  if (!guard.owns_lock()) return;
  // Reset at the start, so stores made during this sweep count toward the next one.
  stores_since_sweep.store(0);
  const std::string folder = WTLSSessionFolder() + "/";
  std::vector<plat::FoundFile> files;
  try {
    files = plat::FindFiles(folder, "*.DAT");
  } catch (const std::bad_alloc&) {
    // When the listing cannot be allocated, this sweep is skipped; the next trigger tries again.
    return;
  }
  const time_t now = ::time(nullptr);
  // Moves expired files to the front; live points at the first file still within the lifetime.
  auto live = std::partition(files.begin(), files.end(),
                             [&](const plat::FoundFile& f) { return Expired(f.mtime, now); });
  for (auto it = files.begin(); it != live; ++it) ::unlink((folder + it->name).c_str());
  const size_t count = static_cast<size_t>(files.end() - live);
  if (count <= kWTLSMaxSessionFiles) return;
  // Sorted oldest modification time first, and a load renews that time, so the least recently used
  // go first: 10003 live files lose their 3 oldest.
  std::sort(live, files.end(), [](const plat::FoundFile& a, const plat::FoundFile& b) { return a.mtime < b.mtime; });
  for (size_t i = 0; i < count - kWTLSMaxSessionFiles; ++i) ::unlink((folder + live[i].name).c_str());
}

int WTLSCacheStore(void* /*context*/, const CWTLS_Block* id, const CWTLS_Session* session) {
  // Logged before the path checks, so a session whose id cannot be stored still shows in the debug
  // log.
  WTLSLogSessionInfo(session);
  const std::string path = SessionFilePath(id);
  // Storing is best effort: an id that cannot be cached, or a folder that cannot be made
  // owner-only, returns 0 with no file written.
  if (path.empty() || !EnsureSessionFolder(WTLSSessionFolder())) return 0;
  CWTLS_Block* raw = nullptr;
  // A failed serialization or write is not reported either; later loads of the session simply
  // miss.
  if (WTLSSerializeSession(session, &raw) == 0) {
    CWTLS_BlockPtr image(raw);
    CWTLS_Block_writeFile(path.c_str(), image.get());
  }
  // fetch_add returns the value before the increment, hence the + 1: the 500th store since a reset
  // starts a sweep. Workers passing this check together all call the sweep, and every one but the
  // lock holder returns at once.
  if (stores_since_sweep.fetch_add(1) + 1 >= kWTLSSessionFileSweepEvery) WTLSSweepSessionFiles();
  return 0;
}

CWTLS_Session* WTLSCacheLoad(void* /*context*/, const CWTLS_Block* id) {
  const std::string path = SessionFilePath(id);
  if (path.empty()) return nullptr;
  // A session unused for longer than the session timeout is not resumed.
  struct stat st {};
  // No file is a plain miss.
  if (::stat(path.c_str(), &st) != 0) return nullptr;
  // An expired file is deleted here rather than left for the next sweep.
  if (Expired(st.st_mtime, ::time(nullptr))) {
    ::unlink(path.c_str());
    return nullptr;
  }
  CWTLS_Block* raw = nullptr;
  if (CWTLS_Block_readFile(path.c_str(), &raw) != CWTLS_OK) return nullptr;
  CWTLS_BlockPtr image(raw);
  // A session in use stays: the clean-up goes by the last-write time.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    plat::TouchFile(fd);
    ::close(fd);
  }
  CWTLS_Session* session = nullptr;
  // A malformed image is a miss; its file stays until a sweep or the daily clean-up deletes it.
  if (WTLSDeserializeSession(&session, image.get()) != 0) return nullptr;
  WriteDebugLog("WTLS:  found a cached handle");
  WTLSLogSessionInfo(session);
  return session;
}

int WTLSCacheNewId(void* /*context*/, CWTLS_Block* out_id) {
  if (out_id == nullptr) return -1;
  // Sizes the id to 8 bytes before the random fill; an allocation failure gives -1.
  try {
    out_id->bytes.assign(kWTLSNewSessionIdLength, 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // -1 when the random source fails; the caller gets no usable id then.
  return WTLSRandomBytes(out_id->bytes.data(), out_id->bytes.size()) ? 0 : -1;
}

void WTLSCacheNoOp(void* /*context*/) {}

void* WTLSCachePassThrough(void* argument) { return argument; }

// The whole size is computed from the lengths first, the block is made at exactly that size, and
// the fields are written in the order WTLSDeserializeSession reads them. An 8-byte id, a 20-byte
// secret and no certificates give 13 + 8 + 20 = 41 bytes; a 300-byte certificate adds 302.
int WTLSSerializeSession(const CWTLS_Session* session, CWTLS_Block** out_image) {
  if (session == nullptr || out_image == nullptr) return -1;
  *out_image = nullptr;
  uint8_t parameter1 = 0, parameter2 = 0, bulk = 0, mac = 0, compression = 0, kx = 0, kx_index = 0;
  CWTLS_Block* raw_id = nullptr;
  CWTLS_Block* raw_secret = nullptr;
  if (CWTLS_Session_getParameters(session, &parameter1, &parameter2) < 0) return -1;
  if (CWTLS_Session_getId(session, &raw_id) < 0) return -1;
  CWTLS_BlockPtr id(raw_id);
  if (CWTLS_Session_getCipherSpec(session, &bulk, &mac) < 0 ||
      CWTLS_Session_getCompression(session, &compression) < 0 ||
      CWTLS_Session_getMasterSecret(session, &raw_secret) < 0) {
    return -1;
  }
  CWTLS_BlockPtr secret(raw_secret);
  if (CWTLS_Session_getKeyExchange(session, &kx, &kx_index) < 0) return -1;
  const int count = CWTLS_Session_getCertificateCount(session);
  // The count must fit the 1-byte field and the limit of 16.
  if (count < 0 || count > static_cast<int>(kWTLSMaxSessionCertificates)) return -1;
  std::vector<CWTLS_BlockPtr> certificates;
  size_t size = kImageFixedBytes;
  // Each length is written as a 2-byte field, so anything over 0xFFFF bytes is refused.
  if (!id || !secret || id->length() > 0xFFFF || secret->length() > 0xFFFF) return -1;
  size += id->length() + secret->length();
  try {
    for (int i = 0; i < count; ++i) {
      CWTLS_Block* raw = nullptr;
      if (CWTLS_Session_getCertificate(session, static_cast<uint32_t>(i), &raw) < 0) return -1;
      // Kept before the null and length checks so that each block handed back is freed on every
      // exit.
      certificates.emplace_back(raw);
      if (raw == nullptr || raw->length() > 0xFFFF) return -1;
      size += 2 + raw->length();
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // When the block cannot be made, the result is -1.
  CWTLS_BlockPtr image(CWTLS_Block_new(nullptr, static_cast<uint32_t>(size)));
  if (!image) return -1;
  uint8_t* p = image->bytes.data();
  size_t pos = 0;
  bool ok = WTLSPutByte(p, size, &pos, kImageVersion) &&
            WTLSPutWord(p, size, &pos, static_cast<uint16_t>(id->length())) &&
            PutBytes(p, size, &pos, id->data(), id->length()) &&
            WTLSPutWord(p, size, &pos, static_cast<uint16_t>(secret->length())) &&
            PutBytes(p, size, &pos, secret->data(), secret->length()) &&
            WTLSPutByte(p, size, &pos, parameter1) && WTLSPutByte(p, size, &pos, parameter2) &&
            WTLSPutByte(p, size, &pos, compression) && WTLSPutByte(p, size, &pos, bulk) &&
            WTLSPutByte(p, size, &pos, mac) && WTLSPutByte(p, size, &pos, kx) &&
            WTLSPutByte(p, size, &pos, kx_index) &&
            WTLSPutByte(p, size, &pos, static_cast<uint8_t>(count));
  for (const CWTLS_BlockPtr& cert : certificates) {
    ok = ok && WTLSPutWord(p, size, &pos, static_cast<uint16_t>(cert->length())) &&
         PutBytes(p, size, &pos, cert->data(), cert->length());
  }
  // pos must end exactly at size; only then does the caller take ownership of the image.
  if (!ok || pos != size) return -1;
  *out_image = image.release();
  return 0;
}

int WTLSDeserializeSession(CWTLS_Session** out_session, const CWTLS_Block* image) {
  if (out_session == nullptr || image == nullptr) return -1;
  *out_session = nullptr;
  const uint8_t* p = image->data();
  const size_t end = image->length();
  size_t pos = 0;
  uint8_t version = 0;
  uint16_t id_length = 0, secret_length = 0;
  const uint8_t* id_bytes = nullptr;
  const uint8_t* secret_bytes = nullptr;
  // Any version other than 1 is rejected.
  if (!WTLSGetByte(p, end, &pos, &version) || version != kImageVersion) return -1;
  if (!WTLSGetWord(p, end, &pos, &id_length) || !GetBytes(p, end, &pos, id_length, &id_bytes) ||
      !WTLSGetWord(p, end, &pos, &secret_length) ||
      !GetBytes(p, end, &pos, secret_length, &secret_bytes)) {
    return -1;
  }
  uint8_t fields[8] = {};
  for (uint8_t& field : fields) {
    if (!WTLSGetByte(p, end, &pos, &field)) return -1;
  }
  // Unpacked in the order WTLSSerializeSession writes them.
  const auto [parameter1, parameter2, compression, bulk, mac, kx, kx_index, count] = fields;
  if (count > kWTLSMaxSessionCertificates) return -1;
  std::vector<CWTLS_BlockPtr> certificates;
  std::vector<const CWTLS_Block*> certificate_list;
  try {
    for (unsigned i = 0; i < count; ++i) {
      uint16_t length = 0;
      const uint8_t* bytes = nullptr;
      if (!WTLSGetWord(p, end, &pos, &length) || !GetBytes(p, end, &pos, length, &bytes)) return -1;
      // Each certificate is copied into its own block; certificate_list holds plain pointers into
      // these blocks, which stay alive until return.
      certificates.emplace_back(CWTLS_Block_new(bytes, length));
      if (!certificates.back()) return -1;
      CWTLS_Certificate* decoded = nullptr;
      // Decoding only checks that the certificate parses; the decoded form is freed at once.
      if (CWTLS_Certificate_decode(&decoded, certificates.back().get()) < 0) return -1;
      CWTLS_Certificate_free(decoded);
      certificate_list.push_back(certificates.back().get());
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Bytes after the last certificate make the whole image invalid.
  if (pos != end) return -1;
  // Every algorithm id must be one accepted here; compression is accepted only as 0.
  if (WTLSCompressionById(compression) < 0 || WTLSBulkCipherById(bulk) < 0 ||
      WTLSMacById(mac) < 0 || WTLSKeyExchangeById(kx) < 0) {
    return -1;
  }
  CWTLS_BlockPtr id(CWTLS_Block_new(id_bytes, id_length));
  CWTLS_BlockPtr secret(CWTLS_Block_new(secret_bytes, secret_length));
  if (!id || !secret) return -1;
  *out_session = CWTLS_Session_new(id.get(), secret.get(), parameter1, parameter2, compression,
                                   bulk, mac, kx, kx_index, certificate_list.data(), count);
  return *out_session != nullptr ? 0 : -1;
}

bool WTLSRandomBytes(void* buffer, size_t length) {
  // A request for zero bytes succeeds even with a null buffer; for any other length a null buffer
  // fails.
  return length == 0 || (buffer != nullptr && plat::RandomBytes(buffer, length));
}

void WTLSLogSessionInfo(const CWTLS_Session* session) {
  if (session == nullptr) return;
  uint8_t bulk = 0, mac = 0;
  if (CWTLS_Session_getCipherSpec(session, &bulk, &mac) >= 0) {
    const cwtls::BulkCipherInfo* cipher = cwtls::bulk_cipher_by_id(bulk);
    const cwtls::MacInfo* mac_info = cwtls::mac_by_id(mac);
    // Ids the layer's tables do not know are skipped without a line.
    if (cipher != nullptr && mac_info != nullptr) {
      DebugLogf("WTLS Cipher Strength:  %u bits, %s %s", KeyStrengthBits(*cipher), cipher->name,
                mac_info->name);
    }
  }
  uint8_t kx = 0, kx_index = 0;
  if (CWTLS_Session_getKeyExchange(session, &kx, &kx_index) >= 0) {
    if (const char* text = KeyExchangeText(kx)) DebugLogf("WTLS Key Exchange: %s", text);
  }
}

void WTLSHexId(const CWTLS_Block* id, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  static constexpr char kDigits[] = "0123456789abcdef";
  size_t o = 0;
  if (id != nullptr) {
    for (uint8_t b : id->bytes) {
      // Stops when two digits plus the NUL would no longer fit: bytes 0xab 0xcd 0xef with size 5
      // give "abcd", NUL at index 4.
      if (o + 3 > size) break;
      out[o++] = kDigits[b >> 4];
      out[o++] = kDigits[b & 0x0F];
    }
  }
  // Always terminated; a null id gives an empty text.
  out[o] = '\0';
}

bool WTLSPutByte(uint8_t* image, size_t end, size_t* pos, uint8_t value) {
  // One byte needs *pos < end, hence >=.
  if (*pos >= end) return false;
  image[(*pos)++] = value;
  return true;
}

bool WTLSPutWord(uint8_t* image, size_t end, size_t* pos, uint16_t value) {
  if (*pos > end || end - *pos < 2) return false;
  // Big-endian: 0x1234 is written as 0x12, then 0x34.
  image[(*pos)++] = static_cast<uint8_t>(value >> 8);
  image[(*pos)++] = static_cast<uint8_t>(value);
  return true;
}

bool WTLSGetByte(const uint8_t* image, size_t end, size_t* pos, uint8_t* value) {
  if (*pos >= end) return false;
  *value = image[(*pos)++];
  return true;
}

bool WTLSGetWord(const uint8_t* image, size_t end, size_t* pos, uint16_t* value) {
  if (*pos > end || end - *pos < 2) return false;
  *value = static_cast<uint16_t>((image[*pos] << 8) | image[*pos + 1]);
  *pos += 2;
  return true;
}

int WTLSCompressionById(uint8_t id) { return id == 0 ? 0 : -1; }

// The accepted value is the id itself.
int WTLSBulkCipherById(uint8_t id) { return cwtls::bulk_cipher_by_id(id) != nullptr ? id : -1; }

int WTLSMacById(uint8_t id) {
  switch (id) {
    // Exactly these six SHA and MD5 ids are accepted.
    case CWTLS_SHA_40: case CWTLS_SHA_80: case CWTLS_SHA:
    case CWTLS_MD5_40: case CWTLS_MD5_80: case CWTLS_MD5:
      return id;
    default:
      return -1;
  }
}

int WTLSKeyExchangeById(uint8_t id) {
  // Accepts the ids numerically from CWTLS_DH_ANON to CWTLS_RSA_768 inclusive, so the numeric
  // order of those constants decides the set.
  return id >= CWTLS_DH_ANON && id <= CWTLS_RSA_768 ? id : -1;
}

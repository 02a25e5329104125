// Resumable WTLS sessions kept in files: with WTLSCustomCache on, the WTLS
// layer stores and looks up its sessions through the callback table of
// WTLSGetCacheCallbacks, one file per session in the program directory's
// folder WTLSDATA, named by the session id in lower-case hex + ".DAT". The
// sessions so survive a restart and are shared by every instance running
// from the same directory.
//
// File image (big-endian, nothing before or after it): version 1 (1 byte),
// id length n (2) and the id, master secret length m (2) and the secret, the
// two session parameters, compression (0 only), bulk cipher, MAC, key
// exchange suite, its parameter index, certificate count c (0..16; 1 byte
// each), then c times a 2-byte length and the certificate's encoded form.
// A file that does not match this exactly is a miss (a full handshake).
//
// The files hold master secrets: the folder is kept at mode 0700 (tightened
// when found looser), files are written 0600 through a temporary name renamed
// over the old one. Session ids come from the kernel's random source. The
// master secret is never logged.
//
// Threads: any WDP worker calls the cache; files of different sessions are
// independent, and a session written twice is replaced whole. The daily
// clean-up calls WTLSRemoveOldSessionFiles(kWTLSSessionFileDays).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "cwtls/cwtls.h"

// Days a session file may stay unused before the daily clean-up deletes it.
inline constexpr uint32_t kWTLSSessionFileDays = 15;
// Longest session id that is stored or looked up.
inline constexpr uint32_t kWTLSMaxSessionIdLength = 100;
// Most certificates a stored session may carry.
inline constexpr uint32_t kWTLSMaxSessionCertificates = 16;
// Length of the ids made by WTLSCacheNewId.
inline constexpr uint32_t kWTLSNewSessionIdLength = 8;
// Most session files kept in WTLSDATA: beyond it the least recently used go
// first. The folder is swept once a minute by the clean-up thread and after
// every kWTLSSessionFileSweepEvery sessions stored, so it holds at most
// kWTLSMaxSessionFiles + kWTLSSessionFileSweepEvery files.
inline constexpr size_t kWTLSMaxSessionFiles = 10000;
inline constexpr uint32_t kWTLSSessionFileSweepEvery = 500;

// How long a session file resumes after its last use (the handshake that
// wrote it or the last resumption from it): WTLSSessionTimeout, set once at
// start. Older files are misses and are deleted.
void WTLSSetSessionFileLifetime(uint32_t seconds);
// Deletes the session files older than the lifetime and, beyond
// kWTLSMaxSessionFiles, the least recently used; returns at once when
// another thread is sweeping.
void WTLSSweepSessionFiles();

// The six-entry table handed to CWTLS_Support_setCustomSessionCache (context
// unused: pass null).
const CWTLS_SessionCacheCallbacks* WTLSGetCacheCallbacks();

// Writes the session's file -> 0 always (a session that cannot be written is
// not cached; an id over 100 bytes is not stored).
int WTLSCacheStore(void* context, const CWTLS_Block* id, const CWTLS_Session* session);
// The session read from the id's file (its time stamp renewed), or null on a
// miss (no file, an id over 100 bytes, any malformed image).
CWTLS_Session* WTLSCacheLoad(void* context, const CWTLS_Block* id);
// A new 8-byte session id into out_id -> 0 (-1 when out_id is null or the
// random source fails).
int WTLSCacheNewId(void* context, CWTLS_Block* out_id);
// The table's fourth and fifth entries besides store, load and new id.
void WTLSCacheNoOp(void* context);
void* WTLSCachePassThrough(void* argument);

// The session's file image into a new block (*out_image, freed with
// CWTLS_Block_free) -> 0, or -1.
int WTLSSerializeSession(const CWTLS_Session* session, CWTLS_Block** out_image);
// A new session (*out_session, freed with CWTLS_Session_free) from an image
// -> 0, or -1 when the image is not exactly one valid session image.
int WTLSDeserializeSession(CWTLS_Session** out_session, const CWTLS_Block* image);

// Fills length bytes with unpredictable bytes from the kernel's generator;
// false when it could not give them.
bool WTLSRandomBytes(void* buffer, size_t length);

// Debug lines describing a session: "WTLS Cipher Strength:  %u bits, %s %s"
// and "WTLS Key Exchange: <suite>". Never the master secret.
void WTLSLogSessionInfo(const CWTLS_Session* session);

// Lower-case hex of the id, two digits per byte, into out (NUL-terminated),
// cut so that whole digit pairs fit in size bytes with the NUL.
void WTLSHexId(const CWTLS_Block* id, char* out, size_t size);

// Byte and big-endian 16-bit helpers of the image: each writes or reads at
// *pos and advances it; false (nothing written or read) when the field does
// not fit before end.
bool WTLSPutByte(uint8_t* image, size_t end, size_t* pos, uint8_t value);
bool WTLSPutWord(uint8_t* image, size_t end, size_t* pos, uint16_t value);
bool WTLSGetByte(const uint8_t* image, size_t end, size_t* pos, uint8_t* value);
bool WTLSGetWord(const uint8_t* image, size_t end, size_t* pos, uint16_t* value);

// The layer's algorithm for a wire id of the session file, or -1 when the id
// is not accepted (compression: only 0, null).
int WTLSCompressionById(uint8_t id);
int WTLSBulkCipherById(uint8_t id);
int WTLSMacById(uint8_t id);
int WTLSKeyExchangeById(uint8_t id);

// The folder of the session files: program directory + "WTLSDATA".
std::string WTLSSessionFolder();
// The daily clean-up: deletes the session files not used for more than days
// (by modification time; a load renews it) and the folder when left empty
// (the next store recreates it).
void WTLSRemoveOldSessionFiles(uint32_t days);

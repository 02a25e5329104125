// The WTLS server layer's interface to the gateway's WTLS glue: result codes
// and their texts, data blocks, and the server operations (support object,
// identities, session cache, manager) that the glue calls. Results: 0 or a
// positive value is success, a negative CWTLS_ERR_* code is failure;
// constructors return an object or null. Every operation may be called from
// any thread; callbacks run on the thread of the call that caused them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cwtls/errors.h"

// ---- Blocks: a u32 length and the bytes ----

struct CWTLS_Block {
  std::vector<std::uint8_t> bytes;
  std::uint32_t length() const { return static_cast<std::uint32_t>(bytes.size()); }
  const std::uint8_t *data() const { return bytes.data(); }
};

// A new block of length bytes copied from bytes (zero-filled when bytes is
// null); null when out of memory. Freed with CWTLS_Block_free.
CWTLS_Block *CWTLS_Block_new(const void *bytes, std::uint32_t length);
// A copy of block (null when block is null or out of memory).
CWTLS_Block *CWTLS_Block_copy(const CWTLS_Block *block);
// Wipes and frees block; null is ignored.
void CWTLS_Block_free(CWTLS_Block *block);
// Reads the whole file at path into a new block (*out); CWTLS_OK or
// CWTLS_ERR_FILE_READ (missing, not a regular file, over 4 GiB, read error).
int CWTLS_Block_readFile(const char *path, CWTLS_Block **out);
// Replaces the file at path with the block's bytes, created readable and
// writable by the owner only, through a temporary file in the same folder
// renamed over it; CWTLS_OK or CWTLS_ERR_FILE_WRITE.
int CWTLS_Block_writeFile(const char *path, const CWTLS_Block *block);

struct CWTLS_BlockDeleter {
  void operator()(CWTLS_Block *b) const { CWTLS_Block_free(b); }
};
using CWTLS_BlockPtr = std::unique_ptr<CWTLS_Block, CWTLS_BlockDeleter>;

// ---- Algorithm ids on the wire ----

// A (bulk cipher, MAC) pair; a list of them ends with {0, 0}.
struct CWTLS_CipherSuite {
  std::uint8_t bulk_cipher;
  std::uint8_t mac;
};

enum CWTLS_BulkCipherId : std::uint8_t {
  CWTLS_RC5_CBC_40 = 1,
  CWTLS_RC5_CBC_56 = 2,
  CWTLS_RC5_CBC = 3,
  CWTLS_DES_CBC_40 = 4,
  CWTLS_DES_CBC = 5,
  CWTLS_3DES_CBC_EDE = 6,
};

enum CWTLS_MacId : std::uint8_t {
  CWTLS_SHA_40 = 1,
  CWTLS_SHA_80 = 2,
  CWTLS_SHA = 3,
  CWTLS_MD5_40 = 5,
  CWTLS_MD5_80 = 6,
  CWTLS_MD5 = 7,
};

// A list of key exchange suites ends with CWTLS_KX_NONE.
enum CWTLS_KeyExchangeId : std::uint8_t {
  CWTLS_KX_NONE = 0,
  CWTLS_DH_ANON = 2,
  CWTLS_DH_ANON_512 = 3,
  CWTLS_DH_ANON_768 = 4,
  CWTLS_RSA_ANON = 5,
  CWTLS_RSA_ANON_512 = 6,
  CWTLS_RSA_ANON_768 = 7,
  CWTLS_RSA = 8,
  CWTLS_RSA_512 = 9,
  CWTLS_RSA_768 = 10,
};

// ---- Server objects, handshake and manager ----
// Objects handed to a support setter belong to the support from then on;
// an identity handed to a pouch belongs to the pouch. The custom session
// cache's load entry returns a session made with CWTLS_Session_new, which the
// layer frees; its store entry must copy what it keeps.

struct CWTLS_ServerSupport;
struct CWTLS_PrivateKey;
struct CWTLS_Certificate;
struct CWTLS_Identity;
struct CWTLS_IdentityPouch;
struct CWTLS_SessionCache;
struct CWTLS_TmpKeyStore;
struct CWTLS_Session;
struct CWTLS_Manager;
using CWTLS_ConnectionId = std::uint32_t;

// One WTLS connection: the phone's and the gateway socket's IPv4 address and
// port, host byte order.
struct CWTLS_ConnectionAddress {
  std::uint32_t remote_address;
  std::uint16_t remote_port;
  std::uint32_t local_address;
  std::uint16_t local_port;
};

struct CWTLS_TransportCallbacks {
  // Sends one datagram of the connection; 0 when sent, -1 on failure.
  int (*unitDataReq)(CWTLS_ConnectionId id, const CWTLS_Block *datagram);
  void *reserved;
};

struct CWTLS_EventCallbacks {
  // Delivers decrypted application data; 0, or -1 for an unknown connection.
  int (*unitDataInd)(CWTLS_ConnectionId id, const CWTLS_Block *data);
  void *(*connectInd)(CWTLS_ConnectionId id);
  void *(*closeInd)(CWTLS_ConnectionId id);
};

// The six entries of a session cache kept by the caller, in this order.
struct CWTLS_SessionCacheCallbacks {
  int (*store)(void *context, const CWTLS_Block *id, const CWTLS_Session *session);
  void *(*entry2)(void *context);
  CWTLS_Session *(*load)(void *context, const CWTLS_Block *id);
  int (*newId)(void *context, CWTLS_Block *out_id);
  void (*noOp)(void *context);
  void *(*passThrough)(void *argument);
};

CWTLS_ServerSupport *CWTLS_ServerSupport_new();
int CWTLS_Support_setCipherSuites(CWTLS_ServerSupport *support, const CWTLS_CipherSuite *suites);
int CWTLS_Support_setKeyExchangeSuites(CWTLS_ServerSupport *support, const std::uint8_t *suites);
int CWTLS_PrivateKey_loadPKCS8(CWTLS_PrivateKey **out, const char *path, const char *pass_phrase);
int CWTLS_Certificate_load(CWTLS_Certificate **out, const char *path);
CWTLS_Identity *CWTLS_Identity_new(CWTLS_PrivateKey *key, CWTLS_Certificate *cert, int flags);
CWTLS_IdentityPouch *CWTLS_IdentityPouch_new();
int CWTLS_Support_setIdentityPouch(CWTLS_ServerSupport *support, CWTLS_IdentityPouch *pouch);
int CWTLS_IdentityPouch_addIdentity(CWTLS_IdentityPouch *pouch, CWTLS_Identity *identity);
CWTLS_SessionCache *CWTLS_SessionCache_new();
int CWTLS_Support_setSessionCache(CWTLS_ServerSupport *support, CWTLS_SessionCache *cache);
int CWTLS_Support_setCustomSessionCache(CWTLS_ServerSupport *support,
                                        const CWTLS_SessionCacheCallbacks *callbacks,
                                        void *context);
int CWTLS_SessionCache_setCapacity(CWTLS_SessionCache *cache, std::uint32_t capacity);
int CWTLS_SessionCache_setTimeout(CWTLS_SessionCache *cache, std::uint32_t seconds);
CWTLS_TmpKeyStore *CWTLS_TmpKeyStore_new();
int CWTLS_Support_setTmpKeyStore(CWTLS_ServerSupport *support, CWTLS_TmpKeyStore *store);
int CWTLS_Support_setKeyRefresh(CWTLS_ServerSupport *support, std::uint8_t key_refresh);
int CWTLS_Support_setDuplicateRecordsListLength(CWTLS_ServerSupport *support,
                                                std::uint32_t length);
CWTLS_Manager *CWTLS_ServerManager_new(CWTLS_ServerSupport *support,
                                       const CWTLS_TransportCallbacks *transport,
                                       const CWTLS_EventCallbacks *events, void *context);
int CWTLS_Manager_setSessionTimeout(CWTLS_Manager *manager, std::uint32_t seconds);
int CWTLS_Manager_T_unitDataInd(CWTLS_Manager *manager, const CWTLS_ConnectionAddress *address,
                                const CWTLS_Block *datagram);
int CWTLS_Manager_SEC_unitDataReq(CWTLS_Manager *manager, const CWTLS_ConnectionAddress *address,
                                  const CWTLS_Block *data);
int CWTLS_Manager_purge(CWTLS_Manager *manager);
int CWTLS_Manager_getAddress(CWTLS_Manager *manager, CWTLS_ConnectionId id,
                             CWTLS_ConnectionAddress *out);

// Caps on handshakes under way (a ClientHello answered, no Finished yet):
// per remote IPv4 address and in total; when a new one would pass a cap the
// oldest under way (of that address, then of all) is dropped. Defaults 32
// and 4096; a handshake also ends unfinished after 60 s (or the session
// timeout when shorter) at the next purge.
int CWTLS_Manager_setHandshakeLimits(CWTLS_Manager *manager, std::uint32_t per_source,
                                     std::uint32_t total);
// Caps on established connections: per remote IPv4 address and in total;
// when a connection that completes its handshake would pass a cap, the
// established connection idle longest (of that address, then of all) is
// dropped (its session stays resumable). Defaults 128 and 8192.
int CWTLS_Manager_setConnectionLimits(CWTLS_Manager *manager, std::uint32_t per_source,
                                      std::uint32_t total);
// Sending to an address from which no handshake completed within the
// session timeout is limited: besides an allowance of 4,096 bytes (room for
// a first flight) that refills evenly over 10 s, at most 3 bytes for each
// byte received from that address; a datagram beyond that is not sent.
// Addresses share 1,310,720 budgets by a keyed hash: those that share one
// share its allowance (each gets less, never more), while what an address
// earned by sending is spent by that address alone.

// A line of text for the caller's debug log, called with no lock held on
// the thread of the call that caused it, at most once a minute: datagrams
// were refused for want of credit. nullptr (the default): none.
int CWTLS_Manager_setNoticeCallback(CWTLS_Manager *manager, void (*notice)(const char *text));

// The number of connections and of handshakes under way.
int CWTLS_Manager_getCounts(CWTLS_Manager *manager, std::uint32_t *connections,
                            std::uint32_t *half_open);
// Frees a manager and everything it holds (no call may be running on it).
void CWTLS_Manager_free(CWTLS_Manager *manager);
// Frees a support object with the pouch, cache and key store set on it.
void CWTLS_ServerSupport_free(CWTLS_ServerSupport *support);
void CWTLS_PrivateKey_free(CWTLS_PrivateKey *key);
void CWTLS_Certificate_free(CWTLS_Certificate *cert);
void CWTLS_Identity_free(CWTLS_Identity *identity);

// ---- Sessions: what a caller's session store keeps and rebuilds ----
// The session id, the 20-byte master secret, two one-byte parameters
// (sequence number mode, key refresh exponent), compression, bulk cipher,
// MAC, key exchange suite with its parameter index, the certificates (each
// in its encoded form). Getters return CWTLS_OK or a negative code; blocks
// they return belong to the caller.
CWTLS_Session *CWTLS_Session_new(const CWTLS_Block *id, const CWTLS_Block *master_secret,
                                 std::uint8_t parameter1, std::uint8_t parameter2,
                                 std::uint8_t compression, std::uint8_t bulk_cipher,
                                 std::uint8_t mac, std::uint8_t key_exchange,
                                 std::uint8_t key_exchange_parameter_index,
                                 const CWTLS_Block *const *certificates,
                                 std::uint32_t certificate_count);
void CWTLS_Session_free(CWTLS_Session *session);
int CWTLS_Session_getId(const CWTLS_Session *session, CWTLS_Block **out);
int CWTLS_Session_getMasterSecret(const CWTLS_Session *session, CWTLS_Block **out);
int CWTLS_Session_getParameters(const CWTLS_Session *session, std::uint8_t *parameter1,
                                std::uint8_t *parameter2);
int CWTLS_Session_getCipherSpec(const CWTLS_Session *session, std::uint8_t *bulk_cipher,
                                std::uint8_t *mac);
int CWTLS_Session_getCompression(const CWTLS_Session *session, std::uint8_t *compression);
int CWTLS_Session_getKeyExchange(const CWTLS_Session *session, std::uint8_t *suite,
                                 std::uint8_t *parameter_index);
// The number of certificates (0 or more), or a negative code.
int CWTLS_Session_getCertificateCount(const CWTLS_Session *session);
int CWTLS_Session_getCertificate(const CWTLS_Session *session, std::uint32_t index,
                                 CWTLS_Block **out);
// A certificate's encoded form (its X.509 DER) and back.
int CWTLS_Certificate_encode(const CWTLS_Certificate *cert, CWTLS_Block **out);
int CWTLS_Certificate_decode(CWTLS_Certificate **out, const CWTLS_Block *encoded);

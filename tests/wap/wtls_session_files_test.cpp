// WTLS sessions kept in files: the exact file image and every way an image
// can be malformed, the WTLSDATA folder and file modes, the cache callbacks
// (store, load, new ids), the debug description and the daily clean-up.
#include "gateway/wap/wtls_session_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/core/core_test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Deleter that lets std::unique_ptr release a CWTLS_Block through CWTLS_Block_free.
struct BlockFree {
  void operator()(CWTLS_Block* b) const { CWTLS_Block_free(b); }
};
// Deleter that lets std::unique_ptr release a CWTLS_Session through CWTLS_Session_free.
struct SessionFree {
  void operator()(CWTLS_Session* s) const { CWTLS_Session_free(s); }
};
using Block = std::unique_ptr<CWTLS_Block, BlockFree>;
using Session = std::unique_ptr<CWTLS_Session, SessionFree>;

// The size is narrowed to uint32_t, so the test images must stay far below 4 GiB.
Block MakeBlock(const Bytes& bytes) {
  return Block(CWTLS_Block_new(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

// The DER of a self-signed certificate of a fresh RSA key (made once).
const Bytes& CertificateDer() {
  // The static lambda runs once per test process, so every session and every hand-written image
  // uses the same certificate bytes and its length is fixed for the whole run.
  static const Bytes der = [] {
    EVP_PKEY* pkey = EVP_RSA_gen(1024);
    X509* x = X509_new();
    // Version value 2 is an X.509 v3 certificate; it is valid for one day from now.
    X509_set_version(x, 2);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L);
    X509_set_pubkey(x, pkey);
    // Issuer is set to the subject, which is self-signed; the subject name is left empty.
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_sign(x, pkey, EVP_sha256());
    unsigned char* out = nullptr;
    const int len = i2d_X509(x, &out);
    // If i2d_X509 fails it returns a negative length, so the clamp yields an empty vector instead
    // of a range running backwards.
    Bytes bytes(out, out + (len > 0 ? len : 0));
    OPENSSL_free(out);
    X509_free(x);
    EVP_PKEY_free(pkey);
    return bytes;
  }();
  return der;
}

// Two-byte id, so its file name is "01ab.DAT" and its image begins with length 0x0002.
const Bytes kId = {0x01, 0xAB};
Bytes Secret() {
  Bytes s(20);
  // The secret is 0xC0 through 0xD3; the debug log test searches for these bytes to prove the
  // secret is never printed.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0xC0 + i);
  return s;
}

// The certificate list repeats one block pointer certificates times, so any count from 0 up to 17
// can be built from a single DER.
Session MakeSession(const Bytes& id, size_t certificates, uint8_t kx = CWTLS_RSA) {
  Block id_block = MakeBlock(id), secret = MakeBlock(Secret()), cert = MakeBlock(CertificateDer());
  std::vector<const CWTLS_Block*> list(certificates, cert.get());
  // The arguments 1, 5, 0 become parameter 1, parameter 2 and compression in the image, and 2
  // becomes the key exchange index.
  return Session(CWTLS_Session_new(id_block.get(), secret.get(), 1, 5, 0, CWTLS_RC5_CBC, CWTLS_SHA,
                                   kx, 2, list.data(), static_cast<uint32_t>(certificates)));
}

// Returns an empty vector when serializing fails, so a failure never compares equal to a real
// image.
Bytes Serialize(const CWTLS_Session* session) {
  CWTLS_Block* image = nullptr;
  if (WTLSSerializeSession(session, &image) != 0) return {};
  Bytes out = image->bytes;
  CWTLS_Block_free(image);
  return out;
}

// The image of MakeSession(kId, 1) written by hand.
Bytes ExpectedImage() {
  // Version 1, id length 0x0002, the id 0x01 0xAB, then the secret length 0x0014 (20).
  Bytes image = {0x01, 0x00, 0x02, 0x01, 0xAB, 0x00, 0x14};
  const Bytes secret = Secret();
  image.insert(image.end(), secret.begin(), secret.end());
  const Bytes& cert = CertificateDer();
  // Parameter 1, parameter 2, compression, bulk cipher, MAC, key exchange, index, certificate
  // count 1, then the certificate's length as a big-endian word.
  const Bytes fields = {1, 5, 0, CWTLS_RC5_CBC, CWTLS_SHA, CWTLS_RSA, 2, 1,
                        static_cast<uint8_t>(cert.size() >> 8), static_cast<uint8_t>(cert.size())};
  image.insert(image.end(), fields.begin(), fields.end());
  image.insert(image.end(), cert.begin(), cert.end());
  return image;
}

// Besides the return value, it checks that success and a non-null session always go together, so a
// refusal can never leak a session.
bool Deserializes(const Bytes& image) {
  Block block = MakeBlock(image);
  CWTLS_Session* session = nullptr;
  const int rc = WTLSDeserializeSession(&session, block.get());
  EXPECT_EQ(rc == 0, session != nullptr);
  CWTLS_Session_free(session);
  return rc == 0;
}

TEST(WTLSSessionImageTest, ImageIsExactAndReadsBackToTheSameSession) {
  Session session = MakeSession(kId, 1);
  ASSERT_TRUE(session);
  const Bytes image = Serialize(session.get());
  EXPECT_EQ(image, ExpectedImage());
  // 13 fixed bytes (version, two length words, eight one-byte fields), plus the 2-byte id, 20-byte
  // secret, 2-byte certificate length and the DER.
  EXPECT_EQ(image.size(), 13 + 2 + 20 + 2 + CertificateDer().size());

  Block block = MakeBlock(image);
  CWTLS_Session* raw = nullptr;
  ASSERT_EQ(WTLSDeserializeSession(&raw, block.get()), 0);
  Session back(raw);
  // Writing the read-back session again must give the same bytes, which checks every field in one
  // comparison.
  EXPECT_EQ(Serialize(back.get()), image);
  uint8_t p1 = 0, p2 = 0, kx = 0, index = 0;
  CWTLS_Session_getParameters(back.get(), &p1, &p2);
  CWTLS_Session_getKeyExchange(back.get(), &kx, &index);
  EXPECT_EQ((Bytes{p1, p2, kx, index}), (Bytes{1, 5, CWTLS_RSA, 2}));

  // Without certificates (anonymous key exchange) as well.
  Session anonymous = MakeSession({1, 2, 3, 4, 5, 6, 7, 8}, 0, CWTLS_DH_ANON);
  const Bytes short_image = Serialize(anonymous.get());
  // With no certificate the image has no certificate length word: 13 + 8 id bytes + 20 secret
  // bytes = 41.
  EXPECT_EQ(short_image.size(), 13u + 8 + 20);
  EXPECT_TRUE(Deserializes(short_image));
}

TEST(WTLSSessionImageTest, EveryMalformedImageIsRefused) {
  const Bytes good = ExpectedImage();
  ASSERT_TRUE(Deserializes(good));
  // Every shorter image (each length field then points past the end).
  for (size_t n = 0; n < good.size(); ++n) {
    // Cutting at every length from 0 to size - 1 covers a cut inside each field and inside each
    // length word.
    EXPECT_FALSE(Deserializes(Bytes(good.begin(), good.begin() + n))) << n;
  }
  // 7 bytes of version, id length, id and secret length, then the 20 secret bytes; the later cases
  // count from here.
  const size_t fields = 7 + 20;  // offset of parameter 1
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  // Each case overwrites one byte of the good image; offset 1 is the id length's high byte, 5 and
  // 6 are the secret length, fields + 9 is the certificate length's low byte and fields + 10 its
  // first DER byte.
  const Case cases[] = {
      {"version 2", 0, 2},          {"version 0", 0, 0},
      {"id longer than the image", 1, 0xFF},
      {"secret of 19 bytes", 6, 19}, {"secret longer than the image", 5, 0x10},
      {"compression 1", fields + 2, 1},
      {"bulk cipher 0", fields + 3, 0}, {"bulk cipher 7", fields + 3, 7},
      {"MAC 0", fields + 4, 0},     {"MAC 4", fields + 4, 4}, {"MAC 8", fields + 4, 8},
      {"key exchange 1", fields + 5, 1}, {"key exchange 11", fields + 5, 11},
      {"no certificate but its bytes", fields + 7, 0},
      {"17 certificates", fields + 7, 17},
      {"certificate length short by one", fields + 9, static_cast<uint8_t>(CertificateDer().size() - 1)},
      {"certificate not DER", fields + 10, 0x00},
  };
  for (const Case& c : cases) {
    Bytes bad = good;
    bad[c.at] = c.value;
    EXPECT_FALSE(Deserializes(bad)) << c.what;
  }
  // A trailing byte is refused as well, so the image must end exactly where its last field ends.
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(Deserializes(longer));
  // Null arguments give -1.
  EXPECT_EQ(WTLSDeserializeSession(nullptr, nullptr), -1);
}

TEST(WTLSSessionImageTest, SeventeenCertificatesAreNotWritten) {
  Session many = MakeSession(kId, 17);
  ASSERT_TRUE(many);
  CWTLS_Block* image = nullptr;
  // Seventeen certificates are refused with -1 and the out pointer stays null; sixteen is the
  // largest count that is written and read back.
  EXPECT_EQ(WTLSSerializeSession(many.get(), &image), -1);
  EXPECT_EQ(image, nullptr);
  Session sixteen = MakeSession(kId, 16);
  EXPECT_TRUE(Deserializes(Serialize(sixteen.get())));
  EXPECT_EQ(WTLSSerializeSession(nullptr, &image), -1);
}

TEST(WTLSSessionImageTest, HelpersStayInsideTheImage) {
  uint8_t buf[3] = {};
  size_t pos = 0;
  // A word is written big-endian and advances pos by 2; once only one byte is left the second word
  // fails, and the byte still fits in it.
  EXPECT_TRUE(WTLSPutWord(buf, 3, &pos, 0x1234));
  EXPECT_FALSE(WTLSPutWord(buf, 3, &pos, 0x5678));
  EXPECT_TRUE(WTLSPutByte(buf, 3, &pos, 0x9A));
  EXPECT_FALSE(WTLSPutByte(buf, 3, &pos, 0));
  EXPECT_EQ((Bytes(buf, buf + 3)), (Bytes{0x12, 0x34, 0x9A}));
  pos = 1;
  uint16_t word = 0;
  uint8_t byte = 0;
  // Reading from pos 1 gives 0x34 then 0x9A, leaving pos at 3, so both further reads fail.
  EXPECT_TRUE(WTLSGetWord(buf, 3, &pos, &word));
  EXPECT_EQ(word, 0x349A);
  EXPECT_FALSE(WTLSGetByte(buf, 3, &pos, &byte));
  EXPECT_FALSE(WTLSGetWord(buf, 3, &pos, &word));

  Block id = MakeBlock({0x01, 0xAB, 0xCD});
  char hex[8];
  // Lower-case hex of each byte; with a smaller buffer only whole bytes that fit beside the
  // terminator are written: 5 gives two bytes, 4 gives one, 1 gives the empty string.
  WTLSHexId(id.get(), hex, sizeof hex);
  EXPECT_STREQ(hex, "01abcd");
  WTLSHexId(id.get(), hex, 5);
  EXPECT_STREQ(hex, "01ab");
  WTLSHexId(id.get(), hex, 4);
  EXPECT_STREQ(hex, "01");
  WTLSHexId(id.get(), hex, 1);
  EXPECT_STREQ(hex, "");

  // Each lookup returns its id when it is known and -1 otherwise; compression 0 is the only
  // accepted compression.
  EXPECT_EQ(WTLSCompressionById(0), 0);
  EXPECT_EQ(WTLSCompressionById(1), -1);
  EXPECT_EQ(WTLSBulkCipherById(CWTLS_3DES_CBC_EDE), CWTLS_3DES_CBC_EDE);
  EXPECT_EQ(WTLSMacById(CWTLS_MD5_40), CWTLS_MD5_40);
  EXPECT_EQ(WTLSKeyExchangeById(CWTLS_RSA_768), CWTLS_RSA_768);
  EXPECT_EQ(WTLSKeyExchangeById(0), -1);
}

class WTLSSessionFilesTest : public CoreEnvTest {
 protected:
  void SetUp() override {
    CoreEnvTest::SetUp();
    GatewaySettings s;
    // Debug 1 makes the code write WAPDEBUG.LOG, which several tests search.
    s.Debug = 1;
    PublishSettings(s);
    cache_ = WTLSGetCacheCallbacks();
    // A lifetime of kWTLSSessionFileDays days keeps files from timing out in tests that set old
    // file times for other reasons.
    WTLSSetSessionFileLifetime(kWTLSSessionFileDays * 86400);
  }
  void TearDown() override {
    WTLSSetSessionFileLifetime(30 * 60);
    CoreEnvTest::TearDown();
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    // Only permission bits are kept; 0 means the path could not be stat'ed.
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static time_t MTime(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
  }
  static void SetMTime(const std::string& path, time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  Session Load(const Bytes& id) {
    Block block = MakeBlock(id);
    // A null session from the load callback is a miss, and the empty unique_ptr tests false.
    return Session(cache_->load(nullptr, block.get()));
  }
  void Store(const Bytes& id, const CWTLS_Session* session) {
    Block block = MakeBlock(id);
    EXPECT_EQ(cache_->store(nullptr, block.get(), session), 0);
  }

  const CWTLS_SessionCacheCallbacks* cache_ = nullptr;
};

TEST_F(WTLSSessionFilesTest, StoredSessionIsAPrivateFileThatLoadsBack) {
  Session session = MakeSession(kId, 1);
  Store(kId, session.get());
  // The file name is the id in hex with ".DAT" under WTLSDATA.
  const std::string file = Path("WTLSDATA/01ab.DAT");
  EXPECT_EQ(Mode(Path("WTLSDATA")), 0700u);
  EXPECT_EQ(Mode(file), 0600u);
  const Bytes expected = ExpectedImage();
  EXPECT_EQ(Read("WTLSDATA/01ab.DAT"), std::string(expected.begin(), expected.end()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("WTLSDATA")),
                          std::filesystem::directory_iterator()),
            1);  // no temporary file left

  // A load renews the file's time, so that a session in use is kept.
  SetMTime(file, time(nullptr) - 10 * 86400);
  Session loaded = Load(kId);
  ASSERT_TRUE(loaded);
  // The load set the modification time to now; 60 seconds of slack allows for a slow run.
  EXPECT_GE(MTime(file), time(nullptr) - 60);
  EXPECT_EQ(Serialize(loaded.get()), ExpectedImage());

  const std::string log = Read("WAPDEBUG.LOG");
  EXPECT_NE(log.find("WTLS Cipher Strength:  128 bits, RC5_CBC SHA"), std::string::npos) << log;
  EXPECT_NE(log.find("WTLS Key Exchange: RSA\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("WTLS:  found a cached handle"), std::string::npos) << log;
  // The secret must not appear in the log as lower-case, upper-case or spaced hex.
  for (const char* secret_hex : {"c0c1c2c3", "C0C1C2C3", "C0 C1 C2 C3"}) {
    EXPECT_EQ(log.find(secret_hex), std::string::npos) << log;
  }

  // Stored again: replaced whole.
  Session other = MakeSession(kId, 0, CWTLS_DH_ANON_512);
  Store(kId, other.get());
  // The new session has no certificate, so the file shrinks to 35 bytes, showing the old content
  // was not kept.
  EXPECT_EQ(Read("WTLSDATA/01ab.DAT").size(), 13u + 2 + 20);
  EXPECT_NE(Read("WAPDEBUG.LOG").find("WTLS Key Exchange: DH_ANON_512"), std::string::npos);
}

TEST_F(WTLSSessionFilesTest, LooseFolderIsTightenedAndBadFilesAreMisses) {
  // A folder made with loose rights before the first store is tightened to 0700 by that store.
  ASSERT_EQ(::mkdir(Path("WTLSDATA").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(Path("WTLSDATA").c_str(), 0755), 0);
  Session session = MakeSession(kId, 1);
  Store(kId, session.get());
  EXPECT_EQ(Mode(Path("WTLSDATA")), 0700u);

  EXPECT_FALSE(Load({0x01, 0xAC}));  // no file
  const Bytes good = ExpectedImage();
  Bytes version2 = good;
  version2[0] = 2;
  Bytes longer = good;
  longer.push_back(0);
  // A wrong version, a trailing byte, an empty file and a file one byte short are each read as a
  // miss.
  for (const Bytes& bad : {version2, longer, Bytes{}, Bytes(good.begin(), good.end() - 1)}) {
    Write("WTLSDATA/01ab.DAT", std::string(bad.begin(), bad.end()));
    EXPECT_FALSE(Load(kId)) << bad.size();
  }
  // A folder where the file would be is no session either.
  ASSERT_EQ(::mkdir(Path("WTLSDATA/0102.DAT").c_str(), 0700), 0);
  EXPECT_FALSE(Load({0x01, 0x02}));
}

TEST_F(WTLSSessionFilesTest, OverlongAndEmptyIdsAreNeitherStoredNorLookedUp) {
  Session session = MakeSession(kId, 0);
  // 100-byte ids are the longest stored; 101 bytes and empty ids are dropped before any folder is
  // made.
  const Bytes longest(100, 0x5A), too_long(101, 0x5A);
  Store(too_long, session.get());
  Store({}, session.get());
  EXPECT_FALSE(Exists("WTLSDATA"));
  Store(longest, session.get());
  std::string name;
  for (int i = 0; i < 100; ++i) name += "5a";
  EXPECT_TRUE(Exists("WTLSDATA/" + name + ".DAT"));
  EXPECT_TRUE(Load(longest));
  // Even when a file of that name is there.
  std::filesystem::copy_file(Path("WTLSDATA/" + name + ".DAT"), Path("WTLSDATA/" + name + "5a.DAT"));
  EXPECT_FALSE(Load(too_long));
}

TEST_F(WTLSSessionFilesTest, NewIdsAreEightRandomBytes) {
  CWTLS_Block a, b;
  ASSERT_EQ(cache_->newId(nullptr, &a), 0);
  ASSERT_EQ(cache_->newId(nullptr, &b), 0);
  EXPECT_EQ(a.length(), 8u);
  EXPECT_EQ(b.length(), 8u);
  // Two ids are compared to catch a generator that returns fixed bytes; a null out block gives -1.
  EXPECT_NE(a.bytes, b.bytes);
  EXPECT_EQ(cache_->newId(nullptr, nullptr), -1);
  // The other entries of the table.
  int x = 0;
  // entry2 gives null, passThrough gives back its argument and noOp must simply return.
  EXPECT_EQ(cache_->entry2(&x), nullptr);
  EXPECT_EQ(cache_->passThrough(&x), &x);
  cache_->noOp(&x);
}

TEST_F(WTLSSessionFilesTest, CleanUpRemovesFilesUnusedForFifteenDays) {
  Session session = MakeSession(kId, 0);
  Store({0x01}, session.get());
  Store({0x02}, session.get());
  SetMTime(Path("WTLSDATA/01.DAT"), time(nullptr) - 17 * 86400);
  SetMTime(Path("WTLSDATA/02.DAT"), time(nullptr) - 3 * 86400);
  // 17 days is past the limit and 3 days is within it, so only 01.DAT goes.
  WTLSRemoveOldSessionFiles(kWTLSSessionFileDays);
  EXPECT_FALSE(Exists("WTLSDATA/01.DAT"));
  EXPECT_TRUE(Exists("WTLSDATA/02.DAT"));
  SetMTime(Path("WTLSDATA/02.DAT"), time(nullptr) - 17 * 86400);
  WTLSRemoveOldSessionFiles(kWTLSSessionFileDays);
  // Removing the last file removes the folder too.
  EXPECT_FALSE(Exists("WTLSDATA"));
  // The next store makes the folder again.
  Store({0x03}, session.get());
  EXPECT_EQ(Mode(Path("WTLSDATA")), 0700u);
  EXPECT_TRUE(Load({0x03}));
}

TEST_F(WTLSSessionFilesTest, SessionUnusedForTheSessionTimeoutIsAMissAndGoes) {
  // A 60-second lifetime: 125 seconds unused is a miss that deletes the file, 50 seconds is a hit.
  WTLSSetSessionFileLifetime(60);
  Session session = MakeSession(kId, 1);
  Store({0x01}, session.get());
  Store({0x02}, session.get());
  SetMTime(Path("WTLSDATA/01.DAT"), time(nullptr) - 125);
  SetMTime(Path("WTLSDATA/02.DAT"), time(nullptr) - 50);
  EXPECT_FALSE(Load({0x01}));
  EXPECT_FALSE(Exists("WTLSDATA/01.DAT"));
  // A resumption renews the time: the session lives on while it is used.
  EXPECT_TRUE(Load({0x02}));
  Store({0x03}, session.get());
  // 61 seconds is just past the lifetime, so the sweep removes 03.DAT while 02.DAT, renewed by its
  // load, stays.
  SetMTime(Path("WTLSDATA/03.DAT"), time(nullptr) - 61);
  WTLSSweepSessionFiles();
  EXPECT_FALSE(Exists("WTLSDATA/03.DAT"));
  EXPECT_TRUE(Exists("WTLSDATA/02.DAT"));
}

TEST_F(WTLSSessionFilesTest, SweepKeepsTheMostRecentlyUsedFilesUpToTheCap) {
  Session session = MakeSession(kId, 0);
  Store({0x01}, session.get());
  const std::string image = Read("WTLSDATA/01.DAT");
  const time_t now = time(nullptr);
  const size_t extra = 25;
  for (size_t i = 0; i < kWTLSMaxSessionFiles + extra; ++i) {
    char name[32];
    // Names are eight hex digits of i, so 0x18 is the 25th file and 0x19 the 26th.
    snprintf(name, sizeof name, "WTLSDATA/%08zx.DAT", i);
    const std::string path = Path(name);
    {
      std::ofstream(path, std::ios::binary) << image;
    }
    // Times grow with i, so the lowest-numbered files are the oldest.
    SetMTime(path, now - 20000 + static_cast<time_t>(i));  // the low numbers are the oldest
  }
  ::unlink(Path("WTLSDATA/01.DAT").c_str());
  WTLSSweepSessionFiles();
  EXPECT_EQ(static_cast<size_t>(std::distance(std::filesystem::directory_iterator(Path("WTLSDATA")),
                                              std::filesystem::directory_iterator())),
            kWTLSMaxSessionFiles);
  EXPECT_FALSE(Exists("WTLSDATA/00000000.DAT"));
  // The 25 oldest, 00000000 through 00000018, are gone and the newest kWTLSMaxSessionFiles remain.
  EXPECT_FALSE(Exists("WTLSDATA/00000018.DAT"));  // the 25th oldest
  EXPECT_TRUE(Exists("WTLSDATA/00000019.DAT"));
}

}  // namespace

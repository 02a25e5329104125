// The WTLS server identity: the pass phrase of the operator's key from
// WTLS.INI (letter pairs and XOR, written by the wtls_signature tool), and
// the choice between the operator's pair and the demonstration pair with the
// key exchange suites offered for each. Key pairs are made by
// tools/make_demo_wtls_identity.sh, as at install time.
#include "gateway/wap/wtls_identity.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>

#include "cwtls/cwtls.h"
#include "cwtls/server_objects.h"
#include "tests/core/core_test_env.h"

namespace {

std::string Decode(std::string_view host, std::string_view signature) {
  std::string out;
  WTLSDecodeSignature(host, signature, out);
  return out;
}

TEST(WTLSSignatureTest, LetterPairsXorAndTheirEdges) {
  // "A" is 1 in the first alphabet, "q" 1 and "s" 2 in the second.
  std::vector<uint8_t> bytes;
  WTLSDecodeLetterPairs("AqAsV", 5, bytes);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x11, 0x12, 0x20, 0x00}));
  WTLSDecodeLetterPairs("?qA?", 4, bytes);  // outsiders give zero bits
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x01, 0x10, 0x00}));
  WTLSDecodeLetterPairs("", 0, bytes);
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00}));

  uint8_t text[] = {1, 2, 3, 4, 5};
  WTLSXorText(text, 4, "ab", 1);  // key index 1, 0, 1, 0; the fifth byte untouched
  EXPECT_EQ(std::vector<uint8_t>(text, text + 5),
            (std::vector<uint8_t>{1 ^ 'b', 2 ^ 'a', 3 ^ 'b', 4 ^ 'a', 5}));
  WTLSXorText(text, 5, "", 0);
  EXPECT_EQ(text[4], 5);

  struct Case {
    const char* host;
    const char* signature;
    std::string pass;
  };
  const std::string letters(kWTLSSignatureHighLetters.substr(4, 1));  // high value 4
  const Case cases[] = {
      {"", "AqAs", "\x11\x12"},
      {"", "Rb", "\x3c"},
      // Odd length: the last letter's byte is not XORed.
      {"\x01", "AqV", std::string("\x10\x20")},
      // A zero byte ends the pass phrase.
      {"", "AqKpAs", "\x11"},
      {"\x11", "Aq", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.host, c.signature), c.pass) << c.signature;
}

TEST(WTLSSignatureTest, EncodingIsTheInverseOfDecoding) {
  for (const char* host : {"", "h", "wap.operator.example", "a much longer host name than it"}) {
    for (const char* pass : {"Ketrud", "x", "BLANKS+SIGNS!", "\x7f\x80\xff"}) {
      const std::string signature = WTLSEncodeSignature(host, pass);
      ASSERT_FALSE(signature.empty()) << host << " " << pass;
      EXPECT_EQ(Decode(host, signature), pass) << host << " " << pass;
    }
  }
  EXPECT_EQ(WTLSEncodeSignature("abc", "xbz"), "");  // 'b' XOR 'b' would end it
}

// Runs command with input on its standard input -> its exit status.
int RunWithInput(const std::string& command, const std::string& input) {
  FILE* pipe = popen(command.c_str(), "w");
  if (pipe == nullptr) return -1;
  fwrite(input.data(), 1, input.size(), pipe);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WTLSIdentityTest : public CoreEnvTest {
 protected:
  // Key pairs made once: the demonstration pair with the default pass
  // phrase, the operator's pair with kOperatorPass, and a second operator
  // pair whose certificate belongs to another key.
  static constexpr const char* kOperatorPass = "0perator pass";
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kavrix-wtls-pairs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    pairs_ = tmpl;
    const std::string script = std::string(KAVRIX_TESTS_DIR) + "/../tools/make_demo_wtls_identity.sh";
    const std::string env = "KAVRIX_WTLS_KEY_BITS=1024 ";
    ASSERT_EQ(std::system((env + script + " " + pairs_).c_str()), 0);
    ASSERT_EQ(std::system((env + "KAVRIX_WTLS_PASS_PHRASE='" + kOperatorPass + "' " + script + " " +
                           pairs_ + " wapcert").c_str()),
              0);
    ASSERT_EQ(std::system((env + script + " " + pairs_ + " other").c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(pairs_); }

  void SetUp() override {
    CoreEnvTest::SetUp();
    GatewaySettings s;
    s.Debug = 1;
    PublishSettings(s);
    support_ = CWTLS_ServerSupport_new();
    ASSERT_NE(support_, nullptr);
  }
  void TearDown() override {
    CWTLS_ServerSupport_free(support_);
    CoreEnvTest::TearDown();
  }

  void Install(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(pairs_ + "/" + from, Path(to));
  }
  void InstallOperatorPair() {
    Install("wapcert.key", "wapcert.key");
    Install("wapcert.crt", "wapcert.crt");
    ASSERT_EQ(RunWithInput(std::string(KAVRIX_WTLS_SIGNATURE_TOOL) + " wap.example.net " +
                               Path("WTLS.INI"),
                           std::string(kOperatorPass) + "\n"),
              0);
  }
  void InstallDemoPair() {
    Install("kavrix.key", "kavrix.key");
    Install("kavrix.crt", "kavrix.crt");
  }

  // Loads the identity -> whether there is one; suites_ gets what is offered.
  bool Load() {
    CWTLS_Identity* identity = WTLSLoadIdentity(support_);
    suites_ = support_->key_exchange_suites;
    CWTLS_Identity_free(identity);
    return identity != nullptr;
  }
  static std::vector<uint8_t> List(const uint8_t* list) {
    std::vector<uint8_t> out;
    while (*list != 0) out.push_back(*list++);
    return out;
  }
  static std::string ErrorLine(const char* call, int code) {
    return std::string(call) + "(): Error " + std::to_string(code) + " (" + CWTLS_ErrorText(code) + ")";
  }
  bool Logged(const std::string& line) const {
    return Read("WAPDEBUG.LOG").find(line) != std::string::npos;
  }

  static inline std::string pairs_;
  CWTLS_ServerSupport* support_ = nullptr;
  std::vector<uint8_t> suites_;
};

TEST_F(WTLSIdentityTest, SignatureToolWritesWhatThePassPhraseIsDerivedFrom) {
  const std::string tool = KAVRIX_WTLS_SIGNATURE_TOOL;
  ASSERT_EQ(RunWithInput(tool + " wap.example.net " + Path("WTLS.INI"), "My pass 1\r\n"), 0);
  EXPECT_EQ(std::filesystem::status(Path("WTLS.INI")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string pass;
  WTLSGetKeyPassPhrase(pass);
  EXPECT_EQ(pass, "My pass 1");
  // Refused: a character equal to the host name's at its place, no pass
  // phrase, a host name that would not read back.
  EXPECT_EQ(RunWithInput(tool + " abc " + Path("X.INI"), "xbz\n"), 1);
  EXPECT_EQ(RunWithInput(tool + " abc " + Path("X.INI"), "\n"), 1);
  EXPECT_EQ(RunWithInput(tool + " '\"abc\"' " + Path("X.INI"), "pass\n"), 2);
  EXPECT_FALSE(Exists("X.INI"));
  // Without WTLS.INI the pass phrase is empty.
  std::filesystem::remove(Path("WTLS.INI"));
  WTLSGetKeyPassPhrase(pass);
  EXPECT_EQ(pass, "");
}

TEST_F(WTLSIdentityTest, OperatorPairOffersEveryKeyExchange) {
  InstallOperatorPair();
  InstallDemoPair();
  ASSERT_TRUE(Load());
  EXPECT_EQ(suites_, List(WTLSKeyExchangeFull));
  EXPECT_EQ(suites_.front(), CWTLS_RSA);
  EXPECT_FALSE(Logged("Error"));
}

TEST_F(WTLSIdentityTest, UnusableOperatorPairFallsBackToTheDemonstrationPair) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string line;
  };
  const Case cases[] = {
      {"key missing", [this] { std::filesystem::remove(Path("wapcert.key")); },
       ErrorLine("CWTLS_PrivateKey_loadPKCS8", CWTLS_ERR_FILE_READ)},
      {"wrong host name",
       [this] { Write("WTLS.INI", "[Certificate]\nHostName=other\nSignature=" +
                                                          WTLSEncodeSignature("x", kOperatorPass)); },
       ErrorLine("CWTLS_PrivateKey_loadPKCS8", CWTLS_ERR_BAD_KEY)},
      {"certificate unreadable", [this] { Write("wapcert.crt", "junk"); },
       ErrorLine("CWTLS_Certificate_load", CWTLS_ERR_BAD_CERTIFICATE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    InstallOperatorPair();
    InstallDemoPair();
    c.spoil();
    ASSERT_TRUE(Load());
    EXPECT_TRUE(Logged(c.line)) << Read("WAPDEBUG.LOG");
    // The demonstration certificate is not the operator's: anonymous only.
    EXPECT_EQ(suites_, List(WTLSKeyExchangeAnonymous));
  }
}

TEST_F(WTLSIdentityTest, DemonstrationPairFollowsItsSettings) {
  InstallDemoPair();
  ASSERT_TRUE(Load());
  EXPECT_EQ(suites_, List(WTLSKeyExchangeAnonymous));
  EXPECT_EQ(suites_.front(), CWTLS_DH_ANON);

  Write("TOLVA.INI", "[TOLVA]\nWTLSUseTrialCert=Yes\n");
  ASSERT_TRUE(Load());
  EXPECT_EQ(suites_, List(WTLSKeyExchangeFull));

  // The demonstration key is read with the configured pass phrase.
  Write("TOLVA.INI", "[TOLVA]\nWTLSTrialKeyPassPhrase=not it\n");
  EXPECT_FALSE(Load());
  EXPECT_TRUE(Logged(ErrorLine("CWTLS_PrivateKey_loadPKCS8", CWTLS_ERR_BAD_KEY)));
}

TEST_F(WTLSIdentityTest, NoUsablePairGivesNoIdentity) {
  EXPECT_FALSE(Load());
  EXPECT_TRUE(Logged(ErrorLine("CWTLS_PrivateKey_loadPKCS8", CWTLS_ERR_FILE_READ)));

  // A certificate of another key: the pair is refused when it is made.
  InstallDemoPair();
  std::filesystem::remove(Path("kavrix.crt"));
  Install("other.crt", "kavrix.crt");
  EXPECT_FALSE(Load());
  EXPECT_TRUE(Logged("CWTLS_Identity_new returned error"));
}

}  // namespace

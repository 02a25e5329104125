// Base64: RFC 4648 vectors, round trips of every byte value and length, the
// lenient decoder's handling of invalid characters, and the output bounds
// (every call writes into a buffer of the stated size followed by guard bytes).
#include "gateway/core/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kGuard = '\xA5';
constexpr size_t kGuardBytes = 16;

// An output buffer of size bytes followed by guard bytes, all set to kGuard.
class Output {
 public:
  explicit Output(size_t size) : size_(size), bytes_(size + kGuardBytes, kGuard) {}
  char* data() { return bytes_.data(); }
  size_t size() const { return size_; }
  char at(size_t i) const { return bytes_[i]; }
  std::string text(size_t n) const { return std::string(bytes_.data(), n); }
  bool GuardIntact() const {
    return std::all_of(bytes_.begin() + size_, bytes_.end(), [](char c) { return c == kGuard; });
  }

 private:
  size_t size_;
  std::vector<char> bytes_;
};

struct EncodeCase {
  std::string bytes;
  std::string text;
};

TEST(Base64Test, EncodesKnownVectorsAndDecodesThemBack) {
  const EncodeCase cases[] = {
      // RFC 4648, section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      // HTTP Basic credentials (RFC 7617).
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
      // The two last letters of the alphabet, from bytes above 127.
      {"\xFB\xFF\xBF", "+/+/"},
      {std::string(4, '\0'), "AAAAAA=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Output out(Base64EncodedSize(c.bytes.size()));
    ASSERT_EQ(Base64Encode(c.bytes.data(), out.data(), c.bytes.size(), out.size()),
              static_cast<ptrdiff_t>(c.text.size()));
    EXPECT_EQ(out.text(c.text.size() + 1), c.text + '\0');
    EXPECT_TRUE(out.GuardIntact());
    EXPECT_EQ(Base64EncodeText(c.bytes), c.text);

    if (c.bytes.find('\0') == std::string::npos) {
      Output viaString(Base64EncodedSize(c.bytes.size()));
      ASSERT_EQ(Base64EncodeString(c.bytes.c_str(), viaString.data(), viaString.size()),
                static_cast<ptrdiff_t>(c.text.size()));
      EXPECT_EQ(viaString.text(c.text.size()), c.text);
    }

    Output decoded(Base64DecodedSize(c.text.size()));
    ASSERT_EQ(Base64Decode(c.text.c_str(), decoded.data(), decoded.size()),
              static_cast<ptrdiff_t>(c.bytes.size()));
    EXPECT_EQ(decoded.text(c.bytes.size() + 1), c.bytes + '\0');
    EXPECT_TRUE(decoded.GuardIntact());
  }
}

// Every length from 0 to 300 with every byte value; the text without its "="
// padding needs exactly Base64DecodedSize of its length, and one byte less fails.
TEST(Base64Test, RoundTripsAndTheDecodedSizeIsExact) {
  for (size_t n = 0; n <= 300; ++n) {
    SCOPED_TRACE(n);
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes += static_cast<char>(i * 167 + n);

    const std::string text = Base64EncodeText(bytes);
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(Base64DecodeText(text), bytes);

    const std::string bare = text.substr(0, text.find('='));
    ASSERT_EQ(Base64DecodedSize(bare.size()), n + 1);
    Output exact(n + 1);
    ASSERT_EQ(Base64Decode(bare.c_str(), exact.data(), exact.size()), static_cast<ptrdiff_t>(n));
    EXPECT_EQ(exact.text(n), bytes);
    EXPECT_TRUE(exact.GuardIntact());

    Output shorter(n);
    EXPECT_EQ(Base64Decode(bare.c_str(), shorter.data(), shorter.size()), -1);
    EXPECT_TRUE(shorter.GuardIntact());
  }
}

struct DecodeCase {
  const char* text;
  std::string bytes;
};

TEST(Base64Test, DecoderIsLenientGroupByGroup) {
  const DecodeCase cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zg==Zm8=", "ffo"},          // padding in the middle
      {"Zg", "f"},                  // unpadded trailing groups
      {"Zm8", "fo"},
      {"Z", ""},                    // a group of one character writes nothing
      {"Zm9vY", "foo"},
      {"====", ""},
      {"Zg=v", "f"},                // "=" ends the group's bytes...
      {"Z=g=Zm9v", "foo"},          // ...and decoding goes on with the next group
      {"Zm9vY\nFy", "foo"},         // line break as second character: no bytes
      {"Zm9vYm\nF", "foob"},        // as third: the first byte stays
      {"Zm9vYmF\n", "fooba"},       // as fourth: two bytes stay
      // The first character is not tested: outside the alphabet it counts as
      // 63, like "/", and the rest of the group still decodes.
      {"Zm9v\nYmF", "foo\xFD\x89\x85"},
      {"/m9v", "\xFE\x6F\x6F"},
      {"*m9v", "\xFE\x6F\x6F"},
      {"=m9v", "\xFE\x6F\x6F"},
      // Bytes above 127 are outside the alphabet.
      {"Zm\xC3\xA9", "f"},
      {"\xC3m9v", "\xFE\x6F\x6F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    Output out(Base64DecodedSize(std::strlen(c.text)));
    ASSERT_EQ(Base64Decode(c.text, out.data(), out.size()), static_cast<ptrdiff_t>(c.bytes.size()));
    EXPECT_EQ(out.text(c.bytes.size() + 1), c.bytes + '\0');
    EXPECT_TRUE(out.GuardIntact());
    EXPECT_EQ(Base64DecodeText(c.text), c.bytes);
  }
}

TEST(Base64Test, OutputSizes) {
  const size_t encoded[][2] = {{0, 1}, {1, 5}, {2, 5}, {3, 5}, {4, 9}, {5, 9}, {6, 9}, {7, 13}};
  for (const auto& [length, size] : encoded) EXPECT_EQ(Base64EncodedSize(length), size) << length;
  // A trailing group of 2 or 3 characters adds 1 or 2 bytes: six characters
  // decode to four bytes and need five.
  const size_t decoded[][2] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 4}, {6, 5}, {7, 6}, {8, 7}};
  for (const auto& [length, size] : decoded) EXPECT_EQ(Base64DecodedSize(length), size) << length;
  // A size that does not fit in size_t is reported as 0, never as a small wrapped value.
  EXPECT_EQ(Base64EncodedSize(static_cast<size_t>(-1)), 0u);
}

TEST(Base64Test, EncoderRefusesAnOutputOneByteShort) {
  for (size_t n = 0; n <= 7; ++n) {
    SCOPED_TRACE(n);
    const std::string bytes(n, 'x');
    Output out(Base64EncodedSize(n) - 1);
    EXPECT_EQ(Base64Encode(bytes.data(), out.data(), n, out.size()), -1);
    if (out.size() > 0) {
      EXPECT_EQ(out.at(0), '\0');
    }
    EXPECT_TRUE(out.GuardIntact());
    EXPECT_EQ(Base64EncodeString(bytes.c_str(), out.data(), out.size()), -1);
    EXPECT_TRUE(out.GuardIntact());
  }
}

TEST(Base64Test, DecoderKeepsTheLeadingBytesThatFit) {
  const char* text = "QUJDREVGRw";  // "ABCDEFG": 7 bytes in 10 characters
  const std::string all = "ABCDEFG";
  for (size_t size = 0; size <= all.size() + 1; ++size) {
    SCOPED_TRACE(size);
    Output out(size);
    const ptrdiff_t n = Base64Decode(text, out.data(), size);
    EXPECT_TRUE(out.GuardIntact());
    if (size == all.size() + 1) {
      EXPECT_EQ(n, static_cast<ptrdiff_t>(all.size()));
    } else {
      EXPECT_EQ(n, -1);
    }
    if (size > 0) {
      const size_t kept = std::min(size - 1, all.size());
      EXPECT_EQ(out.text(kept + 1), all.substr(0, kept) + '\0');
    }
  }
}

TEST(Base64Test, TextEndsAtNulButAViewDecodesEveryCharacter) {
  const char text[] = "Zg\0\0Zm8=";
  Output out(Base64DecodedSize(sizeof text - 1));
  EXPECT_EQ(Base64Decode(text, out.data(), out.size()), 1);
  EXPECT_EQ(out.text(2), std::string("f\0", 2));
  EXPECT_EQ(Base64DecodeText(std::string_view(text, sizeof text - 1)), "ffo");
  // A view ends where its length says, even inside a group.
  EXPECT_EQ(Base64DecodeText(std::string_view("Zm9v", 2)), "f");
  EXPECT_EQ(Base64DecodeText(std::string_view("Zm9v", 3)), "fo");

  EXPECT_EQ(Base64Decode(nullptr, out.data(), out.size()), 0);
  EXPECT_EQ(out.at(0), '\0');
  EXPECT_EQ(Base64EncodeString(nullptr, out.data(), out.size()), 0);
  EXPECT_EQ(out.at(0), '\0');
}

}  // namespace

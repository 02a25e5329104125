// UTF-8 strings: appending, checking, decoding and the ISO-8859-1 form.
#include "gateway/compilers/wmlscript/ws_utf8.h"

#include <gtest/gtest.h>

#include "gateway/compilers/wmlscript/ws_diag.h"
#include "gateway/compilers/wmlscript/ws_mem.h"
#include "tests/compilers/wmlscript/ws_test_util.h"

namespace {

using wstest::Hex;

TEST(WsUtf8, AppendForms) {
  const struct {
    long code;
    const char* bytes;
  } cases[] = {
      {0x41, "41"},          {0xE9, "C3 A9"},          {0x800, "E0 A0 80"},         {0xFFFF, "EF BF BF"},
      {0x10000, "F0 90 80 80"}, {0x200000, "F8 88 80 80 80"}, {0x7FFFFFFF, "FD BF BF BF BF BF"},
  };
  for (const auto& c : cases) {
    ws_utf8_string* s = ws_utf8_new();
    ASSERT_EQ(ws_utf8_append_char(s, c.code), 1);
    EXPECT_EQ(Hex(s->data, s->len), c.bytes);
    EXPECT_EQ(s->num_chars, 1u);
    size_t pos = 0;
    unsigned long back = 0;
    EXPECT_EQ(ws_utf8_next_char(s, &back, &pos), 1);
    EXPECT_EQ(back, static_cast<unsigned long>(c.code));
    EXPECT_EQ(pos, s->len);
    EXPECT_EQ(ws_utf8_next_char(s, &back, &pos), 0);
    ws_utf8_delete(s);
  }
  ws_utf8_string* s = ws_utf8_new();
  EXPECT_THROW(ws_utf8_append_char(s, -1), ws_fatal_exception);
  ws_utf8_delete(s);
}

TEST(WsUtf8, CheckAndAssign) {
  size_t count = 0;
  const unsigned char good[] = {0x61, 0xC0, 0x80, 0xE0, 0xA0, 0x80};  // an overlong form is accepted
  EXPECT_EQ(ws_utf8_check(good, sizeof good, &count), 1);
  EXPECT_EQ(count, 3u);
  const unsigned char cut[] = {0x61, 0xE0, 0xA0};
  const unsigned char follower[] = {0x80};
  const unsigned char bad_follower[] = {0xC3, 0x41};
  const unsigned char ff[] = {0xFF};
  EXPECT_EQ(ws_utf8_check(cut, sizeof cut, nullptr), 0);
  EXPECT_EQ(ws_utf8_check(follower, 1, nullptr), 0);
  EXPECT_EQ(ws_utf8_check(bad_follower, 2, nullptr), 0);
  EXPECT_EQ(ws_utf8_check(ff, 1, nullptr), 0);

  ws_utf8_string* s = ws_utf8_new();
  EXPECT_EQ(ws_utf8_assign(s, good, sizeof good), 1);
  EXPECT_EQ(s->num_chars, 3u);
  EXPECT_EQ(ws_utf8_assign(s, cut, sizeof cut), 0);
  EXPECT_EQ(s->len, sizeof good);  // unchanged
  ws_utf8_delete(s);
  ws_utf8_delete(nullptr);
}

TEST(WsUtf8, Latin1FormReplacesWideCharacters) {
  ws_utf8_string* s = ws_utf8_new();
  ws_utf8_append_char(s, 0xE9);
  ws_utf8_append_char(s, 0x800);
  size_t len = 0;
  unsigned char* latin1 = ws_utf8_to_latin1_cstr(s, 0x3F, &len);
  ASSERT_NE(latin1, nullptr);
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(Hex(latin1, len + 1), "E9 3F 00");
  ws_free(latin1);
  ws_utf8_delete(s);
}

}  // namespace

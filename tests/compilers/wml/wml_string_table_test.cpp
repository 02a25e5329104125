/*
 * Tests WmlStringTable, a byte table of NUL-terminated strings. Add and Insert append each string
 * once within a size limit, which is kWmlStrTableSize by default. Find, FindPrefix, FirstPrefixes
 * and EntryOffset report the offsets of entries. The last test builds random tables over a
 * three-letter alphabet and checks FirstPrefixes and FindPrefix at every position of a text
 * against a linear walk through the entries in insertion order.
 */
#include "gateway/compilers/wml/wml_string_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(WmlStringTable, AddsEachStringOnceWithinItsSize) {
  WmlStringTable table;
  EXPECT_EQ(table.Add("blink"), 1);
  EXPECT_EQ(table.Add("user"), 1);
  EXPECT_EQ(table.Add("blink"), 1);
  EXPECT_EQ(table.Add("Blink"), 1);  // case-sensitive
  EXPECT_EQ(table.Add(""), 0);
  // Entries sit in insertion order, each with its NUL; the duplicate and the empty string add
  // nothing.
  EXPECT_EQ(table.bytes(), std::string("blink\0user\0Blink\0", 17));
  EXPECT_EQ(table.Find("blink"), 0);
  EXPECT_EQ(table.Find("user"), 6);
  // Find matches only whole entries, so a prefix or an extension of an entry gives -1.
  EXPECT_EQ(table.Find("use"), -1);
  EXPECT_EQ(table.Find("users"), -1);
  EXPECT_EQ(table.Find(""), -1);

  WmlStringTable small(10);
  EXPECT_EQ(small.Add("abcd"), 1);   // 5 bytes
  EXPECT_EQ(small.Add("efghij"), 0); // 7 more would make 12
  EXPECT_EQ(small.Add("efgh"), 1);   // exactly 10
  EXPECT_EQ(small.Add("x"), 0);
  EXPECT_EQ(small.bytes().size(), 10u);
  EXPECT_EQ(small.Find("efghij"), -1);
}

// Insert tells what it found in the same walk: present, added, or no room.
TEST(WmlStringTable, InsertTellsPresentAddedOrNoRoom) {
  WmlStringTable table(12);
  EXPECT_EQ(table.Insert("abc"), 1);
  EXPECT_EQ(table.Insert("abc"), 2);
  EXPECT_EQ(table.Insert("ab"), 1);  // a prefix of an entry is an entry of its own
  EXPECT_EQ(table.Insert("ab"), 2);
  EXPECT_EQ(table.Insert("abcdef"), 0);  // 7 more bytes would pass 12
  EXPECT_EQ(table.Find("abcdef"), -1);
  EXPECT_EQ(table.Insert("abc"), 2);  // still found when full
  EXPECT_EQ(table.Insert(""), 0);
  EXPECT_EQ(table.bytes(), std::string("abc\0ab\0", 7));
}

TEST(WmlStringTable, HoldsAtMost8193Bytes) {
  WmlStringTable table;
  size_t added = 0;
  for (int i = 0; i < 2000; ++i) {
    char text[16];
    snprintf(text, sizeof text, "s%05d", i);  // 7 bytes each
    added += table.Add(text);
  }
  // 8193 / 7 rounds down to 1,170 entries (8,190 bytes); the 1,171st would reach 8,197 bytes and
  // is refused.
  EXPECT_EQ(added, 8193u / 7);
  EXPECT_LE(table.bytes().size(), kWmlStrTableSize);
  EXPECT_EQ(table.Add("ab"), 1);  // 3 bytes still fit beside 1,170 x 7
  EXPECT_EQ(table.bytes().size(), 8193u);
}

TEST(WmlStringTable, FirstEntryInTableOrderIsThePrefix) {
  WmlStringTable table;
  table.Add("Welcome home");
  table.Add("We");
  table.Add("Welcome");
  size_t length = 0;
  EXPECT_EQ(table.FindPrefix("Welcome home!", &length), 0);
  EXPECT_EQ(length, 12u);
  // Entries are tried in table order. "Welcome home" fails at the 'b', and "We", at offset 13
  // (after 12 characters and a NUL), fits before "Welcome" is reached.
  EXPECT_EQ(table.FindPrefix("Welcome back", &length), 13);  // "We" is the first that fits
  EXPECT_EQ(length, 2u);
  // When no entry fits, the result is -1 and the length is reset to 0.
  EXPECT_EQ(table.FindPrefix("Wx", &length), -1);
  EXPECT_EQ(length, 0u);
}

// The one-pass search gives, at every position, the entry a walk through the
// table in order would give.
TEST(WmlStringTable, FirstPrefixesMatchAWalkThroughTheTable) {
  std::mt19937 random(7);
  for (int round = 0; round < 400; ++round) {
    WmlStringTable table;
    std::vector<std::string> strings;
    int count = 1 + static_cast<int>(random() % 30);
    for (int i = 0; i < count; ++i) {
      std::string s;
      size_t length = 1 + random() % 6;
      for (size_t k = 0; k < length; ++k) s += static_cast<char>('a' + random() % 3);
      // Only newly added strings go into the list, so list index e matches the table's e-th entry
      // for EntryOffset.
      if (table.Find(s.c_str()) < 0 && table.Add(s.c_str())) strings.push_back(s);
    }
    std::string text;
    size_t length = random() % 80;
    // The text uses a fourth letter that no entry contains, so some positions have no match.
    for (size_t k = 0; k < length; ++k) text += static_cast<char>('a' + random() % 4);
    std::vector<int32_t> hits;
    table.FirstPrefixes(text.c_str(), text.size(), hits);
    ASSERT_EQ(hits.size(), text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      int32_t expected = -1;
      for (size_t e = 0; e < strings.size(); ++e)
        if (text.compare(i, strings[e].size(), strings[e]) == 0) {
          expected = static_cast<int32_t>(e);
          break;
        }
      ASSERT_EQ(hits[i], expected) << text << " at " << i;
      size_t prefix_length;
      int32_t offset = table.FindPrefix(text.c_str() + i, &prefix_length);
      if (expected < 0) {
        ASSERT_EQ(offset, -1);
      } else {
        ASSERT_EQ(offset, static_cast<int32_t>(table.EntryOffset(expected)));
        ASSERT_EQ(prefix_length, strings[static_cast<size_t>(expected)].size());
      }
    }
  }
}

}  // namespace

// The value rules the pages share: the yes/no test, edit-field numbers and
// ports, leading numbers, the IPv4 test, the list order of a sorted list box
// and removing with the selection moving to the line before.
#include "panel/page_values.h"

#include <gtest/gtest.h>

namespace {

TEST(PageValues, YesNoTest) {
  for (const char* yes : {"1", "Yes", "y", "yes please", "TRUE", "true", "On", "ON"})
    EXPECT_TRUE(panel::IsYesText(yes)) << yes;
  for (const char* no : {"", "No", "0", "off", "TRUEish", "On ", "Onward", " yes"})
    EXPECT_FALSE(panel::IsYesText(no)) << no;
}

TEST(PageValues, Numbers) {
  EXPECT_EQ(panel::FieldNumber("8080"), 8080u);
  EXPECT_EQ(panel::FieldNumber(" 81 "), 81u);
  EXPECT_EQ(panel::FieldNumber("0081"), 81u);
  EXPECT_FALSE(panel::FieldNumber(""));
  EXPECT_FALSE(panel::FieldNumber("80x"));
  EXPECT_FALSE(panel::FieldNumber("-1"));
  EXPECT_EQ(panel::FieldNumber("99999999999999999999999"), UINT64_MAX);
  EXPECT_TRUE(panel::IsPortField("65535"));
  EXPECT_FALSE(panel::IsPortField("65536"));
  EXPECT_FALSE(panel::IsPortField("0"));
  EXPECT_EQ(panel::LeadingNumber("45abc"), 45u);
  EXPECT_EQ(panel::LeadingNumber("x45"), 0u);
  EXPECT_EQ(panel::LeadingNumber("99999999999"), UINT32_MAX);
}

TEST(PageValues, IPv4Test) {
  for (const char* ok : {"10.0.0.1", "255.255.255.255", "0.0.0.0", "010.0.0.1"}) EXPECT_TRUE(panel::IsIPv4Text(ok));
  for (const char* bad : {"10.1", "10.0.0.256", "0x0a.0.0.1", "", "10.0.0.1 ", "a.b.c.d", "1.2.3.4.5"})
    EXPECT_FALSE(panel::IsIPv4Text(bad)) << bad;
}

TEST(PageValues, SortedListAndRemove) {
  std::vector<std::string> list;
  for (const char* line : {"bob", "Alice", "alice", "10.0.0.1", "Carol"}) panel::InsertSorted(list, line);
  EXPECT_EQ(list, (std::vector<std::string>{"10.0.0.1", "Alice", "alice", "bob", "Carol"}));
  EXPECT_EQ(panel::RemoveAndSelect(list, 3), 2);
  EXPECT_EQ(panel::RemoveAndSelect(list, 0), 0);
  EXPECT_EQ(panel::RemoveAndSelect(list, 9), 9) << "nothing selected: nothing removed";
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(panel::RemoveAndSelect(list, -1), -1);
}

}  // namespace

/*
 * Runs the number parser over a table of good and bad texts, then over null arguments and a range
 * below zero.
 */
#include "core/number_text.h"

#include <gtest/gtest.h>

namespace {

struct LongCase {
  const char* text;
  bool ok;
  long value;
};

// The table takes in 65535 and the values just outside the range, 0 and 65536. The twenty-digit
// text overflows long and is refused through errno.
TEST(NumberTextParseLong, ReadsWholeNumbersInRangeOnly) {
  const LongCase cases[] = {
      {"1", true, 1},          {"65535", true, 65535}, {" 42", true, 42},  {"+7", true, 7},
      {"0", false, 0},         {"65536", false, 0},    {"", false, 0},     {" ", false, 0},
      {"12x", false, 0},       {"1.5", false, 0},      {"42 ", false, 0},  {"-", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const LongCase& c : cases) {
    // -9 lies outside the range, so finding it afterwards proves a refusal wrote nothing.
    long out = -9;
    EXPECT_EQ(c.ok, number_text_parse_long(c.text, 1, 65535, &out)) << c.text;
    EXPECT_EQ(c.ok ? c.value : -9, out) << c.text;
  }
}

TEST(NumberTextParseLong, RefusesMissingArguments) {
  long out = -9;
  EXPECT_FALSE(number_text_parse_long(nullptr, 0, 10, &out));
  EXPECT_EQ(-9, out);
  EXPECT_FALSE(number_text_parse_long("5", 0, 10, nullptr));
  EXPECT_TRUE(number_text_parse_long("-3", -5, 10, &out));
  EXPECT_EQ(-3, out);
}

}  // namespace

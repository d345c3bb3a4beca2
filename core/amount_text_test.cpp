/*
 * Checks the amount text functions with tables of inputs and expected results. Reading and writing
 * each run through a shared helper, and the writing table also feeds its texts back to the reader.
 * The buffer and grouping tests fill their buffers with a marker character first, so that a write
 * in the wrong place or a lost terminator shows up.
 */
#include "core/amount_text.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/core_test_support.h"

namespace {

TEST(AmountText, ReadsTkTexts) {
  // Each row holds the text, the expected result code (0 when it reads, 4 when it is refused) and
  // the expected units. The rows around 92233720368.54775807 pin down both edges of the range
  // check.
  const std::vector<AmountReadCase<int64_t>> cases = {
      {"0", 0, 0},
      {"1", 0, 100000000},
      {"1.5", 0, 150000000},
      {".5", 0, 50000000},
      {"-.5", 0, -50000000},
      {"-3.25", 0, -325000000},
      {"0.00000001", 0, 1},
      {"12.34567890", 0, 1234567890},
      {"007", 0, 700000000},
      {"-0.1", 0, -10000000},
      {"-0", 0, 0},
      {"-.5", 0, -50000000},
      {"922337203685477579", 4, 0},  // the digit guard holds; the range check refuses
      {"9223372036854775807", 4, 0},
      {"-92233720368.54775808", 4, 0},  // the most negative value has no text that reads
      {"92233720368", 0, 9223372036800000000},
      {"92233720368.5477580", 0, 9223372036854775800},
      {"92233720368.54775807", 0, INT64_MAX},
      {"-92233720368.54775807", 0, -INT64_MAX},
      {"92233720368.54775808", 4, 0},  // one unit beyond the signed range
      {"92233720369", 4, 0},           // whole TK beyond the range
      {"99999999999999999999", 4, 0},  // beyond 64 bits while reading digits
      {"1.000000001", 4, 0},           // nine fraction digits
      {"5.", 4, 0},
      {".", 4, 0},
      {"-", 4, 0},
      {"", 4, 0},
      {" 1", 4, 0},
      {"1 ", 4, 0},
      {"+1", 4, 0},
      {"1,5", 4, 0},
      {"1.5x", 4, 0},
      {"--1", 4, 0},
      {"1e3", 4, 0},
  };
  test_expect_amount_reads(cases, tk_units_from_text, int64_t{777});
}

TEST(AmountText, WritesTkTexts) {
  const std::vector<AmountWriteCase<int64_t>> cases = {
      {0, "0"},
      {1, "0.00000001"},
      {100000000, "1"},
      {150000000, "1.5"},
      {-150000000, "-1.5"},
      {1234567890, "12.3456789"},
      {-1, "-0.00000001"},
      {-10000000, "-0.1"},
      {INT64_MAX, "92233720368.54775807"},
      {INT64_MIN, "-92233720368.54775808"},
  };
  // Adapts the writer, which takes an int size, to a callback with a size_t size.
  const auto write = [](int64_t units, char* buf, size_t size) { tk_units_to_text(units, buf, (int)size); };
  test_expect_amount_writes(cases, write, [](const AmountWriteCase<int64_t>& c, const char* buf) {
    // INT64_MIN is left out of the round trip: its magnitude is one unit above INT64_MAX, the
    // largest the reader accepts for either sign.
    if (c.units != INT64_MIN) {
      int64_t back = 0;
      EXPECT_EQ(0, tk_units_from_text(buf, &back));
      EXPECT_EQ(c.units, back);
    }
  });
}

TEST(AmountText, WriterRespectsTheBuffer) {
  char buf[8];
  memset(buf, 'z', sizeof buf);
  tk_units_to_text(150000000, buf, 0);
  tk_units_to_text(150000000, buf, -1);
  // Sizes 0 and -1 must return before even a terminator is written, so the marker is still in
  // place.
  EXPECT_EQ('z', buf[0]);
  tk_units_to_text(150000000, nullptr, 8);
  // Size 4 leaves room for three characters and the terminator, so "12.3456789" is cut to "12."
  // and the marker at index 4 must survive.
  tk_units_to_text(1234567890, buf, 4);
  EXPECT_STREQ("12.", buf);
  EXPECT_EQ('z', buf[4]);
  memset(buf, 'z', sizeof buf);
  tk_units_to_text(150000000, buf, 3);
  EXPECT_STREQ("1.", buf);
  EXPECT_EQ('z', buf[3]);
}

TEST(AmountText, GroupsDigitsByThreesFromTheRight) {
  // Each row gives the digits, the character limit passed in and the text expected. Commas count
  // towards the limit: "1234567" cut at 5 gives "1,234", four digits and one comma.
  struct Row {
    const char* digits;
    size_t limit;
    const char* grouped;
  } rows[] = {
      {"", 31, ""},
      {"7", 31, "7"},
      {"999", 31, "999"},
      {"1000", 31, "1,000"},
      {"123456", 31, "123,456"},
      {"1234567", 31, "1,234,567"},
      {"18446744073709551615", 31, "18,446,744,073,709,551,615"},
      {"1234567", 5, "1,234"},  // cut after the limit
      {"1234567", 2, "1,"},     // a cut may fall just after a comma
      {"1234", 0, ""},
  };
  for (const Row& r : rows) {
    // Room for the largest limit used, 31, plus the terminator. The longest result takes 26
    // characters: 20 digits and 6 commas.
    char out[32];
    // Without the terminator the comparison would run on into the markers and fail.
    memset(out, 'z', sizeof out);
    amount_text_group_digits(r.digits, out, r.limit);
    EXPECT_STREQ(r.grouped, out) << r.digits << " limit " << r.limit;
  }
  char untouched[4] = "abc";
  amount_text_group_digits(nullptr, untouched, 3);
  EXPECT_STREQ("abc", untouched);
  // Has no expectation of its own; it passes by returning without writing through the null
  // pointer.
  amount_text_group_digits("12", nullptr, 3);
}

}  // namespace

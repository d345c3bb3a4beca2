/*
 * Checks the formatters by their exact output text, mostly with tables whose rows sit on both
 * sides of a threshold: rounding, the change of unit, the ranges of a date. The table tests
 * compare the returned pointer, so the return value is tested together with the buffer's contents.
 * The last test reuses one buffer, which works because each result is compared before the next
 * call overwrites it.
 */
#include "gui/screens/server_format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The UTF-8 bytes of the en dash, written as escapes so that the expected text does not depend on
// how this source file is encoded.
const std::string kDash = "\xE2\x80\x93";

TEST(ServerFormat, SpeedPairCombinedOrNothing) {
  struct Case {
    uint64_t first, second, combined;
    uint32_t measured;
    std::string want;
  };
  // Half up means 12,499,999 gives 12 while 3,500,000 gives 4.
  const Case cases[] = {
      {12499999, 3500000, 0, 1 | 2, "12/4"},
      {12499999, 3500000, 7000000, 1 | 2 | 16, "12/4"},  // the pair wins
      {0, 0, 999999, 16, "1"},
      {0, 0, 1499999, 16, "1"},
      {0, 0, 1500000, 16, "2"},
      {12000000, 0, 0, 1, kDash},  // one of the pair alone is not enough
      {0, 0, 0, 0, kDash},
  };
  for (const Case& c : cases) {
    char out[32];
    EXPECT_EQ(c.want, format_speed_mbps(out, sizeof out, c.first, c.second, c.combined, c.measured)) << c.want;
  }
}

TEST(ServerFormat, StorageSwitchesToTerabytesAtHalfAGigabyteBelowOne) {
  struct Case {
    uint64_t bytes;
    int32_t known;
    std::string want;
  };
  // One byte more than 999,499,999,999 would round to 1000 GB, so the terabyte form starts there.
  // 2.25 is exact in binary, and "%.1f" takes the tie to the even digit, 2.2.
  const Case cases[] = {
      {999499999999ull, 1, "999 GB"}, {999500000000ull, 1, "1.0 TB"}, {499999999ull, 1, "0 GB"},
      {500000000ull, 1, "1 GB"},      {2250000000000ull, 1, "2.2 TB"}, {5, 0, kDash},
  };
  for (const Case& c : cases) {
    char out[32];
    EXPECT_EQ(c.want, format_storage_size(out, sizeof out, c.bytes, c.known)) << c.bytes;
  }
}

TEST(ServerFormat, DottedDateChecksRangesButNotMonthLengths) {
  struct Case {
    uint32_t date;
    int32_t known;
    std::string want;
  };
  // The day is checked against 1 to 31 whatever the month, so 31 February passes. 100000101 fails
  // because its year would have five digits.
  const Case cases[] = {
      {20260231, 1, "2026.02.31"}, {20261301, 1, kDash}, {19991231, 1, kDash}, {20000101, 1, "2000.01.01"},
      {99991231, 1, "9999.12.31"}, {20260100, 1, kDash}, {20260132, 1, kDash}, {20260115, 0, kDash},
      {100000101, 1, kDash},
  };
  for (const Case& c : cases) {
    char out[32];
    EXPECT_EQ(c.want, format_date_dotted(out, sizeof out, c.date, c.known)) << c.date;
  }
}

TEST(ServerFormat, UptimeTakesTheDaysFormFromOneDay) {
  struct Case {
    uint64_t seconds;
    std::string want;
  };
  // Left-over seconds are dropped, not rounded: the 59 in the last row do not turn 7 min into 8.
  const Case cases[] = {
      {0, "Running for 0 h 0 min"},
      {86399, "Running for 23 h 59 min"},
      {86400, "Running for 1 d 0 h 0 min"},
      {3 * 86400 + 5 * 3600 + 7 * 60 + 59, "Running for 3 d 5 h 7 min"},
  };
  for (const Case& c : cases) {
    char out[64];
    EXPECT_EQ(c.want, format_uptime(out, sizeof out, c.seconds)) << c.seconds;
  }
}

TEST(ServerFormat, RatesAndSizesInTheirLargestUnit) {
  char out[32];
  EXPECT_STREQ("Not reported", format_bit_rate(out, sizeof out, 5, 0));
  EXPECT_STREQ("999 bit/s", format_bit_rate(out, sizeof out, 999, 1));
  EXPECT_STREQ("1.0 kbit/s", format_bit_rate(out, sizeof out, 1000, 1));
  EXPECT_STREQ("2.5 Mbit/s", format_bit_rate(out, sizeof out, 2500000, 1));
  EXPECT_STREQ("1.2 Gbit/s", format_bit_rate(out, sizeof out, 1200000000, 1));
  EXPECT_STREQ("Not reported", format_byte_size(out, sizeof out, 5, 0));
  EXPECT_STREQ("12 bytes", format_byte_size(out, sizeof out, 12, 1));
  EXPECT_STREQ("1.5 KB", format_byte_size(out, sizeof out, 1500, 1));
  EXPECT_STREQ("3.0 MB", format_byte_size(out, sizeof out, 3000000, 1));
  EXPECT_STREQ("4.0 GB", format_byte_size(out, sizeof out, 4000000000ull, 1));
  EXPECT_STREQ("1.0 TB", format_byte_size(out, sizeof out, 1000000000000ull, 1));
  // A short buffer is cut and terminated.
  char tiny[4];
  // Four bytes hold three characters and the terminator.
  EXPECT_STREQ("Run", format_uptime(tiny, sizeof tiny, 60));
}

}  // namespace

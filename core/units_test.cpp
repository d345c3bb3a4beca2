/*
 * Checks the amount functions against fixed results, with many cases at the edges: the last
 * accepted value beside the first refused one, and sums or products that pass 64 bits. Some
 * outputs are preloaded with a marker, so a test can also see that a refused call, or a slot past
 * the end, was left alone. Reading and printing amounts go through shared table helpers; the other
 * tests loop over their own cases or call directly.
 */
#include "core/units.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_test_support.h"

namespace {

TEST(Units, ParseAcceptsAmountsUpToAMillionTkWithFourDecimals) {
  // Each row is a text, the expected result code and the expected amount; 4 is the code for a
  // refused text. The limits come in pairs: 1000000 passes and 1000000.0001 fails, 0.0001 passes
  // and 0.00001 fails.
  const std::vector<AmountReadCase<uint64_t>> cases = {
      {"1000000", 0, 100000000000000},
      {"1000000.0000", 0, 100000000000000},
      {"1000000.0001", 4, 0},
      {"0.0001", 0, 10000},
      {"0.00001", 4, 0},         // 1,000 units: finer than 0.0001 TK
      {"0.00010000", 0, 10000},  // trailing zeros beyond four places are fine
      {"0", 0, 0},
      {".5", 0, 50000000},
      {"0.01", 0, 1000000},
      {"1.2345", 0, 123450000},
      {"-1", 4, 0},
      {"-0.0001", 4, 0},
      {"", 4, 0},
      {"5.", 4, 0},
      {"0.123456789", 4, 0},
      {"1000001", 4, 0},
      {"92233720369", 4, 0},
      {"1 ", 4, 0},
  };
  test_expect_amount_reads(cases, units_parse, uint64_t{42});
}

TEST(Units, FormatPrintsTkOrThePlainCountForHugeAmounts) {
  // The last three rows straddle the signed limit: 2^63 - 1 still prints as TK, while 2^63 and
  // UINT64_MAX print as a bare count of units.
  const std::vector<AmountWriteCase<uint64_t>> cases = {
      {0, "0"},
      {1, "0.00000001"},
      {100000000, "1"},
      {150000000, "1.5"},
      {1000000, "0.01"},
      {100000000000000, "1000000"},
      {uint64_t{INT64_MAX}, "92233720368.54775807"},
      {uint64_t{1} << 63, "9223372036854775808"},
      {UINT64_MAX, "18446744073709551615"},
  };
  test_expect_amount_writes(cases, units_format, [](const AmountWriteCase<uint64_t>&, const char*) {});
  char small[4] = "zzz";
  // A size of 0 must write nothing, not even a terminator, so the old text survives.
  units_format(150000000, small, 0);
  EXPECT_STREQ("zzz", small);
  units_format(150000000, small, sizeof small);
  EXPECT_STREQ("1.5", small);
  units_format(150000000, nullptr, 10);
}

TEST(Units, StorageFee) {
  const uint64_t mib = UNITS_MIB;
  struct Case {
    const char* name;
    uint64_t bytes, fee, free_bytes, want;
  };
  // The first two overflow rows fail in the product of whole MiB and fee, the second of them at
  // 2^42 * 2^30 = 2^72. In the last row that product fits, at UINT64_MAX - 5, and only adding
  // 448,390 to reach the next multiple of 1,000,000 overflows.
  const Case cases[] = {
      {"one byte, no allowance", 1, 1000000, 0, 1000000},
      {"allowance is a threshold", mib + 1, 1000000, mib, 2000000},
      {"exactly the allowance is free", mib, 1000000, mib, 0},
      {"zero fee", 10 * mib, 0, 0, 0},
      {"ten MiB at 0.01 TK", 10 * mib, 1000000, 0, 10000000},
      {"rounds up to 0.01 TK", mib, 1500001, 0, 2000000},
      {"fee above 2^20 keeps every bit", 3 * mib + 5, 3 * mib + 7, 0,
       // ceil((3*2^20+5)*(3*2^20+7)/2^20) = 9*2^20 + 36 + ceil(35/2^20), then up to 10^6
       ((9 * mib + 36 + 1 + UNITS_FEE_STEP - 1) / UNITS_FEE_STEP) * UNITS_FEE_STEP},
      {"product overflows", UINT64_MAX, UINT64_MAX, 0, UINT64_MAX},
      {"whole-MiB part overflows", uint64_t{1} << 62, uint64_t{1} << 30, 0, UINT64_MAX},
      {"rounding overflows", uint64_t{1} << 20, UINT64_MAX - 5, 0, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, units_storage_fee(c.bytes, c.fee, c.free_bytes));
  }
}

TEST(Units, StripesAndQuote) {
  EXPECT_EQ(4u, units_stripe_bytes(10, 3));
  EXPECT_EQ(250u, units_stripe_bytes(1000, 4));
  EXPECT_EQ(0u, units_stripe_bytes(0, 4));
  EXPECT_EQ(UINT64_MAX, units_stripe_bytes(uint64_t{1} << 61, 4));
  EXPECT_EQ(UINT64_MAX, units_stripe_bytes(10, 0));
  EXPECT_EQ(UINT64_MAX, units_stripe_bytes(10, -1));

  uint64_t fees[25];
  const uint64_t one_file[] = {8 * UNITS_MIB};
  // One server holds the whole file.
  ASSERT_EQ(0, units_storage_quote(one_file, 1, 1, 1000000, 0, fees));
  EXPECT_EQ(8000000u, fees[0]);
  // Nine servers: eight data stripes of 1 MiB each; 1 MiB free means free.
  memset(fees, 0xff, sizeof fees);
  ASSERT_EQ(0, units_storage_quote(one_file, 1, 9, 1000000, UNITS_MIB, fees));
  for (int i = 0; i < 9; i++) EXPECT_EQ(0u, fees[i]);
  EXPECT_EQ(UINT64_MAX, fees[9]);  // beyond `servers` untouched
  // The extra 8 bytes add one byte to each of the eight stripes, so a server holds 2 MiB + 1 byte
  // in total. That costs 2,000,001 units and rounds up to 3,000,000.
  const uint64_t two_files[] = {8 * UNITS_MIB, 8 * UNITS_MIB + 8};
  ASSERT_EQ(0, units_storage_quote(two_files, 2, 9, 1000000, UNITS_MIB, fees));
  for (int i = 0; i < 9; i++) EXPECT_EQ(3000000u, fees[i]);  // 2 MiB + 1 byte

  EXPECT_EQ(RESULT_INVALID_PARAM, units_storage_quote(nullptr, 1, 9, 1, 0, fees));
  EXPECT_EQ(RESULT_INVALID_PARAM, units_storage_quote(one_file, 1, 9, 1, 0, nullptr));
  EXPECT_EQ(RESULT_INVALID_PARAM, units_storage_quote(one_file, 0, 9, 1, 0, fees));
  EXPECT_EQ(RESULT_INVALID_PARAM, units_storage_quote(one_file, 1, 0, 1, 0, fees));
  EXPECT_EQ(RESULT_INVALID_PARAM, units_storage_quote(one_file, 1, 26, 1, 0, fees));
  const uint64_t huge[] = {uint64_t{1} << 61};
  EXPECT_EQ(RESULT_ERROR, units_storage_quote(huge, 1, 9, 1, 0, fees));
  // Each size is the largest one accepted. Eight of them add up to 2^64 - 8, which still fits, so
  // it is the ninth that overflows the total.
  const uint64_t big[] = {(uint64_t{1} << 61) - 1, (uint64_t{1} << 61) - 1, (uint64_t{1} << 61) - 1,
                          (uint64_t{1} << 61) - 1, (uint64_t{1} << 61) - 1, (uint64_t{1} << 61) - 1,
                          (uint64_t{1} << 61) - 1, (uint64_t{1} << 61) - 1, (uint64_t{1} << 61) - 1};
  EXPECT_EQ(RESULT_ERROR, units_storage_quote(big, 9, 1, 1, 0, fees));  // total overflows
}

TEST(Units, DigitView) {
  EXPECT_EQ(0, units_digit_sum(0));
  EXPECT_EQ(8, units_digit_sum(35000000));
  EXPECT_EQ(87, units_digit_sum(UINT64_MAX));
  int32_t d[UNITS_DIGIT_COUNT];
  ASSERT_TRUE(units_digits(UINT64_MAX, d));  // 18446744073709551615: 20 digits
  EXPECT_EQ(5, d[0]);
  EXPECT_EQ(1, d[19]);
  // The array still holds twenty digits from the call above, so the zeros checked from index 3 up
  // show that old digits are cleared.
  ASSERT_TRUE(units_digits(305, d));
  EXPECT_EQ(5, d[0]);
  EXPECT_EQ(0, d[1]);
  EXPECT_EQ(3, d[2]);
  for (int k = 3; k < UNITS_DIGIT_COUNT; k++) EXPECT_EQ(0, d[k]);
  EXPECT_FALSE(units_digits(1, nullptr));

  struct Lowest {
    uint64_t amount;
    int dn;
  };
  // 10^19 is the largest power of ten in 64 bits: its 19 trailing zeros lift the start of -8 to
  // 11. For 150,000,000 seven zeros give -1.
  for (const Lowest& c : {Lowest{0, -9}, Lowest{1, -8}, Lowest{100000000, 0}, Lowest{300000000, 0},
                          Lowest{2000000000, 1}, Lowest{10000000000000000000u, 11}, Lowest{150000000, -1}}) {
    EXPECT_EQ(c.dn, units_lowest_denomination(c.amount)) << c.amount;
  }

  EXPECT_EQ(5, units_lockers_per_digit_sum(0, 5));
  EXPECT_EQ(0, units_lockers_per_digit_sum(0, 0));
  EXPECT_EQ(0, units_lockers_per_digit_sum(1, -3));
  EXPECT_EQ(128, units_lockers_per_digit_sum(35000000, 1024));  // digit sum 8
  EXPECT_EQ(0, units_lockers_per_digit_sum(99, 17));            // digit sum 18
  EXPECT_EQ(1, units_lockers_per_digit_sum(99, 18));
}

TEST(Units, WholeCoins) {
  EXPECT_EQ(0, units_to_whole_coins(99999999));
  EXPECT_EQ(3, units_to_whole_coins(350000000));
  // One unit below 2^31 TK, this result comes from the division; the next line gets the same
  // number from the saturation.
  EXPECT_EQ(2147483647, units_to_whole_coins(214748364799999999));
  EXPECT_EQ(2147483647, units_to_whole_coins(214748364800000000));
  EXPECT_EQ(2147483647, units_to_whole_coins(UINT64_MAX));
}

TEST(Units, IntList) {
  struct Case {
    const char* text;
    int capacity;
    CoreResult rc;
    std::vector<uint64_t> values;
  };
  // UINT64_MAX and the number one above it share their first nineteen digits, so only the last
  // addition tells them apart: a final 5 still fits in 64 bits, a final 6 does not.
  const Case cases[] = {
      {"1,2,3", 8, 0, {1, 2, 3}},
      {"  7 ,\t8 , 9  ", 8, 0, {7, 8, 9}},
      {"18446744073709551615", 1, 0, {UINT64_MAX}},
      {"0", 1, 0, {0}},
      {"18446744073709551616", 1, 4, {}},
      {"1,2,3", 2, 4, {}},
      {"", 4, 4, {}},
      {"   ", 4, 4, {}},
      {"1,,2", 4, 4, {}},
      {"1,", 4, 4, {}},
      {",1", 4, 4, {}},
      {"+1", 4, 4, {}},
      {"-1", 4, 4, {}},
      {"1 2", 4, 4, {}},
      {"1;2", 4, 4, {}},
      {"1,2", 0, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t values[8] = {};
    // Starts at a count no parse can produce, so a failed call that wrote it would show.
    int count = -1;
    EXPECT_EQ(c.rc, units_parse_int_list(c.text, values, c.capacity, &count));
    if (c.rc == 0) {
      ASSERT_EQ(static_cast<int>(c.values.size()), count);
      for (int i = 0; i < count; i++) EXPECT_EQ(c.values[i], values[i]);
    } else {
      EXPECT_EQ(-1, count);
    }
  }
  uint64_t v[1];
  int n;
  EXPECT_EQ(RESULT_INVALID_PARAM, units_parse_int_list(nullptr, v, 1, &n));
  EXPECT_EQ(RESULT_INVALID_PARAM, units_parse_int_list("1", nullptr, 1, &n));
  EXPECT_EQ(RESULT_INVALID_PARAM, units_parse_int_list("1", v, 1, nullptr));
}

TEST(Units, OnOff) {
  EXPECT_EQ(0, parse_on_off("off"));
  EXPECT_EQ(0, parse_on_off("OFF"));
  EXPECT_EQ(1, parse_on_off("On"));
  EXPECT_EQ(2, parse_on_off("yes"));
  // Blanks are not trimmed here, unlike in the list parser.
  EXPECT_EQ(2, parse_on_off(" on"));
  EXPECT_EQ(2, parse_on_off(""));
  EXPECT_EQ(2, parse_on_off(nullptr));
}

}  // namespace

/*
 * Pins down the text that coin file names are built from and what the parsers take back out of
 * them. Most tests walk a table of inputs with expected results, so a new case is usually one more
 * row. The writers run first, from amount text through whole names to the tag sanitiser; the
 * parsers for serial number, extension and tag follow. No files are touched: names go in and out
 * as plain strings in local buffers.
 */
#include "coins/coin_file_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Units in one TK. The 64-bit type matters: 1,234,567,890 TK is about 1.2e17 units, far beyond 32
// bits.
constexpr uint64_t kTk = 100000000ull;

// Trailing zeros go before the hyphen is placed: 12,345,000 units give the fraction 12345000, cut
// to 12345, shown as "0.1234-5", while 12340000 stops at four digits and gets no hyphen.
TEST(CoinFileName, AmountText) {
  struct Case {
    uint64_t units;
    const char* text;
  } cases[] = {
      {150000000ull, "1.5"},
      {112345678ull, "1.1234-5678"},
      {100000000000ull, "1,000"},
      {100000ull, "0.001"},
      {0, "0"},
      {1, "0.0000-0001"},
      {12340000ull, "0.1234"},
      {12345000ull, "0.1234-5"},
      {999 * kTk, "999"},
      {999999 * kTk, "999,999"},
      {1000000 * kTk, "1,000,000"},
      {1234567890 * kTk + 50000000ull, "1,234,567,890.5"},
      {UINT64_MAX, "184,467,440,737.0955-1615"},
  };
  for (const Case& c : cases) {
    char out[64];
    ASSERT_EQ(coin_file_amount_text(out, sizeof out, c.units), RESULT_SUCCESS) << c.units;
    EXPECT_STREQ(out, c.text) << c.units;
  }
}

TEST(CoinFileName, NameForms) {
  char out[256];
  ASSERT_EQ(coin_file_name_format(out, sizeof out, kTk, 1, 12345, "gift"), RESULT_SUCCESS);
  EXPECT_STREQ(out, "1 Tavisk #12345 'gift'.bin");
  ASSERT_EQ(coin_file_name_format(out, sizeof out, 3 * kTk, 3, 0, "gift"), RESULT_SUCCESS);
  EXPECT_STREQ(out, "3 Tavisk 'gift'.bin");
  ASSERT_EQ(coin_file_name_format(out, sizeof out, 150000000ull, 1, 7, nullptr), RESULT_SUCCESS);
  EXPECT_STREQ(out, "1.5 Tavisk #7.bin");
  ASSERT_EQ(coin_file_name_format(out, sizeof out, 1000 * kTk, 2, 0, ""), RESULT_SUCCESS);
  EXPECT_STREQ(out, "1,000 Tavisk.bin");
  // Denominations are powers of ten, so -3 is 0.001 TK or 100,000 units.
  ASSERT_EQ(coin_file_name_for_coin(out, sizeof out, -3, 42, nullptr), RESULT_SUCCESS);
  EXPECT_STREQ(out, "0.001 Tavisk #42.bin");

  // A tag cannot carry a path or a quote into the name.
  ASSERT_EQ(coin_file_name_format(out, sizeof out, kTk, 1, 9, "../../etc/x'y"), RESULT_SUCCESS);
  // Dots are kept; without the slashes they no longer form a path.
  EXPECT_STREQ(out, "1 Tavisk #9 '....etcxy'.bin");
  // Each character of this tag is removed, so the name takes the form without quotes.
  ASSERT_EQ(coin_file_name_format(out, sizeof out, kTk, 1, 9, "/:*"), RESULT_SUCCESS);
  EXPECT_STREQ(out, "1 Tavisk #9.bin");

  // Too small: an error and an empty buffer.
  char small[10];
  // The full name has 19 characters and needs 20 bytes with its terminator.
  EXPECT_EQ(coin_file_name_format(small, sizeof small, kTk, 1, 12345, nullptr), RESULT_ERROR);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(coin_file_name_format(nullptr, 10, kTk, 1, 1, nullptr), RESULT_INVALID_PARAM);
}

TEST(CoinFileName, TagSanitiser) {
  char tag[128] = "a\\b/c:d%e*f?g\"h'i<j>k|l";
  coin_file_tag_sanitize(tag, 0);
  EXPECT_STREQ(tag, "abcdefghijkl");
  strcpy(tag, "abc/def");
  // The limit counts characters examined, not kept: a, b, c and the slash use up all four, so
  // "def" is cut.
  coin_file_tag_sanitize(tag, 4);
  EXPECT_STREQ(tag, "abc");
  std::string long_tag(100, 'x');
  strcpy(tag, long_tag.c_str());
  coin_file_tag_sanitize(tag, 0);
  EXPECT_EQ(strlen(tag), 64u);
  coin_file_tag_sanitize(nullptr, 0);
}

// A zero after "#" is passed over, a number beyond 32 bits is no serial, and a dotted third field
// must be digits throughout.
TEST(CoinFileName, SerialNumberFromName) {
  struct Case {
    const char* name;
    CoreResult rc;
    uint32_t sn;
  } cases[] = {
      {"1 Tavisk #12345.bin", RESULT_SUCCESS, 12345},
      {"1 Tavisk #12345 'tag #9'.bin", RESULT_SUCCESS, 12345},
      {"#0 then #77.bin", RESULT_SUCCESS, 77},
      {"1.Tavisk.4242.tag.bin", RESULT_SUCCESS, 4242},
      {"250.x.99", RESULT_SUCCESS, 99},
      {"1.Tavisk.0.bin", RESULT_ERROR, 0},
      {"1.Tavisk.12a.bin", RESULT_ERROR, 0},
      {"1.bin", RESULT_ERROR, 0},
      {"# 5.bin", RESULT_ERROR, 0},
      {"#99999999999.bin", RESULT_ERROR, 0},
      {"", RESULT_ERROR, 0},
  };
  for (const Case& c : cases) {
    uint32_t sn = 0;
    EXPECT_EQ(coin_file_name_parse_sn(c.name, &sn), c.rc) << c.name;
    if (c.rc == RESULT_SUCCESS) {
      EXPECT_EQ(sn, c.sn) << c.name;
    }
  }
  uint32_t sn;
  EXPECT_EQ(coin_file_name_parse_sn(nullptr, &sn), RESULT_INVALID_PARAM);
}

TEST(CoinFileName, BinNames) {
  EXPECT_TRUE(coin_file_name_is_bin("a.bin"));
  EXPECT_TRUE(coin_file_name_is_bin("A.BIN"));
  EXPECT_TRUE(coin_file_name_is_bin(".bin"));
  EXPECT_FALSE(coin_file_name_is_bin("bin"));
  EXPECT_FALSE(coin_file_name_is_bin("a.bin.tmp"));
  EXPECT_FALSE(coin_file_name_is_bin(nullptr));
}

// An unclosed quote counts as no tag.
TEST(CoinFileName, TagInName) {
  struct Case {
    const char* name;
    const char* tag;
    bool match;
  } cases[] = {
      {"/w/Bank/1 Tavisk #5 'gift'.bin", "gift", true},
      {"C:\\w\\Bank\\1 Tavisk #5 'gift'.bin", "gift", true},
      {"1 Tavisk \"two words\".bin", "two words", true},
      {"1 Tavisk #5 'gift'.bin", "gif", false},
      {"1 Tavisk #5.bin", "", true},
      {"1 Tavisk #5.bin", nullptr, true},
      {"1 Tavisk #5 'open.bin", "", true},
      {"1.Tavisk.12345.mytag.bin", "mytag", true},
      {"1.12345.mytag.bin", "mytag", true},
      {"1.Tavisk.12345.my.tag.bin", "my.tag", true},
      {"1.Tavisk.12345.bin", "", true},
      {"x.Tavisk.12345.mytag.bin", "mytag", false},
      {"notes.bin", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(coin_file_name_has_tag(c.name, c.tag), c.match) << c.name;
  std::string long_tag(70, 't');
  std::string name = "1 Tavisk '" + long_tag + "'.bin";
  // A tag read from a name is cut to 63 characters, so 70 match 63.
  EXPECT_TRUE(coin_file_name_has_tag(name.c_str(), std::string(63, 't').c_str()));
}

}  // namespace

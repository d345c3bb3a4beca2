/*
 * Checks version_parse and version_compare against tables of texts, accepted and refused, and of
 * pairs with their expected order. Each row runs under a trace that carries its text, so a failure
 * names the row. A new form or rule is covered by adding a row.
 */
#include "updates/version.h"

#include <gtest/gtest.h>

namespace {

struct ParseCase {
  const char* text;
  // The exact return value expected; v is looked at only when this is 1.
  int ok;
  Version v;
};

// "02.29.2028" is read month first because its third number has four digits, and 2028 is a leap
// year, so day 29 stands. 2100 divides by 100 but not by 400, so its February ends at 28 and the
// same day is refused.
TEST(VersionParse, FormsAndRefusals) {
  const ParseCase cases[] = {
      {OMBRIX_CLIENT_VERSION, 1, {2026, 10, 1, 0}},
      {"2026-10-01", 1, {2026, 10, 1, 0}},
      {"2026.10.01", 1, {2026, 10, 1, 0}},
      {"2026.10.01.7", 1, {2026, 10, 1, 7}},
      {"2026.10.01.999999", 1, {2026, 10, 1, 999999}},
      {"2026.10.01.1000000", 0, {}},
      {"02.29.2028", 1, {2028, 2, 29, 0}},
      {"02.29.2000", 1, {2000, 2, 29, 0}},
      {"02.29.2100", 0, {}},
      {"02.29.2027", 0, {}},
      {"13.01.2026", 0, {}},
      {"02.30.2026", 0, {}},
      {"1999-12-31", 0, {}},
      {"3000-01-01", 0, {}},
      {"2026-1-1x", 0, {}},
      {"2026-10-01-1", 0, {}},  // four numbers need dots
      {"2026.10-01", 0, {}},    // mixed separators
      {"10-01-2026", 0, {}},    // month first only with dots
      {"1.2.3", 0, {}},         // neither end has four digits
      {"2026.10.01.", 0, {}},   // trailing separator
      {"2026..10.01", 0, {}},
      {"2026.10.01.1.2", 0, {}},
      {"2026.10", 0, {}},
      {"v2026.10.01", 0, {}},
      {"2026.10.01 ", 0, {}},
      {"02026.10.01", 0, {}},  // leading zeros count as digits
      {"10.01.02026", 0, {}},
      {"2026.010.001", 1, {2026, 10, 1, 0}},
      {"1000000000.1.1", 0, {}},  // a number past the cap
      {"", 0, {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // No accepted version has year 9, so these values show whether a refused text left the output
    // untouched.
    Version v = {9, 9, 9, 9};
    ASSERT_EQ(c.ok, version_parse(c.text, &v));
    const Version want = c.ok ? c.v : Version{9, 9, 9, 9};
    EXPECT_EQ(want.year, v.year);
    EXPECT_EQ(want.month, v.month);
    EXPECT_EQ(want.day, v.day);
    EXPECT_EQ(want.build, v.build);
  }
  // Null text is refused before the output is looked at, and a null output is allowed when only
  // the answer matters.
  EXPECT_EQ(0, version_parse(nullptr, nullptr));
  EXPECT_EQ(1, version_parse("2026-10-01", nullptr));
}

struct CompareCase {
  const char* a;
  const char* b;
  int want;
};

// Texts that are not versions compare run by run as numbers: "1.10" beats "1.9" since 10 > 9. A
// text that has run out supplies 0, so "1.0" equals "1", while "1" loses to "1.0.1" at the third
// run.
TEST(VersionCompare, VersionsAndOtherTexts) {
  const CompareCase cases[] = {
      {OMBRIX_CLIENT_VERSION, "2026-10-01", 0},
      {OMBRIX_CLIENT_VERSION, "2026.10.01", 0},
      {"2026.10.01.7", "2026.10.01", 1},
      {"2026.10.01", "2026.10.01.7", -1},
      {"2026-10-02", OMBRIX_CLIENT_VERSION, 1},
      {"2026-09-30", OMBRIX_CLIENT_VERSION, -1},
      {"2027-01-01", "2026-12-31", 1},
      {"2026-10-01", "latest", 1},
      {"", "2026-10-01", -1},
      {nullptr, "2026-10-01", -1},
      {"1.10", "1.9", 1},
      {"1.9", "1.10", -1},
      {"abc", "", 0},
      {"1.0", "1", 0},
      {"1", "1.0.1", -1},
      {nullptr, nullptr, 0},
  };
  for (const CompareCase& c : cases) {
    // A std::string can't be built from a null pointer, so null rows are given a printable name.
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
    EXPECT_EQ(c.want, version_compare(c.a, c.b));
  }
}

}  // namespace

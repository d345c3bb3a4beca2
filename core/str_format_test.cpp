/*
 * Checks formatting that fits, formatting that is cut, and null or zero-sized buffers.
 */
#include "core/str_format.h"

#include <gtest/gtest.h>

TEST(StrFormat, FormatsCutsShortAndSkipsNullOrEmptyBuffers) {
  char buf[8];
  str_format_trunc(buf, sizeof buf, "%s-%d", "ab", 42);
  EXPECT_STREQ(buf, "ab-42");
  str_format_trunc(buf, sizeof buf, "%s:%s", "abcdef", "ghij");  // cut to fit, still ended
  EXPECT_STREQ(buf, "abcdef:");
  str_format_trunc(buf, 0, "%s", "other");  // size 0 touches nothing
  EXPECT_STREQ(buf, "abcdef:");
  str_format_trunc(nullptr, sizeof buf, "%s", "nowhere");
  // One byte has room for the NUL alone, so the x is dropped.
  str_format_trunc(buf, 1, "%s", "x");
  EXPECT_STREQ(buf, "");
}

/*
 * Checks the stat parser on fixed lines, then both clocks on the running process.
 */
#include "gui/shell/start_clock.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// After the last ')' the state letter is field 3, so the numbers 1 to 18 are fields 4 to 21 and
// the one behind them, such as 987654, is field 22.
TEST(StartClock, TheStartTimeIsField22CountedFromTheLastParenthesis) {
  struct Case {
    const char* name;
    const char* text;
    bool found;
    uint64_t ticks;
  } cases[] = {
      {"plain name", "4242 (Ombrix) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 987654 19 20\n", true, 987654},
      {"blanks and a parenthesis in the name", "7 (a b) c)) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 55 9", true,
       55},
      {"last field", "7 (x) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 31", true, 31},
      {"too few fields", "7 (x) R 1 2 3", false, 0},
      {"no name", "7 x R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 31", false, 0},
      {"not a number", "7 (x) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 abc 9", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t ticks = 0;
    EXPECT_EQ(c.found, start_clock_parse_stat(c.text, &ticks));
    if (c.found) {
      EXPECT_EQ(c.ticks, ticks);
    }
  }
}

// An unknown start or a failed clock answers -1, which these bounds turn into a failure.
TEST(StartClock, ThisProcessStartedBeforeNow) {
  const double since = start_clock_since_process_ms();
  EXPECT_GE(since, 0);
  EXPECT_GT(start_clock_monotonic_ms(), 0);
}

}  // namespace

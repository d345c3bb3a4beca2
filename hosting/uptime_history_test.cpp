/*
 * Feeds samples at chosen times into a fresh database and checks the result in the minute masks
 * and the returned percentage. The first sample creates the tables and has nothing to credit, so a
 * test needs at least two samples before any second counts as up. A month of history is written
 * straight into the table, and real samples then add the last stretch.
 */
#include "hosting/uptime_history.h"

#include <gtest/gtest.h>

#include <string>

#include "core/sql.h"
#include "testing/fs_test_support.h"

namespace {

// On a whole minute, so an added offset below 60 is also the bit number.
constexpr int64_t kMinute = 3000000000LL - 3000000000LL % 60;  // a minute well past the window's length
constexpr int32_t kDn = 4;
constexpr uint32_t kSn = 777;
constexpr int32_t kPid = 4321;
constexpr uint64_t kBorn = 99;

class Uptime : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sqlite3_open(dir_.file("hosting.sqlite").c_str(), &db_), SQLITE_OK); }
  void TearDown() override { sqlite3_close(db_); }

  int32_t sample(int64_t now, int running = 1, int32_t pid = kPid) {
    int32_t percent = -1;
    EXPECT_EQ(hosting_uptime_update(db_, kDn, kSn, pid, kBorn, running, now, &percent), 1);
    return percent;
  }
  // Gives 0 for a missing row as well as for an empty mask.
  uint64_t mask(int64_t minute) {
    SqlStmt s;
    if (sql_prepare_bound(db_, &s, "SELECT mask FROM hosting_uptime_minutes WHERE minute=?", minute) != SQLITE_OK ||
        sqlite3_step(s.stmt) != SQLITE_ROW)
      return 0;
    return (uint64_t)sqlite3_column_int64(s, 0);
  }
  int64_t minutes() {
    SqlStmt s;
    // Rows with no seconds are left out, because pruning can store an empty one at the window's
    // start.
    s.prepare(db_, "SELECT count(*) FROM hosting_uptime_minutes WHERE seconds>0");
    sqlite3_step(s.stmt);
    return sqlite3_column_int64(s, 0);
  }

  TestDir dir_{"uptime"};
  sqlite3* db_ = nullptr;
};

// Built bit by bit, so it does not share the shift arithmetic under test.
uint64_t bits(int from, int to) {
  uint64_t m = 0;
  for (int i = from; i < to; i++) m |= 1ULL << i;
  return m;
}

TEST_F(Uptime, ThirtySecondsApartSetThirtyBitsAHundredFiftyNothing) {
  sample(kMinute + 10);
  sample(kMinute + 40);
  EXPECT_EQ(mask(kMinute), bits(10, 40));
  // 150 s is over the 120 s limit, so the mask must stay as it was.
  sample(kMinute + 40 + 150);
  EXPECT_EQ(mask(kMinute), bits(10, 40));
  EXPECT_EQ(minutes(), 1);
}

TEST_F(Uptime, SampleAcrossAMinuteBoundarySetsBothMinutes) {
  sample(kMinute + 50);
  sample(kMinute + 70);
  EXPECT_EQ(mask(kMinute), bits(50, 60));
  EXPECT_EQ(mask(kMinute + 60), bits(0, 10));
}

TEST_F(Uptime, QuietSampleWritesNothingAndPidZeroIsNotRunning) {
  sample(kMinute + 10);
  sample(kMinute + 40);
  const int before = sqlite3_total_changes(db_);
  // Only 5 s after the last stored sample and unchanged, so within the 9 s that write nothing.
  sample(kMinute + 45);
  EXPECT_EQ(sqlite3_total_changes(db_), before);
  // The changed pid breaks the run, so seconds 40 to 49 stay uncredited.
  sample(kMinute + 50, 1, 0);  // pid 0: down, a new process as well
  sample(kMinute + 55, 1, 0);
  EXPECT_EQ(mask(kMinute), bits(10, 40));
}

TEST_F(Uptime, ClockSetBackClearsTheHistory) {
  sample(kMinute + 10);
  sample(kMinute + 40);
  ASSERT_EQ(minutes(), 1);
  sample(kMinute - 20);
  EXPECT_EQ(minutes(), 0);
}

// History seeded straight into the table as full minutes (the shape a
// month of one-second samples leaves), ending at `end`; then real samples.
void seed_full_minutes(sqlite3* db, int64_t first, int64_t end) {
  // The mask has its low 60 bits set, matching the 60 seconds beside it. `first` must be a whole
  // minute; rows follow every 60 s while below `end`.
  SqlStmt s;
  ASSERT_EQ(sql_prepare_bound(db, &s,
                              "WITH RECURSIVE m(x) AS (SELECT ? UNION ALL SELECT x+60 FROM m WHERE x+60<?) "
                              "INSERT OR REPLACE INTO hosting_uptime_minutes SELECT x,1152921504606846975,60 FROM m",
                              first, end),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s.stmt), SQLITE_DONE);
}

TEST_F(Uptime, ThirtyDaysRunningGiveOneHundredFifteenGiveFifty) {
  const int64_t now = kMinute + 3600;
  sample(now - 200);  // makes the tables and the first sample
  // The seed stops 120 s short of 15 days. The sample at `now` credits exactly that stretch, the
  // longest gap allowed, and brings the sum to 1296000.
  seed_full_minutes(db_, now - UPTIME_WINDOW_S / 2, now - 120);
  sample(now - 120);
  EXPECT_EQ(sample(now), 50);  // 15 days of up time in the window

  seed_full_minutes(db_, now - UPTIME_WINDOW_S - 3600, now);
  // The window now starts 40 s into a minute: that minute is trimmed, and the 100 s credited here
  // make up the full 2592000.
  EXPECT_EQ(sample(now + 100), 100);  // 30 days; older minutes pruned
  SqlStmt s;
  ASSERT_EQ(sql_prepare_bound(db_, &s, "SELECT count(*) FROM hosting_uptime_minutes WHERE minute+60<=?",
                              now + 100 - UPTIME_WINDOW_S),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s.stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(s, 0), 0);
}

TEST_F(Uptime, TooEarlyClockFails) {
  int32_t percent = 5;
  // The last refused time. The preset 5 shows that the percentage is reset even on failure.
  EXPECT_EQ(hosting_uptime_update(db_, kDn, kSn, kPid, kBorn, 1, UPTIME_WINDOW_S - 1, &percent), 0);
  EXPECT_EQ(percent, 0);
}

}  // namespace

// The checkpoint policy on plain connections to files in a temporary folder.
#include "core/sql_checkpoint.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/log.h"
#include "core/sql_checkpoint_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/log_test_support.h"
#include "testing/wait_test_support.h"

namespace {

// Holds up to two connections and what their joins answered. A test fills the slots it needs, and
// TearDown ends whatever is still there.
class SqlCheckpoint : public ::testing::Test {
 protected:
  void TearDown() override {
    // Both leaves come before the closes, as a connection must leave while it is still open.
    // Unused slots are null, which leave and close accept.
    sql_checkpointer_leave(joined_[0], first_);
    sql_checkpointer_leave(joined_[1], second_);
    sqlite3_close(first_);
    sqlite3_close(second_);
  }
  // The log hook that a join installs runs only for commits in write-ahead-log mode, so the mode
  // is set here.
  sqlite3* open_logged(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    return db;
  }
  // Waits because a helper may take a moment to appear or to go. The count is read again
  // afterwards, so a wait that ran out shows the real number in the failed comparison.
  static int helpers_become(int expected) {
    test_wait_until([expected] { return checkpointtest::helper_threads() == expected; }, 10000, 2);
    return checkpointtest::helper_threads();
  }
  TestDir dir_{"sqlckpt"};
  const std::string path_ = dir_.file("data.db");
  sqlite3* first_ = nullptr;
  sqlite3* second_ = nullptr;
  SqlCheckpointer* joined_[2] = {nullptr, nullptr};
};

}  // namespace

// One helper per file, from the first join to the last leave; none for a
// database in memory.
TEST_F(SqlCheckpoint, OneHelperPerFileFromTheFirstJoinToTheLastLeave) {
  // Later counts are compared with this one, so helpers already running do not matter.
  const int before = checkpointtest::helper_threads();
  first_ = open_logged(path_);
  second_ = open_logged(path_);
  joined_[0] = sql_checkpointer_join(first_);
  ASSERT_NE(joined_[0], nullptr);
  EXPECT_EQ(helpers_become(before + 1), before + 1) << "no helper after the first join";
  joined_[1] = sql_checkpointer_join(second_);
  EXPECT_EQ(joined_[1], joined_[0]) << "a second connection to the file gets a helper of its own";
  sql_checkpointer_leave(joined_[0], first_);
  // The leave took the file's users from 2 to 1. Without the null, a TearDown after an early
  // failure would leave again for the same connection and take off the second one's share.
  joined_[0] = nullptr;
  EXPECT_EQ(helpers_become(before + 1), before + 1) << "the second connection still writes the file";
  sql_checkpointer_leave(joined_[1], second_);
  joined_[1] = nullptr;
  EXPECT_EQ(helpers_become(before), before) << "the helper outlived the file's connections";

  sqlite3* memory = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &memory), SQLITE_OK);
  // A database in memory has an empty file name, so the join returns before it makes a helper or
  // sets the hook.
  EXPECT_EQ(sql_checkpointer_join(memory), nullptr);
  EXPECT_EQ(helpers_become(before), before);
  sql_checkpointer_leave(nullptr, memory);
  sqlite3_close(memory);
}

#ifdef OMBRIX_FAILPOINTS
// A helper that cannot open its connection (the file was renamed after the
// join) says so and ends; the commits then checkpoint themselves under the
// same limits, so the log still stays within the hard limit.
TEST_F(SqlCheckpoint, WithoutItsConnectionTheHelperLeavesCheckpointsToTheCommits) {
  // At 4096-byte pages each 12000-byte value spans about three, so 200 inserts write some 600
  // frames, far past kHard. The slack allows for the frames of the commit that crosses the limit,
  // since its checkpoint runs only after they are written.
  constexpr int kSoft = 16, kHard = 64, kCommitSlack = 16;
  const int before = checkpointtest::helper_threads();
  first_ = open_logged(path_);
  ASSERT_EQ(sqlite3_exec(first_, "CREATE TABLE t (v BLOB)", nullptr, nullptr, nullptr), SQLITE_OK);
  joined_[0] = sql_checkpointer_join(first_);
  ASSERT_NE(joined_[0], nullptr);
  // The helper opens its connection at the first request, not at the join, and without the create
  // flag, so the missing path makes that open fail.
  std::filesystem::rename(path_, path_ + ".moved");  // the open connection keeps its file

  LogCapture log;
  // The hook reads the limits at each commit, so they apply to a connection that has already
  // joined.
  sql_checkpoint_test_set_limits(kSoft, kHard);
  uintmax_t largest = 0;
  for (int i = 0; i < 200; i++) {
    ASSERT_EQ(sqlite3_exec(first_, "INSERT INTO t VALUES (zeroblob(12000))", nullptr, nullptr, nullptr), SQLITE_OK)
        << i;
    largest = std::max(largest, checkpointtest::log_bytes(path_));
  }
  sql_checkpoint_test_set_limits(0, 0);
  EXPECT_TRUE(log.contains("could not open", LOG_WARN));
  // The helper ends by itself after the failed open, although its connection has not left yet.
  EXPECT_EQ(helpers_become(before), before) << "the helper without a connection should end";
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(first_, "PRAGMA page_size", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  const int page_size = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  EXPECT_LE(largest, checkpointtest::log_bytes_for(kHard + kCommitSlack, page_size)) << "the log outgrew the limit";
  // A largest size of 0 would meet the upper bound without any log having been measured.
  EXPECT_GT(largest, 0u);
}
#endif

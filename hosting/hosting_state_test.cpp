/*
 * These tests run the row functions against real SQLite files, each in its own temporary folder.
 * Most open a database as a tick does, change the row through the state functions or plain SQL,
 * and then read single columns back, so the stored values are judged apart from the reader under
 * test. SQLite's total change counter shows when a call wrote no row at all. Lock contention needs
 * a second process: a child holds the write lock while the test tries to take it, and files and a
 * ready signal keep the two in step.
 */
#include "hosting/hosting_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/sql.h"
#include "hosting/server_config.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

// Limits the wait for the child's ready signal and, separately, the wait for its exit. The child's
// own limit is about the same: 3000 sleeps of 10 ms.
constexpr int kChildWaitMs = 30000;

// Holds the write lock of the hosting database in the folder args[0] until
// the file args[1] appears (or 30 s pass: exit 4).
TEST_CHILD(HoldHostingWriteLock) {
  sqlite3* db = nullptr;
  // Opens with `create` 0, so the parent must have made the database before it starts this child.
  if (hosting_db_open(args.at(0).c_str(), 0, &db) != 0 || hosting_db_begin(db) != SQLITE_OK) return 2;
  // Signalled only once BEGIN IMMEDIATE has succeeded, so a parent that sees it knows the lock is
  // held.
  test_child_ready();
  for (int i = 0; i < 3000 && access(args.at(1).c_str(), F_OK) != 0; i++) usleep(10000);
  // The loop also ends when its rounds run out, so the file is checked once more to tell a release
  // from a time-out.
  if (access(args.at(1).c_str(), F_OK) != 0) return 4;
  // Closing the connection rolls back the open transaction, which frees the write lock.
  sqlite3_close(db);
  return 0;
}

// Closes the connection at the end of its scope, also when a failed ASSERT leaves the test early.
struct Db {
  sqlite3* db = nullptr;
  ~Db() { sqlite3_close(db); }
};

// Opens, runs the bootstrap script and the migrations, as a tick does.
void open_ready(const std::string& folder, Db* out) {
  ASSERT_EQ(hosting_db_open(folder.c_str(), 1, &out->db), 0);
  ASSERT_EQ(hosting_db_bootstrap(out->db), 1);
  ASSERT_EQ(hosting_schema_migrate(out->db), 1);
}

// A ready database and its row as a tick reads it; null (and a failed check)
// when either fails.
HostingStatePtr open_and_read(const std::string& folder, Db* out) {
  open_ready(folder, out);
  HostingStatePtr st = hosting_state_new();
  // A failed ASSERT inside open_ready only returns from that helper, so its failure has to be
  // looked up here before the row is read.
  if (::testing::Test::HasFatalFailure() || !st || hosting_row_read(out->db, st.get()) != 1) {
    ADD_FAILURE() << "the hosting row could not be read";
    return nullptr;
  }
  return st;
}

// First column of the first row; -999 stands for a statement that failed or gave no row.
int64_t scalar(sqlite3* db, const char* sql) {
  SqlStmt s;
  if (s.prepare(db, sql) != SQLITE_OK || sqlite3_step(s.stmt) != SQLITE_ROW) return -999;
  return sqlite3_column_int64(s, 0);
}

std::string text(sqlite3* db, const char* sql) {
  SqlStmt s;
  if (s.prepare(db, sql) != SQLITE_OK || sqlite3_step(s.stmt) != SQLITE_ROW) return "<none>";
  char out[256];
  sql_column_text(s, 0, out, sizeof out);
  return out;
}

TEST(HostingState, EarlyFileGainsColumnsAndSeedsOverrideOnce) {
  TestDir dir("hosting_state");
  {
    // A file written by an early build: the first twelve columns only, plus
    // a public host the later override column must take over.
    Db early;
    ASSERT_EQ(hosting_db_open(dir.path().c_str(), 1, &early.db), 0);
    ASSERT_EQ(hosting_db_bootstrap(early.db), 1);
    ASSERT_EQ(sql_exec(early.db, "ALTER TABLE hosting ADD COLUMN public_host TEXT NOT NULL DEFAULT ''"), SQLITE_OK);
    // Stores ack 0 as well, so that the reader's fixed value of 1 can be told from the stored one
    // further down.
    ASSERT_EQ(sql_exec(early.db, "UPDATE hosting SET public_host='11.22.33.44',ack=0 WHERE id=1"), SQLITE_OK);
  }
  Db db;
  open_ready(dir.path(), &db);
  EXPECT_EQ(text(db.db, "SELECT public_ip_override FROM hosting WHERE id=1"), "11.22.33.44");
  // -1 means unknown, so a row that predates the column does not claim a failed reachability test.
  EXPECT_EQ(scalar(db.db, "SELECT external_reachable FROM hosting WHERE id=1"), -1);
  EXPECT_EQ(scalar(db.db, "SELECT directory_migrated FROM hosting WHERE id=1"), 1);
  EXPECT_EQ(scalar(db.db, "SELECT count(*) FROM sqlite_master WHERE name='directory_debt'"), 1);

  // Opening again changes nothing: the override is not seeded a second time.
  ASSERT_EQ(sql_exec(db.db, "UPDATE hosting SET public_ip_override='' WHERE id=1"), SQLITE_OK);
  // The counter covers rows inserted, updated or deleted on this connection, so an equal value
  // afterwards proves that the second migration touched none.
  const int64_t changes_before = sqlite3_total_changes(db.db);
  ASSERT_EQ(hosting_schema_migrate(db.db), 1);
  EXPECT_EQ(sqlite3_total_changes(db.db), changes_before);
  EXPECT_EQ(text(db.db, "SELECT public_ip_override FROM hosting WHERE id=1"), "");

  // A stored ack of 0 reads as 1; the stored test address is not what the reader gives.
  ASSERT_EQ(sql_exec(db.db, "UPDATE hosting SET test_service='https://elsewhere.invalid/x',born='junk' WHERE id=1"),
            SQLITE_OK);
  HostingStatePtr st = hosting_state_new();
  ASSERT_EQ(hosting_row_read(db.db, st.get()), 1);
  EXPECT_EQ(st->ack, 1);
  EXPECT_STREQ(st->test_service, server_config_connectivity_default());
  // The text 'junk' in `born` is no number and reads as 0, the value for an unknown start time.
  EXPECT_EQ(st->child.start_time, 0u);
  EXPECT_EQ(st->revision, 1);
}

TEST(HostingState, WritingAnEqualStateModifiesNoRow) {
  TestDir dir("hosting_state");
  Db db;
  HostingStatePtr st = open_and_read(dir.path(), &db);
  ASSERT_TRUE(st);
  st->enabled = 1;
  // Above 2147483647, so a serial number squeezed through a signed 32-bit value would not come
  // back equal. The start time below likewise needs more than 32 bits.
  st->sn = 4000000000u;
  st->child.start_time = 123456789012ULL;
  snprintf(st->connectivity_result, sizeof st->connectivity_result, "%s", "Public Ombrix listener reached.");
  st->registration_sn = 4000000001u;
  ASSERT_EQ(hosting_row_write(db.db, st.get()), 1);
  EXPECT_EQ(scalar(db.db, "SELECT ack FROM hosting WHERE id=1"), 1);

  HostingStatePtr back = hosting_state_new();
  ASSERT_EQ(hosting_row_read(db.db, back.get()), 1);
  EXPECT_EQ(back->sn, 4000000000u);
  EXPECT_EQ(back->registration_sn, 4000000001u);
  EXPECT_EQ(back->child.start_time, 123456789012ULL);

  // `back` was just read from the row, so each column group equals what is stored and the write
  // has nothing to do.
  const int64_t before = sqlite3_total_changes(db.db);
  ASSERT_EQ(hosting_row_write(db.db, back.get()), 1);
  EXPECT_EQ(sqlite3_total_changes(db.db), before);
  back->restarts = 2;
  ASSERT_EQ(hosting_row_write(db.db, back.get()), 1);
  EXPECT_EQ(sqlite3_total_changes(db.db), before + 1);  // one group changed, one row written
}

TEST(HostingState, SecondWriterGetsBusyWhileOneHoldsTheWriteLock) {
  TestDir dir("hosting_state");
  {
    // The inner scope closes this connection before the child starts, leaving the child as the
    // only holder of a lock.
    Db db;
    open_ready(dir.path(), &db);
  }
  TestDir out("hosting_state");
  const std::string release = out.file("release"), output = out.file("holder.out");
  int ready = -1;
  const pid_t child = test_child_start_signalling("HoldHostingWriteLock", {dir.path(), release}, output, &ready);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(test_child_wait_ready(child, ready, kChildWaitMs))
      << "the child did not take the write lock within 30 s: " << test_read_file(output);
  Db db;
  ASSERT_EQ(hosting_db_open(dir.path().c_str(), 0, &db.db), 0);
  // The answer comes only after the connection's busy time-out of 2000 ms, because the child keeps
  // its lock until the release file appears.
  EXPECT_TRUE(sql_is_busy(hosting_db_begin(db.db)));
  ASSERT_TRUE(test_write_file(release, "go"));
  // Waiting for the exit, not just writing the release file, is what guarantees that the lock is
  // gone before the second attempt.
  const int code = test_program_wait(child, kChildWaitMs);
  ASSERT_EQ(code, 0) << "the lock holder: " << test_child_result_text(code, kChildWaitMs) << "\n"
                     << test_read_file(output);
  EXPECT_EQ(hosting_db_begin(db.db), SQLITE_OK);  // free again once the holder is gone
  sql_exec(db.db, "ROLLBACK");
}

TEST(HostingState, MergeIsDroppedAfterAnotherWriterRaisedTheRevision) {
  TestDir dir("hosting_state");
  Db db;
  HostingStatePtr snapshot = open_and_read(dir.path(), &db);
  ASSERT_TRUE(snapshot);
  HostingStatePtr work = hosting_state_new();
  // A byte copy is enough because HostingState holds only plain values and arrays, with no
  // pointers to share.
  memcpy(work.get(), snapshot.get(), sizeof(HostingState));
  work->provision_votes = 25;
  snprintf(work->service_message, sizeof work->service_message, "%s", "provisioned");

  // Unchanged row: the result is stored and the revision kept.
  ASSERT_EQ(hosting_result_merge(work.get(), db.db, snapshot.get(), hosting_result_copy_provision), 0);
  EXPECT_EQ(scalar(db.db, "SELECT provision_votes FROM hosting WHERE id=1"), 25);
  EXPECT_EQ(scalar(db.db, "SELECT revision FROM hosting WHERE id=1"), 1);

  // A command raised the revision meanwhile: the result is dropped.
  ASSERT_EQ(sql_exec(db.db, "UPDATE hosting SET revision=2 WHERE id=1"), SQLITE_OK);
  // Differs from the stored 25, so a merge that wrongly went through would show in the row.
  work->provision_votes = 7;
  EXPECT_EQ(hosting_result_merge(work.get(), db.db, snapshot.get(), hosting_result_copy_provision), -1);
  EXPECT_EQ(scalar(db.db, "SELECT provision_votes FROM hosting WHERE id=1"), 25);
  EXPECT_EQ(sqlite3_get_autocommit(db.db), 1);  // rolled back, no transaction left open

  // A changed configuration file drops it too.
  ASSERT_EQ(hosting_row_read(db.db, snapshot.get()), 1);
  std::string conf = dir.file("ombrix-server.conf");
  ASSERT_TRUE(test_write_file(conf, "port = 28091\n"));
  snprintf(work->config_path, sizeof work->config_path, "%s", conf.c_str());
  snprintf(work->config_digest, sizeof work->config_digest, "%s", std::string(64, '0').c_str());
  EXPECT_EQ(hosting_result_merge(work.get(), db.db, snapshot.get(), hosting_result_copy_provision), -1);
}

TEST(HostingState, RestartRetryResetNeverCreatesTheFile) {
  TestDir dir("hosting_state");
  EXPECT_EQ(hosting_restart_retry_reset(dir.path().c_str()), -1);
  EXPECT_FALSE(test_read_bytes(dir.file(HOSTING_DB_FILE_NAME)).size() > 0);
  Db db;
  open_ready(dir.path(), &db);
  // Sets up the case the reset looks for: hosting on, a retry far in the future, and a message
  // saying that the last restart failed on unverified components.
  ASSERT_EQ(sql_exec(db.db,
                     "UPDATE hosting SET enabled=1,restarts=4,retry_at=99999999999,service_message='Restart failed: "
                     "Server components are unverified (x)' WHERE id=1"),
            SQLITE_OK);
  EXPECT_EQ(hosting_restart_retry_reset(dir.path().c_str()), 0);
  EXPECT_EQ(scalar(db.db, "SELECT restarts FROM hosting WHERE id=1"), 0);
  EXPECT_LT(scalar(db.db, "SELECT retry_at FROM hosting WHERE id=1"), 99999999999);
}

}  // namespace

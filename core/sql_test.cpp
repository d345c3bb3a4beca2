/*
 * Exercises the SQL helpers against real SQLite database files: typed binding and reading,
 * one-call statements, nested write units, and single-row updates under lock contention. Each test
 * opens its database through Db, creates its own table t, and compares the helpers' result codes
 * with what SQLite then reports. The contention test adds a second connection to the same file and
 * depends on its steps' order: the lock is taken, waited on in vain, and then released from a
 * thread while a retry is under way.
 */
#include "core/sql.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "testing/fs_test_support.h"

namespace {

// The tests declare the TestDir first, then the Db, then their statements, so destruction runs the
// other way round. That order matters because sqlite3_close refuses to close a connection that
// still has an unfinalized statement.
struct Db {
  sqlite3* db = nullptr;
  // A constructor cannot use the ASSERT macros, so a failed open is recorded and the test carries
  // on to its next check.
  explicit Db(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~Db() { sqlite3_close(db); }
};

// Answers -1 when the count itself fails, so a broken query cannot pass for an empty table;
// sql_count answers 0 in both cases.
int CountRows(sqlite3* db) {
  SqlStmt stmt;
  if (stmt.prepare(db, "SELECT COUNT(*) FROM t") != SQLITE_OK || sqlite3_step(stmt) != SQLITE_ROW) return -1;
  return sqlite3_column_int(stmt, 0);
}

TEST(Sql, BindAndReadRoundTripWithTheirEdgeCases) {
  TestDir dir("sql");
  Db d(dir.file("a.db"));
  ASSERT_EQ(sql_exec(d.db, "CREATE TABLE t(g BLOB, s TEXT, n TEXT, i INTEGER, b BLOB)"), SQLITE_OK);
  uint8_t guid[SQL_GUID_SIZE];
  // With 16 bytes this gives 0xF0 to 0xFF, none of them zero, which the short-blob check at the
  // end relies on.
  for (int i = 0; i < SQL_GUID_SIZE; i++) guid[i] = static_cast<uint8_t>(0xF0 + i);
  SqlStmt ins;
  ASSERT_EQ(ins.prepare(d.db, "INSERT INTO t VALUES(?,?,?,?,?)"), SQLITE_OK);
  sql_bind_guid(ins, 1, guid);
  sql_bind_text(ins, 2, nullptr);     // the empty text
  sql_bind_text_or_null(ins, 3, "");  // NULL
  sql_bind_int64(ins, 4, INT64_MIN);
  sql_bind_blob(ins, 5, nullptr, 0);  // an empty blob, not NULL
  ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);

  SqlStmt sel;
  // typeof shows the storage class that the bind produced, which tells NULL from empty text and an
  // empty blob from NULL.
  ASSERT_EQ(sel.prepare(d.db, "SELECT g, s, typeof(n), i, typeof(b), 'longer text' FROM t"), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(sel), SQLITE_ROW);
  uint8_t back[SQL_GUID_SIZE];
  sql_column_guid(sel, 0, back);
  EXPECT_EQ(memcmp(back, guid, SQL_GUID_SIZE), 0);
  // Filled with other characters, so a call that left the buffer alone would not pass for the
  // empty text.
  char text[8] = "zzzzzzz";
  sql_column_text(sel, 1, text, sizeof text);
  EXPECT_STREQ(text, "");
  sql_column_text(sel, 2, text, sizeof text);
  EXPECT_STREQ(text, "null");
  EXPECT_EQ(sql_column_int64(sel, 3), INT64_MIN);
  sql_column_text(sel, 4, text, sizeof text);
  EXPECT_STREQ(text, "blob");
  // The text has 11 characters; 8 bytes hold 7 of them and the NUL.
  sql_column_text(sel, 5, text, sizeof text);
  EXPECT_STREQ(text, "longer ");  // cut to the buffer
  // A short blob read as a GUID fills the rest with zeros.
  sql_column_guid(sel, 1, back);
  // The buffer still held the GUID read earlier, so zeros here prove that the call overwrote all
  // of it.
  for (uint8_t b : back) EXPECT_EQ(b, 0);
}

TEST(Sql, PreparedRowBindsEachValueByItsType) {
  TestDir dir("sql");
  Db d(dir.file("a.db"));
  // The columns have no declared type, so SQLite converts nothing on insert and typeof later shows
  // exactly what was bound.
  ASSERT_EQ(sql_exec(d.db, "CREATE TABLE t(a, b, c, d, e, f, g, h)"), SQLITE_OK);
  uint8_t guid[SQL_GUID_SIZE] = {1, 2, 3};
  const char name[8] = "box";
  // An enum over uint8_t has to arrive as the number 7, not as a character.
  enum Kind : uint8_t { KIND_B = 7 };
  SqlStmt ins;
  // 4000000000 is above the largest 32-bit signed value; bound as an int it would come back as
  // -294967296.
  ASSERT_EQ(sql_prepare_bound(d.db, &ins, "INSERT INTO t VALUES(?,?,?,?,?,?,?,?)", uint32_t{4000000000u}, name,
                              SqlGuid{guid}, SqlTextOrNull{""}, KIND_B, 2.5, SqlBlob{"xy", 2}, SqlNull{}),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(ins), SQLITE_DONE);
  SqlStmt sel;
  ASSERT_EQ(sel.prepare(d.db,
                        "SELECT a, b, length(c), typeof(d), e, f, typeof(g), typeof(h) FROM t"),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(sel), SQLITE_ROW);
  EXPECT_EQ(sql_column_int64(sel, 0), 4000000000LL);  // no 32-bit wrap
  // Entry 0 is a filler, since column 0 is compared as a number above. SQLite turns the numbers 7
  // and 2.5 into text when they are read as text.
  const char* want[] = {nullptr, "box", "16", "null", "7", "2.5", "blob", "null"};
  for (int col = 1; col < 8; col++)
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(sel, col)), want[col]) << col;

  // A statement that does not prepare answers its own code and binds nothing.
  SqlStmt bad;
  EXPECT_EQ(sql_prepare_bound(d.db, &bad, "INSERT INTO nowhere VALUES(?)", 1), SQLITE_ERROR);
  // Too many values: the first bind out of range is the answer.
  SqlStmt over;
  // The statement has one placeholder, so the second value goes to index 2, which does not exist.
  EXPECT_EQ(sql_prepare_bound(d.db, &over, "SELECT ?", 1, 2), SQLITE_RANGE);
}

TEST(Sql, RunBoundAndCountGiveResultsAndZeroOnFailure) {
  TestDir dir("sql");
  Db d(dir.file("a.db"));
  ASSERT_EQ(sql_exec(d.db, "CREATE TABLE t(k INTEGER PRIMARY KEY, s TEXT)"), SQLITE_OK);
  EXPECT_EQ(sql_run_bound(d.db, "INSERT INTO t VALUES(?, ?)", 1, "one"), RESULT_SUCCESS);
  EXPECT_EQ(sql_run_bound(d.db, "INSERT INTO t VALUES(?, ?)", 2, "two"), RESULT_SUCCESS);
  EXPECT_EQ(sql_run_bound(d.db, "INSERT INTO t VALUES(?, ?)", 2, "again"), RESULT_ERROR);  // the key is taken
  EXPECT_EQ(sql_run_bound(d.db, "INSERT INTO nowhere VALUES(?)", 1), RESULT_ERROR);
  EXPECT_EQ(sql_run_bound(nullptr, "SELECT 1"), RESULT_ERROR);

  // Still 2: the insert with the taken key left nothing behind.
  EXPECT_EQ(sql_count(d.db, "SELECT COUNT(*) FROM t"), 2);
  EXPECT_EQ(sql_count(d.db, "SELECT COUNT(*) FROM t WHERE s = ?", "two"), 1);
  // COUNT gives a row even for no matches; this query gives none, as the largest key is 2.
  EXPECT_EQ(sql_count(d.db, "SELECT k FROM t WHERE k > ?", 5), 0);  // no row
  EXPECT_EQ(sql_count(d.db, "SELECT COUNT(*) FROM nowhere"), 0);
  EXPECT_EQ(sql_count(nullptr, "SELECT 1"), 0);
}

TEST(Sql, WriteUnitsNestAsSavepointsAndRollBackAlone) {
  TestDir dir("sql");
  Db d(dir.file("a.db"));
  ASSERT_EQ(sql_exec(d.db, "CREATE TABLE t(k INTEGER PRIMARY KEY)"), SQLITE_OK);
  SqlTx outer;
  ASSERT_EQ(sql_tx_begin(d.db, &outer, "outer_unit"), SQLITE_OK);
  EXPECT_TRUE(outer.outer);
  ASSERT_EQ(sql_exec(d.db, "INSERT INTO t VALUES(1)"), SQLITE_OK);
  SqlTx inner;
  // A transaction is already open, so this unit becomes a savepoint inside it and does not own the
  // transaction.
  ASSERT_EQ(sql_tx_begin(d.db, &inner, "inner_unit"), SQLITE_OK);
  EXPECT_FALSE(inner.outer);
  ASSERT_EQ(sql_exec(d.db, "INSERT INTO t VALUES(2)"), SQLITE_OK);
  sql_tx_rollback(d.db, &inner);
  sql_tx_rollback(d.db, &inner);               // a second rollback is harmless
  EXPECT_EQ(sqlite3_get_autocommit(d.db), 0);  // the outer unit is still open
  ASSERT_EQ(sql_tx_commit(d.db, &outer), SQLITE_OK);
  // Key 2 went with the inner unit and key 1 was committed with the outer one.
  EXPECT_EQ(CountRows(d.db), 1);
  EXPECT_EQ(sql_tx_commit(d.db, &outer), SQLITE_MISUSE);  // no longer open

  SqlTx again;
  ASSERT_EQ(sql_tx_begin(d.db, &again, "again"), SQLITE_OK);
  ASSERT_EQ(sql_exec(d.db, "INSERT INTO t VALUES(3)"), SQLITE_OK);
  sql_tx_rollback(d.db, &again);
  EXPECT_EQ(CountRows(d.db), 1);
  EXPECT_EQ(sql_tx_begin(nullptr, &again, "x"), SQLITE_MISUSE);
}

TEST(Sql, ChangeOneRowTellsChangedMissingAndBusy) {
  TestDir dir("sql");
  std::string path = dir.file("a.db");
  Db d(path);
  ASSERT_EQ(sql_exec(d.db, "CREATE TABLE t(k INTEGER PRIMARY KEY, v INTEGER); INSERT INTO t VALUES(1, 0)"), SQLITE_OK);
  SqlStmt up;
  ASSERT_EQ(up.prepare(d.db, "UPDATE t SET v = v + 1 WHERE k = ?"), SQLITE_OK);
  sql_bind_int64(up, 1, 1);
  EXPECT_EQ(sql_change_one_row(d.db, up), RESULT_SUCCESS);
  // SQLite refuses new bindings on a stepped statement until it is reset.
  sqlite3_reset(up);
  sql_bind_int64(up, 1, 99);
  // The statement runs without error but matches no row, which is reported apart from a failure.
  EXPECT_EQ(sql_change_one_row(d.db, up), RESULT_NOT_FOUND);
  EXPECT_EQ(sql_change_one_row(nullptr, up), RESULT_INVALID_PARAM);

  // Another connection holds the write lock: busy after the retry window.
  Db other(path);
  // BEGIN IMMEDIATE takes the write lock at once, without needing a write first.
  ASSERT_EQ(sql_exec(other.db, "BEGIN IMMEDIATE"), SQLITE_OK);
  sqlite3_reset(up);
  sql_bind_int64(up, 1, 1);
  // A window of 20 ms keeps the wait short, as the lock is not released during it.
  EXPECT_EQ(sql_change_one_row(d.db, up, 20), RESULT_BUSY);
  SqlTx tx;
  tx.retry_ms = 20;
  EXPECT_TRUE(sql_is_busy(sql_tx_begin(d.db, &tx, "blocked")));
  EXPECT_FALSE(tx.open);

  // Released while the step retries: the change goes through. The commit
  // waits out the moments the retrying step holds its read lock; without
  // the wait it fails once and the lock is never released.
  int committed = SQLITE_ERROR;
  // The lock is held for about 30 ms more while the retry window is 10000 ms, so the update
  // normally meets the lock first and then gets through.
  std::thread release([&] {
    sqlite3_sleep(30);
    sqlite3_busy_timeout(other.db, 10000);
    committed = sql_exec(other.db, "COMMIT");
  });
  sqlite3_reset(up);
  EXPECT_EQ(sql_change_one_row(d.db, up, 10000), RESULT_SUCCESS);
  // The thread writes committed by reference, so it may be read only after the join.
  release.join();
  EXPECT_EQ(committed, SQLITE_OK);
}

}  // namespace

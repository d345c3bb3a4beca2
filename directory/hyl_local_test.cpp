// The local directory mirror on a real SQLite file: newer-wins writes and
// tombstones, the search filter and its limits, batches (nesting, and that
// another thread's write is never caught in a batch's rollback), and the
// sync positions.
#include "directory/hyl_local.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "core/platform.h"
#include "testing/fs_test_support.h"

namespace {

// Builds a live record whose created_at equals updated_at. Fields without a parameter keep what
// hyl_user_record_clear left, so a test sets symbols, class_rejection or description itself before
// storing. Names too long for their field are cut.
HylUserRecord user(int8_t den, uint32_t sn, int64_t updated_at, const char* first = "Ann", const char* last = "Lee",
                   int64_t fee = 0) {
  HylUserRecord r;
  hyl_user_record_clear(&r);
  r.denomination = den;
  r.serial_number = sn;
  r.updated_at = updated_at;
  r.created_at = updated_at;
  r.inbox_fee = fee;
  str_copy_trunc(r.first_name, first, sizeof r.first_name);
  str_copy_trunc(r.last_name, last, sizeof r.last_name);
  return r;
}

// Gives each test an empty mirror in its own folder. The connection is process-wide and a second
// open returns success at once, so a mirror left open by one test would make the next one work on
// the wrong file.
class HylLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(hyl_local_open(dir_.c_str()), RESULT_SUCCESS);
  }
  // Runs after a failed ASSERT too. Closing rolls back a batch the test left open, which frees the
  // mirror for the next test.
  void TearDown() override { hyl_local_close(); }

  // Every row of the given filter (defaults: live rows by name).
  std::vector<HylUserRecord> find(const HylSearchFilter& f, int capacity = 600, int64_t* total = nullptr,
                                  std::vector<uint8_t>* deleted = nullptr) {
    // Both buffers hold capacity entries, because the search may write one flag for each record it
    // returns. They are trimmed to the returned count afterwards.
    std::vector<HylUserRecord> out(capacity);
    std::vector<uint8_t> flags(capacity);
    // Starts at -1 so that a search failing before it sets the count yields an empty result, not
    // rows of blank records.
    int count = -1;
    EXPECT_EQ(hyl_local_search(&f, out.data(), capacity, &count, total, flags.data()), RESULT_SUCCESS);
    out.resize(count < 0 ? 0 : count);
    flags.resize(out.size());
    if (deleted) *deleted = flags;
    return out;
  }
  // Fetches the single row at an address, tombstone or not, and notes in last_deleted_ which it
  // was. Capacity 4 leaves room for a second row to show up, so the size check can catch a
  // duplicate address. Negative denominations such as -3 work as a filter because "any" is -100.
  HylUserRecord only(int8_t den, uint32_t sn) {
    HylSearchFilter f;
    hyl_local_search_filter_init(&f);
    f.include_deleted = 1;
    f.denomination = den;
    f.serial_number = sn;
    std::vector<uint8_t> deleted;
    auto rows = find(f, 4, nullptr, &deleted);
    EXPECT_EQ(rows.size(), 1u);
    last_deleted_ = !deleted.empty() && deleted[0];
    return rows.empty() ? HylUserRecord{} : rows[0];
  }

  TestDir tmp_{"hyl_local"};  // removed after TearDown
  // Must stay declared after tmp_: members are initialised in declaration order and this one reads
  // tmp_.path().
  const std::string dir_ = tmp_.path();
  // Describes the row of the latest only() call, so a test checks it before calling only() again.
  bool last_deleted_ = false;
};

TEST_F(HylLocal, NewerWinsForRecordsAndTombstones) {
  HylUserRecord r = user(1, 10, 100, "Ann", "Lee", 5);
  ASSERT_EQ(hyl_local_upsert(&r), RESULT_SUCCESS);
  // Older: nothing changes, and it still succeeds.
  HylUserRecord older = user(1, 10, 99, "Old", "Name", 1);
  ASSERT_EQ(hyl_local_upsert(&older), RESULT_SUCCESS);
  EXPECT_STREQ(only(1, 10).first_name, "Ann");
  // Equal: overwrites.
  HylUserRecord same = user(1, 10, 100, "Anna", "Lee", 6);
  ASSERT_EQ(hyl_local_upsert(&same), RESULT_SUCCESS);
  EXPECT_STREQ(only(1, 10).first_name, "Anna");
  EXPECT_EQ(only(1, 10).inbox_fee, 6);

  // An older tombstone leaves the row live; a newer one deletes it and keeps the fields.
  ASSERT_EQ(hyl_local_tombstone(1, 10, 50), RESULT_SUCCESS);
  // Called just to refresh last_deleted_. The tombstone at 50 is older than the stored 100, so the
  // row has to stay live.
  only(1, 10);
  EXPECT_FALSE(last_deleted_);
  ASSERT_EQ(hyl_local_tombstone(1, 10, 200), RESULT_SUCCESS);
  HylUserRecord gone = only(1, 10);
  EXPECT_TRUE(last_deleted_);
  // The deletion time replaces updated_at, so from here on a record has to carry 200 or more to
  // bring the row back.
  EXPECT_EQ(gone.updated_at, 200);
  EXPECT_STREQ(gone.first_name, "Anna");

  // A tombstone for an unknown address: a deleted row with empty fields; a
  // newer record revives it.
  ASSERT_EQ(hyl_local_tombstone(-3, 4000000000u, 300), RESULT_SUCCESS);
  // Serial 4000000000 is above 2147483647, the largest signed 32-bit value, so this fails if the
  // serial passes through a signed 32-bit column or bind on the way in or out.
  HylUserRecord t = only(-3, 4000000000u);
  EXPECT_TRUE(last_deleted_);
  EXPECT_STREQ(t.first_name, "");
  EXPECT_EQ(t.inbox_fee, 0);
  HylUserRecord back = user(-3, 4000000000u, 301, "Bo", "Day", 7);
  ASSERT_EQ(hyl_local_upsert(&back), RESULT_SUCCESS);
  t = only(-3, 4000000000u);
  EXPECT_FALSE(last_deleted_);
  EXPECT_EQ(t.denomination, -3);
  EXPECT_EQ(t.serial_number, 4000000000u);
  EXPECT_STREQ(t.last_name, "Day");

  // Two addresses were written: (1, 10) ended as a tombstone and (-3, 4000000000) was revived,
  // hence one of each.
  int64_t live = -1, deleted = -1;
  ASSERT_EQ(hyl_local_counts(&live, &deleted), RESULT_SUCCESS);
  EXPECT_EQ(live, 1);
  EXPECT_EQ(deleted, 1);
}

TEST_F(HylLocal, SearchFiltersSortsAndLimits) {
  // 600 rows: serials 1..600, denominations 0..5, names cycling, one deleted.
  ASSERT_EQ(hyl_local_begin_batch(), RESULT_SUCCESS);
  // The remainders fix the counts expected below. sn % 6 picks both denomination and first name,
  // giving 100 rows for each. An even remainder means an even serial, so Alma, 50%off and Bo_b go
  // with "Even" and the other three names with "Odd". The fee is ten times the serial.
  for (uint32_t sn = 1; sn <= 600; sn++) {
    const char* firsts[] = {"Alma", "alba", "50%off", "50xoff", "Bo_b", "Carl"};
    HylUserRecord r = user((int8_t)(sn % 6), sn, 1000 + sn, firsts[sn % 6], sn % 2 ? "Odd" : "Even", sn * 10);
    r.first_symbol = (uint8_t)(sn % 7);
    r.second_symbol = (uint8_t)(sn % 5);
    r.class_rejection = (int8_t)(sn % 3 - 1);
    snprintf(r.description, sizeof r.description, "id %u here", sn);
    ASSERT_EQ(hyl_local_upsert(&r), RESULT_SUCCESS);
  }
  // The address must be one the loop wrote: serial 1 has denomination 1 % 6 = 1. It is an "alba" /
  // "Odd" row, which is why the counts for those names are one short below. Time 5000 beats its
  // stored 1001.
  ASSERT_EQ(hyl_local_tombstone(1, 1, 5000), RESULT_SUCCESS);
  ASSERT_EQ(hyl_local_commit_batch(), RESULT_SUCCESS);

  HylSearchFilter f;
  hyl_local_search_filter_init(&f);
  int64_t total = 0;
  EXPECT_EQ(find(f, 600, &total).size(), 50u);  // limit 0 means 50
  EXPECT_EQ(total, 599);                        // the tombstone is left out
  // Above the maximum, so it is cut to 500 rather than refused; 599 live rows exist, enough to
  // show the cut.
  f.limit = 1000;
  EXPECT_EQ(find(f).size(), 500u);
  EXPECT_EQ(find(f, 7).size(), 7u);  // never more than the capacity
  f.include_deleted = 1;
  f.limit = 500;
  f.offset = 500;
  // With the tombstone included there are 600 rows, and skipping 500 leaves 100. The total ignores
  // limit and offset, so it stays 600.
  EXPECT_EQ(find(f, 600, &total).size(), 100u);
  EXPECT_EQ(total, 600);

  // Prefixes: wildcards in the text are plain characters; case does not matter.
  hyl_local_search_filter_init(&f);
  f.limit = 500;
  // Serials 2, 8, ... 596 carry "50%off". If the percent sign acted as a wildcard, the 100
  // "50xoff" rows would match as well and the count would be 200.
  f.first_name = "50%";
  auto rows = find(f);
  ASSERT_EQ(rows.size(), 100u);
  for (const auto& r : rows) EXPECT_STREQ(r.first_name, "50%off");
  f.first_name = "bo_";
  EXPECT_EQ(find(f).size(), 100u);
  f.first_name = "AL";
  EXPECT_EQ(find(f).size(), 199u);  // Alma and alba, less the deleted row
  f.first_name = nullptr;
  // No first name starts with "od", so these matches come from the last name alone: 300 odd
  // serials less the deleted serial 1.
  f.either_name = "od";
  EXPECT_EQ(find(f).size(), 299u);  // odd serials less the deleted one
  f.either_name = nullptr;
  // The leading "d " ties the digits to the start of the number, so 112 or 512 does not match
  // although both contain "12".
  f.description = "d 12";
  EXPECT_EQ(find(f).size(), 11u);  // 12, 120..129

  // Ranges and equalities.
  hyl_local_search_filter_init(&f);
  f.limit = 500;
  f.serial_min = 100;
  f.serial_max = 109;
  // Fee 1020 belongs to serial 102, so the serial range 100 to 109 shrinks to 102 to 109, eight
  // rows. Both ends count, which shows the bounds are inclusive.
  f.inbox_fee_min = 1020;
  EXPECT_EQ(find(f).size(), 8u);
  // Added to the ranges above, this leaves serials 103 and 108: 103 % 5 and 108 % 5 are 3 in the
  // second symbol, and 108 % 7 is 3 in the first.
  f.symbol_a = 3;
  for (const auto& r : find(f)) EXPECT_TRUE(r.first_symbol == 3 || r.second_symbol == 3);

  // Sort 4 descending: denomination descending, serial ascending.
  hyl_local_search_filter_init(&f);
  f.limit = 500;
  f.sort = HYL_SORT_ADDRESS;
  f.descending = 1;
  rows = find(f);
  ASSERT_EQ(rows.size(), 500u);
  // Denomination 5 holds serials 5, 11, ... 599. Were the tie-break reversed along with the sort
  // key, 599 would come first instead of 5.
  EXPECT_EQ(rows[0].denomination, 5);
  EXPECT_EQ(rows[0].serial_number, 5u);
  EXPECT_EQ(rows[1].serial_number, 11u);
  // Default: last name, then first name, without case.
  f.sort = HYL_SORT_NAME;
  f.descending = 0;
  rows = find(f, 3);
  EXPECT_STREQ(rows[0].last_name, "Even");
  // Among the "Even" rows the first names are Alma, 50%off and Bo_b, and the digit 5 sorts before
  // letters.
  EXPECT_STREQ(rows[0].first_name, "50%off");

  // All 23 value fields set: 26 values bind and the query runs.
  hyl_local_search_filter_init(&f);
  // The four texts and nineteen numbers make 23 fields. either_name, symbol_a and symbol_b each
  // test two columns, which accounts for the three extra values. The total of 26 stays below
  // HYL_LOCAL_BIND_MAX, 48.
  f.first_name = "a";
  f.last_name = "b";
  f.either_name = "c";
  f.description = "d";
  f.denomination = f.denomination_min = f.denomination_max = 1;
  f.symbol_a = f.symbol_b = f.first_symbol = f.second_symbol = 1;
  f.class_rejection = f.class_rejection_min = f.class_rejection_max = 0;
  f.inbox_fee_min = f.inbox_fee_max = f.serial_number = f.serial_min = f.serial_max = 1;
  // The same second as both lower and upper limit can match nothing, since the lower limit is
  // exclusive. The point is that the longest WHERE text is accepted and runs.
  f.created_after = f.created_before = f.updated_after = f.updated_before = 1;
  EXPECT_EQ(find(f).size(), 0u);

  // A text too long once escaped is refused.
  hyl_local_search_filter_init(&f);
  // Each percent sign gains an escape character, so 600 characters become 1200, over
  // HYL_LOCAL_ESCAPED_TEXT_MAX of 1031. The limit applies after escaping; the raw text alone would
  // fit.
  std::string big(600, '%');  // 1200 escaped characters
  f.description = big.c_str();
  HylUserRecord out[1];
  int count = 0;
  EXPECT_EQ(hyl_local_search(&f, out, 1, &count, nullptr, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(hyl_local_search(&f, out, 0, &count, nullptr, nullptr), RESULT_INVALID_PARAM);
}

TEST_F(HylLocal, BatchesNestAndRollBack) {
  EXPECT_EQ(hyl_local_commit_batch(), RESULT_INVALID_PARAM);
  EXPECT_EQ(hyl_local_rollback_batch(), RESULT_INVALID_PARAM);
  HylUserRecord a = user(1, 1, 10), b = user(1, 2, 10);
  ASSERT_EQ(hyl_local_begin_batch(), RESULT_SUCCESS);
  ASSERT_EQ(hyl_local_begin_batch(), RESULT_SUCCESS);
  ASSERT_EQ(hyl_local_upsert(&a), RESULT_SUCCESS);
  ASSERT_EQ(hyl_local_commit_batch(), RESULT_SUCCESS);  // still open

  // A second connection does not see the row until the outer commit.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/" HYL_LOCAL_FILE_NAME).c_str(), &other), SQLITE_OK);
  // Counts all rows, tombstones included, as the other connection sees them. A new statement each
  // time, finalized before returning, ends the read, so the next call sees whatever has been
  // committed since.
  auto rows_seen = [&] {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(other, "SELECT COUNT(*) FROM hyl_users", -1, &s, nullptr);
    sqlite3_step(s);
    int n = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
    return n;
  };
  // Begin ran twice and commit once, so the transaction is still open and row a is not yet visible
  // outside it.
  EXPECT_EQ(rows_seen(), 0);
  ASSERT_EQ(hyl_local_commit_batch(), RESULT_SUCCESS);
  EXPECT_EQ(rows_seen(), 1);

  ASSERT_EQ(hyl_local_begin_batch(), RESULT_SUCCESS);
  ASSERT_EQ(hyl_local_begin_batch(), RESULT_SUCCESS);
  ASSERT_EQ(hyl_local_upsert(&b), RESULT_SUCCESS);
  // Unlike commit, a rollback at depth two does not just step out one level: it ends the batch, so
  // the commit that follows has nothing to close and is refused.
  ASSERT_EQ(hyl_local_rollback_batch(), RESULT_SUCCESS);  // the whole batch
  EXPECT_EQ(hyl_local_commit_batch(), RESULT_INVALID_PARAM);
  EXPECT_EQ(rows_seen(), 1);
  sqlite3_close(other);

  // Closing with a batch open rolls it back.
  ASSERT_EQ(hyl_local_begin_batch(), RESULT_SUCCESS);
  ASSERT_EQ(hyl_local_upsert(&b), RESULT_SUCCESS);
  hyl_local_close();
  EXPECT_FALSE(hyl_local_is_open());
  EXPECT_EQ(hyl_local_upsert(&b), RESULT_INVALID_PARAM);
  ASSERT_EQ(hyl_local_open(dir_.c_str()), RESULT_SUCCESS);
  int64_t live = 0, deleted = 0;
  ASSERT_EQ(hyl_local_counts(&live, &deleted), RESULT_SUCCESS);
  // Row a was committed; row b was written in two batches and both were undone, one by rollback
  // and one by closing.
  EXPECT_EQ(live, 1);
}

TEST_F(HylLocal, AnotherThreadsWriteSurvivesABatchRollback) {
  ASSERT_EQ(hyl_local_begin_batch(), RESULT_SUCCESS);
  HylUserRecord mine = user(1, 1, 10);
  ASSERT_EQ(hyl_local_upsert(&mine), RESULT_SUCCESS);
  // Atomic because this thread reads it while the writer may be setting it.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    HylUserRecord theirs = user(1, 2, 10, "Their", "Write");
    EXPECT_EQ(hyl_local_upsert(&theirs), RESULT_SUCCESS);
    done = true;
  });
  // The writer waits for the batch rather than joining its transaction.
  platform_sleep_ms(200);
  // After 200 ms an unblocked write would long be finished, so a false value here means the writer
  // is still waiting for the batch.
  EXPECT_FALSE(done.load());
  // Has to come before the join: the writer is waiting for the mutex this thread holds, and
  // joining first would hang both.
  ASSERT_EQ(hyl_local_rollback_batch(), RESULT_SUCCESS);
  writer.join();
  HylSearchFilter f;
  hyl_local_search_filter_init(&f);
  std::vector<HylUserRecord> rows = find(f);
  ASSERT_EQ(rows.size(), 1u);
  // Serial 1 went with the rollback, while serial 2 was written after it in its own right.
  EXPECT_EQ(rows[0].serial_number, 2u);
  // A commit from a thread without a batch is refused, not applied to ours.
  ASSERT_EQ(hyl_local_begin_batch(), RESULT_SUCCESS);
  // Starts as success, so the check at the end passes only if the other thread's call really
  // returned a refusal. It is read after the join and needs no lock.
  CoreResult other_rc = RESULT_SUCCESS;
  std::thread stranger([&] { other_rc = hyl_local_commit_batch(); });
  platform_sleep_ms(50);
  // Success here proves the stranger's commit did not end this thread's batch. It also precedes
  // the join, because the stranger may be waiting for the mirror until the batch ends.
  ASSERT_EQ(hyl_local_commit_batch(), RESULT_SUCCESS);
  stranger.join();
  EXPECT_EQ(other_rc, RESULT_INVALID_PARAM);
}

TEST_F(HylLocal, CursorsPerNodeAndShard) {
  // Filled with marker values, so the 77 checked below shows that a missing row leaves the output
  // untouched.
  HylCursor c = {77, 0, 0, 99};
  EXPECT_EQ(hyl_local_get_cursor(3, 10, 2, &c), RESULT_NOT_FOUND);
  EXPECT_EQ(c.updated_at, 77);  // left as it was
  int64_t at = 0;
  EXPECT_EQ(hyl_local_max_cursor(10, 2, &at), RESULT_NOT_FOUND);
  EXPECT_EQ(hyl_local_last_sync_at(&at), RESULT_NOT_FOUND);

  // Node 3 is further ahead (10000 against 1000) but has last_sync_at 0, never read to its end.
  // The two maximum queries therefore take their answers from different nodes.
  HylCursor a = {10000, -2, 4000000000u, 0};
  HylCursor b = {1000, 1, 5, 1234};
  ASSERT_EQ(hyl_local_save_cursor(3, 10, 2, &a), RESULT_SUCCESS);
  ASSERT_EQ(hyl_local_save_cursor(4, 10, 2, &b), RESULT_SUCCESS);
  ASSERT_EQ(hyl_local_save_cursor(4, 10, 3, &b), RESULT_SUCCESS);
  ASSERT_EQ(hyl_local_get_cursor(3, 10, 2, &c), RESULT_SUCCESS);
  EXPECT_EQ(c.updated_at, 10000);
  EXPECT_EQ(c.denomination, -2);
  EXPECT_EQ(c.serial_number, 4000000000u);
  ASSERT_EQ(hyl_local_max_cursor(10, 2, &at), RESULT_SUCCESS);
  EXPECT_EQ(at, 10000);
  // The shard count is part of the key: shard 2 of 9 covers something other than shard 2 of 10, so
  // their positions never mix.
  EXPECT_EQ(hyl_local_max_cursor(9, 2, &at), RESULT_NOT_FOUND);
  ASSERT_EQ(hyl_local_last_sync_at(&at), RESULT_SUCCESS);
  // Taken over every node and shard, so node 4's 1234 wins over node 3's 0.
  EXPECT_EQ(at, 1234);
  b.updated_at = 2000;  // replaces the row
  ASSERT_EQ(hyl_local_save_cursor(4, 10, 2, &b), RESULT_SUCCESS);
  ASSERT_EQ(hyl_local_get_cursor(4, 10, 2, &c), RESULT_SUCCESS);
  EXPECT_EQ(c.updated_at, 2000);
  ASSERT_EQ(hyl_local_clear_cursors(), RESULT_SUCCESS);
  EXPECT_EQ(hyl_local_get_cursor(4, 10, 2, &c), RESULT_NOT_FOUND);
}

// A total asked again for the same filter follows every change: this
// process's writes, another connection's commit, and a rolled-back batch.
TEST_F(HylLocal, RepeatedTotalFollowsEveryChange) {
  for (uint32_t sn = 1; sn <= 5; sn++) {
    HylUserRecord r = user(1, sn, 100);
    ASSERT_EQ(hyl_local_upsert(&r), RESULT_SUCCESS);
  }
  HylSearchFilter f;
  hyl_local_search_filter_init(&f);
  // Asks the same filter each time and returns just the total. The -1 start keeps a failed search
  // from passing as a real number.
  auto total_now = [&] {
    int64_t total = -1;
    find(f, 10, &total);
    return total;
  };
  EXPECT_EQ(total_now(), 5);
  EXPECT_EQ(total_now(), 5);
  HylUserRecord r = user(1, 6, 100);
  ASSERT_EQ(hyl_local_upsert(&r), RESULT_SUCCESS);
  EXPECT_EQ(total_now(), 6);

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/" HYL_LOCAL_FILE_NAME).c_str(), &other), SQLITE_OK);
  // Lets this connection wait up to five seconds for a lock instead of failing at once with a busy
  // error.
  sqlite3_busy_timeout(other, 5000);
  // Goes round the mirror's own write functions, so the mirror can learn of the row only from the
  // database. Columns not named take their defaults, which make it a live row.
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO hyl_users(denomination, serial_number) VALUES (2, 1)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  EXPECT_EQ(total_now(), 7);
  ASSERT_EQ(sqlite3_exec(other, "UPDATE hyl_users SET deleted=1 WHERE denomination=2", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  EXPECT_EQ(total_now(), 6);

  ASSERT_EQ(hyl_local_begin_batch(), RESULT_SUCCESS);
  r = user(1, 7, 100);
  ASSERT_EQ(hyl_local_upsert(&r), RESULT_SUCCESS);
  // Inside the batch its own uncommitted row counts: 6 + 1. After the rollback the answer must
  // drop to 6 again, so a total kept from within the batch may not be reused.
  EXPECT_EQ(total_now(), 7);
  ASSERT_EQ(hyl_local_rollback_batch(), RESULT_SUCCESS);
  EXPECT_EQ(total_now(), 6);
  ASSERT_EQ(hyl_local_tombstone(1, 1, 200), RESULT_SUCCESS);
  // The filter matches live rows only, so turning serial 1 into a tombstone lowers the total
  // although no row is removed.
  EXPECT_EQ(total_now(), 5);
}

// Description search through the trigram index finds exactly the rows (in
// the same order) of the plain case-blind LIKE it narrows, for texts with
// case, quotes, wildcards, short texts and non-ASCII letters, and it follows
// updates and deletions of the rows.
TEST_F(HylLocal, DescriptionSearchMatchesThePlainSubstringRule) {
  const char* descriptions[] = {"Writes about Quiro and more",
                                "ABOUT QUIROGA",
                                "about quir",
                                "say \"hi\" there",
                                "50% off today",
                                "50x off today",
                                "Émile and émile",
                                "under_score ok",
                                "a"};
  ASSERT_EQ(hyl_local_begin_batch(), RESULT_SUCCESS);
  // Ninety rows over nine descriptions give ten rows each, before the changes below. Varying
  // denomination and last name makes the result order depend on the sort and its tie-breaks, not
  // on the insertion order.
  for (uint32_t sn = 1; sn <= 90; sn++) {
    HylUserRecord r = user((int8_t)(sn % 6), sn, 100 + sn, "Ann", sn % 3 ? "Lee" : "Moe");
    str_copy_trunc(r.description, descriptions[sn % 9], sizeof r.description);
    ASSERT_EQ(hyl_local_upsert(&r), RESULT_SUCCESS);
  }
  ASSERT_EQ(hyl_local_tombstone(1, 1, 5000), RESULT_SUCCESS);
  // Serial 2 held "about quir". After this update it must be found by "nothing", and the index
  // must no longer offer it for its old text.
  HylUserRecord changed = user(2, 2, 9000, "Ann", "Lee");
  str_copy_trunc(changed.description, "now about nothing", sizeof changed.description);
  ASSERT_EQ(hyl_local_upsert(&changed), RESULT_SUCCESS);
  // Only the time changes here, so the row must still be found by its quoted "hi" after an update
  // that leaves the description alone.
  HylUserRecord same = user(3, 3, 9000, "Ann", "Moe");  // newer, same description
  str_copy_trunc(same.description, descriptions[3], sizeof same.description);
  ASSERT_EQ(hyl_local_upsert(&same), RESULT_SUCCESS);
  ASSERT_EQ(hyl_local_commit_batch(), RESULT_SUCCESS);

  const std::string path = dir_ + "/" HYL_LOCAL_FILE_NAME;
  // "ab" and "x" are shorter than three characters, too short for a trigram lookup, yet must give
  // the same rows as the plain rule. The two spellings of "émile" are there because SQLite's LIKE
  // ignores case for ASCII letters only. "about quiro" must not pick up the rows that end at
  // "quir".
  const char* texts[] = {"about quiro", "ABOUT", "\"hi\"", "50%",     "r_s",     "ÉMILE",
                         "émile",       "ab",    "bout q", "nothing", "Quiroga", "x"};
  for (const char* text : texts) {
    for (int deleted = 0; deleted < 2; deleted++) {
      HylSearchFilter f;
      hyl_local_search_filter_init(&f);
      f.description = text;
      f.include_deleted = (uint8_t)deleted;
      f.limit = 500;
      int64_t total = -1;
      std::vector<uint32_t> got;
      // Serials 1 to 90 are unique across denominations here, so the serial alone identifies a row
      // and the list also records the order.
      for (const auto& r : find(f, 600, &total)) got.push_back(r.serial_number);
      // The plain rule, straight on the file.
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      // The reference query spells out the search's default order, with denomination and serial as
      // tie-breaks. Without them, rows with equal names could come back in another order and the
      // comparison would fail by chance.
      std::string sql = std::string("SELECT serial_number FROM hyl_users WHERE ") + (deleted ? "1=1" : "deleted=0") +
                        " AND description LIKE '%' || ? || '%' ESCAPE '\\' COLLATE NOCASE ORDER BY last_name "
                        "COLLATE NOCASE, first_name COLLATE NOCASE, denomination, serial_number";
      ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
      std::string escaped;
      // Puts a backslash before the LIKE wildcards and the backslash itself, matching the ESCAPE
      // clause above: "50%" becomes "50\%" and finds "50% off" but not "50x off".
      for (const char* p = text; *p; p++) {
        if (*p == '%' || *p == '_' || *p == '\\') escaped.push_back('\\');
        escaped.push_back(*p);
      }
      sqlite3_bind_text(st, 1, escaped.c_str(), -1, SQLITE_TRANSIENT);
      std::vector<uint32_t> want;
      while (sqlite3_step(st) == SQLITE_ROW) want.push_back((uint32_t)sqlite3_column_int64(st, 0));
      sqlite3_finalize(st);
      sqlite3_close(db);
      // Comparing whole vectors checks order as well as content. The limit of 500 exceeds the 90
      // rows, so nothing is cut off and the total must equal the list's length.
      EXPECT_EQ(got, want) << "text " << text << " deleted " << deleted;
      EXPECT_EQ(total, (int64_t)want.size()) << "text " << text;
    }
  }
  // The index agrees with the rows it was kept from.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // An FTS5 command in the form of an insert: naming the table as its own column stores no row but
  // runs a check, which returns an error if the index is damaged.
  EXPECT_EQ(sqlite3_exec(db, "INSERT INTO hyl_users_desc(hyl_users_desc) VALUES ('integrity-check')", nullptr, nullptr,
                         nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A mirror written before the browse-order and description indexes gains
// them on open, keeps its rows, and finds old descriptions through the new
// index.
TEST(HylLocalUpgrade, OldFileGainsIndexesAndKeepsRows) {
  // Not part of the fixture, because SetUp would open the mirror and create a current file before
  // the old one could be written.
  TestDir tmp("hyl_local");
  const std::string dir = tmp.path();
  const std::string path = dir + "/" HYL_LOCAL_FILE_NAME;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Builds the older layout by hand: no description index and the former name index. user_version
  // is never set, so it reads 0, SQLite's default.
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL;"
                         "CREATE TABLE hyl_users(denomination INTEGER NOT NULL, serial_number INTEGER NOT NULL,"
                         "inbox_fee INTEGER NOT NULL DEFAULT 0, first_symbol INTEGER NOT NULL DEFAULT 0,"
                         "second_symbol INTEGER NOT NULL DEFAULT 0, class_rejection INTEGER NOT NULL DEFAULT 0,"
                         "created_at INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0,"
                         "first_name TEXT NOT NULL DEFAULT '', last_name TEXT NOT NULL DEFAULT '',"
                         "description TEXT NOT NULL DEFAULT '', deleted INTEGER NOT NULL DEFAULT 0,"
                         "synced_at INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(denomination, serial_number));"
                         "CREATE INDEX idx_hyl_users_name ON hyl_users(last_name COLLATE NOCASE, first_name COLLATE "
                         "NOCASE);"
                         "INSERT INTO hyl_users(denomination, serial_number, updated_at, first_name, last_name, "
                         "description) VALUES (1, 7, 10, 'Ann', 'Lee', 'writes about boats'),"
                         "(2, 8, 11, 'Bob', 'Ames', 'writes about trains'),"
                         "(3, 9, 12, 'Cy', 'Zed', 'Boats again');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  ASSERT_EQ(hyl_local_open(dir.c_str()), RESULT_SUCCESS);
  HylSearchFilter f;
  hyl_local_search_filter_init(&f);
  // Matches "writes about boats" and "Boats again" whatever the case. Both rows predate the
  // description index, so they are found only if the upgrade also covers existing rows.
  f.description = "BOATS";
  HylUserRecord out[4];
  int count = 0;
  int64_t total = 0;
  ASSERT_EQ(hyl_local_search(&f, out, 4, &count, &total, nullptr), RESULT_SUCCESS);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(total, 2);
  EXPECT_EQ(out[0].serial_number, 7u);  // Lee before Zed
  EXPECT_EQ(out[1].serial_number, 9u);
  int64_t live = 0, deleted = 0;
  ASSERT_EQ(hyl_local_counts(&live, &deleted), RESULT_SUCCESS);
  EXPECT_EQ(live, 3);
  hyl_local_close();

  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Returns the first column of the first row, or -1 when the statement fails or has no row, so an
  // error cannot pass for a count of 0.
  auto one_int = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    int v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return v;
  };
  EXPECT_EQ(one_int("PRAGMA user_version"), 1);
  EXPECT_EQ(one_int("SELECT COUNT(*) FROM sqlite_master WHERE name='idx_hyl_users_name'"), 0);
  EXPECT_EQ(one_int("SELECT COUNT(*) FROM sqlite_master WHERE name='idx_hyl_users_name_order'"), 1);
  // Queries the index directly, since a search could also find the row by scanning. The inner
  // double quotes make the word an FTS5 phrase; one hit is serial 8.
  EXPECT_EQ(one_int("SELECT COUNT(*) FROM hyl_users_desc WHERE hyl_users_desc MATCH '\"trains\"'"), 1);
  sqlite3_close(db);
  // A second open changes nothing.
  ASSERT_EQ(hyl_local_open(dir.c_str()), RESULT_SUCCESS);
  hyl_local_close();
}

TEST(HylLocalOpen, RefusesBadFoldersAndClosedUse) {
  EXPECT_EQ(hyl_local_open(""), RESULT_INVALID_PARAM);
  EXPECT_EQ(hyl_local_open(nullptr), RESULT_INVALID_PARAM);
  // 520 characters plus "/" and the 12 of the file name make 533, over the 511 limit.
  EXPECT_EQ(hyl_local_open(std::string(520, 'a').c_str()), RESULT_INVALID_PARAM);
  // SQLite creates a missing file but not a missing folder, so the open itself fails. That is a
  // file error, not an invalid argument.
  EXPECT_EQ(hyl_local_open("/nonexistent-dir-for-hyl/sub"), RESULT_FILE_ERROR);
  // A failed open must leave the mirror closed, and the calls below rely on that to be refused.
  EXPECT_FALSE(hyl_local_is_open());
  int64_t a = 0, b = 0;
  EXPECT_EQ(hyl_local_counts(&a, &b), RESULT_INVALID_PARAM);
  EXPECT_EQ(hyl_local_begin_batch(), RESULT_INVALID_PARAM);
  HylCursor c{};
  EXPECT_EQ(hyl_local_get_cursor(0, 1, 0, &c), RESULT_INVALID_PARAM);
  hyl_local_close();  // harmless
}

}  // namespace

// The transfer store on real SQLite files in a temporary data folder. Crash
// recovery runs the store in a child process that dies inside a transaction
// (a failpoint, or SIGKILL from the parent), then reopens it in the parent.
// Every test runs in its own process (ctest): the store is process-wide.
#include "transfer/transfer_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/platform.h"
#include "core/sql_checkpoint_test_support.h"
#include "core/wire_codec.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "testing/wait_test_support.h"

namespace {

// Records are large (four 4 KiB paths): keep them on the heap.
std::unique_ptr<ObjectTransfer> make_record(int32_t direction, uint8_t id, int64_t created = 1000) {
  auto r = std::make_unique<ObjectTransfer>();
  // A field that a test does not set is 0 from here on: flags off, paths empty, no endpoint,
  // total_size 0. The tests count on this, for instance where a transfer with a total of 0 must
  // count no bytes.
  memset(r.get(), 0, sizeof *r);
  for (int i = 0; i < 16; i++) {
    // The operation and transfer ids are runs of sixteen consecutive bytes: id 0x10 gives 10 to 1F
    // and 50 to 5F. The object id does not depend on `id`, so all records made here belong to one
    // object, and the listing by object relies on that.
    r->operation_id[i] = (uint8_t)(id + i);
    r->transfer_id[i] = (uint8_t)(0x40 + id + i);
    r->object_id[i] = (uint8_t)(0x80 + i);
  }
  r->direction = direction;
  r->state = TRANSFER_STATE_CREATED;
  r->kaldu_id = 4;
  r->file_type = 1;
  r->max_parallel = 1;
  // Both times start equal, but they serve different rules: the listings sort by created_at, while
  // pruning compares updated_at with its cut-off.
  r->created_at = created;
  r->updated_at = created;
  return r;
}

// Gives each test an empty database in its own folder with the store already open on it. Tests
// drive the store through its functions and look behind it with raw and query_text, which open
// connections of their own. Tests may close, reopen or replace the store as they go, since
// TearDown closes whichever one is open at the end.
class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // folder or store that is not there. TearDown still runs in that case.
    ASSERT_FALSE(dir_.empty());
    platform_set_data_dir(dir_.c_str());
    ASSERT_EQ(transfer_store_open(db_.c_str()), RESULT_SUCCESS);
  }
  void TearDown() override {
    transfer_store_close();
    platform_set_data_dir(nullptr);
  }
  // Runs SQL on a second connection to the same file.
  void raw(const std::string& sql) {
    // The ASSERT below leaves only this function, not the test that called it. A failed open is
    // reported, but the test carries on.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    // The store's own connection stays open meanwhile and may hold the write lock. With the
    // timeout SQLite retries for up to 5 seconds instead of answering SQLITE_BUSY at once.
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }
  std::string query_text(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(db_.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::string out = "<none>";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? (const char*)t : "<null>";
    }
    // The column text belongs to the statement and dies with it, so it has been copied into `out`
    // before this point.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  void reopen() {
    // The close cannot be left out: opening a store that is already open does nothing, and the
    // step that turns in-flight ranges into interrupted ones would not run.
    transfer_store_close();
    ASSERT_EQ(transfer_store_open(db_.c_str()), RESULT_SUCCESS);
  }
  // Checks the result against `want` without stopping the test, and hands back the record either
  // way. It starts zeroed, so callers that expect a failure simply ignore it.
  std::unique_ptr<ObjectTransfer> load(const uint8_t id[16], CoreResult want = RESULT_SUCCESS) {
    auto r = std::make_unique<ObjectTransfer>();
    EXPECT_EQ(transfer_store_load(id, r.get()), want);
    return r;
  }
  // Stores an upload record (id 0x10) of `total` bytes split into `ranges`.
  // Call under ASSERT_NO_FATAL_FAILURE.
  void insert_with_ranges(uint64_t total, std::initializer_list<TransferRangeEntry> ranges,
                          std::unique_ptr<ObjectTransfer>* out) {
    *out = make_record(1, 0x10);
    (*out)->total_size = total;
    // The transfer row is stored before its ranges, which are attached by operation id. The first
    // three numbers of each range entry are its offset, length and state.
    ASSERT_EQ(transfer_store_insert(out->get()), RESULT_SUCCESS);
    ASSERT_EQ(transfer_store_ranges_replace((*out)->operation_id, ranges.begin(), ranges.size(), 0), RESULT_SUCCESS);
  }
  // A range listing (`list` is transfer_store_ranges_unfinished or _interrupted)
  // copied out of the store's array. Call under ASSERT_NO_FATAL_FAILURE.
  void list_ranges(CoreResult (*list)(const uint8_t*, TransferRangeEntry**, size_t*), const uint8_t id[16],
                   std::vector<TransferRangeEntry>* out) {
    TransferRangeEntry* items = nullptr;
    size_t count = 9;  // the listing sets it, also to 0
    // A failed ASSERT returns from this helper alone. That is why it is void with an output
    // vector, and why callers wrap it to stop the test as well.
    ASSERT_EQ(list(id, &items, &count), RESULT_SUCCESS);
    // An empty listing may come with a null pointer or without one. Both work below, since a range
    // of zero items copies nothing.
    ASSERT_TRUE(items != nullptr || count == 0);
    out->assign(items, items + count);
    transfer_store_free_ranges(items);
  }
  TestDir tmp_{"tstore"};  // removed after TearDown
  // Members are initialised in the order they are declared, so tmp_ has to stay above these two,
  // which take their paths from it.
  const std::string dir_ = tmp_.path();
  const std::string db_ = tmp_.file("ombrix.db");
};

TEST_F(Store, OpensOnceAndRefusesAnUnopenableFile) {
  EXPECT_TRUE(transfer_store_is_open());
  EXPECT_EQ(transfer_store_open(db_.c_str()), RESULT_SUCCESS);  // second open: nothing happens
  EXPECT_EQ(query_text("SELECT name FROM sqlite_master WHERE name='ombrix_server_speed'"), "ombrix_server_speed");
  // WAL mode is recorded in the database file itself, so a second connection can see what the
  // store chose.
  EXPECT_EQ(query_text("PRAGMA journal_mode"), "wal");
  transfer_store_close();
  EXPECT_FALSE(transfer_store_is_open());
  auto r = make_record(1, 1);
  EXPECT_EQ(transfer_store_insert(r.get()), RESULT_INVALID_PARAM);  // closed
  // SQLite creates a missing file but not missing folders, so this open has to fail. It must also
  // leave the store closed, not half open.
  EXPECT_EQ(transfer_store_open((dir_ + "/missing/folder/x.db").c_str()), RESULT_FILE_ERROR);
  EXPECT_FALSE(transfer_store_is_open());
  EXPECT_EQ(transfer_store_open(nullptr), RESULT_INVALID_PARAM);
  ASSERT_EQ(transfer_store_open(":memory:"), RESULT_SUCCESS);
  // The same record was refused while the store was closed, so it is no duplicate here, and the
  // new store in memory is empty anyway.
  EXPECT_EQ(transfer_store_insert(r.get()), RESULT_SUCCESS);
}

// The store's connection follows the file's checkpoint policy: the helper
// thread runs from its open to its close (none for a database in memory or a
// failed open), and its commits keep the log within the hard limit (lowered
// for the test to 16 and 64 pages; the store's connection alone writes about
// ten times that, which SQLite's own checkpoint at 1000 pages would leave in
// the log).
TEST_F(Store, ConnectionFollowsTheFilesCheckpointPolicy) {
  const auto helpers_become = [](int expected) {
    // The helper thread starts and ends on its own time, so the count is polled up to a limit. The
    // lambda then returns a fresh count instead of a yes or no, and a failed check prints how many
    // threads there really were.
    test_wait_until([expected] { return checkpointtest::helper_threads() == expected; }, 10000, 2);
    return checkpointtest::helper_threads();
  };
  EXPECT_EQ(helpers_become(1), 1) << "no helper while the store is open";
  // The largest log accepted below is 64 + 16 = 80 pages. The slack is there because a commit can
  // carry the log past the hard limit before a checkpoint brings it back.
  constexpr int kSoft = 16, kHard = 64, kCommitSlack = 16;
  sql_checkpoint_test_set_limits(kSoft, kHard);
  const int page_size = std::stoi(query_text("PRAGMA page_size"));
  uintmax_t largest = 0;
  for (int i = 0; i < 150; i++) {
    auto r = make_record(TRANSFER_DIRECTION_UPLOAD, 0);
    // The last two bytes number the records. For i below 150 byte 14 stays 0 and byte 15 runs from
    // 1 to 150. The ids would stay distinct with more records too: i = 255 gives 0 and 0, i = 256
    // gives 1 and 1.
    r->operation_id[14] = static_cast<uint8_t>(i >> 8);
    r->operation_id[15] = static_cast<uint8_t>(i + 1);
    // Each path is 8 + 4000 = 4008 characters, so four of them add about 16,000 bytes per record.
    // Over 150 records that is some 2.4 MB, or nearly 590 pages of 4096 bytes for the paths alone:
    // far above the 80 allowed, yet below the 1000 at which SQLite would step in by itself.
    const std::string path = "/upload/" + std::string(4000, 'p');
    for (char* each : {r->source_path, r->destination_path, r->temporary_path, r->wallet_path})
      snprintf(each, TRANSFER_PATH_SIZE, "%s", path.c_str());
    ASSERT_EQ(transfer_store_insert(r.get()), RESULT_SUCCESS) << i;
    // The size is taken after every insert and the peak is kept, since a look at the end alone
    // could miss a log that had been too large for a while.
    largest = std::max(largest, checkpointtest::log_bytes(db_));
  }
  sql_checkpoint_test_set_limits(0, 0);
  EXPECT_LE(largest, checkpointtest::log_bytes_for(kHard + kCommitSlack, page_size)) << "the log outgrew the limit";

  // SQLite removes the log when the last connection to a file closes cleanly. query_text closes
  // its connection before it returns, so the store's is the last one here.
  transfer_store_close();
  EXPECT_EQ(helpers_become(0), 0) << "the helper outlived the store";
  EXPECT_FALSE(std::filesystem::exists(db_ + "-wal")) << "the last close leaves no log";
  EXPECT_EQ(transfer_store_open((dir_ + "/missing/folder/x.db").c_str()), RESULT_FILE_ERROR);
  ASSERT_EQ(transfer_store_open(":memory:"), RESULT_SUCCESS);
  // This one count covers both opens above: a helper left behind by the failed open would show up
  // here as well.
  EXPECT_EQ(helpers_become(0), 0) << "a database in memory has no log to checkpoint";
}

TEST_F(Store, RecordRoundTripWithPathsNumbersAndEndpoint) {
  auto r = make_record(TRANSFER_DIRECTION_DOWNLOAD, 0x10);
  r->state = TRANSFER_STATE_DOWNLOADING;
  r->kaldu_id = 255;
  memset(r->locker_code, 0x33, 16);
  strcpy(r->locker_key, "LOCKERKEY0123456");
  r->operation = 1;
  r->requested_storage_class = 3;
  r->storage_class = 4;
  // UINT64_MAX is the hard case for SQLite, whose integers are signed and end at
  // 9223372036854775807. A column bound as an integer could not hold this value as the number it
  // is.
  r->requested_retention = UINT64_MAX;
  r->accepted_retention = 86400;
  r->expected_generation = 7;
  r->target_generation = 8;
  r->generation = 8;
  r->total_size = 1ull << 40;
  r->completed_bytes = 12345;
  r->preferred_chunk = 1u << 20;
  r->accepted_chunk = 1u << 19;
  r->requested_range = 4096;
  r->recommended_range = 8192;
  r->max_parallel = 16;
  r->expires_at = 1900000000;
  memset(r->object_hash, 0xAB, 32);
  // The three paths try the three kinds. Kind 0 comes back as given, even though it is relative.
  // Kind 1 lies in the data folder, is stored without that prefix and gets it back on load. Kind 2
  // lies elsewhere, and its ".." step is resolved before it is stored.
  snprintf(r->source_path, sizeof r->source_path, "relative/unchanged.bin");
  r->source_path_kind = 0;
  snprintf(r->destination_path, sizeof r->destination_path, "%s/Inbox/file.bin", dir_.c_str());
  r->destination_path_kind = 1;
  snprintf(r->temporary_path, sizeof r->temporary_path, "/tmp/../tmp/x.part");
  r->temporary_path_kind = 2;
  strcpy(r->task_id, "Jan-01-25_10-00-00-am_ABCD");
  r->cancel_requested = 0;
  r->locker_consumed = 1;
  r->begin_request_frozen = 1;
  r->retry_count = 3;
  r->last_result = 9;
  r->last_status = 246;
  strcpy(r->error_message, "Transfer paused; resume retains its server ID");
  r->updated_at = 1234;
  r->has_endpoint = 1;
  char msg[128];
  ASSERT_EQ(endpoint_init_server(&r->endpoint, "4.17@epic", "cs.example.test", 9443, msg, sizeof msg), RESULT_SUCCESS);
  // The address is set on top of the host name, so that the load can show it is kept too. It comes
  // back in the endpoint's `literal`.
  ASSERT_EQ(endpoint_set_resolved_address(&r->endpoint, "127.0.0.9"), RESULT_SUCCESS);
  ASSERT_EQ(transfer_store_insert(r.get()), RESULT_SUCCESS);
  EXPECT_EQ(transfer_store_insert(r.get()), RESULT_ERROR);  // same operation id

  auto back = load(r->operation_id);
  EXPECT_EQ(back->requested_retention, UINT64_MAX);
  EXPECT_EQ(back->total_size, 1ull << 40);
  EXPECT_EQ(back->completed_bytes, 12345u);
  EXPECT_EQ(back->expires_at, 1900000000u);
  EXPECT_STREQ(back->locker_key, "LOCKERKEY0123456");
  EXPECT_STREQ(back->source_path, "relative/unchanged.bin");
  EXPECT_STREQ(back->destination_path, r->destination_path);
  EXPECT_STREQ(back->temporary_path, "/tmp/x.part");  // stored normalised
  EXPECT_EQ(back->destination_path_kind, 1u);
  EXPECT_STREQ(back->task_id, r->task_id);
  EXPECT_EQ(back->last_status, 246);
  EXPECT_STREQ(back->error_message, r->error_message);
  EXPECT_EQ(memcmp(back->object_hash, r->object_hash, 32), 0);
  ASSERT_EQ(back->has_endpoint, 1);
  EXPECT_EQ(back->endpoint.kind, ENDPOINT_KIND_SERVER);
  EXPECT_EQ(back->endpoint.identity[0], 5);
  EXPECT_STREQ(back->endpoint.literal, "127.0.0.9");
  EXPECT_TRUE(endpoint_same_target(&back->endpoint, &r->endpoint));

  // 64-bit numbers are decimal text; the kind-1 path is relative to the data folder.
  const std::string where = " FROM ombrix_object_transfers WHERE destination_path_kind=1";
  // The kind picks out this one record, the only row in the store with a destination of kind 1.
  // The UPDATE further down relies on the same thing, which holds because the second kind-1 record
  // is refused.
  EXPECT_EQ(query_text("SELECT requested_retention" + where), "18446744073709551615");
  EXPECT_EQ(query_text("SELECT typeof(total_size)" + where), "text");
  // The stored text has lost the data folder's prefix, while the load above returned the full
  // path. The row therefore does not name the folder.
  EXPECT_EQ(query_text("SELECT destination_path" + where), "Inbox/file.bin");

  // A kind-1 path outside the data folder is refused before anything is written.
  auto outside = make_record(2, 0x30);
  strcpy(outside->destination_path, "/etc/passwd");
  outside->destination_path_kind = 1;
  EXPECT_EQ(transfer_store_insert(outside.get()), RESULT_PERMISSION_DENIED);
  load(outside->operation_id, RESULT_NOT_FOUND);

  // A stored endpoint that does not decode makes the row unreadable (13).
  raw("UPDATE ombrix_object_transfers SET endpoint=x'0102' WHERE destination_path_kind=1");
  // The load fails as a whole. It does not return the record with its endpoint left out, which a
  // caller could mistake for a transfer that never had one.
  load(r->operation_id, RESULT_CORRUPT_FILE);
}

TEST_F(Store, UpdateKeepsACancelAndReportsAMissingRow) {
  auto r = make_record(1, 0x10);
  ASSERT_EQ(transfer_store_insert(r.get()), RESULT_SUCCESS);
  ASSERT_EQ(transfer_store_request_cancel(r->operation_id), RESULT_SUCCESS);
  // One request changes two fields: the state moves to cancelling and the flag is set. The flag is
  // what has to outlast later writes by a worker.
  auto stored = load(r->operation_id);
  EXPECT_EQ(stored->state, TRANSFER_STATE_CANCELLING);
  EXPECT_EQ(stored->cancel_requested, 1);

  // A worker still holding the old record writes it back: the cancel stays.
  r->state = TRANSFER_STATE_UPLOADING;
  // `r` is the copy from before the cancel, so its flag is still 0. The update must merge:
  // progress goes from 0 to 99, but the 0 in the flag must not wipe out the 1 in the row.
  r->completed_bytes = 99;
  r->cancel_requested = 0;
  ASSERT_EQ(transfer_store_update(r.get()), RESULT_SUCCESS);
  stored = load(r->operation_id);
  EXPECT_EQ(stored->cancel_requested, 1);
  EXPECT_EQ(stored->completed_bytes, 99u);

  auto ghost = make_record(1, 0x70);
  // An update never creates a row. A worker whose record is gone gets "not found" and does not
  // bring the transfer back.
  EXPECT_EQ(transfer_store_update(ghost.get()), RESULT_NOT_FOUND);
  EXPECT_EQ(transfer_store_request_cancel(ghost->operation_id), RESULT_NOT_FOUND);

  // Pause: refused for a cancel-requested, cancelling or final record.
  EXPECT_EQ(transfer_store_set_pause(r->operation_id, true), RESULT_NOT_FOUND);
  const int32_t refused[] = {TRANSFER_STATE_COMPLETED, TRANSFER_STATE_CANCELLING, TRANSFER_STATE_CANCELLED,
                             TRANSFER_STATE_FAILED};
  uint8_t n = 0x20;
  for (int32_t state : refused) {
    // The increment happens before the id is used, so the four records get 0x30, 0x40, 0x50 and
    // 0x60, clear of the 0x10 above and of 0x70 and 0x90.
    auto p = make_record(1, n += 0x10);
    p->state = state;
    ASSERT_EQ(transfer_store_insert(p.get()), RESULT_SUCCESS);
    EXPECT_EQ(transfer_store_set_pause(p->operation_id, true), RESULT_NOT_FOUND) << state;
    // Cancelling is not a final state, so a second cancel is not checked for it. The three final
    // states answer "not found", the same as a missing row, so a caller cannot tell the two apart
    // from the result.
    if (state != TRANSFER_STATE_CANCELLING) {
      EXPECT_EQ(transfer_store_request_cancel(p->operation_id), RESULT_NOT_FOUND) << state;
    }
  }
  auto p = make_record(1, 0x90);
  p->state = TRANSFER_STATE_PAUSED;
  ASSERT_EQ(transfer_store_insert(p.get()), RESULT_SUCCESS);
  EXPECT_EQ(transfer_store_set_pause(p->operation_id, true), RESULT_SUCCESS);
  EXPECT_EQ(load(p->operation_id)->pause_requested, 1);
  // An update never touches the pause flag.
  p->pause_requested = 0;
  ASSERT_EQ(transfer_store_update(p.get()), RESULT_SUCCESS);
  EXPECT_EQ(load(p->operation_id)->pause_requested, 1);
  // The flag is cleared through the same function that set it. Writing back a record with
  // pause_requested 0 has just been shown to leave it at 1.
  EXPECT_EQ(transfer_store_set_pause(p->operation_id, false), RESULT_SUCCESS);
  EXPECT_EQ(load(p->operation_id)->pause_requested, 0);
}

TEST_F(Store, ParentsAndListings) {
  const char* bad[] = {"has blank", "semi;colon", "", nullptr};
  std::string long_id(64, 'a');
  auto r = make_record(1, 0x10);
  for (const char* id : bad) {
    if (id && *id) {
      EXPECT_EQ(transfer_store_insert_owned(r.get(), id), RESULT_INVALID_PARAM) << id;
    }
  }
  EXPECT_EQ(transfer_store_insert_owned(r.get(), long_id.c_str()), RESULT_INVALID_PARAM);
  auto dl = make_record(2, 0x20);
  EXPECT_EQ(transfer_store_insert_owned(dl.get(), "send-1"), RESULT_INVALID_PARAM);  // only uploads are owned
  load(dl->operation_id, RESULT_NOT_FOUND);

  // 9 + 54 characters make 63, the longest id accepted; long_id with 64 is the shortest one that
  // is too long. The id also shows that capitals, an underscore and a hyphen are allowed.
  const std::string ok_id = "Send_job-" + std::string(54, 'x');  // 63 characters
  // The newer record is inserted first. If the parent listing then returns 1000 before 2000, the
  // order comes from created_at and not from the order of insertion.
  auto a = make_record(1, 0x30, 2000);
  auto b = make_record(1, 0x40, 1000);
  ASSERT_EQ(transfer_store_insert_owned(a.get(), ok_id.c_str()), RESULT_SUCCESS);
  ASSERT_EQ(transfer_store_insert_owned(b.get(), ok_id.c_str()), RESULT_SUCCESS);
  ASSERT_EQ(transfer_store_insert(r.get()), RESULT_SUCCESS);
  char parent[TRANSFER_TASK_ID_SIZE];
  ASSERT_EQ(transfer_store_parent_of(a->operation_id, parent), RESULT_SUCCESS);
  EXPECT_EQ(parent, ok_id);
  EXPECT_EQ(transfer_store_parent_of(r->operation_id, parent), RESULT_NOT_FOUND);
  EXPECT_TRUE(transfer_store_has_parent(b->operation_id));
  EXPECT_FALSE(transfer_store_has_parent(r->operation_id));

  ObjectTransfer* list = nullptr;
  size_t count = 0;
  ASSERT_EQ(transfer_store_list_by_parent(ok_id.c_str(), &list, &count), RESULT_SUCCESS);
  // This has to be fatal, because the next lines read two elements of the array.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(list[0].created_at, 1000);  // oldest first
  EXPECT_EQ(list[1].created_at, 2000);
  transfer_store_free_list(list);
  EXPECT_EQ(transfer_store_list_by_parent(long_id.c_str(), &list, &count), RESULT_INVALID_PARAM);

  // By object: every upload of the object; an unreadable row is skipped.
  ASSERT_EQ(transfer_store_list_by_object(a->object_id, 1, &list, &count), RESULT_SUCCESS);
  // The three are a, b and r, which share make_record's fixed object id and are all uploads.
  // Having a parent makes no difference, and the refused download never got a row.
  EXPECT_EQ(count, 3u);
  transfer_store_free_list(list);
  // Only `a` was created at 2000, so this spoils one row and leaves b and r readable.
  raw("UPDATE ombrix_object_transfers SET endpoint=x'00' WHERE created_at=2000");
  ASSERT_EQ(transfer_store_list_by_object(a->object_id, 1, &list, &count), RESULT_SUCCESS);
  EXPECT_EQ(count, 2u);
  transfer_store_free_list(list);
  // ...while the parent listing fails whole on it.
  EXPECT_EQ(transfer_store_list_by_parent(ok_id.c_str(), &list, &count), RESULT_CORRUPT_FILE);
  // `b` is still readable, but it is not returned: this listing gives all of a parent's transfers
  // or none. On failure there is no array to free.
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);
  // Resumable: not final, unreadable rows skipped.
  auto done = make_record(2, 0x50);
  done->state = TRANSFER_STATE_COMPLETED;
  ASSERT_EQ(transfer_store_insert(done.get()), RESULT_SUCCESS);
  ASSERT_EQ(transfer_store_list_resumable(&list, &count), RESULT_SUCCESS);
  // What remains is b and r: a cannot be read and the new record is completed.
  EXPECT_EQ(count, 2u);
  transfer_store_free_list(list);

  // A statement that cannot run is a failure, not an empty success.
  raw("ALTER TABLE ombrix_object_transfers RENAME TO moved_away");
  count = 7;
  // `count` was set to 7 and `list` still holds the old pointer, so the null and the 0 checked
  // below prove that a failing listing clears both outputs.
  EXPECT_EQ(transfer_store_list_by_object(a->object_id, 1, &list, &count), RESULT_ERROR);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(transfer_store_list_resumable(&list, &count), RESULT_ERROR);
}

TEST_F(Store, ResumableListingLeavesOutOnlyTheFinalStates) {
  // One record in every state, the newest state created first.
  for (int32_t state = TRANSFER_STATE_CREATED; state <= TRANSFER_STATE_FAILED; state++) {
    // The id is 17 times the state, which keeps the first bytes distinct. The creation time falls
    // as the state rises: state 0 gets 2000, state 10 gets 1990. The listing must therefore
    // reverse the order of insertion.
    auto r = make_record(2, (uint8_t)(state * 17), 2000 - state);
    r->state = state;
    ASSERT_EQ(transfer_store_insert(r.get()), RESULT_SUCCESS) << state;
  }
  ObjectTransfer* list = nullptr;
  size_t count = 0;
  ASSERT_EQ(transfer_store_list_resumable(&list, &count), RESULT_SUCCESS);
  std::vector<int32_t> states;
  for (size_t i = 0; i < count; i++) states.push_back(list[i].state);
  transfer_store_free_list(list);
  // Oldest first means 10 before 0. State 8 and those above 10 are left out as final. The states
  // are written as plain numbers, so renumbering them or adding one breaks this list and forces a
  // look at the listing's filter.
  EXPECT_EQ(states, (std::vector<int32_t>{10, 9, 7, 6, 5, 4, 3, 2, 1, 0}));
}

TEST_F(Store, FindsTheNewestDownloadOfADestination) {
  const std::string dest = dir_ + "/Attachments/a.pdf";
  for (uint8_t i = 0; i < 3; i++) {
    // The loop makes downloads created at 1000 and 1001 and an upload created at 1002, all with
    // the same destination. The newest record of all is thus the one that must not be found.
    auto r = make_record(i == 2 ? 1 : 2, (uint8_t)(0x10 * (i + 1)), 1000 + i);
    snprintf(r->destination_path, sizeof r->destination_path, "%s", dest.c_str());
    r->destination_path_kind = 1;
    ASSERT_EQ(transfer_store_insert(r.get()), RESULT_SUCCESS);
  }
  auto out = std::make_unique<ObjectTransfer>();
  // The extra "./" shows that the path asked for is normalised the same way as the stored one. The
  // test never creates the file, so the match is on the path alone.
  ASSERT_EQ(transfer_store_find_download_by_destination((dir_ + "/Attachments/./a.pdf").c_str(), out.get()),
            RESULT_SUCCESS);
  EXPECT_EQ(out->created_at, 1001);  // the newest download; the upload does not count
  EXPECT_EQ(transfer_store_find_download_by_destination((dir_ + "/b.pdf").c_str(), out.get()), RESULT_NOT_FOUND);
}

TEST_F(Store, RangesCountOnceAndSurviveAReopen) {
  std::unique_ptr<ObjectTransfer> r;
  ASSERT_NO_FATAL_FAILURE(insert_with_ranges(3000, {{0, 1000, 0, 0}, {1000, 1000, 0, 0}, {2000, 1000, 0, 0}}, &r));

  ASSERT_EQ(transfer_store_range_claim(r->operation_id, 0), RESULT_SUCCESS);
  ASSERT_EQ(transfer_store_range_complete(r->operation_id, 0, 1000), RESULT_SUCCESS);
  // A repeated completion succeeds without adding its bytes again, so a caller unsure whether the
  // first one went through can simply repeat it.
  ASSERT_EQ(transfer_store_range_complete(r->operation_id, 0, 1000), RESULT_SUCCESS);  // again: counted once
  EXPECT_EQ(load(r->operation_id)->completed_bytes, 1000u);
  // Byte 500 lies inside the first range, but a range is found by its starting offset only, and
  // none starts there.
  EXPECT_EQ(transfer_store_range_complete(r->operation_id, 500, 10), RESULT_ERROR);  // no such range

  ASSERT_EQ(transfer_store_range_claim(r->operation_id, 1000), RESULT_SUCCESS);
  // A release puts the range back to pending and stores the retry count it is given, here 2. Both
  // show up in the listing below.
  ASSERT_EQ(transfer_store_range_release(r->operation_id, 1000, 2, "timed out"), RESULT_SUCCESS);
  ASSERT_EQ(transfer_store_range_claim(r->operation_id, 2000), RESULT_SUCCESS);
  TransferRangeEntry* list = nullptr;
  size_t count = 0;
  ASSERT_EQ(transfer_store_ranges_unfinished(r->operation_id, &list, &count), RESULT_SUCCESS);
  // Range 0 is done and drops out. What is left is 1000, which is pending again, and 2000, which
  // is still in flight: unfinished covers both.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(list[0].offset, 1000u);
  EXPECT_EQ(list[0].state, TRANSFER_RANGE_PENDING);
  EXPECT_EQ(list[0].retries, 2);
  EXPECT_EQ(list[1].state, TRANSFER_RANGE_IN_FLIGHT);
  transfer_store_free_ranges(list);

  // The process stops with range 2000 in flight: after the reopen it is
  // interrupted and offered for re-send as pending.
  reopen();
  // The row holds 3, interrupted, while the listing below reports the same range as pending. The
  // listing translates the state, so the file has to be queried to see what the reopen wrote.
  EXPECT_EQ(query_text("SELECT state FROM ombrix_object_transfer_ranges WHERE range_offset='2000'"), "3");
  ASSERT_EQ(transfer_store_ranges_interrupted(r->operation_id, &list, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(list[0].offset, 2000u);
  EXPECT_EQ(list[0].length, 1000u);
  EXPECT_EQ(list[0].state, TRANSFER_RANGE_PENDING);
  transfer_store_free_ranges(list);

  // Completing beyond the total never counts past it; a reset only touches in-flight ranges.
  ASSERT_EQ(transfer_store_range_complete(r->operation_id, 2000, 5000), RESULT_SUCCESS);
  // 1000 + 5000 would be 6000, and the count stops at the total of 3000. Range 1000 is still
  // pending at this point, so a full count alone does not prove that every range is done.
  EXPECT_EQ(load(r->operation_id)->completed_bytes, 3000u);
  ASSERT_EQ(transfer_store_range_claim(r->operation_id, 1000), RESULT_SUCCESS);
  ASSERT_EQ(transfer_store_ranges_reset_inflight(r->operation_id), RESULT_SUCCESS);
  // A reset in a running store goes straight back to 0, pending. Only opening the store marks an
  // in-flight range as interrupted.
  EXPECT_EQ(query_text("SELECT state FROM ombrix_object_transfer_ranges WHERE range_offset='1000'"), "0");

  // A transfer whose total is 0 never counts bytes.
  auto z = make_record(1, 0x50);
  ASSERT_EQ(transfer_store_insert(z.get()), RESULT_SUCCESS);
  const TransferRangeEntry one = {0, 10, 0, 0};
  ASSERT_EQ(transfer_store_ranges_replace(z->operation_id, &one, 1, 0), RESULT_SUCCESS);
  ASSERT_EQ(transfer_store_range_complete(z->operation_id, 0, 10), RESULT_SUCCESS);
  EXPECT_EQ(load(z->operation_id)->completed_bytes, 0u);

  // Interrupted ranges come back ordered by their offset's value.
  auto o = make_record(1, 0x60);
  ASSERT_EQ(transfer_store_insert(o.get()), RESULT_SUCCESS);
  // Two ranges are in flight and one is interrupted, and the listing returns all three without a
  // reopen. Offsets are stored as decimal text, which would sort as 10, 100, 9. The expected 9,
  // 10, 100 needs a comparison by value.
  const TransferRangeEntry mixed[] = {{10, 1, 1, 0}, {9, 1, 1, 0}, {100, 1, 3, 0}};
  ASSERT_EQ(transfer_store_ranges_replace(o->operation_id, mixed, 3, 0), RESULT_SUCCESS);
  ASSERT_EQ(transfer_store_ranges_interrupted(o->operation_id, &list, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(list[0].offset, 9u);
  EXPECT_EQ(list[1].offset, 10u);
  EXPECT_EQ(list[2].offset, 100u);
  transfer_store_free_ranges(list);

  // A range statement that cannot run is a failure with an empty list.
  raw("ALTER TABLE ombrix_object_transfer_ranges RENAME TO moved_away");
  count = 5;
  EXPECT_EQ(transfer_store_ranges_interrupted(o->operation_id, &list, &count), RESULT_ERROR);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(count, 0u);
}

// Crashes ------------------------------------------------------------------------

constexpr int kChildTimeoutMs = 60000;

// The store of the data folder args[0] opened from the file args[1] in a
// child, on the record whose operation id is args[2] (hex): the child's own
// connection. Nonzero when it does not open.
int open_child_store(const std::vector<std::string>& args, uint8_t id[16]) {
  // 32 hex digits make the 16 bytes of an id, so the length is checked before decoding. The
  // results 2 and 3 tell the parent a bad call from a store that would not open.
  if (args.size() < 3 || args[2].size() != 32) return 2;
  hex_decode(args[2].c_str(), id, 16);
  // The child is a new process and has none of the parent's settings, so the data folder must be
  // set again before the store opens.
  platform_set_data_dir(args[0].c_str());
  if (transfer_store_open(args[1].c_str()) != RESULT_SUCCESS) {
    printf("the store did not open in the child\n");
    return 3;
  }
  return 0;
}

// Dies inside the second of two range completions (args 0..2 as above).
TEST_CHILD(StoreDiesCompletingARange) {
  uint8_t id[16];
  if (const int rc = open_child_store(args, id)) return rc;
  transfer_store_range_claim(id, 0);
  transfer_store_range_claim(id, 1000);
  transfer_store_range_complete(id, 0, 1000);
  // Armed only now, so that the completion of range 0 commits normally. The parent can then check
  // that exactly one of the two completions took effect.
  transfer_store_failpoint_arm("range_complete.before_commit", 1);
  transfer_store_range_complete(id, 1000, 1000);  // dies before its commit
  printf("the range completion did not reach its failpoint\n");
  // Getting this far is the failure: the parent expects the failpoint's exit code, and a 0 makes
  // its check print the line above.
  return 0;
}

// Dies inside a replacement of the record's ranges (args 0..2 as above).
TEST_CHILD(StoreDiesReplacingRanges) {
  uint8_t id[16];
  if (const int rc = open_child_store(args, id)) return rc;
  // Two ranges of 50 and a last argument of 40 differ from everything the parent stored, one range
  // of 100 and a count of 0, so any trace of a half-done replacement would be visible.
  const TransferRangeEntry fresh[] = {{0, 50, 0, 0}, {50, 50, 0, 0}};
  transfer_store_failpoint_arm("ranges_replace.before_commit", 1);
  transfer_store_ranges_replace(id, fresh, 2, 40);
  printf("the range replacement did not reach its failpoint\n");
  return 0;
}

// Claims, updates and completes each of args[3] ranges of 100 bytes in turn
// (args 0..2 as above), telling the parent once well under way.
TEST_CHILD(StoreUpdatesRanges) {
  uint8_t id[16];
  if (const int rc = open_child_store(args, id)) return rc;
  const int ranges = atoi(args[3].c_str());
  for (int i = 0; i < ranges; i++) {
    transfer_store_range_claim(id, (uint64_t)i * 100);
    // The record is loaded afresh in every round because an update writes completed_bytes back. A
    // copy kept from an earlier round would carry an older count and undo what the completions
    // since then had added.
    auto rec = std::make_unique<ObjectTransfer>();
    transfer_store_load(id, rec.get());
    rec->state = TRANSFER_STATE_UPLOADING;
    rec->updated_at = i;
    transfer_store_update(rec.get());
    transfer_store_range_complete(id, (uint64_t)i * 100, 100);
    // Ranges 0 to 20 are complete at this point. With the 400 ranges the parent asks for, 379 are
    // left, which gives it time to kill the child in the middle of its work.
    if (i == 20) test_child_ready();  // well under way: the parent may kill
  }
  return 0;
}

std::string hex_id(const uint8_t id[16]) {
  // 16 bytes become 32 digits, plus one byte for the terminator. open_child_store refuses any
  // other length.
  char text[33];
  hex_encode_lower(id, 16, text);
  return text;
}

// Runs the child `name` on the record `id` with the store closed here (it is
// the child's alone until the parent reopens it): its answer, its output in
// *output.
int in_child(const char* name, const std::string& dir, const std::string& db, const uint8_t id[16],
             std::string* output) {
  transfer_store_close();
  // The order of the arguments is what open_child_store reads: data folder, database file, id.
  return test_child_run(name, {dir, db, hex_id(id)}, kChildTimeoutMs, output);
}

TEST_F(Store, ChildDyingInsideARangeCompletionLeavesTheRangeForReSend) {
  std::unique_ptr<ObjectTransfer> r;
  ASSERT_NO_FATAL_FAILURE(insert_with_ranges(2000, {{0, 1000, 0, 0}, {1000, 1000, 0, 0}}, &r));
  const uint8_t* id = r->operation_id;
  std::string output;
  const int rc = in_child("StoreDiesCompletingARange", dir_, db_, id, &output);
  // Any other exit code means that the child did not die where it should have, and the checks
  // below would prove nothing.
  ASSERT_EQ(rc, TRANSFER_STORE_FAILPOINT_EXIT)
      << "the child to die inside a range completion: " << test_child_result_text(rc, kChildTimeoutMs) << "\n"
      << output;

  // This open does the recovery. The claim of range 1000 was committed before the child died, so
  // the range is found in flight and marked interrupted.
  ASSERT_EQ(transfer_store_open(db_.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(load(id)->completed_bytes, 1000u);  // the half-done completion counted nothing
  std::vector<TransferRangeEntry> list;
  ASSERT_NO_FATAL_FAILURE(list_ranges(transfer_store_ranges_interrupted, id, &list));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].offset, 1000u);
  // Sent again and completed, it counts once.
  ASSERT_EQ(transfer_store_range_claim(id, 1000), RESULT_SUCCESS);
  ASSERT_EQ(transfer_store_range_complete(id, 1000, 1000), RESULT_SUCCESS);
  EXPECT_EQ(load(id)->completed_bytes, 2000u);
}

TEST_F(Store, ChildDyingInsideARangeReplacementKeepsTheOldRanges) {
  std::unique_ptr<ObjectTransfer> r;
  ASSERT_NO_FATAL_FAILURE(insert_with_ranges(100, {{0, 100, 0, 0}}, &r));
  const uint8_t* id = r->operation_id;
  std::string output;
  const int rc = in_child("StoreDiesReplacingRanges", dir_, db_, id, &output);
  ASSERT_EQ(rc, TRANSFER_STORE_FAILPOINT_EXIT)
      << "the child to die inside a range replacement: " << test_child_result_text(rc, kChildTimeoutMs) << "\n"
      << output;
  ASSERT_EQ(transfer_store_open(db_.c_str()), RESULT_SUCCESS);
  std::vector<TransferRangeEntry> list;
  ASSERT_NO_FATAL_FAILURE(list_ranges(transfer_store_ranges_unfinished, id, &list));
  ASSERT_EQ(list.size(), 1u);
  // The length tells the old range from the new ones, which are 50 long. The count below is
  // likewise 0 and not the child's 40.
  EXPECT_EQ(list[0].length, 100u);
  EXPECT_EQ(load(id)->completed_bytes, 0u);
}

TEST_F(Store, ChildKilledMidUpdatesLeavesAConsistentStore) {
  auto r = make_record(1, 0x10);
  const int kRanges = 400;
  r->total_size = kRanges * 100;
  ASSERT_EQ(transfer_store_insert(r.get()), RESULT_SUCCESS);
  std::vector<TransferRangeEntry> ranges;
  for (int i = 0; i < kRanges; i++) ranges.push_back({(uint64_t)i * 100, 100, 0, 0});
  ASSERT_EQ(transfer_store_ranges_replace(r->operation_id, ranges.data(), ranges.size(), 0), RESULT_SUCCESS);
  transfer_store_close();

  const std::string output = dir_ + "/child.out";
  int ready_fd = -1;
  const pid_t pid = test_child_start_signalling(
      "StoreUpdatesRanges", {dir_, db_, hex_id(r->operation_id), std::to_string(kRanges)}, output, &ready_fd);
  ASSERT_GT(pid, 0) << "the updating child did not start";
  // The kill waits for the child's signal. Killing it earlier might hit it before it had written
  // anything, and the checks would pass without testing a thing.
  ASSERT_TRUE(test_child_wait_ready(pid, ready_fd, kChildTimeoutMs))
      << "the child did not get 20 ranges under way within " << kChildTimeoutMs / 1000 << " s\n"
      << test_read_file(output);
  const int rc = test_program_kill(pid);
  // The kill can come after the child's last range, so a normal exit with 0 is accepted too.
  // Otherwise the result is 128 + 9 = 137.
  ASSERT_TRUE(rc == 128 + SIGKILL || rc == 0)
      << "the updating child: " << test_child_result_text(rc, kChildTimeoutMs) << "\n"
      << test_read_file(output);
  ASSERT_EQ(transfer_store_open(db_.c_str()), RESULT_SUCCESS);
  // Every byte counted belongs to a range marked done, and every other range
  // is offered again.
  TransferRangeEntry* unfinished = nullptr;
  size_t left = 0;
  ASSERT_EQ(transfer_store_ranges_unfinished(r->operation_id, &unfinished, &left), RESULT_SUCCESS);
  // The expected count comes from the ranges alone: with 375 of 400 unfinished, 25 are done and
  // 2500 bytes must be counted. The kill may land anywhere, so this holds only if a range's state
  // and the byte count change in one transaction.
  const uint64_t done = (uint64_t)(kRanges - (int)left) * 100;
  EXPECT_EQ(load(r->operation_id)->completed_bytes, done);
  for (size_t i = 0; i < left; i++) {
    // In flight must not appear, since the open above has turned the range the child was working
    // on into an interrupted one.
    EXPECT_TRUE(unfinished[i].state == TRANSFER_RANGE_PENDING || unfinished[i].state == TRANSFER_RANGE_INTERRUPTED);
  }
  transfer_store_free_ranges(unfinished);
  if (rc == 128 + SIGKILL) {
    EXPECT_GT(left, 0u);  // killed before the end: something is left to send
  }
}

TEST_F(Store, ConnectionClosedWithoutCommitChangesNothing) {
  std::unique_ptr<ObjectTransfer> r;
  // The range is inserted with state 1, in flight, so that the reopen has something to mark as
  // interrupted.
  ASSERT_NO_FATAL_FAILURE(insert_with_ranges(100, {{0, 100, 1, 0}}, &r));
  // The store gives up the file first, so that BEGIN IMMEDIATE below, which takes the write lock
  // at once, has no rival.
  transfer_store_close();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "BEGIN IMMEDIATE;UPDATE ombrix_object_transfer_ranges SET state=2;"
                         "UPDATE ombrix_object_transfers SET completed_bytes='100'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // SQLite rolls back a transaction that is still open when its connection closes, so both updates
  // disappear together.
  sqlite3_close(db);  // no COMMIT
  ASSERT_EQ(transfer_store_open(db_.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(load(r->operation_id)->completed_bytes, 0u);
  std::vector<TransferRangeEntry> list;
  ASSERT_NO_FATAL_FAILURE(list_ranges(transfer_store_ranges_interrupted, r->operation_id, &list));
  // The range still has the state it was inserted with, in flight, and so it is listed as
  // interrupted after the open.
  EXPECT_EQ(list.size(), 1u);
}

// Maintenance ----------------------------------------------------------------------

TEST_F(Store, PruneRemovesOnlyFinishedAndAbandonedTransfers) {
  // The cut-off is 10,000,000 - 2,592,000 = 7,408,000. The rows sit one step to either side of it,
  // or of `now`, to pin down the comparisons.
  const int64_t now = 10'000'000, cutoff = now - 2'592'000;
  // The rows test two separate rules. A completed upload or deletion goes once its expiry has
  // passed, however recently it was updated. A failed or cancelled transfer goes once its last
  // update is older than the cut-off, unless its parent is to be kept.
  struct Row {
    uint8_t id;
    int32_t direction, state;
    int64_t updated;
    uint64_t expires;
    const char* parent;
    bool removed;
  } rows[] = {
      {0x10, 1, TRANSFER_STATE_COMPLETED, now, (uint64_t)now - 1, nullptr, true},   // upload expired
      {0x20, 1, TRANSFER_STATE_COMPLETED, now, (uint64_t)now + 9, nullptr, false},  // still retained
      {0x30, 2, TRANSFER_STATE_COMPLETED, 1, 1, nullptr, false},                    // downloads stay
      {0x40, 3, TRANSFER_STATE_COMPLETED, now, 5, nullptr, true},                   // deletion expired
      {0x50, 2, TRANSFER_STATE_CANCELLED, cutoff - 1, 0, nullptr, true},            // abandoned
      {0x60, 2, TRANSFER_STATE_FAILED, cutoff + 1, 0, nullptr, false},              // younger than the cut-off
      {0x70, 1, TRANSFER_STATE_FAILED, cutoff - 1, 0, "keep-me", false},            // parent kept
      {0x80, 1, TRANSFER_STATE_FAILED, cutoff - 1, 0, "gone", true},                // parent not kept
      {0x90, 1, TRANSFER_STATE_PAUSED, 1, 0, nullptr, false},                       // not finished
  };
  for (const Row& row : rows) {
    auto r = make_record(row.direction, row.id);
    r->state = row.state;
    r->updated_at = row.updated;
    r->expires_at = row.expires;
    // A null parent is accepted here and stores a transfer without an owner, which lets one call
    // serve all the rows.
    ASSERT_EQ(transfer_store_insert_owned(r.get(), row.parent), RESULT_SUCCESS);
    const TransferRangeEntry e = {0, 1, 0, 0};
    ASSERT_EQ(transfer_store_ranges_replace(r->operation_id, &e, 1, 0), RESULT_SUCCESS);
    // Without this second write the failed and cancelled rows would carry the time of the range
    // write. They would then look younger than the cut-off, and none of them would be pruned.
    ASSERT_EQ(transfer_store_update(r.get()), RESULT_SUCCESS);  // the range write stamped the time
  }
  // With every owned transfer kept, the parented failure stays too.
  int removed = 0;
  const char* keep[] = {"keep-me"};
  ASSERT_EQ(transfer_store_prune(now, cutoff, keep, 1, true, &removed), RESULT_SUCCESS);
  // The three are 0x10, 0x40 and 0x50. The failure with the parent "gone" is old enough too, but
  // the flag `true` protects every transfer that has a parent.
  EXPECT_EQ(removed, 3);
  auto probe = make_record(1, 0x80);
  load(probe->operation_id, RESULT_SUCCESS);
  ASSERT_EQ(transfer_store_prune(now, cutoff, keep, 1, false, &removed), RESULT_SUCCESS);
  // With the flag off only the parents in `keep` protect their transfers, so 0x80 goes and 0x70
  // stays.
  EXPECT_EQ(removed, 1);
  for (const Row& row : rows) {
    auto r = make_record(row.direction, row.id);
    load(r->operation_id, row.removed ? RESULT_NOT_FOUND : RESULT_SUCCESS);
  }
  // Nine transfers had one range each and four are gone, which leaves 5. Of the two parent links
  // one is left. Pruning must take these dependent rows along with the transfer.
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM ombrix_object_transfer_ranges"), "5");
  EXPECT_EQ(query_text("SELECT COUNT(*) FROM ombrix_object_transfer_parents"), "1");
  ASSERT_EQ(transfer_store_prune(now, cutoff, nullptr, 0, false, &removed), RESULT_SUCCESS);
  EXPECT_EQ(removed, 1);  // now the kept parent's failure goes as well
}

TEST_F(Store, GenerationReplacementRetiresThePreviousAttempt) {
  auto r = make_record(1, 0x10);
  r->state = TRANSFER_STATE_PAUSED;
  r->target_generation = 1;
  r->generation = 1;
  r->completed_bytes = 50;
  r->total_size = 100;
  r->accepted_chunk = 64;
  r->expires_at = 77;
  r->last_status = 231;
  r->retry_count = 2;
  ASSERT_EQ(transfer_store_insert_owned(r.get(), "send-9"), RESULT_SUCCESS);
  const TransferRangeEntry e = {0, 100, 0, 0};
  // The last argument repeats the record's 50 completed bytes, so the row has progress that the
  // replacement must reset.
  ASSERT_EQ(transfer_store_ranges_replace(r->operation_id, &e, 1, 50), RESULT_SUCCESS);
  uint8_t new_tid[16], retired[16];
  // The two ids have different jobs: new_tid becomes the transfer id of the continuing record,
  // while `retired` is the operation id under which the old attempt is kept.
  memset(new_tid, 0xC1, 16);
  memset(retired, 0xD2, 16);

  // Both calls are refused before anything changes: one does not move the generation at all, the
  // other starts from 0 while the record stands at 1. Going from 1 to 2 is accepted next.
  EXPECT_EQ(transfer_store_replace_generation(r.get(), new_tid, retired, 3, 3), RESULT_INVALID_PARAM);
  EXPECT_EQ(transfer_store_replace_generation(r.get(), new_tid, retired, 0, 1), RESULT_INVALID_PARAM);
  ASSERT_EQ(transfer_store_replace_generation(r.get(), new_tid, retired, 1, 2), RESULT_SUCCESS);
  // The caller's record is changed along with the row, so it can be used for the new attempt
  // without another load.
  EXPECT_EQ(memcmp(r->transfer_id, new_tid, 16), 0);
  EXPECT_EQ(r->operation, 1);
  EXPECT_EQ(r->state, TRANSFER_STATE_BEGINNING);
  EXPECT_EQ(r->completed_bytes, 0u);
  EXPECT_EQ(r->expires_at, 0u);
  auto stored = load(r->operation_id);
  EXPECT_EQ(memcmp(stored->transfer_id, new_tid, 16), 0);
  // The old target becomes the expected generation and 2 the new target, while `generation` is 0
  // again. The retry count and last status start over too, so the new attempt does not inherit the
  // old one's failures.
  EXPECT_EQ(stored->expected_generation, 1u);
  EXPECT_EQ(stored->target_generation, 2u);
  EXPECT_EQ(stored->generation, 0u);
  EXPECT_EQ(stored->retry_count, 0);
  EXPECT_EQ(stored->last_status, 0);
  std::vector<TransferRangeEntry> list;
  ASSERT_NO_FATAL_FAILURE(list_ranges(transfer_store_ranges_unfinished, r->operation_id, &list));
  // The old range of 100 bytes must not carry over: the new attempt starts with no ranges, and its
  // caller has to store new ones.
  EXPECT_EQ(list.size(), 0u);

  // The old attempt lives on as a row of its own, cancelled and with its old target of 1. It keeps
  // the parent link, so the parent can still be found from it.
  auto old = load(retired);
  EXPECT_EQ(old->state, TRANSFER_STATE_CANCELLED);
  EXPECT_EQ(old->pause_requested, 1);
  EXPECT_STREQ(old->error_message, "Retired for parent retry");
  EXPECT_EQ(old->target_generation, 1u);
  char parent[TRANSFER_TASK_ID_SIZE];
  ASSERT_EQ(transfer_store_parent_of(retired, parent), RESULT_SUCCESS);
  EXPECT_STREQ(parent, "send-9");

  // Without a parent link nothing changes at all.
  auto lone = make_record(1, 0x50);
  lone->target_generation = 1;
  ASSERT_EQ(transfer_store_insert(lone.get()), RESULT_SUCCESS);
  uint8_t retired2[16];
  memset(retired2, 0xE3, 16);
  ASSERT_EQ(transfer_store_replace_generation(lone.get(), new_tid, retired2, 1, 2), RESULT_ERROR);
  // The failure must leave three things alone: the caller's record, the stored row, and the
  // retired id, under which no copy may appear.
  EXPECT_EQ(lone->target_generation, 1u);
  load(retired2, RESULT_NOT_FOUND);
  EXPECT_EQ(load(lone->operation_id)->target_generation, 1u);
}

TEST(TransferNames, StatesAndDirections) {
  // Numbers outside the known states, on either side, give the text "unknown" and not a null
  // pointer, so the result can be printed without a check. The directions below follow the same
  // rule for 0 and 4.
  const std::pair<int32_t, const char*> states[] = {
      {TRANSFER_STATE_CREATED, "created"}, {TRANSFER_STATE_FAILED, "failed"}, {13, "unknown"}, {-1, "unknown"}};
  for (const auto& [state, name] : states) EXPECT_STREQ(transfer_state_name(state), name) << state;
  const std::pair<int32_t, const char*> directions[] = {{TRANSFER_DIRECTION_UPLOAD, "upload"},
                                                        {TRANSFER_DIRECTION_DOWNLOAD, "download"},
                                                        {TRANSFER_DIRECTION_DELETE, "delete"},
                                                        {0, "unknown"},
                                                        {4, "unknown"}};
  for (const auto& [direction, name] : directions) EXPECT_STREQ(transfer_direction_name(direction), name) << direction;
}

}  // namespace

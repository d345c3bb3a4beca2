// The session cache store: owner locks across processes, private files and
// folders, the rebuild of older or damaged stores, sealed rows, journal
// records, wiping and purging.
#include "directory/session_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/wire_codec.h"
#include "directory/session_test_support.h"
#include "testing/process_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using session_test::make_coin;

// Each test gets its own temporary data folder and the same owner coin. Tests work on two levels:
// through cache_, the context under test, and through separate SQLite connections that read or
// change the store file directly. A lane held by cache_ must be closed before the same thread
// opens it again, because a second open in one process waits for the first context to close.
class SessionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    owner_ = make_coin(3, 4242, 0x31);
  }
  void TearDown() override {
    if (cache_) session_cache_close(cache_);
  }
  CoreResult open(const char* text = "lane") { return session_cache_open(dir_.c_str(), &owner_, true, text, &cache_); }
  void close_cache() {
    session_cache_close(cache_);
    // Cleared so that TearDown does not close the context a second time.
    cache_ = nullptr;
  }
  std::string folder() const { return dir_ + "/" SESSION_CACHE_DIR; }
  // The name is built from the denomination, the serial number and the SHA-256 of the owner text,
  // so the 3, the 4242 and "lane" here must match SetUp and the default text of open(). Stores
  // opened with another text are not found by this path.
  std::string store_path() const {
    char hex[65];
    sha256_hex("lane", 4, hex);
    for (char* p = hex; *p; p++) *p = (char)tolower(*p);
    return folder() + "/cache-3-4242-" + hex + ".sqlite";
  }
  // Reads one integer with SQL straight from the store file.
  long long sql_int(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    // Stays -1 when the open, the statement or the first step fails, so a failure cannot pass for
    // a count of 0.
    long long v = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
      // Finalized before the close, since sqlite3_close refuses a connection that still has
      // statements; a null statement is accepted.
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return v;
  }
  void sql_exec(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    // sqlite3_open creates a missing file, which StoreWithHalfItsSchemaIsRebuilt uses to build a
    // store from nothing.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  TestDir tmp_{"sstore"};
  // Initialized from tmp_, so tmp_ has to stay declared above it.
  const std::string dir_ = tmp_.path();
  CoinRecord owner_;
  SessionCache* cache_ = nullptr;
};

TEST_F(SessionStore, FilesArePrivate) {
  ASSERT_EQ(open(), RESULT_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(folder().c_str(), &st), 0);
  // The mask drops the file type bits that stat returns in the same field.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const std::string& f : {store_path(), folder() + "/cache.key"}) {
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  ASSERT_EQ(stat((folder() + "/cache.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(sql_int(store_path(), "PRAGMA user_version"), 3);
}

// args: the data folder, the owner coin's denomination, serial number and
// seed. Opens the owner's "lane" (busy: the parent holds it) and "lane-2"
// (free): 0 when both answer so.
TEST_CHILD(SessionStoreSecondOwner) {
  // Base 0 lets std::stoi accept the 0x prefix: "0x31" gives 49, while base 10 would stop at the x
  // and give 0, and so another coin.
  const CoinRecord owner = make_coin((int8_t)std::stoi(args.at(1)), (uint32_t)std::stoul(args.at(2)),
                                     (uint8_t)std::stoi(args.at(3), nullptr, 0));
  SessionCache* c = nullptr;
  const CoreResult same = session_cache_open(args[0].c_str(), &owner, true, "lane", &c);
  if (c) session_cache_close(c);
  SessionCache* other = nullptr;
  // Same folder and same coin with another text: success here shows that the lock covers one owner
  // text and not the whole folder.
  const CoreResult other_lane = session_cache_open(args[0].c_str(), &owner, true, "lane-2", &other);
  if (other) session_cache_close(other);
  if (same == RESULT_BUSY && other_lane == RESULT_SUCCESS) return 0;
  fprintf(stderr, "lane: %d (want busy), lane-2: %d (want success)\n", (int)same, (int)other_lane);
  return 1;
}

TEST_F(SessionStore, SecondProcessOnTheSameOwnerIsBusy) {
  ASSERT_EQ(open(), RESULT_SUCCESS);
  const int kLimitMs = 60000;
  std::string output;
  // A real second process is needed, because a second open within this process would wait instead
  // of answering busy. The parent keeps its context open until the child has ended.
  const int rc = test_child_run("SessionStoreSecondOwner", {dir_, "3", "4242", "0x31"}, kLimitMs, &output);
  EXPECT_EQ(rc, 0) << "the second process: " << test_child_result_text(rc, kLimitMs) << "\n" << output;
  close_cache();
  EXPECT_EQ(open(), RESULT_SUCCESS);  // the lock went with the context
}

// Two threads of one process on the same lane take turns: the second open
// waits for the first context to close instead of failing busy.
TEST_F(SessionStore, SameLaneInOneProcessWaitsItsTurn) {
  ASSERT_EQ(open(), RESULT_SUCCESS);
  // -1 stands for an open that has not returned yet.
  std::atomic<int> second{-1};
  std::thread t([&] {
    SessionCache* c = nullptr;
    second = (int)session_cache_open(dir_.c_str(), &owner_, true, "lane", &c);
    if (c) session_cache_close(c);
  });
  // Gives the thread time to reach its open. A thread that starts late cannot make the next check
  // fail, as the value stays -1 until the open returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(second.load(), -1);  // still waiting
  // Must come before the join: the thread is waiting for this context, so joining first would
  // never end.
  close_cache();
  t.join();
  EXPECT_EQ(second.load(), (int)RESULT_SUCCESS);
}

TEST_F(SessionStore, NotPrivateIsRefused) {
  ASSERT_EQ(open(), RESULT_SUCCESS);
  close_cache();
  // From here each step spoils one property and restores it before the next, so every refusal has
  // a single cause.
  ASSERT_EQ(chmod(store_path().c_str(), 0644), 0);
  EXPECT_EQ(open(), RESULT_PERMISSION_DENIED);
  ASSERT_EQ(chmod(store_path().c_str(), 0600), 0);
  ASSERT_EQ(chmod(folder().c_str(), 0750), 0);
  EXPECT_EQ(open(), RESULT_PERMISSION_DENIED);
  ASSERT_EQ(chmod(folder().c_str(), 0700), 0);
  if (geteuid() == 0) {  // only root can hand a file to another user
    // The mode is still 0600, so the refusal rests on the owner alone.
    ASSERT_EQ(chown(store_path().c_str(), 4321, 4321), 0);
    EXPECT_EQ(open(), RESULT_PERMISSION_DENIED);
    ASSERT_EQ(chown(store_path().c_str(), 0, 0), 0);
  }
  ASSERT_EQ(unlink(store_path().c_str()), 0);
  // The link's target does not exist. An open that followed the link and created the file would
  // leave it behind, which the last check looks for.
  ASSERT_EQ(symlink("/tmp/elsewhere.sqlite", store_path().c_str()), 0);
  EXPECT_NE(open(), RESULT_SUCCESS);
  EXPECT_FALSE(platform_path_exists("/tmp/elsewhere.sqlite"));
}

TEST_F(SessionStore, OlderStoreIsRebuiltWithItsNamesErased) {
  ASSERT_EQ(open(), RESULT_SUCCESS);
  uint8_t session[80] = {1, 2, 3};
  {
    // The scope releases the mutex before close_cache frees the context that contains it.
    MutexLock g(cache_->mutex);
    // The name in column p is the one that must survive the rebuild; the row key "row" is not a
    // request name.
    ASSERT_EQ(session_cache_write_sealed(cache_, 's', "row", session, 80, "busy-name"), RESULT_SUCCESS);
    Bytes rec;
    uint8_t digest[32] = {9};
    ASSERT_EQ(session_journal_build(digest, SESSION_JOURNAL_COMPLETED, 250, nullptr, session, 10, session, 3, &rec),
              RESULT_SUCCESS);
    ASSERT_EQ(session_cache_write_sealed(cache_, 'j', "done-name", rec.data(), rec.size(), nullptr), RESULT_SUCCESS);
  }
  close_cache();
  // The version number alone marks the store as old; its tables and rows stay as they were
  // written.
  sql_exec(store_path(), "PRAGMA user_version=2");

  ASSERT_EQ(open(), RESULT_SUCCESS);
  EXPECT_EQ(sql_int(store_path(), "PRAGMA user_version"), 3);
  EXPECT_EQ(sql_int(store_path(), "SELECT count(*) FROM s"), 0);
  // One name comes from the key of the journal row, "done-name", the other from column p of the
  // session row, "busy-name".
  EXPECT_EQ(sql_int(store_path(), "SELECT count(*) FROM j WHERE b=X'00'"), 2);  // both names kept, erased
  EXPECT_FALSE(platform_path_exists((store_path() + ".migrate-ready").c_str()));
  MutexLock g(cache_->mutex);
  uint8_t* plain = nullptr;
  size_t n = 0;
  // An erased name answers -1 and an unknown one 0, so a caller can still tell a used request name
  // from one never seen.
  EXPECT_EQ(session_cache_read_sealed(cache_, 'j', "done-name", &plain, &n, nullptr), -1);
  EXPECT_EQ(session_cache_read_sealed(cache_, 'j', "busy-name", &plain, &n, nullptr), -1);
  EXPECT_EQ(session_cache_read_sealed(cache_, 'j', "unknown", &plain, &n, nullptr), 0);
}

// A process killed while creating its store leaves it with one table, or
// none, at version 0; the next open rebuilds it, keeping the names it holds.
TEST_F(SessionStore, StoreWithHalfItsSchemaIsRebuilt) {
  struct Case {
    const char* schema;
    // The erased journal rows expected after the rebuild: 'left' from the key of j, 'busy' from
    // column p of s, and none from a table that is neither.
    long long names;
  } cases[] = {
      {"CREATE TABLE j(k TEXT PRIMARY KEY,b BLOB NOT NULL); INSERT INTO j VALUES('left',X'01')", 1},
      {"CREATE TABLE s(k TEXT PRIMARY KEY,b BLOB NOT NULL,p TEXT NOT NULL); INSERT INTO s VALUES('r',X'01','busy')",
       1},
      {"CREATE TABLE other(x)", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    std::system(("rm -rf '" + folder() + "'").c_str());
    // This open creates the private folder and the key; its store is then replaced by a file that
    // holds just the case's schema. A new SQLite file has user_version 0.
    ASSERT_EQ(open(), RESULT_SUCCESS);
    close_cache();
    ASSERT_EQ(unlink(store_path().c_str()), 0);
    sql_exec(store_path(), c.schema);
    // SQLite creates files with wider permissions than 0600, and the open would then answer
    // RESULT_PERMISSION_DENIED before any rebuild.
    ASSERT_EQ(chmod(store_path().c_str(), 0600), 0);
    ASSERT_EQ(open(), RESULT_SUCCESS);
    EXPECT_EQ(sql_int(store_path(), "PRAGMA user_version"), 3);
    EXPECT_EQ(sql_int(store_path(), "SELECT count(*) FROM s"), 0);
    EXPECT_EQ(sql_int(store_path(), "SELECT count(*) FROM j WHERE b=X'00'"), c.names);
    close_cache();
  }
}

TEST_F(SessionStore, UnreadableStoreInTheFolderFailsEveryOpen) {
  ASSERT_EQ(open(), RESULT_SUCCESS);
  close_cache();
  // The name belongs to another coin, serial number 1, so the failures below come from a store
  // that the opening owner does not use.
  const std::string bad = folder() + "/cache-3-1-" + std::string(64, 'a') + ".sqlite";
  // Created with mode 0600 so that the open fails on the contents and not on the permissions.
  int fd = ::open(bad.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "this is not a database, not at all....", 38), 38);
  ::close(fd);
  EXPECT_EQ(open(), RESULT_FILE_ERROR);
  EXPECT_EQ(open("another"), RESULT_FILE_ERROR);
  ASSERT_EQ(unlink(bad.c_str()), 0);
  // A failed rebuild keeps its work files for the next attempt, so they are removed along with the
  // store. The pattern stands outside the quotes for the shell to expand it.
  std::system(("rm -f '" + bad + "'.migrate-*").c_str());
  EXPECT_EQ(open(), RESULT_SUCCESS);
}

TEST_F(SessionStore, SealedRowsAndTampering) {
  ASSERT_EQ(session_cache_open(dir_.c_str(), &owner_, false, "mem", &cache_), RESULT_SUCCESS);
  EXPECT_FALSE(platform_path_exists(folder().c_str()));  // in memory: nothing on disk
  MutexLock g(cache_->mutex);
  const uint8_t v[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(session_cache_write_sealed(cache_, 'j', "k1", v, 5, nullptr), RESULT_SUCCESS);
  uint8_t* plain = nullptr;
  size_t n = 0;
  ASSERT_EQ(session_cache_read_sealed(cache_, 'j', "k1", &plain, &n, nullptr), 1);
  ASSERT_EQ(n, 5u);
  EXPECT_EQ(0, memcmp(plain, v, 5));
  free(plain);
  // The row key is authenticated: a value moved to another key does not open.
  ASSERT_EQ(sqlite3_exec(cache_->db, "INSERT INTO j(k,b) SELECT 'k2',b FROM j WHERE k='k1'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(session_cache_read_sealed(cache_, 'j', "k2", &plain, &n, nullptr), -1);
  // Puts 2 in place of the format byte 1. SQLite's substr counts from 1, so substr(b,2) is
  // everything after that byte.
  ASSERT_EQ(sqlite3_exec(cache_->db, "UPDATE j SET b=X'02' || substr(b,2) WHERE k='k1'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(session_cache_read_sealed(cache_, 'j', "k1", &plain, &n, nullptr), -1);
  // Room for a name of 128 characters and its terminator.
  char p[129];
  ASSERT_EQ(session_cache_write_sealed(cache_, 's', "srv", v, 5, "req-7"), RESULT_SUCCESS);
  ASSERT_EQ(session_cache_read_sealed(cache_, 's', "srv", &plain, &n, p), 1);
  free(plain);
  EXPECT_STREQ(p, "req-7");
  uint8_t digest[32] = {7};
  // Both halves of the transaction are checked below: the session row is missing and the journal
  // row opens.
  ASSERT_EQ(session_cache_retire(cache_, "srv", "req-7", digest, SESSION_JOURNAL_ABANDONED), 1);
  EXPECT_EQ(session_cache_read_sealed(cache_, 's', "srv", &plain, &n, p), 0);
  ASSERT_EQ(session_cache_read_sealed(cache_, 'j', "req-7", &plain, &n, nullptr), 1);
  SessionJournalRecord r;
  ASSERT_EQ(session_journal_parse(plain, n, &r), RESULT_SUCCESS);
  // A retired name has the bare 128-byte header, with no request or reply bytes.
  EXPECT_EQ(n, 128u);
  EXPECT_EQ(r.kind, SESSION_JOURNAL_ABANDONED);
  free(plain);
}

TEST_F(SessionStore, JournalRecordLengths) {
  uint8_t digest[32] = {1};
  const uint8_t req[3] = {4, 5, 6}, rep[2] = {7, 8};
  Bytes rec;
  ASSERT_EQ(session_journal_build(digest, SESSION_JOURNAL_COMPLETED, 202, nullptr, req, 3, rep, 2, &rec),
            RESULT_SUCCESS);
  // 128 header bytes, 3 of request and 2 of reply.
  ASSERT_EQ(rec.size(), 133u);
  SessionJournalRecord r;
  ASSERT_EQ(session_journal_parse(rec.data(), rec.size(), &r), RESULT_SUCCESS);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.reply[1], 8);
  // One byte short of what the stored lengths add up to, whereas the 127 bytes below cannot hold
  // even the header and get a different result.
  EXPECT_EQ(session_journal_parse(rec.data(), rec.size() - 1, &r), RESULT_CORRUPT_FILE);
  EXPECT_EQ(session_journal_parse(rec.data(), 127, &r), RESULT_INVALID_PARAM);
  // Overwrites a stored length with a value close to 2^32. Added to the 128-byte header in 32 bits
  // it would wrap to 112, so the lengths have to be compared without such a wrap.
  be_put32(rec.data() + 120, 0xFFFFFFF0u);
  EXPECT_EQ(session_journal_parse(rec.data(), rec.size(), &r), RESULT_CORRUPT_FILE);
}

TEST_F(SessionStore, OpenArgumentChecks) {
  CoinRecord zero = owner_;
  zero.serial_number = 0;
  EXPECT_EQ(session_cache_open(dir_.c_str(), &zero, true, "x", &cache_), RESULT_INVALID_PARAM);
  // One character over the limit of 128.
  const std::string long_text(129, 'o');
  EXPECT_EQ(session_cache_open(dir_.c_str(), &owner_, true, long_text.c_str(), &cache_), RESULT_INVALID_PARAM);
  EXPECT_EQ(session_cache_open(nullptr, &owner_, true, "x", &cache_), RESULT_INVALID_PARAM);
}

TEST_F(SessionStore, PurgeCoinErasesEveryStoreOfTheCoin) {
  ASSERT_EQ(open(), RESULT_SUCCESS);
  {
    MutexLock g(cache_->mutex);
    const uint8_t v[200] = {1};
    ASSERT_EQ(session_cache_write_sealed(cache_, 'j', "name", v, 200, nullptr), RESULT_SUCCESS);
  }
  // Purging does not wait for an open store, even one held by this same process; it answers busy
  // at once.
  EXPECT_EQ(session_cache_purge_coin(dir_.c_str(), &owner_), RESULT_BUSY);
  close_cache();
  ASSERT_EQ(session_cache_purge_coin(dir_.c_str(), &owner_), RESULT_SUCCESS);
  // The name stays as a key while its value shrinks to the single erased byte.
  EXPECT_EQ(sql_int(store_path(), "SELECT count(*) FROM j WHERE b=X'00' AND k='name'"), 1);
  ASSERT_EQ(open(), RESULT_SUCCESS);
}

}  // namespace

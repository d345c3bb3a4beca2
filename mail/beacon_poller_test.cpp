// Beacon pollers and download queue: the timestamps file, back-off and queue
// on their own, then the pollers and workers against the simulated beacons.
#include "mail/beacon_poller.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "mail/attachments.h"
#include "mail/emails.h"
#include "mail/mail_test_support.h"
#include "mail/receive_test_support.h"
#include "mail/received_tells.h"
#include "mail/tell_payments.h"
#include "testing/fs_test_support.h"

namespace {

// A beacon's slots and global timestamp as its threads see them: read and
// set under its lock.
BeaconNodeSlot slot_of(BeaconConfig* b, int i) {
  MutexLock lock(b->mutex);
  return b->slots[i];
}
uint32_t global_of(BeaconConfig* b) {
  MutexLock lock(b->mutex);
  return b->global_timestamp;
}
void set_cursors(BeaconConfig* b, uint32_t global, uint32_t cursor11, uint32_t cursor14) {
  MutexLock lock(b->mutex);
  b->global_timestamp = global;
  b->slots[0].cursor = cursor11;
  b->slots[1].cursor = cursor14;
}


class BeaconFiles : public mailtest::MailDbTest {
 protected:
  void SetUp() override {
    mailtest::MailDbTest::SetUp();
    beacon_ = beacon_config_new(&ops_, nullptr);
    ASSERT_NE(beacon_, nullptr);
    path_ = dir_ + "/" BEACON_TS_FILE_NAME;
  }
  void TearDown() override {
    beacon_config_free(beacon_);
    beacon_queue_clear();
    mailtest::MailDbTest::TearDown();
  }
  CoreResult load(const std::string& text) {
    EXPECT_TRUE(test_write_file(path_, text));
    {
      MutexLock lock(beacon_->mutex);
      beacon_->global_timestamp = 0;
      beacon_->slots[0].cursor = beacon_->slots[1].cursor = 0;
      beacon_->slots[0].cursor_set = beacon_->slots[1].cursor_set = 0;
    }
    return beacon_ts_load(path_.c_str(), beacon_);
  }
  TransportOps ops_{};
  BeaconConfig* beacon_ = nullptr;
  std::string path_;
};

}  // namespace

TEST_F(BeaconFiles, TimestampsFileForms) {
  struct Case {
    const char* text;
    CoreResult rc;
    uint32_t global, c11, c14;
  } cases[] = {
      {"100\n", 0, 100, 100, 100},
      {"global=100\n11=200\n", 0, 200, 200, 100},
      {"# saved\n\n  last_tell_timestamp = 50 \nkaldu14=70\nkaldu15=900\n", 0, 70, 50, 70},
      {"11=300\n14=abc\n", 0, 300, 300, 0},
      {"junk\n100\n", 11, 0, 0, 0},
      {"", 11, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load(c.text), c.rc) << c.text;
    EXPECT_EQ(global_of(beacon_), c.global) << c.text;
    EXPECT_EQ(slot_of(beacon_, 0).cursor, c.c11) << c.text;
    EXPECT_EQ(slot_of(beacon_, 1).cursor, c.c14) << c.text;
    EXPECT_EQ(slot_of(beacon_, 0).cursor_set, c.c11 != 0) << c.text;
  }
  std::remove(path_.c_str());
  EXPECT_EQ(beacon_ts_load(path_.c_str(), beacon_), RESULT_NOT_FOUND);
  EXPECT_EQ(beacon_ts_load(nullptr, beacon_), RESULT_INVALID_PARAM);

  set_cursors(beacon_, 10, 400, 300);
  ASSERT_EQ(beacon_ts_save(path_.c_str(), beacon_), RESULT_SUCCESS);
  EXPECT_EQ(test_read_file(path_), "global=400\n11=400\n14=300\n");
  EXPECT_EQ(beacon_last_timestamp(beacon_), 400u);
  EXPECT_EQ(beacon_ts_save((dir_ + "/missing/dir/ts.dat").c_str(), beacon_), RESULT_FILE_ERROR);

  uint32_t v = 0;
  ASSERT_EQ(beacon_legacy_ts_write((dir_ + "/old.dat").c_str(), 1234), RESULT_SUCCESS);
  ASSERT_EQ(beacon_legacy_ts_read((dir_ + "/old.dat").c_str(), &v), RESULT_SUCCESS);
  EXPECT_EQ(v, 1234u);
}

TEST_F(BeaconFiles, BackoffDoublesToSixtyAndSuccessResets) {
  const int32_t expect[] = {1, 2, 4, 8, 16, 32, 60, 60};
  for (int32_t e : expect) EXPECT_EQ(beacon_slot_record_error(beacon_, 0), e);
  EXPECT_EQ(slot_of(beacon_, 0).errors, 8);
  EXPECT_EQ(slot_of(beacon_, 0).up, 0);
  EXPECT_EQ(beacon_->last_backoff_s, 60);
  EXPECT_EQ(slot_of(beacon_, 1).backoff_s, 1);  // the other node is untouched
  {
    MutexLock lock(beacon_->mutex);
    beacon_->slots[0].cursor = 77;
  }
  beacon_slot_record_success(beacon_, 0);
  EXPECT_EQ(slot_of(beacon_, 0).backoff_s, 1);
  EXPECT_EQ(slot_of(beacon_, 0).errors, 0);
  EXPECT_EQ(global_of(beacon_), 77u);
}

TEST_F(BeaconFiles, BatchQueuesNewTellsAndMovesTheCursor) {
  std::vector<TellRecord> tells(3);
  for (int i = 0; i < 3; i++) {
    memset(&tells[i], 0, sizeof tells[i]);
    mailtest::guid_of(100 + i, tells[i].file_guid);
    tells[i].sender_sn = 5;
    tells[i].timestamp = 1000 + 10 * i;
  }
  PeekPingResult r{};
  r.tells = tells.data();
  r.parsed_count = 3;
  int batches = 0;
  beacon_->batch_status = [](int n, void* user) { *static_cast<int*>(user) += n; };
  beacon_->user = &batches;
  bool persisted = false;
  EXPECT_EQ(beacon_process_batch(beacon_, &r, 11, &persisted), 3);
  EXPECT_TRUE(persisted);
  EXPECT_EQ(batches, 3);
  EXPECT_EQ(beacon_queue_count(), 3);
  EXPECT_EQ(beacon_tell_queue_state(tells[1].file_guid), 1);
  beacon_ts_update(beacon_, 0, &r);
  EXPECT_EQ(slot_of(beacon_, 0).cursor, 1020u);
  EXPECT_EQ(global_of(beacon_), 1020u);
  EXPECT_EQ(test_read_file(beacon_->ts_path), "global=1020\n11=1020\n14=0\n");

  // The same batch again: stored already, queued already.
  EXPECT_EQ(beacon_process_batch(beacon_, &r, 14, &persisted), 0);
  ASSERT_EQ(tell_mark_downloaded(tells[0].file_guid), RESULT_SUCCESS);
  beacon_queue_clear();
  EXPECT_EQ(beacon_process_batch(beacon_, &r, 14, &persisted), 2);  // the downloaded one is skipped

  // Undated tells move a set cursor to now - 300 s.
  for (auto& t : tells) t.timestamp = 0;
  beacon_ts_update(beacon_, 0, &r);
  EXPECT_GE(slot_of(beacon_, 0).cursor, static_cast<uint32_t>(time(nullptr) - 301));

  // Without the database nothing counts as stored and the cursor is held.
  ombrix_db_close();
  beacon_queue_clear();
  EXPECT_EQ(beacon_process_batch(beacon_, &r, 11, &persisted), 0);
  EXPECT_FALSE(persisted);
  r.tells = nullptr;
}

TEST_F(BeaconFiles, QueueDeduplicatesAndFillsUp) {
  TellRecord t{};
  for (uint32_t i = 0; i < BEACON_QUEUE_SIZE; i++) {
    mailtest::guid_of(static_cast<int>(i), t.file_guid);
    ASSERT_EQ(beacon_queue_push(&t, false), 0);
  }
  EXPECT_EQ(beacon_queue_push(&t, false), 1);  // same GUID
  mailtest::guid_of(5000, t.file_guid);
  EXPECT_EQ(beacon_queue_push(&t, false), 2);  // full
  // The retry sweep's door: stored, but the full queue leaves it pending.
  LogCapture log;
  EXPECT_FALSE(beacon_requeue_tell(beacon_, &t, 0));
  EXPECT_TRUE(log.contains("download queue full"));
  bool downloaded = true;
  EXPECT_EQ(tell_is_downloaded(t.file_guid, &downloaded), RESULT_SUCCESS);
  EXPECT_FALSE(downloaded);
  // No worker runs: a download-at-once request is refused.
  EXPECT_EQ(beacon_download_now(beacon_, &t), 5);
  ASSERT_EQ(tell_mark_downloaded(t.file_guid), RESULT_SUCCESS);
  EXPECT_EQ(beacon_download_now(beacon_, &t), 3);
  beacon_queue_clear();
  EXPECT_EQ(beacon_queue_count(), 0);
}

// ---- A power cut between the tells' commit and the saved cursor ---------------------------

#ifdef OMBRIX_FAILPOINTS
namespace {

// A power cut, simulated: a VFS over the system's that remembers, for every
// file, what it held at its last sync. A power cut keeps exactly that; what
// was written since the last sync is lost.
class PowerCutVfs {
 public:
  PowerCutVfs() {
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.pNext = nullptr;
    vfs_.zName = "powercut";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.xOpen = open;
    vfs_.xDelete = remove;
    methods_ = {};
    methods_.iVersion = 3;
    methods_.xClose = [](sqlite3_file* f) {
      const int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
      f->pMethods = nullptr;
      return rc;
    };
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xRead(real(f), b, n, o);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return real(f)->pMethods->xWrite(real(f), b, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); };
    methods_.xSync = sync;
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); };
    methods_.xLock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return real(f)->pMethods->xFileControl(real(f), op, arg);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    methods_.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
    };
    methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    methods_.xShmUnmap = [](sqlite3_file* f, int drop) { return real(f)->pMethods->xShmUnmap(real(f), drop); };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
      return real(f)->pMethods->xFetch(real(f), o, n, out);
    };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return real(f)->pMethods->xUnfetch(real(f), o, p);
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~PowerCutVfs() {
    sqlite3_vfs_register(base_, 1);
    sqlite3_vfs_unregister(&vfs_);
    std::lock_guard<std::mutex> lock(mutex_);
    synced_.clear();
    fail_syncs_ = false;
  }
  PowerCutVfs(const PowerCutVfs&) = delete;
  PowerCutVfs& operator=(const PowerCutVfs&) = delete;

  // Syncs fail (SQLITE_IOERR_FSYNC) while set.
  static void fail_syncs(bool fail) { fail_syncs_ = fail; }
  // Writes what a power cut now would leave of `file` (a path SQLite
  // opened) to `to`; false when the file was never synced (it may not
  // survive at all).
  static bool keep_synced(const std::string& file, const std::string& to) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [path, bytes] : synced_)
      if (std::filesystem::weakly_canonical(path) == std::filesystem::weakly_canonical(file))
        return test_write_file(to, bytes);
    return false;
  }

 private:
  struct File {
    sqlite3_file base;
    const char* path;  // SQLite keeps the name alive until the close
  };
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1); }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    file->path = name;
    const int rc = base_->xOpen(base_, name, real(f), flags, out_flags);
    if (rc == SQLITE_OK) file->base.pMethods = &methods_;
    return rc;
  }
  static int remove(sqlite3_vfs*, const char* name, int sync_dir) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      synced_.erase(name);
    }
    return base_->xDelete(base_, name, sync_dir);
  }
  static int sync(sqlite3_file* f, int flags) {
    if (fail_syncs_) return SQLITE_IOERR_FSYNC;
    const int rc = real(f)->pMethods->xSync(real(f), flags);
    const char* path = reinterpret_cast<File*>(f)->path;
    sqlite3_int64 size = 0;
    if (rc != SQLITE_OK || path == nullptr || real(f)->pMethods->xFileSize(real(f), &size) != SQLITE_OK) return rc;
    std::string bytes(static_cast<size_t>(size), '\0');
    if (size > 0 && real(f)->pMethods->xRead(real(f), bytes.data(), static_cast<int>(size), 0) != SQLITE_OK)
      return SQLITE_IOERR_READ;
    std::lock_guard<std::mutex> lock(mutex_);
    synced_[path] = std::move(bytes);
    return rc;
  }

  static inline sqlite3_vfs* base_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline sqlite3_io_methods methods_{};
  static inline std::mutex mutex_;
  static inline std::map<std::string, std::string> synced_;
  static inline std::atomic<bool> fail_syncs_{false};
};

// Where the power cut at the timestamps write is kept, and how often it came.
std::string g_live_db, g_cut_dir;
std::atomic<int> g_cuts{0};

void cut_power_at_timestamps_write(const char* point) {
  if (std::string(point) != BEACON_FAILPOINT_TS_WRITE || g_cuts++ > 0) return;  // the first write only
  std::filesystem::remove(g_cut_dir + "/" MAIL_DB_FILE_NAME);
  std::filesystem::remove(g_cut_dir + "/" MAIL_DB_FILE_NAME "-wal");
  PowerCutVfs::keep_synced(g_live_db, g_cut_dir + "/" MAIL_DB_FILE_NAME);
  PowerCutVfs::keep_synced(g_live_db + "-wal", g_cut_dir + "/" MAIL_DB_FILE_NAME "-wal");
}

std::vector<TellRecord> dated_tells(int first, int count, uint32_t first_timestamp) {
  std::vector<TellRecord> tells(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) {
    memset(&tells[i], 0, sizeof tells[i]);
    mailtest::guid_of(first + i, tells[i].file_guid);
    tells[i].sender_sn = 5;
    tells[i].timestamp = first_timestamp + 10 * static_cast<uint32_t>(i);
  }
  return tells;
}

}  // namespace

// The power goes at the moment the timestamps file is written: what the
// database files kept up to then (their synced content) must hold every tell
// the saved cursor passes, or those messages are never asked for again. A
// restart on what the cut left finds them pending; a sync that fails keeps
// the older file.
TEST_F(BeaconFiles, SavedCursorNeverPassesTellsAPowerCutLoses) {
  ombrix_db_close();
  const std::string live = dir_ + "/live", cut = dir_ + "/cut";
  std::filesystem::create_directories(live);
  std::filesystem::create_directories(cut);
  g_live_db = live + "/" MAIL_DB_FILE_NAME;
  g_cut_dir = cut;
  g_cuts = 0;
  str_copy_trunc(beacon_->ts_path, (live + "/" BEACON_TS_FILE_NAME).c_str(), sizeof beacon_->ts_path);
  beacon_test_set_failpoint(cut_power_at_timestamps_write);
  {
    PowerCutVfs vfs;
    ASSERT_EQ(ombrix_db_open(live.c_str(), nullptr, 0), RESULT_SUCCESS);
    std::vector<TellRecord> tells = dated_tells(300, 3, 1000);
    PeekPingResult r{};
    r.tells = tells.data();
    r.parsed_count = 3;
    bool persisted = false;
    EXPECT_EQ(beacon_process_batch(beacon_, &r, 11, &persisted), 3);
    ASSERT_TRUE(persisted);
    beacon_ts_update(beacon_, 0, &r);
    EXPECT_EQ(g_cuts.load(), 1) << "the timestamps file was not written";
    EXPECT_EQ(test_read_file(beacon_->ts_path), "global=1020\n11=1020\n14=0\n");

    // The sync fails: the file keeps the older cursor.
    std::vector<TellRecord> later = dated_tells(303, 1, 1030);
    r.tells = later.data();
    r.parsed_count = 1;
    EXPECT_EQ(beacon_process_batch(beacon_, &r, 11, &persisted), 1);
    PowerCutVfs::fail_syncs(true);
    LogCapture log;
    beacon_ts_update(beacon_, 0, &r);
    EXPECT_EQ(slot_of(beacon_, 0).cursor, 1030u);
    EXPECT_EQ(test_read_file(beacon_->ts_path), "global=1020\n11=1020\n14=0\n");
    EXPECT_TRUE(log.contains("timestamp state not saved", LOG_ERROR));
    EXPECT_EQ(g_cuts.load(), 1) << "the timestamps file was written after a failed sync";
    PowerCutVfs::fail_syncs(false);
    EXPECT_EQ(beacon_ts_save(beacon_->ts_path, beacon_), RESULT_SUCCESS);
    EXPECT_EQ(test_read_file(beacon_->ts_path), "global=1030\n11=1030\n14=0\n");
    r.tells = nullptr;
    ombrix_db_close();
  }
  beacon_test_set_failpoint(nullptr);
  // Closed, nothing is left to sync.
  EXPECT_EQ(ombrix_db_sync(), RESULT_SUCCESS);

  // A restart on what the first cut left: the cursor it saved, and every tell
  // up to that cursor pending for download.
  ASSERT_TRUE(test_write_file(cut + "/" BEACON_TS_FILE_NAME, "global=1020\n11=1020\n14=0\n"));
  ASSERT_EQ(ombrix_db_open(cut.c_str(), nullptr, 0), RESULT_SUCCESS);
  set_cursors(beacon_, 0, 0, 0);
  ASSERT_EQ(beacon_ts_load((cut + "/" BEACON_TS_FILE_NAME).c_str(), beacon_), RESULT_SUCCESS);
  EXPECT_EQ(slot_of(beacon_, 0).cursor, 1020u);
  TellRecord* pending = nullptr;
  int count = 0;
  ASSERT_EQ(tell_get_pending(time(nullptr), &pending, &count), RESULT_SUCCESS);
  std::vector<uint32_t> stamps;
  for (int i = 0; i < count; i++) stamps.push_back(pending[i].timestamp);
  tell_list_free(pending);
  EXPECT_EQ(stamps, (std::vector<uint32_t>{1000, 1010, 1020})) << "tells the saved cursor passes were lost";
}
#endif

// ---- Pollers and workers on the simulated network ------------------------------------------------

namespace {

using receivetest::Harness;
using receivetest::OutMessage;

using receivetest::wait_for;

class BeaconNet : public ::testing::Test {
 protected:
  void TearDown() override { h_.stop(); }
  OutMessage message(uint32_t n) {
    OutMessage m;
    Harness::guid_of(n, m.guid);
    Harness::locker_of(n, m.locker);
    m.timestamp = 1760000000 + n;
    m.to = {{Harness::kIdentitySn, Harness::kIdentityDn}};
    return m;
  }
  // Both pollers hold a Ping (peek + ping asked of each beacon).
  bool monitoring() {
    return beacon_service_requests(h_.beacons, 11) >= 2 && beacon_service_requests(h_.beacons, 14) >= 2;
  }
  Harness h_;
};

}  // namespace

TEST_F(BeaconNet, MailArrivesFromBothBeaconsOnce) {
  // Nodes that answer only tells newer than the cursor, so a held Ping waits for new mail.
  ASSERT_TRUE(h_.start(30000, BEACON_SINCE_EXCLUSIVE)) << h_.error;
  OutMessage m = message(1);
  m.attachments.push_back({"notes.txt", std::vector<uint8_t>(5000, 'n')});
  auto tell = h_.send(m);
  ASSERT_TRUE(h_.post(tell, 11));
  ASSERT_TRUE(h_.post(tell, 14));
  BeaconConfig* b = h_.make_beacon();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(beacon_ts_load(b->ts_path, b), RESULT_NOT_FOUND);
  ASSERT_EQ(beacon_start_threads(b), RESULT_SUCCESS);
  EXPECT_EQ(beacon_start_threads(b), RESULT_SUCCESS);  // already running
  EXPECT_TRUE(beacon_is_running(b));

  ASSERT_TRUE(wait_for([&] { return h_.received.load() >= 1 && monitoring(); }, 30));
  EmailRecord e{};
  ASSERT_EQ(email_get(m.guid, &e), RESULT_SUCCESS);
  EXPECT_EQ(e.folder, 0);
  EXPECT_EQ(e.contact_count, 1);
  email_record_free_body(&e);
  std::vector<AttachmentRecord> rows;
  ASSERT_EQ(mailtest::attachment_rows(m.guid, &rows), RESULT_SUCCESS);
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(beacon_last_timestamp(b), m.timestamp);
  EXPECT_EQ(slot_of(b, 0).cursor, m.timestamp);
  EXPECT_EQ(slot_of(b, 1).cursor, m.timestamp);

  // New mail while both Pings are held: woken, fetched, stored.
  OutMessage m2 = message(2);
  ASSERT_TRUE(h_.post(h_.send(m2), 14));
  ASSERT_TRUE(wait_for([&] { return h_.received.load() >= 2; }, 30));
  EXPECT_TRUE(wait_for([&] { return beacon_last_timestamp(b) == m2.timestamp; }, 10));

  beacon_stop_request(b);
  beacon_join_threads();
  EXPECT_FALSE(beacon_is_running(b));
  EXPECT_EQ(h_.received.load(), 2);  // the tell on both beacons gave one message
  EXPECT_EQ(h_.failed.load(), 0);
  EXPECT_EQ(email_count_folder(0), 2);
  ASSERT_EQ(beacon_ts_save(b->ts_path, b), RESULT_SUCCESS);
  BeaconConfig* again = beacon_config_new(&h_.ops, nullptr);
  ASSERT_EQ(beacon_ts_load(b->ts_path, again), RESULT_SUCCESS);
  EXPECT_EQ(slot_of(again, 1).cursor, m2.timestamp);
  EXPECT_EQ(slot_of(again, 0).cursor, m.timestamp);
  beacon_config_free(again);
}

// New mail is seen promptly whichever way the nodes read `since`: nodes that
// answer the since second itself must not make the poller idle for minutes,
// and nodes that answer only newer tells must not lose one stamped within the
// cursor's second that arrives late.
TEST_F(BeaconNet, NewMailWithinTheCursorSecondAndAfterItUnderBothSinceModes) {
  for (uint8_t mode : {BEACON_SINCE_INCLUSIVE, BEACON_SINCE_EXCLUSIVE}) {
    SCOPED_TRACE(mode);
    Harness h;
    struct Stop {
      Harness* h;
      ~Stop() { h->stop(); }
    } stop{&h};
    ASSERT_TRUE(h.start(2000, mode)) << h.error;
    OutMessage m = message(11);
    ASSERT_TRUE(h.post(h.send(m), 11));
    BeaconConfig* b = h.make_beacon();
    ASSERT_EQ(beacon_start_threads(b), RESULT_SUCCESS);
    ASSERT_TRUE(wait_for([&] { return h.received.load() == 1; }, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both pollers reach their Ping
    OutMessage late = message(12);
    late.timestamp = m.timestamp;  // stamped within the cursor's second, posted after it moved
    ASSERT_TRUE(h.post(h.send(late), 11));
    EXPECT_TRUE(wait_for([&] { return h.received.load() == 2; }, 20));
    OutMessage next = message(13);
    next.timestamp = m.timestamp + 1;
    ASSERT_TRUE(h.post(h.send(next), 14));
    EXPECT_TRUE(wait_for([&] { return h.received.load() == 3; }, 20));
    beacon_stop_request(b);
    beacon_join_threads();
    EXPECT_EQ(h.failed.load(), 0);
    EXPECT_EQ(email_count_folder(0), 3);
  }
}

// A node that ends a held Ping at the end of its own window (no mail in it)
// leaves the poller waiting for mail again, not idling for ten minutes: mail
// told after a quiet window is stored at once. A node that ends every Ping
// at once is not asked again every second.
TEST_F(BeaconNet, MailToldAfterAQuietPingWindowIsSeen) {
  {
    Harness h;
    struct Stop {
      Harness* h;
      ~Stop() { h->stop(); }
    } stop{&h};
    ASSERT_TRUE(h.start(static_cast<uint32_t>(BEACON_QUICK_PING_MS) + 200, BEACON_SINCE_EXCLUSIVE)) << h.error;
    BeaconConfig* b = h.make_beacon();
    ASSERT_EQ(beacon_start_threads(b), RESULT_SUCCESS);
    ASSERT_TRUE(wait_for([&] { return beacon_service_held_pings(h.beacons, 11) >= 1; }, 30));
    const uint32_t asked = beacon_service_requests(h.beacons, 11);
    ASSERT_TRUE(wait_for([&] { return beacon_service_requests(h.beacons, 11) > asked; }, 30));  // the window ended
    ASSERT_TRUE(h.post(h.send(message(21)), 11));
    EXPECT_TRUE(wait_for([&] { return h.received.load() == 1; }, 30));
  }
  ASSERT_TRUE(h_.start(0)) << h_.error;
  BeaconConfig* b = h_.make_beacon();
  ASSERT_EQ(beacon_start_threads(b), RESULT_SUCCESS);
  // Catch-up Peek, Ping ended at once, the Peek after it; then the idle.
  ASSERT_TRUE(wait_for([&] { return beacon_service_requests(h_.beacons, 11) >= 3; }, 30));
  std::this_thread::sleep_for(std::chrono::milliseconds(2 * BEACON_REPOLL_MS));
  EXPECT_EQ(3u, beacon_service_requests(h_.beacons, 11));
}

TEST_F(BeaconNet, StopCutsALongPingAtOnce) {
  ASSERT_TRUE(h_.start(120000)) << h_.error;  // the nodes would hold a Ping for two minutes
  BeaconConfig* b = h_.make_beacon();
  ASSERT_EQ(beacon_start_threads(b), RESULT_SUCCESS);
  ASSERT_TRUE(wait_for([&] { return monitoring(); }, 30));
  auto held = [&] {
    return beacon_service_held_pings(h_.beacons, 11) >= 1 && beacon_service_held_pings(h_.beacons, 14) >= 1;
  };
  ASSERT_TRUE(wait_for(held, 30));  // both beacons' Pings are held by their nodes
  beacon_stop_request(b);
  beacon_join_threads();
  // Cut, not ended by the nodes: they still hold the Pings the join left behind.
  EXPECT_TRUE(held()) << "join waited for the long poll";
  EXPECT_FALSE(beacon_is_running(b));
  EXPECT_EQ(h_.received.load(), 0);
}

TEST_F(BeaconNet, RetryDoorAndDownloadNowWithWorkers) {
  ASSERT_TRUE(h_.start(30000)) << h_.error;
  BeaconConfig* b = h_.make_beacon();
  static std::atomic<int> give_up_calls{0};
  give_up_calls = 0;
  b->give_up = [](const TellRecord*, void*) { give_up_calls++; };
  ASSERT_EQ(beacon_start_threads(b), RESULT_SUCCESS);
  ASSERT_TRUE(wait_for([&] { return monitoring(); }, 30));
  OutMessage m = message(7);
  TellRecord tell{};
  ASSERT_TRUE(Harness::parse(h_.send(m), &tell));
  EXPECT_TRUE(beacon_requeue_tell(b, &tell, time(nullptr)));
  ASSERT_TRUE(wait_for([&] { return h_.received.load() == 1; }, 30));
  EXPECT_TRUE(wait_for([&] { return give_up_calls.load() == 1; }, 10));  // after a retry-sweep entry only
  EXPECT_FALSE(beacon_requeue_tell(b, &tell, time(nullptr)));            // downloaded
  EXPECT_EQ(beacon_download_now(b, &tell), 3);

  OutMessage m2 = message(8);
  TellRecord tell2{};
  ASSERT_TRUE(Harness::parse(h_.send(m2), &tell2));
  ASSERT_EQ(tell_insert(&tell2), RESULT_SUCCESS);
  EXPECT_EQ(beacon_download_now(b, &tell2), 0);
  ASSERT_TRUE(wait_for([&] { return h_.received.load() == 2; }, 30));
  EXPECT_TRUE(wait_for([&] { return beacon_tell_queue_state(tell2.file_guid) == 0; }, 10));
  EXPECT_EQ(give_up_calls.load(), 1);
  beacon_stop_request(b);
  beacon_join_threads();
  EXPECT_EQ(beacon_download_now(b, &tell2), 3);
}

TEST_F(BeaconNet, PaymentTellsAreClaimedNotDownloadedAndRetriesReachGiveUp) {
  ASSERT_TRUE(h_.start()) << h_.error;
  BeaconConfig* b = h_.make_beacon();
  static std::atomic<int> give_up_calls{0};
  give_up_calls = 0;
  b->give_up = [](const TellRecord*, void*) { give_up_calls++; };
  ASSERT_EQ(beacon_start_threads(b), RESULT_SUCCESS);
  // A payment tell whose locker code is empty: the claim is deferred, the tell stays pending.
  TellRecord pay{};
  Harness::guid_of(900, pay.file_guid);
  pay.tell_type = TELL_TYPE_PAYMENT;
  pay.sender_sn = 12;
  pay.timestamp = 500;
  LogCapture log;
  ASSERT_EQ(beacon_queue_push(&pay, false), 0);
  ASSERT_TRUE(
      wait_for([&] { return log.contains("auto-claim deferred") && beacon_tell_queue_state(pay.file_guid) == 0; }, 10));
  bool downloaded = true;
  ASSERT_EQ(tell_is_downloaded(pay.file_guid, &downloaded), RESULT_SUCCESS);
  EXPECT_FALSE(downloaded);
  EXPECT_EQ(give_up_calls.load(), 0);
  // Offered again by the retry sweep: the attempt is counted through the give-up callback.
  EXPECT_TRUE(beacon_requeue_tell(b, &pay, time(nullptr)));
  ASSERT_TRUE(wait_for([&] { return give_up_calls.load() == 1; }, 10));
  EXPECT_EQ(h_.received.load(), 0);  // never handed to the download callback
  beacon_stop_request(b);
  beacon_join_threads();
}

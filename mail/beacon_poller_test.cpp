// Beacon pollers and download queue: the timestamps file, back-off and queue
// on their own, then the pollers and workers against the simulated beacons.
#include "mail/beacon_poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "mail/attachments.h"
#include "mail/emails.h"
#include "mail/mail_test_support.h"
#include "mail/receive_test_support.h"
#include "mail/received_tells.h"
#include "mail/tell_payments.h"
#include "testing/fs_test_support.h"

namespace {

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
    beacon_->global_timestamp = 0;
    beacon_->slots[0].cursor = beacon_->slots[1].cursor = 0;
    beacon_->slots[0].cursor_set = beacon_->slots[1].cursor_set = 0;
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
    EXPECT_EQ(beacon_->global_timestamp, c.global) << c.text;
    EXPECT_EQ(beacon_->slots[0].cursor, c.c11) << c.text;
    EXPECT_EQ(beacon_->slots[1].cursor, c.c14) << c.text;
    EXPECT_EQ(beacon_->slots[0].cursor_set, c.c11 != 0) << c.text;
  }
  std::remove(path_.c_str());
  EXPECT_EQ(beacon_ts_load(path_.c_str(), beacon_), RESULT_NOT_FOUND);
  EXPECT_EQ(beacon_ts_load(nullptr, beacon_), RESULT_INVALID_PARAM);

  beacon_->global_timestamp = 10;
  beacon_->slots[0].cursor = 400;
  beacon_->slots[1].cursor = 300;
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
  EXPECT_EQ(beacon_->slots[0].errors, 8);
  EXPECT_EQ(beacon_->slots[0].up, 0);
  EXPECT_EQ(beacon_->last_backoff_s, 60);
  EXPECT_EQ(beacon_->slots[1].backoff_s, 1);  // the other node is untouched
  beacon_->slots[0].cursor = 77;
  beacon_slot_record_success(beacon_, 0);
  EXPECT_EQ(beacon_->slots[0].backoff_s, 1);
  EXPECT_EQ(beacon_->slots[0].errors, 0);
  EXPECT_EQ(beacon_->global_timestamp, 77u);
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
  EXPECT_EQ(beacon_->slots[0].cursor, 1020u);
  EXPECT_EQ(beacon_->global_timestamp, 1020u);
  EXPECT_EQ(test_read_file(beacon_->ts_path), "global=1020\n11=1020\n14=0\n");

  // The same batch again: stored already, queued already.
  EXPECT_EQ(beacon_process_batch(beacon_, &r, 14, &persisted), 0);
  ASSERT_EQ(tell_mark_downloaded(tells[0].file_guid), RESULT_SUCCESS);
  beacon_queue_clear();
  EXPECT_EQ(beacon_process_batch(beacon_, &r, 14, &persisted), 2);  // the downloaded one is skipped

  // Undated tells move a set cursor to now - 300 s.
  for (auto& t : tells) t.timestamp = 0;
  beacon_ts_update(beacon_, 0, &r);
  EXPECT_GE(beacon_->slots[0].cursor, static_cast<uint32_t>(time(nullptr) - 301));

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
  EXPECT_EQ(b->slots[0].cursor, m.timestamp);
  EXPECT_EQ(b->slots[1].cursor, m.timestamp);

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
  EXPECT_EQ(again->slots[1].cursor, m2.timestamp);
  EXPECT_EQ(again->slots[0].cursor, m.timestamp);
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

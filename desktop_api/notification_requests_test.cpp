#include "desktop_api/notification_requests.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "coins/wallet_folders.h"
#include "core/platform.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/facade_values.h"
#include "desktop_api/receiving.h"
#include "directory/mail_identity.h"
#include "mail/beacon_poller.h"
#include "mail/receive_test_support.h"
#include "mail/received_tells.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "testing/wait_test_support.h"
#include "testnet/coin_service.h"

namespace {

// How long the other instance may take to start: a hang bound, not a speed goal.
constexpr int kInstanceLimitMs = 120000;

// args: the lock file. Another Ombrix on this machine: holds the identity
// receiver lock of a mailbox until its test ends the process.
TEST_CHILD(OtherInstanceHoldingTheIdentityLock) {
  const int fd = open(args.at(0).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    fprintf(stderr, "could not take %s: %s\n", args.at(0).c_str(), strerror(errno));
    return 1;
  }
  test_child_ready();
  for (int i = 0; i < kInstanceLimitMs / 1000; ++i) sleep(1);
  fprintf(stderr, "the other instance was never ended by its test\n");
  return 2;
}

// The other instance as a child process, until exit() ends it.
class OtherInstance {
 public:
  OtherInstance(const std::string& lock_dir, int denomination, uint32_t serial) {
    char path[512];
    desktop_identity_lock_path(path, sizeof path, lock_dir.c_str(), denomination, serial);
    int ready_fd = -1;
    child_ = test_child_start_signalling("OtherInstanceHoldingTheIdentityLock", {path}, output_.file("other.txt"),
                                         &ready_fd);
    holds_ = child_ > 0 && test_child_wait_ready(child_, ready_fd, kInstanceLimitMs);
  }
  ~OtherInstance() { exit(); }
  // True once it holds the lock (its output says why not).
  bool holds() const { return holds_; }
  std::string output() const { return test_read_file(output_.file("other.txt")); }
  // Ends the process (its lock goes with it) and reaps it.
  void exit() {
    if (child_ > 0) test_program_kill(child_);
    child_ = -1;
  }

 private:
  TestDir output_{"other_instance"};
  pid_t child_ = -1;
  bool holds_ = false;
};

TEST(SyncLimits, ZeroMeansEightSecondsAndTwentyMessages) {
  struct Case {
    bool given;
    ApiSyncOptions options;
    uint32_t budget;
    int32_t limit;
  };
  const Case cases[] = {{false, {}, 8000, 20},         {true, {0, 0}, 8000, 20},      {true, {-5, -1}, 8000, 20},
                        {true, {1500, 1}, 1500, 1},    {true, {30000, 200}, 30000, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.budget_ms);
    uint32_t budget = 0;
    int32_t limit = 0;
    desktop_sync_limits(c.given ? &c.options : nullptr, &budget, &limit);
    EXPECT_EQ(c.budget, budget);
    EXPECT_EQ(c.limit, limit);
  }
}

class NotificationTest : public DesktopApiTest {
 protected:
  void SetUp() override {
    mail_identity_test_reset();
    sync_test_reset_takeover();
    DesktopApiTest::SetUp();
    desktop_api_test_set_identity_lock_dir(world_.data_root().c_str());
  }
  void TearDown() override {
    desktop_api_beacon_release(ctx());
    beacon_queue_clear();
    DesktopApiTest::TearDown();
    mail_identity_test_reset();
  }
  void identity_coin() {
    char bank[512];
    ASSERT_EQ(RESULT_SUCCESS, wallet_folder_path(world_.mail_wallet().c_str(), WALLET_FOLDER_BANK, bank, sizeof bank));
    ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, 6060, 1, bank, nullptr));
  }
  static TellRecord tell(uint8_t n) { return desktop_test_tell(0xE0, n); }

  char text[256] = {};
  DesktopApiResult result{};
};

TEST_F(NotificationTest, DetailsOfAQueuedButUnstoredTellSayNotFoundButQueued) {
  const TellRecord queued = tell(1);
  TellRecord stored = tell(2);
  ASSERT_EQ(RESULT_SUCCESS, tell_insert(&stored));
  ASSERT_EQ(0, beacon_queue_push(&queued, false));
  ApiPendingTell rows[3] = {};
  guid_to_hex(queued.file_guid, rows[0].guid);
  guid_to_hex(stored.file_guid, rows[1].guid);
  snprintf(rows[2].guid, sizeof rows[2].guid, "not a guid");
  ApiPendingDetail details[3];
  memset(details, 0xFF, sizeof details);
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_pending_details(ctx(), rows, 3, details, &result));
  EXPECT_EQ(0u, details[0].found);
  EXPECT_EQ(1u, details[0].queue_status);
  EXPECT_EQ(1u, details[1].found);
  EXPECT_EQ(0u, details[1].queue_status);
  EXPECT_STREQ("16.146@byte", details[1].sender_address);
  ApiPendingDetail zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(0, memcmp(&zero, &details[2], sizeof zero));
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_pending_details(ctx(), rows, -1, details, &result));
  EXPECT_STREQ("pending details args", result.message);

  ApiPendingTell listed[4];
  int32_t count = 0;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_list_pending(ctx(), listed, 4, &count, &result));
  ASSERT_EQ(1, count);
  EXPECT_STREQ(rows[1].guid, listed[0].guid);
}

TEST_F(NotificationTest, DownloadNowNamesTheOtherInstanceThatReceives) {
  TellRecord t = tell(3);
  ASSERT_EQ(RESULT_SUCCESS, tell_insert(&t));
  context_flag_store(ctx()->identity_busy, 1);
  int32_t status = -1;
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_download_now(ctx(), t.file_guid, &status, text, sizeof text, &result));
  EXPECT_STREQ("Another Ombrix receives this mailbox; download it there", text);
  EXPECT_STREQ("receiving is not running", result.message);
  EXPECT_EQ(DOWNLOAD_NOW_BUSY, status);
  uint8_t unknown[16] = {0x99};
  EXPECT_EQ(DESKTOP_API_NOT_FOUND, desktop_api_download_now(ctx(), unknown, &status, text, sizeof text, &result));
  EXPECT_STREQ("This message is no longer listed", text);
}

TEST_F(NotificationTest, DownloadNowOfAStoredMessageSaysAlreadyDownloaded) {
  identity_coin();
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_beacon_start(ctx(), &result)) << result.message;
  TellRecord t = tell(4);
  ASSERT_EQ(RESULT_SUCCESS, tell_insert(&t));
  ASSERT_EQ(RESULT_SUCCESS, tell_mark_downloaded(t.file_guid));
  int32_t status = -1;
  EXPECT_EQ(DESKTOP_API_OK, desktop_api_download_now(ctx(), t.file_guid, &status, text, sizeof text, &result));
  EXPECT_EQ(DOWNLOAD_NOW_DOWNLOADED, status);
  EXPECT_STREQ("Already downloaded", text);
}

TEST_F(NotificationTest, TwoSyncsWithinAMinuteTryToTakeReceivingOverOnce) {
  // The other instance held the mailbox at start; no identity coin here, so
  // the take-over cannot start receiving either.
  context_flag_store(ctx()->identity_busy, 1);
  ApiSyncResult out;
  for (int i = 0; i < 2; ++i) desktop_api_sync(ctx(), nullptr, &out, &result);
  EXPECT_EQ(1, sync_test_takeover_attempts());
  EXPECT_EQ(0u, context_flag_load(ctx()->receiving));
}

TEST_F(NotificationTest, SyncRunsThePassAndCountsTheBeacons) {
  identity_coin();
  ApiSyncOptions options{0, 0};  // 8000 ms and 20 messages
  ApiSyncResult out;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_sync(ctx(), &options, &out, &result)) << result.message;
  EXPECT_EQ(2, out.beacons_tried);
  EXPECT_EQ(2, out.beacons_reachable);
  EXPECT_EQ(0, out.timed_out);
  ctx()->transport_installed = 0;
  EXPECT_EQ(DESKTOP_API_RESOURCES, desktop_api_sync(ctx(), nullptr, &out, &result));
  EXPECT_STREQ("network transport is unavailable", result.message);
}

TEST_F(NotificationTest, TrashedTellsListWithTheirTotal) {
  for (uint8_t n = 5; n < 8; ++n) {
    TellRecord t = tell(n);
    ASSERT_EQ(RESULT_SUCCESS, tell_insert(&t));
    ASSERT_EQ(RESULT_SUCCESS, tell_trash_by_guid(t.file_guid));
  }
  ApiPendingTell rows[2];
  int32_t count = 0, total = 0;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_list_trashed_tells_newest(ctx(), 0, rows, 2, &count, &total, &result));
  EXPECT_EQ(2, count);
  EXPECT_EQ(3, total);
  EXPECT_GT(rows[0].trashed_at, 0);
}

// Another instance receives for the mailbox: two syncs within a minute try
// the take-over once and leave receiving off; once that instance has exited
// the next try (the minute over) takes receiving over.
TEST_F(NotificationTest, TheTakeOverSucceedsOnceTheOtherInstanceHasExited) {
  identity_coin();
  OtherInstance other(world_.data_root(), 1, 6060);
  ASSERT_TRUE(other.holds()) << "the other instance never took the lock within " << kInstanceLimitMs / 1000
                             << " s:\n"
                             << other.output();
  ASSERT_EQ(DESKTOP_API_CONFLICT, desktop_api_beacon_start(ctx(), &result));
  ASSERT_EQ(1u, context_flag_load(ctx()->identity_busy));
  ApiSyncResult out;
  for (int i = 0; i < 2; ++i) desktop_api_sync(ctx(), nullptr, &out, &result);
  EXPECT_EQ(1, sync_test_takeover_attempts());
  EXPECT_EQ(0u, context_flag_load(ctx()->receiving));
  EXPECT_EQ(1u, context_flag_load(ctx()->identity_busy));

  other.exit();
  desktop_api_sync(ctx(), nullptr, &out, &result);  // still within the minute: no second try
  EXPECT_EQ(1, sync_test_takeover_attempts());
  EXPECT_EQ(0u, context_flag_load(ctx()->receiving));

  sync_test_reset_takeover();  // the minute is over
  desktop_api_sync(ctx(), nullptr, &out, &result);
  EXPECT_EQ(1, sync_test_takeover_attempts());
  EXPECT_EQ(1u, context_flag_load(ctx()->receiving));
  EXPECT_EQ(0u, context_flag_load(ctx()->identity_busy));
}

// While receiving runs a stored message goes to the download queue at once;
// once receiving is being stopped the queue refuses it as busy.
TEST_F(NotificationTest, DownloadNowQueuesAStoredMessageAndIsBusyWhileReceivingStops) {
  identity_coin();
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_beacon_start(ctx(), &result)) << result.message;
  struct Case {
    uint8_t n;
    bool stopping;
    DesktopApiCode code;
    int32_t status;
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {10, false, DESKTOP_API_OK, DOWNLOAD_NOW_QUEUED, "Downloading from the KALDU now", ""},
      {11, true, DESKTOP_API_CONFLICT, DOWNLOAD_NOW_BUSY, "The download queue is busy; try again shortly",
       "download queue is busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.n));
    TellRecord t = tell(c.n);
    ASSERT_EQ(RESULT_SUCCESS, tell_insert(&t));
    if (c.stopping) beacon_stop_request(ctx()->beacon);
    int32_t status = -1;
    DesktopApiCode code = UINT32_MAX;
    // Until the first download worker runs the queue answers busy too.
    const auto ask = [&] {
      result = DesktopApiResult{};
      code = desktop_api_download_now(ctx(), t.file_guid, &status, text, sizeof text, &result);
      return c.stopping || status != DOWNLOAD_NOW_BUSY;
    };
    ASSERT_TRUE(receivetest::wait_for(ask, 20));
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.status, status);
    EXPECT_STREQ(c.text, text);
    EXPECT_STREQ(c.message, result.message);
    if (c.stopping) {
      EXPECT_EQ(0, beacon_tell_queue_state(t.file_guid));
    }
  }
}

}  // namespace

// Sync and download now through a core that desktop_api_init started: a
// sync polls both beacons with the mailbox's identity coin; once receiving
// runs, download now queues a stored message.
class NotificationStarted : public StartedCoreTest {
 protected:
  void TearDown() override {
    StartedCoreTest::TearDown();  // receiving's workers stop first
    beacon_queue_clear();
  }
};

TEST_F(NotificationStarted, SyncPollsTheBeaconsAndDownloadNowQueuesOnceReceivingRuns) {
  // The boot sequence runs on the discovery thread once discovery has
  // answered and starts receiving if an identity coin is there; on a busy
  // machine that step could still be to come when the coin below lands.
  ASSERT_TRUE(receivetest::wait_for([&] { return context_flag_load(ctx_.boot_receiving_tried) != 0; }, 60))
      << "the boot sequence's receiving step did not run";
  if (ctx_.boot_recovery_thread.started) {
    ASSERT_EQ(RESULT_SUCCESS, platform_thread_join_timeout(&ctx_.boot_recovery_thread, test_load_scaled_ms(60000)))
        << "the boot recovery did not end";
  }
  ASSERT_EQ(0u, context_flag_load(ctx_.receiving));
  const std::string bank = world_.mail_wallet() + "/" + wallet_folder_name(WALLET_FOLDER_BANK);
  ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, 6060, 1, bank.c_str(), nullptr));
  DesktopApiResult result;
  const ApiSyncOptions options{0, 0};
  ApiSyncResult out;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_sync(&ctx_, &options, &out, &result)) << result.message;
  EXPECT_EQ(2, out.beacons_tried);
  EXPECT_EQ(2, out.beacons_reachable);
  EXPECT_EQ(0, out.timed_out);

  TellRecord t = desktop_test_tell(0xE1, 0);
  ASSERT_EQ(RESULT_SUCCESS, tell_insert(&t));
  int32_t status = -1;
  char text[128] = "";
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_download_now(&ctx_, t.file_guid, &status, text, sizeof text, &result));
  EXPECT_STREQ("Receiving has not started yet; try again shortly", text);
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_beacon_request(&ctx_, &result)) << result.message;
  ASSERT_EQ(1u, context_flag_load(ctx_.receiving));
  DesktopApiCode code = UINT32_MAX;
  ASSERT_TRUE(receivetest::wait_for(
      [&] {  // until the first download worker runs the queue answers busy too
        code = desktop_api_download_now(&ctx_, t.file_guid, &status, text, sizeof text, &result);
        return status != DOWNLOAD_NOW_BUSY;
      },
      20));
  EXPECT_EQ(DESKTOP_API_OK, code) << result.message;
  EXPECT_EQ(DOWNLOAD_NOW_QUEUED, status);
  EXPECT_STREQ("Downloading from the KALDU now", text);
}

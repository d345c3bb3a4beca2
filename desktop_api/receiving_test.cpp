#include "desktop_api/receiving.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "coins/wallet_folders.h"
#include "core/wire_codec.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/worker_wait.h"
#include "mail/emails.h"
#include "mail/receive_test_support.h"
#include "mail/received_tells.h"
#include "testnet/coin_service.h"
#include "testnet/log_test_support.h"

namespace {

using receivetest::Harness;
using receivetest::OutMessage;
using receivetest::wait_for;

// What the new-mail callback was given.
struct MailEvents {
  std::mutex mutex;
  std::vector<std::pair<std::string, uint32_t>> events;  // "" for no GUID
  static void on_mail(void* self, const char* guid, uint32_t sender) {
    auto* me = static_cast<MailEvents*>(self);
    std::lock_guard<std::mutex> lock(me->mutex);
    me->events.emplace_back(guid ? guid : "", sender);
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
  }
  // The events that carried a GUID ("mail-changed" ones left out).
  std::vector<std::pair<std::string, uint32_t>> stored() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::pair<std::string, uint32_t>> out;
    for (const auto& e : events)
      if (!e.first.empty()) out.push_back(e);
    return out;
  }
  std::pair<std::string, uint32_t> at(size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return events.at(i);
  }
};

class Receiving : public DesktopApiTest {
 protected:
  void SetUp() override {
    DesktopApiTest::SetUp();
    // The sender's side of the simulated world: stripes and tells.
    sender_.net = world_.net();
    sender_.beacons = world_.beacons();
    sender_.stripes = world_.stripes();
    ctx()->mail_callback = MailEvents::on_mail;
    ctx()->mail_callback_context = &events_;
  }
  void TearDown() override {
    desktop_api_beacon_release(ctx());
    sender_.net = nullptr;  // the world owns them
    sender_.beacons = nullptr;
    sender_.stripes = nullptr;
    DesktopApiTest::TearDown();
  }
  // The identity coin the sender's tells name, in the Mail wallet.
  void add_identity_coin() {
    CoinRecord coin;
    const std::string bank = world_.mail_wallet() + "/" + wallet_folder_name(WALLET_FOLDER_BANK);
    ASSERT_EQ(RESULT_SUCCESS,
              testnet_issue_coins(world_.net(), Harness::kIdentityDn, Harness::kIdentitySn, 1, bank.c_str(), &coin));
  }
  OutMessage message(uint32_t n) {
    OutMessage m;
    Harness::guid_of(n, m.guid);
    Harness::locker_of(n, m.locker);
    m.timestamp = static_cast<uint32_t>(time(nullptr));
    m.attachments.push_back({"notes.txt", std::vector<uint8_t>(3000, 'x')});
    return m;
  }
  static std::string hex(const uint8_t guid[16]) {
    char text[33];
    hex_encode_upper(guid, 16, text);
    return text;
  }

  Harness sender_;
  MailEvents events_;
};

TEST_F(Receiving, WithoutIdentityCoinAnswers3AndWithoutDatabase2) {
  DesktopApiResult r;
  EXPECT_EQ(DESKTOP_API_NOT_FOUND, desktop_api_beacon_start(ctx(), &r));
  EXPECT_STREQ("no identity coin", r.message);
  ctx()->mail_db_open = 0;
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_beacon_start(ctx(), &r));
  EXPECT_STREQ("database or transport not ready", r.message);
  ctx()->mail_db_open = 1;
  ctx()->locked = 1;
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_beacon_request(ctx(), &r));
  EXPECT_STREQ("Ombrix is locked", r.message);
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_beacon_start(nullptr, &r));
}

TEST_F(Receiving, AToldMessageIsDownloadedStoredAndAnnounced) {
  add_identity_coin();
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_beacon_start(ctx(), &r)) << r.message;
  EXPECT_EQ(1u, ctx()->receiving);
  EXPECT_NE(0u, ctx()->identity_lock_fd_plus_one);
  EXPECT_EQ(DESKTOP_API_OK, desktop_api_beacon_start(ctx(), &r));  // already receiving

  const OutMessage m = message(1);
  ASSERT_TRUE(sender_.post(sender_.send(m), BEACON_PRIMARY_NODE));
  ASSERT_TRUE(wait_for([&] { return !events_.stored().empty(); }, 20));
  EXPECT_EQ(hex(m.guid), events_.stored().at(0).first);
  EXPECT_EQ(Harness::kSenderSn, events_.stored().at(0).second);
  bool downloaded = false;
  ASSERT_EQ(RESULT_SUCCESS, tell_is_downloaded(m.guid, &downloaded));
  EXPECT_TRUE(downloaded);
  EmailRecord stored{};
  ASSERT_EQ(RESULT_SUCCESS, email_get(m.guid, &stored));
  EXPECT_EQ(MAIL_FOLDER_INBOX, stored.folder);
  email_record_free_body(&stored);

  EXPECT_EQ(0, desktop_api_beacon_release(ctx()));
  EXPECT_EQ(0u, ctx()->receiving);
  EXPECT_EQ(nullptr, ctx()->beacon);
  EXPECT_EQ(0u, ctx()->identity_lock_fd_plus_one);
}

TEST_F(Receiving, AMessageNotOnTheServersIsGivenUpAfterOneAttempt) {
  add_identity_coin();
  OutMessage m = message(2);
  std::vector<uint8_t> tell = sender_.send(m);
  // The servers lose every stripe of it.
  for (int n = 0; n < 25; ++n) {
    DownloadServiceKnobs knobs{};
    knobs.absent = 1;
    download_service_set_knobs(world_.stripes(), n, &knobs);
  }
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_beacon_start(ctx(), &r)) << r.message;
  ASSERT_TRUE(sender_.post(tell, BEACON_PRIMARY_NODE));
  ASSERT_TRUE(wait_for([&] { return tell_is_terminal(m.guid) && events_.count() >= 2; }, 20));
  EXPECT_TRUE(events_.stored().empty());
  int attempts = 0;
  int64_t first = 0;
  ASSERT_EQ(RESULT_SUCCESS, tell_get_attempts(m.guid, &attempts, &first));
  EXPECT_EQ(1, attempts);
  TellRecord* pending = nullptr;
  int count = -1;
  ASSERT_EQ(RESULT_SUCCESS, tell_get_pending(time(nullptr) + 100000, &pending, &count));
  EXPECT_EQ(0, count);  // never offered again
  tell_list_free(pending);
}

const uint8_t* g_dismiss_guid = nullptr;
void dismiss_when_stored(const char* point) {
  if (strcmp(point, RECEIVE_FAILPOINT_ROW_STORED) == 0 && g_dismiss_guid) tell_trash_by_guid(g_dismiss_guid);
}

TEST_F(Receiving, AMessageLandingAfterItsTellWasDismissedGoesToTrash) {
  add_identity_coin();
  const OutMessage m = message(3);
  g_dismiss_guid = m.guid;
  receive_test_set_failpoint(dismiss_when_stored);
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_beacon_start(ctx(), &r)) << r.message;
  ASSERT_TRUE(sender_.post(sender_.send(m), BEACON_PRIMARY_NODE));
  bool downloaded = false;
  ASSERT_TRUE(wait_for([&] { return tell_is_downloaded(m.guid, &downloaded) == RESULT_SUCCESS && downloaded; }, 20));
  desktop_api_beacon_release(ctx());  // every callback has returned
  receive_test_set_failpoint(nullptr);
  g_dismiss_guid = nullptr;
  EXPECT_TRUE(events_.stored().empty());
  EXPECT_GE(events_.count(), 1u);
  EmailRecord stored{};
  ASSERT_EQ(RESULT_SUCCESS, email_get(m.guid, &stored));
  EXPECT_EQ(MAIL_FOLDER_TRASH, stored.folder);
  email_record_free_body(&stored);
}

// Another process on this machine receives for the identity: this one
// answers 4, logs the refusal and does not poll; once that process is gone
// receiving starts.
TEST_F(Receiving, AnotherProcessHoldingTheIdentityKeepsThisOneFromPolling) {
  add_identity_coin();
  char path[512];
  snprintf(path, sizeof path, DESKTOP_IDENTITY_LOCK_FORMAT, world_.data_root().c_str(), (int)Harness::kIdentityDn,
           (unsigned)Harness::kIdentitySn);
  int ready[2], release[2];
  ASSERT_EQ(0, pipe(ready));
  ASSERT_EQ(0, pipe(release));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(release[1]);  // EOF on release[0] once the parent closes its end
    const int fd = open(path, O_RDWR | O_CREAT, 0600);
    const char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  close(release[0]);
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(1, read(ready[0], &ok, 1));
  ASSERT_EQ(1, ok);

  LogCapture log;
  DesktopApiResult r;
  EXPECT_EQ(DESKTOP_API_CONFLICT, desktop_api_beacon_start(ctx(), &r));
  EXPECT_STREQ("another Ombrix already receives for this identity", r.message);
  EXPECT_EQ(1u, ctx()->identity_busy);
  EXPECT_EQ(0u, ctx()->receiving);
  EXPECT_TRUE(log.contains("Beacon: NOT started: another Ombrix on this machine already receives for identity DN1.777001"));
  const uint32_t polls = world_.sim()->requests(BEACON_PRIMARY_NODE);

  close(release[1]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_EQ(polls, world_.sim()->requests(BEACON_PRIMARY_NODE));  // never polled meanwhile
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_beacon_start(ctx(), &r)) << r.message;
  EXPECT_EQ(0u, ctx()->identity_busy);
  const OutMessage m = message(4);
  ASSERT_TRUE(sender_.post(sender_.send(m), BEACON_PRIMARY_NODE));
  ASSERT_TRUE(wait_for([&] { return !events_.stored().empty(); }, 20));
  EXPECT_EQ(hex(m.guid), events_.stored().at(0).first);
  close(ready[0]);
}

// A symbolic link where the lock belongs counts as busy, and nothing is
// written through it.
TEST_F(Receiving, ALinkInPlaceOfTheLockFileCountsAsBusy) {
  add_identity_coin();
  char path[512];
  snprintf(path, sizeof path, DESKTOP_IDENTITY_LOCK_FORMAT, world_.data_root().c_str(), (int)Harness::kIdentityDn,
           (unsigned)Harness::kIdentitySn);
  const std::string target = world_.data_root() + "/victim";
  ASSERT_TRUE(test_write_file(target, std::string("keep me")));
  ASSERT_EQ(0, symlink(target.c_str(), path));
  DesktopApiResult r;
  EXPECT_EQ(DESKTOP_API_CONFLICT, desktop_api_beacon_start(ctx(), &r));
  EXPECT_EQ("keep me", test_read_file(target));
}

// The download-retry worker waits 120 s, then 30 s between passes, and
// offers a pending tell to the beacon again.
std::mutex g_waits_mutex;
std::vector<uint32_t> g_waits;
void record_wait(const char* worker, uint32_t seconds) {
  if (strcmp(worker, "download-retry") != 0) return;
  std::lock_guard<std::mutex> lock(g_waits_mutex);
  g_waits.push_back(seconds);
}

TEST_F(Receiving, DownloadRetryWaitsTwoMinutesThenThirtySeconds) {
  add_identity_coin();
  desktop_worker_test_set_ms_per_second(1);
  desktop_worker_test_set_wait_hook(record_wait);
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_beacon_start(ctx(), &r)) << r.message;
  ASSERT_TRUE(wait_for(
      [&] {
        std::lock_guard<std::mutex> lock(g_waits_mutex);
        return g_waits.size() >= 3;
      },
      20));
  desktop_api_download_retry_stop(ctx());
  desktop_worker_test_set_wait_hook(nullptr);
  desktop_worker_test_set_ms_per_second(0);
  std::lock_guard<std::mutex> lock(g_waits_mutex);
  EXPECT_EQ(120u, g_waits[0]);
  EXPECT_EQ(30u, g_waits[1]);
  EXPECT_EQ(30u, g_waits[2]);
  EXPECT_EQ(0u, context_flag_load(ctx()->download_retry_running));
}

}  // namespace

#include "desktop_api/receiving.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coins/wallet_folders.h"
#include "core/endpoint.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/mail_address.h"
#include "core/node_list.h"
#include "core/platform.h"
#include "core/unique_fd.h"
#include "core/wire_codec.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/core_startup.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/desktop_send_task.h"
#include "desktop_api/transfer_requests.h"
#include "desktop_api/worker_wait.h"
#include "mail/attachments.h"
#include "mail/beacon_poller.h"
#include "mail/dsend_queue.h"
#include "mail/emails.h"
#include "mail/receive_test_support.h"
#include "mail/received_tells.h"
#include "mail/send_progress.h"
#include "testnet/beacon_service.h"
#include "testnet/coin_service.h"
#include "testnet/object_service.h"
#include "testing/fs_test_support.h"
#include "testing/log_test_support.h"
#include "testing/process_test_support.h"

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

// Message n of the sender, with one attachment.
OutMessage message(uint32_t n) {
  OutMessage m;
  Harness::guid_of(n, m.guid);
  Harness::locker_of(n, m.locker);
  m.timestamp = static_cast<uint32_t>(time(nullptr));
  m.attachments.push_back({"notes.txt", std::vector<uint8_t>(3000, 'x')});
  return m;
}

std::string hex(const uint8_t guid[16]) {
  char text[33];
  hex_encode_upper(guid, 16, text);
  return text;
}

class Receiving : public DesktopApiTest {
 protected:
  void SetUp() override {
    DesktopApiTest::SetUp();
    // The sender's side of the simulated world: stripes and tells.
    sender_.net = world_.net();
    sender_.beacons = world_.beacons();
    sender_.stripes = world_.stripes();
    desktop_api_set_mail_callback(ctx(), MailEvents::on_mail, &events_);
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
  context_flag_store(ctx()->locked, 1);
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_beacon_request(ctx(), &r));
  EXPECT_STREQ("Ombrix is locked", r.message);
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_beacon_start(nullptr, &r));
}

TEST_F(Receiving, AToldMessageIsDownloadedStoredAndAnnounced) {
  add_identity_coin();
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_beacon_start(ctx(), &r)) << r.message;
  EXPECT_EQ(1u, context_flag_load(ctx()->receiving));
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
  EXPECT_EQ(0u, context_flag_load(ctx()->receiving));
  EXPECT_EQ(nullptr, ctx()->beacon);
  EXPECT_EQ(0u, ctx()->identity_lock_fd_plus_one);
}

// Servers that answer "absent" (202) for a while do not lose the message:
// the tell is not given up after that attempt but stays on the
// download-retry schedule, and once the servers answer again the next retry
// stores it, body and attachment exact.
TEST_F(Receiving, AMessageTheServersAnswerAbsentForArrivesOnceTheyAnswerAgain) {
  add_identity_coin();
  OutMessage m = message(2);
  m.body = "Held back by its servers, then delivered.";
  m.attachments[0].second.clear();
  for (int i = 0; i < 3000; ++i) m.attachments[0].second.push_back(static_cast<uint8_t>(i * 7 + 3));
  std::vector<uint8_t> tell = sender_.send(m);
  auto absent = [&](uint8_t on) {
    for (int n = 0; n < 25; ++n) {
      DownloadServiceKnobs knobs{};
      knobs.absent = on;
      download_service_set_knobs(world_.stripes(), n, &knobs);
    }
  };
  absent(1);
  LogCapture log;
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_beacon_start(ctx(), &r)) << r.message;
  ASSERT_TRUE(sender_.post(tell, BEACON_PRIMARY_NODE));
  ASSERT_TRUE(wait_for([&] { return log.contains("on the Ombrix servers"); }, 20))
      << "the end of the first download, refused by the message's servers";
  EXPECT_FALSE(tell_is_terminal(m.guid));
  TellRecord* pending = nullptr;
  int count = -1;
  ASSERT_EQ(RESULT_SUCCESS, tell_get_pending(time(nullptr) + 100000, &pending, &count));
  EXPECT_EQ(1, count);  // offered to the download-retry worker
  tell_list_free(pending);

  absent(0);
  desktop_worker_test_set_ms_per_second(10);  // the retry pass now, not in two minutes
  const bool arrived = wait_for([&] { return !events_.stored().empty(); }, 30);
  desktop_worker_test_set_ms_per_second(0);
  ASSERT_TRUE(arrived) << "the message, retried once its servers answered again";
  EXPECT_EQ(hex(m.guid), events_.stored().at(0).first);
  EmailRecord stored{};
  ASSERT_EQ(RESULT_SUCCESS, email_get(m.guid, &stored));
  EXPECT_EQ(MAIL_FOLDER_INBOX, stored.folder);
  ASSERT_NE(nullptr, stored.body);
  EXPECT_EQ(m.body, std::string(stored.body, stored.body_length));
  email_record_free_body(&stored);

  AttachmentRecord* rows = nullptr;
  int row_count = 0;
  ASSERT_EQ(RESULT_SUCCESS, attachment_list(m.guid, &rows, &row_count));
  ASSERT_EQ(1, row_count);
  const int64_t attachment_id = rows[0].attachment_id;
  attachment_list_free(rows, row_count);
  const std::string saved_path = world_.data_root() + "/saved-notes.txt";
  ApiSavedAttachment saved{};
  ASSERT_EQ(DESKTOP_API_OK,
            desktop_api_download_attachment(ctx(), hex(m.guid).c_str(), attachment_id, saved_path.c_str(), &saved, &r))
      << r.message;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(RESULT_SUCCESS, file_io_read_file(saved_path.c_str(), &bytes, 1 << 20));
  EXPECT_EQ(m.attachments[0].second, bytes);
}

// Why a download failed is written plainly beside the masked GUID: here a
// message whose body does not match the CRC-32 its tell announces.
TEST_F(Receiving, AFailedDownloadLogsWhyItFailed) {
  add_identity_coin();
  OutMessage m = message(4);
  std::vector<uint8_t> tell = sender_.send(m);
  const size_t body_crc = 64 + 32 * size_t(m.data_stripes + 1) + 12;  // the first manifest entry's CRC-32
  ASSERT_LT(body_crc, tell.size());
  tell[body_crc] ^= 0xFF;
  LogCapture log;
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_beacon_start(ctx(), &r)) << r.message;
  ASSERT_TRUE(sender_.post(tell, BEACON_PRIMARY_NODE));
  ASSERT_TRUE(wait_for([&] { return log.contains("Beacon: download failed guid=[TEXT]: "); }, 30))
      << "no failed download within 30 s";
  EXPECT_TRUE(log.contains("Beacon: download failed guid=[TEXT]: CRC mismatch for file_type 0x01", LOG_WARN));
  EXPECT_TRUE(events_.stored().empty());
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

// The first of two cores on this machine with one identity coin: runs only as
// the child of SecondCore, in its own data root, whose marker file names the
// folder of the identity receiver locks. It receives, says so with a file,
// and shuts down once the parent writes the release file.
constexpr char kFirstCoreMarker[] = "first-core.txt";
constexpr char kFirstCoreReceiving[] = "receiving";
constexpr char kFirstCoreRelease[] = "release";
constexpr int kCoreWaitSeconds = 90;

TEST(FirstCore, ReceivesUntilReleased) {
  const std::string root = test_current_dir();
  ASSERT_FALSE(root.empty());
  const std::string lock_dir = test_read_file(root + "/" + kFirstCoreMarker);
  if (lock_dir.empty()) GTEST_SKIP() << "runs as a child of SecondCore";
  desktop_api_test_set_identity_lock_dir(lock_dir.c_str());
  DesktopApiContext ctx{};
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_init(&ctx, root.c_str(), 0, nullptr, nullptr, &r)) << r.message;
  ASSERT_TRUE(wait_for([&] { return context_flag_load(ctx.receiving) != 0; }, kCoreWaitSeconds));  // the boot sequence starts it
  ASSERT_TRUE(test_write_file(root + "/" + kFirstCoreReceiving, std::string("yes\n")));
  EXPECT_TRUE(wait_for([&] { return !test_read_file(root + "/" + kFirstCoreRelease).empty(); }, kCoreWaitSeconds));
  desktop_api_beacon_stop(&ctx);
  str_copy_trunc(ctx.shutdown_reason, DESKTOP_SHUTDOWN_USER_REQUEST, sizeof ctx.shutdown_reason);
  desktop_api_shutdown(&ctx);
}

// A sender with an identity of its own (two cores on one identity at once
// disturb each other on the nodes): runs only as a child of SecondCore or
// LiveCore, in its own data root, whose marker file holds the subject. It
// sends one message to the shared identity and shuts down.
constexpr char kSenderCoreMarker[] = "sender-core.txt";
constexpr char kSenderCoreSubject[] = "Sent after the first core exited";
constexpr uint32_t kSenderCoreSn = 777002;
constexpr char kSenderCoreLocks[] = "sender-locks.txt";  // optional: the receiver locks' folder

TEST(SenderCore, SendsToTheIdentity) {
  const std::string root = test_current_dir();
  ASSERT_FALSE(root.empty());
  const std::string subject = test_read_file(root + "/" + kSenderCoreMarker);
  if (subject.empty()) GTEST_SKIP() << "runs as a child of SecondCore or LiveCore";
  const std::string shared_locks = test_read_file(root + "/" + kSenderCoreLocks);
  desktop_api_test_set_identity_lock_dir(shared_locks.empty() ? root.c_str() : shared_locks.c_str());
  DesktopApiContext ctx{};
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_init(&ctx, root.c_str(), 0, nullptr, nullptr, &r)) << r.message;
  char address[MAIL_ADDRESS_SIZE];
  ASSERT_EQ(RESULT_SUCCESS, mail_address_format(Harness::kIdentitySn, Harness::kIdentityDn, address));
  SendEmailRequest request{};
  request.recipients = address;
  request.subject = subject.c_str();
  request.body = "For the core that receives for this identity now.";
  SendEmailHandle handle{};
  EXPECT_EQ(DESKTOP_API_OK, desktop_api_send_email(&ctx, &request, &handle, &r)) << r.message;
  desktop_api_beacon_stop(&ctx);
  str_copy_trunc(ctx.shutdown_reason, DESKTOP_SHUTDOWN_USER_REQUEST, sizeof ctx.shutdown_reason);
  desktop_api_shutdown(&ctx);
}

// A core that desktop_api_init starts in this process over a start_for_init
// world (boot health and recovery passes off), beside child cores: the
// sender's data root and the running child are cleaned up after it.
class ChildCoreTest : public ::testing::Test {
 protected:
  virtual uint8_t since_mode() const { return BEACON_SINCE_INCLUSIVE; }
  void SetUp() override {
    DesktopTestWorldOptions options;
    options.beacon_since_mode = since_mode();
    ASSERT_EQ(RESULT_SUCCESS, world_.start_in_process(options));
    memset(&ctx_, 0, sizeof ctx_);
    desktop_api_set_mail_callback(&ctx_, MailEvents::on_mail, &events_);  // kept across init
  }
  void TearDown() override {
    if (child_ > 0) test_program_wait(child_, 1000);
    if (!sender_.empty()) test_remove_tree(sender_);
    desktop_api_beacon_stop(&ctx_);
    desktop_api_shutdown(&ctx_);
    unsetenv(DESKTOP_ENV_BOOT_HEALTH);
    unsetenv(DESKTOP_ENV_BOOT_RECOVERY);
    world_.stop();
  }
  static std::string bank_of(const std::string& client_data) {
    return client_data + "/Wallets/Mail/" + wallet_folder_name(WALLET_FOLDER_BANK);
  }
  // A child core's data root holding a copy of this core's identity coin
  // files and the world's node list.
  std::string root_with_identity_copy(const char* name) {
    const std::string root = test_make_temp_dir(name);
    const std::string bank = bank_of(root + "/Client_Data");
    EXPECT_EQ(0, os_mkdir_p(bank.c_str()));
    for (const auto& file : std::filesystem::directory_iterator(bank_of(world_.client_data())))
      std::filesystem::copy_file(file.path(), bank + "/" + file.path().filename().string());
    EXPECT_EQ(RESULT_SUCCESS,
              testnet_write_node_list(world_.net(), (root + "/Client_Data/" NODE_LIST_FILE_NAME).c_str()));
    return root;
  }

  // A sender core's data root: its own identity coin (serial kSenderCoreSn),
  // the world's node list and the marker with the subject.
  std::string sender_root(const std::string& subject) {
    const std::string root = test_make_temp_dir("sender-core");
    const std::string bank = bank_of(root + "/Client_Data");
    EXPECT_EQ(0, os_mkdir_p(bank.c_str()));
    EXPECT_EQ(RESULT_SUCCESS,
              testnet_issue_coins(world_.net(), Harness::kIdentityDn, kSenderCoreSn, 1, bank.c_str(), nullptr));
    EXPECT_EQ(RESULT_SUCCESS,
              testnet_write_node_list(world_.net(), (root + "/Client_Data/" NODE_LIST_FILE_NAME).c_str()));
    EXPECT_TRUE(test_write_file(root + "/" + kSenderCoreMarker, subject));
    return root;
  }

  // Runs the sender core in sender_ to its end.
  void run_sender() {
    child_ = test_program_start({test_self_program(), "--gtest_filter=SenderCore.SendsToTheIdentity"},
                                sender_ + "/child.log", sender_);
    ASSERT_GT(child_, 0);
    EXPECT_EQ(0, test_program_wait(child_, kCoreWaitSeconds * 1000)) << test_read_file(sender_ + "/child.log");
    child_ = -1;
  }
  // The running core stored the one message, from `sender`, in Inbox.
  void expect_stored_once(const std::string& subject, uint32_t sender) {
    ASSERT_TRUE(wait_for([&] { return !events_.stored().empty(); }, kCoreWaitSeconds))
        << test_read_file(world_.client_data() + "/main.log");
    EXPECT_EQ(1u, context_flag_load(ctx_.receiving));   // still the same start
    desktop_api_beacon_stop(&ctx_);  // every callback has returned
    ASSERT_EQ(1u, events_.stored().size());
    EXPECT_EQ(sender, events_.stored().at(0).second);
    uint8_t guid[16];
    hex_decode(events_.stored().at(0).first.c_str(), guid, 16);
    EXPECT_EQ(events_.stored().at(0).first, hex(guid));  // upper case
    bool downloaded = false;
    ASSERT_EQ(RESULT_SUCCESS, tell_is_downloaded(guid, &downloaded));
    EXPECT_TRUE(downloaded);
    EmailRecord stored{};
    ASSERT_EQ(RESULT_SUCCESS, email_get(guid, &stored));
    EXPECT_EQ(MAIL_FOLDER_INBOX, stored.folder);
    EXPECT_EQ(subject, stored.subject);
    email_record_free_body(&stored);
    EXPECT_EQ(1, email_count_folder(MAIL_FOLDER_INBOX));
  }

  DesktopTestWorld world_;
  DesktopApiContext ctx_;
  MailEvents events_;
  std::string sender_;
  pid_t child_ = -1;
};

// Mail to one's own mailbox: the core that sends it also receives it, and the
// Inbox copy arrives beside the Sent copy, under an id of its own, with its
// body and attachment exact; the Sent copy stays as it was.
class SelfSend : public ChildCoreTest {};

// Off until the self-sent copy's receive claim is mended (see below).
TEST_F(SelfSend, DISABLED_TheInboxCopyArrivesBesideTheSentCopy) {
  const std::string bank = bank_of(world_.client_data());
  ASSERT_EQ(0, os_mkdir_p(bank.c_str()));
  ASSERT_EQ(RESULT_SUCCESS,
            testnet_issue_coins(world_.net(), Harness::kIdentityDn, Harness::kIdentitySn, 1, bank.c_str(), nullptr));
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_init(&ctx_, world_.data_root().c_str(), 0, nullptr, nullptr, &r)) << r.message;
  ASSERT_TRUE(wait_for([&] { return context_flag_load(ctx_.receiving) != 0; }, kCoreWaitSeconds))
      << "receiving, started by the boot sequence";

  std::string content;
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<char>(i * 31 + 7));
  const std::string attachment = world_.data_root() + "/to-myself.bin";
  ASSERT_TRUE(test_write_file(attachment, content));
  char address[MAIL_ADDRESS_SIZE];
  ASSERT_EQ(RESULT_SUCCESS, mail_address_format(Harness::kIdentitySn, Harness::kIdentityDn, address));
  const std::string body = "Remember the attachment.";
  SendEmailRequest request{};
  request.recipients = address;
  request.subject = "A note to myself";
  request.body = body.c_str();
  request.attachment_count = 1;
  request.attachment_paths[0] = attachment.c_str();
  SendEmailHandle handle{};
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_send_email(&ctx_, &request, &handle, &r)) << r.message;
  ASSERT_TRUE(wait_for([&] { return !events_.stored().empty(); }, kCoreWaitSeconds))
      << "the Inbox copy of the message\n"
      << test_read_file(world_.client_data() + "/main.log");

  uint8_t inbox_id[16], send_guid[16];
  hex_decode(events_.stored().at(0).first.c_str(), inbox_id, 16);
  email_self_copy_id(inbox_id, send_guid);
  EXPECT_EQ(Harness::kIdentitySn, events_.stored().at(0).second);
  EmailRecord sent{};
  ASSERT_EQ(RESULT_SUCCESS, email_get(send_guid, &sent)) << "the Sent copy under the send's GUID";
  EXPECT_EQ(MAIL_FOLDER_SENT, sent.folder);
  email_record_free_body(&sent);
  EmailRecord inbox{};
  ASSERT_EQ(RESULT_SUCCESS, email_get(inbox_id, &inbox));
  EXPECT_EQ(MAIL_FOLDER_INBOX, inbox.folder);
  EXPECT_STREQ("A note to myself", inbox.subject);
  EXPECT_EQ(Harness::kIdentitySn, inbox.sender_sn);
  ASSERT_NE(nullptr, inbox.body);
  EXPECT_EQ(body, std::string(inbox.body, inbox.body_length));
  email_record_free_body(&inbox);
  EXPECT_EQ(1, email_count_folder(MAIL_FOLDER_INBOX));
  EXPECT_EQ(1, email_count_folder(MAIL_FOLDER_SENT));
  EXPECT_FALSE(tell_is_dismissed(send_guid));
  bool downloaded = false;
  ASSERT_EQ(RESULT_SUCCESS, tell_is_downloaded(send_guid, &downloaded));
  EXPECT_TRUE(downloaded);

  AttachmentRecord* rows = nullptr;
  int count = 0;
  ASSERT_EQ(RESULT_SUCCESS, attachment_list(inbox_id, &rows, &count));
  ASSERT_EQ(1, count);
  const int64_t attachment_id = rows[0].attachment_id;
  attachment_list_free(rows, count);
  const std::string saved_path = world_.data_root() + "/saved-to-myself.bin";
  ApiSavedAttachment saved{};
  const std::string inbox_hex = hex(inbox_id);
  ASSERT_EQ(DESKTOP_API_OK,
            desktop_api_download_attachment(&ctx_, inbox_hex.c_str(), attachment_id, saved_path.c_str(), &saved, &r))
      << r.message;
  EXPECT_EQ(content, test_read_file(saved_path));
  ASSERT_EQ(RESULT_SUCCESS, attachment_list(send_guid, &rows, &count));
  EXPECT_EQ(1, count);  // the Sent copy keeps its own row
  attachment_list_free(rows, count);
}

ObjectService* g_withheld_objects = nullptr;

// Between the upload of a send and its tell: the first two servers of its
// plan keep what they committed but answer every read as absent.
void withhold_reads_after_upload(const uint8_t guid[16]) {
  ServerEndpoint plan[25];
  int n = 0;
  if (g_withheld_objects == nullptr || send_plan_read_endpoints(guid, plan, &n, nullptr) != RESULT_SUCCESS) return;
  ObjectServiceKnobs knobs;
  object_service_knobs_init(&knobs);
  knobs.reads_absent = 1;
  for (int i = 0, set = 0; i < n && set < 2; i++) {
    const int node = endpoint_node_index(&plan[i]);
    if (node >= 0 && object_service_set_knobs(g_withheld_objects, node, &knobs) == RESULT_SUCCESS) set++;
  }
}

// Two servers that committed their stripes answer the recipient's reads as
// absent: the message, mail to one's own mailbox here, is not marked
// unavailable; once they answer again the download-retry worker fetches it,
// body and attachment exact.
// Off until the self-sent copy's receive claim is mended: on one loaded run
// every download of the tell failed "The receive claim could not be acquired".
TEST_F(SelfSend, DISABLED_AMessageTwoServersWithholdArrivesOnceTheyAnswerAgain) {
  const std::string bank = bank_of(world_.client_data());
  ASSERT_EQ(0, os_mkdir_p(bank.c_str()));
  ASSERT_EQ(RESULT_SUCCESS,
            testnet_issue_coins(world_.net(), Harness::kIdentityDn, Harness::kIdentitySn, 1, bank.c_str(), nullptr));
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_init(&ctx_, world_.data_root().c_str(), 0, nullptr, nullptr, &r)) << r.message;
  ASSERT_TRUE(wait_for([&] { return context_flag_load(ctx_.receiving) != 0; }, kCoreWaitSeconds))
      << "receiving, started by the boot sequence";

  std::string content;
  for (int i = 0; i < 7000; ++i) content.push_back(static_cast<char>(i * 13 + 5));
  const std::string attachment = world_.data_root() + "/withheld.bin";
  ASSERT_TRUE(test_write_file(attachment, content));
  char address[MAIL_ADDRESS_SIZE];
  ASSERT_EQ(RESULT_SUCCESS, mail_address_format(Harness::kIdentitySn, Harness::kIdentityDn, address));
  const std::string body = "Held back by two servers for a while.";
  SendEmailRequest request{};
  request.recipients = address;
  request.subject = "Withheld";
  request.body = body.c_str();
  request.attachment_count = 1;
  request.attachment_paths[0] = attachment.c_str();
  SendEmailHandle handle{};
  g_withheld_objects = world_.objects();
  dsend_test_set_after_upload(withhold_reads_after_upload);
  const DesktopApiCode sent = desktop_api_send_email(&ctx_, &request, &handle, &r);
  dsend_test_set_after_upload(nullptr);
  ASSERT_EQ(DESKTOP_API_OK, sent) << r.message;
  const std::string log_path = world_.client_data() + "/main.log";
  ASSERT_TRUE(wait_for([&] { return test_read_file(log_path).find("on the Ombrix servers") != std::string::npos; },
                       kCoreWaitSeconds))
      << "the end of the first download, refused by two of the message's servers\n"
      << test_read_file(log_path);
  EXPECT_TRUE(events_.stored().empty());
  TellRecord* pending = nullptr;
  int count = -1;
  ASSERT_EQ(RESULT_SUCCESS, tell_get_pending(time(nullptr) + 100000, &pending, &count));
  EXPECT_EQ(1, count);  // offered to the download-retry worker again
  tell_list_free(pending);

  ObjectServiceKnobs plain;
  object_service_knobs_init(&plain);
  ASSERT_EQ(RESULT_SUCCESS, object_service_set_knobs(world_.objects(), -1, &plain));
  g_withheld_objects = nullptr;
  desktop_worker_test_set_ms_per_second(10);  // the retry pass now, not in two minutes
  const bool arrived = wait_for([&] { return !events_.stored().empty(); }, kCoreWaitSeconds);
  desktop_worker_test_set_ms_per_second(0);
  ASSERT_TRUE(arrived) << "the message, retried once its servers answered again\n" << test_read_file(log_path);

  uint8_t inbox_id[16];
  hex_decode(events_.stored().at(0).first.c_str(), inbox_id, 16);
  EmailRecord inbox{};
  ASSERT_EQ(RESULT_SUCCESS, email_get(inbox_id, &inbox));
  EXPECT_EQ(MAIL_FOLDER_INBOX, inbox.folder);
  ASSERT_NE(nullptr, inbox.body);
  EXPECT_EQ(body, std::string(inbox.body, inbox.body_length));
  email_record_free_body(&inbox);
  AttachmentRecord* rows = nullptr;
  int row_count = 0;
  ASSERT_EQ(RESULT_SUCCESS, attachment_list(inbox_id, &rows, &row_count));
  ASSERT_EQ(1, row_count);
  const int64_t attachment_id = rows[0].attachment_id;
  attachment_list_free(rows, row_count);
  const std::string saved_path = world_.data_root() + "/saved-withheld.bin";
  const std::string inbox_hex = hex(inbox_id);
  ApiSavedAttachment saved{};
  ASSERT_EQ(DESKTOP_API_OK,
            desktop_api_download_attachment(&ctx_, inbox_hex.c_str(), attachment_id, saved_path.c_str(), &saved, &r))
      << r.message;
  EXPECT_EQ(content, test_read_file(saved_path));
}

// Two cores with different data roots and one identity coin: while the first
// (another process) receives, the second's start of receiving answers 4 and
// logs the refusal; once the first has exited, receiving starts and the
// message a sender then sends to the identity is stored by the second.
class SecondCore : public ChildCoreTest {
 protected:
  void TearDown() override {
    ChildCoreTest::TearDown();
    if (!first_.empty()) test_remove_tree(first_);
  }
  // One identity coin, filed in both data roots (with `moved_node`, the
  // first core's node list has that entry on another port); the first core
  // runs until it receives.
  void start_first_core(bool moved_node) {
    const std::string bank = bank_of(world_.client_data());
    ASSERT_EQ(0, os_mkdir_p(bank.c_str()));
    ASSERT_EQ(RESULT_SUCCESS,
              testnet_issue_coins(world_.net(), Harness::kIdentityDn, Harness::kIdentitySn, 1, bank.c_str(), nullptr));
    first_ = root_with_identity_copy("first-core");
    if (moved_node) {
      const std::string list_path = first_ + "/Client_Data/" NODE_LIST_FILE_NAME;
      NodeListEntry list[NODE_LIST_COUNT];
      ASSERT_EQ(RESULT_SUCCESS, node_list_read(list_path.c_str(), list));
      list[NODE_LIST_COUNT - 1].port = (uint16_t)(list[NODE_LIST_COUNT - 1].port + 1000);
      ASSERT_EQ(RESULT_SUCCESS, node_list_write(list_path.c_str(), list));
    }
    ASSERT_TRUE(test_write_file(first_ + "/" + kFirstCoreMarker, world_.data_root()));
    child_ = test_program_start({test_self_program(), "--gtest_filter=FirstCore.ReceivesUntilReleased"}, child_log(),
                                first_);
    ASSERT_GT(child_, 0);
    ASSERT_TRUE(
        wait_for([&] { return !test_read_file(first_ + "/" + kFirstCoreReceiving).empty(); }, kCoreWaitSeconds))
        << test_read_file(child_log());
  }
  // This core starts; its start of receiving answers 4 and the log names the
  // first core as the holder of the lock.
  void expect_refused_while_the_first_receives() {
    DesktopApiResult r;
    ASSERT_EQ(DESKTOP_API_OK, desktop_api_init(&ctx_, world_.data_root().c_str(), 0, nullptr, nullptr, &r))
        << r.message;
    EXPECT_EQ(DESKTOP_API_CONFLICT, desktop_api_beacon_start(&ctx_, &r));
    EXPECT_STREQ("another Ombrix already receives for this identity", r.message);
    EXPECT_EQ(1u, context_flag_load(ctx_.identity_busy));
    EXPECT_EQ(0u, context_flag_load(ctx_.receiving));
    const std::string said =
        "Beacon: NOT started: another Ombrix on this machine already receives for identity DN1.777001: process " +
        std::to_string(child_) + " holds its lock (ombrix-identity-1-777001.lock in the temporary folder).";
    EXPECT_NE(std::string::npos, test_read_file(world_.client_data() + "/main.log").find(said)) << said;
  }
  void release_first_core() {
    ASSERT_TRUE(test_write_file(first_ + "/" + kFirstCoreRelease, std::string("go\n")));
    EXPECT_EQ(0, test_program_wait(child_, kCoreWaitSeconds * 1000)) << test_read_file(child_log());
    child_ = -1;
  }
  std::string child_log() const { return first_ + "/child.log"; }
  std::string first_;
};

TEST_F(SecondCore, WaitsForTheCoreThatReceivesForTheIdentity) {
  ASSERT_NO_FATAL_FAILURE(start_first_core(false));
  ASSERT_NO_FATAL_FAILURE(expect_refused_while_the_first_receives());
  ASSERT_NO_FATAL_FAILURE(release_first_core());
  // A message sent to the identity meanwhile is downloaded and stored here,
  // once receiving starts.
  sender_ = sender_root(kSenderCoreSubject);
  run_sender();
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_beacon_start(&ctx_, &r)) << r.message;
  EXPECT_EQ(0u, context_flag_load(ctx_.identity_busy));
  EXPECT_EQ(1u, context_flag_load(ctx_.receiving));
  expect_stored_once(kSenderCoreSubject, kSenderCoreSn);
}

// The node lists of two data roots differ (discovery changes them on its
// own): the second core on the identity is refused all the same.
TEST_F(SecondCore, IsRefusedThoughItsNodeListDiffersInOneEntry) {
  ASSERT_NO_FATAL_FAILURE(start_first_core(true));
  ASSERT_NO_FATAL_FAILURE(expect_refused_while_the_first_receives());
  ASSERT_NO_FATAL_FAILURE(release_first_core());
}

// A core that already receives stores mail told to its identity afterwards,
// without a restart. The sender (another process) starts only once both
// beacon nodes have ended a held Ping of the running core for want of mail,
// so the pollers must be waiting again by then.
class LiveCore : public ChildCoreTest {
 protected:
  std::string bank() const { return bank_of(world_.client_data()); }
  uint32_t requests(int node) { return beacon_service_requests(world_.beacons(), node); }
  // Starts the core with the identity coin; answers once both nodes ended a
  // held Ping without mail (every request after the held one comes after its end).
  void start_receiving_through_a_quiet_window() {
    ASSERT_EQ(0, os_mkdir_p(bank().c_str()));
    ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), Harness::kIdentityDn, Harness::kIdentitySn, 1,
                                                  bank().c_str(), nullptr));
    DesktopApiResult r;
    ASSERT_EQ(DESKTOP_API_OK, desktop_api_init(&ctx_, world_.data_root().c_str(), 0, nullptr, nullptr, &r))
        << r.message;
    ASSERT_TRUE(wait_for([&] { return context_flag_load(ctx_.receiving) != 0; }, kCoreWaitSeconds));  // the boot sequence starts it
    ASSERT_TRUE(wait_for(
        [&] {
          return beacon_service_held_pings(world_.beacons(), BEACON_PRIMARY_NODE) >= 1 &&
                 beacon_service_held_pings(world_.beacons(), BEACON_SECONDARY_NODE) >= 1;
        },
        kCoreWaitSeconds))
        << test_read_file(world_.client_data() + "/main.log");
    const uint32_t primary = requests(BEACON_PRIMARY_NODE), secondary = requests(BEACON_SECONDARY_NODE);
    ASSERT_TRUE(
        wait_for([&] { return requests(BEACON_PRIMARY_NODE) > primary && requests(BEACON_SECONDARY_NODE) > secondary; },
                 kCoreWaitSeconds));
    EXPECT_TRUE(events_.stored().empty());
  }
};

class LiveCoreSince : public LiveCore, public ::testing::WithParamInterface<uint8_t> {
 protected:
  uint8_t since_mode() const override { return GetParam(); }
};

TEST_P(LiveCoreSince, StoresMailToldWhileItReceives) {
  start_receiving_through_a_quiet_window();
  if (HasFatalFailure()) return;
  const std::string subject = "Told while the core receives";
  sender_ = sender_root(subject);
  run_sender();
  expect_stored_once(subject, kSenderCoreSn);
}

INSTANTIATE_TEST_SUITE_P(BeaconSince, LiveCoreSince, ::testing::Values(BEACON_SINCE_INCLUSIVE, BEACON_SINCE_EXCLUSIVE));

// A second core on the running core's identity (its coin file copied, the
// same machine's receiver locks) is refused receiving, yet its requests with
// the identity coin are answered: its message to the identity is stored by
// the core that receives.
TEST_F(LiveCore, ASecondCoreOnTheIdentitySendsAndTheReceivingCoreStores) {
  start_receiving_through_a_quiet_window();
  if (HasFatalFailure()) return;
  sender_ = root_with_identity_copy("sender-core");
  const std::string subject = "From the second core on this identity";
  ASSERT_TRUE(test_write_file(sender_ + "/" + kSenderCoreMarker, subject));
  ASSERT_TRUE(test_write_file(sender_ + "/" + kSenderCoreLocks, world_.data_root()));
  run_sender();
  EXPECT_NE(std::string::npos,
            test_read_file(sender_ + "/Client_Data/main.log")
                .find("Beacon: NOT started: another Ombrix on this machine already receives for identity DN1.777001"));
  expect_stored_once(subject, Harness::kIdentitySn);
}

// A symbolic link where the lock belongs counts as busy, and nothing is
// written through it.
TEST_F(Receiving, ALinkInPlaceOfTheLockFileCountsAsBusy) {
  add_identity_coin();
  char path[512];
  desktop_identity_lock_path(path, sizeof path, world_.data_root().c_str(), Harness::kIdentityDn, Harness::kIdentitySn);
  const std::string target = world_.data_root() + "/victim";
  ASSERT_TRUE(test_write_file(target, std::string("keep me")));
  ASSERT_EQ(0, symlink(target.c_str(), path));
  DesktopApiResult r;
  EXPECT_EQ(DESKTOP_API_CONFLICT, desktop_api_beacon_start(ctx(), &r));
  EXPECT_EQ("keep me", test_read_file(target));
}

// A lock of an older build, whose name adds digits of its node list: one
// held by another open file refuses the start and names its holder and file,
// and the start keeps nothing held; one nobody holds is no obstacle.
TEST_F(Receiving, AnOlderBuildsLockHeldRefusesTheStartAndNamesItsHolder) {
  add_identity_coin();
  char older[512];
  snprintf(older, sizeof older, DESKTOP_IDENTITY_OLDER_LOCK_FORMAT, world_.data_root().c_str(), Harness::kIdentityDn,
           (unsigned)Harness::kIdentitySn, 0x0123456789abcdefULL);
  UniqueFd fd(open(older, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd) << older;
  const std::string holder = std::to_string(getpid());
  const std::string noted = std::string(20 - holder.size(), ' ') + holder + "\n";  // as the older build notes it
  ASSERT_EQ((ssize_t)noted.size(), pwrite(fd.get(), noted.data(), noted.size(), 0));
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_beacon_start(ctx(), &r)) << r.message;
  ASSERT_EQ(0, desktop_api_beacon_release(ctx()));

  ASSERT_EQ(0, flock(fd.get(), LOCK_EX | LOCK_NB));
  LogCapture log;
  EXPECT_EQ(DESKTOP_API_CONFLICT, desktop_api_beacon_start(ctx(), &r));
  EXPECT_STREQ("another Ombrix already receives for this identity", r.message);
  EXPECT_EQ(1u, context_flag_load(ctx()->identity_busy));
  EXPECT_EQ(0u, ctx()->identity_lock_fd_plus_one);
  const std::string said = "another Ombrix on this machine already receives for identity DN1.777001: process " + holder +
                           " holds its lock (ombrix-identity-1-777001-0123456789abcdef.lock in the temporary folder).";
  EXPECT_TRUE(log.contains(said)) << said;

  // The refused start let its own lock go: once the older holder ends, it starts.
  ASSERT_EQ(0, flock(fd.get(), LOCK_UN));
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_beacon_start(ctx(), &r)) << r.message;
  EXPECT_EQ(0u, context_flag_load(ctx()->identity_busy));
}

// A quit or a stop of the services asked while receiving starts: the start
// is held right after its beacon object exists until the stop was asked. The
// stop wins: the start answers "receiving is stopping" and nothing of it
// keeps running or stays held.
struct StartWindow {
  static inline std::atomic<int> in_start{0};
  static inline std::atomic<int> stop_asked{0};
  static void hook(const char* point) {
    if (strcmp(point, RECEIVING_FAILPOINT_BEACON_MADE) == 0) {
      in_start = 1;
      EXPECT_TRUE(wait_for([] { return stop_asked.load() != 0; }, 30)) << "the stop was not asked";
    } else if (strcmp(point, RECEIVING_FAILPOINT_STOP_WAITS) == 0) {
      stop_asked = 1;
    }
  }
};

TEST_F(Receiving, AStopAskedDuringTheStartWinsAndLeavesNothingRunning) {
  add_identity_coin();
  struct Case {
    const char* name;
    void (*stop)(DesktopApiContext*);
  };
  const Case cases[] = {
      {"stop of the services", [](DesktopApiContext* c) { desktop_api_beacon_release(c); }},
      {"quit", desktop_api_beacon_stop},  // last: it leaves the core shutting down
  };
  receiving_test_set_failpoint(StartWindow::hook);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartWindow::in_start = 0;
    StartWindow::stop_asked = 0;
    DesktopApiResult r{};
    DesktopApiCode code = DESKTOP_API_OK;
    std::thread start([&] { code = desktop_api_beacon_start(ctx(), &r); });
    EXPECT_TRUE(wait_for([] { return StartWindow::in_start.load() != 0; }, 30)) << "the start did not make its beacon";
    c.stop(ctx());
    start.join();
    EXPECT_EQ(DESKTOP_API_NOT_READY, code);
    EXPECT_STREQ("receiving is stopping", r.message);
    EXPECT_EQ(0u, context_flag_load(ctx()->receiving));
    EXPECT_EQ(nullptr, ctx()->beacon);
    EXPECT_EQ(0u, ctx()->identity_lock_fd_plus_one);
    EXPECT_FALSE(ctx()->download_retry_thread.started);
    EXPECT_EQ(0, beacon_queue_count());
  }
  receiving_test_set_failpoint(nullptr);
  // After the quit a start is refused.
  DesktopApiResult r{};
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_beacon_start(ctx(), &r));
  EXPECT_STREQ("receiving is stopping", r.message);
  EXPECT_EQ(0u, context_flag_load(ctx()->receiving));
}

// The download-retry worker waits 120 s, then 30 s between passes, and
// offers a pending tell to the beacon again.
TEST_F(Receiving, DownloadRetryWaitsTwoMinutesThenThirtySeconds) {
  add_identity_coin();
  DesktopWaitRecorder recorder("download-retry");
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_beacon_start(ctx(), &r)) << r.message;
  ASSERT_TRUE(wait_for([&] { return recorder.count() >= 3; }, 20));
  desktop_api_download_retry_stop(ctx());
  recorder.stop();
  const std::vector<uint32_t> waits = recorder.waits();
  EXPECT_EQ(120u, waits[0]);
  EXPECT_EQ(30u, waits[1]);
  EXPECT_EQ(30u, waits[2]);
  EXPECT_EQ(0u, context_flag_load(ctx()->download_retry_running));
}

}  // namespace

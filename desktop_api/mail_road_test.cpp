// The road of one message through the facade: a send with two recipients
// and one attachment from this process (desktop_api_send_email over the
// simulated world), then each recipient a child process with its own data
// folder that receives through its beacon and stores the message with its
// attachment row. The same road with the real content server among the
// upload servers, killed and started again while it receives a stripe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coins/gate_hooks.h"
#include "coins/key_coin.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/mail_address.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/core_settings.h"
#include "core/crypto.h"
#include "core/timing_policy.h"
#include "core/transport_slot.h"
#include "desktop_api/desktop_send_task.h"
#include "desktop_api/send_test_support.h"
#include "directory/jkx.h"
#include "directory/real_server_test_support.h"
#include "directory/server_registry.h"
#include "mail/attachments.h"
#include "mail/beacon_poller.h"
#include "mail/emails.h"
#include "mail/mail_db.h"
#include "mail/product_hooks.h"
#include "mail/receive_message.h"
#include "mail/send_receipt.h"
#include "testnet/coin_service.h"
#include "testing/fs_test_support.h"
#include "testing/log_test_support.h"
#include "testing/process_test_support.h"
#include "testing/wait_test_support.h"
#include "transfer/range_runner.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_start.h"

namespace {

// A recipient's folder holds this file: "<class> <serial>" of its identity coin.
constexpr char kRecipientMarker[] = "road-recipient.txt";
// What the recipient stored: the subject, then one line per attachment row.
constexpr char kStoredReport[] = "road-stored.txt";
constexpr int kRecipientClass = 1;
constexpr int kWaitSeconds = 120;

std::string bank_of(const std::string& wallet) {
  char bank[WALLET_PATH_SIZE];
  EXPECT_EQ(RESULT_SUCCESS, wallet_folder_path(wallet.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank));
  return bank;
}

std::atomic<int> g_stored{0};
std::atomic<int> g_failed{0};
const TransportOps* g_ops = nullptr;
std::string g_mail_wallet;
EncryptionKeyCoin g_identity{};

void on_new_mail(const TellRecord* tell, void*) {
  ReceiveResult result{};
  const CoreResult rc = receive_durable_download(tell, g_ops, g_mail_wallet.c_str(), &g_identity, &result);
  if (rc == RESULT_SUCCESS && result.stored) {
    g_stored++;
  } else {
    g_failed++;
  }
  receive_result_free(&result);
}

// The recipient's side: runs only as the child of the road test, in the
// recipient's folder; skipped anywhere else.
TEST(MailRoadRecipient, ReceivesOneMessage) {
  const std::string dir = test_current_dir();
  ASSERT_FALSE(dir.empty());
  std::ifstream marker(dir + "/" + kRecipientMarker);
  if (!marker) GTEST_SKIP() << "runs as a child of MailRoad";
  int klass = 0;
  uint32_t serial = 0;
  marker >> klass >> serial;

  platform_set_data_dir(dir.c_str());
  paths_data_dir_override(dir.c_str());
  coins_install_gate_hooks();
  g_mail_wallet = dir + "/Wallets/Mail";
  ASSERT_EQ(RESULT_SUCCESS, wallet_registry_add(g_mail_wallet.c_str(), 0));
  transport_echo_times_set_autosave(false);
  TransportOps ops;
  ASSERT_EQ(RESULT_SUCCESS, transport_get_ops(&ops));  // the nodes of the folder's node list
  core_set_transport(&ops);
  g_ops = &ops;
  ASSERT_EQ(RESULT_SUCCESS, ombrix_db_open(dir.c_str(), nullptr, 0));
  transfer_manager_install_default_runners();
  ASSERT_EQ(RESULT_SUCCESS, transfer_manager_init((dir + "/" MAIL_DB_FILE_NAME).c_str(), &ops));
  mail_install_product_hooks();

  EncryptionKeyQuery query;
  encryption_key_query_init(&query);
  const KeyCoinId id = {int8_t(klass), serial};
  query.required_coin = &id;
  query.wallet_path = g_mail_wallet.c_str();
  ASSERT_EQ(RESULT_SUCCESS, encryption_key_get(&query, &g_identity));

  BeaconConfig* beacon = beacon_config_new(&ops, &g_identity);
  ASSERT_NE(nullptr, beacon);
  beacon->download = on_new_mail;
  ASSERT_EQ(RESULT_SUCCESS, beacon_start_threads(beacon));
  for (int i = 0; i < kWaitSeconds * 10 && g_stored.load() == 0; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  beacon_stop_request(beacon);
  beacon_join_threads();
  beacon_config_free(beacon);
  ASSERT_EQ(1, g_stored.load()) << "failed downloads: " << g_failed.load();

  EmailRecord* rows = nullptr;
  int count = 0;
  ASSERT_EQ(RESULT_SUCCESS, ombrix_db_email_list(0, 10, 0, &rows, &count));
  ASSERT_EQ(1, count);
  std::ofstream report(dir + "/" + kStoredReport);
  report << rows[0].subject << "\n";
  AttachmentRecord* attachments = nullptr;
  int attachment_count = 0;
  ASSERT_EQ(RESULT_SUCCESS, attachment_list(rows[0].email_id, &attachments, &attachment_count));
  for (int i = 0; i < attachment_count; i++) report << attachments[i].name << "\n";
  attachment_list_free(attachments, attachment_count);
  email_list_free(rows, count);
  report.close();
  transfer_manager_shutdown();
  ombrix_db_close();
  encryption_key_result_clear(&g_identity);
}

// A compressed send of one attachment under the test's task id; the texts
// must outlive the request.
SendEmailRequest road_request(const char* recipients, const char* subject, const char* body,
                              const std::string& attachment) {
  SendEmailRequest request{};
  request.recipients = recipients;
  request.subject = subject;
  request.body = body;
  request.attachment_count = 1;
  request.attachment_paths[0] = attachment.c_str();
  request.compression_mode = 2;
  request.task_id = dsendtest::kTask;
  return request;
}

class MailRoad : public sendtest::SendWorld {
 protected:
  // A recipient's own data folder: the node list of this world and a Mail
  // wallet holding an identity coin the nodes know.
  std::string recipient_folder(uint32_t serial) {
    const std::string dir = test_make_temp_dir("road");
    EXPECT_FALSE(dir.empty());
    const std::string mail = dir + "/Wallets/Mail";
    EXPECT_EQ(RESULT_SUCCESS, wallet_create_folders(mail.c_str()));
    EXPECT_EQ(RESULT_SUCCESS, testnet_issue_coins(net_, kRecipientClass, serial, 1, bank_of(mail).c_str(), nullptr));
    EXPECT_EQ(RESULT_SUCCESS, testnet_write_node_list(net_, (dir + "/kaldu_ips.csv").c_str()));
    EXPECT_TRUE(test_write_file(dir + "/" + kRecipientMarker,
                                std::to_string(kRecipientClass) + " " + std::to_string(serial) + "\n"));
    return dir;
  }
  // Recipient children (MailRoadRecipient) in their folders; each must store
  // the message once, with `report` as what it stored.
  void expect_received(const std::vector<std::string>& folders, const std::string& report) {
    const std::string program = test_self_program();
    ASSERT_FALSE(program.empty());
    std::vector<pid_t> children;
    for (const std::string& folder : folders) {
      const pid_t pid = test_program_start({program, "--gtest_filter=MailRoadRecipient.ReceivesOneMessage"},
                                           folder + "/child.log", folder);
      ASSERT_GT(pid, 0);
      children.push_back(pid);
    }
    for (size_t i = 0; i < children.size(); i++) {
      SCOPED_TRACE(folders[i]);
      EXPECT_EQ(0, test_program_wait(children[i], (kWaitSeconds + 60) * 1000))
          << test_read_file(folders[i] + "/child.log");
      EXPECT_EQ(report, test_read_file(folders[i] + "/" + kStoredReport));
      test_remove_tree(folders[i]);
    }
  }
};

TEST_F(MailRoad, TwoRecipientsInTheirOwnProcessesStoreTheMessageWithItsAttachment) {
  const uint32_t serials[2] = {777001, 777002};
  std::vector<std::string> folders;
  std::string recipients;
  for (uint32_t serial : serials) {
    folders.push_back(recipient_folder(serial));
    char address[MAIL_ADDRESS_SIZE];
    ASSERT_EQ(RESULT_SUCCESS, mail_address_format(serial, kRecipientClass, address));
    recipients += std::string(address) + ";";
  }

  const std::string file = write_attachment("road-notes.txt", std::string(30000, 'r'));
  const SendEmailRequest request =
      road_request(recipients.c_str(), "The road of one message", "Sent through the facade to two mailboxes.", file);
  SendEmailHandle handle{};
  DesktopApiResult result{};
  ASSERT_EQ(0u, desktop_api_send_email(&ctx_, &request, &handle, &result)) << result.message;
  std::string message;
  EXPECT_EQ("success", task_status(dsendtest::kTask, &message));
  EXPECT_EQ(SEND_EMAIL_SENT_TEXT, message);
  EXPECT_EQ(0, files_with_prefix(INPROC_SEND_TEMP_PREFIX));

  // The Sent folder holds the message; its archived attachment is the snapshot.
  EmailRecord* sent = nullptr;
  int sent_count = 0;
  ASSERT_EQ(RESULT_SUCCESS, ombrix_db_email_list(1, 10, 0, &sent, &sent_count));
  ASSERT_EQ(1, sent_count);
  AttachmentRecord* rows = nullptr;
  int row_count = 0;
  ASSERT_EQ(RESULT_SUCCESS, attachment_list(sent[0].email_id, &rows, &row_count));
  ASSERT_EQ(1, row_count);
  EXPECT_TRUE(sent_snapshot_path_check(sent[0].email_id, rows[0].file_path)) << rows[0].file_path;
  attachment_list_free(rows, row_count);
  email_list_free(sent, sent_count);

  // The tells wait at the recipients' beacon nodes: each recipient's first
  // look finds its own.
  expect_received(folders, "The road of one message\nroad-notes.txt\n");
}

#ifdef OMBRIX_FAILPOINTS
// The road with the real content server (a child process) selected for
// uploads beside the three nodes, so a stripe of every file goes to it, in
// small ranges so the attachment's stripe is still on its way when the
// server dies.
class MailRoadServerRestart : public MailRoad {
 protected:
  static constexpr uint32_t kRecipient = 777011;
  static constexpr uint32_t kChunk = 65536;
  static constexpr int kWaitMs = 120000;  // hang bounds (idle machine), not speed goals
  // The attachment's stripes hold more than this; the meta and body parts less.
  static constexpr uint64_t kHeldBytes = 8 * kChunk;

  void SetUp() override {
    MailRoad::SetUp();
    if (HasFatalFailure()) return;
    core_set_transport(&ops_);  // the key exchange's node calls
    jkx_unregistered_clear();
    server_.start(net_, dir_);
    if (HasFatalFailure()) return;
    core_settings_set_allow_private_content_servers(true);  // the server listens on loopback
    EndpointKeyRef ref;
    ASSERT_EQ(RESULT_SUCCESS, endpoint_key_ref(&server_.ep, 0, 0, &ref));
    RegistryServer added, selected;
    RegistryOutcome outcome;
    ASSERT_EQ(RESULT_SUCCESS, registry_import_server(ref.bytes, server_.ep.host, server_.ep.port, &added, &outcome))
        << outcome.message;
    const RegistrySelectRequest select{"select-server", uint64_t(added.server_id), uint64_t(added.revision), 1};
    ASSERT_EQ(RESULT_SUCCESS, registry_select_upload(&select, &selected, nullptr, &outcome)) << outcome.message;
    TimingPolicy policy;
    policy_get(&policy);
    policy.ombrix_upload_chunk_bytes = kChunk;
    ASSERT_EQ(RESULT_SUCCESS, policy_install(&policy));
  }
  void TearDown() override {
    transfer_range_test_release();
    policy_test_reset();
    server_.stop_server();
    core_settings_set_allow_private_content_servers(false);
    core_set_transport(nullptr);
    MailRoad::TearDown();
    server_.stop_exchange();
  }

  // The send's uploads to the content server.
  static std::vector<ObjectTransfer> server_uploads(const char* task) {
    std::vector<ObjectTransfer> out;
    ObjectTransfer* list = nullptr;
    size_t count = 0;
    if (transfer_list_by_parent(task, &list, &count) != RESULT_SUCCESS) return out;
    for (size_t i = 0; i < count; i++)
      if (list[i].direction == TRANSFER_DIRECTION_UPLOAD && list[i].has_endpoint &&
          list[i].endpoint.kind == ENDPOINT_KIND_SERVER)
        out.push_back(list[i]);
    free(list);
    return out;
  }
  // The upload of a stripe of more than a few ranges that the server holds
  // part or all of, uncommitted (its range threads wait, so it cannot
  // commit); false when none came within the bound or the send answered
  // without one.
  static bool stripe_on_its_way(const char* task, const std::atomic<bool>& answered, ObjectTransfer* out) {
    bool found = false;
    test_wait_until(
        [&] {
          const bool over = answered.load();
          for (const ObjectTransfer& r : server_uploads(task)) {
            if (r.total_size >= kHeldBytes && r.completed_bytes > 0 && !committing_or_stored(r)) {
              *out = r;
              found = transfer_range_test_held() > 0;
              return found;
            }
          }
          return over;
        },
        test_load_scaled_ms(kWaitMs), 2);
    return found;
  }
  static bool committing_or_stored(const ObjectTransfer& r) {
    return r.state == TRANSFER_STATE_COMMITTING || r.state == TRANSFER_STATE_COMPLETED;
  }
  // Every upload to the server ends completed (the last may go on after the
  // send returned, once enough stripes were stored).
  static std::vector<ObjectTransfer> settled_server_uploads(const char* task) {
    std::vector<ObjectTransfer> uploads;
    test_wait_until(
        [&] {
          uploads = server_uploads(task);
          bool settled = !uploads.empty();
          for (const ObjectTransfer& r : uploads) settled = settled && r.state == TRANSFER_STATE_COMPLETED;
          return settled;
        },
        test_load_scaled_ms(kWaitMs), 50);
    return uploads;
  }
  // The stripes the send's receipt counts as not stored, by file type.
  static std::map<int32_t, int32_t> receipt_missing(const uint8_t guid[16]) {
    std::map<int32_t, int32_t> missing;
    char wallet[RECEIPT_PATH_SIZE];
    EXPECT_EQ(0, mail_wallet_path_get(wallet, sizeof wallet));
    std::unique_ptr<SendReceipt> receipt(new SendReceipt());
    EXPECT_EQ(RESULT_SUCCESS, ombrix_receipt_load(wallet, guid, receipt.get()));
    for (int i = 0; i < receipt->file_count; i++)
      missing[receipt->files[i].file_type] = receipt->files[i].stripes_failed;
    return missing;
  }

  server_test::RealContentServer server_;
};

// SIGKILL while the server holds part of the attachment's stripe, with every
// range thread of that stripe waiting (so it cannot be stored first); the
// server comes back on the same storage and port without the open upload. The upload begins again under its transfer id and locker key,
// before or after the send answered: a send answers once enough stripes are
// stored, and every stripe it does not count as stored is still stored in
// the background. The recipient told once fetches the message, one Sent row,
// the task says sent, no coin file lost or doubled.
TEST_F(MailRoadServerRestart, ASendWhoseContentServerRestartsMidUploadCompletesOnce) {
  const std::vector<std::string> folders = {recipient_folder(kRecipient)};
  char address[MAIL_ADDRESS_SIZE];
  ASSERT_EQ(RESULT_SUCCESS, mail_address_format(kRecipient, kRecipientClass, address));
  std::string bytes(2 * 1024 * 1024, '\0');
  crypto_random_fill(bytes.data(), bytes.size());  // incompressible: the stripes keep their size
  const std::string file = write_attachment("restart.bin", bytes);
  const std::map<uint32_t, int> coins = coins_by_serial();
  const uint32_t told_before = beacon_tell_accepted(tells_, kRecipientClass, kRecipient);

  const SendEmailRequest request =
      road_request(address, "Through a restart", "The content server went down and came back.", file);
  SendEmailHandle handle{};
  DesktopApiResult result{};
  DesktopApiCode code = DESKTOP_API_FAILED;
  LogCapture log;
  transfer_range_test_hold_server_uploads(kHeldBytes);
  std::atomic<bool> answered{false};
  std::thread sender([&] {
    code = desktop_api_send_email(&ctx_, &request, &handle, &result);
    answered = true;
  });

  ObjectTransfer cut{};
  const bool on_its_way = stripe_on_its_way(dsendtest::kTask, answered, &cut);
  if (on_its_way) {
    ObjectTransfer now{};
    EXPECT_EQ(RESULT_SUCCESS, transfer_get(cut.operation_id, &now));
    EXPECT_FALSE(committing_or_stored(now)) << "the stripe was stored before the server could be killed";
    server_.kill_server();
    server_.start_again();
  }
  transfer_range_test_release();
  sender.join();
  ASSERT_TRUE(on_its_way) << "no stripe on its way to the server";
  if (HasFatalFailure()) return;
  ASSERT_EQ(DESKTOP_API_OK, code) << result.message;
  const std::vector<ObjectTransfer> at_answer = server_uploads(dsendtest::kTask);

  std::string message;
  EXPECT_EQ(TASK_STATUS_SUCCESS, task_status(dsendtest::kTask, &message));
  EXPECT_EQ(SEND_EMAIL_SENT_TEXT, message);

  // A stripe not stored when the send answered is one the send counts as
  // missing.
  const std::map<int32_t, int32_t> missing = receipt_missing(cut.object_id);
  for (const ObjectTransfer& r : at_answer)
    if (r.state != TRANSFER_STATE_COMPLETED)
      EXPECT_GE(missing.count(r.file_type) ? missing.at(r.file_type) : 0, 1)
          << "file type " << r.file_type << " answered stored while its stripe is "
          << transfer_state_name(r.state);

  // One upload per stripe on the server, each stored; the one cut short kept
  // its transfer id and locker key, so its locker was not paid again.
  const std::vector<ObjectTransfer> uploads = settled_server_uploads(dsendtest::kTask);
  bool found_cut = false;
  for (size_t i = 0; i < uploads.size(); i++) {
    const ObjectTransfer& r = uploads[i];
    SCOPED_TRACE("server upload of file type " + std::to_string(r.file_type));
    EXPECT_EQ(TRANSFER_STATE_COMPLETED, r.state) << r.error_message;
    EXPECT_NE("", server_.stored_file(r.total_size, r.object_hash));
    for (size_t j = 0; j < i; j++) EXPECT_NE(uploads[j].file_type, r.file_type) << "a stripe uploaded twice";
    if (memcmp(r.operation_id, cut.operation_id, 16) != 0) continue;
    found_cut = true;
    EXPECT_EQ(0, memcmp(r.transfer_id, cut.transfer_id, 16));
    EXPECT_STREQ(cut.locker_key, r.locker_key);
  }
  EXPECT_TRUE(found_cut);
  EXPECT_TRUE(log.contains("the server no longer knows the transfer; beginning it again"));

  EmailRecord* sent = nullptr;
  int sent_count = 0;
  ASSERT_EQ(RESULT_SUCCESS, ombrix_db_email_list(1, 10, 0, &sent, &sent_count));
  email_list_free(sent, sent_count);
  EXPECT_EQ(1, sent_count);
  EXPECT_EQ(coins, coins_by_serial());
  EXPECT_EQ(told_before + 1, beacon_tell_accepted(tells_, kRecipientClass, kRecipient));

  expect_received(folders, "Through a restart\nrestart.bin\n");
  if (HasFailure())
    for (const std::string& line : log.all()) fprintf(stderr, "log: %s\n", line.c_str());
}
#endif

}  // namespace

// The road of one message through the facade: a send with two recipients
// and one attachment from this process (desktop_api_send_email over the
// simulated world), then each recipient a child process with its own data
// folder that receives through its beacon and stores the message with its
// attachment row.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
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
#include "core/transport_slot.h"
#include "desktop_api/desktop_send_task.h"
#include "desktop_api/send_test_support.h"
#include "mail/attachments.h"
#include "mail/beacon_poller.h"
#include "mail/emails.h"
#include "mail/mail_db.h"
#include "mail/product_hooks.h"
#include "mail/receive_message.h"
#include "testnet/coin_service.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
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
};

TEST_F(MailRoad, TwoRecipientsInTheirOwnProcessesStoreTheMessageWithItsAttachment) {
  const std::string program = test_self_program();
  ASSERT_FALSE(program.empty());
  const uint32_t serials[2] = {777001, 777002};
  std::vector<std::string> folders;
  std::vector<pid_t> children;
  std::string recipients;
  for (uint32_t serial : serials) {
    folders.push_back(recipient_folder(serial));
    char address[MAIL_ADDRESS_SIZE];
    ASSERT_EQ(RESULT_SUCCESS, mail_address_format(serial, kRecipientClass, address));
    recipients += std::string(address) + ";";
  }

  const std::string file = write_attachment("road-notes.txt", std::string(30000, 'r'));
  SendEmailRequest request{};
  request.recipients = recipients.c_str();
  request.subject = "The road of one message";
  request.body = "Sent through the facade to two mailboxes.";
  request.attachment_count = 1;
  request.attachment_paths[0] = file.c_str();
  request.compression_mode = 2;
  request.task_id = dsendtest::kTask;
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
  for (const std::string& folder : folders) {
    const pid_t pid =
        test_program_start({program, "--gtest_filter=MailRoadRecipient.ReceivesOneMessage"}, folder + "/child.log", folder);
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  for (size_t i = 0; i < children.size(); i++) {
    SCOPED_TRACE(folders[i]);
    EXPECT_EQ(0, test_program_wait(children[i], (kWaitSeconds + 60) * 1000))
        << test_read_file(folders[i] + "/child.log");
    EXPECT_EQ("The road of one message\nroad-notes.txt\n", test_read_file(folders[i] + "/" + kStoredReport));
    test_remove_tree(folders[i]);
  }
}

}  // namespace

// A message sent through the facade to a recipient whose storage servers do
// not all tell the truth: after the send, one or two of the servers that
// hold a data stripe of every file lie about what they hold (the object
// service's lie knob). The recipient, a child process with its own data
// folder, receives through its beacon and saves the attachment on demand;
// the stored body and the saved file must be what was sent, byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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
#include "desktop_api/desktop_send_task.h"
#include "desktop_api/send_test_support.h"
#include "mail/attachment_fetch.h"
#include "mail/attachments.h"
#include "mail/beacon_poller.h"
#include "mail/emails.h"
#include "mail/mail_db.h"
#include "mail/product_hooks.h"
#include "mail/receive_message.h"
#include "mail/send_progress.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "testnet/object_service.h"
#include "transfer/transfer_manager.h"

namespace {

// A recipient's folder holds this file: "<class> <serial>" of its identity coin.
constexpr char kMarker[] = "lying-recipient.txt";
// What the recipient kept: the stored body, and the saved attachment's path.
constexpr char kStoredBody[] = "stored-body.bin";
constexpr char kSavedPath[] = "saved-attachment.txt";
constexpr int kRecipientClass = 1;
constexpr int kWaitSeconds = 120;  // hang bound of the recipient, not a speed goal

std::atomic<int> g_stored{0};
const TransportOps* g_ops = nullptr;
std::string g_wallet;
EncryptionKeyCoin g_identity{};

void on_new_mail(const TellRecord* tell, void*) {
  ReceiveResult result{};
  if (receive_durable_download(tell, g_ops, g_wallet.c_str(), &g_identity, &result) == RESULT_SUCCESS && result.stored)
    g_stored++;
  receive_result_free(&result);
}

// The recipient: runs only as the child of LyingServers, in the recipient's
// folder; skipped anywhere else.
TEST(LyingServersRecipient, StoresTheMessageAndSavesItsAttachment) {
  const std::string dir = test_current_dir();
  ASSERT_FALSE(dir.empty());
  std::ifstream marker(dir + "/" + kMarker);
  if (!marker) GTEST_SKIP() << "runs as a child of LyingServers";
  int klass = 0;
  uint32_t serial = 0;
  marker >> klass >> serial;

  platform_set_data_dir(dir.c_str());
  paths_data_dir_override(dir.c_str());
  coins_install_gate_hooks();
  g_wallet = dir + "/Wallets/Mail";
  ASSERT_EQ(RESULT_SUCCESS, wallet_registry_add(g_wallet.c_str(), 0));
  transport_echo_times_set_autosave(false);
  TransportOps ops;
  ASSERT_EQ(RESULT_SUCCESS, transport_get_ops(&ops));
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
  query.wallet_path = g_wallet.c_str();
  ASSERT_EQ(RESULT_SUCCESS, encryption_key_get(&query, &g_identity));

  BeaconConfig* beacon = beacon_config_new(&ops, &g_identity);
  ASSERT_NE(nullptr, beacon);
  beacon->download = on_new_mail;
  ASSERT_EQ(RESULT_SUCCESS, beacon_start_threads(beacon));
  for (int i = 0; i < kWaitSeconds * 10 && g_stored.load() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  beacon_stop_request(beacon);
  beacon_join_threads();
  beacon_config_free(beacon);
  ASSERT_EQ(1, g_stored.load()) << "no message stored within " << kWaitSeconds << " s";

  EmailRecord* rows = nullptr;
  int count = 0;
  ASSERT_EQ(RESULT_SUCCESS, ombrix_db_email_list(0, 10, 0, &rows, &count));
  ASSERT_EQ(1, count);
  EmailRecord stored{};
  ASSERT_EQ(RESULT_SUCCESS, email_get(rows[0].email_id, &stored));
  EXPECT_TRUE(test_write_file(dir + "/" + kStoredBody, std::string(stored.body, stored.body_length)));
  email_record_free_body(&stored);
  AttachmentRecord* attachments = nullptr;
  int attachment_count = 0;
  ASSERT_EQ(RESULT_SUCCESS, attachment_list(rows[0].email_id, &attachments, &attachment_count));
  ASSERT_EQ(1, attachment_count);
  char message[256] = "";
  // The save may meet a stripe that still lies: each failed save is retried, within the bound.
  CoreResult saved = RESULT_ERROR;
  for (int i = 0; i < kWaitSeconds && saved != RESULT_SUCCESS; i++) {
    saved = receive_attachment_on_demand(rows[0].email_id, attachments[0].file_type, &ops, g_wallet.c_str(),
                                         &g_identity, attachments[0].attachment_id, message, sizeof message);
    if (saved != RESULT_SUCCESS) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  EXPECT_EQ(RESULT_SUCCESS, saved) << message;
  AttachmentRecord row{};
  ASSERT_EQ(RESULT_SUCCESS, attachment_get(attachments[0].attachment_id, &row));
  EXPECT_TRUE(test_write_file(dir + "/" + kSavedPath, row.file_path));
  attachment_free_data(&row);
  attachment_list_free(attachments, attachment_count);
  email_list_free(rows, count);
  transfer_manager_shutdown();
  ombrix_db_close();
  encryption_key_result_clear(&g_identity);
}

std::string bank_of(const std::string& wallet) {
  char bank[WALLET_PATH_SIZE];
  EXPECT_EQ(RESULT_SUCCESS, wallet_folder_path(wallet.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank));
  return bank;
}

// One way of lying, with how many of the data-stripe servers do it.
struct LieCase {
  const char* name;
  uint8_t lie;
  int liars;
  uint32_t lie_answers;  // 0: the lie lasts
  bool other_message;    // another message of the same sizes is on the servers
};

const LieCase kLies[] = {
    {"BitsFlippedSoTheCrc32Stays", OBJECT_LIE_KEEP_CRC, 1, 0, false},
    {"AnotherMessagesStripeOfTheSameSize", OBJECT_LIE_OTHER_OBJECT, 1, 0, true},
    {"TwoStripesThatLiedOnceThenAnswerHonestly", OBJECT_LIE_DIGEST, 2, 1, false},
    {"TwoStripesForgedOnceThenHonest", OBJECT_LIE_KEEP_CRC, 2, 1, false},
};

class LyingServers : public sendtest::SendWorld, public ::testing::WithParamInterface<LieCase> {
 protected:
  static constexpr int kServers = 3;  // the world's upload servers: two data stripes and the parity stripe

  // A folder with the world's node list and a Mail wallet holding a coin the nodes know.
  std::string mailbox_folder(uint32_t serial, bool recipient) {
    const std::string dir = test_make_temp_dir("lying");
    EXPECT_FALSE(dir.empty());
    const std::string mail = dir + "/Wallets/Mail";
    EXPECT_EQ(RESULT_SUCCESS, wallet_create_folders(mail.c_str()));
    EXPECT_EQ(RESULT_SUCCESS, testnet_issue_coins(net_, kRecipientClass, serial, 1, bank_of(mail).c_str(), nullptr));
    EXPECT_EQ(RESULT_SUCCESS, testnet_write_node_list(net_, (dir + "/kaldu_ips.csv").c_str()));
    if (recipient)
      EXPECT_TRUE(
          test_write_file(dir + "/" + kMarker, std::to_string(kRecipientClass) + " " + std::to_string(serial) + "\n"));
    return dir;
  }

  // Sends subject, body and one attachment to the mailbox `serial`; the send GUID.
  std::vector<uint8_t> send(uint32_t serial, const std::string& subject, const std::string& body,
                            const std::string& attachment) {
    char to[MAIL_ADDRESS_SIZE];
    EXPECT_EQ(RESULT_SUCCESS, mail_address_format(serial, kRecipientClass, to));
    SendEmailRequest request{};
    request.recipients = to;
    request.subject = subject.c_str();
    request.body = body.c_str();
    request.attachment_count = 1;
    request.attachment_paths[0] = attachment.c_str();
    SendEmailHandle handle{};
    DesktopApiResult result{};
    EXPECT_EQ(0u, desktop_api_send_email(&ctx_, &request, &handle, &result)) << result.message;
    std::string message;
    EXPECT_EQ("success", task_status(handle.task_id, &message)) << message;
    EmailRecord* sent = nullptr;
    int count = 0;
    std::vector<uint8_t> guid;
    EXPECT_EQ(RESULT_SUCCESS, ombrix_db_email_list(1, 10, 0, &sent, &count));
    for (int i = 0; i < count; i++)
      if (subject == sent[i].subject) guid.assign(sent[i].email_id, sent[i].email_id + 16);
    email_list_free(sent, count);
    return guid;
  }

  // Nodes of the send's plan, slot by slot (the last slot holds the parity stripes).
  std::vector<int> plan_nodes(const std::vector<uint8_t>& guid) {
    ServerEndpoint plan[25];
    int n = 0;
    EXPECT_EQ(RESULT_SUCCESS, send_plan_read_endpoints(guid.data(), plan, &n, nullptr));
    std::vector<int> nodes;
    for (int s = 0; s < n; s++) nodes.push_back(endpoint_node_index(&plan[s]));
    return nodes;
  }
};

TEST_P(LyingServers, TheRecipientStoresAndSavesWhatWasSent) {
  const LieCase& c = GetParam();
  const std::string recipient = mailbox_folder(778101, true);
  // Text long enough that every stripe of every file can be forged.
  std::string body = "Body of body_" + std::string(c.name) + ": ";
  for (int i = 0; body.size() < 900; i++) body += "line " + std::to_string(1000 + i) + " of the text that was sent. ";
  std::string figures;
  for (int i = 0; figures.size() < 40000; i++) figures += "figure " + std::to_string(100000 + i) + "\n";
  const std::string attachment = write_attachment("figures.txt", figures);
  std::string other_box;
  if (c.other_message) {
    // Another message whose files have the same sizes, to another mailbox.
    other_box = mailbox_folder(778102, false);
    std::string other_body = body, other_figures = figures;
    for (char& ch : other_body) ch = ch == 'e' ? 'a' : ch;
    for (char& ch : other_figures) ch = ch == '1' ? '7' : ch;
    ASSERT_EQ(16u, send(778102, "Another mail", other_body, write_attachment("figures2.txt", other_figures)).size());
  }
  const std::vector<uint8_t> guid = send(778101, "Sent mail", body, attachment);
  ASSERT_EQ(16u, guid.size());
  const std::vector<int> nodes = plan_nodes(guid);
  ASSERT_EQ(size_t(kServers), nodes.size());

  // The servers of the first data stripes lie from now on.
  for (int s = 0; s < c.liars; s++) {
    ObjectServiceKnobs knobs;
    object_service_knobs_init(&knobs);
    knobs.lie = c.lie;
    knobs.lie_data_stripes = uint8_t(kServers - 1);
    knobs.lie_answers = c.lie_answers;
    ASSERT_GE(nodes[size_t(s)], 0);
    ASSERT_EQ(RESULT_SUCCESS, object_service_set_knobs(svc_, nodes[size_t(s)], &knobs));
  }

  const pid_t child = test_program_start(
      {test_self_program(), "--gtest_filter=LyingServersRecipient.StoresTheMessageAndSavesItsAttachment"},
      recipient + "/child.log", recipient);
  ASSERT_GT(child, 0);
  EXPECT_EQ(0, test_program_wait(child, (2 * kWaitSeconds + 60) * 1000)) << test_read_file(recipient + "/child.log");
  EXPECT_EQ(body, test_read_file(recipient + "/" + kStoredBody));
  const std::string saved = test_read_file(recipient + "/" + kSavedPath);
  ASSERT_FALSE(saved.empty());
  EXPECT_TRUE(test_read_file(saved) == figures) << "the saved attachment differs from the one sent";
  // The recipient named the server that lied.
  if (c.lie_answers == 0) {
    const std::string log = test_read_file(recipient + "/main.log") + test_read_file(recipient + "/child.log");
    EXPECT_NE(std::string::npos, log.find("KALDU " + std::to_string(nodes[0]) + " answered stripe 0 of")) << log;
  }
  test_remove_tree(recipient);
  if (!other_box.empty()) test_remove_tree(other_box);
}

INSTANTIATE_TEST_SUITE_P(Lies, LyingServers, ::testing::ValuesIn(kLies),
                         [](const ::testing::TestParamInfo<LieCase>& info) { return std::string(info.param.name); });

}  // namespace

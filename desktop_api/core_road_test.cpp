// One message between two cores that desktop_api_init started, with nothing
// but the test-support library pointing their transports at the simulated
// world: the sender's core deposits coins the network issued into Bank (the
// files it finds in Import at start) and sends a message with an
// attachment; the recipient's core, a child process with its own data root,
// receives it through its own beacon and stores it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "coins/gate_hooks.h"
#include "coins/wallet_folders.h"
#include "core/mail_address.h"
#include "core/node_list.h"
#include "core/platform.h"
#include "core/wire_codec.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/core_startup.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/desktop_send_task.h"
#include "desktop_api/receiving.h"
#include "mail/attachments.h"
#include "mail/emails.h"
#include "mail/receive_message.h"
#include "mail/receive_test_support.h"
#include "testnet/beacon_service.h"
#include "testnet/coin_service.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

constexpr char kRecipientMarker[] = "road-recipient.txt";  // in the recipient's data root
constexpr char kReport[] = "road-stored.txt";
constexpr int kWaitSeconds = 90;
constexpr int8_t kClass = 1;

std::string folder_of(const std::string& wallet, int index) { return wallet + "/" + wallet_folder_name(index); }

// The recipient's core: runs only as the child of CoreRoad, in its data root.
TEST(CoreRoadRecipient, ReceivesThroughAStartedCore) {
  const std::string root = test_current_dir();
  ASSERT_FALSE(root.empty());
  if (!platform_path_exists((root + "/" + kRecipientMarker).c_str())) GTEST_SKIP() << "runs as a child of CoreRoad";
  DesktopTestRecipient recipient;
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, recipient.start(root, &r)) << r.message;
  EXPECT_NE(nullptr, receive_object_fetcher());
  ASSERT_TRUE(recipient.wait_for_mail(kWaitSeconds));
  uint8_t guid[16];
  hex_decode(recipient.guid().c_str(), guid, 16);
  EmailRecord stored{};
  ASSERT_EQ(RESULT_SUCCESS, email_get(guid, &stored));
  std::ofstream report(root + "/" + kReport);
  report << stored.subject << "\n" << recipient.sender() << "\n";
  email_record_free_body(&stored);
  AttachmentRecord* rows = nullptr;
  int count = 0;
  ASSERT_EQ(RESULT_SUCCESS, attachment_list(guid, &rows, &count));
  for (int i = 0; i < count; ++i) report << rows[i].name << "\n";
  attachment_list_free(rows, count);
  report.close();
  recipient.stop();
}

class CoreRoad : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    setenv(DESKTOP_ENV_BOOT_HEALTH, "0", 1);
    DesktopTestWorldOptions options;
    options.beacon_since_mode = GetParam();
    ASSERT_EQ(RESULT_SUCCESS, world_.start_for_init(options));
    coins_install_gate_hooks();  // the test writes the issued coin files through the gate
  }
  void TearDown() override {
    desktop_api_beacon_stop(&ctx_);
    desktop_api_shutdown(&ctx_);
    unsetenv(DESKTOP_ENV_BOOT_HEALTH);
    if (!recipient_.empty()) test_remove_tree(recipient_);
    world_.stop();
  }
  // A recipient's data root: the world's node list and an identity coin.
  std::string recipient_root(uint32_t serial) {
    const std::string root = test_make_temp_dir("road");
    const std::string client = root + "/Client_Data";
    const std::string bank = folder_of(client + "/Wallets/Mail", WALLET_FOLDER_BANK);
    EXPECT_EQ(0, os_mkdir_p(bank.c_str()));
    EXPECT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), kClass, serial, 1, bank.c_str(), nullptr));
    EXPECT_EQ(RESULT_SUCCESS, testnet_write_node_list(world_.net(), (client + "/" NODE_LIST_FILE_NAME).c_str()));
    EXPECT_TRUE(test_write_file(root + "/" + kRecipientMarker, std::string("recipient\n")));
    return root;
  }

  DesktopTestWorld world_;
  DesktopApiContext ctx_{};
  std::string recipient_;
};

TEST_P(CoreRoad, DepositSendAndReceiveBetweenTwoStartedCores) {
  // The sender's coins wait in Import; its identity coin in the Mail wallet.
  const std::string wallets = world_.client_data() + "/Wallets";
  const std::string import = folder_of(wallets + "/Default", WALLET_FOLDER_IMPORT);
  const std::string mail_bank = folder_of(wallets + "/Mail", WALLET_FOLDER_BANK);
  ASSERT_EQ(0, os_mkdir_p(import.c_str()));
  ASSERT_EQ(0, os_mkdir_p(mail_bank.c_str()));
  ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, 61000, 3, import.c_str(), nullptr));
  ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), kClass, 61500, 1, mail_bank.c_str(), nullptr));

  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_init(&ctx_, world_.data_root().c_str(), 0, nullptr, nullptr, &r)) << r.message;
  EXPECT_NE(nullptr, receive_object_fetcher());
  DesktopBootStatus boot{};
  ASSERT_TRUE(receivetest::wait_for(
      [&] {
        desktop_api_boot_status(&ctx_, &boot);
        return boot.recovery_state == DESKTOP_BOOT_RECOVERY_FINISHED;
      },
      60))
      << boot.recovery_state << " " << boot.recovery_text;
  EXPECT_STREQ("Interrupted deposit finished", boot.recovery_text);  // the text came with the state
  EXPECT_EQ(3u, test_count_files(folder_of(wallets + "/Default", WALLET_FOLDER_BANK), ".bin"));
  EXPECT_EQ(0u, test_count_files(import, ".bin"));

  const uint32_t serial = GetParam() == BEACON_SINCE_INCLUSIVE ? 61701 : 61702;
  recipient_ = recipient_root(serial);
  char address[MAIL_ADDRESS_SIZE];
  ASSERT_EQ(RESULT_SUCCESS, mail_address_format(serial, kClass, address));
  const std::string attachment = world_.data_root() + "/notes.txt";
  ASSERT_TRUE(test_write_file(attachment, std::string(20000, 'n')));
  SendEmailRequest request{};
  request.recipients = address;
  request.subject = "Between two cores";
  request.body = "Deposited, sent and received.";
  request.attachment_count = 1;
  request.attachment_paths[0] = attachment.c_str();
  SendEmailHandle handle{};
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_send_email(&ctx_, &request, &handle, &r)) << r.message;

  const pid_t child =
      test_program_start({test_self_program(), "--gtest_filter=CoreRoadRecipient.ReceivesThroughAStartedCore"},
                         recipient_ + "/child.log", recipient_);
  ASSERT_GT(child, 0);
  EXPECT_EQ(0, test_program_wait(child, (kWaitSeconds + 60) * 1000)) << test_read_file(recipient_ + "/child.log");
  EXPECT_EQ("Between two cores\n61500\nnotes.txt\n", test_read_file(recipient_ + "/" + kReport));
}

INSTANTIATE_TEST_SUITE_P(BeaconSince, CoreRoad, ::testing::Values(BEACON_SINCE_INCLUSIVE, BEACON_SINCE_EXCLUSIVE));

}  // namespace

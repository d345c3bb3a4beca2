// The hosted path end to end on the simulated network: the supervisor
// program keeps the real content server running for a data folder whose
// keys are on all 25 nodes, relaunches it after a kill, and leaves once
// hosting is stopped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/node_list.h"
#include "core/paths.h"
#include "hosting/hosting_command.h"
#include "hosting/hosting_run_test_support.h"
#include "hosting/hosting_test_support.h"
#include "hosting/identity_keys.h"
#include "hosting/server_launch.h"
#include "supervisor/supervisor.h"
#include "testing/process_test_support.h"
#include "updates/component_record.h"

namespace {

constexpr uint32_t kSerial = 0x5151;
constexpr int kWaitMs = 40000;

// A port nothing listens on now.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || getsockname(fd, (sockaddr*)&a, &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

class SupervisedServer : public hosting_test::HostingNet {
 protected:
  void SetUp() override {
    HostingNet::SetUp();
    if (HasFatalFailure()) return;
    data_ = root_;
    storage_ = root_ + "/storage";
    paths_unfreeze();
    ASSERT_EQ(paths_data_dir_override(data_.c_str()), 0);
    setenv("XDG_CONFIG_HOME", (root_ + "/xdg").c_str(), 1);
    std::filesystem::create_directories(data_ + "/Server/" PATHS_DATA_DIR_NAME);
    std::filesystem::copy_file(OMBRIX_SERVER_PROGRAM, data_ + "/Server/ombrix-server");
    std::filesystem::copy_file(OMBRIX_SUPERVISOR_PROGRAM, data_ + "/Server/ombrix-host-supervisor");
    char message[256] = "";
    ASSERT_EQ(component_server_accept_current(data_.c_str(), message, sizeof message), 0) << message;
    // The supervisor and the server find the network in their data folders.
    ASSERT_EQ(testnet_write_node_list(jkx_.net(), (data_ + "/" NODE_LIST_FILE_NAME).c_str()), RESULT_SUCCESS);
    ASSERT_EQ(testnet_write_node_list(jkx_.net(),
                                      (data_ + "/Server/" PATHS_DATA_DIR_NAME "/" NODE_LIST_FILE_NAME).c_str()),
              RESULT_SUCCESS);
    // The operator's coins in the Mail wallet, as the desktop keeps them.
    mail_ = root_ + "/Wallets/Mail";
    ASSERT_EQ(wallet_create_folders(mail_.c_str()), RESULT_SUCCESS);
    ASSERT_TRUE(test_write_file(root_ + "/" + WALLET_REGISTRY_FILE, wallet_ + "\n" + mail_ + "\n"));
    wallet_registry_clear();
    ASSERT_EQ(wallet_registry_load(root_.c_str()), RESULT_SUCCESS);
    put_coin(mail_, WALLET_FOLDER_BANK, mailbox_coin_, JKX_NODE_MASK_ALL);
    put_coin(mail_, WALLET_FOLDER_BANK, key_coin_, JKX_NODE_MASK_ALL);
    ASSERT_EQ(hosting_context_init(&context_, data_.c_str()), 0);
  }
  void TearDown() override {
    if (supervisor_ > 0) test_program_kill(supervisor_);
    // The servers it launched, and any supervisor a command started, before the folder goes.
    if (!data_.empty()) hosting_run_test::end_programs_in(data_ + "/Server");
    paths_data_dir_override(nullptr);
    HostingNet::TearDown();
  }

  HostingRequest request(int32_t op) {
    HostingRequest r;
    memset(&r, 0, sizeof r);
    r.op = op;
    r.revision = status().revision;
    snprintf(r.folder, sizeof r.folder, "%s", storage_.c_str());
    r.port = port_;
    r.dn = 3;
    r.sn = kSerial;
    return r;
  }
  int command(int32_t op, HostingReply* reply) {
    HostingRequest r = request(op);
    return hosting_command_execute(&context_, &r, reply);
  }
  HostingState status() {
    HostingState st;
    char message[256];
    hosting_status_query(&context_, &st, message, sizeof message);
    return st;
  }
  int32_t server_pid() {
    sqlite3* db = nullptr;
    int32_t pid = 0;
    if (hosting_db_open(data_.c_str(), 0, &db) == 0) {
      HostingState* st = static_cast<HostingState*>(calloc(1, sizeof(HostingState)));
      if (hosting_row_read(db, st)) pid = st->child.pid;
      free(st);
    }
    sqlite3_close(db);
    return pid;
  }
  // Waits until the status shows a running server other than `not_pid`.
  int32_t wait_running(int32_t not_pid) {
    for (int waited = 0; waited < kWaitMs; waited += 100) {
      HostingState st = status();
      if (st.status == HOSTING_STATUS_RUNNING && server_pid() != not_pid) return server_pid();
      usleep(100000);
    }
    return 0;
  }

  // Hosting on as the road turns it on: in the configuration, for the
  // supervisor's first tick.
  void turn_on(const HostingReply& reply) {
    char err[320] = "";
    ConfigEdit on = {"hosting_enabled", "true"};
    ASSERT_EQ(server_config_update(reply.state.config_path, nullptr, &on, 1, nullptr, err, sizeof err), 0) << err;
  }
  void start_supervisor() {
    supervisor_ = test_program_start({data_ + "/Server/ombrix-host-supervisor", "--config", data_},
                                     root_ + "/supervisor.out");
    ASSERT_GT(supervisor_, 0);
  }
  // Stops hosting; the supervisor then leaves with 0.
  void stop_and_expect_supervisor_leaves() {
    HostingReply reply;
    ASSERT_EQ(command(HOSTING_OP_STOP, &reply), 0) << reply.message;
    const int left = test_program_wait(supervisor_, kWaitMs);
    supervisor_ = 0;
    EXPECT_EQ(left, SUPERVISOR_EXIT_DONE) << "the supervisor after the stop: " << test_child_result_text(left, kWaitMs)
                                          << "\n" << test_read_file(root_ + "/supervisor.out");
    EXPECT_EQ(status().status, HOSTING_STATUS_STOPPED);
  }

  std::string data_, storage_, mail_;
  const CoinRecord mailbox_coin_ = test_coin(3, kSerial, 0x51);
  const CoinRecord key_coin_ = test_coin(1, 901, 0x52);
  int port_ = free_port();
  HostingContext context_;
  pid_t supervisor_ = 0;
};

TEST_F(SupervisedServer, KeepsTheServerRunningUntilHostingStops) {
  HostingReply reply;
  ASSERT_EQ(command(HOSTING_OP_SAVE, &reply), 0) << reply.message;
  ASSERT_EQ(command(HOSTING_OP_PROVISION, &reply), 0) << reply.message;
  ASSERT_EQ(reply.state.provision_votes, 25) << reply.state.service_message;
  ASSERT_EQ(reply.state.vault_ok, 1);
  ASSERT_NO_FATAL_FAILURE(turn_on(reply));

  ASSERT_NO_FATAL_FAILURE(start_supervisor());
  int32_t first = wait_running(0);
  ASSERT_NE(first, 0) << "no running server within 40 s: " << status().status_text << " / "
                      << status().service_message;

  kill(first, SIGKILL);
  int32_t second = wait_running(first);
  ASSERT_NE(second, 0) << "no relaunched server within 40 s: " << status().service_message;
  stop_and_expect_supervisor_leaves();
}

// The road provisions keys for a Mail wallet whose coins were encrypted:
// the refusal says so, as turning hosting on would, instead of asking for
// coins that are there.
TEST_F(SupervisedServer, ProvisioningAnEncryptedMailWalletSaysWhyInsteadOfAskingForCoins) {
  HostingReply reply;
  ASSERT_EQ(command(HOSTING_OP_SAVE, &reply), 0) << reply.message;
  hosting_run_test::seal_mail_wallet(mail_, key_coin_, hosting_run_test::MailSealing::kType10Coin);
  if (HasFatalFailure()) return;
  ASSERT_EQ(command(HOSTING_OP_PROVISION, &reply), 0) << reply.message;
  EXPECT_STREQ(reply.state.service_message, HOSTING_ENCRYPTED_WALLET_MESSAGE);
  EXPECT_EQ(reply.state.provision_votes, 0);
  EXPECT_EQ(seen_.requests.load(), 0);  // no key went to the nodes
}

// Hosting turned on with readable coins; the key coin is encrypted before the
// supervisor starts: it does not start the server on it, and says why with
// the same message; it still leaves once hosting is stopped.
TEST_F(SupervisedServer, RefusesToStartTheServerOnAKeyCoinEncryptedAfterTurnOn) {
  HostingReply reply;
  ASSERT_EQ(command(HOSTING_OP_SAVE, &reply), 0) << reply.message;
  ASSERT_EQ(command(HOSTING_OP_PROVISION, &reply), 0) << reply.message;
  ASSERT_EQ(reply.state.provision_votes, 25) << reply.state.service_message;
  ASSERT_NO_FATAL_FAILURE(turn_on(reply));
  hosting_run_test::seal_mail_wallet(mail_, key_coin_, hosting_run_test::MailSealing::kType10Coin);
  if (HasFatalFailure()) return;

  ASSERT_NO_FATAL_FAILURE(start_supervisor());
  HostingState st{};
  for (int waited = 0; waited < kWaitMs; waited += 100) {
    st = status();
    if (strstr(st.service_message, HOSTING_ENCRYPTED_WALLET_MESSAGE)) break;
    usleep(100000);
  }
  ASSERT_NE(strstr(st.service_message, HOSTING_ENCRYPTED_WALLET_MESSAGE), nullptr)
      << "the supervisor's refusal within 40 s; the status says: " << st.status_text << " / " << st.service_message
      << "\n" << test_read_file(root_ + "/supervisor.out");
  EXPECT_EQ(server_pid(), 0);
  EXPECT_NE(st.status, HOSTING_STATUS_RUNNING);
  stop_and_expect_supervisor_leaves();
}

}  // namespace

#include "hosting/hosting_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "hosting/directory_debt.h"
#include "hosting/hosting_run_test_support.h"
#include "hosting/hosting_tick.h"
#include "hosting/identity_keys.h"
#include "testing/coin_test_support.h"
#include "testing/fs_test_support.h"

using hosting_run_test::HostingRun;
using hosting_run_test::kSerial;
using hosting_run_test::MailSealing;
using hosting_run_test::seal_mail_wallet;
using hosting_run_test::sealing_name;

namespace {

// The failpoint hook: counts row writes and fails the chosen one; runs an
// action once the command has loaded.
int g_fail_write_at = 0;
int g_writes = 0;
std::function<void()> g_on_loaded;
bool command_failpoint(const char* point) {
  if (strcmp(point, "command.loaded") == 0) {
    if (g_on_loaded) g_on_loaded();
    return false;
  }
  return ++g_writes == g_fail_write_at;
}

class HostingCommand : public HostingRun {
 protected:
  void SetUp() override {
    HostingRun::SetUp();
    g_fail_write_at = 0;
    g_writes = 0;
    g_on_loaded = nullptr;
    hosting_command_test_set_failpoint(command_failpoint);
    ASSERT_EQ(hosting_context_init(&context_, data_.c_str()), 0);
  }
  void TearDown() override {
    hosting_command_test_set_failpoint(nullptr);
    HostingRun::TearDown();
  }
  // Every process still running a program of this data folder's "Server".
  void stop_programs() { hosting_run_test::end_programs_in(data_ + "/Server"); }
  HostingRequest request(int32_t op, int64_t revision) {
    HostingRequest r;
    memset(&r, 0, sizeof r);
    r.op = op;
    r.revision = revision;
    snprintf(r.folder, sizeof r.folder, "%s", storage_.c_str());
    r.port = 40001;
    r.dn = 3;
    r.sn = kSerial;
    return r;
  }
  int run(const HostingRequest& r, HostingReply* reply) { return hosting_command_execute(&context_, &r, reply); }
  int64_t revision() {
    HostingReply reply;
    EXPECT_EQ(run(request(HOSTING_OP_STATUS, 0), &reply), 0) << reply.message;
    return reply.state.revision;
  }
  HostingContext context_;
};

TEST_F(HostingCommand, StaleRevisionFailsEveryCommandButStatus) {
  ready_to_host(false);
  int64_t current = revision();
  for (int32_t op = 2; op <= 10; op++) {
    HostingReply reply;
    EXPECT_EQ(run(request(op, current - 1), &reply), -1) << op;
    EXPECT_STREQ(reply.message, HOSTING_MSG_STALE) << op;
  }
  EXPECT_EQ(revision(), current);
  HostingReply reply;
  EXPECT_EQ(run(request(HOSTING_OP_STATUS, current - 1), &reply), 0);
  EXPECT_EQ(run(request(11, current), &reply), -1);
  EXPECT_STREQ(reply.message, "Unsupported hosting operation.");
}

TEST_F(HostingCommand, StartWithKeysOnTwelveNodesProvisionsAndDoesNotLaunch) {
  install_programs();
  accept_programs();
  write_config(false);
  write_row(false);
  hosting_run_test::g_votes = 12;
  int pushes = hosting_run_test::g_pushes;
  HostingReply reply;
  ASSERT_EQ(run(request(HOSTING_OP_SAVE_START, revision()), &reply), 0) << reply.message;
  EXPECT_EQ(hosting_run_test::g_pushes, pushes + 1);
  EXPECT_EQ(reply.state.provision_votes, 12);
  EXPECT_EQ(reply.state.enabled, 0);
  EXPECT_NE(reply.state.service_message[0], '\0');
  EXPECT_EQ(row()->child.pid, 0);
  EXPECT_EQ(row()->enabled, 0);
}

TEST_F(HostingCommand, StartWhoseRowWriteFailsNeverLetsTheServerRun) {
  ready_to_host(false);
  g_fail_write_at = 2;  // the write after the launch
  HostingReply reply;
  EXPECT_EQ(run(request(HOSTING_OP_SAVE_START, revision()), &reply), -1);
  EXPECT_STREQ(reply.message, "Hosting settings could not be saved.");
  EXPECT_EQ(g_writes, 2);
  EXPECT_EQ(row()->child.pid, 0);
  EXPECT_EQ(row()->enabled, 0);
  // The spawned child was dropped at its gate and reaped there: it never ran the server.
  EXPECT_NE(access((storage_ + "/" HOSTING_STATUS_FILE).c_str(), F_OK), 0);
  EXPECT_NE(access((storage_ + "/.instance.lock").c_str(), F_OK), 0);
}

// The configuration's hosting_enabled and the row are written both or
// neither: a row that fails after the configuration was turned on leaves it
// off again, so the next load does not start hosting.
TEST_F(HostingCommand, StartWhoseRowFailsAfterTheConfigurationLeavesHostingOff) {
  ready_to_host(false);
  for (int fail_at : {2, 3}) {  // start's own row write, then the closing one
    const int64_t current = revision();
    g_writes = 0;
    g_fail_write_at = fail_at;
    HostingReply reply;
    EXPECT_EQ(run(request(HOSTING_OP_SAVE_START, current), &reply), -1) << fail_at;
    EXPECT_EQ(g_writes, fail_at);
    EXPECT_EQ(row()->enabled, 0) << fail_at;
    const std::string conf = test_read_file(conf_path());
    EXPECT_NE(conf.find("\nhosting_enabled = false"), std::string::npos) << fail_at << "\n" << conf;
    g_fail_write_at = 0;
    stop_programs();
  }
}

// A server cannot read password-encrypted coin files: turning hosting on
// with such a Mail wallet (a sealed coin file, or only the check record an
// encrypted wallet keeps) is refused with what to do, and nothing starts.
// With the same wallet in plaintext it starts.
TEST_F(HostingCommand, StartWithAPasswordEncryptedMailWalletIsRefused) {
  ready_to_host(false);
  for (MailSealing how : {MailSealing::kType10Coin, MailSealing::kCheckRecord}) {
    SCOPED_TRACE(sealing_name(how));
    CoinRecord coin;
    const std::string mail = mail_wallet(&coin);
    seal_mail_wallet(mail, coin, how);
    if (HasFatalFailure()) return;
    HostingReply reply;
    EXPECT_EQ(run(request(HOSTING_OP_SAVE_START, revision()), &reply), -1);
    EXPECT_STREQ(reply.message, HOSTING_ENCRYPTED_WALLET_MESSAGE);
    EXPECT_EQ(row()->enabled, 0);
    EXPECT_EQ(row()->child.pid, 0);
    EXPECT_NE(test_read_file(conf_path()).find("\nhosting_enabled = false"), std::string::npos);
  }

  mail_wallet();
  HostingReply reply;
  EXPECT_EQ(run(request(HOSTING_OP_SAVE_START, revision()), &reply), 0) << reply.message;
  EXPECT_EQ(row()->enabled, 1);
}

// Provisioning refuses such a wallet the same way, before any key is pushed
// (the push would find no coin it can read, and the text would ask for coins
// that are there).
TEST_F(HostingCommand, ProvisioningAPasswordEncryptedMailWalletGivesTheSameRefusal) {
  ready_to_host(false);
  for (MailSealing how : {MailSealing::kType10Coin, MailSealing::kCheckRecord}) {
    SCOPED_TRACE(sealing_name(how));
    CoinRecord coin;
    const std::string mail = mail_wallet(&coin);
    seal_mail_wallet(mail, coin, how);
    if (HasFatalFailure()) return;
    const int pushes = hosting_run_test::g_pushes;
    HostingReply reply;
    ASSERT_EQ(run(request(HOSTING_OP_PROVISION, revision()), &reply), 0) << reply.message;
    EXPECT_STREQ(reply.state.service_message, HOSTING_ENCRYPTED_WALLET_MESSAGE);
    EXPECT_EQ(hosting_run_test::g_pushes, pushes);
    EXPECT_STREQ(row()->service_message, HOSTING_ENCRYPTED_WALLET_MESSAGE);
  }

  mail_wallet();
  const int pushes = hosting_run_test::g_pushes;
  HostingReply reply;
  ASSERT_EQ(run(request(HOSTING_OP_PROVISION, revision()), &reply), 0) << reply.message;
  EXPECT_EQ(hosting_run_test::g_pushes, pushes + 1);
  EXPECT_EQ(reply.state.provision_votes, 25) << reply.state.service_message;
}

TEST_F(HostingCommand, StartLaunchesAndStopWithRegistrationSchedulesWithdrawal) {
  install_programs();
  accept_programs();
  write_config(false, true);
  write_row(false);
  provision(25);
  HostingReply reply;
  HostingRequest start = request(HOSTING_OP_SAVE_START, revision());
  start.advertise = 1;
  ASSERT_EQ(run(start, &reply), 0) << reply.message;
  EXPECT_EQ(reply.state.enabled, 1);
  EXPECT_EQ(reply.state.status, HOSTING_STATUS_STARTING);
  auto started = row();
  EXPECT_NE(started->child.pid, 0);
  // The server's registration is on record (as publishing would leave it).
  sqlite3* db = open_db();
  ASSERT_EQ(hosting_debt_record_registration(db, started.get()), 1);
  sqlite3_close(db);

  ASSERT_EQ(run(request(HOSTING_OP_STOP, reply.state.revision), &reply), 0) << reply.message;
  EXPECT_EQ(reply.state.enabled, 0);
  EXPECT_EQ(reply.state.reply_withdraw_pending, 1);
  // The supervisor program now runs for the data folder (it holds its lock).
  int probe = 0;
  for (int i = 0; i < 3000 && (probe = folder_lock_probe(data_.c_str())) != 1; i++) usleep(10000);
  EXPECT_EQ(probe, 1) << "the supervisor did not lock the data folder within 30 s";
}

// Stopping ends an automatic recovery's status line with it.
TEST_F(HostingCommand, StopEndsTheRestartLine) {
  ready_to_host(true);
  set_row(std::string("UPDATE hosting SET service_message='") + HOSTING_MSG_RESTARTING + "' WHERE id=1");
  HostingReply reply;
  ASSERT_EQ(run(request(HOSTING_OP_STOP, revision()), &reply), 0) << reply.message;
  EXPECT_EQ(reply.state.status, HOSTING_STATUS_STOPPED);
  EXPECT_STREQ(reply.state.service_message, "");
  EXPECT_STREQ(row()->service_message, "");
}

// A status read while a launch is between its commit and the program's exec
// shows the server starting and leaves the automatic test waiting for it; a
// server that then exits at once shows failed, and the test is called off.
TEST_F(HostingCommand, StatusDuringALaunchShowsStartingAndKeepsTheAutomaticTest) {
  ready_to_host(true);
  ChildProcess child = {};
  ASSERT_EQ(process_spawn_gated("/bin/false", "x", &child), 0);
  hosting_test_set_now(1800000000);
  set_row("UPDATE hosting SET pid=" + std::to_string(child.pid) + ",born='" + std::to_string(child.start_time) +
          "',exe='/bin/false',launched=1800000000,connectivity_on_start=1 WHERE id=1");
  HostingReply reply;
  ASSERT_EQ(run(request(HOSTING_OP_STATUS, 0), &reply), 0) << reply.message;
  EXPECT_EQ(reply.state.status, HOSTING_STATUS_STARTING);
  EXPECT_STREQ(reply.state.status_text, "");
  EXPECT_STREQ(reply.state.connectivity_result, "");
  EXPECT_EQ(row()->connectivity_on_start, 1);

  // Released, the program runs and ends at once.
  ASSERT_EQ(process_spawn_release(&child), 0);
  int code = 0, running = 1;
  for (int i = 0; i < 3000 && (running = process_reap(child.pid, &code)) == 1; i++) usleep(10000);
  ASSERT_EQ(running, 0) << "the released /bin/false did not end within 30 s";
  ASSERT_EQ(run(request(HOSTING_OP_STATUS, 0), &reply), 0) << reply.message;
  hosting_test_set_now(0);
  EXPECT_EQ(reply.state.status, HOSTING_STATUS_FAILED);
  EXPECT_STREQ(reply.state.status_text,
               "The server exited before publishing status. Check its configuration and vault.");
  EXPECT_STREQ(reply.state.connectivity_result,
               "Automatic test did not run because hosting stopped or failed to start.");
  EXPECT_EQ(row()->connectivity_on_start, 0);
}

TEST_F(HostingCommand, HandEditBetweenLoadAndSaveIsRefused) {
  ready_to_host(false);
  int64_t before = revision();
  g_on_loaded = [this] {
    std::string text = test_read_file(conf_path());
    test_write_file(conf_path(), text + "# edited by hand\n");
  };
  HostingReply reply;
  EXPECT_EQ(run(request(HOSTING_OP_SAVE, before), &reply), -1);
  EXPECT_STREQ(reply.message, "The server configuration changed on disk. Refresh before trying again.");
  g_on_loaded = nullptr;
  EXPECT_NE(row()->port, 40001);
  EXPECT_EQ(test_read_file(conf_path()).find("40001"), std::string::npos);
  EXPECT_EQ(revision(), before);
}

}  // namespace

namespace {

TEST_F(HostingCommand, SaveWithoutAConfigurationWritesTheDefaultAndTheSettings) {
  HostingReply reply;
  ASSERT_EQ(run(request(HOSTING_OP_SAVE, revision()), &reply), 0) << reply.message;
  std::string conf = data_ + "/Server/" SERVER_CONFIG_FILE_NAME;
  ServerConfig config;
  char err[320] = "";
  ASSERT_EQ(server_config_read(conf.c_str(), &config, nullptr, nullptr, err, sizeof err), 0) << err;
  EXPECT_EQ(config.port, 40001);
  EXPECT_EQ(config.cs_serial, kSerial);
  EXPECT_EQ(reply.state.enabled, 0);
  EXPECT_EQ(reply.state.autostart, 1);
}

}  // namespace

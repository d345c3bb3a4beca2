// ombrix-server as a child process on loopback. The program finds its node
// list in the data folder beside its executable, so every test runs its own
// copy of the program in a temporary folder whose data folder names the
// test's simulated network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/file_io.h"
#include "core/node_list.h"
#include "core/paths.h"
#include "hosting/hosting_test_support.h"
#include "hosting/server_config.h"
#include "server/server_status.h"
#include "testnet/fs_test_support.h"
#include "testnet/process_test_support.h"
#include "testnet/testnet.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRunTimeoutMs = 20000;
constexpr uint32_t kSerial = 0x00beef;

// A private copy of the program: <dir>/bin/ombrix-server with its data
// folder <dir>/bin/Client_Data holding the node list of `net` (when given).
class ServerProgram {
 public:
  ServerProgram(const std::string& dir, const Testnet* net) : dir_(dir) {
    bin_ = dir + "/bin";
    EXPECT_EQ(file_io_make_dir((bin_ + "/" PATHS_DATA_DIR_NAME).c_str(), true), RESULT_SUCCESS);
    fs::copy_file(OMBRIX_SERVER_PROGRAM, bin_ + "/ombrix-server");
    if (net) {
      EXPECT_EQ(testnet_write_node_list(net, (bin_ + "/" PATHS_DATA_DIR_NAME "/" NODE_LIST_FILE_NAME).c_str()),
                RESULT_SUCCESS);
    }
    testnet_unique_address(address_);
    storage_ = dir + "/storage";
  }
  std::vector<std::string> args(std::initializer_list<std::string> more) const {
    std::vector<std::string> a = {bin_ + "/ombrix-server"};
    a.insert(a.end(), more);
    return a;
  }
  // The serving arguments without a configuration file.
  std::vector<std::string> serve_args() const {
    return args({"--storage-dir", storage_, "--cs-serial", std::to_string(kSerial), "--bind-address", address_});
  }
  int run(const std::vector<std::string>& a, std::string* out) const {
    return test_program_run(a, out, kRunTimeoutMs, dir_);
  }
  pid_t start(const std::vector<std::string>& a) const { return test_program_start(a, output_path(), dir_); }
  std::string output_path() const { return dir_ + "/serve.out"; }
  std::string status_path() const { return storage_ + "/" SERVER_STATUS_FILE_NAME; }
  std::string status(const char* key) const {
    char value[400];
    return status_file_read_value(status_path().c_str(), key, value, sizeof value) == 0 ? value : "<absent>";
  }
  // Waits until the status file says `state` (or the time is up).
  bool wait_state(const char* state, int timeout_ms = kRunTimeoutMs) const {
    for (int waited = 0; waited < timeout_ms; waited += 20) {
      if (status("state") == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  const std::string& storage() const { return storage_; }
  const char* address() const { return address_; }

 private:
  std::string dir_, bin_, storage_;
  char address_[TESTNET_ADDRESS_SIZE];
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ServerProgram, NoArgumentsExitTwoWithWriteDefaultAdvice) {
  TestDir dir("srvprog");
  ServerProgram p(dir.path(), nullptr);
  std::string out;
  EXPECT_EQ(p.run(p.args({}), &out), 2);
  EXPECT_TRUE(contains(out, "configuration is incomplete: ")) << out;
  EXPECT_TRUE(contains(out, "(no config file at ombrix-server.conf; run --write-default-config to create one)"))
      << out;
}

TEST(ServerProgram, OptionErrorsExitTwo) {
  TestDir dir("srvprog");
  ServerProgram p(dir.path(), nullptr);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--config"}, "--config needs a file path"},
      {{"--port"}, "--port needs a value"},
      {{"--bogus"}, "unknown argument '--bogus'"},
      {{"--storage-dir", p.storage(), "--cs-serial", "0"}, "--cs-serial: "},
  };
  for (const Case& c : cases) {
    std::vector<std::string> a = p.args({});
    a.insert(a.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(p.run(a, &out), 2) << c.message;
    EXPECT_TRUE(contains(out, c.message)) << out;
  }
  std::string out;
  EXPECT_EQ(p.run(p.args({"--help"}), &out), 0);
  EXPECT_TRUE(contains(out, "Usage: ")) << out;
}

TEST(ServerProgram, WriteDefaultThenCheckConfig) {
  TestDir dir("srvprog");
  ServerProgram p(dir.path(), nullptr);
  ASSERT_EQ(file_io_make_dir(p.storage().c_str(), true), RESULT_SUCCESS);
  std::string out;
  ASSERT_EQ(p.run(p.args({"--storage-dir", p.storage(), "--write-default-config", "--check-config"}), &out), 0)
      << out;
  std::string conf = p.storage() + "/" SERVER_CONFIG_FILE_NAME;
  EXPECT_EQ(out, "wrote " + conf + "\n");
  EXPECT_EQ(test_read_file(conf), server_config_default_text());
  EXPECT_EQ(p.run(p.args({"--storage-dir", p.storage(), "--write-default-config"}), &out), 1);
  EXPECT_TRUE(contains(out, "already exists; not overwriting")) << out;
  ASSERT_EQ(p.run(p.args({"--storage-dir", p.storage(), "--cs-serial", "7", "--check-config"}), &out), 0) << out;
  const char* expected[] = {"config      " , "bind        127.0.0.1:28091\n", "storage_dir ",
                            "cs_id       0300000007",   "\nkey_id      1\n", "node_id     0\n",
                            "sessions    max 1024, ttl 86400s\n", "control     token required\n",
                            "hosting     ", "connectivity https://127.0.0.1:44300/service/ombrix-server-test\n"};
  size_t at = 0;
  for (const char* line : expected) {
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in order in\n" << out;
    at = found;
  }
  EXPECT_FALSE(contains(out, "public ip")) << out;
  EXPECT_FALSE(file_io_exists((p.storage() + "/" SERVER_STATUS_FILE_NAME).c_str()));  // nothing bound
}

// Serving without a configuration file; both start warnings; a second
// server and a key regeneration beside it are refused with 3; SIGTERM stops.
TEST(ServerProgram, ServesWithoutConfigAndStopsOnSigterm) {
  TestDir dir("srvprog");
  ServerProgram p(dir.path(), nullptr);
  pid_t pid = p.start(p.serve_args());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(p.wait_state("running")) << test_read_file(p.output_path());
  EXPECT_EQ(p.status("last_error"),
            "no master keys provisioned yet: run ombrix-server --provision before clients can open sessions; "
            "no wallets_root configured: ticket redemption is off, so every authenticated session stays "
            "tentative and no client can upload, download or delete");
  EXPECT_EQ(p.status("pid"), std::to_string(pid));
  EXPECT_EQ(p.status("identity_active"), "false");
  EXPECT_EQ(p.status("payment_active"), "false");

  std::string before = test_read_file(p.status_path());
  std::string out;
  EXPECT_EQ(p.run(p.serve_args(), &out), 3);
  EXPECT_TRUE(contains(out, "another ombrix-server is already running on storage_dir '" + p.storage())) << out;
  std::vector<std::string> regen = p.serve_args();
  regen.insert(regen.end(), {"--wallets-root", dir.path(), "--regenerate-keys"});
  EXPECT_EQ(p.run(regen, &out), 3);
  EXPECT_TRUE(contains(out, "stop it first")) << out;
  EXPECT_EQ(test_read_file(p.status_path()).substr(0, 40), before.substr(0, 40));  // the first server's file
  EXPECT_EQ(p.status("pid"), std::to_string(pid));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(test_program_wait(pid, kRunTimeoutMs), 0);
  std::string served = test_read_file(p.output_path());
  size_t down = served.find("ombrix-server: shutting down\n");
  EXPECT_NE(down, std::string::npos) << served;
  EXPECT_NE(served.find("ombrix-server: stopped\n", down), std::string::npos) << served;
  EXPECT_EQ(p.status("state"), "stopped");
  EXPECT_EQ(p.status("active_sessions"), "0");
}

TEST(ServerProgram, PortInUseEndsFailedWithCouldNotBind) {
  TestDir dir("srvprog");
  ServerProgram p(dir.path(), nullptr);
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(SERVER_CONFIG_DEFAULT_PORT);
  inet_pton(AF_INET, p.address(), &a.sin_addr);
  ASSERT_EQ(bind(holder, (sockaddr*)&a, sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  std::string out;
  EXPECT_EQ(p.run(p.serve_args(), &out), 1);
  close(holder);
  EXPECT_TRUE(contains(out, "could not bind " + std::string(p.address()) + ":28091")) << out;
  EXPECT_EQ(p.status("state"), "failed");
  EXPECT_TRUE(contains(p.status("last_error"), "could not bind")) << p.status("last_error");
}

TEST(ServerProgram, LooseTokenStopsTheStart) {
  TestDir dir("srvprog");
  ServerProgram p(dir.path(), nullptr);
  ASSERT_EQ(file_io_make_dir(p.storage().c_str(), true), RESULT_SUCCESS);
  std::string token = p.storage() + "/" SERVER_TOKEN_FILE_NAME;
  ASSERT_TRUE(test_write_file(token, std::string(64, 'a') + "\n"));
  ASSERT_EQ(chmod(token.c_str(), 0644), 0);
  std::string out;
  EXPECT_EQ(p.run(p.serve_args(), &out), 1);
  EXPECT_TRUE(contains(out, "control token is readable by other users")) << out;
  EXPECT_EQ(p.status("state"), "failed");
}

// Provisioning to the 25 simulated nodes through the program.
using ServerProgramNet = hosting_test::HostingNet;

TEST_F(ServerProgramNet, ProvisionReachesEveryNode) {
  CoinRecord server = test_coin(3, kSerial, 0x21);
  add_coin(server, JKX_NODE_MASK_ALL);
  add_coin(test_coin(1, 4242, 0x31), JKX_NODE_MASK_ALL);
  TestDir dir("srvprog");
  ServerProgram p(dir.path(), jkx_.net());
  std::vector<std::string> a = p.serve_args();
  a.insert(a.end(), {"--cs-denomination", "3", "--wallets-root", root_, "--provision"});
  std::string out;
  EXPECT_EQ(p.run(a, &out), 0) << out;
  EXPECT_TRUE(contains(out, "provision success=25 fail=0 bitmap=0x01ffffff ready=1 reused=0\n")) << out;
  EXPECT_TRUE(file_io_exists((p.storage() + "/cs_vault.bin").c_str()));
}

}  // namespace

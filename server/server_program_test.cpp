// ombrix-server as a child process on loopback. The program finds its node
// list in the data folder beside its executable, so every test runs its own
// copy of the program in a temporary folder whose data folder names the
// test's simulated network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/endpoint.h"
#include "core/file_io.h"
#include "core/node_list.h"
#include "core/paths.h"
#include "core/wire_codec.h"
#include "directory/server_test_support.h"
#include "directory/session_cache.h"
#include "hosting/hosting_test_support.h"
#include "hosting/server_config.h"
#include "server/listener_test_support.h"
#include "server/object_command_test_support.h"
#include "server/server_status.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "testnet/testnet.h"

namespace fs = std::filesystem;

namespace {

using listener_test::probe_frame;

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
  // A server the test did not wait for ends here, before its folder goes.
  ~ServerProgram() {
    for (pid_t pid : started_) test_program_end(pid);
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
  pid_t start(const std::vector<std::string>& a) {
    const pid_t pid = test_program_start(a, output_path(), dir_);
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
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
  std::vector<pid_t> started_;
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
  ASSERT_TRUE(p.wait_state("running")) << "no state=running within 20 s:\n" << test_read_file(p.output_path());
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

// A wallets root without usable key coins (as with password-encrypted coin
// files): the SDK starts but cannot redeem, and the status file says so.
TEST(ServerProgram, RedemptionWithoutUsableKeyCoinsIsReportedInactive) {
  TestDir dir("srvprog");
  ServerProgram p(dir.path(), nullptr);
  ASSERT_EQ(file_io_make_dir((dir.path() + "/wallets").c_str(), true), RESULT_SUCCESS);
  std::vector<std::string> a = p.serve_args();
  a.insert(a.end(), {"--wallets-root", dir.path() + "/wallets"});
  pid_t pid = p.start(a);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(p.wait_state("running")) << "no state=running within 20 s:\n" << test_read_file(p.output_path());
  EXPECT_EQ(p.status("identity_active"), "false");
  EXPECT_TRUE(contains(p.status("last_error"), "ticket redemption is inactive: no usable pair of key coins"))
      << p.status("last_error");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(test_program_wait(pid, kRunTimeoutMs), 0);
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


// ---------------------------------------------------------------------------
// Under load: slow and idle clients hold only their own connections.

// Raises this process's soft file limit to `want` (the server child inherits
// it); false when the hard limit is lower.
bool raise_file_limit(rlim_t want) {
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur >= want) return true;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < want) return false;
  files.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

// A connected socket from `source` (any port) to host:port; -1 on failure.
int connect_from(const char* source, const char* host, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, host, &to.sin_addr);
  // A full listen queue would hold connect for minutes: bounded like every wait here.
  const timeval limit{4, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0 ||
      bind(fd, (sockaddr*)&from, sizeof from) != 0 || connect(fd, (sockaddr*)&to, sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `frame` and reads until the server closes or `timeout_ms` runs out.
std::vector<uint8_t> exchange_within(int fd, const std::vector<uint8_t>& frame, int timeout_ms) {
  std::vector<uint8_t> out;
  if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != (ssize_t)frame.size()) return out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd pf{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pf, 1, (int)left.count()) <= 0) return out;
    uint8_t buf[4096];
    const ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k <= 0) return out;
    out.insert(out.end(), buf, buf + k);
  }
}

uint64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

// A client of the program's paid sessions: the product's session cache,
// opening each session through the nodes' key exchange and paying with the
// owner coin's tickets, which the program redeems with the nodes.
class PaidClient {
 public:
  PaidClient(const std::string& root, const CoinRecord& server, const CoinRecord& key_coin, const CoinRecord& owner,
             const char* host, uint16_t port)
      : key_coin_(key_coin), owner_(owner) {
    EXPECT_EQ(server_identity_pack((uint8_t)server.denomination, server.serial_number, identity_), RESULT_SUCCESS);
    ep_ = server_test::server_endpoint((uint8_t)server.denomination, server.serial_number, host, port,
                                       SERVER_CONFIG_DEFAULT_KEY_ID, 0);
    EXPECT_EQ(session_cache_open(root.c_str(), &owner_, false, "lane-1", &cache_), RESULT_SUCCESS);
    if (cache_) session_cache_set_callbacks(cache_, open_with_tickets, nullptr, this);
  }
  ~PaidClient() {
    if (cache_) session_cache_close(cache_);
  }
  // One object command; its status byte (-1 when the exchange failed).
  int32_t object(const char* name, uint8_t command, const std::vector<uint8_t>& body, int timeout_ms) {
    int32_t pending = -1, status = -1;
    uint8_t* reply = nullptr;
    size_t n = 0;
    const CoreResult rc = session_cache_exchange(cache_, &ep_, name, false, 6, command, body.data(), body.size(),
                                                 timeout_ms, &pending, &status, &reply, &n);
    free(reply);
    return rc == RESULT_SUCCESS ? status : -1;
  }

 private:
  static CoreResult open_with_tickets(void* user, const ServerEndpoint* ep, const CoinRecord*, ContentServerSession* s,
                                      int32_t* status) {
    PaidClient* c = static_cast<PaidClient*>(user);
    const JkxShareRequest r =
        server_test::ticket_share_request(&c->key_coin_, c->identity_, SERVER_CONFIG_DEFAULT_KEY_ID, &c->owner_);
    return session_cache_open_via_jkx(&r, ep, s, status);
  }

  CoinRecord key_coin_, owner_;
  uint8_t identity_[16];
  ServerEndpoint ep_{};
  SessionCache* cache_ = nullptr;
};

// Three clients trickling one byte a second and 3,000 idle connections (50
// from each of 60 addresses, under the per-address cap) are held open while
// a probe is answered and a 64 KiB upload in a paid session completes, each
// well inside the 5 s a single idle client used to hold the server for.
TEST_F(ServerProgramNet, SlowAndIdleClientsHoldOnlyTheirOwnConnections) {
  constexpr int kIdle = 3000, kSources = 60, kTricklers = 3, kBoundMs = 4000, kOpenBoundMs = 15000;
  constexpr uint64_t kMemoryBoundKib = 128 * 1024;  // a sanitizer build holds about 40 MiB
  if (!raise_file_limit(kIdle + 512)) GTEST_SKIP() << "file limit below " << kIdle + 512;
  // The server's mailbox coin and its encryption coin; the client's key coin
  // and the owner coin whose tickets pay.
  const CoinRecord server = test_coin(3, kSerial, 0x21), key_coin = test_coin(1, 777, 0x55),
                   owner = test_coin(3, 90001, 0x77);
  add_coin(server, JKX_NODE_MASK_ALL);
  add_coin(test_coin(1, 4242, 0x31), JKX_NODE_MASK_ALL);
  ASSERT_EQ(test_net_register_coins(jkx_.net(), {&key_coin, &owner}), RESULT_SUCCESS);
  TestDir dir("srvload");
  ServerProgram p(dir.path(), jkx_.net());
  std::vector<std::string> a = p.serve_args();
  a.insert(a.end(), {"--cs-denomination", "3", "--wallets-root", root_});
  std::vector<std::string> provision = a;
  provision.push_back("--provision");
  std::string out;
  ASSERT_EQ(p.run(provision, &out), 0) << out;
  pid_t pid = p.start(a);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(p.wait_state("running")) << "no state=running within 20 s:\n" << test_read_file(p.output_path());
  ASSERT_EQ(p.status("identity_active"), "true") << p.status("last_error");
  const uint16_t port = (uint16_t)std::stoul(p.status("port"));

  std::vector<int> tricklers;
  for (int i = 0; i < kTricklers; i++) {
    const int fd = connect_from(p.address(), p.address(), port);
    ASSERT_GE(fd, 0);
    tricklers.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    const std::vector<uint8_t> frame = probe_frame();
    for (size_t at = 0; at < frame.size() && !done.load(); at++) {
      for (int fd : tricklers) send(fd, &frame[at], 1, MSG_NOSIGNAL);
      for (int i = 0; i < 50 && !done.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // An assertion that returns early still stops and joins the trickler.
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() {
      done.store(true);
      if (thread.joinable()) thread.join();
    }
  } join{done, trickle};
  std::vector<int> idle;
  for (int s = 0; s < kSources; s++) {
    char source[TESTNET_ADDRESS_SIZE];
    testnet_unique_address(source);
    for (int i = 0; i < kIdle / kSources; i++) {
      const int fd = connect_from(source, p.address(), port);
      ASSERT_GE(fd, 0) << "idle connection " << idle.size();
      idle.push_back(fd);
    }
  }

  // Every idle connection is still open: accepted, not refused. Checked at
  // once: the server rightly drops a connection that sends no header for
  // five seconds, and the steps below can outlast that on a busy machine.
  size_t closed = 0;
  for (int fd : idle) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 0) > 0) closed++;
  }
  EXPECT_EQ(closed, 0u);

  const int asker = connect_from(p.address(), p.address(), port);
  ASSERT_GE(asker, 0);
  const std::vector<uint8_t> answer = exchange_within(asker, probe_frame(), kBoundMs);
  close(asker);
  ASSERT_EQ(answer.size(), 74u);
  EXPECT_EQ(answer[2], 250);

  // A 64 KiB object uploaded in a paid session: BEGIN, one range, COMMIT.
  {
    PaidClient client(root_, server, key_coin, owner, p.address(), port);
    objcmd_test::ObjectClient bodies(nullptr);
    const objcmd_test::Bytes bytes = objcmd_test::pattern(65536, 9);
    const auto hash = objcmd_test::sha(bytes.data(), bytes.size());
    const ObjectRequest begin = bodies.begin_request(1, 1, bytes.size(), hash, 1, 0, 0, (uint32_t)bytes.size());
    // The first command opens the session: the key exchange and the redemption go to the nodes.
    ASSERT_EQ(client.object("begin", OBJECT_CMD_BEGIN, bodies.encode(OBJECT_CMD_BEGIN, begin), kOpenBoundMs),
              OBJECT_STATUS_SUCCESS);
    EXPECT_EQ(client.object("put", OBJECT_CMD_PUT_RANGE, bodies.put_body(1, 0, bytes.data(), bytes.size()), kBoundMs),
              OBJECT_STATUS_SUCCESS);
    EXPECT_EQ(client.object("commit", OBJECT_CMD_COMMIT, bodies.commit_body(1, bytes), kBoundMs),
              OBJECT_STATUS_SUCCESS);
  }

  const uint64_t rss = resident_kib(pid);
  EXPECT_GT(rss, 0u);
  EXPECT_LT(rss, kMemoryBoundKib);
  done.store(true);
  trickle.join();
  for (int fd : tricklers) close(fd);
  for (int fd : idle) close(fd);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(test_program_wait(pid, kRunTimeoutMs), 0);
}

}  // namespace

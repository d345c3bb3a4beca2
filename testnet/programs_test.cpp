// The simulated world from the command line, run as real child processes:
// --help of each program, the deposit demo run twice on one data folder, and
// the two-terminal use (ombrix-testnet with a state folder in one process,
// the demo in another, the network restarted in between).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "coins/coin_file_test_support.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "testnet/node_state.h"
#include "testnet/testnet.h"

namespace fs = std::filesystem;

namespace {

// Long enough for a sanitizer build on a busy machine; a program still
// running then is killed and the test fails naming it.
constexpr int kProgramLimitMs = 180000;

struct ProgramRun {
  int status = -1;  // exit code, 128 + signal, or a TEST_CHILD_* answer
  std::string out;  // stdout and stderr together
};

// Runs `args` to its end with stdout and stderr captured.
ProgramRun run(const std::vector<std::string>& args) {
  ProgramRun result;
  result.status = test_program_run(args, &result.out, kProgramLimitMs);
  if (result.status < 0 || result.status > 128)
    result.out += "\n[" + args[0] + ": " + test_child_result_text(result.status, kProgramLimitMs) + "]";
  return result;
}

// ombrix-testnet in the background until stop(); start() returns once it
// says it serves (or has ended, or the limit passed). Its output goes to
// `output_path`.
struct Background {
  pid_t pid = -1;
  std::string output_path;
  std::string out;

  explicit Background(std::string path) : output_path(std::move(path)) {}
  bool start(const std::vector<std::string>& args) {
    pid = test_program_start_ready(args, output_path, "stop with Ctrl-C", kProgramLimitMs, &out);
    if (pid < 0) out += "\n[did not say it serves within " + std::to_string(kProgramLimitMs / 1000) + " s]";
    return pid > 0;
  }
  // Sends `sig`, then answers the exit code (128 + the signal when it ended
  // by one).
  int stop(int sig = SIGTERM) {
    if (pid < 0) return -1;
    kill(pid, sig);
    const int status = test_program_wait(pid, kProgramLimitMs);
    out = test_read_file(output_path);
    if (status == TEST_CHILD_HUNG)
      out += "\n[still running " + std::to_string(kProgramLimitMs / 1000) + " s after the signal]";
    if (sig == SIGKILL) remove_test_ca(pid);
    pid = -1;
    return status;
  }
  ~Background() {
    if (pid > 0) {
      test_program_kill(pid);
      remove_test_ca(pid);
    }
  }
  // A killed ombrix-testnet leaves the test CA it made for its TLS services
  // (removed at its orderly exit only).
  static void remove_test_ca(pid_t killed) {
    const std::string prefix = "ombrix-test-ca-" + std::to_string(killed) + "-";
    for (const std::string& name : test_list_dir(test_tmp_root()))
      if (name.rfind(prefix, 0) == 0) test_remove_tree(test_tmp_root() + "/" + name);
  }
};

// Every entry of a folder (the wallet folders hold coin files only).
int files_in(const std::string& folder) { return coin_test::count_files_containing(folder, ""); }

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_make_temp_dir("programs");
    ASSERT_FALSE(dir_.empty());
    // The worlds here claim their serial-number blocks in this test's folder,
    // so a fresh one issues from the first block.
    setenv(TESTNET_SERIAL_CLAIM_DIR_ENV, dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv(TESTNET_SERIAL_CLAIM_DIR_ENV);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(Programs, HelpListsEveryOption) {
  struct Case {
    const char* program;
    std::vector<const char*> options;
  };
  const Case cases[] = {
      {OMBRIX_TESTNET_PROGRAM,
       {"--address", "--base-port", "--state-dir", "--data-dir", "--issue", "--denomination", "--into", "--legacy",
        "--themes-address", "--help"}},
      {OMBRIX_DEPOSIT_DEMO_PROGRAM, {"--data-dir", "--coins", "--help"}},
      {OMBRIX_ECHO_ALL_PROGRAM, {"--data-dir", "--udp", "--tcp", "--timeout", "--help"}},
  };
  for (const Case& c : cases) {
    ProgramRun r = run({c.program, "--help"});
    EXPECT_EQ(r.status, 0) << c.program << "\n" << r.out;
    EXPECT_NE(r.out.find("usage:"), std::string::npos) << c.program;
    for (const char* option : c.options) EXPECT_NE(r.out.find(option), std::string::npos) << c.program << " " << option;
    // An unknown option is refused with the same text.
    ProgramRun bad = run({c.program, "--no-such-option"});
    EXPECT_EQ(bad.status, 2) << c.program;
    EXPECT_NE(bad.out.find("usage:"), std::string::npos) << c.program;
  }
  ProgramRun off_loopback = run({OMBRIX_TESTNET_PROGRAM, "--themes-address", "10.0.0.1"});
  EXPECT_EQ(off_loopback.status, 2);
  EXPECT_NE(off_loopback.out.find("--themes-address takes a loopback address"), std::string::npos) << off_loopback.out;
}

// A stop that comes while the world still sets up (here issuing coins) ends
// it without its ever saying it serves, also when it came in with SIGINT
// ignored, as a shell's background job has it.
TEST_F(Programs, AStopDuringTheSetUpEndsTheWorldBeforeItServes) {
  char address[TESTNET_ADDRESS_SIZE];
  testnet_unique_address(address);
  const std::string issued = dir_ + "/issued", output = dir_ + "/world.txt";
  // sh ignores SIGINT, then becomes the world: the ignoring goes with the exec.
  const pid_t pid =
      test_program_start({"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\"", OMBRIX_TESTNET_PROGRAM, "--address",
                          address, "--state-dir", dir_ + "/net", "--into", issued, "--issue", "200"},
                         output);
  ASSERT_GT(pid, 0);
  // The set-up is under way once the first coin file is there.
  bool issuing = false;
  for (int i = 0; i < kProgramLimitMs && !issuing; i++) {
    issuing = !test_list_dir(issued).empty();
    if (!issuing) usleep(1000);
  }
  if (!issuing) test_program_kill(pid);
  ASSERT_TRUE(issuing) << "no coin issued within " << kProgramLimitMs / 1000 << " s:\n" << test_read_file(output);
  ASSERT_EQ(0, kill(pid, SIGINT));
  const int status = test_program_wait(pid, kProgramLimitMs);
  const std::string out = test_read_file(output);
  EXPECT_EQ(0, status) << test_child_result_text(status, kProgramLimitMs) << "\n" << out;
  EXPECT_EQ(std::string::npos, out.find("stop with Ctrl-C")) << out;
  EXPECT_NE(std::string::npos, out.find("ombrix-testnet: stopped")) << out;
  if (status == TEST_CHILD_HUNG) Background::remove_test_ca(pid);
}

TEST_F(Programs, DemoRunAgainOnItsFolderGoesOnWithNewSerialNumbers) {
  const std::string data = dir_ + "/demo";
  ProgramRun first = run({OMBRIX_DEPOSIT_DEMO_PROGRAM, "--data-dir", data, "--coins", "2"});
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("serial numbers 4000001-4000002"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Balance: 2 TK"), std::string::npos) << first.out;

  ProgramRun second = run({OMBRIX_DEPOSIT_DEMO_PROGRAM, "--data-dir", data, "--coins", "2"});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("serial numbers 4000003-4000004"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("Balance: 4 TK"), std::string::npos) << second.out;
  EXPECT_EQ(files_in(data + "/Wallets/Default/Bank"), 4);
}

// Worlds started at the same moment on one machine, each with a fresh state
// folder, issue serial numbers no other of them issues: the receivers of
// their identities never share a lock.
TEST_F(Programs, WorldsStartedAtOnceIssueSerialNumbersOfTheirOwn) {
  constexpr int kWorlds = 3;
  std::vector<Background> worlds;
  for (int w = 0; w < kWorlds; ++w) worlds.emplace_back(dir_ + "/world" + std::to_string(w) + ".out");
  for (int w = 0; w < kWorlds; ++w) {
    char address[TESTNET_ADDRESS_SIZE];
    testnet_unique_address(address);
    const std::string root = dir_ + "/world" + std::to_string(w);
    worlds[w].pid = test_program_start({OMBRIX_TESTNET_PROGRAM, "--address", address, "--state-dir", root + "/net",
                                        "--into", root + "/issued", "--issue", "3"},
                                       worlds[w].output_path);
    ASSERT_GT(worlds[w].pid, 0);
  }
  std::vector<std::pair<unsigned long, unsigned long>> ranges;
  for (Background& world : worlds) {
    bool serving = false;
    for (int i = 0; i < kProgramLimitMs / 100 && !serving; ++i) {
      world.out = test_read_file(world.output_path);
      serving = world.out.find("stop with Ctrl-C") != std::string::npos;
      if (!serving) usleep(100000);
    }
    ASSERT_TRUE(serving) << "not serving within " << kProgramLimitMs / 1000 << " s:\n" << world.out;
    const size_t at = world.out.find("serial numbers ");
    ASSERT_NE(at, std::string::npos) << world.out;
    const unsigned long first = std::stoul(world.out.substr(at + 15));
    const unsigned long last = std::stoul(world.out.substr(world.out.find('-', at) + 1));
    EXPECT_EQ(last, first + 2) << world.out;
    for (const auto& other : ranges) EXPECT_TRUE(last < other.first || first > other.second) << world.out;
    ranges.emplace_back(first, last);
  }
  for (Background& world : worlds) EXPECT_EQ(world.stop(), 0) << world.out;
}

TEST_F(Programs, DemoRefusesAWalletWhoseNetworkItCannotStart) {
  const std::string data = dir_ + "/foreign";
  fs::create_directories(data + "/Wallets/Default/Bank");
  ProgramRun r = run({OMBRIX_DEPOSIT_DEMO_PROGRAM, "--data-dir", data});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("already holds a wallet"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(data + "/Received"));
  EXPECT_FALSE(fs::exists(data + "/Testnet"));
}

TEST_F(Programs, NetworkInOneProcessClientInAnotherAcrossARestart) {
  const std::string state = dir_ + "/state";
  const std::string data = dir_ + "/client";
  char address[TESTNET_ADDRESS_SIZE];
  testnet_unique_address(address);
  const std::vector<std::string> testnet = {
      OMBRIX_TESTNET_PROGRAM, "--address", address, "--state-dir", state, "--data-dir", data, "--issue", "3"};
  // The network starts and issues `serials`; the demo then deposits them
  // and shows `balance`.
  auto issue_and_deposit = [&](Background* net, const char* serials, const char* balance) {
    ASSERT_TRUE(net->start(testnet)) << net->out;
    EXPECT_NE(net->out.find(serials), std::string::npos) << net->out;
    EXPECT_NE(net->out.find(std::string("Download site: https://") + address + ":44380/"), std::string::npos)
        << net->out;
    EXPECT_NE(net->out.find(std::string("Themes service: https://") + address + ":44390/themes/"), std::string::npos)
        << net->out;
    ProgramRun demo = run({OMBRIX_DEPOSIT_DEMO_PROGRAM, "--data-dir", data});
    ASSERT_EQ(demo.status, 0) << demo.out;
    EXPECT_NE(demo.out.find(balance), std::string::npos) << demo.out;
  };
  {
    Background net(dir_ + "/testnet-1.out");
    ASSERT_NO_FATAL_FAILURE(issue_and_deposit(&net, "serial numbers 4000001-4000003", "Balance: 3 TK"));
    // Killed, not stopped: only the saves made before each answer count.
    net.stop(SIGKILL);
  }
  // With the network stopped: a clear refusal, nothing issued by the demo.
  ProgramRun empty = run({OMBRIX_DEPOSIT_DEMO_PROGRAM, "--data-dir", data});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.out.find("is ombrix-testnet running"), std::string::npos) << empty.out;

  // Restarted from its state folder: new serials follow on, and the wallet's
  // coins are still good (the demo's deposit is keyed with one of them).
  Background net(dir_ + "/testnet-2.out");
  ASSERT_NO_FATAL_FAILURE(issue_and_deposit(&net, "serial numbers 4000004-4000006", "Balance: 6 TK"));
  EXPECT_EQ(files_in(data + "/Wallets/Default/Bank"), 6);
  EXPECT_EQ(net.stop(), 0) << net.out;
}

}  // namespace

// The simulated world from the command line, run as real child processes:
// --help of each program, the deposit demo run twice on one data folder, and
// the two-terminal use (ombrix-testnet with a state folder in one process,
// the demo in another, the network restarted in between).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coins/coin_file_test_support.h"
#include "testnet/testnet.h"

namespace fs = std::filesystem;

namespace {

struct ProgramRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;  // stdout and stderr together
};

// Starts `args` with stdout and stderr on a pipe; the read end in *out_fd.
pid_t spawn(const std::vector<std::string>& args, int* out_fd) {
  std::vector<char*> argv;  // built before fork: the child only calls exec
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fd[1], 1);
    dup2(pipe_fd[1], 2);
    close(pipe_fd[0]);
    close(pipe_fd[1]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipe_fd[1]);
  *out_fd = pipe_fd[0];
  return pid;
}

// Reads the pipe to its end, waits for the child; its exit status or -1.
int finish(pid_t pid, int fd, std::string* out) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out->append(buf, (size_t)n);
  close(fd);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

// Runs `args` to its end with stdout and stderr captured.
ProgramRun run(const std::vector<std::string>& args) {
  ProgramRun result;
  int fd = -1;
  pid_t pid = spawn(args, &fd);
  if (pid > 0) result.status = finish(pid, fd, &result.out);
  return result;
}

// ombrix-testnet in the background until stop(); start() returns once it
// says it serves (or has ended).
struct Background {
  pid_t pid = -1;
  int out_fd = -1;
  std::string out;

  bool start(const std::vector<std::string>& args) {
    pid = spawn(args, &out_fd);
    if (pid < 0) return false;
    char buf[1024];
    while (out.find("stop with Ctrl-C") == std::string::npos) {
      ssize_t n = read(out_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out.append(buf, (size_t)n);
    }
    return true;
  }
  // Sends `sig`, then answers the exit status (-1 when killed).
  int stop(int sig = SIGTERM) {
    if (pid < 0) return -1;
    kill(pid, sig);
    const int status = finish(pid, out_fd, &out);
    pid = -1;
    out_fd = -1;
    return status;
  }
  ~Background() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out_fd >= 0) close(out_fd);
  }
};

// Every entry of a folder (the wallet folders hold coin files only).
int files_in(const std::string& folder) { return coin_test::count_files_containing(folder, ""); }

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test_make_temp_dir("programs");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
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

TEST_F(Programs, DemoRunAgainOnItsFolderGoesOnWithNewSerialNumbers) {
  const std::string data = dir_ + "/demo";
  ProgramRun first = run({OMBRIX_DEPOSIT_DEMO_PROGRAM, "--data-dir", data, "--coins", "2"});
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("serial numbers 100001-100002"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("Balance: 2 TK"), std::string::npos) << first.out;

  ProgramRun second = run({OMBRIX_DEPOSIT_DEMO_PROGRAM, "--data-dir", data, "--coins", "2"});
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("serial numbers 100003-100004"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("Balance: 4 TK"), std::string::npos) << second.out;
  EXPECT_EQ(files_in(data + "/Wallets/Default/Bank"), 4);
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
    Background net;
    ASSERT_NO_FATAL_FAILURE(issue_and_deposit(&net, "serial numbers 100001-100003", "Balance: 3 TK"));
    // Killed, not stopped: only the saves made before each answer count.
    net.stop(SIGKILL);
  }
  // With the network stopped: a clear refusal, nothing issued by the demo.
  ProgramRun empty = run({OMBRIX_DEPOSIT_DEMO_PROGRAM, "--data-dir", data});
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.out.find("is ombrix-testnet running"), std::string::npos) << empty.out;

  // Restarted from its state folder: new serials follow on, and the wallet's
  // coins are still good (the demo's deposit is keyed with one of them).
  Background net;
  ASSERT_NO_FATAL_FAILURE(issue_and_deposit(&net, "serial numbers 100004-100006", "Balance: 6 TK"));
  EXPECT_EQ(files_in(data + "/Wallets/Default/Bank"), 6);
  EXPECT_EQ(net.stop(), 0) << net.out;
}

}  // namespace

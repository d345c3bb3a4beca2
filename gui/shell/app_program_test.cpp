// The Ombrix program as a child process: exit codes and lines of the command
// line, the REST failure path, and in-process runs under ombrix-testnet.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop_api/data_folder_guard.h"
#include "gui/shell/app_test_support.h"
#include "gui/shell/x11_close_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"
#include "testing/testnet_program_test_support.h"

namespace {

// Two minutes, a bound against hanging children rather than an expected duration.
constexpr int kWaitMs = 120000;

// Puts the GUI program's path in front of args and returns the child's exit code. out holds
// standard error as well as standard output, which the notice checks below depend on.
int run(std::vector<std::string> args, std::string* out) {
  args.insert(args.begin(), OMBRIX_GUI_PROGRAM);
  return test_program_run(args, out, kWaitMs);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each row starts a fresh child and pins its exit code and one piece of its output. The text is
// searched for anywhere, so lines around it may change freely.
TEST(OmbrixProgram, CommandLineAnswers) {
  struct Row {
    std::vector<std::string> args;
    int code;
    const char* line;
  };
  const Row rows[] = {
      {{"--version"}, 0, "skerro 10.01.2026\n"},
      {{"--core=sdk"}, 2, "--core=sdk is not allowed on desktop (separate programs)"},
      {{"--core=x"}, 2, "--core must be inproc, fake, or rest"},
      {{"--nonsense"}, 2, "unknown argument [TEXT] (try --help)"},
      {{"--screenshot"}, 2, "unknown argument [TEXT] (try --help)"},
      {{"--automation=a/b"}, 2, "--automation=NAME: 1 to 40 of A-Z a-z 0-9 . _ -"},
      {{"--help"}, 0, "  --core=fake   compiled-in sample data\n"},
      // The help names the program that was run.
      {{"--help"}, 0, "Usage: Ombrix [--version]"},
      {{"--help"}, 0, "  --data-dir    default: the directory containing Ombrix\n"},
      {{"--help"}, 0, "[--self-test] [--theme=ID] [--window=WxH] [--start=PAGE]\n"},
      {{"--help"}, 0, "  --self-test "},
      {{"--help"}, 0, "  --theme=ID "},
      {{"--help"}, 0, "  --window=WxH "},
      {{"--help"}, 0, "  --start=PAGE "},
  };
  for (const Row& row : rows) {
    std::string out;
    EXPECT_EQ(row.code, run(row.args, &out)) << row.args[0] << "\n" << out;
    EXPECT_TRUE(has(out, row.line)) << row.args[0] << "\n" << out;
  }
}

// ombrix-automation's own command line: help on standard output with exit 0,
// a bad command line with the usage and exit 2.
TEST(AutomationProgram, HelpAndBadCommandLines) {
  struct Row {
    std::vector<std::string> args;
    int code;
  };
  // The empty row runs the program with no arguments at all, which counts as a bad command line
  // just like an unknown option or a stray word.
  const Row rows[] = {{{"--help"}, 0}, {{"-h"}, 0}, {{}, 2}, {{"--no-such-option", "a", "ids"}, 2}, {{"road"}, 2}};
  for (const Row& row : rows) {
    std::vector<std::string> args = row.args;
    args.insert(args.begin(), OMBRIX_AUTOMATION_PROGRAM);
    std::string out;
    EXPECT_EQ(row.code, test_program_run(args, &out, kWaitMs)) << out;
    EXPECT_TRUE(has(out, "Usage: ombrix-automation [--timeout-ms N]")) << out;
  }
}

TEST(OmbrixProgram, SelfTestNeedsTheDataFolder) {
  const std::string dir = test_make_temp_dir("ombrixself");
  ASSERT_FALSE(dir.empty());
  std::string out;
  // The temporary folder exists but has no Client_Data yet, so the self-test answers 3; creating
  // that one directory turns the answer into 0.
  EXPECT_EQ(3, run({"--self-test", "--data-dir", dir}, &out)) << out;
  std::filesystem::create_directories(dir + "/Client_Data");
  EXPECT_EQ(0, run({"--self-test", "--data-dir", dir}, &out)) << out;
  test_remove_tree(dir);
}

TEST(OmbrixProgram, RestModeWithoutACoreExitsWithTheNotice) {
  const std::string dir = test_make_temp_dir("ombrixrest");
  ASSERT_FALSE(dir.empty());
  std::filesystem::create_directories(dir + "/Client_Data");
  const std::string notice = "Ombrix could not open this mailbox: the mailbox core did not start or connect";
  struct Row {
    std::vector<std::string> extra;
    bool on_stderr;
  };
  // Only the plain start prints the long notice. A hidden or first-frame run leaves it out, yet
  // still exits with 1 and prints the short exit line.
  const Row rows[] = {{{}, true}, {{"--hidden"}, false}, {{"--first-frame-exit"}, false}};
  for (const Row& row : rows) {
    // The token is a recognisable marker: the checks below look for it in the output and the log
    // to prove that it is not written to either.
    std::vector<std::string> args = {"--core=rest", "--data-dir", dir, "--core-token", "tok-never-shown"};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    std::string out;
    EXPECT_EQ(1, run(args, &out)) << out;
    EXPECT_TRUE(has(out, "Ombrix exiting (could not connect to mailbox core)")) << out;
    EXPECT_EQ(row.on_stderr, has(out, notice)) << out;
    EXPECT_FALSE(has(out, "tok-never-shown")) << out;
  }
  const std::string log = test_read_file(dir + "/Client_Data/skerro.log");
  EXPECT_TRUE(has(log, "Ombrix exiting (could not connect to mailbox core)")) << log;
  EXPECT_FALSE(has(log, "tok-never-shown")) << log;
  test_remove_tree(dir);
}

// In-process runs: the core's node list names the simulated world only.
class OmbrixInprocProgram : public TestnetProgramTest {
 protected:
  OmbrixInprocProgram() : TestnetProgramTest("ombrixinproc") {}
  std::string root() const { return dir_ + "/mailbox"; }
};

TEST_F(OmbrixInprocProgram, NormalRunThenASecondInstanceOnAHeldFolder) {
  start_testnet(OMBRIX_TESTNET_PROGRAM, root() + "/Client_Data", {});
  // A fatal assertion inside start_testnet returns only from that function, so the test has to
  // stop itself here.
  if (HasFatalFailure()) return;
  ASSERT_TRUE(has(test_read_file(root() + "/Client_Data/kaldu_ips.csv"), address_));

  // A hidden window runs frames until told to quit: SIGTERM once it is up.
  const std::string output = dir_ + "/normal-run.txt";
  std::string out;
  // Waits for this text in the output before going on, so the signal meets a program that is
  // already up. The exit code 0 expected below shows that SIGTERM led to an orderly shutdown and
  // did not kill the process.
  const pid_t pid = test_program_start_ready({OMBRIX_GUI_PROGRAM, "--data-dir", root(), "--hidden"}, output,
                                             "skerro logical ", kWaitMs, &out);
  ASSERT_GT(pid, 0) << out;
  ASSERT_EQ(0, kill(pid, SIGTERM));
  ASSERT_EQ(0, test_program_wait(pid, kWaitMs)) << test_read_file(output);
  const std::string log = test_read_file(root() + "/Client_Data/skerro.log");
  EXPECT_TRUE(has(log, "skerro [TEXT] starting (--core=inproc, data dir [TEXT])")) << log;
  EXPECT_TRUE(has(log, "inproc ready (db_open=")) << log;
  // Written by jobs_stop, so it shows that the shutdown got past the job thread.
  EXPECT_TRUE(has(log, "shutdown: worker joined")) << log;
  EXPECT_TRUE(has(test_read_file(root() + "/Client_Data/main.log"), "Ombrix exiting (user request)"));

  // This process holds the folder as a first window would. Without a
  // display the notice goes to the terminal alone.
  auto holder = std::make_unique<DesktopApiContext>();
  // Possible only because the first run has ended and let go of the folder. From here on this
  // process is the owner that the next two starts run into.
  ASSERT_EQ(DATA_FOLDER_GUARD_OK, data_folder_guard_acquire(holder.get(), root().c_str(), 0));
  // Declared after holder and therefore destroyed before it: the guard is released while the
  // context still exists, also when a failed assertion leaves the test early.
  struct Release {
    DesktopApiContext* held;
    ~Release() { data_folder_guard_release(held); }
  } release{holder.get()};
  const char* display = std::getenv("DISPLAY");
  // Copied into a string because unsetenv may invalidate the pointer that getenv returned.
  const std::string shown_on = display ? display : "";
  unsetenv("DISPLAY");
  std::string second;
  EXPECT_EQ(1, run({"--data-dir", root()}, &second)) << second;
  // Restored right after the child has ended, because the second half of the test and later tests
  // in this process need the display.
  if (!shown_on.empty()) setenv("DISPLAY", shown_on.c_str(), 1);
  EXPECT_TRUE(has(second, "Ombrix exiting (mailbox already open)")) << second;
  EXPECT_TRUE(has(second, "This mailbox (mailbox) is already open in another Ombrix window.\n")) << second;

  // With a display the notice shows in a message box as well, and the
  // program ends once the box is closed.
  ASSERT_FALSE(shown_on.empty()) << kGuiTestNeedsDisplay;
  const std::string boxed_output = dir_ + "/boxed-run.txt";
  // Started without waiting, since the program stays up until its message box is closed from here.
  const pid_t boxed = test_program_start({OMBRIX_GUI_PROGRAM, "--data-dir", root()}, boxed_output);
  ASSERT_GT(boxed, 0);
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  // The close fails until the box is on screen, so it is retried every 100 ms, roughly 1200 times
  // at most within kWaitMs. A child that ends by itself is reaped by waitpid and fails the test at
  // once. At the time limit the child is killed and waited for, so none is left behind.
  while (!x11_close_window_of(boxed, &error)) {
    int status = 0;
    if (waitpid(boxed, &status, WNOHANG) == boxed)
      FAIL() << "the refused start ended without a message box\n" << test_read_file(boxed_output);
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kWaitMs)) {
      kill(boxed, SIGKILL);
      test_program_wait(boxed, kWaitMs);
      FAIL() << "no message box of the refused start: " << error << "\n" << test_read_file(boxed_output);
    }
    usleep(100 * 1000);
  }
  // Closing the box does not change the result: the refused start exits with 1, as it did without
  // a display.
  EXPECT_EQ(1, test_program_wait(boxed, kWaitMs)) << test_read_file(boxed_output);
  EXPECT_TRUE(has(test_read_file(boxed_output), "This mailbox (mailbox) is already open in another Ombrix window.\n"));
}

}  // namespace

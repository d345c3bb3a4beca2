// ombrix-host-supervisor as a child process: its command line, its lock on
// the data folder, and leaving when nothing is left to supervise.
#include "supervisor/supervisor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/fs_durable.h"
#include "hosting/child_process.h"
#include "hosting/config_edit.h"
#include "hosting/hosting_run_test_support.h"
#include "hosting/server_config.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

constexpr int kTimeoutMs = 20000;

// Runs the supervisor to its end with `args` after the program name and returns the result. `out`
// may be null when the output does not matter.
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::string output;
  std::vector<std::string> all = {OMBRIX_SUPERVISOR_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  int rc = test_program_run(all, &output, kTimeoutMs);
  if (out) *out = output;
  return rc;
}

TEST(SupervisorCoin, TextMustPrintBackExactly) {
  int32_t dn = 0;
  uint32_t sn = 0;
  EXPECT_TRUE(supervisor_coin_parse("3.5", &dn, &sn));
  EXPECT_EQ(dn, 3);
  EXPECT_EQ(sn, 5u);
  // Each text fails a different way: "6.5" and "2.5" are outside 3..5, "3.0" has a zero serial,
  // "3.5x" has a leftover character. sscanf accepts "3.007", "+3.5" and "3. 5", so only the
  // print-back comparison refuses those.
  for (const char* bad : {"3.007", "6.5", "3.0", "3.5x", "+3.5", "3. 5", "2.5", ""})
    EXPECT_FALSE(supervisor_coin_parse(bad, &dn, &sn)) << bad;
  EXPECT_STREQ(supervisor_result_name(6), "File error");
  EXPECT_STREQ(supervisor_result_name(9), "Result 9");
}

TEST(SupervisorProgram, BadCommandLinesAndCoinsExit2WithoutTouchingTheDebt) {
  TestDir dir("supervisor");
  std::string data = dir.file("Client_Data");
  ASSERT_EQ(fs_mkdir_p(data.c_str(), 0700), RESULT_SUCCESS);
  // These fail on the argument count (argc 1, 2, 4 and 5), on the first option's name, or on the
  // confirmation word.
  std::vector<std::vector<std::string>> lines = {
      {},
      {"--config"},
      {"--config", data, "--abandon-withdrawal"},
      {"--config", data, "--abandon-withdrawal", "3.5"},
      {"--cfg", data},
      {"--config", data, "--abandon-withdrawal", "3.5", "--confirm"},
  };
  // Well-formed command lines whose coin is refused, so they get as far as the parse in abandon.
  for (const char* coin : {"3.007", "6.5", "3.0", "3.5x"})
    lines.push_back({"--config", data, "--abandon-withdrawal", coin, "--confirm-coin-lost"});
  for (const auto& args : lines) {
    std::string out;
    EXPECT_EQ(run(args, &out), SUPERVISOR_EXIT_USAGE) << (args.size() > 3 ? args[3] : "");
    // Five arguments also match the line with the wrong confirmation word, which is refused just
    // as silently.
    if (args.size() == 5) {
      EXPECT_EQ(out, "");  // an invalid coin prints nothing
    }
  }
  // The database appears once supervising starts, as the next test checks; its absence shows that
  // no refused line got that far.
  EXPECT_FALSE(std::filesystem::exists(data + "/hosting.sqlite"));
}

// The parent "new" is missing as well, so this covers creating the whole path. With no hosting
// configured, a tick returns 0 and ends the loop.
TEST(SupervisorProgram, NothingToSuperviseExits0AndMakesTheFolder) {
  TestDir dir("supervisor");
  std::string data = dir.file("new/Client_Data");
  EXPECT_EQ(run({"--config", data}), SUPERVISOR_EXIT_DONE);
  struct stat st;
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  // The folder must be private to its owner, matching the 0700 that supervisor_main passes when
  // creating it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(data + "/hosting.sqlite"));
}

// Exit 10 needs a first supervisor that stays alive, so hosting is switched on in the
// configuration before it starts. Switching it off later ends the loop through an ordinary tick,
// without a signal.
TEST(SupervisorProgram, SecondSupervisorExits10) {
  TestDir dir("supervisor");
  std::string data = dir.file("Client_Data");
  std::string storage = dir.file("storage");
  ASSERT_EQ(fs_mkdir_p(storage.c_str(), 0700), RESULT_SUCCESS);
  // Hosting on (no server components): the first supervisor keeps trying.
  std::string conf = storage + "/" SERVER_CONFIG_FILE_NAME;
  char err[320] = "";
  ASSERT_EQ(fs_mkdir_p((data + "/Server").c_str(), 0700), RESULT_SUCCESS);
  std::string server_conf = data + "/Server/" SERVER_CONFIG_FILE_NAME;
  ASSERT_EQ(server_config_write_default(server_conf.c_str(), err, sizeof err), 0) << err;
  ConfigEdit on[] = {{"storage_dir", storage.c_str()}, {"cs_serial", "77"}, {"hosting_enabled", "true"}};
  ASSERT_EQ(server_config_update(server_conf.c_str(), nullptr, on, 3, nullptr, err, sizeof err), 0) << err;
  pid_t first = test_program_start({OMBRIX_SUPERVISOR_PROGRAM, "--config", data}, dir.file("first.out"));
  ASSERT_GT(first, 0);
  hosting_run_test::StartedProgramEnd end{first};
  int probe = 0;
  // Up to 2000 probes 10 ms apart, about 20 s. Without this wait the second supervisor could take
  // the lock first and keep running instead of exiting with 10.
  for (int i = 0; i < 2000 && (probe = folder_lock_probe(data.c_str())) != 1; i++) usleep(10000);
  ASSERT_EQ(probe, 1) << "the first supervisor did not lock the data folder within 20 s: "
                      << test_read_file(dir.file("first.out"));
  EXPECT_EQ(run({"--config", data}), SUPERVISOR_EXIT_RUNNING);
  // Hosting switched off: the first one leaves with 0.
  ConfigEdit off[] = {{"hosting_enabled", "false"}};
  // The running supervisor has to notice this edit by itself; its ticks are about a second apart,
  // well within the 20 s allowed below.
  ASSERT_EQ(server_config_update(server_conf.c_str(), nullptr, off, 1, nullptr, err, sizeof err), 0) << err;
  const int left = test_program_wait(first, kTimeoutMs);
  EXPECT_EQ(left, SUPERVISOR_EXIT_DONE) << "the first supervisor after hosting was switched off: "
                                        << test_child_result_text(left, kTimeoutMs) << "\n"
                                        << test_read_file(dir.file("first.out"));
}

}  // namespace

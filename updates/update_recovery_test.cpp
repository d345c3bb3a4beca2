/*
 * Runs the recovery code against a temporary install folder whose name holds a single quote, and
 * checks the script text, the recorded commands and the return codes. The launch hook refuses on
 * this platform, so a return of 0 or -1 doesn't show whether a start was attempted; the tests read
 * the recorder's count or last command for that. The fixture resets the recorder and sets the path
 * overrides before each test. The recorder functions are declared only under OMBRIX_FAILPOINTS, so
 * this code needs a build with that macro.
 */
#include "updates/update_recovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/file_io.h"
#include "core/paths.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"

namespace {

// Install folder "<tmp>/o'b" (a quote on every path), data folder
// "Client_Data" in it, both through the path overrides.
class UpdateRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = dir_.file("o'b");
    data_ = install_ + "/Client_Data";
    updates_ = data_ + "/Updates";
    ASSERT_EQ(RESULT_SUCCESS, file_io_make_dir(updates_.c_str(), true));
    ASSERT_EQ(0, paths_install_dir_override(install_.c_str()));
    ASSERT_EQ(0, paths_data_dir_override(data_.c_str()));
    platform_launch_test_reset();
    memset(&params_, 0, sizeof params_);
    // The file name adds a quote to the one in the folder, so this literal has to double quotes in
    // more than one place.
    snprintf(params_.package, sizeof params_.package, "%s/obu-1-0/Ombrix's.exe", updates_.c_str());
    snprintf(params_.target, sizeof params_.target, "%s/Ombrix", install_.c_str());
    snprintf(params_.sha256, sizeof params_.sha256, "%s", std::string(64, 'a').c_str());
    snprintf(params_.log, sizeof params_.log, "%s/installer.log", updates_.c_str());
    snprintf(params_.program, sizeof params_.program, "%s/Ombrix", install_.c_str());
    snprintf(params_.program_args, sizeof params_.program_args, "\"--data-dir\" \"it's\"");
    params_.parent_pid = 4242;
    params_.bundle = 1;
  }
  void TearDown() override {
    paths_data_dir_override(nullptr);
    paths_install_dir_override(nullptr);
  }
  std::string script_path() const { return updates_ + "/" RECOVERY_SCRIPT_FILE; }
  std::string last_command() const {
    // A launched command is shorter than RECOVERY_COMMAND_MAX, so a buffer of that size holds it
    // with its terminator and nothing is cut off.
    std::unique_ptr<char[]> out(new char[RECOVERY_COMMAND_MAX]);
    platform_launch_test_last_command(out.get(), RECOVERY_COMMAND_MAX);
    return out.get();
  }
  // Empty when the builder refuses, as the length is then 0. The size limit is the one the install
  // uses, so both produce the same text from the same parameters.
  std::string build() const {
    std::unique_ptr<char[]> out(new char[RECOVERY_SCRIPT_MAX]);
    const size_t n = update_recovery_script_build(&params_, out.get(), RECOVERY_SCRIPT_MAX);
    return std::string(out.get(), n);
  }
  // Doubles the quotes on its own instead of calling the code under test, and leaves out the
  // enclosing pair, which the expected strings spell out themselves.
  static std::string doubled(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out;
  }

  TestDir dir_{"recovery"};
  std::string install_, data_, updates_;
  RecoveryScriptParams params_;
};

TEST_F(UpdateRecoveryTest, QuotesAreDoubledInHeaderAndBothCommands) {
  const std::string text = build();
  ASSERT_FALSE(text.empty());
  const std::string header_line = "$log='" + doubled(params_.log) + "'; $pkg='" + doubled(params_.package) +
                                  "'; $target='" + doubled(params_.target) + "'; $sha='" + params_.sha256 +
                                  "'; $exe='" + doubled(params_.program) + "'; $exeArgs='" +
                                  doubled(params_.program_args) + "'; $parent=4242\n";
  // Position 0 pins the param block to the very start of the text; finding it further on would not
  // be enough.
  EXPECT_EQ(0u, text.find("param([switch]$Recover,[long]$WaitPid=0)\n$ErrorActionPreference='Stop'\n" + header_line));
  EXPECT_NE(std::string::npos, text.find("$updates='" + doubled(updates_) + "'; $server='" +
                                         doubled(data_ + "/Server") + "'; $dataRoot='" + doubled(install_) +
                                         "'; $bundle=$true\n"));

  // Exit: the script is written with its byte-order mark and handed over.
  EXPECT_EQ(0, update_recovery_script_install(&params_));
  EXPECT_EQ("\xEF\xBB\xBF" + text, test_read_file(script_path()));
  // Checked before the resume below, whose launch replaces the recorded command.
  EXPECT_EQ("& '" + doubled(script_path()) + "' -WaitPid " + std::to_string(app_process_id()), last_command());

  // Start-up with a trace: the recover command names the script, the
  // arguments and the program, each quoted.
  ASSERT_TRUE(test_write_file(updates_ + "/" RECOVERY_MAINTENANCE_FILE, "installing"));
  // Relies on the script the install step has just written; without it resume would return the
  // same -1 but record no new command.
  EXPECT_EQ(-1, update_recovery_resume());
  char program[4096];
  // The recovery command takes the program from the running process, here the test binary, and not
  // from params_.program, so the expected path is read the same way.
  ASSERT_GT(app_exe_path(program, sizeof program), 0);
  const std::string command = last_command();
  EXPECT_NE(std::string::npos, command.find("-File '" + doubled(script_path()) + "' -Recover -WaitPid " +
                                            std::to_string(app_process_id()) + ";"))
      << command;
  EXPECT_NE(std::string::npos, command.find("$a='--data-dir \"" + doubled(install_) + "\"';")) << command;
  EXPECT_NE(std::string::npos, command.find("Start-Process -FilePath '" + doubled(program) + "' -ArgumentList $a}"))
      << command;
}

// A journal stops the install before it writes or launches, because the interrupted install still
// needs its own script. A maintenance marker alone does not stop it: the script appears and one
// launch is counted. Both calls return 0, so the file and the count tell the cases apart.
TEST_F(UpdateRecoveryTest, JournalKeepsTheOldScriptMaintenanceDoesNot) {
  ASSERT_TRUE(test_write_file(updates_ + "/" RECOVERY_JOURNAL_FILE, "{}"));
  EXPECT_EQ(0, update_recovery_script_install(&params_));
  EXPECT_FALSE(test_exists(script_path()));
  EXPECT_EQ(0u, platform_launch_test_update_helper_count());

  ASSERT_EQ(0, unlink((updates_ + "/" RECOVERY_JOURNAL_FILE).c_str()));
  ASSERT_TRUE(test_write_file(updates_ + "/" RECOVERY_MAINTENANCE_FILE, "installing"));
  EXPECT_EQ(0, update_recovery_script_install(&params_));
  EXPECT_TRUE(test_exists(script_path()));
  EXPECT_EQ(1u, platform_launch_test_update_helper_count());
}

// Tries the exact boundary. A buffer of text.size() bytes has no room for the terminator and is
// refused, while one byte more is enough. The 'x' shows that a refusal really empties the output.
TEST_F(UpdateRecoveryTest, TextThatDoesNotFitIsNotWritten) {
  const std::string text = build();
  ASSERT_FALSE(text.empty());
  std::unique_ptr<char[]> out(new char[text.size() + 1]);
  out[0] = 'x';
  EXPECT_EQ(0u, update_recovery_script_build(&params_, out.get(), text.size()));
  EXPECT_EQ('\0', out[0]);
  EXPECT_EQ(text.size(), update_recovery_script_build(&params_, out.get(), text.size() + 1));
}

TEST_F(UpdateRecoveryTest, ValueAboveItsLiteralLimitWritesAndStartsNothing) {
  // 38 quotes double to 76, 78 with the enclosing quotes: one above the
  // SHA-256 literal's limit. The value is refused, never shortened.
  snprintf(params_.sha256, sizeof params_.sha256, "%s", std::string(38, '\'').c_str());
  EXPECT_TRUE(build().empty());
  EXPECT_EQ(0, update_recovery_script_install(&params_));
  EXPECT_FALSE(test_exists(script_path()));
  EXPECT_EQ(0u, platform_launch_test_update_helper_count());
  // 37 quotes double to 74, 76 with the enclosing pair, which is within the limit of 77. The
  // builder checks only the length, not that the value is hexadecimal.
  snprintf(params_.sha256, sizeof params_.sha256, "%s", std::string(37, '\'').c_str());
  EXPECT_FALSE(build().empty());

  // A script path whose literal is above its limit starts nothing.
  EXPECT_EQ(0, update_recovery_launch(std::string(4098, '\'').c_str(), false));
  // The recovery form checks the script path the same way: 4098 * 2 + 2 = 8198, one above the
  // folder limit of 8197.
  EXPECT_EQ(0, update_recovery_launch(std::string(4098, '\'').c_str(), true));
  EXPECT_EQ(0u, platform_launch_test_update_helper_count());
  // 4097 * 2 + 2 = 8196 fits, so the command reaches the hook. The result is still 0, and only the
  // count shows the difference.
  EXPECT_EQ(0, update_recovery_launch(std::string(4097, '\'').c_str(), false));
  EXPECT_EQ(1u, platform_launch_test_update_helper_count());
}

// A script without a trace means there is nothing to resume. A trace without a script gives -1
// with no launch counted, so that result comes from the missing file and not from the refusing
// hook.
TEST_F(UpdateRecoveryTest, ResumeNeedsATraceAndTheScript) {
  ASSERT_TRUE(test_write_file(script_path(), "script"));
  EXPECT_EQ(0, update_recovery_resume());
  EXPECT_EQ(0u, platform_launch_test_update_helper_count());
  ASSERT_EQ(0, unlink(script_path().c_str()));

  for (const char* trace : {RECOVERY_JOURNAL_FILE, RECOVERY_MAINTENANCE_FILE}) {
    const std::string path = updates_ + "/" + trace;
    ASSERT_TRUE(test_write_file(path, "x"));
    EXPECT_EQ(-1, update_recovery_resume()) << trace;
    EXPECT_EQ(0u, platform_launch_test_update_helper_count()) << trace;
    // Removed before the next round so that each trace is tested alone.
    ASSERT_EQ(0, unlink(path.c_str()));
  }
}

// Looks only for pieces of text in the script and does not run it. The exit codes 4, 5 and 6
// belong to the set because the recovery command branches on the script's exit code, so a change
// there has to be matched in update_recovery_launch.
TEST_F(UpdateRecoveryTest, BodyCarriesTheInstallerBehaviour) {
  const std::string text = build();
  // The logging function is the last header line before the body. Searching from here keeps the
  // quoted paths and arguments above it from satisfying an expected string.
  const size_t body = text.find("function L($m)");
  ASSERT_NE(std::string::npos, body);
  const char* const expected[] = {
      "'journal.txt'",
      "'maintenance'",
      "'failed_updates.txt'",
      "'install.lock'",
      "'recovering'",
      "'installing'",
      "'Invalid journal state'",
      "'SHA-256 mismatch: '",
      "'Damaged backup; preserve journal'",
      "'Original and backup unavailable; preserve journal'",
      "'Unexpected new target; preserve journal'",
      "'Another installer owns this installation'",
      "'Stage is outside Updates'",
      "'Oversized component plan'",
      "'Invalid component plan'",
      "'Unselected component'",
      "'Invalid removal'",
      "'Invalid client destination'",
      "'Invalid server destination'",
      "'User theme preserved: destination changed or unowned: '",
      "'Owned theme destination disappeared'",
      "'Invalid component size/hash'",
      "'Incomplete server update receipt'",
      "'Invalid server update receipt'",
      "'Target is not a file'",
      "'Stop the manually managed server before installing this optional component'",
      "'Prepared file failed verification'",
      "'Retired file changed'",
      "'Health check timed out'",
      "'Health check failed'",
      "'Installed and health-checked Ombrix and server components'",
      "'Invalid component selection'",
      "'Unsupported journal schema'",
      "'Too many installed files'",
      "'Invalid journal item count'",
      "'Invalid journal paths or hashes'",
      "'Invalid retirement'",
      "'Server did not stop gracefully'",
      "'Server helper did not stop'",
      "'Server config check timed out'",
      "'Server config check failed'",
      "'Server probe requires a short ASCII temporary directory'",
      "'Isolated server probe exited early: '",
      "'Isolated server probe timed out'",
      "'Probe control timed out'",
      "'Probe did not stop gracefully'",
      "'Invalid journal preserved: '",
      "'Ombrix started; supervisor relaunch failed: '",
      "'Update committed; relaunch failed: '",
      "'Update failed: '",
      "'Recovery required: '",
      "'Could not publish install failure: '",
      "'Invalid private RunOnce key'",
      "'Tests require a private RunOnce key'",
      "'Recovery command exceeds RunOnce limit'",
      "'Update path traverses a reparse point'",
      "'Invalid theme path'",
      "'Invalid theme segment'",
      "'Invalid theme file type'",
      "'failed='",
      "'.failed-'",
      "'Local\\OmbrixUpdate-'",
      "' --update-recovery-failed'",
      "exit 4",
      "exit 5",
      "exit 6",
  };
  for (const char* needle : expected) EXPECT_NE(std::string::npos, text.find(needle, body)) << needle;
}

}  // namespace

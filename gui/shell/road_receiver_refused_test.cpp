// Two windows of one mailbox on one machine, driven as a person drives them
// (gui/shell/road_window_fixture.h): the second data folder is a copy of the
// first, so both hold the same identity. Only one may receive; the other
// says so above its panes, and takes receiving over once the first closes.
#include <cstdlib>
#include <filesystem>

#include "gui/shell/road_window_fixture.h"

namespace {

constexpr char kRefused[] = "\"receiving_refused\":true";

// Whether process `pid` holds a receiver lock in `folder`: the holder writes
// its process id at the start of the lock's file.
bool receiver_lock_held(const std::string& folder, pid_t pid) {
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator(folder, ignored))
    if (e.path().filename().string().rfind("ombrix-identity-", 0) == 0 &&
        std::atol(test_read_file(e.path().string()).c_str()) == static_cast<long>(pid))
      return true;
  return false;
}

TEST_F(RoadWindow, ASecondWindowOfTheSameMailboxSaysItDoesNotReceive) {
  const std::string first_root = dir_ + "/first", second_root = dir_ + "/second";
  const std::string incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, first_root + "/Client_Data", {"--issue", "1", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  Window& setup = open_window("setup", first_root);
  ASSERT_NO_FATAL_FAILURE(first_start(setup, coins[0]));
  send(setup, "quit");
  const int rc = test_program_wait(setup.pid, kReplyWaitMs);
  setup.pid = -1;
  ASSERT_EQ(0, rc) << test_read_file(setup.output);
  std::filesystem::copy(first_root, second_root, std::filesystem::copy_options::recursive);

  // The receiver lock is the test's own folder (its programs inherit it).
  Window& first = open_window("first", first_root);
  ASSERT_TRUE(wait_until(first, "the first window receiving", [&] { return receiver_lock_held(dir_, first.pid); }, kCoreWorkMs));
  EXPECT_FALSE(has(state(first), kRefused)) << state(first);
  Window& second = open_window("second", second_root);
  ASSERT_TRUE(wait_until(second, "the refusal in the second window", [&] { return has(state(second), kRefused); },
                         kCoreWorkMs));
  ok(second, idle_wait(kFrameWorkMs));
  shot(second, "refused");
  shot(first, "receiving");
  EXPECT_FALSE(has(state(first), kRefused)) << state(first);

  // Once the first window is gone, the second takes receiving over and its
  // banner goes.
  send(first, "quit");
  const int first_rc = test_program_wait(first.pid, kReplyWaitMs);
  first.pid = -1;
  ASSERT_EQ(0, first_rc) << test_read_file(first.output);
  ASSERT_TRUE(wait_until(second, "receiving taken over", [&] { return !has(state(second), kRefused); },
                         2 * kMailWaitMs));
  shot(second, "taken-over");
}

}  // namespace

/*
 * Drives the watchdog step by hand with invented times, so waits of minutes are checked without
 * waiting. Small shell scripts stand in for the supervisor and end with a chosen exit code or stay
 * alive, and the tests then read the next launch time and backoff left in `watch_`. Only the
 * processes are real, which is why reaping is polled in real time while the step's clock stands
 * still. The last two tests use the real programs, and the final one also runs the background
 * thread.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>

#include <vector>

#include "core/platform.h"
#include "hosting/hosting_backend.h"
#include "hosting/hosting_run_test_support.h"

namespace {

using hosting_run_test::HostingRun;

class SupervisorWatchTest : public HostingRun {
 protected:
  // Ends a launched program that the test left running. The pid is 0 once a step has reaped it, so
  // no foreign process can be hit.
  void TearDown() override {
    if (watch_.pid > 0) {
      kill(watch_.pid, SIGKILL);
      hosting_run_test::wait_exit(watch_.pid);
    }
    HostingRun::TearDown();
  }
  std::string program() const { return data_ + "/Server/ombrix-host-supervisor"; }
  // A stand-in supervisor: a script ending with `tail`.
  void install_script(const std::string& tail) {
    std::filesystem::create_directories(data_ + "/Server");
    ASSERT_TRUE(test_write_file(program(), "#!/bin/sh\n" + tail + "\n"));
    // Without the execute permission the launch itself would fail and no exit code could be
    // tested.
    chmod(program().c_str(), 0700);
  }
  // Steps at `now` until the launched process has been reaped (bounded).
  void step_until_reaped(int64_t now) {
    // 3000 rounds of 10 ms bound the wait to about 30 s. `now` stays fixed, so the resulting
    // launch time does not depend on which round reaps the child.
    for (int i = 0; i < 3000 && watch_.pid != 0; i++) {
      host_supervisor_watch_step(&watch_, data_.c_str(), 1, now);
      if (watch_.pid != 0) platform_sleep_ms(10);
    }
    ASSERT_EQ(watch_.pid, 0) << "the launched program was not reaped within 30 s";
  }

  // Launches `script` at `start` with `backoff` owed, then steps at `reaped_at`
  // until it has been reaped.
  void launch_and_reap(const std::string& script, int64_t backoff, int64_t start, int64_t reaped_at) {
    install_script(script);
    // Only the backoff is preset; `next_launch_ms` is still 0 in a fresh watch, so the launch at
    // `start` is not held back.
    watch_.backoff_ms = backoff;
    ASSERT_EQ(host_supervisor_watch_step(&watch_, data_.c_str(), 1, start), 1);
    step_until_reaped(reaped_at);
  }

  // The supervisor and server this test's folder runs, found by their
  // executable path and killed by pid.
  void kill_programs_of_this_folder() {
    hosting_run_test::end_programs_in(data_ + "/Server");
    int probe = 1;
    // Waits for the lock to be given up as well, since a killed program may hold it until it is
    // really gone.
    for (int i = 0; i < 3000 && (probe = folder_lock_probe(data_.c_str())) == 1; i++) platform_sleep_ms(10);
    EXPECT_NE(probe, 1) << "the data folder was still locked 30 s after its programs were killed";
  }

  SupervisorWatch watch_{};
};

TEST_F(SupervisorWatchTest, FailedLaunchesWaitTenTwentyFortyEightyOneSixtyThenThreeHundredSeconds) {
  // No program in "Server": every launch fails.
  std::vector<int64_t> waits;
  int64_t now = 0;
  for (int i = 0; i < 8; i++) {
    // Each round fails at exactly the time the previous one allowed, so the difference is the pure
    // wait. After 160000 the doubled value is capped at 300000 and stays there.
    EXPECT_EQ(host_supervisor_watch_step(&watch_, data_.c_str(), 1, now), 0);
    waits.push_back(watch_.next_launch_ms - now);
    int64_t before = watch_.next_launch_ms;
    // One step short of the next launch time tries nothing.
    EXPECT_EQ(host_supervisor_watch_step(&watch_, data_.c_str(), 1, before - 1), 0);
    EXPECT_EQ(watch_.next_launch_ms, before);
    now = before;
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{10000, 20000, 40000, 80000, 160000, 300000, 300000, 300000}));
}

TEST_F(SupervisorWatchTest, ExitCodeTenWaitsTenSecondsWithTheBackoffCleared) {
  // Reaped at 7000 plus the busy wait of 10000 gives 17000; the 40000 owed before is dropped.
  ASSERT_NO_FATAL_FAILURE(launch_and_reap("exit 10", 40000, 5000, 7000));
  EXPECT_EQ(watch_.next_launch_ms, 17000);
  EXPECT_EQ(watch_.backoff_ms, 0);
}

TEST_F(SupervisorWatchTest, ASupervisorThatDiesEarlyKeepsTheAccumulatedBackoff) {
  // A life of 1000 ms is too short to clear anything: the owed 40000 is added to 1000, and 80000
  // is stored for the next failure.
  ASSERT_NO_FATAL_FAILURE(launch_and_reap("exit 1", 40000, 0, 1000));
  EXPECT_EQ(watch_.next_launch_ms, 41000);
  EXPECT_EQ(watch_.backoff_ms, 80000);
}

TEST_F(SupervisorWatchTest, ThreeHundredSecondsOfLifeClearTheBackoff) {
  install_script("exec sleep 60");
  watch_.backoff_ms = 80000;
  ASSERT_EQ(host_supervisor_watch_step(&watch_, data_.c_str(), 1, 1000), 1);
  // Launched at 1000, the child is 299999 ms old here, one short of the limit. At 301000 it
  // reaches 300000 and the backoff goes, though the child keeps running.
  EXPECT_EQ(host_supervisor_watch_step(&watch_, data_.c_str(), 1, 300999), 0);
  EXPECT_EQ(watch_.backoff_ms, 80000);
  EXPECT_EQ(host_supervisor_watch_step(&watch_, data_.c_str(), 1, 301000), 0);
  EXPECT_EQ(watch_.backoff_ms, 0);
  EXPECT_NE(watch_.pid, 0);
}

TEST_F(SupervisorWatchTest, NothingIsLaunchedWhileAnotherProcessHoldsTheFolderLock) {
  std::string marker = dir_.file("ran");
  install_script("echo ran > '" + marker + "'");
  int fd = open(data_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  // The lock is on the folder itself. An flock belongs to the open file description, so the probe
  // can find it held although this same process took it.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(host_supervisor_watch_step(&watch_, data_.c_str(), 1, 0), 0);
  // 20 s later is past any first backoff, so a launch wrongly counted as failed at time 0 would
  // show here.
  EXPECT_EQ(host_supervisor_watch_step(&watch_, data_.c_str(), 1, 20000), 0);
  EXPECT_EQ(watch_.pid, 0);
  EXPECT_EQ(watch_.backoff_ms, 0);
  EXPECT_EQ(watch_.next_launch_ms, 0);
  close(fd);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(SupervisorWatchTest, HostingNotNeededClearsTheBackoffSoTheNextLaunchIsImmediate) {
  watch_.backoff_ms = 160000;
  watch_.next_launch_ms = 500000;
  // With `needed` 0 the step clears both values although 499 s of waiting remained, so the launch
  // one millisecond later goes through.
  EXPECT_EQ(host_supervisor_watch_step(&watch_, data_.c_str(), 0, 1000), 0);
  EXPECT_EQ(watch_.backoff_ms, 0);
  EXPECT_EQ(watch_.next_launch_ms, 0);
  install_script("exec sleep 60");
  EXPECT_EQ(host_supervisor_watch_step(&watch_, data_.c_str(), 1, 1001), 1);
}

TEST_F(SupervisorWatchTest, TheRealSupervisorIsLaunchedAndItsEndIsSeen) {
  // Hosting off and nothing owed: the real program finds nothing to
  // supervise and ends, which counts as a failed run.
  install_programs();
  ASSERT_EQ(host_supervisor_watch_step(&watch_, data_.c_str(), 1, 0), 1);
  step_until_reaped(2000);
  // A first failure seen at 2000: 10000 is added for the next launch and 20000 stored.
  EXPECT_EQ(watch_.next_launch_ms, 12000);
  EXPECT_EQ(watch_.backoff_ms, 20000);
}

TEST_F(SupervisorWatchTest, StoppingTheWatchdogLeavesTheSupervisorRunning) {
  ready_to_host(true);
  ASSERT_EQ(host_supervisor_watch_start(data_.c_str()), 0);
  EXPECT_EQ(host_supervisor_watch_start(data_.c_str()), -1);
  int probe = 0;
  for (int i = 0; i < 3000 && (probe = folder_lock_probe(data_.c_str())) != 1; i++) platform_sleep_ms(10);
  // Stopped before the assertion, which leaves the test on failure and would otherwise leave the
  // thread running.
  host_supervisor_watch_stop();
  ASSERT_EQ(probe, 1) << "the supervisor did not lock the data folder within 30 s";
  EXPECT_EQ(folder_lock_probe(data_.c_str()), 1);
  // The thread kept its own watch, so `watch_.pid` is 0 and TearDown would not end these programs.
  kill_programs_of_this_folder();
}

}  // namespace

#include "hosting/child_process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "hosting/hosting_run_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

using hosting_run_test::ChildEnd;
using hosting_run_test::wait_exit;
using hosting_run_test::write_script;

namespace {

constexpr int kChildWaitMs = 30000;

// Holds an exclusive flock on the folder args[0] until killed.
TEST_CHILD(HoldFolderLock) {
  const int fd = open(args.at(0).c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0 || flock(fd, LOCK_EX) != 0) return 1;
  test_child_ready();
  for (;;) pause();
}

// The script's redirection makes the file before its line is written, so
// wait for the whole line (or give up after 30 s and show what is there).
std::string wait_for_line(const std::string& path) {
  std::string text;
  for (int i = 0; i < 3000; i++) {
    text = test_read_file(path);
    if (!text.empty() && text.back() == '\n') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

// A script spawned behind its start gate in a fresh folder; `marker` tells
// whether the script ran. A child the test did not reap is killed and
// reaped before the folder goes.
struct GatedScript {
  TestDir dir{"child"};
  std::string marker = dir.file("ran");
  std::string program;
  ChildProcess child = {};
  ChildEnd end;
  void spawn(const char* config, bool with_arguments) {
    program = write_script(dir.file("prog"), marker, with_arguments);
    ASSERT_EQ(process_spawn_gated(program.c_str(), config, &child), 0);
    end.pid = child.pid;
  }
  // Waits for the child as the test's own (so the guard leaves it alone).
  int wait() {
    end.pid = 0;
    return wait_exit(child.pid, kChildWaitMs);
  }
};

TEST(ChildProcess, ClosedGateEndsTheChildWith127WithoutRunningTheProgram) {
  GatedScript g;
  ASSERT_NO_FATAL_FAILURE(g.spawn("CONF", false));
  ChildProcess& child = g.child;
  EXPECT_GT(child.gate_fd, 0);
  EXPECT_NE(child.start_time, 0u);
  EXPECT_EQ(std::string(child.exe_path), g.program);
  // The parent drops the gate as a crash would; the child sees end of file.
  close(child.gate_fd);
  child.gate_fd = 0;
  EXPECT_EQ(g.wait(), CHILD_GATE_EXIT_CODE);
  EXPECT_FALSE(test_read_file(g.marker).size());
}

TEST(ChildProcess, AbortReapsTheWaitingChild) {
  GatedScript g;
  ASSERT_NO_FATAL_FAILURE(g.spawn("CONF", false));
  ChildProcess& child = g.child;
  pid_t pid = child.pid;
  g.end.pid = 0;  // reaped by the abort
  process_spawn_abort(&child);
  EXPECT_EQ(child.gate_fd, 0);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(process_spawn_release(&child), -1);   // no gate left
  EXPECT_FALSE(access(g.marker.c_str(), F_OK) == 0);
}

TEST(ChildProcess, ReleasedChildRunsWithConfigArgumentsAndIsRecognised) {
  GatedScript g;
  ASSERT_NO_FATAL_FAILURE(g.spawn("/some/conf", true));
  ChildProcess& child = g.child;
  ASSERT_EQ(process_spawn_release(&child), 0);
  EXPECT_EQ(wait_for_line(g.marker), "--config /some/conf\n") << "the released script did not write its line in 30 s";
  // The script execs sleep: the exe link now names sleep, not the script,
  // so the record no longer matches and nothing is signalled.
  EXPECT_FALSE(process_alive(&child));
  EXPECT_EQ(process_terminate(&child), -1);
  int code = 0;
  EXPECT_EQ(process_reap(child.pid, &code), 1);
  kill(child.pid, SIGKILL);
  EXPECT_EQ(g.wait(), 128 + SIGKILL);
}

TEST(ChildProcess, RecycledPidIsNeitherAliveNorSignalled) {
  // A process of another program under a recorded pid: same pid, other
  // start time (or other executable) than the record.
  TestDir dir("child");
  const pid_t other = test_program_start({"/bin/sleep", "30"}, dir.file("sleep.out"));
  ASSERT_GT(other, 0);
  uint64_t start = 0;
  for (int i = 0; i < 6000 && (start = process_start_time(other, nullptr)) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_NE(start, 0u) << "no start time for the sleeping child within 30 s";
  ChildProcess wrong_time = {};
  wrong_time.pid = other;
  wrong_time.start_time = start + 1;
  snprintf(wrong_time.exe_path, sizeof wrong_time.exe_path, "/bin/sleep");
  ChildProcess wrong_exe = wrong_time;
  wrong_exe.start_time = start;
  snprintf(wrong_exe.exe_path, sizeof wrong_exe.exe_path, "/work/ombrix-server");
  for (const ChildProcess* record : {&wrong_time, &wrong_exe}) {
    EXPECT_FALSE(process_alive(record));
    EXPECT_EQ(process_terminate(record), -1);
  }
  int code = 0;
  EXPECT_EQ(process_reap(other, &code), 1);  // still running: nothing was sent
  EXPECT_EQ(test_program_kill(other), 128 + SIGKILL);
}

TEST(ChildProcess, ReapOfAKilledChildGivesMinusOne) {
  // process_reap itself waits for the child, so it is a bare fork the
  // process-test support does not track: its child only pauses, and the
  // test process has no other thread whose locks a fork could copy.
  ASSERT_EQ(test_thread_count(), 1);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    pause();
    _exit(0);
  }
  kill(pid, SIGKILL);
  int code = 0, rc = 1;
  for (int i = 0; i < 6000 && (rc = process_reap(pid, &code)) == 1; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (rc == 1) {
    waitpid(pid, nullptr, 0);  // after SIGKILL: it ends
    FAIL() << "the killed child was not reaped within 30 s";
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(code, -1);
}

TEST(ChildProcess, FolderLockProbe) {
  TestDir dir("child");
  EXPECT_EQ(folder_lock_probe(dir.path().c_str()), 0);
  EXPECT_EQ(folder_lock_probe(dir.file("missing").c_str()), -1);
  // Held by another process (a child holding flock on the folder).
  int ready = -1;
  const pid_t holder = test_child_start_signalling("HoldFolderLock", {dir.path()}, dir.file("holder.out"), &ready);
  ASSERT_GT(holder, 0);
  ASSERT_TRUE(test_child_wait_ready(holder, ready, kChildWaitMs))
      << "the child did not lock the folder within 30 s: " << test_read_file(dir.file("holder.out"));
  EXPECT_EQ(folder_lock_probe(dir.path().c_str()), 1);
  EXPECT_EQ(test_program_kill(holder), 128 + SIGKILL);
  EXPECT_EQ(folder_lock_probe(dir.path().c_str()), 0);
}

}  // namespace

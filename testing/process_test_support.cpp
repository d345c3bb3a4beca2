/*
 * Starts child processes for tests, waits for them within a time limit and kills those left
 * behind. A test child is this same program run again with a marker and a body's name:
 * ChildDispatch finds the marker during GoogleTest's set-up, runs the registered body and exits
 * before any test. spawn() enters each started process in a shared table, the wait and kill
 * functions take it out, and ChildReaper ends what is still there after a test, a suite or the
 * program. Output goes through a file that the parent reads.
 */
#include "testing/process_test_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "testing/fs_test_support.h"

namespace {

// The child's command line: this program, a filter every test matches (so
// GoogleTest sets up its environments, where the body runs), the marker and
// the body's name, then the arguments.
constexpr const char* kChildMarker = "--ombrix-test-child";
// The descriptor a signalling child finds its ready pipe on.
constexpr int kReadyFd = 3;

// A static inside the function is built on first use, so bodies can be registered during static
// initialisation, whatever order the source files are initialised in.
std::map<std::string, TestChildBody>& child_bodies() {
  static std::map<std::string, TestChildBody> bodies;
  return bodies;
}

// Children started here and not yet waited for, with whether a test was
// running when each started.
std::mutex g_children_mu;
std::map<pid_t, bool> g_children;
// Guarded by the same mutex as the table. A child started in a suite's set-up is recorded as
// false, so it survives the single tests and ends with the suite.
bool g_in_test = false;

void child_started(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_children_mu);
  g_children[pid] = g_in_test;
}

void child_reaped(pid_t pid) {
  std::lock_guard<std::mutex> lock(g_children_mu);
  g_children.erase(pid);
}

int wait_status_result(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return TEST_CHILD_NOT_STARTED;
}

// The pid must be a child not yet waited for; after that the system may give its number to another
// process.
int kill_and_reap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  pid_t r;
  do r = waitpid(pid, &status, 0);
  while (r < 0 && errno == EINTR);
  child_reaped(pid);
  return r == pid ? wait_status_result(status) : TEST_CHILD_NOT_STARTED;
}

// Kills the children a test (or a suite, for those started outside a test)
// left running.
void end_children(bool of_tests, const char* who) {
  // The entries are moved out under the lock and waited for after it is released, so other threads
  // are not held up by a slow exit.
  std::map<pid_t, bool> left;
  {
    std::lock_guard<std::mutex> lock(g_children_mu);
    for (auto it = g_children.begin(); it != g_children.end();) {
      // After a test only the children started during one are taken; otherwise all are.
      if (!of_tests || it->second) {
        left.insert(*it);
        it = g_children.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [pid, in_test] : left) {
    (void)in_test;
    // Already ended is fine: it is reaped here. Not our child any more (the
    // code under test reaped it): its number may be another's by now.
    const pid_t r = waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) continue;
    fprintf(stderr, "[ children ] %s left child %d running: killed\n", who, static_cast<int>(pid));
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

class ChildReaper : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    std::lock_guard<std::mutex> lock(g_children_mu);
    g_in_test = true;
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    {
      // This scope ends before end_children, which locks the same mutex.
      std::lock_guard<std::mutex> lock(g_children_mu);
      g_in_test = false;
    }
    end_children(true, (std::string(info.test_suite_name()) + "." + info.name()).c_str());
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& suite) override { end_children(false, suite.name()); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { end_children(false, "the test program"); }
};

std::vector<std::string> own_command_line() {
  std::vector<std::string> args;
  FILE* f = fopen("/proc/self/cmdline", "rb");
  if (f == nullptr) return args;
  std::string current;
  int c;
  while ((c = fgetc(f)) != EOF) {
    // Each argument in this file ends with a zero byte, so an empty argument is kept as an empty
    // string.
    if (c == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(c));
    }
  }
  fclose(f);
  return args;
}

// In a child started by test_child_start: runs its body before any test
// and ends the process with the body's answer.
class ChildDispatch : public ::testing::Environment {
  void SetUp() override {
    // SetUp gets no arguments, so the command line is read back from the system.
    const std::vector<std::string> line = own_command_line();
    size_t at = 0;
    while (at < line.size() && line[at] != kChildMarker) ++at;
    // The name has to follow the marker. With the marker at index 2, the name is at 3 and the
    // body's arguments start at 4.
    if (at + 1 >= line.size()) return;  // not a child: run the tests
    const std::string name = line[at + 1];
    const std::vector<std::string> args(line.begin() + static_cast<long>(at) + 2, line.end());
    const auto it = child_bodies().find(name);
    // Means that no such body is registered. spawn() uses 126 for a failed set-up step and 127 for
    // a failed exec, which keeps the three apart.
    int code = 125;
    if (it == child_bodies().end())
      fprintf(stderr, "no test child named %s in this program\n", name.c_str());
    else
      code = it->second(args);
    // _exit skips the flushing of stdio, so it is done by hand. It also skips exit handlers and
    // static destructors, and no test gets to run in the child.
    fflush(nullptr);
    _exit(code);
  }
};

// Runs during static initialisation, before the tests start. GoogleTest takes ownership of both
// objects.
[[maybe_unused]] const bool g_installed = [] {
  ::testing::AddGlobalTestEnvironment(new ChildDispatch);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ChildReaper);
  return true;
}();

// fork then exec at once: between them only calls that are safe in a child
// of a threaded process.
pid_t spawn(const std::vector<std::string>& args, const std::string& output_path, const std::string& cwd,
            int ready_write_fd) {
  if (args.empty()) return -1;
  std::vector<char*> argv;  // built before fork: the child only calls exec
  // execv wants non-const pointers but does not write through them. They point into `args`, which
  // stays alive until the exec.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // Opened before the fork, so a relative path is taken from the test's own folder and not from
  // `cwd`. Appending keeps what the file already holds.
  const int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  const pid_t parent = getpid();
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Kills the child when its parent dies, so an aborted test leaves none behind. The kernel ties
    // this to the thread that forked: a child started from a helper thread dies when that thread
    // ends. The check below covers a parent that died before this call.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);  // the test process is already gone
    dup2(out, 1);
    dup2(out, 2);
    if (ready_write_fd >= 0 && dup2(ready_write_fd, kReadyFd) != kReadyFd) _exit(126);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    // There is no PATH search, and a relative program path is resolved after the chdir, so from
    // `cwd`.
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out);
  if (pid > 0) child_started(pid);
  return pid;
}

std::vector<std::string> child_command(const char* name, const std::vector<std::string>& args) {
  std::vector<std::string> line = {test_self_program(), "--gtest_filter=*", kChildMarker, name};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

// mkstemp creates the file and so reserves the name; spawn() opens it again by path, and the
// caller has to unlink it.
std::string temp_output_path() {
  char path[] = "/tmp/ombrix-child-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  close(fd);
  return path;
}

const char* g_stop_at = nullptr;  // the child's own
int g_stop_hits = 1;

}  // namespace

std::string test_child_result_text(int result, int timeout_ms) {
  // The two special results are tested before the ranges, so they are never read as a signal or an
  // exit code.
  if (result == TEST_CHILD_HUNG) return "still running after " + std::to_string(timeout_ms / 1000.0) + " s (killed)";
  if (result == TEST_CHILD_NOT_STARTED) return "not started or not waited for";
  if (result > 128) return "killed by signal " + std::to_string(result - 128);
  return "exit code " + std::to_string(result);
}

bool test_child_register(const char* name, TestChildBody body) {
  // Registering a name again replaces its body. The constant answer lets a registration initialise
  // a static variable.
  child_bodies()[name] = body;
  return true;
}

pid_t test_child_start(const char* name, const std::vector<std::string>& args, const std::string& output_path) {
  return spawn(child_command(name, args), output_path, std::string(), -1);
}

int test_child_run(const char* name, const std::vector<std::string>& args, int timeout_ms, std::string* output) {
  const std::string path = temp_output_path();
  if (path.empty()) return TEST_CHILD_NOT_STARTED;
  // A failed start needs no branch of its own: the wait answers TEST_CHILD_NOT_STARTED for a pid
  // of -1, and the file is still removed below.
  const int code = test_program_wait(test_child_start(name, args, path), timeout_ms);
  if (output) *output = test_read_file(path);
  unlink(path.c_str());
  return code;
}

pid_t test_child_start_signalling(const char* name, const std::vector<std::string>& args,
                                  const std::string& output_path, int* ready_fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = spawn(child_command(name, args), output_path, std::string(), fds[1]);
  // The parent must give up its write end, or the read end would never report the end of the pipe
  // when the child dies before signalling.
  close(fds[1]);
  if (pid <= 0) {
    close(fds[0]);
    return -1;
  }
  *ready_fd = fds[0];
  return pid;
}

void test_child_ready() {
  const char go = 1;
  if (write(kReadyFd, &go, 1) != 1) _exit(126);
  close(kReadyFd);
}

// Takes over ready_fd and closes it whatever the answer, so it can be called once for each start.
bool test_child_wait_ready(pid_t pid, int ready_fd, int timeout_ms) {
  (void)pid;
  pollfd p{ready_fd, POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool ready = false;
  for (;;) {
    // Worked out again on each turn, so an interrupted poll does not lengthen the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    char go = 0;
    // A closed pipe also wakes poll, so only a byte actually read counts as ready.
    ready = n == 1 && read(ready_fd, &go, 1) == 1;  // EOF: the child ended first
    break;
  }
  close(ready_fd);
  return ready;
}

void test_child_stop_at(TestFailpointSetter set, const char* point, int hits) {
  // The lambda captures nothing, so the point and the count reach it through globals. Only the
  // pointer is kept: the name must stay valid, as a string literal does. With hits 3 the count
  // goes 2, 1, 0 and the process ends at the third pass; 1 or less ends it at the first.
  g_stop_at = point;
  g_stop_hits = hits;
  set([](const char* p) {
    if (g_stop_at != nullptr && strcmp(p, g_stop_at) == 0 && --g_stop_hits <= 0) {
      fflush(nullptr);
      _exit(TEST_CHILD_STOPPED);
    }
  });
}

int test_thread_count() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  // The folder has one entry for each thread, the calling one included.
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

std::string test_self_program() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  // readlink adds no terminator and cuts a long path silently, so a result that fills the buffer
  // is refused.
  if (n <= 0 || (size_t)n >= sizeof path) return "";
  return std::string(path, (size_t)n);
}

pid_t test_program_start(const std::vector<std::string>& args, const std::string& output_path, const std::string& cwd) {
  return spawn(args, output_path, cwd, -1);
}

int test_program_wait(pid_t pid, int timeout_ms) {
  if (pid <= 0) return TEST_CHILD_NOT_STARTED;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The child is asked before the clock, so one that has already ended gives its real result
    // even with a time-out of 0.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    // There is no such child to wait for, for example because other code has already reaped it;
    // the record goes too, so that nobody signals the number later.
    if (r < 0 && errno != EINTR) {
      child_reaped(pid);
      return TEST_CHILD_NOT_STARTED;
    }
    if (std::chrono::steady_clock::now() >= until) {
      kill_and_reap(pid);
      return TEST_CHILD_HUNG;
    }
    usleep(10000);
  }
  child_reaped(pid);
  return wait_status_result(status);
}

int test_program_kill(pid_t pid) {
  if (pid <= 0) return TEST_CHILD_NOT_STARTED;
  // A child that had already ended keeps its own exit code, since the signal no longer changes it.
  return kill_and_reap(pid);
}

void test_program_end(pid_t pid) {
  bool started;
  {
    std::lock_guard<std::mutex> lock(g_children_mu);
    // Acts only on a pid still in the table, so a call after a completed wait does not signal a
    // number that may be in use again. The lock is released before kill_and_reap, which takes it
    // too.
    started = g_children.count(pid) != 0;
  }
  if (started) kill_and_reap(pid);
}

int test_program_run(const std::vector<std::string>& args, std::string* output, int timeout_ms,
                     const std::string& cwd) {
  const std::string path = temp_output_path();
  if (path.empty()) return TEST_CHILD_NOT_STARTED;
  const int code = test_program_wait(test_program_start(args, path, cwd), timeout_ms);
  if (output) *output = test_read_file(path);
  unlink(path.c_str());
  return code;
}

pid_t test_program_start_ready(const std::vector<std::string>& args, const std::string& output_path,
                               const std::string& ready, int timeout_ms, std::string* output) {
  // spawn() appends, so the ready text of an earlier run would otherwise match at once.
  unlink(output_path.c_str());
  const pid_t pid = test_program_start(args, output_path);
  if (pid <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The text is searched before the process is asked, so the returned pid may belong to a
    // program that has just ended; the caller still has to wait for it or end it. On failure
    // `output` holds the last text read.
    const std::string text = test_read_file(output_path);
    if (output) *output = text;
    if (text.find(ready) != std::string::npos) return pid;
    int status = 0;
    // Ended without the ready text in the last read: it is reaped here, so the caller gets -1 and
    // has nothing to wait for.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      child_reaped(pid);
      return -1;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    usleep(100000);
  }
  kill_and_reap(pid);
  return -1;
}

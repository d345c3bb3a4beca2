#include "testing/process_test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int test_run_in_child(const std::function<void()>& body, int timeout_ms) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  if (timeout_ms > 0) {
    for (int waited = 0;; waited += 10) {
      const pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) return -1;
      if (waited >= timeout_ms) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return TEST_CHILD_HUNG;
      }
      usleep(10 * 1000);
    }
  } else if (waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {
const char* g_stop_at = nullptr;  // the child's copy only
}  // namespace

int test_run_stopped_at(TestFailpointSetter set, const char* point, const std::function<void()>& body,
                        int timeout_ms) {
  return test_run_in_child(
      [&] {
    g_stop_at = point;
    set([](const char* p) {
      if (strcmp(p, g_stop_at) == 0) _exit(7);
    });
    body();
      },
      timeout_ms);
}

std::string test_self_program() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n <= 0 || (size_t)n >= sizeof path) return "";
  return std::string(path, (size_t)n);
}

pid_t test_program_start(const std::vector<std::string>& args, const std::string& output_path, const std::string& cwd) {
  if (args.empty()) return -1;
  std::vector<char*> argv;  // built before fork: the child only calls exec
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(out, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out);
  return pid;
}

int test_program_wait(pid_t pid, int timeout_ms) {
  if (pid <= 0) return -1;
  int status = 0;
  for (int waited = 0;; waited += 10) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return -1;
    if (waited >= timeout_ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {

std::string read_output(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  fclose(f);
  return text;
}

}  // namespace

int test_program_run(const std::vector<std::string>& args, std::string* output, int timeout_ms,
                     const std::string& cwd) {
  char path[] = "/tmp/ombrix-program-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return -1;
  close(fd);
  int code = test_program_wait(test_program_start(args, path, cwd), timeout_ms);
  if (output) *output = read_output(path);
  unlink(path);
  return code;
}

pid_t test_program_start_ready(const std::vector<std::string>& args, const std::string& output_path,
                               const std::string& ready, int timeout_ms, std::string* output) {
  unlink(output_path.c_str());
  pid_t pid = test_program_start(args, output_path);
  if (pid <= 0) return -1;
  for (int waited = 0;; waited += 100) {
    const std::string text = read_output(output_path);
    if (output) *output = text;
    if (text.find(ready) != std::string::npos) return pid;
    if (waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    if (waited >= timeout_ms) break;
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

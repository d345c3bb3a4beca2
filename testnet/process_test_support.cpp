/*
 * Runs a test body in a forked child and reduces its end to one int, optionally cutting it short
 * at a named failpoint.
 */
#include "testnet/process_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int test_run_in_child(const std::function<void()>& body) {
  // Output still buffered here would be copied into the child and could appear twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

namespace {
const char* g_stop_at = nullptr;  // the child's copy only
}  // namespace

int test_run_stopped_at(TestFailpointSetter set, const char* point, const std::function<void()>& body) {
  return test_run_in_child([&] {
    g_stop_at = point;
    set([](const char* p) {
      // 7 means the point was reached; a body that returns gives 0.
      if (strcmp(p, g_stop_at) == 0) _exit(7);
    });
    body();
  });
}

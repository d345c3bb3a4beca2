// Named crash points for the crash tests: a module keeps one Failpoint, arms
// it with a point's name and a hit count, and passes its points by name; the
// armed pass ends the process at once with the module's exit code.
#pragma once

#ifdef OMBRIX_FAILPOINTS

#include <mutex>

struct Failpoint {
  explicit Failpoint(int code) : exit_code(code) {}
  std::mutex mutex;
  char name[64] = {};
  int left = 0;
  const int exit_code;
};

// Arms `fp` at the `hit`-th pass of `name` (below 1 counts as 1); null disarms.
void failpoint_arm(Failpoint* fp, const char* name, int hit);
// One pass of the point `name`: _exit(fp->exit_code) when it is the armed one.
void failpoint_pass(Failpoint* fp, const char* name);

#endif

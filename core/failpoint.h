// Named crash points for the crash tests: a module keeps one Failpoint, arms
// it with a point's name and a hit count, and passes its points by name; the
// armed pass ends the process at once with the module's exit code.
//
// Or a module keeps one FailpointHook, which its tests set to a function
// called at each named point (to end the process there, or to stop and look).
#pragma once

#ifdef OMBRIX_FAILPOINTS

#include <atomic>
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

typedef void (*FailpointHookFn)(const char* point);

// Without failpoints the hook holds nothing and a pass does nothing.
struct FailpointHook {
#ifdef OMBRIX_FAILPOINTS
  std::atomic<FailpointHookFn> fn{nullptr};
#endif
};

#ifdef OMBRIX_FAILPOINTS
// Null clears the hook.
inline void failpoint_hook_set(FailpointHook* hook, FailpointHookFn fn) { hook->fn.store(fn); }
#endif

inline void failpoint_hook_pass(FailpointHook* hook, const char* point) {
#ifdef OMBRIX_FAILPOINTS
  if (FailpointHookFn fn = hook->fn.load()) fn(point);
#else
  (void)hook;
  (void)point;
#endif
}

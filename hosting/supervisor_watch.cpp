// The supervisor watchdog of the desktop program (see hosting_backend.h).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/platform.h"
#include "hosting/child_process.h"
#include "hosting/hosting_backend.h"
#include "hosting/server_launch.h"

namespace {

// 100 slices of 100 ms make about 10 s between rounds, while a stop request is noticed after at
// most about one slice of waiting.
enum : int { WATCH_FOLDER_SIZE = 4096, WATCH_WAIT_SLICES = 100, WATCH_WAIT_SLICE_MS = 100 };
enum : int { SUPERVISOR_BUSY_EXIT = 10 };  // another supervisor holds the data folder
// The largest wait that is still doubled, giving 299998 ms. Anything longer goes straight to the
// maximum, so 160000 is followed by 300000 and not 320000.
constexpr int64_t kBackoffDoubleLimitMs = 149999;

// State of the one watchdog a process can have. `folder` is written before the thread starts and
// only read by it afterwards. `started` is used by start and stop alone, outside the mutex, so
// those two calls must not overlap.
struct WatchGlobals {
  char folder[WATCH_FOLDER_SIZE];
  bool started = false;
  bool stop = false;
  std::mutex mutex;  // guards `stop`
  PlatformThread thread;
};
WatchGlobals g_watch;

bool stop_requested() {
  std::lock_guard<std::mutex> lock(g_watch.mutex);
  return g_watch.stop;
}

// `backoff_ms` holds the wait for the next failure, not the current one, and 0 means no failure is
// on record. The first failure waits 10 s and stores 20 s; the second waits 20 s and stores 40 s.
void apply_backoff(SupervisorWatch* w, int64_t now) {
  if (w->backoff_ms == 0) {
    w->next_launch_ms = now + SUPERVISOR_WATCH_FIRST_BACKOFF_MS;
    w->backoff_ms = 2 * SUPERVISOR_WATCH_FIRST_BACKOFF_MS;
    return;
  }
  w->next_launch_ms = now + w->backoff_ms;
  w->backoff_ms = w->backoff_ms <= kBackoffDoubleLimitMs ? w->backoff_ms * 2 : SUPERVISOR_WATCH_MAX_BACKOFF_MS;
}

void* watch_thread(void*) {
  HostingBackendReply* reply = static_cast<HostingBackendReply*>(calloc(1, sizeof(HostingBackendReply)));
  if (!reply) return nullptr;
  SupervisorWatch watch;
  memset(&watch, 0, sizeof watch);
  HostingBackendRequest request;
  memset(&request, 0, sizeof request);
  request.kind = HOSTING_KIND_STATUS;
  while (!stop_requested()) {
    memset(reply, 0, sizeof *reply);
    // A failed request skips the step, so the watch state stays as it was until the next round.
    if (hosting_backend_request(g_watch.folder, &request, reply) == 0) {
      const HostingStatusView& v = reply->view;
      // Hosting that is switched off still needs a supervisor while a withdrawal is pending or a
      // registration is live.
      int needed = v.enabled || v.reply_withdraw_pending || v.reply_registration_live;
      host_supervisor_watch_step(&watch, g_watch.folder, needed, platform_monotonic_ms());
    }
    for (int i = 0; i < WATCH_WAIT_SLICES && !stop_requested(); i++) platform_sleep_ms(WATCH_WAIT_SLICE_MS);
  }
  host_supervisor_watch_release(&watch);
  free(reply);
  return nullptr;
}

}  // namespace

// One round: look after the launched child first, then decide whether to launch another. Gives 1
// only when a launch succeeded in this call. Times come from the caller, so they must all be from
// one clock.
int host_supervisor_watch_step(SupervisorWatch* watch, const char* data_folder, int needed, int64_t now_ms) {
  if (!watch || !data_folder) return 0;
  if (watch->pid != 0) {
    int code = 0;
    int reaped = process_reap(watch->pid, &code);
    if (reaped == 1) {
      // A child that has lived long enough clears the backoff while it still runs, so its later
      // end starts again at the shortest wait.
      if (now_ms - watch->launched_ms >= SUPERVISOR_WATCH_HEALTHY_MS) watch->backoff_ms = 0;
      return 0;
    }
    watch->pid = 0;
    // Losing the folder to another supervisor is no failure: it gets a fixed wait and leaves no
    // backoff behind.
    if (reaped == 0 && code == SUPERVISOR_BUSY_EXIT) {
      watch->next_launch_ms = now_ms + SUPERVISOR_WATCH_BUSY_WAIT_MS;
      watch->backoff_ms = 0;
      return 0;
    }
    // Control falls through on purpose: if a supervisor is still needed, the time check below
    // stops a relaunch in this same step.
    apply_backoff(watch, now_ms);
  }
  if (!needed) {
    watch->next_launch_ms = 0;
    watch->backoff_ms = 0;
    return 0;
  }
  // Negative is a failed probe, reported once until a probe succeeds again; 1 means the lock is
  // held. Neither touches the backoff.
  int probe = folder_lock_probe(data_folder);
  if (probe < 0) {
    if (!watch->probe_failure_reported) {
      fputs("Ombrix hosting: profile lock probe failed; supervisor launch deferred\n", stderr);
      watch->probe_failure_reported = 1;
    }
    return 0;
  }
  watch->probe_failure_reported = 0;
  if (probe == 1) return 0;  // a supervisor already runs for the folder
  if (now_ms < watch->next_launch_ms) return 0;

  char program[WATCH_FOLDER_SIZE];
  ChildProcess child;
  memset(&child, 0, sizeof child);
  if (server_components_path(HOSTING_SUPERVISOR_PROGRAM, program, sizeof program) != 0 ||
      process_spawn_gated(program, data_folder, &child) != 0) {
    apply_backoff(watch, now_ms);
    return 0;
  }
  // The child waits at its gate until released. If the release fails it is aborted and its pid
  // forgotten, which counts as a failed launch.
  watch->pid = child.pid;
  if (process_spawn_release(&child) != 0) {
    process_spawn_abort(&child);
    watch->pid = 0;
    apply_backoff(watch, now_ms);
    return 0;
  }
  watch->launched_ms = now_ms;
  return 1;
}

// Forgets the child without ending or reaping it, so the supervisor outlives the watchdog.
void host_supervisor_watch_release(SupervisorWatch* watch) {
  if (watch) watch->pid = 0;
}

int host_supervisor_watch_start(const char* data_folder) {
  if (g_watch.started || !data_folder || !data_folder[0] || strlen(data_folder) >= WATCH_FOLDER_SIZE) return -1;
  snprintf(g_watch.folder, sizeof g_watch.folder, "%s", data_folder);
  {
    std::lock_guard<std::mutex> lock(g_watch.mutex);
    // An earlier stop leaves this true; without the reset a restarted thread would end at once.
    g_watch.stop = false;
  }
  if (platform_thread_create(&g_watch.thread, watch_thread, nullptr) != RESULT_SUCCESS) return -1;
  g_watch.started = true;
  return 0;
}

void host_supervisor_watch_stop() {
  if (!g_watch.started) return;
  {
    std::lock_guard<std::mutex> lock(g_watch.mutex);
    g_watch.stop = true;
  }
  // Joined outside the lock, since the thread takes the same mutex to read `stop` and would
  // otherwise block forever.
  platform_thread_join(&g_watch.thread);
  g_watch.started = false;
}

/*
 * A wait is a loop of sleeps whose length is reread from a shared atomic, so a change also reaches
 * waits already running.
 */
#include "desktop_api/worker_wait.h"

#include <atomic>

#include "core/platform.h"

static std::atomic<uint32_t> g_ms_per_second{1000};

bool desktop_worker_wait(uint32_t seconds, bool (*stop)(void* user), void* user) {
  for (uint32_t i = 0; i < seconds; ++i) {
    if (stop && stop(user)) return false;
    platform_sleep_ms(g_ms_per_second.load());
  }
  // Catches a stop during the last sleep; for 0 seconds this is the only check.
  return !(stop && stop(user));
}

#ifdef OMBRIX_FAILPOINTS
static std::atomic<void (*)(const char*, uint32_t)> g_wait_hook{nullptr};

void desktop_worker_test_set_ms_per_second(uint32_t ms) { g_ms_per_second.store(ms == 0 ? 1000 : ms); }
void desktop_worker_test_set_wait_hook(void (*hook)(const char* worker, uint32_t seconds)) { g_wait_hook.store(hook); }
void desktop_worker_test_report_wait(const char* worker, uint32_t seconds) {
  // A single load serves test and call, so clearing the hook meanwhile cannot cause a null call.
  if (auto hook = g_wait_hook.load()) hook(worker, seconds);
}
#endif

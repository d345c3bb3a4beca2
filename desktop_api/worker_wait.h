// Waits of the facade's background workers (discovery retries, download-retry
// passes, the boot health delay): one-second steps that end early when the
// worker is told to stop. Test builds can shorten the second so the
// schedules run under an injected clock.
#pragma once

#include <cstdint>

// Sleeps `seconds` schedule seconds in one-second steps, asking `stop(user)`
// before each step; true when the whole wait passed, false when stopped.
bool desktop_worker_wait(uint32_t seconds, bool (*stop)(void* user), void* user);

#ifdef OMBRIX_FAILPOINTS
// Test builds: one schedule second lasts this many ms (0 restores 1000), and
// every wait is reported to the hook (null removes it) before it starts.
void desktop_worker_test_set_ms_per_second(uint32_t ms);
void desktop_worker_test_set_wait_hook(void (*hook)(const char* worker, uint32_t seconds));
void desktop_worker_test_report_wait(const char* worker, uint32_t seconds);
#endif

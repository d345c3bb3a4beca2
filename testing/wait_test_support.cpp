/*
 * Polls a condition against a steady-clock deadline, and stretches time limits by the machine's
 * load per core.
 */
#include "testing/wait_test_support.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

bool test_wait_until(const std::function<bool()>& done, int timeout_ms, int poll_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Checked before the deadline, so even a limit of 0 tests the condition once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
}

int test_load_scaled_ms(int floor_ms) {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  // Load 12 on 4 cores gives 3 times the floor; an unreadable load gives 1.
  const double scale = cores > 0 && load > 0 ? std::clamp(load / static_cast<double>(cores), 1.0, 6.0) : 1.0;
  return static_cast<int>(floor_ms * scale);
}

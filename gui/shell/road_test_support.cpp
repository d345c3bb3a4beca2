/*
 * Scales wait limits by the machine's load, read afresh on each call, so a deadline stores just
 * its floor and start.
 */
#include "gui/shell/road_test_support.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr double kLoadScaleMost = 6.0;

double load_scale() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (cores <= 0 || load <= 0) return 1.0;
  // On 8 cores a load of 20 gives 2.5, so a 1000 ms floor becomes 2500 ms.
  return std::clamp(load / static_cast<double>(cores), 1.0, kLoadScaleMost);
}

}  // namespace

int road_wait_ms(int floor_ms) { return static_cast<int>(floor_ms * load_scale()); }

int road_wait_most_ms(int floor_ms) { return static_cast<int>(floor_ms * kLoadScaleMost); }

RoadDeadline::RoadDeadline(int floor_ms) : floor_ms_(floor_ms), start_(std::chrono::steady_clock::now()) {}

long long RoadDeadline::waited_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
}

// The answer is not latched: if the load rises, a passed deadline can read as not passed again.
bool RoadDeadline::passed() const { return waited_ms() > limit_ms(); }

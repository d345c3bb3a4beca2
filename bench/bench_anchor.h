// Same-run yardsticks: a benchmark measures its anchor (memcpy of the same
// bytes, zlib on the same input, ...) once and prints its own speed as a
// ratio to it, so one run shows the whole table even on a busy machine.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bench_anchor {

// Seconds on the steady clock, for timing a whole step (waits included).
inline double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User and system time of every thread of the process.
inline double process_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

inline double thread_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Seconds of one call of `op` on `clock` (a call answering seconds): the
// best of 7 batches, each of as many calls as fill `batch_seconds`.
template <typename Clock, typename Op>
double best_batch_seconds(Clock clock, double batch_seconds, Op op) {
  double best = 1e30;
  for (int batch = 0; batch < 7; ++batch) {
    int n = 0;
    const double start = clock();
    double elapsed = 0;
    do {
      op();
      ++n;
      elapsed = clock() - start;
    } while (elapsed < batch_seconds);
    best = std::min(best, elapsed / n);
  }
  return best;
}

// CPU seconds of one call of `op`: the best of several short batches, cached
// under `key` for the rest of the run (the anchor of a row is measured once).
template <typename Op>
double seconds_per_op(const std::string& key, Op op) {
  static std::map<std::string, double> cache;
  auto hit = cache.find(key);
  if (hit != cache.end()) return hit->second;
  op();  // warm: pages touched, code loaded
  const double best = best_batch_seconds(thread_seconds, 0.01, op);
  cache[key] = best;
  return best;
}

// memcpy of n bytes into a buffer that already exists, as BM_Memcpy does.
inline double memcpy_seconds(size_t n) {
  static std::vector<uint8_t> src, dst;
  if (src.size() < n) {
    src.assign(n, 0x5A);
    dst.assign(n, 0);
  }
  return seconds_per_op("memcpy:" + std::to_string(n), [n] {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  });
}

// Sets counter `name` to (anchor time of the same work) / (own time): above 1
// means faster than the anchor.
inline void set_ratio(benchmark::State& state, const char* name, double anchor_seconds_per_op) {
  state.counters[name] =
      benchmark::Counter((double)state.iterations() * anchor_seconds_per_op, benchmark::Counter::kIsRate);
}

}  // namespace bench_anchor

// Striping and parity throughput over an 8 MiB object, with a plain memcpy
// of the same bytes in the same run as the yardstick. Every benchmark reports
// bytes of the source object per second (google-benchmark's bytes_per_second),
// so split, join and memcpy compare directly; parity and rebuild count the
// bytes of the d stripes they read. Each prints x_memcpy: its speed over that
// of a memcpy of the same byte count, measured in the same run. Split and
// join name the path they ran in their label (path=avx512, avx2 or tables);
// the AVX2 path is timed on its own too, on processors that have a faster one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "transfer/stripe.h"

namespace {

constexpr size_t kObjectBytes = 8u * 1024 * 1024;

const std::vector<uint8_t>& object_bytes() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> v(kObjectBytes);
    std::mt19937_64 rng(7);
    for (size_t i = 0; i + 8 <= v.size(); i += 8) {
      const uint64_t x = rng();
      memcpy(&v[i], &x, 8);
    }
    return v;
  }();
  return data;
}

// The stripes of the object for d, kept for the whole run.
struct StripeSet {
  int d = 0;
  uint8_t* s[STRIPE_MAX_DATA] = {};
  size_t n[STRIPE_MAX_DATA] = {};
  explicit StripeSet(int count) : d(count) {
    const auto& src = object_bytes();
    stripe_split(src.data(), src.size(), d, s, n);
  }
  ~StripeSet() {
    for (int i = 0; i < d; i++) stripe_buffer_free(s[i]);
  }
};

// Builds one buffer with `build` a round and frees it. A failed build skips
// the benchmark with `failure` and ends the rounds: false.
template <typename Build>
bool time_build(benchmark::State& state, const char* failure, Build build) {
  for (auto _ : state) {
    uint8_t* out = nullptr;
    size_t len = 0;
    if (build(&out, &len) != RESULT_SUCCESS) {
      state.SkipWithError(failure);
      return false;
    }
    benchmark::DoNotOptimize(out);
    stripe_buffer_free(out);
  }
  return true;
}

// Bytes per second over `bytes` a round, and the speed over a memcpy of as many.
void report_bytes(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
  bench_anchor::set_ratio(state, "x_memcpy", bench_anchor::memcpy_seconds(bytes));
}

void BM_Memcpy(benchmark::State& state) {
  const auto& src = object_bytes();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)src.size());
}
BENCHMARK(BM_Memcpy);

// glibc serves a block past its mmap threshold with fresh pages and raises
// the threshold (and the trim threshold, to twice it) when such a block is
// freed. Run alone, the split's d frees of one stripe each leave the
// threshold at one stripe, so each round's free trims the heap and the next
// round faults all its pages in again: the round would time the kernel, not
// the split. One object-sized block freed first sets the thresholds as
// BM_Memcpy's buffer does in a full run.
void settle_malloc_thresholds() {
  void* block = malloc(kObjectBytes);
  benchmark::DoNotOptimize(block);
  free(block);
}

// The path a benchmark runs on: its second argument, at most the processor's
// best (a path it lacks runs as the best, and says so in its label).
void take_path(benchmark::State& state) {
  const StripePath wanted = state.range(1) < 0 ? stripe_path_best() : (StripePath)state.range(1);
  stripe_path_limit(wanted);
  state.SetLabel(std::string("path=") + stripe_path_name(stripe_path_current()));
}

// d, and each path: -1 for the processor's best, then the AVX2 path, which
// processors with the 64-byte path also have.
void stripe_args(benchmark::internal::Benchmark* b) {
  for (int d : {1, 2, 4, 8, 12, 24}) b->Args({d, -1});
  for (int d : {8, 24}) b->Args({d, STRIPE_PATH_AVX2});
}

void BM_StripeSplit(benchmark::State& state) {
  const int d = (int)state.range(0);
  take_path(state);
  const auto& src = object_bytes();
  settle_malloc_thresholds();
  uint8_t* s[STRIPE_MAX_DATA];
  size_t n[STRIPE_MAX_DATA];
  for (auto _ : state) {
    if (stripe_split(src.data(), src.size(), d, s, n) != RESULT_SUCCESS) {
      state.SkipWithError("split failed");
      return;
    }
    benchmark::DoNotOptimize(s[0]);
    for (int i = 0; i < d; i++) stripe_buffer_free(s[i]);
  }
  report_bytes(state, src.size());
}
BENCHMARK(BM_StripeSplit)->Apply(stripe_args);

void BM_StripeJoin(benchmark::State& state) {
  const int d = (int)state.range(0);
  take_path(state);
  StripeSet set(d);
  auto join = [&](uint8_t** out, size_t* len) { return stripe_join(set.s, set.n, d, kObjectBytes, out, len); };
  if (!time_build(state, "join failed", join)) return;
  report_bytes(state, kObjectBytes);
}
BENCHMARK(BM_StripeJoin)->Apply(stripe_args);

void BM_StripeParity(benchmark::State& state) {
  const int d = (int)state.range(0);
  StripeSet set(d);
  auto parity = [&](uint8_t** out, size_t* len) { return stripe_parity_build(set.s, set.n, d, out, len); };
  if (!time_build(state, "parity failed", parity)) return;
  report_bytes(state, set.n[0] * (size_t)d);
}
BENCHMARK(BM_StripeParity)->Arg(2)->Arg(8)->Arg(24);

void BM_StripeRebuild(benchmark::State& state) {
  const int d = (int)state.range(0);
  StripeSet set(d);
  uint8_t* parity = nullptr;
  size_t parity_len = 0;
  stripe_parity_build(set.s, set.n, d, &parity, &parity_len);
  auto rebuild = [&](uint8_t** out, size_t* len) {
    return stripe_rebuild_missing(set.s, set.n, d, parity, parity_len, d / 2, out, len);
  };
  time_build(state, "rebuild failed", rebuild);
  stripe_buffer_free(parity);
  report_bytes(state, parity_len * (size_t)d);
}
BENCHMARK(BM_StripeRebuild)->Arg(2)->Arg(8)->Arg(24);

}  // namespace

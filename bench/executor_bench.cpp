// One command round of the executor against the 25 simulated nodes on
// loopback: 25 node threads each frame, send, wait for and verify one Echo,
// with the early finish off so a round lasts until the last node answered.
//
// BM_ExecutorEchoRound/<kind>/<bytes>: kind 1 = TCP, 0 = UDP; <bytes> is each
// node's body (Echo sends it back, so it crosses the wire twice). Counters:
// p50_ms, p90_ms, p99_ms and max_ms of the rounds measured, and the body
// bytes moved per second (both ways, all nodes).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_net.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/transport.h"
#include "testnet/testnet.h"

namespace {

struct BodyShape {
  size_t bytes;
};

CoreResult fill_body(int, uint8_t** body, size_t* length, void* user) {
  const BodyShape* shape = static_cast<const BodyShape*>(user);
  *length = shape->bytes;
  if (shape->bytes == 0) return RESULT_SUCCESS;
  *body = static_cast<uint8_t*>(malloc(shape->bytes));
  if (!*body) return RESULT_MEMORY_ERROR;
  memset(*body, 0x5A, shape->bytes);
  return RESULT_SUCCESS;
}

// The network and the transport, set up once for the whole program.
struct Setup {
  Testnet* net = nullptr;
  TransportOps ops{};
  bool ok = false;

  Setup() {
    bench_quiet_log();
    if (bench_data_dir("executor_bench").empty()) return;
    transport_echo_times_set_autosave(false);
    ok = bench_net_start(true, &net, &ops);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_ExecutorEchoRound(benchmark::State& state) {
  Setup& s = setup();
  if (!s.ok) {
    state.SkipWithError("simulated node network did not start");
    return;
  }
  ExecutorOptions options;
  executor_options_init(&options);
  options.transport = &s.ops;
  options.transport_kind = static_cast<uint32_t>(state.range(0));
  options.early_finish_count = 0;
  options.timeout_ms = 5000;
  BodyShape shape{static_cast<size_t>(state.range(1))};
  std::vector<double> rounds_ms;
  ExecutorResults results;
  for (auto _ : state) {
    const int64_t start = platform_monotonic_ms();
    executor_run(0, 0, fill_body, &shape, &options, &results);
    rounds_ms.push_back(static_cast<double>(platform_monotonic_ms() - start));
    const int answered = results.answered_count;
    executor_results_release(&results);
    if (answered != EXECUTOR_NODE_COUNT) {
      state.SkipWithError("not every node answered");
      break;
    }
  }
  std::sort(rounds_ms.begin(), rounds_ms.end());
  state.counters["p50_ms"] = bench_percentile(rounds_ms, 0.50);
  state.counters["p90_ms"] = bench_percentile(rounds_ms, 0.90);
  state.counters["p99_ms"] = bench_percentile(rounds_ms, 0.99);
  state.counters["max_ms"] = rounds_ms.empty() ? 0 : rounds_ms.back();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * EXECUTOR_NODE_COUNT *
                          static_cast<int64_t>(shape.bytes));
}

BENCHMARK(BM_ExecutorEchoRound)
    ->ArgNames({"tcp", "bytes"})
    ->ArgsProduct({{TRANSPORT_KIND_TCP}, {0, 1024, 8192, 32768, 65000}})
    ->ArgsProduct({{TRANSPORT_KIND_UDP}, {0, 1024, 3000}})
    ->MinTime(2.0)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

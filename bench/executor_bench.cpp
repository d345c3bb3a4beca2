// One command round of the executor against the 25 simulated nodes on
// loopback: 25 node jobs each frame, send, wait for and verify one Echo,
// with the early finish off so a round lasts until the last node answered.
//
// BM_ExecutorEchoRound/<kind>/<bytes>: kind 1 = TCP, 0 = UDP; <bytes> is each
// node's body (Echo sends it back, so it crosses the wire twice). Counters:
// p50_ms, p90_ms, p99_ms and max_ms of the rounds measured, the body bytes
// moved per second (both ways, all nodes), and against the single-node TCP
// round trip measured in the same run (tcp_rt_us, tcp_anchor.h):
//   x_tcp_rt  p50 round / one TCP round trip;
//   x_goal    p50 of round / (2 x TCP round trip + the slowest node's own
//             time in that round, its server_us): at most 1 meets the goal.
// cpu_ms is the CPU time of the whole process (caller, node threads and the
// simulated nodes) per round: on a loaded machine a round cannot end before
// that much CPU was had, whatever the wake-up path.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_net.h"
#include "bench/tcp_anchor.h"
#include "core/executor.h"
#include "core/log.h"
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
};

double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

bool set_up(Setup& s) { return bench_net_setup("executor_bench", true, nullptr, &s.net, &s.ops); }

void BM_ExecutorEchoRound(benchmark::State& state) {
  Setup* s = bench_ready(state, bench_env_once(set_up), "simulated node network did not start");
  if (!s) return;
  ExecutorOptions options;
  executor_options_init(&options);
  options.transport = &s->ops;
  options.transport_kind = static_cast<uint32_t>(state.range(0));
  options.early_finish_count = 0;
  options.timeout_ms = 5000;
  BodyShape shape{static_cast<size_t>(state.range(1))};
  const double tcp_rt = tcp_anchor::tcp_round_trip_seconds();
  std::vector<double> rounds_ms, goal_ratios;
  ExecutorResults results;
  const double cpu_start = process_cpu_seconds();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    executor_run(0, 0, fill_body, &shape, &options, &results);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rounds_ms.push_back(seconds * 1e3);
    uint32_t slowest_us = 0;
    for (const NodeResult& r : results.nodes)
      if (r.answered) slowest_us = std::max(slowest_us, r.response.server_us);
    goal_ratios.push_back(seconds / (2 * tcp_rt + slowest_us * 1e-6));
    const int answered = results.answered_count;
    executor_results_release(&results);
    if (answered != EXECUTOR_NODE_COUNT) {
      state.SkipWithError("not every node answered");
      break;
    }
  }
  state.counters["cpu_ms"] =
      rounds_ms.empty() ? 0 : (process_cpu_seconds() - cpu_start) * 1e3 / static_cast<double>(rounds_ms.size());
  std::sort(rounds_ms.begin(), rounds_ms.end());
  state.counters["p50_ms"] = bench_percentile(rounds_ms, 0.50);
  state.counters["p90_ms"] = bench_percentile(rounds_ms, 0.90);
  state.counters["p99_ms"] = bench_percentile(rounds_ms, 0.99);
  state.counters["max_ms"] = rounds_ms.empty() ? 0 : rounds_ms.back();
  std::sort(goal_ratios.begin(), goal_ratios.end());
  state.counters["tcp_rt_us"] = tcp_rt * 1e6;
  state.counters["x_tcp_rt"] = tcp_rt > 0 ? bench_percentile(rounds_ms, 0.50) * 1e-3 / tcp_rt : 0;
  state.counters["x_goal"] = tcp_rt > 0 ? bench_percentile(goal_ratios, 0.50) : 0;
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

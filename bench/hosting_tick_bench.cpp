// One idle hosting tick (hosting off, nothing running, nothing owed: the
// supervisor's every-second work once it has nothing to do) against its
// yardstick, a bare BEGIN IMMEDIATE and COMMIT on the same hosting.sqlite,
// measured in the same run. Counter: x_begin_commit (tick time over the
// bare transaction's; the goal is a small constant factor).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "bench/bench_anchor.h"
#include "bench/bench_net.h"
#include "core/paths.h"
#include "core/sql.h"
#include "hosting/hosting_state.h"
#include "hosting/hosting_tick.h"

namespace {

// Wall seconds of one bare write transaction on the file: best of batches.
double begin_commit_seconds(sqlite3* db) {
  return bench_anchor::best_batch_seconds(bench_anchor::wall_seconds, 0.02, [db] {
    sql_exec(db, "BEGIN IMMEDIATE");
    sql_exec(db, "COMMIT");
  });
}

void BM_HostingIdleTick(benchmark::State& state) {
  const std::string dir = bench_fresh_dir("hosting_tick");
  if (dir.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  paths_unfreeze();
  paths_data_dir_override(dir.c_str());
  const BenchEnvVar config("XDG_CONFIG_HOME", dir + "/xdg");
  if (hosting_tick(dir.c_str(), 1, nullptr, nullptr) != 0) state.SkipWithError("the first tick found work");
  sqlite3* db = nullptr;
  hosting_db_open(dir.c_str(), 0, &db);
  const double anchor = begin_commit_seconds(db);
  const double start = bench_anchor::wall_seconds();
  for (auto _ : state) benchmark::DoNotOptimize(hosting_tick(dir.c_str(), 0, nullptr, nullptr));
  const double per_tick = (bench_anchor::wall_seconds() - start) / (double)std::max<int64_t>(1, state.iterations());
  state.counters["x_begin_commit"] = per_tick / anchor;
  sqlite3_close(db);
  paths_data_dir_override(nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_HostingIdleTick)->UseRealTime()->Unit(benchmark::kMillisecond);

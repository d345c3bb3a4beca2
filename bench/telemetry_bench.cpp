// Cost of call telemetry on the executor's node threads (one CSV row and the
// statistics per node call) and of compressing a full telemetry CSV.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_net.h"
#include "core/log.h"
#include "core/telemetry.h"

namespace {

// Falls back to /tmp when no fresh directory can be made, so the callers never build a path from
// an empty string.
std::string bench_dir() {
  const std::string dir = bench_fresh_dir("telemetry_bench");
  return dir.empty() ? "/tmp" : dir;
}

// Every benchmark thread runs this function, but only thread 0 opens and closes the telemetry. The
// library holds all threads at the start and end of the timed loop, so no call is recorded before
// the open or after the close.
void BM_TelemetryRecordCall(benchmark::State& state) {
  static std::string dir;
  if (state.thread_index() == 0) {
    dir = bench_dir();
    log_set_level(LOG_ERROR);  // archive notices stay out of the output
    telemetry_open(dir.c_str());
  }
  TelemetryCall call{};
  call.cmd_group = 1;
  call.cmd_code = 10;
  // With 25 threads each one records under its own id, 0 to 24, and so its own port, 18000 to
  // 18024.
  call.kaldu_id = (uint8_t)(state.thread_index() % 25);
  std::snprintf(call.kaldu_endpoint, sizeof call.kaldu_endpoint, "127.0.0.1:%d", 18000 + call.kaldu_id);
  call.timeout_ms = 2000;
  call.success = 1;
  uint32_t rtt = 1;
  for (auto _ : state) {
    // Runs 1 to 2999, then wraps to 0, so the recorded times vary.
    call.rtt_ms = rtt++ % 3000;
    telemetry_record_call(&call);
  }
  if (state.thread_index() == 0) telemetry_close();
}
BENCHMARK(BM_TelemetryRecordCall)->Threads(1)->Threads(25);

void BM_GzipTelemetryCsv(benchmark::State& state) {
  std::string dir = bench_dir();
  std::string source = dir + "/kaldu_telemetry.csv";
  std::string row =
      "1767950000,1767950000123,2712847316,1,10,1,1,7,127.0.0.8:18007,64,3,2000,125,12500,48,250,1,0,0,0\n";
  // Whole rows until 1 MiB is reached: 10,700 rows of 98 bytes, 1,048,600 bytes.
  std::string text;
  while (text.size() < (1u << 20)) text += row;
  FILE* f = std::fopen(source.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  std::string target = dir + "/archive.csv.gz";
  for (auto _ : state) {
    // Each round starts without the previous round's archive; the removal is part of the timed
    // work.
    unlink(target.c_str());
    if (!gzip_file(source.c_str(), target.c_str())) state.SkipWithError("gzip_file failed");
  }
  // Counts the uncompressed CSV bytes, not the archive's.
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_GzipTelemetryCsv);

}  // namespace

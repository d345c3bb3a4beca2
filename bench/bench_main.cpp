// Entry of the benchmark program; the benchmarks register themselves.
#include <benchmark/benchmark.h>

#include "bench/bench_net.h"
#include "testnet/file_service.h"

int main(int argc, char** argv) {
  // The HTTPS client reads its certificate list once per process, and the
  // first benchmark to reach it is not always one that trusts the loopback
  // sites: trust them before any runs.
  testnet_tls_ca_install();
  // Log records would land in the table; rows that start and stop a core
  // (which drops the sink) silence it again themselves.
  bench_quiet_log();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

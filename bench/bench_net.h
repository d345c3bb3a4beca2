// Set-up the benchmarks share: a silent log, a fresh data folder, a
// simulated network with the node transport pointed at it, and the
// content-server double whose sessions are keyed through the nodes' key
// exchange. Benchmarks are not tests: this uses the testnet library, not the
// test-support one.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/coin_record.h"
#include "core/result.h"
#include "core/transport.h"
#include "directory/jkx.h"
#include "testnet/content_server.h"
#include "testnet/jkx_service.h"
#include "testnet/testnet.h"

// Sends every log record nowhere.
void bench_quiet_log();

// Makes a fresh folder "<$OMBRIX_TEST_TMP or /tmp>/ombrix_<tag>_XXXXXX" the
// process's data folder and returns it ("" when it cannot be made). It is
// left behind for a look after the run.
std::string bench_data_dir(const char* tag);

// Starts a simulated network (`udp` false: TCP only), gets the transport table
// and points the node transport at the network. False on any failure (what
// was started stays, as the benchmarks' set-up is never torn down).
bool bench_net_start(bool udp, Testnet** net, TransportOps* ops);

// The start of the network benchmarks: a fresh data folder `tag` (see
// bench_data_dir; kept in `dir` when not null), echo times kept in memory
// only, and a network (see bench_net_start). False on any failure.
bool bench_net_setup(const char* tag, bool udp, std::string* dir, Testnet** net, TransportOps* ops);

// The value at fraction `p` of an ascending list (0 when empty).
double bench_percentile(const std::vector<double>& sorted, double p);

// The nodes, the key exchange and the content-server double of the session
// benchmarks, set up once by bench_server_net_start.
struct BenchServerNet {
  Testnet* net = nullptr;
  JkxService* jkx = nullptr;
  TransportOps ops{};
  ContentServerDouble* server = nullptr;
  CoinRecord server_coin{};
  JkxCallOptions call{};  // how the double redeems tickets at the nodes
  ServerEndpoint ep{};    // where the double listens, as a client names it
};

// Starts a TCP-only network with the key-exchange service, installs it as
// the process transport, registers the server coin (and `more_coins`), and
// starts the double with `key_id` and `node_id` (0: any node), its per-node
// secrets given to the nodes. False on any failure.
bool bench_server_net_start(BenchServerNet* e, uint8_t key_id, uint8_t node_id,
                            const std::vector<const CoinRecord*>& more_coins);

// Request loops ----------------------------------------------------------------

// The process's one `Env`, made ready by `set_up` (true when it is) at the
// first call, after the log is silenced; null when that failed. The set-up
// is never torn down.
template <typename Env>
Env* bench_env_once(bool (*set_up)(Env&)) {
  static Env e;
  static const bool ready = [set_up] {
    bench_quiet_log();
    return set_up(e);
  }();
  return ready ? &e : nullptr;
}

// `env` (a benchmark's shared set-up) when it is ready; else null, with
// `state` skipped as `why`.
template <typename Env>
Env* bench_ready(benchmark::State& state, Env* env, const char* why = "set-up failed") {
  if (!env) state.SkipWithError(why);
  return env;
}

// Runs `request` (a call answering true on success) once to warm up, which
// opens the session, then once per iteration until the first failure.
// Counter "opens": how many sessions `opens` (a call answering the count so
// far) saw opened during the iterations.
template <typename Request, typename Opens>
void bench_run_requests(benchmark::State& state, Request request, Opens opens) {
  if (!request()) state.SkipWithError("warm-up failed");
  const uint64_t before = opens();
  for (auto _ : state) {
    if (!request()) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["opens"] = (double)(opens() - before);
}

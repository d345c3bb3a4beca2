// Detect of a batch of coins against the 25 simulated nodes on loopback: the
// body built per node, one keyed request per node over TCP, each node checking
// every coin, the per-coin statuses recorded from 25 answers. The default
// timing policy (early finish after 23 answers) is in force, as in use.
//
// BM_Detect/<coins>: counters p50_ms, p90_ms, max_ms of the runs measured and
// coins authenticated per second.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_net.h"
#include "coins/coin_detect.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "testnet/coin_service.h"
#include "testnet/testnet.h"

namespace {

constexpr uint32_t kKeySerial = 4000000;
constexpr size_t kMaxCoins = 1000;

// The network, its coin commands, a key coin and 1,000 coins, set up once.
struct DetectSetup {
  Testnet* net = nullptr;
  TestnetCoinService* service = nullptr;
  TransportOps ops{};
  EncryptionKeyCoin key{};
  std::vector<CoinRecord> coins;
  bool ok = false;

  DetectSetup() {
    bench_quiet_log();
    if (bench_data_dir("detect_bench").empty()) return;
    transport_echo_times_set_autosave(false);
    if (!bench_net_start(true, &net, &ops)) return;
    if (testnet_coin_service_start(net, &service) != RESULT_SUCCESS) return;

    key.denomination = 1;
    key.serial_number = kKeySerial;
    key.found = 1;
    crypto_random_fill(key.an, sizeof key.an);
    if (testnet_register_coin(net, key.denomination, key.serial_number, key.an) != RESULT_SUCCESS) return;
    coins.resize(kMaxCoins);
    for (size_t i = 0; i < kMaxCoins; ++i) {
      CoinRecord& c = coins[i];
      memset(&c, 0, sizeof c);
      c.serial_number = 1 + (uint32_t)i;
      crypto_random_fill(c.an, sizeof c.an);
      if (testnet_register_coin(net, c.denomination, c.serial_number, c.an) != RESULT_SUCCESS) return;
    }
    ok = true;
  }

  // The transport is process-wide and other benchmarks point it elsewhere.
  bool point_transport() {
    if (testnet_point_transport(net) != RESULT_SUCCESS) return false;
    core_set_transport(&ops);
    return true;
  }
};

DetectSetup& setup() {
  static DetectSetup s;
  return s;
}

void BM_Detect(benchmark::State& state) {
  DetectSetup& s = setup();
  if (!s.ok || !s.point_transport()) {
    state.SkipWithError("simulated node network did not start");
    return;
  }
  const int count = static_cast<int>(state.range(0));
  EncKey enc = {&s.key, 1, nullptr, 0};
  std::vector<DetectCoinResult> results(static_cast<size_t>(count));
  std::vector<double> runs_ms;
  for (auto _ : state) {
    DetectSummary summary;
    const int64_t start = platform_monotonic_ms();
    CoreResult rc = detect_execute(&enc, s.coins.data(), count, &summary, results.data());
    runs_ms.push_back(static_cast<double>(platform_monotonic_ms() - start));
    if (rc != RESULT_SUCCESS || summary.authentic != count) {
      state.SkipWithError("not every coin passed on every node");
      break;
    }
  }
  core_set_transport(nullptr);
  std::sort(runs_ms.begin(), runs_ms.end());
  state.counters["p50_ms"] = bench_percentile(runs_ms, 0.50);
  state.counters["p90_ms"] = bench_percentile(runs_ms, 0.90);
  state.counters["max_ms"] = runs_ms.empty() ? 0 : runs_ms.back();
  state.counters["coins_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * count, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Detect)->ArgName("coins")->Arg(100)->Arg(1000)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

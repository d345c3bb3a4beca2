// The legacy upgrade driver over a wallet's Import/TKv1 folder against the 25
// simulated nodes on loopback: reading the stack files, batching, staging,
// the convert-credit session per batch, filing the sources into Imported.
// The legacy coins (TKv1, 1 TK each, in stack files of 1,411 coins) are
// issued outside the timed part into a fresh wallet holding one key coin.
//
// BM_UpgradeLegacy/<coins>: legacy coins upgraded per second
// (items_per_second); x_1411: that speed over the speed of a 1,411-coin
// upgrade measured in the same run (how a ten-batch upgrade keeps its pace);
// peak_rss_MiB: the process's peak resident memory after the run (a run
// holds at most one chunk of coins, so it must not grow with the folder).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "bench/bench_net.h"
#include "coins/upgrade_driver.h"
#include "coins/wallet_folders.h"
#include "testnet/legacy_coins.h"

namespace {

constexpr int kStackCoins = 1411;
constexpr uint32_t kFirstLegacy = 100000;  // TKv1 serial numbers of 1 TK up to 2,097,152

bool start(BenchConvertNet& e) { return bench_convert_net_start("upgrade_bench", "U", kFirstLegacy, 7500000, &e); }

// A fresh registered wallet with a key coin and `count` legacy coins in
// stack files of up to 1,411 coins in its Import/TKv1. False on any failure.
bool prepare(BenchConvertNet* e, int count, std::string* wallet) {
  if (!bench_key_wallet(e, wallet)) return false;
  char import[WALLET_PATH_SIZE];
  wallet_folder_path(wallet->c_str(), WALLET_FOLDER_IMPORT_TKV1, import, sizeof import);
  const uint32_t first = bench_legacy_serials(e, (size_t)count);
  for (int done = 0, file = 0; done < count; ++file) {
    const int n = std::min(kStackCoins, count - done);
    const std::string path = std::string(import) + "/s" + std::to_string(file) + ".stack";
    if (testnet_issue_legacy_coins(e->coins, TESTNET_LEGACY_TKV1, first + (uint32_t)done, (size_t)n, path.c_str(),
                                   nullptr) != RESULT_SUCCESS)
      return false;
    done += n;
  }
  return true;
}

// One upgrade of the wallet's Import/TKv1; false unless every coin converted.
bool run_upgrade(const std::string& wallet, int count) {
  char import[WALLET_PATH_SIZE];
  wallet_folder_path(wallet.c_str(), WALLET_FOLDER_IMPORT_TKV1, import, sizeof import);
  int32_t converted = 0, expired = 0, counterfeit = 0;
  UpgradeDriverArgs args{};
  args.source_folder = import;
  args.generation = 1;
  args.wallet = wallet.c_str();
  args.task_id = "bench";
  args.converted = &converted;
  args.expired = &expired;
  args.counterfeit = &counterfeit;
  args.span_percent = 100;
  return upgrade_convert_legacy(&args) == RESULT_SUCCESS && converted == count;
}

double peak_rss_mib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_maxrss / 1024.0;  // Linux reports KiB
}

// Seconds per coin of a 1,411-coin upgrade: the best of two, once per run.
double stack_seconds_per_coin(BenchConvertNet* e) {
  static double cached = 0;
  if (cached > 0) return cached;
  cached = bench_best_seconds(
               2, true, [e](std::string* wallet) { return prepare(e, kStackCoins, wallet); },
               [](const std::string& wallet) { return run_upgrade(wallet, kStackCoins); }) /
           kStackCoins;
  return cached;
}

void BM_UpgradeLegacy(benchmark::State& state) {
  BenchConvertNet* e = bench_env_once(start);
  if (e && !bench_convert_net_enter(e)) e = nullptr;
  const int count = (int)state.range(0);
  const BenchWalletTexts texts{"the 1,411-coin upgrade failed", "the upgrade did not convert every coin", "x_1411"};
  if (!bench_run_wallets(
          state, e != nullptr, texts, [e] { return stack_seconds_per_coin(e); }, count,
          [&](std::string* wallet) { return prepare(e, count, wallet); },
          [count](const std::string& wallet) { return run_upgrade(wallet, count); }))
    return;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_UpgradeLegacy)->Arg(1411)->Arg(14110)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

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

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/bench_net.h"
#include "coins/gate_hooks.h"
#include "coins/upgrade_driver.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/transport_slot.h"
#include "testnet/coin_service.h"
#include "testnet/convert_service.h"
#include "testnet/credit_service.h"
#include "testnet/legacy_coins.h"
#include "testnet/locker_service.h"

namespace {

constexpr int kStackCoins = 1411;
constexpr uint32_t kFirstLegacy = 100000;  // TKv1 serial numbers of 1 TK up to 2,097,152

struct UpgradeSetup {
  Testnet* net = nullptr;
  TestnetCoinService* coins = nullptr;
  TestnetLockerService* lockers = nullptr;
  TestnetConvertService* convert = nullptr;
  TestnetCreditService* credit = nullptr;
  TransportOps ops{};
  std::string dir;
  uint32_t next_legacy = kFirstLegacy;
  uint32_t next_key = 7500000;
  int wallets = 0;
  bool ok = false;

  UpgradeSetup() {
    bench_quiet_log();
    dir = bench_data_dir("upgrade_bench");
    if (dir.empty()) return;
    coins_install_gate_hooks();
    transport_echo_times_set_autosave(false);
    if (!bench_net_start(false, &net, &ops)) return;
    if (testnet_coin_service_start(net, &coins) != RESULT_SUCCESS) return;
    if (testnet_locker_service_start(net, &lockers) != RESULT_SUCCESS) return;
    if (testnet_convert_service_start(net, coins, lockers, &convert) != RESULT_SUCCESS) return;
    if (testnet_credit_service_install(convert, &credit) != RESULT_SUCCESS) return;
    core_set_transport(&ops);
    ok = true;
  }
};

UpgradeSetup& setup() {
  static UpgradeSetup s;
  return s;
}

// A fresh registered wallet with a key coin and `count` legacy coins in
// stack files of up to 1,411 coins in its Import/TKv1. False on any failure.
bool prepare(UpgradeSetup& s, int count, std::string* wallet) {
  *wallet = s.dir + "/Wallets/U" + std::to_string(s.wallets++);
  wallet_registry_clear();
  if (wallet_create_folders(wallet->c_str()) != RESULT_SUCCESS || wallet_registry_add(wallet->c_str(), 0) != 0)
    return false;
  char resolved[WALLET_PATH_SIZE], bank[WALLET_PATH_SIZE], import[WALLET_PATH_SIZE];
  wallet_registry_path_at(0, resolved, sizeof resolved);
  *wallet = resolved;
  wallet_folder_path(resolved, WALLET_FOLDER_BANK, bank, sizeof bank);
  wallet_folder_path(resolved, WALLET_FOLDER_IMPORT_TKV1, import, sizeof import);
  if (testnet_issue_coins(s.net, 1, s.next_key++, 1, bank, nullptr) != RESULT_SUCCESS) return false;
  if (s.next_legacy + (uint32_t)count > 2000000) s.next_legacy = kFirstLegacy + (uint32_t)s.wallets;
  for (int done = 0, file = 0; done < count; ++file) {
    const int n = std::min(kStackCoins, count - done);
    const std::string path = std::string(import) + "/s" + std::to_string(file) + ".stack";
    if (testnet_issue_legacy_coins(s.coins, TESTNET_LEGACY_TKV1, s.next_legacy, (size_t)n, path.c_str(), nullptr) !=
        RESULT_SUCCESS)
      return false;
    s.next_legacy += (uint32_t)n;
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
double stack_seconds_per_coin(UpgradeSetup& s) {
  static double cached = 0;
  if (cached > 0) return cached;
  double best = 1e30;
  for (int i = 0; i < 2; ++i) {
    std::string wallet;
    if (!prepare(s, kStackCoins, &wallet)) return 0;
    const auto start = std::chrono::steady_clock::now();
    if (!run_upgrade(wallet, kStackCoins)) return 0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::error_code ec;
    std::filesystem::remove_all(wallet, ec);
  }
  cached = best / kStackCoins;
  return cached;
}

void BM_UpgradeLegacy(benchmark::State& state) {
  UpgradeSetup& s = setup();
  if (!s.ok) {
    state.SkipWithError("simulated network did not start");
    return;
  }
  const int count = (int)state.range(0);
  const double anchor = stack_seconds_per_coin(s);
  if (anchor <= 0) {
    state.SkipWithError("the 1,411-coin upgrade failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string wallet;
    if (!prepare(s, count, &wallet)) {
      state.SkipWithError("legacy coins could not be issued");
      return;
    }
    state.ResumeTiming();
    const bool converted = run_upgrade(wallet, count);
    state.PauseTiming();
    if (!converted) state.SkipWithError("the upgrade did not convert every coin");
    std::error_code ec;
    std::filesystem::remove_all(wallet, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)count);
  state.counters["x_1411"] =
      benchmark::Counter((double)state.iterations() * (double)count * anchor, benchmark::Counter::kIsRate);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_UpgradeLegacy)->Arg(1411)->Arg(14110)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

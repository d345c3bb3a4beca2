// A whole convert-credit session against the 25 simulated nodes on loopback:
// the session journal, 176 over the legacy coins, the balance query, 178,
// 177 and the new coins saved into Grade, the journal removed. The legacy
// coins (TKv1, 1 TK each) are issued outside the timed part, into a fresh
// wallet holding one key coin.
//
// BM_ConvertCredit/<coins>: legacy coins converted per second
// (items_per_second), and x_one_coin: that speed over the speed of a
// 1-coin session measured in the same run (how well a session of 100 or
// 1,411 coins spreads its fixed round trips).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_net.h"
#include "coins/convert_credit.h"
#include "coins/gate_hooks.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/transport_slot.h"
#include "testnet/coin_service.h"
#include "testnet/convert_service.h"
#include "testnet/credit_service.h"
#include "testnet/legacy_coins.h"
#include "testnet/locker_service.h"

namespace {

struct CreditSetup {
  Testnet* net = nullptr;
  TestnetCoinService* coins = nullptr;
  TestnetLockerService* lockers = nullptr;
  TestnetConvertService* convert = nullptr;
  TestnetCreditService* credit = nullptr;
  TransportOps ops{};
  std::string dir;
  uint32_t next_legacy = 100000;  // TKv1 serial numbers of 1 TK
  uint32_t next_key = 7000000;
  int wallets = 0;
  bool ok = false;

  CreditSetup() {
    bench_quiet_log();
    dir = bench_data_dir("credit_bench");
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

CreditSetup& setup() {
  static CreditSetup s;
  return s;
}

// A fresh registered wallet with a key coin and `count` legacy coins to
// convert. False when anything failed.
bool prepare(CreditSetup& s, size_t count, std::string* wallet, std::vector<LegacyCoin>* legacy) {
  *wallet = s.dir + "/Wallets/W" + std::to_string(s.wallets++);
  wallet_registry_clear();
  if (wallet_create_folders(wallet->c_str()) != RESULT_SUCCESS || wallet_registry_add(wallet->c_str(), 0) != 0)
    return false;
  char resolved[WALLET_PATH_SIZE];
  wallet_registry_path_at(0, resolved, sizeof resolved);
  *wallet = resolved;
  char bank[WALLET_PATH_SIZE];
  wallet_folder_path(resolved, WALLET_FOLDER_BANK, bank, sizeof bank);
  if (testnet_issue_coins(s.net, 1, s.next_key++, 1, bank, nullptr) != RESULT_SUCCESS) return false;
  if (s.next_legacy + count > 2000000) s.next_legacy = 100000 + (uint32_t)s.wallets;  // stay within 1 TK coins
  legacy->assign(count, LegacyCoin{});
  const std::string file = *wallet + "-legacy.stack";
  const CoreResult rc = testnet_issue_legacy_coins(s.coins, TESTNET_LEGACY_TKV1, s.next_legacy, count, file.c_str(),
                                                   legacy->data());
  s.next_legacy += (uint32_t)count;
  return rc == RESULT_SUCCESS;
}

// One session; false unless every coin was converted.
bool run_session(const std::string& wallet, std::vector<LegacyCoin>* legacy) {
  ConvertContext context{wallet.c_str(), "bench", 0, "bench"};
  auto result = std::make_unique<ConvertCreditResult>();
  const CoreResult rc = convert_credit_run_gated(legacy->data(), (int)legacy->size(), &context, result.get());
  return rc == RESULT_SUCCESS && result->accepted_units == legacy->size() * 100000000ull;
}

// Seconds per coin of a 1-coin session: the best of three, once per run.
double one_coin_seconds(CreditSetup& s) {
  static double cached = 0;
  if (cached > 0) return cached;
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    std::string wallet;
    std::vector<LegacyCoin> legacy;
    if (!prepare(s, 1, &wallet, &legacy)) return 0;
    const auto start = std::chrono::steady_clock::now();
    if (!run_session(wallet, &legacy)) return 0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  cached = best;
  return cached;
}

void BM_ConvertCredit(benchmark::State& state) {
  CreditSetup& s = setup();
  if (!s.ok) {
    state.SkipWithError("simulated network did not start");
    return;
  }
  const size_t count = (size_t)state.range(0);
  const double anchor = one_coin_seconds(s);
  if (anchor <= 0) {
    state.SkipWithError("the 1-coin session failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string wallet;
    std::vector<LegacyCoin> legacy;
    if (!prepare(s, count, &wallet, &legacy)) {
      state.SkipWithError("legacy coins could not be issued");
      return;
    }
    state.ResumeTiming();
    const bool converted = run_session(wallet, &legacy);
    state.PauseTiming();
    if (!converted) state.SkipWithError("the session did not convert every coin");
    std::error_code ec;
    std::filesystem::remove_all(wallet, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)count);
  state.counters["x_one_coin"] =
      benchmark::Counter((double)state.iterations() * (double)count * anchor, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConvertCredit)->Arg(1)->Arg(100)->Arg(1411)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

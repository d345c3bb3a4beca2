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

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_net.h"
#include "coins/convert_credit.h"
#include "testnet/legacy_coins.h"

namespace {

bool start(BenchConvertNet& e) { return bench_convert_net_start("credit_bench", "W", 100000, 7000000, &e); }

// A fresh registered wallet with a key coin and `count` legacy coins to
// convert. False when anything failed.
bool prepare(BenchConvertNet* e, size_t count, std::string* wallet, std::vector<LegacyCoin>* legacy) {
  if (!bench_key_wallet(e, wallet)) return false;
  legacy->assign(count, LegacyCoin{});
  const std::string file = *wallet + "-legacy.stack";
  return testnet_issue_legacy_coins(e->coins, TESTNET_LEGACY_TKV1, bench_legacy_serials(e, count), count, file.c_str(),
                                    legacy->data()) == RESULT_SUCCESS;
}

// One session; false unless every coin was converted.
bool run_session(const std::string& wallet, std::vector<LegacyCoin>* legacy) {
  ConvertContext context{wallet.c_str(), "bench", 0, "bench"};
  auto result = std::make_unique<ConvertCreditResult>();
  const CoreResult rc = convert_credit_run_gated(legacy->data(), (int)legacy->size(), &context, result.get());
  return rc == RESULT_SUCCESS && result->accepted_units == legacy->size() * 100000000ull;
}

// Seconds per coin of a 1-coin session: the best of three, once per run.
double one_coin_seconds(BenchConvertNet* e) {
  static double cached = 0;
  if (cached > 0) return cached;
  std::vector<LegacyCoin> legacy;
  cached = bench_best_seconds(
      3, false, [&](std::string* wallet) { return prepare(e, 1, wallet, &legacy); },
      [&legacy](const std::string& wallet) { return run_session(wallet, &legacy); });
  return cached;
}

void BM_ConvertCredit(benchmark::State& state) {
  BenchConvertNet* e = bench_env_once(start);
  if (e && !bench_convert_net_enter(e)) e = nullptr;
  const size_t count = (size_t)state.range(0);
  const BenchWalletTexts texts{"the 1-coin session failed", "the session did not convert every coin", "x_one_coin"};
  std::vector<LegacyCoin> legacy;
  bench_run_wallets(
      state, e != nullptr, texts, [e] { return one_coin_seconds(e); }, (int64_t)count,
      [&](std::string* wallet) { return prepare(e, count, wallet, &legacy); },
      [&legacy](const std::string& wallet) { return run_session(wallet, &legacy); });
}
BENCHMARK(BM_ConvertCredit)->Arg(1)->Arg(100)->Arg(1411)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

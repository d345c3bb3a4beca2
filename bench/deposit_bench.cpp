// A whole deposit against the 25 simulated nodes on loopback: move into
// Import, unpack, the POWN journal, POWN SUM (the wallet has no key coin, as
// on a first deposit), grading into Bank, task record and receipt. Coins are
// issued into the source folder outside the timed part.
//
// BM_Deposit/<coins>: coins deposited per second (coins_per_s); how the time
// grows from 1 to 100 to 1,000 coins. POWN sends each batch in one 25-node
// round and the file steps sync once per batch, so the time per coin falls
// as the deposit grows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_net.h"
#include "coins/deposit.h"
#include "coins/gate_hooks.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "testnet/coin_service.h"
#include "testnet/testnet.h"

namespace {

struct DepositSetup {
  Testnet* net = nullptr;
  TestnetCoinService* service = nullptr;
  TransportOps ops{};
  std::string dir;
  uint32_t next_serial = 5000000;
  int wallets = 0;
};

bool set_up(DepositSetup& s) {
  coins_install_gate_hooks();
  if (!bench_net_setup("deposit_bench", true, &s.dir, &s.net, &s.ops)) return false;
  if (testnet_coin_service_start(s.net, &s.service) != RESULT_SUCCESS) return false;
  core_set_transport(&s.ops);
  return true;
}

void BM_Deposit(benchmark::State& state) {
  DepositSetup* s = bench_ready(state, bench_env_once(set_up), "simulated network did not start");
  if (!s) return;
  const size_t coins = (size_t)state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh wallet each run: no key coin, so POWN SUM as on a first deposit.
    const std::string wallet = s->dir + "/Wallets/W" + std::to_string(s->wallets++);
    const std::string source = wallet + "-source";
    wallet_registry_clear();
    wallet_create_folders(wallet.c_str());
    wallet_registry_add(wallet.c_str(), 0);
    char resolved[WALLET_PATH_SIZE];
    wallet_registry_path_at(0, resolved, sizeof resolved);
    if (testnet_issue_coins(s->net, 0, s->next_serial, coins, source.c_str(), nullptr) != RESULT_SUCCESS) {
      state.SkipWithError("issue failed");
      return;
    }
    s->next_serial += (uint32_t)coins;
    const DepositRequest request = deposit_request_folder(source.c_str(), resolved, &s->ops, nullptr);
    DepositResult result;
    state.ResumeTiming();
    const CoreResult rc = deposit_run(&request, nullptr, nullptr, &result);
    state.PauseTiming();
    if (rc != RESULT_SUCCESS || result.bank != coins) state.SkipWithError("deposit did not bank every coin");
    std::error_code ec;
    std::filesystem::remove_all(wallet, ec);
    std::filesystem::remove_all(source, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (int64_t)coins);
  // The issue's goal is stated in coins per second of wall time.
  state.counters["coins_per_s"] =
      benchmark::Counter((double)state.iterations() * (double)coins, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Deposit)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Cost of setting and removing the wallet password: bulk encryption and bulk
// decryption walk every coin file, capture its exact bytes, convert it and
// replace it with one synced rename, so their time follows the number of
// files (and the disk's sync cost), never the key derivation, which happens
// once before the run.
//
// BM_BulkEncryptDecrypt/<files>: one decryption of a wallet of <files>
// Type 10 files back to plaintext, then one encryption of it again, both with
// a CONFIRMED authority. items_per_second counts converted files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "bench/bench_net.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_file_write.h"
#include "coins/gate_hooks.h"
#include "coins/t10_bulk.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"

namespace {

// A registered wallet of `files` plaintext coins in Bank; "" on failure.
std::string make_wallet(int files) {
  const std::string scratch = bench_fresh_dir("bulk_bench");
  if (scratch.empty()) return "";
  std::string wallet = scratch + "/Wallets/Default";
  if (wallet_create_folders(wallet.c_str()) != RESULT_SUCCESS) return "";
  if (wallet_registry_add(wallet.c_str(), 0) != RESULT_SUCCESS) return "";
  std::string bank = wallet + "/Bank/";
  for (int i = 0; i < files; ++i) {
    CoinRecord coin;
    memset(&coin, 0, sizeof coin);
    coin.serial_number = static_cast<uint32_t>(1000 + i);
    coin.denomination = static_cast<int8_t>(i % 4);
    for (int n = 0; n < COIN_NODE_COUNT; ++n) {
      memset(coin.an[n], i + n, COIN_AN_SIZE);
      coin.node_status[n] = 10;
    }
    char name[WALLET_FILE_NAME_SIZE];
    coin_file_name_for_coin(name, sizeof name, coin.denomination, coin.serial_number, nullptr);
    if (coin_file_write_tkv3((bank + name).c_str(), &coin) != RESULT_SUCCESS) return "";
  }
  return wallet;
}

void BM_BulkEncryptDecrypt(benchmark::State& state) {
  bench_quiet_log();
  const int files = static_cast<int>(state.range(0));
  wallet_registry_clear();
  coins_install_gate_hooks();
  t10_logout();
  t10_encrypted_cache_invalidate();
  std::string wallet = make_wallet(files);
  T10Authority auth;
  memset(&auth, 0, sizeof auth);
  T10BulkCounts counts;
  T10LoadResult load;
  bool ready = !wallet.empty() && t10_load_password("bench password", &load) == RESULT_SUCCESS &&
               t10_begin_establish() == RESULT_SUCCESS && t10_authority_capture(&auth) == RESULT_SUCCESS &&
               t10_bulk_encrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr) == RESULT_SUCCESS &&
               t10_confirm_established(&auth) == RESULT_SUCCESS;
  t10_authority_wipe(&auth);
  if (!ready || t10_authority_capture(&auth) != RESULT_SUCCESS) {
    state.SkipWithError("could not set up an encrypted wallet");
  } else {
    for (auto _ : state) {
      if (t10_bulk_decrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr) != RESULT_SUCCESS ||
          counts.decrypted != static_cast<uint32_t>(files) ||
          t10_bulk_encrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr) != RESULT_SUCCESS ||
          counts.encrypted != static_cast<uint32_t>(files)) {
        state.SkipWithError("bulk run failed");
        break;
      }
    }
    state.SetItemsProcessed(state.iterations() * files * 2);
  }
  t10_authority_wipe(&auth);
  t10_logout();
  wallet_registry_clear();
  if (!wallet.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(wallet).parent_path().parent_path(), ec);
  }
}
BENCHMARK(BM_BulkEncryptDecrypt)->Arg(25)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

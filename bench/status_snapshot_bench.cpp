// One status snapshot (echo off: no transport) over 10 registered wallets of
// 1,000 coin files each, against listing the same wallet folders once in the
// same run. x_list_folders is (listing time) / (snapshot time): the share of
// the snapshot's time that walking the folders alone would take; the rest is
// reading each file's first byte and the snapshot's other work.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "bench/bench_net.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/platform.h"
#include "desktop_api/desktop_api_context.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/status_snapshot.h"

namespace {

constexpr int kWallets = 10;
constexpr int kCoinsPerWallet = 1000;

// Half the coin files sealed (first byte 10), half plaintext, spread over
// Bank and Fracked.
bool make_wallets(const std::string& client_data, std::vector<std::string>* wallets) {
  std::vector<uint8_t> sealed(612, 0), plain(439, 0);
  sealed[0] = 10;
  for (int w = 0; w < kWallets; ++w) {
    std::string wallet = client_data + "/Wallets/W" + std::to_string(w);
    if (wallet_create_folders(wallet.c_str()) != RESULT_SUCCESS) return false;
    for (int c = 0; c < kCoinsPerWallet; ++c) {
      const char* folder = c % 4 == 0 ? "/Fracked/" : "/Bank/";
      std::string path = wallet + folder + std::to_string(c) + ".bin";
      const std::vector<uint8_t>& bytes = c % 2 == 0 ? sealed : plain;
      if (file_io_write_file(path.c_str(), bytes.data(), bytes.size()) != RESULT_SUCCESS) return false;
    }
    if (wallet_registry_add(wallet.c_str(), 0) != RESULT_SUCCESS) return false;
    wallets->push_back(wallet);
  }
  return true;
}

// Every entry of every folder of every wallet read once: the best of three.
double list_folders_seconds(const std::vector<std::string>& wallets) {
  double best = 1e30;
  for (int round = 0; round < 3; ++round) {
    const double start = bench_anchor::wall_seconds();
    size_t entries = 0;
    for (const std::string& wallet : wallets) {
      for (int index = 0; index < WALLET_FOLDER_COUNT; ++index) {
        char folder[WALLET_PATH_SIZE];
        if (wallet_folder_path(wallet.c_str(), index, folder, sizeof folder) != RESULT_SUCCESS) continue;
        DIR* dir = opendir(folder);
        if (dir == nullptr) continue;
        while (readdir(dir) != nullptr) ++entries;
        closedir(dir);
      }
    }
    benchmark::DoNotOptimize(entries);
    best = std::min(best, bench_anchor::wall_seconds() - start);
  }
  return best;
}

void BM_StatusSnapshot10kCoinFiles(benchmark::State& state) {
  BenchDataScope scope("status_bench", false);
  if (!scope.ready()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string client_data = scope.dir() + "/Client_Data";
  std::vector<std::string> wallets;
  auto context = std::make_unique<DesktopApiContext>();
  auto snapshot = std::make_unique<ApiStatusSnapshot>();
  double anchor = 0;
  // The snapshot counts every registered wallet: only this run's.
  wallet_registry_clear();
  if (!make_wallets(client_data, &wallets) || platform_set_data_dir(client_data.c_str()) != RESULT_SUCCESS ||
      inproc_set_paths(client_data.c_str(), nullptr) != INPROC_OK || (anchor = list_folders_seconds(wallets)) <= 0) {
    state.SkipWithError("wallets not ready");
  } else {
    *context = {};
    context->ready = 1;
    context->lock_fd = -1;
    DesktopApiResult result{};
    for (auto _ : state) {
      if (desktop_api_security_status_text(context.get(), 0, snapshot.get(), &result) != DESKTOP_API_OK ||
          snapshot->plaintext_files != kWallets * kCoinsPerWallet / 2) {
        state.SkipWithError("snapshot failed");
        break;
      }
    }
    bench_anchor::set_ratio(state, "x_list_folders", anchor);
  }
  for (const std::string& wallet : wallets) wallet_registry_remove(wallet.c_str());
  inproc_set_paths(nullptr, nullptr);
  platform_set_data_dir(nullptr);
}

}  // namespace

BENCHMARK(BM_StatusSnapshot10kCoinFiles)->UseRealTime()->Unit(benchmark::kMillisecond);

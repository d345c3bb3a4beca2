// Start-up of the desktop core over 1,000 plaintext and 1,000 Type 10 coin
// files: desktop_api_init (locked: the files await the password), the
// password check the nodes confirm, the services started, then shut-down;
// against reading the same 2,000 files once, measured in the same run.
// x_read_coin_files is (read time) / (start-up time).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "bench/bench_net.h"
#include "coins/coin_file_write.h"
#include "coins/gate_hooks.h"
#include "coins/t10_session.h"
#include "coins/upgrade_util.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/file_io.h"
#include "core/node_list.h"
#include "core/platform.h"
#include "core/wallet_gate.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/core_startup.h"
#include "desktop_api/security_ops.h"
#include "testnet/coin_service.h"

namespace {

constexpr int kFiles = 1000;  // of each kind
constexpr char kPassword[] = "bench password";

// The Default wallet's Bank: kFiles plaintext coins, then kFiles sealed under
// the key of kPassword (the session establishes it the ordinary way).
bool fill_wallet(Testnet* net, const std::string& client) {
  const std::string wallet = client + "/Wallets/Default";
  char bank[WALLET_PATH_SIZE];
  if (wallet_create_folders(wallet.c_str()) != RESULT_SUCCESS ||
      wallet_registry_add(wallet.c_str(), 0) != RESULT_SUCCESS ||
      wallet_folder_path(wallet.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank) != RESULT_SUCCESS)
    return false;
  if (testnet_issue_coins(net, 1, 300000, kFiles, bank, nullptr) != RESULT_SUCCESS) return false;
  const std::string staging = client + "/staging";
  std::vector<CoinRecord> coins(kFiles);
  if (wallet_create_folders(staging.c_str()) != RESULT_SUCCESS ||
      testnet_issue_coins(net, 1, 400000, kFiles, staging.c_str(), coins.data()) != RESULT_SUCCESS)
    return false;
  T10LoadResult load{};
  if (t10_load_password(kPassword, &load) != RESULT_SUCCESS || t10_begin_establish() != RESULT_SUCCESS) return false;
  T10Authority authority{};
  bool ok = t10_authority_capture(&authority) == RESULT_SUCCESS;
  for (int i = 0; ok && i < kFiles; ++i) {
    const std::string path = std::string(bank) + "/sealed-" + std::to_string(i) + ".bin";
    ok = coin_file_save_type10(path.c_str(), &coins[i], authority.key, authority.salt, &authority, nullptr) ==
         RESULT_SUCCESS;
  }
  ok = ok && t10_confirm_established(&authority) == RESULT_SUCCESS;
  t10_authority_wipe(&authority);
  t10_logout();
  return ok;
}

// Every file of the folder read once.
double read_seconds(const std::string& folder) {
  std::vector<std::string> names;
  folder_list_files(folder.c_str(), &names);
  std::vector<uint8_t> buffer(1 << 16);
  const double start = bench_anchor::wall_seconds();
  for (const std::string& name : names) {
    const int fd = file_io_open_read((folder + "/" + name).c_str());
    if (fd < 0) continue;
    while (file_io_read_upto(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
  }
  return bench_anchor::wall_seconds() - start;
}

void BM_CoreStartPlainAndSealed(benchmark::State& state) {
  bench_quiet_log();
  const BenchEnvVar no_health("OMBRIX_BOOT_HEALTH", "0"), no_recovery("OMBRIX_BOOT_RECOVERY", "0");
  coins_install_gate_hooks();
  const std::string root = bench_data_dir("core_start");
  const std::string client = root + "/Client_Data";
  Testnet* net = nullptr;
  TestnetCoinService* coins = nullptr;
  TestnetOptions options;
  testnet_options_init(&options);
  if (root.empty() || os_mkdir_p(client.c_str()) != 0 || testnet_start(&options, &net) != RESULT_SUCCESS ||
      testnet_coin_service_start(net, &coins) != RESULT_SUCCESS ||
      testnet_write_node_list(net, (client + "/" NODE_LIST_FILE_NAME).c_str()) != RESULT_SUCCESS ||
      testnet_point_transport(net) != RESULT_SUCCESS) {
    state.SkipWithError("network not ready");
    return;
  }
  // The transport reads the node list once per process and earlier
  // benchmarks leave wallets registered: this run's network and wallet only.
  wallet_registry_clear();
  platform_set_data_dir(client.c_str());
  if (!fill_wallet(net, client)) {
    state.SkipWithError("coin files not ready");
    return;
  }
  platform_set_data_dir(nullptr);
  const double anchor = read_seconds(client + "/Wallets/Default/Bank");
  for (auto _ : state) {
    DesktopApiContext ctx{};
    DesktopApiResult r;
    if (desktop_api_init(&ctx, root.c_str(), 0, nullptr, nullptr, &r) != DESKTOP_API_OK ||
        !context_flag_load(ctx.locked) || desktop_api_check_password(&ctx, kPassword, &r) != DESKTOP_API_OK ||
        !ctx.services_started) {
      state.SkipWithError(r.message[0] ? r.message : "start-up failed");
      desktop_api_shutdown(&ctx);
      break;
    }
    desktop_api_shutdown(&ctx);
  }
  // A core shut down while locked keeps the wallet gate frozen and its wallet
  // registered; the benchmarks after this one write coin files of their own.
  wallet_gate_set_frozen(false);
  wallet_registry_clear();
  bench_anchor::set_ratio(state, "x_read_coin_files", anchor);
}
BENCHMARK(BM_CoreStartPlainAndSealed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

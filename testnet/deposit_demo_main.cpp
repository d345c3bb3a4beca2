// ombrix-deposit-demo: the first thing a user does, end to end on this
// machine. Starts the 25 simulated nodes on a loopback address, issues coins
// into a folder the way a user receives them, deposits that folder into a
// new wallet through the real node transport, then prints the balance and
// the deposit receipt.
// Usage: ombrix-deposit-demo [--data-dir DIR] [--coins N]
// Exit status 0 when every issued coin reached Bank.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coins/boot_recovery.h"
#include "coins/deposit.h"
#include "coins/gate_hooks.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "core/units.h"
#include "testnet/coin_service.h"
#include "testnet/testnet.h"

namespace {

void usage() { fprintf(stderr, "usage: ombrix-deposit-demo [--data-dir DIR] [--coins N]\n"); }

void progress(const char*, int percent, const char* phase, const char* message, void*) {
  printf("  [%3d%%] %-8s %s\n", percent, phase != nullptr ? phase : "", message != nullptr ? message : "");
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  int coin_count = 5;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (strcmp(argv[i], "--coins") == 0 && i + 1 < argc) {
      coin_count = atoi(argv[++i]);
      if (coin_count < 1 || coin_count > 10000) {
        usage();
        return 2;
      }
    } else {
      usage();
      return 2;
    }
  }
  if (data_dir.empty()) {
    char templ[] = "/tmp/ombrix-deposit-demo-XXXXXX";
    if (mkdtemp(templ) == nullptr) {
      perror("mkdtemp");
      return 1;
    }
    data_dir = templ;
  }
  mkdir(data_dir.c_str(), 0700);
  platform_set_data_dir(data_dir.c_str());
  coins_install_gate_hooks();

  TestnetOptions options;
  testnet_options_init(&options);  // a loopback address of its own
  Testnet* net = nullptr;
  TestnetCoinService* service = nullptr;
  if (testnet_start(&options, &net) != RESULT_SUCCESS || testnet_coin_service_start(net, &service) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-deposit-demo: the simulated network did not start\n");
    return 1;
  }
  printf("Simulated network: 25 nodes on %s, ports %u-%u\n", testnet_address(net), testnet_node_port(net, 0),
         testnet_node_port(net, 24));
  transport_echo_times_set_autosave(false);
  TransportOps ops;
  if (transport_get_ops(&ops) != RESULT_SUCCESS) return 1;
  for (int i = 0; i < 25; i++) {
    NodeEndpoint e{};
    e.index = (uint8_t)i;
    snprintf(e.host, sizeof e.host, "%s", testnet_address(net));
    e.port = testnet_node_port(net, i);
    e.valid = 1;
    transport_node_set_endpoint(i, &e);
  }
  core_set_transport(&ops);

  const std::string wallet = data_dir + "/Wallets/Default";
  const std::string source = data_dir + "/Received";
  if (wallet_create_folders(wallet.c_str()) != RESULT_SUCCESS || wallet_registry_add(wallet.c_str(), 0) != 0) {
    fprintf(stderr, "ombrix-deposit-demo: cannot create the wallet in %s\n", wallet.c_str());
    return 1;
  }
  char resolved[WALLET_PATH_SIZE];
  wallet_registry_path_at(0, resolved, sizeof resolved);
  BootRecoveryReport boot;
  coin_boot_recovery(&ops, &boot);

  if (testnet_issue_coins(net, 0, 100001, (size_t)coin_count, source.c_str(), nullptr) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-deposit-demo: cannot issue coins\n");
    return 1;
  }
  printf("Issued %d coins of 1 TK into %s\n", coin_count, source.c_str());
  printf("Depositing into %s:\n", resolved);
  DepositRequest request;
  memset(&request, 0, sizeof request);
  request.source_folder = source.c_str();
  request.wallet = resolved;
  request.transport = &ops;
  request.mode = 1;
  request.memo = "First deposit";
  DepositResult result;
  const int64_t start = platform_monotonic_ms();
  CoreResult rc = deposit_run(&request, progress, nullptr, &result);
  const int64_t elapsed = platform_monotonic_ms() - start;

  uint64_t bank = 0;
  wallet_bank_total(resolved, &bank);
  char amount[64];
  units_format(bank, amount, sizeof amount);
  printf("Deposit %s in %lld ms: %u bank, %u fracked, %u limbo, %u counterfeit\n", rc == 0 ? "finished" : "FAILED",
         (long long)elapsed, result.bank, result.fracked, result.limbo, result.counterfeit);
  printf("Balance: %s TK\n", amount);
  if (result.receipt_path[0] != '\0') {
    printf("Receipt %s:\n", result.receipt_path);
    if (FILE* f = fopen(result.receipt_path, "r")) {
      char line[512];
      while (fgets(line, sizeof line, f) != nullptr) printf("  %s", line);
      fclose(f);
    }
  }
  core_set_transport(nullptr);
  testnet_stop(net);
  testnet_coin_service_free(service);
  transport_release_ops();
  return rc == RESULT_SUCCESS && result.bank == (uint32_t)coin_count ? 0 : 1;
}

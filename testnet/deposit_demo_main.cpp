// ombrix-deposit-demo: the first thing a user does, end to end on this
// machine: coins arrive in a folder and are deposited into a wallet through
// the real node transport; the program prints each phase, the balance and the
// deposit receipt. --help lists the options.
//
// Which network it talks to depends on the data folder:
//   - DIR/Testnet exists, or DIR has no node list: the demo runs 25 simulated
//     nodes of its own on a loopback address, keeps their coin state in
//     DIR/Testnet and issues --coins new coins into DIR/Received. Run again on
//     the same folder it picks up where it was: the same coins on the nodes,
//     recovery first, then new serial numbers.
//   - DIR/kaldu_ips.csv exists (written by ombrix-testnet --data-dir DIR): the
//     demo uses that network and deposits the coins already in DIR/Received
//     (ombrix-testnet --issue puts them there); it issues none itself.
// Legacy TKv1 and TKv2 files among them are converted into new coins during
// the deposit; the receipt then shows its "Legacy conversion" block.
// Exit status 0 when every coin deposited reached Bank.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coins/boot_recovery.h"
#include "coins/deposit.h"
#include "coins/gate_hooks.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/file_io.h"
#include "core/node_list.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "core/units.h"
#include "testnet/coin_service.h"
#include "testnet/convert_service.h"
#include "testnet/credit_service.h"
#include "testnet/echo_all.h"
#include "testnet/locker_service.h"
#include "testnet/node_state.h"
#include "testnet/testnet.h"

namespace {

constexpr int kDefaultCoins = 5;
constexpr int kMaxCoins = 10000;
constexpr uint32_t kEchoTimeoutMs = 3000;
constexpr int kEnoughNodes = 13;  // a deposit needs this many answers

void usage(FILE* out) {
  fprintf(out,
          "usage: ombrix-deposit-demo [options]\n"
          "Deposits coins from DIR/Received into the wallet DIR/Wallets/Default through the node\n"
          "network, then prints the balance and the deposit receipt.\n"
          "\n"
          "  --data-dir DIR  the data folder (default: a new folder under /tmp). When it holds\n"
          "                  " NODE_LIST_FILE_NAME
          " (ombrix-testnet --data-dir DIR), the demo uses that network and\n"
          "                  deposits the coins already in DIR/Received; otherwise it runs a\n"
          "                  simulated network of its own whose state it keeps in DIR/Testnet\n"
          "  --coins N       coins of 1 TK to issue on its own network (default 5; 1 to 10000)\n"
          "  --help          show this text\n");
}

void progress(const char*, int percent, const char* phase, const char* message, void*) {
  printf("  [%3d%%] %-8s %s\n", percent, phase != nullptr ? phase : "", message != nullptr ? message : "");
}

int count_files(const std::string& folder) {
  int n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.' && file_io_is_file((folder + "/" + e->d_name).c_str())) ++n;
    }
    closedir(d);
  }
  return n;
}

bool is_loopback_host(const char* host) { return strncmp(host, "127.", 4) == 0 || strcmp(host, "localhost") == 0; }

// The demo's own network: 25 nodes on a fresh loopback address with the coin
// state of DIR/Testnet.
struct OwnNetwork {
  TestnetState* state = nullptr;
  Testnet* net = nullptr;
  TestnetCoinService* coins = nullptr;
  TestnetLockerService* lockers = nullptr;
  TestnetConvertService* converts = nullptr;  // legacy conversion
  TestnetCreditService* credits = nullptr;
};

void own_network_stop(OwnNetwork* own) {
  if (own->state != nullptr && own->net != nullptr) testnet_state_save(own->state);
  if (own->net != nullptr) testnet_stop(own->net);
  testnet_credit_service_free(own->credits);
  testnet_convert_service_free(own->converts);
  testnet_coin_service_free(own->coins);
  testnet_locker_service_free(own->lockers);
  testnet_state_close(own->state);
  *own = OwnNetwork{};
}

bool own_network_start(const std::string& state_dir, const std::string& node_list, OwnNetwork* own) {
  char message[TESTNET_STATE_MESSAGE_SIZE];
  if (testnet_state_open(state_dir.c_str(), &own->state, message) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-deposit-demo: %s\n", message);
    return false;
  }
  TestnetOptions options;
  testnet_options_init(&options);  // a loopback address of its own
  if (testnet_start(&options, &own->net) != RESULT_SUCCESS ||
      testnet_coin_service_start(own->net, &own->coins) != RESULT_SUCCESS ||
      testnet_locker_service_start(own->net, &own->lockers) != RESULT_SUCCESS ||
      testnet_convert_service_start(own->net, own->coins, own->lockers, &own->converts) != RESULT_SUCCESS ||
      testnet_credit_service_install(own->converts, &own->credits) != RESULT_SUCCESS ||
      testnet_state_attach(own->state, own->net) != RESULT_SUCCESS ||
      testnet_write_node_list(own->net, node_list.c_str()) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-deposit-demo: the simulated network did not start\n");
    own_network_stop(own);
    return false;
  }
  printf("Simulated network: 25 nodes on %s, ports %u-%u, state in %s\n", testnet_address(own->net),
         testnet_node_port(own->net, 0), testnet_node_port(own->net, 24), state_dir.c_str());
  return true;
}

// Checks the node list names loopback nodes only and that enough of them answer.
bool external_network_ready(const std::string& node_list, const TransportOps* ops) {
  NodeListEntry list[NODE_LIST_COUNT];
  if (node_list_read(node_list.c_str(), list) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-deposit-demo: %s does not name 25 nodes\n", node_list.c_str());
    return false;
  }
  for (const NodeListEntry& e : list) {
    if (!is_loopback_host(e.host)) {
      fprintf(stderr,
              "ombrix-deposit-demo: %s names %s, which is not on this machine; the demo only talks to "
              "loopback addresses\n",
              node_list.c_str(), e.host);
      return false;
    }
  }
  printf("Network: the nodes of %s (%s ports %u-%u)\n", node_list.c_str(), list[0].host, (unsigned)list[0].port,
         (unsigned)list[NODE_LIST_COUNT - 1].port);
  EchoAllResult results[TRANSPORT_NODE_COUNT];
  int answered = 0;
  if (echo_all_run(ops, TRANSPORT_KIND_UDP, kEchoTimeoutMs, results, &answered) != RESULT_SUCCESS ||
      answered < kEnoughNodes) {
    fprintf(stderr, "ombrix-deposit-demo: only %d of 25 nodes answered; is ombrix-testnet running for %s?\n", answered,
            node_list.c_str());
    return false;
  }
  return true;
}

// Deposits what waits in `source` into `wallet` and prints the outcome, the
// balance and the receipt: 0 when every coin reached Bank, else 1.
int deposit_and_report(const std::string& source, const char* resolved, TransportOps* ops, int waiting) {
  printf("Depositing %d coin files into %s:\n", waiting, resolved);
  const DepositRequest request = deposit_request_folder(source.c_str(), resolved, ops, "First deposit");
  DepositResult result;
  memset(&result, 0, sizeof result);
  const int64_t start = platform_monotonic_ms();
  CoreResult rc = deposit_run(&request, progress, nullptr, &result);
  const int64_t elapsed = platform_monotonic_ms() - start;

  uint64_t bank = 0;
  wallet_bank_total(resolved, &bank);
  char amount[64];
  units_format(bank, amount, sizeof amount);
  printf("Deposit %s in %lld ms: %u bank, %u fracked, %u limbo, %u counterfeit\n", rc == 0 ? "finished" : "FAILED",
         (long long)elapsed, result.bank, result.fracked, result.limbo, result.counterfeit);
  if (result.converted > 0 || result.legacy_counterfeit > 0 || result.expired > 0) {
    char minted[64];
    units_format(result.legacy.tkv3_minted_value, minted, sizeof minted);
    printf("Legacy coins: %u converted into %d new coins worth %s TK, %u counterfeit, %u expired\n", result.converted,
           result.legacy.tkv3_minted, minted, result.legacy_counterfeit, result.expired);
  }
  printf("Balance: %s TK\n", amount);
  if (result.receipt_path[0] != '\0') {
    printf("Receipt %s:\n", result.receipt_path);
    if (FILE* f = fopen(result.receipt_path, "r")) {
      char line[512];
      while (fgets(line, sizeof line, f) != nullptr) printf("  %s", line);
      fclose(f);
    }
  }
  // Every file taken, every coin (legacy ones converted) in Bank.
  const bool all_bank = result.fracked == 0 && result.limbo == 0 && result.counterfeit == 0 &&
                        result.legacy_counterfeit == 0 && result.errors == 0 && result.bank > 0;
  return rc == RESULT_SUCCESS && all_bank && count_files(source) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  int coin_count = kDefaultCoins;
  bool coins_given = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    } else if (strcmp(argv[i], "--data-dir") == 0 && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (strcmp(argv[i], "--coins") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long n = strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end || n < 1 || n > kMaxCoins) {
        fprintf(stderr, "ombrix-deposit-demo: --coins takes 1 to %d: %s\n", kMaxCoins, argv[i]);
        return 2;
      }
      coin_count = (int)n;
      coins_given = true;
    } else {
      fprintf(stderr, "ombrix-deposit-demo: unknown option or missing value: %s\n", argv[i]);
      usage(stderr);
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
  if (file_io_make_dir(data_dir.c_str(), true) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-deposit-demo: cannot create %s\n", data_dir.c_str());
    return 1;
  }
  const std::string node_list = data_dir + "/" NODE_LIST_FILE_NAME;
  const std::string state_dir = data_dir + "/Testnet";
  const std::string wallet = data_dir + "/Wallets/Default";
  const std::string source = data_dir + "/Received";
  const bool own = file_io_exists(state_dir.c_str()) || !file_io_exists(node_list.c_str());
  if (!own && coins_given) {
    fprintf(stderr,
            "ombrix-deposit-demo: %s uses the network of %s; issue coins on it with\n"
            "  ombrix-testnet --state-dir STATE-DIR --data-dir %s --issue N\n",
            data_dir.c_str(), node_list.c_str(), data_dir.c_str());
    return 2;
  }
  if (own && !file_io_exists(state_dir.c_str()) && file_io_exists(wallet.c_str())) {
    // Its coins live on a network this demo cannot start again.
    fprintf(stderr,
            "ombrix-deposit-demo: %s already holds a wallet but no network state of this demo; its coins belong "
            "to another network. Use a new --data-dir, or the node list of that network.\n",
            data_dir.c_str());
    return 1;
  }
  platform_set_data_dir(data_dir.c_str());
  coins_install_gate_hooks();

  OwnNetwork network;
  if (own && !own_network_start(state_dir, node_list, &network)) return 1;
  transport_echo_times_set_autosave(false);
  TransportOps ops;
  if (transport_get_ops(&ops) != RESULT_SUCCESS) {
    fprintf(stderr, "ombrix-deposit-demo: the node transport did not start\n");
    own_network_stop(&network);
    return 1;
  }
  int status = 1;
  if (!own && !external_network_ready(node_list, &ops)) {
    transport_release_ops();
    return 1;
  }
  core_set_transport(&ops);

  char resolved[WALLET_PATH_SIZE] = {0};
  if (wallet_create_folders(wallet.c_str()) != RESULT_SUCCESS || wallet_registry_add(wallet.c_str(), 0) != 0 ||
      !wallet_registry_path_at(0, resolved, sizeof resolved)) {
    fprintf(stderr, "ombrix-deposit-demo: cannot create the wallet in %s\n", wallet.c_str());
  } else {
    // Recovery first: a deposit an earlier run left unfinished ends now.
    BootRecoveryReport boot;
    memset(&boot, 0, sizeof boot);
    coin_boot_recovery(&ops, &boot);
    if (boot.interrupted_tasks || boot.unprocessed || boot.imports || boot.graded) {
      printf("Recovered an unfinished run: %d interrupted tasks, %d unprocessed coins, %d imports, %d graded\n",
             boot.interrupted_tasks, boot.unprocessed, boot.imports, boot.graded);
    }
    bool ready = true;
    if (own) {
      uint32_t first = 0;
      if (testnet_state_issue(network.state, 0, (size_t)coin_count, source.c_str(), &first) != RESULT_SUCCESS) {
        fprintf(stderr, "ombrix-deposit-demo: cannot issue coins into %s\n", source.c_str());
        ready = false;
      } else {
        printf("Issued %d coins of 1 TK (serial numbers %u-%u) into %s\n", coin_count, first,
               (unsigned)(first + coin_count - 1), source.c_str());
      }
    }
    const int waiting = ready ? count_files(source) : 0;
    if (ready && waiting == 0) {
      fprintf(stderr,
              "ombrix-deposit-demo: no coins to deposit in %s; issue some with\n"
              "  ombrix-testnet --state-dir STATE-DIR --data-dir %s --issue 5\n",
              source.c_str(), data_dir.c_str());
      ready = false;
    }
    if (ready) status = deposit_and_report(source, resolved, &ops, waiting);
  }
  core_set_transport(nullptr);
  own_network_stop(&network);
  transport_release_ops();
  return status;
}

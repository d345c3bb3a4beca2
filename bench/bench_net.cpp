/*
 * Builds the scratch folders, temporary process settings and simulated networks that benchmarks
 * run against. Nearly everything it touches is process-wide: the data folder, log level,
 * environment, transport and wallet registry. The scope classes put their setting back in the
 * destructor, while the network starters leave theirs installed. bench_net_start is the base on
 * which the content-server and conversion set-ups stack their services, each stopping at the first
 * step that fails. Once a BenchConvertNet has started, its record supplies the wallet names and
 * serial numbers for later calls, and it must be entered again after another set-up has moved the
 * transport or data folder.
 */
#include "bench/bench_net.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "coins/gate_hooks.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/core_settings.h"
#include "core/endpoint.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/transport_slot.h"
#include "testnet/coin_service.h"

namespace {

void quiet_sink(const LogRecord*, void*) {}

// The double's ticket check: the server coin redeems the 25 tickets at the nodes.
int redeem_at_nodes(const uint32_t tickets[25], int8_t den, uint32_t sn, void* user, CsdRedeemNode nodes[25]) {
  const BenchServerNet* e = static_cast<const BenchServerNet*>(user);
  JkxRedeemResult tally;
  JkxRedeemNode n[JKX_NODE_COUNT];
  // The return value says only whether the redeem call ran; on 1 the caller's nodes are left
  // unfilled. Each node's own verdict travels in its entry, where a status of 0 or more becomes
  // flag 1 and a negative one becomes 0.
  if (jkx_redeem_tickets(tickets, den, sn, &e->call, &tally, n) != RESULT_SUCCESS) return 1;
  for (int i = 0; i < 25; i++)
    nodes[i] = CsdRedeemNode{(uint8_t)(n[i].status >= 0), n[i].success, n[i].denomination, n[i].serial_number};
  return 0;
}

// Needs a started server and a filled server_coin, because the address, port and identity are read
// back from them.
void fill_endpoint(BenchServerNet* e, uint8_t key_id, uint8_t node_id) {
  endpoint_clear(&e->ep);
  e->ep.kind = ENDPOINT_KIND_SERVER;
  e->ep.profile = ENDPOINT_PROFILE_SERVER;
  e->ep.node_index = ENDPOINT_NO_NODE;
  endpoint_set_identity(&e->ep, (uint8_t)e->server_coin.denomination, e->server_coin.serial_number);
  str_copy_trunc(e->ep.literal, content_server_address(e->server), sizeof e->ep.literal);
  str_copy_trunc(e->ep.host, e->ep.literal, sizeof e->ep.host);
  e->ep.port = content_server_port(e->server);
  e->ep.key_id = key_id;
  e->ep.node_id = node_id;
}

// Folders handed out by bench_data_dir; the large runs leave hundreds of MiB
// each, so they go when the program ends.
std::mutex g_made_mutex;
// Allocated on first use and never deleted, so the list still exists when the exit handler walks
// it, whatever the order of static destruction.
std::vector<std::string>* g_made = nullptr;

void remove_made_dirs() {
  std::lock_guard<std::mutex> lock(g_made_mutex);
  if (!g_made) return;
  for (const std::string& dir : *g_made) {
    // The error_code overload keeps a folder that cannot be removed from throwing out of an exit
    // handler, and the loop goes on to the others.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  g_made->clear();
}

}  // namespace

std::string bench_fresh_dir(const char* tag) {
  const char* base = getenv("OMBRIX_TEST_TMP");
  std::string path = std::string(base && *base ? base : "/tmp") + "/ombrix_" + tag + "_XXXXXX";
  // mkdtemp replaces the XXXXXX inside path's own buffer, so on success path already holds the
  // real folder name.
  return mkdtemp(path.data()) ? path : "";
}

void bench_quiet_log() { log_set_sink(quiet_sink, nullptr); }

// The initialiser reads the old level before the body changes it, so nested scopes unwind
// correctly as long as they end in reverse order.
BenchWarnLog::BenchWarnLog() : level_(log_get_level()) { log_set_level(LOG_WARN); }

BenchWarnLog::~BenchWarnLog() { log_set_level(level_); }

BenchLogLevel::BenchLogLevel(int level) : level_(log_get_level()) { log_set_level(level); }

BenchLogLevel::~BenchLogLevel() { log_set_level(level_); }

BenchEnvVar::BenchEnvVar(const char* name, const std::string& value) : name_(name), had_(false) {
  // The old value is copied because setenv may invalidate the pointer getenv gave. had_ tells a
  // variable that was set but empty from one that was absent, which the destructor must unset
  // instead.
  if (const char* before = getenv(name)) {
    before_ = before;
    had_ = true;
  }
  setenv(name, value.c_str(), 1);
}

BenchEnvVar::~BenchEnvVar() {
  if (had_)
    setenv(name_.c_str(), before_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// Relies on the member order in the class: dir_ is initialised before data_dir_ tests it, and
// quiet_ comes first, so the log level returns only after the folder is gone.
BenchDataScope::BenchDataScope(const char* tag, bool data_dir)
    : dir_(bench_fresh_dir(tag)), data_dir_(data_dir && !dir_.empty()) {
  if (data_dir_) platform_set_data_dir(dir_.c_str());
}

BenchDataScope::~BenchDataScope() {
  // Cleared before the removal, so the process never has a deleted folder as its data folder.
  if (data_dir_) platform_set_data_dir(nullptr);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string bench_data_dir(const char* tag) {
  const std::string path = bench_fresh_dir(tag);
  if (path.empty()) return "";
  {
    std::lock_guard<std::mutex> lock(g_made_mutex);
    if (!g_made) {
      g_made = new std::vector<std::string>();
      // Registered together with the allocation, so the handler is installed once however many
      // folders are made.
      atexit(remove_made_dirs);
    }
    g_made->push_back(path);
  }
  platform_set_data_dir(path.c_str());
  return path;
}

bool bench_net_start(bool udp, Testnet** net, TransportOps* ops) {
  TestnetOptions options;
  testnet_options_init(&options);
  options.udp = udp ? 1 : 0;
  return testnet_start(&options, net) == RESULT_SUCCESS && transport_get_ops(ops) == RESULT_SUCCESS &&
         testnet_point_transport(*net) == RESULT_SUCCESS;
}

bool bench_net_setup(const char* tag, bool udp, std::string* dir, Testnet** net, TransportOps* ops) {
  const std::string path = bench_data_dir(tag);
  if (path.empty()) return false;
  if (dir) *dir = path;
  transport_echo_times_set_autosave(false);
  return bench_net_start(udp, net, ops);
}

bool bench_write_source(const std::string& path, uint64_t bytes, BenchSourceKind kind) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> chunk(4u << 20);
  // A fixed seed gives the same content on every run. It must not be zero, since this xorshift
  // would then yield zeros for ever.
  uint32_t x = 2463534242u;
  bool ok = true;
  // Progress counts whole chunks, so a size in between is rounded up: 10 MiB would write 12 MiB.
  for (uint64_t done = 0; done < bytes && ok; done += chunk.size()) {
    for (auto& b : chunk) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      if (kind == BENCH_SOURCE_TEXT) {
        // Remainders 0 to 25 give 'a' to 'z' and 26 gives a blank.
        const uint32_t r = x % 27;
        b = r == 26 ? ' ' : uint8_t('a' + r);
      } else {
        b = static_cast<uint8_t>(x);
      }
    }
    ok = file_io_write_all(fd, chunk.data(), chunk.size());
  }
  // close comes first in the test so that the descriptor is released even after a failed write.
  return close(fd) == 0 && ok;
}

double bench_percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Rounds to the nearest rank: with 10 values and p = 0.99, 8.91 + 0.5 truncates to index 9, the
  // last. The min below holds the index in range if p exceeds 1.
  size_t index = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

bool bench_server_net_start(BenchServerNet* e, uint8_t key_id, uint8_t node_id,
                            const std::vector<const CoinRecord*>& more_coins) {
  coins_install_gate_hooks();
  if (!bench_net_start(false, &e->net, &e->ops) || jkx_service_start(e->net, &e->jkx) != RESULT_SUCCESS) return false;
  core_set_transport(&e->ops);
  testnet_register_coin(e->net, e->server_coin.denomination, e->server_coin.serial_number, e->server_coin.an);
  for (const CoinRecord* c : more_coins) testnet_register_coin(e->net, c->denomination, c->serial_number, c->an);

  ContentServerOptions so;
  content_server_options_init(&so);
  str_copy_trunc(so.address, testnet_address(e->net), sizeof so.address);
  server_identity_pack((uint8_t)e->server_coin.denomination, e->server_coin.serial_number, so.cs_id);
  so.key_id = key_id;
  so.node_id = node_id;
  so.capacity = 1u << 20;
  jkx_service_made_up_secrets(so.secrets);
  // The nodes and the double must hold the same secrets under the same identity and key id, so
  // both get them from `so`, before the double starts.
  jkx_service_set_secrets(e->jkx, so.cs_id, so.key_id, so.secrets);
  // The call points into e itself (ops and server_coin), and the double is given e for its redeem
  // callback, so the record must stay at its address while the server runs.
  e->call.transport = &e->ops;
  e->call.enc_type = ENC_TYPE_KEY_COIN;
  e->call.key_provider = testnet_coin_key;
  e->call.key_provider_user = &e->server_coin;
  e->call.timeout_ms = 5000;
  so.redeem = redeem_at_nodes;
  so.redeem_user = e;
  if (content_server_start(&so, &e->server) != RESULT_SUCCESS) return false;
  fill_endpoint(e, key_id, node_id);
  return true;
}

bool bench_convert_net_start(const char* tag, const char* wallet_prefix, uint32_t first_legacy, uint32_t first_key,
                             BenchConvertNet* e) {
  e->wallet_prefix = wallet_prefix;
  e->first_legacy = e->next_legacy = first_legacy;
  e->next_key = first_key;
  e->dir = bench_data_dir(tag);
  if (e->dir.empty()) return false;
  coins_install_gate_hooks();
  transport_echo_times_set_autosave(false);
  if (!bench_net_start(false, &e->net, &e->ops)) return false;
  if (testnet_coin_service_start(e->net, &e->coins) != RESULT_SUCCESS) return false;
  if (testnet_locker_service_start(e->net, &e->lockers) != RESULT_SUCCESS) return false;
  // The convert service is built on the coin and locker services, and the credit service on the
  // convert service, which fixes this order.
  if (testnet_convert_service_start(e->net, e->coins, e->lockers, &e->convert) != RESULT_SUCCESS) return false;
  if (testnet_credit_service_install(e->convert, &e->credit) != RESULT_SUCCESS) return false;
  core_set_transport(&e->ops);
  return true;
}

bool bench_convert_net_enter(BenchConvertNet* e) {
  if (testnet_point_transport(e->net) != RESULT_SUCCESS) return false;
  core_set_transport(&e->ops);
  return platform_set_data_dir(e->dir.c_str()) == RESULT_SUCCESS;
}

bool bench_key_wallet(BenchConvertNet* e, std::string* wallet) {
  *wallet = e->dir + "/Wallets/" + e->wallet_prefix + std::to_string(e->wallets++);
  // Emptying the registry puts the new wallet at index 0, where its resolved path is read back
  // below.
  wallet_registry_clear();
  if (wallet_create_folders(wallet->c_str()) != RESULT_SUCCESS || wallet_registry_add(wallet->c_str(), 0) != 0)
    return false;
  char resolved[WALLET_PATH_SIZE], bank[WALLET_PATH_SIZE];
  wallet_registry_path_at(0, resolved, sizeof resolved);
  *wallet = resolved;
  wallet_folder_path(resolved, WALLET_FOLDER_BANK, bank, sizeof bank);
  return testnet_issue_coins(e->net, 1, e->next_key++, 1, bank, nullptr) == RESULT_SUCCESS;
}

uint32_t bench_legacy_serials(BenchConvertNet* e, size_t count) {
  // A run may end exactly at the limit: from 1,999,990, 10 serials still fit, but 11 restart. With
  // first_legacy 1,000,000 and 3 wallets made, the restart returns 1,000,003.
  if (e->next_legacy + count > 2000000) e->next_legacy = e->first_legacy + (uint32_t)e->wallets;
  const uint32_t first = e->next_legacy;
  e->next_legacy += (uint32_t)count;
  return first;
}

bool bench_object_client(Testnet* net, const std::string& dir, const CoinRecord& owner, const ServerEndpoint* ep,
                         ObjectCommandContext* ctx) {
  wallet_registry_clear();
  const std::string wallet = dir + "/Wallets/Default";
  char bank[WALLET_PATH_SIZE];
  if (wallet_create_folders(wallet.c_str()) != RESULT_SUCCESS ||
      wallet_registry_add(wallet.c_str(), 0) != RESULT_SUCCESS ||
      wallet_folder_path(wallet.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank) != RESULT_SUCCESS ||
      testnet_issue_coins(net, 1, 3000, 2, bank, nullptr) != RESULT_SUCCESS) {
    return false;
  }
  core_settings_set_allow_private_content_servers(true);
  // Zeroes the fields not set below. This is reached only after the wallet is ready, so a failure
  // above leaves ctx untouched.
  memset(ctx, 0, sizeof *ctx);
  ctx->identity.found = 1;
  ctx->identity.denomination = owner.denomination;
  ctx->identity.serial_number = owner.serial_number;
  memcpy(ctx->identity.an, owner.an, sizeof ctx->identity.an);
  ctx->mode_byte = 1;
  ctx->timeout_ms = 5000;
  // Only the pointer is stored, so the endpoint must outlive ctx.
  ctx->endpoint = ep;
  str_copy_trunc(ctx->owner, "00112233445566778899AABBCCDDEEFF", sizeof ctx->owner);
  return true;
}

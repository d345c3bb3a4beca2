// Per-command cost of the object commands' session path against the
// content-server double. The product opens the persistent session cache of
// the command's lane for every command and closes it after; this compares
// that with the same command on a cache kept open.
//
// BM_ObjectCmdCacheOpenedPerCommand: object_cmd_capabilities as the engine
// sends it (cache opened, recovered, one exchange, cache closed). The session
// itself was opened once before timing, so no key exchange is timed.
// BM_ObjectCmdOnOpenCache: the same encoded CAPABILITIES request, under its
// own name, through session_cache_exchange on a cache opened once.
// Both use the product's session opener (the registered wallet's key pair,
// tickets paid with the identity coin). Everything runs on loopback.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coins/gate_hooks.h"
#include "coins/key_coin.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/core_settings.h"
#include "core/crypto.h"
#include "core/endpoint.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "directory/jkx.h"
#include "directory/session_cache.h"
#include "testnet/coin_service.h"
#include "testnet/content_server.h"
#include "testnet/jkx_service.h"
#include "testnet/object_service.h"
#include "testnet/testnet.h"
#include "transfer/object_cmd.h"

namespace {

void quiet(const LogRecord*, void*) {}

CoinRecord obj_bench_coin(int8_t denomination, uint32_t serial, uint8_t salt) {
  CoinRecord c;
  memset(&c, 0, sizeof c);
  c.denomination = denomination;
  c.serial_number = serial;
  for (int i = 0; i < COIN_NODE_COUNT; i++)
    for (int j = 0; j < COIN_AN_SIZE; j++) c.an[i][j] = (uint8_t)(salt + i * 7 + j * 13);
  return c;
}

CoreResult obj_server_key(int node, KeyMaterial* out, void* user) {
  const CoinRecord* c = static_cast<const CoinRecord*>(user);
  memset(out, 0, sizeof *out);
  out->kind = ENC_TYPE_KEY_COIN;
  out->denomination_a = c->denomination;
  out->serial_a = c->serial_number;
  memcpy(out->key_a, c->an[node], 16);
  return RESULT_SUCCESS;
}

struct ObjEnv {
  bool ok = false;
  std::string dir;
  Testnet* net = nullptr;
  JkxService* jkx = nullptr;
  ObjectService* objects = nullptr;
  TransportOps ops{};
  ContentServerDouble* server = nullptr;
  CoinRecord server_coin, owner;
  JkxCallOptions call{};
  ServerEndpoint ep{};
  ObjectCommandContext ctx{};
};

int obj_redeem(const uint32_t tickets[25], int8_t den, uint32_t sn, void* user, CsdRedeemNode nodes[25]) {
  ObjEnv* e = static_cast<ObjEnv*>(user);
  JkxRedeemResult tally;
  JkxRedeemNode n[JKX_NODE_COUNT];
  if (jkx_redeem_tickets(tickets, den, sn, &e->call, &tally, n) != RESULT_SUCCESS) return 1;
  for (int i = 0; i < 25; i++)
    nodes[i] = CsdRedeemNode{(uint8_t)(n[i].status >= 0), n[i].success, n[i].denomination, n[i].serial_number};
  return 0;
}

// Set up once for the program; the data folder is left under /tmp.
ObjEnv* obj_env() {
  static ObjEnv e;
  static bool tried = false;
  if (tried) return e.ok ? &e : nullptr;
  tried = true;
  log_set_sink(quiet, nullptr);
  const char* base = getenv("OMBRIX_TEST_TMP");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/objbench_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return nullptr;
  e.dir = buf.data();
  platform_set_data_dir(e.dir.c_str());
  coins_install_gate_hooks();
  TestnetOptions o;
  testnet_options_init(&o);
  o.udp = 0;
  if (testnet_start(&o, &e.net) != RESULT_SUCCESS || jkx_service_start(e.net, &e.jkx) != RESULT_SUCCESS ||
      object_service_start(e.net, (e.dir + "/objects").c_str(), &e.objects) != RESULT_SUCCESS ||
      transport_get_ops(&e.ops) != RESULT_SUCCESS) {
    return nullptr;
  }
  for (int i = 0; i < TRANSPORT_NODE_COUNT; i++) {
    NodeEndpoint ne;
    memset(&ne, 0, sizeof ne);
    ne.index = (uint8_t)i;
    str_copy_trunc(ne.host, testnet_address(e.net), sizeof ne.host);
    ne.port = testnet_node_port(e.net, i);
    ne.valid = 1;
    transport_node_set_endpoint(i, &ne);
  }
  core_set_transport(&e.ops);
  e.server_coin = obj_bench_coin(2, 0x1234, 0x21);
  e.owner = obj_bench_coin(3, 90001, 0x77);
  for (const CoinRecord* c : {&e.server_coin, &e.owner})
    testnet_register_coin(e.net, c->denomination, c->serial_number, c->an);

  ContentServerOptions so;
  content_server_options_init(&so);
  str_copy_trunc(so.address, testnet_address(e.net), sizeof so.address);
  server_identity_pack((uint8_t)e.server_coin.denomination, e.server_coin.serial_number, so.cs_id);
  so.key_id = 2;
  so.node_id = 7;
  so.capacity = 1u << 20;
  for (int i = 0; i < JKX_NODE_COUNT; i++) {
    for (int j = 0; j < JKX_SECRET_LEN; j++) so.secrets[i][j] = (uint8_t)(i * 31 + j * 3 + 9);
    jkx_service_set_secret(e.jkx, i, so.cs_id, so.key_id, so.secrets[i]);
  }
  e.call.transport = &e.ops;
  e.call.enc_type = ENC_TYPE_KEY_COIN;
  e.call.key_provider = obj_server_key;
  e.call.key_provider_user = &e.server_coin;
  e.call.timeout_ms = 5000;
  so.redeem = obj_redeem;
  so.redeem_user = &e;
  if (content_server_start(&so, &e.server) != RESULT_SUCCESS) return nullptr;
  if (object_service_attach(e.objects, e.server) != RESULT_SUCCESS) return nullptr;

  endpoint_clear(&e.ep);
  e.ep.kind = ENDPOINT_KIND_SERVER;
  e.ep.profile = ENDPOINT_PROFILE_SERVER;
  e.ep.source = ENDPOINT_SOURCE_USER;
  e.ep.node_index = ENDPOINT_NO_NODE;
  endpoint_set_identity(&e.ep, (uint8_t)e.server_coin.denomination, e.server_coin.serial_number);
  str_copy_trunc(e.ep.literal, content_server_address(e.server), sizeof e.ep.literal);
  str_copy_trunc(e.ep.host, e.ep.literal, sizeof e.ep.host);
  e.ep.port = content_server_port(e.server);
  e.ep.key_id = 2;
  e.ep.node_id = 7;

  // The registered wallet whose coins key the session's key exchange.
  wallet_registry_clear();
  const std::string wallet = e.dir + "/Wallets/Default";
  char bank[WALLET_PATH_SIZE];
  if (wallet_create_folders(wallet.c_str()) != RESULT_SUCCESS || wallet_registry_add(wallet.c_str(), 0) != RESULT_SUCCESS ||
      wallet_folder_path(wallet.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank) != RESULT_SUCCESS ||
      testnet_issue_coins(e.net, 1, 3000, 2, bank, nullptr) != RESULT_SUCCESS) {
    return nullptr;
  }
  core_settings_set_allow_private_content_servers(true);  // the double listens on loopback

  e.ctx.identity.found = 1;
  e.ctx.identity.denomination = e.owner.denomination;
  e.ctx.identity.serial_number = e.owner.serial_number;
  memcpy(e.ctx.identity.an, e.owner.an, sizeof e.ctx.identity.an);
  e.ctx.mode_byte = 1;
  e.ctx.timeout_ms = 5000;
  e.ctx.endpoint = &e.ep;
  str_copy_trunc(e.ctx.owner, "00112233445566778899AABBCCDDEEFF", sizeof e.ctx.owner);
  e.ok = true;
  return &e;
}

bool caps_via_product(ObjEnv* e, uint64_t id, ObjectCommandResult* res) {
  ObjectRequest q;
  memset(&q, 0, sizeof q);
  q.request_id = id;
  return object_cmd_capabilities(&e->ctx, &q, 0, nullptr, res) == RESULT_SUCCESS &&
         res->status == OBJECT_STATUS_SUCCESS;
}

void BM_ObjectCmdCacheOpenedPerCommand(benchmark::State& state) {
  ObjEnv* e = obj_env();
  if (!e) {
    state.SkipWithError("set-up failed");
    return;
  }
  ObjectCommandResult res;
  object_result_init(&res);
  uint64_t id = 0x100000;
  if (!caps_via_product(e, id++, &res)) state.SkipWithError("warm-up failed");  // opens the session
  ContentServerStats before;
  content_server_stats(e->server, &before);
  for (auto _ : state) {
    if (!caps_via_product(e, id++, &res)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  ContentServerStats after;
  content_server_stats(e->server, &after);
  state.counters["opens"] = (double)(after.opens_accepted - before.opens_accepted);
  object_result_free(&res);
}
BENCHMARK(BM_ObjectCmdCacheOpenedPerCommand)->Unit(benchmark::kMicrosecond);

void BM_ObjectCmdOnOpenCache(benchmark::State& state) {
  ObjEnv* e = obj_env();
  if (!e) {
    state.SkipWithError("set-up failed");
    return;
  }
  const uint8_t command = OBJECT_CMD_CAPABILITIES;
  const size_t length = object_request_length(command);
  std::vector<uint8_t> bytes(length);
  // The cache the product opens for this command (same lane owner text, same store).
  uint8_t digest[32] = {};
  char owner_text[80];  // as the session path sizes it
  char data_dir[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data_dir);
  SessionCache* cache = nullptr;
  if (object_session_owner(&e->ep, object_session_lane(command, digest), owner_text, sizeof owner_text) !=
          RESULT_SUCCESS ||
      session_cache_open(data_dir, &e->owner, true, owner_text, &cache) != RESULT_SUCCESS) {
    state.SkipWithError("cache open failed");
    return;
  }
  uint64_t id = 0x900000;
  auto one = [&]() {
    ObjectRequest q;
    memset(&q, 0, sizeof q);
    q.request_id = id++;
    if (object_request_encode(command, &q, bytes.data(), bytes.size()) != RESULT_SUCCESS) return false;
    char name[160];  // journal names use at most 128 characters
    if (object_session_request_identity(command, bytes.data(), bytes.size(), digest) != RESULT_SUCCESS ||
        object_session_journal_key(e->ctx.owner, command, digest, name, sizeof name) != RESULT_SUCCESS) {
      return false;
    }
    int32_t pending = 0, status = 0;
    uint8_t* reply = nullptr;
    size_t reply_len = 0;
    const CoreResult rc = session_cache_exchange(cache, &e->ep, name, false, OBJECT_GROUP, command, bytes.data(),
                                                 bytes.size(), 5000, &pending, &status, &reply, &reply_len);
    free(reply);
    return rc == RESULT_SUCCESS && pending == SESSION_PENDING_ANSWERED && status == CSD_STATUS_SUCCESS;
  };
  if (!one()) state.SkipWithError("warm-up failed");
  ContentServerStats before;
  content_server_stats(e->server, &before);
  for (auto _ : state) {
    if (!one()) {
      state.SkipWithError("request failed");
      break;
    }
  }
  ContentServerStats after;
  content_server_stats(e->server, &after);
  state.counters["opens"] = (double)(after.opens_accepted - before.opens_accepted);
  session_cache_close(cache);
}
BENCHMARK(BM_ObjectCmdOnOpenCache)->Unit(benchmark::kMicrosecond);

}  // namespace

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

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_net.h"
#include "coins/key_coin.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/core_settings.h"
#include "core/endpoint.h"
#include "core/platform.h"
#include "directory/session_cache.h"
#include "testnet/coin_service.h"
#include "testnet/object_service.h"
#include "transfer/object_cmd.h"

namespace {

struct ObjEnv {
  std::string dir;
  BenchServerNet sn;
  ObjectService* objects = nullptr;
  CoinRecord owner;
  ObjectCommandContext ctx{};
};

// Set up once for the program; the data folder is left under /tmp.
bool set_up_obj_env(ObjEnv& e) {
  e.dir = bench_data_dir("objbench");
  if (e.dir.empty()) return false;
  e.sn.server_coin = testnet_made_up_coin(2, 0x1234, 0x21);
  e.owner = testnet_made_up_coin(3, 90001, 0x77);
  if (!bench_server_net_start(&e.sn, 2, 7, {&e.owner}) ||
      object_service_start(e.sn.net, (e.dir + "/objects").c_str(), &e.objects) != RESULT_SUCCESS ||
      object_service_attach(e.objects, e.sn.server) != RESULT_SUCCESS) {
    return false;
  }
  e.sn.ep.source = ENDPOINT_SOURCE_USER;

  if (!bench_object_client(e.sn.net, e.dir, e.owner, &e.sn.ep, &e.ctx)) return false;
  e.ctx.timeout_ms = 5000;
  return true;
}

ObjEnv* obj_env() { return bench_env_once(set_up_obj_env); }

bool caps_via_product(ObjEnv* e, uint64_t id, ObjectCommandResult* res) {
  ObjectRequest q;
  memset(&q, 0, sizeof q);
  q.request_id = id;
  return object_cmd_capabilities(&e->ctx, &q, 0, nullptr, res) == RESULT_SUCCESS &&
         res->status == OBJECT_STATUS_SUCCESS;
}

// Sessions the content-server double has accepted so far.
uint64_t server_opens(ObjEnv* e) {
  ContentServerStats stats;
  content_server_stats(e->sn.server, &stats);
  return stats.opens_accepted;
}

void BM_ObjectCmdCacheOpenedPerCommand(benchmark::State& state) {
  ObjEnv* e = bench_ready(state, obj_env());
  if (!e) return;
  ObjectCommandResult res;
  object_result_init(&res);
  uint64_t id = 0x100000;
  bench_run_requests(
      state, [&] { return caps_via_product(e, id++, &res); }, [e] { return server_opens(e); });
  object_result_free(&res);
}
BENCHMARK(BM_ObjectCmdCacheOpenedPerCommand)->Unit(benchmark::kMicrosecond);

void BM_ObjectCmdOnOpenCache(benchmark::State& state) {
  ObjEnv* e = bench_ready(state, obj_env());
  if (!e) return;
  const uint8_t command = OBJECT_CMD_CAPABILITIES;
  const size_t length = object_request_length(command);
  std::vector<uint8_t> bytes(length);
  // The cache the product opens for this command (same lane owner text, same store).
  uint8_t digest[32] = {};
  char owner_text[80];  // as the session path sizes it
  char data_dir[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data_dir);
  SessionCache* cache = nullptr;
  if (object_session_owner(&e->sn.ep, object_session_lane(command, digest), owner_text, sizeof owner_text) !=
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
    const CoreResult rc = session_cache_exchange(cache, &e->sn.ep, name, false, OBJECT_GROUP, command, bytes.data(),
                                                 bytes.size(), 5000, &pending, &status, &reply, &reply_len);
    free(reply);
    return rc == RESULT_SUCCESS && pending == SESSION_PENDING_ANSWERED && status == CSD_STATUS_SUCCESS;
  };
  bench_run_requests(state, one, [e] { return server_opens(e); });
  session_cache_close(cache);
}
BENCHMARK(BM_ObjectCmdOnOpenCache)->Unit(benchmark::kMicrosecond);

}  // namespace

// What the session cache saves: a named request on a cached Type 9 session
// (one TCP exchange with the content server plus two journal transactions)
// against the same request on a fresh cache, which first opens a session: a
// key exchange with all 25 simulated nodes, the session open, and the
// server's JKX-REDEEM round over the same 25 nodes for the tickets.
//
// BM_SessionCachedRequest: one echo of 64 bytes under a new name on a warm
// in-memory cache. BM_SessionFreshOpen: a new in-memory cache, the same
// request (so a session open first), the cache closed. Everything runs on one
// loopback address of its own.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coins/gate_hooks.h"
#include "core/crypto.h"
#include "core/endpoint.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "directory/jkx.h"
#include "directory/session_cache.h"
#include "testnet/content_server.h"
#include "testnet/jkx_service.h"
#include "testnet/testnet.h"

namespace {

void quiet_sink(const LogRecord*, void*) {}

CoinRecord bench_coin(int8_t denomination, uint32_t serial, uint8_t salt) {
  CoinRecord c;
  memset(&c, 0, sizeof c);
  c.denomination = denomination;
  c.serial_number = serial;
  for (int i = 0; i < COIN_NODE_COUNT; i++)
    for (int j = 0; j < COIN_AN_SIZE; j++) c.an[i][j] = (uint8_t)(salt + i * 7 + j * 13);
  return c;
}

CoreResult server_key(int node, KeyMaterial* out, void* user) {
  const CoinRecord* c = static_cast<const CoinRecord*>(user);
  memset(out, 0, sizeof *out);
  out->kind = ENC_TYPE_KEY_COIN;
  out->denomination_a = c->denomination;
  out->serial_a = c->serial_number;
  memcpy(out->key_a, c->an[node], 16);
  return RESULT_SUCCESS;
}

// The nodes, the double and the endpoint, set up once for the program.
struct Env {
  bool ok = false;
  Testnet* net = nullptr;
  JkxService* svc = nullptr;
  TransportOps ops{};
  ContentServerDouble* server = nullptr;
  CoinRecord server_coin, key_coin, owner;
  JkxCallOptions call{};
  ServerEndpoint ep{};
  uint64_t opens = 0;
};

int redeem(const uint32_t tickets[25], int8_t den, uint32_t sn, void* user, CsdRedeemNode nodes[25]) {
  Env* e = static_cast<Env*>(user);
  JkxRedeemResult tally;
  JkxRedeemNode n[JKX_NODE_COUNT];
  if (jkx_redeem_tickets(tickets, den, sn, &e->call, &tally, n) != RESULT_SUCCESS) return 1;
  for (int i = 0; i < 25; i++) nodes[i] = CsdRedeemNode{(uint8_t)(n[i].status >= 0), n[i].success,
                                                        n[i].denomination, n[i].serial_number};
  return 0;
}

CoreResult open_cb(void* user, const ServerEndpoint* ep, const CoinRecord*, ContentServerSession* s,
                   int32_t* status) {
  Env* e = static_cast<Env*>(user);
  e->opens++;
  JkxShareRequest r;
  memset(&r, 0, sizeof r);
  r.enc_type = ENC_TYPE_KEY_COIN;
  r.enc_key = &e->key_coin;
  memcpy(r.cs_id, ep->cs_id, 16);
  r.key_id = ep->key_id;
  r.ticket_coin = &e->owner;
  r.tickets_wanted = 1;
  r.shares_needed = JKX_MIN_SHARES;
  return session_cache_open_via_jkx(&r, ep, s, status);
}

Env* env() {
  static Env e;
  static bool tried = false;
  if (tried) return e.ok ? &e : nullptr;
  tried = true;
  log_set_sink(quiet_sink, nullptr);
  coins_install_gate_hooks();
  TestnetOptions o;
  testnet_options_init(&o);
  o.udp = 0;
  if (testnet_start(&o, &e.net) != RESULT_SUCCESS || jkx_service_start(e.net, &e.svc) != RESULT_SUCCESS ||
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
  e.server_coin = bench_coin(2, 0x1234, 0x21);
  e.key_coin = bench_coin(1, 777, 0x55);
  e.owner = bench_coin(3, 90001, 0x77);
  for (const CoinRecord* c : {&e.server_coin, &e.key_coin, &e.owner})
    testnet_register_coin(e.net, c->denomination, c->serial_number, c->an);
  ContentServerOptions so;
  content_server_options_init(&so);
  str_copy_trunc(so.address, testnet_address(e.net), sizeof so.address);
  server_identity_pack((uint8_t)e.server_coin.denomination, e.server_coin.serial_number, so.cs_id);
  so.key_id = 1;
  so.capacity = 1u << 20;
  for (int i = 0; i < JKX_NODE_COUNT; i++) {
    for (int j = 0; j < JKX_SECRET_LEN; j++) so.secrets[i][j] = (uint8_t)(i * 31 + j * 3 + 9);
    jkx_service_set_secret(e.svc, i, so.cs_id, so.key_id, so.secrets[i]);
  }
  e.call.transport = &e.ops;
  e.call.enc_type = ENC_TYPE_KEY_COIN;
  e.call.key_provider = server_key;
  e.call.key_provider_user = &e.server_coin;
  e.call.timeout_ms = 5000;
  so.redeem = redeem;
  so.redeem_user = &e;
  if (content_server_start(&so, &e.server) != RESULT_SUCCESS) return nullptr;
  endpoint_clear(&e.ep);
  e.ep.kind = ENDPOINT_KIND_SERVER;
  e.ep.profile = ENDPOINT_PROFILE_SERVER;
  e.ep.node_index = ENDPOINT_NO_NODE;
  endpoint_set_identity(&e.ep, (uint8_t)e.server_coin.denomination, e.server_coin.serial_number);
  str_copy_trunc(e.ep.literal, content_server_address(e.server), sizeof e.ep.literal);
  str_copy_trunc(e.ep.host, e.ep.literal, sizeof e.ep.host);
  e.ep.port = content_server_port(e.server);
  e.ep.key_id = 1;
  e.ok = true;
  return &e;
}

bool one_request(Env* e, SessionCache* cache, uint64_t n) {
  char name[32];
  snprintf(name, sizeof name, "bench-%llu", (unsigned long long)n);
  uint8_t payload[64];
  memset(payload, (int)(n & 0xFF), sizeof payload);
  int32_t pending = 0, status = 0;
  uint8_t* reply = nullptr;
  size_t reply_len = 0;
  const CoreResult rc = session_cache_exchange(cache, &e->ep, name, false, 0, 0, payload, sizeof payload, 5000,
                                               &pending, &status, &reply, &reply_len);
  free(reply);
  return rc == RESULT_SUCCESS && status == 250;
}

void BM_SessionCachedRequest(benchmark::State& state) {
  Env* e = env();
  if (!e) {
    state.SkipWithError("set-up failed");
    return;
  }
  SessionCache* cache = nullptr;
  if (session_cache_open(".", &e->owner, false, "bench-cached", &cache) != RESULT_SUCCESS) {
    state.SkipWithError("cache open failed");
    return;
  }
  session_cache_set_callbacks(cache, open_cb, nullptr, e);
  uint64_t n = 0;
  if (!one_request(e, cache, n++)) state.SkipWithError("warm-up failed");
  const uint64_t opens = e->opens;
  for (auto _ : state) {
    if (!one_request(e, cache, n++)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["opens"] = (double)(e->opens - opens);
  session_cache_close(cache);
}
BENCHMARK(BM_SessionCachedRequest)->Unit(benchmark::kMicrosecond);

void BM_SessionFreshOpen(benchmark::State& state) {
  Env* e = env();
  if (!e) {
    state.SkipWithError("set-up failed");
    return;
  }
  uint64_t n = 0;
  const uint64_t opens = e->opens;
  for (auto _ : state) {
    SessionCache* cache = nullptr;
    if (session_cache_open(".", &e->owner, false, "bench-fresh", &cache) != RESULT_SUCCESS) {
      state.SkipWithError("cache open failed");
      break;
    }
    session_cache_set_callbacks(cache, open_cb, nullptr, e);
    const bool ok = one_request(e, cache, n++);
    session_cache_close(cache);
    if (!ok) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["opens"] = benchmark::Counter((double)(e->opens - opens), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SessionFreshOpen)->Unit(benchmark::kMillisecond);

}  // namespace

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

#include "bench/bench_net.h"
#include "directory/session_cache.h"

namespace {

// The nodes, the double and the endpoint, set up once for the program.
struct Env {
  BenchServerNet sn;
  CoinRecord key_coin, owner;
  uint64_t opens = 0;
};

CoreResult open_cb(void* user, const ServerEndpoint* ep, const CoinRecord*, ContentServerSession* s, int32_t* status) {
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

bool set_up_env(Env& e) {
  e.sn.server_coin = testnet_made_up_coin(2, 0x1234, 0x21);
  e.key_coin = testnet_made_up_coin(1, 777, 0x55);
  e.owner = testnet_made_up_coin(3, 90001, 0x77);
  return bench_server_net_start(&e.sn, 1, 0, {&e.key_coin, &e.owner});
}

Env* env() { return bench_env_once(set_up_env); }

bool one_request(Env* e, SessionCache* cache, uint64_t n) {
  char name[32];
  snprintf(name, sizeof name, "bench-%llu", (unsigned long long)n);
  uint8_t payload[64];
  memset(payload, (int)(n & 0xFF), sizeof payload);
  int32_t pending = 0, status = 0;
  uint8_t* reply = nullptr;
  size_t reply_len = 0;
  const CoreResult rc = session_cache_exchange(cache, &e->sn.ep, name, false, 0, 0, payload, sizeof payload, 5000,
                                               &pending, &status, &reply, &reply_len);
  free(reply);
  return rc == RESULT_SUCCESS && status == 250;
}

void BM_SessionCachedRequest(benchmark::State& state) {
  Env* e = bench_ready(state, env());
  if (!e) return;
  SessionCache* cache = nullptr;
  if (session_cache_open(".", &e->owner, false, "bench-cached", &cache) != RESULT_SUCCESS) {
    state.SkipWithError("cache open failed");
    return;
  }
  session_cache_set_callbacks(cache, open_cb, nullptr, e);
  uint64_t n = 0;
  bench_run_requests(
      state, [&] { return one_request(e, cache, n++); }, [e] { return e->opens; });
  session_cache_close(cache);
}
BENCHMARK(BM_SessionCachedRequest)->Unit(benchmark::kMicrosecond);

void BM_SessionFreshOpen(benchmark::State& state) {
  Env* e = bench_ready(state, env());
  if (!e) return;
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

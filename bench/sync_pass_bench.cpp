// The user's sync over a mailbox with 100 small messages waiting: each
// iteration posts 100 tells (1 KiB bodies, striped over the simulated nodes)
// on both beacon nodes and times one sync pass that Peeks, fetches, decodes
// and stores them all. Counter messages_per_s: messages received per second
// of the timed part. Anchor: peek_ms, one Peek of the same mailbox answering
// the same 100 tells, in the same run; x_peek = pass time / Peek time (how
// many Peeks one whole sync costs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

#include "bench/bench_net.h"
#include "coins/gate_hooks.h"
#include "core/log.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/sync_pass.h"
#include "directory/mail_identity.h"
#include "mail/beacon_poller.h"
#include "mail/peek_ping.h"
#include "mail/receive_test_support.h"

namespace {

using receivetest::Harness;
using receivetest::OutMessage;

constexpr int kMessages = 100;

// Milliseconds of one Peek of the mailbox at the primary beacon for the
// tells stamped from `since` on.
double peek_ms(Harness& h, uint32_t since, int* tells_out) {
  PeekPingContext ctx;
  memset(&ctx, 0, sizeof ctx);
  ctx.denomination = h.identity.denomination;
  ctx.serial_number = h.identity.serial_number;
  memcpy(ctx.an, h.identity.an[BEACON_PRIMARY_NODE], sizeof ctx.an);
  ctx.flag = PEEK_PING_FLAG;
  ctx.key = &h.identity;
  ctx.since = since;
  PeekPingResult r;
  peek_ping_result_init(&r);
  const auto start = std::chrono::steady_clock::now();
  peek_run(&ctx, BEACON_PRIMARY_NODE, &h.ops, 10000, &r);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  *tells_out = r.parsed_count;
  peek_ping_result_free(&r);
  return ms;
}

void BM_SyncPass(benchmark::State& state) {
  const BenchLogLevel quiet(LOG_ERROR);
  mail_identity_test_reset();
  Harness h;
  if (!h.start()) {
    state.SkipWithError(("harness: " + h.error).c_str());
    h.stop();
    return;
  }
  coins_install_gate_hooks();
  if (h.file_identity_coin() != RESULT_SUCCESS || inproc_set_paths(h.dir.c_str(), &h.ops) != INPROC_OK) {
    state.SkipWithError("identity");
    h.stop();
    return;
  }
  // Each iteration's tells are newer than the beacon time the last pass left.
  uint32_t stamp = (uint32_t)time(nullptr) - 200;
  uint32_t serial = 1;
  int64_t received = 0;
  double pass_ms = 0, last_peek_ms = 0;
  bool short_pass = false;
  for (auto _ : state) {
    state.PauseTiming();
    stamp += kMessages;
    for (int i = 0; i < kMessages; ++i) {
      OutMessage m;
      Harness::guid_of(serial, m.guid);
      Harness::locker_of(serial, m.locker);
      m.timestamp = stamp + (uint32_t)i;
      m.body = std::string(1024, (char)('a' + serial % 26));
      ++serial;
      h.post(h.send(m), -1);
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    SyncRequest request{600000, kMessages * 2, 0, 1};
    SyncReport report;
    inproc_sync_pass(&request, &report);
    pass_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    received += report.received;
    short_pass = short_pass || report.received != kMessages;
    state.PauseTiming();
    int tells = 0;
    last_peek_ms = peek_ms(h, stamp - 1, &tells);
    short_pass = short_pass || tells < kMessages;
    state.ResumeTiming();
  }
  if (short_pass) state.SkipWithError("a pass did not receive every message");
  state.counters["messages_per_s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  state.counters["peek_ms"] = last_peek_ms;
  if (last_peek_ms > 0 && state.iterations() > 0)
    state.counters["x_peek"] = (pass_ms / static_cast<double>(state.iterations())) / last_peek_ms;
  inproc_set_paths(nullptr, nullptr);
  h.stop();
  mail_identity_test_reset();
}

}  // namespace

BENCHMARK(BM_SyncPass)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Messages received per second by the beacon's four download workers: each
// iteration queues a batch of stored tells and waits until every message is
// fetched from the simulated stripe store (two data stripes and parity),
// decoded and stored in the Inbox. Message sizes: 10 KiB and 1 MiB bodies.
// Counter messages_per_s: messages stored per second of the timed part.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "mail/beacon_poller.h"
#include "mail/receive_test_support.h"
#include "mail/received_tells.h"

namespace {

using receivetest::Harness;
using receivetest::OutMessage;

constexpr int kBatch = 16;

void BM_ReceiveMessages(benchmark::State& state) {
  log_set_level(LOG_ERROR);
  const size_t body_size = static_cast<size_t>(state.range(0));
  Harness h;
  if (!h.start()) {
    state.SkipWithError(("harness: " + h.error).c_str());
    h.stop();
    return;
  }
  BeaconConfig* beacon = h.make_beacon();
  if (beacon == nullptr || beacon_start_threads(beacon) != RESULT_SUCCESS) {
    state.SkipWithError("beacon did not start");
    h.stop();
    return;
  }
  std::string body(body_size, 'a');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('a' + i % 26);
  uint32_t serial = 1;
  int expected = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<TellRecord> tells(kBatch);
    for (auto& tell : tells) {
      OutMessage m;
      Harness::guid_of(serial, m.guid);
      Harness::locker_of(serial, m.locker);
      m.timestamp = 1760000000 + serial++;
      m.body = body;
      Harness::parse(h.send(m), &tell);
      tell_insert(&tell);
    }
    state.ResumeTiming();
    for (const auto& tell : tells) beacon_queue_push(&tell, false);
    expected += kBatch;
    while (h.received.load() + h.failed.load() + h.unavailable.load() < expected)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (h.failed.load() + h.unavailable.load() > 0) state.SkipWithError("some messages failed");
  state.SetItemsProcessed(static_cast<int64_t>(h.received.load()));
  // The goal row of the receive path reads this one (at least 500 for 10 KiB
  // bodies on loopback).
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(h.received.load()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(h.received.load()) * static_cast<int64_t>(body_size));
  h.stop();
  log_set_level(LOG_INFO);
}

}  // namespace

BENCHMARK(BM_ReceiveMessages)->Arg(10 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

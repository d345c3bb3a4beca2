// Messages received per second by the beacon's four download workers: each
// iteration queues a batch of stored tells and waits until every message is
// fetched from the simulated stripe store (two data stripes and parity),
// decoded and stored in the Inbox. Message sizes: 10 KiB and 1 MiB bodies.
// Counter messages_per_s: messages stored per second of the timed part.
// Anchor: saves_per_s, the disk's own pace in the same run (four threads
// saving documents of the same size into the same store, each save a synced
// file, a rename and a folder sync); x_saves = messages_per_s / saves_per_s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_net.h"
#include "core/log.h"
#include "core/wire_codec.h"
#include "kwix/kwix_store.h"
#include "mail/beacon_poller.h"
#include "mail/receive_test_support.h"
#include "mail/received_tells.h"

namespace {

using receivetest::Harness;
using receivetest::OutMessage;

constexpr int kBatch = 16;
constexpr int kWorkers = 4;  // as the beacon's download workers

// Documents of `size` bytes saved per second by four threads for about a
// second (ids apart from every message's).
double document_saves_per_s(size_t size) {
  const std::vector<uint8_t> doc(size, 'd');
  std::atomic<int> saved{0};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWorkers; t++)
    threads.emplace_back([&, t] {
      uint8_t id[16] = {0xA7, static_cast<uint8_t>(t)};
      for (uint32_t n = 0; std::chrono::steady_clock::now() < end; n++) {
        be_put32(id + 12, n);
        if (kwix_document_save(id, doc.data(), doc.size()) == 1) saved++;
      }
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return saved.load() / seconds;
}

void BM_ReceiveMessages(benchmark::State& state) {
  const BenchLogLevel quiet(LOG_ERROR);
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
  // After the timed part, whose syncs it would otherwise slow down. Larger
  // bodies keep no document (they take the legacy body parse).
  const double saves_per_s = body_size <= KWIX_DOCUMENT_MAX_BYTES ? document_saves_per_s(body_size) : 0;
  if (saves_per_s > 0) {
    state.counters["saves_per_s"] = saves_per_s;
    state.counters["x_saves"] = benchmark::Counter(static_cast<double>(h.received.load()) / saves_per_s,
                                                   benchmark::Counter::kIsRate);
  }
  state.SetBytesProcessed(static_cast<int64_t>(h.received.load()) * static_cast<int64_t>(body_size));
  h.stop();
}

}  // namespace

BENCHMARK(BM_ReceiveMessages)->Arg(10 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

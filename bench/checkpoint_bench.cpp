// Parent-job checkpoints against SHA-256 of the same bytes, in the same run:
// one round writes a 1 MiB or 128 MiB payload into a fresh slot (hash,
// insert, read-back compare) and reads it back (select, hash check, copy).
// Each write hashes once and each read once, so a round costs at least two
// hashes; x_sha256 (one hash over the round time) shows how much the
// database adds on top of that floor.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "bench/bench_net.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/platform.h"
#include "mail/mail_db.h"
#include "mail/parent_jobs.h"

namespace {

const std::vector<uint8_t>& payload(size_t size) {
  static std::vector<uint8_t> bytes;
  if (bytes.size() != size) {
    bytes.resize(size);
    uint32_t x = 2463534242u;
    for (auto& b : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
  }
  return bytes;
}

double sha256_seconds(const std::vector<uint8_t>& bytes) {
  return bench_anchor::seconds_per_op("sha256:" + std::to_string(bytes.size()), [&bytes] {
    uint8_t out[32];
    crypto_sha256(bytes.data(), bytes.size(), out);
    benchmark::DoNotOptimize(out);
  });
}

void BM_CheckpointWriteRead(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t>& bytes = payload(size);
  const double anchor = sha256_seconds(bytes);

  BenchDataScope scope("checkpoint_bench");
  if (!scope.ready()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string& dir = scope.dir();
  uint8_t guid[16] = {0xB0, 0x0C};
  if (ombrix_db_open(dir.c_str(), nullptr, 0) != RESULT_SUCCESS ||
      parent_create(guid, "bench-checkpoints", "request", 7) != RESULT_SUCCESS) {
    state.SkipWithError("mail database not ready");
  } else {
    for (auto _ : state) {
      if (parent_checkpoint_write(guid, PARENT_SLOT_PLAN, bytes.data(), bytes.size()) != RESULT_SUCCESS) {
        state.SkipWithError("write failed");
        break;
      }
      uint8_t* back = nullptr;
      size_t length = 0;
      if (parent_checkpoint_read(guid, PARENT_SLOT_PLAN, &back, &length) != RESULT_SUCCESS || length != size) {
        free(back);
        state.SkipWithError("read failed");
        break;
      }
      benchmark::DoNotOptimize(back);
      free(back);
      state.PauseTiming();  // the slot is written once: clear it for the next round
      sqlite3_exec(ombrix_db_handle(), "DELETE FROM ombrix_parent_checkpoints WHERE slot = 1", nullptr, nullptr,
                   nullptr);
      state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    bench_anchor::set_ratio(state, "x_sha256", anchor);
  }
  ombrix_db_close();
}

}  // namespace

BENCHMARK(BM_CheckpointWriteRead)->Arg(1 << 20)->Arg(128 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

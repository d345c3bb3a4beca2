// Rebuilding one message-sized object (10 KiB, two data stripes and parity,
// one data stripe lost) from its stripe files, then reading it back and
// removing it, as the receive of a message with a revised manifest does.
// Arg 0: the destination is kept (synced with its folders, as an attachment
// file is); arg 1: a scratch destination (the message body: read back and
// removed at once, never synced). Counter objects_per_s; the scratch row
// also prints x_kept, its pace over the kept row's measured in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_net.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "transfer/object_receive.h"
#include "transfer/stripe.h"

namespace {

constexpr size_t kObjectBytes = 10 * 1024;
constexpr int kData = 2;

// The stripe files of one object in a fresh folder, which goes with it.
struct ObjectStripes {
  std::string dir;
  std::string paths[kData + 1];
  uint8_t sha[32] = {};
  bool ok = false;
  ObjectStripes() {
    dir = bench_fresh_dir("object_rebuild");
    if (dir.empty()) return;
    std::vector<uint8_t> data(kObjectBytes);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    crypto_sha256(data.data(), data.size(), sha);
    uint8_t* stripes[kData] = {};
    size_t lengths[kData] = {};
    uint8_t* parity = nullptr;
    size_t parity_length = 0;
    ok = stripe_split(data.data(), data.size(), kData, stripes, lengths) == RESULT_SUCCESS &&
         stripe_parity_build(stripes, lengths, kData, &parity, &parity_length) == RESULT_SUCCESS;
    for (int i = 0; i <= kData && ok; i++) {
      paths[i] = dir + "/s" + std::to_string(i);
      const uint8_t* bytes = i < kData ? stripes[i] : parity;
      const size_t length = i < kData ? lengths[i] : parity_length;
      ok = file_io_write_file(paths[i].c_str(), bytes, length) == RESULT_SUCCESS;
    }
    for (auto* s : stripes) stripe_buffer_free(s);
    stripe_buffer_free(parity);
  }
  ~ObjectStripes() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  // One rebuild into a destination of its own, read back and removed.
  bool receive_one(bool scratch, uint64_t n) const {
    const char* p[25] = {};
    p[1] = paths[1].c_str();  // data stripe 0 is lost
    p[kData] = paths[kData].c_str();
    const std::string destination = dir + "/Reconstructed/" + std::to_string(n) + ".bin";
    char error[256];
    const CoreResult rc = scratch ? stripe_files_rebuild_scratch(p, kData, kData, kObjectBytes, sha,
                                                                 destination.c_str(), nullptr, error, sizeof error)
                                  : stripe_files_rebuild(p, kData, kData, kObjectBytes, sha, destination.c_str(),
                                                         nullptr, error, sizeof error);
    std::vector<uint8_t> back;
    const bool read = rc == RESULT_SUCCESS &&
                      file_io_read_file(destination.c_str(), &back, kObjectBytes) == RESULT_SUCCESS &&
                      back.size() == kObjectBytes;
    unlink(destination.c_str());
    return read;
  }
};

void BM_ReceiveObjectRebuild(benchmark::State& state) {
  const bool scratch = state.range(0) == 1;
  ObjectStripes object;
  if (!object.ok) {
    state.SkipWithError("stripe files could not be laid out");
    return;
  }
  uint64_t n = 0;
  for (auto _ : state)
    if (!object.receive_one(scratch, n++)) {
      state.SkipWithError("rebuild failed");
      return;
    }
  state.counters["objects_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  if (!scratch) return;
  // The kept road after the timed part, on a sample (each takes tens of ms).
  const uint64_t sample = std::min<uint64_t>(n, 32);
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < sample; i++)
    if (!object.receive_one(false, n + i)) return;
  const double kept_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (kept_s > 0 && sample > 0)
    state.counters["x_kept"] =
        benchmark::Counter(kept_s / static_cast<double>(sample), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_ReceiveObjectRebuild)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

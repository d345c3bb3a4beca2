// Stripe staging of one 256 MiB attachment (read in blocks, bit-interleaved
// into four data stripes plus parity, SHA-256 of every stripe and of the
// file, CRC-32, five stripe files written and synced) against reading the
// same file once and hashing it, measured in the same run on the same file.
// x_read_sha256 is (read + hash time) / (staging time): the share of the
// staging's time that the unavoidable read-and-hash pass would take alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "bench/bench_net.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/platform.h"
#include "mail/stripe_staging.h"

namespace {

constexpr uint64_t kFileBytes = 256ull << 20;
constexpr size_t kReadChunk = 4u << 20;

// One read of the whole file with a SHA-256 over it: the best of three.
double read_and_hash_seconds(const std::string& path) {
  std::vector<uint8_t> chunk(kReadChunk);
  double best = 1e30;
  for (int round = 0; round < 3; round++) {
    const double start = bench_anchor::wall_seconds();
    int fd = file_io_open_read(path.c_str());
    Sha256Ctx* ctx = nullptr;
    if (fd < 0 || sha256_ctx_new(&ctx) != RESULT_SUCCESS) {
      if (fd >= 0) close(fd);
      return 0;
    }
    ssize_t got;
    while ((got = file_io_read_upto(fd, chunk.data(), chunk.size())) > 0)
      sha256_ctx_update(ctx, chunk.data(), (size_t)got);
    uint8_t digest[32];
    sha256_ctx_final(ctx, digest);
    benchmark::DoNotOptimize(digest);
    sha256_ctx_free(ctx);
    close(fd);
    best = std::min(best, bench_anchor::wall_seconds() - start);
  }
  return best;
}

void BM_StageStripes256MiB(benchmark::State& state) {
  BenchDataScope scope("staging_bench");
  if (!scope.ready()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string source = scope.dir() + "/attachment.bin";
  double anchor = 0;
  if (!bench_write_source(source, kFileBytes, BENCH_SOURCE_RANDOM) || (anchor = read_and_hash_seconds(source)) <= 0) {
    state.SkipWithError("source file not ready");
  } else {
    uint8_t guid[16] = {0x5A, 0x6E};
    const char* lockers[5] = {"", "", "", "", ""};
    FileUploadRequest request{};
    request.source_path = source.c_str();
    request.file_size = kFileBytes;
    request.object_guid = guid;
    request.file_type = 10;
    request.storage_class = 1;
    for (int i = 0; i < 5; i++) request.slot_list[i] = uint8_t(i);
    request.server_count = 5;
    request.data_stripes = 4;
    request.locker_codes = lockers;
    auto paths = std::make_unique<FileUploadPaths[]>(1);
    auto status = std::make_unique<FileUploadStatus>();
    for (auto _ : state) {
      if (stage_stripes(&request, paths.get(), status.get()) != RESULT_SUCCESS) {
        state.SkipWithError("staging failed");
        break;
      }
      state.PauseTiming();  // each staging makes its own prep- folder: drop it
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::path(paths[0][0]).parent_path(), ec);
      state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileBytes));
    bench_anchor::set_ratio(state, "x_read_sha256", anchor);
  }
}

}  // namespace

BENCHMARK(BM_StageStripes256MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

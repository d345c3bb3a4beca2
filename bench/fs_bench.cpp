// Throughput of the durable copy, publish and the file compression on a
// large file, with the process's peak resident memory as a counter: the
// operations stream through fixed buffers, so the peak must not grow with
// the file size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_net.h"
#include "core/file_compress.h"
#include "core/fs_durable.h"

namespace {

namespace fsys = std::filesystem;

constexpr int64_t kMiB = 1024 * 1024;

double peak_rss_bytes() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return (double)ru.ru_maxrss * 1024.0;  // Linux reports KiB
}

// A scratch folder (bench_fresh_dir) holding one source file
// of `bytes` bytes: half text-like, half random, written in 1 MiB pieces.
class Scratch {
 public:
  explicit Scratch(int64_t bytes) {
    dir_ = bench_fresh_dir("fs_bench");
    FILE* f = fopen(path("source").c_str(), "wb");
    if (!f) return;
    std::mt19937 rng(42);
    std::string block((size_t)kMiB, 0);
    static const char* words[] = {"coin ", "wallet ", "mailbox ", "node ", "\n"};
    for (int64_t done = 0; done < bytes; done += kMiB) {
      size_t i = 0;
      while (i < block.size() / 2) {
        for (const char* w = words[rng() % 5]; *w && i < block.size() / 2; w++) block[i++] = *w;
      }
      for (; i < block.size(); i++) block[i] = (char)(rng() & 0xFF);
      size_t n = (size_t)std::min<int64_t>(kMiB, bytes - done);
      fwrite(block.data(), 1, n, f);
    }
    fclose(f);
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir_.empty()) fsys::remove_all(dir_, ec);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  bool ok() const { return !dir_.empty(); }

 private:
  std::string dir_;
};

void report(benchmark::State& state, int64_t bytes, double rss_before) {
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["peak_rss_MiB"] = peak_rss_bytes() / (double)kMiB;
  state.counters["peak_rss_growth_MiB"] = (peak_rss_bytes() - rss_before) / (double)kMiB;
}

// A run over a fresh scratch of state.range(0) MiB: `rounds` runs the timed
// loop (false once it skipped the benchmark); then bytes per second and the
// peak memory are reported.
template <typename Rounds>
void run_on_scratch(benchmark::State& state, Rounds rounds) {
  const int64_t bytes = state.range(0) * kMiB;
  Scratch s(bytes);
  if (!s.ok()) return state.SkipWithError("no scratch folder");
  double rss = peak_rss_bytes();
  if (!rounds(s, bytes)) return;
  report(state, bytes, rss);
}

void BM_CopyNoreplace(benchmark::State& state) {
  run_on_scratch(state, [&](const Scratch& s, int64_t) {
    for (auto _ : state) {
      bool existed = false;
      if (fs_copy_file_noreplace(s.path("source").c_str(), s.path("copy").c_str(), &existed) != RESULT_SUCCESS) {
        state.SkipWithError("copy failed");
        return false;
      }
      state.PauseTiming();
      unlink(s.path("copy").c_str());
      state.ResumeTiming();
    }
    return true;
  });
}

void BM_Publish(benchmark::State& state) {
  run_on_scratch(state, [&](const Scratch& s, int64_t) {
    bool first = true;
    for (auto _ : state) {
      state.PauseTiming();
      // The published file becomes next round's temporary.
      if (rename(s.path(first ? "source" : "target").c_str(), s.path("tmp").c_str()) != 0) {
        state.SkipWithError("setup failed");
        return false;
      }
      first = false;
      state.ResumeTiming();
      if (fs_publish_file(s.path("tmp").c_str(), s.path("target").c_str()) != RESULT_SUCCESS) {
        state.SkipWithError("publish failed");
        return false;
      }
    }
    return true;
  });
}

void BM_Compress(benchmark::State& state) {
  run_on_scratch(state, [&](const Scratch& s, int64_t bytes) {
    uint64_t stored = 0;
    for (auto _ : state) {
      int compressed = 0;
      uint64_t source_size = 0;
      if (file_compress(s.path("source").c_str(), s.path("z").c_str(), FILE_COMPRESS_ALWAYS, nullptr, &compressed,
                        &source_size, &stored) != RESULT_SUCCESS) {
        state.SkipWithError("compress failed");
        return false;
      }
    }
    state.counters["ratio"] = (double)stored / (double)bytes;
    return true;
  });
}

void BM_Decompress(benchmark::State& state) {
  const int64_t bytes = state.range(0) * kMiB;
  Scratch s(bytes);
  if (!s.ok()) return state.SkipWithError("no scratch folder");
  int compressed = 0;
  uint64_t a = 0, b = 0;
  if (file_compress(s.path("source").c_str(), s.path("z").c_str(), FILE_COMPRESS_ALWAYS, nullptr, &compressed, &a,
                    &b) != RESULT_SUCCESS)
    return state.SkipWithError("compress failed");
  double rss = peak_rss_bytes();
  for (auto _ : state) {
    if (file_decompress(s.path("z").c_str(), s.path("back").c_str()) != RESULT_SUCCESS)
      return state.SkipWithError("decompress failed");
  }
  report(state, bytes, rss);  // bytes: expanded output per second
}

}  // namespace

// 64 MiB and 512 MiB: the peak must be the same for both.
BENCHMARK(BM_CopyNoreplace)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Publish)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Compress)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decompress)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

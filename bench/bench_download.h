// The update benchmarks' measure: an update step against a plain download of
// the same file, each round in a fresh data folder.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_net.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/http_client.h"
#include "core/log.h"
#include "testnet/download_site.h"
#include "testnet/file_service.h"
#include "updates/update_manifest.h"
#include "updates/update_staging.h"

// `size` bytes of varied values: a file of one byte value would flatter the
// disk and the hash alike.
inline std::vector<uint8_t> bench_varied_bytes(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  return bytes;
}

// Writes `bytes` as the file `path`; *sha gets their SHA-256 in hex. False on
// any failure.
inline bool bench_lay_out(const std::string& path, const std::vector<uint8_t>& bytes, std::string* sha) {
  char hex[65];
  if (file_io_write_file(path.c_str(), bytes.data(), bytes.size()) != RESULT_SUCCESS ||
      sha256_hex(bytes.data(), bytes.size(), hex) != RESULT_SUCCESS)
    return false;
  *sha = hex;
  return true;
}

// A loopback download site over a scratch folder whose bin/ holds the files
// it serves; the site stops and the folder goes with the record.
struct BenchDownloadSite {
  std::string folder;
  DownloadSite* site = nullptr;
  ~BenchDownloadSite() {
    testnet_download_site_stop(site);
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
  std::string bin(const char* name) const { return folder + "/bin/" + name; }
};

// Quiets the log, installs the simulated CA and makes the fresh folder `tag`
// with its bin/; false on any failure.
inline bool bench_site_prepare(BenchDownloadSite* s, const char* tag) {
  log_set_level(LOG_ERROR);
  if (testnet_tls_ca_install() != RESULT_SUCCESS) return false;
  s->folder = bench_fresh_dir(tag);
  return !s->folder.empty() && file_io_make_dir((s->folder + "/bin").c_str(), false) == RESULT_SUCCESS;
}

// Starts the site over the laid-out folder as the updates' download site.
inline bool bench_site_start(BenchDownloadSite* s) {
  DownloadSiteOptions options{};
  options.folder = s->folder.c_str();
  return testnet_download_site_start(&options, &s->site) == RESULT_SUCCESS &&
         update_download_site_set(testnet_download_site_root(s->site)) == 0;
}

inline double bench_seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Wall seconds of one plain download of `url` with the update timeouts, the
// bytes dropped; 0 unless exactly `expected` bytes came.
inline double bench_plain_download_seconds(const std::string& url, uint64_t expected) {
  const HttpTimeouts timeouts{UPDATE_DOWNLOAD_TIMEOUT_S, UPDATE_DOWNLOAD_CONNECT_TIMEOUT_S};
  uint64_t received = 0;
  auto drop_bytes = [](void* user, const uint8_t*, size_t length) {
    *static_cast<uint64_t*>(user) += length;
    return 1;
  };
  const auto start = std::chrono::steady_clock::now();
  if (http_download_stream_direct(url.c_str(), &timeouts, drop_bytes, &received) != RESULT_SUCCESS ||
      received != expected)
    return 0;
  return bench_seconds_since(start);
}

// Each round: untimed, a plain download of `url` (`bytes` long, so both sides
// see the same machine load), a fresh data folder `data_tag` and `prepare()`;
// timed, `run(folder)`, which answers null on success or why it failed. The
// folder goes after each round. Bytes processed: `bytes` a round; counter
// "speed_vs_plain": plain seconds over run seconds.
template <typename Url, typename Prepare, typename Run>
void bench_run_against_plain_download(benchmark::State& state, Url url, uint64_t bytes, const char* data_tag,
                                      Prepare prepare, Run run) {
  double plain_total = 0, run_total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const double plain = bench_plain_download_seconds(url(), bytes);
    const std::string data = bench_fresh_dir(data_tag);
    prepare();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const char* failed = run(data);
    const double seconds = bench_seconds_since(start);
    state.PauseTiming();
    std::error_code ignored;
    std::filesystem::remove_all(data, ignored);
    state.ResumeTiming();
    if (plain <= 0 || failed) {
      state.SkipWithError(plain <= 0 ? "plain download failed" : failed);
      return;
    }
    plain_total += plain;
    run_total += seconds;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.counters["speed_vs_plain"] = run_total > 0 ? plain_total / run_total : 0;
}

// The legacy client download of a 128 MiB package from the loopback download
// site (consensus fetch of the version and the manifest, HTTPS download with
// the exact size and the SHA-256 checked, the two server programs, the
// receipts) against a plain loopback download of the same package bytes in
// the same run (HTTPS only, the bytes dropped). speed_vs_plain is the plain
// download's wall time over the client download's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_download.h"
#include "core/consensus_fetch.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/http_client.h"
#include "core/log.h"
#include "testnet/download_site.h"
#include "testnet/file_service.h"
#include "updates/component_record.h"
#include "updates/update_check.h"

namespace {

constexpr size_t kPackageBytes = 128u * 1024u * 1024u;
#define BENCH_PACKAGE "Ombrix-2026-10-02.exe"

struct World : BenchDownloadSite {
  FileService* service = nullptr;
  bool ok = false;
  ~World() { testnet_file_service_stop(service); }
};

// One site and one three-node file service for the whole run.
World& world() {
  static World w;
  static bool made = false;
  if (made) return w;
  made = true;
  if (!bench_site_prepare(&w, "download_bench_site")) return w;
  std::string package_sha, server_sha, supervisor_sha;
  if (!bench_lay_out(w.bin(BENCH_PACKAGE), bench_varied_bytes(kPackageBytes), &package_sha) ||
      !bench_lay_out(w.bin(COMPONENT_SERVER_PROGRAM), std::vector<uint8_t>(4096, 's'), &server_sha) ||
      !bench_lay_out(w.bin(COMPONENT_SUPERVISOR_PROGRAM), std::vector<uint8_t>(4096, 'u'), &supervisor_sha))
    return w;
  FileServiceOptions service_options{};
  service_options.node_count = 3;
  if (!bench_site_start(&w) || testnet_file_service_start(&service_options, &w.service) != RESULT_SUCCESS ||
      consensus_set_service_host(testnet_file_service_ip(w.service), testnet_file_service_port_base(w.service)) !=
          RESULT_SUCCESS)
    return w;
  const std::string version = "Ombrix release\n{\"linux-tar-gz\":\"2026-10-02\"}";
  const std::string manifest = "{\"version\":\"2026-10-02\",\"binaries\":{\"exe\":{\"sha256\":\"" + package_sha +
                               "\",\"size\":" + std::to_string(kPackageBytes) + ",\"filename\":\"" BENCH_PACKAGE
                               "\"}},\"server_sha256\":\"" + server_sha + "\",\"supervisor_sha256\":\"" +
                               supervisor_sha + "\",\"control_sha256\":\"" + std::string(64, '0') + "\"}";
  testnet_file_service_publish(w.service, CONSENSUS_PUB_CLIENT_VERSION, version.data(), version.size());
  testnet_file_service_publish(w.service, CONSENSUS_PUB_CLIENT_MANIFEST, manifest.data(), manifest.size());
  w.ok = true;
  return w;
}

std::string package_url() {
  char base[UPDATE_URL_SIZE];
  update_download_base(base, sizeof base);
  return std::string(base) + BENCH_PACKAGE;
}

void BM_UpdateClientDownload128MiB(benchmark::State& state) {
  World& w = world();
  if (!w.ok) {
    state.SkipWithError("no download site or file service");
    return;
  }
  // Other benchmarks of this program point the process-wide settings elsewhere.
  static const int kNodes[] = {0, 1, 2};
  update_download_site_set(testnet_download_site_root(w.site));
  consensus_set_service_host(testnet_file_service_ip(w.service), testnet_file_service_port_base(w.service));
  consensus_test_set_nodes(kNodes, 3);
  std::unique_ptr<UpdateStatus> status;
  UpdateResult result{};
  bench_run_against_plain_download(
      state, package_url, kPackageBytes, "download_bench_data",
      [&] {
        status.reset(new UpdateStatus());
        result = UpdateResult{};
      },
      [&](const std::string& data) -> const char* {
        const int rc = update_client_download(data.c_str(), status.get(), &result);
        return rc == UPDATE_RESULT_OK ? nullptr : result.message;
      });
}
BENCHMARK(BM_UpdateClientDownload128MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

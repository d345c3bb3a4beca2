// Update staging of a 100 MiB client file from the loopback download site
// (HTTPS download, SHA-256, write and sync into a fresh staging folder, the
// component records) against a plain loopback download of the same bytes in
// the same run (HTTPS only, the bytes dropped). speed_vs_plain is the plain
// download's wall time over the staging's: how much of the network speed
// staging keeps.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_download.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/http_client.h"
#include "core/log.h"
#include "testnet/download_site.h"
#include "testnet/file_service.h"
#include "updates/platform_file.h"
#include "updates/update_staging.h"

namespace {

constexpr size_t kStageBytes = 100u * 1024u * 1024u;
#define BENCH_CLIENT_FILE "Ombrix.bench.exe"

struct Site : BenchDownloadSite {
  std::string sha256;
  bool ok = false;
};

// One site for the whole run, with the 100 MiB file laid out once.
Site& site() {
  static Site s;
  static bool made = false;
  if (made) return s;
  made = true;
  if (!bench_site_prepare(&s, "staging_bench_site") ||
      !bench_lay_out(s.bin(BENCH_CLIENT_FILE), bench_varied_bytes(kStageBytes), &s.sha256) || !bench_site_start(&s))
    return s;
  s.ok = true;
  return s;
}

std::string file_url() {
  char base[UPDATE_URL_SIZE];
  update_download_base(base, sizeof base);
  return std::string(base) + BENCH_CLIENT_FILE;
}

void BM_UpdateStaging100MiB(benchmark::State& state) {
  Site& s = site();
  if (!s.ok) {
    state.SkipWithError("no download site");
    return;
  }
  std::unique_ptr<UpdateManifest> manifest(new UpdateManifest());
  update_download_base(manifest->download_base, sizeof manifest->download_base);
  ManifestComponent& client = manifest->components[COMPONENT_CLIENT];
  snprintf(client.version, sizeof client.version, "2099.01.01");
  snprintf(client.files[0].logical_name, sizeof client.files[0].logical_name, UPDATE_CLIENT_LOGICAL_NAME);
  snprintf(client.files[0].file, sizeof client.files[0].file, BENCH_CLIENT_FILE);
  snprintf(client.files[0].sha256, sizeof client.files[0].sha256, "%s", s.sha256.c_str());
  client.files[0].size = kStageBytes;
  client.file_count = 1;
  std::unique_ptr<ComponentRecord[]> records(new ComponentRecord[COMPONENT_KIND_COUNT]());
  std::unique_ptr<UpdateTransaction> txn(new UpdateTransaction());
  UpdateOps ops{};
  ops.download = update_ops_download;
  ops.now = update_ops_now_ms;
  ops.free_space = platform_free_space;

  bench_run_against_plain_download(
      state, file_url, kStageBytes, "staging_bench_data",
      [&] { update_txn_select(manifest.get(), records.get(), UPDATE_SELECT_MODE_CLIENT, txn.get()); },
      [&](const std::string& data) -> const char* {
        return update_txn_stage_strict(txn.get(), data.c_str(), &ops) == 1 ? nullptr : "staging failed";
      });
}
BENCHMARK(BM_UpdateStaging100MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

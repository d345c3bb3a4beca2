// Cost of unlocking encrypted wallets: the session derives one Argon2id key
// (64 MiB, three passes) per distinct salt found in the wallets and caches
// it, so the unlock time follows the number of salts, not the number of coin
// files, and reading a coin afterwards is a cache lookup.
//
// BM_T10Unlock/<files>/<salts>: one load-password over a wallet of <files>
// Type 10 files spread over <salts> salts. The "derivations" counter (test
// builds) is the number of Argon2id runs per unlock.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_net.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/crypto.h"

namespace {

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The keyless scan and the salt reader the session reaches through hooks,
// reduced to what an unlock needs.
CoreResult bench_scan(const char*, T10ScanResult* result, char* first, size_t size) {
  memset(result, 0, sizeof *result);
  result->complete = true;
  char wallet[WALLET_REGISTRY_PATH_SIZE];
  for (int w = 0; wallet_registry_path_at(w, wallet, sizeof wallet); ++w) {
    std::string folder = std::string(wallet) + "/Bank";
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (struct dirent* e = readdir(dir)) {
      if (strstr(e->d_name, ".bin") == nullptr) continue;
      ++result->type10_count;
      if (first != nullptr && first[0] == '\0') snprintf(first, size, "%s/%s", folder.c_str(), e->d_name);
    }
    closedir(dir);
  }
  return RESULT_SUCCESS;
}

CoreResult bench_read_salt(const char* path, uint8_t salt[16]) {
  std::vector<uint8_t> b = read_file(path);
  if (b.size() != 612 || b[0] != 0x0A) return RESULT_CORRUPT_FILE;
  memcpy(salt, b.data() + 179, 16);
  return RESULT_SUCCESS;
}

// A wallet of `files` Type 10 files over `salts` salts (header fields and
// salt only: the unlock never gets past the salts without nodes to ask).
std::string make_wallet(int files, int salts) {
  const std::string scratch = bench_fresh_dir("t10_bench");
  if (scratch.empty()) return "";
  std::string wallet = scratch + "/Wallets/Default";
  wallet_create_folders(wallet.c_str());
  for (int i = 0; i < files; ++i) {
    std::vector<uint8_t> b(612, 0);
    b[0] = 0x0A;
    b[5] = static_cast<uint8_t>(i + 1);
    b[9] = 5;
    b[28] = 0x09;
    for (int n = 0; n < 25; ++n) b[29 + n * 6 + 5] = static_cast<uint8_t>(n);
    memset(b.data() + 179, 0x40 + i % salts, 16);
    uint32_t crc = crypto_crc32c(b.data(), 608);
    for (int k = 0; k < 4; ++k) b[608 + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    std::ofstream(wallet + "/Bank/" + std::to_string(i + 1) + ".bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  return scratch;
}

void BM_T10Unlock(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  const int salts = static_cast<int>(state.range(1));
  bench_quiet_log();
  std::string root = make_wallet(files, salts);
  if (root.empty()) {
    state.SkipWithError("cannot create the wallet");
    return;
  }
  wallet_registry_load(root.c_str());  // empty registry
  wallet_registry_add((root + "/Wallets/Default").c_str(), 0);
  T10SessionHooks hooks{};
  hooks.scan_wallet_files = bench_scan;
  hooks.read_salt_checked = bench_read_salt;
  t10_session_set_hooks(&hooks);

#ifdef OMBRIX_FAILPOINTS
  uint64_t derived_before = t10_session_test_derive_count();
#endif
  for (auto _ : state) {
    T10LoadResult result{};
    if (t10_load_password("bench password", &result) != RESULT_SUCCESS) state.SkipWithError("unlock failed");
    t10_logout();
  }
#ifdef OMBRIX_FAILPOINTS
  state.counters["derivations"] = benchmark::Counter(
      static_cast<double>(t10_session_test_derive_count() - derived_before) / static_cast<double>(state.iterations()));
#endif
  t10_session_set_hooks(nullptr);
  wallet_registry_load(root.c_str());
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_T10Unlock)
    ->Args({8, 1})
    ->Args({256, 1})
    ->Args({256, 2})
    ->Args({256, 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Reading a coin after unlock: the key for a file's salt comes from the cache.
void BM_T10KeyForSalt(benchmark::State& state) {
  uint8_t key[32], salt[16];
  memset(key, 0x11, sizeof key);
  memset(salt, 0x22, sizeof salt);
  t10_key_set(key, salt);
  for (auto _ : state) {
    uint8_t out[32];
    benchmark::DoNotOptimize(t10_key_for_salt(salt, out));
    benchmark::DoNotOptimize(out);
  }
  t10_key_clear();
}
BENCHMARK(BM_T10KeyForSalt);

}  // namespace

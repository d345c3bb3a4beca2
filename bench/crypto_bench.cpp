// Throughput of the digests and ciphers that carry bulk data: SHA-256 (file
// and upload hashing) and AES-256-GCM (sealed payloads).
#include <benchmark/benchmark.h>

#include <vector>

#include "core/crypto.h"

// Each benchmark processes one buffer per iteration, filled before the timed loop, and derives
// bytes per second from iterations times buffer size.
static void BM_Sha256(benchmark::State& state) {
  std::vector<uint8_t> data((size_t)state.range(0), 0x5A);
  uint8_t out[32];
  for (auto _ : state) {
    if (sha256(data.data(), data.size(), out) != RESULT_SUCCESS) state.SkipWithError("sha256 failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
// 4,096 and 1,048,576 bytes: fixed per-call work weighs more on the smaller size.
BENCHMARK(BM_Sha256)->Arg(4 << 10)->Arg(1 << 20);

static void BM_Aes256GcmEncrypt(benchmark::State& state) {
  std::vector<uint8_t> data((size_t)state.range(0), 0xA5);
  uint8_t key[32], nonce[12], tag[16];
  // Filled ahead of the loop, so random generation stays out of the timing.
  crypto_random_fill(key, sizeof key);
  crypto_random_fill(nonce, sizeof nonce);
  for (auto _ : state) {
    // Only one data buffer is passed, so encryption happens in place and each later round takes
    // the previous ciphertext as its input.
    if (crypto_aes256_gcm_encrypt(key, nonce, nullptr, 0, data.data(), data.size(), tag) != RESULT_SUCCESS)
      state.SkipWithError("gcm failed");
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_Aes256GcmEncrypt)->Arg(4 << 10)->Arg(1 << 20);

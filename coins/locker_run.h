// The request set-up every locker operation shares: the 25 per-node keys of a
// code, the executor options and their encryption, the key body of the peek
// and the download, and the peek's run. Only the locker's own files use it
// (locker.cpp: keys, peek and puts; locker_download.cpp: the download and
// its recovery).
//
// Threads: no state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/locker.h"
#include "core/crypto.h"
#include "core/executor.h"

struct LockerDownloadResult;

// The per-node keys of one code; wiped when it goes.
struct LockerKeys {
  uint8_t k[LOCKER_NODE_COUNT][LOCKER_KEY_SIZE];
  ~LockerKeys() { crypto_wipe(k, sizeof k); }
};
void locker_keys_derive(const char* code, LockerKeys* keys);

// One executor run: its options (encryption wiped when it goes) and results.
struct LockerRun {
  ExecutorOptions options;
  ExecutorResults results;
  LockerRun() { executor_results_init(&results); }
  ~LockerRun() {
    executor_results_release(&results);
    executor_options_refuse_encryption(&options);
  }
};
void locker_run_options(ExecutorOptions* o, const TransportOps* transport);

// Chooses the encryption (first match wins): the caller's key, a key coin of
// the wallets, the first put coin, the locker keys (never for a download:
// RESULT_NOT_FOUND). Answers 0 or the refusal.
enum class LockerPurpose { kPeek, kDownload, kPut };
CoreResult locker_encryption_setup(const char* label, ExecutorOptions* o, const KeyMaterial* key, LockerPurpose purpose,
                                   const CoinRecord* first_coin, const LockerKeys* keys);

bool locker_status_ok(uint8_t status);
void locker_copy_text(char* out, size_t size, const char* text);
void locker_counts_from(const ExecutorResults& r, int32_t* errors, int32_t* timeouts, int32_t* not_asked);

// Body of the peek (the node's key) and the download (key and seed).
struct LockerKeyBody {
  const LockerKeys* keys;
  const uint8_t (*seeds)[LOCKER_SEED_SIZE];  // download only
};
CoreResult locker_key_body(int node, uint8_t** body_out, size_t* length_out, void* user);

// Peek under already chosen options (copied: the run keeps its own). With
// `as_download` (cleared by the caller) the same answers are also read as a
// download's, for a download that ends at its peek.
CoreResult locker_peek_with(const char* code, const ExecutorOptions* chosen, const LockerKeys& keys,
                            LockerPeekResult* result, LockerDownloadResult* as_download = nullptr);

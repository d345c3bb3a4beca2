// Bulk encryption and decryption of the wallets: setting a password turns
// every plaintext single-coin file into a Type 10 file, removing it turns
// every Type 10 file back into plaintext. Both walk the 34 coin folders of
// the selected wallets file by file, in place, under one authority token of
// the wallet session and with the wallet write gate held exclusively.
//
// Every replacement is one rename and happens only while the file still
// holds the exact bytes read before it was converted, so no file is ever
// half-converted or overwritten after another writer changed it. A run that
// stops part way (error, authority lost, process killed) leaves a valid mix
// of Type 10 and plaintext files; a later run with a CONFIRMED authority
// finishes the job. Multi-coin plaintext files are never encrypted (there is
// no encrypted multi-coin form).
//
// The desktop core drives them: first encryption is t10_begin_establish,
// t10_bulk_encrypt with the ESTABLISHING authority, then
// t10_confirm_established (or t10_rollback_establish); re-encryption of
// stragglers uses a CONFIRMED authority; removing the password is
// t10_bulk_decrypt with a CONFIRMED authority, then t10_after_full_decrypt.
// A decryption that leaves a wallet without any Type 10 file also removes
// its session check record (coins/session_check.h), which would otherwise
// keep the wallet counted as encrypted.
//
// Threads: a bulk run blocks its caller and no other coin-file writer runs
// meanwhile. The progress callback runs on the caller's thread. The file
// state walk takes no lock. Log lines are in CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/t10_session.h"
#include "core/result.h"

// Largest plaintext file the encryption reads as its exact-bytes token.
enum { T10_BULK_TOKEN_MAX = 65536 };
// The progress callback runs after every this many files.
enum { T10_BULK_PROGRESS_EVERY = 25 };

// Counts of one bulk run, zeroed at its start.
struct T10BulkCounts {
  uint32_t processed;  // files looked at
  uint32_t encrypted;  // Type 10 files written
  uint32_t decrypted;  // plaintext files written
  uint32_t skipped;    // files left unconverted by rule
  uint32_t errors;
  uint32_t already;     // files already in the target form, or unchanged
  uint32_t multi_coin;  // multi-coin files skipped (also in skipped)
  uint32_t busy;        // files that changed under the writer (also in errors)
  int32_t total;        // coin files in scope, counted before the walk
};

// Called with the caller's text (the task id), the counts so far and the
// caller's pointer.
typedef void (*T10BulkProgressFn)(const char* user_data, const T10BulkCounts* counts, void* callback_user);

// ---------------------------------------------------------------------------
// Bulk runs. `wallet_filter` null or empty selects every registered wallet.
//
// RESULT_SUCCESS done (counts hold the detail); RESULT_ERROR a folder had errors (the run stopped
// after that folder) or an ESTABLISHING run met a Type 10 file; RESULT_INVALID_PARAM missing or
// unfilled authority, or missing counts; RESULT_CANCELLED the authority no longer matches the
// session (the run stopped after the current file); RESULT_LOCKED the gate refused, or (decrypt)
// the authority is not a CONFIRMED one; RESULT_RECOVERY_PENDING a recovery journal is pending in a
// registered wallet (wallet_recovery_pending_count); RESULT_DURABILITY_UNCERTAIN a replacement's
// sync could not be confirmed (the run stopped there); a folder scan's code.

CoreResult t10_bulk_encrypt(const char* wallet_filter, const T10Authority* authority, T10BulkCounts* counts,
                            const char* user_data, T10BulkProgressFn callback, void* callback_user);
CoreResult t10_bulk_decrypt(const char* wallet_filter, const T10Authority* authority, T10BulkCounts* counts,
                            const char* user_data, T10BulkProgressFn callback, void* callback_user);
// One folder (index 0 to 37) of one wallet; `total` is that folder's files.
CoreResult t10_bulk_encrypt_folder(const char* wallet, int folder_index, const T10Authority* authority,
                                   T10BulkCounts* counts, const char* user_data, T10BulkProgressFn callback,
                                   void* callback_user);
CoreResult t10_bulk_decrypt_folder(const char* wallet, int folder_index, const T10Authority* authority,
                                   T10BulkCounts* counts, const char* user_data, T10BulkProgressFn callback,
                                   void* callback_user);

// Coin files (lenient scan entries) in the 34 coin folders of the selected wallets. RESULT_SUCCESS;
// RESULT_ERROR a folder scan failed; RESULT_INVALID_PARAM missing output.
CoreResult t10_count_wallet_files(const char* wallet_filter, int32_t* total_out);

// ---------------------------------------------------------------------------
// File states

enum : int {
  T10_FILE_READABLE = 0,  // a Type 10 file the session can open
  T10_FILE_NOT_TYPE10 = 1,
  T10_FILE_NOT_SINGLE = 2,  // a Type 10 header that is not single-coin
  T10_FILE_LOCKED = 3,      // the read answered 20 or 21
  T10_FILE_OTHER_SALT = 4,  // sealed under another salt than the session's key
  T10_FILE_CORRUPT = 5,     // a 612-byte file failing the checks, or another read failure
};

// The state of one file. RESULT_SUCCESS with the state; RESULT_INVALID_PARAM missing argument;
// RESULT_FILE_ERROR the size cannot be taken.
CoreResult t10_file_state(const char* path, int* state_out);

// Called per file; a non-zero answer stops the walk.
typedef int (*T10FileStateFn)(const char* path, int state, void* user);
// Walks the ".bin" files of the 34 coin folders of one wallet with their states. max_files above 0
// stops the walk (truncated) once that many files were visited and another is found. Folders that
// exist but cannot be read and files whose state cannot be taken count as errors. Outputs are
// optional. RESULT_INVALID_PARAM missing wallet or callback, else RESULT_SUCCESS.
CoreResult t10_wallet_file_states(const char* wallet, int max_files, T10FileStateFn callback, void* user,
                                  uint32_t* visited_out, bool* truncated_out, uint32_t* errors_out);

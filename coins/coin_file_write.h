// Coin file writers: the one way a coin reaches disk. Every writer puts the new bytes in a
// temporary file beside the destination, syncs it, and only then puts it in place, so a destination
// is never half-written: a file that is created never replaces anything (a file that appeared
// meanwhile answers RESULT_BUSY), and a file that is replaced must still hold the bytes the writer
// (or its caller, through an exact-bytes token) saw, else the answer is RESULT_BUSY and the
// destination stays as it is.
//
// Which form is written: coin_file_write_atomic writes a Type 10 file when the wallets hold Type 10
// files (and only under a CONFIRMED session), else a plaintext TKv3 file; the thread's plaintext
// write mode forces plaintext (for coins written outside the wallets). Multi-coin files are always
// plaintext.
//
// Locks: writers rely on the wallet write gate being held (shared) by the caller; the
// coin_file_save* forms enter it themselves. An encrypted write runs its final check and rename
// inside the session's commit fence, so a logout or a new establishment between capture and commit
// makes it answer RESULT_CANCELLED with nothing published. Lock order: gate, then session.
//
// Results: RESULT_SUCCESS written (or the destination already held this coin); RESULT_INVALID_PARAM
// bad arguments or an invalid coin; RESULT_MEMORY_ERROR no memory; RESULT_FILE_ERROR file error,
// nothing changed; RESULT_CANCELLED the session moved on; RESULT_BUSY the destination changed or
// exists contrary to what the caller expected; RESULT_LOCKED locked (the gate's or the session's
// refusal); RESULT_KEY_UNCONFIRMED replacing a Type 10 file sealed under another salt;
// RESULT_NO_CHANGE (Type 10 writer only) the destination already holds this coin;
// RESULT_DURABILITY_UNCERTAIN published but the sync could not be confirmed (the temporary file is
// kept; keep recovery data). Temporary files and created coin files get mode 0600.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/coin_file.h"
#include "coins/t10_session.h"
#include "core/fs_durable.h"
#include "core/result.h"

// The exact-original-bytes token: the destination may be replaced only while
// it still has this size and SHA-256.
struct ExactBytesToken {
  uint8_t valid;
  uint64_t size;
  uint8_t sha256[32];
};

// Tokens for bytes the caller read. From a file: RESULT_FILE_ERROR when it cannot be read.
CoreResult coin_file_token_from_bytes(const void* data, size_t size, ExactBytesToken* token);
CoreResult coin_file_token_from_file(const char* path, ExactBytesToken* token);

// What a destination holds before a move or write that must not replace
// anything else: RESULT_SUCCESS with a valid token (size and SHA-256) when
// something is there, an invalid one (valid 0) when nothing is;
// RESULT_BUSY when something is there that cannot be read.
CoreResult coin_file_dest_snapshot(const char* path, ExactBytesToken* token);
// True while the destination still holds what the snapshot saw (still
// nothing, for an invalid token).
bool coin_file_dest_unchanged(const char* path, const ExactBytesToken* token);

// Plaintext write mode of the calling thread (nests): while on,
// coin_file_write_atomic writes plaintext whatever the wallets hold.
void coin_write_plaintext_mode_begin();
void coin_write_plaintext_mode_end();
bool coin_write_plaintext_mode_is_on();

// ---------------------------------------------------------------------------
// Writers (the caller holds the wallet write gate)

// One coin in the form the wallets require (see above). An existing file is
// replaced only while it holds what was read just before.
CoreResult coin_file_write_atomic(const char* path, const CoinRecord* coin);
// One Type 10 file sealed with key and salt under a fresh nonce, keeping the reserved bytes of the
// Type 10 file it replaces. `authority` may be null: the writer then captures one itself
// (RESULT_LOCKED unless the session can give one). `token` (may be null) names the bytes the
// destination must hold.
CoreResult coin_file_write_type10_atomic(const char* path, const CoinRecord* coin, const uint8_t key[TYPE10_KEY_SIZE],
                                         const uint8_t salt[TYPE10_SALT_SIZE], const T10Authority* authority,
                                         const ExactBytesToken* token);
// One TKv3 single-coin file. Without a token it only creates (RESULT_BUSY when the destination
// exists); with one it replaces the bytes the token names. With an authority the rename runs inside
// the commit fence.
CoreResult coin_file_write_plaintext_atomic_tok(const char* path, const CoinRecord* coin, const T10Authority* authority,
                                                const ExactBytesToken* token);
// Many coins, each written as coin_file_write_atomic writes it, with two sync
// passes for the whole batch instead of several per coin: every temporary
// file is written, all are synced in one pass (fs_sync_batch), then each
// takes its name (created without replacing anything, or replacing what was
// read just before) and the names are synced in a second pass. A kill leaves
// every destination either as it was or complete; at most a temporary file
// remains. results[i] is the answer for paths[i] as coin_file_write_atomic
// gives it; RESULT_DURABILITY_UNCERTAIN for every coin put in place when the
// second pass cannot be confirmed. Type 10 files go one by one. Answers
// RESULT_INVALID_PARAM for a missing list, else RESULT_SUCCESS.
CoreResult coin_file_write_batch(const char* const* paths, const CoinRecord* coins, size_t count, CoreResult* results);
// In place, for temporary files: 439 bytes, synced.
CoreResult coin_file_write_tkv3(const char* path, const CoinRecord* coin);
// The multi-coin file of `count` coins (1 to 65,535), in place (enters the
// gate; synced) or atomically.
CoreResult coin_file_write_multi(const char* path, const CoinRecord* coins, size_t count);
CoreResult coin_file_write_multi_atomic(const char* path, const CoinRecord* coins, size_t count);

// ---------------------------------------------------------------------------
// Gated forms: enter the wallet write gate (shared; with the authority when given), write, leave.
// The gate's refusal (RESULT_LOCKED or RESULT_CANCELLED) is answered unchanged.

CoreResult coin_file_save(const char* path, const CoinRecord* coin);
CoreResult coin_file_save_type10(const char* path, const CoinRecord* coin, const uint8_t key[TYPE10_KEY_SIZE],
                                 const uint8_t salt[TYPE10_SALT_SIZE], const T10Authority* authority,
                                 const ExactBytesToken* token);
CoreResult coin_file_save_plaintext_tok(const char* path, const CoinRecord* coin, const T10Authority* authority);
CoreResult coin_file_replace_plaintext_tok(const char* path, const CoinRecord* coin, const T10Authority* authority,
                                           const ExactBytesToken* token);
CoreResult coin_file_save_multi(const char* path, const CoinRecord* coins, size_t count);
// Writes the coins into a folder under their standard name (coin_file_name.h);
// outside the state folders (Bank, Fracked, Counterfeit, Limbo, Grade,
// Suspect, Import, Pending, Imported, Trash) the name gets a random
// " xxxxxxxx" before its extension. One coin goes through
// coin_file_write_atomic, several into one multi-coin file.
CoreResult coin_file_save_to_folder(const char* folder_path, const CoinRecord* coins, size_t count, const char* tag);
// The path coin_file_save_to_folder writes to (a fresh random part outside
// the state folders), without writing. RESULT_ERROR when it does not fit.
CoreResult coin_file_folder_path(const char* folder_path, const CoinRecord* coins, size_t count, const char* tag,
                                 char path[FS_PATH_SIZE]);

#ifdef OMBRIX_FAILPOINTS
// Test builds: called by every atomic writer after its temporary file is
// written and before its final check and rename (null removes it).
typedef void (*CoinFileTestHook)(const char* destination);
void coin_file_test_set_before_commit(CoinFileTestHook hook);
#endif

// Conversion recovery journal: written into the wallet's Recovery folder
// before every SwitchShardNoSum, it holds the new coins, the 25 conversion
// values (the only way to the new coins' numbers once the nodes moved the
// legacy coins) and the legacy source coins. The batch deletes it once the
// new coins are written; the recovery pass finishes any journal it finds.
//
// File "<wallet>/Recovery/<id>.bin" (id "unknown" when none), mode 0600 in a
// 0700 folder. Two layouts, told apart by the first four bytes (on disk):
//   sealed (encrypted wallets), big-endian counts:
//     "JV3!", N (4), L (4), generation (1), byte 7 of each node's value (25),
//     a Type 10 block sealing serial 1 / denomination 0 whose 25 numbers are
//     the values with byte 7 replaced by a random byte (612), N x (dn, sn
//     big-endian), L Type 10 blocks sealing (legacy sn, kind as denomination,
//     25 numbers);
//   plain, little-endian counts and serial numbers:
//     N (4), the values (400), N x (sn, dn, 25 statuses, 25 numbers), and
//     only with legacy coins "JV2!", generation (1), L (4), L x (kind, sn,
//     25 numbers).
// N is 1 to 1,000,000 (a plain journal therefore never starts "JV3!"), L at
// most 1411. A journal is never partly visible under its name: it is written
// to "<path>.tmp", copied to "<path>.publish" and that copy renamed durably
// onto the path (a sealed one inside the session's commit fence).
//
// Writers hold the wallet write gate (convert_journal_save). Any thread.
// Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/coin_import.h"
#include "coins/convert_cmd.h"
#include "core/coin_record.h"
#include "core/result.h"

#define CONVERT_JOURNAL_SEALED_MAGIC "JV3!"
#define CONVERT_JOURNAL_LEGACY_MAGIC "JV2!"
#define CONVERT_JOURNAL_EXTENSION ".bin"

enum : uint32_t {
  CONVERT_JOURNAL_MAX_NEW = 1000000,
  CONVERT_JOURNAL_MAX_LEGACY = 1411,
};
enum : size_t {
  CONVERT_JOURNAL_SEALED_HEAD = 650,  // through the values block
  CONVERT_JOURNAL_PLAIN_HEAD = 404,
  CONVERT_JOURNAL_PLAIN_RECORD = 430,
  CONVERT_JOURNAL_LEGACY_RECORD = 405,
};

// "<wallet>/Recovery/<id>.bin". RESULT_INVALID_PARAM for a path too long or
// an id that is not a plain file name.
CoreResult convert_journal_path(const char* wallet, const char* id, char* out, size_t size);

// Writes the journal (sealed when the wallet key is held or any wallet file
// or registered wallet holds a Type 10 file). RESULT_SUCCESS;
// RESULT_INVALID_PARAM bad arguments (L above 1411 among them); RESULT_LOCKED
// sealed but the session is not CONFIRMED; RESULT_FILE_ERROR a file step
// failed; RESULT_DURABILITY_UNCERTAIN the rename could not be confirmed (the
// temporary file is kept; the log says whether the journal on disk matches).
CoreResult convert_journal_write(const CoinRecord* fresh, int new_count,
                                 const uint8_t values[CONVERT_NODE_COUNT][CONVERT_VALUE_SIZE], const char* wallet,
                                 const char* id, const LegacyCoin* legacy, int legacy_count, uint8_t generation);
// The same inside the wallet write gate (shared); the gate's refusal unwritten.
CoreResult convert_journal_save(const CoinRecord* fresh, int new_count,
                                const uint8_t values[CONVERT_NODE_COUNT][CONVERT_VALUE_SIZE], const char* wallet,
                                const char* id, const LegacyCoin* legacy, int legacy_count, uint8_t generation);

// Reads a journal. *fresh_out (calloc'd, free with convert_new_coins_free)
// and *legacy_out (free with legacy_coins_free) belong to the caller; the
// legacy outputs may be null (then the legacy coins are not handed out).
// RESULT_SUCCESS; RESULT_FILE_ERROR cannot open; RESULT_CORRUPT_FILE
// malformed or truncated; RESULT_LOCKED sealed and the session not CONFIRMED
// (nothing read); a sealed block's failure; RESULT_MEMORY_ERROR.
CoreResult convert_journal_load(const char* path, CoinRecord** fresh_out, int* new_count_out,
                                uint8_t values_out[CONVERT_NODE_COUNT][CONVERT_VALUE_SIZE], LegacyCoin** legacy_out,
                                int* legacy_count_out, uint8_t* generation_out);

// Removes the journal (guarded), logging "Deleted recovery journal: ..."
// when it was there.
void convert_journal_delete(const char* wallet, const char* id);

// Copies `tmp_path` to "<journal_path>.publish" (exclusively, synced) and
// renames that durably onto `journal_path`; then removes `tmp_path`.
// RESULT_SUCCESS; RESULT_FILE_ERROR the copy failed or its name exists or is
// too long; RESULT_DURABILITY_UNCERTAIN the rename was not confirmed or the
// temporary file could not be removed (the temporary file is kept); the
// rename's other failures (the copy removed).
CoreResult convert_journal_publish(const char* tmp_path, const char* journal_path);

// Sets *found when a coin file in any folder of the wallet but Export and
// Exported begins with byte 10 (Type 10). RESULT_FILE_ERROR a listed file
// cannot be opened; a failed listing's code.
CoreResult wallet_has_type10_files(const char* wallet, bool* found);

#ifdef OMBRIX_FAILPOINTS
// Test builds: the journal's random bytes (nonces, replaced byte 7s) come
// from `fn` while set, for golden files. Null restores the generator.
typedef void (*ConvertJournalRandomFn)(uint8_t* out, size_t length, void* user);
void convert_journal_test_set_random(ConvertJournalRandomFn fn, void* user);
#endif

// The credit journal of a convert-credit session: a file in the wallet's
// Recovery folder ("<id>.cjournal") that holds the session's 25 transaction
// ids from before the first legacy coin is handed to the nodes, and every
// target (a new coin minted or about to be minted, with the authenticity
// numbers the client chose) that is not yet saved. The ids can mint the
// credit, so whoever holds the file holds the value: it is sealed under the
// wallet key whenever the wallets are encrypted.
//
// File layouts (on disk; never change):
//   plain  "CJ3!" | 25 ids x 16 | count (u32, native order) | count x target
//   target: denomination (1) | serial number (4, big-endian) | 25 ANs x 16
//   sealed "CJ3E" | salt (16) | nonce (12) | the plain file from offset 4
//          under AES-256-GCM with the wallet key of that salt, bytes 0-31 as
//          associated data | tag (16)
// A journal of two targets is 1,218 bytes plain and 1,262 sealed.
//
// Writes go to "<path>.tmp" (mode 0600), are synced, renamed over the path
// and the folder is synced; a sealed journal's rename runs inside the
// session's commit fence. Sealed journals are written and read only while the
// session is CONFIRMED (RESULT_LOCKED otherwise, nothing touched). Plaintext
// wallets keep plain journals.
//
// Any thread; no state. credit_journal_save holds the wallet write gate
// (shared) around the write; the others rely on the caller for it. Log lines
// are in category CMD; ids and numbers are never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/coin_record.h"
#include "core/result.h"

// One transaction of a credit session: node i's 16-byte id at ids[i]. Every
// id is non-zero and differs from the others. Holds secrets: wipe it.
enum { CREDIT_TXN_ID_SIZE = 16 };
struct CreditTxn {
  uint8_t ids[COIN_NODE_COUNT][CREDIT_TXN_ID_SIZE];
};

// On disk.
#define CREDIT_JOURNAL_MAGIC "CJ3!"
#define CREDIT_JOURNAL_SEALED_MAGIC "CJ3E"
#define CREDIT_JOURNAL_EXTENSION ".cjournal"
#define CREDIT_JOURNAL_TMP_SUFFIX ".tmp"
enum : size_t {
  CREDIT_JOURNAL_COUNT_OFFSET = 404,
  CREDIT_JOURNAL_HEADER_SIZE = 408,
  CREDIT_JOURNAL_RECORD_SIZE = 405,
  CREDIT_JOURNAL_SEAL_HEAD = 32,  // magic, salt, nonce: the associated data
  CREDIT_JOURNAL_TAG_SIZE = 16,
  CREDIT_JOURNAL_SEAL_OVERHEAD = 44,  // a sealed journal is this much longer
};
// Targets one journal holds (one pickup's worth).
enum { CREDIT_JOURNAL_MAX_TARGETS = 1411 };

// ---------------------------------------------------------------------------
// Bytes (pure; the file functions below and the fuzz target use them)

// The plain layout. RESULT_INVALID_PARAM for a missing argument, a count
// above CREDIT_JOURNAL_MAX_TARGETS, or targets missing with a count.
CoreResult credit_journal_encode(const CreditTxn* txn, const CoinRecord* targets, int count, std::vector<uint8_t>* out);
// The sealed layout of a plain journal under `key` with `salt` and `nonce`.
// RESULT_INVALID_PARAM when `plain` is not a plain journal; the cipher's failure.
CoreResult credit_journal_seal(const std::vector<uint8_t>& plain, const uint8_t key[32], const uint8_t salt[16],
                               const uint8_t nonce[12], std::vector<uint8_t>* out);
// The plain journal inside a sealed one. RESULT_FILE_ERROR not a sealed
// journal, or the tag does not match `key`.
CoreResult credit_journal_unseal(const uint8_t* bytes, size_t length, const uint8_t key[32],
                                 std::vector<uint8_t>* plain);
// Reads a plain journal. Targets get their denomination, serial number and
// numbers, everything else zero. RESULT_FILE_ERROR short header, wrong magic,
// a count above the limit or a short record (bytes past the last record are
// ignored); RESULT_MEMORY_ERROR no memory.
CoreResult credit_journal_decode(const uint8_t* bytes, size_t length, CreditTxn* txn, std::vector<CoinRecord>* targets);

// ---------------------------------------------------------------------------
// Files

// "<wallet>/Recovery/<id>.cjournal". RESULT_INVALID_PARAM for a missing
// argument, an id that is empty, starts with "." or holds a "/", or a path
// that does not fit (out emptied).
CoreResult credit_journal_path(const char* wallet, const char* id, char* out, size_t size);
// Whether a journal written now is sealed: a wallet key is held or the
// wallets hold Type 10 files (fails closed, as t10_wallet_has_encrypted_files).
bool credit_journal_sealed_now();
// Writes the journal (layout above; sealed when a wallet key is held or the
// wallets hold Type 10 files). A final ".tmp" (any case) is dropped from the
// path first. RESULT_SUCCESS; RESULT_INVALID_PARAM bad argument; RESULT_LOCKED
// encrypted wallets while not CONFIRMED; RESULT_FILE_ERROR nothing written
// (the temporary file is removed); RESULT_DURABILITY_UNCERTAIN in place but
// the folder sync failed; the commit fence's refusal.
CoreResult credit_journal_write(const CreditTxn* txn, const char* path, const CoinRecord* targets, int count);
// The same inside the wallet write gate (shared); the gate's refusal unchanged.
CoreResult credit_journal_save(const CreditTxn* txn, const char* path, const CoinRecord* targets, int count);
// Reads the journal at the path (a final ".tmp" dropped), or its ".tmp" file
// when the path is missing. RESULT_SUCCESS; RESULT_NOT_FOUND neither exists;
// RESULT_LOCKED sealed while not CONFIRMED or without the key of its salt;
// RESULT_FILE_ERROR unreadable or malformed (as credit_journal_decode);
// RESULT_MEMORY_ERROR; RESULT_INVALID_PARAM missing argument.
CoreResult credit_journal_read(const char* path, CreditTxn* txn, std::vector<CoinRecord>* targets);
// Removes the journal (guarded remove) and its ".tmp" file, then syncs the
// folder. RESULT_SUCCESS also when nothing was there; RESULT_FILE_ERROR when
// a file stays.
CoreResult credit_journal_delete(const char* path);

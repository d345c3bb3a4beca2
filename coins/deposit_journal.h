// The POWN journal: before a deposit (or any recovery) asks the nodes to take coins into ownership,
// the old and the proposed authenticity numbers of the batch are written durably into the wallet's
// Recovery folder. The numbers only this wallet knows then survive any crash and any node that
// timed out: recovery asks the nodes which number each holds, keeps the proposed number where a
// node holds it, keeps the old one where that still holds (repeating POWN with the same proposed
// numbers there), and files the coins.
//
// One journal file per POWN batch: "<wallet>/Recovery/pown-<random>.pj" (a name not ending in
// ".bin", so coin scans never see it). While a journal exists the wallet has a recovery pending. It
// is sealed (AES-256-GCM with the wallet session's key, its salt stored beside it) whenever the
// wallets hold Type 10 files; it is refused (RESULT_LOCKED) when they do and no key is held.
//
// An entry is settled once its coin lies in none of Suspect, Grade and Limbo (graded Bank, Fracked
// or Counterfeit, or gone on); deposit_journal_settle rewrites a journal without its settled
// entries and removes it when none is left.
//
// Locks: callers hold the coin pipeline lock; functions that write enter the wallet write gate
// shared. Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/coin_record.h"
#include "core/result.h"

// On disk.
#define DEPOSIT_JOURNAL_DIR "Recovery"
#define DEPOSIT_JOURNAL_PREFIX "pown-"
#define DEPOSIT_JOURNAL_EXTENSION ".pj"
#define DEPOSIT_JOURNAL_MAGIC "OBPJ"
enum : int {
  DEPOSIT_JOURNAL_VERSION = 1,
  DEPOSIT_JOURNAL_NAME_SIZE = 256,
  DEPOSIT_JOURNAL_HEADER_SIZE = 12,  // magic, version, sealed, sum mode, reserved, count (LE)
  DEPOSIT_JOURNAL_SEAL_SIZE = 44,    // salt 16, nonce 12, tag 16 (sealed journals only)
  DEPOSIT_JOURNAL_ENTRY_SIZE = 1 + 4 + DEPOSIT_JOURNAL_NAME_SIZE + 2 * COIN_NODE_COUNT * COIN_AN_SIZE,
  DEPOSIT_JOURNAL_MAX_ENTRIES = 13097,
};

struct DepositJournalEntry {
  int8_t denomination;
  uint32_t serial_number;
  char file_name[DEPOSIT_JOURNAL_NAME_SIZE];   // the coin's name in Suspect
  uint8_t an[COIN_NODE_COUNT][COIN_AN_SIZE];   // before POWN
  uint8_t pan[COIN_NODE_COUNT][COIN_AN_SIZE];  // proposed
};

// A journal in memory; entries owned (wiped on free).
struct DepositJournal {
  char path[512];
  uint8_t sum_mode;
  uint8_t ad[16];  // POWN SUM's adjustment
  DepositJournalEntry* entries;
  size_t count;
};

// Writes a new journal of `count` coins (their an and pan, has_pans set) and their Suspect file
// names. path_out (optional, 512 bytes) receives its path. RESULT_SUCCESS; RESULT_INVALID_PARAM bad
// argument; RESULT_LOCKED the wallets are encrypted and no key is held; RESULT_FILE_ERROR the file
// cannot be written; RESULT_DURABILITY_UNCERTAIN written, sync unconfirmed.
CoreResult deposit_journal_write(const char* wallet, const CoinRecord* coins, const char* const* file_names,
                                 size_t count, uint8_t sum_mode, const uint8_t ad[16], char* path_out);
// RESULT_SUCCESS; RESULT_FILE_ERROR unreadable; RESULT_CORRUPT_FILE not a journal; RESULT_LOCKED
// sealed and no key for its salt; RESULT_ENCRYPTION_ERROR the seal does not open.
CoreResult deposit_journal_read(const char* path, DepositJournal* out);
void deposit_journal_free(DepositJournal* journal);

// Whether the session's candidate key is the wallet key, without the nodes: RESULT_SUCCESS when a
// sealed journal of any registered wallet opens with it (its authentication tag proves the key);
// RESULT_NOT_FOUND when no wallet has a sealed journal; RESULT_ENCRYPTION_ERROR when none opens.
// Reads only.
CoreResult deposit_journal_key_proof();

// Journal files of the wallet (0 when there are none or no folder).
int deposit_journal_count(const char* wallet);
// Names (each() once per coin) every coin a journal of the wallet still waits to settle: its
// journalled file lies in Suspect under its journalled name. RESULT_SUCCESS; RESULT_FILE_ERROR
// Suspect could not be read (nothing named); else the first journal's read failure (the readable
// journals' coins are still named).
typedef void (*DepositJournalCoinFn)(void* user, int8_t denomination, uint32_t serial_number);
CoreResult deposit_journal_each_waiting(const char* wallet, DepositJournalCoinFn each, void* user);
// Every wallet's journals under the registry, summed (pending recoveries).
int deposit_journal_count_all();

// The proposed numbers journalled for a coin: RESULT_SUCCESS and pans_out; RESULT_NOT_FOUND none.
CoreResult deposit_journal_lookup(const char* wallet, int8_t denomination, uint32_t serial_number,
                                  uint8_t pans_out[COIN_NODE_COUNT][COIN_AN_SIZE],
                                  uint8_t old_out[COIN_NODE_COUNT][COIN_AN_SIZE]);

// Finishes the journalled coins still in Suspect: asks the nodes which number they hold, repeats
// POWN with the same proposed numbers where the old one still holds, writes each coin with the
// numbers that hold and moves it to Grade. A coin moves only when 13 nodes hold the proposed
// numbers (a node still holding the old one is then graded failed, for heal to re-key), or when no
// node holds the old one and 13 answered definitely; otherwise it stays in Suspect with its journal
// for the next attempt ("will retry"). recovered_out (optional) gets the coins moved.
// RESULT_SUCCESS; RESULT_DURABILITY_UNCERTAIN a write's sync unconfirmed; RESULT_FILE_ERROR a folder
// could not be read (that journal left for a later attempt); the probe's failure (nothing changed).
CoreResult deposit_journal_recover(const char* wallet, int* recovered_out);
// Drops settled entries (see above); removes empty journals. Then, once every journal names waiting
// coins only, removes the Pending copies of coins filed in Bank, Fracked or Counterfeit under the
// copy's name (what grading left when stopped between its move and the copy's removal); a copy
// of a coin still waiting in Suspect, Grade or Limbo stays. When Suspect, Grade or Limbo cannot be
// read every journal and copy stays as it is: RESULT_FILE_ERROR (RESULT_MEMORY_ERROR no memory).
CoreResult deposit_journal_settle(const char* wallet);
// Drops the entries of one coin from every journal (its recovery is done); removes journals left
// empty. RESULT_SUCCESS (also when none names it); a write's code.
CoreResult deposit_journal_forget(const char* wallet, int8_t denomination, uint32_t serial_number);
// True when a journal names this Suspect file.
bool deposit_journal_covers(const char* wallet, const char* file_name);

// The last step of a deposited coin, for the POWN phase and the journal
// replay alike: writes the coin over its file in `suspect` (the wallet's
// Suspect folder), then moves that file to Grade. RESULT_SUCCESS moved.
// RESULT_DURABILITY_UNCERTAIN when the write's or the move's sync could not
// be confirmed: the caller stops at once, and the Suspect file and the
// journal stay for the recovery. Any other answer is the failing step's;
// *written_out (optional) tells whether the write had succeeded, so the
// caller can tell a refused write from a failed move.
CoreResult deposit_save_then_grade(const char* wallet, const char* suspect, const char* file_name,
                                   const CoinRecord* coin, bool* written_out);

// deposit_save_then_grade for a batch of coins with one sync per step for the
// whole batch: every coin is written over its Suspect file
// (coin_file_write_batch); only when every write is confirmed are the files
// moved to Grade, all new names synced before any Suspect name goes
// (fs_link_move_batch). results[i] and written[i] as deposit_save_then_grade
// answers for names[i]. RESULT_DURABILITY_UNCERTAIN when any write or move
// could not be confirmed: then no file of the batch moves after that point,
// and the Suspect files and the journal stay for the recovery.
CoreResult deposit_save_then_grade_batch(const char* wallet, const char* suspect, const char* const* names,
                                         const CoinRecord* coins, size_t count, CoreResult* results, bool* written);

#ifdef OMBRIX_FAILPOINTS
// Test builds: the `call`-th deposit_save_then_grade (or coin of a batch) from now (RESULT_ERROR the next) writes its
// coin and then answers RESULT_DURABILITY_UNCERTAIN, as when the sync could not be confirmed;
// RESULT_SUCCESS disarms.
void deposit_test_fail_sync_at(int call);
#endif

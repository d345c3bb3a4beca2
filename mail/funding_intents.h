// The funding journal's storage in the mail database: funding intents with
// their coins, the file moves that take each coin file into the wallet's
// Locker folder, the path jobs that order reconciliation, and the parent-job
// row steps of the send pipeline. Only database work: no files, no nodes.
//
// Every operation holds the connection mutex for its whole run (so it nests in
// a caller's transaction) and works in one savepoint or statement. Results:
// 0; RESULT_INVALID_PARAM invalid argument or closed database; RESULT_NOT_FOUND no such row; RESULT_BUSY busy database
// or a row whose state forbids the step; 1 anything else (a failed savepoint
// is rolled back and released).
//
// Wallets are stored relative to the data root (kind 1) when inside it, else
// absolute (kind 2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

enum : int {
  FUNDING_CODE_SIZE = 16,  // locker code: up to 15 characters and a zero
  FUNDING_MAX_COINS = 135,
  FUNDING_PATH_SIZE = 512,
  FUNDING_MAX_LIST = 4096,
  FUNDING_POOL_UPLOAD = 0,
  FUNDING_POOL_INBOX_FEE = 1,
};
enum : uint64_t { FUNDING_BUF_MAX = 134217728 };  // 128 MiB

struct FundingCoin {
  int8_t dn;
  uint32_t sn;
};

struct FundingIntent {
  char code[FUNDING_CODE_SIZE];
  int32_t pool_type;    // FUNDING_POOL_*
  int32_t pool_status;  // status its pool row gets: 0 available or 2 consumed
  uint64_t units;
  int32_t coin_count;
  uint8_t dispatched;
  uint8_t done;
  FundingCoin coins[FUNDING_MAX_COINS];
};

struct FundingPath {
  int8_t dn;
  uint32_t sn;
  char source[FUNDING_PATH_SIZE];      // "Bank/..." or "Fracked/...", relative to the wallet
  char quarantine[FUNDING_PATH_SIZE];  // "Locker/...", relative to the wallet
  uint8_t sha256[32];
  int64_t size;
  uint8_t moved;
};

struct FundingPending {
  std::string wallet;  // absolute
  char code[FUNDING_CODE_SIZE];
};

// Validity rules shared with the journal.
bool funding_intent_valid(const FundingIntent* intent);
// kind 0: a source ("Bank/" or "Fracked/"), kind 1: a quarantine path ("Locker/").
bool funding_rel_path_valid(const char* path, int kind);

// Intents
CoreResult funding_prepare(const char* wallet, const FundingIntent* intent, const uint8_t* parent_guid, int slot);
CoreResult funding_prepare_unowned(const char* wallet, const FundingIntent* intent);
CoreResult funding_paths_prepare(const char* wallet, const FundingIntent* intent, const FundingPath* paths,
                                 const uint8_t* parent_guid, int slot);
// Null code: the wallet's unfinished intents; a code: that intent, finished or
// not. Insertion order, coins by serial number and denomination. A damaged
// row fails the whole list with 1.
CoreResult funding_intents_list(const char* wallet, const char* code, std::vector<FundingIntent>* out);
CoreResult funding_intent_get(const char* wallet, const char* code, FundingIntent* out);

// Paths
CoreResult funding_paths_list(const char* wallet, const char* code, std::vector<FundingPath>* out);
CoreResult funding_path_mark_moved(const char* wallet, const char* code, const FundingPath* path);
CoreResult funding_paths_mark_dispatched(const char* wallet, const char* code);
CoreResult funding_path_job_touch(const char* wallet, const char* code);
// funding_paths_mark_dispatched for every code (1..1024): all or none.
CoreResult funding_path_dispatch_batch(const char* wallet, const char* const* codes, int count);
// Unfinished intents with a path job, oldest attempt first; capacity 1..64.
CoreResult funding_intents_list_pending(int capacity, std::vector<FundingPending>* out);

// The intent that owns (parent, pool type, slot): RESULT_NOT_FOUND without an owner row;
// 1 unless its intent exists once with that pool type.
CoreResult funding_owners_find(const char* wallet, const uint8_t parent_guid[16], int pool_type, int slot,
                               FundingIntent* out);
// For the intent owning the slot: RESULT_BUSY when already dispatched or done; else
// dispatched=1 (it must have no path job).
CoreResult funding_intent_mark_dispatched(const char* wallet, const uint8_t parent_guid[16], int pool_type, int slot);

// The wallet's unowned intents (no path job, no owner row, neither
// dispatched nor done): delete them with their coins, or mark them
// dispatched, which succeeds only when exactly `expected` changed.
CoreResult funding_transition(const char* wallet, int expected, bool remove);
CoreResult funding_transition_dispatch(const char* wallet, int expected);
CoreResult funding_transition_delete(const char* wallet);

// A pool locker reserved for one slot of a send.
struct FundingReservation {
  char code[FUNDING_CODE_SIZE];
  uint64_t funded_units;
  int32_t pool_status;
};
// Reserves the oldest available unowned pool row of the type funded with
// exactly (upload) or at least (inbox fee) `required_units` for the slot;
// asking again for the slot answers the same locker. RESULT_INVALID_PARAM bad arguments or a
// reservation for another wallet or amount; RESULT_NOT_FOUND no such row; 16 the slot's
// locker is being funded, or busy; 1 an inconsistent reservation.
CoreResult funding_reserve(const char* wallet, const uint8_t parent_guid[16], int pool_type, int slot,
                           uint64_t required_units, FundingReservation* out);

// Writes the pool row of a dispatched intent and marks it done; repeatable.
CoreResult funding_complete(const char* wallet, const FundingIntent* intent);

// Parent jobs. mode 0: to the back of the retry order; mode 1: handed off.
CoreResult parent_job_set_flag(const uint8_t guid[16], int mode);

// The send pipeline's growable buffer. Once `ok` is false nothing is added.
struct FundingBuf {
  uint8_t* data = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  bool ok = true;
};
void funding_buf_append(FundingBuf* buffer, const void* bytes, size_t length);
void funding_buf_free(FundingBuf* buffer);

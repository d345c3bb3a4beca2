// Legacy upgrade driver: converts the legacy coins waiting in one legacy
// folder (a wallet's Import/TKv1 or Import/TKv2) into current coins. It reads
// the folder's files into chunks of at most 65,536 coins, cuts each chunk's
// coins into batches (one shard, at most 1411 coins and 1,000,000 TK, one
// file's coins never split between batches when it can be avoided), stages a
// batch's source files in "<folder>/Incomplete/<batch id>", runs the convert
// credit for it and then files the sources away: to Imported or
// Counterfeit/TKvN when judged, back to the folder when not (kept for a later
// run), or left staged with their credit journal when the outcome is unknown
// (parked; the conversion recovery finishes them). New coins land in Grade;
// grading them is the caller's business.
//
// A batch whose outcome is uncertain is never judged counterfeit. The run
// stops early after two consecutive infrastructure failures or more than
// three consecutive half-landed batches without new coins, and backs off
// (5 s doubling to 2 min) while batches land on fewer than 15 nodes.
//
// Locks: the caller holds the coin pipeline lock; the convert credit runs
// inside the wallet write gate (shared). Progress goes through the caller's
// callback and the task record. Log lines are in category CMD.
#pragma once

#include <cstdint>

#include "coins/convert_credit.h"
#include "coins/deposit.h"  // CoinOpProgressFn, LegacyConversionStats
#include "core/result.h"

// Chunk bound of one run's reading (coins held in memory at once).
enum : int {
  UPGRADE_CHUNK_COINS = 65536,
  UPGRADE_BACKOFF_START_MS = 5000,
  UPGRADE_BACKOFF_MAX_MS = 120000,
};

// The run's arguments. Texts are borrowed for the call; the counters (each
// optional) are added to, never cleared.
struct UpgradeDriverArgs {
  const char* source_folder;  // Import/TKv1 or Import/TKv2
  int generation;             // 1 ".stack" only, 2 TKv2 ".bin" only, else both
  const char* wallet;
  uint8_t unencrypted;        // handed to the conversion (type 0 when 1)
  const char* task_id;        // may be empty: a fresh task id names the batches
  CoinOpProgressFn callback;  // may be null
  void* user;
  int32_t* converted;
  int32_t* expired;
  int32_t* counterfeit;
  LegacyConversionStats* stats;  // may be null
  int base_percent;
  int span_percent;
};

// RESULT_SUCCESS; RESULT_CONVERT_INCOMPLETE batches parked (journals kept);
// RESULT_ERROR batch sizing stalled (a coin above the batch value limit);
// the last batch's code when a failure streak stopped the run; RESULT_FILE_ERROR
// a batch could not be staged (files back in place, nothing sent);
// RESULT_MEMORY_ERROR; RESULT_INVALID_PARAM missing argument; the folder
// lookup's or listing's failure.
CoreResult upgrade_convert_legacy(const UpgradeDriverArgs* args);

#ifdef OMBRIX_FAILPOINTS
// Test builds: replaces the batch conversion (convert_credit_run_gated) the
// driver calls, to drive outcomes the simulated nodes cannot give on demand.
// nullptr restores it. Process-wide.
typedef CoreResult (*UpgradeConvertFn)(const LegacyCoin* coins, int count, const ConvertContext* context,
                                       ConvertCreditResult* result);
void upgrade_driver_test_set_convert(UpgradeConvertFn fn);
#endif

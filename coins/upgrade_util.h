// Upgrade helpers: the small operations the legacy upgrade driver and the
// upgrade pipeline share. Expiry of legacy coins, listing and counting the
// files of a legacy folder, filing a processed source file away, splitting
// oversized ".stack" files into batch-sized parts, adding a finished batch to
// the run's tallies, and progress reports.
//
// None of these keep state between calls (apart from the test-build clock
// and sleep hooks below). They touch only the paths they are given; the
// caller holds the coin pipeline lock. Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "coins/coin_import.h"
#include "coins/convert_credit.h"
#include "coins/deposit.h"  // CoinOpProgressFn, LegacyConversionStats
#include "core/result.h"

// Limits of one conversion batch (the legacy stack sizes the nodes accept).
enum : int {
  UPGRADE_BATCH_MAX_COINS = 1411,
};
// 1,000,000 TK in units: the most legacy value one batch or split part carries.
inline constexpr uint64_t UPGRADE_BATCH_MAX_UNITS = 100000000000000ULL;

// Sub-folders of a legacy folder and the split-part name (on disk).
#define UPGRADE_INCOMPLETE_DIR "Incomplete"
#define UPGRADE_SPLIT_FORMAT "%s%s%s.p%02d.stack"

// ---------------------------------------------------------------------------
// Clock and pauses

// True when the coin's expiry (month 1..12, year) has passed by local time:
// a coin without an expiry year never expires; a month of 0 counts as 1.
// Expiry 3-2026 is expired from April 2026 on.
bool legacy_coin_is_expired(const LegacyCoin* coin);

// The ".stack" text of `count` coins, as a split part holds it:
// {"tavisk":[{"sn":"<dec>","an":["<32 lowercase hex>",...],"ed":"m-y"},...]}, the expiry only
// when the coin has an expiry year. False without memory (out then emptied). The caller wipes it.
bool legacy_stack_text(const LegacyCoin* coins, size_t count, std::string* out);
// Sleeps `ms` milliseconds (the test hook instead, when set).
void upgrade_sleep_ms(int64_t ms);

// ---------------------------------------------------------------------------
// Folder listings

// Entries of `folder` not starting with "." that are not folders (0 when the
// folder cannot be opened).
int folder_count_files(const char* folder);
// Those entry names, sorted, into *names (cleared first). RESULT_SUCCESS (an
// empty list when the folder cannot be opened); RESULT_MEMORY_ERROR (the
// list left empty); RESULT_INVALID_PARAM missing argument.
CoreResult folder_list_files(const char* folder, std::vector<std::string>* names);
// Entries not starting with "." in `folder`/Incomplete (0 for an empty path
// or a missing folder).
int upgrade_count_incomplete(const char* folder);

// ---------------------------------------------------------------------------
// Filing processed source files

enum : int {
  UPGRADE_MOVED_IMPORTED = 0,
  UPGRADE_MOVED_COUNTERFEIT = 1,
  UPGRADE_MOVE_FAILED = 2,
};
// Moves "<source_path>" (whose name is `file_name`) into `counterfeit_folder`
// when it held at least one coin judged counterfeit and no fewer counterfeit
// coins than coins (and the folder is given), else into `imported_folder`.
// The move never replaces a file of the same name in the target (a free
// name is chosen, as upgrade_move_into_folder). UPGRADE_MOVED_IMPORTED, UPGRADE_MOVED_COUNTERFEIT or
// UPGRADE_MOVE_FAILED (warned; the file stays where it was).
int upgrade_move_processed_file(const char* source_path, const char* file_name, const char* imported_folder,
                                const char* counterfeit_folder, int coins, int counterfeit_coins);

// Moves the file at `from` into `folder` as `name`, or as "<name>.<n>" when
// another file holds that name (never replacing one). RESULT_SUCCESS (the new
// copy in place); RESULT_INVALID_PARAM; the move's failure (nothing moved).
CoreResult upgrade_move_into_folder(const char* from, const char* folder, const char* name);

// ---------------------------------------------------------------------------
// Splitting oversized stacks

// Every ".stack" file of `folder` holding more than UPGRADE_BATCH_MAX_COINS
// coins or more than UPGRADE_BATCH_MAX_UNITS of value is cut, in order, into
// parts written as UPGRADE_SPLIT_FORMAT files (mode 0600) beside it, and then
// removed. A failed part removes every part written and leaves the stack.
void upgrade_export_stack(const char* folder);

// ---------------------------------------------------------------------------
// Tallies

// Adds one finished batch to the run. The batch is coins [first, first +
// count) of the shard list; coin_files[first + i] is the source file index of
// its i-th coin. Per coin (accepted_ext when it covers the batch, else the
// fixed arrays): judged_per_file grows for every coin the credit judged, and
// rejected_per_file for every coin refused. Unjudged coins count neither as
// converted nor as counterfeit. Totals: converted += count - rejected -
// unjudged (not below 0), counterfeit += rejected. Stats (optional): TKv1
// fields for generation 1, TKv2 fields for any other, TKv3 minted from
// notes_written and minted_units.
void upgrade_tally_batch(int generation, int first, int count, const ConvertCreditResult* result,
                         const int* coin_files, int* judged_per_file, int* rejected_per_file,
                         int32_t* converted_total, int32_t* counterfeit_total, LegacyConversionStats* stats);

// ---------------------------------------------------------------------------
// Progress

// Same as deposit_report_phase: sets the task running (percent, message,
// data "phase") and calls the callback; either may be absent.
void upgrade_report_phase(const char* task_id, int percent, const char* phase, const char* message,
                          CoinOpProgressFn callback, void* user);

#ifdef OMBRIX_FAILPOINTS
// Test builds: the local date legacy_coin_is_expired compares against
// (month 1..12; year 0 restores the real clock), and a replacement for
// upgrade_sleep_ms (nullptr restores the real sleep). Process-wide.
void upgrade_test_set_today(int year, int month);
typedef void (*UpgradeSleepFn)(int64_t ms);
void upgrade_test_set_sleep(UpgradeSleepFn fn);
#endif

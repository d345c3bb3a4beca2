// Grading: turns the per-node statuses that the authentication commands left
// in a coin's file into a place in the wallet. Every coin file in a wallet's
// Grade folder goes to Bank, Fracked, Limbo or Counterfeit by the one grade
// rule of the system; stale copies of the same file name in the other grade
// folders (and, except for Limbo coins, in Pending) are removed once the new
// copy is in place.
//
// Grading never deletes a coin and never takes another task's coins:
//   - a coin that cannot be read with a key (locked, unconfirmed, an older
//     encryption) stays in Grade;
//   - an unreadable file, or a coin whose move fails for an ordinary reason,
//     goes to Trash (never over a file already there);
//   - a multi-coin file is not one coin and its name no coin's identity: it
//     goes to Trash whole, and no file of its name elsewhere is touched;
//   - a destination that changed since grading looked at it is not replaced
//     (the coin stays in Grade for the next pass);
//   - the clean-up of Grade moves to Trash only files that are not coin
//     files or coin files that cannot be read for a reason other than a
//     missing key; readable coins of other tasks stay;
//   - a Limbo coin's Pending copy is always kept, for every caller;
//   - a coin an open journal still settles (journal_holds.h) stays in Grade
//     until that journal closes.
//
// Grading keeps no state: a coin's grade is recomputed from its file each
// time and its folder is the only record of it.
//
// Locks: grade_folder enters the wallet write gate shared for the whole
// pass; callers that already hold the gate use grade_folder_unlocked. Log
// lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/coin_record.h"
#include "core/result.h"

// Grades (stored by callers in task results: do not renumber).
enum CoinGrade : int {
  COIN_GRADE_NONE = 0,  // not graded
  COIN_GRADE_BANK = 1,
  COIN_GRADE_FRACKED = 2,
  COIN_GRADE_LIMBO = 3,
  COIN_GRADE_COUNTERFEIT = 4,
};

// COIN_NODE_QUORUM fails or more is Counterfeit; COIN_NODE_QUORUM passes or
// more (short of 25) is Fracked.

// What the caller passes to grade a folder. The texts are borrowed for the
// call.
struct GradeContext {
  const char* wallet_path;
  uint8_t keep_pending_for_limbo;  // kept for callers; Limbo coins always keep their Pending copy
  const char* tag_filter;          // non-empty: only files whose name carries exactly this tag
};

// The result of grading a folder. Values are units (denomination value of
// each graded coin).
struct GradeCounts {
  int32_t bank;
  int32_t fracked;
  int32_t limbo;
  int32_t counterfeit;
  int32_t errors;  // files that went to Trash instead of a grade folder
  uint64_t bank_value;
  uint64_t fracked_value;
  uint64_t limbo_value;
  uint64_t counterfeit_value;
  int32_t limbo_unpaired;  // Limbo coins without a Pending copy (left in Limbo)
  int32_t left_in_grade;   // coin files left in Grade (locked, or their destination changed)
};

// The target of newly made coins: the wallet whose Grade folder receives
// them and the tag their file names carry (may be null or empty).
struct GradeTarget {
  const char* wallet_path;
  const char* tag;
};

// ---------------------------------------------------------------------------
// The grade rule. Pure; any thread.

// Over the 25 statuses: passes 7 to 11, fails 12 and above, unknowns 0 to 6.
// A missing array counts 0 passes, 0 fails and 25 unknowns. Outputs are
// optional.
void coin_status_tally(const uint8_t* statuses, int* passes_out, int* fails_out, int* unknowns_out);
// More than 12 fails: Counterfeit; else 25 passes: Bank; else more than 12
// passes: Fracked; else Limbo. A missing array is Limbo.
CoinGrade coin_grade_from_status(const uint8_t* statuses);
// Bank 0, Fracked 12, Limbo 17, Counterfeit 4, anything else Grade 14.
int coin_grade_folder_index(int grade);
// "Bank", "Fracked", "Limbo", "Counterfeit", else "Unknown". Constant text.
const char* coin_grade_name(int grade);

// ---------------------------------------------------------------------------
// Grading

// Grades one file of the wallet's Grade folder and answers its grade, or 0
// when it was not graded (left in Grade, or moved to Trash). A missing
// wallet path or file name answers 0. *denomination_out (optional) is
// cleared first and set once the coin was read. `context` may be null: then
// no Pending copy is touched.
CoinGrade grade_coin_file(const char* wallet_path, const char* file_name, const GradeContext* context,
                          int8_t* denomination_out);

// Grades the Grade folder, then moves the residue to Trash (see above). RESULT_SUCCESS (also when
// Grade does not exist); RESULT_INVALID_PARAM missing context, wallet path or counts; the gate's
// refusal (RESULT_LOCKED or RESULT_CANCELLED) from grade_folder; RESULT_DURABILITY_UNCERTAIN when a
// move's sync could not be confirmed (the pass stops there; the counts hold what was done).
CoreResult grade_folder(const GradeContext* context, GradeCounts* counts);
CoreResult grade_folder_unlocked(const GradeContext* context, GradeCounts* counts);

// Writes newly made coins, one file each, into the target wallet's Grade folder under the target's
// tag. RESULT_SUCCESS when every coin was written; RESULT_FILE_ERROR when any was not (or count is
// below 1); RESULT_DURABILITY_UNCERTAIN at once when a write's sync could not be confirmed;
// RESULT_INVALID_PARAM for a missing target or coins.
CoreResult grade_write_new_coins(const CoinRecord* coins, int count, const GradeTarget* target);
// The same inside the wallet write gate (shared); the gate's refusal is answered unwritten.
CoreResult grade_write_new_coins_gated(const CoinRecord* coins, int count, const GradeTarget* target);

#ifdef OMBRIX_FAILPOINTS
// Test builds: called inside the gate just before a coin is moved into its
// grade folder, after grading looked at the destination (null removes it).
typedef void (*GradeTestHook)(const char* destination);
void grade_test_set_before_move(GradeTestHook hook);
#endif

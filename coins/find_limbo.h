// Find and limbo recovery. When an ownership change (POWN) ends without a clear answer from enough
// nodes, the coin is graded Limbo: some nodes may hold its old number, others the new one. The
// deposit keeps the copy from before the change in Pending under the same file name. Limbo recovery
// pairs each Limbo coin with its Pending copy and asks every node with Find (group 2, command 60)
// which of the two numbers it holds; the coin keeps the new number where a node holds it, is
// written to Grade with per-node statuses from the answers, and the Grade folder is graded. A Limbo
// coin the deposit's POWN journal names is asked with the journalled old and proposed numbers
// instead (Find with proposed numbers, no Pending copy needed); its journal entry goes once grading
// filed it out of Limbo.
//
// Nothing is lost: a Limbo coin without a Pending copy stays in Limbo (logged, counted unpaired);
// nothing is removed before the coin's new file is in Grade; the Pending copy is removed only when
// every node answered Find for the coin, else kept for a later run; an uncertain write
// (RESULT_DURABILITY_UNCERTAIN) stops the run before grading. A coin never stays under two names:
// when its Limbo file cannot be removed the Grade copy is taken back (the coin waits in Limbo for
// the next run), and when that fails too the run stops before grading.
//
// Threads: runs on the caller's thread. Find holds the wallet write gate shared (find_execute); the
// recovery is run inside the gate by its callers (re-entrant). Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/coin_record.h"
#include "core/result.h"

// On the wire.
enum : uint8_t {
  FIND_STATUS_NEITHER = 208,
  FIND_STATUS_AN = 209,
  FIND_STATUS_PAN = 210,
  FIND_STATUS_MIXED = 211,
};
enum : int {
  FIND_COIN_SIZE = 37,   // denomination, serial (BE), number, proposed number or zeros
  FIND_BATCH_MAX = 100,  // coins per Find request in limbo recovery
};

// Per-node answers (FindCoinResult::node_result).
enum : int32_t {
  FIND_NODE_NOT_ASKED = 0,
  FIND_NODE_AN = 1,
  FIND_NODE_PAN = 2,
  FIND_NODE_NEITHER = 3,
  FIND_NODE_ERROR = 4,
};

struct FindContext {
  const char* wallet_path;  // borrowed
  uint8_t use_pans;         // send the proposed numbers (the health check sets it)
};

struct FindCoinResult {
  uint32_t serial_number;
  uint8_t denomination;
  int32_t node_result[COIN_NODE_COUNT];
  int32_t an_matches;
  int32_t pan_matches;
  int32_t neither;
  int32_t errors;
  uint8_t fracked;
  uint8_t counterfeit;
};

struct FindSummary {
  int32_t processed;
  int32_t authentic;
  int32_t fracked;
  int32_t counterfeit;
  int32_t with_pan_matches;
  int32_t with_errors;
  int32_t not_asked;  // nodes never sent
  int32_t unpaired;   // Limbo coins without a Pending copy (left in Limbo)
};

// ---------------------------------------------------------------------------
// Find

// Asks all 25 nodes, keyed by the wallet's key coin (else any registered wallet's). A coin with
// COIN_FLAG_HAS_PANS carries its proposed numbers when use_pans is set. Where a proposed number
// matched, it becomes the coin's number for that node (coins are changed in place). results holds
// count entries. RESULT_SUCCESS; RESULT_ERROR no transport or no key coin; RESULT_INVALID_PARAM bad
// argument or no wallet path; RESULT_MEMORY_ERROR no memory; the executor's failure.
CoreResult find_run(const FindContext* context, CoinRecord* coins, int count, FindSummary* summary,
                    FindCoinResult* results);
// find_run inside the wallet write gate (shared).
CoreResult find_execute(const FindContext* context, CoinRecord* coins, int count, FindSummary* summary,
                        FindCoinResult* results);
// Body for one node (ExecutorBodyFn over a FindBodyContext).
struct FindBodyContext {
  const CoinRecord* coins;
  int count;
  uint8_t use_pans;
};
CoreResult find_build_body(int node_index, uint8_t** body_out, size_t* length_out, void* context);
// The verdict of a coin: more than 24 matches authentic (1), fewer than 13
// counterfeit (3), else fracked (2).
int find_verdict(const FindCoinResult* result);

// ---------------------------------------------------------------------------
// Limbo recovery

// Recovers one wallet's Limbo folder (see above). Every pair is asked with its proposed numbers,
// whatever the context's use_pans. RESULT_SUCCESS (also when grading failed); RESULT_INVALID_PARAM
// bad argument; RESULT_DURABILITY_UNCERTAIN an uncertain write (nothing graded); RESULT_FILE_ERROR
// a Limbo file could not be removed (its coin was left in Limbo, the others graded; or, when its
// Grade copy could not be taken back either, nothing graded); the failure of a path lookup, the
// scan, or Find.
CoreResult find_limbo_coins(const FindContext* context, FindSummary* summary);
// find_limbo_coins inside the wallet write gate (the health check's entry).
CoreResult find_limbo_coins_locked(const FindContext* context, FindSummary* summary);
// Enters the gate, checks the wallet path (RESULT_INVALID_PARAM), runs find_limbo_coins.
CoreResult cmd_find(const FindContext* context, FindSummary* summary);

#ifdef OMBRIX_FAILPOINTS
// Test builds only: the next `count` removals of a filed coin's Limbo file or Grade copy fail with
// EACCES, as a folder that refuses them would (0 ends it).
void find_limbo_test_fail_removals(int count);
#endif

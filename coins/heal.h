// Heal and the fracked-coin driver: repairing the coins of one wallet's Fracked folder on the nodes
// where they fail.
//
// One pass, per batch of at most HEAL_BATCH_MAX coins: refresh the coins' per-node statuses with
// Detect, collect tickets (GetTicket) from the nodes where they pass, send FIX2 with those tickets
// to the nodes where they fail, write the improved statuses back and move every coin that gained a
// node to Grade. After the last batch the Grade folder is graded, so a coin that now passes
// everywhere lands in Bank. A key coin the nodes refuse is replaced by another one outside the
// batch and, once per run at most, the nodes' encryption for it is repaired (coins/node_repair.h).
//
// fix_fracked_coins is the entry the deposit, the upgrade and the health check call: it picks a key
// coin that is not being healed, runs Heal inside the wallet write gate and reduces the outcome to
// four counts.
//
// Nothing is deleted: read failures skip a coin, ticket and FIX2 failures leave coins where they
// are, a refused write leaves the file in Fracked, and an uncertain write
// (RESULT_DURABILITY_UNCERTAIN) stops all moves.
//
// Threads: runs on the caller's thread inside the wallet write gate (shared, re-entrant). Log lines
// are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/key_coin.h"
#include "core/coin_record.h"
#include "core/result.h"
#include "core/transport.h"

enum {
  HEAL_BATCH_MAX = 100,          // coins per Detect / GetTicket / FIX2 pass
  HEAL_MIN_PASSING = 13,         // nodes (and tickets) a heal needs
  HEAL_OUTCOME_GROUPS_MAX = 16,  // log groups before folding
  HEAL_FOLDER_NAME_SIZE = 16,    // 15 characters and the terminator
};

// Outcome states (names in log lines: heal_state_name).
enum : int32_t {
  HEAL_STATE_NOT_PROCESSED = 0,
  HEAL_STATE_AUTHENTIC = 1,
  HEAL_STATE_HEALED = 2,
  HEAL_STATE_PARTIAL = 3,
  HEAL_STATE_COUNTERFEIT = 4,
  HEAL_STATE_FAILED = 5,
  HEAL_STATE_ERROR = 6,
};

// fix_state per node.
enum : uint8_t { HEAL_FIX_ALREADY = 0, HEAL_FIX_FIXED = 1, HEAL_FIX_NOT_FIXED = 2 };

// ---------------------------------------------------------------------------
// The driver (stable: called by the deposit pipeline and the health check)

// What to heal. Texts and the transport are borrowed for the call.
// Timeouts are attempt timeouts in ms (0: the policy's value). Heal applies
// fix_encryption_timeout_ms (or fix_timeout_ms when that is 0) to encryption
// repair; Detect, GetTicket and FIX2 run with their ordinary policy timeouts.
struct HealTimeouts {
  uint32_t fix_timeout_ms;
  uint32_t heal_detect_timeout_ms;
  uint32_t get_ticket_timeout_ms;
  uint32_t fix2_timeout_ms;
  uint32_t fix_encryption_timeout_ms;
};

struct FixFrackedRequest {
  const char* wallet_path;
  const TransportOps* transport;
  HealTimeouts timeouts;
};

// fixed = coins authentic everywhere (already or after healing); failed =
// counterfeit coins plus coins that gained no node. Partially healed coins
// are in neither.
struct FixFrackedSummary {
  int32_t processed;
  int32_t fixed;
  int32_t failed;
  int32_t errors;
};

// Enters the wallet write gate shared, heals the wallet's Fracked folder, leaves. RESULT_SUCCESS on
// a completed pass (also when nothing could be fixed); RESULT_ERROR no key coin outside the coins
// being healed; RESULT_INVALID_PARAM bad arguments (missing request, summary, wallet path or
// transport); RESULT_MEMORY_ERROR no memory; RESULT_DURABILITY_UNCERTAIN a coin write whose
// durability is uncertain; the scan's failure; the gate's refusal.
CoreResult fix_fracked_coins(const FixFrackedRequest* request, FixFrackedSummary* summary);
// The same without entering the gate itself (Heal still enters it).
CoreResult fix_fracked_coins_run(const FixFrackedRequest* request, FixFrackedSummary* summary);
// fix_fracked_coins for one wallet with the given timeouts; fixed and failed (either may be
// null) receive the summary's counts, 0 when the run failed early.
CoreResult fix_fracked_wallet(const char* wallet_path, const TransportOps* transport, const HealTimeouts* timeouts,
                              int* fixed, int* failed);

// ---------------------------------------------------------------------------
// Heal

// A run's setting. The key coin is copied in by the caller and may be
// replaced during the run (a reseated helper); wipe it when done.
struct HealContext {
  const TransportOps* transport;
  EncryptionKeyCoin key;
  HealTimeouts timeouts;
  const char* wallet_path;
};

struct HealCoinOutcome {
  uint32_t serial_number;
  int8_t denomination;
  int32_t state;           // HEAL_STATE_*
  int32_t passing_before;  // authentic statuses after the Detect refresh
  int32_t passing_after;
  int32_t nodes_fixed;  // nodes on which FIX2 fixed this coin
  uint8_t statuses_before[COIN_NODE_COUNT];
  uint8_t statuses_after[COIN_NODE_COUNT];
  uint8_t ticket_state[COIN_NODE_COUNT];  // the batch's node state; 6 where the ticket does not cover this coin
  int32_t tickets;                        // nodes whose ticket covers this coin
  uint8_t fix_state[COIN_NODE_COUNT];     // HEAL_FIX_*
  char folder[HEAL_FOLDER_NAME_SIZE];     // "Fracked", "Grade" or the grade folder of statuses_after
  uint32_t get_ticket_ms;
  uint32_t fix_ms;
};

// The outcome of a run. `outcomes` is owned by the result: heal_result_free.
struct HealResult {
  int32_t processed;
  int32_t authentic;
  int32_t healed;
  int32_t partial;
  int32_t counterfeit;
  int32_t failed;
  int32_t errors;
  HealCoinOutcome* outcomes;
  int32_t outcome_count;
  uint32_t elapsed_ms;     // end of loading to end of the last FIX2
  uint32_t get_ticket_ms;  // all ticket batches
  uint32_t fix_ms;         // all FIX2 runs
  uint32_t grade_ms;
};

void heal_result_free(HealResult* result);
const char* heal_state_name(int32_t state);  // "unknown" for other values

// Heals the wallet's Fracked folder. The context's key (found flag set) keys Detect and GetTicket;
// without one the cached statuses are used and the ticket step cannot run. RESULT_SUCCESS on every
// completed pass; RESULT_INVALID_PARAM bad arguments; RESULT_MEMORY_ERROR no memory;
// RESULT_DURABILITY_UNCERTAIN an uncertain coin write; the failure of the path lookup or the scan.
CoreResult heal_run(HealContext* context, const char* wallet_path, HealResult* result);
// heal_run inside the wallet write gate (shared).
CoreResult heal_locked(HealContext* context, const char* wallet_path, HealResult* result);

// A key coin (this wallet first, other wallets and fracked coins allowed) whose serial number is
// neither rejected_sn nor that of a coin in `coins`. The choice's answer; RESULT_NOT_FOUND when it
// still gives the rejected coin.
CoreResult heal_pick_key_outside_batch(const char* wallet_path, const CoinRecord* coins, int count,
                                       uint32_t rejected_sn, EncryptionKeyCoin* key);

#ifdef OMBRIX_FAILPOINTS
// Test builds: passes of at most `coins` coins (0: HEAL_BATCH_MAX), so a test
// shows the batching without a hundred coin files.
void heal_test_set_batch_max(int coins);
#endif

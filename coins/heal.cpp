/*
 * Repairs the coins in a wallet's Fracked folder, whose per-node statuses do not all pass. A run
 * loads the single-coin files into a Run and works through them in batches: ask the nodes for
 * fresh statuses, sort the coins by how many nodes pass, collect tickets from passing nodes, then
 * send those tickets with FIX2 to the failing ones. Changed coins are saved first and moved to
 * Grade second, and grading runs once after the last batch. The batches share the key in
 * HealContext, which may be swapped for another after a rejection, and the outcome array in
 * HealResult. An uncertain durable write ends the run. The wallet entry points below wrap this in
 * the wallet gate and supply a key from outside the coins being healed.
 */
#include "coins/heal.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "coins/coin_detect.h"
#include "coins/coin_file.h"
#include "coins/coin_file_write.h"
#include "coins/fix2.h"
#include "coins/grading.h"
#include "coins/node_repair.h"
#include "coins/ticket_batch.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/wallet_gate.h"

namespace {

#ifdef OMBRIX_FAILPOINTS
// Zero means no override, so heal_batch_max falls through to HEAL_BATCH_MAX.
std::atomic<int> g_batch_max{0};
#endif

// The result must be above zero, because heal_run advances its loop by this amount.
int heal_batch_max() {
#ifdef OMBRIX_FAILPOINTS
  if (int n = g_batch_max.load()) return n;
#endif
  return HEAL_BATCH_MAX;
}

constexpr int kNodes = COIN_NODE_COUNT;

bool authentic(uint8_t status) { return coin_node_status_verdict(status) == COIN_VERDICT_AUTHENTIC; }

int authentic_count(const uint8_t* statuses) {
  int n = 0;
  for (int i = 0; i < kNodes; ++i)
    if (authentic(statuses[i])) ++n;
  return n;
}

// Everything one run keeps between its batches.
struct Run {
  HealContext* context;
  const char* wallet;
  std::vector<CoinRecord> coins;  // all loaded coins, load order
  // names, paths and relocated run parallel to coins: batch index c stands for entry first + c in
  // all four. A coin that is skipped while loading must be left out of all of them.
  std::vector<std::string> names;
  std::vector<std::string> paths;
  // Set to 1 once the coin's file has been moved to Grade. heal_run reads it at the end to report
  // the folder.
  std::vector<uint8_t> relocated;
  HealResult* result;
  // Set before the repair starts, so a repair that fails counts as an attempt too. The ticket path
  // reads it to skip a second repair.
  bool encryption_repair_attempted = false;
  bool uncertain = false;  // a write answered 28: no more moves
  int relocated_count = 0;
  int64_t elapsed_start = 0;

  // Overwrites the coin records before the vector releases its memory, on each return path out of
  // heal_run.
  ~Run() {
    if (!coins.empty()) crypto_wipe(coins.data(), coins.size() * sizeof(CoinRecord));
  }
};

// A zero fix_encryption_timeout_ms means unset and falls back to the ordinary fix timeout. For
// example, 0 and 5000 give 5000, while 8000 and 5000 give 8000.
uint32_t repair_timeout(const HealContext* context) {
  const HealTimeouts& t = context->timeouts;
  return t.fix_encryption_timeout_ms != 0 ? t.fix_encryption_timeout_ms : t.fix_timeout_ms;
}

// A new key outside every loaded coin and the refused one; on success the
// context's key is replaced (the old one wiped).
bool reseat(Run* run, const char* step, int* selection) {
  HealContext* ctx = run->context;
  EncryptionKeyCoin alternative;
  *selection = heal_pick_key_outside_batch(run->wallet, run->coins.data(), (int)run->coins.size(),
                                           ctx->key.serial_number, &alternative);
  // On failure the context keeps its rejected key, and the caller can log the reason from
  // *selection.
  if (*selection != RESULT_SUCCESS) {
    encryption_key_result_clear(&alternative);
    return false;
  }
  // The old key has to be cleared before the assignment overwrites it. The new one stays in the
  // context, so later calls and later batches use it as well.
  encryption_key_result_clear(&ctx->key);
  ctx->key = alternative;
  encryption_key_result_clear(&alternative);
  log_info(LOG_CMD, "Heal: %s — reseated to SN %u; retrying", step, ctx->key.serial_number);
  return true;
}

// One escalation per run: repairs the nodes' encryption for the current key.
int escalate(Run* run, const uint8_t node_statuses[kNodes]) {
  HealContext* ctx = run->context;
  run->encryption_repair_attempted = true;
  FixEncryptionContext fix = {ctx->transport, repair_timeout(ctx), &ctx->key};
  int fixed = 0;
  if (fix_encryption_escalate_locked(&fix, node_statuses, &fixed) != RESULT_SUCCESS) return 0;
  return fixed;
}

// Detect with the reseat and repair rules. 0 with results; else the cached
// statuses stay.
CoreResult refresh_with_detect(Run* run, CoinRecord* coins, int count, DetectSummary* summary,
                               DetectCoinResult* results) {
  HealContext* ctx = run->context;
  uint8_t statuses[kNodes];
  // The key is read from the context at each call, so the same lambda picks up the replacement
  // after reseat. statuses is refilled for escalate. At most three attempts are made: the first,
  // one after reseating and one after a repair.
  auto detect = [&]() {
    EncKey key = {&ctx->key, ENC_TYPE_KEY_COIN, nullptr, 0};
    return detect_execute_ex(&key, coins, count, summary, results, statuses);
  };
  CoreResult rc = detect();
  if (rc == RESULT_HELPER_REJECTED) {
    log_warn(LOG_CMD, "Heal: Detect — helper SN %u rejected; reseating + retrying", ctx->key.serial_number);
    int selection = 0;
    if (!reseat(run, "Detect", &selection)) {
      log_error(LOG_CMD, "Heal: Detect — no alternate helper available (sel=%d); proceeding with cached pown_status",
                selection);
      return rc;
    }
    rc = detect();
    if (rc == RESULT_HELPER_REJECTED) {
      log_error(LOG_CMD, "Heal: Detect — reseated helper SN %u also rejected", ctx->key.serial_number);
      const int fixed = escalate(run, statuses);
      // With no node repaired, another Detect would meet the same refusal, so the retry is
      // skipped.
      if (fixed > 0) {
        log_info(LOG_CMD, "Heal: Detect — fix_encryption fixed %d KALDUs; retrying Detect once", fixed);
        rc = detect();
      }
      if (rc == RESULT_HELPER_REJECTED)
        log_error(LOG_CMD, "Heal: Detect — still rejected after escalation; proceeding with cached pown_status");
    }
    if (rc == RESULT_HELPER_REJECTED) return rc;
  }
  // This also catches other errors from a retry. The caller treats any non-success as a reason to
  // keep the cached statuses.
  if (rc != RESULT_SUCCESS) log_warn(LOG_CMD, "Heal: Detect failed (res=%d); proceeding with cached pown_status", rc);
  return rc;
}

// Tickets with the reseat and repair rules.
CoreResult tickets_with_reseat(Run* run, const CoinRecord* coins, int count, const uint8_t* candidates,
                               int candidate_count, TicketBatch* batch) {
  HealContext* ctx = run->context;
  uint8_t statuses[kNodes];
  // Builds the key afresh for each request, so a retry after reseat or escalate uses the current
  // one.
  auto ask = [&]() {
    EncKey key = {&ctx->key, ENC_TYPE_KEY_COIN, nullptr, 0};
    return get_ticket_batch_with_status(&key, coins, count, candidates, candidate_count, batch, statuses);
  };
  CoreResult rc = ask();
  // Reseating and repair answer a rejected helper key. Success and other errors go straight back
  // to the caller.
  if (rc != RESULT_HELPER_REJECTED) return rc;
  log_warn(LOG_CMD, "Heal: get_ticket — helper SN %u rejected; reseating + retrying", ctx->key.serial_number);
  int selection = 0;
  if (!reseat(run, "get_ticket", &selection)) {
    log_error(LOG_CMD, "Heal: get_ticket — no alternate helper available (sel=%d); cannot retry", selection);
    return rc;
  }
  rc = ask();
  if (rc != RESULT_HELPER_REJECTED) return rc;
  log_error(LOG_CMD, "Heal: get_ticket — reseated helper SN %u also rejected", ctx->key.serial_number);
  // Detect may already have spent a repair in this batch or an earlier one. In that case the
  // rejection stands, and heal_with_tickets marks the waiting coins as errors.
  if (run->encryption_repair_attempted) {
    log_warn(LOG_CMD, "FixEncryptionEscalate: already attempted this run, skipping");
  } else {
    const int fixed = escalate(run, statuses);
    if (fixed > 0) {
      log_info(LOG_CMD, "Heal: get_ticket — fix_encryption fixed %d KALDUs; retrying get_ticket once", fixed);
      rc = ask();
    }
  }
  if (rc == RESULT_HELPER_REJECTED)
    log_error(LOG_CMD, "Heal: get_ticket — still rejected after escalation; aborting without coin movement");
  return rc;
}

// Closes the coins that are still open and leaves settled ones, such as authentic or counterfeit,
// untouched. Nothing was fixed for them, so passing_after repeats passing_before. The failed and
// error counters are raised here, which is why a coin must not be closed twice.
void mark_state0(HealCoinOutcome* outs, int count, int32_t state, HealResult* result) {
  for (int c = 0; c < count; ++c) {
    if (outs[c].state != HEAL_STATE_NOT_PROCESSED) continue;
    outs[c].state = state;
    outs[c].passing_after = outs[c].passing_before;
    if (state == HEAL_STATE_FAILED) ++result->failed;
    if (state == HEAL_STATE_ERROR) ++result->errors;
  }
}

// One log line's worth of coins that share nodes_fixed, before, after and state. The serial
// numbers are the first and last seen in batch order, not the bounds of a range.
struct Group {
  int32_t nodes_fixed, before, after, state;
  int count;
  uint32_t first_sn, last_sn;
};

// Collapses equal outcomes so that a large batch does not log a line per coin. For example, 40
// coins that each went from 20 to 25 passing give one line with a count of 40. The search is
// linear, which the fixed size of the table keeps cheap.
void log_groups(const HealCoinOutcome* outs, int count) {
  Group groups[HEAL_OUTCOME_GROUPS_MAX];
  int used = 0;
  for (int c = 0; c < count; ++c) {
    const HealCoinOutcome& o = outs[c];
    int g = 0;
    for (; g < used; ++g)
      if (groups[g].nodes_fixed == o.nodes_fixed && groups[g].before == o.passing_before &&
          groups[g].after == o.passing_after && groups[g].state == o.state)
        break;
    if (g == used) {
      if (used == HEAL_OUTCOME_GROUPS_MAX) {
        g = used - 1;  // folded into the last group
      } else {
        // count and last_sn start at 0 because the two lines after the lookup fill them in for new
        // and existing groups alike.
        groups[used++] = {o.nodes_fixed, o.passing_before, o.passing_after, o.state, 0, o.serial_number, 0};
      }
    }
    ++groups[g].count;
    groups[g].last_sn = o.serial_number;
  }
  for (int g = 0; g < used; ++g) {
    const Group& gr = groups[g];
    if (gr.count == 1)
      log_info(LOG_CMD, "Heal coin SN %u: %d KALDU fixed, %d/%d passing -> %s", gr.first_sn, gr.nodes_fixed, gr.before,
               gr.after, heal_state_name(gr.state));
    else
      log_info(LOG_CMD, "Heal: %d coins (SN %u...%u): %d KALDU fixed, %d/%d passing -> %s", gr.count, gr.first_sn,
               gr.last_sn, gr.nodes_fixed, gr.before, gr.after, heal_state_name(gr.state));
  }
  // Being full does not prove that something was folded, so the message speaks of any further
  // outcomes. A folded coin raises the last group's count, while the printed figures stay those of
  // the coin that opened the group.
  if (used == HEAL_OUTCOME_GROUPS_MAX)
    log_info(LOG_CMD,
             "Heal: outcome groups capped at %d — any further distinct outcomes were folded into the last group",
             HEAL_OUTCOME_GROUPS_MAX);
}

// Asks the nodes for fresh statuses of the batch (with a key coin) and
// saves the coins whose statuses changed. RESULT_SUCCESS (also when Detect
// could not run); RESULT_MEMORY_ERROR; RESULT_DURABILITY_UNCERTAIN (stop).
CoreResult refresh_statuses(Run* run, int first, int count) {
  HealContext* ctx = run->context;
  // Both pointers are moved to the start of the batch, so c runs from 0 here. paths is not moved
  // and needs first + c.
  CoinRecord* coins = run->coins.data() + first;
  HealCoinOutcome* outs = run->result->outcomes + first;
  if (!ctx->key.found) {
    log_warn(LOG_CMD, "Heal: no encryption key provided; skipping live Detect and proceeding with cached pown_status");
    return RESULT_SUCCESS;
  }
  std::vector<DetectCoinResult> results;
  try {
    results.resize((size_t)count);
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
  DetectSummary summary;
  // A failed Detect does not stop healing: the records and statuses_before still hold what was
  // read from disk, and the batch goes on from there.
  if (refresh_with_detect(run, coins, count, &summary, results.data()) != RESULT_SUCCESS) return RESULT_SUCCESS;
  std::vector<uint8_t> changed((size_t)count, 0);
  int changed_count = 0;
  for (int c = 0; c < count; ++c) {
    // Unchanged coins are left out of the save loop, which spares a durable write for each of
    // them.
    if (memcmp(coins[c].node_status, results[c].node_status, kNodes) == 0) continue;
    memcpy(coins[c].node_status, results[c].node_status, kNodes);
    changed[c] = 1;
    ++changed_count;
  }
  log_info(LOG_CMD,
           "Heal: Detect refreshed pown_status on %d/%d coins (auth=%d, fracked=%d, counterfeit=%d, errors=%d)",
           changed_count, count, summary.authentic, summary.fracked, summary.counterfeit, summary.errors);
  int persisted = 0;
  for (int c = 0; c < count; ++c) {
    if (!changed[c]) continue;
    CoreResult rc = coin_file_save(run->paths[first + c].c_str(), &coins[c]);
    if (rc == RESULT_SUCCESS) {
      ++persisted;
      continue;
    }
    log_warn(LOG_CMD, "Heal: Detect — failed to persist SN %u (err %d)", coins[c].serial_number, rc);
    // Other save errors are tolerated: the fresh statuses stay in memory and healing uses them. An
    // uncertain write ends the batch before tickets or moves.
    if (rc == RESULT_DURABILITY_UNCERTAIN) return rc;
  }
  log_debug(LOG_CMD, "Heal: Detect — persisted %d changed coins", persisted);
  // The baseline becomes the refreshed statuses, so a node that Detect found passing again is not
  // credited to the fix. heal_run had filled it with the statuses from disk.
  for (int c = 0; c < count; ++c) memcpy(outs[c].statuses_before, coins[c].node_status, kNodes);
  return RESULT_SUCCESS;
}

// The nodes that may give tickets (passing for some coin and reachable) and
// the nodes to fix (failing for some coin), over the whole batch.
struct BatchNodes {
  // Both arrays hold node indexes packed from the front in ascending order. Entries past
  // candidate_count or failing_count are not initialised and must not be read.
  uint8_t candidates[kNodes];
  uint8_t failing[kNodes];
  // Starts at zero because classify_batch appends through it, so a BatchNodes can be filled only
  // once.
  int candidate_count = 0;
  int failing_count = 0;
};

// Settles the coins that need no healing (all pass: authentic; too few pass:
// counterfeit) and gathers the batch's nodes.
void classify_batch(Run* run, int first, int count, BatchNodes* nodes) {
  const CoinRecord* coins = run->coins.data() + first;
  HealCoinOutcome* outs = run->result->outcomes + first;
  HealResult* result = run->result;
  bool candidate[kNodes] = {}, failing[kNodes] = {};
  for (int c = 0; c < count; ++c) {
    // Splits the coins three ways by their passing count m. All nodes passing settles the coin as
    // authentic, and m below HEAL_MIN_PASSING settles it as counterfeit. Anything between, with
    // HEAL_MIN_PASSING itself included, stays NOT_PROCESSED and is the work for the ticket and fix
    // steps.
    const int m = authentic_count(coins[c].node_status);
    outs[c].passing_before = m;
    if (m == kNodes) {
      outs[c].state = HEAL_STATE_AUTHENTIC;
      outs[c].passing_after = kNodes;
      ++result->authentic;
    } else if (m < HEAL_MIN_PASSING) {
      outs[c].state = HEAL_STATE_COUNTERFEIT;
      outs[c].passing_after = m;
      ++result->counterfeit;
    }
    // A node can land in both sets: if node 4 passes for coin A and fails for coin B, it is asked
    // for tickets and is also a target for FIX2. Settled coins add their nodes here too.
    for (int i = 0; i < kNodes; ++i) {
      if (authentic(coins[c].node_status[i]))
        candidate[i] = true;
      else
        failing[i] = true;
    }
  }
  const TransportOps* t = run->context->transport;
  for (int i = 0; i < kNodes; ++i) {
    // Reachability is checked for ticket sources alone, and failing nodes stay listed either way.
    // A transport without node_available counts its nodes as reachable.
    if (candidate[i] && t->node_available != nullptr && !t->node_available(i, t->context)) {
      log_info(LOG_CMD, "Heal: KALDU %d unavailable, skipping for tickets", i);
      candidate[i] = false;
    }
    if (candidate[i]) nodes->candidates[nodes->candidate_count++] = (uint8_t)i;
    if (failing[i]) nodes->failing[nodes->failing_count++] = (uint8_t)i;
  }
  log_info(LOG_CMD, "Heal: %d candidate KALDU (passing), %d failing KALDU", nodes->candidate_count,
           nodes->failing_count);
}

// Records which tickets cover each coin still to heal, and lays the tickets
// out one slot per node for FIX2.
void record_tickets(HealCoinOutcome* outs, int count, const TicketBatch& batch, uint32_t ticket_ms,
                    TicketEntry slots[FIX2_TICKET_SLOTS]) {
  for (int c = 0; c < count; ++c) {
    if (outs[c].state != HEAL_STATE_NOT_PROCESSED) continue;
    for (int i = 0; i < kNodes; ++i) {
      // coin_has_ticket is a flat table with one row of kNodes flags per coin, so coin c and node
      // i sit at c * kNodes + i.
      const bool covers = batch.coin_has_ticket != nullptr && batch.coin_has_ticket[(size_t)c * kNodes + i];
      // The node's state covers the whole batch, so it is narrowed per coin. If a node issued a
      // ticket that covers coin 0 but not coin 1, coin 0 records RECEIVED and coin 1 records
      // REFUSED.
      outs[c].ticket_state[i] =
          batch.node_state[i] == TICKET_NODE_RECEIVED && !covers ? (uint8_t)TICKET_NODE_REFUSED : batch.node_state[i];
      if (covers) ++outs[c].tickets;
    }
    // This is the time of the whole batch request, repeated on each coin, so adding it up over
    // coins overstates the total.
    outs[c].get_ticket_ms = ticket_ms;
  }
  // Slots without a ticket must still carry their own node index and be zero elsewhere, as slots
  // is an uninitialised array in the caller.
  for (int i = 0; i < FIX2_TICKET_SLOTS; ++i) {
    memset(&slots[i], 0, sizeof slots[i]);
    slots[i].node_index = (uint8_t)i;
  }
  // Tickets arrive packed and are spread out by node: a ticket from node 9 in position 0 goes to
  // slot 9. Entries that are not valid, or whose index is outside the node range, are dropped
  // before they can be used as an array index.
  for (int k = 0; k < batch.ticket_count; ++k)
    if (batch.tickets[k].valid && batch.tickets[k].node_index < kNodes)
      slots[batch.tickets[k].node_index] = batch.tickets[k];
}

// Marks the nodes FIX2 fixed (`matrix`, coin by node) and the outcome of
// each coin still to heal: healed, partly healed or failed.
void apply_fix_matrix(CoinRecord* coins, HealCoinOutcome* outs, int count, const uint8_t* matrix, uint32_t fix_ms,
                      HealResult* result) {
  for (int c = 0; c < count; ++c) {
    HealCoinOutcome& o = outs[c];
    if (o.state != HEAL_STATE_NOT_PROCESSED) continue;
    o.fix_ms = fix_ms;
    for (int i = 0; i < kNodes; ++i) {
      // Nodes that already passed are sorted out before the matrix is read, so nodes_fixed counts
      // real changes and passing_after equals passing_before plus nodes_fixed.
      if (authentic(coins[c].node_status[i])) {
        o.fix_state[i] = HEAL_FIX_ALREADY;
      } else if (matrix[(size_t)c * kNodes + i]) {
        // This updates the record in memory. save_and_regrade later writes it to disk.
        coins[c].node_status[i] = COIN_NODE_STATUS_AUTHENTIC_SUCCESS;
        o.fix_state[i] = HEAL_FIX_FIXED;
        ++o.nodes_fixed;
      } else {
        o.fix_state[i] = HEAL_FIX_NOT_FIXED;
      }
    }
    // Counted again from the updated statuses. With 25 nodes, 20 passing and 3 fixed gives 23 and
    // a partial heal, 20 and 5 gives healed, and 20 and 0 gives failed.
    o.passing_after = authentic_count(coins[c].node_status);
    memcpy(o.statuses_after, coins[c].node_status, kNodes);
    if (o.passing_after == kNodes) {
      o.state = HEAL_STATE_HEALED;
      ++result->healed;
    } else if (o.nodes_fixed > 0) {
      o.state = HEAL_STATE_PARTIAL;
      ++result->partial;
    } else {
      o.state = HEAL_STATE_FAILED;
      ++result->failed;
    }
  }
}

// Sends FIX2 to the failing nodes with the batch's tickets.
void fix_failing_nodes(Run* run, int first, int count, const BatchNodes& nodes, TicketEntry slots[FIX2_TICKET_SLOTS]) {
  CoinRecord* coins = run->coins.data() + first;
  HealCoinOutcome* outs = run->result->outcomes + first;
  HealResult* result = run->result;
  // One byte per coin and node, zeroed so that a pair FIX2 does not report reads as not fixed. The
  // layout must match the c * kNodes + i indexing in apply_fix_matrix.
  uint8_t* matrix = static_cast<uint8_t*>(calloc((size_t)count * kNodes, 1));
  if (matrix == nullptr) {
    ++result->errors;
    return;
  }
  FixResult fix;
  memset(&fix, 0, sizeof fix);
  // Reads the key that the ticket step left in the context, which may be a reseated one.
  EncKey key = {&run->context->key, ENC_TYPE_KEY_COIN, nullptr, 0};
  const int64_t fix_start = platform_monotonic_ms();
  CoreResult rc =
      fix_locked(&key, coins, count, nodes.failing, nodes.failing_count, slots, FIX2_TICKET_SLOTS, &fix, matrix);
  const uint32_t fix_ms = (uint32_t)(platform_monotonic_ms() - fix_start);
  // The result adds up the time over batches, while each coin gets the time of its own batch in
  // fix_ms.
  result->fix_ms += fix_ms;
  if (rc != RESULT_SUCCESS) {
    // After a failed call the matrix is not applied. The open coins become errors, which keeps
    // save_and_regrade from writing or moving them.
    log_error(LOG_CMD, "Heal: Fix failed");
    mark_state0(outs, count, HEAL_STATE_ERROR, result);
  } else {
    apply_fix_matrix(coins, outs, count, matrix, fix_ms, result);
    log_groups(outs, count);
    log_info(LOG_CMD, "Heal: Fix result: %d KALDU fixed, %d failed, %d errors", fix.fixed, fix.rejected, fix.errors);
  }
  free(matrix);
}

// Gets tickets from the passing nodes, then fixes the failing ones.
void heal_with_tickets(Run* run, int first, int count, const BatchNodes& nodes) {
  CoinRecord* coins = run->coins.data() + first;
  HealCoinOutcome* outs = run->result->outcomes + first;
  HealResult* result = run->result;
  TicketBatch batch;
  // Zeroed up front because ticket_batch_free runs on all three branches, a failed request
  // included.
  memset(&batch, 0, sizeof batch);
  const int64_t ticket_start = platform_monotonic_ms();
  CoreResult rc = tickets_with_reseat(run, coins, count, nodes.candidates, nodes.candidate_count, &batch);
  const uint32_t ticket_ms = (uint32_t)(platform_monotonic_ms() - ticket_start);
  result->get_ticket_ms += ticket_ms;
  // The two ways of stopping differ in their effect: a failed request marks the open coins as
  // errors, and too few tickets marks them as failed. Reaching HEAL_MIN_PASSING exactly is enough
  // to go on.
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Heal: Get tickets failed (res=%d)", rc);
    mark_state0(outs, count, HEAL_STATE_ERROR, result);
  } else if (batch.tickets_received < HEAL_MIN_PASSING) {
    log_error(LOG_CMD, "Heal: Not enough tickets (%d < %d)", batch.tickets_received, HEAL_MIN_PASSING);
    mark_state0(outs, count, HEAL_STATE_FAILED, result);
  } else {
    log_info(LOG_CMD, "Heal: Got %d tickets", batch.tickets_received);
    TicketEntry slots[FIX2_TICKET_SLOTS];
    record_tickets(outs, count, batch, ticket_ms, slots);
    fix_failing_nodes(run, first, count, nodes, slots);
  }
  ticket_batch_free(&batch);
}

// Saves the coins that had nodes fixed, and those every node now passes
// (nothing left to fix, only their grade to earn), and moves them from
// Fracked to Grade. RESULT_SUCCESS, or RESULT_DURABILITY_UNCERTAIN (stop at
// once).
CoreResult save_and_regrade(Run* run, int first, int count) {
  CoinRecord* coins = run->coins.data() + first;
  HealCoinOutcome* outs = run->result->outcomes + first;
  // Chooses the coins worth saving and moving. Errors are excluded whatever their statuses say.
  // The grade test catches a coin with no fixed node whose statuses already earn Bank.
  auto regrade = [&](int c) {
    return outs[c].state != HEAL_STATE_ERROR &&
           (outs[c].nodes_fixed > 0 || outs[c].state == HEAL_STATE_AUTHENTIC ||
            coin_grade_from_status(coins[c].node_status) == COIN_GRADE_BANK);
  };
  bool any = false;
  for (int c = 0; c < count; ++c) any |= regrade(c);
  if (!any) {
    log_info(LOG_CMD, "Heal: No KALDU were fixed — skipping persist and regrade of %d coins", count);
    return RESULT_SUCCESS;
  }
  // Marks the coins whose save succeeded. A file that was not written must stay in Fracked, or
  // grading would work from its old statuses.
  std::vector<uint8_t> movable((size_t)count, 0);
  for (int c = 0; c < count; ++c) {
    if (!regrade(c)) continue;
    CoreResult rc = coin_file_save(run->paths[first + c].c_str(), &coins[c]);
    if (rc == RESULT_SUCCESS) {
      movable[c] = 1;
    } else if (rc == RESULT_LOCKED || rc == RESULT_KEY_UNCONFIRMED) {
      // A refused write affects this coin alone, so the loop carries on with the rest.
      log_warn(LOG_CMD, "Heal: skip move SN %u — write refused (%d); leaving file in place", coins[c].serial_number,
               rc);
    } else {
      log_error(LOG_CMD, "Heal: Failed to persist coin SN %u (error %d)", coins[c].serial_number, rc);
      // The remaining saves still run, but the check after the loop stops the batch before any
      // file is moved.
      if (rc == RESULT_DURABILITY_UNCERTAIN) run->uncertain = true;
    }
  }
  // Saving and moving are separate passes so that one uncertain write holds back the moves of the
  // whole batch, including coins saved before it.
  if (run->uncertain) return RESULT_DURABILITY_UNCERTAIN;
  char grade[WALLET_PATH_SIZE];
  if (wallet_folder_path(run->wallet, WALLET_FOLDER_GRADE, grade, sizeof grade) == RESULT_SUCCESS)
    file_io_make_dir(grade, true);
  for (int c = 0; c < count; ++c) {
    if (!movable[c]) continue;
    CoreResult rc =
        wallet_move_coin_file(run->wallet, run->names[first + c].c_str(), WALLET_FOLDER_FRACKED, WALLET_FOLDER_GRADE);
    if (rc == RESULT_SUCCESS) {
      // Set after a confirmed move. The count decides whether heal_run grades at all.
      run->relocated[first + c] = 1;
      ++run->relocated_count;
      continue;
    }
    log_error(LOG_CMD, "Heal: Failed to move %s to Grade", run->names[first + c].c_str());
    // An ordinary move error leaves the coin behind and tries the next one. An uncertain one stops
    // at once, with this coin not marked as relocated.
    if (rc == RESULT_DURABILITY_UNCERTAIN) return rc;
  }
  return RESULT_SUCCESS;
}

// Heals coins [first, first + count): fresh statuses, tickets from the
// passing nodes, FIX2 on the failing ones, then the fixed coins back to
// Grade. RESULT_SUCCESS, RESULT_MEMORY_ERROR, or RESULT_DURABILITY_UNCERTAIN
// (stop at once).
CoreResult heal_batch(Run* run, int first, int count) {
  HealCoinOutcome* outs = run->result->outcomes + first;
  // Has to come first, since classify_batch sorts by the statuses that Detect refreshes.
  CoreResult rc = refresh_statuses(run, first, count);
  if (rc != RESULT_SUCCESS) return rc;
  BatchNodes nodes;
  classify_batch(run, first, count, &nodes);
  bool any_to_heal = false;
  // False when the batch holds only authentic and counterfeit coins. There may still be failing
  // nodes then, but no coin that a ticket could help.
  for (int c = 0; c < count; ++c) any_to_heal |= outs[c].state == HEAL_STATE_NOT_PROCESSED;
  // Each ticket comes from a different candidate node, so with too few candidates the minimum is
  // out of reach and no request is sent.
  if (nodes.candidate_count < HEAL_MIN_PASSING) {
    log_error(LOG_CMD, "Heal: Not enough passing KALDU across all coins (%d < %d)", nodes.candidate_count,
              HEAL_MIN_PASSING);
    mark_state0(outs, count, HEAL_STATE_FAILED, run->result);
  } else if (nodes.failing_count == 0) {
    // No failing node means that all coins in the batch are authentic, so none is left open.
    log_info(LOG_CMD, "Heal: No failing KALDU to fix");
  } else if (any_to_heal) {
    heal_with_tickets(run, first, count, nodes);
  }
  // Healed and partly healed coins got statuses_after from apply_fix_matrix. The others had no
  // node changed, so their baseline is copied and the final folder lookup has statuses to grade.
  for (int c = 0; c < count; ++c)
    if (outs[c].state != HEAL_STATE_HEALED && outs[c].state != HEAL_STATE_PARTIAL)
      memcpy(outs[c].statuses_after, outs[c].statuses_before, kNodes);
  // Runs on the early branches too, because authentic coins still have to leave Fracked.
  return save_and_regrade(run, first, count);
}

}  // namespace

#ifdef OMBRIX_FAILPOINTS
// Zero or a negative number removes the override and restores HEAL_BATCH_MAX.
void heal_test_set_batch_max(int coins) { g_batch_max.store(coins > 0 ? coins : 0); }
#endif

// ---------------------------------------------------------------------------

void heal_result_free(HealResult* result) {
  if (result == nullptr) return;
  free(result->outcomes);
  result->outcomes = nullptr;
  result->outcome_count = 0;
}

const char* heal_state_name(int32_t state) {
  switch (state) {
    case HEAL_STATE_NOT_PROCESSED:
      return "not_processed";
    case HEAL_STATE_AUTHENTIC:
      return "authentic";
    case HEAL_STATE_HEALED:
      return "healed";
    case HEAL_STATE_PARTIAL:
      return "partially_healed";
    case HEAL_STATE_COUNTERFEIT:
      return "counterfeit";
    case HEAL_STATE_FAILED:
      return "failed";
    case HEAL_STATE_ERROR:
      return "error";
    default:
      return "unknown";
  }
}

// Builds the list of serial numbers the new key must not have: the loaded coins plus rejected_sn,
// where 0 means that none was refused. With coins 11 and 12 and a refused 7, the list is 7, 11,
// 12. Other wallets and fracked coins are allowed as sources.
CoreResult heal_pick_key_outside_batch(const char* wallet_path, const CoinRecord* coins, int count,
                                       uint32_t rejected_sn, EncryptionKeyCoin* key) {
  if (key == nullptr || (coins == nullptr && count > 0) || count < 0) return RESULT_INVALID_PARAM;
  std::vector<uint32_t> exclude;
  try {
    exclude.reserve((size_t)count + 1);
    if (rejected_sn != 0) exclude.push_back(rejected_sn);
    for (int c = 0; c < count; ++c) exclude.push_back(coins[c].serial_number);
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
  EncryptionKeyQuery query;
  encryption_key_query_init(&query);
  query.wallet_path = wallet_path;
  query.search_other_wallets = true;
  query.allow_fracked = true;
  // The query points into the vector, so exclude must stay alive and unchanged until
  // encryption_key_get returns.
  query.exclude = exclude.data();
  query.exclude_count = exclude.size();
  CoreResult rc = encryption_key_get(&query, key);
  // Checks the answer again, because handing back the refused key would make the caller's retry
  // pointless. The key is cleared before the failure is returned.
  if (rc == RESULT_SUCCESS && rejected_sn != 0 && key->serial_number == rejected_sn) {
    encryption_key_result_clear(key);
    return RESULT_NOT_FOUND;
  }
  return rc;
}

// The caller must hold the wallet gate, or use heal_locked. result is zeroed without freeing, so
// an earlier result has to go through heal_result_free first. An empty folder is a success with
// zero counts.
CoreResult heal_run(HealContext* context, const char* wallet_path, HealResult* result) {
  if (context == nullptr || context->transport == nullptr || wallet_path == nullptr || wallet_path[0] == '\0' ||
      result == nullptr)
    return RESULT_INVALID_PARAM;
  memset(result, 0, sizeof *result);
  char fracked[WALLET_PATH_SIZE];
  CoreResult rc = wallet_folder_path(wallet_path, WALLET_FOLDER_FRACKED, fracked, sizeof fracked);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Heal: Failed to get Fracked folder path");
    return rc;
  }
  CoinFileList list;
  memset(&list, 0, sizeof list);
  rc = wallet_scan_folder_lenient(wallet_path, WALLET_FOLDER_FRACKED, &list);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Heal: Failed to scan Fracked folder");
    return rc;
  }
  if (list.count == 0) {
    log_info(LOG_CMD, "Heal: No coins to heal");
    coin_file_list_free(&list);
    return RESULT_SUCCESS;
  }
  log_info(LOG_CMD, "Heal: Found %zu fracked coins", list.count);

  Run run;
  run.context = context;
  run.wallet = wallet_path;
  run.result = result;
  int unread = 0;
  try {
    // Reserving room for all entries keeps push_back from reallocating. A reallocation would
    // release the old buffer with coin records still in it, out of reach of the wipe in the
    // destructor.
    run.coins.reserve(list.count);
    for (size_t i = 0; i < list.count; ++i) {
      const CoinFileEntry& e = list.entries[i];
      if (e.is_multi) {
        // Writing one coin back would drop the others: left as it is.
        log_warn(LOG_CMD, "Heal: %s holds %u coins; multi-coin files are not healed", e.file_name, e.token_count);
        ++unread;
        continue;
      }
      CoinRecord coin;
      if (coin_file_read(e.path, &coin) != RESULT_SUCCESS) {
        // The local copy is wiped after a failed read as well, since the record may be partly
        // filled.
        crypto_wipe(&coin, sizeof coin);
        log_error(LOG_CMD, "Heal: Failed to read coin %s", e.path);
        ++unread;
        continue;
      }
      run.coins.push_back(coin);
      crypto_wipe(&coin, sizeof coin);
      run.names.push_back(e.file_name);
      run.paths.push_back(e.path);
    }
    run.relocated.assign(run.coins.size(), 0);
  } catch (const std::bad_alloc&) {
    coin_file_list_free(&list);
    return RESULT_MEMORY_ERROR;
  }
  // Kept for the log line below, as the list is freed next.
  const size_t found = list.count;
  coin_file_list_free(&list);
  const int loaded = (int)run.coins.size();
  if (loaded == 0) {
    log_info(LOG_CMD, "Heal: No coins could be loaded");
    return RESULT_SUCCESS;
  }
  if (unread > 0)
    log_warn(LOG_CMD, "Heal: loaded %d of %zu fracked coins — %d could not be read (each logged above)", loaded, found,
             unread);
  result->outcomes = static_cast<HealCoinOutcome*>(calloc((size_t)loaded, sizeof(HealCoinOutcome)));
  if (result->outcomes == nullptr) return RESULT_MEMORY_ERROR;
  result->outcome_count = loaded;
  result->processed = loaded;
  // Outcomes follow load order, so index c means the same coin here and in run.coins.
  for (int c = 0; c < loaded; ++c) {
    HealCoinOutcome& o = result->outcomes[c];
    o.serial_number = run.coins[c].serial_number;
    o.denomination = run.coins[c].denomination;
    o.state = HEAL_STATE_NOT_PROCESSED;
    memcpy(o.statuses_before, run.coins[c].node_status, kNodes);
  }
  const int64_t start = platform_monotonic_ms();

  const int batch_max = heal_batch_max();
  for (int first = 0; first < loaded; first += batch_max) {
    // The last batch takes what is left: 45 coins with a maximum of 20 run as 20, 20 and 5.
    const int count = loaded - first < batch_max ? loaded - first : batch_max;
    if (loaded > batch_max)
      log_info(LOG_CMD, "Heal: batch of %d coins (%d to %d of %d)", count, first + 1, first + count, loaded);
    rc = heal_batch(&run, first, count);
    // Stops without trying later batches and without grading. The per-coin outcomes are freed, so
    // after an error the caller gets no array, while files already moved by earlier batches stay
    // in Grade.
    if (rc != RESULT_SUCCESS) {
      result->elapsed_ms = (uint32_t)(platform_monotonic_ms() - start);
      heal_result_free(result);
      return rc;
    }
  }
  result->elapsed_ms = (uint32_t)(platform_monotonic_ms() - start);

  log_info(LOG_CMD,
           "Heal: %d processed, %d relocated to Grade, %d healed, %d partial, %d counterfeit, %d failed, %d errors",
           result->processed, run.relocated_count, result->healed, result->partial, result->counterfeit, result->failed,
           result->errors);
  bool graded = false;
  // Grading waits until all batches are done, so the Grade folder is processed once and not per
  // batch.
  if (run.relocated_count > 0) {
    log_info(LOG_CMD, "Heal: Grading %d relocated coins...", run.relocated_count);
    GradeContext grade = {wallet_path, 1, nullptr};
    GradeCounts counts;
    const int64_t grade_start = platform_monotonic_ms();
    rc = grade_folder(&grade, &counts);
    result->grade_ms = (uint32_t)(platform_monotonic_ms() - grade_start);
    // A grading error does not fail the run, because the coins are already saved and moved. It
    // changes the folder reported for them below.
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD, "Heal: Grading failed with error %d", rc);
    } else {
      graded = true;
      log_info(LOG_CMD, "Heal: Graded %d bank, %d fracked, %d counterfeit, %d limbo", counts.bank, counts.fracked,
               counts.counterfeit, counts.limbo);
    }
  }
  for (int c = 0; c < loaded; ++c) {
    HealCoinOutcome& o = result->outcomes[c];
    // Starts from the folder that the final statuses imply, then corrects two cases: a fixed or
    // authentic coin that could not be moved is reported in Fracked, and a moved coin that was not
    // graded is reported in Grade.
    const char* folder = coin_grade_name(coin_grade_from_status(o.statuses_after));
    if ((o.nodes_fixed > 0 || o.state == HEAL_STATE_AUTHENTIC) && !run.relocated[c]) folder = "Fracked";
    if (run.relocated[c] && !graded) folder = "Grade";
    snprintf(o.folder, sizeof o.folder, "%s", folder);
  }
  return RESULT_SUCCESS;
}

// For callers outside the gate. fix_fracked_coins reaches this from inside its own wallet_gated
// call, so nested entry on one call path has to keep working.
CoreResult heal_locked(HealContext* context, const char* wallet_path, HealResult* result) {
  return wallet_gated([&] { return heal_run(context, wallet_path, result); });
}

// ---------------------------------------------------------------------------
// The driver

CoreResult fix_fracked_coins_run(const FixFrackedRequest* request, FixFrackedSummary* summary) {
  if (request == nullptr || summary == nullptr) return RESULT_INVALID_PARAM;
  memset(summary, 0, sizeof *summary);
  if (request->wallet_path == nullptr || request->wallet_path[0] == '\0') {
    log_error(LOG_CMD, "FixFrackedCoins: wallet_path is required");
    return RESULT_INVALID_PARAM;
  }
  if (request->transport == nullptr) {
    log_error(LOG_CMD, "FixFrackedCoins: transport is required");
    return RESULT_INVALID_PARAM;
  }
  log_info(LOG_CMD, "FixFrackedCoins: starting in %s", request->wallet_path);

  // Serial numbers the key must avoid. Multi-coin files are left out, since heal_run does not heal
  // them, and so are entries with serial number 0.
  std::vector<uint32_t> targets;
  CoinFileList list;
  memset(&list, 0, sizeof list);
  CoreResult rc = wallet_scan_folder_lenient(request->wallet_path, WALLET_FOLDER_FRACKED, &list);
  if (rc == RESULT_SUCCESS) {
    try {
      for (size_t i = 0; i < list.count; ++i)
        if (!list.entries[i].is_multi && list.entries[i].serial_number != 0)
          targets.push_back(list.entries[i].serial_number);
    } catch (const std::bad_alloc&) {
      rc = RESULT_MEMORY_ERROR;
    }
  }
  // Freed before rc is tested, so the error path does not leak the list.
  coin_file_list_free(&list);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "FixFrackedCoins: failed to collect target SNs: %d", rc);
    return rc;
  }
  if (targets.empty()) {
    log_info(LOG_CMD, "FixFrackedCoins: complete: %d processed, %d fixed, %d failed, %d errors", 0, 0, 0, 0);
    return RESULT_SUCCESS;  // nothing to heal: no key needed
  }

  HealContext context;
  memset(&context, 0, sizeof context);
  rc = encryption_key_get_excluding_sns(request->wallet_path, 0, targets.data(), targets.size(), &context.key);
  // Success alone is not enough: found must be set too. Either failure is reported as
  // RESULT_ERROR, and the key is cleared first.
  if (rc != RESULT_SUCCESS || !context.key.found) {
    log_error(LOG_CMD, "FixFrackedCoins: no encryption key available outside the %zu coin(s) being healed",
              targets.size());
    encryption_key_result_clear(&context.key);
    return RESULT_ERROR;
  }
  log_debug(LOG_CMD, "FixFrackedCoins: using encryption key coin SN %u", context.key.serial_number);
  context.transport = request->transport;
  context.timeouts = request->timeouts;
  context.wallet_path = request->wallet_path;

  HealResult result;
  memset(&result, 0, sizeof result);
  rc = heal_locked(&context, request->wallet_path, &result);
  // Clears whichever key the context holds by now, which may be a reseated one. This happens
  // before rc is looked at so that failures are covered too.
  encryption_key_result_clear(&context.key);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "FixFrackedCoins: healing failed with error %d", rc);
  } else {
    summary->processed = result.processed;
    // Partly healed coins appear in processed but in neither fixed nor failed. For example, 10
    // processed with 3 authentic, 2 healed, 4 partial and 1 counterfeit gives 5 fixed and 1
    // failed.
    summary->fixed = result.authentic + result.healed;
    summary->failed = result.counterfeit + result.failed;
    summary->errors = result.errors;
    log_info(LOG_CMD, "FixFrackedCoins: complete: %d processed, %d fixed, %d failed, %d errors", summary->processed,
             summary->fixed, summary->failed, summary->errors);
  }
  heal_result_free(&result);
  return rc;
}

// Puts the scan for targets, the choice of key and the healing under one gated call. The summary
// is zeroed before the gate, so it is defined even if the run inside does not start.
CoreResult fix_fracked_coins(const FixFrackedRequest* request, FixFrackedSummary* summary) {
  if (summary != nullptr) memset(summary, 0, sizeof *summary);
  return wallet_gated([&] { return fix_fracked_coins_run(request, summary); });
}

// A shorthand that fills a FixFrackedRequest. Null timeouts leave them all zero, and fixed and
// failed may each be null.
CoreResult fix_fracked_wallet(const char* wallet_path, const TransportOps* transport, const HealTimeouts* timeouts,
                              int* fixed, int* failed) {
  FixFrackedRequest request;
  memset(&request, 0, sizeof request);
  request.wallet_path = wallet_path;
  request.transport = transport;
  if (timeouts != nullptr) request.timeouts = *timeouts;
  FixFrackedSummary summary;
  memset(&summary, 0, sizeof summary);
  const CoreResult rc = fix_fracked_coins(&request, &summary);
  // Written on failure too, where both are 0. The caller has to check the return code to tell an
  // error from a wallet with nothing to fix.
  if (fixed != nullptr) *fixed = summary.fixed;
  if (failed != nullptr) *failed = summary.failed;
  return rc;
}

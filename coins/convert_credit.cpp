/*
 * Converts legacy coins into new notes by way of a transaction held on the nodes. Command 176
 * credits coins to it or, sent without coins, reads its balance; 178 offers serial numbers and 177
 * mints notes on them. A fresh run journals the transaction ids before the first 176, and the mint
 * loop journals new targets before the 177 that mints them, so that recovery can repeat the same
 * requests after a stop. Run and recovery share one loop over a CreditMintState: drain old
 * targets, read the balance, mint a round, and start again. What that state holds at the end
 * decides whether the journal is deleted or kept.
 */
#include "coins/convert_credit.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "coins/coin_file_write.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/failpoint.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/transport_slot.h"
#include "core/units.h"

namespace {

constexpr int kNodes = COIN_NODE_COUNT;
constexpr int kIdDraws = 9;
constexpr int kStallLimit = 3;   // rounds without progress before the loop ends
constexpr int kSnsRounds = 4;    // 178 rounds per plan
constexpr int kSlotRetries = 3;  // fresh start serial numbers per slot
// A retry start is base plus r % span, so it lies between 30001 and 99999; r = 70000 gives 30002.
constexpr uint32_t kRetryStartBase = 30001;
constexpr uint32_t kRetryStartSpan = 69999;

#ifdef OMBRIX_FAILPOINTS
Failpoint g_failpoint(FS_FAILPOINT_EXIT_CODE);
void failpoint(const char* name) { failpoint_pass(&g_failpoint, name); }
#else
// Without OMBRIX_FAILPOINTS the calls stay in place and do nothing.
inline void failpoint(const char*) {}
#endif

// The denomination sits above the 32 serial bits, so two different pairs cannot share a key. The
// cast through uint8_t stops a negative denomination from spreading its sign into the upper bits:
// -1 with serial 5 gives 0xFF00000005.
uint64_t pair_key(int8_t dn, uint32_t sn) { return (uint64_t)(uint8_t)dn << 32 | sn; }

// A slot index doubles as a denomination code, which is why mint_round can store s directly in a
// target's denomination.
uint64_t slot_units(int slot) { return denom_units(slot); }

// ---------------------------------------------------------------------------
// Running one command

// Per-node bodies, built before the run.
struct BodySet {
  std::vector<uint8_t> bodies[kNodes];
};

// Gives the executor a malloc'd copy, so the set keeps its own bodies and run_command can wipe
// them after the run.
CoreResult body_from_set(int node, uint8_t** body_out, size_t* length_out, void* user) {
  const std::vector<uint8_t>& b = static_cast<BodySet*>(user)->bodies[node];
  *body_out = static_cast<uint8_t*>(malloc(b.size()));
  if (*body_out == nullptr) return RESULT_MEMORY_ERROR;
  memcpy(*body_out, b.data(), b.size());
  *length_out = b.size();
  return RESULT_SUCCESS;
}

// Options for one group-10 run: TCP, a thread per node, availability checked.
CoreResult prepare_options(const ConvertContext* context, uint8_t command, uint8_t shard, uint32_t timeout_ms,
                           uint32_t coin_count, ExecutorOptions* options) {
  // Defaults go in first; fields not assigned below keep what the init call gave them.
  executor_options_init(options);
  options->transport = core_transport();
  if (options->transport == nullptr) {
    // Literal texts: text arguments are masked in the log.
    if (command == CREDIT_CMD_AUTHENTICATE) log_error(LOG_CMD, "176 authenticate: no transport");
    if (command == CREDIT_CMD_PICKUP) log_error(LOG_CMD, "177 pickup: no transport");
    if (command == CREDIT_CMD_GET_SNS) log_error(LOG_CMD, "178 get_sns: no transport");
    return RESULT_NETWORK_ERROR;
  }
  options->check_available = 1;
  options->header_byte3 = shard;
  options->timeout_ms = timeout_ms;
  options->coin_count = coin_count;
  const CoreResult rc = conversion_encryption_setup(context, options, "convert_credit");
  if (rc != RESULT_SUCCESS) log_error(LOG_CMD, "convert_credit: no encryption key available");
  return rc;
}

// One group-10 run: `build` fills node n's body, `tally` reads the 25
// results. Bodies and results are released (bodies wiped) on every path.
struct CommandRun {
  uint8_t command;
  // Ends up in header_byte3: the coins' generation for a 176 with coins, 1 for a balance query, 3
  // for 177 and 178.
  uint8_t shard;
  uint32_t timeout_ms;
  // Zero for the balance query and for 178, which carry no coins.
  uint32_t coin_count;
};
// The commands differ just in the two callables. `tally` is called after a successful run and at
// no other time, so on an error return the caller's result struct has not been filled in and must
// not be read.
template <typename Build, typename Tally>
CoreResult run_command(const CommandRun& run, const ConvertContext* context, Build build, Tally tally) {
  std::unique_ptr<BodySet> bodies(new (std::nothrow) BodySet);
  std::unique_ptr<ExecutorResults> results(new (std::nothrow) ExecutorResults);
  if (!bodies || !results) return RESULT_MEMORY_ERROR;
  CoreResult rc = RESULT_SUCCESS;
  // The first body that fails to build ends the loop, and then nothing is sent to any node.
  for (int n = 0; n < kNodes && rc == RESULT_SUCCESS; ++n) rc = build(n, &bodies->bodies[n]);
  ExecutorOptions options;
  if (rc == RESULT_SUCCESS)
    rc = prepare_options(context, run.command, run.shard, run.timeout_ms, run.coin_count, &options);
  // Done even when a build has failed, because the release below is reached on that path as well
  // and needs an initialised object.
  executor_results_init(results.get());
  if (rc == RESULT_SUCCESS) {
    rc = executor_run(CREDIT_GROUP, run.command, body_from_set, bodies.get(), &options, results.get());
    executor_options_refuse_encryption(&options);  // wipes the key copies
  }
  if (rc == RESULT_SUCCESS) tally(results.get());
  executor_results_release(results.get());
  // A vector frees its memory without clearing it, so the bodies are overwritten while the set
  // still exists.
  for (auto& b : bodies->bodies) crypto_wipe(b.data(), b.size());
  return rc;
}

bool context_ok(const ConvertContext* c) { return c != nullptr && c->wallet != nullptr && c->wallet[0] != '\0'; }

// Serves both forms of 176. With coins it asks the nodes to credit them; with null coins and count
// 0 it is the balance query, where the generation passed on is 0 and the shard falls back to 1.
CoreResult authenticate(const CreditTxn* txn, const LegacyCoin* coins, int count, uint8_t generation,
                        const ConvertContext* context, AuthenticateResult* result) {
  log_info(LOG_CMD, "176 authenticate body: size=%zu coins=%d ct=%u",
           (size_t)(CREDIT_AUTH_HEAD_SIZE + (size_t)count * CREDIT_ENTRY_SIZE), count, (unsigned)generation);
  const CommandRun run{CREDIT_CMD_AUTHENTICATE, count > 0 ? generation : (uint8_t)1, convert_switch_timeout_ms(count),
                       (uint32_t)count};
  return run_command(
      run, context,
      [&](int n, std::vector<uint8_t>* body) {
        return credit_authenticate_body(txn, n, coins, count, generation, body);
      },
      [&](const ExecutorResults* r) { credit_authenticate_tally(r, count, result); });
}

}  // namespace

#ifdef OMBRIX_FAILPOINTS
void convert_credit_failpoint_arm(const char* name, int hit) { failpoint_arm(&g_failpoint, name, hit); }
#endif

// ---------------------------------------------------------------------------
// Results and the occupied set

void convert_credit_result_clear(ConvertCreditResult* r) {
  if (r == nullptr) return;
  r->notes_written = r->rejected = r->unjudged = 0;
  r->minted_value = r->accepted_units = r->rejected_units = r->minted_units = 0;
  memset(r->accepted, 0, sizeof r->accepted);
  memset(r->unjudged_flags, 0, sizeof r->unjudged_flags);
  // Empty is the normal state: convert_credit_run sizes these two for batches above
  // CREDIT_MAX_COINS, and flag() tests for emptiness before it writes to them.
  r->accepted_ext.clear();
  r->unjudged_ext.clear();
  r->responding_nodes = 0;
}

// A null set counts as holding nothing.
bool occupied_set_contains(const OccupiedSet* set, int8_t dn, uint32_t sn) {
  return set != nullptr && set->pairs.count(pair_key(dn, sn)) != 0;
}

// Adding a pair that is already there still succeeds. An exception from the insert becomes
// RESULT_MEMORY_ERROR, so callers see result codes alone.
CoreResult occupied_set_add(OccupiedSet* set, int8_t dn, uint32_t sn) {
  if (set == nullptr) return RESULT_INVALID_PARAM;
  try {
    set->pairs.insert(pair_key(dn, sn));
  } catch (...) {
    return RESULT_MEMORY_ERROR;
  }
  return RESULT_SUCCESS;
}

CoreResult convert_collect_occupied(const char* wallet, OccupiedSet* set) {
  if (wallet == nullptr || set == nullptr) return RESULT_INVALID_PARAM;
  // The set is rebuilt from nothing. After an error it may be partly filled and must not be used
  // for minting; both callers in this code skip the mint loop in that case.
  set->pairs.clear();
  for (int folder : {WALLET_FOLDER_GRADE, WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED}) {
    CoinFileList list;
    memset(&list, 0, sizeof list);
    // A failed scan is no list: a serial it missed must not read as free.
    CoreResult rc = wallet_scan_folder_lenient(wallet, folder, &list);
    if (rc != RESULT_SUCCESS) return rc;
    for (size_t i = 0; i < list.count && rc == RESULT_SUCCESS; ++i) {
      const CoinFileEntry& e = list.entries[i];
      // Entries flagged as multi or without a serial number give no single pair to reserve, so
      // they are passed over.
      if (e.is_multi || e.serial_number == 0) continue;
      // The list entry carries a value, not a denomination, so the code is derived from the value
      // here.
      rc = occupied_set_add(set, (int8_t)denom_largest_divisor(e.value), e.serial_number);
    }
    // Freed before rc is looked at, so a failed add does not leak the list.
    coin_file_list_free(&list);
    if (rc != RESULT_SUCCESS) return rc;
  }
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Commands

CoreResult convert_txn_init(CreditTxn* txn) {
  if (txn == nullptr) return RESULT_INVALID_PARAM;
  memset(txn, 0, sizeof *txn);
  static const uint8_t zero[CREDIT_TXN_ID_SIZE] = {0};
  // Each node gets its own random id. A draw that is all zero or repeats an earlier node's id is
  // thrown away, up to 9 draws per node; if none is usable, the whole struct is wiped so that no
  // half-built transaction reaches the caller.
  for (int n = 0; n < kNodes; ++n) {
    bool ok = false;
    for (int draw = 0; draw < kIdDraws && !ok; ++draw) {
      CoreResult rc = crypto_random_bytes(txn->ids[n], CREDIT_TXN_ID_SIZE);
      if (rc != RESULT_SUCCESS) {
        log_error(LOG_CMD, "convert_txn_init: RNG failed");
        crypto_wipe(txn, sizeof *txn);
        return rc;
      }
      ok = memcmp(txn->ids[n], zero, CREDIT_TXN_ID_SIZE) != 0;
      // Comparing with the lower indices is enough: later nodes are compared with this one when
      // their turn comes, so in the end all ids differ.
      for (int m = 0; m < n && ok; ++m) ok = memcmp(txn->ids[n], txn->ids[m], CREDIT_TXN_ID_SIZE) != 0;
    }
    if (!ok) {
      crypto_wipe(txn, sizeof *txn);
      return RESULT_ERROR;
    }
  }
  return RESULT_SUCCESS;
}

// The shard and the body format are chosen once, from the first coin's generation. A batch that
// mixes generations is therefore refused here, and authenticate_run and pin_staged get batches
// already split by generation.
CoreResult convert_credit_authenticate(const CreditTxn* txn, const LegacyCoin* coins, int count,
                                       const ConvertContext* context, AuthenticateResult* result) {
  if (txn == nullptr || coins == nullptr || result == nullptr || !context_ok(context) || count < 1 ||
      count > CREDIT_MAX_COINS)
    return RESULT_INVALID_PARAM;
  const uint8_t generation = coins[0].generation;
  if (generation != 1 && generation != 2) return RESULT_INVALID_PARAM;
  for (int i = 1; i < count; ++i)
    if (coins[i].generation != generation) return RESULT_INVALID_PARAM;
  return authenticate(txn, coins, count, generation, context, result);
}

// Same command and same result struct as a crediting run; balance() reads node_value, bodies and
// unknown_txn from it.
CoreResult convert_credit_balance(const CreditTxn* txn, const ConvertContext* context, AuthenticateResult* result) {
  if (txn == nullptr || result == nullptr || !context_ok(context)) return RESULT_INVALID_PARAM;
  return authenticate(txn, nullptr, 0, 0, context, result);
}

CoreResult convert_credit_get_sns(const CreditTxn* txn, const int32_t wanted[CREDIT_SLOTS],
                                  const uint32_t start[CREDIT_SLOTS], const ConvertContext* context,
                                  SerialNumberOffer* offer) {
  if (txn == nullptr || wanted == nullptr || start == nullptr || offer == nullptr || !context_ok(context))
    return RESULT_INVALID_PARAM;
  uint8_t request[CREDIT_SLOTS];
  // Just the wish for a slot goes out, not the amount: wanted values of 1 and 7 give the same
  // request byte, and the caller takes as many of the offered serial numbers as it needs.
  for (int s = 0; s < CREDIT_SLOTS; ++s) request[s] = wanted[s] > 0 ? CREDIT_SLOT_WANTED : 0;
  const CommandRun run{CREDIT_CMD_GET_SNS, 3, policy_timeout_ms(POLICY_OP_GET_SNS), 0};
  return run_command(
      run, context,
      [&](int n, std::vector<uint8_t>* body) { return credit_get_sns_body(txn, n, request, start, body); },
      [&](const ExecutorResults* r) { credit_get_sns_tally(r, request, start, offer); });
}

CoreResult convert_credit_pickup(const CreditTxn* txn, const CoinRecord* targets, int count,
                                 const ConvertContext* context, PickupResult* result) {
  if (txn == nullptr || targets == nullptr || result == nullptr || !context_ok(context) || count < 1 ||
      count > CREDIT_MAX_COINS)
    return RESULT_INVALID_PARAM;
  const CommandRun run{CREDIT_CMD_PICKUP, 3, convert_switch_timeout_ms(count), (uint32_t)count};
  return run_command(
      run, context, [&](int n, std::vector<uint8_t>* body) { return credit_pickup_body(txn, n, targets, count, body); },
      [&](const ExecutorResults* r) { credit_pickup_tally(r, targets, count, result); });
}

// The mint loop uses this form, and convert_credit_run_gated runs that loop inside its own
// wallet_gated call. The two calls nest, so wallet_gated has to allow that.
CoreResult convert_credit_pickup_gated(const CreditTxn* txn, const CoinRecord* targets, int count,
                                       const ConvertContext* context, PickupResult* result) {
  return wallet_gated([&] { return convert_credit_pickup(txn, targets, count, context, result); });
}

// ---------------------------------------------------------------------------
// The drain and mint loop

void convert_credit_plan(uint64_t whole_tk, int32_t counts[CREDIT_SLOTS]) {
  // Splits the amount into decimal digits, lowest first, each slot being worth ten of the one
  // below. With four or more slots, 2345 becomes 5, 4, 3 and 2 for slots 0 to 3.
  uint64_t rest = whole_tk;
  for (int s = 0; s < CREDIT_SLOTS - 1; ++s) {
    counts[s] = (int32_t)(rest % 10);
    rest /= 10;
  }
  // The top slot takes all that is left, so unlike the others it can exceed 9. The cap keeps the
  // cast to int32_t in range.
  counts[CREDIT_SLOTS - 1] = (int32_t)std::min<uint64_t>(rest, INT32_MAX);
}

namespace {

// One mint loop's working state beside the caller's.
struct MintRun {
  CreditMintState* st;
  // Fruitless rounds in a row, counted by drain and mint_round together, so the loop cannot swing
  // between the two for ever.
  int stall = 0;
  // Holds the reply to the latest 177 and is reused by drain and mint_round; what is needed from
  // it must be copied out before the next pickup.
  PickupResult pickup;
};

// A negative count means the caller wants none, as in recovery, and stays negative. A reply
// without successes keeps the previous number.
void note_responding(CreditMintState* st, const PickupResult& p) {
  if (st->responding_nodes >= 0 && p.success > 0) st->responding_nodes = p.success;
}

// Saves a minted coin into Grade; true when it is on disk.
bool save_minted(CreditMintState* st, const CoinRecord& coin) {
  const char* tag = st->context->task_id;
  CoreResult rc = coin_file_save_to_folder(st->grade_folder, &coin, 1, tag);
  if (rc != RESULT_SUCCESS) return false;
  // The folders are scanned once, before the loop, so a coin saved since then must be entered here
  // or a later offer of the same serial would look free.
  occupied_set_add(st->occupied, coin.denomination, coin.serial_number);
  st->notes_written += 1;
  st->minted_units += slot_units(coin.denomination);
  failpoint("credit.after_save");
  return true;
}

// One node's success is enough. That node may already hold the coin under this target's numbers,
// and dropping the target would lose them.
bool any_authentic(const CoinRecord& t) {
  for (int n = 0; n < kNodes; ++n)
    if (t.node_status[n] == COIN_NODE_STATUS_AUTHENTIC_SUCCESS) return true;
  return false;
}

// Makes the journal match the outstanding list. On failure the disk may no longer describe what
// the nodes were asked to mint, so the state turns fatal and the caller must return Next::End.
bool rewrite_journal(CreditMintState* st) {
  CoreResult rc = credit_journal_save(st->txn, st->journal_path, st->outstanding.data(), (int)st->outstanding.size());
  if (rc != RESULT_SUCCESS) st->fatal = true;
  return rc == RESULT_SUCCESS;
}

// The step to take next. Drain leads to Balance once no targets are outstanding, Balance to Mint
// when at least 1 TK can be spent, and Mint back to Drain; End leaves the loop.
enum class Next { Balance, Mint, Drain, End };

// Picks up the outstanding targets again and saves what was minted.
Next drain(MintRun* m) {
  CreditMintState* st = m->st;
  // The same targets are sent again with the numbers they already carry, because a lost reply may
  // hide a mint that went through. With nothing outstanding this goes straight on to the balance.
  while (!st->outstanding.empty()) {
    if (convert_credit_pickup_gated(st->txn, st->outstanding.data(), (int)st->outstanding.size(), st->context,
                                    &m->pickup) != RESULT_SUCCESS) {
      st->fatal = true;
      return Next::End;
    }
    note_responding(st, m->pickup);
    std::vector<CoinRecord> kept;
    int resolved = 0;
    for (int i = 0; i < m->pickup.count; ++i) {
      const CoinRecord& t = m->pickup.targets[(size_t)i];
      // An earlier attempt may have saved the coin and stopped before the journal was rewritten.
      // The coin is then in a wallet folder already, so the target is finished: no second file is
      // written and the counters stay as they are.
      if (occupied_set_contains(st->occupied, t.denomination, t.serial_number)) {
        ++resolved;
        continue;
      }
      if (m->pickup.minted[(size_t)i] && save_minted(st, t)) {
        ++resolved;
        continue;
      }
      // Dropped only on a definite answer: 13 nodes answered and none minted it.
      if (any_authentic(t) || m->pickup.success < COIN_NODE_QUORUM) kept.push_back(t);
    }
    st->outstanding.swap(kept);
    if (!rewrite_journal(st)) return Next::End;
    if (resolved > 0) {
      // Progress on part of the list restarts the count at 1, not 0: the targets left over have
      // just failed once, so two more fruitless rounds bring the count to 3 and end the loop.
      m->stall = st->outstanding.empty() ? 0 : 1;
      continue;
    }
    // The list can empty without one resolved target, when each was dropped on a definite answer.
    // Their value was not minted, so the balance is read again.
    if (st->outstanding.empty()) break;
    if (++m->stall >= kStallLimit) {
      // The balance may not have been read yet in this call, leaving unspent_tk at 0. Raising it
      // to at least 1 marks the work as unfinished for the caller.
      st->unspent_tk = std::max<uint64_t>(st->unspent_tk, 1);
      return Next::End;
    }
  }
  return Next::Balance;
}

// Asks the nodes what the transaction still holds; sets unspent_tk.
Next balance(MintRun* m) {
  CreditMintState* st = m->st;
  AuthenticateResult* a = new (std::nothrow) AuthenticateResult;
  if (a == nullptr || convert_credit_balance(st->txn, st->context, a) != RESULT_SUCCESS) {
    delete a;
    st->fatal = true;
    return Next::End;
  }
  Next next = Next::End;
  std::vector<uint64_t> values;
  // Zero entries are left out, so the size of the list is the number of nodes that report a
  // positive balance.
  for (int n = 0; n < kNodes; ++n)
    if (a->node_value[n] != 0) values.push_back(a->node_value[n]);
  if (a->unknown_txn >= COIN_NODE_QUORUM) {
    // Unsaved targets must not be given up as an empty session. drain() hands over with an empty
    // list, so this branch guards that rule should the order of steps change.
    if (!st->outstanding.empty()) {
      log_error(LOG_CMD, "convert credit: txid unknown with %d unsaved targets", (int)st->outstanding.size());
      st->fatal = true;
    } else {
      log_info(LOG_CMD, "convert credit: txid unknown/expired on %d KALDU — empty session", a->unknown_txn);
      st->unspent_tk = 0;
      // Recovery passes this on to its settle callback, provided that no note was written.
      st->unknown_txn = true;
    }
  } else if (a->bodies + a->unknown_txn < COIN_NODE_QUORUM) {
    // Fewer than 13 definite answers decide nothing: the credit may still be there.
    log_warn(LOG_CMD, "convert credit: balance answered by %d KALDU only; journal kept, will retry",
             a->bodies + a->unknown_txn);
    st->fatal = true;
  } else if ((int)values.size() < COIN_NODE_QUORUM) {
    // Enough nodes answered, but fewer than 13 hold anything, so no amount has a quorum behind it.
    // With 15 answers and 12 positive balances, the spendable amount is 0.
    st->unspent_tk = 0;
  } else {
    // In descending order, the 13th value is the largest amount that at least 13 nodes hold. If 12
    // nodes report 500 and 5 report 300, index 12 gives 300.
    std::sort(values.begin(), values.end(), std::greater<uint64_t>());
    // Keeps the highest quorum balance seen, since minting lowers later ones. convert_credit_run
    // compares it with the value of the whole batch, so it stays in units and is not rounded.
    st->held_units = std::max(st->held_units, values[COIN_NODE_QUORUM - 1]);
    // The division drops any part below one TK; such a remainder is not planned for and does not
    // count as unspent.
    st->unspent_tk = values[COIN_NODE_QUORUM - 1] / UNITS_PER_TK;
    if (st->unspent_tk >= 1) next = Next::Mint;
  }
  delete a;
  return next;
}

// Runs 178 rounds for the plan; leaves the last offer. False on a fatal failure.
bool serial_numbers(MintRun* m, int32_t counts[CREDIT_SLOTS], SerialNumberOffer* offer) {
  CreditMintState* st = m->st;
  int32_t wanted[CREDIT_SLOTS];
  uint32_t start[CREDIT_SLOTS] = {0};
  int retries[CREDIT_SLOTS] = {0};
  for (int s = 0; s < CREDIT_SLOTS; ++s) wanted[s] = counts[s] > 0 ? 1 : 0;
  // Slots moved or given a new start in the last round are not asked for again here. Their value
  // stays in the transaction, where a later mint round can plan it anew.
  for (int round = 0; round < kSnsRounds; ++round) {
    if (convert_credit_get_sns(st->txn, wanted, start, st->context, offer) != RESULT_SUCCESS) {
      st->fatal = true;
      return false;
    }
    bool changed = false;
    for (int s = 0; s < CREDIT_SLOTS; ++s) {
      // One offered number settles a slot even when more notes are planned; what is short stays in
      // the balance. Settled slots keep their wanted flag and are requested again in later rounds,
      // because the caller works from the last offer alone.
      if (!wanted[s] || (counts[s] > 0 && offer->sn_count[s] > 0)) continue;
      changed = true;
      if (offer->has_none[s] || retries[s] >= kSlotRetries) {
        // A slot without usable numbers is broken into ten of the next lower one: 2 notes in slot
        // 3 become 20 more in slot 2. Slot 0 has nothing below it, so its amount is left in the
        // transaction.
        if (s > 0) counts[s - 1] += 10 * counts[s];
        counts[s] = 0;
        wanted[s] = 0;
        // A lower slot may just have received notes though it was not requested, or was given up
        // earlier. It is asked for in the next round from start 0 and with a full set of retries.
        for (int l = 0; l < s; ++l)
          if (counts[l] > 0 && !wanted[l]) {
            wanted[l] = 1;
            start[l] = 0;
            retries[l] = 0;
          }
        continue;
      }
      uint32_t r = 0;
      crypto_random_fill(&r, sizeof r);
      start[s] = kRetryStartBase + r % kRetryStartSpan;
      ++retries[s];
      log_info(LOG_CMD, "178 den %d: no common SNs, retry start=%u", s, start[s]);
    }
    if (!changed) break;
  }
  return true;
}

bool fresh_numbers(CoinRecord* t) { return crypto_random_bytes(t->an, sizeof t->an) == RESULT_SUCCESS; }

bool is_target(const std::vector<CoinRecord>& list, int8_t dn, uint32_t sn) {
  for (const CoinRecord& t : list)
    if (t.denomination == dn && t.serial_number == sn) return true;
  return false;
}

// Plans, asks for serial numbers and mints one round of new targets.
Next mint_round(MintRun* m) {
  CreditMintState* st = m->st;
  int32_t counts[CREDIT_SLOTS];
  convert_credit_plan(st->unspent_tk, counts);
  SerialNumberOffer* offer = new (std::nothrow) SerialNumberOffer;
  if (offer == nullptr) {
    st->fatal = true;
    return Next::End;
  }
  std::unique_ptr<SerialNumberOffer> hold(offer);
  if (!serial_numbers(m, counts, offer)) return Next::End;

  std::vector<CoinRecord> targets;
  // Position in each slot's offer. It is kept for the spare search further down, so a spare comes
  // from numbers that have not been tried yet.
  int cursor[CREDIT_SLOTS] = {0};
  // The highest denomination goes first, so when the limit on coins per request is reached it is
  // the small notes that wait for a later round.
  for (int s = CREDIT_SLOTS - 1; s >= 0; --s) {
    int made = 0;
    for (; cursor[s] < offer->sn_count[s] && made < counts[s] && (int)targets.size() < CREDIT_MAX_COINS; ++cursor[s]) {
      const uint32_t sn = offer->sns[s][cursor[s]];
      if (occupied_set_contains(st->occupied, (int8_t)s, sn) || is_target(targets, (int8_t)s, sn)) continue;
      CoinRecord t;
      memset(&t, 0, sizeof t);
      t.denomination = (int8_t)s;
      t.serial_number = sn;
      targets.push_back(t);
      ++made;
    }
  }
  if (targets.empty()) {
    log_warn(LOG_CMD, "convert credit: 178 returned no usable SNs with %llu TK spendable",
             (unsigned long long)st->unspent_tk);
    // No target was made, so nothing is outstanding; Drain passes straight to Balance, and the
    // amount is planned again until the stall limit is reached.
    return ++m->stall >= kStallLimit ? Next::End : Next::Drain;
  }
  // The numbers must exist before the journal is written. A repeated 177 can match what the nodes
  // minted just when it carries the same ones.
  for (CoinRecord& t : targets)
    if (!fresh_numbers(&t)) {
      st->fatal = true;
      return Next::End;
    }
  st->outstanding = targets;
  // Must come before the 177. The nodes may mint although the reply is lost or the process stops,
  // and then the journal is where the numbers for claiming those coins survive.
  if (!rewrite_journal(st)) return Next::End;
  if (convert_credit_pickup_gated(st->txn, targets.data(), (int)targets.size(), st->context, &m->pickup) !=
      RESULT_SUCCESS) {
    // The outstanding list still holds the targets and the journal on disk names them, so recovery
    // can send the same 177 again.
    st->fatal = true;
    return Next::End;
  }
  failpoint("credit.after_177");
  note_responding(st, m->pickup);

  std::vector<CoinRecord> kept;
  int saved = 0;
  for (int i = 0; i < m->pickup.count; ++i) {
    CoinRecord& t = m->pickup.targets[(size_t)i];
    if (m->pickup.minted[(size_t)i]) {
      if (occupied_set_contains(st->occupied, t.denomination, t.serial_number)) {
        st->notes_written += 1;
        st->minted_units += slot_units(t.denomination);
        ++saved;
      } else if (save_minted(st, t)) {
        ++saved;
      } else {
        log_error(LOG_CMD, "convert credit: minted but save failed for TKv3 SN %u", t.serial_number);
        // Stays outstanding with its numbers, so that drain() can pick it up again and retry the
        // save.
        kept.push_back(t);
      }
      continue;
    }
    // The same rule as in drain(): a success on one node, or fewer than 13 answers, leaves the
    // target undecided, and replacing it now could lose a coin.
    if (any_authentic(t) || m->pickup.success < COIN_NODE_QUORUM) {
      kept.push_back(t);
      continue;
    }
    // Taken elsewhere (13 nodes answered, none minted it): a spare from the same list.
    const int s = t.denomination;
    bool found = false;
    for (; cursor[s] < offer->sn_count[s] && !found; ++cursor[s]) {
      const uint32_t sn = offer->sns[s][cursor[s]];
      // Earlier spares are in `kept` but not in `targets`, so both lists are checked to keep a
      // serial from being used twice.
      if (occupied_set_contains(st->occupied, (int8_t)s, sn) || is_target(targets, (int8_t)s, sn) ||
          is_target(kept, (int8_t)s, sn))
        continue;
      CoinRecord spare;
      memset(&spare, 0, sizeof spare);
      spare.denomination = (int8_t)s;
      spare.serial_number = sn;
      // Without random numbers the spare is given up, not the round; its value remains in the
      // transaction for the next balance.
      if (!fresh_numbers(&spare)) break;
      // The spare is not sent from here. It joins the outstanding list, is journaled below, and
      // goes out with the next drain().
      kept.push_back(spare);
      found = true;
    }
    if (!found) log_info(LOG_CMD, "convert credit: occupied SN %u den %d — no spare", t.serial_number, s);
  }
  st->outstanding.swap(kept);
  if (!rewrite_journal(st)) return Next::End;
  if (saved > 0) {
    // When the limit ends the loop instead, unspent_tk still holds the amount from the last
    // balance, so the caller sees unfinished work.
    m->stall = 0;
  } else if (++m->stall >= kStallLimit) {
    return Next::End;
  }
  return Next::Drain;
}

}  // namespace

// Runs the loop and leaves its outcome in the state: the work is done when fatal is false,
// unspent_tk is 0 and outstanding is empty. The first two are reset on entry while counters,
// outstanding targets and held_units carry over, so recovery can call this twice on one state.
void convert_credit_mint(CreditMintState* st) {
  if (st == nullptr) return;
  st->unspent_tk = 0;
  st->fatal = false;
  if (st->txn == nullptr || !context_ok(st->context) || st->journal_path == nullptr || st->grade_folder == nullptr ||
      st->occupied == nullptr) {
    st->fatal = true;
    return;
  }
  MintRun m;
  m.st = st;
  // Drain comes first because mint_round overwrites the outstanding list, so targets read from a
  // journal must be settled before new ones are planned.
  Next next = Next::Drain;
  while (next != Next::End) {
    next = drain(&m);
    if (next != Next::Balance) break;
    next = balance(&m);
    if (next != Next::Mint) break;
    next = mint_round(&m);
  }
}

// ---------------------------------------------------------------------------
// Whole sessions

namespace {

// Where a run's coins stand after the 176 runs.
struct CoinTally {
  bool credited_any = false;
  bool unjudged_any = false;
  // A 176 batch failed after an earlier one had credited coins or left some undecided. No further
  // batches are sent, what was credited is still minted, and the journal stays.
  bool failed_after_credit = false;
};

// The fixed arrays cover the first CREDIT_MAX_COINS indices and the ext vectors, when sized, the
// whole batch. In a large batch the low indices are therefore written to both.
void flag(ConvertCreditResult* r, int index, bool credited, bool unjudged) {
  if (index < CREDIT_MAX_COINS) {
    r->accepted[index] = credited;
    r->unjudged_flags[index] = unjudged;
  }
  if (!r->accepted_ext.empty()) {
    r->accepted_ext[(size_t)index] = credited;
    r->unjudged_ext[(size_t)index] = unjudged;
  }
}

// 176 over one run of coins (indices into the batch), the timeout-short retry,
// and the verdicts. RESULT_SUCCESS or the failing run's code.
CoreResult authenticate_run(const CreditTxn* txn, const LegacyCoin* coins, const std::vector<int>& run,
                            const ConvertContext* context, ConvertCreditResult* result, CoinTally* tally) {
  const int count = (int)run.size();
  std::vector<LegacyCoin> batch((size_t)count);
  for (int i = 0; i < count; ++i) batch[(size_t)i] = coins[run[(size_t)i]];
  std::unique_ptr<AuthenticateResult> first(new (std::nothrow) AuthenticateResult);
  std::unique_ptr<AuthenticateResult> again(new (std::nothrow) AuthenticateResult);
  if (!first || !again) return RESULT_MEMORY_ERROR;
  CoreResult rc = convert_credit_authenticate(txn, batch.data(), count, context, first.get());
  if (rc != RESULT_SUCCESS) {
    crypto_wipe(batch.data(), batch.size() * sizeof(LegacyCoin));
    return rc;
  }
  failpoint("credit.after_176");
  // Per coin: credited, and the bodies of the last run that carried it.
  std::vector<uint8_t> credited((size_t)count), accepts((size_t)count);
  std::vector<int> bodies((size_t)count, first->bodies);
  for (int i = 0; i < count; ++i) {
    credited[(size_t)i] = first->credited[i];
    accepts[(size_t)i] = first->accepts[i];
  }
  // A second try makes sense when some nodes gave no proper answer. It is limited to coins that at
  // least one node accepted; the others go to the verdict with their first counts.
  if (first->timeouts + first->errors + first->skipped > 0) {
    std::vector<int> short_of;
    for (int i = 0; i < count; ++i)
      if (!first->credited[i] && first->accepts[i] > 0) short_of.push_back(i);
    if (!short_of.empty()) {
      log_info(LOG_CMD, "convert_credit_run: retrying 176 for %d timeout-short coin(s)", (int)short_of.size());
      std::vector<LegacyCoin> retry;
      for (int i : short_of) retry.push_back(batch[(size_t)i]);
      if (convert_credit_authenticate(txn, retry.data(), (int)retry.size(), context, again.get()) == RESULT_SUCCESS) {
        for (size_t k = 0; k < short_of.size(); ++k) {
          const size_t i = (size_t)short_of[k];
          // The second run's counts replace the first's and are not added, since both asked the
          // same nodes and a sum would count a node twice. If the retry fails, the first counts
          // stand.
          credited[i] = again->credited[k];
          accepts[i] = again->accepts[k];
          bodies[i] = again->bodies;
        }
      }
      crypto_wipe(retry.data(), retry.size() * sizeof(LegacyCoin));
    }
  }
  crypto_wipe(batch.data(), batch.size() * sizeof(LegacyCoin));
  result->responding_nodes = std::max(result->responding_nodes, first->bodies);
  for (int i = 0; i < count; ++i) {
    const LegacyCoin& coin = coins[run[(size_t)i]];
    const uint64_t value = legacy_coin_value_units(&coin, coin.generation);
    // Refusal takes 13 nodes that answered without accepting. 20 bodies with 6 accepts are 14
    // refusals, so the coin is refused; 20 with 9 accepts are 11, so it stays unjudged.
    const bool refused = !credited[(size_t)i] && bodies[(size_t)i] - accepts[(size_t)i] >= COIN_NODE_QUORUM;
    const bool unjudged = !credited[(size_t)i] && !refused;
    flag(result, run[(size_t)i], credited[(size_t)i], unjudged);
    if (credited[(size_t)i]) {
      result->accepted_units += value;
      tally->credited_any = true;
    } else if (refused) {
      result->rejected += 1;
      result->rejected_units += value;
    } else {
      result->unjudged += 1;
      tally->unjudged_any = true;
    }
  }
  return RESULT_SUCCESS;
}

// What the coins' 176 sent again under a recovered session's ids settled.
struct PinOutcome {
  bool credited = false;  // a coin credited on 13 nodes
  bool open = false;      // a coin neither credited nor refused, or a run that failed
};

// The staged coins' 176 again, per generation in runs of at most 1,411.
PinOutcome pin_staged(const CreditTxn* txn, const CreditStagedCoins& staged, const ConvertContext* context) {
  PinOutcome out;
  std::unique_ptr<AuthenticateResult> a(new (std::nothrow) AuthenticateResult);
  if (!a) {
    out.open = true;
    return out;
  }
  for (uint8_t generation = 1; generation <= 2; ++generation) {
    std::vector<LegacyCoin> run;
    // Goes one step past the last coin so that a run that is not full is still sent. A full run is
    // sent as soon as it reaches the limit.
    for (int i = 0; i <= staged.count; ++i) {
      if (i < staged.count && staged.coins[i].generation == generation) run.push_back(staged.coins[i]);
      if (run.empty() || (i < staged.count && (int)run.size() < CREDIT_MAX_COINS)) continue;
      if (convert_credit_authenticate(txn, run.data(), (int)run.size(), context, a.get()) != RESULT_SUCCESS) {
        // A failed run leaves its coins open, but the remaining runs are still sent.
        out.open = true;
      } else {
        // Uses the verdict of authenticate_run: without a credit, 25 bodies with 12 accepts are 13
        // refusals and settle the coin, while 13 accepts leave 12 refusals and keep it open.
        for (int k = 0; k < (int)run.size(); ++k) {
          if (a->credited[k])
            out.credited = true;
          else if (a->bodies - a->accepts[k] < COIN_NODE_QUORUM)
            out.open = true;
        }
      }
      crypto_wipe(run.data(), run.size() * sizeof(LegacyCoin));
      run.clear();
    }
  }
  return out;
}

}  // namespace

// Once the mint loop has been reached, there are three outcomes. RESULT_SUCCESS means the journal
// is gone; RESULT_CONVERT_INCOMPLETE means it is kept with work left for recovery;
// RESULT_NETWORK_ERROR means no coin was credited and no note written, with the journal kept if a
// late credit is possible.
CoreResult convert_credit_run(const LegacyCoin* coins, int count, const ConvertContext* context,
                              ConvertCreditResult* result) {
  if (count <= 0 || coins == nullptr || !context_ok(context) || result == nullptr) return RESULT_INVALID_PARAM;
  convert_credit_result_clear(result);
  if (count > CREDIT_MAX_COINS) {
    try {
      result->accepted_ext.assign((size_t)count, 0);
      result->unjudged_ext.assign((size_t)count, 0);
    } catch (...) {
      return RESULT_MEMORY_ERROR;
    }
  }
  CreditTxn txn;
  CoreResult rc = convert_txn_init(&txn);
  if (rc != RESULT_SUCCESS) return rc;

  char grade[WALLET_PATH_SIZE], journal[FS_PATH_SIZE];
  // The journal path is built from the batch id, or the task id when that is missing or empty, or
  // a fixed word when both are.
  const char* id = context->batch_id != nullptr && context->batch_id[0] != '\0' ? context->batch_id
                   : context->task_id != nullptr && context->task_id[0] != '\0' ? context->task_id
                                                                                : "unknown";
  rc = wallet_folder_path(context->wallet, WALLET_FOLDER_GRADE, grade, sizeof grade);
  if (rc == RESULT_SUCCESS) rc = credit_journal_path(context->wallet, id, journal, sizeof journal);
  if (rc != RESULT_SUCCESS) {
    crypto_wipe(&txn, sizeof txn);
    return RESULT_INVALID_PARAM;
  }
  failpoint("credit.before_journal");
  // Written before the first 176, with ids and no targets. Credited value can be reached through
  // these ids alone, so if they cannot be stored no coin is sent.
  rc = credit_journal_save(&txn, journal, nullptr, 0);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "convert_credit_run: cannot write session journal; aborting");
    crypto_wipe(&txn, sizeof txn);
    return rc;
  }
  failpoint("credit.after_journal");

  // 176 over runs of consecutive coins of one generation, TKv1 first.
  CoinTally tally;
  for (uint8_t generation = 1; generation <= 2 && !tally.failed_after_credit; ++generation) {
    std::vector<int> run;
    auto flush = [&]() -> CoreResult {
      if (run.empty()) return RESULT_SUCCESS;
      CoreResult r = authenticate_run(&txn, coins, run, context, result, &tally);
      if (r != RESULT_SUCCESS) log_error(LOG_CMD, "convert_credit_run: 176 batch at offset %d failed (%d)", run[0], r);
      run.clear();
      return r;
    };
    // The extra step past the end flushes the last run. Generations 1, 1, 2, 1 are sent as {0, 1},
    // then {3}, and in the second pass {2}. A full run is flushed first and the current coin opens
    // the next one.
    for (int i = 0; i <= count && rc == RESULT_SUCCESS; ++i) {
      const bool same = i < count && coins[i].generation == generation;
      if (same && (int)run.size() < CREDIT_MAX_COINS) {
        run.push_back(i);
        continue;
      }
      rc = flush();
      if (same) run.push_back(i);
    }
    if (rc != RESULT_SUCCESS) {
      // If no earlier batch credited a coin or left one undecided, the journal is removed and the
      // error returned. Otherwise the run goes on to mint, since the transaction may hold value.
      if (!tally.credited_any && !tally.unjudged_any) {
        credit_journal_delete(journal);
        crypto_wipe(&txn, sizeof txn);
        return rc;
      }
      tally.failed_after_credit = true;
    }
  }

  OccupiedSet occupied;
  // Nothing written, minted or left unspent yet.
  CreditMintState st{&txn, context, journal, grade, &occupied, {}, 0, 0, 0, 0, false};
  if (convert_collect_occupied(context->wallet, &occupied) != RESULT_SUCCESS) {
    // Without the full list of taken serials a new note could clash with one in the wallet, so
    // nothing is minted and the journal is kept for recovery.
    st.fatal = true;
  } else {
    convert_credit_mint(&st);
  }
  crypto_wipe(&txn, sizeof txn);
  if (st.responding_nodes > 0) result->responding_nodes = st.responding_nodes;
  result->notes_written = st.notes_written;
  result->minted_units = st.minted_units;
  result->minted_value = st.minted_units;

  // Compared in whole TK, because a smaller remainder cannot be minted. Accepted 2.5 TK and minted
  // 2 TK count as complete.
  const uint64_t accepted_tk = result->accepted_units / UNITS_PER_TK;
  const uint64_t minted_tk = result->minted_units / UNITS_PER_TK;
  // An unjudged coin's 176 may still be carried out late by the nodes that
  // did not answer, crediting a transaction whose journal would be gone. Only
  // 13 nodes holding the whole batch's value at once show that every coin was
  // credited already; short of that the journal stays for the recovery.
  uint64_t batch_units = 0;
  for (int i = 0; i < count; ++i) batch_units += legacy_coin_value_units(&coins[i], coins[i].generation);
  // With a batch worth 500 units, a quorum balance that once reached 500 proves that no coin is
  // missing; a peak of 400 leaves room for a late credit.
  const bool may_land_late = tally.unjudged_any && st.held_units < batch_units;
  const bool unfinished = tally.failed_after_credit || st.fatal || st.unspent_tk > 0 || minted_tk < accepted_tk ||
                          !st.outstanding.empty();
  const bool keep = unfinished || may_land_late;
  const char* line =
      "convert_credit_run: %d TKv3 notes written, accepted=%llu rejected=%llu minted=%llu units, %llu TK left unspent, "
      "result=%s";
  // Nothing credited, nothing found on the nodes: the unjudged coins stay
  // unjudged, their journal with them.
  const bool nothing = !tally.credited_any && tally.unjudged_any && st.notes_written == 0;
  if (keep) {
    // Nothing was credited and minting left nothing open; the journal stays solely for coins that
    // may yet be credited, so the caller gets the network error and not the incomplete code.
    const bool only_late = nothing && !unfinished;
    log_warn(LOG_CMD, "convert_credit_run: retaining credit journal (%llu TK unspent, %d unsaved%s)",
             (unsigned long long)st.unspent_tk, (int)st.outstanding.size(),
             may_land_late ? ", unjudged coins may still be credited" : "");
    log_info(LOG_CMD, line, (int)st.notes_written, (unsigned long long)result->accepted_units,
             (unsigned long long)result->rejected_units, (unsigned long long)result->minted_units,
             (unsigned long long)st.unspent_tk, only_late ? "NO-CREDIT" : "INCOMPLETE");
    return only_late ? RESULT_NETWORK_ERROR : RESULT_CONVERT_INCOMPLETE;
  }
  credit_journal_delete(journal);
  log_info(LOG_CMD, line, (int)st.notes_written, (unsigned long long)result->accepted_units,
           (unsigned long long)result->rejected_units, (unsigned long long)result->minted_units,
           (unsigned long long)st.unspent_tk, nothing ? "NO-CREDIT" : "SUCCESS");
  return nothing ? RESULT_NETWORK_ERROR : RESULT_SUCCESS;
}

CoreResult convert_credit_run_gated(const LegacyCoin* coins, int count, const ConvertContext* context,
                                    ConvertCreditResult* result) {
  // Checked before the gate, so a call with bad arguments returns without entering wallet_gated.
  if (count <= 0 || coins == nullptr || !context_ok(context) || result == nullptr) return RESULT_INVALID_PARAM;
  return wallet_gated([&] { return convert_credit_run(coins, count, context, result); });
}

// Finishes a session from its journal: the same mint loop first, then the staged coins' 176 again,
// then settle and deletion. Both `settle` and `staged` may be null, which skips that step. The
// flag given to `settle` is true when 13 nodes did not know the transaction and this recovery
// wrote no note.
CoreResult convert_credit_recover(const char* wallet, const char* journal_path, const char* tag, CreditSettleFn settle,
                                  void* user, const CreditStagedCoins* staged) {
  if (wallet == nullptr || wallet[0] == '\0' || journal_path == nullptr) return RESULT_INVALID_PARAM;
  // A locked encrypted wallet: nothing is read, written or sent.
  if (credit_journal_sealed_now() && !t10_session_is_confirmed()) return RESULT_LOCKED;
  CreditTxn txn;
  OccupiedSet occupied;
  std::vector<CoinRecord> outstanding;
  CoreResult rc = credit_journal_read(journal_path, &txn, &outstanding);
  if (rc == RESULT_NOT_FOUND) {
    log_info(LOG_CMD, "credit recovery: no journal at path");
    return rc;
  }
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "credit recovery: bad journal (%d)", rc);
    return rc;
  }
  char grade[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_GRADE, grade, sizeof grade) != RESULT_SUCCESS) {
    crypto_wipe(&txn, sizeof txn);
    return RESULT_INVALID_PARAM;
  }
  ConvertContext context;
  memset(&context, 0, sizeof context);
  context.wallet = wallet;
  // The tag reaches the saved coin files through task_id, which save_minted passes on.
  context.task_id = tag;
  // Nothing written, minted or left unspent yet; -1: no responding-node count.
  CreditMintState st{&txn, &context, journal_path, grade, &occupied, std::move(outstanding), 0, 0, 0, -1, false};
  rc = convert_collect_occupied(wallet, &occupied);
  if (rc == RESULT_SUCCESS) convert_credit_mint(&st);
  // Before the journal goes, every staged coin gets 13 definite answers under
  // its transaction: a coin whose 176 went unanswered (unknown included) may
  // still be credited late, so it is sent again.
  if (rc == RESULT_SUCCESS && !st.fatal && st.unspent_tk == 0 && st.outstanding.empty() && staged != nullptr &&
      (staged->unread || staged->count > 0)) {
    // Coins that cannot be read cannot be sent again, so their state on the nodes stays undecided
    // and the journal must remain.
    if (staged->unread) {
      log_warn(LOG_CMD, "credit recovery: the staged coins unreadable; journal kept");
      st.fatal = true;
    } else {
      log_info(LOG_CMD, "credit recovery: sending the %d staged coin(s) again under the transaction", staged->count);
      const PinOutcome pin = pin_staged(&txn, *staged, &context);
      if (pin.credited) {
        // A coin has just been credited, so an earlier finding that the transaction is unknown no
        // longer holds. The second mint sets the flag again if the nodes still say so.
        st.unknown_txn = false;
        convert_credit_mint(&st);
      }
      // Must be tested after the second mint, which clears fatal on entry; set any earlier, the
      // flag would be lost and the journal deleted with coins still open.
      if (pin.open) {
        log_warn(LOG_CMD, "credit recovery: staged coins not all credited or refused by 13 KALDU; journal kept");
        st.fatal = true;
      }
    }
  }
  crypto_wipe(&txn, sizeof txn);
  // The folder scan failed: nothing was minted or sent, and the journal is left as it was found.
  if (rc != RESULT_SUCCESS) return rc;
  if (st.fatal || st.unspent_tk > 0 || !st.outstanding.empty()) {
    log_warn(LOG_CMD, "credit recovery: %d notes written; journal kept (%llu TK unspent, %d unsaved)",
             (int)st.notes_written, (unsigned long long)st.unspent_tk, (int)st.outstanding.size());
    return RESULT_CONVERT_INCOMPLETE;
  }
  // The staged files are settled while the journal still names them: a stop
  // in between leaves the journal, never an orphaned staging folder.
  if (settle != nullptr) settle(user, st.unknown_txn && st.notes_written == 0);
  credit_journal_delete(journal_path);
  log_info(LOG_CMD, "credit recovery: drained txn, %d notes written, journal removed", (int)st.notes_written);
  return RESULT_SUCCESS;
}

CoreResult convert_credit_recover_gated(const char* wallet, const char* journal_path, const char* tag,
                                        CreditSettleFn settle, void* user, const CreditStagedCoins* staged) {
  // As in the gated run, the arguments are checked before wallet_gated is entered.
  if (wallet == nullptr || wallet[0] == '\0' || journal_path == nullptr) return RESULT_INVALID_PARAM;
  return wallet_gated([&] { return convert_credit_recover(wallet, journal_path, tag, settle, user, staged); });
}

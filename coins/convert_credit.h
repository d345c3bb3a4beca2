// Convert credit: turns legacy coins (TKv1, TKv2) into new coins through a
// credit session on the 25 nodes. The client draws one transaction id per
// node, hands the legacy coins to the nodes with authenticate (10/176), who
// credit their value to the transaction; asks for free serial numbers with
// get_sns (10/178) and mints new coins against the credit with pickup
// (10/177), under authenticity numbers it chose itself. The new coins land in
// the wallet's Grade folder tagged with the task id; grading them is the
// caller's business.
//
// The credit lives on the nodes, so the session is journalled first
// (credit_journal.h): the ids before the first 176, every target before its
// pickup. convert_credit_recover drains a session a stop left behind.
//
// Judging: a coin is credited when more than 12 nodes accepted it, and
// refused (counterfeit) only when more than 12 nodes gave a usable body
// without its bit in the last 176 run that carried it; any other coin is
// unjudged (counted in neither, flagged per coin). Every decision that ends a
// session (nothing left, serial number taken elsewhere) needs 13 definite
// answers; with fewer the journal stays and a later recovery retries.
//
// Locks: the caller holds the coin pipeline lock around a conversion. The
// gated entry points hold the wallet write gate (shared) for the call; the
// commands and the mint run on the caller's thread. Log lines: category CMD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "coins/coin_import.h"
#include "coins/convert_cmd.h"  // ConvertContext
#include "coins/credit_journal.h"
#include "coins/credit_wire.h"
#include "core/result.h"

// Per-coin flags of a run: the first 1,411 coins in the arrays, all coins in
// the _ext vectors when more are given.
struct ConvertCreditResult {
  uint32_t notes_written;  // new coins saved to Grade
  uint32_t rejected;       // legacy coins refused by more than 12 nodes
  uint32_t unjudged;       // neither credited nor refused
  uint64_t minted_value;   // units (copy of minted_units)
  uint8_t accepted[CREDIT_MAX_COINS];
  uint8_t unjudged_flags[CREDIT_MAX_COINS];
  std::vector<uint8_t> accepted_ext;
  std::vector<uint8_t> unjudged_ext;
  uint64_t accepted_units;
  uint64_t rejected_units;
  uint64_t minted_units;
  int32_t responding_nodes;
};
void convert_credit_result_clear(ConvertCreditResult* result);

// (denomination, serial number) pairs never targeted: the wallet's single
// coins in Grade, Bank and Fracked, and every coin saved by the session.
struct OccupiedSet {
  std::unordered_set<uint64_t> pairs;
};
bool occupied_set_contains(const OccupiedSet* set, int8_t denomination, uint32_t serial_number);
// RESULT_SUCCESS, or RESULT_MEMORY_ERROR when the set cannot grow.
CoreResult occupied_set_add(OccupiedSet* set, int8_t denomination, uint32_t serial_number);
// Empties the set and fills it from the wallet (lenient scans; an unreadable
// file is left out). RESULT_SUCCESS; RESULT_MEMORY_ERROR (the set keeps what
// it had); a folder's failed scan (a part-filled set, never to be read as
// whole); RESULT_INVALID_PARAM missing argument.
CoreResult convert_collect_occupied(const char* wallet, OccupiedSet* set);

// ---------------------------------------------------------------------------
// Session pieces

// 25 random, non-zero, distinct ids. RESULT_SUCCESS; RESULT_ERROR when nine
// draws give no acceptable id for a node; the random source's failure.
CoreResult convert_txn_init(CreditTxn* txn);

// The three commands (type 0 with context->unencrypted, else type 1 under the
// wallet's key coin). RESULT_SUCCESS when the run took place, whatever the
// nodes said; RESULT_INVALID_PARAM bad argument; RESULT_NETWORK_ERROR no
// transport; the key choice's code without a key coin; the executor's failure.
// 176 with 1 to 1,411 coins of one generation.
CoreResult convert_credit_authenticate(const CreditTxn* txn, const LegacyCoin* coins, int count,
                                       const ConvertContext* context, AuthenticateResult* result);
// 176 without coins: the balance query.
CoreResult convert_credit_balance(const CreditTxn* txn, const ConvertContext* context, AuthenticateResult* result);
// 178: slot s is asked when wanted[s] > 0.
CoreResult convert_credit_get_sns(const CreditTxn* txn, const int32_t wanted[CREDIT_SLOTS],
                                  const uint32_t start[CREDIT_SLOTS], const ConvertContext* context,
                                  SerialNumberOffer* offer);
// 177 with 1 to 1,411 targets; the gated form holds the wallet write gate.
CoreResult convert_credit_pickup(const CreditTxn* txn, const CoinRecord* targets, int count,
                                 const ConvertContext* context, PickupResult* result);
CoreResult convert_credit_pickup_gated(const CreditTxn* txn, const CoinRecord* targets, int count,
                                       const ConvertContext* context, PickupResult* result);

// The drain and mint loop over one transaction. In: the outstanding targets
// (a journal's, or none). Out: what is left outstanding, the coins saved and
// whole TK left unspent; `fatal` when a command, a journal write or memory
// failed (the journal holds what is needed to go on).
struct CreditMintState {
  const CreditTxn* txn;
  const ConvertContext* context;
  const char* journal_path;
  const char* grade_folder;
  OccupiedSet* occupied;
  std::vector<CoinRecord> outstanding;
  uint32_t notes_written;
  uint64_t minted_units;
  uint64_t unspent_tk;
  int32_t responding_nodes;  // -1: leave unchanged
  bool fatal;
  bool unknown_txn = false;  // 13 nodes answered that they never knew (or forgot) the transaction
  uint64_t held_units = 0;   // the most a balance query found 13 nodes to hold at once
};
void convert_credit_mint(CreditMintState* state);

// Whole TK split into per-slot counts: ones to slot 0 ... hundred-thousands
// to slot 5, the whole millions to slot 6.
void convert_credit_plan(uint64_t whole_tk, int32_t counts[CREDIT_SLOTS]);

// ---------------------------------------------------------------------------
// Whole sessions

// The session for one batch. RESULT_SUCCESS everything credited was minted
// and saved, journal removed; RESULT_CONVERT_INCOMPLETE journal kept for
// recovery; RESULT_NETWORK_ERROR nothing credited, nothing minted and no
// credit found, the unjudged coins flagged and the journal kept (their 176
// may still be carried out late; the recovery sends it again under the same
// transaction); RESULT_INVALID_PARAM missing argument or count 0;
// RESULT_LOCKED encrypted wallets not unlocked (nothing sent); a failing first
// 176 run's code when nothing was sent (journal removed).
CoreResult convert_credit_run(const LegacyCoin* coins, int count, const ConvertContext* context,
                              ConvertCreditResult* result);
CoreResult convert_credit_run_gated(const LegacyCoin* coins, int count, const ConvertContext* context,
                                    ConvertCreditResult* result);
// Called once a recovered session is drained, before its journal goes: `never_known` when 13
// nodes answered that they do not know the transaction and this drain minted nothing (its coins
// were never credited, or the session expired).
typedef void (*CreditSettleFn)(void* user, bool never_known);
// The legacy coins the session handed to the nodes (its staged batch). A node may carry out a
// 176 it never answered late (one that does not know the transaction too), so before the
// journal goes the drain sends the coins' 176 again under the same ids, which a late one can no
// longer change (a node accepts a coin its transaction credited again, uncharged), and mints
// what it credited. The transaction counts as never known only when 13 nodes then refused every
// coin; a coin neither credited nor refused keeps the journal. `unread`: the staged files could
// not be read, so the journal stays.
struct CreditStagedCoins {
  const LegacyCoin* coins = nullptr;
  int count = 0;
  bool unread = false;
};
// Drains the journal at `journal_path` (a final ".tmp" dropped), then calls `settle` (optional).
// RESULT_SUCCESS drained, journal removed; RESULT_CONVERT_INCOMPLETE journal kept;
// RESULT_NOT_FOUND no journal; RESULT_FILE_ERROR bad journal; RESULT_LOCKED
// encrypted wallets not unlocked (nothing touched); RESULT_MEMORY_ERROR;
// RESULT_INVALID_PARAM missing argument. Without `staged` (or with none in it) an unknown
// transaction settles as before: nothing of the session is left to hand over.
CoreResult convert_credit_recover(const char* wallet, const char* journal_path, const char* tag,
                                  CreditSettleFn settle = nullptr, void* user = nullptr,
                                  const CreditStagedCoins* staged = nullptr);
CoreResult convert_credit_recover_gated(const char* wallet, const char* journal_path, const char* tag,
                                        CreditSettleFn settle = nullptr, void* user = nullptr,
                                        const CreditStagedCoins* staged = nullptr);

#ifdef OMBRIX_FAILPOINTS
// Test builds: the `hit`-th time the session reaches the named point it
// _exit()s with FS_FAILPOINT_EXIT_CODE. Points: "credit.before_journal" (the
// files staged, no journal yet), "credit.after_journal" (the journal published,
// nothing sent), "credit.after_176" (the coins'
// 176 run answered), "credit.after_177" (a pickup of new targets answered),
// "credit.after_save" (a minted coin saved, the journal not yet rewritten).
// nullptr disarms.
void convert_credit_failpoint_arm(const char* name, int hit);
#endif

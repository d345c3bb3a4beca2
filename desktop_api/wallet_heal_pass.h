// The user's heal action for both wallets: within one time budget it runs
// the coin health steps (detect, node encryption repair, limbo recovery,
// fracked healing, grading) over the Default wallet and then the Mail wallet
// and reports, per wallet, which steps ran, what each counted and the
// wallet's totals afterwards.
//
// Bounded, not all-or-nothing: every node request goes through a
// deadline-bounded transport table, a failing step is logged and the next
// one still runs, and when the budget is spent the pass stops where it is and
// still reports the totals.
//
// Locks: the wallet activity count and the coin pipeline lock for the whole
// run (no other GUI wallet operation beside it); each step enters the wallet
// write gate itself, so background coin writers wait per step. Runs on the
// caller's thread. Log lines are in category CMD.
#pragma once

#include <cstdint>

#include "core/coin_status.h"
#include "core/transport.h"
#include "desktop_api/inproc_context.h"

// ---------------------------------------------------------------------------
// Budget (milliseconds)

enum : uint32_t {
  WALLET_HEAL_DEFAULT_BUDGET_MS = 60000,  // no budget, or 0
  WALLET_HEAL_MIN_BUDGET_MS = 1000,
  WALLET_HEAL_MAX_BUDGET_MS = 600000,
};

// ---------------------------------------------------------------------------
// Reports

enum { WALLET_HEAL_LABEL_SIZE = 16, WALLET_HEAL_STEP_COUNT = 5 };

// Step order, also the index of the run flags.
enum : int {
  HEAL_STEP_DETECT = 0,
  HEAL_STEP_FIX_ENCRYPTION = 1,
  HEAL_STEP_FIX_LIMBO = 2,
  HEAL_STEP_FIX_FRACKED = 3,
  HEAL_STEP_GRADE = 4,
};

// A wallet's totals. Values in TK (units / 100,000,000).
struct WalletSummary {
  int32_t bank_count;     // coin files in Bank
  int32_t fracked_count;  // coin files in Fracked
  double bank_tk;
  double fracked_tk;
  double bank_fracked_tk;
  int32_t counterfeit_count;
  double counterfeit_tk;
  int32_t coins_by_denomination[DENOM_COUNT];  // Bank and Fracked; index denomination + 8
};

// Counts of one repair step: found, repaired and the rest (found - repaired
// when repaired is smaller, else 0).
struct HealStepCounts {
  int32_t found;
  int32_t repaired;
  int32_t rest;
};

struct HealPassReport {
  char label[WALLET_HEAL_LABEL_SIZE];  // "Default" or "Mail"
  uint8_t nothing_to_heal;             // Bank, Fracked, Limbo and Grade were all empty
  uint8_t deadline_reached;
  uint8_t ran[WALLET_HEAL_STEP_COUNT];  // by HEAL_STEP_*: set when the step started
  int32_t steps_ok;
  int32_t detect_count;    // coins the detect step authenticated
  int32_t detect_bank;     // that count minus the fracked ones
  int32_t detect_fracked;
  HealStepCounts fix_encryption;
  HealStepCounts fix_limbo;
  HealStepCounts fix_fracked;
  uint64_t graded_bank;
  uint64_t graded_fracked;
  WalletSummary summary;
};

struct WalletHealReport {
  uint32_t budget_ms;  // the budget actually used
  uint32_t elapsed_ms;
  uint8_t deadline_reached;
  int32_t steps_ok;      // both wallets together
  int32_t wallet_count;  // always 2
  HealPassReport default_report;
  HealPassReport mail_report;
};

// ---------------------------------------------------------------------------
// Operations

// Heals the Default wallet, then (when that succeeded and time is left) the
// Mail wallet. `budget_ms` may be null. Answers INPROC_OK;
// INPROC_BAD_ARGUMENT no report or the paths not set; INPROC_STORAGE_FAILED a
// wallet cannot be registered, its folders made or a folder scanned;
// INPROC_NO_TRANSPORT coins need healing but there is no transport; else the
// Default wallet's first failing code.
InprocResult inproc_wallet_heal(const uint32_t* budget_ms, WalletHealReport* report);
// One wallet's pass. `transport` may be null; `deadline_ms` is monotonic.
// `heal` (may be null) gets the steps that succeeded added to its steps_ok.
InprocResult wallet_heal_pass(const char* label, const char* wallet, const TransportOps* transport,
                              int64_t deadline_ms, WalletHealReport* heal, HealPassReport* report);
// The wallet's totals (a missing folder counts as empty). INPROC_OK, or
// INPROC_STORAGE_FAILED when a folder scan fails.
InprocResult wallet_summary(const char* wallet, WalletSummary* summary);
// The budget a request of `budget_ms` (may be null) runs with.
uint32_t wallet_heal_budget(const uint32_t* budget_ms);

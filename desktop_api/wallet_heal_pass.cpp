/*
 * Runs the coin health steps over one or both wallets under a monotonic deadline and fills in the
 * reports. inproc_wallet_heal fixes the budget, the bounded transport and the pipeline hold, then
 * calls wallet_heal_pass for each wallet; that looks for coins, runs the steps in order and
 * finishes with wallet_summary. The deadline is tested between steps, so a step that has begun is
 * still finished and counted. A failing step does not change the returned code; storage and
 * transport failures do.
 */
#include "desktop_api/wallet_heal_pass.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "coins/coin_file.h"
#include "coins/deposit.h"
#include "coins/health.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/result.h"
#include "core/units.h"

namespace {

// Indexed by HEAL_STEP_*, so the order has to follow that enum. Used for the warning about a
// failed step.
const char* const kStepNames[WALLET_HEAL_STEP_COUNT] = {"detect", "fix_encryption", "fix_limbo", "fix_fracked",
                                                        "grade"};

bool deadline_passed(int64_t deadline_ms) { return platform_monotonic_ms() >= deadline_ms; }

// 5 found and 3 repaired leave 2; 3 found and 5 repaired leave 0, not -2.
HealStepCounts step_counts(int32_t found, int32_t repaired) {
  return {found, repaired, repaired < found ? found - repaired : 0};
}

CoreResult run_step(int step, const char* wallet, const TransportOps* transport, HealthCheckResult* r) {
  switch (step) {
    case HEAL_STEP_DETECT:
      return health_run_detect_locked(wallet, transport, r);
    case HEAL_STEP_FIX_ENCRYPTION:
      return health_run_fix_encryption_locked(wallet, transport, r);
    case HEAL_STEP_FIX_LIMBO:
      return health_run_fix_limbo_locked(wallet, transport, r);
    case HEAL_STEP_FIX_FRACKED:
      return health_run_fix_fracked_locked(wallet, transport, r);
    // Stands for HEAL_STEP_GRADE, which needs no transport. A step added to the enum would run
    // grading again until it gets a case here and in record_counts.
    default:
      return health_run_grade_locked(wallet, r);
  }
}

// Called after a step that succeeded, so the counts of a failed step keep the zeros the pass began
// with.
void record_counts(int step, const HealthCheckResult& r, HealPassReport* report) {
  switch (step) {
    case HEAL_STEP_DETECT:
      report->detect_count = r.detected;
      report->detect_bank = r.detected - r.detect_fracked;
      report->detect_fracked = r.detect_fracked;
      break;
    case HEAL_STEP_FIX_ENCRYPTION:
      report->fix_encryption = step_counts(r.enc_broken, r.enc_fixed);
      break;
    case HEAL_STEP_FIX_LIMBO:
      report->fix_limbo = step_counts(r.limbo_processed, r.limbo_fixed);
      break;
    case HEAL_STEP_FIX_FRACKED:
      report->fix_fracked = step_counts(r.fracked_found, r.fracked_fixed);
      break;
    default:
      // A negative count would become a huge number in the unsigned field, so it is stored as 0.
      report->graded_bank = (uint64_t)(r.graded_bank < 0 ? 0 : r.graded_bank);
      report->graded_fracked = (uint64_t)(r.graded_fracked < 0 ? 0 : r.graded_fracked);
      break;
  }
}

// Bank, Fracked, Limbo and Grade in order, up to the first that holds a coin
// file. INPROC_STORAGE_FAILED when a scan fails.
InprocResult has_coins_to_heal(const char* wallet, bool* any) {
  *any = false;
  for (int folder : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED, (int)WALLET_FOLDER_LIMBO,
                     (int)WALLET_FOLDER_GRADE}) {
    CoinFileList list{};
    if (wallet_scan_folder_lenient(wallet, folder, &list) != RESULT_SUCCESS) return INPROC_STORAGE_FAILED;
    *any = list.count > 0;
    // Freed before the break below, so the folder that ends the search does not leak its list.
    coin_file_list_free(&list);
    if (*any) break;
  }
  return INPROC_OK;
}

// The wallet's own flag is set in any case; the overall one needs a caller that passed the
// combined report.
void mark_deadline(WalletHealReport* heal, HealPassReport* report) {
  report->deadline_reached = 1;
  if (heal != nullptr) heal->deadline_reached = 1;
}

}  // namespace

// Null and 0 are tested first, so 0 means the default and is not raised to the minimum. 500
// becomes 1000, 900000 becomes 600000 and 12345 is kept.
uint32_t wallet_heal_budget(const uint32_t* budget_ms) {
  if (budget_ms == nullptr || *budget_ms == 0) return WALLET_HEAL_DEFAULT_BUDGET_MS;
  if (*budget_ms < WALLET_HEAL_MIN_BUDGET_MS) return WALLET_HEAL_MIN_BUDGET_MS;
  if (*budget_ms > WALLET_HEAL_MAX_BUDGET_MS) return WALLET_HEAL_MAX_BUDGET_MS;
  return *budget_ms;
}

// Values are added up as whole units and divided once at the end, so small coins collect no
// rounding error. When a scan fails, the counts of the folders already read stay in the summary
// while the TK fields are still 0.
InprocResult wallet_summary(const char* wallet, WalletSummary* summary) {
  if (wallet == nullptr || summary == nullptr) return INPROC_BAD_ARGUMENT;
  memset(summary, 0, sizeof *summary);
  uint64_t bank = 0, fracked = 0, counterfeit = 0;
  for (int folder : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED, (int)WALLET_FOLDER_COUNTERFEIT}) {
    CoinFileList list{};
    if (wallet_scan_folder_lenient(wallet, folder, &list) != RESULT_SUCCESS) return INPROC_STORAGE_FAILED;
    for (size_t e = 0; e < list.count; ++e) {
      const CoinFileEntry& entry = list.entries[e];
      if (folder == WALLET_FOLDER_COUNTERFEIT) {
        ++summary->counterfeit_count;
        counterfeit += entry.value;
        // Counterfeit coins stay out of the denomination tally and of bank_fracked_tk.
        continue;
      }
      if (folder == WALLET_FOLDER_BANK) {
        ++summary->bank_count;
        bank += entry.value;
      } else {
        ++summary->fracked_count;
        fracked += entry.value;
      }
      // A file may hold several coins, and its value covers them all. With token_count 3 and
      // 300,000,000 units, each coin is worth 100,000,000 units (1 TK), and the tally for that
      // denomination grows by 3 while the file count grows by 1. A count below 1 is taken as 1,
      // which also avoids a division by zero.
      const int coins = entry.token_count < 1 ? 1 : entry.token_count;
      const int dn = denom_largest_divisor(entry.value / (uint64_t)coins);
      // A denomination outside the range would index past the array, so such coins are left out of
      // the tally.
      if (dn >= DENOM_MIN && dn <= DENOM_MAX) summary->coins_by_denomination[dn - DENOM_MIN] += coins;
    }
    coin_file_list_free(&list);
  }
  summary->bank_tk = (double)bank / double(UNITS_PER_TK);
  summary->fracked_tk = (double)fracked / double(UNITS_PER_TK);
  summary->bank_fracked_tk = (double)(bank + fracked) / double(UNITS_PER_TK);
  summary->counterfeit_tk = (double)counterfeit / double(UNITS_PER_TK);
  return INPROC_OK;
}

InprocResult wallet_heal_pass(const char* label, const char* wallet, const TransportOps* transport,
                              int64_t deadline_ms, WalletHealReport* heal, HealPassReport* report) {
  if (label == nullptr || wallet == nullptr || report == nullptr) return INPROC_BAD_ARGUMENT;
  memset(report, 0, sizeof *report);
  snprintf(report->label, sizeof report->label, "%s", label);
  if (wallet_create_folders(wallet) != RESULT_SUCCESS) return INPROC_STORAGE_FAILED;
  bool any = false;
  if (has_coins_to_heal(wallet, &any) != INPROC_OK) return INPROC_STORAGE_FAILED;
  // Tested before the transport and the deadline: a wallet with nothing to heal succeeds without
  // either.
  if (!any) {
    report->nothing_to_heal = 1;
    return wallet_summary(wallet, &report->summary);
  }
  if (transport == nullptr || transport->send_node == nullptr) return INPROC_NO_TRANSPORT;
  // Making the folders and scanning them may have used up the time, so no step starts before this
  // test.
  if (deadline_passed(deadline_ms)) {
    mark_deadline(heal, report);
    return wallet_summary(wallet, &report->summary);
  }
  for (int step = 0; step < WALLET_HEAL_STEP_COUNT; ++step) {
    // Set before the step runs, so a step that fails still shows as run; steps_ok tells the two
    // apart.
    report->ran[step] = 1;
    HealthCheckResult r;
    memset(&r, 0, sizeof r);
    const CoreResult rc = run_step(step, wallet, transport, &r);
    if (rc == RESULT_SUCCESS) {
      record_counts(step, r, report);
      ++report->steps_ok;
      if (heal != nullptr) ++heal->steps_ok;
    } else {
      log_warn(LOG_CMD, "Ombrix wallet heal: %s %s returned %s; continuing bounded pass", label, kStepNames[step],
               core_result_name(rc));
    }
    // Tested after failed steps too, and after the last one, so the flag can be set although all
    // five steps ran.
    if (deadline_passed(deadline_ms)) {
      mark_deadline(heal, report);
      break;
    }
  }
  return wallet_summary(wallet, &report->summary);
}

InprocResult inproc_wallet_heal(const uint32_t* budget_ms, WalletHealReport* report) {
  const InprocPaths* paths = inproc_paths();
  if (report == nullptr) return INPROC_BAD_ARGUMENT;
  memset(report, 0, sizeof *report);
  // Filled in before the paths are tested, so the answer for missing paths still carries the
  // budget and the wallet count.
  report->budget_ms = wallet_heal_budget(budget_ms);
  report->wallet_count = 2;
  if (paths->default_wallet[0] == '\0' || paths->mail_wallet[0] == '\0') return INPROC_BAD_ARGUMENT;
  // Taken before the pipeline hold, so time spent waiting for it counts against the budget.
  const int64_t start = platform_monotonic_ms();
  // The table and its deadline context live in this frame until both passes are done. If the table
  // cannot be set up, the passes get null, which is an error just for a wallet that has coins to
  // heal.
  TransportOps table;
  DeadlineOpsContext deadline;
  const bool bounded = inproc_deadline_transport(&table, &deadline, report->budget_ms);
  const int64_t deadline_ms = start + report->budget_ms;

  InprocResult rc = INPROC_OK;
  {
    CoinPipelineHold hold;
    if (wallet_registry_add(paths->default_wallet, 0) != RESULT_SUCCESS ||
        wallet_registry_add(paths->mail_wallet, 0) != RESULT_SUCCESS) {
      rc = INPROC_STORAGE_FAILED;
    } else {
      rc = wallet_heal_pass("Default", paths->default_wallet, bounded ? &table : nullptr, deadline_ms, report,
                            &report->default_report);
      if (rc == INPROC_OK && !deadline_passed(deadline_ms)) {
        rc = wallet_heal_pass("Mail", paths->mail_wallet, bounded ? &table : nullptr, deadline_ms, report,
                              &report->mail_report);
      } else if (rc == INPROC_OK) {
        // No time for the Mail wallet: its label, flag and totals only.
        snprintf(report->mail_report.label, sizeof report->mail_report.label, "Mail");
        // The folders are not searched in this case, so nothing_to_heal stays 0 even if the wallet
        // is empty.
        report->mail_report.deadline_reached = 1;
        report->deadline_reached = 1;
        wallet_summary(paths->mail_wallet, &report->mail_report.summary);
      }
    }
  }
  // Read after the block above has released the pipeline hold.
  const int64_t elapsed = platform_monotonic_ms() - start;
  report->elapsed_ms = elapsed < 0 ? 0 : (uint32_t)elapsed;
  // Catches a deadline that passed after the last test inside a pass, for example during the
  // totals.
  if (deadline_passed(deadline_ms)) report->deadline_reached = 1;
  return rc;
}

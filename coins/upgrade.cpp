/*
 * Turns legacy coins in a wallet's import folders into current ones, then grades the result and
 * tries to heal what grading finds fracked. upgrade_convert is the centre: it claims the health
 * slot, runs its refusal checks, and hands a folder at a time to the driver through run_driver.
 * upgrade_run wraps that in a task record, optional move and unpack steps, grading and a receipt,
 * while upgrade_all_wallets_boot does a shorter, printed version wallet by wallet. Both hold the
 * coin pipeline lock from before conversion until after the fix. Conversion releases the health
 * slot before it returns, so upgrade_fix_fracked can claim it afresh.
 */
#include "coins/upgrade.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coins/convert_recovery.h"
#include "coins/credit_journal.h"
#include "coins/echo.h"
#include "coins/grading.h"
#include "coins/health.h"
#include "coins/key_coin.h"
#include "coins/t10_session.h"
#include "coins/upgrade_driver.h"
#include "coins/upgrade_util.h"
#include "coins/wallet_folders.h"
#include "core/log.h"
#include "core/task_file.h"
#include "core/tx_receipt.h"

namespace {

constexpr uint32_t kEchoOverTcp = 1;
constexpr uint32_t kEncryptionNone = 0;
// Used for the "n/25" log texts; the gate itself compares against UPGRADE_PREFLIGHT_MIN_REACHABLE.
constexpr int kNodes = 25;

// Claims the health manager's slot when the manager runs. *claimed tells
// whether the caller must release it. RESULT_BUSY after the last claim.
CoreResult claim_health_slot(bool* claimed) {
  *claimed = false;
  // With no manager running there is nothing to compete with, so the caller proceeds with *claimed
  // false and must not release anything.
  if (!health_manager_is_initialized()) return RESULT_SUCCESS;
  // Claims are numbered from 1 to 31. A wait follows a failed claim only while the manager is
  // still busy, so there are at most 30 waits of 2000 ms.
  for (int claim = 1;; ++claim) {
    if (health_manager_try_begin("upgrade_convert")) {
      *claimed = true;
      return RESULT_SUCCESS;
    }
    // Tested before the sleep, so the last failed claim gives up at once instead of waiting for a
    // claim that will not come.
    if (claim >= UPGRADE_HEALTH_CLAIMS) break;
    // A claim lost to a check that has just ended is retried at once.
    if (health_manager_is_busy()) {
      log_info(LOG_CMD, "UPGRADE: waiting for health check to finish before convert");
      upgrade_sleep_ms(UPGRADE_HEALTH_WAIT_MS);
    }
  }
  // Works out to (31 - 1) * 2000 / 1000 = 60 seconds, the longest the sleeps can add up to.
  log_error(LOG_CMD, "UPGRADE: health manager busy for %ds — refusing convert",
            (UPGRADE_HEALTH_CLAIMS - 1) * UPGRADE_HEALTH_WAIT_MS / 1000);
  return RESULT_BUSY;
}

// Returns an empty string when the path cannot be built; run_driver turns that into
// RESULT_INVALID_PARAM.
std::string legacy_folder(const char* wallet, int index) {
  char path[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, index, path, sizeof path) != RESULT_SUCCESS) return std::string();
  return path;
}

// Legacy files the mode would convert.
int legacy_files_for_mode(const char* wallet, int32_t mode) {
  int n = 0;
  if (mode == UPGRADE_MODE_BOTH || mode == UPGRADE_MODE_TKV1)
    n += folder_count_files(legacy_folder(wallet, WALLET_FOLDER_IMPORT_TKV1).c_str());
  if (mode == UPGRADE_MODE_BOTH || mode == UPGRADE_MODE_TKV2)
    n += folder_count_files(legacy_folder(wallet, WALLET_FOLDER_IMPORT_TKV2).c_str());
  return n;
}

// A failed lookup counts the same as no key coin. The answer is copied out before the result is
// cleared, and the clear runs on both outcomes so no key material stays behind in the local.
bool has_key_coin(const char* wallet) {
  EncryptionKeyCoin key;
  const CoreResult rc = encryption_key_get_in_wallet(wallet, 0, &key);
  const bool found = rc == RESULT_SUCCESS && key.found;
  encryption_key_result_clear(&key);
  return found;
}

// The wallet folders (entries not beginning with "."), sorted by name.
std::vector<std::string> wallet_names(const char* root) {
  std::vector<std::string> out;
  // A missing root, like one that cannot be opened below, gives an empty list, so callers simply
  // loop zero times.
  if (root == nullptr || root[0] == '\0') return out;
  DIR* d = opendir(root);
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string path = std::string(root) + "/" + e->d_name;
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as a wallet. Entries that
    // cannot be examined are left out.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.emplace_back(e->d_name);
  }
  closedir(d);
  // readdir promises no order; sorting makes scans and the boot pass visit wallets in a repeatable
  // sequence. The comparison is by bytes, so "w10" comes before "w2".
  std::sort(out.begin(), out.end());
  return out;
}

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// arguments against the format string.
void print_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fputc('\n', stdout);
  // Flushed per line so that progress shows up at once even when standard output is a pipe or a
  // file and would otherwise be buffered.
  fflush(stdout);
}

// Grades with a zeroed context and hands back zeroed counts on failure, so a caller never sees
// partial numbers. A null or empty tag is passed on as null: the boot pass gives none, upgrade_run
// gives its task id.
CoreResult grade_grade_folder(const char* wallet, const char* tag, GradeCounts* counts) {
  GradeContext g;
  memset(&g, 0, sizeof g);
  g.wallet_path = wallet;
  g.keep_pending_for_limbo = 1;
  g.tag_filter = tag != nullptr && tag[0] != '\0' ? tag : nullptr;
  memset(counts, 0, sizeof *counts);
  const CoreResult rc = grade_folder(&g, counts);
  if (rc != RESULT_SUCCESS) memset(counts, 0, sizeof *counts);
  return rc;
}

// The driver over one legacy folder; adds to the counters and stats.
CoreResult run_driver(const char* wallet, int generation, bool unencrypted, const char* task_id,
                      CoinOpProgressFn callback, void* user, int32_t counters[3], LegacyConversionStats* stats,
                      int start, int span) {
  // This string must live until the driver returns, because args.source_folder points into its
  // buffer.
  const std::string folder =
      legacy_folder(wallet, generation == 1 ? WALLET_FOLDER_IMPORT_TKV1 : WALLET_FOLDER_IMPORT_TKV2);
  if (folder.empty()) return RESULT_INVALID_PARAM;
  UpgradeDriverArgs args;
  memset(&args, 0, sizeof args);
  args.source_folder = folder.c_str();
  args.generation = generation;
  args.wallet = wallet;
  args.unencrypted = unencrypted ? 1 : 0;
  // The driver is given an empty string in place of null, as happens in the boot pass, which has
  // no task.
  args.task_id = task_id != nullptr ? task_id : "";
  args.callback = callback;
  args.user = user;
  // The three slots are converted, expired and counterfeit, in that order. upgrade_convert passes
  // the same array to both generations, so the TKv2 pass adds to what TKv1 counted.
  args.converted = &counters[0];
  args.expired = &counters[1];
  args.counterfeit = &counters[2];
  args.stats = stats;
  args.base_percent = start;
  args.span_percent = span;
  return upgrade_convert_legacy(&args);
}

}  // namespace

// ---------------------------------------------------------------------------

CoreResult upgrade_convert(const char* wallet, const TransportOps* transport, int32_t mode, bool unencrypted,
                           const char* task_id, CoinOpProgressFn callback, void* user, uint32_t* converted,
                           uint32_t* expired, uint32_t* counterfeit, LegacyConversionStats* stats, int start_percent,
                           int span) {
  (void)transport;  // the conversion commands go through the installed transport
  if (wallet == nullptr || wallet[0] == '\0') return RESULT_INVALID_PARAM;
  // Journals from earlier runs are counted for the log alone; their number does not affect this
  // conversion.
  const int journals = convert_recovery_journal_count(wallet);
  if (journals > 0)
    log_info(LOG_CMD,
             "UPGRADE: %d convert journal(s) already in %s%sRecovery — not blocking this convert; completion "
             "handles them separately",
             journals, wallet, "/");
  bool claimed = false;
  CoreResult rc = claim_health_slot(&claimed);
  // Returns directly rather than through finish: the claim failed, so there is no slot to give
  // back. The caller's counters have not been cleared yet at this point.
  if (rc != RESULT_SUCCESS) return rc;

  // Progress window. With span below 1 it stays 20 to 60; otherwise a negative start becomes 0 and
  // the end is capped at 100. Start 20 with span 40 gives 60, while start 90 with span 40 gives
  // 100, leaving the driver a span of 10.
  int start = 20, end = 60;
  if (span >= 1) {
    start = start_percent < 0 ? 0 : start_percent;
    end = std::min(start + span, 100);
  }
  // Local totals give the driver a place to count even when the caller passed null for some of the
  // outputs.
  int32_t counters[3] = {0, 0, 0};
  if (converted != nullptr) *converted = 0;
  if (expired != nullptr) *expired = 0;
  if (counterfeit != nullptr) *counterfeit = 0;
  if (stats != nullptr) memset(stats, 0, sizeof *stats);
  // Every return from here on must go through this helper, or a claimed health slot would stay
  // taken after the function ends. It relies on the claimed flag, so nothing is released when the
  // manager was not running at claim time.
  auto finish = [&](CoreResult code) {
    if (claimed) health_manager_end();
    return code;
  };

  // Refusals before any node is asked: the credit journals of a locked
  // encrypted wallet could not be written, and without a key coin the
  // requests would have to travel readable.
  if (credit_journal_sealed_now() && !t10_session_is_confirmed()) {
    log_error(LOG_CMD, "UPGRADE: wallet session not confirmed — refusing convert; files untouched");
    return finish(RESULT_LOCKED);
  }
  // The tests run in this order so that the key is looked up only when it matters: a wallet
  // without legacy files passes without a key coin, and so does a caller that asked for
  // unencrypted requests.
  if (!unencrypted && legacy_files_for_mode(wallet, mode) > 0 && !has_key_coin(wallet)) {
    log_error(LOG_CMD, "convert_credit: no encryption key available");
    return finish(RESULT_NOT_FOUND);
  }

  EchoResult echo;
  rc = echo_parallel(kEchoOverTcp, kEncryptionNone, 0, &echo);
  // An echo that fails to run gives no usable count, so it is logged and the conversion goes on.
  // Only a completed echo with too few answers refuses: 15 reachable nodes stop the run, 16 let it
  // continue.
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "UPGRADE: pre-flight echo failed (error %d) — proceeding without the health gate", rc);
  } else if ((int)echo.reachable < UPGRADE_PREFLIGHT_MIN_REACHABLE) {
    log_error(LOG_CMD, "UPGRADE: pre-flight %d/%d KALDUs reachable (need %d) — refusing convert; files untouched",
              (int)echo.reachable, kNodes, UPGRADE_PREFLIGHT_MIN_REACHABLE);
    if (callback != nullptr)
      callback(task_id, start, "UPGRADE",
               "Too few KALDU servers are reachable to convert safely; try again when more are online", user);
    // No driver pass has run yet, so the legacy files are still where they were and the same call
    // can be repeated later.
    return finish(RESULT_NETWORK_ERROR);
  } else {
    log_info(LOG_CMD, "UPGRADE: pre-flight %d/%d KALDUs reachable", (int)echo.reachable, kNodes);
  }

  // Leftover folders are reported so that an operator can see them; the numbers do not change what
  // is converted.
  const int left1 = upgrade_count_incomplete(legacy_folder(wallet, WALLET_FOLDER_IMPORT_TKV1).c_str());
  const int left2 = upgrade_count_incomplete(legacy_folder(wallet, WALLET_FOLDER_IMPORT_TKV2).c_str());
  if (left1 + left2 > 0)
    log_warn(LOG_CMD,
             "UPGRADE: Import Incomplete/ still holds %d TKv1 + %d TKv2 leftover folder(s) — skipped by the sweep, "
             "not converted",
             left1, left2);

  rc = RESULT_SUCCESS;
  if (mode == UPGRADE_MODE_BOTH || mode == UPGRADE_MODE_TKV1) {
    // Each generation is given the whole window, not half of it, so in mode BOTH the two passes
    // report over the same percent range.
    rc = run_driver(wallet, 1, unencrypted, task_id, callback, user, counters, stats, start, end - start);
    if (rc != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "UPGRADE: TKv1 processing error %d", rc);
      // Another TKv1 failure does not stop the TKv2 pass; its code stays the result.
      if (mode == UPGRADE_MODE_BOTH && rc != RESULT_MEMORY_ERROR) {
        // rc2 goes to the log and no further. If TKv1 ended in RESULT_CONVERT_INCOMPLETE and TKv2
        // succeeds, the caller still gets RESULT_CONVERT_INCOMPLETE, though the counters include
        // the coins of both passes. A memory error skips this second pass.
        const CoreResult rc2 =
            run_driver(wallet, 2, unencrypted, task_id, callback, user, counters, stats, start, end - start);
        if (rc2 != RESULT_SUCCESS) log_warn(LOG_CMD, "UPGRADE: TKv2 processing error %d", rc2);
      }
    } else if (mode == UPGRADE_MODE_BOTH) {
      rc = run_driver(wallet, 2, unencrypted, task_id, callback, user, counters, stats, start, end - start);
      if (rc != RESULT_SUCCESS) log_warn(LOG_CMD, "UPGRADE: TKv2 processing error %d", rc);
    }
  } else if (mode == UPGRADE_MODE_TKV2) {
    rc = run_driver(wallet, 2, unencrypted, task_id, callback, user, counters, stats, start, end - start);
    if (rc != RESULT_SUCCESS) log_warn(LOG_CMD, "UPGRADE: TKv2 processing error %d", rc);
  }

  // Filled on failure too, so callers can see coins converted before an error. The clamp keeps a
  // negative counter from wrapping: -1 cast to uint32_t would read as 4294967295.
  if (converted != nullptr) *converted = (uint32_t)std::max(counters[0], 0);
  if (expired != nullptr) *expired = (uint32_t)std::max(counters[1], 0);
  if (counterfeit != nullptr) *counterfeit = (uint32_t)std::max(counters[2], 0);
  char message[128];
  if (rc == RESULT_SUCCESS) {
    if (converted != nullptr && counters[0] > 0)
      snprintf(message, sizeof message, "Converted %d legacy coins to TKv3", counters[0]);
    else
      snprintf(message, sizeof message, "No legacy coins to convert");
  } else {
    // Also used for RESULT_CONVERT_INCOMPLETE, since any code other than success lands here.
    snprintf(message, sizeof message, "Legacy conversion interrupted (error %d); unprocessed files retained", rc);
  }
  // The end of the window is reported whatever the outcome; the message carries the difference.
  upgrade_report_phase(task_id, end, "CONVERT", message, callback, user);
  return finish(rc);
}

CoreResult upgrade_convert_checked(const char* wallet, const TransportOps* transport, int32_t mode, bool unencrypted,
                                   const char* task_id, CoinOpProgressFn callback, void* user, uint32_t* converted,
                                   uint32_t* expired, uint32_t* counterfeit, LegacyConversionStats* stats,
                                   int start_percent, int span) {
  // Stricter about transport than upgrade_convert, which ignores that argument and so accepts
  // null.
  if (wallet == nullptr || wallet[0] == '\0' || transport == nullptr) return RESULT_INVALID_PARAM;
  return upgrade_convert(wallet, transport, mode, unencrypted, task_id, callback, user, converted, expired,
                         counterfeit, stats, start_percent, span);
}

CoreResult upgrade_fix_fracked(const char* wallet, const TransportOps* transport, const char* task_id,
                               CoinOpProgressFn callback, void* user) {
  if (wallet == nullptr || transport == nullptr) return RESULT_INVALID_PARAM;
  bool claimed = false;
  if (health_manager_is_initialized()) {
    // A single try with no waiting, unlike claim_health_slot. Skipping is acceptable because the
    // notes stay in Fracked, and both callers in the upgrade flow ignore the returned code.
    if (!health_manager_try_begin("upgrade_fix_fracked")) {
      log_warn(LOG_CMD,
               "UPGRADE: health busy — skipping post-convert Fix Fracked; notes stay in Fracked for the next health "
               "pass");
      return RESULT_BUSY;
    }
    claimed = true;
  }
  if (callback != nullptr) callback(task_id, 92, "FIX", "Fixing fracked notes from conversion...", user);
  int processed = 0, fixed = 0, failed = 0;
  const CoreResult rc = deposit_fix_fracked(wallet, transport, &fixed, &failed, &processed);
  if (rc != RESULT_SUCCESS)
    log_warn(LOG_CMD,
             "UPGRADE: Fix Fracked after convert failed (error %d) — notes stay in Fracked for a later health pass",
             rc);
  else
    log_info(LOG_CMD, "UPGRADE: Fix Fracked after convert: processed=%d fixed=%d failed=%d", processed, fixed, failed);
  // Reached after success and failure alike, so the slot is given back in both cases. The flag
  // stays false when no manager was running.
  if (claimed) health_manager_end();
  return rc;
}

// Counts without converting or taking the pipeline lock, so the total is a snapshot that may
// change while other work runs.
int upgrade_scan_wallets(const char* wallets_root) {
  int total = 0;
  for (const std::string& name : wallet_names(wallets_root)) {
    const std::string wallet = std::string(wallets_root) + "/" + name;
    const int tkv1 = folder_count_files(legacy_folder(wallet.c_str(), WALLET_FOLDER_IMPORT_TKV1).c_str());
    const int tkv2 = folder_count_files(legacy_folder(wallet.c_str(), WALLET_FOLDER_IMPORT_TKV2).c_str());
    if (tkv1 > 0) log_info(LOG_CMD, "Upgrade scan: %d TKv1 files in %s", tkv1, name.c_str());
    if (tkv2 > 0) log_info(LOG_CMD, "Upgrade scan: %d TKv2 files in %s", tkv2, name.c_str());
    total += tkv1 + tkv2;
  }
  return total;
}

void upgrade_console_progress(const char* task_id, int percent, const char* phase, const char* message, void* user) {
  (void)task_id;
  (void)user;
  print_line("    [%s] %d%% %s", phase != nullptr ? phase : "?", percent, message != nullptr ? message : "");
}

CoreResult upgrade_all_wallets_boot(const char* wallets_root, const TransportOps* transport) {
  if (wallets_root == nullptr || transport == nullptr) return RESULT_INVALID_PARAM;
  uint32_t total_converted = 0, total_counterfeit = 0;
  int wallets = 0;
  for (const std::string& name : wallet_names(wallets_root)) {
    const std::string path = std::string(wallets_root) + "/" + name;
    const char* wallet = path.c_str();
    const int tkv1 = folder_count_files(legacy_folder(wallet, WALLET_FOLDER_IMPORT_TKV1).c_str());
    const int tkv2 = folder_count_files(legacy_folder(wallet, WALLET_FOLDER_IMPORT_TKV2).c_str());
    // Checked before the lock is taken, so this continue cannot leave it held, and wallets without
    // legacy files are not counted in the summary.
    if (tkv1 + tkv2 == 0) continue;
    log_info(LOG_CMD, "Processing %d TKv1 + %d TKv2 coins in wallet %s", tkv1, tkv2, name.c_str());
    print_line("  Upgrading legacy coins in wallet %s (%d TKv1, %d TKv2)...", name.c_str(), tkv1, tkv2);

    // Locked per wallet rather than around the whole loop, which lets other coin work in between
    // wallets. Every path below must reach the unlock at the end of the body.
    coin_pipeline_lock();
    // Zeroed here because a busy health slot makes upgrade_convert return before it clears its
    // outputs, and converted is read below whatever the code.
    uint32_t converted = 0, expired = 0, counterfeit = 0;
    // Encryption is required here, so a wallet with legacy files but no key coin is refused with
    // RESULT_NOT_FOUND and the loop moves on to the next one.
    const CoreResult rc = upgrade_convert_checked(wallet, transport, UPGRADE_MODE_BOTH, false, nullptr,
                                                  upgrade_console_progress, nullptr, &converted, &expired,
                                                  &counterfeit, nullptr, 20, 40);
    // converted > 0 lets a failed run through as well: coins already converted still need grading,
    // even if a later batch or the other generation went wrong.
    if (rc == RESULT_SUCCESS || rc == RESULT_CONVERT_INCOMPLETE || converted > 0) {
      print_line("    Converted: %u, Expired: %u, Counterfeit: %u", converted, expired, counterfeit);
      total_converted += converted;
      total_counterfeit += counterfeit;
      if (converted > 0) {
        print_line("    Grading TKv3 notes from %u converted legacy coins...", converted);
        GradeCounts counts;
        if (grade_grade_folder(wallet, nullptr, &counts) == RESULT_SUCCESS) {
          print_line("    Graded: %d bank, %d fracked, %d counterfeit", counts.bank, counts.fracked, counts.counterfeit);
          if (counts.fracked > 0) {
            print_line("    Fixing %d fracked notes...", counts.fracked);
            upgrade_fix_fracked(wallet, transport, nullptr, nullptr, nullptr);
          }
          // A receipt is written only when grading found value in bank or fracked coins. If all
          // the new coins were judged counterfeit, the sum is 0 and none is written.
          if (counts.bank_value + counts.fracked_value > 0)
            core_receipt_write_unavailable(wallet, "Upgrade", "Upgraded legacy coins to TKv3", nullptr, 0);
        }
      }
      if (rc == RESULT_CONVERT_INCOMPLETE)
        print_line("    Some batches parked for automatic completion (do not retry those files)");
    } else {
      log_warn(LOG_CMD, "Upgrade failed (error %d) for wallet %s", rc, name.c_str());
      print_line("    Upgrade failed (error %d)", rc);
    }
    coin_pipeline_unlock();
    // Counts wallets attempted, including those whose conversion failed.
    ++wallets;
  }
  print_line("Upgrade processing complete: %u converted, %u counterfeit across %d wallet%s", total_converted,
             total_counterfeit, wallets, wallets == 1 ? "" : "s");
  // Failures of single wallets are logged and printed but not returned, so one bad wallet does not
  // fail the boot pass.
  return RESULT_SUCCESS;
}

CoreResult upgrade_run(const DepositRequest* request, CoinOpProgressFn callback, void* user, UpgradeResult* result) {
  if (request == nullptr || request->wallet == nullptr || request->transport == nullptr || result == nullptr)
    return RESULT_INVALID_PARAM;
  log_info(LOG_CMD, "UPGRADE: starting upgrade pipeline for wallet %s", request->wallet);
  coin_pipeline_lock();
  // Cleared under the lock and before the task starts, because starting the task writes the id
  // into this struct.
  memset(result, 0, sizeof *result);
  CoreResult rc = deposit_start_task(request, "Starting upgrade...", result->task_id, sizeof result->task_id);
  if (rc != RESULT_SUCCESS) {
    // The fail helper is not used here: no task was started, so there is just the lock to release.
    coin_pipeline_unlock();
    return rc;
  }
  // Points into the caller's result, which therefore has to stay alive until this function
  // returns.
  const char* id = result->task_id;
  // A shallow copy carries the new task id into the move and unpack phases without touching the
  // caller's const request; its pointers still refer to the caller's data.
  DepositRequest ctx = *request;
  ctx.task_id = id;
  // Early exit for the steps before conversion: marks the task failed and releases the lock. Later
  // steps fall through to the common ending instead, so that their counts reach the receipt.
  auto fail = [&](const char* text, CoreResult code) {
    task_fail(id, text);
    coin_pipeline_unlock();
    return code;
  };

  // Without files or a source folder this part is skipped, and the run converts whatever already
  // waits in the import folders.
  if ((request->files != nullptr && request->file_count > 0) || request->source_folder != nullptr) {
    deposit_report_phase(id, 5, "MOVE", "Moving files to Import folder...", callback, user);
    int moved = 0, failed = 0;
    rc = deposit_phase_move(&ctx, callback, user, &moved, &failed);
    if (rc != RESULT_SUCCESS) return fail("MOVE phase failed", rc);
    // Files that could not be moved are recorded for the receipt and do not stop the run, provided
    // the phase itself succeeded.
    result->move_failures = (uint32_t)failed;
    deposit_report_phase(id, 10, "UNPACK", "Unpacking files...", callback, user);
    rc = deposit_phase_unpack(&ctx, callback, user, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rc != RESULT_SUCCESS) return fail("UNPACK phase failed", rc);
  }

  deposit_report_phase(id, 15, "CONVERT", "Starting conversion...", callback, user);
  const bool plain = request->import_option[0] != 0;
  // Start 20 and span 40 keep conversion between 20 and 60 percent, after unpacking at 10 and
  // before grading at 70.
  rc = upgrade_convert(request->wallet, request->transport, request->mode, plain, id, callback, user,
                       &result->converted, &result->expired, &result->counterfeit, nullptr, 20, 40);
  if (plain)
    log_warn(LOG_CMD, "UPGRADE: used ENC_TYPE_NONE by request (error %d, converted=%u)", rc, result->converted);
  // Parked batches are not an error: they are to be completed later, so they leave the error count
  // alone.
  if (rc != RESULT_SUCCESS && rc != RESULT_CONVERT_INCOMPLETE) result->errors += 1;

  // code becomes the task's final result, while rc keeps the conversion's own outcome for the
  // receipt decision below.
  CoreResult code = rc;
  // Tested on the count and not on rc, so coins converted before a failure are graded in this same
  // run.
  if (result->converted > 0) {
    deposit_report_phase(id, 70, "GRADE", "Grading converted coins...", callback, user);
    GradeCounts counts;
    const CoreResult g = grade_grade_folder(request->wallet, id, &counts);
    if (g != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "UPGRADE: GRADE phase failed (error %d)", g);
      result->errors += 1;
      // A grading failure becomes the result only when conversion succeeded. After a conversion
      // failure or parked batches the earlier code stays, and the grading problem shows in the
      // error count.
      if (code == RESULT_SUCCESS) code = g;
    } else {
      result->bank = (uint32_t)counts.bank;
      result->fracked = (uint32_t)counts.fracked;
      result->grade_counterfeit = (uint32_t)counts.counterfeit;
      result->limbo = (uint32_t)counts.limbo;
      result->errors += counts.errors;
      // Taken from grading, before the fix runs. Fracked coins count at their value, and the bank
      // and fracked numbers are not updated when some are healed afterwards.
      result->value = counts.bank_value + counts.fracked_value;
      if (counts.fracked > 0) upgrade_fix_fracked(request->wallet, request->transport, id, callback, user);
    }
  } else {
    deposit_report_phase(id, 90, "GRADE", "No coins to grade", callback, user);
  }

  // A failed conversion added to errors above, so even a refusal such as RESULT_LOCKED leads to a
  // receipt. A clean run that found nothing does not.
  const bool anything = result->converted > 0 || result->counterfeit > 0 || result->bank > 0 || result->fracked > 0 ||
                        result->grade_counterfeit > 0 || result->limbo > 0 || result->value > 0 ||
                        result->errors > 0 || rc == RESULT_CONVERT_INCOMPLETE;
  if (anything) {
    DepositResult r;
    memset(&r, 0, sizeof r);
    r.bank = result->bank;
    r.fracked = result->fracked;
    // Two counterfeit figures are kept apart: this one comes from grading the new coins,
    // legacy_counterfeit from judging the old ones during conversion.
    r.counterfeit = result->grade_counterfeit;
    r.limbo = result->limbo;
    r.errors = result->errors;
    r.converted = result->converted;
    r.expired = result->expired;
    r.legacy_counterfeit = result->counterfeit;
    r.move_failures = result->move_failures;
    r.value = result->value;
    CoreResult w = deposit_write_receipt_as(RECEIPT_UPGRADE, request->wallet, &r, request->memo, id,
                                            result->receipt_path, sizeof result->receipt_path);
    // With RESULT_DURABILITY_UNCERTAIN the path is kept; other failures blank it, so the task
    // records an empty receipt_id. A receipt problem does not change the task's result, since the
    // conversion has already happened.
    if (w != RESULT_SUCCESS && w != RESULT_DURABILITY_UNCERTAIN) result->receipt_path[0] = '\0';
    task_add_counts(id, result->bank, result->fracked, result->grade_counterfeit, result->limbo, 0,
                    (uint32_t)result->errors);
    task_add_string(id, "receipt_id", result->receipt_path);
  } else {
    log_info(LOG_CMD, "UPGRADE: no legacy files found and no coins processed — skipping receipt for task %s", id);
    task_add_counts(id, 0, 0, 0, 0, 0, 0);
  }

  const char* word;
  if (code == RESULT_SUCCESS) {
    if (callback != nullptr) callback(id, 100, "COMPLETE", "Upgrade finished", user);
    task_complete(id, "Upgrade complete", nullptr);
    word = "complete";
  } else if (code == RESULT_CONVERT_INCOMPLETE) {
    const char* parked =
        "Upgrade finished with batches parked for automatic completion. Do not retry those files as a new "
        "conversion.";
    // Added before the task is completed, as a ready-made JSON member with its quotes included. It
    // sets a run with parked batches apart from a plain completion.
    task_add_data(id, "\"recovery_pending\": \"true\"");
    if (callback != nullptr) callback(id, 100, "COMPLETE", parked, user);
    task_complete(id, parked, nullptr);
    word = "parked";
  } else {
    char message[160];
    snprintf(message, sizeof message, "Upgrade incomplete (error %d); unprocessed legacy files retained", code);
    // The callback reports 100 percent in all three endings; the phase word ERROR is what tells a
    // caller this one failed.
    if (callback != nullptr) callback(id, 100, "ERROR", message, user);
    task_fail(id, message);
    word = "failed";
  }
  log_info(LOG_CMD,
           "Upgrade %s: converted=%u expired=%u counterfeit=%u bank=%u fracked=%u grade_counterfeit=%u limbo=%u "
           "value=%lu",
           word, result->converted, result->expired, result->counterfeit, result->bank, result->fracked,
           result->grade_counterfeit, result->limbo, (unsigned long)result->value);
  // Released last, so the conversion, grading, fix and receipt of one task are not interleaved
  // with other work that takes this lock.
  coin_pipeline_unlock();
  return code;
}

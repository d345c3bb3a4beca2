/*
 * Drives the password session and whole-wallet encryption on behalf of the desktop API. A password
 * check leaves the key confirmed, held as an undecided candidate, or ready for a first encryption;
 * a candidate can be opened offline and is then rechecked on a timer until the nodes accept or
 * refuse it. Bulk runs stop the services, convert the coin files, report through a task, then lock
 * or restart according to what the files now hold. These operations exclude one another through
 * the context's busy flag, while cancel and progress work beside a running one through context
 * flags.
 */
#include "desktop_api/security_ops.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "coins/coin_export.h"
#include "coins/recovery_pending.h"
#include "coins/t10_bulk.h"
#include "coins/t10_scan.h"
#include "coins/t10_session.h"
#include "coins/wallet_registry.h"
#include "core/coin_record.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/wallet_gate.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/core_startup.h"
#include "mail/mail_db.h"

namespace {

// The notes that start with a semicolon are appended straight after the counts in the run summary,
// so they carry their own separator.
constexpr const char* kExportPendingNote = "; interrupted coin export pending; reconnect the destination and retry.";
constexpr const char* kRecoveryPendingNote =
    "; refused: a recovery journal is pending (Security lists any that can never finish).";
constexpr const char* kCancelledNote = "; cancelled. Re-enter the password and finish encrypting any mixed wallets.";
constexpr const char* kCheckUnfinished = "The password check could not finish. Try again.";
constexpr const char* kProgressText = "Processing coin files in all registered wallets";

int64_t platform_now_s() { return (int64_t)time(nullptr); }
// Atomic because the clock can be swapped while another thread reads it; the offline recheck
// deadlines are measured with it.
std::atomic<int64_t (*)()> g_now{platform_now_s};

int64_t now_s() { return g_now.load()(); }

#ifdef OMBRIX_FAILPOINTS
std::atomic<DesktopCryptProgressHook> g_progress_hook{nullptr};
#endif

// Claims the context's busy flag for one scope. A holder that lost the claim must not release it
// on destruction, or it would free the flag under the operation still running, so callers test
// held before doing anything else.
struct BusyFlag {
  explicit BusyFlag(DesktopApiContext* c) : context(c), held(desktop_api_security_op_try_begin(c)) {}
  ~BusyFlag() {
    if (held) desktop_api_security_op_end(context);
  }
  DesktopApiContext* context;
  bool held;
};

bool any_export_journal() {
  WalletRegistrySnapshot snapshot{};
  if (wallet_registry_snapshot(&snapshot) != RESULT_SUCCESS) return false;
  bool any = false;
  // Stops at the first wallet with a journal, since one is enough to refuse a bulk run. The
  // snapshot is freed after the loop whether or not one was found.
  for (int i = 0; i < snapshot.count && !any; ++i) any = export_journal_exists(snapshot.entries[i].path);
  wallet_registry_snapshot_free(&snapshot);
  return any;
}

bool cancel_requested(DesktopApiContext* context) {
  return context_flag_load(context->security_cancel_requested) != 0;
}

// Some nodes refused the candidate key, fewer than decide, and more refused
// than passed it.
bool refused_undecided(const T10LoadResult& load) { return load.fail > 0 && load.fail > load.pass; }

// The run's outcome after the bulk call (0, 1 or the session's code).
int32_t outcome_of(CoreResult bulk, const T10BulkCounts& counts) {
  // A failing bulk code takes precedence over the counts. With a successful code the counts can
  // still make the run incomplete: 9 files encrypted and 1 busy gives 1, not 0.
  if (bulk != RESULT_SUCCESS) return bulk;
  if (counts.errors > 0) return 1;
  if (counts.skipped > 0 || counts.busy > 0) return 1;
  return 0;
}

// Decrypts with a captured copy of the session's authority, wiped before any return, then rescans
// the files instead of relying on the counts alone.
int32_t run_decrypt(DesktopApiContext* context, const char* task_id, T10BulkCounts* counts) {
  T10Authority authority;
  memset(&authority, 0, sizeof authority);
  CoreResult rc = t10_authority_capture(&authority);
  if (rc == RESULT_SUCCESS) rc = t10_bulk_decrypt(nullptr, &authority, counts, task_id, crypt_all_progress, context);
  t10_authority_wipe(&authority);
  if (rc != RESULT_SUCCESS) return rc;
  T10ScanResult after;
  memset(&after, 0, sizeof after);
  const bool clean = t10_scan_counts(&after) == RESULT_SUCCESS && after.complete && after.type10_count == 0 &&
                     after.corrupt_count == 0;
  // Runs only once a complete scan finds no encrypted and no corrupt file; while one encrypted
  // file is left, its key is still needed.
  if (clean) t10_after_full_decrypt();
  if (!clean || counts->errors > 0) return 1;
  return outcome_of(RESULT_SUCCESS, *counts);
}

int32_t run_encrypt(DesktopApiContext* context, const char* task_id, const T10ScanResult& before,
                    T10BulkCounts* counts) {
  T10Authority authority;
  // Zeroed up front because the wipe at the end also runs when t10_begin_establish fails and
  // nothing was ever captured.
  memset(&authority, 0, sizeof authority);
  CoreResult rc;
  // Existing encrypted files mean a key is already in use, so the run continues under it. With
  // none, the loaded password has to be established first.
  if (before.type10_count > 0) {
    rc = t10_authority_capture(&authority);
    if (rc == RESULT_SUCCESS) rc = t10_bulk_encrypt(nullptr, &authority, counts, task_id, crypt_all_progress, context);
  } else {
    // The first encryption establishes the key loaded as a candidate; it is
    // confirmed only when every file went over, else rolled back.
    rc = t10_begin_establish();
    if (rc == RESULT_SUCCESS) {
      // Kept apart from rc so that a failed capture, like a failed bulk call, reaches the rollback
      // below instead of leaving the establishment half done.
      CoreResult run = t10_authority_capture(&authority);
      if (run == RESULT_SUCCESS)
        run = t10_bulk_encrypt(nullptr, &authority, counts, task_id, crypt_all_progress, context);
      if (run == RESULT_SUCCESS && counts->errors == 0 && counts->multi_coin == 0) {
        rc = t10_confirm_established(&authority);
      } else {
        t10_rollback_establish(&authority);
        rc = run;
      }
    }
  }
  t10_authority_wipe(&authority);
  return outcome_of(rc, *counts);
}

}  // namespace

// Returns true only to the caller that claimed the flag, who must then call
// desktop_api_security_op_end. A null context claims nothing.
bool desktop_api_security_op_try_begin(DesktopApiContext* context) {
  return context && context_flag_take(context->security_busy);
}

void desktop_api_security_op_end(DesktopApiContext* context) {
  if (context) context_flag_store(context->security_busy, 0);
}

DesktopApiCode desktop_api_check_password(DesktopApiContext* context, const char* password, DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (!context) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "api is null");
  // Here the call only retries the start that unlocking performs; the password is not looked at
  // and may be null.
  if (context->registry_save_failed) {
    BusyFlag busy(context);
    if (!busy.held) return desktop_api_result_set(result, DESKTOP_API_CONFLICT, "A security operation is already running");
    return desktop_api_unlock_start(context, result);
  }
  // Running services block a new check only if encrypted files exist. With plaintext files alone,
  // a password may still be loaded for a first encryption.
  if (context->services_started && t10_wallet_has_encrypted_files())
    return desktop_api_result_set(result, DESKTOP_API_CONFLICT, "Lock Ombrix before checking another password");
  // The longest accepted password is DESKTOP_PASSWORD_SIZE - 1 bytes, which leaves room for the
  // terminator, so the copy below is never cut short.
  if (!password || !password[0] || strlen(password) >= DESKTOP_PASSWORD_SIZE)
    return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "Enter your coin encryption password");
  BusyFlag busy(context);
  if (!busy.held) return desktop_api_result_set(result, DESKTOP_API_CONFLICT, "A password check is already running");

  char copy[DESKTOP_PASSWORD_SIZE];
  str_copy_trunc(copy, password, sizeof copy);
  T10LoadResult load;
  memset(&load, 0, sizeof load);
  const CoreResult rc = t10_unlock_with_password(copy, &load);  // wipes the copy
  crypto_wipe(copy, sizeof copy);
  // Refused by the nodes, or by the wallet's check record that does not open with the key.
  if (rc == RESULT_KEY_UNCONFIRMED)
    return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "Incorrect password. Try again.");
  // Must follow the test for a refused key, which is also not RESULT_SUCCESS and would otherwise
  // be reported as an unfinished check.
  if (rc != RESULT_SUCCESS)
    return desktop_api_result_set(result, DESKTOP_API_FAILED, kCheckUnfinished);
  if (load.state == T10_CONFIRMED) {
    context->offline_unconfirmed = 0;
    t10_boot_locked_clear();
    return desktop_api_unlock_start(context, result);
  }
  if (load.state == T10_CANDIDATE) {
    // The session keeps a key that too few nodes refused as undecided. When
    // the nodes that did answer mostly refused it, the password is far more
    // likely wrong than unconfirmed: drop the key, so the mailbox cannot be
    // opened offline under it, and let the user try again.
    if (refused_undecided(load)) {
      t10_logout();
      return desktop_api_result_set(result, DESKTOP_API_FAILED, kCheckUnfinished);
    }
    // The candidate stays loaded, which desktop_api_open_offline requires. One pass and one
    // refusal end here, while one pass and two refusals drop the key above.
    return desktop_api_result_set(result, DESKTOP_API_NOT_READY,
                                  "The KALDU could not confirm the password. Check your connection or open offline.");
  }
  if (!t10_session_is_establishing_ready())
    return desktop_api_result_set(result, DESKTOP_API_NOT_READY, "The password is not confirmed. Try again.");
  // Plaintext coin files await no password, so a core locked by lock-now
  // starts again as a start on the same files would; answering 0 and staying
  // locked would report a failure as success. The loaded password stays the
  // one a first encryption establishes.
  if (!context->services_started && !context->offline_unconfirmed && !t10_boot_is_locked() &&
      !t10_wallet_has_encrypted_files()) {
    context_flag_store(context->locked, 0);
    return desktop_api_unlock_start(context, result);
  }
  // Reached, for example, when services already run on plaintext files: the password is loaded for
  // a later encryption and nothing needs starting.
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_open_offline(DesktopApiContext* context, DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (!context) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "api is null");
  BusyFlag busy(context);
  if (!busy.held) return desktop_api_result_set(result, DESKTOP_API_CONFLICT, "A password check is already running");
  // Offline use needs a key that was tried but left undecided. The services are not started here;
  // only the mailbox is opened.
  if (t10_session_state() != T10_CANDIDATE || context->services_started)
    return desktop_api_result_set(result, DESKTOP_API_NOT_READY, "Try checking the password before opening offline");
  context->offline_unconfirmed = 1;
  context_flag_store(context->locked, 0);
  context->next_offline_recheck = now_s() + DESKTOP_OFFLINE_RECHECK_S;
  // An already open database skips the open call and is picked up by the second test. If opening
  // fails, both tests are false and mail_db_open keeps its value.
  if (!ombrix_db_is_open() && ombrix_db_open(context->client_data_path, nullptr, 0) == RESULT_SUCCESS)
    context->mail_db_open = 1;
  else if (ombrix_db_is_open())
    context->mail_db_open = 1;
  return DESKTOP_API_OK;
}

// Meant to be called repeatedly: it returns at once unless the context is offline and the deadline
// has passed. If another operation holds the busy flag, the deadline is left alone, so the next
// call tries again.
void desktop_api_offline_recheck(DesktopApiContext* context) {
  if (!context || !context->offline_unconfirmed || desktop_api_is_shutting_down(context)) return;
  if (now_s() < context->next_offline_recheck) return;
  BusyFlag busy(context);
  if (!busy.held) return;
  // Moved before the nodes are asked, so an undecided or failed attempt also waits a full
  // interval.
  context->next_offline_recheck = now_s() + DESKTOP_OFFLINE_RECHECK_S;
  T10LoadResult load;
  memset(&load, 0, sizeof load);
  const CoreResult rc = t10_reconfirm_candidate(&load);
  if (rc == RESULT_SUCCESS && load.state == T10_CONFIRMED) {
    context->offline_unconfirmed = 0;
    t10_boot_locked_clear();
    desktop_api_unlock_start(context, nullptr);
  } else if (rc == RESULT_KEY_UNCONFIRMED && load.fail >= COIN_NODE_QUORUM) {
    // Locking takes a full quorum of refusals. With fewer, neither branch runs and the context
    // stays offline until the next recheck.
    context->offline_unconfirmed = 0;
    context_flag_store(context->locked, 1);
    if (context->mail_db_open || ombrix_db_is_open()) {
      // The mailbox was opened under the key just refused, so it must not stay open once the
      // context is locked.
      ombrix_db_close();
      context->mail_db_open = 0;
    }
  }
}

DesktopApiCode desktop_api_lock_now(DesktopApiContext* context, DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (!context) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "api is null");
  BusyFlag busy(context);
  if (!busy.held) return desktop_api_result_set(result, DESKTOP_API_CONFLICT, "A security operation is already running");
  // Services stop before the wallet is frozen and the key dropped, so they are not left working
  // while the session goes away.
  desktop_api_stop_services(context);
  wallet_gate_set_frozen(true);
  t10_logout();
  // Ends offline mode too, otherwise the timed recheck would keep running on a locked context.
  context->offline_unconfirmed = 0;
  context_flag_store(context->locked, 1);
  return DESKTOP_API_OK;
}

void crypt_all_progress(const char* task_id, const T10BulkCounts* counts, void* user) {
  DesktopApiContext* context = static_cast<DesktopApiContext*>(user);
  if (!context || !counts) return;
  uint64_t percent = 0;
  if (counts->total > 0) {
    // Widened before multiplying so that large counts do not overflow. 3 of 8 files gives 300 / 8
    // = 37.
    percent = (uint64_t)counts->processed * 100 / (uint64_t)counts->total;
    // Held at 99 even when the last file is processed, because the run can still fail in the steps
    // after the bulk call; the end is reported when the task is closed.
    if (percent > 99) percent = 99;
  }
  context_flag_store(context->security_percent, percent);
  if (task_id && task_id[0]) task_progress(task_id, (int)percent, kProgressText);
#ifdef OMBRIX_FAILPOINTS
  if (DesktopCryptProgressHook hook = g_progress_hook.load()) hook(context, counts->processed);
#endif
}

DesktopApiCode desktop_api_crypt_all_wallets(DesktopApiContext* context, int encrypt, CryptAllResult* out,
                                             DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (!context) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "api is null");
  BusyFlag busy(context);
  if (!busy.held) return desktop_api_result_set(result, DESKTOP_API_CONFLICT, "A security operation is already running");
  // Reset only after the busy flag is held: a request left from an earlier run would cancel this
  // one, and clearing it sooner could erase a request meant for a run in progress.
  context_flag_store(context->security_cancel_requested, 0);
  context_flag_store(context->security_percent, 0);

  char task_id[DESKTOP_CRYPT_TASK_ID_SIZE];
  if (task_create_new(task_id, sizeof task_id, encrypt ? "Encrypting all wallets" : "Decrypting all wallets") !=
      RESULT_SUCCESS)
    return desktop_api_result_set(result, DESKTOP_API_FAILED, "Could not create the encryption task");
  // Comes after the task exists, so failing to create it returns with the services untouched. From
  // here on every path must reach the lock or restart decision at the end.
  desktop_api_stop_services(context);

  T10BulkCounts counts;
  memset(&counts, 0, sizeof counts);
  int32_t outcome = 0;
  bool export_note = false;
  bool recovery_note = false;
  T10ScanResult before;
  memset(&before, 0, sizeof before);
  if (any_export_journal()) {
    outcome = cancel_requested(context) ? RESULT_CANCELLED : 1;
    export_note = true;
  } else if (wallet_recovery_pending_count() > 0) {
    outcome = cancel_requested(context) ? RESULT_CANCELLED : 1;
    recovery_note = true;
  } else if (t10_scan_counts(&before) != RESULT_SUCCESS || !before.complete || before.corrupt_count > 0 ||
             cancel_requested(context)) {
    // An incomplete scan or a corrupt file refuses the run before any file is converted, leaving
    // all counts at zero.
    outcome = cancel_requested(context) ? RESULT_CANCELLED : 1;
  } else {
    outcome = encrypt ? run_encrypt(context, task_id, before, &counts) : run_decrypt(context, task_id, &counts);
  }
  // Cancelling logs the session out, so the run may end with some other error; it is renamed here.
  // A run that finished with 0 before the request took effect stays a success.
  if (outcome != 0 && cancel_requested(context)) outcome = RESULT_CANCELLED;

  // Room for every note at once; the result and task texts cut it to their own size.
  char summary[2 * DESKTOP_API_MESSAGE_SIZE];
  // The text merges two counts that the result struct keeps apart: 2 skipped and 1 multi-coin read
  // as 3 skipped.
  snprintf(summary, sizeof summary, "%d encrypted, %d decrypted, %d skipped, %d errors, %d conflicts%s%s%s",
           (int)counts.encrypted, (int)counts.decrypted, (int)(counts.skipped + counts.multi_coin), (int)counts.errors,
           (int)counts.busy, export_note ? kExportPendingNote : "", recovery_note ? kRecoveryPendingNote : "",
           outcome == RESULT_CANCELLED ? kCancelledNote : "");
  if (out) {
    memset(out, 0, sizeof *out);
    out->outcome = outcome;
    out->files_processed = (int32_t)counts.processed;
    out->encrypted = (int32_t)counts.encrypted;
    out->decrypted = (int32_t)counts.decrypted;
    out->skipped = (int32_t)counts.skipped;
    out->errors = (int32_t)counts.errors;
    out->already_converted = (int32_t)counts.already;
    out->multi_coin_skipped = (int32_t)counts.multi_coin;
    out->conflicts = (int32_t)counts.busy;
    str_copy_trunc(out->task_id, task_id, sizeof out->task_id);
  }
  if (outcome == 0)
    task_complete_plain(task_id, summary);
  else if (outcome == RESULT_CANCELLED)
    task_cancel(task_id, summary);
  else
    task_fail(task_id, summary);

  // Scanned again because the run may have changed which files are encrypted. This happens after
  // failed and cancelled runs as well, since the services were stopped for them too.
  t10_boot_scan();
  if (t10_boot_is_locked() && !t10_session_is_confirmed()) {
    context_flag_store(context->locked, 1);
  } else {
    context_flag_store(context->locked, 0);
    // Passes no result, so the outcome of the restart does not replace the outcome of the run,
    // which alone decides the return value.
    desktop_api_unlock_start(context, nullptr);
  }
  if (outcome == 0) return DESKTOP_API_OK;
  return desktop_api_result_set(result, DESKTOP_API_FAILED, summary);
}

void desktop_api_security_op_cancel(DesktopApiContext* context) {
  if (!context || context_flag_load(context->security_busy) == 0) return;
  // Set before the logout, so that when the run fails for lack of a session the request is already
  // visible and the outcome becomes cancelled.
  context_flag_exchange(context->security_cancel_requested, 1);
  t10_logout();
}

uint32_t desktop_api_security_op_progress(DesktopApiContext* context) {
  // The last value stays readable after a run ends and returns to 0 when the next one begins.
  return context ? (uint32_t)context_flag_load(context->security_percent) : 0;
}

#ifdef OMBRIX_FAILPOINTS
// Passing null restores the platform clock.
void desktop_api_test_set_recheck_clock(int64_t (*now)()) { g_now.store(now ? now : platform_now_s); }
void desktop_api_test_set_crypt_progress_hook(DesktopCryptProgressHook hook) { g_progress_hook.store(hook); }
#endif

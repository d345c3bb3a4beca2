/*
 * Carries out the start-up work left over from an earlier run and reports how it went. The
 * discovery thread makes one attempt at fleet consensus, then runs the boot sequence whatever that
 * attempt gave, and goes on retrying consensus afterwards. The sequence reconciles orphaned tasks,
 * resumes transfers, changes the identity coin's numbers when asked, starts receiving, and then
 * hands coin recovery and the health check to threads of their own. Reconciliation has to come
 * before recovery, because it fills the list of protected task ids that the recovery worker
 * copies. The workers publish state and text pairs in the context under one mutex, and the status
 * call reads them back under the same one.
 */
#include "desktop_api/boot_sequence.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/deposit.h"
#include "coins/deposit_recovery.h"
#include "coins/echo.h"
#include "coins/health.h"
#include "coins/recovery_pending.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/log.h"
#include "core/node_discovery.h"
#include "core/node_list.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/thread_annotations.h"
#include "core/transport_slot.h"
#include "core/wallet_gate.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/inproc_send.h"
#include "desktop_api/receiving.h"
#include "desktop_api/wallet_requests.h"
#include "desktop_api/worker_wait.h"
#include "directory/mail_identity.h"
#include "mail/parent_jobs.h"
#include "mail/send_bookkeeping.h"
#include "mail/send_publish.h"
#include "mail/send_receipt.h"
#include "mail/sent_archive.h"
#include "transfer/transfer_manager.h"

namespace {

// Boot POWN texts (shown by the status snapshot).
constexpr const char* kPownRunning = "Changing mailbox authenticity numbers...";
constexpr const char* kPownChanged = "Mailbox authenticity numbers changed";
constexpr const char* kPownNotChanged = "Mailbox authenticity numbers NOT changed; will retry at next start";
constexpr const char* kPownNoNetwork =
    "Mailbox authenticity numbers NOT changed (no network); will retry at next start";

// Boot recovery texts.
constexpr const char* kRecoveryDeposit = "Unprocessed coins found: finishing deposit";
constexpr const char* kRecoveryConversion = "Unprocessed coins found: finishing interrupted conversion";
constexpr const char* kRecoveryLegacy = "Legacy coins found: converting";
constexpr const char* kRecoveryFinished = "Interrupted deposit finished";
constexpr const char* kRecoveryNoNetwork = "Unprocessed coins found; no network, will retry at next start";
constexpr const char* kRecoveryInterrupted = "Deposit recovery interrupted; will continue at next start";
constexpr const char* kRecoveryIncomplete = "Some coins could not be finished; will retry at next start";

constexpr const char* kPownDefaultMemo = "POWN";

// Guards every context's boot states and texts: a worker writes a state and
// its text as one, so a reader never sees a state beside an older text.
Mutex g_boot_status_mutex;

// The field must hold DESKTOP_BOOT_TEXT_SIZE bytes, since that size is assumed rather than passed.
// A null text empties the field.
void set_text(char* field, const char* text) { str_copy_trunc(field, text ? text : "", DESKTOP_BOOT_TEXT_SIZE); }

// Takes the status mutex itself; code that already holds it writes the fields directly, as
// desktop_api_note_locker_uploads does.
void set_pown(DesktopApiContext* context, uint32_t state, const char* text) {
  MutexLock lock(g_boot_status_mutex);
  set_text(context->boot_pown_text, text);
  context->boot_pown_state = state;
}

void set_recovery(DesktopApiContext* context, uint32_t state, const char* text) {
  MutexLock lock(g_boot_status_mutex);
  set_text(context->boot_recovery_text, text);
  context->boot_recovery_state = state;
}

// Wider than the shutdown test: a locked context or one without services also stops the boot
// sequence between its stages. The discovery retries and the health delay test shutdown alone, so
// locking does not end them.
bool stopping(DesktopApiContext* context) {
  return desktop_api_is_shutting_down(context) || context_flag_load(context->locked) || !context->services_started;
}

// Gives desktop_worker_wait the shutdown test in its callback form, with the context as the user
// pointer.
bool shutting_down_fn(void* user) { return desktop_api_is_shutting_down(static_cast<DesktopApiContext*>(user)); }

// On false the path could not be joined and `out` must not be used.
bool client_data_file(DesktopApiContext* context, const char* name, char* out, size_t size) {
  return path_join(out, size, context->client_data_path, name) == 0;
}

bool wallets_folder(DesktopApiContext* context, char* out, size_t size) {
  return path_join(out, size, context->client_data_path, "Wallets") == 0;
}

bool mail_wallet_folder(DesktopApiContext* context, char* out, size_t size) {
  char wallets[WALLET_PATH_SIZE];
  return wallets_folder(context, wallets, sizeof wallets) && mail_wallet_path(wallets, out, size) == RESULT_SUCCESS;
}

// Boot passes running at once (recovery and health): the first turns the
// health checks' skipping of unprocessed coin files on, the last off.
Mutex g_pass_mutex;
int g_passes OMBRIX_GUARDED_BY(g_pass_mutex) = 0;
// Example: recovery begins (0 to 1, skipping on), health begins (1 to 2), recovery ends (2 to 1,
// still on), health ends (1 to 0, off). The setter is called with the mutex held, so an ending
// pass and a beginning one cannot apply their settings in the wrong order.
void boot_pass_begin() {
  MutexLock lock(g_pass_mutex);
  if (g_passes++ == 0) health_set_skip_unprocessed(true);
}
void boot_pass_end() {
  MutexLock lock(g_pass_mutex);
  if (g_passes > 0 && --g_passes == 0) health_set_skip_unprocessed(false);
}

// Task ids the orphan reconciliation protected; the boot recovery's task
// sweep keeps them too.
Mutex g_protected_mutex;
// Replaced as a whole by the reconciliation and copied by the recovery worker, each under the
// mutex, so neither holds it during slow work.
std::vector<std::string> g_protected OMBRIX_GUARDED_BY(g_protected_mutex);

// A thread still marked started is joined first, so its handle is not overwritten; the call can
// therefore block until an earlier run ends. A failed start is logged and not reported to the
// caller.
void start_thread(PlatformThread* thread, PlatformThreadFn entry, DesktopApiContext* context, const char* warning) {
  if (thread->started) platform_thread_join(thread);
  if (platform_thread_create(thread, entry, context) != RESULT_SUCCESS) log_warn(LOG_GEN, "%s", warning);
}

void join_thread(PlatformThread* thread) {
  if (thread->started) platform_thread_join(thread);
}

// Any other status text counts as still running.
bool task_finished(const char* status) {
  return strcmp(status, TASK_STATUS_SUCCESS) == 0 || strcmp(status, TASK_STATUS_FAILED) == 0 ||
         strcmp(status, TASK_STATUS_CANCELLED) == 0;
}

// The protected task ids as the stripe task endings take them.
std::vector<const char*> id_list(const std::vector<std::string>& ids) {
  // The pointers borrow from `ids`, which must outlive the list and stay unchanged while it is
  // used.
  std::vector<const char*> list;
  for (const std::string& id : ids) list.push_back(id.c_str());
  return list;
}

// Stripe uploads whose transfers ended but whose tasks a kill left running
// belong to a send that is settled, delivered or given up: each such task
// ends with what its send reports, not as an upload interrupted. A stripe
// still owned by the transfer manager (protected) is left to it, and so is
// every stripe of a send still queued to upload (the sweep fails it as
// interrupted; the send's end gives it the send's outcome). A send whose
// task is final: its stripes take its status and message.
int end_stripe_tasks_as_final(const char* send_task, const std::vector<std::string>& protected_ids) {
  const std::vector<const char*> keep = id_list(protected_ids);
  return send_stripe_tasks_end_as_final(send_task, true, keep.data(), keep.size());
}

// Published sends: their tasks were told the settled outcome.
int end_stripe_tasks_of_published_sends(const std::vector<std::string>& protected_ids) {
  SendTaskOwnerRecord* owners = nullptr;
  int owner_count = 0;
  // An unreadable list counts as no task ended; the stripes are then left to the start sweep.
  if (send_task_owner_list_published(&owners, &owner_count) != RESULT_SUCCESS) return 0;
  int ended = 0;
  for (int i = 0; i < owner_count; ++i) ended += end_stripe_tasks_as_final(owners[i].task_id, protected_ids);
  free(owners);
  return ended;
}

// Sends whose notifications are still pending: an owner row is written only
// once the upload succeeded, so their stripe uploads are done; the stripes
// report the send's own words while its task still runs.
int end_stripe_tasks_of_delivered_sends(const std::vector<std::string>& protected_ids) {
  SendTaskOwnerRecord* owners = nullptr;
  int owner_count = 0;
  if (send_task_owner_list(&owners, &owner_count) != RESULT_SUCCESS) return 0;
  int ended = 0;
  for (int i = 0; i < owner_count; ++i) {
    const char* send_task = owners[i].task_id;
    char status[TASK_STATUS_SIZE], message[TASK_MESSAGE_SIZE];
    // A send whose status cannot be read gives no outcome to pass on, so its stripes are skipped
    // here.
    if (task_read_status(send_task, status, sizeof status, nullptr, message, sizeof message) != RESULT_SUCCESS)
      continue;
    // A final send hands its own status to its stripes. One still running has only its message to
    // give, so the stripes end as success at 100 with that message.
    if (task_finished(status)) {
      ended += end_stripe_tasks_as_final(send_task, protected_ids);
    } else {
      const std::vector<const char*> keep = id_list(protected_ids);
      ended += send_stripe_tasks_end(send_task, true, TASK_STATUS_SUCCESS, 100, message, keep.data(), keep.size());
    }
  }
  free(owners);
  return ended;
}

// Given-up sends: their tasks failed with the give-up text at this start
// (dsend_startup_task_sync), or before it when they were given up without a
// state record. A send the user asked to retry is no longer given up.
int end_stripe_tasks_of_given_up_sends(const std::vector<std::string>& protected_ids) {
  ParentJobRef* jobs = nullptr;
  size_t job_count = 0;
  if (parent_jobs_list_open(&jobs, &job_count) != RESULT_SUCCESS) return 0;
  int ended = 0;
  for (size_t i = 0; i < job_count; ++i) {
    bool given_up = false;
    // A job whose state cannot be read is treated as not given up, so its stripes are not ended on
    // a guess.
    if (parent_job_task_is_given_up(jobs[i].task_id, &given_up) == RESULT_SUCCESS && given_up)
      ended += end_stripe_tasks_as_final(jobs[i].task_id, protected_ids);
  }
  free(jobs);
  return ended;
}

int end_stripe_tasks_of_settled_sends(const std::vector<std::string>& protected_ids) {
  // C++ leaves the order of these three calls open, so no pass may rely on another having run
  // before it.
  return end_stripe_tasks_of_published_sends(protected_ids) + end_stripe_tasks_of_delivered_sends(protected_ids) +
         end_stripe_tasks_of_given_up_sends(protected_ids);
}

}  // namespace

bool desktop_api_env_step_off(const char* name) {
  const char* value = getenv(name);
  // The empty test is needed because strchr also finds the terminating zero, which would make an
  // empty value read as off.
  if (!value || !value[0]) return false;
  // Only the first character decides: "0", "false" and "No" turn the step off, while "1" and "yes"
  // leave it on, as does an unset variable.
  return strchr("0fFnN", value[0]) != nullptr;
}

// ---------------------------------------------------------------------------
// Orphans of an earlier instance

void desktop_api_reconcile_orphans(DesktopApiContext* context) {
  if (!context) return;
  // Collects the ids of tasks that still have an owner from transfers, send owners, resumable
  // parent jobs and the recovery scan, then settles what can be settled and fails the running
  // rest.
  char (*transfer_ids)[TRANSFER_TASK_ID_SIZE] = nullptr;
  size_t transfer_count = 0;
  CoreResult transfer_rc = RESULT_ERROR;  // without the transfer manager the list counts as failed
  if (context->transfer_manager_running) transfer_rc = transfer_manager_protected_tasks(&transfer_ids, &transfer_count);
  SendTaskOwnerRecord* owners = nullptr;
  int owner_count = 0;
  const CoreResult owner_rc = send_task_owner_list(&owners, &owner_count);
  ParentJobRef* jobs = nullptr;
  size_t job_count = 0;
  const CoreResult job_rc = parent_jobs_list_resumable(&jobs, &job_count);

  // One failed list is enough to give up, since the sweep would then fail tasks whose owners were
  // merely not listed. With several failures the log names the first of owner, job and transfer. A
  // transfer manager that is not running counts as a failed list, so nothing is swept then.
  const CoreResult failed = owner_rc != RESULT_SUCCESS  ? owner_rc
                            : job_rc != RESULT_SUCCESS  ? job_rc
                            : transfer_rc;
  std::vector<std::string> ids;
  if (failed != RESULT_SUCCESS) {
    log_warn(LOG_GEN, "Skipping orphan reconciliation: durable owner enumeration failed (%s)",
             core_result_name(failed));
  } else {
    for (size_t i = 0; i < transfer_count; ++i) ids.emplace_back(transfer_ids[i]);
    for (int i = 0; i < owner_count; ++i) ids.emplace_back(owners[i].task_id);
    for (size_t i = 0; i < job_count; ++i) ids.emplace_back(jobs[i].task_id);
  }
  // Freed on both paths, ahead of the early return; the ids were copied into strings above, and
  // free accepts a null list.
  free(transfer_ids);
  free(owners);
  free(jobs);
  if (failed != RESULT_SUCCESS) return;

  // The deposit tasks boot recovery resumes are still owned too.
  BootRecoveryScan scan;
  // The scan fills one row for each task id it counts in task_id_count.
  char resumed[RECOVERY_MAX_TASKS][BOOT_RECOVERY_TASK_ID_SIZE];
  coin_boot_recovery_scan(&scan, resumed);
  for (int i = 0; i < scan.task_id_count; ++i) ids.emplace_back(resumed[i]);
  {
    // Stored before the slow steps below; the boot sequence starts the recovery worker after this
    // function returns, so the worker finds the complete list.
    MutexLock lock(g_protected_mutex);
    g_protected = ids;
  }
  // `keep` points into the strings of `ids`, so `ids` must not change from here to the end of the
  // function.
  std::vector<const char*> keep;
  for (const std::string& id : ids) keep.push_back(id.c_str());
  const int protected_count = (int)keep.size();

  // A send that settled before the kill reports what its durable state says
  // (told recipients, Sent copy) rather than being failed as interrupted.
  const int republished = send_task_republish_running();
  if (republished > 0) log_info(LOG_GEN, "Task reconciliation: %d settled send(s) reported again", republished);

  char mail[WALLET_PATH_SIZE];
  if (mail_wallet_folder(context, mail, sizeof mail)) {
    // A positive result is the number of uploads failed, a negative one means the folder could not
    // be scanned, and zero needs no message.
    const int receipts = receipt_reconcile_interrupted(mail, keep.data(), protected_count);
    if (receipts > 0)
      log_warn(LOG_GEN, "Receipt reconciliation: failed %d interrupted upload(s) from the previous instance", receipts);
    else if (receipts < 0)
      log_warn(LOG_GEN, "Receipt reconciliation: could not scan the Receipts directory");
  }
  if (context->transfer_manager_running) {
    // Also ahead of the sweep: a stripe task that is still running when the sweep comes would lose
    // its send's outcome and end as interrupted.
    const int ended = end_stripe_tasks_of_settled_sends(ids);
    if (ended > 0) log_info(LOG_GEN, "Task reconciliation: %d stripe upload task(s) of settled sends ended", ended);
  }
  if (context->started_at > 0 && sent_archive_sweep_leftovers(INPROC_SEND_TEMP_PREFIX, context->started_at) < 0)
    log_warn(LOG_GEN, "Start-up sweep: leftovers of interrupted sends could not be checked");
  // Comes last, so that it meets only tasks which no owner claims and no step above has ended.
  const int swept = task_sweep_at_start(keep.data(), protected_count);
  if (swept > 0)
    log_warn(LOG_GEN, "Task reconciliation: failed %d task(s) orphaned by the previous instance (%d protected)", swept,
             protected_count);
  else if (swept < 0)
    log_warn(LOG_GEN, "Task reconciliation: could not scan the Tasks directory");
  else
    log_info(LOG_GEN, "Task reconciliation: no orphaned tasks (%d protected)", protected_count);
}

void desktop_api_set_aside_interrupted_puts() {
  const char* wallet = inproc_paths()->default_wallet;
  // Without a default wallet there is nothing to set aside.
  if (wallet[0] == '\0') return;
  int aside = 0;
  // A failure is logged and not returned, so the start goes on and boot recovery gets its turn at
  // the same coins.
  const CoreResult rc = coin_boot_recovery_set_aside_open(wallet, &aside);
  if (rc != RESULT_SUCCESS)
    log_warn(LOG_GEN,
             "Start: coins of an interrupted operation could not all be set aside (%s); spends wait, boot "
             "recovery tries again",
             core_result_name(rc));
}

// ---------------------------------------------------------------------------
// The sequence

void desktop_api_boot_sequence(DesktopApiContext* context) {
  if (!context || stopping(context)) return;
  // The claim lets the sequence run once per context. It is taken after the stopping test, so a
  // call turned away because the context was locked does not use it up and a later call can still
  // run.
  if (!context_flag_take(context->boot_claimed)) return;
  mail_servers_ensure();
  // Without the mail database nothing is swept here, and the recovery worker likewise keeps all
  // running tasks.
  if (context->mail_db_open) desktop_api_reconcile_orphans(context);
  if (context->transfer_manager_running) {
    CoreResult rc = transfer_manager_resume_all();
    // Busy is the one result worth asking again for, every 100 ms; any other ends the loop at
    // once, and a shutdown ends it even while still busy.
    while (rc == RESULT_BUSY && !desktop_api_is_shutting_down(context)) {
      platform_sleep_ms(100);
      rc = transfer_manager_resume_all();
    }
    if (rc != RESULT_SUCCESS)
      log_warn(LOG_GEN,
               "Object transfer resume: %s - a worker thread could not start (each operation is named in the Ombrix "
               "transfer resume lines above)",
               core_result_name(rc));
  }
  // Resuming transfers may have taken a while, so the state is tested again before coins are
  // touched.
  if (stopping(context)) return;

  // The lock covers both the number change and the start of receiving. The flags are read again
  // under it, as they may have changed while this thread waited for it.
  desktop_api_lock();
  if (!desktop_api_is_shutting_down(context)) {
    // The environment switch wins over the file and leaves the file as it is, so a request stays
    // in place for a later start.
    if (desktop_api_env_step_off(DESKTOP_ENV_BOOT_POWN)) {
      log_info(LOG_GEN, "Boot POWN: disabled by OMBRIX_BOOT_POWN");
    } else if (desktop_api_pown_switch_read(context) == 1) {
      // Reached only for a value of 1: a missing file or key reads as -1 and an explicit no as 0,
      // and neither starts a change. While the context is locked or offline the request stays in
      // the file.
      log_info(LOG_GEN, "Boot POWN: " DESKTOP_POWN_SWITCH_FILE " requests an identity AN change");
      if (!context_flag_load(context->locked) && !context->offline_unconfirmed)
        desktop_api_boot_pown(context, kPownDefaultMemo, nullptr);
    }
    // Tested afresh because the number change above can spend a long time on the network, during
    // which a shutdown or a lock may have arrived.
    if (!desktop_api_is_shutting_down(context) && !context_flag_load(context->locked) && !context->offline_unconfirmed)
      desktop_api_beacon_start(context, nullptr);
  }
  // Records that the attempt is over, whether or not receiving was started, and is set before the
  // lock is released.
  context_flag_store(context->boot_receiving_tried, 1);
  desktop_api_unlock();
  if (stopping(context)) return;

  if (desktop_api_env_step_off(DESKTOP_ENV_BOOT_RECOVERY)) {
    log_info(LOG_GEN, "Boot recovery: disabled by OMBRIX_BOOT_RECOVERY");
  } else {
    // Coin journals live beside the wallets: their recovery runs without the
    // mail database too.
    start_thread(&context->boot_recovery_thread, desktop_api_boot_recovery_worker, context,
                 "Boot recovery: worker could not start");
  }
  // As the last step, health can return early without cutting off anything else.
  if (desktop_api_env_step_off(DESKTOP_ENV_BOOT_HEALTH)) {
    log_info(LOG_GEN, "Boot health: disabled by OMBRIX_BOOT_HEALTH");
    return;
  }
  // Health needs both the mail database and the transport, whereas recovery is started without
  // either and deals with a missing transport itself.
  if (context->mail_db_open && context->transport_installed && !desktop_api_is_shutting_down(context))
    start_thread(&context->boot_health_thread, desktop_api_boot_health_worker, context,
                 "Boot health: worker could not start");
}

// ---------------------------------------------------------------------------
// Discovery

void desktop_api_discovery_start(DesktopApiContext* context) {
  if (!context) return;
  // Waits for an earlier discovery thread, so two never share the handle or write the state in
  // turn.
  desktop_api_discovery_join(context);
  // Set before the thread exists; set afterwards, it could overwrite the result of a fast first
  // attempt.
  context_flag_store(context->discovery_state, DESKTOP_DISCOVERY_RUNNING);
  if (platform_thread_create(&context->discovery_thread, desktop_api_discovery_worker, context) != RESULT_SUCCESS) {
    // Without a thread nobody would move the state on from running, so it is settled here.
    context_flag_store(context->discovery_state, DESKTOP_DISCOVERY_DEGRADED);
    log_warn(LOG_GEN, "Self-check: discovery thread could not start");
  }
}

void desktop_api_discovery_join(DesktopApiContext* context) {
  // The wait includes the boot sequence if the thread is in it. The caller must not hold the
  // desktop_api_lock lock, which that sequence takes, or the two would wait for each other.
  if (context) join_thread(&context->discovery_thread);
}

// Example: attempt 0 finds no consensus, so the state is degraded, the boot sequence runs and the
// thread waits; attempt 1 finds it, so the post-confirm hook runs and the thread ends. With
// consensus at attempt 0 the thread ends after the sequence, without the hook.
void* desktop_api_discovery_worker(void* argument) {
  DesktopApiContext* context = static_cast<DesktopApiContext*>(argument);
  for (int attempt = 0;; ++attempt) {
    int updated = 0;
    int32_t source = DISCOVERY_SOURCE_BUILTIN;
    const CoreResult rc = discovery_apply(&updated, &source);
    // Success alone is not enough: addresses applied from another source still leave the state
    // degraded, and the retries go on.
    const bool consensus = rc == RESULT_SUCCESS && source == DISCOVERY_SOURCE_CONSENSUS;
    // Stored before the boot sequence starts, so readers see the outcome while that work is still
    // running.
    context_flag_store(context->discovery_state, consensus ? DESKTOP_DISCOVERY_CONSENSUS : DESKTOP_DISCOVERY_DEGRADED);
    if (attempt == 0)
      log_info(LOG_GEN, "Self-check: discovery %s (%d address(es) updated)",
               consensus ? "OK (fleet consensus)" : "DEGRADED - no consensus; cached/hardcoded table in use", updated);
    else
      log_info(LOG_GEN, "Self-check: discovery %s (%d address(es) updated, retry)",
               consensus ? "OK (fleet consensus)" : "DEGRADED - no consensus; cached/hardcoded table in use", updated);
    if (attempt == 0) {
      // Runs on this thread, so the first retry delay begins only after the sequence has returned.
      desktop_api_boot_sequence(context);
      if (consensus) break;
    } else if (consensus) {
      // Consensus ends the retries even when the hook is left out because the context is locked,
      // offline or shutting down.
      if (!desktop_api_is_shutting_down(context) && !context_flag_load(context->locked) &&
          !context->offline_unconfirmed)
        t10_run_post_confirm_hook();
      break;
    }
    if (desktop_api_is_shutting_down(context)) break;
    const uint32_t wait = discovery_retry_delay_s(attempt);
#ifdef OMBRIX_FAILPOINTS
    desktop_worker_test_report_wait("discovery", wait);
#endif
    // False means the wait was cut short by shutdown, so no further attempt is made.
    if (!desktop_worker_wait(wait, shutting_down_fn, context)) break;
    log_info(LOG_GEN, "Discovery: retry %d for fleet consensus", attempt + 1);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Boot POWN

int desktop_api_pown_switch_read(DesktopApiContext* context) {
  char path[PATHS_MAX + 1];
  if (!context || !client_data_file(context, DESKTOP_POWN_SWITCH_FILE, path, sizeof path)) return -1;
  FILE* f = os_fopen(path, "r");
  if (!f) return -1;
  // Returns 1 for on, 0 for off and -1 when the file or the key is missing. The loop reads to the
  // end, so the last matching line wins. Example: "  pown_on_restart = yes" loses its blanks,
  // matches the key, passes the equals sign and gives 1.
  int value = -1;
  char line[256];
  while (fgets(line, sizeof line, f)) {
    const size_t length = strlen(line);
    // A longer line is read on as further lines, as any line of 255 characters would be.
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    static const char kKey[] = "pown_on_restart";
    if (strncmp(p, kKey, sizeof kKey - 1) != 0) continue;
    p += sizeof kKey - 1;
    while (*p == ' ' || *p == '\t') ++p;
    // Also turns away longer names that merely begin with the key, such as "pown_on_restart_x=1".
    if (*p != '=') continue;
    ++p;
    while (*p == ' ' || *p == '\t') ++p;
    // Compares beginnings and respects case: "true", "yes" and "10" give 1, while "True", "no" and
    // an empty value give 0.
    value = (strncmp(p, "true", 4) == 0 || strncmp(p, "yes", 3) == 0 || *p == '1') ? 1 : 0;
    (void)length;
  }
  fclose(f);
  return value;
}

bool desktop_api_pown_switch_write(DesktopApiContext* context, bool on) {
  char path[PATHS_MAX + 1];
  if (!context || !client_data_file(context, DESKTOP_POWN_SWITCH_FILE, path, sizeof path)) return false;
  // Rewrites the whole file, so other lines or notes a user added to it are lost.
  FILE* f = os_fopen(path, "w");
  if (!f) {
    log_warn(LOG_GEN, "Boot POWN: could not write %s", path);
    return false;
  }
  fputs("# Ombrix mailbox identity coin: authenticity-number rotation on next start.\n"
        "# If pown_on_restart is true, Ombrix will change the authenticity numbers\n"
        "# of the Mail wallet coin at the next start and then set this to false.\n",
        f);
  fputs(on ? "pown_on_restart=true\n" : "pown_on_restart=false\n", f);
  // Buffered text may reach the disk only at the close, so a full disk can show up here first;
  // this result decides whether the switch counts as written.
  const bool ok = fclose(f) == 0;
  if (!ok) log_warn(LOG_GEN, "Boot POWN: could not write %s", path);
  return ok;
}

static bool folder_has_coins(const char* wallet, int index) {
  // Zeroed first, so the list can be freed even after a failed scan. A folder that cannot be read
  // counts as having no coins.
  CoinFileList list{};
  const bool any = wallet_scan_folder_lenient(wallet, index, &list) == RESULT_SUCCESS && list.count > 0;
  coin_file_list_free(&list);
  return any;
}

DesktopApiCode desktop_api_boot_pown(DesktopApiContext* context, const char* memo, DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (!context) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "api is null");
  char mail[WALLET_PATH_SIZE];
  const bool have_mail = mail_wallet_folder(context, mail, sizeof mail);
  // Both folders are looked at before any deposit runs. A coin that the Bank turn leaves fracked
  // therefore does not start a Fracked turn by itself.
  const bool bank = have_mail && folder_has_coins(mail, WALLET_FOLDER_BANK);
  const bool fracked = have_mail && folder_has_coins(mail, WALLET_FOLDER_FRACKED);
  // Leaves before the switch file or the status is touched, so a request in the file stays armed
  // until there is a coin to change.
  if (!bank && !fracked)
    return desktop_api_result_set(result, DESKTOP_API_NOT_FOUND, "no identity coin in the Mail wallet");
  const TransportOps* transport = core_transport();
  if (!context->ready || !context->transport_installed || !transport) {
    // Arms the switch even when the change was asked for during the session, so the next start
    // makes up for it.
    desktop_api_pown_switch_write(context, true);
    set_pown(context, DESKTOP_BOOT_POWN_NOT_CHANGED, kPownNoNetwork);
    log_warn(LOG_GEN, "POWN: transport unavailable; armed " DESKTOP_POWN_SWITCH_FILE " for the next start");
    return desktop_api_result_set(result, DESKTOP_API_NOT_READY, "network transport is unavailable");
  }
  set_pown(context, DESKTOP_BOOT_POWN_RUNNING, kPownRunning);
  const char* use_memo = memo ? memo : kPownDefaultMemo;
  int total = 0;
  bool failure = false;
  for (int index : {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED}) {
    // Skips the folder that held no coin at the look above; at least one of the two turns does
    // run.
    if (index == WALLET_FOLDER_BANK ? !bank : !fracked) continue;
    char folder[WALLET_PATH_SIZE];
    if (wallet_folder_path(mail, index, folder, sizeof folder) != RESULT_SUCCESS) {
      // One unusable folder does not stop the other, but it keeps the whole change from counting
      // as done.
      failure = true;
      continue;
    }
    log_info(LOG_GEN, "POWN: changing the mailbox identity coin's authenticity numbers (%s, memo=%s)", folder, use_memo);
    const DepositRequest request = deposit_request_folder(folder, mail, transport, use_memo);
    DepositResult deposit;
    memset(&deposit, 0, sizeof deposit);
    const CoreResult rc = deposit_run(&request, nullptr, nullptr, &deposit);
    // A run can succeed and still authenticate nothing, so coins are counted too: bank=0 fracked=1
    // adds one to the total, while bank=0 fracked=0 limbo=1 is a failure.
    if (rc == RESULT_SUCCESS && deposit.bank + deposit.fracked > 0) {
      total += (int)(deposit.bank + deposit.fracked);
      log_info(LOG_GEN, "POWN: identity coin re-authenticated (bank=%d fracked=%d); receipt %s", (int)deposit.bank,
               (int)deposit.fracked, deposit.receipt_path);
    } else {
      log_error(LOG_GEN,
                "POWN: identity coin in %s was NOT re-authenticated (%s; bank=%d fracked=%d counterfeit=%d limbo=%d).",
                folder, core_result_name(rc), (int)deposit.bank, (int)deposit.fracked, (int)deposit.counterfeit,
                (int)deposit.limbo);
      failure = true;
    }
  }
  char wallets[WALLET_PATH_SIZE];
  // Done after failures as well, since even a failed deposit may have moved the coin that the
  // identity is read from.
  if (wallets_folder(context, wallets, sizeof wallets)) mail_identity_resolve(wallets);
  // A failure in either folder outweighs success in the other: with Bank changed and Fracked
  // failed, the switch is armed and the next start tries again.
  if (total > 0 && !failure) {
    desktop_api_pown_switch_write(context, false);
    set_pown(context, DESKTOP_BOOT_POWN_CHANGED, kPownChanged);
    return DESKTOP_API_OK;
  }
  log_error(LOG_GEN, "POWN: will retry at the next start");
  desktop_api_pown_switch_write(context, true);
  set_pown(context, DESKTOP_BOOT_POWN_NOT_CHANGED, kPownNotChanged);
  return desktop_api_result_set(result, DESKTOP_API_FAILED, "identity coin could not be re-authenticated");
}

DesktopApiCode desktop_api_pown_request(DesktopApiContext* context, const char* memo, DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (!context) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "api is null");
  // desktop_api_boot_pown tests neither flag itself; the boot sequence checks them before its own
  // call, and this check does the same for requests.
  if (context_flag_load(context->locked) || context->offline_unconfirmed)
    return desktop_api_result_set(result, DESKTOP_API_NOT_READY, "Ombrix is locked");
  return desktop_api_boot_pown(context, memo, result);
}

// ---------------------------------------------------------------------------
// Boot recovery

namespace {

// Called from within coin_boot_recovery_run on the recovery thread. The starting text serves both
// the deposit and the import step, and `wallet` is read for the import step alone, where it may be
// null.
void recovery_progress(void* user, BootRecoveryStep step, const char* wallet) {
  DesktopApiContext* context = static_cast<DesktopApiContext*>(user);
  const char* text = kRecoveryDeposit;
  switch (step) {
    case BOOT_RECOVERY_STEP_DEPOSITS:
      break;
    case BOOT_RECOVERY_STEP_CONVERSIONS:
      text = kRecoveryConversion;
      break;
    case BOOT_RECOVERY_STEP_LEGACY:
      text = kRecoveryLegacy;
      break;
    case BOOT_RECOVERY_STEP_IMPORT:
      log_info(LOG_GEN, "Boot recovery: coin files left in %s; finishing deposit", wallet ? wallet : "");
      break;
  }
  set_recovery(context, DESKTOP_BOOT_RECOVERY_RUNNING, text);
#ifdef OMBRIX_FAILPOINTS
  // Tests read the order of the texts through the step log.
  log_info(LOG_GEN, "Boot recovery: step %d: %s", (int)step, text);
#endif
}

// Coin looks skip a node the transport marks unavailable, and a start reads
// those marks from the last run's file: nodes silent then would be asked
// nothing now, and every coin the recovery looks at would stay undecided
// for a start. One Echo round first asks each node whether it answers now.
void refresh_node_availability(const TransportOps* transport) {
  // A transport without this call keeps no marks to refresh.
  if (transport->node_available == nullptr) return;
  int unavailable = 0;
  for (int node = 0; node < ECHO_NODE_COUNT; ++node)
    if (!transport->node_available(node, transport->context)) ++unavailable;
  // With no node marked, the extra round over the network is saved.
  if (unavailable == 0) return;
  EchoResult echo;
  const CoreResult rc = echo_parallel(0, 0, 0, &echo);
  // The echo's outcome is logged and not acted on, so recovery goes ahead either way. The count is
  // read only after success, as a failed call may not have filled it.
  log_info(LOG_GEN, "Boot recovery: %d node(s) marked unavailable; echo %s, %u answering", unavailable,
           core_result_name(rc), rc == RESULT_SUCCESS ? echo.reachable : 0u);
}

}  // namespace

void* desktop_api_boot_recovery_worker(void* argument) {
  DesktopApiContext* context = static_cast<DesktopApiContext*>(argument);
  BootRecoveryScan scan;
  // Only the counts are wanted here, so no array for task ids is passed; the reconciliation made
  // its own scan for those.
  coin_boot_recovery_scan(&scan, nullptr);
  log_info(LOG_GEN, "Boot recovery scan: suspect_tasks=%d legacy_coins=%d convert_journals=%d import_coins=%d",
           scan.suspect_tasks, scan.legacy_files, scan.convert_journals, scan.import_files);
  const bool found = scan.suspect_tasks + scan.legacy_files + scan.convert_journals + scan.import_files > 0;
  const TransportOps* transport = core_transport();
  if (!transport) {
    // Leftovers that need the network are reported as deferred. Either way the worker ends here,
    // before the locker notes and the attempt to start receiving.
    if (found) {
      log_warn(LOG_CMD, "Boot recovery: transport not available; leftovers stay for the next start");
      set_recovery(context, DESKTOP_BOOT_RECOVERY_DEFERRED, kRecoveryNoNetwork);
    } else {
      set_recovery(context, DESKTOP_BOOT_RECOVERY_NOTHING, "");
    }
    return nullptr;
  }
  if (found) {
    // Shown before the echo round, so the status already speaks of recovery while the nodes are
    // being asked.
    set_recovery(context, DESKTOP_BOOT_RECOVERY_RUNNING, kRecoveryDeposit);
  }
  refresh_node_availability(transport);
  std::vector<std::string> kept;
  {
    // Copied so that the mutex is free during the long run. `keep` points into the copy, which
    // must stay unchanged until that run returns.
    MutexLock lock(g_protected_mutex);
    kept = g_protected;
  }
  std::vector<const char*> keep;
  for (const std::string& id : kept) keep.push_back(id.c_str());
  BootRecoveryOptions options;
  memset(&options, 0, sizeof options);
  // The run happens even when the scan found nothing, since it also sweeps tasks; without the
  // callback it then shows no recovery texts.
  options.progress = found ? recovery_progress : nullptr;
  options.user = context;
  options.keep_ids = keep.data();
  options.keep_count = (int)keep.size();
  // Without the mail database nothing said which running tasks its owners
  // resume: none is swept.
  options.keep_all_tasks = context->mail_db_open ? 0 : 1;
  BootRecoveryReport report;
  boot_pass_begin();
  const CoreResult rc = coin_boot_recovery_run(transport, &options, &report);
  boot_pass_end();
  if (found) {
    // A recovery that could not decide (too few node answers) keeps its
    // journal and reports no error: what it left is still unfinished.
    const bool finished = rc == RESULT_SUCCESS && report.errors == 0 && wallet_recovery_pending_count() == 0;
    // Shutdown is tested first, so a run cut short is called interrupted even if its report holds
    // no errors.
    const char* text = desktop_api_is_shutting_down(context) ? kRecoveryInterrupted
                       : finished                             ? kRecoveryFinished
                                                              : kRecoveryIncomplete;
    // Comparing pointers is enough, because `text` was set from these same constants. Interrupted
    // and incomplete both become deferred.
    set_recovery(context, text == kRecoveryFinished ? DESKTOP_BOOT_RECOVERY_FINISHED : DESKTOP_BOOT_RECOVERY_DEFERRED,
                 text);
    log_info(LOG_GEN, "Boot recovery: %s", text);
  } else {
    set_recovery(context, DESKTOP_BOOT_RECOVERY_NOTHING, "");
  }
  // Comes after the final recovery state, which would otherwise overwrite the headline that this
  // call puts in its place.
  if (!desktop_api_is_shutting_down(context)) desktop_api_note_locker_uploads(context);
  // New coins may have brought the identity coin.
  if (!desktop_api_is_shutting_down(context) && !context_flag_load(context->receiving)) {
    desktop_api_lock();
    // The first test of `receiving` saves taking the lock for nothing; it is repeated here because
    // another thread may have started receiving in between.
    if (!desktop_api_is_shutting_down(context) && !context_flag_load(context->receiving) &&
        !context_flag_load(context->locked) && !context->offline_unconfirmed)
      desktop_api_beacon_start(context, nullptr);
    desktop_api_unlock();
  }
  return nullptr;
}

void desktop_api_note_locker_uploads(DesktopApiContext* context) {
  if (context == nullptr) return;
  char note[DESKTOP_LOCKER_NOTE_SIZE] = "";
  char headline[DESKTOP_BOOT_TEXT_SIZE] = "";
  // Settled into local buffers before the mutex is taken, so status readers do not wait for the
  // journals.
  locker_upload_settle_journals(note, sizeof note, headline, sizeof headline);
  // An empty note means nothing to tell, and an earlier note, text and state all stay as they are.
  if (note[0] == '\0') return;
  MutexLock lock(g_boot_status_mutex);
  // Note, headline and state change under one hold of the mutex, so a reader sees all three or
  // none.
  str_copy_trunc(context->boot_locker_note, note, sizeof context->boot_locker_note);
  set_text(context->boot_recovery_text, headline);
  context->boot_recovery_state = DESKTOP_BOOT_RECOVERY_FINISHED;
}

void desktop_api_forget_locker_note(DesktopApiContext* context, const char* code) {
  if (context == nullptr || code == nullptr || code[0] == '\0') return;
  const auto upper = [](std::string text) {
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
  };
  // The closing period keeps a short code from matching a longer one: "ab1" gives "THE CODE AB1."
  // and leaves a line with "the code AB12." alone.
  const std::string needle = upper(std::string("the code ") + code + ".");
  MutexLock lock(g_boot_status_mutex);
  std::string kept;
  const std::string note = context->boot_locker_note;
  // Walks the note line by line. For "a\nb", of size 3, it takes 0 to 1, then 2 to 3, and stops at
  // 4. An empty note gives one empty line, which is dropped.
  for (size_t at = 0; at <= note.size();) {
    const size_t end = std::min(note.find('\n', at), note.size());
    const std::string line = note.substr(at, end - at);
    // Kept lines retain their own case, as only the comparison is in capitals. Blank lines go, and
    // newlines stand between lines but not at the end.
    if (!line.empty() && upper(line).find(needle) == std::string::npos) kept += (kept.empty() ? "" : "\n") + line;
    at = end + 1;
  }
  // What is kept is no longer than the old note, so it fits the field uncut. The recovery text and
  // state are left alone.
  str_copy_trunc(context->boot_locker_note, kept.c_str(), sizeof context->boot_locker_note);
}

void desktop_api_boot_status(DesktopApiContext* context, DesktopBootStatus* out) {
  if (!context || !out) return;
  // One hold of the mutex for all fields makes the copy a single moment's view. With a null
  // context `out` is left as it was.
  MutexLock lock(g_boot_status_mutex);
  out->pown_state = context->boot_pown_state;
  set_text(out->pown_text, context->boot_pown_text);
  out->recovery_state = context->boot_recovery_state;
  set_text(out->recovery_text, context->boot_recovery_text);
  str_copy_trunc(out->locker_note, context->boot_locker_note, sizeof out->locker_note);
}

void desktop_api_boot_recovery_join(DesktopApiContext* context) {
  // Blocks until the recovery worker returns. The caller must not hold the desktop_api_lock lock,
  // which the worker may take near its end.
  if (context) join_thread(&context->boot_recovery_thread);
}

// ---------------------------------------------------------------------------
// Boot health

namespace {

int64_t health_last_run(DesktopApiContext* context) {
  char path[PATHS_MAX + 1];
  if (!client_data_file(context, DESKTOP_HEALTH_LAST_RUN_FILE, path, sizeof path)) return 0;
  FILE* f = os_fopen(path, "r");
  if (!f) return 0;
  long long value = 0;
  // A file without a readable number gives 0, the same as no file; the worker takes that as no
  // earlier pass, so a damaged file brings a check rather than preventing one.
  if (fscanf(f, "%lld", &value) != 1) value = 0;
  fclose(f);
  return value;
}

void health_store_completion(DesktopApiContext* context) {
  char path[PATHS_MAX + 1];
  // The longest path of PATHS_MAX characters plus ".tmp" and the terminator needs PATHS_MAX + 5
  // bytes, so the name is not cut.
  char tmp[PATHS_MAX + 8];
  if (!client_data_file(context, DESKTOP_HEALTH_LAST_RUN_FILE, path, sizeof path)) return;
  // Written beside the real file and renamed over it, so a kill halfway through leaves the old
  // time readable.
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE* f = os_fopen(tmp, "w");
  if (!f) return;
  bool ok = fprintf(f, "%lld\n", (long long)time(nullptr)) > 0;
  // The call stands before `ok` so that it is made even after an earlier failure; in the next line
  // this order is what gets the file closed in every case.
  ok = fflush(f) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  // On failure the old time stays in force, so the next start may find the pass still due.
  if (!ok || rename(tmp, path) != 0) {
    remove(tmp);
    log_warn(LOG_GEN, "Boot health: could not persist completion time");
  }
}

// True when every registered wallet was checked to the end.
bool health_pass(DesktopApiContext* context) {
  const int count = wallet_registry_count();
  // Having nothing to check counts as complete, so the completion time is stored and the next pass
  // waits a full period.
  if (count == 0) {
    log_info(LOG_GEN, "Boot health: no wallets registered, skipping");
    return true;
  }
  const TransportOps* transport = core_transport();
  bool complete = true;
  for (int i = 0; i < count; ++i) {
    // Shutdown is tested between wallets, so a check already under way is finished first.
    if (desktop_api_is_shutting_down(context)) {
      log_info(LOG_GEN, "Boot health: shutdown requested, stopping early");
      return false;
    }
    char wallet[WALLET_REGISTRY_PATH_SIZE];
    if (!wallet_registry_path_at(i, wallet, sizeof wallet)) {
      // One wallet that cannot be checked does not hold up the others, but the pass then counts as
      // incomplete.
      complete = false;
      continue;
    }
    log_info(LOG_CMD, "Boot health: checking wallet %d/%d %s", i + 1, count, wallet);
    if (!transport) {
      log_warn(LOG_GEN, "Boot health: no transport, skipping wallet %s", wallet);
      complete = false;
      continue;
    }
    HealthCheckResult check;
    memset(&check, 0, sizeof check);
    // The gate is entered for each wallet and left again after it, so operations waiting for it
    // get a turn between wallets. If entry fails the check is skipped, and there is nothing to
    // leave.
    CoreResult rc = wallet_gate_enter_shared(nullptr);
    if (rc == RESULT_SUCCESS) {
      rc = health_check_wallet_locked(wallet, transport, false, &check);
      wallet_gate_leave();
    }
    // Both are needed: the call may succeed while the wallet's own result is not ok.
    if (rc != RESULT_SUCCESS || !check.ok) complete = false;
  }
  return complete;
}

}  // namespace

void* desktop_api_boot_health_worker(void* argument) {
  DesktopApiContext* context = static_cast<DesktopApiContext*>(argument);
  const int64_t last = health_last_run(context);
  const int64_t now = (int64_t)time(nullptr);
  // Skips the pass only when the stored time is real and recent: 10 s after a pass the next is due
  // in the period less 10 s. A stored time ahead of the clock, as after the clock was set back,
  // counts as due.
  if (last >= 1 && last <= now && now - last < (int64_t)DESKTOP_HEALTH_PERIOD_S) {
    log_info(LOG_GEN, "Boot health: last pass %lld s ago; next due in %lld s", (long long)(now - last),
             (long long)(DESKTOP_HEALTH_PERIOD_S - (now - last)));
    return nullptr;
  }
  uint32_t random = 0;
  platform_random_bytes(&random, sizeof random);
  // The added one makes the maximum itself a possible delay, so the result lies between 0 and
  // DESKTOP_HEALTH_MAX_DELAY_S.
  const uint32_t delay = random % (DESKTOP_HEALTH_MAX_DELAY_S + 1);
  log_info(LOG_GEN, "Boot health: health pass in %u s", (unsigned)delay);
#ifdef OMBRIX_FAILPOINTS
  desktop_worker_test_report_wait("boot-health", delay);
#endif
  // Shutdown during the delay ends the worker before the pass begins, with the stored time
  // unchanged.
  if (!desktop_worker_wait(delay, shutting_down_fn, context)) return nullptr;
  boot_pass_begin();
  const bool complete = health_pass(context);
  boot_pass_end();
  // A shutdown that arrives during the last wallet also withholds the completion time, even if
  // every wallet was checked.
  if (!complete || desktop_api_is_shutting_down(context)) {
    log_info(LOG_GEN, "Boot health check incomplete; completion time unchanged");
    return nullptr;
  }
  health_store_completion(context);
  log_info(LOG_CMD, "Boot health check complete");
  return nullptr;
}

void desktop_api_boot_health_join(DesktopApiContext* context) {
  // Shutdown must have been signalled for this to return soon: it cuts the delay short, though a
  // wallet being checked is still waited for.
  if (context) join_thread(&context->boot_health_thread);
}

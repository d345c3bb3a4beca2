/*
 * Takes each finished job off the in-flight count and either applies its result to AppState or
 * frees what the job held busy. job_done_route is the way in: it picks the kind from the result,
 * or from the event when there is no result, and settles the count before any branch returns. A
 * result that may be used goes through apply_by_kind and then refresh_result_apply, except a
 * withdrawal debt, which has its own applier. A missing result, or one dropped while the coin
 * files are locked, goes to job_requester_release instead, so that no busy flag stays set for a
 * job that has ended. Everything here changes AppState without locks and so belongs on the GUI
 * thread.
 */
#include "gui/job_routing.h"

#include <cstdio>
#include <cstring>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/bulk_actions.h"
#include "gui/compose.h"
#include "gui/contacts_pane.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/message_actions.h"
#include "gui/profile_pane.h"
#include "gui/refresh_apply.h"
#include "gui/search_notices.h"
#include "gui/security_lists.h"
#include "gui/send_tracking.h"
#include "gui/setup_wizard.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"
#include "gui/updates_help.h"
#include "gui/wallet_pane.h"
#include "gui/withdrawal_debt.h"
#include "render/gui_thread.h"

namespace {

constexpr int32_t kDownloadRunning = 1;
constexpr int32_t kDownloadFailed = 3;

// Gives the banner subject for a job that ended without a result. Kinds with no word of their own
// share "load", so a lost wallet list and a lost contact list read the same.
const char* banner_word(int32_t kind) {
  if (kind == JOB_KIND_FETCH) return "message";
  if (kind == JOB_KIND_MESSAGE_ACTION) return "mail";
  return "load";
}

void release_downloads(AppState* state, int64_t sequence) {
  for (DownloadSlot& slot : state->downloads) {
    // Both tests are needed: the sequence finds the slot this job was filling, and the state keeps
    // a slot that is no longer running from being turned into a failure.
    if (slot.job != sequence || slot.state != kDownloadRunning) continue;
    slot.state = kDownloadFailed;
    str_copy_bounded(slot.status_text, sizeof slot.status_text, JOB_TEXT_DOWNLOAD_FAILED);
    download_label_update(&slot);
  }
}

void release_tracker(AppState* state, int64_t sequence) {
  for (int32_t i = 0; i < state->tracker_count && state->trackers; i++) {
    SendTracker& tracker = state->trackers[i];
    if (!tracker.poll_in_flight || tracker.poll_job != sequence) continue;
    tracker.poll_in_flight = 0;
    tracker.poll_job = 0;
    // The countdown starts afresh, so the lost poll is followed by another after the usual wait,
    // long for a slow tracker and short otherwise, instead of at once.
    tracker.countdown_ms = tracker.slow ? SEND_POLL_SLOW_MS : SEND_POLL_FAST_MS;
  }
}

// Turns the answer of a transfer check into one of three outcomes: a failed check leaves the
// choice to the user, a clear one ends the program so that the update installs, and anything else
// reports how many transfers are waited for.
void transfer_check_apply(AppState* state, const JobResult* result) {
  const char* text = result->update.text[0] ? result->update.text : result->message;
  if (result->update.transfer_answer < 0) {
    state->transfer_check_failed = 1;
    std::snprintf(state->update_status, sizeof state->update_status,
                  "Could not check transfers: %.160s. Retry Update now, install anyway, or keep current Ombrix.", text);
    return;
  }
  // The job's answer alone is not enough: a send that AppState still counts as in progress holds
  // the install back even when the job found no open transfer.
  if (result->update.transfer_answer > 0 && !sends_in_progress(state)) {
    state->install_now = 1;
    state->running = 0;  // the update installs at exit
    return;
  }
  int32_t waiting = result->update.transfers_open;
  // With no count from the job, the running download slots are counted instead: two running give
  // "2 transfers". If none runs either, as when only a send holds the install back, the text says
  // 1, never 0.
  if (waiting <= 0) {
    waiting = 0;
    for (const DownloadSlot& slot : state->downloads)
      if (slot.state == kDownloadRunning) waiting++;
    if (waiting < 1) waiting = 1;
  }
  std::snprintf(state->update_status, sizeof state->update_status,
                "Waiting for %d transfers. Choose Update now to retry, or keep current Ombrix.", waiting);
}

void wallet_kinds_apply(AppState* state, const JobResult* result) {
  // Read before any applier runs, because release_wallet_action clears setup_import_running and
  // the choices below must still know whose import this was.
  const bool wizard_import = result->kind == JOB_KIND_WALLET_ACTION && state->setup_import_running;
  // An action taken on a legacy wallet row drops that row's index and asks for a new scan whatever
  // the action's status. A wizard import is left out and goes to setup_import_result_apply below.
  if (result->kind == JOB_KIND_WALLET_ACTION && state->legacy_index >= 0 && !wizard_import) {
    state->legacy_index = -1;
    state->legacy_scan_request = 1;
  }
  wallet_result_apply(state, result);
  if (result->kind == JOB_KIND_WALLET_ACTION && result->status == CORE_CODE_DONE) state->transactions_loaded = 0;
  if (wizard_import) setup_import_result_apply(state, result);
  if (result->kind == JOB_KIND_LEGACY_SCAN) setup_legacy_scan_apply(state, result);
}

// True when the wallets may hold other coins after this result than the
// balances held show. A wallet action reads the balances itself once done.
bool result_moved_coins(const JobResult* result) {
  switch (result->kind) {
    case JOB_KIND_SETUP_ACTION: {
      // Adopting or healing the identity moves a coin to the Mail wallet; a
      // locker download adds coins.
      const int32_t action = result->setup_action.action;
      return result->status == CORE_CODE_DONE &&
             (action == SETUP_ACTION_PROVISION_IDENTITY || action == SETUP_ACTION_HEAL_IDENTITY ||
              action == SETUP_ACTION_LOCKER_DOWNLOAD);
    }
    case JOB_KIND_WALLET_ACTION:
      // The status is not looked at: a failed action that brought no balances also counts as
      // having moved coins, which costs one reload at most.
      return !result->balances.valid;
    case JOB_KIND_SEND:
    case JOB_KIND_SEND_STEP:
    case JOB_KIND_SUPPORT_MESSAGE:
      // A send that ended, sent or not, may have paid its fees.
      return result->status != CORE_CODE_BUSY;
    default:
      return false;
  }
}

// The applier of the result's kind and what its kind adds.
void apply_by_kind(AppState* state, const JobResult* result) {
  // job_done_route does not call job_requester_release after this, so the busy flags of a
  // delivered result have to be cleared on this path, as the inbox sync and transfer check cases
  // do themselves. Kinds not listed fall to the default and are left to refresh_result_apply.
  switch (result->kind) {
    case JOB_KIND_SEND:
    case JOB_KIND_DRAFT_SAVE:
    case JOB_KIND_SEND_STEP:
      send_result_apply(state, result);
      compose_refused_apply(state, result);
      return;
    case JOB_KIND_SUPPORT_MESSAGE:
      support_message_result_apply(state, result);
      return;
    case JOB_KIND_CONTACT_LIST:
    case JOB_KIND_CONTACT_SAVE:
    case JOB_KIND_CONTACT_DELETE:
    case JOB_KIND_CONTACT_FAVOURITE:
    case JOB_KIND_NEVER_ASK:
      contacts_result_apply(state, result);
      return;
    case JOB_KIND_WALLETS:
    case JOB_KIND_RECEIPT:
      wallet_lists_result_apply(state, result);
      return;
    case JOB_KIND_DIRECTORY_LOOKUP:
    case JOB_KIND_DIRECTORY_POST:
      profile_result_apply(state, result);
      return;
    case JOB_KIND_SETUP_ACTION:
      // The security operation ends with its result; a step the wizard
      // chains on marks it running again.
      state->security_op_running = 0;
      setup_result_apply(state, result);
      return;
    case JOB_KIND_SETUP_STATUS:
      setup_result_apply(state, result);
      return;
    case JOB_KIND_DIRECTORY_SEARCH:
      directory_search_result_apply(state, result);
      return;
    case JOB_KIND_BALANCE:
    case JOB_KIND_WALLET_ACTION:
    case JOB_KIND_LEGACY_SCAN:
      wallet_kinds_apply(state, result);
      return;
    case JOB_KIND_DOWNLOAD:
      download_result_apply(state, result);
      return;
    case JOB_KIND_MESSAGE_ACTION:
      message_action_result_apply(state, result);
      return;
    case JOB_KIND_SEARCH:
      search_result_apply(state, result);
      return;
    case JOB_KIND_PENDING_NOTICES:
      pending_list_result_apply(state, result);
      return;
    case JOB_KIND_INBOX_SYNC:
      state->inbox_sync_queued = 0;
      state->notices_poll_ms = 0;  // a notice poll follows at the next tick
      if (result->inbox_new_messages >= 1) new_mail_notify(state, nullptr);
      return;
    case JOB_KIND_TRANSFER_CHECK:
      state->transfer_check_busy = 0;
      // The busy flag goes in any case, but the answer counts only while an install is still
      // pending. A late answer therefore cannot close the program after the install was given up.
      if (state->install_pending) transfer_check_apply(state, result);
      return;
    case JOB_KIND_UPDATE_CHECK:
    case JOB_KIND_UPDATE_DOWNLOAD:
      update_result_apply(state, result, result->kind);
      return;
    case JOB_KIND_BULK:
      bulk_result_apply(state, result);
      return;
    case JOB_KIND_LISTS:
    case JOB_KIND_LIST_CHANGE:
      lists_result_apply(state, result);
      return;
    case JOB_KIND_SUPPORT_PACKAGE:
      support_result_apply(state, result);
      return;
    case JOB_KIND_FETCH:
      // The index is checked before it is used on search_hits, and the ids must match, so a
      // message fetched for an earlier selection is not shown under the hit selected now. The
      // message is copied because the result is freed after delivery.
      if (state->search_mode && state->search_hit_selected >= 0 && state->search_hit_selected < APP_PAGE_ROWS &&
          result->fetched.valid && result->fetched.message.id == state->search_hits[state->search_hit_selected].id)
        state->search_hit_detail = result->fetched.message;
      return;
    default:
      return;
  }
}

}  // namespace

void release_wallet_action(AppState* state) {
  state->wallet_busy = 0;
  state->wallet_job = 0;
  state->wallet_import_running = 0;
  // security_op_running is shared with the setup actions, so it is cleared only when
  // wallet_security_op says that the wallet action is the one holding it.
  if (state->wallet_security_op) {
    state->wallet_security_op = 0;
    state->security_op_running = 0;
  }
  if (state->setup_import_running) {
    // A wizard import that never reported ends as a failed one, and the
    // wizard takes clicks again.
    state->setup_import_running = 0;
    state->setup_failed = 1;
    state->setup_action_busy = 0;
  }
}

int32_t job_kind_counted(int32_t kind) {
  // Unknown kinds count as 0. The upper bound is the last kind accepted, so a kind numbered above
  // it stays uncounted until the bound is moved. The answer must agree with what was added when
  // the job was queued, or jobs_in_flight drifts.
  if (kind <= JOB_KIND_NONE || kind > JOB_KIND_WITHDRAWAL_DEBT) return 0;
  return kind == JOB_KIND_PENDING_NOTICES || kind == JOB_KIND_INBOX_SYNC || kind == JOB_KIND_SEND_STEP ? 0 : 1;
}

// The sequence matters only for downloads, send steps and withdrawal debts, where the job has to
// be matched to its holder; the other kinds clear flags by kind alone.
void job_requester_release(AppState* state, int32_t kind, int64_t sequence, int32_t missing) {
  if (!state) return;
  switch (kind) {
    case JOB_KIND_SEND:
    case JOB_KIND_DRAFT_SAVE:
      state->compose_busy = 0;
      state->compose_draft_saving = 0;
      break;
    case JOB_KIND_DOWNLOAD:
      release_downloads(state, sequence);
      break;
    case JOB_KIND_CONTACT_LIST:
    case JOB_KIND_CONTACT_SAVE:
    case JOB_KIND_CONTACT_DELETE:
    case JOB_KIND_CONTACT_FAVOURITE:
    case JOB_KIND_NEVER_ASK:
      state->contact_busy = 0;
      break;
    case JOB_KIND_WALLETS:
      state->transactions_request = 0;
      break;
    case JOB_KIND_RECEIPT:
      state->receipt_busy = 0;
      break;
    case JOB_KIND_BALANCE:
      state->balance_request = 0;
      break;
    case JOB_KIND_WALLET_ACTION:
      release_wallet_action(state);
      break;
    case JOB_KIND_DIRECTORY_LOOKUP:
      state->profile_lookup_busy = 0;
      break;
    case JOB_KIND_DIRECTORY_POST:
      state->dir_post_busy = 0;
      break;
    case JOB_KIND_DIRECTORY_SEARCH:
      state->dir_search_busy = 0;
      break;
    case JOB_KIND_SETUP_STATUS:
      // As a failed status read: the wizard stops waiting for it.
      if (missing) state->setup_status_received = 1;
      break;
    case JOB_KIND_SETUP_ACTION:
      // Dropped without being missing, a setup action keeps both flags. job_done_route never drops
      // this kind for locked coin files, so from there it arrives only as missing.
      if (missing) {
        state->setup_action_busy = 0;
        state->security_op_running = 0;
      }
      break;
    case JOB_KIND_MESSAGE_ACTION:
      state->message_action_busy = 0;
      break;
    case JOB_KIND_SEARCH:
      state->search_busy = 0;
      break;
    case JOB_KIND_UPDATE_CHECK:
    case JOB_KIND_UPDATE_DOWNLOAD:
      state->update_busy = 0;
      break;
    case JOB_KIND_BULK:
      state->bulk_busy = 0;
      break;
    case JOB_KIND_LISTS:
      state->lists_loading = 0;
      break;
    case JOB_KIND_LIST_CHANGE:
      state->lists_change_busy = 0;
      break;
    case JOB_KIND_SUPPORT_PACKAGE:
      state->support_busy = 0;
      break;
    case JOB_KIND_LEGACY_SCAN:
      // At stage 5 a lost scan counts as finished, so the wizard does not wait for it; at other
      // stages only the busy flag is cleared.
      if (state->setup_stage == 5) state->setup_legacy_done = 1;
      state->setup_action_busy = 0;
      break;
    case JOB_KIND_INBOX_SYNC:
      state->inbox_sync_queued = 0;
      break;
    case JOB_KIND_SERVER_OP:
      state->server_panel.request_busy = 0;
      break;
    case JOB_KIND_TRANSFER_CHECK:
      state->transfer_check_busy = 0;
      break;
    case JOB_KIND_SEND_STEP:
      release_tracker(state, sequence);
      break;
    case JOB_KIND_SUPPORT_MESSAGE:
      state->support_message_pending = 0;
      break;
    case JOB_KIND_WITHDRAWAL_DEBT:
      // Missing or dropped while the coin files are locked: never applied.
      abandon_withdrawal_job_lost(&state->server_panel, sequence);
      break;
    default:  // refresh, page, fetch, pending notices and health hold nothing
      break;
  }
}

void job_done_route(AppState* state, const UiEvent* event) {
  gui_thread_check();
  if (!state || !event) return;
  const UiEventJobDone& done = event->args.job_done;
  const JobResult* result = done.result;
  const int32_t kind = result ? result->kind : done.kind;
  // Done before the early returns so that lost and dropped jobs are counted off too. The test for
  // at least 1 keeps the count from going below zero.
  if (job_kind_counted(kind) && state->jobs_in_flight >= 1) state->jobs_in_flight--;
  if (!result) {
    job_requester_release(state, kind, done.sequence, 1);
    str_copy_bounded(state->banner_subject, sizeof state->banner_subject, banner_word(kind));
    // A job that reports success but brings no result is still shown as failed.
    state->banner_code = done.status != CORE_CODE_DONE ? done.status : CORE_CODE_FAILED;
    str_copy_bounded(state->banner_text, sizeof state->banner_text, REFRESH_TEXT_NO_ANSWER);
    return;
  }
  // While the coin files are locked, results are discarded and only their requesters freed. The
  // two setup kinds pass, so the setup wizard still gets its answers.
  if (coin_files_locked(state) && kind != JOB_KIND_SETUP_STATUS && kind != JOB_KIND_SETUP_ACTION) {
    job_requester_release(state, kind, done.sequence, 0);
    return;
  }
  if (kind == JOB_KIND_WITHDRAWAL_DEBT) {
    // The dialog shows its own outcome: no banner.
    abandon_withdrawal_result_apply(&state->server_panel, done.sequence, result);
  } else {
    apply_by_kind(state, result);
    // Comes after the kind's own applier and marks the wallet lists as unloaded, since the
    // balances held may be out of date.
    if (result_moved_coins(result)) wallet_lists_mark_unloaded(state);
    refresh_result_apply(state, result);
  }
  // The folder is checked because it indexes folder_pages, and a page below 1 is stored as 1, so a
  // result with page 0 leaves the folder on page 1.
  if (result->page.valid && result->page.folder >= 0 && result->page.folder < APP_FOLDERS)
    state->folder_pages[result->page.folder] = result->page.page < 1 ? 1 : result->page.page;
  // Skipped in search mode, where the selection is a search hit and its detail is filled by the
  // fetch case of apply_by_kind.
  if (!state->search_mode) selection_fetch_request(state);
}

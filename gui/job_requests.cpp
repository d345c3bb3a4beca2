#include "gui/job_requests.h"

#include <cstring>
#include <memory>
#include <new>

#include "core/crypto.h"
#include "gui/app_state.h"
#include "gui/contacts_pane.h"
#include "gui/job_result.h"
#include "gui/job_routing.h"
#include "gui/job_runners.h"
#include "gui/job_system.h"
#include "gui/send_tracking.h"
#include "gui/ui_dispatch.h"
#include "gui/withdrawal_debt.h"
#include "render/gui_thread.h"

namespace {

#ifdef OMBRIX_FAILPOINTS
JobRequestsDispatch g_dispatch = nullptr;
#endif

void dispatch(AppState* state, const UiEvent* event) {
#ifdef OMBRIX_FAILPOINTS
  if (g_dispatch != nullptr) {
    g_dispatch(state, event);
    return;
  }
#endif
  ui_event_dispatch(state, event);
}

// The frame loop passes these to the compose form's submissions.
constexpr int32_t kComposeFirst = 2;
constexpr int32_t kComposeSecond = 1;
constexpr int32_t kDownloadWaiting = 1;
constexpr int32_t kDownloadFailed = 3;

template <typename Record>
int64_t submit_record(JobSystem* system, int32_t kind, const Record& record) {
  return job_submit_buffer(system, kind, &record, sizeof record);
}

int64_t submit_plain(JobSystem* system, int32_t kind) { return job_submit_buffer(system, kind, nullptr, 0); }

int64_t submit_text(JobSystem* system, int32_t kind, const char* text, size_t room) {
  size_t length = strnlen(text, room - 1);
  char copy[256] = "";
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return job_submit_buffer(system, kind, copy, length + 1);
}

// A counted submission: jobs_in_flight goes up when it was queued.
bool counted(AppState* state, int64_t sequence) {
  if (sequence == 0) return false;
  state->jobs_in_flight++;
  return true;
}

// A raised request once submitted: counted when queued, its busy mark (if it
// has one) dropped when the queue refused it, and lowered either way.
void lower_request(AppState* state, int32_t* request, int64_t sequence, int32_t* busy = nullptr) {
  if (!counted(state, sequence) && busy != nullptr) *busy = 0;
  *request = 0;
}

// A raised request for a job that carries nothing.
void plain_request(AppState* state, JobSystem* system, int32_t* request, int32_t kind, int32_t* busy = nullptr) {
  if (*request) lower_request(state, request, submit_plain(system, kind), busy);
}

// The send or draft of the compose form. Never dropped: from its first attempt
// it holds a private copy, retried every frame until a slot frees, also after
// Compose closed or was wiped. A Cancel that lowers the form's flags before
// the job is queued withdraws it.
void submit_send(AppState* state, JobSystem* system) {
  if (!state->send_request && !state->draft_request) {
    if (state->send_retry_held) {
      state->send_retry_held = 0;
      std::memset(&state->send_retry_copy, 0, sizeof state->send_retry_copy);
    }
    return;
  }
  if (!state->send_retry_held) {
    state->send_retry_copy = state->compose;
    state->send_retry_held = 1;
  }
  int32_t kind = state->send_request ? JOB_KIND_SEND : JOB_KIND_DRAFT_SAVE;
  int64_t sequence =
      job_submit_compose(system, kind, kComposeFirst, kComposeSecond, 0, &state->send_retry_copy);
  if (!counted(state, sequence)) return;
  // A send queued after its form stopped being live (a lock wiped the record's
  // styles): a tracker follows it, so its outcome never lands in a new message.
  // A pending quit waits for the form's own result instead.
  if (kind == JOB_KIND_SEND && state->compose.styles.style_count == 0 && !state->quit_pending &&
      send_tracker_adopt(state, &state->send_retry_copy, sequence)) {
    state->send_request = 0;
    state->send_retry_held = 0;
    std::memset(&state->send_retry_copy, 0, sizeof state->send_retry_copy);
    return;
  }
  state->send_job = sequence;
  state->send_request = 0;
  state->draft_request = 0;
  state->send_retry_held = 0;
  std::memset(&state->send_retry_copy, 0, sizeof state->send_retry_copy);
}

void submit_tracker_steps(AppState* state, JobSystem* system) {
  std::unique_ptr<ComposeRecord> record(new (std::nothrow) ComposeRecord());
  if (!record) return;
  for (int32_t i = 0; i < state->tracker_count && state->trackers != nullptr; i++) {
    SendTracker* tracker = &state->trackers[i];
    if (!tracker->poll_now || tracker->poll_in_flight) continue;
    *record = tracker->message;
    str_copy_bounded(record->gui_tag, sizeof record->gui_tag, tracker->task_id);
    record->gui_words[SEND_WORD_CONTROL] &= ~SEND_CONTROL_CANCEL;
    record->gui_words[SEND_WORD_POLLS] = tracker->lost_polls;
    int64_t sequence = job_submit_compose(system, JOB_KIND_SEND_STEP, kComposeFirst, kComposeSecond, 0, record.get());
    if (sequence == 0) break;  // the rest wait for the next frame
    tracker->poll_job = sequence;
    tracker->poll_in_flight = 1;
    tracker->poll_now = 0;
  }
}

void submit_download(AppState* state, JobSystem* system) {
  int64_t sequence = job_submit_download(system, &state->download);
  counted(state, sequence);
  for (DownloadSlot& slot : state->downloads) {
    if (slot.state != kDownloadWaiting || slot.message_key != state->download.message_key ||
        slot.attachment_index != state->download.attachment_index)
      continue;
    if (sequence != 0) {
      slot.job = sequence;
    } else {
      slot.state = kDownloadFailed;
      str_copy_bounded(slot.status_text, sizeof slot.status_text, JOB_TEXT_DOWNLOAD_QUEUE_FULL);
      download_label_update(&slot);
    }
  }
}

// The help form as the support package sends it: its text and its files.
void support_form_compose(const AppState* state, ComposeRecord* out) {
  std::memset(out, 0, sizeof *out);
  str_copy_bounded(out->body, sizeof out->body, state->help_text);
  int32_t count = state->help_file_count < 0 ? 0 : state->help_file_count;
  if (count > CORE_MAX_ATTACHMENTS) count = CORE_MAX_ATTACHMENTS;
  for (int32_t i = 0; i < count; i++)
    str_copy_bounded(out->attachment_paths[i], sizeof out->attachment_paths[i], state->help_files[i]);
  out->attachment_count = state->help_file_count;  // more than 3 is the runner's to refuse
  if (out->attachment_count > CORE_MAX_ATTACHMENTS) out->attachment_count = CORE_MAX_ATTACHMENTS;
}

// Whether a job of `kind` is queued, running or not yet reaped.
bool kind_in_flight(JobSystem* system, int32_t kind) {
  for (JobSlot& slot : system->slots)
    if (slot.state.load() != JOB_STATE_FREE && slot.kind == kind) return true;
  return false;
}

// The own directory record: answered first from the local directory, then
// asked of the network. Waits while a lookup is in flight.
void submit_own_lookup(AppState* state, JobSystem* system) {
  if (kind_in_flight(system, JOB_KIND_DIRECTORY_LOOKUP)) return;
  // Waiting for the network answer already while the local one is applied.
  state->profile_lookup_busy = 1;
  std::unique_ptr<JobResult> local(new (std::nothrow) JobResult());
  if (local && directory_lookup_direct(system->ops, state->identity_address, local.get()) == CORE_CODE_DONE) {
    UiEvent event{};
    event.kind = UI_EVENT_JOB_DONE;
    event.args.job_done.status = CORE_CODE_DONE;
    event.args.job_done.result = local.get();
    event.args.job_done.kind = JOB_KIND_DIRECTORY_LOOKUP;
    state->jobs_in_flight++;
    dispatch(state, &event);
  }
  local.reset();
  state->profile_lookup_request = 0;
  if (counted(state, submit_text(system, JOB_KIND_DIRECTORY_LOOKUP, state->identity_address,
                                 sizeof state->identity_address)))
    return;
  state->profile_lookup_busy = 0;
  str_copy_bounded(state->profile_status, sizeof state->profile_status, JOB_TEXT_DIRECTORY_QUEUE_FULL);
}

void group_first(AppState* state, JobSystem* system) {
  if (state->list_refresh_pending) {
    int32_t page = state->current_page < 1 ? 1 : state->current_page;
    counted(state, job_submit_list(system, JOB_KIND_REFRESH, state->current_folder, page, state->list_order_code,
                                   &state->list_options, state->current_search_text));
    state->list_refresh_pending = 0;
  }
  if (state->page_request) {
    counted(state, job_submit_list(system, JOB_KIND_PAGE, state->page_request_folder, state->page_request_page,
                                   state->list_order_code, &state->list_options, state->current_search_text));
    state->page_request = 0;
  }
  if (state->message_load_pending) {
    counted(state, job_submit_ptr(system, JOB_KIND_FETCH, state->current_folder, 0, state->message_load_key));
    state->message_load_pending = 0;
  }
  submit_send(state, system);
  if (state->support_send_request &&
      counted(state, job_submit_compose(system, JOB_KIND_SUPPORT_MESSAGE, kComposeFirst, kComposeSecond, 0,
                                        &state->support_compose)))
    state->support_send_request = 0;  // else it waits for the next frame
  submit_tracker_steps(state, system);
  if (state->download_request) {
    submit_download(state, system);
    state->download_request = 0;
  }
  if (state->contacts_list_request)
    lower_request(state, &state->contacts_list_request,
                  job_submit_contact(system, JOB_KIND_CONTACT_LIST, state->contacts_choice, nullptr));
  if (state->contact_op_request)
    lower_request(state, &state->contact_op_request,
                  job_submit_contact(system, state->contact_op_kind, state->contacts_choice, &state->contact_op),
                  &state->contact_busy);
  plain_request(state, system, &state->wallets_request, JOB_KIND_WALLETS);
  if (state->receipt_request)
    lower_request(state, &state->receipt_request, submit_record(system, JOB_KIND_RECEIPT, state->receipt),
                  &state->receipt_busy);
  plain_request(state, system, &state->legacy_scan_request, JOB_KIND_LEGACY_SCAN);
  plain_request(state, system, &state->balance_request, JOB_KIND_BALANCE);
  if (state->search_request)
    lower_request(state, &state->search_request,
                  submit_text(system, JOB_KIND_SEARCH, state->search_job_text, sizeof state->search_job_text),
                  &state->search_busy);
  if (state->notices_request) {
    submit_plain(system, JOB_KIND_PENDING_NOTICES);  // not counted
    state->notices_request = 0;
  }
  if (state->inbox_sync_request) {
    state->inbox_sync_queued = submit_plain(system, JOB_KIND_INBOX_SYNC) != 0 ? 1 : 0;  // not counted
    state->inbox_sync_request = 0;
  }
  if (state->transfer_check_request && counted(state, submit_plain(system, JOB_KIND_TRANSFER_CHECK))) {
    state->transfer_check_request = 0;  // else it waits for the next frame
    state->transfer_check_busy = 1;
  }
  plain_request(state, system, &state->update_check_request, JOB_KIND_UPDATE_CHECK, &state->update_busy);
  plain_request(state, system, &state->update_download_request, JOB_KIND_UPDATE_DOWNLOAD, &state->update_busy);
  if (state->bulk_request)
    lower_request(state, &state->bulk_request, submit_record(system, JOB_KIND_BULK, state->bulk), &state->bulk_busy);
  plain_request(state, system, &state->health_request, JOB_KIND_HEALTH);
  plain_request(state, system, &state->lists_get_request, JOB_KIND_LISTS);
  if (state->lists_change_request)
    lower_request(state, &state->lists_change_request, submit_record(system, JOB_KIND_LIST_CHANGE, state->list_change),
                  &state->lists_change_busy);
  if (state->support_bundle_request) {
    std::unique_ptr<ComposeRecord> record(new (std::nothrow) ComposeRecord());
    bool queued = false;
    if (record) {
      support_form_compose(state, record.get());
      queued = counted(state, submit_record(system, JOB_KIND_SUPPORT_PACKAGE, *record));
    }
    if (!queued) state->support_busy = 0;
    state->support_bundle_request = 0;
  }
  if (state->message_action_request)
    lower_request(state, &state->message_action_request,
                  submit_record(system, JOB_KIND_MESSAGE_ACTION, state->message_action), &state->message_action_busy);
  if (state->setup_status_request) {
    if (!counted(state, submit_plain(system, JOB_KIND_SETUP_STATUS))) {
      // Counted as received, so the wizard does not wait for an answer that never comes.
      state->setup_status_received = 1;
      state->setup_stage = 0;
    }
    state->setup_status_request = 0;
  }
}

void group_second(AppState* state, JobSystem* system) {
  if (state->setup_action_request) {
    if (!counted(state, submit_record(system, JOB_KIND_SETUP_ACTION, state->setup_action))) {
      state->security_op_running = 0;
      state->setup_action_busy = 0;
    }
    // Queued or not, the password and the locker key leave AppState now.
    crypto_wipe(state->setup_action.first, sizeof state->setup_action.first);
    crypto_wipe(state->setup_action.second, sizeof state->setup_action.second);
    state->setup_action_request = 0;
  }
  if (state->profile_lookup_request) submit_own_lookup(state, system);
  if (state->dir_post_request)
    lower_request(state, &state->dir_post_request, submit_record(system, JOB_KIND_DIRECTORY_POST, state->profile_post),
                  &state->dir_post_busy);
  if (state->dir_search_request)
    lower_request(state, &state->dir_search_request,
                  submit_text(system, JOB_KIND_DIRECTORY_SEARCH, state->dir_query, sizeof state->dir_query),
                  &state->dir_search_busy);
  ServerPanelState* panel = &state->server_panel;
  if (panel->request_wanted) {
    if (!counted(state, submit_record(system, JOB_KIND_SERVER_OP, panel->request))) {
      str_copy_bounded(panel->general_error, sizeof panel->general_error, JOB_TEXT_SERVER_QUEUE_FULL);
      panel->request_busy = 0;
    }
    panel->request_wanted = 0;
  }
  // The abandon-withdrawal dialog: a full queue leaves its request raised.
  counted(state, abandon_withdrawal_submit(panel, system));
  if (state->wallet_action_request) {
    int64_t sequence = submit_record(system, JOB_KIND_WALLET_ACTION, state->wallet_action);
    if (counted(state, sequence)) {
      state->wallet_job = sequence;
    } else {
      release_wallet_action(state);
    }
    state->wallet_action_request = 0;
  }
  if (state->wallet_cancel_request) {
    job_cancel(system, state->wallet_job);
    state->wallet_cancel_request = 0;
  }
  if (state->download_cancel_request) {
    job_cancel(system, state->download_cancel_job);
    state->download_cancel_request = 0;
  }
  if (state->job_cancel_request) {
    job_cancel(system, state->job_cancel_value);
    state->job_cancel_request = 0;
  }
}

}  // namespace

void job_requests_submit(AppState* state, JobSystem* system, int32_t group) {
  gui_thread_check();
  if (state == nullptr) return;
  if (system == nullptr) {
    if (group == JOB_REQUESTS_GROUP_FIRST) {
      state->list_refresh_pending = 0;
      state->page_request = 0;
      state->message_load_pending = 0;
    }
    return;
  }
  if (group == JOB_REQUESTS_GROUP_FIRST) group_first(state, system);
  else if (group == JOB_REQUESTS_GROUP_SECOND) group_second(state, system);
}

#ifdef OMBRIX_FAILPOINTS
void job_requests_set_dispatch(JobRequestsDispatch hook) { g_dispatch = hook; }
#endif

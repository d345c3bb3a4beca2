/*
 * Follows each send from the compose form to its end, using only the GUI state. The form can own
 * one send, and others live in a growing array of trackers keyed by the core's task id. Job
 * results enter through send_result_apply, which offers them to the trackers first and applies the
 * rest to the form, while the tick counts down to each tracker's next poll. User requests do not
 * call the core: they set bits in the record's control word and a flag that asks for a poll, and a
 * later result brings the answer. Ids of finished sends go into a small ring, so that late answers
 * and restores do not bring them back. Appending can move the array and removing shifts it, so
 * tracker pointers and indices must not be used across either.
 */
#include "gui/send_tracking.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/compose.h"
#include "gui/job_result.h"
#include "gui/job_runners.h"
#include "gui/job_system.h"
#include "gui/menu_actions.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"

namespace {

#define TEXT_STOPPED_TO_DRAFTS "Stopped: saved to Drafts. Server cleanup continues in the background."
#define TEXT_TOO_LATE_DEFAULT "Too late to cancel; the send finishes in the background"
#define TEXT_SENT_TOO_LATE "Sent. It was too late to cancel."
#define TEXT_SEND_CANCELLED "Send cancelled. Your message is still here to edit or send again."
#define TEXT_SEND_CANCELLED_KEPT "Send cancelled. Your message is kept in Compose."
#define TEXT_KEPT_IN_COMPOSE "%s; your message is kept in Compose. %s"
#define TEXT_DRAFT_LEFT_OUT "Draft saved without \"%s\": it is not a mailbox address, so the draft does not keep it."
#define TEXT_DRAFT_SAVED_GUARD "Draft saved. This message may already have been sent; check Sent before sending again."
#define TEXT_DISMISS_FAILED "Could not dismiss the failed send. Try again."
#define TEXT_RETRY_REFUSED "The send state changed. Check its status and retry again."
#define TEXT_SENT_SUBJECT "Sent: %s"
#define TEXT_FAILED_SUBJECT "\"%s\": %s"
#define TEXT_FAILED_OPENS_LATER "Send failed: %s. It opens in Compose when the form is free."
#define TEXT_FAILED_KEPT "Send failed; your message is kept in Compose. %s"
#define TEXT_NO_MEMORY "Not enough memory to track another send. Try again after a send finishes."
#define TEXT_RESTORED "Checking the saved send after Ombrix closed."
#define TEXT_STOP_QUESTION                                                                                \
  "Stop sending '%s'? The copies already uploaded will be deleted from the servers and the message goes " \
  "back to Drafts.%s"
#define TEXT_FEES_NOT_REFUNDED " Storage fees already paid are not refunded."
#define TEXT_ALREADY_DELIVERED "Already delivered"
#define TEXT_SUPPORT_SENT "Sent to support"

constexpr int32_t kToastShortMs = 2500;
constexpr int32_t kToastSentMs = 3000;
constexpr int32_t kToastSupportMs = 3500;
constexpr int32_t kToastMediumMs = 5000;
constexpr int32_t kToastLongMs = 8000;

// Busy means the send goes on and is polled again. A status that is neither busy nor done is
// handled as a failure throughout.
bool is_pending(const JobResult* r) { return r->status == CORE_CODE_BUSY; }
bool is_done(const JobResult* r) { return r->status == CORE_CODE_DONE; }


// Returns the notice buffer itself and not a copy, so the status has to be set before a toast is
// built from it.
char* status_text(AppState* state) { return state->pane_notices[NOTICE_COMPOSE]; }
void status_set(AppState* state, const char* text) { compose_status_set(state, text); }

// Stop, retry, cancel and acknowledge are separate bits of one word, so several asks can wait at
// the same time and each is cleared alone when it is answered.
int32_t& control_word(ComposeRecord* record) { return record->gui_words[SEND_WORD_CONTROL]; }
void control_clear(ComposeRecord* record, int32_t bit) { control_word(record) &= ~bit; }
void control_set(ComposeRecord* record, int32_t bit) { control_word(record) |= bit; }
bool control_has(const ComposeRecord* record, int32_t bit) { return (record->gui_words[SEND_WORD_CONTROL] & bit) != 0; }

// The stopped-and-saved-to-Drafts answer rides on the core's stored copy.
bool stopped_to_drafts(const JobResult* r) { return r->send.pending_record_read && r->send.restored.saved_as_draft; }

// Unused slots hold an empty id and are skipped, so an empty task_id is never reported as recent.
bool recent_has(const AppState* state, const char* task_id) {
  for (const auto& id : state->recent_sends)
    if (id[0] != '\0' && std::strcmp(id, task_id) == 0) return true;
  return false;
}

// An empty task_id matches the first tracker that the core has not named yet. Returns -1 when
// there is no match.
int32_t tracker_find(const AppState* state, const char* task_id) {
  for (int32_t i = 0; i < state->tracker_count; i++)
    if (std::strcmp(state->trackers[i].task_id, task_id) == 0) return i;
  return -1;
}

// A new zeroed tracker at the end, or null (with the message) when the array
// cannot grow.
SendTracker* tracker_append(AppState* state) {
  if (state->tracker_count >= state->tracker_capacity) {
    // Starts at the first capacity and then doubles up to the maximum. The sum is done in 64 bits,
    // so doubling cannot overflow before the cap is applied.
    int64_t wanted = state->tracker_capacity < SEND_TRACKER_FIRST_CAPACITY ? int64_t{SEND_TRACKER_FIRST_CAPACITY}
                                                                           : int64_t{state->tracker_capacity} * 2;
    if (wanted > SEND_TRACKER_MAX_CAPACITY) wanted = SEND_TRACKER_MAX_CAPACITY;
    // At the maximum, wanted equals the count, so realloc is not tried and the case ends like a
    // lack of memory.
    void* grown = wanted > state->tracker_count
                      ? std::realloc(state->trackers, static_cast<size_t>(wanted) * sizeof(SendTracker))
                      : nullptr;
    // A failed realloc leaves the old array valid, which is why its pointer is replaced only after
    // this test.
    if (grown == nullptr) {
      toast_show(state, TEXT_NO_MEMORY, kToastLongMs);
      return nullptr;
    }
    state->trackers = static_cast<SendTracker*>(grown);
    state->tracker_capacity = static_cast<int32_t>(wanted);
  }
  SendTracker* tracker = &state->trackers[state->tracker_count++];
  // realloc does not clear the new room, and a removed tracker leaves its old bytes behind, so the
  // slot is zeroed here.
  std::memset(tracker, 0, sizeof *tracker);
  return tracker;
}

bool slow_text(const char* text) {
  return text_contains_nocase(text, "retrying") || std::strstr(text, "Send pending") != nullptr;
}

// A send that starts waiting to retry has just seen the nodes fail: the
// status bar asks for a fresh count rather than keep the last one.
void wait_start_note(AppState* state, const char* before, const char* after) {
  if (!text_contains_nocase(before, SEND_WAITING_TEXT) && text_contains_nocase(after, SEND_WAITING_TEXT))
    state->health_request = 1;
}

// Progress events carry no task progress; the last poll's value stays.
int32_t percent_shown(const SendProgress* p) {
  // Goes through send_progress_step, so the result includes the floor already reached and not just
  // the latest report.
  int32_t percent = 0;
  send_progress_step(p, &percent, nullptr, 0);
  return percent;
}

// A task read that lacks a word (a passing line between its steps, a file's
// upload starting from 0) must not take back what the send has shown: its
// percent only moves forward.
void progress_take(SendProgress* into, const SendProgress* from) {
  // Both values are read before the new report overwrites them. For example, 60 percent of a
  // single file's upload shows 25 + 60 / 4 = 40; if the next report names no step and works out at
  // 0, the floor of 40 keeps 40 on the screen.
  const int32_t task_progress = into->task_progress, shown = percent_shown(into);
  *into = *from;
  if (into->task_progress == 0) into->task_progress = task_progress;
  into->percent_floor = shown;
}

void progress_clear(AppState* state) { std::memset(&state->send_progress, 0, sizeof state->send_progress); }

// The form forgets its send and empties itself (a send that left it).
void form_forget_send(AppState* state) {
  // Clears only what ties the form to a send. The typed fields are emptied by the callers, which
  // need the form's record before this runs.
  state->compose.gui_tag[0] = '\0';
  state->send_stuck = 0;
  state->send_request = 0;
  state->compose_busy = 0;
  control_clear(&state->compose, SEND_CONTROL_STOP);
  state->send_job = 0;
}

// The guard, the kept status and the draft id go together with the text, so that the next message
// does not inherit a warning or a draft from this one.
void form_clear_after_success(AppState* state) {
  state->compose_open = 0;
  status_set(state, "");
  state->compose_status_kept = 0;
  state->double_send_guard = 0;
  state->compose_draft_id = 0;
  compose_form_clear(state);
}

void quit_now(AppState* state) { state->running = 0; }

void drafts_detail_forget(AppState* state, uint64_t key) {
  FolderBlock& block = state->folders[GUI_FOLDER_DRAFTS];
  // Zeroing the id of the fetched copy means it no longer matches its row. A key of 0 stands for
  // no draft and changes nothing.
  for (int32_t i = 0; key != 0 && i < block.row_count && i < APP_PAGE_ROWS; i++)
    if (block.rows[i].id == key) block.fetched[i].id = 0;
}

// A compose poll answered "still pending": the form keeps the task id and
// polls its send again.
void compose_pending_apply(AppState* state, const JobResult* r) {
  const JobResultSend* send = &r->send;
  ComposeRecord* record = &state->compose;
  str_copy_bounded(record->gui_tag, sizeof record->gui_tag, send->task_id);
  // Counts polls in a row that lost track of the send; one good answer sets it back to 0.
  record->gui_words[SEND_WORD_POLLS] = send->lost_track ? record->gui_words[SEND_WORD_POLLS] + 1 : 0;
  if (send->pending_record_read) {
    // The send result carries no phase word (its stored-send read gives a time
    // label); the phase comes with the progress events instead.
    state->send_stuck = send->pending_values[2];
    // The stop bit stays set until the core says it has handled the ask, so a poll that was
    // already under way cannot swallow it.
    if (send->stop_result != SEND_ASK_NOT_ASKED) control_clear(record, SEND_CONTROL_STOP);
    record->send_flag = send->restored.send_flag;
    // While a retry is still unanswered, the bit and the revision it was made on both stay. The
    // newer revision is taken once the core has answered, or when no retry is waiting.
    if (!control_has(record, SEND_CONTROL_RETRY_NOW) || send->retry_result != SEND_ASK_NOT_ASKED) {
      control_clear(record, SEND_CONTROL_RETRY_NOW);
      record->gui_words[SEND_WORD_REVISION] = send->restored.send_revision;
    }
    // The task's own line (staging, uploading) tells the step; the stored
    // send's line stands in for it when there is none, or when it says the
    // send waits to retry.
    wait_start_note(state, state->send_progress.text, send->send_text);
    if (state->send_progress.text[0] == '\0' || text_contains_nocase(send->send_text, SEND_WAITING_TEXT))
      str_copy_bounded(state->send_progress.text, sizeof state->send_progress.text, send->send_text);
    int32_t done = send->pending_values[0], total = send->pending_values[1];
    // The floor is taken before the new counts go in, so the display cannot fall back. With 3 of 8
    // servers done the task progress becomes 37, and a total of 0 gives 0 instead of a division by
    // zero.
    state->send_progress.percent_floor = percent_shown(&state->send_progress);
    state->send_progress.servers_completed = done;
    state->send_progress.server_count = total;
    state->send_progress.task_progress = total > 0 ? done * 100 / total : 0;
  }
  // The answered job is over, so its number is cleared, while busy and request stay set to have
  // the send polled again.
  state->compose_busy = 1;
  state->send_request = 1;
  state->send_job = 0;
  state->send_continues_in_background = send->past_cancelling;
  // A tracker restored from the core's list may follow the same send. It is removed here so that
  // the send has one owner, the form.
  send_tracker_drop_known(state, send->task_id);
}

void compose_send_reset(AppState* state);

void compose_stopped_apply(AppState* state, const char* task_id) {
  // The stopped send is over: a poll answered before the stop must not
  // make the form busy again (a draft row would then open read-only).
  send_recent_remember(state, task_id[0] != '\0' ? task_id : state->compose.gui_tag);
  form_forget_send(state);
  compose_send_reset(state);
  state->compose_open = 0;
  state->sending_pane_shown = 0;
  text_field_clear(&state->compose_to_field);
  text_field_clear(&state->compose_subject_field);
  text_field_clear(&state->compose_body_field);
  state->compose_attachment_count = 0;
  state->compose_draft_id = 0;
  state->folder_pages[GUI_FOLDER_DRAFTS] = 0;
  state->health_request = 1;
  sent_count_pending_drop(state);
  toast_show(state, TEXT_STOPPED_TO_DRAFTS, kToastMediumMs);
}

// Ends the running state of a send or draft save and leaves the typed message alone, since a
// failure still needs it. It also clears the cancel state, so send_result_apply reads that value
// first.
void compose_send_reset(AppState* state) {
  state->compose.gui_tag[0] = '\0';
  state->sending_pane_shown = 0;
  state->compose_draft_saving = 0;
  state->send_cancel_text[0] = '\0';
  control_clear(&state->compose, SEND_CONTROL_CANCEL);
  progress_clear(state);
  state->compose_busy = 0;
  state->send_continues_in_background = 0;
  state->send_job = 0;
  state->send_cancel_state = 0;
}

// toast_given means the caller has already told the user the outcome. Only the note about a
// left-out address is still shown in that case, and that applies to drafts.
void compose_success_apply(AppState* state, const JobResult* r, bool draft, bool toast_given) {
  char left_out[64];
  if (draft && (compose_first_non_address(state->compose.to, left_out, sizeof left_out) ||
                compose_first_non_address(state->compose.cc, left_out, sizeof left_out))) {
    // The draft keeps addresses only: what it left out is said.
    char text[192];
    std::snprintf(text, sizeof text, TEXT_DRAFT_LEFT_OUT, left_out);
    toast_show(state, text, kToastLongMs);
  } else if (!toast_given) {
    toast_show(state, r->send.send_text[0] != '\0' ? r->send.send_text : draft ? "Draft saved" : "Sent", kToastShortMs);
  }
  if (draft) {
    // The draft's copy fetched before the save is old now: the next open
    // reads it again.
    drafts_detail_forget(state, r->send.draft_id);
    drafts_detail_forget(state, state->compose.draft_id);
  }
  // The message may already have gone out, so saving a draft must not close the form and lose that
  // warning. The form stays open, tied to the saved draft.
  if (draft && state->double_send_guard) {
    if (r->send.draft_id != 0) state->compose_draft_id = static_cast<int64_t>(r->send.draft_id);
    state->compose_status_kept = 1;
    state->compose_open = 1;
    status_set(state, TEXT_DRAFT_SAVED_GUARD);
    return;
  }
  // Copied before the form is cleared, because the recipient prompt at the end still needs the
  // addresses.
  char to[256];
  str_copy_bounded(to, sizeof to, state->compose.to);
  form_clear_after_success(state);
  if (draft) {
    state->folder_pages[GUI_FOLDER_DRAFTS] = 0;
    return;
  }
  state->folder_pages[GUI_FOLDER_SENT] = 0;
  if (state->sends_in_progress > 0) state->sends_in_progress--;
  recipient_prompt_start(state, to, r->send.refused_to);
}

// Keeps the message in the form and says why. The text is picked in order: the cancel notice, the
// text given, then a fixed sentence. With the form open the user is taken back to the body, and
// with it closed a toast tells where the message is, since the status line would not be seen.
void compose_failure_apply(AppState* state, const JobResult* r, bool draft, bool cancelled, const char* text) {
  if (cancelled) status_set(state, TEXT_SEND_CANCELLED);
  else if (text != nullptr && text[0] != '\0') status_set(state, text);
  else status_set(state, draft ? "The draft was not saved" : "Send failed");
  // A kept status also makes compose_idle_and_empty false, so a failed tracker cannot load its
  // message over this one.
  state->compose_status_kept = 1;
  char message[512];
  if (!draft) {
    if (r->send.may_already_be_sent) {
      // From here on the form warns against a second copy, and a draft save keeps that warning.
      state->double_send_guard = 1;
      if (state->compose_open) ui_dest_switch(state, FOCUS_COMPOSE_BODY);
      else toast_show(state, status_text(state), kToastLongMs);
    } else if (state->compose_open) {
      ui_dest_switch(state, FOCUS_COMPOSE_BODY);
    } else if (cancelled) {
      toast_show(state, TEXT_SEND_CANCELLED_KEPT, kToastLongMs);
    } else {
      std::snprintf(message, sizeof message, TEXT_KEPT_IN_COMPOSE, "Send failed", status_text(state));
      toast_show(state, message, kToastLongMs);
    }
    // Only a send was counted as pending, so the draft path below leaves the count alone.
    sent_count_pending_drop(state);
    state->health_request = 1;
    return;
  }
  if (state->compose_open) {
    ui_dest_switch(state, FOCUS_COMPOSE_BODY);
  } else {
    std::snprintf(message, sizeof message, TEXT_KEPT_IN_COMPOSE, "Draft not saved", status_text(state));
    toast_show(state, message, kToastLongMs);
  }
}

// A found tracker takes the core's copy of the send: its record, the stop and
// retry asks the core has not answered yet, and the server counts.
void tracker_snapshot_apply(AppState* state, SendTracker* t, const JobResult* r) {
  const JobResultSend* send = &r->send;
  ComposeRecord* message = &t->message;
  // Both words are saved here because the core's copy replaces the whole record, including asks
  // that have not been answered.
  int32_t keep_control = control_word(message);
  int32_t keep_revision = message->gui_words[SEND_WORD_REVISION];
  // The core's copy names no files, styles, keeping time or payment: the
  // form's own stay, so that the message can come back to Compose whole.
  const ComposeRecord form = *message;
  *message = send->restored;
  // The form's files are put back only when the core's copy names none, so a list from the core
  // wins.
  if (message->attachment_count == 0 && form.attachment_count > 0) {
    message->attachment_count = form.attachment_count;
    std::memcpy(message->attachment_paths, form.attachment_paths, sizeof message->attachment_paths);
  }
  if (form.to[0] != '\0') {  // a form's copy, not one restored after a start
    message->styles = form.styles;
    message->retention_days = form.retention_days;
    message->retention_weeks = form.retention_weeks;
    message->payment_amount = form.payment_amount;
    message->payment_purpose = form.payment_purpose;
  }
  // The replaced record has the core's tag, so the tracker's own id is written back to keep the
  // two equal.
  str_copy_bounded(message->gui_tag, sizeof message->gui_tag, t->task_id);
  if (send->stop_result == SEND_ASK_NOT_ASKED && (keep_control & SEND_CONTROL_STOP)) control_set(message, SEND_CONTROL_STOP);
  // The revision goes back together with the retry bit; the bit alone would pair the ask with a
  // state it was not made on.
  if (send->retry_result == SEND_ASK_NOT_ASKED && (keep_control & SEND_CONTROL_RETRY_NOW)) {
    control_set(message, SEND_CONTROL_RETRY_NOW);
    message->gui_words[SEND_WORD_REVISION] = keep_revision;
  }
  if (send->retry_result == SEND_ASK_FAILED) toast_show(state, TEXT_RETRY_REFUSED, kToastMediumMs);
  // From now on a failure is kept at the core, so tracker_apply_found leaves the tracker in the
  // list instead of moving the message to Compose, unless recipients refused it.
  t->stored_at_core = 1;
  t->has_state = 1;
  t->failed = send->pending_values[2];
  int32_t done = send->pending_values[0], total = send->pending_values[1];
  t->progress.percent_floor = percent_shown(&t->progress);
  t->progress.servers_completed = done;
  t->progress.server_count = total;
  t->progress.task_progress = total > 0 ? done * 100 / total : 0;
}

// Puts the subject in front only when the text does not already contain it: subject Lunch and text
// Send failed give "Lunch": Send failed.
void tracker_failed_toast(AppState* state, const SendTracker* t) {
  const char* subject = t->message.subject;
  const char* text = t->status_text[0] != '\0' ? t->status_text : "Send failed";
  char message[512];
  if (subject[0] == '\0' || std::strstr(text, subject) != nullptr) str_copy_bounded(message, sizeof message, text);
  else std::snprintf(message, sizeof message, TEXT_FAILED_SUBJECT, subject, text);
  toast_show(state, message, kToastLongMs);
}

// Applies a result to the tracker at index. Returns 1 when the result is used up, and 0 when it is
// left for the form. The tracker may be gone afterwards, so the caller must not use the index
// again.
int32_t tracker_apply_found(AppState* state, int32_t index, const JobResult* r) {
  SendTracker* t = &state->trackers[index];
  const JobResultSend* send = &r->send;
  // This answers a dismissal. If the core did not accept it, the tracker stays and only the
  // acknowledge bit is cleared, so the user can try again.
  if (send->acknowledged) {
    t->poll_in_flight = 0;
    control_clear(&t->message, SEND_CONTROL_ACKNOWLEDGE);
    if (!is_done(r)) {
      toast_show(state, TEXT_DISMISS_FAILED, kToastMediumMs);
    } else {
      send_recent_remember(state, t->task_id);
      send_tracker_remove(state, index);
    }
    return 1;
  }
  // A plain send result belongs to a tracker only while that tracker took over the form's job and
  // the core has not stored the send yet. Later answers come as step results.
  if (r->kind == JOB_KIND_SEND && !(!t->stored_at_core && t->poll_in_flight)) return 0;
  t->poll_in_flight = 0;
  t->poll_job = 0;
  if (stopped_to_drafts(r)) {
    state->folder_pages[GUI_FOLDER_DRAFTS] = 0;
    // The id is remembered before the removal, because t points into the array that the removal
    // shifts.
    send_recent_remember(state, t->task_id);
    send_tracker_remove(state, index);
    toast_show(state, TEXT_STOPPED_TO_DRAFTS, kToastMediumMs);
    state->health_request = 1;
    return 1;
  }
  if (send->pending_record_read) tracker_snapshot_apply(state, t, r);
  if (send->label[0] != '\0') str_copy_bounded(t->message.subject, sizeof t->message.subject, send->label);
  // Compares the old status with the new text, so it has to run before the status is overwritten
  // below.
  if (is_pending(r)) wait_start_note(state, t->status_text, send->send_text);
  if (send->send_text[0] != '\0') str_copy_bounded(t->status_text, sizeof t->status_text, send->send_text);
  if (is_pending(r)) {
    t->lost_polls = send->lost_track ? t->lost_polls + 1 : 0;
    // A send past cancelling, or one that waits to retry, is polled at the slow interval.
    bool slow = send->past_cancelling || slow_text(t->status_text);
    t->slow = slow;
    t->countdown_ms = slow ? SEND_POLL_SLOW_MS : SEND_POLL_FAST_MS;
    return 1;
  }
  if (is_done(r)) {
    // Remembered first, so that a late poll or the core's list cannot bring the finished send
    // back.
    send_recent_remember(state, t->task_id);
    char message[256];
    if (t->message.subject[0] != '\0') std::snprintf(message, sizeof message, TEXT_SENT_SUBJECT, t->message.subject);
    else str_copy_bounded(message, sizeof message, t->status_text[0] != '\0' ? t->status_text : "Sent");
    toast_show(state, message, kToastSentMs);
    state->folder_pages[GUI_FOLDER_SENT] = 0;
    // A send stored at the core adds to the total of the Sent folder, while one that never got
    // that far is taken off the sends in progress, which must not fall below 0.
    if (t->stored_at_core) state->folders[GUI_FOLDER_SENT].total++;
    else if (state->sends_in_progress > 0) state->sends_in_progress--;
    send_tracker_remove(state, index);
    return 1;
  }
  // A send some recipients refused for good is over at the core: the
  // message goes back to Compose for them, whoever followed it.
  const bool refused = send->refused_to[0] != '\0';
  // The core still holds this message, so the tracker stays listed as failed, where the user can
  // retry or dismiss it.
  if (t->stored_at_core && !refused) {
    tracker_failed_toast(state, t);
    t->poll_now = 0;
    t->slow = 0;
    t->failed = 1;
    state->folder_pages[GUI_FOLDER_DRAFTS] = 0;
    state->health_request = 1;
    return 1;
  }
  t->slow = 0;
  t->failed = 1;
  t->may_already_be_sent = send->may_already_be_sent;
  // Those reached have the message: sending again goes to the others only.
  if (refused) str_copy_bounded(t->message.to, sizeof t->message.to, send->refused_to);
  if (t->status_text[0] == '\0') str_copy_bounded(t->status_text, sizeof t->status_text, "Send failed");
  char task_id[64];
  // The id is copied because send_tracker_return_to_compose can remove this tracker, after which t
  // would point at a neighbour or past the end.
  str_copy_bounded(task_id, sizeof task_id, t->task_id);
  if (t->stored_at_core) {
    t->stored_at_core = 0;
    send_recent_remember(state, task_id);  // not restored again from the core's list
  } else {
    sent_count_pending_drop(state);
  }
  send_tracker_return_to_compose(state);
  int32_t still = tracker_find(state, task_id);
  // Still listed means the form did not take this message, so the user is told that it opens
  // later.
  if (still >= 0) {
    char message[512];
    std::snprintf(message, sizeof message, TEXT_FAILED_OPENS_LATER, state->trackers[still].status_text);
    toast_show(state, message, kToastLongMs);
  }
  return 1;
}

// Any text, file, open form, kept status or send under way blocks the form, because loading a
// failed message would replace it.
bool compose_idle_and_empty(const AppState* state) {
  return !state->compose_busy && !state->send_request && !state->compose_status_kept && !state->compose_open &&
         state->compose_to[0] == '\0' && state->compose_subject[0] == '\0' && state->compose_body[0] == '\0' &&
         state->compose_attachment_count == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Results

int32_t send_tracker_result_apply(AppState* state, const JobResult* r) {
  // Returns 1 when the result has been dealt with here. A step result whose id no tracker has also
  // counts as handled, since it is a tracker's poll and must not touch the form.
  if (r->kind != JOB_KIND_SEND && r->kind != JOB_KIND_SEND_STEP) return 0;
  if (r->send.task_id[0] == '\0') return 0;
  int32_t index = tracker_find(state, r->send.task_id);
  if (index < 0) {
    // The compose job handed to a tracker before the core named it.
    for (int32_t i = 0; i < state->tracker_count && index < 0; i++)
      if (state->trackers[i].task_id[0] == '\0' && state->trackers[i].poll_in_flight) index = i;
    // The form's own job answers first while it waits for one.
    bool form_waits = state->compose_busy && !state->compose_draft_saving && state->send_job != 0;
    // An unnamed tracker must not take the answer to a job the form itself is waiting for.
    if (index >= 0 && r->kind == JOB_KIND_SEND && form_waits) index = -1;
    // The first answer brings the task id, and from here on the tracker is found by it.
    if (index >= 0 && r->kind == JOB_KIND_SEND)
      str_copy_bounded(state->trackers[index].task_id, sizeof state->trackers[index].task_id, r->send.task_id);
    else if (index < 0)
      return r->kind == JOB_KIND_SEND_STEP;
  }
  // Reached with a valid index, found either by the id or through the unnamed tracker.
  return tracker_apply_found(state, index, r);
}

// The order matters: trackers first, then a stop that ended in Drafts, then late answers, the
// reply to a cancel, and a send still pending. Only what gets past all of these ends the form's
// send or draft save.
void send_result_apply(AppState* state, const JobResult* r) {
  if (send_tracker_result_apply(state, r)) return;
  if (r->kind == JOB_KIND_SEND_STEP) return;
  bool draft = r->kind == JOB_KIND_DRAFT_SAVE;
  if (stopped_to_drafts(r)) {
    compose_stopped_apply(state, r->send.task_id);
    return;
  }
  // A late answer for a send that is over and no longer the form's.
  if (r->kind == JOB_KIND_SEND && recent_has(state, r->send.task_id) &&
      std::strcmp(state->compose.gui_tag, r->send.task_id) != 0)
    return;
  // send_cancel_state is 0 with no cancel, 1 when asked, 2 when the core cancelled the send and 3
  // when it was too late.
  if (r->kind == JOB_KIND_SEND && r->send.cancel_result != 0) {
    control_clear(&state->compose, SEND_CONTROL_CANCEL);
    if (r->send.cancel_result == SEND_CANCEL_DONE) {
      state->send_cancel_state = 2;
    } else {
      state->send_cancel_state = 3;
      str_copy_bounded(state->send_cancel_text, sizeof state->send_cancel_text,
                       r->send.cancel_text[0] != '\0' ? r->send.cancel_text : TEXT_TOO_LATE_DEFAULT);
    }
  }
  if (r->kind == JOB_KIND_SEND && is_pending(r) && r->send.task_id[0] != '\0') {
    compose_pending_apply(state, r);
    return;
  }
  // Done before compose_send_reset clears the gui_tag that stands in for a missing id.
  if (r->kind == JOB_KIND_SEND && is_done(r))
    send_recent_remember(state, r->send.task_id[0] != '\0' ? r->send.task_id : state->compose.gui_tag);
  bool quit_after = false;
  // True when the user closed the window a second time to stop this draft save. The flag is
  // cleared at once, so it counts for one result only.
  const bool stopped_to_quit = draft && state->draft_stop_quit;
  state->draft_stop_quit = 0;
  if (state->quit_pending && !stopped_to_quit) {
    // A draft that could not be saved calls off the quit and reopens the form, since leaving now
    // would lose the text.
    if (draft && !is_done(r)) {
      state->quit_pending = 0;
      state->compose_open = 1;
    } else {
      quit_after = true;
    }
  }
  // Read before the reset, which sets it to 0.
  int32_t cancel_state = state->send_cancel_state;
  compose_send_reset(state);
  // A cancel that was refused or not yet answered lost the race if the send is done.
  bool too_late = !draft && (cancel_state == 1 || cancel_state == 3);
  if (too_late && is_done(r)) toast_show(state, TEXT_SENT_TOO_LATE, kToastMediumMs);
  if (is_done(r)) compose_success_apply(state, r, draft, too_late);
  else compose_failure_apply(state, r, draft, !draft && cancel_state == 2, r->send.send_text[0] != '\0' ? r->send.send_text : r->message);
  // A stopped draft save ends the program whatever else is running; an ordinary pending quit still
  // waits for the other sends.
  if (stopped_to_quit || (quit_after && !app_sends_running(state))) quit_now(state);
}

void support_message_result_apply(AppState* state, const JobResult* r) {
  ComposeRecord* record = &state->support_compose;
  if (is_pending(r) && r->send.task_id[0] != '\0') {
    // Keeps the id and asks for another poll. The message stays marked as pending until a result
    // that is not busy arrives.
    str_copy_bounded(record->gui_tag, sizeof record->gui_tag, r->send.task_id);
    state->support_send_request = 1;
    return;
  }
  state->support_message_pending = 0;
  record->gui_tag[0] = '\0';
  // The pane shows the status as done and the error as a warning: a success
  // says so in the status, a failure in the error, never the other way.
  if (is_done(r)) {
    // The text and the files are dropped on success only, so after a failure the user can send
    // them again.
    text_field_clear(&state->help_text_field);
    state->help_file_count = 0;
    state->help_error[0] = '\0';
    str_copy_bounded(state->help_status, sizeof state->help_status,
                     r->send.send_text[0] != '\0' ? r->send.send_text : TEXT_SUPPORT_SENT);
    toast_show(state, state->help_status, kToastSupportMs);
    return;
  }
  state->help_status[0] = '\0';
  str_copy_bounded(state->help_error, sizeof state->help_error,
                   r->send.send_text[0] != '\0' ? r->send.send_text : "Send failed");
}

// ---------------------------------------------------------------------------
// Trackers

int32_t compose_send_to_background(AppState* state) {
  const char* task_id = state->compose.gui_tag;
  // Refused when the core has not named the send, when a cancel is waiting or done, and when the
  // program is about to quit. The form keeps its send in each case.
  if (!compose_is_sending(state) || task_id[0] == '\0' || state->send_cancel_state == 1 ||
      state->send_cancel_state == 2 || state->quit_pending)
    return 0;
  SendTracker* t = tracker_append(state);
  if (t == nullptr) return 0;
  t->message = state->compose;
  control_clear(&t->message, SEND_CONTROL_CANCEL);
  // task_id points into the form's own record, so it has to be copied before form_forget_send
  // empties it.
  str_copy_bounded(t->task_id, sizeof t->task_id, task_id);
  t->lost_polls = state->compose.gui_words[SEND_WORD_POLLS];
  t->progress = state->send_progress;
  t->failed = state->send_stuck;
  state->send_stuck = 0;
  str_copy_bounded(t->status_text, sizeof t->status_text,
                   state->send_progress.text[0] != '\0' ? state->send_progress.text : "Sending");
  t->slow = slow_text(t->status_text);
  // If the form was due to poll, the tracker polls next. Otherwise a job is already running, and
  // the tracker takes its number so that progress and the result find it.
  if (state->send_request) {
    t->poll_now = 1;
  } else {
    t->poll_in_flight = 1;
    t->poll_job = state->send_job;
  }
  form_forget_send(state);
  state->send_cancel_state = 0;
  state->compose_draft_saving = 0;
  progress_clear(state);
  status_set(state, "");
  form_clear_after_success(state);
  return 1;
}

// Takes over a running job whose send may not have an id yet. An empty id with a poll in flight is
// the mark by which send_tracker_result_apply recognises the job's first answer.
int32_t send_tracker_adopt(AppState* state, const ComposeRecord* record, int64_t job) {
  SendTracker* t = tracker_append(state);
  if (t == nullptr) return 0;
  t->message = *record;
  control_clear(&t->message, SEND_CONTROL_CANCEL);
  str_copy_bounded(t->task_id, sizeof t->task_id, record->gui_tag);
  str_copy_bounded(t->status_text, sizeof t->status_text, "Sending");
  t->poll_in_flight = 1;
  t->poll_job = job;
  state->compose_busy = 0;
  state->compose_draft_saving = 0;
  state->send_job = 0;
  return 1;
}

void send_tracker_restore(AppState* state, const char* task_id) {
  if (task_id == nullptr || task_id[0] == '\0' || tracker_find(state, task_id) >= 0 || recent_has(state, task_id))
    return;
  // The form already follows this send; a second follower would report its end twice.
  if (state->compose_busy && std::strcmp(state->compose.gui_tag, task_id) == 0) return;
  SendTracker* t = tracker_append(state);
  if (t == nullptr) return;
  str_copy_bounded(t->task_id, sizeof t->task_id, task_id);
  str_copy_bounded(t->message.gui_tag, sizeof t->message.gui_tag, task_id);
  // Only the id is known here. The immediate poll fills in the message, counts and state through
  // tracker_snapshot_apply.
  t->stored_at_core = 1;
  t->poll_now = 1;
  str_copy_bounded(t->status_text, sizeof t->status_text, TEXT_RESTORED);
}

void send_tracker_tick(AppState* state, int32_t elapsed_ms) {
  for (int32_t i = 0; i < state->tracker_count; i++) {
    SendTracker* t = &state->trackers[i];
    // A failed send the core has no state for waits for the form and is not polled. One with state
    // goes on being polled, since the core can still report a change.
    if ((t->failed && !t->has_state) || t->poll_in_flight || t->poll_now) continue;
    // A new tracker starts at 0, so it is due at the first tick that finds it without a poll.
    t->countdown_ms -= elapsed_ms;
    if (t->countdown_ms <= 0) t->poll_now = 1;
  }
  // Tried on each tick because the form can become free at any time, with no result to announce
  // it.
  send_tracker_return_to_compose(state);
  compose_aside_return(state);
  if (state->quit_pending && !app_sends_running(state)) quit_now(state);
}

// Finds the owner by job number, since an event has no task id. Returns 1 for a tracker, and 0
// otherwise, even when the form took the event.
int32_t send_tracker_progress(AppState* state, int64_t sequence, const SendProgress* progress) {
  for (int32_t i = 0; i < state->tracker_count; i++) {
    SendTracker* t = &state->trackers[i];
    if (t->poll_in_flight && t->poll_job == sequence) {
      wait_start_note(state, t->progress.text, progress->text);
      progress_take(&t->progress, progress);
      str_copy_bounded(t->phase, sizeof t->phase, progress->phase);
      return 1;
    }
  }
  // A send_job of 0 means the form has no job number noted, so the event is accepted as its own.
  if (state->compose_busy && (state->send_job == 0 || state->send_job == sequence)) {
    wait_start_note(state, state->send_progress.text, progress->text);
    progress_take(&state->send_progress, progress);
    str_copy_bounded(state->send_phase, sizeof state->send_phase, progress->phase);
  }
  return 0;
}

void send_tracker_remove(AppState* state, int32_t index) {
  if (index < 0 || index >= state->tracker_count) return;
  // The later trackers move down one place and keep their order; for the last one the size is 0
  // bytes. The capacity stays as it was.
  std::memmove(&state->trackers[index], &state->trackers[index + 1],
               static_cast<size_t>(state->tracker_count - index - 1) * sizeof(SendTracker));
  state->tracker_count--;
  // With the last tracker gone and the form idle, the notice about interrupted sends has nothing
  // left to describe.
  if (state->tracker_count == 0 && !state->compose_busy) {
    state->interrupted_sends_count = 0;
    state->interrupted_sends_text[0] = '\0';
    state->sending_pane_shown = 0;
  }
}

// Only asks for the dismissal. The row goes away when the core's acknowledged answer reaches
// tracker_apply_found.
void send_tracker_dismiss_failed(AppState* state, int32_t index) {
  if (index < 0 || index >= state->tracker_count || !state->trackers[index].failed) return;
  control_set(&state->trackers[index].message, SEND_CONTROL_ACKNOWLEDGE);
  state->trackers[index].poll_now = 1;
}

void send_tracker_drop_known(AppState* state, const char* task_id) {
  int32_t index = tracker_find(state, task_id);
  // A tracker whose send is not stored at the core is left in place, because it may hold the only
  // copy of the message.
  if (index >= 0 && state->trackers[index].stored_at_core) send_tracker_remove(state, index);
}

void send_tracker_return_to_compose(AppState* state) {
  int32_t index = -1;
  for (int32_t i = 0; i < state->tracker_count && index < 0; i++)
    if (state->trackers[i].failed && !state->trackers[i].stored_at_core) index = i;
  // Moves one message per call: the first failed one that the core does not hold. Others wait
  // until the form is free again.
  if (index < 0 || !compose_idle_and_empty(state)) return;
  const SendTracker* t = &state->trackers[index];
  const ComposeRecord* m = &t->message;
  text_field_set_text(&state->compose_to_field, m->to);
  text_field_set_text(&state->compose_subject_field, m->subject);
  state->compose_styles = m->styles;
  text_field_set_text(&state->compose_body_field, m->body);
  state->compose_styles = m->styles;
  state->compose_purpose = m->payment_purpose;
  state->compose_retention_days = m->retention_days;
  // Held between 0 and 32 before it is used as a loop limit over the attachments.
  int32_t count = m->attachment_count < 0 ? 0 : m->attachment_count > 32 ? 32 : m->attachment_count;
  for (int32_t i = 0; i < count; i++)
    std::memcpy(state->compose_attachments[i], m->attachment_paths[i], sizeof state->compose_attachments[i]);
  state->compose_attachment_count = count;
  char payment[32] = "";
  // An amount of 2.50 comes back as 2.5, and 0 leaves the field empty.
  if (m->payment_amount > 0) std::snprintf(payment, sizeof payment, "%g", m->payment_amount);
  text_field_set_text(&state->compose_payment_field, payment);
  status_set(state, t->status_text[0] != '\0' ? t->status_text : "Send failed");
  state->compose_status_kept = 1;
  state->double_send_guard = t->may_already_be_sent;
  if (t->may_already_be_sent) {
    toast_show(state, status_text(state), kToastLongMs);
  } else {
    char message[512];
    std::snprintf(message, sizeof message, TEXT_FAILED_KEPT, status_text(state));
    toast_show(state, message, kToastLongMs);
  }
  // Comes last, because t and m point into the array and the status text above is still read from
  // them.
  send_tracker_remove(state, index);
  state->health_request = 1;
}

void send_recent_remember(AppState* state, const char* task_id) {
  if (task_id == nullptr || task_id[0] == '\0') return;
  int32_t next = state->recent_send_next;
  // An index outside the ring starts over at 0. After the last slot the next id replaces the
  // oldest.
  if (next < 0 || next >= APP_RECENT_SENDS) next = 0;
  str_copy_bounded(state->recent_sends[next], sizeof state->recent_sends[next], task_id);
  state->recent_send_next = (next + 1) % APP_RECENT_SENDS;
}

// ---------------------------------------------------------------------------
// User requests

void send_cancel_request(AppState* state) {
  if (!compose_is_sending(state) || state->send_cancel_state != 0) return;
  // The send has not started and has no id, so the core has nothing to cancel and the form is
  // released on the spot.
  if (state->send_request && state->compose.gui_tag[0] == '\0') {
    state->send_request = 0;
    state->compose_busy = 0;
    progress_clear(state);
    sent_count_pending_drop(state);
    status_set(state, TEXT_SEND_CANCELLED);
    return;
  }
  // Past that point only the core can tell whether the cancel came in time; state 1 lasts until a
  // result carries its answer, and blocks a second ask.
  control_set(&state->compose, SEND_CONTROL_CANCEL);
  state->send_cancel_state = 1;
  state->send_cancel_text[0] = '\0';
}

namespace {

void retry_row(AppState* state, int32_t row) {
  bool sending = compose_is_sending(state);
  if (sending && row == 0) {
    control_set(&state->compose, SEND_CONTROL_RETRY_NOW);
    state->send_request = 1;
    return;
  }
  // While the form is sending it takes row 0, so the trackers start at row 1 and row 3 is tracker
  // 2. Otherwise row and index are the same.
  int32_t index = sending ? row - 1 : row;
  if (index < 0 || index >= state->tracker_count) return;
  control_set(&state->trackers[index].message, SEND_CONTROL_RETRY_NOW);
  state->trackers[index].poll_now = 1;
}

}  // namespace

void send_stop_ask(AppState* state, int32_t row) {
  bool sending = compose_is_sending(state);
  const ComposeRecord* message = nullptr;
  const char* task_id = nullptr;
  if (sending && row == 0) {
    message = &state->compose;
    task_id = state->compose.gui_tag;
  } else {
    int32_t index = sending ? row - 1 : row;
    if (index < 0 || index >= state->tracker_count) return;
    message = &state->trackers[index].message;
    task_id = state->trackers[index].task_id;
  }
  if (task_id[0] == '\0') return;
  // The dialog keeps the id and not the row, because rows can shift or disappear while the
  // question is open.
  str_copy_bounded(state->stop_dialog_task_id, sizeof state->stop_dialog_task_id, task_id);
  // The sentence about fees is added when the low byte of send_flag is 1; the higher bits do not
  // count.
  std::snprintf(state->stop_dialog_text, sizeof state->stop_dialog_text, TEXT_STOP_QUESTION,
                message->subject[0] != '\0' ? message->subject : "(no subject)",
                (message->send_flag & 0xFF) == 1 ? TEXT_FEES_NOT_REFUNDED : "");
  state->stop_dialog_open = 1;
}

void send_stop_confirmed(AppState* state) {
  state->stop_dialog_open = 0;
  const char* task_id = state->stop_dialog_task_id;
  // The form is tried first, as the send may still be its own; after a move to the background the
  // same id is found among the trackers.
  if (state->compose_busy && task_id[0] != '\0' && std::strcmp(state->compose.gui_tag, task_id) == 0) {
    state->send_request = 1;
    control_set(&state->compose, SEND_CONTROL_STOP);
    control_clear(&state->compose, SEND_CONTROL_RETRY_NOW);
    return;
  }
  int32_t index = task_id[0] != '\0' ? tracker_find(state, task_id) : -1;
  // The send ended while the dialog was open, so there is nothing left to stop.
  if (index < 0) {
    toast_show(state, TEXT_ALREADY_DELIVERED, kToastSentMs);
    return;
  }
  SendTracker* t = &state->trackers[index];
  t->poll_now = 1;
  control_set(&t->message, SEND_CONTROL_STOP);
  // A stop replaces a retry that was still waiting, so the two do not go out together.
  control_clear(&t->message, SEND_CONTROL_RETRY_NOW);
}

// A send waiting to retry holds nothing until its turn: the window need
// not wait for it.
int32_t send_tracker_running(const AppState* state) {
  for (int32_t i = 0; i < state->tracker_count; i++) {
    const SendTracker& t = state->trackers[i];
    // Returns the index of the first send still at work, so 0 is a valid answer and -1 means none.
    if (!t.failed && !text_contains_nocase(t.status_text, SEND_WAITING_TEXT)) return i;
  }
  return -1;
}

int32_t app_sends_running(const AppState* state) {
  // compose_busy also covers a draft save, so a quit waits for that too.
  return state->compose_busy || send_tracker_running(state) >= 0;
}

// The process finishes its sends before it exits: the window stays until
// then, so that nobody takes a closed window for a free mailbox.
void app_quit_request(AppState* state) {
  // Tested before the general case, because with a quit already pending the test below would end
  // the program in the middle of the save.
  if (state->quit_pending && state->compose_busy && state->compose_draft_saving && !state->draft_request &&
      state->send_job != 0 && !state->draft_stop_quit) {
    // Closing again stops the draft save, which takes back what it copied;
    // the window ends with its answer (send_result_apply).
    state->draft_stop_quit = 1;
    state->job_cancel_request = 1;
    state->job_cancel_value = state->send_job;
    return;
  }
  // With nothing running the program ends at once. A second close also ends it, even while sends
  // are still running.
  if (!app_sends_running(state) || state->quit_pending) {
    quit_now(state);
    return;
  }
  // The first close only marks the wish; send_tracker_tick or send_result_apply ends the program
  // once the sends are over.
  state->quit_pending = 1;
}

int32_t send_pane_event_handle(AppState* state, const UiEvent* event) {
  // Has a meaning only for the click events; the progress case reads its own arguments.
  int32_t first = event->args.click.first;
  switch (event->kind) {
    case UI_EVENT_SEND_PROGRESS:
      send_tracker_progress(state, event->args.send_progress.sequence, &event->args.send_progress.progress);
      return 1;
    case UI_EVENT_SEND_CANCEL: send_cancel_request(state); return 1;
    case UI_EVENT_SEND_OPEN: state->sending_pane_row = first; return 1;
    case UI_EVENT_SEND_RETRY: retry_row(state, first); return 1;
    case UI_EVENT_SEND_STOP: send_stop_ask(state, first); return 1;
    case UI_EVENT_SEND_STOP_CONFIRM: send_stop_confirmed(state); return 1;
    case UI_EVENT_SEND_STOP_CANCEL: state->stop_dialog_open = 0; return 1;
    case UI_EVENT_SEND_DISMISS: send_tracker_dismiss_failed(state, first); return 1;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// Progress text

int32_t text_contains_nocase(const char* text, const char* word) {
  if (text == nullptr || word == nullptr) return 0;
  // Compares the word at each position and stops at the end of the text, so it does not read past
  // it. An empty word is found in any text, and null on either side gives 0. The cast to unsigned
  // char is needed because tolower is undefined for negative values.
  size_t n = std::strlen(word);
  for (const char* p = text; *p != '\0'; p++) {
    size_t i = 0;
    while (i < n && p[i] != '\0' &&
           std::tolower(static_cast<unsigned char>(p[i])) == std::tolower(static_cast<unsigned char>(word[i])))
      i++;
    if (i == n) return 1;
  }
  return n == 0;
}

// Each of the four steps covers a quarter of the bar: base is 25 times the step, and part, from 0
// to 100, fills that quarter. The tests run from the last step back to the first, so a report with
// words for two steps counts as the later one. A null p gives step 0 and 0 percent.
int32_t send_progress_step(const SendProgress* p, int32_t* out_percent, char* text, size_t size) {
  int32_t step = 0, base = 0, part = 0;
  char line[256] = "Preparing the message";
  if (p != nullptr) {
    const char* phase = p->phase;
    const char* message = p->text;
    int32_t servers = p->server_count, done = p->servers_completed;
    // A durable send waits to retry its upload: its message is prepared.
    bool uploading = text_contains_nocase(phase, "upload") || text_contains_nocase(message, SEND_WAITING_TEXT);
    // The files of a send go up one after another, each counted from 0 and
    // each with its own servers: the files before count too, and only the
    // last file's servers all done is the message committing.
    const int32_t files = p->file_count > 1 ? p->file_count : 1;
    const int32_t file = p->file_index < 0 ? 0 : p->file_index >= files ? files - 1 : p->file_index;
    // The polls' share of servers holding the files placed so far stands in
    // for a phase only when the task told none: beside a task that says it
    // stages or uploads it would show another measure turn by turn.
    const bool polled_near_end = phase[0] == '\0' && p->task_progress > 94;
    if (text_contains_nocase(phase, "notif") || text_contains_nocase(phase, "tell") ||
        text_contains_nocase(message, "notif") || text_contains_nocase(message, "recipients accepted") ||
        polled_near_end) {
      // These two last steps have no measure of their own, so they stand halfway: 75 + 50 / 4 = 87
      // here and 62 for committing.
      step = 3, base = 75, part = 50;
      str_copy_bounded(line, sizeof line, "Notifying the recipient");
    } else if (text_contains_nocase(phase, "commit") || text_contains_nocase(message, "commit") ||
               text_contains_nocase(message, "finaliz") ||
               (uploading && servers > 0 && done >= servers && file == files - 1)) {
      step = 2, base = 50, part = 50;
      str_copy_bounded(line, sizeof line, "Committing the message on the Ombrix servers");
    } else if (uploading) {
      step = 1, base = 25;
      // The task's own percentage is preferred, and the share of servers done stands in when it is
      // 0.
      part = p->upload_percent > 0 ? p->upload_percent : servers > 0 ? done * 100 / servers : 0;
      // With the second of two files half done, (1 * 100 + 50) / 2 gives 75, so the bar shows 25 +
      // 75 / 4 = 43.
      part = (file * 100 + (part < 0 ? 0 : part > 100 ? 100 : part)) / files;
      if (servers > 0) std::snprintf(line, sizeof line, "Uploading to Ombrix servers: %d of %d done", done, servers);
      else str_copy_bounded(line, sizeof line, "Uploading to Ombrix servers");
    } else if (text_contains_nocase(message, "stag")) {
      part = p->stage_percent < 0 ? 0 : p->stage_percent > 100 ? 100 : p->stage_percent;
      std::snprintf(line, sizeof line, "Preparing the message (%d%%)", part);
    }
  }
  // Replaces whatever line was chosen above, so the user reads that the send is waiting; step and
  // percent stay as worked out.
  if (p != nullptr && text_contains_nocase(p->text, SEND_WAITING_TEXT)) str_copy_bounded(line, sizeof line, p->text);
  if (part < 0) part = 0;
  if (part > 100) part = 100;
  if (out_percent != nullptr) {
    *out_percent = base + part / 4;
    // The floor lifts the percent only. The returned step still follows the latest report, so the
    // two can differ for a while.
    if (p != nullptr && p->percent_floor > *out_percent) *out_percent = p->percent_floor > 100 ? 100 : p->percent_floor;
  }
  if (text != nullptr && size > 0) str_copy_bounded(text, size, line);
  return step;
}

// Takes the step returned by send_progress_step; 0 and any other value read as preparing.
const char* send_phase_name(int32_t step) {
  switch (step) {
    case 1: return "Uploading";
    case 2: return "Committing";
    case 3: return "Notifying recipient";
    default: return "Preparing";
  }
}

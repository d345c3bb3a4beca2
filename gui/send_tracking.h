// Send tracking: what happens to a send after Compose asked for it. The form
// follows its own send (the compose send) by polling it back to back; a send
// the user leaves behind, or one found open after a restart, is followed by a
// SendTracker in the sending pane, polled by countdown. Both polls carry the
// user's cancel, retry, stop and acknowledge requests in the ComposeRecord.
// Also the support message's result and the classification of send progress
// into steps. GUI thread only, except the pure text helpers at the end.
#pragma once

#include <cstddef>
#include <cstdint>

struct AppState;
struct ComposeRecord;
struct JobResult;
struct SendProgress;
struct SendTracker;
struct UiEvent;

enum : int32_t {
  SEND_TRACKER_FIRST_CAPACITY = 4,
  SEND_TRACKER_MAX_CAPACITY = (1 << 30) - 1,
  SEND_POLL_FAST_MS = 2000,
  SEND_POLL_SLOW_MS = 10000,
};

// Results
// Applies results of job kinds 4, 5 and 34.
void send_result_apply(AppState* state, const JobResult* result);
// The tracker part of the above; 1 when handled.
int32_t send_tracker_result_apply(AppState* state, const JobResult* result);
void support_message_result_apply(AppState* state, const JobResult* result);

// Trackers
// 1 when the running compose send became a tracker (the form is then empty).
int32_t compose_send_to_background(AppState* state);
// A send the core reports open after a restart.
void send_tracker_restore(AppState* state, const char* task_id);
// A compose job that was queued only after its form stopped being live: a
// tracker takes the private copy with the job as its poll in flight. 1 done.
int32_t send_tracker_adopt(AppState* state, const ComposeRecord* record, int64_t job);
void send_tracker_tick(AppState* state, int32_t elapsed_ms);
// 1 when a tracker took the progress of job `sequence`.
int32_t send_tracker_progress(AppState* state, int64_t sequence, const SendProgress* progress);
void send_tracker_remove(AppState* state, int32_t index);
void send_tracker_dismiss_failed(AppState* state, int32_t index);
void send_tracker_drop_known(AppState* state, const char* task_id);
void send_tracker_return_to_compose(AppState* state);
void send_recent_remember(AppState* state, const char* task_id);

// User requests
// The sending pane's kinds (34 progress, 85 to 91); 1 when handled.
int32_t send_pane_event_handle(AppState* state, const UiEvent* event);
void send_cancel_request(AppState* state);
void send_stop_ask(AppState* state, int32_t row);
void send_stop_confirmed(AppState* state);
// A close request: quits at once when no send runs (or on a second request);
// otherwise the window stays with its closing notice until the sends end.
void app_quit_request(AppState* state);
// 1 while the form's job or a tracked send still runs (neither failed nor
// waiting to retry).
int32_t app_sends_running(const AppState* state);
// The first tracked send still running, or -1.
int32_t send_tracker_running(const AppState* state);

// Progress text
// How the core's line of a send waiting for its next attempt begins
// ("Waiting to retry in 2 min: <why>").
#define SEND_WAITING_TEXT "Waiting to retry"
// The send's phase as 0..3 (preparing, uploading, committing, notifying),
// its percent and the line shown: the core's own line while the send waits
// to retry. `progress` may be null.
int32_t send_progress_step(const SendProgress* progress, int32_t* out_percent, char* text, size_t size);
const char* send_phase_name(int32_t step);
// 1 when `word` occurs in `text`, ASCII case ignored.
int32_t text_contains_nocase(const char* text, const char* word);

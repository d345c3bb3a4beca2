// Compose controller: the compose form of AppState (To, Subject, body and
// payment fields, the body's ComposeStyles, attachments, purpose, retention)
// and its clicks. It checks the form, builds the ComposeRecord a send or
// draft-save job carries (AppState.compose) and locks the form while that job
// runs; what follows a send is send_tracking's. GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct AppState;
struct JobResult;
struct TextField;
struct UiEvent;
struct UiEventFileDialog;

// Keyboard parts of the form (AppState.compose_part).
enum ComposePart : int32_t {
  COMPOSE_PART_NONE = -1,
  COMPOSE_PART_TO = 0,
  COMPOSE_PART_SUBJECT = 1,
  COMPOSE_PART_BODY_FORMAT = 2,
  COMPOSE_PART_BODY = 3,
  COMPOSE_PART_ATTACHMENTS = 4,
  COMPOSE_PART_RETENTION = 5,
  COMPOSE_PART_SEND = 6,
  COMPOSE_PART_SAVE_DRAFT = 7,
  COMPOSE_PART_CLOSE = 8,
};

enum : int32_t {
  COMPOSE_ATTACHMENT_LIMIT = 32,
  COMPOSE_MIN_PAYMENT_TK = 500,
  COMPOSE_DEFAULT_PURPOSE = 2,  // "Gift/Tip"
  COMPOSE_DEFAULT_RETENTION_DAYS = 5,
  COMPOSE_TOOLBAR_STEP_PX = 150,
};

// Checking and requesting
// 1 when AppState.compose is built from the form and valid; 0 with the
// compose status text set (and, for most refusals, the focus moved).
int32_t compose_build_and_validate(AppState* state, int32_t draft);
// Marks the form busy and raises the send or the draft request.
void send_request_set(AppState* state, int32_t draft);
// 1 while the form is busy with a send (not a draft save) and no support
// message is being sent.
int32_t compose_is_sending(const AppState* state);
// The form's status line (the compose pane notice), cut to 255 bytes.
void compose_status_set(AppState* state, const char* text);
// Lowers the sends in progress by one, not below 0.
void sent_count_pending_drop(AppState* state);

// The first entry of a recipients text (split at ',' and ';') that is not a
// mailbox address, into `out` (cut to `size`): a draft keeps only addresses.
// 0 when every entry is one.
int32_t compose_first_non_address(const char* recipients, char* out, size_t size);

// Adds a file dialog's selection to an attachment list of `*count` paths of
// 256 bytes (room for 32); `text` (256 bytes) gets the refusal or is cleared.
// A file larger than `limit` bytes (0: no limit known) refuses the selection.
void attachments_merge(const UiEventFileDialog* dialog, char (*paths)[256], int32_t* count, char* text,
                       uint64_t limit);

// Clicks
// Compose's event kinds (10, 24 to 29, 35, 36 of dialog kinds 0, 6 and 7, 37,
// 79); 1 when the kind is one of them.
int32_t compose_event_handle(AppState* state, const UiEvent* event);
// Opens Compose (kind 10, Ctrl+n).
void compose_open(AppState* state);
// Closing the window: a form with content is saved as a draft first (a
// failed check keeps Compose open); then Compose and its format menu close.
// A form that sends hands its send to a tracker (compose_send_to_background)
// and closes; the send goes on.
void compose_close(AppState* state);
// Write to a contact: an empty form addressed to `address`.
void compose_write_to(AppState* state, const char* address);
// After the form's send failed for some recipients only (the result names
// them): the To field keeps just those, so that sending again reaches them
// and not the ones that have the message already. Runs after the send
// result was applied; nothing for any other result.
void compose_refused_apply(AppState* state, const JobResult* result);
// Empties the form after a finished send or draft: fields, attachments,
// styles, menus; a focus on a compose field moves to none.
void compose_form_clear(AppState* state);

// Drafts and kept messages
// A digest of what a draft save would store of the form (fields, payment,
// purpose, retention, styles, attachment paths); never 0.
uint64_t compose_form_sum(const AppState* state);
// Reply and Forward on a form that holds an unsent message a failed send or
// draft save left (status kept, window closed, not busy): the message goes
// into AppState.compose_aside and the form is emptied. 1 when set aside; 0
// when nothing is kept or the aside already holds a message.
int32_t compose_set_aside(AppState* state);
// Once the form is free (closed, idle, empty, nothing kept), the message set
// aside comes back to it as it was, kept, with a toast. Each frame.
void compose_aside_return(AppState* state);

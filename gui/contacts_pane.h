// The contacts pane and the attachment downloads of the reading pane.
// GUI thread only.
#pragma once

#include <cstdint>

struct AppState;
struct DownloadSlot;
struct JobResult;
struct UiEvent;

// Contacts
// A click on a contact row (commands 0 select, 1 favourite, 2 delete, 3 write
// to), on a directory result (5) or on the recipient prompt (6 never ask
// again, 7 name it).
void contact_row_action(AppState* state, int32_t row, int32_t command);
// Checks the contact form and asks for the save job; 0 when the input was
// refused (the pane's status text says why), else 1 (also when a contact job
// already runs and nothing was asked).
int32_t contact_save_request(AppState* state);
// Results of job kinds 7 to 10 and 36.
void contacts_result_apply(AppState* state, const JobResult* result);
// Empties the contact form's name and note fields and sets its address field
// to `address` ("" empties it too).
void contact_form_fields_set(AppState* state, const char* address);

// Attachment downloads
// A click on an attachment card of the open message (commands 0 and 3 save,
// 1 cancel, 2 open).
void attachment_card_action(AppState* state, int32_t attachment_index, int32_t command);
// Puts the pending save request into a slot and queues its job (kind 6).
void download_start(AppState* state, const char* folder);
// Result of job kind 6.
void download_result_apply(AppState* state, const JobResult* result);
// Rewrites what the slot's card shows from its state and sizes.
void download_label_update(DownloadSlot* slot);
// The running slot of a download job, or null.
DownloadSlot* download_slot_by_job(AppState* state, int64_t job);
// The UI events of the downloads: the save dialog's answer, a download's
// progress and the open-folder click. 1 when the event was the downloads'.
int32_t download_event_handle(AppState* state, const UiEvent* event);

// The send cancel table: the sends of this run the user asked to cancel, by
// task id. The send's own steps look here (its preparation, the staging and
// upload of its durable send: send_upload_stopping) and end when asked.
// Whether a send may still be cancelled at all (not yet committing on a
// server, nobody told) is desktop_api_send_cancel's to judge; a window
// closed with `mark_started` refuses every later request.
//
// One process-wide table of SEND_CANCEL_SLOTS entries under its own mutex,
// held for each operation's whole scan: a cancel request and a check that
// marks the upload as started are exclusive, so exactly one of them wins for
// a given send. Any thread may call.
//
// A task id counts only when it is non-empty and shorter than
// SEND_CANCEL_TASK_ID_SIZE bytes; every operation treats any other id as
// unknown. A full table leaves a new send not cancellable.
#pragma once

#include <cstddef>

enum : size_t { SEND_CANCEL_SLOTS = 16, SEND_CANCEL_TASK_ID_SIZE = 64 };

// Answers of send_cancel_request.
enum : int {
  SEND_CANCEL_RECORDED = 0,
  SEND_CANCEL_TOO_LATE = 1,  // the upload has already started; nothing changed
  SEND_CANCEL_UNKNOWN = 2,
};

// Registering
// Takes the first free entry (or clears the flags of the id's own entry);
// nothing when the table is full.
void send_cancel_register(const char* task_id);
// Frees the id's entry.
void send_cancel_unregister(const char* task_id);
bool send_cancel_is_registered(const char* task_id);

// Cancelling
// SEND_CANCEL_RECORDED, SEND_CANCEL_TOO_LATE or SEND_CANCEL_UNKNOWN.
int send_cancel_request(const char* task_id);
// True when a cancel was requested. Otherwise, with `mark_started`, the
// window closes: later requests answer SEND_CANCEL_TOO_LATE. Unknown ids
// answer false and change nothing.
bool send_cancel_check(const char* task_id, bool mark_started);

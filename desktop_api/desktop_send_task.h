// The GUI's send request and the glue around it: desktop_api_send_email
// checks the request, builds the message document, creates the task record
// the GUI follows, registers the send as cancellable and runs it through the
// core send on the calling thread; desktop_api_send_start runs it on a thread
// of its own instead, so the caller's thread (the GUI job thread) is free to
// follow it. Two further requests cancel a send before it reaches a
// recipient and ask what became of it.
//
// The outcome of a send is not in the result of desktop_api_send_email (0
// once the task exists): it is in the task record, and for a durable send
// in its state. Cancel and state are called from other jobs meanwhile and
// meet the send in the cancel table, which has its own lock, and in the
// durable send's state record.
#pragma once

#include <cstdint>

#include "desktop_api/desktop_api_context.h"

struct ComposeStyles;

enum {
  SEND_EMAIL_MAX_ATTACHMENTS = 32,
  SEND_EMAIL_MAX_RECIPIENTS = 50,
  SEND_EMAIL_RECIPIENT_SIZE = 256,
  SEND_EMAIL_SUBJECT_SIZE = 256,
  SEND_EMAIL_BODY_MAX_CHARS = 16383,                       // characters (UTF-8 code points)
  SEND_EMAIL_BODY_SIZE = 4 * SEND_EMAIL_BODY_MAX_CHARS + 1,  // the bytes they can take, and the NUL
  SEND_EMAIL_PATH_SIZE = 512,
  SEND_EMAIL_TASK_ID_SIZE = 64,
  SEND_EMAIL_DOCUMENT_MAX = 524288,
};

// Task texts (shown to the user).
#define SEND_EMAIL_PREPARING_TEXT "Preparing message and documents"
#define SEND_EMAIL_SENT_TEXT "Message and documents sent"
#define SEND_EMAIL_WARNINGS_TEXT "Message sent with warnings"
#define SEND_EMAIL_FAILED_TEXT "Message send failed"
#define SEND_EMAIL_TOO_LATE_TEXT "The message is already being uploaded; it can no longer be cancelled"
#define SEND_EMAIL_NOT_CANCELLABLE_TEXT "This send can no longer be cancelled"

// Given by the in-process binding; borrowed for the call.
struct SendEmailRequest {
  const ComposeStyles* styles;  // or null
  const char* recipients;       // addresses separated by ',' or ';'
  const char* subject;
  const char* body;
  int32_t storage_days;
  int32_t attachment_count;  // 0..32
  const char* attachment_paths[SEND_EMAIL_MAX_ATTACHMENTS];
  int32_t compression_mode;  // 0..2
  const char* task_id;       // null: a new id
};

// Cleared at entry.
struct SendEmailHandle {
  char task_id[SEND_EMAIL_TASK_ID_SIZE];
};

// One per send, on the heap for the length of the send.
struct SendTaskRecord {
  uint8_t document[SEND_EMAIL_DOCUMENT_MAX];
  uint64_t document_length;
  char task_id[SEND_EMAIL_TASK_ID_SIZE];
  char recipients[SEND_EMAIL_MAX_RECIPIENTS][SEND_EMAIL_RECIPIENT_SIZE];
  int32_t recipient_count;
  char subject[SEND_EMAIL_SUBJECT_SIZE];
  char body[SEND_EMAIL_BODY_SIZE];
  int32_t attachment_count;
  int32_t storage_days;
  char attachment_paths[SEND_EMAIL_MAX_ATTACHMENTS][SEND_EMAIL_PATH_SIZE];
  int32_t compression_mode;
};

// Checks and runs one send; see the file comment. 1 for refused arguments
// (among them "too many recipients (at most 50)"), 2 locked or not ready, 6
// no task, 7 no memory.
DesktopApiCode desktop_api_send_email(DesktopApiContext* ctx, const SendEmailRequest* request,
                                      SendEmailHandle* handle, DesktopApiResult* result);
// The same checks and task, then the send runs on a thread of its own: the
// answer comes as soon as the task exists, and the caller follows the send
// through its task, cancel and state requests meanwhile.
DesktopApiCode desktop_api_send_start(DesktopApiContext* ctx, const SendEmailRequest* request,
                                      SendEmailHandle* handle, DesktopApiResult* result);
// Waits for every send desktop_api_send_start started (shut-down, after the
// send worker was told to stop; tests that follow a send to its end).
void desktop_api_sends_join();
// The checks, the record and the task of a send, registered as cancellable;
// *out (freed with free) is left for desktop_api_send_run. Codes as above.
DesktopApiCode desktop_api_send_prepare(DesktopApiContext* ctx, const SendEmailRequest* request,
                                        SendEmailHandle* handle, DesktopApiResult* result, SendTaskRecord** out);
// Splits a recipients text at ',' and ';' into the record's slots: blanks
// around a recipient are dropped, blanks inside it kept. More than 50 are
// refused ("too many recipients (at most 50)") rather than sending to the
// first fifty and reporting the send done; also "recipient address is too
// long" and "no recipient given" (each code 1).
DesktopApiCode send_email_recipients_split(const char* text, SendTaskRecord* record, DesktopApiResult* result);
// Runs one prepared send and finishes its task.
void desktop_api_send_run(const SendTaskRecord* record);
// 0 when the cancel was recorded; 4 (and *too_late 1) when the upload has
// started or the task id is unknown.
DesktopApiCode desktop_api_send_cancel(DesktopApiContext* ctx, const char* task_id, uint32_t* too_late,
                                       DesktopApiResult* result);
// *cancellable: still in the cancel table. *durable_state: 1 a durable send
// that is not given up, 0 none or given up, -1 unknown (database closed or a
// failed read).
DesktopApiCode desktop_api_send_state(DesktopApiContext* ctx, const char* task_id, uint32_t* cancellable,
                                      int32_t* durable_state, DesktopApiResult* result);

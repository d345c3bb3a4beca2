/*
 * Sends one mail as a task, either on the caller's thread or on a thread of its own, and lets it
 * be cancelled or asked about by task id. Preparation checks the request, copies it into a heap
 * record, builds the document, creates the task and registers it for cancelling; the run then
 * sends from that record alone and ends the task, unless a durable send owns it and will end it.
 * Each prepared record must be run once and then freed, since the run is what unregisters the
 * cancel. The threads sit in a list behind a mutex until a later start or the final join collects
 * them.
 */
#include "desktop_api/desktop_send_task.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/thread_annotations.h"
#include "desktop_api/desktop_request_rules.h"
#include "desktop_api/inproc_send.h"
#include "kwix/kwix_compose.h"
#include "mail/dsend_controls.h"
#include "mail/parent_jobs.h"
#include "mail/send_bookkeeping.h"
#include "mail/send_cancel.h"
#include "mail/send_publish.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_store.h"

namespace {

// Records come from calloc, so they must go back through free, not delete.
struct RecordFree {
  void operator()(SendTaskRecord* r) const { free(r); }
};
using RecordPtr = std::unique_ptr<SendTaskRecord, RecordFree>;

DesktopApiCode refuse(DesktopApiResult* result, DesktopApiCode code, const char* text) {
  return desktop_api_result_set(result, code, text);
}

// Sets the flag and the conflict code together, so a caller can tell "too late" from other
// refusals; the flag pointer may be null.
DesktopApiCode refuse_too_late(uint32_t* too_late, DesktopApiResult* result, const char* text) {
  if (too_late != nullptr) *too_late = 1;
  return refuse(result, DESKTOP_API_CONFLICT, text);
}

// Separators end an address; blanks are only trimmed at its ends, so a blank inside one stays part
// of it.
bool is_separator(char c) { return c == ',' || c == ';'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Appends to the record and counts on recipient_count starting at 0. Empty entries are skipped: "
// one, ,two three ;" gives "one" and "two three". On a refusal the record may already hold the
// earlier addresses.
DesktopApiCode send_email_recipients_split(const char* text, SendTaskRecord* record, DesktopApiResult* result) {
  const char* p = text;
  while (true) {
    while (*p != '\0' && (is_separator(*p) || is_blank(*p))) p++;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && !is_separator(*p)) p++;
    const char* end = p;
    while (end > start && is_blank(end[-1])) end--;
    // At least 1: the skip loop stopped on a character that is neither blank nor separator, and
    // the trim can't pass it.
    const size_t length = size_t(end - start);
    if (length > SEND_EMAIL_RECIPIENT_SIZE - 1) {
      return refuse(result, DESKTOP_API_BAD_ARGUMENTS, "recipient address is too long");
    }
    // Tested before the copy, so the array is never written past its end; one recipient too many
    // refuses the whole send instead of being dropped.
    if (record->recipient_count == SEND_EMAIL_MAX_RECIPIENTS) {
      return refuse(result, DESKTOP_API_BAD_ARGUMENTS, "too many recipients (at most 50)");
    }
    memcpy(record->recipients[record->recipient_count], start, length);
    record->recipients[record->recipient_count][length] = '\0';
    record->recipient_count++;
  }
  // Reached with text that is empty or holds nothing but separators and blanks.
  if (record->recipient_count == 0) return refuse(result, DESKTOP_API_BAD_ARGUMENTS, "no recipient given");
  return DESKTOP_API_OK;
}

namespace {

// Copies the request into the record so that the run no longer needs the caller's memory, which
// may be gone once a threaded send has started. Subject, body and paths are measured first, so the
// truncating copies below never cut them.
DesktopApiCode record_fill(const SendEmailRequest* request, SendTaskRecord* record, DesktopApiResult* result) {
  const size_t body_bytes = strlen(request->body);
  // The body has two limits: its bytes must fit the buffer with a terminator, and its count from
  // compose_text_characters must stay within SEND_EMAIL_BODY_MAX_CHARS.
  if (strlen(request->subject) >= SEND_EMAIL_SUBJECT_SIZE || body_bytes > SEND_EMAIL_BODY_SIZE - 1 ||
      compose_text_characters(request->body, body_bytes) > SEND_EMAIL_BODY_MAX_CHARS) {
    return refuse(result, DESKTOP_API_BAD_ARGUMENTS, "message field is too long");
  }
  const DesktopApiCode split = send_email_recipients_split(request->recipients, record, result);
  if (split != DESKTOP_API_OK) return split;
  str_copy_trunc(record->subject, request->subject, sizeof record->subject);
  str_copy_trunc(record->body, request->body, sizeof record->body);
  record->storage_days = request->storage_days;
  // A negative count is taken as no attachments. The upper limit was checked by
  // desktop_api_send_prepare, and the loop below relies on that.
  record->attachment_count = request->attachment_count < 0 ? 0 : request->attachment_count;
  record->compression_mode = request->compression_mode;
  for (int i = 0; i < record->attachment_count; i++) {
    const char* path = request->attachment_paths[i];
    if (path == nullptr || path[0] == '\0' || strlen(path) >= SEND_EMAIL_PATH_SIZE) {
      return refuse(result, DESKTOP_API_BAD_ARGUMENTS, "attachment path is invalid or too long");
    }
    str_copy_trunc(record->attachment_paths[i], path, SEND_EMAIL_PATH_SIZE);
  }
  // A caller's own id is kept; null or empty asks for a generated one.
  if (request->task_id != nullptr && request->task_id[0] != '\0') {
    str_copy_trunc(record->task_id, request->task_id, sizeof record->task_id);
  } else if (task_id_generate(record->task_id, sizeof record->task_id) != RESULT_SUCCESS) {
    return refuse(result, DESKTOP_API_FAILED, "could not create send task");
  }
  return DESKTOP_API_OK;
}

// The composer allocates the bytes and this function frees them on each way out. Its message goes
// to the caller as the refusal text, so it must be filled in before the result is set.
DesktopApiCode document_build(const SendEmailRequest* request, SendTaskRecord* record, DesktopApiResult* result) {
  uint8_t* bytes = nullptr;
  size_t length = 0;
  char message[DESKTOP_API_MESSAGE_SIZE] = "";
  if (compose_build_kwix(record->subject, record->body, request->styles, &bytes, &length, message, sizeof message) !=
      1) {
    free(bytes);
    return refuse(result, DESKTOP_API_BAD_ARGUMENTS, message);
  }
  // The record holds the document in a fixed array, so the length is checked before the copy.
  if (length > sizeof record->document) {
    free(bytes);
    return refuse(result, DESKTOP_API_BAD_ARGUMENTS, COMPOSE_MSG_TOO_LONG);
  }
  memcpy(record->document, bytes, length);
  record->document_length = length;
  free(bytes);
  return DESKTOP_API_OK;
}

// A send that reached the queue but did not finish there (queued behind
// another send, or left to the retries) is finished by the durable send.
bool owned_by_durable_send(const char* task_id) {
  // A failed lookup counts as owned: the run then leaves the task open rather than reporting an
  // end that the durable send might contradict.
  bool owned = false;
  return send_task_owner_exists(task_id, &owned) != RESULT_SUCCESS || owned;
}

// Whether a part of the send commits, or has committed, on a server.
bool upload_committing(const char* task_id) {
  ObjectTransfer* transfers = nullptr;
  size_t count = 0;
  // When the transfers can't be read the answer is yes, so a cancel is refused rather than
  // promised wrongly.
  if (transfer_list_by_parent(task_id, &transfers, &count) != RESULT_SUCCESS) return true;
  bool committing = false;
  for (size_t i = 0; i < count && !committing; i++)
    committing = transfers[i].state == TRANSFER_STATE_COMMITTING || transfers[i].state == TRANSFER_STATE_COMPLETED;
  free(transfers);
  return committing;
}

// Whether the send can no longer be kept from its recipients: they are being
// told, or a part of it commits on a server.
bool past_cancelling(const char* task_id) {
  // Any doubt counts as past: a failed lookup, a recipient being told, or a committing part is
  // each enough.
  bool sent = false;
  return send_task_has_sent_intent(task_id, &sent) != RESULT_SUCCESS || sent || upload_committing(task_id);
}

}  // namespace

namespace {

// One send running on a thread of its own (desktop_api_send_start).
struct SendThread {
  // The thread keeps a pointer to `done`, so a slot must stay at its address while the thread
  // runs. A std::list gives that: adding, erasing or splicing other slots moves nothing.
  std::thread thread;
  std::atomic<bool> done{false};
};

Mutex g_sends_mutex;
std::list<SendThread> g_sends OMBRIX_GUARDED_BY(g_sends_mutex);

// Joins the sends that have ended; the caller holds the mutex.
void sends_reap_locked() OMBRIX_REQUIRES(g_sends_mutex) {
  for (auto it = g_sends.begin(); it != g_sends.end();) {
    // Only ended sends are joined, so a start never waits here for a send still under way.
    if (!it->done.load()) {
      ++it;
      continue;
    }
    // A std::thread must be joined before it is destroyed, or the program terminates; hence the
    // join before the erase.
    it->thread.join();
    it = g_sends.erase(it);
  }
}

// `done` is set last, after the record is freed, because from then on the slot may be joined and
// erased.
void send_thread_main(SendTaskRecord* record, std::atomic<bool>* done) {
  desktop_api_send_run(record);
  free(record);
  done->store(true);
}

}  // namespace

// Returns as soon as the thread exists. DESKTOP_API_OK means the task was created, not that the
// mail was sent; the task tells the outcome. The handle is filled during preparation, before the
// thread starts.
DesktopApiCode desktop_api_send_start(DesktopApiContext* ctx, const SendEmailRequest* request,
                                      SendEmailHandle* handle, DesktopApiResult* result) {
  SendTaskRecord* record = nullptr;
  const DesktopApiCode code = desktop_api_send_prepare(ctx, request, handle, result, &record);
  if (code != DESKTOP_API_OK) return code;
  {
    MutexLock lock(g_sends_mutex);
    // Collecting ended sends at each start keeps the list from growing without end.
    sends_reap_locked();
    SendThread& slot = g_sends.emplace_back();
    try {
      // From here the thread owns the record and frees it.
      slot.thread = std::thread(send_thread_main, record, &slot.done);
      return DESKTOP_API_OK;
    } catch (const std::system_error&) {
      // The slot has no thread, and joining it later would throw. It is still the last one,
      // because the mutex has been held since it was added.
      g_sends.pop_back();
    }
  }
  // No thread to be had: the send runs here, as a plain send does.
  desktop_api_send_run(record);
  free(record);
  return DESKTOP_API_OK;
}

// Waits for the sends listed at the moment of the call; one started after the list is taken is not
// waited for.
void desktop_api_sends_join() {
  std::list<SendThread> running;
  {
    MutexLock lock(g_sends_mutex);
    // Splicing moves the nodes without copying them, so the threads' pointers to `done` stay
    // valid. The joins then happen without the mutex, and a new start isn't held up by them.
    running.splice(running.end(), g_sends);
  }
  for (SendThread& send : running) send.thread.join();
}

// Blocks until the run has ended. DESKTOP_API_OK again speaks only of the preparation; a send that
// fails afterwards shows in its task.
DesktopApiCode desktop_api_send_email(DesktopApiContext* ctx, const SendEmailRequest* request,
                                      SendEmailHandle* handle, DesktopApiResult* result) {
  SendTaskRecord* record = nullptr;
  const DesktopApiCode code = desktop_api_send_prepare(ctx, request, handle, result, &record);
  if (code != DESKTOP_API_OK) return code;
  desktop_api_send_run(record);
  free(record);
  return DESKTOP_API_OK;
}

// On success the caller owns *out and must run it and free it; on a refusal *out is null and no
// cancel registration is left behind.
DesktopApiCode desktop_api_send_prepare(DesktopApiContext* ctx, const SendEmailRequest* request,
                                        SendEmailHandle* handle, DesktopApiResult* result, SendTaskRecord** out) {
  *out = nullptr;
  // Asked before the result is cleared and before the null test, which works because a null
  // context counts as not locked.
  if (desktop_request_locked(ctx, true)) return refuse(result, DESKTOP_API_NOT_READY, DESKTOP_API_LOCKED_TEXT);
  desktop_api_result_clear(result);
  if (ctx == nullptr || request == nullptr || handle == nullptr || request->recipients == nullptr ||
      request->subject == nullptr || request->body == nullptr) {
    return refuse(result, DESKTOP_API_BAD_ARGUMENTS, "send email args");
  }
  if (ctx->ready == 0) return refuse(result, DESKTOP_API_NOT_READY, DESKTOP_API_NOT_READY_TEXT);
  if (ctx->mail_db_open == 0) return refuse(result, DESKTOP_API_NOT_READY, DESKTOP_API_DB_NOT_OPEN_TEXT);
  if (request->attachment_count > SEND_EMAIL_MAX_ATTACHMENTS) {
    return refuse(result, DESKTOP_API_BAD_ARGUMENTS, "too many attachments");
  }
  if (request->compression_mode >= 3) {
    return refuse(result, DESKTOP_API_BAD_ARGUMENTS, "invalid attachment compression mode");
  }
  // Cleared only once the arguments are known to be good. A refusal after this point leaves an
  // empty task id in the handle.
  memset(handle, 0, sizeof *handle);
  // Zeroed memory gives the recipient count its start at 0. RecordPtr frees the record on each
  // refusal below until it is released to the caller.
  RecordPtr record(static_cast<SendTaskRecord*>(calloc(1, sizeof(SendTaskRecord))));
  if (!record) return refuse(result, DESKTOP_API_RESOURCES, "could not allocate send task");

  DesktopApiCode code = record_fill(request, record.get(), result);
  if (code != DESKTOP_API_OK) return code;
  // Built before the task is created, so a message that can't be composed leaves no task behind.
  if ((code = document_build(request, record.get(), result)) != DESKTOP_API_OK) return code;
  if (task_create(record->task_id, SEND_EMAIL_PREPARING_TEXT) != RESULT_SUCCESS) {
    return refuse(result, DESKTOP_API_FAILED, "could not create send task");
  }
  str_copy_trunc(handle->task_id, record->task_id, sizeof handle->task_id);
  // Registered before the run begins, so a cancel that arrives while the thread is still starting
  // finds the send.
  send_cancel_register(record->task_id);
  *out = record.release();
  return DESKTOP_API_OK;
}

// Borrows the record and reports only through the task. It must not be freed before this returns,
// since the request built here points into it.
void desktop_api_send_run(const SendTaskRecord* record) {
  if (record == nullptr) return;
  CoreSendRecipient recipients[SEND_EMAIL_MAX_RECIPIENTS];
  for (int i = 0; i < record->recipient_count; i++) recipients[i] = {record->recipients[i], INPROC_SEND_TO};
  CoreSendAttachment attachments[SEND_EMAIL_MAX_ATTACHMENTS];
  for (int i = 0; i < record->attachment_count; i++) attachments[i] = {record->attachment_paths[i], nullptr};
  CoreSendRequest request{};
  request.recipients = recipients;
  request.recipient_count = record->recipient_count;
  request.subject = record->subject;
  request.body = record->body;
  request.document = record->document;
  request.document_length = record->document_length;
  request.storage_days = record->storage_days;
  request.compression_mode = record->compression_mode;
  request.attachments = attachments;
  request.attachment_count = record->attachment_count;
  request.task_id = record->task_id;

  // The nothrow form turns a lack of memory into a failed task; an exception leaving the send's
  // thread would end the process.
  std::unique_ptr<CoreSendResult> outcome(new (std::nothrow) CoreSendResult());
  if (!outcome) {
    // This early way out must unregister as well, or the task would go on looking cancellable.
    send_cancel_unregister(record->task_id);
    task_fail(record->task_id, SEND_EMAIL_FAILED_TEXT);
    return;
  }
  const InprocResult rc = inproc_send_timed(&request, outcome.get());
  // A cancel that came after the send's last check, while the queue took
  // it: the durable send it left is stopped, not retried.
  bool delivered = false;
  if (rc != INPROC_OK && send_cancel_check(record->task_id, false) && owned_by_durable_send(record->task_id))
    dsend_stop(record->task_id, &delivered);
  send_cancel_unregister(record->task_id);
  // A recipient not told may have refused the message, or wait for a retry:
  // the durable send says which and ends the task, never a success here.
  if (rc == INPROC_OK && (outcome->all_told != 0 || !owned_by_durable_send(record->task_id))) {
    // Sent when all recipients were told; with warnings when some were not and no durable send is
    // left to deal with them. If some were not told but a durable send owns the task, the branch
    // below takes it.
    task_complete_plain(record->task_id, outcome->all_told != 0 ? SEND_EMAIL_SENT_TEXT : SEND_EMAIL_WARNINGS_TEXT);
    return;
  }
  // Taken for an unfinished success and for a failure alike: the task is neither completed nor
  // failed here, because the durable send will end it.
  if (owned_by_durable_send(record->task_id)) {
    send_task_publish_pending();
    return;
  }
  // No durable send remains, so nothing else would end the task; the send's own message is
  // preferred to the general text.
  task_fail(record->task_id, outcome->message[0] != '\0' ? outcome->message : SEND_EMAIL_FAILED_TEXT);
}

// Works in two steps, because a send may be running here, waiting as a durable send, or both: the
// running one is asked to end, then the durable one is stopped.
DesktopApiCode desktop_api_send_cancel(DesktopApiContext* ctx, const char* task_id, uint32_t* too_late,
                                       DesktopApiResult* result) {
  if (desktop_request_locked(ctx, true)) return refuse(result, DESKTOP_API_NOT_READY, DESKTOP_API_LOCKED_TEXT);
  desktop_api_result_clear(result);
  if (too_late != nullptr) *too_late = 0;
  if (ctx == nullptr || task_id == nullptr || task_id[0] == '\0') {
    return refuse(result, DESKTOP_API_BAD_ARGUMENTS, "send cancel args");
  }
  // Asked before anything is changed, so a send that is too late to cancel goes on undisturbed.
  if (past_cancelling(task_id)) return refuse_too_late(too_late, result, SEND_EMAIL_TOO_LATE_TEXT);
  // The send's own steps see the cancel (its preparation, staging and
  // upload end); a durable send of the task is stopped, so no later run
  // takes it up and whatever reached a server is deleted.
  const int answer = send_cancel_request(task_id);
  bool delivered = false;
  const CoreResult stopped = dsend_stop(task_id, &delivered);
  // Recipients may have been reached between the check above and the stop, so the stop's own
  // answer is looked at again.
  if (stopped == RESULT_SUCCESS && delivered) return refuse_too_late(too_late, result, SEND_EMAIL_TOO_LATE_TEXT);
  // Either step is enough: a waiting durable send with no running part is cancelled by the stop
  // alone, and a send not yet queued by the recorded request alone.
  if (answer == SEND_CANCEL_RECORDED || stopped == RESULT_SUCCESS) return DESKTOP_API_OK;
  return refuse_too_late(too_late, result,
                         answer == SEND_CANCEL_TOO_LATE ? SEND_EMAIL_TOO_LATE_TEXT : SEND_EMAIL_NOT_CANCELLABLE_TEXT);
}

// Reports two separate things: whether a running send is registered for cancelling, and whether a
// durable send still works on the task. Either output may be null.
DesktopApiCode desktop_api_send_state(DesktopApiContext* ctx, const char* task_id, uint32_t* cancellable,
                                      int32_t* durable_state, DesktopApiResult* result) {
  if (desktop_request_locked(ctx, true)) return refuse(result, DESKTOP_API_NOT_READY, DESKTOP_API_LOCKED_TEXT);
  desktop_api_result_clear(result);
  if (cancellable != nullptr) *cancellable = 0;
  // -1 means unknown. It stays when the database is closed or a lookup fails, so a caller can't
  // mistake that for 0.
  if (durable_state != nullptr) *durable_state = -1;
  if (ctx == nullptr || task_id == nullptr || task_id[0] == '\0') {
    return refuse(result, DESKTOP_API_BAD_ARGUMENTS, "send task state args");
  }
  if (cancellable != nullptr) *cancellable = send_cancel_is_registered(task_id) ? 1 : 0;
  if (ctx->mail_db_open != 0 && durable_state != nullptr) {
    bool owned = false;
    bool given_up = false;
    // Both lookups must succeed. An owned task gives 1, but 0 once it is given up; a task without
    // an owner gives 0.
    if (send_task_owner_exists(task_id, &owned) == RESULT_SUCCESS &&
        parent_job_task_is_given_up(task_id, &given_up) == RESULT_SUCCESS) {
      *durable_state = owned && !given_up ? 1 : 0;
    }
  }
  return DESKTOP_API_OK;
}

// Durable send queue and worker: a prepared message becomes a parent job
// holding its whole request (parent_jobs, send_request), runs at once when no
// other send holds the send lock, and is otherwise left to one background
// worker that looks at the queue at least once a minute, and again at once
// after a run (a send queued behind it never waits that minute). A run
// uploads the message (upload_send_run), tells the recipients
// (tell_send_run) and hands the send to the tell side; a failed run is
// scheduled again on the retry registry's growing delay, given up only when
// the placement status agrees it is undeliverable, and a stopped send
// becomes a draft whose remote objects are deleted. Everything needed to
// continue lives in the mail database.
//
// Process-wide state: the send lock (only ever tried), the current-send lock
// guarding the current send GUID, the worker thread and its stop and wake
// flags. Lock order: send lock, current-send lock, then the tell dispatch
// mutex (send_publish.h); the database's recursive mutex is never held
// across a run.
//
// Results: RESULT_SUCCESS; RESULT_INVALID_PARAM refused input; RESULT_BUSY
// queued behind a running send, already queued, stopped or delivered;
// RESULT_NOT_FOUND no identity or no open job; otherwise the failing step's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "core/thread_annotations.h"
#include "core/transport.h"
#include "mail/recipient_list.h"
#include "mail/send_publish.h"

struct UploadResult;
struct TellSendResult;
struct ParentJobRef;

enum {
  DSEND_MAX_RECIPIENTS = 50,
  DSEND_MAX_ATTACHMENTS = 244,
  DSEND_MAX_DOCUMENT = 524288,
  DSEND_FAILURE_TEXT_SIZE = 160,   // "%s (code %d)" with its NUL
  DSEND_WAIT_SLICES = 60,          // one-second sleeps between idle passes
  DSEND_STACK_SIZE = 8 * 1024 * 1024,
  DSEND_PREVIEW_MAX = 255,
};

// Task messages (shown to the user).
#define DSEND_QUEUED_TEXT "Durable send queued"
#define DSEND_RECOVERING_TEXT "Recovering durable send"
#define DSEND_RESTORING_TEXT "Restoring failed send"
#define DSEND_PENDING_TEXT "Send pending: durable request queued"
#define DSEND_UNAVAILABLE_TEXT "Send pending or unavailable; durable recovery retains any saved request"
#define DSEND_STOPPED_DRAFT_TEXT "Stopped: saved to Drafts"

// What the caller queues. Every pointer is borrowed for the call.
struct DsendJob {
  const char* wallet_path;  // the paying wallet
  const uint8_t* document;  // the message document, or null with document_path
  size_t document_length;
  const char* document_path;
  const char* const* attachment_paths;  // upload sources, attachment_count of them
  const char* attachment_text;          // or one text separated by ',' or ';'
  int32_t attachment_count;
  const uint8_t* guid;  // 16 bytes, or null for a fresh one
  int64_t lifetime_weeks;
  int64_t lifetime_days;
  const char* task_id;
};

struct DsendMessage {
  const RecipientEntry* recipients;  // or null with the three texts below
  int32_t recipient_count;
  const char* to;
  const char* cc;
  const char* bcc;
  const char* subject;
  const char* preview;
  const char* body;
  size_t body_length;
  const char* const* attachment_paths;  // snapshots, attachment_count of them
  int32_t attachment_count;
  const char* task_id;
};

// ---------------------------------------------------------------------------
// Queueing

// Queues the send and runs it at once when the send lock is free. `run`
// and `result` are cleared here; the send GUID lands in run->file_guid.
// RESULT_SUCCESS when the run succeeded, RESULT_BUSY when queued behind a
// running send (text DSEND_PENDING_TEXT) or queued before, else the code of
// the failed check or run (a failed run stays queued and scheduled). A
// failing answer always leaves a text in the result.
CoreResult dsend_enqueue(const DsendJob* job, const DsendMessage* message, const TransportOps* transport,
                         UploadResult* run, TellSendResult* result);
// The same inside a nested upload-timing section.
CoreResult dsend_enqueue_job(const DsendJob* job, const DsendMessage* message, const TransportOps* transport,
                             UploadResult* run, TellSendResult* result);

// ---------------------------------------------------------------------------
// Worker

// RESULT_INVALID_PARAM without a transport, RESULT_BUSY when running,
// RESULT_ERROR when the thread cannot be created.
CoreResult dsend_worker_start(const TransportOps* transport);
void dsend_worker_stop();
void dsend_worker_join();
bool dsend_stop_requested();
// Asks the worker for a pass within about a second.
void dsend_worker_wake();

// The send lock (one run at a time; only ever tried) and the current-send
// lock, named for the thread-safety analysis. Order as above.
extern Mutex dsend_current_mutex OMBRIX_ACQUIRED_BEFORE(tell_dispatch_mutex, mail_db_connection_mutex);
extern Mutex dsend_send_mutex OMBRIX_ACQUIRED_BEFORE(dsend_current_mutex, tell_dispatch_mutex, mail_db_connection_mutex);

// RESULT_INVALID_PARAM without a transport, RESULT_BUSY when the send lock
// is held, else one pass.
CoreResult dsend_process_now(const TransportOps* transport) OMBRIX_EXCLUDES(dsend_send_mutex);
// One pass: stopped sends, given-up sends, then at most one run. The caller
// holds the send lock (dsend_send_trylock); the pass releases it.
CoreResult dsend_process_pass(const TransportOps* transport) OMBRIX_RELEASE(dsend_send_mutex);
// One run of one parent job.
CoreResult dsend_run_job(const ParentJobRef* job, const TransportOps* transport, UploadResult* run,
                         TellSendResult* result);

// ---------------------------------------------------------------------------
// Bookkeeping after a failed run

// RESULT_BUSY changes nothing; otherwise one more failed-attempt marker, a
// retry-registry entry and a state-3 revision due after the delay, or a
// give-up when the run flagged the send undeliverable and the placement
// status agrees.
CoreResult dsend_schedule_retry_or_give_up(const ParentJobRef* job, CoreResult code, const char* text,
                                           bool undeliverable);
void dsend_restore_failed(const ParentJobRef* job);
// Once per start, before the worker: drafts stopped sends saved in the
// earlier form are mended (drafts_repair_stopped), and given-up sends have
// their tasks marked failed again.
void dsend_startup_task_sync();
// "%s (code %d)" with the code's failure text.
void dsend_failure_text(CoreResult code, char* out, size_t size);

// ---------------------------------------------------------------------------
// Shared with the controls (dsend_controls.h)

bool dsend_send_trylock() OMBRIX_TRY_ACQUIRE(true, dsend_send_mutex);
void dsend_send_unlock() OMBRIX_RELEASE(dsend_send_mutex);
void dsend_current_lock() OMBRIX_ACQUIRE(dsend_current_mutex);
void dsend_current_unlock() OMBRIX_RELEASE(dsend_current_mutex);
// Under the current-send lock: whether the GUID is the running send's.
bool dsend_is_current_locked(const uint8_t guid[16]) OMBRIX_REQUIRES(dsend_current_mutex);
// Wall-clock seconds and monotonic milliseconds the queue uses.
int64_t dsend_now();
int64_t dsend_monotonic_ms();

#ifdef OMBRIX_FAILPOINTS
// Test builds only: replaces the clocks (null restores the real ones).
void dsend_test_set_clock(int64_t (*wall_seconds)(), int64_t (*monotonic_ms)());
// Test builds only: called between the upload and the state re-read of a run.
void dsend_test_set_after_upload(void (*hook)(const uint8_t guid[16]));
// Test builds only: called after the tell step of a run, before the job is
// marked handed off.
void dsend_test_set_after_tell(void (*hook)(const uint8_t guid[16]));
// Test builds only: clears the stop and wake flags a stopped worker left.
void dsend_test_reset_flags();
#endif

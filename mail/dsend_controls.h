// The GUI's controls over queued durable sends: stop, retry now, and the two
// read-only views (status for the sending pane, subject). Stop and retry
// write the send's state record (send_state_record.h) and wake the worker
// of dsend_queue.h, which does the work on its next pass; the views rebuild
// everything from the parent job's checkpoints, so they read the same before
// and after a restart.
//
// Threads: the GUI's job thread. Retry now runs under the send lock, taken
// without waiting; stop takes the current-send lock, then the tell dispatch
// mutex, never the send lock, so it can land while a run uploads. Every
// state change goes through the revision rule, so of a stop and a retry
// that race exactly one is stored and the other answers RESULT_BUSY.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "mail/send_request.h"

enum {
  DSEND_SUBJECT_SIZE = 256,
  DSEND_STATUS_TEXT_SIZE = 640,
  DSEND_TIME_LABEL_SIZE = 64,
};

// Shown in the sending pane.
#define DSEND_STATUS_DRAFT_TEXT "Stopped: saved to Drafts"
#define DSEND_STATUS_RETRY_REQUESTED_TEXT "Queued: Retry requested."
#define DSEND_STATUS_STOPPING_TEXT "Stopping: cleanup pending."
#define DSEND_STATUS_WAITING_TEXT "Queued: Waiting to send."
#define DSEND_SEND_AGAIN_SUFFIX " Send the message again."

// Filled by dsend_status_get; free the body with dsend_status_free.
struct DurableSendStatus {
  uint8_t guid[16];
  char subject[DSEND_SUBJECT_SIZE];
  char* body;  // owned by the record, NUL-terminated
  size_t body_length;
  uint32_t sender_serial;
  uint8_t sender_denomination;
  int32_t recipient_count;
  struct {
    uint32_t serial_number;
    uint8_t denomination;
    uint8_t kind;
  } recipients[SEND_REQUEST_MAX_RECIPIENTS];
  uint8_t fee_flag;
  char status_text[DSEND_STATUS_TEXT_SIZE];
  char time_label[DSEND_TIME_LABEL_SIZE];
  int32_t servers_completed;
  int32_t server_count;
  int32_t revision;
  uint8_t stuck;
  uint8_t draft;
};

// Stop: RESULT_SUCCESS when the send is stopping, already stopped or already
// delivered (`delivered_out` then true); RESULT_NOT_FOUND when the task owns
// no send; RESULT_INVALID_PARAM for missing arguments; else the failing step's.
CoreResult dsend_stop(const char* task_id, bool* delivered_out);
// Retry now, naming the revision the GUI last showed: RESULT_SUCCESS when the
// retry is (or already was) requested; RESULT_BUSY when the send lock is
// held, the send was delivered or stopped, or the revision is newer than the
// stored one; RESULT_INVALID_PARAM for a stale revision whose successor is
// not a retry request.
CoreResult dsend_retry_now(const char* task_id, int32_t revision);

// Views
CoreResult dsend_status_get(const char* task_id, DurableSendStatus* out);
void dsend_status_free(DurableSendStatus* status);
CoreResult dsend_subject_get(const char* task_id, char* out, size_t size);
// The time label of a moment `then` seen at `now` (Unix seconds, local
// time): "%H:%M" the same day, "Yesterday", the weekday within a week,
// else the month abbreviation and day (also for a moment in the future).
void dsend_time_label(int64_t then, int64_t now, char* out, size_t size);

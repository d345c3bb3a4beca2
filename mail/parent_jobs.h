// Parent jobs: every durable send is one row of ombrix_parent_jobs (its
// send GUID and the task id of its background task) plus numbered
// checkpoints in ombrix_parent_checkpoints. A checkpoint is written once and
// never changed; its payload is stored with its SHA-256 and checked on every
// read. Newer facts go to new slots. This file owns the slot map, the
// checkpoint write and read, creation and listing of parent jobs, the
// failed-attempt and acknowledgement markers, the cleanup ledger of remote
// objects (ombrix_parent_cleanup), the two conversions of a send back into a
// draft, and the transfer manager's parent hooks.
//
// Results: RESULT_SUCCESS; RESULT_ERROR database error or damaged
// checkpoint; RESULT_INVALID_PARAM missing argument, bad slot or GUID, or
// database closed; RESULT_MEMORY_ERROR; RESULT_NOT_FOUND; RESULT_CORRUPT_FILE
// (a record that does not parse); RESULT_BUSY conflict (a slot that already
// holds other bytes, an existing draft).
//
// Threads: any. Every operation holds the mail database connection's
// recursive mutex from its first statement to its last (savepoint
// operations across the whole savepoint); nothing else is locked here. The
// send lock and current-send lock of the send queue sit above these calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "mail/attachments.h"
#include "mail/emails.h"
#include "mail/mail_sql.h"
#include "mail/send_state_record.h"

// Slot map (on disk). Slots 9 and 99 are unused; negative slots, 357 to 999
// and slots past the last state revision are refused.
enum : int64_t {
  PARENT_SLOT_REQUEST = 0,         // SendRequestRecord, written by parent_create
  PARENT_SLOT_PLAN = 1,            // SendPlanRecord
  PARENT_SLOT_GIVE_UP_TEXT = 2,    // give-up text with its NUL, 1 to 512 bytes
  PARENT_SLOT_FAILED_FIRST = 3,    // failed-attempt markers "failed", slots 3 to 7
  PARENT_SLOT_FAILED_LAST = 7,
  PARENT_SLOT_DONE = 8,            // "done": the given-up task was marked failed
  PARENT_SLOT_ACKNOWLEDGED = 10,   // "done": the GUI acknowledged the give-up
  PARENT_SLOT_SERVER_LIST_FIRST = 11,  // ServerListRevision, one per slot in order
  PARENT_SLOT_SERVER_LIST_LAST = 98,
  PARENT_SLOT_STAGING_FIRST = 100,  // FileStagingRecord of file type t at 100 + t
  PARENT_SLOT_STAGING_LAST = 355,
  PARENT_SLOT_CREATED = 356,  // "%lld" creation time with its NUL
  PARENT_SLOT_STATE_FIRST = SEND_STATE_FIRST_SLOT,  // revision N at 999 + N
  PARENT_SLOT_STATE_LAST = 999 + (int64_t)SEND_STATE_MAX_REVISION,
};

enum {
  PARENT_TASK_ID_SIZE = 64,      // 1 to 63 characters of [A-Za-z0-9_-] and a NUL
  PARENT_LIST_FIRST = 8,         // list capacity to start with; doubles
  PARENT_LIST_MAX = 4096,        // a longer list is refused
  PARENT_FAILED_MARKERS = 5,     // slots 3 to 7
  PARENT_GIVE_UP_TEXT_MAX = 512  // bytes of slot 2, NUL included
};

// On disk: marker payloads, stored without a NUL.
#define PARENT_MARKER_FAILED "failed"
#define PARENT_MARKER_DONE "done"
// On disk: ombrix_parent_cleanup.note once confirmed.
#define PARENT_CLEANUP_CONFIRMED_NOTE "durable delete acknowledged"

// One open parent job as listed.
struct ParentJobRef {
  uint8_t guid[MAIL_GUID_SIZE];
  char task_id[PARENT_TASK_ID_SIZE];
};

// Outcome classes of parent_jobs_filter_by_outcome.
enum : int { PARENT_OUTCOME_ACTIVE = 0, PARENT_OUTCOME_GIVEN_UP = 1, PARENT_OUTCOME_UNACKNOWLEDGED = 2 };

// ---------------------------------------------------------------------------
// Checkpoints

// Stores `length` (1 to CHECKPOINT_PAYLOAD_MAX) bytes in a slot of an open
// parent job, never replacing a stored slot, then reads the slot back:
// RESULT_SUCCESS when it holds these bytes, RESULT_BUSY when it holds others
// (the first stay), RESULT_NOT_FOUND when there is no open parent job of the
// GUID. RESULT_INVALID_PARAM for an all-zero GUID, a slot outside the map or a
// bad length. The payload is borrowed for the call.
CoreResult parent_checkpoint_write(const uint8_t guid[MAIL_GUID_SIZE], int64_t slot, const void* payload,
                                   size_t length);
// A fresh malloc'd copy of a slot's payload (the caller frees it), checked
// against its SHA-256: RESULT_NOT_FOUND when the slot is absent; RESULT_ERROR
// when it is empty, oversized, its hash column is not 32 bytes or the hash
// differs. Reads closed (handed-off) jobs too.
CoreResult parent_checkpoint_read(const uint8_t guid[MAIL_GUID_SIZE], int64_t slot, uint8_t** payload_out,
                                  size_t* length_out);
// Whether the slot number is in the slot map.
bool parent_slot_valid(int64_t slot);

// ---------------------------------------------------------------------------
// Parent jobs

// Creates the job with its request in slot 0 and the creation time in slot
// 356, all or nothing. RESULT_INVALID_PARAM for an all-zero GUID or a bad
// task id; RESULT_ERROR on every other failure (an existing GUID or task id
// included), with nothing left behind.
CoreResult parent_create(const uint8_t guid[MAIL_GUID_SIZE], const char* task_id, const void* request,
                         size_t length);
// Lists are malloc'd arrays the caller frees with free(); on every failure
// the outputs are null and 0. Order: the database's natural order.
// Every job not handed off. A row with a bad GUID or task id, a 4097th row or
// a failed allocation discards the whole list (RESULT_ERROR).
CoreResult parent_jobs_list_open(ParentJobRef** list_out, size_t* count_out);
// Open jobs whose latest state is not 6 (stopped and saved as draft).
CoreResult parent_jobs_list_resumable(ParentJobRef** list_out, size_t* count_out);
// Resumable jobs of one outcome class.
CoreResult parent_jobs_list_active(ParentJobRef** list_out, size_t* count_out);
CoreResult parent_jobs_list_given_up(ParentJobRef** list_out, size_t* count_out);
CoreResult parent_jobs_list_unacknowledged(ParentJobRef** list_out, size_t* count_out);
// Filters in place, keeping order. A read failure frees the list, nulls it
// and answers that code.
CoreResult parent_jobs_filter_resumable(ParentJobRef** list, size_t* count);
CoreResult parent_jobs_filter_by_outcome(ParentJobRef** list, size_t* count, int outcome_class);

// The GUID of the open job of a task id; RESULT_NOT_FOUND when none,
// RESULT_ERROR when the stored GUID is not 16 bytes.
CoreResult parent_job_find_by_task(const char* task_id, uint8_t guid_out[MAIL_GUID_SIZE]);
// False (and RESULT_SUCCESS) without an open job. With a state record: true
// when its state is 4 (given up); without one: true when slot 2 exists.
CoreResult parent_job_task_is_given_up(const char* task_id, bool* flag_out);
// True when a task owner row of the task id joins a sent intent by GUID: the
// send reached the tell side.
CoreResult send_task_has_sent_intent(const char* task_id, bool* flag_out);
// last_attempt to one more than the largest of the table; handed_off = 1 only
// when a task owner row of the same GUID and task id exists. Each succeeds
// only when exactly one row changed.
CoreResult parent_job_touch_attempt(const uint8_t guid[MAIL_GUID_SIZE]);
CoreResult parent_job_mark_handed_off(const uint8_t guid[MAIL_GUID_SIZE]);

// ---------------------------------------------------------------------------
// Markers

// Counts the failed-attempt markers of slots 3 to 7 (at most 5). With `mark`
// the first missing slot gets "failed" and counts too; the answer is then
// the write's. With all five present nothing is written. A read failure
// other than a missing slot answers RESULT_ERROR (RESULT_MEMORY_ERROR when
// memory ran out).
CoreResult parent_failed_attempts_record(const uint8_t guid[MAIL_GUID_SIZE], bool mark, int* count_out);
// Writes slot 10 "done" for a given-up task; RESULT_INVALID_PARAM when the
// send is not given up.
CoreResult dsend_acknowledge_failure(const char* task_id);

// ---------------------------------------------------------------------------
// Cleanup ledger (remote objects of a stopped send)

// Registers the pair once (a second call changes nothing).
CoreResult parent_cleanup_register(const uint8_t guid[MAIL_GUID_SIZE], const uint8_t operation_id[MAIL_GUID_SIZE]);
// RESULT_NOT_FOUND when the pair is not registered.
CoreResult parent_cleanup_is_confirmed(const uint8_t guid[MAIL_GUID_SIZE], const uint8_t operation_id[MAIL_GUID_SIZE],
                                       bool* confirmed_out);
// RESULT_ERROR unless exactly one row changed.
CoreResult parent_cleanup_confirm(const uint8_t guid[MAIL_GUID_SIZE], const uint8_t operation_id[MAIL_GUID_SIZE]);

// ---------------------------------------------------------------------------
// Draft conversions

// Turns a stopped send into a draft: `state` must be state 6 with a token
// equal to the message id (else RESULT_INVALID_PARAM, nothing changed). In
// one savepoint: the message inserted as a read draft, its attachment rows,
// then the state record. RESULT_BUSY when the message already exists. The
// draft and state 6 appear together or not at all.
CoreResult stopped_draft(const uint8_t guid[MAIL_GUID_SIZE], const EmailRecord* message,
                         const AttachmentRecord* attachments, int count, const SendStateRecord* state);
// Turns a failed send into a draft: RESULT_SUCCESS without change when the
// message is already a draft; RESULT_ERROR when it is in another folder or a
// step fails (nothing kept).
CoreResult failed_draft(const EmailRecord* message, const AttachmentRecord* attachments, int count);

// ---------------------------------------------------------------------------
// Transfer manager hooks (installed by mail_install_product_hooks)

// The latest send state of the open job of a task id (0 without a state
// record), or -1 when the task has no open job or its state cannot be read.
int parent_task_send_state(const char* task_id);
// The task ids of every open job, as a malloc'd array (the caller frees it).
CoreResult parent_task_ids_open(char (**ids_out)[PARENT_TASK_ID_SIZE], size_t* count_out);

#ifdef OMBRIX_FAILPOINTS
// Test builds only: the next attachment row stopped_draft writes fails with
// RESULT_ERROR (one shot), to show that nothing of the draft is kept.
void parent_test_fail_next_draft_attachment();
#endif

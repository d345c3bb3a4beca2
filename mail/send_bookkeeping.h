// Send-side bookkeeping: the durable, exactly-once records of a send's
// notifications (tells) to its recipients' beacon nodes.
//   - ombrix_pending_tells: one outgoing notification per recipient beacon,
//     with its stored context, status ('pending', 'sent' or 'failed'),
//     retry count and last error;
//   - ombrix_tell_outbox_keys: a key derived from sender, message,
//     recipient and beacon that maps to exactly one notification row, so a
//     send run again after a crash reuses what it prepared;
//   - ombrix_sent_intents / ombrix_sent_intent_tells: what the Sent folder
//     must show once every notification is settled, and which rows belong
//     to it;
//   - ombrix_send_task_owners: the task record that owns a send and whether
//     its final status has been published.
//
// Threads: the send pipeline's tell step, retry worker and publisher call
// these from their own threads. The claim, the finishing of intents and the
// owner listing hold the connection mutex for their whole run; the first
// two refuse to start inside an open transaction. Results: RESULT_SUCCESS ok, 1 database
// error or database closed, RESULT_INVALID_PARAM invalid argument, RESULT_MEMORY_ERROR out of memory, 11 not
// found, RESULT_BUSY send stopped by the user.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "mail/mail_sql.h"
#include "mail/tell_context.h"

enum {
  OUTBOX_MAX_ENTRIES = 50,
  OUTBOX_INTENT_KEY_SIZE = 160,
  PENDING_TELL_STATUS_SIZE = 16,
  PENDING_TELL_ERROR_SIZE = 256,
  SEND_TASK_ID_SIZE = 64,
  TELL_BEACON_PRIMARY = 11,
  TELL_BEACON_SECONDARY = 14,
};

// PendingTellStatus: the texts are on disk, the numbers in memory.
enum : int32_t { PENDING_TELL_PENDING = 0, PENDING_TELL_SENT = 1, PENDING_TELL_FAILED = 2 };
#define PENDING_TELL_TEXT_PENDING "pending"
#define PENDING_TELL_TEXT_SENT "sent"
#define PENDING_TELL_TEXT_FAILED "failed"
// The error text of a notification prepared by the claim (on disk).
#define PENDING_TELL_PREPARED_TEXT "prepared before first notification dispatch"

// One notification of a send as the send pipeline hands it over.
struct OutboxEntry {
  TellContext context;
  uint8_t beacon;   // 11 or 14
  int64_t tell_id;  // 0 until claimed
  int32_t status;   // PendingTellStatus
};

// What the Sent folder must show for a send; texts are borrowed.
struct SentIntentText {
  const char* subject;
  const char* recipients;  // address text
  const char* preview;
  const char* body;
  int64_t timestamp;
  const char* task_id;  // optional
};

struct PendingTellRecord {
  int64_t id;
  uint8_t file_guid[MAIL_GUID_SIZE];
  uint32_t recipient_sn;
  int8_t recipient_denomination;
  uint8_t beacon;  // 14 when stored as 14, else 11
  char status[PENDING_TELL_STATUS_SIZE];
  int32_t retry_count;
  char last_error[PENDING_TELL_ERROR_SIZE];
  int64_t created_at;
  int64_t last_attempt;
};

struct SendTaskOwnerRecord {
  char task_id[SEND_TASK_ID_SIZE];
  uint8_t guid[MAIL_GUID_SIZE];
  int32_t recipient_count;
  int32_t sent;
  int32_t failed;
  int32_t pending;
  bool done;       // the sent intent is finished
  bool published;  // the task was told the settled outcome
};

// Notifications
// Adds a 'pending' notification (retry count 0, created and last-attempt
// time now). Beacon 14 is stored as 14, anything else as 11; an empty blob
// or error text is stored as NULL.
CoreResult pending_tell_insert(const uint8_t file_guid[MAIL_GUID_SIZE], uint32_t recipient_sn,
                               int recipient_denomination, int beacon, const uint8_t* blob, size_t blob_length,
                               const char* error_text);
// The key of a notification: "v1:%d:%u:%s:%d:%u:%u:%u:%u". False when the
// entry's context has no recipient.
bool tell_outbox_intent_key(const OutboxEntry* entry, char out[OUTBOX_INTENT_KEY_SIZE]);
// Returns the notification of the entry's key, creating it once; the
// stored context wins over the entry's. Runs inside the caller's
// transaction.
CoreResult tell_outbox_get_or_create(OutboxEntry* entry);
// Claims all notifications of a send (1 to 50 entries), records the sent
// intent (optional) and the task owner, in one transaction. On any failure
// nothing is recorded and every tell id is 0.
CoreResult send_task_owner_claim(OutboxEntry* entries, int count, const SentIntentText* intent);
CoreResult tell_outbox_claim(OutboxEntry* entries, int count);
// Newest first; an empty or null status lists all. Free with free().
CoreResult pending_tell_list(const char* status, PendingTellRecord** list_out, int* count_out);
// A heap copy of the stored context blob (free with free()); 11 when the
// row or its blob is missing.
CoreResult pending_tell_get_context(int64_t id, uint8_t** bytes_out, size_t* size_out);
// Settles a pending notification ('sent', 'failed'), or counts one more
// retry ('pending'). Only a pending row changes: 11 otherwise.
CoreResult pending_tell_set_status(int64_t id, const char* status, const char* error_text);
// A failed attempt that will be retried: error, optional new context and
// time; the retry count is not touched. Blob and length come both or neither.
CoreResult pending_tell_keep_pending(int64_t id, const char* error_text, const uint8_t* blob, size_t blob_length);
// Updates the pending or failed notifications of one message for one beacon
// (14, else 11). The status must be 'pending', 'sent' or 'failed' (else 4).
CoreResult pending_tell_update_for_beacon(const uint8_t file_guid[MAIL_GUID_SIZE], int beacon, const char* status,
                                          const uint8_t* blob, size_t blob_length, const char* error_text,
                                          int* changed_out);
CoreResult pending_tell_requeue_failed(int64_t id);  // 11 when the row was not failed
// Deletes sent notifications that no outbox key refers to.
CoreResult pending_tell_purge_sent(int* removed_out);

// Intents and owners
CoreResult sent_intent_exists(const uint8_t guid[MAIL_GUID_SIZE],
                              bool* exists_out);  // RESULT_INVALID_PARAM when closed
// True when the task id owns a send or a parent job; an empty id: false, 0.
CoreResult send_task_owner_exists(const char* task_id, bool* exists_out);
// Every unpublished owner with the state of its notifications; one
// inconsistent row fails the whole listing. Free with free().
CoreResult send_task_owner_list(SendTaskOwnerRecord** list_out, int* count_out);
// The same listing for the published owners.
CoreResult send_task_owner_list_published(SendTaskOwnerRecord** list_out, int* count_out);
// The owner of `task_id`, published or not; RESULT_NOT_FOUND when none.
CoreResult send_task_owner_get(const char* task_id, SendTaskOwnerRecord* out);
// The recipients of the send `guid` whose notification failed for good, in
// the order they were claimed: `addresses` gets them joined by ", ",
// `reasons` each followed by its reason in brackets. Either output may be
// null; a recipient that does not fit whole is left out of both and the
// result is RESULT_ERROR (the outputs then hold those that fit).
CoreResult send_refused_recipients(const uint8_t guid[MAIL_GUID_SIZE], char* addresses, size_t addresses_size,
                                   char* reasons, size_t reasons_size);
// Marks the owner published once its intent is done and every linked
// notification is 'sent' or 'failed'; 1 when not eligible.
CoreResult send_task_owner_publish(const char* task_id);
// Finishes every open sent intent, oldest first, one transaction each: the
// Sent copy, then one counted send per recipient contact.
CoreResult sent_intents_finish_all();

// The core send: the first half of the road of one message. It takes a
// prepared send request, checks it, proves the mailbox identity and the inbox
// fee, copies every attachment once into a durable snapshot of its own,
// records the Sent archive, compresses the attachments, encodes the outgoing
// document and hands the send to the durable send queue. A cancel (the
// cancel table) is looked at between these steps and ends the send with
// nothing queued or uploaded; once queued, the durable send's staging and
// upload look at it, and desktop_api_send_cancel stops the durable send.
// The queue may run the send at once on the calling thread: a success then
// means uploaded and told.
//
// The caller's files are only ever read (once, by the snapshot copy); the
// temporary compressed files never outlive the call. Runs on the caller's
// thread and takes no lock of its own; a cancel request on another thread
// meets it in the cancel table, which has its own lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/transport.h"
#include "desktop_api/inproc_context.h"

enum {
  INPROC_SEND_MAX_RECIPIENTS = 50,
  INPROC_SEND_MAX_ATTACHMENTS = 244,
  INPROC_SEND_MAX_BODY = 524288,      // bytes, terminator excluded
  INPROC_SEND_MAX_DOCUMENT = 524288,  // the encoded outgoing document
  INPROC_SEND_MAX_SUBJECT = 255,
  INPROC_SEND_PATH_SIZE = 512,
  INPROC_SEND_NAME_SIZE = 256,
  INPROC_SEND_LIST_MAX = 12849,  // characters of one recipient list (To, Cc or Bcc)
  INPROC_SEND_ADDRESS_SIZE = 256,
  INPROC_SEND_TELL_TEXT_SIZE = 128,
  INPROC_SEND_MESSAGE_SIZE = 256,
  INPROC_SEND_DEFAULT_DAYS = 30,
};

// Recipient kinds.
enum : uint32_t { INPROC_SEND_TO = 0, INPROC_SEND_CC = 1, INPROC_SEND_BCC = 2 };

// Result texts (shown to the user).
#define INPROC_SEND_NO_IDENTITY_TEXT "No mailbox identity coin available in Mail wallet"
#define INPROC_SEND_CANCELLED_TEXT "Send cancelled before anything was uploaded"
#define INPROC_SEND_PREPARING_FORMAT "Staging attachment %d of %d"  // the attachment being copied, of all
#define INPROC_SEND_BAD_RECIPIENT_FORMAT "Invalid recipient: %s"
#define INPROC_SEND_FEE_UNKNOWN_TEXT "Unable to determine recipient inbox fee"
#define INPROC_SEND_FEE_FUNDS_FORMAT "Insufficient funds: need %s TK for inbox fee"
#define INPROC_SEND_JOB_EXISTS_TEXT "This message already has a durable send job; do not upload it again"
#define INPROC_SEND_SNAPSHOT_FORMAT "Unable to capture durable attachment snapshot %d"
#define INPROC_SEND_UNREADABLE_FORMAT "Cannot read the attachment %s: %s"  // its name, the system's reason
#define INPROC_SEND_ENCODING_TEXT "KWIX encoding failed"
#define INPROC_SEND_TELL_FAILED_TEXT "Tell failed"
// The prefix of the compressed temporary files in the data folder.
#define INPROC_SEND_TEMP_PREFIX "ocz_"

struct CoreSendRecipient {
  const char* address;
  uint32_t kind;  // INPROC_SEND_TO, _CC or _BCC
};

struct CoreSendAttachment {
  const char* path;          // absolute
  const char* display_name;  // null or empty: the path's last part
};

// Built by the caller and read only; every pointer is borrowed for the call.
struct CoreSendRequest {
  const CoreSendRecipient* recipients;
  int32_t recipient_count;  // 1..50
  const char* subject;      // null or at most 255 bytes
  const char* body;         // required, at most 524,288 bytes
  const uint8_t* document;  // the styled document of the compose editor, or null
  uint64_t document_length;
  int32_t storage_days;      // below 1 means 30
  int32_t compression_mode;  // file_compress's mode
  const CoreSendAttachment* attachments;
  int32_t attachment_count;     // 0..244
  const char* payment_wallet;   // null or empty: the Default wallet
  const TransportOps* transport;  // null: the facade's
  const uint8_t* send_guid;     // 16 bytes, or null for a fresh one
  const char* task_id;
};

struct CoreSendRecipientResult {
  char address[INPROC_SEND_ADDRESS_SIZE];
  uint32_t kind;
  uint8_t beacon;  // the primary beacon node
  uint8_t told;
  uint8_t tell_status;
  char tell_text[INPROC_SEND_TELL_TEXT_SIZE];
};

// Cleared at the start and filled as far as the send got.
struct CoreSendResult {
  uint8_t send_guid[16];
  CoreSendRecipientResult recipients[INPROC_SEND_MAX_RECIPIENTS];
  int32_t recipient_count;
  int32_t stripes_committed;  // from the upload's run record, whenever the queue was reached
  int32_t stripes_missed;
  int32_t attachment_count;  // set once every attachment passed its checks
  int32_t tell_ok_count;
  int32_t tell_incomplete_count;
  int32_t tell_pending_count;
  uint8_t all_told;     // every beacon of the send was told
  uint64_t sent_row_id;  // the message's Sent row, 0 when none
  char message[INPROC_SEND_MESSAGE_SIZE];
};

// ---------------------------------------------------------------------------
// Sending

// The entry of the send task glue: provides the work buffers, wraps the run
// in one level of upload timing and returns inproc_send_core's code
// (INPROC_STORAGE_FAILED with the result cleared when the buffers cannot be
// had).
InprocResult inproc_send_timed(const CoreSendRequest* request, CoreSendResult* result);
// INPROC_OK uploaded and told. INPROC_BAD_ARGUMENT refused request (no text,
// INPROC_SEND_ENCODING_TEXT, or for an attachment past the attachment limit
// core_attachment_limit_text's words with a log line);
// INPROC_SEND_PREPARE_FAILED an attachment that cannot be read, measured or
// snapshotted (read or measured: the message INPROC_SEND_UNREADABLE_FORMAT;
// a snapshot past the limit: the limit's words); INPROC_NO_IDENTITY;
// INPROC_SEND_CANCELLED; INPROC_BAD_RECIPIENT; INPROC_INBOX_FEE_FUNDS;
// INPROC_STORAGE_FAILED; INPROC_SEND_JOB_EXISTS a sent intent already exists
// for the GUID, or the queue did not finish the send (queued behind another
// send, or a failed run left to the retries). `names` holds 244 slots of
// INPROC_SEND_NAME_SIZE bytes, `snapshots` 244 of INPROC_SEND_PATH_SIZE.
InprocResult inproc_send_core(const CoreSendRequest* request, CoreSendResult* result, char* names, char* snapshots);

// ---------------------------------------------------------------------------
// Helpers

// Removes every non-empty path of `count` INPROC_SEND_PATH_SIZE-byte paths,
// then frees the array (malloc'd).
void send_temp_files_remove(char* paths, int count);
// True when the text begins with "/".
bool path_is_absolute(const char* path);

// Named points of a send, for crash tests (test builds only; nothing is
// called elsewhere).
#define INPROC_SEND_FAILPOINT_SNAPSHOT "inproc_send.snapshot"          // an attachment's snapshot taken
#define INPROC_SEND_FAILPOINT_COPY_CHUNK "inproc_send.copy_chunk"      // a chunk of an attachment's copy written
#define INPROC_SEND_FAILPOINT_ARCHIVED "inproc_send.archived"          // Sent archive and its rows recorded
#define INPROC_SEND_FAILPOINT_BEFORE_QUEUE "inproc_send.before_queue"  // compressed, not yet handed to the queue
#define INPROC_SEND_FAILPOINT_AFTER_QUEUE "inproc_send.after_queue"    // the queue answered, temporaries not removed

#ifdef OMBRIX_FAILPOINTS
// Test builds only: calls `hook` at each named point above (null clears).
void inproc_send_test_set_failpoint(void (*hook)(const char* point));
struct DsendJob;
struct DsendMessage;
struct UploadResult;
struct TellSendResult;
// Test builds only: replaces the durable queue's hand-over (null restores
// it), so the preparation of a send can be measured on its own.
typedef CoreResult (*InprocSendQueueFn)(const DsendJob* job, const DsendMessage* message,
                                        const TransportOps* transport, UploadResult* run, TellSendResult* result);
void inproc_send_test_set_queue(InprocSendQueueFn queue);
#endif

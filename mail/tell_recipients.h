// The tell step of a send: after the upload has committed its stripes, every
// recipient is told once that a message waits. One TellContext per
// recipient is claimed in the mail database's outbox (send_bookkeeping.h)
// so that a run repeated after a crash or a retry never tells a recipient
// twice: rows already "sent" are counted, rows "failed" for good are
// reported and left alone, "pending" rows are sent now. What is not
// delivered stays pending for the tell-retry worker. The step also stores
// the Sent copy once, keeps the recipient rows of the send receipt and
// publishes the send task's final state (send_publish.h).
//
// Threads: runs on the durable send worker's thread (or the caller of an
// inline send) while it holds the send lock; the whole dispatch holds the
// tell dispatch mutex, so the retry worker, a user's stop and the upload's
// placement recovery never dispatch the same notification at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "core/transport.h"
#include "mail/recipient_list.h"
#include "mail/send_receipt.h"
#include "mail/upload_send.h"

enum {
  TELL_SEND_MAX_BEACONS = 50,
  TELL_SEND_BEACON_TEXT_SIZE = 128,
  TELL_SEND_ERROR_SIZE = 256,
};

// Texts shown to the user (task progress, result and receipt rows).
#define TELL_SEND_PREVIOUSLY_FAILED_TEXT "Notification previously failed; explicit retry required"
#define TELL_SEND_NOT_PERSISTED_TEXT "Notification outcome not persisted; reconciliation required"
#define TELL_SEND_STATUS_FORMAT "Notification status: %d/%d beacons fully accepted"
#define TELL_SEND_NO_RECIPIENTS_TEXT "No recipients resolved"

// One send as the durable send worker hands it over. Every pointer is
// borrowed for the call; `upload` is written back (the inbox fee and its
// decision flag, when they are looked up here).
struct TellSendJob {
  UploadResult* upload;
  const RecipientEntry* recipients;  // resolved entries, or null to parse the texts
  int32_t recipient_count;
  const char* to;  // read only without resolved entries
  const char* cc;
  const char* bcc;
  const char* subject;
  const char* preview;  // at most 255 bytes
  const char* body;
  size_t body_length;
  const uint8_t* document;  // the message document (KWIX)
  size_t document_length;
  const char* const* attachment_paths;  // the send's snapshots
  int32_t attachment_count;
  const char* wallet_path;  // the paying wallet (pool refill)
  const char* task_id;      // progress; may be null
};

// The outcome of one beacon of the send.
struct TellBeaconRecord {
  uint8_t node;
  int32_t attempts;  // notifications tried for this beacon
  uint8_t complete;  // every notification of the beacon accepted
  uint8_t last_status;
  char text[TELL_SEND_BEACON_TEXT_SIZE];
};

// Cleared by tell_send_all at entry.
struct TellSendResult {
  int32_t unique_beacons;
  TellBeaconRecord beacons[TELL_SEND_MAX_BEACONS];
  int32_t fully_accepted;
  int32_t incomplete;
  int32_t retry_beacons;  // beacons with notifications queued for retry
  uint8_t all_accepted;   // fully_accepted == unique_beacons
  char error_text[TELL_SEND_ERROR_SIZE];
};

// Tell step
// RESULT_SUCCESS when the step finished (every notification accepted, pending
// for retry or failed for good, as the outbox records); RESULT_ERROR when not
// one notification was accepted now or by an earlier run; RESULT_INVALID_PARAM
// for a refused job or intent; RESULT_MEMORY_ERROR; or the code of a failed fee
// lookup, archive or outbox claim (RESULT_BUSY: the user stopped the send).
CoreResult tell_send_all(const TellSendJob* job, const TransportOps* transport, TellSendResult* result);
// The durable send worker's entry: RESULT_INVALID_PARAM when the job, its
// upload, the transport or the result is missing, else tell_send_all.
CoreResult tell_send_run(const TellSendJob* job, const TransportOps* transport, TellSendResult* result);

// Recipients of a tell
// "cc" for 1, "bcc" for 2, "to" for anything else (receipt rows, on disk).
const char* recipient_kind_name(int kind);
// Every recipient's beacon is node 11.
int recipient_beacon_node(const RecipientEntry* recipient);
// Whether a receipt row is this recipient's: same serial and denomination,
// beacon 11 or 14, same kind name.
bool recipient_matches_row(const SendReceiptRecipient* row, const RecipientEntry* recipient);

#ifdef OMBRIX_FAILPOINTS
// Test builds only: the process _exit()s with FS_FAILPOINT_EXIT_CODE right
// after the `rows`-th notification of this process was marked "sent" (0
// disarms). Meant for a child process.
void tell_send_test_exit_after_sent(int rows);
#endif

// Send receipts: one JSON file per send GUID in the Mail wallet's "Receipts"
// folder, saying where each stripe of each file went (server, operation,
// locker, deletion), what the manifest and inbox fee were, and how each
// recipient's notification fared. The upload creates and fills it, the tell
// step and the tell-retry worker update the recipient rows, server-object
// deletion reads and rewrites it, and start-up turns receipts a crash left
// "in_progress" into a final state.
//
// File: "<wallet>/Receipts/<guid as 32 lower-case hex>.json", compact JSON,
// keys in a fixed order. Texts are written with their bytes of 0x80 and
// above as they are, so the loader is a lenient reader of its own rather
// than a strict JSON parser. Saves replace the file atomically (temporary
// file synced and renamed, folder synced): server deletion later depends on
// the receipt.
//
// No lock of its own: the tell step and the retry worker write receipts under
// the tell dispatch mutex, the upload writes its own send's receipt before
// the tell step, start-up reconciliation runs before the send workers.
// Receipt problems never stop a send; callers log and go on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// Sizes of the in-memory record (texts hold size - 1 characters).
enum {
  RECEIPT_REQUEST_ID_SIZE = 16,
  RECEIPT_TASK_ID_SIZE = 64,
  RECEIPT_PATH_SIZE = 4096,
  RECEIPT_TEXT_SIZE = 256,
  RECEIPT_STATUS_SIZE = 16,
  RECEIPT_SHORT_TEXT_SIZE = 64,
  RECEIPT_KIND_SIZE = 8,
  RECEIPT_MAX_FILES = 34,
  RECEIPT_MAX_STRIPES = 25,
  RECEIPT_MAX_RECIPIENTS = 50,
  RECEIPT_MANIFEST_MAX_FILES = 246,
  RECEIPT_MANIFEST_MAX_LENGTH = 17712,
  RECEIPT_MANIFEST_SHORT_ENTRY = 16,
  RECEIPT_MANIFEST_LONG_ENTRY = 72,
  RECEIPT_MAX_FILE_BYTES = 4 * 1024 * 1024,
  RECEIPT_TELL_COMMAND_CODE = 71,
  RECEIPT_VERSION = 1,
};

// On disk: folder name and status texts.
#define RECEIPT_DIR_NAME "Receipts"
#define RECEIPT_UPLOAD_IN_PROGRESS "in_progress"
#define RECEIPT_UPLOAD_SUCCESS "success"
#define RECEIPT_UPLOAD_FAILED "failed"
#define RECEIPT_UPLOAD_UNKNOWN "unknown"
#define RECEIPT_TELL_NOT_STARTED "not_started"
#define RECEIPT_TELL_IN_PROGRESS "in_progress"
#define RECEIPT_TELL_PARTIAL "partial"
#define RECEIPT_TELL_SUCCESS "success"
#define RECEIPT_TELL_FAILED "failed"

// Recipient row status (the texts "queued", "sending", "sent", "failed",
// "retry_queued" are on disk).
enum : int32_t {
  RECEIPT_RECIPIENT_QUEUED = 0,
  RECEIPT_RECIPIENT_SENDING = 1,
  RECEIPT_RECIPIENT_SENT = 2,
  RECEIPT_RECIPIENT_FAILED = 3,
  RECEIPT_RECIPIENT_RETRY_QUEUED = 4,
};

struct SendReceiptStripe {
  int32_t stripe_index;
  int32_t server_id;
  uint64_t stripe_size;
  uint8_t operation_id[16];  // all zero: none
  char task_id[RECEIPT_TASK_ID_SIZE];
  char locker_code[RECEIPT_STATUS_SIZE];
  int64_t expires_at;
  uint8_t delete_operation_id[16];
  uint8_t deleted;
  char delete_error[RECEIPT_SHORT_TEXT_SIZE];
  uint8_t parity;
  uint8_t ok;
  char error[RECEIPT_SHORT_TEXT_SIZE];
};

struct SendReceiptFile {
  char role[RECEIPT_STATUS_SIZE];  // "meta", "body" or "attachment"
  int32_t file_type;
  char source[RECEIPT_PATH_SIZE];
  uint64_t size_bytes;
  SendReceiptStripe stripes[RECEIPT_MAX_STRIPES];
  int32_t stripe_count;
  int32_t stripes_uploaded;
  int32_t stripes_failed;
  char status[RECEIPT_STATUS_SIZE];
};

struct SendReceiptRecipient {
  char address[RECEIPT_TEXT_SIZE];
  char kind[RECEIPT_KIND_SIZE];  // "to", "cc" or "bcc"
  uint32_t serial_number;
  int8_t denomination;
  int32_t beacon;
  int32_t status;  // RECEIPT_RECIPIENT_*
  int32_t attempts;
  char last_error[RECEIPT_TEXT_SIZE];
  int32_t tell_command_code;
  int64_t started_at;
  int64_t finished_at;
};

// The whole receipt in memory (large: allocate it, do not put it on a
// thread's stack).
struct SendReceipt {
  uint8_t guid[16];
  char request_id[RECEIPT_REQUEST_ID_SIZE];
  char parent_task_id[RECEIPT_TASK_ID_SIZE];
  int32_t version;
  int64_t created_at;
  int64_t updated_at;
  char wallet_path[RECEIPT_PATH_SIZE];
  uint32_t sender_serial;
  int8_t sender_denomination;
  char sender_email[RECEIPT_TEXT_SIZE];
  char upload_status[RECEIPT_STATUS_SIZE];
  char upload_error[RECEIPT_TEXT_SIZE];
  int64_t upload_started_at;
  int64_t upload_finished_at;
  SendReceiptFile files[RECEIPT_MAX_FILES];
  int32_t file_count;
  int32_t servers_total;
  int32_t servers_ok;
  int32_t servers_fail;
  char subject[RECEIPT_TEXT_SIZE];
  char body_preview[RECEIPT_TEXT_SIZE];
  uint64_t total_group_size;
  uint32_t manifest_version;
  uint32_t manifest_file_count;
  uint32_t manifest_entry_size;
  uint16_t manifest_length;  // at most RECEIPT_MANIFEST_MAX_LENGTH
  uint32_t manifest_flags;
  uint8_t manifest_short[RECEIPT_MANIFEST_MAX_FILES * RECEIPT_MANIFEST_SHORT_ENTRY];
  uint8_t manifest_long[RECEIPT_MANIFEST_MAX_FILES * RECEIPT_MANIFEST_LONG_ENTRY];
  char inbox_fee_locker[RECEIPT_STATUS_SIZE];
  uint8_t inbox_fee_acquired;
  uint64_t required_inbox_fee_units;
  uint8_t inbox_fee_known;
  char tell_status[RECEIPT_STATUS_SIZE];
  int64_t tell_started_at;
  int64_t tell_finished_at;
  SendReceiptRecipient recipients[RECEIPT_MAX_RECIPIENTS];
  int32_t recipient_count;
  int32_t summary_total;
  int32_t summary_queued;
  int32_t summary_sending;
  int32_t summary_sent;
  int32_t summary_failed;
  int32_t summary_retry_queued;
};

// Paths
// The Mail wallet folder (mail_wallet_path with no wallets folder given);
// non-zero when there is none.
int mail_wallet_path_get(char* out, size_t size);
// "<wallet>/Receipts/<guid hex>.json"; non-zero when it does not fit.
int send_receipt_path_make(const char* wallet_path, const uint8_t guid[16], char* out, size_t size);
// Makes "<wallet>/Receipts" (0700) when missing; RESULT_SUCCESS when it exists.
CoreResult send_receipt_folder_ensure(const char* wallet_path);
bool send_receipt_exists(const char* wallet_path, const uint8_t guid[16]);

// Record
// Clears the record and sets GUID, wallet path, request id (the first 15
// characters of the task id), parent task id, version 1, upload status
// "in_progress", tell status "not_started", created and updated now.
void send_receipt_init(SendReceipt* record, const char* wallet_path, const uint8_t guid[16], const char* task_id);
// Recounts the summary from the rows.
void send_receipt_recount(SendReceipt* record);
const char* send_receipt_recipient_status_name(int32_t status);
int32_t send_receipt_recipient_status_parse(const char* text);  // any other text: 0

// Text form, without files
// The JSON text of the record (updated_at as stored in the record), malloc'd,
// NUL-terminated, freed by the caller. RESULT_MEMORY_ERROR without memory.
CoreResult send_receipt_to_json(const SendReceipt* record, char** text_out, size_t* length_out);
// Parses a receipt text into the record (cleared first). RESULT_SUCCESS;
// RESULT_ERROR for a text that is not a receipt within the limits. Does not
// compare the GUID with any file name.
CoreResult send_receipt_parse(const char* text, size_t length, SendReceipt* record);

// Files
// Saves under the record's own wallet path, updated_at = now.
// RESULT_SUCCESS; RESULT_INVALID_PARAM no record; RESULT_ERROR a path does
// not fit; RESULT_FILE_ERROR the file cannot be written or moved into place.
CoreResult ombrix_receipt_save(SendReceipt* record);
// RESULT_SUCCESS; RESULT_NOT_FOUND file missing; RESULT_FILE_ERROR short
// read; RESULT_MEMORY_ERROR; RESULT_ERROR for 0 bytes or more than 4 MiB, a
// parse failure or a "file_guid" other than the one asked for;
// RESULT_INVALID_PARAM missing arguments.
CoreResult ombrix_receipt_load(const char* wallet_path, const uint8_t guid[16], SendReceipt* record);

// Updates
// Settles the rows of one beacon (14, else 11), of one recipient serial or of
// all (0). RESULT_NOT_FOUND without rows or without a matching row; else the
// load's or the save's code.
CoreResult ombrix_receipt_update_recipient(const char* wallet_path, const uint8_t guid[16], uint32_t recipient_serial,
                                           int beacon, int32_t status, const char* text);
// Upload status "failed" with the text (default "Upload failed"). A given,
// non-empty parent task id other than the receipt's is refused with
// RESULT_INVALID_PARAM.
CoreResult ombrix_receipt_mark_upload_failed(const char* wallet_path, const uint8_t guid[16],
                                             const char* parent_task_id, const char* text);

// Start-up
// Gives every receipt left "in_progress" whose parent task is not protected
// the outcome its task record implies. The number of receipts changed; 0
// without a Receipts folder; -1 for a missing or too long path or a folder
// error.
int receipt_reconcile_interrupted(const char* wallet_path, const char* const* protected_task_ids, int count);

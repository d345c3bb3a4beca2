// Upload of a send: one prepared message (a KWIX container plus the paths of
// its attachments) stored as striped objects on one set of servers. Each
// file of the message (meta part, body part, attachments) gets one data
// stripe on every server but one and an XOR parity stripe on the last. The
// server set is chosen once per send and recorded in the parent job (plan
// slot 1), so a later run of the same send resumes on the same servers with
// the same fees: staged files are not staged again and stripes the
// placement status already counts are not sent again. The upload ends with
// the servers that hold every file (the common set), the manifest of the
// files and the locker codes, in an UploadResult the tell step turns into
// the notification, and writes the upload part of the send receipt.
//
// Only durable sends (with a parent job) are served.
//
// Threads: runs on the caller's thread (the durable send worker, or the
// caller of an inline send) and blocks until the upload ends. Its working
// records (plan endpoints, candidates, per-file statuses, the receipt) are
// on the heap: an inline send's thread may have a small stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/endpoint.h"
#include "core/executor.h"
#include "core/result.h"
#include "core/transport.h"
#include "mail/locker_pool.h"
#include "mail/send_receipt.h"
#include "mail/stripe_staging.h"
#include "transfer/object_cmd.h"

enum : uint32_t {
  UPLOAD_MAX_SERVERS = 25,
  UPLOAD_MAX_FILES = 246,
  UPLOAD_ATTEMPTS = 3,
  UPLOAD_KEPT_FILE_STATUSES = 34,  // files whose stripes the receipt lists
  UPLOAD_MAX_BODY_BYTES = 524288,
  UPLOAD_MANIFEST_ENTRY_SIZE = 16,  // the short entry; a revised entry is OBJECT_MANIFEST_ENTRY_SIZE
  UPLOAD_MANIFEST_VERSION = 1,
  UPLOAD_MANIFEST_FLAGS = 3,
  UPLOAD_ERROR_SIZE = 256,
  UPLOAD_TELL_ITEM_SIZE = 42,  // 10-byte key reference, then the 32-byte tell server entry
  UPLOAD_DEFAULT_RETENTION_DAYS = 30,
  UPLOAD_STORAGE_CLASS = 1,
};

// The request of one durable send (built by the send worker from the job's
// stored request). Every pointer is borrowed for the call.
struct SendUploadRequest {
  const char* wallet_path;  // pays the storage and the inbox fee; required
  const uint8_t* email_data;
  uint64_t email_length;
  const char* const* attachment_paths;
  uint32_t attachment_count;  // at most 244
  const uint8_t* parent_guid;  // 16 bytes, the send GUID; required
  int32_t retention_weeks;
  int32_t retention_days;
  const char* task_id;  // at most 63 characters; required
  uint8_t durable;
  uint64_t inbox_fee_units;
  uint8_t inbox_fee_known;
  uint32_t identity_serial;
  int8_t identity_denomination;
};

// One server of the tell list: bytes 0-9 the slot's key reference (stripe,
// parity flag, node index or server key), bytes 10-41 the tell server entry.
struct UploadTellServer {
  uint8_t bytes[UPLOAD_TELL_ITEM_SIZE];
};

// What the upload leaves for the tell step. Large: keep it on the heap.
struct UploadResult {
  uint8_t file_guid[16];
  int8_t sender_denomination;
  uint32_t sender_serial;
  uint8_t sender_ans[25][16];
  uint8_t has_sender;
  int32_t tell_server_count;
  UploadTellServer tell_servers[UPLOAD_MAX_SERVERS];
  uint8_t locker_codes[UPLOAD_MAX_SERVERS][16];  // in tell-server order
  char inbox_locker_code[17];
  uint8_t has_inbox_locker;
  uint64_t inbox_fee_units;
  uint8_t inbox_fee_set;
  uint64_t total_bytes;
  int32_t body_size;
  int32_t file_count;
  int32_t stripes_committed;
  int32_t stripes_missed;
  uint8_t manifest_version;
  uint8_t manifest_entry_size;
  uint16_t manifest_length;
  uint8_t manifest_flags;
  uint8_t manifest[size_t(UPLOAD_MAX_FILES) * size_t(OBJECT_MANIFEST_ENTRY_SIZE)];  // entries of manifest_entry_size bytes
  ExecutorOptions executor;  // carries the mail identity key
  LockerReservation reservation;
  uint8_t reservation_status[2];
  char error_text[UPLOAD_ERROR_SIZE];
  uint8_t undeliverable;
};

// Upload
// Stores the message and fills `result`. RESULT_SUCCESS; otherwise a result
// code with, where the failure has one, its text in result->error_text
// (RESULT_INVALID_PARAM bad request; RESULT_ERROR a file not stored on
// enough servers, no stripe plan, an undeliverable send (`undeliverable`
// set); RESULT_NOT_FOUND no identity coin; RESULT_BUSY placement recovery
// deferred; RESULT_KEY_UNCONFIRMED the stored sender is not the Mail
// wallet's identity; or a callee's code: document split, registry, plan
// record or check, placement status, lockers, receipt save). `lookahead`
// (owned by the caller) receives background-staged next files between
// files; whatever is left in it afterwards is the caller's to free.
CoreResult upload_send_files(const SendUploadRequest* request, const TransportOps* transport, UploadResult* result,
                             PreparedFile** lookahead);
// The durable send worker's entry: upload_send_files with an empty
// lookahead slot, freed afterwards.
CoreResult upload_send_run(const SendUploadRequest* request, const TransportOps* transport, UploadResult* result);

// Pieces
// Splits a KWIX container into the meta part (up to the field separator
// 0x1C that ends the meta pairs) and the body part (from it to the end),
// and requires the whole document to decode as readable. RESULT_SUCCESS or
// RESULT_INVALID_PARAM.
CoreResult kwix_document_split(const uint8_t* data, size_t length, const uint8_t** meta, size_t* meta_length,
                               const uint8_t** body, size_t* body_length);
// The 16-byte manifest entry of a file (on the wire): type, entry kind,
// two zero bytes, size (u64 big-endian), CRC-32 (u32 big-endian). A send
// whose files all have their staged SHA-256 carries revised 72-byte entries
// instead (transfer/object_cmd.h: object id = the send GUID, generation 1),
// with the same role bits as their flags.
void manifest_entry_encode(uint8_t out[UPLOAD_MANIFEST_ENTRY_SIZE], uint8_t file_type, uint64_t size,
                           uint32_t crc32);
// The role bits of a file type (on the wire): 4 the meta part, 1 the body
// part, 2 an attachment, 0 for file types 2 to 9.
uint8_t upload_manifest_role(uint8_t file_type);
// Sets the task's progress and message (at most 255 characters); nothing
// for an empty task id.
void task_progressf(const char* task_id, int percent, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Receipt
// Fills the upload section of a receipt from the result: sender, server
// counts, status "success" or "failed" and finish time, group size,
// manifest and inbox-fee facts.
void send_receipt_fill_upload(SendReceipt* receipt, const UploadResult* result, bool success);

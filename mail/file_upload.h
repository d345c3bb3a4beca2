// One file of a send on its way to the servers: the request that describes
// one attempt at storing the file (its bytes, its stripe geometry, the slots
// and their lockers) and the status that reports per slot what happened.
// Staging (mail/stripe_staging), the staging record (mail/file_staging) and
// the object upload fill and read these records; the upload of a send keeps
// one status per attempt and one cumulative status per file.
//
// Also here: the send worker's stop flag, which staging and the object upload
// read between blocks and passes. It is process-wide and read without a lock.
//
// Records are plain values. A status is about 5 KiB; an upload keeps dozens,
// so callers hold them on the heap, not on a small thread stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/endpoint.h"
#include "core/result.h"

enum {
  FILE_UPLOAD_MAX_SLOTS = 25,
  FILE_UPLOAD_DIGEST_SIZE = 32,
  FILE_UPLOAD_OPERATION_ID_SIZE = 16,
  FILE_UPLOAD_TASK_SIZE = 64,  // at most 63 characters
  FILE_UPLOAD_PATH_SIZE = 4096,  // staged stripe paths: fewer characters than this
};

struct PreparedFile;  // mail/stripe_staging.h
struct FileUploadStatus;

// One attempt at one file. Every pointer is borrowed: it must stay valid
// until the attempt (and any lookahead staging it started) has returned.
struct FileUploadRequest {
  const char* wallet_path;     // the paying wallet
  const char* source_path;     // attachments: the file on disk
  const uint8_t* source_data;  // meta and body parts: the bytes in memory (wins over source_path)
  uint64_t file_size;          // above 0
  const uint8_t* object_guid;  // 16 bytes: the send's GUID, object id of every stripe
  uint8_t file_type;
  uint64_t storage_class;  // 0 counts as 1
  uint64_t retention_seconds;
  uint8_t slot_list[FILE_UPLOAD_MAX_SLOTS];  // node index per slot (node plans) or slot number (endpoint plans)
  int32_t server_count;                      // n, 2 to 25
  int32_t data_stripes;                      // d, 1 to n - 1
  const char* const* locker_codes;           // n texts of at most 16 characters ("" for none)
  const uint8_t* pending_mask;               // 25 bytes, or null for every slot
  const char* task_id;                       // the send task; may be null or empty
  int32_t file_index;
  int32_t file_count;
  const FileUploadStatus* previous_status;  // the previous attempt's outcome, or null
  uint8_t durable;
  const ServerEndpoint* endpoints;  // n endpoints, or null for node plans
  const uint8_t* skip_flags;        // 25 bytes or null: slots known down or unregistered
  PreparedFile* prepared;           // this file staged in the background, or null
  const FileUploadRequest* next_request;  // the next file, for lookahead staging, or null
  PreparedFile** lookahead_slot;          // receives the next file's PreparedFile
  uint8_t quiet;                          // no progress (lookahead staging)
};

// What one attempt (or all attempts) did for one file.
struct FileUploadStatus {
  uint8_t staged;
  uint8_t stripe_digests[FILE_UPLOAD_MAX_SLOTS][FILE_UPLOAD_DIGEST_SIZE];  // SHA-256 of each staged stripe
  uint8_t file_digest[FILE_UPLOAD_DIGEST_SIZE];                            // SHA-256 of the whole file
  uint32_t file_crc32;
  uint8_t digests_valid;
  uint64_t staged_size;
  uint8_t staged_servers;       // n at staging
  uint8_t staged_data_stripes;  // d at staging
  uint8_t staged_slot_list[FILE_UPLOAD_MAX_SLOTS];
  uint8_t committed[FILE_UPLOAD_MAX_SLOTS];
  uint8_t has_operation[FILE_UPLOAD_MAX_SLOTS];
  uint8_t operation_id[FILE_UPLOAD_MAX_SLOTS][FILE_UPLOAD_OPERATION_ID_SIZE];
  char operation_task[FILE_UPLOAD_MAX_SLOTS][FILE_UPLOAD_TASK_SIZE];
  uint64_t staged_bytes[FILE_UPLOAD_MAX_SLOTS];  // bytes written for the slot's stripe
  uint64_t expires_at[FILE_UPLOAD_MAX_SLOTS];
  uint8_t last_status[FILE_UPLOAD_MAX_SLOTS];
  int32_t committed_count;
  int32_t missed_count;
  int32_t failed_starts;
  uint8_t keys_unregistered[FILE_UPLOAD_MAX_SLOTS];
};

// The staged stripe paths of one file, in slot order.
typedef char FileUploadPaths[FILE_UPLOAD_MAX_SLOTS][FILE_UPLOAD_PATH_SIZE];

// Clears what a staging fills in: staged, the digests, the CRC-32,
// digests_valid and staged_bytes (a failed staging or record check leaves no
// stale facts behind).
void file_upload_status_clear_staging(FileUploadStatus* status);

// Stop flag of the durable send worker: set by its stop, cleared by its
// start. Durable staging ends with RESULT_BUSY (16) and the upload leaves its
// watch loop while it is set.
void send_worker_stop_set(bool stopping);
bool send_worker_stopping();
// The same, or the send of `task_id` was cancelled (send_cancel.h): its
// staging and upload end the same way.
bool send_upload_stopping(const char* task_id);

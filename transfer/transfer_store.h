// The transfer store: keeps every object transfer durable, so that a restart
// finds each unfinished upload, download and deletion with its ranges and
// resumes it. One row per transfer record (`ObjectTransfer`), the ranges of
// each transfer, the link from an upload to the parent task (send job) that
// owns it, and the server speed history (speed_history.h).
//
// The tables live in the mail database file (`ombrix.db`) but the store opens
// a connection of its own, once per process; that connection follows the
// file's one checkpoint policy (core/sql_checkpoint.h): its commits never
// checkpoint inline, the file's helper thread does, and the log stays within
// the hard limit. It decides nothing about the transfers: it writes what the
// workers give it and applies a few fixed rules of its own: in-flight ranges
// become interrupted at each open, a cancel request is never cleared by an
// update, a range counts its bytes once, pruning, and the generation
// replacement.
//
// The table and column names, range states and the decimal-text storage of
// 64-bit numbers are on disk and must not change.
//
// Threads: every operation takes the store mutex for its whole run (the
// connection is also opened in serialised mode); transactions use BEGIN
// IMMEDIATE so a writer takes the write lock at once, and the mail database's
// own connection contends through the busy time-out of 5000 ms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/endpoint.h"
#include "core/result.h"

// The expiry of an object the server keeps for good (stored as its decimal
// text; the largest value SQLite reads as an integer).
constexpr uint64_t TRANSFER_EXPIRES_NEVER = 9223372036854775807ull;

// Directions and states of a transfer (stored as integers).
enum : int32_t { TRANSFER_DIRECTION_UPLOAD = 1, TRANSFER_DIRECTION_DOWNLOAD = 2, TRANSFER_DIRECTION_DELETE = 3 };
enum : int32_t {
  TRANSFER_STATE_CREATED = 0,
  TRANSFER_STATE_HASHING = 1,
  TRANSFER_STATE_BEGINNING = 2,
  TRANSFER_STATE_UPLOADING = 3,
  TRANSFER_STATE_COMMITTING = 4,
  TRANSFER_STATE_QUERYING = 5,
  TRANSFER_STATE_DOWNLOADING = 6,
  TRANSFER_STATE_VERIFYING = 7,
  TRANSFER_STATE_COMPLETED = 8,  // final
  TRANSFER_STATE_PAUSED = 9,
  TRANSFER_STATE_CANCELLING = 10,
  TRANSFER_STATE_CANCELLED = 11,  // final
  TRANSFER_STATE_FAILED = 12,     // final
};
// Range states (stored).
enum : int32_t {
  TRANSFER_RANGE_PENDING = 0,
  TRANSFER_RANGE_IN_FLIGHT = 1,
  TRANSFER_RANGE_DONE = 2,
  TRANSFER_RANGE_INTERRUPTED = 3,  // was in flight when the store was last opened
};

enum {
  TRANSFER_PATH_SIZE = 4096,   // at most 4095 characters
  TRANSFER_TASK_ID_SIZE = 64,  // at most 63 characters
  TRANSFER_PARENT_ID_MAX = 63,
  TRANSFER_LOCKER_KEY_SIZE = 17,  // at most 16 characters
  TRANSFER_ERROR_SIZE = 256,      // at most 255 characters
};

// The durable record of one transfer of one object. Paths are absolute or as
// given; each path's kind says how it is stored (0 unchanged, 1 relative to
// the data folder, 2 absolute normalised).
struct ObjectTransfer {
  uint8_t operation_id[16];  // random, never all zero
  int32_t direction;         // TRANSFER_DIRECTION_*
  int32_t state;             // TRANSFER_STATE_*
  uint8_t kaldu_id;          // node index; 255 for an independent server
  uint8_t transfer_id[16];
  uint8_t object_id[16];
  uint8_t locker_code[16];
  char locker_key[TRANSFER_LOCKER_KEY_SIZE];
  uint8_t file_type;
  uint8_t operation;  // 0 new object, 1 replacement
  uint16_t requested_storage_class;
  uint16_t storage_class;
  uint64_t requested_retention;
  uint64_t accepted_retention;
  uint64_t expected_generation;
  uint64_t target_generation;
  uint64_t generation;
  uint64_t total_size;
  uint64_t completed_bytes;
  uint32_t preferred_chunk;
  uint32_t accepted_chunk;
  uint32_t requested_range;
  uint32_t recommended_range;
  uint16_t max_parallel;
  uint64_t expires_at;  // UNIX seconds; 0 = not known, TRANSFER_EXPIRES_NEVER = kept for good
  uint8_t object_hash[32];
  char source_path[TRANSFER_PATH_SIZE];
  char destination_path[TRANSFER_PATH_SIZE];
  char temporary_path[TRANSFER_PATH_SIZE];
  char wallet_path[TRANSFER_PATH_SIZE];
  uint32_t source_path_kind;
  uint32_t destination_path_kind;
  uint32_t temporary_path_kind;
  uint32_t wallet_path_kind;
  char task_id[TRANSFER_TASK_ID_SIZE];
  uint8_t cancel_requested;  // never cleared once stored
  uint8_t pause_requested;
  uint8_t locker_consumed;
  uint8_t begin_request_frozen;
  int32_t retry_count;
  int32_t last_result;
  uint8_t last_status;
  char error_message[TRANSFER_ERROR_SIZE];
  int64_t created_at;  // UNIX seconds
  int64_t updated_at;
  uint8_t has_endpoint;
  ServerEndpoint endpoint;
};

// One range of a transfer, in memory. `retries` is filled by the unfinished
// listing only.
struct TransferRangeEntry {
  uint64_t offset;
  uint64_t length;
  int32_t state;
  int32_t retries;
};

// Every operation returns a Result code: RESULT_INVALID_PARAM when the store
// is not open or a required argument is missing; RESULT_ERROR for a failing
// statement unless said otherwise. Lists are allocated by the store and released by the caller with
// transfer_store_free_list / transfer_store_free_ranges.

// Open and close
// Opens the store on `path` (a file, or ":memory:"); a second call returns
// RESULT_SUCCESS at once. RESULT_FILE_ERROR when the database cannot be
// opened (or lacks the endpoint column after the upgrade), RESULT_ERROR for a
// failed schema; the store then stays closed.
// Every range in flight becomes interrupted.
CoreResult transfer_store_open(const char* path);
void transfer_store_close();
bool transfer_store_is_open();

// Records
CoreResult transfer_store_insert(const ObjectTransfer* record);
// With a parent link (uploads only; 1..63 letters, digits, '-' and '_'; an
// empty or null parent inserts without link). All or nothing.
CoreResult transfer_store_insert_owned(const ObjectTransfer* record, const char* parent_task_id);
// RESULT_SUCCESS and the record; RESULT_NOT_FOUND without a row;
// RESULT_CORRUPT_FILE or a path code for a row that cannot be read.
CoreResult transfer_store_load(const uint8_t operation_id[16], ObjectTransfer* out);
// Writes every column but the operation id, the pause request and the
// endpoint; a stored cancel request is kept. RESULT_NOT_FOUND when no row
// matched. These single-row changes answer RESULT_BUSY when the database
// stays busy.
CoreResult transfer_store_update(const ObjectTransfer* record);
// Cancel request and TRANSFER_STATE_CANCELLING for a record that is not
// final; RESULT_NOT_FOUND when none changed.
CoreResult transfer_store_request_cancel(const uint8_t operation_id[16]);
// Pause flag of a record that is not cancel-requested, cancelling or final;
// RESULT_NOT_FOUND when none changed.
CoreResult transfer_store_set_pause(const uint8_t operation_id[16], bool pause);

// Parents
// RESULT_NOT_FOUND without a link; RESULT_ERROR for a stored id of 64
// characters or more.
CoreResult transfer_store_parent_of(const uint8_t operation_id[16], char out[TRANSFER_TASK_ID_SIZE]);
bool transfer_store_has_parent(const uint8_t operation_id[16]);

// Listings (oldest first unless said otherwise)
// The uploads linked to a parent; any unreadable linked row fails the listing.
CoreResult transfer_store_list_by_parent(const char* parent_task_id, ObjectTransfer** out, size_t* count);
// Rows that cannot be read are skipped; RESULT_ERROR (empty list) when the
// statement fails.
CoreResult transfer_store_list_by_object(const uint8_t object_id[16], int32_t direction, ObjectTransfer** out,
                                         size_t* count);
// Every record not completed, cancelled or failed; unreadable rows are skipped
// with a log line; RESULT_ERROR (empty list) when the statement fails.
CoreResult transfer_store_list_resumable(ObjectTransfer** out, size_t* count);
// The newest download whose destination is `path` (compared in stored form).
CoreResult transfer_store_find_download_by_destination(const char* path, ObjectTransfer* out);
void transfer_store_free_list(ObjectTransfer* list);

// Ranges
// Replaces the transfer's ranges and sets its completed bytes; all or nothing.
CoreResult transfer_store_ranges_replace(const uint8_t operation_id[16], const TransferRangeEntry* entries,
                                         size_t count, uint64_t completed_bytes);
// Ranges in flight or interrupted, by offset, returned as pending;
// RESULT_ERROR (empty list) when the statement fails.
CoreResult transfer_store_ranges_interrupted(const uint8_t operation_id[16], TransferRangeEntry** out, size_t* count);
// Ranges not done, in insertion order, with state and retries; RESULT_ERROR
// (empty list) when the statement fails.
CoreResult transfer_store_ranges_unfinished(const uint8_t operation_id[16], TransferRangeEntry** out, size_t* count);
CoreResult transfer_store_range_claim(const uint8_t operation_id[16], uint64_t offset);
// Claims the ranges (by offset) in one transaction: all or none.
CoreResult transfer_store_ranges_claim(const uint8_t operation_id[16], const TransferRangeEntry* ranges, size_t count);
CoreResult transfer_store_range_release(const uint8_t operation_id[16], uint64_t offset, int32_t retries,
                                        const char* error_text);
// Marks the range done and adds its length to completed_bytes (capped at the
// total size) only the first time: RESULT_SUCCESS when the range is done
// afterwards, RESULT_ERROR otherwise (also for a range that does not exist).
CoreResult transfer_store_range_complete(const uint8_t operation_id[16], uint64_t offset, uint64_t length);
// The same for each of the ranges (offset and length) in one transaction:
// all or none (RESULT_ERROR when any range does not exist).
CoreResult transfer_store_ranges_complete(const uint8_t operation_id[16], const TransferRangeEntry* ranges,
                                          size_t count);
CoreResult transfer_store_ranges_reset_inflight(const uint8_t operation_id[16]);
void transfer_store_free_ranges(TransferRangeEntry* list);

// Maintenance
// Deletes completed uploads and deletions past their expiry, and cancelled or
// failed transfers last updated before `cutoff` (UNIX seconds) whose expiry
// is unset or past; skips transfers whose parent is in `keep_parents`, or
// every parented transfer when `keep_every_owned` is set. Completed downloads
// are never pruned.
CoreResult transfer_store_prune(int64_t now, int64_t cutoff, const char* const* keep_parents, size_t keep_count,
                                bool keep_every_owned, int* removed_out);
// Moves an owned upload to a new object generation: the previous attempt is
// kept as a retired copy under `retired_operation_id`, the record gets
// `new_transfer_id`, the generations, and cleared counters and ranges (in the
// store and in *record). RESULT_INVALID_PARAM unless expected < target and
// the record's target_generation < target; RESULT_ERROR on any failure
// (record unchanged).
CoreResult transfer_store_replace_generation(ObjectTransfer* record, const uint8_t new_transfer_id[16],
                                             const uint8_t retired_operation_id[16], uint64_t expected_generation,
                                             uint64_t target_generation);

// Speed history
// Records a speed observation for the server of an upload or download
// (speed_history.h); RESULT_INVALID_PARAM for a deletion or a record whose server key cannot be
// made. A refusal is meant to be skipped by the caller, never to fail a transfer.
CoreResult transfer_store_speed_record(const ObjectTransfer* record, int64_t bytes, int64_t duration_ms,
                                       int32_t retries);

// Names
const char* transfer_state_name(int32_t state);
const char* transfer_direction_name(int32_t direction);

#ifdef OMBRIX_FAILPOINTS
// Test builds only: the `hit`-th time the process reaches the named point it
// _exit()s with TRANSFER_STORE_FAILPOINT_EXIT, as a crash inside an open
// transaction would. Points: "range_complete.before_commit",
// "ranges_replace.before_commit". nullptr disarms.
enum { TRANSFER_STORE_FAILPOINT_EXIT = 87 };
void transfer_store_failpoint_arm(const char* name, int hit);
#endif

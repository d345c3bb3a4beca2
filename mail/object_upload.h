// Object upload of stripes: one attempt at storing one file of a send. The
// attempt gets the file's stripes staged (or takes stripes staged earlier,
// or staged in the background by the previous file's attempt), adopts the
// send's earlier uploads of them, starts one object upload per pending slot
// through the transfer manager, watches them until enough have committed,
// none can still succeed, or they stall, and reports per slot in a
// FileUploadStatus. The upload of a send calls it up to three times per file
// and merges the outcomes (upload_status_merge).
//
// An attempt never pauses or cancels a transfer: what it leaves running is
// owned by the send's task id and adopted by the next attempt or run.
//
// Threads: runs on the caller's thread (the send worker, or the caller of an
// inline send); the transfer manager's workers move the bytes; a lookahead
// thread may stage the next file and is always joined before the attempt
// returns. The send worker's stop flag (send_worker_stopping) is read
// between passes.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "mail/file_upload.h"

enum : uint32_t {
  OBJECT_UPLOAD_READ_FAILURES_MAX = 50,  // failed record reads in a row before a slot counts as finished
  OBJECT_UPLOAD_POLL_MS = 100,
  OBJECT_UPLOAD_TAIL_MS = 3000,  // wait for the other stripes once d have committed
  OBJECT_UPLOAD_PROGRESS_MAX = 7424,
  OBJECT_UPLOAD_GIVEUP_STARTS = 3,  // a paused upload past this many starts counts as final
};

// Node status of a server whose keys are not registered on the nodes.
enum : uint8_t { OBJECT_UPLOAD_STATUS_KEYS_UNREGISTERED = 212 };

// One attempt. RESULT_SUCCESS when at least d stripes committed, RESULT_ERROR
// when fewer did; RESULT_INVALID_PARAM for a bad request or a prepared file
// that does not match it; RESULT_MEMORY_ERROR; RESULT_NOT_FOUND when nothing
// is staged and the request has no source; RESULT_BUSY when the send worker
// is being stopped; or the code of staging, the staging record, transfer
// adoption or the transfer manager. `status` is cleared first. A prepared
// file given in the request is consumed (freed) whatever the outcome.
CoreResult object_upload_file(const FileUploadRequest* request, FileUploadStatus* status);

// Helpers of the upload of a send
// The slot is flagged down or unregistered and has no operation, or one
// that has not completed.
bool upload_slot_skipped(const uint8_t* skip_flags, int slot, bool has_operation, int32_t transfer_state);
// Fewer than `need` committed and even the uploads still running could not
// make up the difference.
bool upload_cannot_succeed(int committed, int finished, int servers, int need);
// Folds one attempt's status into the file's cumulative one over the
// pending slots (all slots without a mask); committed and keys-unregistered
// flags are only ever set. Recounts committed and missed over n slots.
void upload_status_merge(FileUploadStatus* cumulative, const FileUploadStatus* attempt, const uint8_t* pending_mask,
                         int n);
// The slots to retry: candidates that have not committed. `out` gets 25
// entries; the number retried.
int upload_retry_mask(uint8_t* out, const uint8_t* candidates, const uint8_t* committed, int n);
// Nonzero entries among the first n.
int upload_count_set(const uint8_t* mask, int n);
int upload_count_committed(const uint8_t* committed, int n);
// The status byte every uncommitted slot shares, or 0.
uint8_t upload_common_failure_status(const FileUploadStatus* status, int n);

/*
 * Matches an upload request against what is already stored for its task, so that work done earlier
 * can be picked up slot by slot. One entry point takes the task's stored transfers and hands back
 * those that still fit the request; the other turns the recorded placement into committed and
 * missed counts. Both reject a malformed request first, and both treat stored state that
 * contradicts the request as an error instead of working around it.
 */
#include "mail/file_resume.h"

#include <cstring>
#include <memory>
#include <new>

#include "core/fs_durable.h"
#include "mail/file_staging.h"
#include "mail/mail_sql.h"
#include "mail/send_progress.h"
#include "transfer/stripe.h"

namespace {

// The upper bound on server_count keeps slot indexes inside the arrays sized
// FILE_UPLOAD_MAX_SLOTS. Since data_stripes must be below server_count, 4 data stripes need at
// least 5 servers.
bool request_ok(const FileUploadRequest* q) {
  return q && q->object_guid && q->task_id && q->task_id[0] && q->wallet_path && q->server_count >= 2 &&
         q->server_count <= FILE_UPLOAD_MAX_SLOTS && q->data_stripes >= 1 && q->data_stripes < q->server_count;
}

// The slot of the request a transfer targets, or -1: by stored endpoint form
// for an endpoint plan, by node index for a node plan (a transfer with an
// endpoint never matches a node plan).
int slot_of(const FileUploadRequest* q, const ObjectTransfer* t) {
  const int n = q->server_count;
  if (q->endpoints) {
    if (!t->has_endpoint) return -1;
    uint8_t stored[ENDPOINT_RECORD_SIZE], mine[ENDPOINT_RECORD_SIZE];
    if (endpoint_serialize(&t->endpoint, stored) != RESULT_SUCCESS) return -1;
    // A request endpoint that cannot be serialized is passed over, and the first equal record
    // wins, so a repeated endpoint always maps to its lowest slot.
    for (int s = 0; s < n; s++)
      if (endpoint_serialize(&q->endpoints[s], mine) == RESULT_SUCCESS &&
          memcmp(stored, mine, ENDPOINT_RECORD_SIZE) == 0)
        return s;
    return -1;
  }
  if (t->has_endpoint) return -1;
  for (int s = 0; s < n; s++)
    if (q->slot_list[s] == t->kaldu_id) return s;
  return -1;
}

// A path that fails to normalize matches nothing, not even itself.
bool same_path(const char* a, const char* b) {
  char na[TRANSFER_PATH_SIZE], nb[TRANSFER_PATH_SIZE];
  return fs_path_normalize(a, na, sizeof na) == RESULT_SUCCESS &&
         fs_path_normalize(b, nb, sizeof nb) == RESULT_SUCCESS && strcmp(na, nb) == 0;
}

// Cancellation alone is not enough: a transfer cancelled with another message still has to fit its
// slot.
bool retired(const ObjectTransfer* t) {
  return t->state == TRANSFER_STATE_CANCELLED && (strcmp(t->error_message, FILE_RESUME_RETIRED_RELOCATION) == 0 ||
                                                  strcmp(t->error_message, FILE_RESUME_RETIRED_RETRY) == 0);
}

// The transfer is this slot's upload of this stripe.
bool fits_slot(const FileUploadRequest* q, const FileUploadPaths* paths, int slot, uint64_t stripe_size,
               const ObjectTransfer* t, int64_t now) {
  const bool completed = t->state == TRANSFER_STATE_COMPLETED;
  // A total size of 0 is accepted only until the transfer completes or its begin request is
  // frozen.
  const bool size_ok =
      t->total_size == stripe_size || (t->total_size == 0 && !completed && !t->begin_request_frozen);
  const char* locker = q->locker_codes && q->locker_codes[slot] ? q->locker_codes[slot] : "";
  // Class 0 counts as 1. A request for class 3 accepts a target_generation of 3 or 5 but not 2.
  const uint64_t storage_class = q->storage_class ? q->storage_class : 1;
  return size_ok && same_path(t->source_path, (*paths)[slot]) && same_path(t->wallet_path, q->wallet_path) &&
         strcmp(t->locker_key, locker) == 0 && t->operation <= 1 && t->target_generation >= storage_class &&
         t->requested_retention == q->retention_seconds && (!completed || t->expires_at > uint64_t(now));
}

}  // namespace

CoreResult file_transfers_adopt(const FileUploadRequest* request, const FileUploadPaths* paths,
                                ObjectTransfer* transfers, uint8_t* adopted) {
  if (!request_ok(request) || !paths || !transfers || !adopted) return RESULT_INVALID_PARAM;
  // Clears the full maximum, not just server_count entries, so the caller's array must be that
  // large.
  memset(adopted, 0, FILE_UPLOAD_MAX_SLOTS);
  uint64_t stripe_size = 0;
  if (stripe_size_for(request->file_size, request->data_stripes, &stripe_size) != RESULT_SUCCESS)
    return RESULT_INVALID_PARAM;
  ObjectTransfer* list = nullptr;
  size_t count = 0;
  CoreResult r = transfer_store_list_by_parent(request->task_id, &list, &count);
  if (r != RESULT_SUCCESS) return r;
  const int64_t now = mail_now_seconds();
  bool taken[FILE_UPLOAD_MAX_SLOTS] = {};
  r = RESULT_SUCCESS;
  for (size_t i = 0; i < count && r == RESULT_SUCCESS; i++) {
    const ObjectTransfer* t = &list[i];
    // Checked before the skips below, so even a retired transfer fails the call if it belongs to
    // another object.
    if (t->direction != TRANSFER_DIRECTION_UPLOAD || memcmp(t->object_id, request->object_guid, 16) != 0) {
      r = RESULT_ERROR;
      break;
    }
    if (t->file_type != request->file_type || retired(t)) continue;
    const int slot = slot_of(request, t);
    // Two live transfers for slot 2 end in an error: the first sets taken[2], the second finds it
    // set.
    if (slot < 0 || taken[slot] || !fits_slot(request, paths, slot, stripe_size, t, now)) {
      r = RESULT_ERROR;
      break;
    }
    taken[slot] = true;
    // Slots that are not pending were still checked and marked taken; they are just not handed
    // back. A null mask means every slot is pending.
    if (!request->pending_mask || request->pending_mask[slot]) {
      transfers[slot] = *t;
      adopted[slot] = 1;
    }
  }
  // The loop leaves by break so that the list is freed on errors too. Slots filled before an error
  // stay filled, so the outputs count only on success.
  transfer_store_free_list(list);
  return r;
}

CoreResult file_resume_status(const FileUploadRequest* request, FileUploadStatus* status) {
  if (!request_ok(request) || !status) return RESULT_INVALID_PARAM;
  SendPlacementStatus placement;
  CoreResult r = send_placement_status_get(request->object_guid, request->task_id, request->file_type, &placement);
  if (r != RESULT_SUCCESS) return r;
  const int n = request->server_count;
  // A placement recorded with a different slot or stripe count cannot be mapped onto this request.
  if (placement.server_count != n || placement.needed != request->data_stripes) return RESULT_ERROR;
  if (placement.servers_completed >= placement.needed) {
    std::unique_ptr<FileUploadPaths> paths(new (std::nothrow) FileUploadPaths[1]);
    std::unique_ptr<FileUploadStatus> staged(new (std::nothrow) FileUploadStatus());
    if (!paths || !staged) return RESULT_MEMORY_ERROR;
    // Tried only once enough slots are committed, such as 3 of 5 with 3 needed. A failed check is
    // not an error: the digest, size and checksum fields of status keep what the caller had in
    // them.
    if (file_staging_record_verify(request, paths.get(), staged.get(), false) == RESULT_SUCCESS) {
      status->digests_valid = staged->digests_valid;
      status->staged_size = staged->staged_size;
      status->file_crc32 = staged->file_crc32;
      memcpy(status->file_digest, staged->file_digest, sizeof status->file_digest);
    }
  }
  for (int s = 0; s < n; s++) status->committed[s] = placement.completed[s];
  status->committed_count = placement.servers_completed;
  // Every slot not completed counts as missed, so 5 slots with 3 completed give 2.
  status->missed_count = n - placement.servers_completed;
  return RESULT_SUCCESS;
}

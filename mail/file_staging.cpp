#include "mail/file_staging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/crypto.h"
#include "core/fs_durable.h"
#include "mail/parent_jobs.h"
#include "mail/send_progress.h"
#include "transfer/stripe.h"

namespace {

bool geometry_ok(const FileUploadRequest* q) {
  return q && q->object_guid && q->server_count >= SEND_PLAN_MIN_SLOTS && q->server_count <= SEND_PLAN_MAX_SLOTS &&
         q->data_stripes >= 1 && q->data_stripes < q->server_count;
}

uint64_t storage_class_of(const FileUploadRequest* q) { return q->storage_class ? q->storage_class : 1; }

const char* locker_of(const FileUploadRequest* q, int slot) {
  return q->locker_codes && q->locker_codes[slot] ? q->locker_codes[slot] : "";
}

// The stored form of a stripe path: relative to the data folder (kind 1)
// when it lies inside it, else absolute (kind 2). The stored form must
// resolve back to the same normalised path.
CoreResult store_path(const char* path, FileStagingSlot* slot) {
  char normalised[SEND_STAGING_PATH_SIZE];
  int kind = 0;
  if (!path || !path[0] || fs_normalize_in_data_root(path, normalised, sizeof normalised, &kind) != RESULT_SUCCESS)
    return RESULT_FILE_ERROR;
  if (fs_path_to_stored(normalised, kind, slot->stored_path, sizeof slot->stored_path) != RESULT_SUCCESS)
    return RESULT_FILE_ERROR;
  char back[SEND_STAGING_PATH_SIZE];
  CoreResult r = fs_path_from_stored(slot->stored_path, kind, back, sizeof back);
  if (r != RESULT_SUCCESS) return r;
  if (strcmp(back, normalised) != 0) return RESULT_FILE_ERROR;
  slot->path_kind = uint32_t(kind);
  return RESULT_SUCCESS;
}

}  // namespace

CoreResult file_staging_record_write(const FileUploadRequest* request, const FileUploadPaths* paths,
                                     const FileUploadStatus* status) {
  if (!geometry_ok(request) || !paths || !status) return RESULT_INVALID_PARAM;
  const int n = request->server_count;
  uint64_t stripe_size = 0;
  if (stripe_size_for(request->file_size, request->data_stripes, &stripe_size) != RESULT_SUCCESS)
    return RESULT_INVALID_PARAM;
  std::unique_ptr<FileStagingRecord> rec(new (std::nothrow) FileStagingRecord());
  if (!rec) return RESULT_MEMORY_ERROR;
  rec->file_type = request->file_type;
  rec->retention_seconds = request->retention_seconds;
  rec->storage_class = storage_class_of(request);
  rec->n = n;
  rec->d = request->data_stripes;
  memcpy(rec->slot_list, request->slot_list, size_t(n));
  rec->file_size = request->file_size;
  rec->file_crc32 = status->file_crc32;
  memcpy(rec->file_sha256, status->file_digest, 32);
  for (int s = 0; s < n; s++) {
    FileStagingSlot* slot = &rec->slots[s];
    CoreResult r = store_path((*paths)[s], slot);
    if (r != RESULT_SUCCESS) return r;
    slot->stripe_size = stripe_size;
    if (status->digests_valid) {
      memcpy(slot->stripe_sha256, status->stripe_digests[s], 32);
    } else {
      // No digests from staging: take them from the files, which must hold
      // exactly what staging said it wrote.
      uint64_t size = 0;
      if (sha256_file((*paths)[s], slot->stripe_sha256, &size) != RESULT_SUCCESS || size != status->staged_bytes[s])
        return RESULT_FILE_ERROR;
    }
    const char* code = locker_of(request, s);
    if (strlen(code) >= sizeof slot->locker_code) return RESULT_INVALID_PARAM;
    snprintf(slot->locker_code, sizeof slot->locker_code, "%s", code);
  }
  return file_staging_record_put(request->object_guid, rec.get());
}

namespace {

// The stored slot list may differ from the request's only for a node plan
// whose servers were exchanged since: it must then be the plan's own list
// and the plan's current list (revisions applied) the request's.
bool slot_list_accepted(const FileUploadRequest* q, const FileStagingRecord* rec) {
  const int n = q->server_count;
  if (memcmp(rec->slot_list, q->slot_list, size_t(n)) == 0) return true;
  uint8_t* payload = nullptr;
  size_t length = 0;
  if (parent_checkpoint_read(q->object_guid, SEND_PLAN_SLOT, &payload, &length) != RESULT_SUCCESS) return false;
  std::unique_ptr<SendPlanHead> head(new (std::nothrow) SendPlanHead());
  bool ok = head && send_plan_head_parse(payload, length, head.get()) == RESULT_SUCCESS &&
            head->kind == SEND_PLAN_KIND_NODES && head->n == n && memcmp(head->nodes, rec->slot_list, size_t(n)) == 0;
  free(payload);
  if (!ok) return false;
  uint8_t current[SEND_PLAN_MAX_SLOTS];
  int current_n = 0;
  return send_plan_read_nodes(q->object_guid, current, &current_n, nullptr) == RESULT_SUCCESS && current_n == n &&
         memcmp(current, q->slot_list, size_t(n)) == 0;
}

// Every rule of the record against the request; fills the paths and the
// status on success.
bool record_fits(const FileUploadRequest* q, const FileStagingRecord* rec, uint64_t stripe_size, bool check_hashes,
                 FileUploadPaths* paths, FileUploadStatus* status) {
  const int n = q->server_count;
  if (rec->file_type != q->file_type || rec->retention_seconds != q->retention_seconds ||
      rec->storage_class != storage_class_of(q) || rec->n != n || rec->d != q->data_stripes)
    return false;
  if (!slot_list_accepted(q, rec)) return false;
  if (rec->file_size != q->file_size) return false;
  for (int s = 0; s < n; s++) {
    const FileStagingSlot* slot = &rec->slots[s];
    if ((slot->path_kind != 1 && slot->path_kind != 2) || slot->stripe_size != stripe_size) return false;
    if (strcmp(slot->locker_code, locker_of(q, s)) != 0) return false;
    if (fs_path_from_stored(slot->stored_path, int(slot->path_kind), (*paths)[s], FILE_UPLOAD_PATH_SIZE) !=
        RESULT_SUCCESS)
      return false;
    if (check_hashes) {
      uint8_t digest[32];
      uint64_t size = 0;
      if (sha256_file((*paths)[s], digest, &size) != RESULT_SUCCESS || size != stripe_size ||
          memcmp(digest, slot->stripe_sha256, 32) != 0)
        return false;
    }
    memcpy(status->stripe_digests[s], slot->stripe_sha256, 32);
    status->staged_bytes[s] = slot->stripe_size;
  }
  return true;
}

}  // namespace

CoreResult file_staging_record_verify(const FileUploadRequest* request, FileUploadPaths* paths,
                                      FileUploadStatus* status, bool check_hashes) {
  if (!geometry_ok(request) || !paths || !status) return RESULT_INVALID_PARAM;
  uint64_t stripe_size = 0;
  if (stripe_size_for(request->file_size, request->data_stripes, &stripe_size) != RESULT_SUCCESS)
    return RESULT_INVALID_PARAM;
  std::unique_ptr<FileStagingRecord> rec(new (std::nothrow) FileStagingRecord());
  if (!rec) return RESULT_MEMORY_ERROR;
  CoreResult r = file_staging_record_get(request->object_guid, request->file_type, rec.get());
  if (r == RESULT_FILE_ERROR) {
    status->digests_valid = 0;
    return RESULT_FILE_ERROR;
  }
  if (r != RESULT_SUCCESS) return r;
  if (!record_fits(request, rec.get(), stripe_size, check_hashes, paths, status)) {
    status->digests_valid = 0;
    status->staged = 0;
    return RESULT_FILE_ERROR;
  }
  const int n = request->server_count;
  status->staged = 1;
  status->digests_valid = 1;
  status->staged_size = rec->file_size;
  status->file_crc32 = rec->file_crc32;
  memcpy(status->file_digest, rec->file_sha256, 32);
  status->staged_servers = uint8_t(n);
  status->staged_data_stripes = uint8_t(rec->d);
  memcpy(status->staged_slot_list, request->slot_list, size_t(n));
  return RESULT_SUCCESS;
}

CoreResult file_staging_record_check(const FileUploadRequest* request, FileUploadPaths* paths,
                                     FileUploadStatus* status) {
  return file_staging_record_verify(request, paths, status, true);
}

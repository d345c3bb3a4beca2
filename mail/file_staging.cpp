/*
 * Saves what staging produced for one file and later decides whether that record still fits a
 * request. Writing checks the geometry, fills one record slot by slot and stores it in a single
 * put at the end. Verifying reads it back, compares the file's facts and then each slot, and
 * copies paths and digests out only for a record that fits. Both directions share the same helpers
 * for geometry, storage class and locker codes, so a default is treated alike when written and
 * when compared.
 */
#include "mail/file_staging.h"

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

// One byte of the stored field is kept for the terminator.
constexpr size_t kLockerCodeMax = SEND_STAGING_LOCKER_SIZE - 1;

std::unique_ptr<FileStagingRecord> new_record() {
  // The trailing () zeroes the record, so slots past n and unused text bytes are stored as zeros.
  // Null when memory runs out; callers test for it.
  return std::unique_ptr<FileStagingRecord>(new (std::nothrow) FileStagingRecord());
}

// Used for writing and for comparing, so a file staged with class 0 still fits a later request
// that says 1.
uint64_t storage_class_of(const FileUploadRequest* r) { return r->storage_class ? r->storage_class : 1; }

const char* locker_code_of(const FileUploadRequest* r, int slot) {
  // A missing list and a missing entry both read as the empty code, so callers can use strlen and
  // strcmp without a null test.
  if (!r->locker_codes || !r->locker_codes[slot]) return "";
  return r->locker_codes[slot];
}

// n, d and the data stripe size of the request's file.
CoreResult request_geometry(const FileUploadRequest* r, uint64_t* stripe_size) {
  if (!r || !r->object_guid) return RESULT_INVALID_PARAM;
  if (r->server_count < SEND_PLAN_MIN_SLOTS || r->server_count > SEND_PLAN_MAX_SLOTS) return RESULT_INVALID_PARAM;
  // d stays below n, so at least one slot is left beyond the data stripes. With 1,000 bytes and d
  // = 2 the stripe size is 500.
  if (r->data_stripes < 1 || r->data_stripes >= r->server_count) return RESULT_INVALID_PARAM;
  return stripe_size_for(r->file_size, r->data_stripes, stripe_size);
}

// The stored form of one stripe path: relative to the data folder when it
// lies inside, else absolute; it must read back to the same path.
CoreResult store_path(const char* path, FileStagingSlot* slot) {
  char normal[SEND_STAGING_PATH_SIZE];
  int kind = 0;
  if (fs_normalize_in_data_root(path, normal, sizeof normal, &kind) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  if (fs_path_to_stored(normal, kind, slot->stored_path, sizeof slot->stored_path) != RESULT_SUCCESS || !slot->stored_path[0])
    return RESULT_FILE_ERROR;
  slot->path_kind = (uint32_t)kind;
  char back[SEND_STAGING_PATH_SIZE];
  // Reads the stored form back at once: a path that resolved elsewhere would send a later run to
  // the wrong stripe file.
  CoreResult r = fs_path_from_stored(slot->stored_path, kind, back, sizeof back);
  if (r != RESULT_SUCCESS) return r;
  return strcmp(back, normal) == 0 ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

// The stripe's digest from the status, or read from its file (whose size
// must then be the stripe size).
CoreResult stripe_digest(const FileUploadStatus* status, int slot, const char* path, uint64_t stripe_size,
                         uint8_t out[32]) {
  // Digests already in the status are taken as they are; the stripe file is then neither opened
  // nor measured.
  if (status->digests_valid) {
    memcpy(out, status->stripe_digests[slot], 32);
    return RESULT_SUCCESS;
  }
  uint64_t size = 0;
  if (sha256_file(path, out, &size) != RESULT_SUCCESS || size != stripe_size) return RESULT_FILE_ERROR;
  return RESULT_SUCCESS;
}

// A stored slot list other than the request's still fits when it is the
// node plan's original list and the plan's current list (after revisions)
// is the request's: the plan's servers were exchanged after staging.
bool slot_list_fits(const FileUploadRequest* request, const FileStagingRecord* record) {
  int n = request->server_count;
  // The usual case, settled without reading a checkpoint.
  if (memcmp(record->slot_list, request->slot_list, (size_t)n) == 0) return true;
  uint8_t* payload = nullptr;
  size_t length = 0;
  if (parent_checkpoint_read(request->object_guid, SEND_PLAN_SLOT, &payload, &length) != RESULT_SUCCESS) return false;
  std::unique_ptr<SendPlanHead> head(new (std::nothrow) SendPlanHead());
  // Example: staged for nodes 4, 5, 6, then node 6 was exchanged for 9. The record and the plan
  // head both say 4, 5, 6, while the current plan and the request say 4, 5, 9, so the record fits.
  bool original = head && send_plan_head_parse(payload, length, head.get()) == RESULT_SUCCESS &&
                  head->kind == SEND_PLAN_KIND_NODES && head->n == n &&
                  memcmp(head->nodes, record->slot_list, (size_t)n) == 0;
  // Freed before either return, also when head could not be allocated; the comparisons above are
  // finished with it by now.
  free(payload);
  if (!original) return false;
  uint8_t current[SEND_PLAN_MAX_SLOTS];
  int current_n = 0;
  if (send_plan_read_nodes(request->object_guid, current, &current_n, nullptr) != RESULT_SUCCESS) return false;
  return current_n == n && memcmp(current, request->slot_list, (size_t)n) == 0;
}

bool record_fits_request(const FileUploadRequest* request, const FileStagingRecord* record) {
  // The order matters: n is compared before slot_list_fits, which compares request->server_count
  // entries of both lists and may have to read the plan's checkpoint.
  return record->file_type == request->file_type && record->retention_seconds == request->retention_seconds &&
         record->storage_class == storage_class_of(request) && record->n == request->server_count &&
         record->d == request->data_stripes && record->file_size == request->file_size &&
         slot_list_fits(request, record);
}

// One slot of the record against the request; fills the slot's path and,
// with `check_hashes`, checks the stripe file itself.
bool slot_fits(const FileUploadRequest* request, const FileStagingSlot* slot, int index, uint64_t stripe_size,
               bool check_hashes, char* path_out) {
  if (slot->stripe_size != stripe_size) return false;
  if (strcmp(slot->locker_code, locker_code_of(request, index)) != 0) return false;
  if (fs_path_from_stored(slot->stored_path, (int)slot->path_kind, path_out, SEND_STAGING_PATH_SIZE) != RESULT_SUCCESS)
    return false;
  // Without hashes only the record is judged, so a stripe file that is missing or changed on disk
  // goes unnoticed here.
  if (!check_hashes) return true;
  uint8_t digest[32];
  uint64_t size = 0;
  return sha256_file(path_out, digest, &size) == RESULT_SUCCESS && size == stripe_size &&
         memcmp(digest, slot->stripe_sha256, sizeof digest) == 0;
}

void fill_status(const FileUploadRequest* request, const FileStagingRecord* record, FileUploadStatus* status) {
  status->staged = 1;
  status->digests_valid = 1;
  status->file_crc32 = record->file_crc32;
  memcpy(status->file_digest, record->file_sha256, sizeof status->file_digest);
  status->staged_size = record->file_size;
  status->staged_servers = (uint8_t)record->n;
  status->staged_data_stripes = (uint8_t)record->d;
  // Taken from the request, not the record: after an exchange of servers the record still names
  // the old nodes, while the upload goes to the new ones.
  memcpy(status->staged_slot_list, request->slot_list, sizeof status->staged_slot_list);
  for (int i = 0; i < record->n; i++) {
    status->staged_bytes[i] = record->slots[i].stripe_size;
    memcpy(status->stripe_digests[i], record->slots[i].stripe_sha256, 32);
  }
}

}  // namespace

CoreResult file_staging_record_write(const FileUploadRequest* request, const FileUploadPaths* paths,
                                     const FileUploadStatus* status) {
  uint64_t stripe_size = 0;
  if (!paths || !status || request_geometry(request, &stripe_size) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  std::unique_ptr<FileStagingRecord> record = new_record();
  if (!record) return RESULT_MEMORY_ERROR;
  record->file_type = request->file_type;
  record->retention_seconds = request->retention_seconds;
  record->storage_class = storage_class_of(request);
  record->n = request->server_count;
  record->d = request->data_stripes;
  memcpy(record->slot_list, request->slot_list, sizeof record->slot_list);
  record->file_size = request->file_size;
  record->file_crc32 = status->file_crc32;
  memcpy(record->file_sha256, status->file_digest, sizeof record->file_sha256);
  for (int i = 0; i < record->n; i++) {
    FileStagingSlot* slot = &record->slots[i];
    const char* code = locker_code_of(request, i);
    // Checked before the copy below, which moves the terminator too and would otherwise run past
    // the field.
    if (strlen(code) > kLockerCodeMax) return RESULT_INVALID_PARAM;
    memcpy(slot->locker_code, code, strlen(code) + 1);
    slot->stripe_size = stripe_size;
    CoreResult r = store_path((*paths)[i], slot);
    if (r == RESULT_SUCCESS) r = stripe_digest(status, i, (*paths)[i], stripe_size, slot->stripe_sha256);
    if (r != RESULT_SUCCESS) return r;
  }
  // Reached only once every slot is filled, so a failure on a later slot stores nothing.
  return file_staging_record_put(request->object_guid, record.get());
}

CoreResult file_staging_record_verify(const FileUploadRequest* request, FileUploadPaths* paths,
                                      FileUploadStatus* status, bool check_hashes) {
  uint64_t stripe_size = 0;
  if (!paths || !status || request_geometry(request, &stripe_size) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  // Cleared before the record is read, so each later failure leaves staged and digests_valid at 0.
  // A call with bad arguments returns earlier and leaves the status as it was.
  file_upload_status_clear_staging(status);
  std::unique_ptr<FileStagingRecord> record = new_record();
  if (!record) return RESULT_MEMORY_ERROR;
  CoreResult r = file_staging_record_get(request->object_guid, request->file_type, record.get());
  if (r != RESULT_SUCCESS) return r;
  if (!record_fits_request(request, record.get())) return RESULT_FILE_ERROR;
  for (int i = 0; i < record->n; i++) {
    if (!slot_fits(request, &record->slots[i], i, stripe_size, check_hashes, (*paths)[i])) {
      // slot_fits may already have written the paths up to and including slot i; they are emptied
      // so that a refused record hands out none of them. Entries after i were not touched.
      for (int j = 0; j <= i; j++) (*paths)[j][0] = 0;
      return RESULT_FILE_ERROR;
    }
  }
  fill_status(request, record.get(), status);
  return RESULT_SUCCESS;
}

CoreResult file_staging_record_check(const FileUploadRequest* request, FileUploadPaths* paths,
                                     FileUploadStatus* status) {
  return file_staging_record_verify(request, paths, status, true);
}

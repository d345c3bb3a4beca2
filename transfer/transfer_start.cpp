/*
 * Turns upload, download and delete requests into stored transfer records and hands each to a
 * worker. A start checks the request, fills a zeroed record with fresh ids and a progress task,
 * adds what its direction needs, inserts the record and only then spawns the worker, which is
 * given the operation id rather than the record. A download may instead adopt the record already
 * kept for its destination. Once a record is stored, changing it calls for its claim, so adopting
 * and discarding take the claim first and give it up or pass it on at the end.
 */
#include "transfer/transfer_start.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/crypto.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/wire_codec.h"
#include "transfer/object_cmd.h"

namespace {

// An all-zero id means "not given": downloads and deletes refuse one, and an upload then keeps its
// random object id.
bool id_zero(const uint8_t* id) {
  for (int i = 0; i < 16; i++)
    if (id[i]) return false;
  return true;
}

// Draws again on an all-zero result, so a generated id can't be mistaken for a missing one.
void random_id(uint8_t out[16]) {
  do {
    crypto_random_fill(out, 16);
  } while (id_zero(out));
}

// Normalises a path into its in-memory form and its stored kind (1 inside the
// data folder, 2 elsewhere).
CoreResult set_path(char out[TRANSFER_PATH_SIZE], uint32_t* kind, const char* path) {
  // On failure the output path is emptied and the kind is left as it was; a caller must not use
  // the kind then.
  int k = 0;
  CoreResult rc = fs_normalize_in_data_root(path, out, TRANSFER_PATH_SIZE, &k);
  if (rc != RESULT_SUCCESS) {
    out[0] = '\0';
    return rc;
  }
  *kind = (uint32_t)k;
  return RESULT_SUCCESS;
}

// Zeroes the whole record first, so fields a start doesn't set are stored as zero or empty. The
// random object id is a default that downloads, deletes and uploads to a given object overwrite.
CoreResult record_init(ObjectTransfer* r, int32_t direction, uint8_t kaldu_id, uint8_t file_type,
                       const char* wallet_path) {
  memset(r, 0, sizeof *r);
  random_id(r->operation_id);
  random_id(r->object_id);
  r->direction = direction;
  r->state = TRANSFER_STATE_CREATED;
  r->kaldu_id = kaldu_id;
  r->file_type = file_type;
  r->max_parallel = 1;
  r->created_at = r->updated_at = transfer_now();
  // The path is checked before the task is created, so a bad wallet path leaves no task behind.
  CoreResult rc = set_path(r->wallet_path, &r->wallet_path_kind, wallet_path);
  if (rc != RESULT_SUCCESS) return rc;
  if (task_create_new(r->task_id, sizeof r->task_id, "Preparing object transfer") != RESULT_SUCCESS) {
    // An empty task id tells fail_task that there is no task to fail.
    r->task_id[0] = '\0';
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

// A given endpoint overrides the request's kaldu_id: a node endpoint supplies its own node index,
// any other kind stores ENDPOINT_NO_NODE. That is why the starts range-check kaldu_id only when no
// endpoint is given.
CoreResult apply_endpoint(ObjectTransfer* r, const ServerEndpoint* e, uint8_t kaldu_id) {
  if (!e) {
    r->kaldu_id = kaldu_id;
    return RESULT_SUCCESS;
  }
  if (!endpoint_is_sendable(e)) return RESULT_INVALID_PARAM;
  r->has_endpoint = 1;
  r->endpoint = *e;
  r->kaldu_id = e->kind != ENDPOINT_KIND_NODE ? (uint8_t)ENDPOINT_NO_NODE : e->node_index;
  return RESULT_SUCCESS;
}

// Hands back the code it was given, so a caller can end the task and return in one statement. Used
// before a record is stored, when the task is the only trace to close.
CoreResult fail_task(ObjectTransfer* r, CoreResult rc, const char* text) {
  if (r->task_id[0]) task_fail(r->task_id, text);
  return rc;
}

void copy_out(const ObjectTransfer* r, ObjectTransfer* out) {
  if (out) *out = *r;
}

// Spawns the worker of a freshly stored record; a failed start leaves it
// paused with `text` so a later resume can run it.
void spawn_or_park(ObjectTransfer* r, const SourceDigest* digest, const char* text) {
  // The failure isn't passed on: the start still answers RESULT_SUCCESS, and the caller learns of
  // it from the paused state in its copy of the record.
  CoreResult rc = transfer_claim_and_spawn(r->operation_id, digest);
  if (rc == RESULT_SUCCESS) return;
  // Only the claim holder changes the record: take the claim for the change.
  if (transfer_claim(r->operation_id) == TRANSFER_CLAIM_OK) {
    transfer_set_state(r, TRANSFER_STATE_PAUSED, rc, 0, text);
    if (r->task_id[0]) transfer_progress_json(r, text);
    transfer_release(r->operation_id);
  } else {
    // The table is full: the record is idle and nobody else may hold it.
    transfer_set_state(r, TRANSFER_STATE_PAUSED, rc, 0, text);
  }
}

// A fresh record for `direction` (record_init) addressed to the request's
// node or endpoint (apply_endpoint); fail_task's answer when either fails.
template <typename Request>
CoreResult start_record(ObjectTransfer* r, int32_t direction, const Request* q) {
  CoreResult rc = record_init(r, direction, q->kaldu_id, q->file_type, q->wallet_path);
  if (rc != RESULT_SUCCESS) return fail_task(r, rc, "Failed to persist the transfer");
  rc = apply_endpoint(r, q->endpoint, q->kaldu_id);
  if (rc != RESULT_SUCCESS) return fail_task(r, rc, "Invalid transfer endpoint");
  return RESULT_SUCCESS;
}

// The end of a start: `stored` is the record insert's answer. A stored
// record gets its worker (spawn_or_park, `text` when it cannot start) and is
// copied to `out`.
CoreResult spawn_stored(ObjectTransfer* r, CoreResult stored, const SourceDigest* digest, const char* text,
                        ObjectTransfer* out) {
  if (stored != RESULT_SUCCESS) return fail_task(r, stored, "Failed to persist the transfer");
  spawn_or_park(r, digest, text);
  copy_out(r, out);
  return RESULT_SUCCESS;
}

// An unreadable or absent file counts as no match, as does one whose size or SHA-256 differs.
bool file_matches(const char* path, const uint8_t hash[32], uint64_t size) {
  uint8_t h[32];
  uint64_t n = 0;
  if (sha256_file(path, h, &n) != RESULT_SUCCESS) return false;
  return n == size && memcmp(h, hash, 32) == 0;
}

// An empty path or a file already gone counts as removed, so an interrupted clean-up can be run
// again.
bool remove_if_present(const char* path) {
  if (!path[0]) return true;
  if (unlink(path) == 0 || errno == ENOENT) return true;
  return false;
}

}  // namespace

CoreResult transfer_start_upload(const UploadRequest* q, ObjectTransfer* out) {
  if (!transfer_manager_initialised() || !q || !q->source_path || !q->wallet_path) return RESULT_INVALID_PARAM;
  if (!q->endpoint && q->kaldu_id >= TRANSPORT_NODE_COUNT) return RESULT_INVALID_PARAM;
  if (q->operation > 1) return RESULT_INVALID_PARAM;
  bool has_object = q->object_id && !id_zero(q->object_id);
  // Operation 1 works on an existing object, so it needs the object id and a non-empty locker key.
  // Operation 0 may leave out the id, and may give an empty key if it is marked prepaid.
  if (q->operation == 1 && (!has_object || !q->locker_key || !q->locker_key[0])) return RESULT_INVALID_PARAM;
  if (q->operation == 0 && q->expected_generation != 0) return RESULT_INVALID_PARAM;
  struct stat st;
  if (stat(q->source_path, &st) != 0) return RESULT_FILE_ERROR;

  std::unique_ptr<ObjectTransfer> rp(new ObjectTransfer());
  ObjectTransfer* r = rp.get();
  CoreResult rc = start_record(r, TRANSFER_DIRECTION_UPLOAD, q);
  if (rc != RESULT_SUCCESS) return rc;
  random_id(r->transfer_id);
  if (has_object) memcpy(r->object_id, q->object_id, 16);
  r->requested_retention = q->requested_retention;
  r->requested_storage_class = r->storage_class = q->requested_storage_class;
  r->preferred_chunk = q->preferred_chunk;
  r->operation = q->operation;
  r->expected_generation = q->expected_generation;
  r->target_generation = q->target_generation;
  // Target 0 means the generation after the expected one: expected 4 gives 5. UINT64_MAX is
  // refused because adding 1 would wrap to 0. An explicit target must be higher than expected, so
  // with expected 4 a target of 4 fails and 7 is kept.
  if (r->target_generation == 0) {
    if (r->expected_generation == UINT64_MAX) return fail_task(r, RESULT_INVALID_PARAM, "Invalid target generation");
    r->target_generation = r->expected_generation + 1;
  } else if (r->target_generation <= r->expected_generation) {
    return fail_task(r, RESULT_INVALID_PARAM, "Invalid target generation");
  }
  rc = set_path(r->source_path, &r->source_path_kind, q->source_path);
  if (rc != RESULT_SUCCESS) return fail_task(r, rc, "Upload source path is too long");

  // An empty key counts as given only together with prepaid; an empty key without it is treated
  // like no key at all.
  bool given = q->locker_key && (q->locker_key[0] || q->prepaid);
  if (given) {
    size_t n = strlen(q->locker_key);
    if (n > 16) return fail_task(r, RESULT_INVALID_PARAM, "Storage locker key is too long");
    // The key is kept twice: as text with its terminator, and as bare bytes, where a key shorter
    // than 16 leaves the rest zero from record_init.
    memcpy(r->locker_key, q->locker_key, n + 1);
    memcpy(r->locker_code, q->locker_key, n);
    // A prepaid (or empty) key is spent already; a pool locker is spent when
    // the server accepts the upload, and goes back to the pool if it fails first.
    r->locker_consumed = q->prepaid || n == 0 ? 1 : 0;
  } else {
    // The storage fee is paid from the send pipeline's funded locker pool;
    // with no pool in this build there is no funded locker to take.
    return fail_task(r, RESULT_ERROR, "No funded storage locker is available");
  }

  r->total_size = 0;
  // An upload with a parent task is stored with its link to that parent in the same insert call,
  // before the worker starts.
  rc = q->parent_task_id && q->parent_task_id[0] ? transfer_store_insert_owned(r, q->parent_task_id)
                                                 : transfer_store_insert(r);
  return spawn_stored(r, rc, q->digest, "Transfer worker could not start", out);
}

// Without adopt this always creates a new record. With it, a record found for the same destination
// is checked against the request and then joined, returned as finished or restarted; only when
// none is found does a new download begin.
CoreResult transfer_start_download(const DownloadRequest* q, ObjectTransfer* out) {
  if (!transfer_manager_initialised() || !q || !q->destination_path || !q->wallet_path) return RESULT_INVALID_PARAM;
  if (!q->endpoint && q->kaldu_id >= TRANSPORT_NODE_COUNT) return RESULT_INVALID_PARAM;
  if (!q->object_id || id_zero(q->object_id)) return RESULT_INVALID_PARAM;
  std::unique_ptr<ObjectTransfer> rp(new ObjectTransfer());
  ObjectTransfer* r = rp.get();

  if (q->adopt) {
    char dest[TRANSFER_PATH_SIZE];
    uint32_t kind = 0;
    // The lookup uses the normalised path, because that is the form records are filled with.
    CoreResult rc = set_path(dest, &kind, q->destination_path);
    if (rc != RESULT_SUCCESS) return rc;
    rc = transfer_store_find_download_by_destination(dest, r);
    if (rc != RESULT_SUCCESS && rc != RESULT_NOT_FOUND) return rc;
    if (rc == RESULT_SUCCESS) {
      char wallet[TRANSFER_PATH_SIZE];
      uint32_t wkind = 0;
      bool match = set_path(wallet, &wkind, q->wallet_path) == RESULT_SUCCESS && strcmp(wallet, r->wallet_path) == 0;
      bool same_endpoint = (q->endpoint != nullptr) == (r->has_endpoint != 0);
      if (same_endpoint && q->endpoint) {
        uint8_t a[ENDPOINT_RECORD_SIZE], b[ENDPOINT_RECORD_SIZE];
        // Endpoints are compared in serialised form, so bytes of the struct that carry no meaning
        // can't make equal ones differ. One that can't be serialised counts as different.
        same_endpoint = endpoint_serialize(q->endpoint, a) == RESULT_SUCCESS &&
                        endpoint_serialize(&r->endpoint, b) == RESULT_SUCCESS && memcmp(a, b, sizeof a) == 0;
      }
      // Derived the same way as in apply_endpoint; the two must stay in step or a matching record
      // would be refused.
      uint8_t want_kaldu =
          q->endpoint ? (q->endpoint->kind != ENDPOINT_KIND_NODE ? (uint8_t)ENDPOINT_NO_NODE : q->endpoint->node_index)
                      : q->kaldu_id;
      // A requested generation of 0 accepts whatever generation the record holds; any other value
      // must be equal.
      match = match && same_endpoint && want_kaldu == r->kaldu_id && q->file_type == r->file_type &&
              (q->generation == 0 || q->generation == r->generation) && memcmp(q->object_id, r->object_id, 16) == 0;
      if (!match) {
        log_warn(LOG_CMD,
                 "Object transfer adopt: existing record for KALDU %u does not match (kaldu %u/%u type %u/%u gen "
                 "%llu/%llu wallet '%s' vs '%s')",
                 (unsigned)r->kaldu_id, (unsigned)want_kaldu, (unsigned)r->kaldu_id, (unsigned)q->file_type,
                 (unsigned)r->file_type, (unsigned long long)q->generation, (unsigned long long)r->generation,
                 q->wallet_path, r->wallet_path);
        return RESULT_CORRUPT_FILE;
      }
      if (r->cancel_requested || r->state == TRANSFER_STATE_CANCELLED) return RESULT_INVALID_PARAM;
      // Once the claim is taken, each path below must either release it or pass it to
      // transfer_spawn_claimed, which releases it itself on failure.
      if (transfer_claim(r->operation_id) != TRANSFER_CLAIM_OK) {
        copy_out(r, out);
        log_info(LOG_CMD, "Object transfer adopt: KALDU %u already running; joining", (unsigned)r->kaldu_id);
        return RESULT_SUCCESS;
      }
      // A stripe its server answered as absent is asked again too: a server
      // that withheld it for a while may serve it now, and a receive that
      // adopted the old answer would never see the message.
      if (r->state == TRANSFER_STATE_FAILED) {
        char old[TRANSFER_TASK_ID_SIZE];
        str_copy_trunc(old, r->task_id, sizeof old);
        if (task_create_new(r->task_id, sizeof r->task_id, "Retrying object transfer") != RESULT_SUCCESS) {
          transfer_release(r->operation_id);
          return RESULT_FILE_ERROR;
        }
        log_info(LOG_CMD, "Object transfer adopt: retrying failed KALDU %u stripe as task %s (was %s)",
                 (unsigned)r->kaldu_id, r->task_id, old);
      }
      if (r->state == TRANSFER_STATE_PAUSED && r->retry_count > 0) {
        log_info(LOG_CMD, "Object transfer adopt: resuming KALDU %u stripe paused after %d retries (%s)",
                 (unsigned)r->kaldu_id, r->retry_count, r->error_message);
      }
      if (r->state == TRANSFER_STATE_COMPLETED) {
        // A completed record is trusted only while its file still has the recorded size and hash.
        // If it doesn't, the partial file, the stored ranges and the byte count are cleared so
        // that the download starts from nothing.
        if (file_matches(r->destination_path, r->object_hash, r->total_size)) {
          transfer_release(r->operation_id);
          copy_out(r, out);
          return RESULT_SUCCESS;
        }
        if (!remove_if_present(r->temporary_path)) {
          transfer_release(r->operation_id);
          return RESULT_FILE_ERROR;
        }
        rc = transfer_store_ranges_replace(r->operation_id, nullptr, 0, 0);
        if (rc != RESULT_SUCCESS) {
          transfer_release(r->operation_id);
          return rc;
        }
        r->completed_bytes = 0;
      }
      // Whatever state it was in, the record is stored as paused with no retries spent, so the
      // worker begins a full round of retries.
      r->state = TRANSFER_STATE_PAUSED;
      r->retry_count = 0;
      r->updated_at = transfer_now();
      rc = transfer_store_update(r);
      // The pause request is cleared by its own store call, as the request flags are kept apart
      // from ordinary record changes; the copy in memory is then brought into line for the caller.
      if (rc == RESULT_SUCCESS) rc = transfer_store_set_pause(r->operation_id, false);
      if (rc != RESULT_SUCCESS) {
        transfer_release(r->operation_id);
        return rc;
      }
      r->pause_requested = 0;
      // Unlike a new start, a failed spawn is returned to the caller here, with the record still
      // copied out and left paused in the store.
      rc = transfer_spawn_claimed(r->operation_id, nullptr);
      copy_out(r, out);
      return rc;
    }
  }

  CoreResult rc = start_record(r, TRANSFER_DIRECTION_DOWNLOAD, q);
  if (rc != RESULT_SUCCESS) return rc;
  memcpy(r->object_id, q->object_id, 16);
  r->generation = q->generation;
  r->requested_range = q->requested_range;
  rc = set_path(r->destination_path, &r->destination_path_kind, q->destination_path);
  if (rc != RESULT_SUCCESS) return fail_task(r, rc, "Download destination path is too long");
  char op[33];
  hex_encode_upper(r->operation_id, 16, op);
  char temp[TRANSFER_PATH_SIZE + 32];
  // The partial file sits beside the destination, tagged with the first 8 hex digits of the
  // operation id: an id starting 3F A2 07 1C gives "name.3FA2071C.ombrix.part". The suffix is 21
  // characters, so the extra 32 bytes of buffer always hold it, but the result must still fit
  // TRANSFER_PATH_SIZE.
  int n = snprintf(temp, sizeof temp, "%s.%.8s.ombrix.part", r->destination_path, op);
  if (n < 0 || n >= TRANSFER_PATH_SIZE)
    return fail_task(r, RESULT_INVALID_PARAM, "Download destination path is too long");
  rc = set_path(r->temporary_path, &r->temporary_path_kind, temp);
  if (rc != RESULT_SUCCESS) return fail_task(r, rc, "Download temporary path is invalid");
  return spawn_stored(r, transfer_store_insert(r), nullptr, "Transfer worker could not start", out);
}

// Both generations come from the caller and the target must be higher; no default is worked out as
// for an upload, so a target of 0 is always refused.
CoreResult transfer_start_delete(const DeleteRequest* q, ObjectTransfer* out) {
  if (!transfer_manager_initialised() || !q || !q->wallet_path) return RESULT_INVALID_PARAM;
  if (!q->endpoint && q->kaldu_id >= TRANSPORT_NODE_COUNT) return RESULT_INVALID_PARAM;
  if (!q->object_id || id_zero(q->object_id)) return RESULT_INVALID_PARAM;
  if (q->expected_generation >= q->target_generation) return RESULT_INVALID_PARAM;
  std::unique_ptr<ObjectTransfer> rp(new ObjectTransfer());
  ObjectTransfer* r = rp.get();
  CoreResult rc = start_record(r, TRANSFER_DIRECTION_DELETE, q);
  if (rc != RESULT_SUCCESS) return rc;
  memcpy(r->object_id, q->object_id, 16);
  r->expected_generation = q->expected_generation;
  r->target_generation = q->target_generation;
  return spawn_stored(r, transfer_store_insert(r), nullptr, "Delete worker could not start", out);
}

// Deletes a download's files but keeps its record, marked completed. A later adopting start then
// finds no matching file and fetches the object again.
CoreResult transfer_discard_staged_download(const uint8_t operation_id[16]) {
  if (!transfer_manager_initialised() || !operation_id) return RESULT_INVALID_PARAM;
  std::unique_ptr<ObjectTransfer> rp(new ObjectTransfer());
  ObjectTransfer* r = rp.get();
  CoreResult rc = transfer_store_load(operation_id, r);
  if (rc != RESULT_SUCCESS) return rc;
  // Only destinations of kind 1, inside the data folder, may be discarded; files elsewhere are
  // never deleted here.
  if (r->direction != TRANSFER_DIRECTION_DOWNLOAD || r->destination_path_kind != 1) return RESULT_INVALID_PARAM;
  // Asks a running worker to stop but doesn't wait for it. While the worker still holds the claim
  // the answer is RESULT_BUSY, and the caller can try again.
  rc = transfer_pause(operation_id);
  if (rc != RESULT_SUCCESS && rc != RESULT_NOT_FOUND) return rc;
  if (transfer_claim(operation_id) != TRANSFER_CLAIM_OK) return RESULT_BUSY;
  // Loaded again under the claim, since a worker may have changed the record after the first load;
  // writing back the older copy would undo that.
  rc = transfer_store_load(operation_id, r);
  if (rc == RESULT_SUCCESS) {
    // Files go first: if one can't be removed, the ranges and state stay as they were, and only
    // the claim is released.
    if (!remove_if_present(r->destination_path) || !remove_if_present(r->temporary_path)) rc = RESULT_FILE_ERROR;
  }
  if (rc == RESULT_SUCCESS) rc = transfer_store_ranges_replace(operation_id, nullptr, 0, r->total_size);
  if (rc == RESULT_SUCCESS) {
    r->state = TRANSFER_STATE_COMPLETED;
    r->completed_bytes = r->total_size;
    r->updated_at = transfer_now();
    rc = transfer_store_update(r);
  }
  transfer_release(operation_id);
  return rc;
}

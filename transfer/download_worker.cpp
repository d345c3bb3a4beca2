/*
 * Downloads a stored object in ranges into a temporary file, checks it and renames it into place,
 * or deletes an object. Both jobs build a command context, send commands, look for a stop request,
 * compare the reply with the ObjectTransfer record and end through transfer_finish in a state that
 * tells pausing from failing. A download stores size, hash and range size before it fetches bytes,
 * so an interrupted run can go on from the temporary file and the unfinished ranges. A separate
 * entry point deletes without a worker and leaves its record unchanged.
 */
#include "transfer/download_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "transfer/object_dispatch.h"
#include "transfer/range_runner.h"

namespace {

// Ends the transfer and returns a code that is never RESULT_SUCCESS. Some callers pass a
// successful `rc` because the exchange worked but its content was unusable; the record then keeps
// that code while the caller gets RESULT_ERROR.
CoreResult finish_rc(ObjectTransfer* r, int32_t state, CoreResult rc, uint8_t status, const char* text) {
  transfer_finish(r, state, rc, status, text);
  return rc != RESULT_SUCCESS ? rc : RESULT_ERROR;
}

// Builds the command context of `r` into *c; when it cannot, finishes the
// transfer paused and answers why.
CoreResult build_context(ObjectTransfer* r, TransferCommandContext* c) {
  CoreResult rc = transfer_context_build(r, c);
  if (rc != RESULT_SUCCESS)
    return finish_rc(r, TRANSFER_STATE_PAUSED, rc, 0, "Ombrix identity or encryption key is unavailable");
  return RESULT_SUCCESS;
}

// Replaces the stored ranges with a list computed from total_size and accepted_chunk, so both must
// be set first. `v` starts null, which makes the free valid even when no list was built. Progress
// drops to 0 only once the new list is stored.
CoreResult store_whole(ObjectTransfer* r) {
  TransferRangeEntry* v = nullptr;
  size_t n = 0;
  CoreResult rc = transfer_ranges_whole(r->total_size, r->accepted_chunk, &v, &n);
  if (rc == RESULT_SUCCESS) rc = transfer_store_ranges_replace(r->operation_id, v, n, 0);
  free(v);
  if (rc == RESULT_SUCCESS) r->completed_bytes = 0;
  return rc;
}

}  // namespace

// The order matters: the object is described first, its size and hash are stored next, then the
// ranges are prepared and fetched, and the file reaches its destination only after its hash
// matches. Failures that a later run may overcome end paused, the others failed.
CoreResult transfer_download_run(ObjectTransfer* r) {
  TransferCommandScope scope;
  TransferCommandContext* c = scope.context.get();
  CoreResult rc = build_context(r, c);
  if (rc != RESULT_SUCCESS) return rc;
  std::unique_ptr<ObjectCapabilities> caps(new ObjectCapabilities());
  rc = transfer_probe_capabilities_cached(r->wallet_path, r->kaldu_id, caps.get(), r);
  // A probe that succeeds but reports unusable capabilities also pauses the transfer; finish_rc
  // then turns the successful code into RESULT_ERROR.
  if (rc != RESULT_SUCCESS || !transfer_capabilities_usable(caps.get()))
    return finish_rc(r, TRANSFER_STATE_PAUSED, rc, 0, "Object Transfer capability query failed");
  if (transfer_should_stop(r)) return transfer_worker_stop_outcome(r);

  r->state = TRANSFER_STATE_QUERYING;
  r->updated_at = transfer_now();
  transfer_store_update(r);
  transfer_progress_json(r, "Querying object information");
  ObjectCommandResult& res = scope.res;
  rc = transfer_send_info(c, r, r->generation, &res);
  // Looked at before the reply is judged, so a command that fails while a stop is requested is
  // reported as the stop and not as an error.
  if (transfer_should_stop(r)) return transfer_worker_stop_outcome(r);
  char text[TRANSFER_ERROR_SIZE] = "";
  if (!transfer_reply_ok(rc, &res)) {
    transfer_reply_error_text(text, sizeof text, rc, &res, "OBJECT_INFO");
    CoreResult out = rc != RESULT_SUCCESS ? rc : RESULT_ERROR;
    // A missing object gets its own text and RESULT_NOT_FOUND, but the choice between paused and
    // failed still rests on the status alone.
    if (transfer_reply_node_error(rc, &res) && transfer_status_missing(res.status)) {
      transfer_missing_object_message(text, sizeof text, "OBJECT_INFO", res.node_index, res.status);
      out = RESULT_NOT_FOUND;
    }
    return finish_rc(r, transfer_pause_or_fail_state(res.status), out, res.status,
                     text[0] ? text : "Object information is invalid");
  }
  const ObjectInfoReply& i = res.reply.info;
  // A record with generation 0 accepts the generation the server names. That number is then kept
  // in the record, so later runs are refused if another one is reported. An object of 0 bytes is
  // refused as well, since total_size 0 stands for "nothing pinned yet".
  if (memcmp(i.object_id, r->object_id, 16) != 0 || i.file_type != r->file_type ||
      i.object_state != OBJECT_STATE_STORED || i.hash_algorithm != OBJECT_HASH_SHA256 ||
      (r->generation != 0 && i.generation != r->generation) || i.size == 0) {
    transfer_finish(r, TRANSFER_STATE_FAILED, RESULT_SUCCESS, res.status, "Object information is invalid");
    return RESULT_ERROR;
  }
  // Size and hash are compared only when an earlier run has pinned them. With completed_bytes
  // above 0 the file already holds bytes of the old content, and new ranges would be mixed into
  // it.
  if (r->total_size != 0 && (i.size != r->total_size || memcmp(i.object_hash, r->object_hash, 32) != 0)) {
    if (r->completed_bytes != 0)
      return finish_rc(r, TRANSFER_STATE_FAILED, RESULT_CORRUPT_FILE, res.status,
                       "Pinned download content changed; refusing existing ranges");
    // No byte of the earlier content is kept (an answer that lied, or an
    // object replaced before any range came): nothing can mix, so the
    // download starts afresh on what the server describes now.
    log_warn(LOG_CMD,
             "Object download: KALDU %u now describes the object as %llu bytes (pinned %llu) or with another "
             "SHA-256; no range was kept, starting afresh",
             (unsigned)r->kaldu_id, (unsigned long long)i.size, (unsigned long long)r->total_size);
    // Removing the file sends this run into the branch below that creates an empty one and
    // computes new ranges from the new size.
    unlink(r->temporary_path);
    if (transfer_store_ranges_replace(r->operation_id, nullptr, 0, 0) != RESULT_SUCCESS)
      return finish_rc(r, TRANSFER_STATE_PAUSED, RESULT_ERROR, 0, "Cannot recover download ranges");
  }
  r->storage_class = i.storage_class;
  r->generation = i.generation;
  r->total_size = i.size;
  r->expires_at = i.expires_at;
  memcpy(r->object_hash, i.object_hash, 32);
  r->recommended_range = i.max_range;
  // The first non-zero value wins: the caller's wish, the object's own figure, the server's
  // preference, then 1048576. A non-zero max_get_range caps the result. For example, no wish, a
  // max_range of 4194304 and a max_get_range of 2097152 give ranges of 2097152 bytes.
  uint32_t range = r->requested_range                   ? r->requested_range
                   : i.max_range                        ? i.max_range
                   : caps->header.preferred_chunk_bytes ? caps->header.preferred_chunk_bytes
                                                        : 1048576u;
  if (caps->header.max_get_range && range > caps->header.max_get_range) range = caps->header.max_get_range;
  if (range == 0)
    return finish_rc(r, TRANSFER_STATE_FAILED, RESULT_ERROR, 0, "Server advertised an invalid download range");
  // Content servers have a further cap of their own, applied last so that it also holds for a
  // requested size.
  if (r->has_endpoint && r->endpoint.kind == ENDPOINT_KIND_SERVER && range > TRANSFER_SERVER_MAX_CHUNK)
    range = TRANSFER_SERVER_MAX_CHUNK;
  r->accepted_chunk = range;
  r->max_parallel = caps->header.max_parallel ? caps->header.max_parallel : 1;
  r->updated_at = transfer_now();
  // No range is fetched unless this succeeds: without the stored size and hash, a later run could
  // not tell whether the server still describes the same content.
  if (transfer_store_update(r) != RESULT_SUCCESS)
    return finish_rc(r, TRANSFER_STATE_PAUSED, RESULT_ERROR, 0, "Pinned download metadata could not be persisted");

  // The file decides between a new start and a resumed one. If it is gone, stored ranges describe
  // bytes that no longer exist, so the whole list is rebuilt. If it is there, this run has started
  // no range yet, so in-flight marks are leftovers of an earlier run.
  if (!file_io_exists(r->temporary_path)) {
    if (file_io_write_file(r->temporary_path, nullptr, 0) != RESULT_SUCCESS)
      return finish_rc(r, TRANSFER_STATE_FAILED, RESULT_FILE_ERROR, 0, "Cannot create the temporary download file");
    rc = store_whole(r);
    if (rc != RESULT_SUCCESS) return finish_rc(r, TRANSFER_STATE_FAILED, rc, 0, "Cannot create download ranges");
  } else {
    transfer_store_ranges_reset_inflight(r->operation_id);
  }
  TransferRangeEntry* pending = nullptr;
  size_t count = 0;
  rc = transfer_store_ranges_unfinished(r->operation_id, &pending, &count);
  if (rc != RESULT_SUCCESS) return finish_rc(r, TRANSFER_STATE_PAUSED, rc, 0, "Cannot load pending download ranges");
  transfer_store_load(r->operation_id, r);
  // No unfinished range although bytes are missing means the list does not cover the object. That
  // happens when a run ended after creating the file but before store_whole: the next run finds
  // the file, 0 ranges and 0 completed bytes.
  if (count == 0 && r->completed_bytes < r->total_size) {
    transfer_store_free_ranges(pending);
    pending = nullptr;
    rc = store_whole(r);
    if (rc == RESULT_SUCCESS) rc = transfer_store_ranges_unfinished(r->operation_id, &pending, &count);
    if (rc != RESULT_SUCCESS) return finish_rc(r, TRANSFER_STATE_FAILED, rc, 0, "Cannot recover download ranges");
  }

  r->state = TRANSFER_STATE_DOWNLOADING;
  r->updated_at = transfer_now();
  transfer_store_update(r);
  // The context was built before generation, size and range length were settled, so its copy of
  // the record is refreshed before the ranges run.
  c->record = *r;
  bool stopped = false;
  CoreResult lr = RESULT_SUCCESS;
  uint8_t ls = 0;
  CoreResult run = transfer_run_ranges(c, pending, count, false, &stopped, &lr, &ls, text, sizeof text);
  transfer_store_free_ranges(pending);
  // Read back from the store before the outcome is judged, so the record written from here on
  // starts from the stored one.
  transfer_store_load(r->operation_id, r);
  if (stopped || transfer_should_stop(r)) {
    // A cancelled download gives up its partial file; one that is merely stopped keeps it for the
    // next run.
    if (r->cancel_requested) unlink(r->temporary_path);
    return transfer_worker_stop_outcome(r);
  }
  if (run != RESULT_SUCCESS)
    return finish_rc(r, transfer_pause_or_fail_state(ls), lr, ls,
                     text[0] ? text : "Download paused after a range failure");

  r->state = TRANSFER_STATE_VERIFYING;
  transfer_store_update(r);
  transfer_progress_json(r, "Verifying downloaded object");
  uint8_t h[32];
  uint64_t size = 0;
  struct stat st;
  // The ready hash comes without a length, so the size is taken from the file. If stat fails, the
  // other branch reads the file in full.
  if (c->file_hash_ready && stat(r->temporary_path, &st) == 0) {
    // Hashed while the ranges were written: no second pass over the file.
    memcpy(h, c->file_hash, 32);
    size = (uint64_t)st.st_size;
    rc = RESULT_SUCCESS;
  } else {
    rc = sha256_file(r->temporary_path, h, &size);
  }
  // File, ranges and progress are dropped together, because nothing shows which range was wrong.
  // With completed_bytes at 0 the next run may also accept changed content instead of refusing it.
  if (rc != RESULT_SUCCESS || size != r->total_size || memcmp(h, r->object_hash, 32) != 0) {
    unlink(r->temporary_path);
    transfer_store_ranges_replace(r->operation_id, nullptr, 0, 0);
    r->completed_bytes = 0;
    return finish_rc(r, TRANSFER_STATE_PAUSED, RESULT_ERROR, 0,
                     "Downloaded object failed SHA-256 verification; retrying");
  }
  rc = fs_rename_durable(r->temporary_path, r->destination_path);
  // The verified file stays in place here, so a later run that finds no range left to fetch comes
  // back to verification and tries the rename again.
  if (rc != RESULT_SUCCESS)
    return finish_rc(r, TRANSFER_STATE_PAUSED, rc, 0, "Verified download could not be moved to its destination");
  r->completed_bytes = r->total_size;
  // A run that fetched nothing has no speed to record. The last argument counts range retries plus
  // one if the transfer itself was retried: 2 range retries with a retry_count of 3 give 3.
  if (c->stats.bytes > 0 && c->stats.busy_ms > 0)
    transfer_store_speed_record(r, (int64_t)c->stats.bytes, (int64_t)c->stats.busy_ms,
                                (int32_t)(c->stats.retries + (r->retry_count > 0 ? 1 : 0)));
  transfer_progress_json(r, "Object download completed");
  transfer_finish(r, TRANSFER_STATE_COMPLETED, RESULT_SUCCESS, OBJECT_STATUS_SUCCESS, "Object download completed");
  return RESULT_SUCCESS;
}

// Deletes expected_generation and leaves target_generation as the tombstone. On a content server
// an INFO goes first, because an earlier DELETE may have been carried out without its answer
// arriving; an object already absent then counts as completed.
CoreResult transfer_delete_run(ObjectTransfer* r) {
  TransferCommandScope scope;
  TransferCommandContext* c = scope.context.get();
  CoreResult rc = build_context(r, c);
  if (rc != RESULT_SUCCESS) return rc;
  ObjectCommandResult& res = scope.res;
  if (r->has_endpoint && r->endpoint.kind == ENDPOINT_KIND_SERVER) {
    rc = transfer_send_info(c, r, 0, &res);
    // Only a failed exchange stops here. Statuses other than OBJECT_STATUS_NOT_FOUND fall through,
    // and the DELETE itself settles the matter.
    if (rc != RESULT_SUCCESS)
      return finish_rc(r, TRANSFER_STATE_PAUSED, rc, 0, "Object deletion outcome could not be reconciled");
    if (res.answered && res.status == OBJECT_STATUS_NOT_FOUND) {
      transfer_finish(r, TRANSFER_STATE_COMPLETED, RESULT_SUCCESS, OBJECT_STATUS_NOT_FOUND,
                      "Object is absent on the server");
      return RESULT_SUCCESS;
    }
  }
  if (transfer_should_stop(r)) return transfer_worker_stop_outcome(r);
  r->state = TRANSFER_STATE_COMMITTING;
  r->updated_at = transfer_now();
  transfer_store_update(r);
  ObjectRequest q;
  memset(&q, 0, sizeof q);
  memcpy(q.del.object_id, r->object_id, 16);
  q.del.file_type = r->file_type;
  q.del.expected_generation = r->expected_generation;
  q.del.tombstone_generation = r->target_generation;
  rc = transfer_send(c, OBJECT_CMD_DELETE, &q, nullptr, 0, &res);
  if (!transfer_reply_ok(rc, &res)) {
    char text[TRANSFER_ERROR_SIZE];
    transfer_reply_error_text(text, sizeof text, rc, &res, "OBJECT_DELETE");
    return finish_rc(r, transfer_pause_or_fail_state(res.status), rc != RESULT_SUCCESS ? rc : RESULT_ERROR, res.status,
                     text);
  }
  const ObjectDeleteReply& d = res.reply.del;
  // A positive status is not enough: the reply must name the same object and type, in the deleted
  // state, at the requested tombstone generation.
  if (memcmp(d.object_id, r->object_id, 16) != 0 || d.file_type != r->file_type ||
      d.object_state != OBJECT_STATE_DELETED || d.generation != r->target_generation)
    return finish_rc(r, TRANSFER_STATE_FAILED, RESULT_ERROR, res.status,
                     "OBJECT_DELETE response does not match the request");
  r->generation = r->target_generation;
  transfer_progress_json(r, "Object deletion completed");
  transfer_finish(r, TRANSFER_STATE_COMPLETED, RESULT_SUCCESS, res.status, "Object deletion completed");
  return RESULT_SUCCESS;
}

// Asks for the current generation and deletes exactly that one. `*confirmed` is cleared before the
// other checks and becomes true only when the DELETE reply matches in id, type, state and
// generation.
CoreResult transfer_delete_remote_object(const ObjectTransfer* record, bool* confirmed) {
  if (confirmed) *confirmed = false;
  if (!record || !confirmed) return RESULT_INVALID_PARAM;
  if (transfer_is_active(record->operation_id)) return RESULT_BUSY;
  TransferCommandScope scope;
  TransferCommandContext* c = scope.context.get();
  ObjectCommandResult& res = scope.res;
  CoreResult rc = transfer_context_build(record, c);
  if (rc != RESULT_SUCCESS) return rc;
  ObjectRequest q;
  CoreResult last = RESULT_KEY_UNCONFIRMED;
  rc = transfer_send_info(c, record, 0, &res);
  if (!transfer_reply_ok(rc, &res)) {
    last = rc != RESULT_SUCCESS ? rc : RESULT_ERROR;
  } else {
    // A copy, not a reference: the DELETE below reuses `res`, and i.generation is still needed to
    // check its reply.
    const ObjectInfoReply i = res.reply.info;
    // The tombstone takes the next number, so generation 7 is deleted with 8. Excluding UINT64_MAX
    // keeps that sum from wrapping to 0. On a mismatch here `last` stays RESULT_KEY_UNCONFIRMED.
    if (memcmp(i.object_id, record->object_id, 16) == 0 && i.file_type == record->file_type &&
        i.object_state == OBJECT_STATE_STORED && i.generation < UINT64_MAX) {
      memset(&q, 0, sizeof q);
      memcpy(q.del.object_id, record->object_id, 16);
      q.del.file_type = record->file_type;
      q.del.expected_generation = i.generation;
      q.del.tombstone_generation = i.generation + 1;
      rc = transfer_send(c, OBJECT_CMD_DELETE, &q, nullptr, 0, &res);
      if (!transfer_reply_ok(rc, &res)) {
        last = rc != RESULT_SUCCESS ? rc : RESULT_ERROR;
      } else if (memcmp(res.reply.del.object_id, record->object_id, 16) == 0 &&
                 res.reply.del.file_type == record->file_type && res.reply.del.object_state == OBJECT_STATE_DELETED &&
                 res.reply.del.generation == i.generation + 1) {
        *confirmed = true;
        last = RESULT_SUCCESS;
      }
    }
  }
  // An unfinished transfer is also aborted, even if the INFO or DELETE failed. The result is
  // ignored because the return value speaks for the deletion alone.
  if (record->state != TRANSFER_STATE_COMPLETED) {
    memset(&q, 0, sizeof q);
    memcpy(q.abort.transfer_id, record->transfer_id, 16);
    transfer_send(c, OBJECT_CMD_ABORT, &q, nullptr, 0, &res);
  }
  return last;
}

// Both runners ignore the digest: neither job reads a local source file.
CoreResult transfer_download_runner(ObjectTransfer* record, const SourceDigest*) {
  return transfer_download_run(record);
}
CoreResult transfer_delete_runner(ObjectTransfer* record, const SourceDigest*) { return transfer_delete_run(record); }

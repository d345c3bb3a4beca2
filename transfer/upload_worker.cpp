#include "transfer/upload_worker.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"
#include "transfer/download_worker.h"
#include "transfer/range_runner.h"

namespace {

int64_t now_ms() { return platform_monotonic_ms(); }

CoreResult pause_or_fail(ObjectTransfer* r, uint8_t status, CoreResult rc, const char* text) {
  transfer_finish(r, transfer_pause_or_fail_state(status), rc, status, text);
  return rc != RESULT_SUCCESS ? rc : RESULT_ERROR;
}

CoreResult pause(ObjectTransfer* r, CoreResult rc, const char* text) {
  transfer_finish(r, TRANSFER_STATE_PAUSED, rc, 0, text);
  return rc != RESULT_SUCCESS ? rc : RESULT_ERROR;
}

CoreResult fail(ObjectTransfer* r, CoreResult rc, uint8_t status, const char* text) {
  transfer_finish(r, TRANSFER_STATE_FAILED, rc, status, text);
  return rc != RESULT_SUCCESS ? rc : RESULT_ERROR;
}

void refresh(TransferCommandContext* c, const ObjectTransfer* r) { c->record = *r; }

// One attempt's failure under the shared retry rule. Returns: 0 try again,
// 1 stop the attempts, or a negative value after a failed repair (its result
// in *repair_rc).
int retry_rule(ObjectTransfer* r, TransferCommandContext* c, CoreResult rc, ObjectCommandResult* res, int n,
               const char* name, char* msg, size_t msg_size, CoreResult* repair_rc) {
  transfer_reply_error_text(msg, msg_size, rc, res, name);
  if (transfer_reply_repairable(rc, res) && n < 3) {
    int node = res->node_index < TRANSPORT_NODE_COUNT ? res->node_index : r->kaldu_id;
    *repair_rc = transfer_helper_repair(r, c, node, name);
    return *repair_rc == RESULT_SUCCESS ? 0 : -1;
  }
  if (transfer_reply_node_error(rc, res)) {
    if (!transfer_status_retryable(res->status)) return 1;
    if (n < 3) transfer_manager_backoff(n);
    return 0;
  }
  if (n < 3) transfer_manager_backoff(n);
  return 0;
}

}  // namespace

CoreResult transfer_server_missing_ranges(TransferCommandContext* c, TransferRangeEntry** out, size_t* count,
                                          uint64_t* held_bytes, bool* committed, uint8_t* status) {
  *out = nullptr;
  *count = 0;
  *held_bytes = 0;
  *committed = false;
  *status = 0;
  const ObjectTransfer& r = c->record;
  std::vector<TransferRangeEntry> list;
  uint64_t missing_total = 0, last_end = 0;
  uint64_t cursor = 0;
  ObjectCommandResult res;
  object_result_init(&res);
  CoreResult rc = RESULT_SUCCESS;
  for (;;) {
    ObjectRequest q;
    memset(&q, 0, sizeof q);
    memcpy(q.status.transfer_id, r.transfer_id, 16);
    q.status.cursor = cursor;
    q.status.list_kind = OBJECT_LIST_MISSING;
    q.status.max_extents = OBJECT_STATUS_MAX_EXTENTS;
    rc = transfer_send(c, OBJECT_CMD_TRANSFER_STATUS, &q, nullptr, 0, &res);
    *status = res.status;
    if (!transfer_reply_ok(rc, &res)) {
      if (rc == RESULT_SUCCESS) rc = RESULT_ERROR;
      break;
    }
    const ObjectStatusReply& s = res.reply.status;
    if (memcmp(s.transfer_id, r.transfer_id, 16) != 0 || s.total_size != r.total_size ||
        s.target_generation != r.target_generation) {
      rc = RESULT_ERROR;
      break;
    }
    if (s.upload_state == OBJECT_UPLOAD_COMMITTED) {
      *committed = true;
      list.clear();
      missing_total = 0;
      break;
    }
    if (s.upload_state == OBJECT_UPLOAD_ABORTED || s.upload_state == OBJECT_UPLOAD_EXPIRED) {
      *status =
          s.upload_state == OBJECT_UPLOAD_ABORTED ? OBJECT_STATUS_INVALID_OBJECT_STATE : OBJECT_STATUS_TRANSFER_EXPIRED;
      rc = RESULT_ERROR;
      break;
    }
    bool bad = false;
    for (uint16_t i = 0; i < s.count && !bad; i++) {
      uint64_t off = 0, len = 0;
      if (object_status_extent_get(res.data, res.data_length, i, &off, &len) != RESULT_SUCCESS || len == 0 ||
          off < last_end || off + len > r.total_size || off + len < off) {
        bad = true;
        break;
      }
      last_end = off + len;
      missing_total += len;
      for (uint64_t o = off; o < off + len; o += r.accepted_chunk) {
        uint64_t l = off + len - o < r.accepted_chunk ? off + len - o : r.accepted_chunk;
        list.push_back(TransferRangeEntry{o, l, TRANSFER_RANGE_PENDING, 0});
        if (list.size() > TRANSFER_MAX_RANGES) bad = true;
      }
    }
    if (bad || missing_total > r.total_size) {
      rc = RESULT_ERROR;
      break;
    }
    if (!s.more) break;
    if (s.count == 0 || s.next_cursor <= cursor) {
      rc = RESULT_ERROR;
      break;
    }
    cursor = s.next_cursor;
  }
  object_result_free(&res);
  if (rc != RESULT_SUCCESS) return rc;
  *held_bytes = r.total_size - missing_total;
  if (!list.empty()) {
    TransferRangeEntry* v = (TransferRangeEntry*)malloc(list.size() * sizeof *v);
    if (!v) return RESULT_MEMORY_ERROR;
    memcpy(v, list.data(), list.size() * sizeof *v);
    *out = v;
    *count = list.size();
  }
  return RESULT_SUCCESS;
}

namespace {

// One upload run's working state. Each step below answers true when the run
// goes on, or false with the run's answer in *answer (the record's outcome
// already written); the steps after OBJECT_BEGIN answer a Step instead.
struct UploadRun {
  ObjectTransfer* r = nullptr;
  UploadRunTiming* timing = nullptr;
  TransferCommandContext* c = nullptr;
  std::unique_ptr<ObjectCapabilities> caps;
  bool server = false;  // an independent server, not a node
  // The server confirmed it no longer knows the transfer: the next
  // OBJECT_BEGIN may come back with terms of its own.
  bool loss_confirmed = false;
  int begins_again = 0;
  ObjectCommandResult res;
  char msg[TRANSFER_ERROR_SIZE] = "";
};

// What a step after OBJECT_BEGIN leaves the run to do.
enum class Step {
  kGoOn,        // the next step
  kEnded,       // the run ends with *answer (the record's outcome written)
  kBeginAgain,  // the server lost the upload: OBJECT_BEGIN again (nothing written yet)
};

// Times one run begins an upload again on a server that lost it.
constexpr int kMaxBeginsAgain = 2;
constexpr const char* kBeginAgainText = "The server no longer knew the upload (restarted?); sending it again";

#ifdef OMBRIX_FAILPOINTS
std::atomic<bool> g_force_sync_commit{false};
#endif

// OBJECT_COMMIT asks for an asynchronous commit (a server may verify after
// answering); test builds can ask for a synchronous one.
uint8_t commit_async_flag() {
#ifdef OMBRIX_FAILPOINTS
  if (g_force_sync_commit.load()) return 0;
#endif
  return 1;
}

// An independent server keeps open uploads in memory only: after a restart
// it answers TRANSFER_NOT_FOUND for one it accepted. True when that is the
// answer and the run may still begin the upload again.
bool may_begin_again(const UploadRun* u, uint8_t status) {
  return u->server && status == OBJECT_STATUS_TRANSFER_NOT_FOUND && u->begins_again < kMaxBeginsAgain;
}

// True when the run should stop (pause, cancel or shutdown), with the stop
// outcome written as the run's answer.
bool upload_stopping(ObjectTransfer* r, CoreResult* answer) {
  if (!transfer_should_stop(r)) return false;
  *answer = transfer_worker_stop_outcome(r);
  return true;
}

// The node's or server's capabilities, with a server's chunk capped.
bool upload_probe_capabilities(UploadRun* u, CoreResult* answer) {
  ObjectTransfer* r = u->r;
  if (!r->has_endpoint && r->kaldu_id >= TRANSPORT_NODE_COUNT) {
    *answer = pause(r, RESULT_INVALID_PARAM, "Object Transfer capability query failed");
    return false;
  }
  u->caps.reset(new ObjectCapabilities());
  CoreResult rc = transfer_probe_capabilities(r->wallet_path, r->kaldu_id, u->caps.get(), r, 0);
  if (rc != RESULT_SUCCESS) {
    if (transfer_should_stop(r)) {
      *answer = transfer_worker_stop_outcome(r);
    } else {
      // The status a node refused the query with stays on the record: it is
      // what its send tells the user the server answered.
      transfer_finish(r, TRANSFER_STATE_PAUSED, rc, u->caps->refused_status, "Object Transfer capability query failed");
      *answer = rc;
    }
    return false;
  }
  u->server = r->has_endpoint && r->endpoint.kind == ENDPOINT_KIND_SERVER;
  if (u->server && u->caps->header.max_chunk_bytes > TRANSFER_SERVER_MAX_CHUNK)
    u->caps->header.max_chunk_bytes = TRANSFER_SERVER_MAX_CHUNK;
  if (!transfer_capabilities_usable(u->caps.get())) {
    transfer_finish(r, TRANSFER_STATE_PAUSED, RESULT_SUCCESS, 0, "Object Transfer capability query failed");
    *answer = RESULT_ERROR;
    return false;
  }
  return true;
}

// The source's SHA-256 and size: the caller's digest for a request not yet
// frozen (when the file still has its size), otherwise hashed here.
bool upload_hash_source(UploadRun* u, const SourceDigest* digest, uint8_t hash[32], uint64_t* size,
                        CoreResult* answer) {
  ObjectTransfer* r = u->r;
  r->state = TRANSFER_STATE_HASHING;
  r->last_result = 0;
  r->error_message[0] = '\0';
  r->updated_at = transfer_now();
  transfer_store_update(r);
  transfer_progress_json(r, "Hashing source file");
  int64_t t0 = now_ms();
  CoreResult rc = RESULT_SUCCESS;
  *size = 0;
  if (digest && !r->begin_request_frozen) {
    struct stat st;
    if (stat(r->source_path, &st) != 0 || (uint64_t)st.st_size != digest->size) {
      rc = RESULT_FILE_ERROR;
    } else {
      *size = digest->size;
      memcpy(hash, digest->sha256, 32);
    }
  } else {
    rc = sha256_file(r->source_path, hash, size);
  }
  if (u->timing) u->timing->hash_ms += (uint64_t)(now_ms() - t0);
  if (rc != RESULT_SUCCESS || *size == 0) {
    *answer = fail(r, rc != RESULT_SUCCESS ? rc : RESULT_FILE_ERROR, 0, "Failed to hash source file");
    return false;
  }
  return true;
}

// The first run fixes the chunk, size and hash of the request; a later run
// fails when the source no longer matches them.
bool upload_freeze_request(UploadRun* u, const uint8_t hash[32], uint64_t size, CoreResult* answer) {
  ObjectTransfer* r = u->r;
  const ObjectCapabilities* caps = u->caps.get();
  if (r->begin_request_frozen) {
    if (size != r->total_size || memcmp(hash, r->object_hash, 32) != 0) {
      *answer = fail(r, RESULT_ERROR, 0, "Source file changed after upload began");
      return false;
    }
    return true;
  }
  if (size > caps->header.max_object_bytes || caps->header.max_chunk_bytes == 0) {
    *answer = fail(r, RESULT_INVALID_PARAM, 0, "Source exceeds the server object limit");
    return false;
  }
  TimingPolicy p;
  policy_get(&p);
  uint32_t chunk = r->preferred_chunk            ? r->preferred_chunk
                   : p.ombrix_upload_chunk_bytes ? p.ombrix_upload_chunk_bytes
                                                 : caps->header.preferred_chunk_bytes;
  if (chunk == 0 || chunk > caps->header.max_chunk_bytes) chunk = caps->header.max_chunk_bytes;
  r->preferred_chunk = chunk;
  r->begin_request_frozen = 1;
  r->total_size = size;
  memcpy(r->object_hash, hash, 32);
  r->updated_at = transfer_now();
  if (transfer_store_update(r) != RESULT_SUCCESS) {
    *answer = pause(r, RESULT_ERROR, "Could not freeze the upload request");
    return false;
  }
  return true;
}

// After an invalid-object-state answer, a replacing upload moves to the next
// generation above both its target and the stored one (a fresh transfer id).
// `current` is the stored generation, 0 when nothing is stored.
CoreResult upload_move_to_next_generation(UploadRun* u, uint64_t current) {
  ObjectTransfer* r = u->r;
  uint64_t base = r->target_generation > current ? r->target_generation : current;
  if (base == UINT64_MAX) return pause(r, RESULT_ERROR, "Object state could not be reconciled");
  uint8_t new_tid[16], retired[16];
  crypto_random_fill(new_tid, 16);
  crypto_random_fill(retired, 16);
  CoreResult rc = transfer_store_replace_generation(r, new_tid, retired, current, base + 1);
  if (rc != RESULT_SUCCESS) return pause(r, rc, "Object state could not be reconciled");
  r->state = TRANSFER_STATE_BEGINNING;
  refresh(u->c, r);
  return RESULT_SUCCESS;
}

// The server keeps a committed object from its commit time for the accepted
// retention (0: for good); the session limit OBJECT_BEGIN reports only bounds
// the upload itself.
uint64_t stored_until(uint64_t commit_time, uint64_t accepted_retention) {
  if (accepted_retention == 0) return TRANSFER_EXPIRES_NEVER;
  const uint64_t from = commit_time ? commit_time : (uint64_t)transfer_now();
  return accepted_retention > TRANSFER_EXPIRES_NEVER - from ? TRANSFER_EXPIRES_NEVER : from + accepted_retention;
}

// An upload the server reports committed: its expiry as OBJECT_INFO gives it.
void take_stored_expiry(UploadRun* u) {
  ObjectTransfer* r = u->r;
  if (transfer_send_info(u->c, r, 0, &u->res) != RESULT_SUCCESS || !transfer_reply_ok(RESULT_SUCCESS, &u->res)) {
    r->expires_at = stored_until(0, r->accepted_retention);
    return;
  }
  const ObjectInfoReply& i = u->res.reply.info;
  r->expires_at = i.expires_at ? i.expires_at : stored_until(i.commit_time, r->accepted_retention);
}

// On a server, or after an invalid-object-state answer, asks what is stored:
// the same object already stored completes the run; otherwise a replacing
// upload may move to the next generation.
bool upload_reconcile_stored(UploadRun* u, CoreResult* answer) {
  ObjectTransfer* r = u->r;
  if (!u->server && r->last_status != OBJECT_STATUS_INVALID_OBJECT_STATE) return true;
  if (upload_stopping(r, answer)) return false;
  CoreResult rc = transfer_send_info(u->c, r, 0, &u->res);
  const ObjectInfoReply& i = u->res.reply.info;
  bool same = transfer_reply_ok(rc, &u->res) && memcmp(i.object_id, r->object_id, 16) == 0 &&
              i.file_type == r->file_type && i.object_state == OBJECT_STATE_STORED;
  if (same && i.hash_algorithm == OBJECT_HASH_SHA256 && i.generation == r->target_generation &&
      i.size == r->total_size && memcmp(i.object_hash, r->object_hash, 32) == 0 && i.expires_at >= r->expires_at &&
      i.expires_at > (uint64_t)transfer_now()) {
    r->generation = i.generation;
    r->completed_bytes = r->total_size;
    r->expires_at = i.expires_at;
    r->storage_class = i.storage_class;
    transfer_finish(r, TRANSFER_STATE_COMPLETED, RESULT_SUCCESS, OBJECT_STATUS_SUCCESS, "Object upload recovered");
    *answer = RESULT_SUCCESS;
    return false;
  }
  if (r->last_status == OBJECT_STATUS_INVALID_OBJECT_STATE && transfer_store_has_parent(r->operation_id)) {
    bool known = false;
    uint64_t current = 0;
    if (same) {
      known = true;
      current = i.generation;
    } else if (transfer_reply_node_error(rc, &u->res) && transfer_status_missing(u->res.status)) {
      known = true;
      rc = RESULT_SUCCESS;
    }
    if (known) {
      CoreResult moved = upload_move_to_next_generation(u, current);
      if (moved != RESULT_SUCCESS) {
        *answer = moved;
        return false;
      }
    }
  }
  if (rc != RESULT_SUCCESS) {
    *answer = pause(r, rc, "Object state could not be reconciled");
    return false;
  }
  return true;
}

// The record's OBJECT_BEGIN request (the same bytes on every run).
void begin_request(const ObjectTransfer* r, ObjectRequest* bq) {
  memset(bq, 0, sizeof *bq);
  memcpy(bq->begin.transfer_id, r->transfer_id, 16);
  memcpy(bq->begin.object_id, r->object_id, 16);
  memcpy(bq->begin.locker_code, r->locker_code, 16);
  bq->begin.file_type = r->file_type;
  bq->begin.requested_retention = r->requested_retention;
  bq->begin.hash_algorithm = OBJECT_HASH_SHA256;
  bq->begin.operation = r->operation;
  bq->begin.requested_storage_class = r->requested_storage_class;
  bq->begin.preferred_chunk = r->preferred_chunk;
  bq->begin.total_size = r->total_size;
  bq->begin.expected_generation = r->expected_generation;
  bq->begin.target_generation = r->target_generation;
  memcpy(bq->begin.object_hash, r->object_hash, 32);
}

// Sends OBJECT_BEGIN (up to four attempts under the retry rule).
bool upload_send_begin(UploadRun* u, CoreResult* answer) {
  ObjectTransfer* r = u->r;
  r->state = TRANSFER_STATE_BEGINNING;
  r->updated_at = transfer_now();
  transfer_store_update(r);
  transfer_progress_json(r, "Beginning object transfer");
  refresh(u->c, r);
  ObjectRequest bq;
  begin_request(r, &bq);
  CoreResult rc = RESULT_SUCCESS;
  for (int n = 0; n < 4; n++) {
    if (upload_stopping(r, answer)) return false;
    rc = transfer_send(u->c, OBJECT_CMD_BEGIN, &bq, nullptr, 0, &u->res);
    if (transfer_reply_ok(rc, &u->res)) return true;
    CoreResult repair = RESULT_SUCCESS;
    int d = retry_rule(r, u->c, rc, &u->res, n, "OBJECT_BEGIN", u->msg, sizeof u->msg, &repair);
    if (d < 0) {
      *answer = pause(r, repair, "Object transfer helper repair failed");
      return false;
    }
    if (d == 1) break;
  }
  *answer = pause_or_fail(r, u->res.status, rc != RESULT_SUCCESS ? rc : RESULT_ERROR, u->msg);
  return false;
}

// The OBJECT_BEGIN reply must match the request (and an earlier accepted
// begin); its terms are stored and the storage locker is marked spent.
bool upload_accept_begin(UploadRun* u, CoreResult* answer) {
  ObjectTransfer* r = u->r;
  const ObjectBeginReply& b = u->res.reply.begin;
  const bool same_terms = r->accepted_chunk == 0 || (b.accepted_chunk == r->accepted_chunk &&
                                                      b.expires_at == r->expires_at &&
                                                      b.accepted_retention == r->accepted_retention);
  // A server that confirmed it lost the upload takes the repeated BEGIN as a
  // new one, with terms of its own; the transfer id and locker key stay, so
  // its ledger knows the payment and nothing is paid twice. Other changed
  // terms are a reply that does not match.
  const bool begun_afresh = !same_terms && u->server && u->loss_confirmed;
  u->loss_confirmed = false;
  bool ok = memcmp(b.transfer_id, r->transfer_id, 16) == 0 && b.accepted_chunk != 0 &&
            b.accepted_chunk <= r->preferred_chunk && b.hash_algorithm == OBJECT_HASH_SHA256 &&
            b.operation == r->operation && (same_terms || begun_afresh) &&
            (r->requested_storage_class == 0 || b.storage_class == r->requested_storage_class) &&
            b.expected_generation == r->expected_generation && b.target_generation == r->target_generation &&
            (r->requested_retention == 0 || b.accepted_retention == r->requested_retention);
  if (!ok) {
    *answer = fail(r, RESULT_ERROR, 0, "OBJECT_BEGIN response does not match the request");
    return false;
  }
  if (begun_afresh) {
    log_warn(LOG_CMD, "Ombrix object upload KALDU %u: the server began the upload afresh; every byte goes again",
             (unsigned)r->kaldu_id);
    transfer_progress_json(r, kBeginAgainText);
  }
  r->accepted_chunk = b.accepted_chunk;
  uint16_t mp = b.max_parallel ? b.max_parallel : 1;
  uint16_t cmp = u->caps->header.max_parallel ? u->caps->header.max_parallel : 1;
  r->max_parallel = mp < cmp ? mp : cmp;
  r->storage_class = b.storage_class;
  r->expires_at = b.expires_at;
  r->accepted_retention = b.accepted_retention;
  r->last_status = u->res.status;
  r->updated_at = transfer_now();
  // The storage locker is spent once the server accepted the upload: the
  // pool row goes to consumed (RESULT_NOT_FOUND: not a pool locker, nothing
  // to mark).
  if (!r->locker_consumed && r->locker_key[0]) {
    const CoreResult consumed = transfer_locker_consume(r->locker_key);
    if (consumed != RESULT_SUCCESS && consumed != RESULT_NOT_FOUND) {
      transfer_store_update(r);
      *answer = pause(r, RESULT_ERROR, "Storage locker state could not be finalized");
      return false;
    }
    r->locker_consumed = 1;
  }
  if (transfer_store_update(r) != RESULT_SUCCESS) {
    *answer = pause(r, RESULT_ERROR, "Negotiated upload state could not be persisted");
    return false;
  }
  refresh(u->c, r);
  return true;
}

// Ranges in flight at an interruption that the server lists as held are
// sent again: their bytes may be only partly stored. Appends them to the
// list (taking their length off `held`).
CoreResult upload_add_interrupted_ranges(const ObjectTransfer* r, TransferRangeEntry** ranges, size_t* count,
                                         uint64_t* held) {
  TransferRangeEntry* inter = nullptr;
  size_t ic = 0;
  if (transfer_store_ranges_interrupted(r->operation_id, &inter, &ic) != RESULT_SUCCESS || ic == 0) {
    transfer_store_free_ranges(inter);
    return RESULT_SUCCESS;
  }
  std::vector<TransferRangeEntry> extra;
  for (size_t i = 0; i < ic; i++) {
    bool overlaps = false;
    for (size_t j = 0; j < *count && !overlaps; j++)
      overlaps = inter[i].offset < (*ranges)[j].offset + (*ranges)[j].length &&
                 (*ranges)[j].offset < inter[i].offset + inter[i].length;
    if (!overlaps) extra.push_back(TransferRangeEntry{inter[i].offset, inter[i].length, 0, 0});
  }
  transfer_store_free_ranges(inter);
  if (extra.empty()) return RESULT_SUCCESS;
  TransferRangeEntry* v = (TransferRangeEntry*)realloc(*ranges, (*count + extra.size()) * sizeof *v);
  if (!v) return RESULT_MEMORY_ERROR;
  *ranges = v;
  for (auto& e : extra) {
    (*ranges)[(*count)++] = e;
    *held = *held > e.length ? *held - e.length : 0;
  }
  log_warn(LOG_CMD,
           "Ombrix object upload KALDU %u: re-sending %zu range(s) that were in flight when the transfer was "
           "interrupted (server reported them received)",
           (unsigned)r->kaldu_id, extra.size());
  return RESULT_SUCCESS;
}

// The ranges the server still needs (with the interrupted ones); an upload
// the server already committed completes the run.
Step upload_read_server_coverage(UploadRun* u, TransferRangeEntry** ranges, size_t* count, uint64_t* held,
                                 CoreResult* answer) {
  ObjectTransfer* r = u->r;
  if (upload_stopping(r, answer)) return Step::kEnded;
  bool committed = false;
  uint8_t st = 0;
  CoreResult rc = transfer_server_missing_ranges(u->c, ranges, count, held, &committed, &st);
  if (rc != RESULT_SUCCESS) {
    if (upload_stopping(r, answer)) return Step::kEnded;
    if (may_begin_again(u, st)) return Step::kBeginAgain;
    *answer = pause_or_fail(r, st, rc, "Upload paused: server coverage could not be reconciled");
    return Step::kEnded;
  }
  if (committed) {
    free(*ranges);
    *ranges = nullptr;
    r->completed_bytes = r->total_size;
    r->generation = r->target_generation;
    take_stored_expiry(u);
    transfer_progress_json(r, "Object upload completed");
    transfer_finish(r, TRANSFER_STATE_COMPLETED, RESULT_SUCCESS, OBJECT_STATUS_SUCCESS, "Object upload completed");
    *answer = RESULT_SUCCESS;
    return Step::kEnded;
  }
  if (upload_add_interrupted_ranges(r, ranges, count, held) != RESULT_SUCCESS) {
    free(*ranges);
    *ranges = nullptr;
    *answer = pause(r, RESULT_MEMORY_ERROR, "Upload ranges could not be persisted");
    return Step::kEnded;
  }
  return Step::kGoOn;
}

// Stores the range list and sends the ranges in parallel. The list is freed
// here. A cancelled upload is aborted on the server.
Step upload_send_ranges(UploadRun* u, TransferRangeEntry* ranges, size_t count, uint64_t held, CoreResult* answer) {
  ObjectTransfer* r = u->r;
  TransferCommandContext* c = u->c;
  CoreResult rc = transfer_store_ranges_replace(r->operation_id, ranges, count, held);
  if (rc != RESULT_SUCCESS) {
    free(ranges);
    *answer = pause(r, rc, "Upload ranges could not be persisted");
    return Step::kEnded;
  }
  r->completed_bytes = held;
  r->state = TRANSFER_STATE_UPLOADING;
  r->updated_at = transfer_now();
  transfer_store_update(r);
  refresh(c, r);
  bool stopped = false;
  CoreResult lr = RESULT_SUCCESS;
  uint8_t ls = 0;
  int64_t u0 = now_ms();
  CoreResult run = transfer_run_ranges(c, ranges, count, true, &stopped, &lr, &ls, u->msg, sizeof u->msg);
  free(ranges);
  if (u->timing) {
    u->timing->upload_ms += (uint64_t)(now_ms() - u0);
    u->timing->upload_bytes = c->stats.bytes;
  }
  transfer_store_load(r->operation_id, r);
  refresh(c, r);
  if (stopped || transfer_should_stop(r)) {
    if (r->cancel_requested) {
      ObjectRequest aq;
      memset(&aq, 0, sizeof aq);
      memcpy(aq.abort.transfer_id, r->transfer_id, 16);
      transfer_send(c, OBJECT_CMD_ABORT, &aq, nullptr, 0, &u->res);
    }
    *answer = transfer_worker_stop_outcome(r);
    return Step::kEnded;
  }
  if (run != RESULT_SUCCESS) {
    if (may_begin_again(u, ls)) return Step::kBeginAgain;
    *answer = pause_or_fail(r, ls, lr, u->msg[0] ? u->msg : "Upload paused after a range failure");
    return Step::kEnded;
  }
  return Step::kGoOn;
}

// Sends OBJECT_COMMIT (asynchronous unless the server refuses it, polled
// while the server verifies), up to four attempts under the retry rule.
// On kGoOn *committed tells whether the server committed; the last answer
// stays in u->res and its failure text in u->msg, and the last send's result
// in *rc. A server that lost the upload, answering the commit or its poll,
// begins it again.
Step upload_send_commit(UploadRun* u, bool* committed, CoreResult* rc, CoreResult* answer) {
  ObjectTransfer* r = u->r;
  TransferCommandContext* c = u->c;
  UploadRunTiming* timing = u->timing;
  ObjectCommandResult& res = u->res;
  r->state = TRANSFER_STATE_COMMITTING;
  r->updated_at = transfer_now();
  transfer_store_update(r);
  transfer_progress_json(r, "Committing object");
  refresh(c, r);
  int64_t c0 = now_ms();
  uint8_t async = commit_async_flag();
  *committed = false;
  int sends = 0;
  u->msg[0] = '\0';
  for (int n = 0; n < 4; n++) {
    if (upload_stopping(r, answer)) return Step::kEnded;
    ObjectRequest q;
    memset(&q, 0, sizeof q);
    memcpy(q.commit.transfer_id, r->transfer_id, 16);
    q.commit.total_size = r->total_size;
    q.commit.hash_algorithm = OBJECT_HASH_SHA256;
    q.commit.async = async;
    memcpy(q.commit.object_hash, r->object_hash, 32);
    *rc = transfer_send(c, OBJECT_CMD_COMMIT, &q, nullptr, 0, &res);
    sends++;
    if (timing) {
      timing->commit_calls++;
      timing->commit_verify_ms = (uint64_t)(now_ms() - c0);
    }
    if (transfer_reply_ok(*rc, &res)) {
      *committed = true;
      char obj[33];
      hex_encode_upper(r->object_id, 16, obj);
      transfer_send_log_write("COMMIT",
                              "\"object_id\":\"%s\",\"file_type\":%u,\"kaldu_id\":%u,\"total_size\":%llu,"
                              "\"attempts\":%d,\"elapsed_ms\":%llu,\"status\":%u,\"ok\":true",
                              obj, (unsigned)r->file_type, (unsigned)r->kaldu_id, (unsigned long long)r->total_size,
                              sends, (unsigned long long)(now_ms() - c0), (unsigned)res.status);
      return Step::kGoOn;
    }
    if (*rc == RESULT_SUCCESS && res.answered && res.parsed && res.status == OBJECT_STATUS_VERIFYING) {
      char ptext[TRANSFER_ERROR_SIZE] = "";
      uint8_t pst = 0;
      if (timing) timing->verify_calls++;
      CoreResult prc = transfer_commit_poll(c, r, ptext, sizeof ptext, &pst);
      if (prc == RESULT_CANCELLED) {
        *answer = transfer_worker_stop_outcome(r);
        return Step::kEnded;
      }
      if (prc != RESULT_SUCCESS) {
        if (may_begin_again(u, pst)) return Step::kBeginAgain;
        *answer = pause_or_fail(r, pst, prc, ptext[0] ? ptext : "Async commit did not finish");
        return Step::kEnded;
      }
      transfer_progress_json(r, "Committing object");
      continue;
    }
    if (*rc == RESULT_SUCCESS && res.answered && res.parsed && res.status == OBJECT_STATUS_INVALID_PARAMETER && async) {
      async = 0;
      n--;
      continue;
    }
    CoreResult repair = RESULT_SUCCESS;
    int d = retry_rule(r, c, *rc, &res, n, "OBJECT_COMMIT", u->msg, sizeof u->msg, &repair);
    if (d < 0) {
      *answer = pause(r, repair, "Object transfer helper repair failed");
      return Step::kEnded;
    }
    if (d == 1) break;
  }
  if (may_begin_again(u, res.status)) return Step::kBeginAgain;
  return Step::kGoOn;
}

// The commit reply must describe the object as sent; the run's speed is
// recorded and the upload completes.
CoreResult upload_finish_committed(UploadRun* u) {
  ObjectTransfer* r = u->r;
  const TransferCommandContext* c = u->c;
  const ObjectCommitReply& cr = u->res.reply.commit;
  if (memcmp(cr.object_id, r->object_id, 16) != 0 || cr.file_type != r->file_type ||
      cr.object_state != OBJECT_STATE_STORED || cr.storage_class != r->storage_class ||
      cr.hash_algorithm != OBJECT_HASH_SHA256 || cr.generation != r->target_generation || cr.size != r->total_size ||
      memcmp(cr.object_hash, r->object_hash, 32) != 0)
    return fail(r, RESULT_ERROR, u->res.status, "OBJECT_COMMIT response does not match the object");
  if (c->stats.bytes > 0 && c->stats.busy_ms > 0)
    transfer_store_speed_record(r, (int64_t)c->stats.bytes, (int64_t)c->stats.busy_ms,
                                (int32_t)(c->stats.retries + (r->retry_count > 0 ? 1 : 0)));
  r->generation = r->target_generation;
  r->completed_bytes = r->total_size;
  r->expires_at = stored_until(cr.commit_time, r->accepted_retention);
  transfer_progress_json(r, "Object upload completed");
  transfer_finish(r, TRANSFER_STATE_COMPLETED, RESULT_SUCCESS, u->res.status, "Object upload completed");
  return RESULT_SUCCESS;
}

// OBJECT_BEGIN again under the same transfer id and locker key, for a server
// that lost the upload; the coverage read next finds every byte missing.
bool upload_begin_again(UploadRun* u, CoreResult* answer) {
  u->begins_again++;
  log_warn(LOG_CMD, "Ombrix object upload KALDU %u: the server no longer knows the transfer; beginning it again",
           (unsigned)u->r->kaldu_id);
  if (u->r->has_endpoint) u->c->request.endpoint = &u->c->record.endpoint;
  // The session journal would answer the repeated BEGIN and ranges with the
  // replies the server gave before it lost the upload. Forgetting them asks
  // the server afresh: only a TRANSFER_NOT_FOUND answered now confirms the
  // loss.
  const CoreResult allowed = object_session_forget_lost_upload(&u->c->request, u->r->transfer_id);
  if (allowed != RESULT_SUCCESS) {
    *answer = pause(u->r, allowed, "Upload paused: server coverage could not be reconciled");
    return false;
  }
  u->loss_confirmed = true;
  return upload_send_begin(u, answer) && upload_accept_begin(u, answer);
}

// Sends the missing ranges and commits; a hash mismatch at commit re-sends
// the whole object once, and a server that lost the upload gets it again
// from its BEGIN.
CoreResult upload_send_and_commit(UploadRun* u) {
  ObjectTransfer* r = u->r;
  CoreResult answer = RESULT_SUCCESS;
  bool resent_whole = false;
  bool force_ranges = false;
  TransferRangeEntry* ranges = nullptr;
  size_t count = 0;
  uint64_t held = 0;
  for (;;) {
    Step step = force_ranges ? Step::kGoOn : upload_read_server_coverage(u, &ranges, &count, &held, &answer);
    force_ranges = false;
    if (step == Step::kGoOn) {
      step = upload_send_ranges(u, ranges, count, held, &answer);
      ranges = nullptr;
      count = 0;
    }
    bool committed = false;
    CoreResult rc = RESULT_SUCCESS;
    if (step == Step::kGoOn) step = upload_send_commit(u, &committed, &rc, &answer);
    if (step == Step::kEnded) return answer;
    if (step == Step::kBeginAgain) {
      if (!upload_begin_again(u, &answer)) return answer;
      continue;
    }
    if (committed) return upload_finish_committed(u);
    if (rc != RESULT_SUCCESS) return pause_or_fail(r, u->res.status, rc, u->msg);
    if (u->res.status == OBJECT_STATUS_HASH_MISMATCH && !transfer_should_stop(r) && !resent_whole) {
      resent_whole = true;
      rc = transfer_ranges_whole(r->total_size, r->accepted_chunk, &ranges, &count);
      if (rc != RESULT_SUCCESS) return pause(r, rc, "Upload ranges could not be persisted");
      held = 0;
      log_warn(LOG_CMD,
               "Ombrix object upload KALDU %u: server reports HASH_MISMATCH at commit; re-sending the whole stripe "
               "(%llu bytes, %zu ranges) once",
               (unsigned)r->kaldu_id, (unsigned long long)r->total_size, count);
      transfer_progress_json(r, "Re-sending object after server hash mismatch");
      u->c->stats.retries++;
      force_ranges = true;
      continue;
    }
    transfer_finish(r, transfer_pause_or_fail_state(u->res.status), RESULT_SUCCESS, u->res.status, u->msg);
    return RESULT_ERROR;
  }
}

}  // namespace

CoreResult transfer_upload_run(ObjectTransfer* r, UploadRunTiming* timing, const SourceDigest* digest) {
  std::unique_ptr<TransferCommandContext> cp(new TransferCommandContext());
  std::unique_ptr<UploadRun> u(new UploadRun());
  u->r = r;
  u->timing = timing;
  u->c = cp.get();
  CoreResult rc = transfer_context_build(r, u->c);
  if (rc != RESULT_SUCCESS) return pause(r, rc, "Ombrix identity or encryption key is unavailable");
  CoreResult answer = RESULT_SUCCESS;
  if (!upload_probe_capabilities(u.get(), &answer)) return answer;
  if (transfer_should_stop(r)) return transfer_worker_stop_outcome(r);

  uint8_t hash[32];
  uint64_t size = 0;
  if (!upload_hash_source(u.get(), digest, hash, &size, &answer)) return answer;
  if (transfer_should_stop(r)) return transfer_worker_stop_outcome(r);
  if (!upload_freeze_request(u.get(), hash, size, &answer)) return answer;
  refresh(u->c, r);

  object_result_init(&u->res);
  std::unique_ptr<ObjectCommandResult, void (*)(ObjectCommandResult*)> res_guard(&u->res, object_result_free);
  if (!upload_reconcile_stored(u.get(), &answer)) return answer;
  if (!upload_send_begin(u.get(), &answer)) return answer;
  if (!upload_accept_begin(u.get(), &answer)) return answer;
  return upload_send_and_commit(u.get());
}

CoreResult transfer_log_timing(ObjectTransfer* r, const SourceDigest* digest) {
  UploadRunTiming t{};
  int64_t t0 = platform_monotonic_ms();
  CoreResult rc = transfer_upload_run(r, &t, digest);
  uint64_t total = (uint64_t)(platform_monotonic_ms() - t0);
  char obj[33], op[33];
  hex_encode_upper(r->object_id, 16, obj);
  hex_encode_upper(r->operation_id, 16, op);
  bool server = r->has_endpoint && r->endpoint.kind == ENDPOINT_KIND_SERVER;
  double mbs = t.upload_ms ? (double)t.upload_bytes / ((double)t.upload_ms * 1000.0) : 0.0;
  log_info(LOG_CMD,
           "Ombrix upload timing object=%s file=%u operation=%s server=%u endpoint=%s:%u total_ms=%llu hash_ms=%llu "
           "upload_ms=%llu MB/s=%.3f commit_verify_ms=%llu commit_calls=%u verify_calls=%u stripe_bytes=%llu "
           "disk_read_bytes=%llu result=%d",
           obj, (unsigned)r->file_type, op, (unsigned)r->kaldu_id, server ? r->endpoint.host : "kaldu",
           server ? (unsigned)r->endpoint.port : 0u, (unsigned long long)total, (unsigned long long)t.hash_ms,
           (unsigned long long)t.upload_ms, mbs, (unsigned long long)t.commit_verify_ms, t.commit_calls, t.verify_calls,
           (unsigned long long)r->total_size, (unsigned long long)t.upload_bytes, (int)rc);
  return rc;
}

#ifdef OMBRIX_FAILPOINTS
void transfer_upload_test_force_sync_commit(bool on) { g_force_sync_commit.store(on); }
#endif

void transfer_manager_install_default_runners() {
  TransferRunners runners{};
  runners.upload = transfer_log_timing;
  runners.download = transfer_download_runner;
  runners.del = transfer_delete_runner;
  transfer_manager_set_runners(&runners);
}

/*
 * Makes one attempt at storing a file as n stripes on n servers, of which d must commit.
 * object_upload_file checks the request and then passes one heap-allocated Attempt through
 * staging, starting, watching and settling. Transfer records are copied into the Attempt, and the
 * facts a caller needs go from there into its FileUploadStatus, whose has_operation and committed
 * flags steer the later steps. The order is fixed: stripes must exist before slots start, and the
 * lookahead thread must be joined before the Attempt is freed. The functions after the anonymous
 * namespace combine and judge the results of several attempts.
 */
#include "mail/object_upload.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/log_report.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/timing_policy.h"
#include "mail/file_resume.h"
#include "mail/file_staging.h"
#include "mail/send_progress.h"
#include "mail/stripe_staging.h"
#include "mail/upload_servers.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_start.h"

namespace {

constexpr int kMaxSlots = FILE_UPLOAD_MAX_SLOTS;
constexpr uint8_t kNoNode = 255;  // target of an independent server
// The last file with every stripe committed reaches 85 + 5 = 90 percent; the points above that are
// not given out here.
constexpr int kProgressSpan = 85;  // percent points of all files of a send
constexpr int kProgressBase = 5;
constexpr int kLookaheadPhase = 2;  // upload timing phase: preparation

// Everything one attempt works with; large (paths, records): on the heap.
struct Attempt {
  const FileUploadRequest* q;
  FileUploadStatus* st;
  int n, d;
  FileUploadPaths paths;
  ObjectTransfer records[kMaxSlots];
  uint8_t adopted[kMaxSlots];
  uint8_t pending[kMaxSlots];   // slots this attempt works on
  // Set once records[s] holds a real record, whether adopted, started or read back. While it is 0
  // the progress report shows zeros for the slot.
  uint8_t have_record[kMaxSlots];
  uint8_t finished[kMaxSlots];
  int read_failures[kMaxSlots];
  uint64_t final_ms[kMaxSlots];  // elapsed when first seen final; 0 not yet
  uint64_t start_ms;
  StageLookaheadJob job;
  std::thread lookahead;
  // Tells join_lookahead whether there is a thread to join; destroying a std::thread that is still
  // joinable ends the process.
  bool lookahead_started;
};

// The array itself is required, but a single entry may be null, which locker_of later turns into
// an empty code. 16 characters pass, 17 refuse the request.
bool locker_codes_ok(const FileUploadRequest* q) {
  if (!q->locker_codes) return false;
  for (int s = 0; s < q->server_count; s++)
    if (q->locker_codes[s] && strlen(q->locker_codes[s]) > 16) return false;
  return true;
}

// A request names its servers in one of two ways: by endpoints, or by node numbers in slot_list
// when there are none. Either way each slot is compared with the ones before it, because a
// repeated target would receive two stripes and one failure there would cost both.
bool slots_ok(const FileUploadRequest* q) {
  const int n = q->server_count;
  if (q->endpoints) {
    for (int s = 0; s < n; s++) {
      if (!endpoint_is_sendable(&q->endpoints[s])) return false;
      for (int t = 0; t < s; t++)
        if (endpoint_same_target(&q->endpoints[s], &q->endpoints[t])) return false;
    }
    return true;
  }
  for (int s = 0; s < n; s++) {
    if (q->slot_list[s] >= kMaxSlots) return false;
    for (int t = 0; t < s; t++)
      if (q->slot_list[s] == q->slot_list[t]) return false;
  }
  return true;
}

// The order of the tests matters: server_count is bounded before locker_codes_ok and slots_ok use
// it as a loop limit. data_stripes must stay below server_count, so at least one stripe is
// redundant. previous_status may not be the output status, since that is cleared before the
// attempt and the earlier results would be lost.
bool request_ok(const FileUploadRequest* q, const FileUploadStatus* st) {
  return q && st && q->wallet_path && q->wallet_path[0] && q->object_guid && q->file_size > 0 &&
         q->server_count >= 2 && q->server_count <= kMaxSlots && q->data_stripes >= 1 &&
         q->data_stripes < q->server_count && q->previous_status != st && locker_codes_ok(q) && slots_ok(q);
}

// A class of 0 means 1. The background-staged file and the upload request both go through this
// mapping, so 0 and 1 compare as equal.
uint64_t storage_class_of(const FileUploadRequest* q) { return q->storage_class ? q->storage_class : 1; }

const char* locker_of(const FileUploadRequest* q, int s) { return q->locker_codes[s] ? q->locker_codes[s] : ""; }

// Compares the serialized records instead of the structs, so padding or fields that are not stored
// can't make equal endpoints differ. An endpoint that fails to serialize matches nothing, not even
// itself.
bool same_stored_endpoint(const ServerEndpoint* a, const ServerEndpoint* b) {
  uint8_t x[ENDPOINT_RECORD_SIZE], y[ENDPOINT_RECORD_SIZE];
  return endpoint_serialize(a, x) == RESULT_SUCCESS && endpoint_serialize(b, y) == RESULT_SUCCESS &&
         memcmp(x, y, ENDPOINT_RECORD_SIZE) == 0;
}

// A file staged in the background is used only when it is this very file
// with the same geometry, owner and servers.
bool prepared_matches(const FileUploadRequest* q, const PreparedFile* p) {
  const int n = q->server_count;
  // A null task id compares as an empty string. Whether both sides use endpoints is settled here,
  // before the loop below reads either array.
  if (p->file_type != q->file_type || p->file_size != q->file_size || p->server_count != n ||
      p->data_stripes != q->data_stripes || p->storage_class != storage_class_of(q) ||
      p->retention_seconds != q->retention_seconds || strcmp(p->wallet_path, q->wallet_path) != 0 ||
      strcmp(p->task_id, q->task_id ? q->task_id : "") != 0 || memcmp(p->object_guid, q->object_guid, 16) != 0 ||
      memcmp(p->slot_list, q->slot_list, size_t(n)) != 0 || bool(p->has_endpoints) != (q->endpoints != nullptr))
    return false;
  if (q->endpoints)
    for (int s = 0; s < n; s++)
      if (!same_stored_endpoint(&p->endpoints[s], &q->endpoints[s])) return false;
  return true;
}

void label_of(const Attempt* a, int slot, char* out, size_t size) {
  upload_server_label(a->q->endpoints, a->q->slot_list, slot, out, size);
}

// Copies into the status what outlives the Attempt. Setting has_operation is what makes the later
// steps resume, poll and settle the slot, so this runs for adopted, newly started and re-read
// records alike.
void take_record_facts(Attempt* a, int s, const ObjectTransfer* r) {
  FileUploadStatus* st = a->st;
  st->has_operation[s] = 1;
  memcpy(st->operation_id[s], r->operation_id, 16);
  snprintf(st->operation_task[s], sizeof st->operation_task[s], "%s", r->task_id);
  st->expires_at[s] = r->expires_at;
  st->last_status[s] = r->last_status;
}

// Either sign is enough: the transfer's own result code or the status byte the server answered
// with.
bool keys_unregistered(const ObjectTransfer* r) {
  return r->last_result == RESULT_KEYS_UNREGISTERED || r->last_status == OBJECT_UPLOAD_STATUS_KEYS_UNREGISTERED;
}

// Stripes: staged earlier (staging record), staged in the background, or
// staged now; then the send's earlier uploads of them are adopted.
CoreResult get_stripes(Attempt* a) {
  const FileUploadRequest* q = a->q;
  CoreResult r;
  if (!q->prepared) {
    r = file_staging_record_check(q, &a->paths, a->st);
    // Only a missing staging record leads to fresh staging; other errors are returned as they are.
    // The new record is written after the stripes, so a failed staging leaves no record from this
    // step.
    if (r == RESULT_NOT_FOUND) {
      if (!q->source_data && !(q->source_path && q->source_path[0])) return RESULT_NOT_FOUND;
      r = stage_stripes(q, &a->paths, a->st);
      if (r == RESULT_SUCCESS) r = file_staging_record_write(q, &a->paths, a->st);
    }
    if (r != RESULT_SUCCESS) return r;
  } else {
    // A prepared file that doesn't match ends the attempt instead of falling back to fresh
    // staging.
    if (!prepared_matches(q, q->prepared)) return RESULT_INVALID_PARAM;
    *a->st = q->prepared->status;
    memcpy(a->paths, q->prepared->paths, sizeof a->paths);
  }
  // Adoption has to follow the branches above: taking over the prepared status replaces the whole
  // struct and would wipe operation facts written before it.
  r = file_transfers_adopt(q, &a->paths, a->records, a->adopted);
  if (r != RESULT_SUCCESS) return r;
  // Adopted facts are taken for slots outside the pending mask too; the steps that start, poll and
  // settle skip those slots.
  for (int s = 0; s < a->n; s++)
    if (a->adopted[s]) {
      take_record_facts(a, s, &a->records[s]);
      a->have_record[s] = 1;
    }
  return RESULT_SUCCESS;
}

CoreResult start_slot(Attempt* a, int s) {
  const FileUploadRequest* q = a->q;
  // Declared at function level because the request only points to it: the pointer must still be
  // valid when transfer_start_upload runs after the if block.
  SourceDigest digest;
  memset(&digest, 0, sizeof digest);
  UploadRequest u;
  memset(&u, 0, sizeof u);
  u.source_path = a->paths[s];
  u.wallet_path = q->wallet_path;
  u.kaldu_id = q->endpoints ? kNoNode : q->slot_list[s];
  u.endpoint = q->endpoints ? &q->endpoints[s] : nullptr;
  u.file_type = q->file_type;
  u.object_id = q->object_guid;
  u.locker_key = locker_of(q, s);
  // A slot's locker counts as spent only once its server accepted the
  // upload: until then placement recovery may still move the slot. A slot
  // without a fee has nothing to spend.
  u.prepaid = u.locker_key[0] ? 0 : 1;
  u.requested_retention = q->retention_seconds;
  u.requested_storage_class = uint16_t(storage_class_of(q));
  // Only a durable send ties the transfer to its task id.
  u.parent_task_id = q->durable ? q->task_id : nullptr;
  // Without valid digests or a staged size the pointer stays null from the memset above.
  if (a->st->digests_valid && a->st->staged_bytes[s]) {
    digest.size = a->st->staged_bytes[s];
    memcpy(digest.sha256, a->st->stripe_digests[s], 32);
    u.digest = &digest;
  }
  ObjectTransfer* out = &a->records[s];
  CoreResult r = transfer_start_upload(&u, out);
  // On failure have_record and has_operation stay 0, so whatever was left in the record is never
  // used as this slot's state.
  if (r != RESULT_SUCCESS) return r;
  take_record_facts(a, s, out);
  a->have_record[s] = 1;
  return RESULT_SUCCESS;
}

// Starts, resumes or drops every pending slot.
void start_slots(Attempt* a) {
  const FileUploadRequest* q = a->q;
  FileUploadStatus* st = a->st;
  // Each slot takes the first case that applies: drop it for unregistered keys, drop it for a skip
  // flag, resume its existing operation, or start a new one. Clearing pending removes the slot
  // from every later count and wait.
  for (int s = 0; s < a->n; s++) {
    if (!a->pending[s]) continue;
    const ObjectTransfer* r = &a->records[s];
    const bool has_op = st->has_operation[s];
    // A completed upload is kept even if an old status byte still says its keys are unregistered.
    if (has_op && r->state != TRANSFER_STATE_COMPLETED && keys_unregistered(r)) {
      st->keys_unregistered[s] = 1;
      st->last_status[s] = r->last_status;
      a->pending[s] = 0;
      continue;
    }
    if (upload_slot_skipped(q->skip_flags, s, has_op, has_op ? r->state : -1)) {
      char label[128];
      label_of(a, s, label, sizeof label);
      log_warn(LOG_GEN,
               "Ombrix object upload file_type=%u slot %d (%s): server known unregistered or down; not uploading this "
               "stripe now",
               unsigned(q->file_type), s, label);
      a->pending[s] = 0;
      continue;
    }
    if (has_op) {
      // Relies on the numeric order of the states: everything up to COMMITTING counts as
      // unfinished work. A transfer that was asked to pause or cancel is left as it is.
      const bool resumable = r->state == TRANSFER_STATE_PAUSED || r->state <= TRANSFER_STATE_COMMITTING;
      if (resumable && !r->pause_requested && !r->cancel_requested) transfer_resume(r->operation_id);
      continue;
    }
    // One failed start doesn't stop the others. The slot stays pending without an operation, and
    // read_pass counts it as finished at once, so nobody waits for it.
    if (start_slot(a, s) != RESULT_SUCCESS) st->failed_starts++;
  }
}

bool any_live(const Attempt* a) {
  for (int s = 0; s < a->n; s++)
    if (a->pending[s] && a->st->has_operation[s]) return true;
  return false;
}

void start_lookahead(Attempt* a) {
  const FileUploadRequest* q = a->q;
  // The slot must be empty, because join_lookahead stores its result there and would overwrite the
  // pointer to a file already prepared. With no live upload there is no wait that staging the next
  // file could fill.
  if (!any_live(a) || !q->next_request || !q->lookahead_slot || *q->lookahead_slot || send_worker_stopping()) return;
  memset(&a->job, 0, sizeof a->job);
  a->job.request = *q->next_request;
  a->job.result = RESULT_INVALID_PARAM;
  // std::thread throws when the system can't create a thread. Staging ahead is optional, so the
  // attempt goes on without it.
  try {
    a->lookahead = std::thread(stage_lookahead_thread, &a->job);
    a->lookahead_started = true;
  } catch (...) {
    a->lookahead_started = false;
  }
}

void join_lookahead(Attempt* a) {
  if (!a->lookahead_started) return;
  // The thread works on a->job inside the Attempt, so the job may be read, and the Attempt freed,
  // only after this join.
  a->lookahead.join();
  a->lookahead_started = false;
  // Ownership of the prepared file moves to the caller's slot; clearing job.prepared below leaves
  // a single owner.
  if (a->q->lookahead_slot) *a->q->lookahead_slot = a->job.prepared;
  else prepared_file_free(a->job.prepared);
  a->job.prepared = nullptr;
  upload_timing_add_disk_bytes(a->job.disk_bytes);
  upload_timing_add_phase(kLookaheadPhase, a->job.preparation_ms);
  log_info(LOG_GEN, "Ombrix upload timing task=%s lookahead_file=%u preparation_ms=%llu result=%d",
           a->q->task_id ? a->q->task_id : "", unsigned(a->job.request.file_type),
           (unsigned long long)a->job.preparation_ms, int(a->job.result));
}

// A paused transfer may still be restarted, so it is final only when the pause was requested or
// its retry_count is past the limit: 3 is still open, 4 is final.
bool record_final(const ObjectTransfer* r) {
  return r->state == TRANSFER_STATE_COMPLETED || r->state == TRANSFER_STATE_CANCELLED ||
         r->state == TRANSFER_STATE_FAILED ||
         (r->state == TRANSFER_STATE_PAUSED && (r->pause_requested || r->retry_count > int32_t(OBJECT_UPLOAD_GIVEUP_STARTS)));
}

struct PassCounts {
  // These cover pending slots only, unlike committed_count in the status, which is taken over all
  // n slots.
  int committed, finished, pending;
  uint64_t done_bytes, total_bytes;
};

// Reads every pending slot's record once.
PassCounts read_pass(Attempt* a) {
  PassCounts c = {};
  FileUploadStatus* st = a->st;
  const uint64_t now = platform_monotonic_ms();
  for (int s = 0; s < a->n; s++) {
    if (!a->pending[s]) continue;
    c.pending++;
    // A slot that never started or is already final is not read again, but it still counts as
    // finished; otherwise the watch loop would wait for it.
    if (!st->has_operation[s] || a->finished[s]) {
      c.finished++;
      if (st->committed[s]) c.committed++;
      continue;
    }
    ObjectTransfer r;
    if (transfer_get(st->operation_id[s], &r) != RESULT_SUCCESS) {
      // With a pause of 100 ms between passes, 50 failures in a row take about five seconds. One
      // good read resets the count, and until the limit the last known record stays in use.
      if (++a->read_failures[s] >= int(OBJECT_UPLOAD_READ_FAILURES_MAX)) {
        a->finished[s] = 1;
        c.finished++;
      }
    } else {
      a->read_failures[s] = 0;
      a->records[s] = r;
      a->have_record[s] = 1;
      take_record_facts(a, s, &r);
      if (record_final(&r)) {
        a->finished[s] = 1;
        c.finished++;
        // The stored time is one too high so that 0 can keep meaning "not yet": final after 250 ms
        // is stored as 251, and log_slowest subtracts the 1 again.
        if (!a->final_ms[s]) a->final_ms[s] = now - a->start_ms + 1;
        // Cancelled, failed and given-up transfers finish without committing.
        if (r.state == TRANSFER_STATE_COMPLETED) st->committed[s] = 1;
      }
    }
    if (st->committed[s]) c.committed++;
    if (a->have_record[s]) {
      c.done_bytes += a->records[s].completed_bytes;
      c.total_bytes += a->records[s].total_size;
    }
  }
  // Recounted from the flags on each pass, so polling the same committed slot repeatedly can't
  // inflate the total.
  st->committed_count = upload_count_committed(st->committed, a->n);
  st->missed_count = a->n - st->committed_count;
  return c;
}

void post_progress(Attempt* a, const PassCounts& c) {
  const FileUploadRequest* q = a->q;
  if (!q->task_id || !q->task_id[0]) return;
  const int count = q->file_count > 0 ? q->file_count : 1;
  // Each file owns the range from b to e, and e equals the next file's b, so the bar has no gaps.
  // For file_index 1 of 2, b is 42 and e is 85; with 2 of 5 stripes committed the result is 42 +
  // 43 * 2 / 5 + 5 = 64.
  const int b = q->file_index * kProgressSpan / count;
  const int e = (q->file_index * kProgressSpan + kProgressSpan) / count;
  int committed = a->st->committed_count;
  const int percent = b + (e - b) * committed / a->n + kProgressBase;
  int upload_percent = 0;
  if (c.total_bytes) {
    const uint64_t p = c.done_bytes * 100 / c.total_bytes;
    upload_percent = p > 100 ? 100 : int(p);
  }
  SendPlacementStatus placement;
  // The stored placement status, when there is one, replaces only the servers_completed count in
  // the JSON. The percentage above was already worked out from this attempt's own commits.
  if (send_placement_status_get(q->object_guid, q->task_id, q->file_type, &placement) == RESULT_SUCCESS) {
    committed = placement.servers_completed;
    send_progress_json(q->task_id, &placement);
  }
  std::string data;
  char part[512];
  snprintf(part, sizeof part,
           "\"phase\": \"uploading\", \"upload_percent\": %d, \"servers_completed\": %d, \"server_count\": %d, "
           "\"file_index\": %d, \"file_count\": %d, \"servers\": [",
           upload_percent, committed, a->n, q->file_index, q->file_count);
  data = part;
  for (int s = 0; s < a->n; s++) {
    const ObjectTransfer* r = &a->records[s];
    const bool known = a->have_record[s];
    int slot_percent = 0;
    if (known && r->total_size) {
      const uint64_t p = r->completed_bytes * 100 / r->total_size;
      slot_percent = p > 100 ? 100 : int(p);
    }
    // Servers given by endpoint have no node number, so their slot index is reported instead.
    const unsigned id = q->endpoints ? unsigned(s) : unsigned(q->slot_list[s]);
    // Byte counts are written as strings, so a JSON reader that keeps numbers as doubles doesn't
    // round values above 2^53.
    snprintf(part, sizeof part,
             "%s{\"kaldu_id\": %u, \"percent\": %d, \"completed_bytes\": \"%llu\", \"total_bytes\": \"%llu\", "
             "\"retries\": %d, \"state\": \"%s\", \"ok\": %s}",
             s ? "," : "", id, slot_percent, (unsigned long long)(known ? r->completed_bytes : 0),
             (unsigned long long)(known ? r->total_size : 0), known ? r->retry_count : 0,
             transfer_state_name(known ? r->state : TRANSFER_STATE_CREATED), a->st->committed[s] ? "true" : "false");
    data += part;
  }
  data += "]";
  const char* message = "Uploading object-transfer stripes";
  // Data that is too long is left out whole, since cut JSON could not be parsed; the percentage
  // and message are still sent.
  if (data.size() > OBJECT_UPLOAD_PROGRESS_MAX)
    task_update_running(q->task_id, percent, message, nullptr);
  else
    task_update_running(q->task_id, percent, message, data.c_str());
}

// Once d have committed the rest may finish in the background; only the
// budget's worth are named in the log.
void leave_redundant(Attempt* a, uint32_t budget) {
  uint32_t left = budget;
  for (int s = 0; s < a->n; s++) {
    if (!a->pending[s] || !a->st->has_operation[s] || a->st->committed[s] || a->finished[s]) continue;
    // The budget limits log lines, not transfers: with a budget of 2 and four stripes still
    // running, two are named and all four run on.
    if (left == 0) continue;
    left--;
    char label[128];
    label_of(a, s, label, sizeof label);
    log_info(LOG_GEN, "Ombrix object upload %s: send is complete; leaving redundant stripe to finish in the background",
             label);
  }
}

void watch(Attempt* a, const TimingPolicy& policy) {
  const FileUploadRequest* q = a->q;
  // Computed after start_slots has dropped its slots. upload_cannot_succeed takes every unfinished
  // server out of n as still running, which holds only when all n slots are pending; in a retry
  // over a few slots it would miscount.
  const bool first_over_all = !q->previous_status && upload_count_set(a->pending, a->n) == a->n;
  uint64_t last_bytes = 0, last_growth = a->start_ms, d_reached = 0;
  for (;;) {
    // Tested before each pass, so a stop request is noticed within about one poll interval. The
    // transfers themselves are not touched.
    if (send_upload_stopping(q->task_id)) return;
    const PassCounts c = read_pass(a);
    const int committed = a->st->committed_count;
    const uint64_t now = platform_monotonic_ms();
    if (committed < a->d) {
      if (c.finished >= c.pending) return;
      if (first_over_all && upload_cannot_succeed(committed, c.finished, a->n, a->d)) {
        log_warn(LOG_GEN,
                 "Ombrix object upload file_type=%u: %d committed, %d still running, need %d -- cannot succeed this "
                 "attempt; stopping",
                 unsigned(q->file_type), committed, c.pending - c.finished, a->d);
        return;
      }
    } else {
      // With enough stripes stored, the loop ends when the remaining slots are finished or 3000 ms
      // after d commits were first seen, whichever comes first.
      if (c.finished >= c.pending) return;
      if (!d_reached) d_reached = now;
      if (now - d_reached >= OBJECT_UPLOAD_TAIL_MS) {
        leave_redundant(a, policy.ombrix_upload_background_stripes);
        return;
      }
    }
    post_progress(a, c);
    if (c.done_bytes > last_bytes) {
      last_bytes = c.done_bytes;
      last_growth = now;
    } else if (now - last_growth >= policy.ombrix_send_object_deadline_ms) {
      log_error(LOG_GEN,
                "OMBRIX-SEND: object upload made no progress for %u ms (%d/%d stripes committed, %llu bytes, running "
                "%llu s, file_type=0x%02X) — pausing outstanding operations",
                policy.ombrix_send_object_deadline_ms, committed, a->n, (unsigned long long)c.done_bytes,
                (unsigned long long)((now - a->start_ms) / 1000), unsigned(q->file_type));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(OBJECT_UPLOAD_POLL_MS));
  }
}

// The last word on every pending slot that has not committed.
void settle(Attempt* a) {
  FileUploadStatus* st = a->st;
  for (int s = 0; s < a->n; s++) {
    // Slots that never got an operation have no record to read; start_slots already counted them
    // in failed_starts.
    if (!a->pending[s] || !st->has_operation[s] || st->committed[s]) continue;
    ObjectTransfer r;
    // If the record can't be read, the status keeps the facts from the last good read.
    if (transfer_get(st->operation_id[s], &r) != RESULT_SUCCESS) continue;
    take_record_facts(a, s, &r);
    if (r.last_result == RESULT_KEYS_UNREGISTERED) st->keys_unregistered[s] = 1;
    char label[128];
    label_of(a, s, label, sizeof label);
    if (record_final(&r))
      log_warn(LOG_GEN, "Ombrix object upload file_type=%u slot %d (%s) did not commit: %s", unsigned(a->q->file_type),
               s, label, r.error_message[0] ? r.error_message : transfer_state_name(r.state));
    else
      log_warn(LOG_GEN,
               "Ombrix object upload file_type=%u slot %d (%s) still running (state=%s; durable operation retained)",
               unsigned(a->q->file_type), s, label, transfer_state_name(r.state));
  }
}

void log_slowest(const Attempt* a) {
  const uint64_t since = platform_monotonic_ms() - a->start_ms;
  int slowest = -1;
  uint64_t longest = 0;
  bool finished = false;
  for (int s = 0; s < a->n; s++) {
    if (!a->pending[s] || !a->st->has_operation[s]) continue;
    // A slot that isn't final is measured up to now and can therefore be the slowest; finished=0
    // in the log line marks that its time is a lower bound.
    const uint64_t elapsed = a->final_ms[s] ? a->final_ms[s] - 1 : since;
    // Testing slowest < 0 lets the first slot in even when its elapsed time is 0.
    if (slowest < 0 || elapsed > longest) {
      slowest = s;
      longest = elapsed;
      finished = a->final_ms[s] != 0;
    }
  }
  if (slowest < 0) return;
  char label[128];
  label_of(a, slowest, label, sizeof label);
  log_info(LOG_GEN,
           "Ombrix upload timing task=%s file=%u slowest_observed_server=%s elapsed_ms=%llu finished=%d "
           "poll_resolution_ms=%u",
           a->q->task_id ? a->q->task_id : "", unsigned(a->q->file_type), label, (unsigned long long)longest,
           finished ? 1 : 0, unsigned(OBJECT_UPLOAD_POLL_MS));
}

}  // namespace

CoreResult object_upload_file(const FileUploadRequest* request, FileUploadStatus* status) {
  // A prepared file handed in is ours from here on, whatever happens.
  std::unique_ptr<PreparedFile, void (*)(PreparedFile*)> prepared(request ? request->prepared : nullptr,
                                                                  prepared_file_free);
  if (!request_ok(request, status)) return RESULT_INVALID_PARAM;
  // Cleared only after the request has passed, so a refused request leaves the caller's status as
  // it was.
  memset(status, 0, sizeof *status);
  // The parentheses value-initialize the Attempt, which zeroes the flags, counters and records
  // that the steps below expect to start at 0. The nothrow form turns a failed allocation into a
  // result code.
  std::unique_ptr<Attempt> a(new (std::nothrow) Attempt());
  if (!a) return RESULT_MEMORY_ERROR;
  a->q = request;
  a->st = status;
  a->n = request->server_count;
  a->d = request->data_stripes;
  a->start_ms = platform_monotonic_ms();
  for (int s = 0; s < a->n; s++) a->pending[s] = !request->pending_mask || request->pending_mask[s];
  TimingPolicy policy;
  policy_get(&policy);

  CoreResult r = get_stripes(a.get());
  // Returning here is fine for the thread handling, because the lookahead has not been started
  // yet.
  if (r != RESULT_SUCCESS) return r;
  start_slots(a.get());
  start_lookahead(a.get());
  watch(a.get(), policy);
  settle(a.get());
  // Counted again because watch can return before its first pass when the send is stopping, and
  // the counts would then not reflect the flags.
  status->committed_count = upload_count_committed(status->committed, a->n);
  status->missed_count = a->n - status->committed_count;
  // Logged before the join, so time spent waiting for the lookahead isn't added to a slot that is
  // still running.
  log_slowest(a.get());
  join_lookahead(a.get());
  return status->committed_count < a->d ? RESULT_ERROR : RESULT_SUCCESS;
}

// Missing flags or a slot out of range mean "not skipped", so the upload goes ahead. The state is
// ignored when there is no operation.
bool upload_slot_skipped(const uint8_t* skip_flags, int slot, bool has_operation, int32_t transfer_state) {
  if (!skip_flags || slot < 0 || slot >= kMaxSlots || !skip_flags[slot]) return false;
  return !has_operation || transfer_state != TRANSFER_STATE_COMPLETED;
}

// `finished` includes the committed ones. With 5 servers and 3 needed, 1 committed and 4 finished
// leave 1 running, and 1 + 1 < 3 gives true; with 3 finished, 1 + 2 reaches 3 and gives false.
// Running is held at 0 if finished exceeds servers.
bool upload_cannot_succeed(int committed, int finished, int servers, int need) {
  if (servers <= 0 || need <= 0 || committed >= need) return false;
  int running = servers - finished;
  if (running < 0) running = 0;
  return committed + running < need;
}

void upload_status_merge(FileUploadStatus* cumulative, const FileUploadStatus* attempt, const uint8_t* pending_mask,
                         int n) {
  if (!cumulative || !attempt) return;
  if (n > kMaxSlots) n = kMaxSlots;
  // Staging facts are replaced as one set, and only by an attempt that has them, so an attempt
  // that failed before staging can't erase or mix the earlier ones.
  if (attempt->staged) {
    cumulative->staged = 1;
    memcpy(cumulative->stripe_digests, attempt->stripe_digests, sizeof cumulative->stripe_digests);
    memcpy(cumulative->file_digest, attempt->file_digest, sizeof cumulative->file_digest);
    cumulative->file_crc32 = attempt->file_crc32;
    cumulative->digests_valid = attempt->digests_valid;
    cumulative->staged_size = attempt->staged_size;
    cumulative->staged_servers = attempt->staged_servers;
    cumulative->staged_data_stripes = attempt->staged_data_stripes;
    memcpy(cumulative->staged_slot_list, attempt->staged_slot_list, sizeof cumulative->staged_slot_list);
  }
  for (int s = 0; s < n; s++) {
    if (pending_mask && !pending_mask[s]) continue;
    // An attempt without an operation for this slot leaves the earlier operation id in place, so
    // that transfer can still be found.
    if (attempt->has_operation[s]) {
      cumulative->has_operation[s] = 1;
      cumulative->staged_bytes[s] = attempt->staged_bytes[s];
      memcpy(cumulative->operation_id[s], attempt->operation_id[s], 16);
      memcpy(cumulative->operation_task[s], attempt->operation_task[s], sizeof cumulative->operation_task[s]);
      cumulative->expires_at[s] = attempt->expires_at[s];
      cumulative->last_status[s] = attempt->last_status[s];
    }
    if (attempt->committed[s]) cumulative->committed[s] = 1;
    if (attempt->keys_unregistered[s]) cumulative->keys_unregistered[s] = 1;
  }
  cumulative->committed_count = upload_count_committed(cumulative->committed, n);
  cumulative->missed_count = n - cumulative->committed_count;
}

int upload_retry_mask(uint8_t* out, const uint8_t* candidates, const uint8_t* committed, int n) {
  if (!out) return 0;
  // Clears the full kMaxSlots entries whatever n is, even when the inputs are null, so the
  // caller's array must always have that size.
  memset(out, 0, kMaxSlots);
  if (!candidates || !committed) return 0;
  if (n > kMaxSlots) n = kMaxSlots;
  int retried = 0;
  for (int s = 0; s < n; s++)
    if (candidates[s] && !committed[s]) {
      out[s] = 1;
      retried++;
    }
  return retried;
}

// A null mask counts as empty, and n is cut to kMaxSlots so the loop stays inside the status
// arrays.
int upload_count_set(const uint8_t* mask, int n) {
  if (!mask) return 0;
  if (n > kMaxSlots) n = kMaxSlots;
  int count = 0;
  for (int s = 0; s < n; s++)
    if (mask[s]) count++;
  return count;
}

int upload_count_committed(const uint8_t* committed, int n) { return upload_count_set(committed, n); }

uint8_t upload_common_failure_status(const FileUploadStatus* status, int n) {
  if (!status) return 0;
  if (n > kMaxSlots) n = kMaxSlots;
  uint8_t shared = 0;
  for (int s = 0; s < n; s++) {
    if (status->committed[s]) continue;
    const uint8_t b = status->last_status[s];
    // One uncommitted slot without a status byte already rules out a shared cause. Uncommitted
    // bytes 212 and 212 give 212, while 212 and 9, or 212 and 0, give 0; so does a file whose
    // slots have all committed.
    if (b == 0) return 0;
    if (shared && b != shared) return 0;
    shared = b;
  }
  return shared;
}

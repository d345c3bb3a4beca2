#include "transfer/range_runner.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"
#include "transfer/transfer_manager.h"

#ifdef OMBRIX_FAILPOINTS
#include <atomic>
#include <condition_variable>
#include <csignal>
namespace {
std::atomic<int> g_kill_after_ranges{0};
std::atomic<int> g_ranges_done{0};
struct RangeHold {
  Mutex mutex;
  std::condition_variable changed;
  int after OMBRIX_GUARDED_BY(mutex) = 0;  // 0: not armed
  uint64_t min_total OMBRIX_GUARDED_BY(mutex) = 0;  // transfers smaller than this pass
  bool servers_only OMBRIX_GUARDED_BY(mutex) = false;  // node transfers pass
  int done OMBRIX_GUARDED_BY(mutex) = 0;
  int held OMBRIX_GUARDED_BY(mutex) = 0;
};
RangeHold& hold() {
  static RangeHold h;
  return h;
}
// Called by a range thread after each finished range of `record`'s transfer.
void hold_if_armed(const ObjectTransfer& record) {
  RangeHold& h = hold();
  MutexLock g(h.mutex);
  const bool server = record.has_endpoint && record.endpoint.kind == ENDPOINT_KIND_SERVER;
  if (h.after == 0 || record.total_size < h.min_total || (h.servers_only && !server) || ++h.done < h.after) return;
  h.held++;
  h.changed.notify_all();
  h.changed.wait(g.native(), [&] {
    h.mutex.assert_held();
    return h.after == 0;
  });
  h.held--;
}
}  // namespace
void transfer_range_test_kill_after(int ranges) { g_kill_after_ranges.store(ranges); }
void transfer_range_test_hold_after(int ranges) {
  MutexLock g(hold().mutex);
  hold().after = ranges;
  hold().min_total = 0;
  hold().servers_only = false;
  hold().done = 0;
}
void transfer_range_test_hold_server_uploads(uint64_t min_total) {
  MutexLock g(hold().mutex);
  hold().after = 1;
  hold().min_total = min_total;
  hold().servers_only = true;
  hold().done = 0;
}
int transfer_range_test_held() {
  MutexLock g(hold().mutex);
  return hold().held;
}
void transfer_range_test_release() {
  MutexLock g(hold().mutex);
  hold().after = 0;
  hold().changed.notify_all();
}
#endif

namespace {

// A range thread's read buffer, kept for its whole run.
struct RangeBuffer {
  uint8_t* bytes = nullptr;
  uint64_t size = 0;
  ~RangeBuffer() { free(bytes); }
  uint8_t* get(uint64_t n) {
    if (n > size) {
      free(bytes);
      bytes = (uint8_t*)malloc(n);
      size = bytes ? n : 0;
    }
    return bytes;
  }
};

struct RangeRun {
  TransferCommandContext* ctx;
  bool upload;
  const TransferRangeEntry* ranges;
  size_t count;
  size_t next OMBRIX_GUARDED_BY(mutex) = 0;
  bool failed OMBRIX_GUARDED_BY(mutex) = false;
  bool stopped OMBRIX_GUARDED_BY(mutex) = false;
  CoreResult result OMBRIX_GUARDED_BY(mutex) = RESULT_SUCCESS;
  uint8_t status OMBRIX_GUARDED_BY(mutex) = 0;
  char text[TRANSFER_ERROR_SIZE] OMBRIX_GUARDED_BY(mutex) = "";
  int in_flight OMBRIX_GUARDED_BY(mutex) = 0;
  int64_t busy_start OMBRIX_GUARDED_BY(mutex) = 0;
  uint64_t busy_ms OMBRIX_GUARDED_BY(mutex) = 0;
  uint64_t disk_bytes OMBRIX_GUARDED_BY(mutex) = 0;
  uint64_t bytes_done OMBRIX_GUARDED_BY(mutex) = 0;
  uint32_t ranges_done OMBRIX_GUARDED_BY(mutex) = 0;
  uint32_t retries OMBRIX_GUARDED_BY(mutex) = 0;
  uint64_t time_sum_ms OMBRIX_GUARDED_BY(mutex) = 0;
  Mutex mutex;
  // The store journal of the run. `journal` orders claim and flush
  // transactions; `claimed` ranges (a prefix of the list) are stored in
  // flight; `finished` ranges are done but not yet recorded, numbered up to
  // `finished_seq`, of which the first `recorded_seq` are recorded.
  Mutex journal OMBRIX_ACQUIRED_BEFORE(mutex);
  size_t claimed OMBRIX_GUARDED_BY(mutex) = 0;
  std::vector<TransferRangeEntry> finished OMBRIX_GUARDED_BY(mutex);
  uint64_t finished_bytes OMBRIX_GUARDED_BY(mutex) = 0;
  uint64_t finished_seq OMBRIX_GUARDED_BY(mutex) = 0;
  uint64_t recorded_seq OMBRIX_GUARDED_BY(mutex) = 0;
  bool sync_failed OMBRIX_GUARDED_BY(mutex) = false;
  int fd = -1;  // the source (upload) or the temporary file (download), open for the run
  // When progress was last shown, and the ranges finished since (under `mutex`).
  int64_t shown_ms OMBRIX_GUARDED_BY(mutex) = 0;
  bool unshown OMBRIX_GUARDED_BY(mutex) = false;
  // A download's running SHA-256 of the temporary file, over the prefix
  // [0, hashed): each range is hashed once it and everything before it are
  // written, from the bytes in hand or, for ranges another thread wrote (and
  // the parts an earlier run wrote), read back from the file. One thread
  // hashes at a time (`hashing`), outside `mutex`; null once given up.
  Sha256Ctx* hash OMBRIX_GUARDED_BY(mutex) = nullptr;
  std::vector<size_t> order;     // range indices by offset
  std::vector<uint8_t> written OMBRIX_GUARDED_BY(mutex);  // per range index
  size_t hash_next OMBRIX_GUARDED_BY(mutex) = 0;          // position in `order`
  uint64_t hashed OMBRIX_GUARDED_BY(mutex) = 0;
  bool hashing OMBRIX_GUARDED_BY(mutex) = false;
  bool hash_done OMBRIX_GUARDED_BY(mutex) = false;
  uint8_t digest[32] OMBRIX_GUARDED_BY(mutex) = {};
};

// Feeds [from, to) of the file `fd` to `ctx`.
bool hash_file_part(Sha256Ctx* ctx, int fd, uint64_t from, uint64_t to, std::vector<uint8_t>* block) {
  while (from < to) {
    const size_t n = (size_t)(to - from < (1u << 20) ? to - from : (1u << 20));
    block->resize(n);
    if (!file_io_pread_exact(fd, block->data(), n, from) || sha256_ctx_update(ctx, block->data(), n) != RESULT_SUCCESS)
      return false;
    from += n;
  }
  return true;
}

// Range `idx` of a download is written (its bytes still in `data`): the
// running hash moves on as far as the written prefix reaches. A gap before
// the next pending range holds bytes of an earlier run. Anything unexpected
// gives the running hash up; the caller then reads the whole file instead.
void hash_forward(RangeRun* run, size_t idx, const uint8_t* data) {
  MutexLock g(run->mutex);
  if (!run->hash) return;
  run->written[idx] = 1;
  if (run->hashing) return;  // that thread takes this range too
  run->hashing = true;
  const uint64_t total = run->ctx->record.total_size;
  std::vector<uint8_t> block;
  bool ok = true;
  while (ok && run->hashed < total) {
    const uint64_t from = run->hashed;
    uint64_t to = total;
    const uint8_t* bytes = nullptr;
    if (run->hash_next < run->order.size()) {
      const size_t next = run->order[run->hash_next];
      const TransferRangeEntry& r = run->ranges[next];
      if (r.offset < from || r.length > total - r.offset) {
        ok = false;
        break;
      }
      if (r.offset == from) {
        if (!run->written[next]) break;
        to = r.offset + r.length;
        if (next == idx) bytes = data;
        run->hash_next++;
      } else {
        to = r.offset;
      }
    }
    Sha256Ctx* ctx = run->hash;
    g.unlock();
    ok = bytes ? sha256_ctx_update(ctx, bytes, (size_t)(to - from)) == RESULT_SUCCESS
               : hash_file_part(ctx, run->fd, from, to, &block);
    g.lock();
    if (ok) run->hashed = to;
  }
  if (ok && run->hashed == total) ok = sha256_ctx_final(run->hash, run->digest) == RESULT_SUCCESS;
  if (ok && run->hashed == total) run->hash_done = true;
  if (!ok) {
    sha256_ctx_free(run->hash);
    run->hash = nullptr;
  }
  run->hashing = false;
}

// Every range passes through several buffers of its size on each side of
// the socket (read, request frame, reply). glibc serves such sizes with fresh
// mappings and hands freed heap tops back to the kernel, so each range paid a
// page fault per 4 KiB page several times over (on this product's VMs the
// larger share of the transfer's CPU). Once per process, buffers below 32 MiB
// come from the heap and up to 64 MiB of freed heap is kept for reuse.
void keep_range_buffers_in_heap() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  });
}

// Ranges claimed in one store transaction, and the download bytes written
// between two syncs of the temporary file. Progress goes to the task file (a
// durable write of its own) at most once per interval, and at the end.
constexpr size_t kClaimBatch = 8;
constexpr int64_t kProgressIntervalMs = 250;
constexpr uint64_t kSyncBatchBytes = 32ull * 1024 * 1024;
#ifdef OMBRIX_FAILPOINTS
std::atomic<uint64_t> g_sync_batch_bytes{kSyncBatchBytes};
uint64_t sync_batch_bytes() { return g_sync_batch_bytes.load(); }
#else
uint64_t sync_batch_bytes() { return kSyncBatchBytes; }
#endif

// Stores ranges [claimed, idx] and up to a batch beyond in flight before the
// range at `idx` is sent, so a crash finds every range that may be on its way
// in flight (interrupted) and never one in flight that was not.
void claim_through(RangeRun* run, size_t idx) {
  MutexLock j(run->journal);
  size_t from;
  {
    MutexLock g(run->mutex);
    from = run->claimed;
  }
  if (idx < from) return;
  size_t n = idx + 1 - from;
  if (n < kClaimBatch) n = kClaimBatch;
  if (n > run->count - from) n = run->count - from;
  transfer_store_ranges_claim(run->ctx->record.operation_id, run->ranges + from, n);
  MutexLock g(run->mutex);
  run->claimed = from + n;
}

// Records the finished ranges as done in one transaction (a download's bytes
// synced first), unless an earlier flush already recorded everything through
// `through`. A failed sync records nothing: the ranges stay in flight and the
// run fails, so the next run fetches them again.
void flush_finished(RangeRun* run, uint64_t through) {
  MutexLock j(run->journal);
  std::vector<TransferRangeEntry> batch;
  uint64_t last;
  {
    MutexLock g(run->mutex);
    if (run->recorded_seq >= through) return;
    batch.swap(run->finished);
    run->finished_bytes = 0;
    last = run->finished_seq;
  }
  bool synced = run->upload || batch.empty() || fdatasync(run->fd) == 0;
  if (synced && !batch.empty())
    transfer_store_ranges_complete(run->ctx->record.operation_id, batch.data(), batch.size());
  MutexLock g(run->mutex);
  run->recorded_seq = last;
  if (!synced) run->sync_failed = true;
}

bool cooling_down(const TransferCommandContext* c) {
  int node = transfer_context_node(c);
  if (node >= TRANSPORT_NODE_COUNT) return false;
  TimingPolicy p;
  policy_get(&p);
  if (p.kaldu_unavailable_cooldown_ms == 0) return false;
  return transport_node_recently_failed(node, p.kaldu_unavailable_cooldown_ms, nullptr);
}

// A node's error answer to a range command (`name` without its "OBJECT_"):
// RESULT_NOT_FOUND with the missing-object text when the object is gone,
// else `other` with the reply's error text.
CoreResult range_node_error(CoreResult rc, const ObjectCommandResult* res, const char* name, CoreResult other,
                            char* text, size_t text_size) {
  if (transfer_status_missing(res->status)) {
    transfer_missing_object_message(text, text_size, name, res->node_index, res->status);
    return RESULT_NOT_FOUND;
  }
  char command[32];
  snprintf(command, sizeof command, "OBJECT_%s", name);
  transfer_reply_error_text(text, text_size, rc, res, command);
  return other;
}

// The checks before a range command: RESULT_INVALID_PARAM for an empty or
// too long range, RESULT_NETWORK_ERROR (said in `text`) while the node cools
// down.
CoreResult range_precheck(const TransferCommandContext* c, const TransferRangeEntry* range, const char* command,
                          int* attempt_out, uint8_t* status_out, char* text, size_t text_size) {
  *attempt_out = 0;
  *status_out = 0;
  if (range->length == 0 || range->length > 0xFFFFFFFFull) return RESULT_INVALID_PARAM;
  if (cooling_down(c)) {
    snprintf(text, text_size, "%s skipped: KALDU %u recently unavailable", command, (unsigned)c->record.kaldu_id);
    return RESULT_NETWORK_ERROR;
  }
  return RESULT_SUCCESS;
}

// Up to four tries of one range command: `attempt(&res, &last)` sends once,
// sets `last` and says whether the command is settled; an unsettled try is
// followed by a back-off and the next try. RESULT_CANCELLED when the
// transfer stops first; else the last try's `last`.
template <typename Attempt>
CoreResult range_tries(TransferCommandContext* c, int* attempt_out, Attempt attempt) {
  ObjectCommandResult res;
  object_result_init(&res);
  CoreResult last = RESULT_ERROR;
  for (int n = 0; n < 4; n++) {
    if (transfer_should_stop(&c->record)) {
      last = RESULT_CANCELLED;
      break;
    }
    *attempt_out = n;
    if (attempt(&res, &last)) break;
    if (n < 3) transfer_manager_backoff(n);
  }
  object_result_free(&res);
  return last;
}

// PUT_RANGE of one range read from the source `fd` into the thread's buffer.
CoreResult put_range(TransferCommandContext* c, const TransferRangeEntry* range, int fd, RangeBuffer* buffer,
                     int* attempt_out, uint8_t* status_out, char* text, size_t text_size, uint64_t* disk_bytes) {
  CoreResult rc = range_precheck(c, range, "PUT_RANGE", attempt_out, status_out, text, text_size);
  if (rc != RESULT_SUCCESS) return rc;
  uint8_t* data = buffer->get(range->length);
  if (!data) return RESULT_MEMORY_ERROR;
  if ((int64_t)range->offset < 0 || !file_io_pread_exact(fd, data, range->length, range->offset))
    return RESULT_FILE_ERROR;
  *disk_bytes += range->length;
  ObjectRequest q;
  memset(&q, 0, sizeof q);
  memcpy(q.put_range.transfer_id, c->record.transfer_id, 16);
  q.put_range.range_offset = range->offset;
  q.put_range.range_length = (uint32_t)range->length;
  q.put_range.hash_algorithm = OBJECT_HASH_SHA256;
  rc = crypto_sha256(data, range->length, q.put_range.range_hash);
  if (rc != RESULT_SUCCESS) return rc;
  const CoreResult outcome = range_tries(c, attempt_out, [&](ObjectCommandResult* res, CoreResult* last) {
    const CoreResult sent = transfer_send(c, OBJECT_CMD_PUT_RANGE, &q, data, range->length, res);
    *status_out = res->status;
    if (transfer_reply_ok(sent, res)) {
      const ObjectPutRangeReply& p = res->reply.put_range;
      *last = memcmp(p.transfer_id, c->record.transfer_id, 16) == 0 && p.range_offset == range->offset &&
                      p.range_length == range->length
                  ? RESULT_SUCCESS
                  : RESULT_ERROR;
      if (*last != RESULT_SUCCESS) snprintf(text, text_size, "OBJECT_PUT_RANGE reply does not match the range");
      return true;
    }
    if (transfer_reply_node_error(sent, res)) {
      *last = range_node_error(sent, res, "PUT_RANGE", sent != RESULT_SUCCESS ? sent : RESULT_ERROR, text, text_size);
      return true;
    }
    transfer_reply_error_text(text, text_size, sent, res, "OBJECT_PUT_RANGE");
    *last = sent != RESULT_SUCCESS ? sent : RESULT_ERROR;
    return false;
  });
  return outcome;
}

// GET_RANGE of one range (number `idx` of the run) written into the
// temporary file `fd` (synced by the caller with its batch) and hashed on.
CoreResult get_range(TransferCommandContext* c, RangeRun* run, size_t idx, int fd, int* attempt_out,
                     uint8_t* status_out, char* text, size_t text_size) {
  const TransferRangeEntry* range = &run->ranges[idx];
  CoreResult rc = range_precheck(c, range, "GET_RANGE", attempt_out, status_out, text, text_size);
  if (rc != RESULT_SUCCESS) return rc;
  const ObjectTransfer& r = c->record;
  ObjectRequest q;
  memset(&q, 0, sizeof q);
  memcpy(q.get_range.object_id, r.object_id, 16);
  q.get_range.file_type = r.file_type;
  q.get_range.generation = r.generation;
  q.get_range.range_offset = range->offset;
  q.get_range.range_length = (uint32_t)range->length;
  return range_tries(c, attempt_out, [&](ObjectCommandResult* res, CoreResult* last) {
    const CoreResult sent = transfer_send(c, OBJECT_CMD_GET_RANGE, &q, nullptr, 0, res);
    *status_out = res->status;
    if (transfer_reply_ok(sent, res)) {
      const ObjectGetRangeReply& g = res->reply.get_range;
      bool match = memcmp(g.object_id, r.object_id, 16) == 0 && g.file_type == r.file_type &&
                   g.hash_algorithm == OBJECT_HASH_SHA256 && g.generation == r.generation &&
                   g.range_offset == range->offset && g.returned_length == range->length &&
                   g.object_size == r.total_size && memcmp(g.object_hash, r.object_hash, 32) == 0 &&
                   res->data_length == range->length && res->data;
      if (match) {
        *last = (int64_t)range->offset >= 0 && file_io_pwrite_all(fd, res->data, range->length, range->offset)
                    ? RESULT_SUCCESS
                    : RESULT_FILE_ERROR;
        if (*last == RESULT_SUCCESS) {
          hash_forward(run, idx, res->data);
          return true;
        }
        snprintf(text, text_size, "GET_RANGE data could not be written");
      } else {
        *last = RESULT_ERROR;
        snprintf(text, text_size, "OBJECT_GET_RANGE reply does not match the range");
      }
      return false;
    }
    if (transfer_reply_node_error(sent, res)) {
      *last = range_node_error(sent, res, "GET_RANGE", RESULT_ERROR, text, text_size);
      return true;
    }
    transfer_reply_error_text(text, text_size, sent, res, "OBJECT_GET_RANGE");
    *last = sent != RESULT_SUCCESS ? sent : RESULT_ERROR;
    return false;
  });
}

// Shows the stored progress on the transfer's task (when it has one): during
// the run (`during`) once the interval since the last showing has passed and
// a range finished since; at the end when any range finished.
void show_progress(RangeRun* run, ObjectTransfer* fresh, bool during) {
  const TransferCommandContext* c = run->ctx;
  {
    MutexLock g(run->mutex);
    const int64_t now = platform_monotonic_ms();
    if (during ? !run->unshown || now - run->shown_ms < kProgressIntervalMs : run->ranges_done == 0) return;
    run->shown_ms = now;
    run->unshown = false;
  }
  if (!c->record.task_id[0] || transfer_store_load(c->record.operation_id, fresh) != RESULT_SUCCESS) return;
  transfer_progress_json(fresh, run->upload ? "Uploading object ranges" : "Downloading object ranges");
}

void range_thread(RangeRun* run) {
  TransferCommandContext* c = run->ctx;
  const uint8_t* op = c->record.operation_id;
  ObjectTransfer* fresh = new ObjectTransfer();
  RangeBuffer buffer;
  for (;;) {
    const TransferRangeEntry* range;
    size_t idx;
    {
      MutexLock g(run->mutex);
      if (run->failed || run->stopped || run->next >= run->count) break;
      idx = run->next++;
      range = &run->ranges[idx];
    }
    if (transfer_should_stop(&c->record)) {
      MutexLock g(run->mutex);
      run->stopped = true;
      break;
    }
    claim_through(run, idx);
    char text[256] = "";
    uint8_t status = 0;
    int attempt = 0;
    int64_t t0 = platform_monotonic_ms();
    {
      MutexLock g(run->mutex);
      if (run->in_flight++ == 0) run->busy_start = t0;
    }
    uint64_t disk = 0;
    CoreResult rc = run->upload ? put_range(c, range, run->fd, &buffer, &attempt, &status, text, sizeof text, &disk)
                                : get_range(c, run, idx, run->fd, &attempt, &status, text, sizeof text);
    int64_t t1 = platform_monotonic_ms();
    {
      MutexLock g(run->mutex);
      if (--run->in_flight == 0) run->busy_ms += (uint64_t)(t1 - run->busy_start);
      run->time_sum_ms += (uint64_t)(t1 - t0);
      run->disk_bytes += disk;
      run->retries += (uint32_t)attempt;
    }
    if (rc != RESULT_SUCCESS) {
      transfer_store_range_release(op, range->offset, attempt + 1, text);
      MutexLock g(run->mutex);
      if (rc == RESULT_CANCELLED) {
        run->stopped = true;
      } else if (!run->failed) {
        run->failed = true;
        run->result = rc;
        run->status = status;
        str_copy_trunc(run->text, text[0] ? text : "Range transfer failed", sizeof run->text);
      }
      break;
    }
    // An upload's range is recorded before its thread sends another, so a
    // crash re-sends only ranges that were in flight; ranges finishing
    // together share one transaction. A download's written ranges are
    // synced and recorded once a batch of bytes is written (and at the end).
    uint64_t seq;
    bool flush;
    {
      MutexLock g(run->mutex);
      run->ranges_done++;
      run->bytes_done += range->length;
      run->finished.push_back(*range);
      run->finished_bytes += range->length;
      run->unshown = true;
      seq = ++run->finished_seq;
      flush = run->upload || run->finished_bytes >= sync_batch_bytes();
    }
    if (flush) {
      flush_finished(run, seq);
      show_progress(run, fresh, true);
    }
#ifdef OMBRIX_FAILPOINTS
    int kill_after = g_kill_after_ranges.load();
    if (kill_after > 0 && g_ranges_done.fetch_add(1) + 1 >= kill_after) raise(SIGKILL);
    hold_if_armed(run->ctx->record);
#endif
  }
  delete fresh;
}

}  // namespace

CoreResult transfer_ranges_whole(uint64_t size, uint32_t chunk, TransferRangeEntry** out, size_t* count) {
  if (!out || !count || size == 0 || chunk == 0) return RESULT_INVALID_PARAM;
  uint64_t n = (size + chunk - 1) / chunk;
  if (n > TRANSFER_MAX_RANGES) return RESULT_MEMORY_ERROR;
  TransferRangeEntry* v = (TransferRangeEntry*)calloc(n, sizeof *v);
  if (!v) return RESULT_MEMORY_ERROR;
  for (uint64_t i = 0; i < n; i++) {
    v[i].offset = i * chunk;
    v[i].length = size - v[i].offset < chunk ? size - v[i].offset : chunk;
  }
  *out = v;
  *count = (size_t)n;
  return RESULT_SUCCESS;
}

CoreResult transfer_run_ranges(TransferCommandContext* c, const TransferRangeEntry* ranges, size_t count, bool upload,
                               bool* stopped, CoreResult* last_result, uint8_t* last_status, char* text,
                               size_t text_size) {
  *stopped = false;
  *last_result = RESULT_SUCCESS;
  *last_status = 0;
  if (text && text_size) text[0] = '\0';
  c->file_hash_ready = false;
  if (count == 0) return RESULT_SUCCESS;
  keep_range_buffers_in_heap();
  RangeRun* run = new RangeRun();
  run->ctx = c;
  run->upload = upload;
  run->ranges = ranges;
  run->count = count;
  run->fd =
      upload ? open(c->record.source_path, O_RDONLY | O_CLOEXEC) : open(c->record.temporary_path, O_RDWR | O_CLOEXEC);
  {
    MutexLock g(run->mutex);  // no range thread yet; held for the analysis
    if (!upload && sha256_ctx_new(&run->hash) == RESULT_SUCCESS) {
      run->order.resize(count);
      for (size_t i = 0; i < count; i++) run->order[i] = i;
      std::sort(run->order.begin(), run->order.end(),
                [ranges](size_t a, size_t b) { return ranges[a].offset < ranges[b].offset; });
      run->written.assign(count, 0);
    }
    if (run->fd < 0) {
      run->failed = true;
      run->result = RESULT_FILE_ERROR;
      str_copy_trunc(run->text, upload ? "Range transfer failed" : "GET_RANGE data could not be written",
                     sizeof run->text);
    }
  }
  size_t threads = c->record.max_parallel ? c->record.max_parallel : 1;
  if (threads > TRANSFER_MAX_RANGE_THREADS) threads = TRANSFER_MAX_RANGE_THREADS;
  if (threads > count) threads = count;
  std::vector<std::thread> pool;
  for (size_t i = 0; i < threads && run->fd >= 0; i++) {
    try {
      pool.emplace_back(range_thread, run);
    } catch (...) {
      MutexLock g(run->mutex);
      if (!run->failed) {
        run->failed = true;
        run->result = RESULT_ERROR;
        run->status = 0;
        str_copy_trunc(run->text, "Failed to create range worker", sizeof run->text);
      }
      break;
    }
  }
  for (auto& t : pool) t.join();
  if (run->fd >= 0) {
    // What finished is recorded (and shown) whatever ended the run.
    uint64_t through;
    {
      MutexLock g(run->mutex);
      through = run->finished_seq;
    }
    flush_finished(run, through);
    ObjectTransfer* fresh = new ObjectTransfer();
    show_progress(run, fresh, false);
    delete fresh;
    close(run->fd);
  }
  bool failed;
  {
    MutexLock g(run->mutex);  // the range threads are joined; held for the analysis
    if (run->sync_failed && !run->failed) {
      run->failed = true;
      run->result = RESULT_FILE_ERROR;
      run->status = 0;
      str_copy_trunc(run->text, "GET_RANGE data could not be written", sizeof run->text);
    }
    if (run->hash_done && !run->failed && !run->stopped) {
      c->file_hash_ready = true;
      memcpy(c->file_hash, run->digest, 32);
    }
    sha256_ctx_free(run->hash);
    *stopped = run->stopped;
    *last_result = run->result;
    *last_status = run->status;
    if (text && text_size) str_copy_trunc(text, run->text, text_size);
    c->stats.bytes += run->bytes_done;
    c->stats.busy_ms += run->busy_ms;
    c->stats.disk_read_bytes += run->disk_bytes;
    c->stats.retries += run->retries + (run->failed || run->stopped ? 1 : 0);
    char op[33], obj[33];
    hex_encode_upper(c->record.operation_id, 16, op);
    hex_encode_upper(c->record.object_id, 16, obj);
    uint64_t bps = run->time_sum_ms ? run->bytes_done * 1000 / run->time_sum_ms : 0;
    transfer_send_log_write(
        upload ? "RANGE_SUM" : "RANGE_SUM_DOWN",
        "\"operation_id\":\"%s\",\"object_id\":\"%s\",\"file_type\":%u,\"kaldu_id\":%u,\"op\":\"%s\",\"bytes_ok\":%llu,"
        "\"chunks_ok\":%u,\"retries\":%u,\"busy_ms\":%llu,\"workers\":%u,\"effective_bps\":%llu,\"total_size\":%llu,"
        "\"failed\":%s,\"cancelled\":%s,\"last_status\":%u",
        op, obj, (unsigned)c->record.file_type, (unsigned)c->record.kaldu_id, upload ? "put_range" : "get_range",
        (unsigned long long)run->bytes_done, run->ranges_done, run->retries, (unsigned long long)run->time_sum_ms,
        (unsigned)threads, (unsigned long long)bps, (unsigned long long)c->record.total_size,
        run->failed ? "true" : "false", run->stopped ? "true" : "false", (unsigned)run->status);
    failed = run->failed;
  }
  delete run;
  return failed ? RESULT_ERROR : RESULT_SUCCESS;
}

void transfer_commit_poll_timing(uint64_t size, uint64_t* interval_ms, uint64_t* deadline_ms) {
  uint64_t interval = size < 4194304000ull ? 500 : size / 8388608ull;
  if (interval > 15000) interval = 15000;
  uint64_t deadline = (size / (1024ull * 1024 * 1024)) * 10000ull;
  if (deadline < 120000) deadline = 120000;
  *interval_ms = interval;
  *deadline_ms = deadline;
}

CoreResult transfer_commit_poll(TransferCommandContext* c, const ObjectTransfer* record, char* text, size_t text_size,
                                uint8_t* status_out) {
  uint64_t interval, deadline;
  transfer_commit_poll_timing(record->total_size, &interval, &deadline);
  *status_out = OBJECT_STATUS_VERIFYING;
  transfer_progress_json(record, "Committing object (server verifying)");
  int64_t start = platform_monotonic_ms();
  ObjectCommandResult res;
  object_result_init(&res);
  CoreResult out = RESULT_TIMEOUT;
  uint32_t base_timeout = c->request.timeout_ms;
  for (;;) {
    if (transfer_should_stop(record)) {
      out = RESULT_CANCELLED;
      break;
    }
    int64_t elapsed = platform_monotonic_ms() - start;
    if ((uint64_t)elapsed >= deadline) {
      out = RESULT_TIMEOUT;
      break;
    }
    int64_t wait = (int64_t)interval < (int64_t)deadline - elapsed ? (int64_t)interval : (int64_t)deadline - elapsed;
    while (wait > 0 && !transfer_manager_stop_requested()) {
      int64_t s = wait > 50 ? 50 : wait;
      std::this_thread::sleep_for(std::chrono::milliseconds(s));
      wait -= s;
    }
    elapsed = platform_monotonic_ms() - start;
    if ((uint64_t)elapsed >= deadline) {
      out = RESULT_TIMEOUT;
      break;
    }
    if (transfer_should_stop(record)) {
      out = RESULT_CANCELLED;
      break;
    }
    uint64_t left = deadline - (uint64_t)elapsed;
    c->request.timeout_ms = (base_timeout == 0 || left < base_timeout)
                                ? (uint32_t)(left > 0xFFFFFFFFull ? 0xFFFFFFFFull : left)
                                : base_timeout;
    ObjectRequest q;
    memset(&q, 0, sizeof q);
    memcpy(q.status.transfer_id, record->transfer_id, 16);
    q.status.list_kind = OBJECT_LIST_MISSING;
    q.status.max_extents = 1;
    CoreResult rc = transfer_send(c, OBJECT_CMD_TRANSFER_STATUS, &q, nullptr, 0, &res);
    c->request.timeout_ms = base_timeout;
    c->stats.commit_polls++;
    if (!transfer_reply_ok(rc, &res)) {
      transfer_reply_error_text(text, text_size, rc, &res, "OBJECT_TRANSFER_STATUS (commit poll)");
      // An independent server that no longer knows the transfer lost it (a
      // restart): it will not commit it however long the poll goes on.
      const bool lost = record->has_endpoint && record->endpoint.kind == ENDPOINT_KIND_SERVER &&
                        res.status == OBJECT_STATUS_TRANSFER_NOT_FOUND;
      if (transfer_reply_node_error(rc, &res) && (!transfer_status_retryable(res.status) || lost)) {
        *status_out = res.status;
        out = RESULT_ERROR;
        break;
      }
      continue;
    }
    const ObjectStatusReply& s = res.reply.status;
    if (memcmp(s.transfer_id, record->transfer_id, 16) != 0 || s.total_size != record->total_size ||
        s.target_generation != record->target_generation) {
      snprintf(text, text_size, "Commit poll answered for a different transfer");
      out = RESULT_ERROR;
      break;
    }
    if (s.upload_state == OBJECT_UPLOAD_COMMITTED) {
      out = RESULT_SUCCESS;
      break;
    }
    if (s.upload_state == OBJECT_UPLOAD_ABORTED || s.upload_state == OBJECT_UPLOAD_EXPIRED) {
      *status_out =
          s.upload_state == OBJECT_UPLOAD_ABORTED ? OBJECT_STATUS_INVALID_OBJECT_STATE : OBJECT_STATUS_TRANSFER_EXPIRED;
      snprintf(text, text_size, "Transfer reached state %u while committing", (unsigned)s.upload_state);
      out = RESULT_ERROR;
      break;
    }
    if ((uint64_t)(platform_monotonic_ms() - start) >= deadline) {
      snprintf(text, text_size, "Commit did not complete within %llu ms", (unsigned long long)deadline);
      out = RESULT_TIMEOUT;
      break;
    }
  }
  object_result_free(&res);
  return out;
}

#ifdef OMBRIX_FAILPOINTS
void transfer_range_test_sync_batch(uint64_t bytes) { g_sync_batch_bytes.store(bytes ? bytes : kSyncBatchBytes); }
#endif

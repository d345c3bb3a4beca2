/*
 * Runs object uploads, downloads and deletes on worker threads, with the transfer store holding
 * the records that outlive a restart. Work on an operation starts by claiming it in a shared
 * in-memory table; the claim passes to a spawned worker, which calls the runner for the record's
 * direction, retries while it ends paused, then gives the claim back. Pause and cancel are flags
 * in the store that workers poll, so no thread is interrupted. Install hooks and runners first,
 * then call transfer_manager_init, which prunes and selects, and transfer_manager_resume_all,
 * which starts the selection. Shutdown waits for the claim table to empty before closing the
 * store.
 */
#include "transfer/transfer_manager.h"

#include <pthread.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#ifdef OMBRIX_FAILPOINTS
#include <condition_variable>
#endif
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/file_io.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/thread_annotations.h"
#include "core/wire_codec.h"
#include "directory/server_registry_db.h"
#include "directory/stripe_placement.h"
#include "transfer/object_cmd.h"

namespace {

// A joinable thread and the flag its worker sets last. The flag is shared because the list entry
// and the worker can each outlive the other.
struct WorkerThread {
  pthread_t thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Process-wide state, split over three mutexes so that joining threads or reading the selection
// does not block claims. Where two are nested, threads_mutex is taken before mutex, so never take
// threads_mutex while holding mutex.
struct Manager {
  std::atomic<bool> initialised{false};
  // Raised by shutdown and lowered again by the next init. Sleeps, retries and
  // transfer_should_stop poll it.
  std::atomic<bool> stop{false};
  std::atomic<const TransportOps*> transport{nullptr};
  Mutex mutex;  // claim table and close marks
  // Only the first active_count rows are meaningful; their order carries no meaning, since a
  // release moves the last row into the gap.
  uint8_t active[TRANSFER_MAX_ACTIVE][16] OMBRIX_GUARDED_BY(mutex);
  int active_count OMBRIX_GUARDED_BY(mutex) = 0;
  // Claimed uploads their send no longer needs: closed when their worker ends
  // without storing them.
  std::vector<std::array<uint8_t, 16>> close_when_done OMBRIX_GUARDED_BY(mutex);
  Mutex threads_mutex;
  std::vector<WorkerThread> threads OMBRIX_GUARDED_BY(threads_mutex);
  Mutex selection_mutex;
  // Filled by init and taken by transfer_manager_resume_all, which puts back what it found no
  // claim slot for.
  std::vector<ObjectTransfer> selection OMBRIX_GUARDED_BY(selection_mutex);
  // Task ids of operations init decided not to run, kept so that transfer_manager_protected_tasks
  // can still report them.
  std::vector<std::string> protected_ids OMBRIX_GUARDED_BY(selection_mutex);
  TransferRunners runners OMBRIX_GUARDED_BY(mutex){};
  // Both parent hooks are read during init, so they must be set before it to influence pruning and
  // selection.
  std::atomic<TransferParentSendStateFn> parent_hook{nullptr};
  std::atomic<TransferParentListFn> parent_list_hook{nullptr};
  std::atomic<int64_t> retry_base_ms{1000};
  std::atomic<bool> fail_spawn{false};
};

Manager& M() {
  // Allocated once and never deleted, so a thread still running at process exit does not find it
  // destroyed.
  static Manager* m = new Manager();
  return *m;
}

// PAUSED is not final: a paused record can still be resumed, rearmed or cancelled.
bool is_final(int32_t state) {
  return state == TRANSFER_STATE_COMPLETED || state == TRANSFER_STATE_CANCELLED || state == TRANSFER_STATE_FAILED;
}

void hex_id(const uint8_t id[16], char out[33]) { hex_encode_upper(id, 16, out); }

const char kPausedText[] = "Transfer paused; resume retains its server ID";
const char kCancelledText[] = "Transfer cancelled";

bool release_unless_closing(const uint8_t operation_id[16]);
CoreResult close_claimed_unneeded(const uint8_t operation_id[16]);

#ifdef OMBRIX_FAILPOINTS
struct RetryHold {
  Mutex mutex;
  std::condition_variable changed;
  bool armed OMBRIX_GUARDED_BY(mutex) = false;
  int held OMBRIX_GUARDED_BY(mutex) = 0;
};
RetryHold& retry_hold() {
  static RetryHold h;
  return h;
}
// A worker about to try its transfer again waits here while the hold is armed.
void hold_retry_if_armed() {
  RetryHold& h = retry_hold();
  MutexLock g(h.mutex);
  if (!h.armed) return;
  // Waits in slices of 200 ms because raising stop does not notify this condition; without the
  // timeout a held worker would keep its claim and block shutdown.
  h.held++;
  while (h.armed && !M().stop.load()) h.changed.wait_for(g.native(), std::chrono::milliseconds(200));
  h.held--;
}
#endif

// Everything a worker needs, copied, because callers may reuse their buffers at once:
// transfer_manager_resume_all passes the id inside a record it overwrites for the next operation.
// The worker deletes it; a spawn that fails deletes it itself.
struct StartArg {
  uint8_t id[16];
  bool has_digest;
  SourceDigest digest;
  std::shared_ptr<std::atomic<bool>> done;
};

// Sleeps in slices of at most 200 ms so that a stop is noticed soon: 450 ms becomes 200, 200 and
// 50. It watches only the stop flag; a pause or cancel is seen when the worker loop reloads the
// record.
void sleep_ms_stoppable(int64_t ms) {
  while (ms > 0 && !M().stop.load()) {
    int64_t slice = ms > 200 ? 200 : ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    ms -= slice;
  }
}

// Makes sure the record points at a task that can still show progress. An unreadable task is
// created again under the same id, and one that already ended is replaced by a task with a new id.
// If creation fails, the id is cleared and the transfer goes on without a task.
void task_refresh(ObjectTransfer* r) {
  if (!r->task_id[0]) return;
  char status[32] = "";
  int progress = 0;
  char message[256] = "";
  CoreResult rc = task_read_status(r->task_id, status, sizeof status, &progress, message, sizeof message);
  if (rc != RESULT_SUCCESS) {
    if (task_create(r->task_id, "Resuming object transfer") != RESULT_SUCCESS) {
      r->task_id[0] = '\0';
      transfer_store_update(r);
    }
    return;
  }
  if (strcmp(status, "failed") == 0 || strcmp(status, "success") == 0) {
    char id[TRANSFER_TASK_ID_SIZE];
    if (task_create_new(id, sizeof id, "Resuming object transfer") == RESULT_SUCCESS) {
      str_copy_trunc(r->task_id, id, sizeof r->task_id);
    } else {
      r->task_id[0] = '\0';
    }
    transfer_store_update(r);
  }
}

// Copies the runner pointer under the lock and calls it outside, since a runner may last as long
// as the transfer and itself needs the claim mutex free. A direction without a runner ends PAUSED,
// which the worker loop treats like other retryable pauses.
CoreResult run_direction(ObjectTransfer* r, const SourceDigest* digest) {
  TransferRunFn fn = nullptr;
  {
    MutexLock g(M().mutex);
    if (r->direction == TRANSFER_DIRECTION_UPLOAD) fn = M().runners.upload;
    if (r->direction == TRANSFER_DIRECTION_DOWNLOAD) fn = M().runners.download;
    if (r->direction == TRANSFER_DIRECTION_DELETE) fn = M().runners.del;
  }
  if (!fn)
    return transfer_finish(r, TRANSFER_STATE_PAUSED, RESULT_NOT_SUPPORTED, 0, "Transfer worker is not available");
  return fn(r, digest);
}

// Body of a worker, entered with the claim on the operation already held. It takes ownership of
// arg and copies what it needs before deleting it. Whatever way the loop ends, including a failed
// allocation or load, control reaches the release of the claim and the done flag.
void worker_main(StartArg* arg) {
  uint8_t id[16];
  memcpy(id, arg->id, 16);
  SourceDigest digest{};
  bool has_digest = arg->has_digest;
  if (has_digest) digest = arg->digest;
  std::shared_ptr<std::atomic<bool>> done = arg->done;
  delete arg;

  ObjectTransfer* r = (ObjectTransfer*)calloc(1, sizeof(ObjectTransfer));
  if (r && transfer_store_load(id, r) == RESULT_SUCCESS) {
    task_refresh(r);
    bool first = true;
    // The record is read again on every pass, because pause and cancel requests are written to the
    // store by other threads, possibly during the retry wait. A record that can no longer be
    // loaded ends the loop.
    while (transfer_store_load(id, r) == RESULT_SUCCESS) {
      if (r->cancel_requested || r->state == TRANSFER_STATE_CANCELLING) {
        transfer_finish(r, TRANSFER_STATE_CANCELLED, RESULT_CANCELLED, 0, "Cancelled");
        break;
      }
      if (M().stop.load() || r->pause_requested) {
        // Loaded once more before settling, so that a cancel arriving since the last load wins
        // over the pause.
        transfer_store_load(id, r);
        if (r->cancel_requested)
          transfer_finish(r, TRANSFER_STATE_CANCELLED, RESULT_CANCELLED, 0, kCancelledText);
        else
          transfer_finish(r, TRANSFER_STATE_PAUSED, RESULT_CANCELLED, 0, kPausedText);
        break;
      }
      // The caller's digest is handed over for the first attempt only; retries pass null.
      run_direction(r, first && has_digest ? &digest : nullptr);
      first = false;
      if (M().stop.load()) break;
      if (transfer_store_load(id, r) != RESULT_SUCCESS) break;
      // Only a record left PAUSED without a pause or cancel request is tried again. A requested
      // pause waits for transfer_resume, and final states are done.
      if (r->state != TRANSFER_STATE_PAUSED || r->cancel_requested || r->pause_requested) break;
      // A record starting at 0 gets up to four retries, so five runs in all: the count goes 1, 2,
      // 3, 4, and the fifth run stops here because 4 > 3. The count is stored, so retries spent in
      // an earlier run of the worker still count.
      if (r->retry_count > 3) break;
      r->retry_count++;
      r->updated_at = transfer_now();
      if (transfer_store_update(r) != RESULT_SUCCESS) break;
      transfer_progress_json(r, "Retrying object transfer");
      // The wait doubles with each retry. With the base of 1000 ms, counts 1 to 4 give 2, 4, 8 and
      // 16 seconds.
      int shift = r->retry_count > 4 ? 4 : r->retry_count;
      sleep_ms_stoppable(M().retry_base_ms.load() << shift);
#ifdef OMBRIX_FAILPOINTS
      hold_retry_if_armed();
#endif
    }
  }
  free(r);
  // An upload its send closed while this worker held it ends here unless it
  // was stored: its retries are over and nothing else will run it.
  if (release_unless_closing(id)) {
    // The close writes the record and so must come before the claim is released. While the manager
    // is stopping the close is skipped and only the claim goes back.
    if (!M().stop.load()) close_claimed_unneeded(id);
    transfer_release(id);
  }
  // Set last, so that reap_threads joins only threads with nothing left to do but return, and the
  // join hardly waits.
  done->store(true);
}

void* thread_entry(void* p) {
  worker_main((StartArg*)p);
  return nullptr;
}

// Joins the worker threads that have ended. Caller must not hold the claim mutex.
void reap_threads(bool all) {
  // With all set, running workers are joined too, which blocks until they end. A joined worker
  // takes the claim mutex to release its claim, hence the caller must not hold it.
  std::vector<WorkerThread> to_join;
  {
    MutexLock g(M().threads_mutex);
    auto& v = M().threads;
    for (size_t i = 0; i < v.size();) {
      if (all || v[i].done->load()) {
        to_join.push_back(v[i]);
        // The last entry fills the gap, so i stays put and the moved entry is checked next.
        v[i] = v.back();
        v.pop_back();
      } else {
        i++;
      }
    }
  }
  // Joined after threads_mutex is dropped, so a slow join does not hold up other spawns.
  for (auto& w : to_join) pthread_join(w.thread, nullptr);
}

// Records in the server registry whether the object is on the record's server. Other states than
// COMPLETED and FAILED say nothing about that and are skipped, as is everything while the registry
// is closed. Without a stored endpoint the server is addressed as a node by its kaldu_id.
CoreResult provider_presence(const ObjectTransfer* r) {
  if (!registry_is_open()) return RESULT_SUCCESS;
  if (r->state != TRANSFER_STATE_COMPLETED && r->state != TRANSFER_STATE_FAILED) return RESULT_SUCCESS;
  ServerEndpoint e;
  if (r->has_endpoint) {
    e = r->endpoint;
  } else {
    endpoint_clear(&e);
    e.kind = ENDPOINT_KIND_NODE;
    e.node_index = r->kaldu_id;
  }
  // A completed upload or download marks the object present; a completed delete, or a FAILED
  // record, marks it absent.
  bool present = r->state == TRANSFER_STATE_COMPLETED && r->direction != TRANSFER_DIRECTION_DELETE;
  return registry_placement_set_present(r->object_id, r->file_type, &e, present);
}

// True for an upload that belongs to a parent send. It asks the store on each call, so the record
// copy alone does not tell.
bool owned_upload(const ObjectTransfer* r) {
  return r->direction == TRANSFER_DIRECTION_UPLOAD && transfer_store_has_parent(r->operation_id);
}

}  // namespace

int64_t transfer_now() { return (int64_t)time(nullptr); }

// Zero is in the set: it is the status this code passes when an outcome did not come from a
// server.
bool transfer_status_retryable(uint8_t status) {
  switch (status) {
    case 0:
    case 167:
    case 222:
    case 225:
    case 246:
    case 252:
    case 253:
      return true;
    default:
      return false;
  }
}

// Null uninstalls all runners. A worker already inside a runner is not affected, as run_direction
// has taken its own copy of the pointer.
void transfer_manager_set_runners(const TransferRunners* runners) {
  MutexLock g(M().mutex);
  if (runners)
    M().runners = *runners;
  else
    M().runners = TransferRunners{};
}

void transfer_manager_get_runners(TransferRunners* out) {
  if (out == nullptr) return;
  MutexLock g(M().mutex);
  *out = M().runners;
}

void transfer_manager_set_parent_hook(TransferParentSendStateFn fn) { M().parent_hook.store(fn); }
void transfer_manager_set_parent_list_hook(TransferParentListFn fn) { M().parent_list_hook.store(fn); }
TransferParentSendStateFn transfer_manager_parent_hook() { return M().parent_hook.load(); }
TransferParentListFn transfer_manager_parent_list_hook() { return M().parent_list_hook.load(); }

static Mutex g_pool_hooks_mutex;
static TransferLockerPoolHooks g_pool_hooks OMBRIX_GUARDED_BY(g_pool_hooks_mutex){};

void transfer_set_locker_pool_hooks(const TransferLockerPoolHooks* hooks) {
  MutexLock g(g_pool_hooks_mutex);
  g_pool_hooks = hooks ? *hooks : TransferLockerPoolHooks{};
}

void transfer_get_locker_pool_hooks(TransferLockerPoolHooks* out) {
  if (out == nullptr) return;
  MutexLock g(g_pool_hooks_mutex);
  *out = g_pool_hooks;
}

// Calls the installed locker-pool hook `which` with `key` (outside the
// lock); RESULT_NOT_FOUND when none is installed.
static CoreResult call_pool_hook(CoreResult (*TransferLockerPoolHooks::*which)(const char*), const char* key) {
  if (!key || !key[0]) return RESULT_INVALID_PARAM;
  CoreResult (*fn)(const char*) = nullptr;
  {
    MutexLock g(g_pool_hooks_mutex);
    // The member pointer picks consume or release, so both share the key check and the locking.
    fn = g_pool_hooks.*which;
  }
  return fn ? fn(key) : RESULT_NOT_FOUND;
}

CoreResult transfer_locker_consume(const char* key) { return call_pool_hook(&TransferLockerPoolHooks::consume, key); }

CoreResult transfer_locker_release(const char* key) { return call_pool_hook(&TransferLockerPoolHooks::release, key); }

bool transfer_manager_initialised() { return M().initialised.load(); }
const TransportOps* transfer_manager_transport() { return M().transport.load(); }

// Claims ------------------------------------------------------------------------

int transfer_claim(const uint8_t operation_id[16]) {
  MutexLock g(M().mutex);
  // Duplicates are looked for before the capacity check, so an operation already running answers
  // ACTIVE even when the table is full. The callers that recover operations rely on telling the
  // two apart.
  for (int i = 0; i < M().active_count; i++)
    if (memcmp(M().active[i], operation_id, 16) == 0) return TRANSFER_CLAIM_ACTIVE;
  if (M().active_count >= TRANSFER_MAX_ACTIVE) return TRANSFER_CLAIM_FULL;
  memcpy(M().active[M().active_count++], operation_id, 16);
  return TRANSFER_CLAIM_OK;
}

void transfer_release(const uint8_t operation_id[16]) {
  MutexLock g(M().mutex);
  for (int i = 0; i < M().active_count; i++) {
    if (memcmp(M().active[i], operation_id, 16) == 0) {
      // The last row fills the gap: releasing A from A, B, C leaves C, B. An id that is not in the
      // table is ignored.
      memcpy(M().active[i], M().active[M().active_count - 1], 16);
      M().active_count--;
      return;
    }
  }
}

namespace {
// Takes the upload's close mark; false when it had none.
bool take_close_mark(const uint8_t operation_id[16]) OMBRIX_REQUIRES(M().mutex) {
  // The order of marks does not matter, so the last one fills the gap. One removal is enough
  // because transfer_close_unneeded adds an id only when it is not yet marked.
  auto& marks = M().close_when_done;
  for (size_t i = 0; i < marks.size(); i++) {
    if (memcmp(marks[i].data(), operation_id, 16) != 0) continue;
    marks[i] = marks.back();
    marks.pop_back();
    return true;
  }
  return false;
}

// Releases the worker's claim, unless the upload carries a close mark: the
// mark is then taken and the claim kept for the close (true). One lock for
// both, so a mark set while the worker still held the claim is always seen.
bool release_unless_closing(const uint8_t operation_id[16]) {
  {
    MutexLock g(M().mutex);
    if (take_close_mark(operation_id)) return true;
  }
  transfer_release(operation_id);
  return false;
}
}  // namespace

// Claim held. Loads the record into a fresh heap copy in *out (the caller
// frees it, also on failure): RESULT_MEMORY_ERROR, or the load's answer.
static CoreResult load_claimed(const uint8_t operation_id[16], ObjectTransfer** out) {
  *out = (ObjectTransfer*)calloc(1, sizeof(ObjectTransfer));
  return *out ? transfer_store_load(operation_id, *out) : RESULT_MEMORY_ERROR;
}

// Frees the loaded copy, releases the claim and answers `rc`.
static CoreResult release_loaded(const uint8_t operation_id[16], ObjectTransfer* r, CoreResult rc) {
  free(r);
  transfer_release(operation_id);
  return rc;
}

// Claims the record, loads it and runs `change` on the loaded copy, then
// releases: RESULT_BUSY when another holds the claim, else the load's
// failure or what `change` answers.
template <typename Change>
static CoreResult change_claimed(const uint8_t operation_id[16], Change change) {
  // A full table answers RESULT_BUSY as well, so the caller cannot tell it from an operation that
  // is being worked on. The change itself must neither free the record nor release the claim; both
  // happen after it.
  if (transfer_claim(operation_id) != TRANSFER_CLAIM_OK) return RESULT_BUSY;
  ObjectTransfer* r = nullptr;
  CoreResult rc = load_claimed(operation_id, &r);
  if (rc == RESULT_SUCCESS) rc = change(r);
  return release_loaded(operation_id, r, rc);
}

bool transfer_is_active(const uint8_t operation_id[16]) {
  if (!operation_id) return false;
  MutexLock g(M().mutex);
  for (int i = 0; i < M().active_count; i++)
    if (memcmp(M().active[i], operation_id, 16) == 0) return true;
  return false;
}

// The caller must hold the claim and gives it up here in every case: the worker releases it when
// it ends, and each failure path releases it before returning. After a failure the caller has to
// claim again before touching the record. The digest is copied and may be null.
CoreResult transfer_spawn_claimed(const uint8_t operation_id[16], const SourceDigest* digest) {
  // Joins finished workers so the list does not grow with every transfer. It takes threads_mutex
  // itself and so has to run before the lock below.
  reap_threads(false);
  StartArg* arg = new (std::nothrow) StartArg();
  if (!arg) {
    transfer_release(operation_id);
    return RESULT_MEMORY_ERROR;
  }
  memcpy(arg->id, operation_id, 16);
  arg->has_digest = digest != nullptr;
  if (digest) arg->digest = *digest;
  arg->done = std::make_shared<std::atomic<bool>>(false);
  // Taken before the thread starts, because the worker deletes arg and it may not be read after
  // pthread_create succeeds.
  std::shared_ptr<std::atomic<bool>> done = arg->done;
  if (M().fail_spawn.load()) {
    delete arg;
    transfer_release(operation_id);
    return RESULT_ERROR;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, TRANSFER_WORKER_STACK);
  // Held from creation until the thread is listed. A short worker may end and release its claim
  // first; shutdown, seeing an empty claim table, then still waits for this lock and finds the
  // thread to join.
  MutexLock g(M().threads_mutex);
  pthread_t t;
  int rc = pthread_create(&t, &attr, thread_entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    // Takes the claim mutex while threads_mutex is held, which fixes the order of the two locks.
    transfer_release(operation_id);
    return RESULT_ERROR;
  }
  M().threads.push_back(WorkerThread{t, done});
  return RESULT_SUCCESS;
}

// Answers RESULT_ERROR both when the operation is already claimed and when the table is full.
CoreResult transfer_claim_and_spawn(const uint8_t operation_id[16], const SourceDigest* digest) {
  if (transfer_claim(operation_id) != TRANSFER_CLAIM_OK) return RESULT_ERROR;
  return transfer_spawn_claimed(operation_id, digest);
}

// Outcomes ------------------------------------------------------------------------

CoreResult transfer_set_state(ObjectTransfer* r, int32_t state, CoreResult result, uint8_t status, const char* text) {
  // Changes the caller's copy first and then stores it, so after a failed update the copy is ahead
  // of the store. The registry is told only once the record is stored, and its own failure does
  // not change the answer.
  r->state = state;
  r->last_result = result;
  r->last_status = status;
  str_copy_trunc(r->error_message, text ? text : "", sizeof r->error_message);
  r->updated_at = transfer_now();
  CoreResult rc = transfer_store_update(r);
  if (rc == RESULT_SUCCESS) provider_presence(r);
  return rc;
}

// Settles a record: adjusts the outcome, returns an unspent locker, stores the state, then brings
// the task in line. The answer is that of the store update; failures of the locker or the task do
// not alter it. The caller should hold the claim.
CoreResult transfer_finish(ObjectTransfer* r, int32_t state, CoreResult result, uint8_t status, const char* text) {
  char buf[2 * TRANSFER_ERROR_SIZE + ENDPOINT_HOST_SIZE];
  // Unregistered server keys turn a pause into a failure, because the worker loop retries only
  // PAUSED records and waiting would not register the keys. The text names the server when its
  // endpoint is known.
  if (state == TRANSFER_STATE_PAUSED && result == RESULT_KEYS_UNREGISTERED) {
    if (r->has_endpoint && r->endpoint.host[0]) {
      snprintf(buf, sizeof buf,
               "Ombrix server %s (%s:%u) cannot store messages: its server keys are not registered on the KALDU "
               "(key id %u, status 212).",
               r->endpoint.address[0] ? r->endpoint.address : "-", r->endpoint.host, (unsigned)r->endpoint.port,
               (unsigned)r->endpoint.key_id);
    } else {
      snprintf(buf, sizeof buf,
               "The Ombrix server's keys are not registered on the KALDU (status 212); it cannot store messages.");
    }
    text = buf;
    state = TRANSFER_STATE_FAILED;
  }
  // A failed upload hands its unspent storage locker back to the pool.
  if (state == TRANSFER_STATE_FAILED && r->direction == TRANSFER_DIRECTION_UPLOAD && !r->locker_consumed &&
      r->locker_key[0]) {
    // RESULT_NOT_FOUND is passed over because it is also the answer when no pool hook is
    // installed.
    const CoreResult released = transfer_locker_release(r->locker_key);
    if (released != RESULT_SUCCESS && released != RESULT_NOT_FOUND)
      log_warn(LOG_CMD, "Ombrix upload: storage locker could not be returned to the pool (%s)",
               core_result_name(released));
  }
  // Stored before the task is updated, as transfer_progress_json below writes the state held in
  // the record.
  CoreResult rc = transfer_set_state(r, state, result, status, text);
  if (r->task_id[0]) {
    // A pause keeps the task running and only changes its message, so a later resume can go on
    // with the same task. CANCELLED and FAILED both end it as failed.
    if (state == TRANSFER_STATE_PAUSED) {
      transfer_progress_json(r, text);
    } else if (state == TRANSFER_STATE_COMPLETED) {
      task_complete_plain(r->task_id, text && *text ? text : "Object transfer completed");
    } else {
      const char* t = text && *text ? text : "Transfer failed";
      bool quiet = status == 202 || status == 228 || result == RESULT_KEYS_UNREGISTERED;
      // For an upload with a parent, more outcomes are failed quietly than for a standalone
      // transfer. The store is asked only when the outcome is not quiet already.
      if (!quiet && owned_upload(r)) {
        quiet = result == 2 || result == 3 || status == 227 || status == 230 || status == 235 || status == 253;
      }
      if (quiet)
        task_fail_quiet(r->task_id, t);
      else
        task_fail(r->task_id, t);
    }
  }
  return rc;
}

// Answers false when the operation has no parent or no hook is installed, so such transfers are
// never held back by it. A negative answer from the hook counts as stopped.
bool transfer_parent_stopped(const uint8_t operation_id[16]) {
  char parent[TRANSFER_TASK_ID_SIZE];
  if (transfer_store_parent_of(operation_id, parent) != RESULT_SUCCESS) return false;
  TransferParentSendStateFn fn = M().parent_hook.load();
  if (!fn) return false;
  int s = fn(parent);
  return s < 0 || s == 5 || s == 6;
}

// Tells a runner whether to break off. It loads a fresh copy because the runner's own record does
// not show requests made since it was loaded. A missing record or failed allocation counts as
// stop, and for uploads the state of the parent is checked too.
bool transfer_should_stop(const ObjectTransfer* record) {
  if (M().stop.load()) return true;
  ObjectTransfer* r = (ObjectTransfer*)malloc(sizeof(ObjectTransfer));
  if (!r) return true;
  bool stop =
      transfer_store_load(record->operation_id, r) != RESULT_SUCCESS || r->cancel_requested || r->pause_requested;
  free(r);
  if (!stop && record->direction == TRANSFER_DIRECTION_UPLOAD) stop = transfer_parent_stopped(record->operation_id);
  return stop;
}

// Settles a transfer that was broken off. The store is read again to tell a cancel from a pause or
// shutdown; if that fails, the record ends PAUSED, which can still be resumed. It answers
// RESULT_CANCELLED whatever the store update gave.
CoreResult transfer_worker_stop_outcome(ObjectTransfer* r) {
  ObjectTransfer* cur = (ObjectTransfer*)malloc(sizeof(ObjectTransfer));
  bool cancel = false;
  if (cur && transfer_store_load(r->operation_id, cur) == RESULT_SUCCESS) cancel = cur->cancel_requested;
  free(cur);
  if (cancel) r->cancel_requested = 1;
  transfer_finish(r, cancel ? TRANSFER_STATE_CANCELLED : TRANSFER_STATE_PAUSED, RESULT_CANCELLED, 0,
                  cancel ? kCancelledText : kPausedText);
  return RESULT_CANCELLED;
}

// Reports progress to the record's task; without a task there is nothing to do and it succeeds.
CoreResult transfer_progress_json(const ObjectTransfer* r, const char* message) {
  if (!r || !r->task_id[0]) return RESULT_SUCCESS;
  // A total of 0 shows 0 percent, which avoids the division. Dividing before multiplying in long
  // double keeps large byte counts from overflowing, and the cast rounds down: 2 of 3 bytes gives
  // 66.
  int percent = 0;
  if (r->total_size == 0)
    percent = 0;
  else if (r->completed_bytes >= r->total_size)
    percent = 100;
  else
    percent = (int)((long double)r->completed_bytes / (long double)r->total_size * 100.0L);
  if (percent > 100) percent = 100;
  char op[33], obj[33];
  hex_id(r->operation_id, op);
  hex_id(r->object_id, obj);
  char data[512];
  // These are JSON members without the enclosing braces. The byte counts are written as strings
  // because readers that hold numbers as doubles lose precision above 2^53.
  snprintf(data, sizeof data,
           "\"operation_id\":\"%s\",\"object_id\":\"%s\",\"direction\":\"%s\",\"state\":\"%s\","
           "\"completed_bytes\":\"%llu\",\"total_bytes\":\"%llu\",\"kaldu_id\":%u",
           op, obj, transfer_direction_name(r->direction), transfer_state_name(r->state),
           (unsigned long long)r->completed_bytes, (unsigned long long)r->total_size, (unsigned)r->kaldu_id);
  return task_update_running(r->task_id, percent, message && *message ? message : "Transferring object", data);
}

// Requests ------------------------------------------------------------------------

CoreResult transfer_get(const uint8_t operation_id[16], ObjectTransfer* out) {
  if (!M().initialised.load()) return RESULT_INVALID_PARAM;
  return transfer_store_load(operation_id, out);
}

CoreResult transfer_list_by_parent(const char* parent, ObjectTransfer** out, size_t* count) {
  if (!M().initialised.load()) return RESULT_INVALID_PARAM;
  return transfer_store_list_by_parent(parent, out, count);
}

// Only stores the request. A running worker acts on it at its next check; with no worker, the
// record keeps its state until one is started.
CoreResult transfer_mark_cancel_requested(const uint8_t operation_id[16]) {
  if (!M().initialised.load() || !operation_id) return RESULT_INVALID_PARAM;
  return transfer_store_request_cancel(operation_id);
}

// Stores the pause flag first and only then tries the claim, so a worker holding the claim finds
// the flag when it next polls.
CoreResult transfer_pause(const uint8_t operation_id[16]) {
  if (!M().initialised.load() || !operation_id) return RESULT_INVALID_PARAM;
  CoreResult rc = transfer_store_set_pause(operation_id, true);
  if (rc != RESULT_SUCCESS) return rc;
  // No claim means a worker is expected to settle the record, so the pause counts as accepted.
  if (transfer_claim(operation_id) != TRANSFER_CLAIM_OK) return RESULT_SUCCESS;
  ObjectTransfer* r = nullptr;
  // With the claim in hand no worker is running, so the state is settled here. A cancel requested
  // earlier wins over the pause, and a final state is left alone. The answer stays success even if
  // the load fails, since the flag is stored.
  if (load_claimed(operation_id, &r) == RESULT_SUCCESS && !is_final(r->state)) {
    if (r->cancel_requested)
      transfer_finish(r, TRANSFER_STATE_CANCELLED, RESULT_CANCELLED, 0, kCancelledText);
    else
      transfer_finish(r, TRANSFER_STATE_PAUSED, RESULT_CANCELLED, 0, kPausedText);
  }
  return release_loaded(operation_id, r, RESULT_SUCCESS);
}

// Starts a worker for a paused transfer, or for a parent's upload in one of the states tested
// below. Anything else, including a record with a cancel request, answers RESULT_INVALID_PARAM.
// The claim is taken first, so two resumes cannot start two workers.
CoreResult transfer_resume(const uint8_t operation_id[16]) {
  if (!M().initialised.load() || !operation_id) return RESULT_INVALID_PARAM;
  if (transfer_claim(operation_id) != TRANSFER_CLAIM_OK) return RESULT_ERROR;
  ObjectTransfer* r = nullptr;
  CoreResult rc = load_claimed(operation_id, &r);
  if (rc != RESULT_SUCCESS) return release_loaded(operation_id, r, rc);
  // This path leaves the retry count and error text as stored and goes straight to the worker.
  if (owned_upload(r) && r->state >= 0 && r->state <= 4 && !r->pause_requested) {
    if (r->cancel_requested) return release_loaded(operation_id, r, RESULT_INVALID_PARAM);
    free(r);
    return transfer_spawn_claimed(operation_id, nullptr);
  }
  if (r->state == TRANSFER_STATE_PAUSED && !r->cancel_requested) {
    int previous = r->retry_count;
    // Read before the text is cleared below. It finds the message this function stores when a
    // spawn fails, and so tells repeated start failures from a first one.
    bool could_not_start = strstr(r->error_message, "could not start") != nullptr;
    // A send's upload keeps the retries it spent: they tell its send when the
    // server has failed often enough to count against its slot.
    const bool keep_retries = owned_upload(r);
    r->error_message[0] = '\0';
    if (!keep_retries) r->retry_count = 0;
    r->updated_at = transfer_now();
    rc = transfer_store_update(r);
    // No worker runs while this claim is held, so ranges still marked in flight belong to an
    // earlier run and must be handed out again.
    if (rc == RESULT_SUCCESS) rc = transfer_store_ranges_reset_inflight(operation_id);
    // Cleared before the spawn: a worker that still found the flag would settle the record as
    // paused at once.
    if (rc == RESULT_SUCCESS) rc = transfer_store_set_pause(operation_id, false);
    if (rc != RESULT_SUCCESS) return release_loaded(operation_id, r, rc);
    rc = transfer_spawn_claimed(operation_id, nullptr);
    if (rc != RESULT_SUCCESS) {
      // The spawn released the claim; the record change is ours again only
      // when we can take it back.
      if (transfer_claim(operation_id) == TRANSFER_CLAIM_OK) {
        if (transfer_store_load(operation_id, r) == RESULT_SUCCESS) {
          // Counts start failures in a row, capped at 4. A standalone transfer stores 1 the first
          // time; the next failure finds the message and stores 2, and from 4 on it stays 4. A
          // parent's upload adds to the retries it had already spent.
          r->retry_count = could_not_start || keep_retries ? (previous + 1 > 4 ? 4 : previous + 1) : 1;
          transfer_set_state(r, TRANSFER_STATE_PAUSED, rc, 0, "Transfer resume worker could not start");
        }
        transfer_release(operation_id);
      }
    }
    free(r);
    return rc;
  }
  return release_loaded(operation_id, r, RESULT_INVALID_PARAM);
}

// Puts a parent's upload back to PAUSED so that it can be run again; it starts no worker itself. A
// cancelled upload, or a completed one that has not expired, is left alone and answers success.
CoreResult transfer_rearm_owned(const uint8_t operation_id[16]) {
  if (!M().initialised.load() || !operation_id || !transfer_store_has_parent(operation_id)) return RESULT_INVALID_PARAM;
  return change_claimed(operation_id, [operation_id](ObjectTransfer* r) -> CoreResult {
    // The expiry second itself counts as expired: with expires_at 1000 the upload is live at 999
    // and rearmed at 1000.
    bool live_completed = r->state == TRANSFER_STATE_COMPLETED && r->expires_at > (uint64_t)transfer_now();
    if (live_completed || r->state == TRANSFER_STATE_CANCELLED || r->cancel_requested) return RESULT_SUCCESS;
    // Kept before the state is overwritten, because the retry count and status below depend on it.
    bool was_completed = r->state == TRANSFER_STATE_COMPLETED;
    r->state = TRANSFER_STATE_PAUSED;
    // The retries spent stay counted (an expired stripe starts afresh): a
    // server that fails again on every attempt of its send reaches the
    // count at which the send stops waiting for it.
    if (was_completed) r->retry_count = 0;
    r->last_result = 0;
    r->error_message[0] = '\0';
    // The status marks an upload rearmed because its stored object expired. Rearming again before
    // it has run keeps that mark, while other statuses are reset to 0.
    if (was_completed)
      r->last_status = OBJECT_STATUS_INVALID_OBJECT_STATE;
    else if (r->last_status != OBJECT_STATUS_INVALID_OBJECT_STATE)
      r->last_status = 0;
    r->updated_at = transfer_now();
    CoreResult rc = transfer_store_update(r);
    if (rc == RESULT_SUCCESS) rc = transfer_store_set_pause(operation_id, false);
    return rc;
  });
}

// True once the locker named by the record has been consumed; a key alone is not enough. A null
// record answers false.
bool transfer_locker_paid(const ObjectTransfer* record) {
  return record && record->locker_consumed && record->locker_key[0] != '\0';
}

// Cancels an upload so that its parent can place the data elsewhere. RESULT_BUSY means either that
// the claim was not available or that the upload has gone too far to be dropped. It writes the
// record directly and leaves the task to the caller.
CoreResult transfer_retire_for_relocation(const uint8_t operation_id[16]) {
  if (!M().initialised.load() || !operation_id) return RESULT_INVALID_PARAM;
  return change_claimed(operation_id, [operation_id](ObjectTransfer* r) -> CoreResult {
    // With a total of 100, 60 bytes done leaves some and 100 does not. A total of 0 counts as
    // nothing left.
    bool bytes_left = r->total_size != 0 && r->completed_bytes < r->total_size;
    // Refused when the server may hold the object or payment was made: while committing, once
    // completed, with a consumed locker, or when the begin request is frozen and no bytes remain
    // to be sent.
    if (r->direction != TRANSFER_DIRECTION_UPLOAD || r->state == TRANSFER_STATE_COMMITTING ||
        r->state == TRANSFER_STATE_COMPLETED || transfer_locker_paid(r) || (r->begin_request_frozen && !bytes_left)) {
      return RESULT_BUSY;
    }
    r->state = TRANSFER_STATE_CANCELLED;
    str_copy_trunc(r->error_message, "Retired for parent relocation", sizeof r->error_message);
    r->updated_at = transfer_now();
    CoreResult rc = transfer_store_update(r);
    if (rc == RESULT_SUCCESS) transfer_store_set_pause(operation_id, true);
    return rc;
  });
}

namespace {
const char kUnneededText[] = "Not needed: the file is stored on enough other servers";

// Claim held: ends the upload cancelled with its task, unless it already ended.
CoreResult close_unneeded(const uint8_t operation_id[16], ObjectTransfer* r) {
  // A stored upload must not be turned into a cancelled one, so final states pass through as
  // success.
  if (is_final(r->state)) return RESULT_SUCCESS;
  CoreResult set = transfer_set_state(r, TRANSFER_STATE_CANCELLED, RESULT_CANCELLED, 0, kUnneededText);
  if (r->task_id[0]) task_fail_quiet(r->task_id, kUnneededText);
  if (set == RESULT_SUCCESS) set = transfer_store_set_pause(operation_id, true);
  return set;
}

// Claim held.
CoreResult close_claimed_unneeded(const uint8_t operation_id[16]) {
  // The claim is kept on return; worker_main releases it afterwards.
  ObjectTransfer* r = nullptr;
  CoreResult rc = load_claimed(operation_id, &r);
  if (rc == RESULT_SUCCESS) rc = close_unneeded(operation_id, r);
  free(r);
  return rc;
}
}  // namespace

CoreResult transfer_close_unneeded(const uint8_t operation_id[16]) {
  if (!M().initialised.load() || !operation_id) return RESULT_INVALID_PARAM;
  // The claim can be taken between the look at the table and change_claimed, so it looks again, at
  // most three times. Every look either marks the running upload or tries to close it directly.
  for (int look = 0; look < 3; look++) {
    {
      // Its worker still runs it or waits to retry it: the worker may still
      // store it, and closes it when it ends without (release_unless_closing).
      MutexLock g(M().mutex);
      for (int i = 0; i < M().active_count; i++) {
        if (memcmp(M().active[i], operation_id, 16) != 0) continue;
        bool marked = false;
        // Repeated calls for the same running upload leave a single mark, which take_close_mark
        // relies on. RESULT_BUSY then tells the caller that the close is left to the worker.
        for (const auto& mark : M().close_when_done) marked = marked || memcmp(mark.data(), operation_id, 16) == 0;
        if (!marked) {
          std::array<uint8_t, 16> id;
          memcpy(id.data(), operation_id, 16);
          M().close_when_done.push_back(id);
        }
        return RESULT_BUSY;
      }
    }
    const CoreResult rc = change_claimed(
        operation_id, [operation_id](ObjectTransfer* r) -> CoreResult { return close_unneeded(operation_id, r); });
    if (rc != RESULT_BUSY) return rc;  // else claimed since the look: look again
  }
  return RESULT_BUSY;
}

// Init, resume, shutdown -----------------------------------------------------------

CoreResult transfer_manager_init(const char* mail_db_path, const TransportOps* transport) {
  Manager& m = M();
  // A second init succeeds without looking at its arguments; a new path or transport takes effect
  // only after a shutdown.
  if (m.initialised.load()) return RESULT_SUCCESS;
  if (!mail_db_path || !transport) return RESULT_INVALID_PARAM;
  CoreResult rc = transfer_store_open(mail_db_path);
  if (rc != RESULT_SUCCESS) return rc;
  m.transport.store(transport);
  m.stop.store(false);
  m.initialised.store(true);

  // Prune.
  int64_t now = transfer_now();
  char(*parents)[TRANSFER_TASK_ID_SIZE] = nullptr;
  size_t parent_count = 0;
  // Without a list of the live parents it cannot be known which owned operations are still wanted,
  // so pruning is told to keep them all.
  bool keep_every_owned = true;
  TransferParentListFn list = m.parent_list_hook.load();
  if (list && list(&parents, &parent_count) == RESULT_SUCCESS) keep_every_owned = false;
  // Holds pointers into the parents array, which may therefore be freed only after the prune. The
  // list hook must allocate that array with malloc, as it is released with free.
  std::vector<const char*> keep;
  for (size_t i = 0; i < parent_count; i++) keep.push_back(parents[i]);
  int removed = 0;
  CoreResult prc = transfer_store_prune(now, now - TRANSFER_PRUNE_AGE_S, keep.empty() ? nullptr : keep.data(),
                                        keep.size(), keep_every_owned, &removed);
  free(parents);
  // A failed prune only leaves old records behind, so init carries on.
  if (prc != RESULT_SUCCESS)
    log_warn(LOG_CMD, "Ombrix transfer store: pruning stale operations failed (%d); kept", (int)prc);
  else if (removed > 0)
    log_info(LOG_CMD, "Ombrix transfer store: removed %d finished or abandoned operation(s) past retention", removed);

  // Select.
  ObjectTransfer* all = nullptr;
  size_t count = 0;
  rc = transfer_store_list_resumable(&all, &count);
  int resumable = 0, paused = 0, owned_count = 0;
  std::vector<ObjectTransfer> selection;
  std::vector<std::string> protect;
  if (rc == RESULT_SUCCESS) {
    // Sorts each resumable record into the selection, or leaves it out and protects its task. The
    // order of the tests matters: a stopped parent comes first, then a cancel, then a pause
    // request.
    for (size_t i = 0; i < count && rc == RESULT_SUCCESS; i++) {
      ObjectTransfer* r = &all[i];
      bool owned = owned_upload(r);
      if (owned && transfer_parent_stopped(r->operation_id)) {
        if (r->task_id[0]) protect.emplace_back(r->task_id);
        continue;
      }
      // Selected even though it should not transfer anything: a worker has to run to settle it as
      // cancelled.
      if (r->cancel_requested || r->state == TRANSFER_STATE_CANCELLING) {
        selection.push_back(*r);
        resumable++;
        continue;
      }
      if (r->pause_requested) {
        // The record may have been stored in a running state when the process ended, so it is
        // brought in line with the pause. If this update fails, init as a whole fails.
        r->state = TRANSFER_STATE_PAUSED;
        rc = transfer_store_update(r);
        if (r->task_id[0]) protect.emplace_back(r->task_id);
        if (owned)
          owned_count++;
        else
          paused++;
        continue;
      }
      // Left for its parent to resume, so it is not started from here.
      if (owned && r->state == TRANSFER_STATE_PAUSED) {
        if (r->task_id[0]) protect.emplace_back(r->task_id);
        owned_count++;
        continue;
      }
      selection.push_back(*r);
      resumable++;
    }
  }
  transfer_store_free_list(all);
  // Undoes the start: no worker has been started by init, so the store can be closed straight away
  // and a later init begins afresh.
  if (rc != RESULT_SUCCESS) {
    transfer_store_close();
    m.initialised.store(false);
    m.transport.store(nullptr);
    return rc;
  }
  {
    MutexLock g(m.selection_mutex);
    m.selection = std::move(selection);
    m.protected_ids = std::move(protect);
  }
  log_info(LOG_CMD,
           "Ombrix transfer recovery selection: %d resumable, %d explicitly paused, %d parent-owned; terminal "
           "operations excluded",
           resumable, paused, owned_count);
  return RESULT_SUCCESS;
}

// Starts a worker for each operation selected by init. One failure does not stop the rest; the
// first error is what it returns. RESULT_BUSY can mean that some operations had no free slot and
// were put back, so calling again later picks them up.
CoreResult transfer_manager_resume_all() {
  Manager& m = M();
  if (!m.initialised.load()) return RESULT_ERROR;
  std::vector<ObjectTransfer> sel;
  {
    MutexLock g(m.selection_mutex);
    // Taking the whole list means a second call does not start the same operations again.
    sel.swap(m.selection);
  }
  CoreResult first = RESULT_SUCCESS;
  int resumed = 0, already = 0;
  size_t total = sel.size();
  std::vector<ObjectTransfer> deferred;
  ObjectTransfer* r = (ObjectTransfer*)calloc(1, sizeof(ObjectTransfer));
  if (!r) return RESULT_MEMORY_ERROR;
  for (auto& rec : sel) {
    int c = transfer_claim(rec.operation_id);
    if (c == TRANSFER_CLAIM_ACTIVE) {
      already++;
      continue;
    }
    if (c == TRANSFER_CLAIM_FULL) {
      deferred.push_back(rec);
      continue;
    }
    // The selection holds copies made during init, so the record is loaded again under the claim
    // and one that has since ended, vanished or lost its parent is skipped.
    if (transfer_store_load(rec.operation_id, r) != RESULT_SUCCESS || is_final(r->state) ||
        (owned_upload(r) && transfer_parent_stopped(r->operation_id))) {
      transfer_release(rec.operation_id);
      continue;
    }
    if (r->cancel_requested || r->state == TRANSFER_STATE_CANCELLING) {
      // Stores the request again, because a record in state CANCELLING may lack the flag that the
      // worker and transfer_should_stop look at.
      CoreResult rc = transfer_store_request_cancel(r->operation_id);
      if (rc == RESULT_SUCCESS || rc == RESULT_NOT_FOUND)
        rc = transfer_spawn_claimed(r->operation_id, nullptr);
      else
        transfer_release(r->operation_id);
      // Either failure above has already released the claim, so it is taken again before the
      // record is written. If another thread got it first, the record is left to that thread.
      if (rc != RESULT_SUCCESS) {
        if (transfer_claim(r->operation_id) == TRANSFER_CLAIM_OK) {
          transfer_finish(r, TRANSFER_STATE_FAILED, rc, 0, "Transfer cancellation worker could not restart");
          transfer_release(r->operation_id);
        }
        if (first == RESULT_SUCCESS) first = rc;
      } else {
        resumed++;
      }
      continue;
    }
    if (r->pause_requested) {
      r->state = TRANSFER_STATE_PAUSED;
      transfer_store_update(r);
      transfer_release(r->operation_id);
      continue;
    }
    if (owned_upload(r) && r->state == TRANSFER_STATE_PAUSED) {
      transfer_release(r->operation_id);
      continue;
    }
    if (r->direction == TRANSFER_DIRECTION_UPLOAD) {
      // An upload can only be repeated from its staged file. Without it each retry would fail the
      // same way, so the record is failed at once instead of paused.
      if (!r->source_path[0] || !file_io_is_file(r->source_path)) {
        char op[33];
        hex_id(r->operation_id, op);
        log_warn(LOG_CMD,
                 "Ombrix transfer resume: staged source missing for KALDU %u upload (%s) \xE2\x80\x94 failing without "
                 "retry",
                 (unsigned)r->kaldu_id, op);
        transfer_finish(r, TRANSFER_STATE_FAILED, RESULT_FILE_ERROR, 0, "Staged upload data lost across restart");
        transfer_release(r->operation_id);
        continue;
      }
    }
    CoreResult rc = transfer_spawn_claimed(r->operation_id, nullptr);
    if (rc != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "Ombrix transfer resume: KALDU %u: the worker thread could not start (%d)",
               (unsigned)r->kaldu_id, (int)rc);
      if (transfer_claim(r->operation_id) == TRANSFER_CLAIM_OK) {
        transfer_finish(r, TRANSFER_STATE_FAILED, rc, 0, "Transfer resume worker could not start (no thread)");
        transfer_release(r->operation_id);
      }
      if (first == RESULT_SUCCESS) first = rc;
      continue;
    }
    resumed++;
  }
  free(r);
  if (!deferred.empty()) {
    log_warn(LOG_CMD, "Transfer recovery deferred %d operation(s): capacity exhausted; retry required",
             (int)deferred.size());
    MutexLock g(m.selection_mutex);
    // Appended rather than assigned, so entries already in the list are kept.
    for (auto& d : deferred) m.selection.push_back(d);
    if (first == RESULT_SUCCESS) first = RESULT_BUSY;
  }
  log_info(LOG_CMD,
           "Ombrix Object Transfer manager initialized; resumed %d of %d selected operation(s) (%d already "
           "running)",
           resumed, (int)total, already);
  return first;
}

// Lists the tasks of transfers that are paused, left to a parent or waiting to be started. Call it
// before transfer_manager_resume_all to include the selected ones, since that call empties the
// selection. The caller frees the array; with no tasks it gets null and a count of 0.
CoreResult transfer_manager_protected_tasks(char (**out)[TRANSFER_TASK_ID_SIZE], size_t* count) {
  if (!M().initialised.load()) return RESULT_ERROR;
  if (!out || !count) return RESULT_INVALID_PARAM;
  MutexLock g(M().selection_mutex);
  std::vector<std::string> ids = M().protected_ids;
  for (auto& r : M().selection)
    if (r.task_id[0]) ids.emplace_back(r.task_id);
  *out = nullptr;
  *count = 0;
  if (ids.empty()) return RESULT_SUCCESS;
  auto* list = (char(*)[TRANSFER_TASK_ID_SIZE])calloc(ids.size(), TRANSFER_TASK_ID_SIZE);
  if (!list) return RESULT_MEMORY_ERROR;
  for (size_t i = 0; i < ids.size(); i++) str_copy_trunc(list[i], ids[i].c_str(), TRANSFER_TASK_ID_SIZE);
  *out = list;
  *count = ids.size();
  return RESULT_SUCCESS;
}

// Raises the flag and returns without waiting, so workers can wind down early.
// transfer_manager_shutdown must still be called to join them and close the store.
void transfer_manager_begin_shutdown() {
  if (M().initialised.load()) M().stop.store(true);
}

// A manager that is not initialised counts as stopping, so loops that poll this also end after
// shutdown.
bool transfer_manager_stop_requested() { return !M().initialised.load() || M().stop.load(); }

void transfer_manager_backoff(int n) {
  // Doubles with n: 0 gives 250 ms, 1 gives 500 and 3 gives 2000. n must not be negative. Slices
  // of 50 ms let a stop cut the wait short.
  int64_t ms = 250LL << n;
  while (ms > 0 && !transfer_manager_stop_requested()) {
    int64_t s = ms > 50 ? 50 : ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(s));
    ms -= s;
  }
}

// The order matters: stop first, then wait for the claims, join the threads, and only then close
// the store, which workers use until they release their claim. A call before init does nothing.
void transfer_manager_shutdown() {
  Manager& m = M();
  if (!m.initialised.load()) return;
  m.stop.store(true);
  // There is no time limit. Runners have to poll for the stop, and a claim that is never released
  // would keep this loop going.
  for (;;) {
    {
      MutexLock g(m.mutex);
      if (m.active_count == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A worker releases its claim shortly before its thread ends, so an empty table does not yet
  // mean that the threads are gone.
  reap_threads(true);
  {
    MutexLock g(m.mutex);
    m.close_when_done.clear();
  }
  transfer_store_close();
  {
    MutexLock g(m.selection_mutex);
    m.selection.clear();
    m.protected_ids.clear();
  }
  m.transport.store(nullptr);
  // Cleared last, so that an init arriving earlier still sees a running manager and does not open
  // the store while it is being closed.
  m.initialised.store(false);
}

#ifdef OMBRIX_FAILPOINTS
void transfer_manager_test_set_retry_base_ms(int64_t ms) { M().retry_base_ms.store(ms); }
void transfer_manager_test_fail_spawn(bool fail) { M().fail_spawn.store(fail); }
// Lifting the hold wakes the waiting workers at once instead of at their next 200 ms timeout.
void transfer_manager_test_hold_retries(bool hold) {
  MutexLock g(retry_hold().mutex);
  retry_hold().armed = hold;
  retry_hold().changed.notify_all();
}
int transfer_manager_test_retries_held() {
  MutexLock g(retry_hold().mutex);
  return retry_hold().held;
}
int transfer_manager_test_active_count() {
  MutexLock g(M().mutex);
  return M().active_count;
}
#endif

// The transfer manager: owns every durable object transfer of the process
// (the upload of one stripe to one node or independent server, the download
// of one stored object into a file, the deletion of one generation). Each
// transfer is one record in the transfer store (transfer_store.h) and is
// driven by one worker thread. The manager keeps the table of operations a
// thread works on (its claims), turns pause, resume and cancel requests into
// record changes, reports progress through the transfer's task record,
// retries a paused run a few times, and at start-up selects and resumes what
// a previous run left unfinished.
//
// Process-wide: one instance, initialised once with the mail database path
// and the node transport, shut down once.
//
// Threads: every function may be called from any thread. The manager mutex
// guards only the claim table and the capability cache and is never held
// across a command. A record is changed only by the holder of its claim,
// except the pause and cancel request flags, which are single conditional
// updates in the store. Worker threads are joinable: shutdown raises the
// stop flag, waits until no operation is claimed and joins them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "core/transport.h"
#include "transfer/transfer_store.h"

enum {
  TRANSFER_MAX_ACTIVE = 64,                 // operations claimed at once
  TRANSFER_WORKER_STACK = 8 * 1024 * 1024,  // bytes
  TRANSFER_MAX_RETRIES = 4,
  TRANSFER_PRUNE_AGE_S = 2592000,  // 30 days
};

// An upload's source size and SHA-256, computed by the caller.
struct SourceDigest {
  uint64_t size;
  uint8_t sha256[32];
};

// One run of a direction's worker over a claimed record. The runner owns the
// record's outcome (it sets state, result and text through transfer_finish or
// transfer_set_state) and returns the run's Result code.
typedef CoreResult (*TransferRunFn)(ObjectTransfer* record, const SourceDigest* digest);

// The direction workers. The upload, download and delete workers of this
// module install themselves through transfer_manager_install_default_runners;
// tests may install their own. A direction without a runner ends its run
// paused with "Transfer worker is not available".
struct TransferRunners {
  TransferRunFn upload;
  TransferRunFn download;
  TransferRunFn del;
};
void transfer_manager_set_runners(const TransferRunners* runners);
void transfer_manager_get_runners(TransferRunners* out);  // a copy of the installed ones

// The send pipeline's parent-job reads, installed by the mail module's
// product hooks: `parent_send_state` answers the send state of the open
// parent job of a task id (0 when it has no state record), or a negative
// value when the task has no open parent job or its state cannot be read.
// Without a hook every parent counts as running.
typedef int (*TransferParentSendStateFn)(const char* parent_task_id);
void transfer_manager_set_parent_hook(TransferParentSendStateFn fn);
// The task ids of the open parent jobs, used by pruning (a malloc'd array the
// manager frees); without a hook every parented operation is kept.
typedef CoreResult (*TransferParentListFn)(char (**ids_out)[TRANSFER_TASK_ID_SIZE], size_t* count_out);
void transfer_manager_set_parent_list_hook(TransferParentListFn fn);
TransferParentSendStateFn transfer_manager_parent_hook();  // null when none
TransferParentListFn transfer_manager_parent_list_hook();  // null when none

// The locker pool lives above this module: the layer that owns it installs
// these at start-up (null members, or no hooks: consuming answers
// RESULT_NOT_FOUND and
// releasing does nothing, so a given locker counts as already spent). `key`
// is the record's locker key text. Both answer RESULT_SUCCESS,
// RESULT_NOT_FOUND when the pool has no such reserved locker, or RESULT_ERROR
// on a database error.
struct TransferLockerPoolHooks {
  CoreResult (*consume)(const char* key);
  CoreResult (*release)(const char* key);
};
void transfer_set_locker_pool_hooks(const TransferLockerPoolHooks* hooks);  // copied; null removes
void transfer_get_locker_pool_hooks(TransferLockerPoolHooks* out);          // a copy of the installed ones
CoreResult transfer_locker_consume(const char* key);
CoreResult transfer_locker_release(const char* key);

// Manager
CoreResult transfer_manager_init(const char* mail_db_path, const TransportOps* transport);
CoreResult transfer_manager_resume_all();
CoreResult transfer_manager_protected_tasks(char (**out)[TRANSFER_TASK_ID_SIZE], size_t* count);
void transfer_manager_begin_shutdown();
bool transfer_manager_stop_requested();
// Sleeps 250 ms << n in short steps, returning early once a stop is asked.
void transfer_manager_backoff(int n);
void transfer_manager_shutdown();
bool transfer_manager_initialised();
const TransportOps* transfer_manager_transport();

// Records and requests
CoreResult transfer_get(const uint8_t operation_id[16], ObjectTransfer* out);
CoreResult transfer_list_by_parent(const char* parent_task_id, ObjectTransfer** out, size_t* count);
bool transfer_is_active(const uint8_t operation_id[16]);
CoreResult transfer_pause(const uint8_t operation_id[16]);
// Restarts a paused transfer. An upload of a send (one with a parent link)
// keeps the retries it spent, so a run that fails again ends its worker's
// retries at once; any other transfer starts a fresh round.
CoreResult transfer_resume(const uint8_t operation_id[16]);
CoreResult transfer_mark_cancel_requested(const uint8_t operation_id[16]);
// Makes an upload of a send resumable again (paused, its last outcome
// cleared), keeping the retries it spent unless its stored stripe expired.
CoreResult transfer_rearm_owned(const uint8_t operation_id[16]);
// Retires an upload for a move of its slot to another server; RESULT_BUSY
// when the server holds or was paid for its stripe.
CoreResult transfer_retire_for_relocation(const uint8_t operation_id[16]);
// Closes an upload its send no longer needs (the send completed without it):
// one not running ends cancelled now, its task ended quietly. One a worker
// holds (a run or a retry's wait) is left to that worker, which may still
// store it and otherwise closes it the same way when it ends: RESULT_BUSY.
// RESULT_SUCCESS also for one already ended.
CoreResult transfer_close_unneeded(const uint8_t operation_id[16]);
// True when the upload spent a storage locker on its server (a real key; the
// empty key of an unfunded send pays nothing, so moving it pays nothing twice).
bool transfer_locker_paid(const ObjectTransfer* record);
// Sets the record's task running with its percent and data text.
CoreResult transfer_progress_json(const ObjectTransfer* record, const char* message);

// For the workers and start operations of this module -----------------------

enum { TRANSFER_CLAIM_OK = 0, TRANSFER_CLAIM_ACTIVE = 1, TRANSFER_CLAIM_FULL = 2 };
int transfer_claim(const uint8_t operation_id[16]);
void transfer_release(const uint8_t operation_id[16]);
// Starts a worker for an operation whose claim the caller holds; on failure
// the claim is released. RESULT_MEMORY_ERROR no memory, RESULT_ERROR no
// thread.
CoreResult transfer_spawn_claimed(const uint8_t operation_id[16], const SourceDigest* digest);
// Claims and spawns: RESULT_ERROR when the id is active or the table is full.
CoreResult transfer_claim_and_spawn(const uint8_t operation_id[16], const SourceDigest* digest);

// Writes state, result, status and text (and updated_at), persists, and
// updates the stripe's placement presence for a final outcome.
CoreResult transfer_set_state(ObjectTransfer* record, int32_t state, CoreResult result, uint8_t status,
                              const char* text);
// Ends a run: the result-27 failure texts, the task outcome and placement.
CoreResult transfer_finish(ObjectTransfer* record, int32_t state, CoreResult result, uint8_t status, const char* text);
// True when the run must stop now (stop flag, record gone, pause or cancel
// requested, or an upload's parent send stopped).
bool transfer_should_stop(const ObjectTransfer* record);
// Ends a run that must stop: paused or cancelled by the stored request. 9.
CoreResult transfer_worker_stop_outcome(ObjectTransfer* record);
bool transfer_parent_stopped(const uint8_t operation_id[16]);
// True when the node status leaves a transfer paused and resumable.
bool transfer_status_retryable(uint8_t status);
int64_t transfer_now();

#ifdef OMBRIX_FAILPOINTS
// Test builds: the base of the retry back-off in ms (default 1000) and a
// forced thread-start failure.
void transfer_manager_test_set_retry_base_ms(int64_t ms);
void transfer_manager_test_fail_spawn(bool fail);
// How many transfers a worker holds now (running, or waiting to retry).
int transfer_manager_test_active_count();
// While held, a worker about to try its transfer again waits until the hold
// is lifted (or the manager stops); the number waiting now.
void transfer_manager_test_hold_retries(bool hold);
int transfer_manager_test_retries_held();
#endif

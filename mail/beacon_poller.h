// Beacon pollers and download queue: the receiver's engine. Two poller
// threads watch the mailbox's two beacon nodes (primary 11, secondary 14):
// each first catches up with Peek since the newest tell it has seen, then
// waits for new mail with Ping long polls. Every tell is stored in the tell
// table before anything else; known, downloaded and dismissed tells are
// skipped; new ones go into a process-wide download queue of 256 entries,
// from which four download workers hand each to the download callback.
// Payment tells are claimed instead of downloaded. Each node's cursor is kept
// in the timestamps file so that a restart resumes where it stopped.
//
// Ownership: the facade creates the BeaconConfig (beacon_config_new) and
// keeps it alive until beacon_join_threads returned. The threads (two
// pollers, four workers, joinable, 8 MiB stacks) are process-wide: one
// beacon runs at a time. Locks: the beacon mutex (slots, cursors, identity,
// key, stop flag, running), the queue mutex (queue, in-flight table), the
// payment-claim mutex. No lock is held across a request, a callback or a
// sleep. Log lines are in category GEN.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "coins/key_coin.h"
#include "core/result.h"
#include "core/thread_annotations.h"
#include "core/transport.h"
#include "mail/peek_ping.h"
#include "mail/tell_parse.h"

enum {
  BEACON_PRIMARY_NODE = 11,
  BEACON_SECONDARY_NODE = 14,
  BEACON_SLOTS = 2,
  BEACON_WORKERS = 4,
  BEACON_QUEUE_SIZE = 256,
  BEACON_PATH_SIZE = 512,
  BEACON_BACKOFF_MAX_S = 60,
  BEACON_THREAD_STACK = 8 * 1024 * 1024,
};

// Pacing of the pollers, in ms.
enum : int64_t {
  BEACON_PEEK_PACING_MS = 1000,
  BEACON_QUICK_PING_MS = 4999,  // a Ping that returned within this was quick
  BEACON_AFTER_QUEUE_SLEEP_MS = 5000,
  BEACON_IDLE_MS = 600000,
  BEACON_REPOLL_MS = 1000,
  BEACON_IDLE_STEP_MS = 500,
  BEACON_WORKER_POLL_MS = 50,
  BEACON_CURSOR_FALLBACK_S = 300,  // a batch of undated tells moves a set cursor to now - this
};

// File name in the data folder (on disk).
#define BEACON_TS_FILE_NAME "ombrix_beacon_ts.dat"

typedef void (*BeaconDownloadFn)(const TellRecord* tell, void* user);
typedef void (*BeaconBatchStatusFn)(int new_count, void* user);
typedef void (*BeaconGiveUpFn)(const TellRecord* tell, void* user);

struct BeaconNodeSlot {
  uint8_t node_index;
  uint32_t cursor;  // Unix seconds: the since value of the next Peek or Ping
  int32_t backoff_s;
  int32_t errors;
  uint8_t up;
  uint8_t active;
  uint8_t cursor_set;
  uint32_t inflight_call;   // the Peek/Ping call in flight (0 none), cut by a stop
  uint8_t since_inclusive;  // the node answered a tell stamped at the since value itself
};

struct BeaconConfig {
  uint8_t stop_requested OMBRIX_GUARDED_BY(mutex);
  uint8_t running OMBRIX_GUARDED_BY(mutex);
  uint32_t global_timestamp OMBRIX_GUARDED_BY(mutex);
  int32_t last_backoff_s;
  int32_t last_error_count;
  const TransportOps* transport;  // borrowed
  int8_t identity_denomination;
  uint32_t identity_serial_number;
  uint8_t primary_an[16];
  uint8_t enabled;
  uint8_t primary_node;
  uint8_t secondary_node;
  BeaconNodeSlot slots[BEACON_SLOTS] OMBRIX_GUARDED_BY(mutex);
  char mail_wallet_path[BEACON_PATH_SIZE];
  char default_wallet_path[BEACON_PATH_SIZE];
  char ts_path[BEACON_PATH_SIZE];
  EncryptionKeyCoin* identity_key OMBRIX_GUARDED_BY(mutex);  // heap, owned; replaced by re-keying
  BeaconDownloadFn download;
  BeaconBatchStatusFn batch_status;
  BeaconGiveUpFn give_up;
  void* user;
  Mutex mutex;
};

struct DownloadQueueEntry {
  TellRecord tell;
  uint64_t sequence;
  uint8_t from_retry;
  uint8_t taken;
  uint8_t urgent;
};

// ---- The beacon --------------------------------------------------------------------
// A zeroed beacon with nodes 11 and 14, enabled, the timestamps file in the
// data folder; `identity` (optional) is copied as the identity key.
BeaconConfig* beacon_config_new(const TransportOps* transport, const EncryptionKeyCoin* identity);
void beacon_config_free(BeaconConfig* beacon);  // after beacon_join_threads
// RESULT_INVALID_PARAM without a beacon or transport; 0 when already running; 1 when a thread
// could not start (everything started is stopped and joined).
CoreResult beacon_start_threads(BeaconConfig* beacon);
// Asks every loop to end, voids every running download's deadline and cuts
// the pollers' Peek and Ping in flight.
void beacon_stop_request(BeaconConfig* beacon);
// Joins the pollers and the workers, then frees every queued entry.
void beacon_join_threads();
bool beacon_is_running(BeaconConfig* beacon);
uint32_t beacon_last_timestamp(BeaconConfig* beacon);

// ---- Timestamps file ------------------------------------------------------------------
// 0 when the file gave any value; 11 when missing or empty of values; 4.
CoreResult beacon_ts_load(const char* path, BeaconConfig* beacon);
// Makes the stored tells durable first (ombrix_db_sync), then replaces the
// file atomically, so that after a power cut no saved cursor passes a tell
// the database lost. RESULT_FILE_ERROR, the file left as it was, when either
// fails; 4.
CoreResult beacon_ts_save(const char* path, BeaconConfig* beacon);
CoreResult beacon_legacy_ts_read(const char* path, uint32_t* value);
CoreResult beacon_legacy_ts_write(const char* path, uint32_t value);

// ---- Polling steps (the threads' pieces) --------------------------------------------------
// The since values sent. Nodes differ on whether a tell stamped at `since`
// itself is answered, so a Peek asks from the second before the cursor (a
// tell arriving late within the cursor's second is still seen; known tells
// are skipped through the tell table), and a Ping asks from the cursor, or
// from the second after it once the node showed it answers the since second
// too (else every Ping would return the newest known tell at once).
uint32_t beacon_peek_since(uint32_t cursor);
uint32_t beacon_ping_since(const BeaconNodeSlot* slot);
// The context of one request; `key_copy` receives the key the context points at.
void beacon_build_context(BeaconConfig* beacon, int slot, PeekPingContext* context, EncryptionKeyCoin* key_copy);
// Stores, filters and queues a batch; the number of tells queued.
int beacon_process_batch(BeaconConfig* beacon, const PeekPingResult* result, int node, bool* all_persisted);
// Advances the slot's cursor from a fully stored batch and saves the file.
void beacon_ts_update(BeaconConfig* beacon, int slot, const PeekPingResult* result);
// One failed poll: marks the slot down and doubles its back-off (cap 60).
// Answers the seconds to sleep (the back-off before doubling).
int32_t beacon_slot_record_error(BeaconConfig* beacon, int slot);
// One good poll: up, back-off 1, errors 0, global timestamp raised.
void beacon_slot_record_success(BeaconConfig* beacon, int slot);
// Reloads the identity coin from the Mail wallet; true when re-keyed.
bool beacon_rekey(BeaconConfig* beacon);

// ---- Download queue (process-wide) ------------------------------------------------------
// 0 queued, 1 already queued (same GUID), 2 full or no memory.
int beacon_queue_push(const TellRecord* tell, bool from_retry);
bool beacon_requeue_tell(BeaconConfig* beacon, const TellRecord* tell, int64_t now);
// 0 new urgent entry; 1 a waiting entry marked urgent; 2 being downloaded;
// 3 already downloaded; 4 terminal; 5 refused (arguments, database, stop,
// no worker, queue full).
int beacon_download_now(BeaconConfig* beacon, const TellRecord* tell);
// 0 neither, 1 waiting in the queue, 2 held by a worker or in flight.
int beacon_tell_queue_state(const uint8_t guid[16]);
void beacon_inflight_remove(const TellRecord* tell);
int beacon_queue_count();   // entries in the queue, taken or not
void beacon_queue_clear();  // frees every entry (only while no worker runs)

#ifdef OMBRIX_FAILPOINTS
// ---- Test builds only: a function called at each named point ----------------------------
// BEACON_FAILPOINT_TS_WRITE: the stored tells were made durable and the
// timestamps file is about to be written.
#define BEACON_FAILPOINT_TS_WRITE "beacon.ts_write"
void beacon_test_set_failpoint(void (*hook)(const char* point));
#endif

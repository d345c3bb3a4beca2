// The beacon's pollers: one thread per watched node that peeks and pings for
// new tells, stores each batch durably, then moves the node's cursor; and the
// start and stop of every beacon thread. The timestamps file is
// mail/beacon_timestamps.cpp's, the download queue and workers
// mail/beacon_downloads.cpp's.
#include "mail/beacon_poller.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/log.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"
#include "mail/beacon_parts.h"
#include "mail/mail_db.h"
#include "mail/receive_deadline.h"
#include "mail/receive_message.h"
#include "mail/received_tells.h"

namespace {

// ---- Process-wide threads ------------------------------------------------------------------

struct ThreadRecord {
  pthread_t handle{};
  // True from a successful pthread_create until join_thread has joined the thread, so a partly
  // started set can be joined by sweeping the whole array.
  bool started = false;
  // poller_entry sets this as its last step and the join loop polls it, so it is atomic: a poller
  // must not take g_threads_mutex, which beacon_join_threads holds while it waits. The workers
  // leave it false.
  std::atomic<bool> done{false};
};

// What poller_entry needs, bundled because a pthread entry takes a single pointer.
struct PollerArg {
  BeaconConfig* beacon;
  int slot;
};

// Start and join; taken before a beacon's mutex.
Mutex g_threads_mutex;
// Started and joined under g_threads_mutex; a poller sets its own `done` (atomic).
ThreadRecord g_pollers[BEACON_SLOTS];
ThreadRecord g_workers[BEACON_WORKERS] OMBRIX_GUARDED_BY(g_threads_mutex);
// Static storage, because a new thread may read its argument after beacon_start_threads has
// returned.
PollerArg g_poller_args[BEACON_SLOTS] OMBRIX_GUARDED_BY(g_threads_mutex);
// Lets beacon_join_threads, which takes no argument, find the beacon whose calls it must keep
// cutting. Set before the threads start and cleared once they are joined.
BeaconConfig* g_running_beacon OMBRIX_GUARDED_BY(g_threads_mutex) = nullptr;

// Wall-clock seconds, used to compute a cursor to compare with tell timestamps. Waits and elapsed
// times use the monotonic clock instead.
int64_t now_unix() { return static_cast<int64_t>(time(nullptr)); }


// Sleeps up to ms in steps of at most 500 ms; false when a stop ended it.
bool idle(BeaconConfig* b, int64_t ms) {
  // The end is fixed once on the monotonic clock, so oversleeping a step does not add up and a
  // wall-clock change has no effect. With ms at 1200 the steps are about 500, 500 and 200.
  const int64_t end = platform_monotonic_ms() + ms;
  while (!beacon_stop_is_requested(b)) {
    const int64_t left = end - platform_monotonic_ms();
    // A zero or negative ms ends here on the first pass, without a sleep.
    if (left <= 0) return true;
    platform_sleep_ms(std::min<int64_t>(left, BEACON_IDLE_STEP_MS));
  }
  return false;
}

// Spaces rounds by their start times: t0 is when the round began, and the time already spent
// counts. A round that took 300 ms waits the pacing less 300 ms; one slower than the pacing does
// not wait at all. A stop cuts the wait short through idle.
void pace(BeaconConfig* b, int64_t t0) {
  const int64_t elapsed = platform_monotonic_ms() - t0;
  if (elapsed < BEACON_PEEK_PACING_MS) idle(b, BEACON_PEEK_PACING_MS - elapsed);
}

// Starts a joinable thread and fills its record. False when the attributes or the thread could not
// be created. The caller holds g_threads_mutex and must not pass a record whose thread is still to
// be joined, as its handle is overwritten.
bool start_thread(ThreadRecord* record, void* (*entry)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, BEACON_THREAD_STACK);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  // Must come before pthread_create: a thread that finished at once would otherwise have its true
  // overwritten, and beacon_join_threads would wait for it without end.
  record->done.store(false);
  const bool ok = pthread_create(&record->handle, &attr, entry, arg) == 0;
  pthread_attr_destroy(&attr);
  record->started = ok;
  return ok;
}

// Does nothing for a record that never started or was already joined. Blocks until the thread's
// function returns, so the caller must not hold a lock the thread needs to get out.
void join_thread(ThreadRecord* record) {
  if (!record->started) return;
  pthread_join(record->handle, nullptr);
  record->started = false;
}

// ---- The pollers' transport: remembers the call in flight so a stop can cut it --------------

struct SlotTransport {
  BeaconConfig* beacon;
  int slot;
  // The beacon's own transport. Its hooks are called with its own context, not with this struct,
  // which is the context of the wrapping ops.
  const TransportOps* wrapped;
};

// Sends through the wrapped transport, with the call's id on record in the slot for as long as it
// runs. The mutex is not held during the send, which can last a whole long poll while other
// threads need the beacon.
CoreResult slot_send_node(int node_index, int kind, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                          uint32_t call_id, uint64_t response_limit, TransportResult* result, void* context) {
  auto* c = static_cast<SlotTransport*>(context);
  {
    MutexLock lock(c->beacon->mutex);
    // The stop test and the recording of the id share one locked section. A stop set earlier is
    // seen here and nothing is sent; a stop set later finds the id in cancel_inflight. Split in
    // two, a call could slip between them and run its full timeout.
    if (c->beacon->stop_requested) {
      if (result != nullptr) {
        // The caller still gets an initialised result, with a text saying why nothing was sent.
        transport_result_init(result);
        str_copy_trunc(result->error, "Beacon stopping", sizeof result->error);
      }
      return RESULT_CANCELLED;
    }
    c->beacon->slots[c->slot].inflight_call = call_id;
  }
  CoreResult rc = c->wrapped->send_node(node_index, kind, frame, length, timeout_ms, call_id, response_limit, result,
                                        c->wrapped->context);
  MutexLock lock(c->beacon->mutex);
  // Clears only its own id, so an id that has since been recorded by another call in this slot
  // stays cancellable.
  if (c->beacon->slots[c->slot].inflight_call == call_id) c->beacon->slots[c->slot].inflight_call = 0;
  return rc;
}

// Passes the cut on with the wrapped transport's context. A transport without a cancel hook lets
// the call run on.
void slot_cancel(uint32_t call_id, void* context) {
  auto* c = static_cast<SlotTransport*>(context);
  if (c->wrapped->cancel_call) c->wrapped->cancel_call(call_id, c->wrapped->context);
}

CoreResult slot_get_endpoint(int node_index, NodeEndpoint* out, void* context) {
  auto* c = static_cast<SlotTransport*>(context);
  // A wrapped transport without this hook falls back to the process-wide lookup, so the wrapper
  // can install its own hook unconditionally.
  return c->wrapped->get_endpoint ? c->wrapped->get_endpoint(node_index, out, c->wrapped->context)
                                  : transport_node_get_endpoint(node_index, out);
}

bool slot_node_available(int node_index, void* context) {
  auto* c = static_cast<SlotTransport*>(context);
  // Without a hook to ask, a node counts as available.
  return c->wrapped->node_available ? c->wrapped->node_available(node_index, c->wrapped->context) : true;
}

void slot_record_result(int node_index, uint32_t response_ms, bool answered, bool timed_out, void* context) {
  auto* c = static_cast<SlotTransport*>(context);
  if (c->wrapped->record_result)
    c->wrapped->record_result(node_index, response_ms, answered, timed_out, c->wrapped->context);
}

// context->wrapped must be set before this call, because its hooks are looked at here. The ops
// keep a pointer to context, so it has to live as long as they are used; poller_run keeps both on
// its stack.
void slot_transport_init(TransportOps* ops, SlotTransport* context) {
  memset(ops, 0, sizeof *ops);
  ops->send_node = slot_send_node;
  ops->cancel_call = slot_cancel;
  ops->get_endpoint = slot_get_endpoint;
  // The two optional hooks stay null when the wrapped transport lacks them, so the wrapper shows
  // the same gaps instead of a hook that does nothing.
  ops->node_available = context->wrapped->node_available ? slot_node_available : nullptr;
  ops->record_result = context->wrapped->record_result ? slot_record_result : nullptr;
  ops->context = context;
}

// Cuts the call each slot has on record. The ids are copied under the mutex and cancelled after it
// is released, since a send being cut takes the same mutex in slot_send_node to clear its id. An
// id of 0 means that no call is out.
void cancel_inflight(BeaconConfig* b) {
  uint32_t calls[BEACON_SLOTS] = {};
  const TransportOps* transport = nullptr;
  {
    MutexLock lock(b->mutex);
    for (int i = 0; i < BEACON_SLOTS; i++) calls[i] = b->slots[i].inflight_call;
    transport = b->transport;
  }
  if (transport == nullptr || transport->cancel_call == nullptr) return;
  for (uint32_t call : calls)
    if (call != 0) transport->cancel_call(call, transport->context);
}




}  // namespace

// ---- Shared with the timestamps file and the download workers --------------------------------

bool beacon_stop_is_requested(BeaconConfig* b) {
  // Takes b->mutex, which is not recursive, so a caller already holding it must read
  // stop_requested directly, as slot_send_node does.
  MutexLock lock(b->mutex);
  return b->stop_requested != 0;
}

void beacon_slots_reset_locked(BeaconConfig* b) {
  b->primary_node = BEACON_PRIMARY_NODE;
  b->secondary_node = BEACON_SECONDARY_NODE;
  const uint8_t nodes[BEACON_SLOTS] = {b->primary_node, b->secondary_node};
  for (int i = 0; i < BEACON_SLOTS; i++) {
    BeaconNodeSlot& s = b->slots[i];
    s.node_index = nodes[i];
    // A cursor that has already moved is kept, and only an unset one starts from the global
    // timestamp. With global 950 and cursors 0 and 900, the slots end at 950 and 900.
    if (s.cursor == 0) s.cursor = b->global_timestamp;
    // Doubling needs a start above zero: a back-off of 0 would stay 0 and never slow the retries.
    if (s.backoff_s <= 0) s.backoff_s = 1;
    s.up = 1;
    // Each poller marks its own slot active once its thread really runs.
    s.active = 0;
  }
}

// Stores the tell unless it was downloaded already. False without a database
// or when storing failed, logged as "<failed> tell before download (...); <then>".
bool beacon_tell_store_logged(const TellRecord* tell, bool* downloaded, const char* failed, const char* then) {
  *downloaded = false;
  // *downloaded was set to false first, so it holds a defined value on each return, this one
  // included.
  if (ombrix_db_handle() == nullptr) return false;
  const CoreResult rc = tell_store_unless_downloaded(tell, downloaded);
  if (rc == RESULT_SUCCESS) return true;
  log_error(LOG_GEN, "Ombrix beacon: %s tell before download (%s); %s", failed, core_result_name(rc), then);
  return false;
}


// ---- Beacon ------------------------------------------------------------------------------------

BeaconConfig* beacon_config_new(const TransportOps* transport, const EncryptionKeyCoin* identity) {
  // The caller owns the returned beacon and ends it with beacon_config_free. The identity is
  // copied, but the transport is only pointed at, so it must outlive the beacon's threads. Returns
  // nullptr without memory.
  auto* b = new (std::nothrow) BeaconConfig();
  if (b == nullptr) return nullptr;
  MutexLock lock(b->mutex);  // not shared yet; held for the analysis
  b->transport = transport;
  b->enabled = 1;
  b->primary_node = BEACON_PRIMARY_NODE;
  b->secondary_node = BEACON_SECONDARY_NODE;
  b->slots[0].node_index = BEACON_PRIMARY_NODE;
  b->slots[1].node_index = BEACON_SECONDARY_NODE;
  b->slots[0].backoff_s = b->slots[1].backoff_s = 1;
  char data_dir[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data_dir);
  str_copy_trunc(b->ts_path, data_dir, sizeof b->ts_path);
  // The two adjacent literals join into one, giving the data directory, a slash and the file name.
  str_append_trunc(b->ts_path, "/" BEACON_TS_FILE_NAME, sizeof b->ts_path);
  str_copy_trunc(b->default_wallet_path, data_dir, sizeof b->default_wallet_path);
  str_append_trunc(b->default_wallet_path, "/Wallets/Default", sizeof b->default_wallet_path);
  if (identity != nullptr && identity->found) {
    // If this copy cannot be allocated the key stays null while the serial number and wallet path
    // below are still set. load_identity_key then tries again from the wallet when a poller
    // starts.
    b->identity_key = new (std::nothrow) EncryptionKeyCoin(*identity);
    b->identity_denomination = identity->denomination;
    b->identity_serial_number = identity->serial_number;
    // Kept apart from the key so that beacon_build_context can still fill a request for the
    // primary node when there is no key.
    memcpy(b->primary_an, identity->an[BEACON_PRIMARY_NODE], 16);
    str_copy_trunc(b->mail_wallet_path, identity->wallet_path, sizeof b->mail_wallet_path);
  }
  return b;
}

// Call only after beacon_join_threads: the threads use the beacon's mutex, slots and key until
// they return. Key material is cleared before its memory is given back. A null beacon is ignored.
void beacon_config_free(BeaconConfig* beacon) {
  if (beacon == nullptr) return;
  {
    MutexLock lock(beacon->mutex);  // the threads are joined; held for the analysis
    if (beacon->identity_key != nullptr) {
      encryption_key_result_clear(beacon->identity_key);
      delete beacon->identity_key;
    }
    memset(beacon->primary_an, 0, sizeof beacon->primary_an);
  }
  // The lock's block has ended by now, as it must: the mutex is a member of the object being
  // deleted.
  delete beacon;
}

bool beacon_is_running(BeaconConfig* beacon) {
  if (beacon == nullptr) return false;
  MutexLock lock(beacon->mutex);
  // running is set before any thread exists and active by each poller for itself, so a beacon that
  // is still starting, or still has one poller leaving, counts as running.
  return beacon->running || beacon->slots[0].active || beacon->slots[1].active;
}

uint32_t beacon_last_timestamp(BeaconConfig* beacon) {
  if (beacon == nullptr) return 0;
  MutexLock lock(beacon->mutex);
  // Takes the furthest of the three, as a slot can be ahead of the global value: global 900 with
  // cursors 950 and 0 gives 950.
  return std::max({beacon->global_timestamp, beacon->slots[0].cursor, beacon->slots[1].cursor});
}

// ---- Polling steps ---------------------------------------------------------------------------------

void beacon_build_context(BeaconConfig* beacon, int slot, PeekPingContext* context, EncryptionKeyCoin* key_copy) {
  // Bad arguments leave context and key_copy untouched. Otherwise both are wiped first, so nothing
  // from the previous request carries over.
  if (beacon == nullptr || context == nullptr || key_copy == nullptr || slot < 0 || slot >= BEACON_SLOTS) return;
  memset(context, 0, sizeof *context);
  memset(key_copy, 0, sizeof *key_copy);
  MutexLock lock(beacon->mutex);
  const BeaconNodeSlot& s = beacon->slots[slot];
  context->denomination = beacon->identity_denomination;
  context->serial_number = beacon->identity_serial_number;
  context->flag = PEEK_PING_FLAG;
  context->since = s.cursor;
  // The request works on a copy of the key, since beacon_rekey on either poller may replace and
  // delete identity_key while the request is out. context->key points into key_copy, so key_copy
  // must live as long as the context is used.
  if (beacon->identity_key != nullptr && beacon->identity_key->found && s.node_index <= 24) {
    receive_key_from_coin(beacon->identity_key, key_copy);
    memcpy(context->an, key_copy->an[s.node_index], 16);
    context->key = key_copy;
  } else if (s.node_index == beacon->primary_node) {
    // primary_an belongs to the primary node alone. Another node without a usable key keeps the
    // zeroed an and a null key.
    memcpy(context->an, beacon->primary_an, 16);
  }
}

// Steps back one second so that tells stamped within the cursor's own second are listed again;
// those already downloaded are dropped in beacon_process_batch. 1000 gives 999, and 0 stays 0
// instead of wrapping to 4294967295.
uint32_t beacon_peek_since(uint32_t cursor) { return cursor > 0 ? cursor - 1 : 0; }

// Reads the slot without locking, so the caller holds the beacon's mutex. Once since_inclusive is
// learned, a cursor of 1000 asks from 1001; before that it asks from 1000. At UINT32_MAX the
// cursor is used as it is, because adding one would wrap to 0 and ask for everything.
uint32_t beacon_ping_since(const BeaconNodeSlot* slot) {
  if (slot == nullptr) return 0;
  return slot->since_inclusive && slot->cursor < UINT32_MAX ? slot->cursor + 1 : slot->cursor;
}

// Returns the seconds to sleep now and doubles the stored value for the next failure. From 1,
// successive errors return 1, 2, 4 and so on up to BEACON_BACKOFF_MAX_S. slot must be a valid
// index. The caller does the sleeping, with the mutex released.
int32_t beacon_slot_record_error(BeaconConfig* beacon, int slot) {
  MutexLock lock(beacon->mutex);
  BeaconNodeSlot& s = beacon->slots[slot];
  if (s.backoff_s <= 0) s.backoff_s = 1;
  const int32_t sleep_s = s.backoff_s;
  s.up = 0;
  s.errors++;
  if (s.backoff_s <= BEACON_BACKOFF_MAX_S - 1) s.backoff_s = std::min(s.backoff_s * 2, (int32_t)BEACON_BACKOFF_MAX_S);
  // This is the next wait, already doubled, not the one returned to the caller.
  beacon->last_backoff_s = s.backoff_s;
  beacon->last_error_count = s.errors;
  return sleep_s;
}

// Ends a run of errors: the next failure waits one second again. Also lifts the global timestamp
// to the slot's cursor, and never lowers it, so a slot lagging behind the other cannot pull it
// back.
void beacon_slot_record_success(BeaconConfig* beacon, int slot) {
  MutexLock lock(beacon->mutex);
  BeaconNodeSlot& s = beacon->slots[slot];
  s.up = 1;
  s.backoff_s = 1;
  s.errors = 0;
  if (beacon->global_timestamp < s.cursor) beacon->global_timestamp = s.cursor;
  beacon->last_backoff_s = 1;
  beacon->last_error_count = 0;
}

// Reads the identity coin again and swaps it in. The inputs are copied under the mutex, the wallet
// is read without it, and the new key goes in under it again, so the other threads are not held up
// by the wallet read. On failure the old key stays in place.
bool beacon_rekey(BeaconConfig* beacon) {
  char wallet[BEACON_PATH_SIZE];
  uint32_t serial = 0;
  uint8_t primary = BEACON_PRIMARY_NODE;
  {
    MutexLock lock(beacon->mutex);
    str_copy_trunc(wallet, beacon->mail_wallet_path, sizeof wallet);
    serial = beacon->identity_serial_number;
    primary = beacon->primary_node;
  }
  if (serial == 0) {
    log_error(LOG_GEN, "Ombrix beacon: no identity coin in Mail wallet, cannot re-key (will retry with backoff)");
    return false;
  }
  auto coin = std::make_unique<EncryptionKeyCoin>();
  // The serial number is compared as well, so that a different coin can never take over the
  // beacon's identity.
  if (wallet_find_coin_by_sn(wallet, serial, coin.get()) != RESULT_SUCCESS || !coin->found ||
      coin->serial_number != serial) {
    encryption_key_result_clear(coin.get());
    log_error(LOG_GEN, "Ombrix beacon: identity coin SN=%u not loadable from Mail wallet, will retry with backoff",
              serial);
    return false;
  }
  // The beacon owns a plain heap copy; the temporary coin is cleared at once, before the failed
  // allocation is looked at, so it is cleared on both paths.
  auto* copy = new (std::nothrow) EncryptionKeyCoin(*coin);
  encryption_key_result_clear(coin.get());
  if (copy == nullptr) return false;
  EncryptionKeyCoin* old = nullptr;
  {
    MutexLock lock(beacon->mutex);
    beacon->identity_serial_number = copy->serial_number;
    beacon->identity_denomination = copy->denomination;
    memcpy(beacon->primary_an, copy->an[primary], 16);
    // The old key is only detached here and is cleared and deleted after the unlock.
    // beacon_build_context copies the key under this mutex, so after the swap it can no longer
    // reach the old one.
    old = beacon->identity_key;
    beacon->identity_key = copy;
  }
  if (old != nullptr) {
    encryption_key_result_clear(old);
    delete old;
  }
  log_info(LOG_GEN, "Ombrix beacon: re-keyed to DN%d.%u", copy->denomination, copy->serial_number);
  return true;
}

// Stores each tell before queueing it and returns how many were newly queued. all_persisted
// decides whether the caller may move the cursor: it turns false when a store fails or a stop
// leaves tells unhandled. In a batch of five with one downloaded, one already queued and three
// added, fresh is 4 and the result is 3.
int beacon_process_batch(BeaconConfig* beacon, const PeekPingResult* result, int node, bool* all_persisted) {
  bool persisted = true;
  int queued = 0, fresh = 0;
  const int count = result != nullptr ? result->parsed_count : 0;
  for (int i = 0; i < count; i++) {
    const TellRecord* tell = &result->tells[i];
    if (beacon_stop_is_requested(beacon)) {
      // The remaining tells were not stored, so the cursor must not pass them.
      persisted = false;
      break;
    }
    char hex[33];
    hex_encode_upper(tell->file_guid, 16, hex);
    log_info(LOG_GEN,
             "Ombrix beacon KALDU%d: notification %d/%d - guid=%s sender=DN%d.%u size=%u servers=%d files=%u "
             "manifest=%u type=%d",
             node, i + 1, count, hex, tell->sender_denomination, tell->sender_sn, tell->total_file_size,
             tell->server_count, tell->manifest_file_count, tell->manifest_version, tell->tell_type);
    bool downloaded;
    if (!beacon_tell_store_logged(tell, &downloaded, kBeaconPersistFailed, kBeaconCursorHeld)) {
      persisted = false;
      // One failed store holds the cursor back, but the other tells are still stored and queued.
      continue;
    }
    if (downloaded) continue;
    if (tell_is_terminal(tell->file_guid)) continue;
    fresh++;
    // The tell is already stored at this point, so skipping the queue does not count against
    // persisted.
    if (beacon_stop_is_requested(beacon)) continue;
    const int pushed = beacon_queue_push(tell, false);
    if (pushed == 0) {
      queued++;
    } else if (pushed == 2) {
      // Only the download is put off. The tell is in the database, so persisted stays true and the
      // cursor may move on.
      log_warn(LOG_GEN, "Ombrix beacon: download queue full (%d); tell stays pending for the retry sweep (beacon=%d)",
               static_cast<int>(BEACON_QUEUE_SIZE), node);
    }
  }
  if (queued > 0)
    log_info(LOG_GEN, "Beacon: %d notifications listed; downloading %d at a time", fresh,
             static_cast<int>(BEACON_WORKERS));
  // The callback and its argument are copied together under the mutex and called after it is
  // released, so a callback that calls back into the beacon does not block on it.
  BeaconBatchStatusFn status = nullptr;
  void* user = nullptr;
  {
    MutexLock lock(beacon->mutex);
    status = beacon->batch_status;
    user = beacon->user;
  }
  if (fresh > 0 && status != nullptr) status(fresh, user);
  if (all_persisted != nullptr) *all_persisted = persisted;
  return queued;
}

// Call only when the whole batch was stored: the cursor moves to the newest timestamp, and tells
// behind it that were not stored could be missed. With the cursor at 1000 and tells stamped 990
// and 1010 it becomes 1010; it never moves back.
void beacon_ts_update(BeaconConfig* beacon, int slot, const PeekPingResult* result) {
  uint32_t newest = 0;
  for (int i = 0; result != nullptr && i < result->parsed_count; i++)
    newest = std::max(newest, result->tells[i].timestamp);
  bool moved = false;
  char path[BEACON_PATH_SIZE];
  {
    MutexLock lock(beacon->mutex);
    BeaconNodeSlot& s = beacon->slots[slot];
    if (newest > 0) {
      s.cursor_set = 1;
      if (s.cursor < newest) {
        s.cursor = newest;
        moved = true;
      }
    } else if (s.cursor_set) {
      // Reached when no tell carried a timestamp. A cursor that was set before is brought up to a
      // fixed distance behind the present, held at 0 or above, and only if that is later than
      // where it stands.
      const int64_t fallback = std::max<int64_t>(now_unix() - BEACON_CURSOR_FALLBACK_S, 0);
      if (s.cursor < fallback) {
        s.cursor = static_cast<uint32_t>(std::min<int64_t>(fallback, UINT32_MAX));
        moved = true;
      }
    }
    if (beacon->global_timestamp < s.cursor) {
      beacon->global_timestamp = s.cursor;
      moved = true;
    }
    str_copy_trunc(path, beacon->ts_path, sizeof path);
  }
  // Saved only after a real move, so a repeated batch does not rewrite the file. The path was
  // copied under the mutex, which is released by now.
  if (moved && path[0] != '\0') beacon_ts_save(path, beacon);
}

// ---- Poller thread ------------------------------------------------------------------------------------

namespace {

enum class Next { kContinue, kMonitor, kLeave };

// A failed poll (code 10 re-keys first). Answers true when the caller should
// retry at once (after a successful re-key).
bool handle_error(BeaconConfig* b, int slot, int node, CoreResult rc, const char* what) {
  // Waiting does not cure a refused key, so the wallet is read again first. If that works, the
  // slot's back-off returns to 1 and no error is recorded; if not, the failure goes through the
  // ordinary back-off below.
  if (rc == PEEK_PING_STATUS_REFUSED) {
    log_warn(LOG_GEN, "Ombrix beacon: authentication failed, re-reading identity key from Mail wallet");
    bool have_wallet = false;
    {
      MutexLock lock(b->mutex);
      have_wallet = b->mail_wallet_path[0] != '\0';
    }
    if (!have_wallet) {
      log_error(LOG_GEN, "Ombrix beacon: no Mail wallet path configured, cannot re-key");
    } else if (beacon_rekey(b)) {
      MutexLock lock(b->mutex);
      b->slots[slot].backoff_s = 1;
      return true;
    }
  }
  uint32_t sn = 0;
  int dn = 0;
  int32_t backoff = 1;
  {
    MutexLock lock(b->mutex);
    sn = b->identity_serial_number;
    dn = b->identity_denomination;
    backoff = std::max(b->slots[slot].backoff_s, 1);
  }
  log_warn(LOG_GEN, "Ombrix beacon KALDU%d %s error (%d), SN=%u denom=%d, backoff %ds", node, what, rc, sn, dn,
           backoff);
  // Sleeps the value from before the doubling, which is the one just logged: at a back-off of 4
  // the log says 4s and the sleep is 4000 ms. A stop ends the sleep early.
  const int32_t sleep_s = beacon_slot_record_error(b, slot);
  idle(b, static_cast<int64_t>(sleep_s) * 1000);
  return false;
}

// A Ping that answered a tell stamped at its since value shows a node that
// answers the since second too: later Pings ask from the second after the
// cursor. True when this reply taught it.
bool learn_since_inclusive(BeaconConfig* b, int slot, const PeekPingResult* r, uint32_t since) {
  bool at_since = false;
  for (int i = 0; i < r->parsed_count && !at_since; i++) at_since = r->tells[i].timestamp == since;
  // A since of 0 teaches nothing, because a tell without a timestamp would match it too. With
  // since at 1000, a tell stamped 1000 sets the flag and later Pings from that cursor ask from
  // 1001.
  if (!at_since || since == 0) return false;
  MutexLock lock(b->mutex);
  // Already known, so this reply is not news, and after_ping_with_tells does not take its short
  // re-poll for it again.
  if (b->slots[slot].since_inclusive) return false;
  b->slots[slot].since_inclusive = 1;
  log_info(LOG_GEN, "Ombrix beacon KALDU%d: node answers tells at the since second; pinging past it",
           b->slots[slot].node_index);
  return true;
}

// Reads the Mail identity coin once when the beacon has none yet.
void load_identity_key(BeaconConfig* b) {
  bool need_key = false;
  {
    MutexLock lock(b->mutex);
    // Needs both a wallet path and a serial number to look up; a beacon without them goes on with
    // no key.
    need_key = b->identity_key == nullptr && b->mail_wallet_path[0] != '\0' && b->identity_serial_number != 0;
  }
  if (!need_key) return;
  auto coin = std::make_unique<EncryptionKeyCoin>();
  uint32_t serial = 0;
  char wallet[BEACON_PATH_SIZE];
  {
    MutexLock lock(b->mutex);
    serial = b->identity_serial_number;
    str_copy_trunc(wallet, b->mail_wallet_path, sizeof wallet);
  }
  if (wallet_find_coin_by_sn(wallet, serial, coin.get()) == RESULT_SUCCESS && coin->found) {
    auto* copy = new (std::nothrow) EncryptionKeyCoin(*coin);
    MutexLock lock(b->mutex);
    // Checked again because the wallet was read without the lock: the other poller runs the same
    // code at its start and may have put its key in first. The later copy is deleted; deleting a
    // null copy does nothing.
    if (copy != nullptr && b->identity_key == nullptr)
      b->identity_key = copy;
    else
      delete copy;
  }
  encryption_key_result_clear(coin.get());
}

// One poller thread's working set: its slot, node, transport, the request
// context and key, and the last answer.
struct PollerLoop {
  BeaconConfig* b = nullptr;
  int slot = 0;
  int node = 0;
  TransportOps* ops = nullptr;
  // ctx.key points at this object after beacon_build_context, so the two are kept together for the
  // life of the thread.
  std::unique_ptr<EncryptionKeyCoin> key = std::make_unique<EncryptionKeyCoin>();
  PeekPingContext ctx{};
  // Owns the parsed tells of one answer. Each path frees it before the next request, so anything
  // needed later, such as a count or flag, is read out first.
  PeekPingResult r;
};

// One Peek from the second before the cursor: <0 error (handled), else the number queued (0 also
// when the node listed nothing).
int peek_once(PollerLoop* p, int64_t t0) {
  BeaconConfig* b = p->b;
  beacon_build_context(b, p->slot, &p->ctx, p->key.get());
  // Replaces the plain cursor that beacon_build_context put in.
  p->ctx.since = beacon_peek_since(p->ctx.since);
  CoreResult rc = peek_run_policy(&p->ctx, p->node, p->ops, &p->r);
  // Checked before the result code, so a call cut by a stop is not recorded as a node error and no
  // back-off is slept.
  if (beacon_stop_is_requested(b)) {
    peek_ping_result_free(&p->r);
    return -1;
  }
  if (rc != RESULT_SUCCESS) {
    peek_ping_result_free(&p->r);
    handle_error(b, p->slot, p->node, rc, "peek");
    // The back-off sleep inside handle_error counts towards the pacing, as both are measured from
    // t0. After a successful re-key, which does not sleep, this keeps the retry from following at
    // once.
    pace(b, t0);
    return -1;
  }
  // An empty list is still a good answer: it clears the error count, and there is no cursor to
  // move.
  if (p->r.parsed_count == 0) {
    peek_ping_result_free(&p->r);
    beacon_slot_record_success(b, p->slot);
    return 0;
  }
  bool persisted = false;
  const int queued = beacon_process_batch(b, &p->r, p->node, &persisted);
  // When a tell could not be stored the cursor stays, and the next Peek lists the same tells
  // again.
  if (persisted) beacon_ts_update(b, p->slot, &p->r);
  beacon_slot_record_success(b, p->slot);
  peek_ping_result_free(&p->r);
  return queued;
}

// Peeks until a batch brings nothing new. True when the backlog is clear
// (not stopped).
bool catch_up(PollerLoop* p) {
  log_info(LOG_GEN, "Ombrix beacon KALDU%d: catchup phase", p->node);
  while (!beacon_stop_is_requested(p->b)) {
    const int64_t t0 = platform_monotonic_ms();
    const int queued = peek_once(p, t0);
    // Either a stop, which the loop condition catches, or an error that has already been waited
    // out, so the Peek is simply tried again.
    if (queued < 0) continue;
    if (queued == 0) {
      log_info(LOG_GEN,
               "Ombrix beacon KALDU%d: catchup got only already-known tell(s); backlog clear, entering monitor phase.",
               p->node);
      return true;
    }
    pace(p->b, t0);
  }
  return false;
}

// After a Ping that brought tells: a quick answer means the node had them
// waiting, so the poller pauses before asking again.
void after_ping_with_tells(PollerLoop* p, uint64_t elapsed) {
  BeaconConfig* b = p->b;
  // Must run before the result is freed, and compares with ctx.since, the value this Ping really
  // asked with, not with the cursor that is about to move.
  const bool learned = learn_since_inclusive(b, p->slot, &p->r, p->ctx.since);
  bool persisted = false;
  const int queued = beacon_process_batch(b, &p->r, p->node, &persisted);
  if (persisted) beacon_ts_update(b, p->slot, &p->r);
  beacon_slot_record_success(b, p->slot);
  // Read before the free for the log line below.
  const int known = p->r.parsed_count;
  peek_ping_result_free(&p->r);
  // A slow answer means the node held the Ping until mail came, so the next one can go out
  // directly. The pauses below keep a node that answers at once from being asked in a tight loop.
  if (elapsed > static_cast<uint64_t>(BEACON_QUICK_PING_MS)) return;
  if (queued > 0) {
    idle(b, BEACON_AFTER_QUEUE_SLEEP_MS);
  } else if (learned) {
    idle(b, BEACON_REPOLL_MS);  // the next Ping asks past the known second
  } else {
    log_info(LOG_GEN,
             "Ombrix beacon KALDU%d: PING returned %d already-known tell(s) in %llu ms; idling %us before "
             "next poll.",
             p->node, known, static_cast<unsigned long long>(elapsed), static_cast<unsigned>(BEACON_IDLE_MS / 1000));
    idle(b, BEACON_IDLE_MS);
  }
}

// Long-polls with Ping until stopped.
void monitor(PollerLoop* p) {
  BeaconConfig* b = p->b;
  log_info(LOG_GEN, "Ombrix beacon KALDU%d: monitor phase (long-poll)", p->node);
  while (!beacon_stop_is_requested(b)) {
    const int64_t t0 = platform_monotonic_ms();
    beacon_build_context(b, p->slot, &p->ctx, p->key.get());
    {
      MutexLock lock(b->mutex);
      // Overrides the plain cursor from beacon_build_context with the Ping's own rule. The mutex
      // is taken here because beacon_ping_since does not lock.
      p->ctx.since = beacon_ping_since(&b->slots[p->slot]);
    }
    const uint32_t timeout = policy_timeout_ms(POLICY_OP_OMBRIX_PING);
    CoreResult rc = ping_run(&p->ctx, p->node, p->ops, timeout, &p->r);
    // Held at 0 before the cast, as a negative difference would become a huge unsigned time and
    // pass for a long poll.
    const uint64_t elapsed = static_cast<uint64_t>(std::max<int64_t>(platform_monotonic_ms() - t0, 0));
    if (beacon_stop_is_requested(b)) {
      peek_ping_result_free(&p->r);
      break;
    }
    if (rc == RESULT_SUCCESS && p->r.parsed_count > 0) {
      after_ping_with_tells(p, elapsed);
      continue;
    }
    if (rc == RESULT_SUCCESS) {
      // Copied out before the free, as it is needed after peek_once has reused the result.
      const bool window_ended = p->r.long_poll_ended != 0;
      peek_ping_result_free(&p->r);
      beacon_slot_record_success(b, p->slot);
      // A tell stamped within the cursor's second that reached the node after the cursor moved
      // is never answered by a Ping: look for it before idling.
      if (peek_once(p, platform_monotonic_ms()) > 0) continue;
      // The node held the Ping for its whole window and no mail came: wait for mail again
      // at once, as after a long poll the transport ended. Idling here would leave the
      // mailbox unwatched for ten minutes after every quiet window. A node that ends its
      // Pings at once does not long-poll, and is not asked again every second.
      if (window_ended && elapsed > static_cast<uint64_t>(BEACON_QUICK_PING_MS)) {
        log_debug(LOG_GEN, "Ombrix beacon KALDU%d: node's long-poll window ended without mail; re-polling", p->node);
        idle(b, BEACON_REPOLL_MS);
        continue;
      }
      idle(b, BEACON_IDLE_MS);
      continue;
    }
    const uint8_t ended = p->r.long_poll_ended;
    peek_ping_result_free(&p->r);
    // A long poll that ran out without mail comes back with a code other than success. It is told
    // apart from a real failure here and recorded as a success, so a quiet mailbox does not build
    // up back-off.
    if (ping_long_poll_ended(rc, ended, elapsed, timeout)) {
      log_debug(LOG_GEN, "Ombrix beacon KALDU%d: long poll ended without mail after %u s; re-polling", p->node,
                timeout / 1000);
      beacon_slot_record_success(b, p->slot);
      idle(b, BEACON_REPOLL_MS);
      continue;
    }
    handle_error(b, p->slot, p->node, rc, "ping");
  }
}

void poller_run(BeaconConfig* b, int slot) {
  int node = 0;
  BeaconDownloadFn callback = nullptr;
  SlotTransport wrap{};
  TransportOps ops{};
  {
    MutexLock lock(b->mutex);
    node = b->slots[slot].node_index;
    callback = b->download;
    b->running = 1;
    b->slots[slot].active = 1;
    b->slots[slot].up = 1;
    if (b->slots[slot].backoff_s <= 0) b->slots[slot].backoff_s = 1;
    // Made under the mutex because it reads b->transport. It lives on this stack frame, which
    // lasts until the last request is done.
    wrap = SlotTransport{b, slot, b->transport};
  }
  log_info(LOG_GEN, "Ombrix beacon thread started: KALDU%d %s (on_new_mail=%p)", node,
           slot == 0 ? "primary" : "secondary", reinterpret_cast<void*>(callback));
  slot_transport_init(&ops, &wrap);
  // Comes before the first Peek so that its context can carry the key.
  load_identity_key(b);

  PollerLoop p;
  p.b = b;
  p.slot = slot;
  p.node = node;
  p.ops = &ops;
  peek_ping_result_init(&p.r);
  // The order matters: catch_up first drains the backlog with Peeks, and only then does monitor
  // hold long polls. A stop during the first skips the second.
  if (catch_up(&p) && !beacon_stop_is_requested(b)) monitor(&p);
  peek_ping_result_free(&p.r);
  // Wipes the copied key before the memory is released; ctx held a copy of the an and a pointer to
  // the key.
  memset(p.key.get(), 0, sizeof *p.key);
  memset(&p.ctx, 0, sizeof p.ctx);
  {
    MutexLock lock(b->mutex);
    b->slots[slot].active = 0;
    b->slots[slot].inflight_call = 0;
    // running stays set while the other poller is active. 1 - slot names that other slot, which
    // works only for exactly two slots.
    b->running = b->slots[1 - slot].active ? 1 : 0;
  }
  log_info(LOG_GEN, "Ombrix beacon KALDU%d thread stopped", node);
}

void* poller_entry(void* arg) {
  auto* a = static_cast<PollerArg*>(arg);
  poller_run(a->beacon, a->slot);
  // Set after poller_run has returned, so the thread no longer touches the beacon once the join
  // loop sees it.
  g_pollers[a->slot].done.store(true);
  return nullptr;
}

}  // namespace

// ---- Start and stop -------------------------------------------------------------------------------------

CoreResult beacon_start_threads(BeaconConfig* beacon) {
  if (beacon == nullptr || beacon->transport == nullptr) return RESULT_INVALID_PARAM;
  MutexLock threads(g_threads_mutex);
  {
    MutexLock lock(beacon->mutex);
    // A second start while running succeeds without making more threads, whose records would
    // overwrite those still to be joined.
    if (beacon->running) return RESULT_SUCCESS;
    // Cleared before any thread exists: a flag left from the last stop would make the new threads
    // leave at once.
    beacon->stop_requested = 0;
    beacon->running = 1;
    beacon_slots_reset_locked(beacon);
  }
  g_running_beacon = beacon;
  int workers = 0;
  // Workers come first, so that something is there to take the tells the pollers queue. If one
  // fails to start, no poller is started at all.
  for (auto& w : g_workers)
    if (start_thread(&w, beacon_download_worker_run, beacon)) workers++;
  bool ok = workers == BEACON_WORKERS;
  if (!ok) log_error(LOG_GEN, "Ombrix beacon: only %d of %d download workers started", workers, BEACON_WORKERS);
  for (int i = 0; ok && i < BEACON_SLOTS; i++) {
    g_poller_args[i] = PollerArg{beacon, i};
    if (!start_thread(&g_pollers[i], poller_entry, &g_poller_args[i])) {
      log_error(LOG_GEN, "Failed to start Ombrix beacon thread %d", i);
      ok = false;
    }
  }
  if (!ok) {
    {
      // Released before the joins below, since the leaving threads take this mutex to see the stop
      // and to clear their slot.
      MutexLock lock(beacon->mutex);
      beacon->stop_requested = 1;
    }
    receive_generation_bump();
    for (auto& p : g_pollers) join_thread(&p);
    for (auto& w : g_workers) join_thread(&w);
    MutexLock lock(beacon->mutex);
    // Done by hand because a poller clears running only when it leaves, and perhaps none was
    // started.
    beacon->running = 0;
    return RESULT_ERROR;
  }
  log_info(LOG_GEN, "Started %d Ombrix beacon thread(s)", static_cast<int>(BEACON_SLOTS));
  return RESULT_SUCCESS;
}

// Asks for the stop without waiting for it; beacon_join_threads does the waiting.
void beacon_stop_request(BeaconConfig* beacon) {
  if (beacon == nullptr) return;
  {
    MutexLock lock(beacon->mutex);
    // The flag goes up before the calls are cut. In the other order a poller could send a new call
    // after the cut and sit out its timeout.
    beacon->stop_requested = 1;
  }
  receive_generation_bump();
  cancel_inflight(beacon);
  beacon_download_workers_wake();
}

// Call after beacon_stop_request: without the flag the pollers do not leave and this waits without
// end. g_threads_mutex is held throughout, so a start cannot overlap the joins.
void beacon_join_threads() {
  MutexLock threads(g_threads_mutex);
  BeaconConfig* beacon = g_running_beacon;
  for (auto& p : g_pollers) {
    // A Ping may open its socket just after the stop's cut: cut again until
    // the poller has left.
    while (p.started && !p.done.load()) {
      if (beacon != nullptr) cancel_inflight(beacon);
      platform_sleep_ms(20);
    }
    join_thread(&p);
  }
  // Joined after the pollers, which can still queue tells until they have left.
  for (auto& w : g_workers) join_thread(&w);
  g_running_beacon = nullptr;
  // Has to be last: a worker uses its queue entry without the queue lock, so entries may be
  // deleted only when no worker is left.
  beacon_queue_clear();
}

// The beacon's download queue and its workers: the process-wide queue of
// tells to fetch (urgent first, then in arrival order), the in-flight table
// that keeps one tell from being downloaded twice at once, and the worker
// threads that store each tell, then download it or claim its payment. The
// pollers (mail/beacon_poller.cpp) fill the queue and start and stop the
// workers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "core/log.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/wire_codec.h"
#include "mail/beacon_parts.h"
#include "mail/beacon_poller.h"
#include "mail/mail_db.h"
#include "mail/payments.h"
#include "mail/received_tells.h"
#include "mail/tell_payments.h"

namespace {

std::atomic<int> g_workers_running{0};
// ---- Process-wide queue -------------------------------------------------------------------

struct InflightSlot {
  uint8_t guid[16];
  bool used;
};

Mutex g_queue_mutex;
// Wakes an idle download worker when an entry is queued (or a stop is asked),
// instead of at the end of its 50 ms sleep.
std::condition_variable g_queue_cv;
Mutex g_payment_mutex;  // one claim at a time
DownloadQueueEntry* g_queue[BEACON_QUEUE_SIZE] OMBRIX_GUARDED_BY(g_queue_mutex) = {};
InflightSlot g_inflight[BEACON_QUEUE_SIZE] OMBRIX_GUARDED_BY(g_queue_mutex) = {};
uint64_t g_sequence OMBRIX_GUARDED_BY(g_queue_mutex) = 0;

// ---- Download workers ----------------------------------------------------------------------------------

DownloadQueueEntry* take_next() {
  MutexLock lock(g_queue_mutex);
  int best = -1;
  for (int i = 0; i < BEACON_QUEUE_SIZE; i++) {
    DownloadQueueEntry* e = g_queue[i];
    if (e == nullptr || e->taken) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    DownloadQueueEntry* b = g_queue[best];
    if ((e->urgent && !b->urgent) || (e->urgent == b->urgent && e->sequence < b->sequence)) best = i;
  }
  if (best < 0) return nullptr;
  g_queue[best]->taken = 1;
  return g_queue[best];
}

void release_entry(DownloadQueueEntry* entry) {
  MutexLock lock(g_queue_mutex);
  for (auto& slot : g_queue) {
    if (slot == entry) {
      slot = nullptr;
      break;
    }
  }
  delete entry;
}

// 0 added; 1 a duplicate in flight; 2 added without room (no protection).
int inflight_add(const uint8_t guid[16]) {
  MutexLock lock(g_queue_mutex);
  for (const auto& s : g_inflight)
    if (s.used && memcmp(s.guid, guid, 16) == 0) return 1;
  for (auto& s : g_inflight) {
    if (!s.used) {
      memcpy(s.guid, guid, 16);
      s.used = true;
      return 0;
    }
  }
  return 2;
}

void claim_payment(BeaconConfig* b, const TellRecord* tell) {
  char wallet[BEACON_PATH_SIZE];
  {
    MutexLock lock(b->mutex);
    str_copy_trunc(wallet, b->default_wallet_path, sizeof wallet);
  }
  MutexLock pay(g_payment_mutex);
  PaymentClaimResult claim;
  CoreResult rc = ombrix_payment_claim(wallet, tell->file_guid, &claim);
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_GEN, "OMBRIX-PAYMENT auto-claim deferred for retry (%s)", core_result_name(rc));
    return;
  }
  if (!claim.status_recorded) {
    const int64_t amount = claim.total_units > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)claim.total_units;
    rc = tell_set_payment(tell->file_guid, amount);
    if (rc != RESULT_SUCCESS && rc != RESULT_NOT_FOUND) {
      log_warn(LOG_GEN, "OMBRIX-PAYMENT beacon claim status retry failed (%s); leaving pending", core_result_name(rc));
      return;
    }
    log_info(LOG_GEN, "OMBRIX-PAYMENT beacon claim status persisted on retry");
  }
  rc = tell_mark_downloaded(tell->file_guid);
  if (rc != RESULT_SUCCESS)
    log_warn(LOG_GEN, "OMBRIX-PAYMENT claimed but could not finish tell (%s)", core_result_name(rc));
}

void worker_handle(BeaconConfig* b, DownloadQueueEntry* entry) {
  const TellRecord* tell = &entry->tell;
  int beacon_node = BEACON_PRIMARY_NODE;
  {
    MutexLock lock(b->mutex);
    beacon_node = b->primary_node;
  }
  if (ombrix_db_handle() != nullptr && tell_is_terminal(tell->file_guid)) return;
  const int added = inflight_add(tell->file_guid);
  if (added == 1) {
    log_info(LOG_GEN, "Ombrix beacon: duplicate in-flight tell ignored (beacon=%d)", beacon_node);
    return;
  }
  if (added == 2) log_warn(LOG_GEN, "Ombrix beacon: in-flight GUID table is full; duplicate protection degraded");
  struct InflightGuard {
    const TellRecord* t;
    ~InflightGuard() { beacon_inflight_remove(t); }
  } guard{tell};
  bool downloaded;
  if (!beacon_tell_store_logged(tell, &downloaded, "could not store", "download skipped, it will be offered again"))
    return;
  if (downloaded) {
    log_info(LOG_GEN, "Ombrix beacon: duplicate downloaded tell ignored (beacon=%d)", beacon_node);
    return;
  }
  BeaconDownloadFn download = nullptr;
  BeaconGiveUpFn give_up = nullptr;
  void* user = nullptr;
  {
    MutexLock lock(b->mutex);
    download = b->download;
    give_up = b->give_up;
    user = b->user;
  }
  if (tell->tell_type == TELL_TYPE_PAYMENT) {
    claim_payment(b, tell);
    // Retried payment tells count their attempts too, so a claim that keeps failing ends.
    beacon_inflight_remove(tell);
    if (entry->from_retry && give_up != nullptr && !beacon_stop_is_requested(b)) give_up(tell, user);
    return;
  }
  if (download == nullptr) {
    log_warn(LOG_GEN, "Ombrix beacon: on_new_mail callback not set, skipping download");
    return;
  }
  if (entry->from_retry) {
    char hex[33];
    hex_encode_upper(tell->file_guid, 16, hex);
    log_info(LOG_GEN, "Ombrix download-retry: retrying stored tell %s from DN%d.%u (%u bytes, %d servers)", hex,
             tell->sender_denomination, tell->sender_sn, tell->total_file_size, tell->server_count);
  } else {
    log_info(LOG_GEN, "Ombrix beacon: processing notification from DN%d.%u (%u bytes, %d servers, beacon=%d)",
             tell->sender_denomination, tell->sender_sn, tell->total_file_size, tell->server_count, beacon_node);
  }
  download(tell, user);
  beacon_inflight_remove(tell);
  if (entry->from_retry && give_up != nullptr && !beacon_stop_is_requested(b)) give_up(tell, user);
}

// Sleeps up to BEACON_WORKER_POLL_MS, less when an entry is queued meanwhile
// or a stop is asked. A wake-up that finds nothing (another worker took the
// entry) only sends the caller round its loop again.
void wait_for_entry() {
  MutexLock lock(g_queue_mutex);
  for (const DownloadQueueEntry* e : g_queue)
    if (e != nullptr && !e->taken) return;  // queued since the look: no wait
  g_queue_cv.wait_for(lock.native(), std::chrono::milliseconds(BEACON_WORKER_POLL_MS));
}

}  // namespace

// ---- Workers' thread and wake-up ------------------------------------------------------------

void* beacon_download_worker_run(void* arg) {
  auto* b = static_cast<BeaconConfig*>(arg);
  g_workers_running.fetch_add(1);
  while (!beacon_stop_is_requested(b)) {
    DownloadQueueEntry* entry = take_next();
    if (entry == nullptr) {
      wait_for_entry();
      continue;
    }
    worker_handle(b, entry);
    release_entry(entry);
  }
  g_workers_running.fetch_sub(1);
  return nullptr;
}

void beacon_download_workers_wake() { g_queue_cv.notify_all(); }

// ---- Queue ---------------------------------------------------------------------------------------------------

namespace {

// With the queue lock held: the queued entry for the GUID (nullptr when
// none) and the first free slot (-1 when the queue is full).
DownloadQueueEntry* queue_find(const uint8_t guid[16], int* free_slot) OMBRIX_REQUIRES(g_queue_mutex) {
  *free_slot = -1;
  DownloadQueueEntry* found = nullptr;
  for (int i = 0; i < BEACON_QUEUE_SIZE; i++) {
    DownloadQueueEntry* e = g_queue[i];
    if (e == nullptr) {
      if (*free_slot < 0) *free_slot = i;
    } else if (found == nullptr && memcmp(e->tell.file_guid, guid, 16) == 0) {
      found = e;
    }
  }
  return found;
}

// With the queue lock held: a new entry for the tell in the free slot, next
// in sequence; nullptr without memory.
DownloadQueueEntry* queue_add(int free_slot, const TellRecord* tell) OMBRIX_REQUIRES(g_queue_mutex) {
  auto* entry = new (std::nothrow) DownloadQueueEntry();
  if (entry == nullptr) return nullptr;
  entry->tell = *tell;
  entry->sequence = ++g_sequence;
  g_queue[free_slot] = entry;
  return entry;
}

}  // namespace

int beacon_queue_push(const TellRecord* tell, bool from_retry) {
  if (tell == nullptr) return 2;
  MutexLock lock(g_queue_mutex);
  int free_slot;
  if (queue_find(tell->file_guid, &free_slot) != nullptr) return 1;
  if (free_slot < 0) return 2;
  DownloadQueueEntry* entry = queue_add(free_slot, tell);
  if (entry == nullptr) return 2;
  entry->from_retry = from_retry ? 1 : 0;
  g_queue_cv.notify_one();
  return 0;
}

bool beacon_requeue_tell(BeaconConfig* beacon, const TellRecord* tell, int64_t now) {
  (void)now;
  if (beacon == nullptr || tell == nullptr || ombrix_db_handle() == nullptr) return false;
  bool downloaded;
  if (!beacon_tell_store_logged(tell, &downloaded, kBeaconPersistFailed, kBeaconCursorHeld)) return false;
  if (downloaded || tell_is_terminal(tell->file_guid) || beacon_stop_is_requested(beacon)) return false;
  const int pushed = beacon_queue_push(tell, true);
  if (pushed == 2) {
    log_warn(LOG_GEN, "Ombrix beacon: download queue full (%d); tell stays pending for the retry sweep (beacon=%d)",
             static_cast<int>(BEACON_QUEUE_SIZE), BEACON_PRIMARY_NODE);
  }
  return pushed == 0;
}

int beacon_download_now(BeaconConfig* beacon, const TellRecord* tell) {
  if (beacon == nullptr || tell == nullptr || ombrix_db_handle() == nullptr) return 5;
  bool downloaded = false;
  if (tell_is_downloaded(tell->file_guid, &downloaded) == RESULT_SUCCESS && downloaded) return 3;
  if (tell_is_terminal(tell->file_guid)) return 4;
  if (beacon_stop_is_requested(beacon) || g_workers_running.load() == 0) return 5;
  MutexLock lock(g_queue_mutex);
  for (const auto& s : g_inflight)
    if (s.used && memcmp(s.guid, tell->file_guid, 16) == 0) return 2;
  int free_slot;
  DownloadQueueEntry* queued = queue_find(tell->file_guid, &free_slot);
  if (queued != nullptr) {
    if (queued->taken) return 2;
    queued->urgent = 1;
    return 1;
  }
  if (free_slot < 0) return 5;
  DownloadQueueEntry* entry = queue_add(free_slot, tell);
  if (entry == nullptr) return 5;
  entry->urgent = 1;
  g_queue_cv.notify_one();
  return 0;
}

int beacon_tell_queue_state(const uint8_t guid[16]) {
  if (guid == nullptr) return 0;
  MutexLock lock(g_queue_mutex);
  for (const auto& s : g_inflight)
    if (s.used && memcmp(s.guid, guid, 16) == 0) return 2;
  for (const DownloadQueueEntry* e : g_queue)
    if (e != nullptr && memcmp(e->tell.file_guid, guid, 16) == 0) return e->taken ? 2 : 1;
  return 0;
}

void beacon_inflight_remove(const TellRecord* tell) {
  if (tell == nullptr) return;
  MutexLock lock(g_queue_mutex);
  for (auto& s : g_inflight) {
    if (s.used && memcmp(s.guid, tell->file_guid, 16) == 0) {
      s.used = false;
      memset(s.guid, 0, 16);
    }
  }
}

int beacon_queue_count() {
  MutexLock lock(g_queue_mutex);
  int n = 0;
  for (const DownloadQueueEntry* e : g_queue) n += e != nullptr;
  return n;
}

void beacon_queue_clear() {
  MutexLock lock(g_queue_mutex);
  for (auto& e : g_queue) {
    delete e;
    e = nullptr;
  }
}

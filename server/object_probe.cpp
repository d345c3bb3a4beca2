/*
 * Limits how often one client key may probe, and builds the fixed-size answer about a single
 * object. The limiter counts in fixed windows: probe_limiter_allow takes the limiter's lock, has
 * find_slot pick a slot and then checks that slot's count against the limit. object_probe_answer
 * does not consult the limiter, so a caller has to ask it first; the answer reads the object's
 * fields while it holds the store lock.
 */
#include "server/object_probe.h"

#include <cstring>
#include <ctime>

#include "core/thread_annotations.h"
#include "core/wire_codec.h"
#include "server/object_store.h"

void probe_limiter_init(ProbeLimiter* limiter, uint32_t limit, uint32_t window_sec) {
  if (!limiter) return;
  MutexLock guard(limiter->lock);
  memset(limiter->slots, 0, sizeof limiter->slots);
  limiter->limit = limit != 0 ? limit : PROBE_LIMIT_DEFAULT;
  limiter->window_sec = window_sec != 0 ? window_sec : PROBE_WINDOW_SEC_DEFAULT;
}

namespace {

bool window_ended(const ProbeLimiter* limiter, const ProbeSlot& slot, uint64_t now) OMBRIX_REQUIRES(limiter->lock) {
  // The subtraction is unsigned: a now before window_start wraps to a huge number, so that window
  // counts as ended.
  return now - slot.window_start >= limiter->window_sec;
}

// The client's own slot, else one to give it: free or ended first, else the
// one whose window began first.
ProbeSlot* find_slot(ProbeLimiter* limiter, uint32_t key, uint64_t now, bool* own) OMBRIX_REQUIRES(limiter->lock) {
  ProbeSlot* reusable = nullptr;
  ProbeSlot* oldest = nullptr;
  for (uint32_t i = 0; i < PROBE_LIMITER_SLOTS; i++) {
    // The search starts at key % 64 and wraps around the table, so key 130 starts at slot 2.
    ProbeSlot& slot = limiter->slots[(key + i) % PROBE_LIMITER_SLOTS];
    if (slot.used && slot.key == key) {
      *own = true;
      return &slot;
    }
    if (!reusable && (!slot.used || window_ended(limiter, slot, now))) reusable = &slot;
    if (slot.used && (!oldest || slot.window_start < oldest->window_start)) oldest = &slot;
  }
  *own = false;
  // With nothing reusable every slot is in use, so oldest is set and the result is never null.
  return reusable ? reusable : oldest;
}

}  // namespace

bool probe_limiter_allow(ProbeLimiter* limiter, uint32_t key, uint64_t now) {
  if (!limiter) return true;
  MutexLock guard(limiter->lock);
  bool own = false;
  ProbeSlot* slot = find_slot(limiter, key, now, &own);
  if (!own) {
    slot->used = 1;
    slot->key = key;
    slot->window_start = now;
    slot->count = 0;
  }
  if (window_ended(limiter, *slot, now)) {
    slot->window_start = now;
    slot->count = 0;
  }
  // A refused probe is not counted, so count stops at the limit.
  if ((uint32_t)slot->count >= limiter->limit) return false;
  slot->count++;
  return true;
}

void probe_limiter_destroy(ProbeLimiter* limiter) {
  if (!limiter) return;
  MutexLock guard(limiter->lock);
  memset(limiter->slots, 0, sizeof limiter->slots);
}

int object_probe_answer(ObjectStore* store, const uint8_t* payload, size_t payload_length,
                        uint8_t answer[OBJECT_PROBE_ANSWER_SIZE]) {
  if (!answer) return -1;
  // Zeroed before the other checks, so a refusal or an absent object leaves no stale bytes behind.
  memset(answer, 0, OBJECT_PROBE_ANSWER_SIZE);
  if (!store || !payload || payload_length != OBJECT_PROBE_PAYLOAD_SIZE) return -1;
  {
    RecursiveMutexLock guard(store->lock);
    const StoredObject* object = object_store_find_object(store, payload, payload[16]);
    if (object_is_readable(object, (uint64_t)time(nullptr))) {
      answer[0] = 1;
      be_put64(answer + 1, object->generation);
      answer[9] = object->payment;
    }
  }
  memcpy(answer + 10, payload + 17, 16);
  return 0;
}

/*
 * Keeps the latest echo result of each node and uses it for two things: choosing servers and
 * timing download retries. Echo results enter through one update call, which also counts nodes
 * that came back after being unreachable. Other threads read copies under the tracker's mutex, and
 * the readers give neutral values while the tracker is inactive. The retry schedule belongs to its
 * caller and has no lock here. A pass compares the recovery counters with the schedule's own copy,
 * requeues the tells that are due, and then drops the slots of tells it did not see.
 */
#include "mail/server_health.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/node_list.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "mail/beacon_poller.h"
#include "mail/received_tells.h"

namespace {

// One mutex guards all fields. The recovery counts start at 0 on each initialization, and a
// last_update of 0 in an entry marks a node that has had no echo yet.
struct Tracker {
  Mutex mutex;
  bool active OMBRIX_GUARDED_BY(mutex) = false;
  HealthTrackerEntry entries[HEALTH_NODE_COUNT] OMBRIX_GUARDED_BY(mutex) = {};
  int64_t updated_mono_ms[HEALTH_NODE_COUNT] OMBRIX_GUARDED_BY(mutex) = {};
  uint32_t recoveries[HEALTH_NODE_COUNT] OMBRIX_GUARDED_BY(mutex) = {};
  uint32_t recovery_events OMBRIX_GUARDED_BY(mutex) = 0;
};

Tracker g_tracker;

int64_t default_wall_s() { return platform_wall_ms() / 1000; }
int64_t default_mono_ms() { return platform_monotonic_ms(); }
// The clocks are atomic pointers, so they can be exchanged while other threads read the time. Wall
// time stamps the entries; ages use monotonic time, which a change of the system clock does not
// disturb.
std::atomic<int64_t (*)()> g_wall_s{&default_wall_s};
std::atomic<int64_t (*)()> g_mono_ms{&default_mono_ms};

// The caller must already hold the tracker's mutex.
bool any_updated_locked() OMBRIX_REQUIRES(g_tracker.mutex) {
  for (const auto& e : g_tracker.entries)
    if (e.last_update != 0) return true;
  return false;
}

}  // namespace

#ifdef OMBRIX_FAILPOINTS
// Null for either clock brings back the platform clock.
void health_tracker_set_clock(int64_t (*wall_s)(), int64_t (*monotonic_ms)()) {
  g_wall_s.store(wall_s ? wall_s : &default_wall_s);
  g_mono_ms.store(monotonic_ms ? monotonic_ms : &default_mono_ms);
}
#endif

// A second call while active returns early and keeps the collected data. The provider is
// registered after the mutex is released, so the tracker's lock is not held during a call into
// other code.
void health_tracker_init() {
  {
    MutexLock lock(g_tracker.mutex);
    if (g_tracker.active) return;
    memset(g_tracker.entries, 0, sizeof g_tracker.entries);
    memset(g_tracker.updated_mono_ms, 0, sizeof g_tracker.updated_mono_ms);
    memset(g_tracker.recoveries, 0, sizeof g_tracker.recoveries);
    g_tracker.recovery_events = 0;
    g_tracker.active = true;
  }
  node_health_set_provider(&health_snapshot_provider);
  log_info(LOG_GEN, "Ombrix health tracker initialized");
}

// The tracker goes inactive before the provider is removed, so a snapshot asked for in between
// returns false instead of old data.
void health_tracker_shutdown() {
  {
    MutexLock lock(g_tracker.mutex);
    if (!g_tracker.active) return;
    g_tracker.active = false;
  }
  node_health_set_provider(nullptr);
}

bool health_tracker_active() {
  MutexLock lock(g_tracker.mutex);
  return g_tracker.active;
}

// A count outside the array range is clamped, and nodes beyond the count keep their earlier state.
// Nothing is stored while the tracker is inactive.
void health_update_from_echo(int count, const uint8_t* reached, const uint8_t* no_reply, const int32_t* latency) {
  if (reached == nullptr || no_reply == nullptr || latency == nullptr) return;
  const int n = std::clamp(count, 0, static_cast<int>(HEALTH_NODE_COUNT));
  const int64_t wall = g_wall_s.load()();
  const int64_t mono = g_mono_ms.load()();
  int reachable_count = 0;
  {
    MutexLock lock(g_tracker.mutex);
    if (!g_tracker.active) return;
    bool recovered = false;
    for (int i = 0; i < n; i++) {
      HealthTrackerEntry& e = g_tracker.entries[i];
      // A node counts as reachable only if it was reached and is not also marked as giving no
      // reply.
      const bool now_reachable = reached[i] != 0 && no_reply[i] == 0;
      // A node's first echo is not a recovery, since there is no earlier failure to recover from.
      if (e.last_update != 0 && !e.reachable && now_reachable) {
        g_tracker.recoveries[i]++;
        recovered = true;
      }
      e.reachable = now_reachable ? 1 : 0;
      e.latency_ms = latency[i];
      // A clock reading 0 would read as "never updated".
      e.last_update = wall > 0 ? wall : 1;
      g_tracker.updated_mono_ms[i] = mono;
      reachable_count += now_reachable ? 1 : 0;
    }
    // One echo adds at most one event, however many nodes return. If nodes 3 and 7 come back
    // together, each node's count rises by 1 and the event count also rises by 1, not 2.
    if (recovered) g_tracker.recovery_events++;
  }
  log_info(LOG_GEN, "Ombrix health updated: %d/%d KALDUs reachable", reachable_count, n);
}

// Returns true once at least one node has had an echo. A node without one is marked unknown, and
// its age and latency then carry no meaning.
bool health_snapshot_provider(NodeHealthEntry out[NODE_CHOICE_NODES]) {
  if (out == nullptr) return false;
  const int64_t mono = g_mono_ms.load()();
  MutexLock lock(g_tracker.mutex);
  if (!g_tracker.active) return false;
  bool any = false;
  for (int i = 0; i < HEALTH_NODE_COUNT; i++) {
    const HealthTrackerEntry& e = g_tracker.entries[i];
    out[i].known = e.last_update != 0 ? 1 : 0;
    out[i].answering = e.reachable;
    out[i].latency_ms = static_cast<uint32_t>(std::max(e.latency_ms, 0));
    const int64_t age = mono - g_tracker.updated_mono_ms[i];
    // The age is held within 32 bits: a negative difference becomes 0 and a very large one stays
    // at the maximum instead of wrapping round to a small age.
    out[i].age_ms = age > 0 ? static_cast<uint32_t>(std::min<int64_t>(age, UINT32_MAX)) : 0;
    any = any || e.last_update != 0;
  }
  return any;
}

// A result of 0 has several causes: the node is unreachable, had no echo yet or is out of range,
// or the tracker is inactive. Use health_entry and its last_update to tell an unreachable node
// from one not yet heard.
uint8_t health_node_reachable(int node_index) {
  if (node_index < 0 || node_index >= HEALTH_NODE_COUNT) return 0;
  MutexLock lock(g_tracker.mutex);
  return g_tracker.active ? g_tracker.entries[node_index].reachable : 0;
}

bool health_node_usable(int node_index) { return node_is_usable(node_index); }

HealthTrackerEntry health_entry(int node_index) {
  HealthTrackerEntry e{};
  if (node_index < 0 || node_index >= HEALTH_NODE_COUNT) return e;
  MutexLock lock(g_tracker.mutex);
  if (g_tracker.active) e = g_tracker.entries[node_index];
  return e;
}

void health_recovery_snapshot(uint32_t out[HEALTH_NODE_COUNT]) {
  if (out == nullptr) return;
  MutexLock lock(g_tracker.mutex);
  for (int i = 0; i < HEALTH_NODE_COUNT; i++) out[i] = g_tracker.active ? g_tracker.recoveries[i] : 0;
}

uint32_t health_recovery_events() {
  MutexLock lock(g_tracker.mutex);
  return g_tracker.active ? g_tracker.recovery_events : 0;
}

// Without any echo data, or with the tracker inactive, the candidates are returned unfiltered,
// because an empty list would leave the caller without servers at start-up. Once one node has had
// an echo, nodes not known to be reachable are left out, so the result can be 0. At most
// `capacity` indexes are written, in candidate order.
int health_healthy_servers(int* out, int capacity) {
  if (out == nullptr || capacity <= 0) return 0;
  uint8_t candidates[HEALTH_NODE_COUNT] = {};
  int candidate_count = 0;
  mail_servers_copy_indexes(candidates, &candidate_count);
  candidate_count = std::clamp(candidate_count, 0, static_cast<int>(HEALTH_NODE_COUNT));
  int count = 0;
  bool active = false;
  bool any = false;
  {
    MutexLock lock(g_tracker.mutex);
    active = g_tracker.active;
    any = active && any_updated_locked();
    for (int i = 0; i < candidate_count && count < capacity; i++) {
      const int node = candidates[i];
      if (any && (node >= HEALTH_NODE_COUNT || !g_tracker.entries[node].reachable)) continue;
      out[count++] = node;
    }
  }
  if (any)
    log_info(LOG_GEN, "Ombrix health: %d/%d Ombrix servers healthy", count, candidate_count);
  else if (active)
    log_info(LOG_GEN, "Ombrix health: no echo data yet, using all %d servers", count);
  return count;
}

// ---- Download-retry schedule ------------------------------------------------------

namespace {

const int64_t kBackoff[] = {60, 120, 300, 900, 3600};

DownloadRetrySlot* find_slot(DownloadRetrySchedule* s, const uint8_t guid[16]) {
  for (auto& slot : s->slots)
    if (slot.used && memcmp(slot.file_guid, guid, 16) == 0) return &slot;
  return nullptr;
}

}  // namespace

void dlretry_init(DownloadRetrySchedule* schedule) {
  if (schedule != nullptr) memset(schedule, 0, sizeof *schedule);
}

// Attempt 1 waits 60 seconds and attempt 3 waits 300. From attempt 5 on the wait stays at 3600,
// and below 1 there is no wait.
int64_t dlretry_backoff_seconds(int attempt) {
  if (attempt < 1) return 0;
  const int count = static_cast<int>(sizeof kBackoff / sizeof kBackoff[0]);
  return kBackoff[std::min(attempt, count) - 1];
}

// Sets one bit per node that holds part of the tell, so nodes 3 and 7 give 0x88. Entries of
// another kind or with a number out of range are skipped, and a mask of 0 means no node is known.
uint32_t dlretry_tell_node_mask(const TellRecord* tell) {
  if (tell == nullptr) return 0;
  uint32_t mask = 0;
  const int n = std::clamp(tell->server_count, 0, static_cast<int>(TELL_MAX_SERVERS));
  for (int i = 0; i < n; i++) {
    const TellServerEntryDecoded& e = tell->servers[i];
    if (e.kind == TELL_ENTRY_KIND_NODE && e.server < HEALTH_NODE_COUNT) mask |= 1u << e.server;
  }
  return mask;
}

// Starts a pass: it clears every seen mark, even when no counters are given, and brings retries
// forward for nodes that recovered.
void dlretry_on_node_health(DownloadRetrySchedule* schedule, const uint32_t* recovery_counters) {
  if (schedule == nullptr) return;
  uint32_t changed = 0;
  if (recovery_counters != nullptr) {
    // The first counters are only a baseline. Treating them as changes would bring retries forward
    // for recoveries that happened before this schedule began.
    if (!schedule->counters_set) {
      memcpy(schedule->node_counters, recovery_counters, sizeof schedule->node_counters);
      schedule->counters_set = 1;
    } else {
      for (int i = 0; i < HEALTH_NODE_COUNT; i++) {
        if (recovery_counters[i] != schedule->node_counters[i]) {
          schedule->node_counters[i] = recovery_counters[i];
          changed |= 1u << i;
        }
      }
    }
  }
  for (auto& slot : schedule->slots) {
    slot.seen = 0;
    if (changed == 0 || !slot.used) continue;
    // A slot with no known nodes reacts to any recovery, as the one it waits for cannot be told.
    // The minimum can move a retry earlier but never later, and counting from the last attempt
    // keeps a gap after it.
    if (slot.node_mask == 0 || (slot.node_mask & changed) != 0)
      slot.due = std::min(slot.due, slot.last_attempt + DLRETRY_RECOVERY_NUDGE_S);
  }
}

// Also marks the tell's slot as seen, even when it is not due yet. Without that mark the sweep
// would drop the slot and its backoff would start over. A tell without a slot is due at once if
// one is free; with a full table it waits for the pause to end.
bool dlretry_is_due(DownloadRetrySchedule* schedule, const uint8_t guid[16], int64_t now) {
  if (schedule == nullptr || guid == nullptr) return true;
  if (DownloadRetrySlot* slot = find_slot(schedule, guid)) {
    slot->seen = 1;
    return now >= slot->due;
  }
  for (const auto& slot : schedule->slots)
    if (!slot.used) return true;
  return now >= schedule->pause_until;
}

void dlretry_record_attempt(DownloadRetrySchedule* schedule, const uint8_t guid[16], uint32_t node_mask, int64_t now) {
  if (schedule == nullptr || guid == nullptr) return;
  DownloadRetrySlot* slot = find_slot(schedule, guid);
  if (slot == nullptr) {
    for (auto& candidate : schedule->slots) {
      if (!candidate.used) {
        slot = &candidate;
        memset(slot, 0, sizeof *slot);
        slot->used = 1;
        memcpy(slot->file_guid, guid, 16);
        break;
      }
    }
  }
  // With no free slot the attempt cannot be remembered for this tell. A pause is noted instead,
  // and it takes effect only at the sweep, so other tells without a slot can still go out in the
  // current pass.
  if (slot == nullptr) {
    schedule->pending_pause = now + DLRETRY_FULL_PAUSE_S;
    return;
  }
  slot->seen = 1;
  slot->node_mask = node_mask;
  slot->last_attempt = now;
  if (slot->attempts < DLRETRY_MAX_ATTEMPTS) slot->attempts++;
  // The count is raised first, so a new slot gets the first step: an attempt at 1000 is due again
  // at 1060.
  slot->due = now + dlretry_backoff_seconds(slot->attempts);
}

// Must run after all pending tells were checked, because a missing seen mark is taken to mean that
// the tell is no longer pending.
void dlretry_sweep_unseen(DownloadRetrySchedule* schedule) {
  if (schedule == nullptr) return;
  for (auto& slot : schedule->slots)
    if (slot.used && !slot.seen) memset(&slot, 0, sizeof slot);
  if (schedule->pending_pause != 0) {
    schedule->pause_until = schedule->pending_pause;
    schedule->pending_pause = 0;
  }
}

int dlretry_run_pass(DownloadRetrySchedule* schedule, BeaconConfig* beacon, int64_t now) {
  if (schedule == nullptr || beacon == nullptr) return 0;
  TellRecord* pending = nullptr;
  int count = 0;
  if (tell_get_pending(now, &pending, &count) != RESULT_SUCCESS) count = 0;
  uint32_t counters[HEALTH_NODE_COUNT];
  health_recovery_snapshot(counters);
  // Has to come before the loop: it clears the marks that the loop sets and may make some slots
  // due in this very pass.
  dlretry_on_node_health(schedule, counters);
  int queued = 0;
  for (int i = 0; i < count; i++) {
    const TellRecord* tell = &pending[i];
    if (!dlretry_is_due(schedule, tell->file_guid, now)) continue;
    // A tell that could not be requeued is not recorded as an attempt, so its wait does not grow
    // and it is tried again in the next pass.
    if (!beacon_requeue_tell(beacon, tell, now)) continue;
    dlretry_record_attempt(schedule, tell->file_guid, dlretry_tell_node_mask(tell), now);
    queued++;
  }
  if (pending != nullptr) tell_list_free(pending);
  dlretry_sweep_unseen(schedule);
  return queued;
}

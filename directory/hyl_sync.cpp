/*
 * Pulls directory changes from remote nodes into the local mirror on one background thread. The
 * worker loops over run_cycle, which takes a queued kick or makes its own task, gathers transport,
 * key and node list, and passes the shards one by one to sync_shard; read_shard_on then fetches,
 * applies and saves page by page. Callers and worker share the state under g_mutex, while the
 * atomics let a stop or kick reach the worker without a lock. hyl_sync_start must have started the
 * worker before hyl_sync_kick is accepted, and hyl_sync_stop joins the thread before clearing the
 * shared state.
 */
#include "directory/hyl_sync.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "coins/key_coin.h"
#include "core/log.h"
#include "core/node_list.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/thread_annotations.h"
#include "core/transport_slot.h"
#include "core/wire_codec.h"
#include "directory/hyl_client.h"
#include "directory/hyl_local.h"

namespace {

constexpr const char* kStoppedMessage = "Background directory sync stopped when Ombrix closed";

// Guards everything below but the atomics. Never destroyed.
Mutex g_mutex;
// Same values as hyl_sync_settings_default, and what hyl_sync_settings_current answers before the
// first start; keep the two in step.
HylSyncSettings g_settings OMBRIX_GUARDED_BY(g_mutex) = {1, 60, 10, 200};
bool g_started OMBRIX_GUARDED_BY(g_mutex) = false;
// Holds a joinable thread only while g_started is true.
pthread_t g_thread OMBRIX_GUARDED_BY(g_mutex);
// Id of the kick no cycle has taken up yet; an empty string means none is pending.
char g_queued_task[HYL_SYNC_TASK_ID_SIZE] OMBRIX_GUARDED_BY(g_mutex);
bool g_queued_full OMBRIX_GUARDED_BY(g_mutex) = false;
// Hyl_sync_kick hands this id out only while g_status.running is set as well, because run_cycle
// fills it in before the cycle is marked running.
char g_running_task[HYL_SYNC_TASK_ID_SIZE] OMBRIX_GUARDED_BY(g_mutex);
// Raised once per cycle that reaches its shards, so that a given shard starts on a different node
// from one cycle to the next.
int g_rotation OMBRIX_GUARDED_BY(g_mutex) = 0;
char g_data_dir[512] OMBRIX_GUARDED_BY(g_mutex);
HylSyncStatus g_status OMBRIX_GUARDED_BY(g_mutex);

// Set by other threads, read by the worker between its steps and pages.
std::atomic<bool> g_stop{false};
// Ends a wait early. It is set under g_mutex together with the queued id and cleared by run_cycle
// under the same lock, so flag and id stay in step.
std::atomic<bool> g_kick{false};
std::atomic<HylSyncHealthyNodesFn> g_healthy_fn{nullptr};
#ifdef OMBRIX_FAILPOINTS
std::atomic<bool> g_test_hold{false};
#endif

// Start and stop serialise on this one (held across the join, which the
// worker never waits for).
Mutex g_lifecycle OMBRIX_ACQUIRED_BEFORE(g_mutex);

// Brings a value into 1..max: with max 200, 0 becomes 1 and 300 becomes 200.
int32_t clamp_positive(int32_t value, int32_t max) {
  if (value <= 0) return 1;
  return value > max ? max : value;
}

// Wall time, because these seconds are stored in the mirror and shown in the status; cycle
// durations use the monotonic clock instead.
int64_t now_seconds() { return platform_wall_ms() / 1000; }

// Waits up to `ms` in steps of 500 ms; false when a stop came, true
// otherwise (also when a kick ended the wait early, if `kick_ends`).
bool wait_sliced(int64_t ms, bool kick_ends) {
  while (ms > 0) {
    // Stop is tested before kick because hyl_sync_stop sets both flags, and a stop must not be
    // taken for a kick.
    if (g_stop.load()) return false;
    if (kick_ends && g_kick.load()) return true;
    // The last step is only the remainder: 1200 ms is slept as 500, 500 and 200.
    const int64_t step = std::min<int64_t>(ms, HYL_SYNC_STEP_MS);
    platform_sleep_ms((uint32_t)step);
    ms -= step;
  }
  return !g_stop.load();
}

int healthy_nodes(int* out, int capacity) {
  // Loaded once, so a change of the hook between the test and the call cannot turn the pointer
  // null.
  HylSyncHealthyNodesFn fn = g_healthy_fn.load();
  int n = 0;
  if (fn) {
    n = fn(out, capacity);
  } else {
    uint8_t indexes[NODE_LIST_COUNT];
    int count = 0;
    mail_servers_copy_indexes(indexes, &count);
    for (int i = 0; i < count && n < capacity; i++) out[n++] = indexes[i];
  }
  // Keep only valid, distinct indexes.
  int kept = 0;
  // Compacts in place: kept never passes i, so no unread entry is overwritten. The capacity test
  // guards against a hook that answers more than it could fill. For example 3, 3, 40, 7 becomes 3,
  // 7, as 40 is outside the node range; the order of preference survives.
  for (int i = 0; i < n && i < capacity; i++) {
    const int node = out[i];
    if (node < 0 || node >= HYL_SYNC_NODE_COUNT) continue;
    if (std::find(out, out + kept, node) != out + kept) continue;
    out[kept++] = node;
  }
  return kept;
}

// Feed order: (updated_at, denomination, serial number).
bool cursor_after(const HylChangesCursor& a, const HylChangesCursor& b) {
  // Strictly after: equal positions answer false, which is how a node that repeats its cursor is
  // noticed. (100, 5, 7) is after (100, 5, 6) but not after itself.
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  if (a.denomination != b.denomination) return a.denomination > b.denomination;
  return a.serial_number > b.serial_number;
}

// The state of one cycle.
struct Cycle {
  char task[HYL_SYNC_TASK_ID_SIZE];
  // Starts as the configured shard count and is then lowered to the number of healthy nodes.
  // Stored positions are keyed by it, so it must not change once the shards start.
  int K;
  int page_size;
  int healthy[HYL_SYNC_NODE_COUNT];
  int healthy_count;
  // This array and resyncs are indexed by node index, not by place in the healthy list, and last
  // for one cycle.
  bool non_hyl[HYL_SYNC_NODE_COUNT];
  int resyncs[HYL_SYNC_NODE_COUNT];
  const TransportOps* transport;
  EncryptionKeyCoin key;
  // Counts only entries of committed pages, so it equals live plus tombs.
  int records;
  int live;
  int tombs;
  int shards_ok;
  int shards_failed;
};

// The next node after `from` in the healthy list (wrapping round) that is
// neither marked nor `from` itself; -1 when there is none.
int next_node_after(const Cycle& c, int from) {
  int at = -1;
  for (int i = 0; i < c.healthy_count; i++) {
    if (c.healthy[i] == from) at = i;
  }
  // Walks one full turn starting behind `from`: with nodes 3, 7, 9 and `from` 7 it tries 9, then
  // 3, then rejects 7 itself. A `from` that is not in the list is treated as if it stood first.
  for (int step = 1; step <= c.healthy_count; step++) {
    const int node = c.healthy[((at < 0 ? 0 : at) + step) % c.healthy_count];
    if (node != from && !c.non_hyl[node]) return node;
  }
  return -1;
}

// Tells sync_shard what to do next: only kLeft leads to a try on another node, kShardFailed gives
// up this shard but not the cycle, and kStopped ends the cycle.
enum class PageLoop { kComplete, kLeft, kShardFailed, kStopped };

// Applies one page in one batch; false on a store error (rolled back).
bool apply_page(const HylChangesPage& page, int* live, int* tombs) {
  CoreResult rc = hyl_local_begin_batch();
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "HYL-SYNC begin_batch failed: %s", core_result_name(rc));
    return false;
  }
  // Counted locally and handed out only after the commit, so a page that was rolled back adds
  // nothing to the totals.
  int l = 0, t = 0;
  for (int i = 0; i < page.count; i++) {
    const HylChangeEntry& e = page.entries[i];
    if (e.is_tombstone) {
      rc = hyl_local_tombstone(e.user.denomination, e.user.serial_number, e.deleted_at);
      if (rc != RESULT_SUCCESS) {
        log_error(LOG_CMD, "HYL-SYNC tombstone apply failed den=%d sn=%u: %s", e.user.denomination,
                  e.user.serial_number, core_result_name(rc));
        // Each failure inside the loop must close the batch before returning, since the next page
        // opens a new one.
        hyl_local_rollback_batch();
        return false;
      }
      t++;
    } else {
      rc = hyl_local_upsert(&e.user);
      if (rc != RESULT_SUCCESS) {
        log_error(LOG_CMD, "HYL-SYNC upsert failed den=%d sn=%u: %s", e.user.denomination, e.user.serial_number,
                  core_result_name(rc));
        hyl_local_rollback_batch();
        return false;
      }
      l++;
    }
  }
  rc = hyl_local_commit_batch();
  if (rc != RESULT_SUCCESS) {
    // A failed COMMIT is rolled back by the mirror.
    log_error(LOG_CMD, "HYL-SYNC commit_batch failed: %s", core_result_name(rc));
    return false;
  }
  *live = l;
  *tombs = t;
  return true;
}

// Reads shard g from `node` until the shard is complete or the node is left.
PageLoop read_shard_on(Cycle* c, int g, int node) {
  // The narrowing loses nothing: K is at most 25 and healthy_nodes lets through only indexes below
  // HYL_SYNC_NODE_COUNT.
  const uint8_t K = (uint8_t)c->K, shard = (uint8_t)g, kaldu = (uint8_t)node;
  {
    // Published before the first fetch, so that after a move the status shows the new node and not
    // the one that was left.
    MutexLock lock(g_mutex);
    g_status.shards[g].node_index = kaldu;
    g_status.shards[g].done = 0;
  }
  HylChangesCursor cursor = {0, 0, 0};
  int64_t stored_last_sync = 0;
  HylCursor stored;
  if (hyl_local_get_cursor(kaldu, K, shard, &stored) == RESULT_SUCCESS) {
    cursor = {stored.updated_at, stored.denomination, stored.serial_number};
    // Kept unchanged through the page-by-page saves, so a pass that breaks off does not look like
    // a completed sync.
    stored_last_sync = stored.last_sync_at;
  } else {
    int64_t furthest = 0;
    int64_t start = 0;
    // Positions of other nodes are only a hint for this one, hence the overlap of an hour: a
    // furthest position of 10000 starts at 6400, while 1800 would give -1800 and is raised to 0.
    // If no furthest position can be read, the shard starts from 0.
    if (hyl_local_max_cursor(K, shard, &furthest) == RESULT_SUCCESS) start = furthest - HYL_SYNC_REBASE_SECONDS;
    if (start < 0) start = 0;
    cursor = {start, 0, 0};
    log_debug(LOG_CMD, "HYL-SYNC rebase cursor kaldu=%u K=%u shard=%u updated_at=%lld", kaldu, K, shard,
              (long long)start);
  }

  HylChangesPage page;
  // The loop frees the page ahead of every fetch, including the first, so it has to be in a
  // defined state by then.
  memset(&page, 0, sizeof page);
  PageLoop outcome = PageLoop::kLeft;
  int tries = 1;
  while (true) {
    if (g_stop.load()) {
      outcome = PageLoop::kStopped;
      break;
    }
    hyl_changes_page_free(&page);
    CoreResult rc = hyl_changes_fetch(node, c->K, g, &cursor, 0, 0, c->page_size, &c->key, c->transport,
                                      EXECUTOR_MODE_PARALLEL, &page);
    // No answer, an unreadable page and a refused status all count as a failed try of the same
    // page with the same cursor. A non-HYL status is not retried, since it speaks about the node
    // and not about this request.
    bool try_failed = false;
    if (rc != RESULT_SUCCESS && !page.responded) {
      log_warn(LOG_CMD, "HYL-SYNC no response kaldu=%u shard=%u try=%d res=%s", kaldu, shard, tries,
               core_result_name(rc));
      try_failed = true;
    } else if (rc != RESULT_SUCCESS) {
      try_failed = true;  // answered success with a page that does not read (logged by the client)
    } else if (hyl_status_is_non_hyl(page.status)) {
      log_warn(LOG_CMD, "HYL-SYNC kaldu=%u is non-HYL (status=%u) \xE2\x80\x94 marking for this cycle", kaldu,
               page.status);
      // Lasts for the rest of the cycle: later shards and moves pass over this node without asking
      // it again.
      c->non_hyl[node] = true;
      outcome = PageLoop::kLeft;
      break;
    } else if (!kaldu_status_is_success(page.status)) {
      log_warn(LOG_CMD, "HYL-SYNC kaldu=%u shard=%u status=%u (0x%02X) try=%d", kaldu, shard, page.status, page.status,
               tries);
      try_failed = true;
    }
    if (try_failed) {
      // With three tries the waits are 1 s and 2 s; the third failure leaves the node at once,
      // without another wait.
      if (tries >= HYL_SYNC_PAGE_TRIES) {
        outcome = PageLoop::kLeft;
        break;
      }
      const int backoff_s = tries;  // 1 s before the second try, 2 s before the third
      tries++;
      log_warn(LOG_CMD, "HYL-SYNC page retry %d/%d kaldu=%u shard=%u backoff=%ds", tries, HYL_SYNC_PAGE_TRIES, kaldu,
               shard, backoff_s);
      if (!wait_sliced((int64_t)backoff_s * 1000, true)) {
        outcome = PageLoop::kStopped;
        break;
      }
      continue;
    }

    if (page.resync_required) {
      // The count is per node and not per shard, so a node that already started over on one shard
      // fails the next shard on which it asks again.
      if (c->resyncs[node] > 0) {
        // A node that keeps asking to start over would hold the worker here.
        log_warn(LOG_CMD, "HYL-SYNC kaldu=%u shard=%u asked for a second resync this cycle \xE2\x80\x94 failing shard",
                 kaldu, shard);
        outcome = PageLoop::kShardFailed;
        break;
      }
      c->resyncs[node]++;
      log_warn(LOG_CMD, "HYL-SYNC resync_required kaldu=%u shard=%u \xE2\x80\x94 zeroing cursor", kaldu, shard);
      // Only the cursor in memory goes back to zero. The stored position stays until a later page
      // saves over it, so a stop before then finds the old position next time.
      cursor = {0, 0, 0};
      tries = 1;
      continue;
    }
    if (page.has_more && !cursor_after(page.next_cursor, cursor)) {
      // has_more with a cursor that stays or goes back would fetch the same
      // pages for ever: the pass over this shard ends here.
      log_warn(LOG_CMD,
               "HYL-SYNC kaldu=%u shard=%u has_more without cursor progress (cursor=%lld den=%d sn=%u, "
               "next=%lld den=%d sn=%u) \xE2\x80\x94 failing shard",
               kaldu, shard, (long long)cursor.updated_at, cursor.denomination, cursor.serial_number,
               (long long)page.next_cursor.updated_at, page.next_cursor.denomination, page.next_cursor.serial_number);
      outcome = PageLoop::kShardFailed;
      break;
    }
    int live = 0, tombs = 0;
    if (page.count > 0) {
      // The cursor moves and is saved only after the page is committed. Saving it first could skip
      // the page's entries for good if the commit failed.
      if (!apply_page(page, &live, &tombs)) {
        log_error(LOG_CMD, "HYL-SYNC store error \xE2\x80\x94 aborting shard %u", shard);
        outcome = PageLoop::kShardFailed;
        break;
      }
      c->records += page.count;
      c->live += live;
      c->tombs += tombs;
      cursor = page.next_cursor;
    }
    log_debug(LOG_CMD, "HYL-SYNC page kaldu=%u K=%u shard=%u count=%d has_more=%d live=%d tomb=%d cursor_at=%lld",
              kaldu, K, shard, page.count, page.has_more, live, tombs, (long long)cursor.updated_at);
    if (page.has_more) {
      HylCursor save = {cursor.updated_at, cursor.denomination, cursor.serial_number, stored_last_sync};
      // Saving after each page lets an interrupted pass resume here. A failed save is only logged:
      // the entries are already in the mirror, and the cost is reading them again from the older
      // position.
      rc = hyl_local_save_cursor(kaldu, K, shard, &save);
      if (rc != RESULT_SUCCESS)
        log_warn(LOG_CMD, "HYL-SYNC save_cursor failed kaldu=%u shard=%u: %s", kaldu, shard, core_result_name(rc));
      // The limit on tries applies to each page, so scattered failures in a long shard do not add
      // up.
      tries = 1;
      continue;
    }
    const int64_t now = now_seconds();
    // Last page: the completion time replaces the old last sync time only here.
    HylCursor save = {cursor.updated_at, cursor.denomination, cursor.serial_number, now};
    rc = hyl_local_save_cursor(kaldu, K, shard, &save);
    if (rc != RESULT_SUCCESS)
      log_warn(LOG_CMD, "HYL-SYNC save_cursor failed kaldu=%u shard=%u: %s", kaldu, shard, core_result_name(rc));
    {
      MutexLock lock(g_mutex);
      g_status.shards[g].cursor_updated_at = cursor.updated_at;
      g_status.shards[g].completed_at = now;
      g_status.shards[g].done = 1;
      // Keeps the latest time even if the wall clock steps back between two shards.
      if (now > g_status.last_sync_at) g_status.last_sync_at = now;
    }
    log_info(LOG_CMD, "HYL-SYNC shard %u/%u complete on kaldu %u", shard + 1u, (unsigned)K, kaldu);
    outcome = PageLoop::kComplete;
    break;
  }
  hyl_changes_page_free(&page);
  return outcome;
}

// One shard, moved once to another node when its first node is left.
// False when the cycle must end (stopped).
bool sync_shard(Cycle* c, int g, int rotation) {
  // K never exceeds the number of healthy nodes, so the shards of one cycle begin on different
  // nodes. With 12 nodes and rotation 1, shard 0 begins at list place 1 and shard 9 at place 10.
  int node = c->healthy[(g + rotation) % c->healthy_count];
  if (c->non_hyl[node]) {
    node = next_node_after(*c, node);
    if (node < 0) {
      log_warn(LOG_CMD, "HYL-SYNC shard %d: all remaining KALDUs non-HYL", g);
      // Returns true although the shard failed: false is kept for a stop, and the remaining shards
      // still get their turn.
      c->shards_failed++;
      return true;
    }
  }
  char message[128];
  snprintf(message, sizeof message, "shard %d/%d, %d records", g + 1, c->K, c->records);
  char members[256];
  snprintf(members, sizeof members,
           "\"phase\": \"shard\", \"shard_index\": %d, \"shard_count\": %d, \"kaldu_id\": %d, "
           "\"records_applied\": %d",
           g, c->K, node, c->records);
  // Progress depends on the shard number alone: with 10 shards it goes from 5 for the first to 86
  // for the last, leaving room for the 99 that run_cycle reports at the end.
  task_update_running(c->task, std::min(95, g * 90 / c->K + 5), message, members);

  bool moved = false;
  while (true) {
    const PageLoop outcome = read_shard_on(c, g, node);
    if (outcome == PageLoop::kComplete) {
      c->shards_ok++;
      return true;
    }
    if (outcome == PageLoop::kStopped) {
      c->shards_failed++;
      return false;
    }
    if (outcome == PageLoop::kShardFailed) {
      c->shards_failed++;
      return true;
    }
    // The second node was left too. One move is the limit, which bounds the time a single shard
    // can take from the others.
    if (moved) {
      log_warn(LOG_CMD, "HYL-SYNC shard %u failed after reassignment \xE2\x80\x94 skipping", (unsigned)g);
      c->shards_failed++;
      return true;
    }
    const int next = next_node_after(*c, node);
    if (next < 0) {
      log_warn(LOG_CMD, "HYL-SYNC shard %u: no alternate healthy KALDU \xE2\x80\x94 failed", (unsigned)g);
      c->shards_failed++;
      return true;
    }
    log_warn(LOG_CMD, "HYL-SYNC reassigning shard %u from kaldu %u -> %u (rebased)", (unsigned)g, (unsigned)node,
             (unsigned)next);
    // The next pass looks up this node's own stored position, or a rebased one; the cursor reached
    // on the old node is not carried over.
    node = next;
    moved = true;
  }
}

void cycle_end_running() {
  MutexLock lock(g_mutex);
  g_status.running = 0;
  g_running_task[0] = '\0';
}

void run_cycle() {
  // The parentheses zero the whole struct, which the counters, the node marks and the resync
  // counts rely on.
  Cycle* c = new (std::nothrow) Cycle();
  if (!c) {
    log_error(LOG_CMD, "HYL-SYNC out of memory for a cycle");
    return;
  }
  bool full = false;
  bool create = false;
  {
    // Id, full flag and kick flag are taken in one locked step. A kick arriving later therefore
    // queues afresh and sets the flag again, instead of having it wiped.
    MutexLock lock(g_mutex);
    if (g_queued_task[0]) {
      str_copy_trunc(c->task, g_queued_task, sizeof c->task);
      full = g_queued_full;
      g_queued_task[0] = '\0';
      g_queued_full = false;
      g_kick.store(false);
    } else {
      g_kick.store(false);
      create = true;
    }
  }
  if (create && task_create_new(c->task, sizeof c->task, "HYL sync starting...") != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "HYL-SYNC could not create a task file");
  }
  {
    // Settings are copied once, so the cycle works with one shard count and page size throughout.
    MutexLock lock(g_mutex);
    str_copy_trunc(g_running_task, c->task, sizeof g_running_task);
    c->page_size = g_settings.page_size;
    c->K = g_settings.shards;
  }
  const int64_t start_ms = platform_monotonic_ms();

  // Ends the cycle early and frees it, so callers must return straight away and not touch `c`
  // again. The task is failed first because its id lives in the struct.
  auto fail = [&](const char* task_message) {
    task_fail(c->task, task_message);
    cycle_end_running();
    encryption_key_result_clear(&c->key);
    delete c;
  };

  if (full) {
    log_info(LOG_CMD, "HYL-SYNC full resync requested \xE2\x80\x94 clearing cursors");
    CoreResult rc = hyl_local_clear_cursors();
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD, "HYL-SYNC clear_cursors failed: %s", core_result_name(rc));
      return fail("Failed to clear cursors for full resync");
    }
  }
  if (!hyl_local_is_open()) {
    log_error(LOG_CMD, "HYL-SYNC local store not open \xE2\x80\x94 aborting cycle");
    return fail("HYL local store not open");
  }
  c->transport = core_transport();
  if (!c->transport) {
    log_error(LOG_CMD, "HYL-SYNC transport not initialized");
    return fail("Transport not initialized");
  }
  if (encryption_key_search_all(0, &c->key) != RESULT_SUCCESS || !c->key.found) {
    log_error(LOG_CMD, "HYL-SYNC no encryption key available");
    return fail("No encryption key available");
  }
  c->healthy_count = healthy_nodes(c->healthy, HYL_SYNC_NODE_COUNT);
  // Having no node to read from is treated as a skip: the task completes instead of failing, and
  // neither the rotation nor the shard status of the previous cycle is touched.
  if (c->healthy_count <= 0) {
    log_warn(LOG_CMD, "HYL-SYNC no healthy servers \xE2\x80\x94 skipping cycle (retry next interval)");
    task_update_running(c->task, 100, "Skipped: no healthy servers",
                        "\"skipped\": true, \"reason\": \"no_healthy_servers\"");
    task_complete_plain(c->task, "Skipped: no healthy servers");
    cycle_end_running();
    encryption_key_result_clear(&c->key);
    delete c;
    return;
  }
  // With 10 configured shards and 4 healthy nodes the cycle runs 4 shards, using the positions
  // stored for a count of 4. The upper bound also keeps shard indexes inside the status array.
  c->K = std::max(1, std::min(c->K, c->healthy_count));
  int rotation = 0;
  {
    // Running is set together with the fresh shard list, so a status reader never sees a running
    // cycle with the shards of the one before.
    MutexLock lock(g_mutex);
    rotation = g_rotation++;
    g_status.running = 1;
    memset(g_status.shards, 0, sizeof g_status.shards);
    g_status.shard_count = c->K;
    for (int g = 0; g < c->K; g++) g_status.shards[g].shard_index = (uint8_t)g;
  }
  log_info(LOG_CMD, "HYL-SYNC cycle start K=%d healthy=%d rotation=%d full=%d task=%s", c->K, c->healthy_count,
           rotation, full ? 1 : 0, c->task);
  char message[256];
  char members[512];
  snprintf(message, sizeof message, "Syncing %d shards across %d healthy KALDUs", c->K, c->healthy_count);
  snprintf(members, sizeof members, "\"phase\": \"sync\", \"K\": %d, \"healthy\": %d, \"full\": %s", c->K,
           c->healthy_count, full ? "true" : "false");
  task_update_running(c->task, 1, message, members);

  bool stopped = false;
  for (int g = 0; g < c->K; g++) {
    if (g_stop.load() || !sync_shard(c, g, rotation)) {
      stopped = true;
      break;
    }
  }
  // Only the page fetches use the key, so it is cleared as soon as the shard loop ends, whether or
  // not it ran through.
  encryption_key_result_clear(&c->key);

  // Looks at the flag again because a stop may arrive after the last shard; the task is then
  // cancelled even though the shards were read.
  if (stopped || g_stop.load()) {
    task_cancel(c->task, kStoppedMessage);
  } else {
    const unsigned long long duration = (unsigned long long)(platform_monotonic_ms() - start_ms);
    snprintf(members, sizeof members,
             "\"records_applied\": \"%d\", \"live_upserts\": \"%d\", \"tombstones\": \"%d\", \"shards_ok\": \"%d\", "
             "\"shards_failed\": \"%d\"",
             c->records, c->live, c->tombs, c->shards_ok, c->shards_failed);
    task_add_data(c->task, members);
    log_info(LOG_CMD,
             "HYL-SYNC cycle end K=%d healthy=%d records=%d live=%d tomb=%d shards_ok=%d shards_failed=%d "
             "duration_ms=%llu",
             c->K, c->healthy_count, c->records, c->live, c->tombs, c->shards_ok, c->shards_failed, duration);
    // One completed shard is enough for the task to complete, with the failed ones given in the
    // counts; it fails only when no shard completed.
    if (c->shards_ok > 0) {
      int64_t live_rows = 0, deleted_rows = 0;
      if (hyl_local_counts(&live_rows, &deleted_rows) == RESULT_SUCCESS) {
        snprintf(message, sizeof message,
                 "HYL sync complete: %d changes (%d live, %d tombstones), local copy %lld live records, %d/%d "
                 "shards ok",
                 c->records, c->live, c->tombs, (long long)live_rows, c->shards_ok, c->K);
      } else {
        snprintf(message, sizeof message, "HYL sync complete: %d changes (%d live, %d tombstones), %d/%d shards ok",
                 c->records, c->live, c->tombs, c->shards_ok, c->K);
      }
      snprintf(members, sizeof members,
               "\"phase\": \"done\", \"records_applied\": %d, \"live\": %d, \"tombstones\": %d, \"shards_ok\": %d, "
               "\"shards_failed\": %d, \"duration_ms\": %llu",
               c->records, c->live, c->tombs, c->shards_ok, c->shards_failed, duration);
      task_update_running(c->task, 99, message, members);
      task_complete_plain(c->task, message);
    } else {
      snprintf(message, sizeof message, "All %d shards failed (records applied: %d)", c->K, c->records);
      task_fail(c->task, message);
    }
  }
  // Comes after the task has its final state, so until then a kick is answered with this task's id
  // instead of queuing another cycle.
  cycle_end_running();
  delete c;
}

int interval_minutes() {
  MutexLock lock(g_mutex);
  return g_settings.interval_minutes;
}

void* worker_main(void*) {
  // Used for the log line only; the loop below reads the interval afresh on each turn.
  const bool kick_only = interval_minutes() <= 0;
  log_info(LOG_CMD, "HYL-SYNC worker started (boot_delay=%dms, interval=%s)", HYL_SYNC_BOOT_DELAY_MS,
           kick_only ? "kick-only" : "periodic");
  // A kick cuts the boot delay short but stays set, and run_cycle clears it when it takes the
  // queued id.
  bool boot_ok = wait_sliced(HYL_SYNC_BOOT_DELAY_MS, true);
#ifdef OMBRIX_FAILPOINTS
  while (boot_ok && g_test_hold.load()) boot_ok = wait_sliced(50, false);
#endif
  if (!boot_ok) {
    log_info(LOG_CMD, "HYL-SYNC worker stopped during boot delay");
    return nullptr;
  }
  while (!g_stop.load()) {
    const int interval = interval_minutes();
    // Kick-only mode waits before its first cycle, whereas periodic mode runs one straight after
    // the boot delay.
    if (interval <= 0) {
      log_debug(LOG_CMD, "HYL-SYNC kick-only idle (waiting for kick)");
      while (!g_stop.load() && !g_kick.load()) platform_sleep_ms(HYL_SYNC_STEP_MS);
      if (g_stop.load()) break;
      run_cycle();
    } else {
      run_cycle();
      if (g_stop.load()) break;
      log_debug(LOG_CMD, "HYL-SYNC sleeping %d minutes (interruptible)", interval);
      // The interval counts from the end of a cycle: at 60 minutes, a cycle that took 5 minutes
      // puts 65 between two starts. A kick ends the sleep, and the loop goes round into the next
      // cycle.
      if (!wait_sliced((int64_t)interval * 60000, true)) break;
    }
  }
  log_info(LOG_CMD, "HYL-SYNC worker stopped");
  return nullptr;
}

}  // namespace

HylSyncSettings hyl_sync_settings_default() { return HylSyncSettings{1, 60, 10, 200}; }

HylSyncSettings hyl_sync_settings_clamp(const HylSyncSettings& settings) {
  HylSyncSettings s = settings;
  // A positive interval is pulled into range, so 3 becomes 5 and 2000 becomes 1440, while -7
  // becomes 0 and stays kick-only instead of being raised to the minimum.
  if (s.interval_minutes > 0) {
    if (s.interval_minutes < HYL_SYNC_INTERVAL_MIN) s.interval_minutes = HYL_SYNC_INTERVAL_MIN;
    if (s.interval_minutes > HYL_SYNC_INTERVAL_MAX) s.interval_minutes = HYL_SYNC_INTERVAL_MAX;
  } else {
    s.interval_minutes = 0;
  }
  s.shards = clamp_positive(s.shards, HYL_SYNC_SHARDS_MAX);
  s.page_size = clamp_positive(s.page_size, HYL_SYNC_PAGE_SIZE_MAX);
  return s;
}

// Takes effect with the next cycle, since each cycle asks for its nodes once, before its first
// shard.
void hyl_sync_set_healthy_nodes_fn(HylSyncHealthyNodesFn fn) { g_healthy_fn.store(fn); }
HylSyncHealthyNodesFn hyl_sync_healthy_nodes_fn() { return g_healthy_fn.load(); }

CoreResult hyl_sync_start(const char* data_dir, const HylSyncSettings* settings) {
  MutexLock life(g_lifecycle);
  const HylSyncSettings s = hyl_sync_settings_clamp(settings ? *settings : hyl_sync_settings_default());
  if (!s.enabled) {
    MutexLock lock(g_mutex);
    g_settings = s;
    log_info(LOG_CMD, "HYL-SYNC disabled (enabled=false) \xE2\x80\x94 worker not started");
    return RESULT_SUCCESS;
  }
  {
    MutexLock lock(g_mutex);
    // With a worker already running, the new settings are dropped and the current ones stay in
    // force.
    if (g_started) return RESULT_SUCCESS;
    g_settings = s;
    // A previous hyl_sync_stop leaves both flags set; without this reset the new worker would end
    // in its boot delay. It must come before the thread is created.
    g_kick.store(false);
    g_stop.store(false);
    g_queued_task[0] = '\0';
    g_running_task[0] = '\0';
    g_queued_full = false;
    memset(&g_status, 0, sizeof g_status);
    g_rotation = 0;
    str_copy_trunc(g_data_dir, data_dir ? data_dir : "", sizeof g_data_dir);
  }
  // Seeds the status from the mirror, so the last sync time is known before the first cycle
  // completes a shard.
  int64_t last = 0;
  if (hyl_local_is_open() && hyl_local_last_sync_at(&last) == RESULT_SUCCESS) {
    MutexLock lock(g_mutex);
    g_status.last_sync_at = last;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, HYL_SYNC_STACK_BYTES);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, worker_main, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    log_error(LOG_CMD, "HYL-SYNC pthread_create failed");
    return RESULT_ERROR;
  }
  const char* dir = (data_dir && data_dir[0]) ? data_dir : "(default)";
  {
    // Marked as started only once the thread exists, so a failed start leaves nothing to join.
    // Until this point a kick is refused.
    MutexLock lock(g_mutex);
    g_thread = thread;
    g_started = true;
  }
  if (s.interval_minutes > 0) {
    log_info(LOG_CMD, "HYL-SYNC worker thread spawned (data_dir=%s interval=%dmin shards=%d page_size=%u)", dir,
             s.interval_minutes, s.shards, (unsigned)s.page_size);
  } else {
    log_info(LOG_CMD, "HYL-SYNC worker thread spawned (data_dir=%s mode=kick-only shards=%d page_size=%u)", dir,
             s.shards, (unsigned)s.page_size);
  }
  return RESULT_SUCCESS;
}

void hyl_sync_stop() {
  MutexLock life(g_lifecycle);
  // Stop is set before kick: in the other order a waiting worker could wake, see only the kick and
  // begin a cycle.
  g_stop.store(true);
  g_kick.store(true);
  pthread_t thread;
  bool started;
  {
    MutexLock lock(g_mutex);
    started = g_started;
    thread = g_thread;
  }
  // Joined without g_mutex, which the worker needs to finish its cycle; holding it here would
  // deadlock. With no worker started the copied handle is not used.
  if (started) pthread_join(thread, nullptr);
  char queued[HYL_SYNC_TASK_ID_SIZE];
  {
    MutexLock lock(g_mutex);
    g_started = false;
    g_status.running = 0;
    g_running_task[0] = '\0';
    // Copied out so that the task file is written after the lock is released.
    str_copy_trunc(queued, g_queued_task, sizeof queued);
    g_queued_task[0] = '\0';
    g_queued_full = false;
  }
  // A kick no cycle took up would otherwise stay "running" in its task file.
  if (queued[0]) task_cancel(queued, kStoppedMessage);
  log_info(LOG_CMD, "HYL-SYNC shutdown complete");
}

CoreResult hyl_sync_kick(bool full, char* task_id_out, size_t size) {
  // Two bytes are the least that hold one character of the id and its terminator.
  if (!task_id_out || size < 2) return RESULT_INVALID_PARAM;
  MutexLock lock(g_mutex);
  if (!g_started) {
    log_warn(LOG_CMD, "HYL-SYNC kick ignored \xE2\x80\x94 worker not started (enabled=%d)", g_settings.enabled);
    return RESULT_ERROR;
  }
  if (g_status.running && g_running_task[0]) {
    log_debug(LOG_CMD, "HYL-SYNC kick while running \xE2\x80\x94 returning task %s", g_running_task);
    str_copy_trunc(task_id_out, g_running_task, size);
    return RESULT_SUCCESS;
  }
  if (g_queued_task[0]) {
    // Full is only ever added to a pending kick: a plain request followed by a full one becomes
    // full, and a later plain one does not undo it.
    if (full) g_queued_full = true;
    str_copy_trunc(task_id_out, g_queued_task, size);
    return RESULT_SUCCESS;
  }
  char id[HYL_SYNC_TASK_ID_SIZE];
  // The lock is held while the task is created, so two kicks at once cannot each queue a task; the
  // second finds the first one's id.
  if (task_create_new(id, sizeof id, full ? "HYL full sync queued..." : "HYL sync queued...") != RESULT_SUCCESS) {
    // Without a task file the cycle still runs; the id names it in the log.
    if (task_id_generate(id, sizeof id) != RESULT_SUCCESS) snprintf(id, sizeof id, "hyl-sync");
    log_warn(LOG_CMD, "HYL-SYNC could not create the task file of %s", id);
  }
  str_copy_trunc(g_queued_task, id, sizeof g_queued_task);
  g_queued_full = full;
  // The worker polls this flag without the lock but takes g_mutex before reading the queue, so it
  // finds the id complete.
  g_kick.store(true);
  log_info(LOG_CMD, "HYL-SYNC kick full=%d task=%s", full ? 1 : 0, id);
  str_copy_trunc(task_id_out, id, size);
  return RESULT_SUCCESS;
}

void hyl_sync_status_get(HylSyncStatus* out) {
  if (!out) return;
  // The whole struct is copied under the lock, so the shard entries and the running flag belong to
  // the same moment.
  MutexLock lock(g_mutex);
  *out = g_status;
}

#ifdef OMBRIX_FAILPOINTS
void hyl_sync_test_hold_boot(bool hold) { g_test_hold.store(hold); }
#endif

HylSyncSettings hyl_sync_settings_current() {
  MutexLock lock(g_mutex);
  return g_settings;
}

// The directory sync worker: keeps the local mirror (hyl_local.h) in step
// with the directory on the nodes. One background thread wakes at the
// configured interval, or only when kicked, and runs a cycle: the users are
// split into K shards, each shard is read page by page from one healthy
// node with CHANGES from the position reached last time, and every page is
// applied to the mirror in one batch. Each cycle reports through a task
// file (core/task_file.h).
//
// Positions are kept per node, shard count and shard index: a shard moved
// to another node, or a new shard count, starts from that node's own
// position, or from one hour before the furthest position any node reached.
// A node that asks for a resync twice in one cycle, or that answers
// has_more without moving the cursor, fails the shard instead of keeping
// the worker on it.
//
// Threads: start and stop from one controlling thread (the desktop core,
// which opens the mirror before start and closes it after stop); kick and
// status from any thread. Log lines begin "HYL-SYNC" (category CMD).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

struct HylSyncSettings {
  uint8_t enabled;
  int32_t interval_minutes;  // 0 or less: the worker runs only when kicked
  int32_t shards;
  int32_t page_size;
};

enum {
  HYL_SYNC_INTERVAL_MIN = 5,
  HYL_SYNC_INTERVAL_MAX = 1440,
  HYL_SYNC_SHARDS_MAX = 25,
  HYL_SYNC_PAGE_SIZE_MAX = 200,
  HYL_SYNC_NODE_COUNT = 25,
  HYL_SYNC_BOOT_DELAY_MS = 5000,
  HYL_SYNC_STEP_MS = 500,  // waits are sliced so stop and kick act within this
  HYL_SYNC_PAGE_TRIES = 3,
  HYL_SYNC_REBASE_SECONDS = 3600,  // a node without a position starts this far behind the furthest
  HYL_SYNC_STACK_BYTES = 8 * 1024 * 1024,
  HYL_SYNC_TASK_ID_SIZE = 64,  // holds any task id (at most 63 characters)
};

// Enabled, 60 minutes, 10 shards, 200 entries per page.
HylSyncSettings hyl_sync_settings_default();
// Interval above 0 to 5..1440 (0 or less kept as kick-only), shards to 1..25,
// page size to 1..200.
HylSyncSettings hyl_sync_settings_clamp(const HylSyncSettings& settings);

// One shard of the running or last cycle.
struct HylSyncShardStatus {
  uint8_t node_index;
  uint8_t shard_index;
  int64_t cursor_updated_at;  // position reached when done
  int64_t completed_at;       // wall seconds; 0 until done
  uint8_t done;
};
struct HylSyncStatus {
  uint8_t running;
  int64_t last_sync_at;  // latest shard completion (wall seconds), seeded from the mirror
  int32_t shard_count;
  HylSyncShardStatus shards[HYL_SYNC_NODE_COUNT];
};

// The nodes the worker may read from, in preference order: fills up to
// `capacity` node indexes and answers how many. Installed by the module
// that tracks node health; without one the mail-capable nodes of the node
// list are used.
typedef int (*HylSyncHealthyNodesFn)(int* out, int capacity);
void hyl_sync_set_healthy_nodes_fn(HylSyncHealthyNodesFn fn);  // null: the node list
HylSyncHealthyNodesFn hyl_sync_healthy_nodes_fn();             // null when none

// Settings may be null (defaults); they are clamped. Disabled: logs, keeps
// the settings and answers RESULT_SUCCESS without a worker. Already running:
// RESULT_SUCCESS. RESULT_ERROR when the thread cannot be started.
CoreResult hyl_sync_start(const char* data_dir, const HylSyncSettings* settings);
// Stops and joins the worker (a running cycle ends within about half a
// second after its current node request; its task is cancelled).
void hyl_sync_stop();
// Asks for a cycle now; `full` clears every position first. Copies the id
// of the task that will report it (cut to `size`). While a cycle runs, its
// id (a full request is then not remembered); while a kick is pending, the
// pending id. RESULT_INVALID_PARAM without a buffer or a size below 2;
// RESULT_ERROR when not started.
CoreResult hyl_sync_kick(bool full, char* task_id_out, size_t size);
void hyl_sync_status_get(HylSyncStatus* out);
// The settings of the last start, clamped.
HylSyncSettings hyl_sync_settings_current();

#ifdef OMBRIX_FAILPOINTS
// Test builds: while held, the worker stays in its boot delay even when
// kicked (a stop still ends it), so kicks can be queued deterministically.
void hyl_sync_test_hold_boot(bool hold);
#endif

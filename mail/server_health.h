// Server health tracker and download-retry schedule: the bookkeeping that
// keeps the receive side from wasting time on nodes that are down.
//
// The health tracker (one per process) remembers per KALDU node whether the
// last echo reached it, its latency and when that was seen, counts how often a
// node came back after being down, and serves as the node client's health
// snapshot provider. Any thread; one mutex guards it.
//
// The download-retry schedule decides when the download-retry worker may
// offer an undownloaded tell to the beacon again: back-off by attempt 60,
// 120, 300, 900, then 3600 s, and sooner once a node holding the tell's
// stripes has come back. It belongs to that one worker thread and has no lock.
// Times are Unix seconds passed in by the caller.
#pragma once
#include <cstdint>

#include "core/node_choice.h"
#include "mail/tell_parse.h"

enum {
  HEALTH_NODE_COUNT = 25,
  DLRETRY_SLOTS = 512,
  DLRETRY_MAX_ATTEMPTS = 1000,
  DLRETRY_FULL_PAUSE_S = 120,     // new tells wait this long while every slot is used
  DLRETRY_RECOVERY_NUDGE_S = 60,  // a recovered node makes a slot due at last attempt + this
};

struct HealthTrackerEntry {
  uint8_t reachable;
  int32_t latency_ms;
  int64_t last_update;  // Unix seconds; 0 when never updated
};

// ---- Health tracker -------------------------------------------------------------
// Init clears everything and installs the snapshot provider (once, until
// shutdown); shutdown removes it.
void health_tracker_init();
void health_tracker_shutdown();
bool health_tracker_active();
// One echo of the nodes: index i below min(count, 25) is reachable when
// reached[i] is set and no_reply[i] is not. Nothing without the tracker or
// an array.
void health_update_from_echo(int count, const uint8_t* reached, const uint8_t* no_reply, const int32_t* latency);
// The node client's provider: false when inactive or out is missing; else
// fills 25 entries and answers whether any node was ever updated.
bool health_snapshot_provider(NodeHealthEntry out[NODE_CHOICE_NODES]);
uint8_t health_node_reachable(int node_index);
bool health_node_usable(int node_index);
void health_recovery_snapshot(uint32_t out[HEALTH_NODE_COUNT]);
uint32_t health_recovery_events();
// The healthy mail-capable nodes in node-list order (all of them before the
// first echo, or when the tracker is inactive), at most `capacity`.
int health_healthy_servers(int* out, int capacity);
// The stored entry of a node (zeros for a bad index or an inactive tracker).
HealthTrackerEntry health_entry(int node_index);

#ifdef OMBRIX_FAILPOINTS
// Test builds: the tracker's wall (s) and monotonic (ms) clocks; null
// restores the platform clocks.
void health_tracker_set_clock(int64_t (*wall_s)(), int64_t (*monotonic_ms)());
#endif

// ---- Download-retry schedule ------------------------------------------------------
struct DownloadRetrySlot {
  uint8_t file_guid[16];
  int32_t attempts;
  int64_t due;
  int64_t last_attempt;
  uint32_t node_mask;  // bit n: node n holds a stripe
  uint8_t used;
  uint8_t seen;  // met during the current pass
};

struct DownloadRetrySchedule {
  DownloadRetrySlot slots[DLRETRY_SLOTS];
  uint32_t node_counters[HEALTH_NODE_COUNT];
  uint8_t counters_set;
  int64_t pause_until;
  int64_t pending_pause;
};

void dlretry_init(DownloadRetrySchedule* schedule);
// 0 below attempt 1, then 60, 120, 300, 900 and 3600 s from attempt 5 on.
int64_t dlretry_backoff_seconds(int attempt);
uint32_t dlretry_tell_node_mask(const TellRecord* tell);
// Starts a pass: compares the recovery counters (optional) with the last
// ones and pulls forward the slots of tells on a recovered node.
void dlretry_on_node_health(DownloadRetrySchedule* schedule, const uint32_t* recovery_counters);
bool dlretry_is_due(DownloadRetrySchedule* schedule, const uint8_t guid[16], int64_t now);
void dlretry_record_attempt(DownloadRetrySchedule* schedule, const uint8_t guid[16], uint32_t node_mask, int64_t now);
// Ends a pass: forgets slots not seen during it; applies a pending pause.
void dlretry_sweep_unseen(DownloadRetrySchedule* schedule);

// One pass of the download-retry worker, in the expected order: the pending
// tells, the recovery counters, then each due tell offered to the beacon
// (beacon_requeue_tell) and its attempt recorded when it was queued, then
// the sweep. Answers how many tells were queued.
struct BeaconConfig;
int dlretry_run_pass(DownloadRetrySchedule* schedule, BeaconConfig* beacon, int64_t now);

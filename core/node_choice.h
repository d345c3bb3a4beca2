// Node choice by health: which of the 25 nodes a command that needs only a
// few of them should ask, and in what order. Nodes that answered recently
// come first (fastest first), nodes with no recent observation next (shuffled
// so the load spreads), nodes seen down recently last and only when asked for
// or when too few others remain.
//
// Observations come from a process-wide health provider that an upper module
// installs at start-up (the server health tracker); without one a caller may
// pass an availability record; without either every node is unknown.
// Everything but the provider pointer lives on the caller's stack, so all
// calls may run on any thread.
#pragma once

#include <cstdint>

#include "core/coin_record.h"
#include "core/result.h"

enum { NODE_CHOICE_NODES = 25 };

// A node not answering counts as down only when it was observed within this
// window and at least COIN_NODE_QUORUM nodes answered at the time.
enum : uint32_t { NODE_DOWN_WINDOW_MS = 1200000 };

// Health snapshot, one entry per node index, filled by the provider.
struct NodeHealthEntry {
  uint8_t known;  // an observation exists
  uint8_t answering;
  uint32_t latency_ms;
  uint32_t age_ms;  // age of the observation
};
// Fills all 25 entries; answers true when it holds any observation. Called
// from any thread; takes its own lock.
typedef bool (*NodeHealthProviderFn)(NodeHealthEntry snapshot[NODE_CHOICE_NODES]);

// Availability record a caller passes when no health provider is at hand.
struct NodeAvailabilityEntry {
  uint8_t reachable;
  uint8_t latency_known;
  uint32_t latency_ms;
};
// Answers 0 with the entry filled; any other answer leaves the node unknown.
typedef int (*NodeAvailabilityDetailedFn)(int node, NodeAvailabilityEntry* out, void* user);
// False marks the node down.
typedef bool (*NodeAvailabilityFn)(int node, void* user);
struct NodeAvailability {
  NodeAvailabilityDetailedFn detailed;  // used when set
  NodeAvailabilityFn plain;             // used when detailed is not set
  void* user;
};

// Classified state of one node.
enum : uint8_t { NODE_STATE_UNKNOWN = 0, NODE_STATE_UP = 1, NODE_STATE_DOWN = 2 };
struct NodeClassified {
  uint8_t state;
  uint8_t has_latency;
  uint32_t latency_ms;
};

// node_pick flags
enum : int {
  NODE_PICK_INCLUDE_DOWN = 1,      // also return down nodes
  NODE_PICK_UNKNOWN_IN_ORDER = 2,  // keep unknown nodes in index order
  NODE_PICK_SHUFFLE_LEADING = 4,   // shuffle the first shuffle_count picks
  NODE_PICK_NO_PROVIDER = 8,       // do not ask the health provider
};

struct NodePickRequest {
  int count;              // nodes wanted, at most 25
  const int* candidates;  // nullptr: all 25 in index order
  int candidate_count;
  const NodeAvailability* availability;  // optional
  int flags;
  int shuffle_count;  // 0 or less, or more than the result: all
};

// Provider
void node_health_set_provider(NodeHealthProviderFn provider);  // nullptr removes it

// Choosing. `out` holds at least `count` (capped at 25) entries.
int node_pick(const NodePickRequest* request, int* out);
// All nodes but `excluded`, index order for unknown nodes. RESULT_SUCCESS
// when at least one node was chosen, RESULT_ERROR when none,
// RESULT_INVALID_PARAM for missing arguments.
CoreResult node_pick_excluding(int excluded, int* out, int* out_count, int count, const NodeAvailability* availability);
// False only when the provider's fresh snapshot classifies the node as down
// (and for an index outside 0..24).
bool node_is_usable(int node);

// Building blocks
// `snapshot` and `availability` may be null; `out` holds 25 entries.
void node_health_classify(const NodeHealthEntry* snapshot, const NodeAvailability* availability,
                          NodeClassified out[NODE_CHOICE_NODES]);
// Reorders `list` (length `length`, capacity at least 25) in place into up,
// unknown, then down nodes as the flags say; answers the ordered length, which
// may exceed `count` (the caller takes the first `count`).
int node_order(const NodeClassified classified[NODE_CHOICE_NODES], int flags, int shuffle_count, int count, int* list,
               int length);
int node_order_checked(const NodeClassified* classified, int flags, int shuffle_count, int count, int* list,
                       int length);
// Stable: by latency, ties by lower node index, nodes without latency last.
void node_sort_by_latency(const NodeClassified classified[NODE_CHOICE_NODES], int* list, int length);

/*
 * Turns health observations into an ordered list of node indices. A pick asks the installed
 * provider for a snapshot, or uses the caller's availability record when there is no snapshot
 * data, and gives each of the 25 nodes a state. The candidates are then grouped as up, unknown and
 * down, ordered within their group and cut to the wanted count. The yes-or-no check of one node
 * shares the first steps but takes no availability record.
 */
#include "core/node_choice.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/platform.h"

// Each snapshot loads the pointer once and calls that copy, so replacing the provider does not
// wait for a call already running in the old one.
static std::atomic<NodeHealthProviderFn> g_provider{nullptr};

void node_health_set_provider(NodeHealthProviderFn provider) { g_provider.store(provider); }

// Fisher-Yates, one random byte per position taken modulo the position + 1.
static void shuffle(int* list, int length) {
  for (int i = length - 1; i > 0; --i) {
    uint8_t r = 0;
    platform_random_bytes(&r, 1);
    int j = r % (i + 1);
    std::swap(list[i], list[j]);
  }
}

void node_health_classify(const NodeHealthEntry* snapshot, const NodeAvailability* availability,
                          NodeClassified out[NODE_CHOICE_NODES]) {
  if (!out) return;
  // Zero is NODE_STATE_UNKNOWN, so a node stays unknown unless a step below says otherwise.
  memset(out, 0, sizeof(NodeClassified) * NODE_CHOICE_NODES);
  if (snapshot) {
    // Counted in a pass of its own because whether a silent node is down depends on the answers of
    // all 25.
    uint32_t answering = 0;
    for (int i = 0; i < NODE_CHOICE_NODES; ++i)
      if (snapshot[i].known && snapshot[i].answering) ++answering;
    for (int i = 0; i < NODE_CHOICE_NODES; ++i) {
      const NodeHealthEntry& e = snapshot[i];
      if (!e.known) continue;
      out[i].has_latency = 1;
      // Kept for silent nodes too, where it later orders the down group.
      out[i].latency_ms = e.latency_ms;
      if (e.answering) {
        out[i].state = NODE_STATE_UP;
      } else if (e.age_ms <= NODE_DOWN_WINDOW_MS && answering >= COIN_NODE_QUORUM) {
        out[i].state = NODE_STATE_DOWN;
      }
    }
    return;
  }
  if (!availability) return;
  for (int i = 0; i < NODE_CHOICE_NODES; ++i) {
    if (availability->detailed) {
      NodeAvailabilityEntry e{};
      if (availability->detailed(i, &e, availability->user) != 0) continue;
      if (!e.reachable) {
        out[i].state = NODE_STATE_DOWN;
      } else if (e.latency_known && e.latency_ms != 0) {
        // A reachable node without a latency, or with latency 0, stays unknown.
        out[i].state = NODE_STATE_UP;
        out[i].has_latency = 1;
        out[i].latency_ms = e.latency_ms;
      }
    } else if (availability->plain) {
      if (!availability->plain(i, availability->user)) out[i].state = NODE_STATE_DOWN;
    }
  }
}

void node_sort_by_latency(const NodeClassified classified[NODE_CHOICE_NODES], int* list, int length) {
  if (!classified || !list || length <= 1) return;
  std::stable_sort(list, list + length, [classified](int a, int b) {
    const NodeClassified& x = classified[a];
    const NodeClassified& y = classified[b];
    if (x.has_latency != y.has_latency) return x.has_latency > y.has_latency;
    if (x.has_latency && x.latency_ms != y.latency_ms) return x.latency_ms < y.latency_ms;
    // Distinct nodes never compare equal, so the result does not depend on the order of the input.
    return a < b;
  });
}

int node_order(const NodeClassified classified[NODE_CHOICE_NODES], int flags, int shuffle_count, int count, int* list,
               int length) {
  int up[NODE_CHOICE_NODES], down[NODE_CHOICE_NODES], unknown[NODE_CHOICE_NODES];
  int n_up = 0, n_down = 0, n_unknown = 0;
  bool seen[NODE_CHOICE_NODES] = {};
  // Copies the nodes out before list is overwritten below. Dropping repeats and out-of-range
  // indices keeps each group within 25 and the result no longer than the input.
  for (int k = 0; k < length; ++k) {
    int node = list[k];
    if (node < 0 || node >= NODE_CHOICE_NODES || seen[node]) continue;
    seen[node] = true;
    switch (classified[node].state) {
      case NODE_STATE_UP:
        up[n_up++] = node;
        break;
      case NODE_STATE_DOWN:
        down[n_down++] = node;
        break;
      default:
        unknown[n_unknown++] = node;
        break;
    }
  }
  node_sort_by_latency(classified, up, n_up);
  std::sort(unknown, unknown + n_unknown);
  if (!(flags & NODE_PICK_UNKNOWN_IN_ORDER)) shuffle(unknown, n_unknown);
  node_sort_by_latency(classified, down, n_down);

  int n = 0;
  for (int k = 0; k < n_up; ++k) list[n++] = up[k];
  for (int k = 0; k < n_unknown; ++k) list[n++] = unknown[k];
  // With count 2, one up and two down nodes, 1 < 2 lets both down nodes in and the caller cuts the
  // rest. max keeps a count of 0 from leaving a list of only down nodes empty.
  bool take_down = (flags & NODE_PICK_INCLUDE_DOWN) || (n_down > 0 && n_up + n_unknown < std::max(count, 1));
  if (take_down)
    for (int k = 0; k < n_down; ++k) list[n++] = down[k];

  if (flags & NODE_PICK_SHUFFLE_LEADING) {
    // Runs before node_pick cuts the list: with 25 up nodes and count 10, a shuffle_count of 10
    // keeps the ten fastest, while 0 mixes all 25 and lets slower ones in.
    int m = (shuffle_count <= 0 || shuffle_count > n) ? n : shuffle_count;
    shuffle(list, m);
  }
  return n;
}

int node_order_checked(const NodeClassified* classified, int flags, int shuffle_count, int count, int* list,
                       int length) {
  if (!classified || !list || length <= 0) return 0;
  return node_order(classified, flags, shuffle_count, count, list, std::min(length, (int)NODE_CHOICE_NODES));
}

// Asks the provider for a snapshot; false when there is none or it holds no data.
static bool take_snapshot(NodeHealthEntry snapshot[NODE_CHOICE_NODES]) {
  NodeHealthProviderFn provider = g_provider.load();
  if (!provider) return false;
  memset(snapshot, 0, sizeof(NodeHealthEntry) * NODE_CHOICE_NODES);
  return provider(snapshot);
}

int node_pick(const NodePickRequest* request, int* out) {
  if (!request || !out || request->count <= 0) return 0;
  int count = std::min(request->count, (int)NODE_CHOICE_NODES);

  NodeHealthEntry snapshot[NODE_CHOICE_NODES];
  // snapshot stays uninitialized when the provider is skipped, so it may be read only when this is
  // true.
  bool have_snapshot = !(request->flags & NODE_PICK_NO_PROVIDER) && take_snapshot(snapshot);
  NodeClassified classified[NODE_CHOICE_NODES];
  node_health_classify(have_snapshot ? snapshot : nullptr, request->availability, classified);

  // The candidate walk drops repeats, so at most 25 survive; read at most
  // that many distinct entries from a longer list.
  int list[NODE_CHOICE_NODES];
  int length = 0;
  if (request->candidates) {
    bool seen[NODE_CHOICE_NODES] = {};
    for (int k = 0; k < request->candidate_count && length < NODE_CHOICE_NODES; ++k) {
      int node = request->candidates[k];
      if (node < 0 || node >= NODE_CHOICE_NODES || seen[node]) continue;
      seen[node] = true;
      list[length++] = node;
    }
  } else {
    for (int i = 0; i < NODE_CHOICE_NODES; ++i) list[length++] = i;
  }

  int n = node_order(classified, request->flags, request->shuffle_count, count, list, length);
  n = std::min(n, count);
  memcpy(out, list, sizeof(int) * n);
  return n;
}

CoreResult node_pick_excluding(int excluded, int* out, int* out_count, int count,
                               const NodeAvailability* availability) {
  if (!out || !out_count) return RESULT_INVALID_PARAM;
  *out_count = 0;
  int candidates[NODE_CHOICE_NODES];
  int n = 0;
  // An excluded index outside 0..24 matches nothing, so all 25 stay candidates.
  for (int i = 0; i < NODE_CHOICE_NODES; ++i)
    if (i != excluded) candidates[n++] = i;
  NodePickRequest request{};
  // A count of 0 or less passes through; node_pick then answers 0 and the result is RESULT_ERROR.
  request.count = std::min(count, (int)NODE_CHOICE_NODES);
  request.candidates = candidates;
  request.candidate_count = n;
  request.availability = availability;
  request.flags = NODE_PICK_UNKNOWN_IN_ORDER;
  *out_count = node_pick(&request, out);
  return *out_count > 0 ? RESULT_SUCCESS : RESULT_ERROR;
}

bool node_is_usable(int node) {
  if (node < 0 || node >= NODE_CHOICE_NODES) return false;
  NodeHealthEntry snapshot[NODE_CHOICE_NODES];
  if (!take_snapshot(snapshot)) return true;
  NodeClassified classified[NODE_CHOICE_NODES];
  node_health_classify(snapshot, nullptr, classified);
  // Unknown counts as usable, in line with the answer when there is no snapshot.
  return classified[node].state != NODE_STATE_DOWN;
}

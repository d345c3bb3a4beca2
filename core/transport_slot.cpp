/*
 * Holds the borrowed table in one atomic pointer, which each availability question reads afresh.
 */
#include "core/transport_slot.h"

#include <atomic>

#include "core/consensus_fetch.h"

namespace {

std::atomic<const TransportOps*> g_transport{nullptr};

// The consensus fetch's availability source while a table is installed.
bool slot_node_available(int node) {
  // A single load keeps the check and the call on the same table during a concurrent swap.
  const TransportOps* ops = g_transport.load();
  // Without a table or this operation, every node counts as available.
  if (!ops || !ops->node_available) return true;
  return ops->node_available(node, ops->context);
}

}  // namespace

void core_set_transport(const TransportOps* ops) {
  g_transport.store(ops);
  consensus_set_availability_source(ops ? slot_node_available : nullptr);
}

const TransportOps* core_transport() { return g_transport.load(); }

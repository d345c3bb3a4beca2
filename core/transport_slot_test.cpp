/*
 * Puts a table with a parity hook, an empty table and then null in the transport slot; consensus
 * availability asks the hook, and node 3 counts as available when there is none.
 */
#include "core/transport_slot.h"

#include <gtest/gtest.h>

#include "core/consensus_fetch.h"

namespace {

bool only_even(int node, void*) { return node % 2 == 0; }

TEST(TransportSlot, HoldsTheTableAndFeedsConsensusAvailability) {
  EXPECT_EQ(core_transport(), nullptr);
  EXPECT_TRUE(consensus_node_available(3));

  TransportOps ops{};
  ops.node_available = only_even;
  core_set_transport(&ops);
  EXPECT_EQ(core_transport(), &ops);
  EXPECT_TRUE(consensus_node_available(4));
  EXPECT_FALSE(consensus_node_available(3));

  // A table without the availability slot counts every node as available.
  TransportOps bare{};
  core_set_transport(&bare);
  EXPECT_TRUE(consensus_node_available(3));

  // The slot keeps only a pointer to this test's local, so empty it before returning.
  core_set_transport(nullptr);
  EXPECT_EQ(core_transport(), nullptr);
  EXPECT_TRUE(consensus_node_available(3));
}

}  // namespace

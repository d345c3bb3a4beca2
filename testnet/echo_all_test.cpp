// The node transport against the simulated node network: Echo to every node
// over UDP and TCP, and what the client sees of misbehaving nodes. Each test
// runs in its own process (the transport is process-wide) and its network on
// an address of its own.
#include "testnet/echo_all.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/node_frame.h"
#include "core/platform.h"
#include "testing/cancel_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/net_test_support.h"
#include "testnet/testnet.h"

namespace {

// Fixture that runs the simulated network and sends through its operations table directly, as no
// slot is installed. The data directory is set before the network starts and taken away only after
// it has stopped.
class EchoAll : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_set_data_dir(dir_.path().c_str());
    SimNetConfig config;
    config.install_slot = false;
    config.quiet_echo_times = false;
    ASSERT_EQ(sim_.start(config), RESULT_SUCCESS);
    net_ = sim_.net();
  }
  void TearDown() override {
    // Autosave is turned off while the data directory is still in place; the directory is reset
    // last.
    transport_echo_times_set_autosave(false);
    sim_.stop();
    platform_set_data_dir(nullptr);
  }
  // The change is a plain function pointer, so the lambdas passed in can't capture anything. A
  // failed assert leaves only this helper, not the test that called it.
  void set_knobs(int node, void (*change)(TestnetNodeKnobs*)) {
    ASSERT_EQ(sim_.change_knobs(node, change), RESULT_SUCCESS);
  }

  // Member order matters: ops_ binds to what sim_ hands out while the fixture is being
  // constructed, so sim_ must be declared before it.
  TestDir dir_{"echo_all"};
  SimNet sim_;
  Testnet* net_ = nullptr;
  TransportOps& ops_ = *sim_.ops();
};

TEST_F(EchoAll, EveryNodeAnswersOverUdpAndTcp) {
  for (int kind : {TRANSPORT_KIND_UDP, TRANSPORT_KIND_TCP}) {
    EchoAllResult results[TRANSPORT_NODE_COUNT];
    int answered = 0;
    ASSERT_EQ(echo_all_run(&ops_, kind, 5000, results, &answered), RESULT_SUCCESS);
    EXPECT_EQ(answered, TRANSPORT_NODE_COUNT) << "kind " << kind;
    for (const EchoAllResult& r : results) {
      EXPECT_EQ(r.rc, RESULT_SUCCESS) << r.node << ": " << r.error;
      EXPECT_EQ(r.status, TESTNET_STATUS_SUCCESS) << r.node;
      EXPECT_EQ(r.proof_result, KALDU_PROOF_AUTHENTICATED) << r.node;
    }
    TestnetNodeStats stats;
    ASSERT_EQ(testnet_node_stats(net_, 17, &stats), RESULT_SUCCESS);
    // The node's counter runs on across both rounds: 1 after the UDP round, 2 after the TCP round,
    // so the order of the kinds counts.
    EXPECT_EQ(stats.requests, kind == TRANSPORT_KIND_UDP ? 1u : 2u);
  }
  NodeStats s;
  ASSERT_EQ(transport_node_get_stats(17, &s), RESULT_SUCCESS);
  // The client keeps one record per node for both transports, hence two successes.
  EXPECT_EQ(s.success_count, 2u);
  EXPECT_EQ(s.is_available, 1);
}

TEST_F(EchoAll, MisbehavingNodesAreReportedNotCounted) {
  set_knobs(2, [](TestnetNodeKnobs* k) { k->wrong_proof = 1; });
  set_knobs(5, [](TestnetNodeKnobs* k) { k->down = 1; });
  set_knobs(8, [](TestnetNodeKnobs* k) { k->no_reply = 1; });
  set_knobs(13, [](TestnetNodeKnobs* k) { k->close_mid_body = 1; });
  for (int kind : {TRANSPORT_KIND_UDP, TRANSPORT_KIND_TCP}) {
    SCOPED_TRACE(kind);
    EchoAllResult results[TRANSPORT_NODE_COUNT];
    int answered = 0;
    // The run as a whole succeeds even though four nodes fail; the failures show only in the
    // per-node results. The short time-out bounds the wait for the silent node.
    ASSERT_EQ(echo_all_run(&ops_, kind, 500, results, &answered), RESULT_SUCCESS);
    EXPECT_EQ(answered, TRANSPORT_NODE_COUNT - 4);
    // A reply with a wrong proof arrives and parses, but isn't counted as answered.
    EXPECT_EQ(results[2].parsed, 1);
    EXPECT_EQ(results[2].answered, 0);
    EXPECT_EQ(results[2].proof_result, KALDU_PROOF_UNAUTHENTICATED);
    EXPECT_EQ(results[5].received, 0);
    EXPECT_EQ(results[8].timed_out, 1);
    EXPECT_EQ(results[8].rc, RESULT_TIMEOUT);
    EXPECT_EQ(results[13].answered, 0);
    // The exact errors of nodes 5 and 13 are checked over TCP alone; for UDP the checks above must
    // do.
    if (kind == TRANSPORT_KIND_TCP) {
      EXPECT_EQ(results[5].rc, RESULT_NETWORK_ERROR) << results[5].error;
      EXPECT_STREQ(results[8].error, "Timeout waiting for response");
      EXPECT_EQ(results[13].rc, RESULT_NETWORK_ERROR) << results[13].error;
    }
  }
  // Node 8 failed in both rounds, while node 9 had no knob set and serves as the control.
  EXPECT_FALSE(transport_node_is_available(8));
  EXPECT_TRUE(transport_node_is_available(9));
}

TEST_F(EchoAll, CancelEndsCallsToSilentNodesAtOnce) {
  for (int node : {3, 4, 6}) set_knobs(node, [](TestnetNodeKnobs* k) { k->no_reply = 1; });
  constexpr uint32_t kCall = 4242, kOtherCall = 4243;
  uint8_t frame[64] = {};
  TestCallOutcome outcomes[4];
  std::vector<std::thread> threads;
  const int nodes[3] = {3, 4, 6};
  for (int i = 0; i < 3; i++) {
    // The index is captured by value because the loop changes it. Calls 0 and 1 go over TCP to
    // nodes 3 and 4, call 2 over UDP to node 6.
    threads.emplace_back([&, i] {
      outcomes[i].rc = ops_.send_node(nodes[i], i == 2 ? TRANSPORT_KIND_UDP : TRANSPORT_KIND_TCP, frame, sizeof frame,
                                      60000, kCall, 0, &outcomes[i].result, ops_.context);
    });
  }
  // Another call to a silent node, with the same time-out, not cancelled.
  std::thread other([&] {
    outcomes[3].rc = ops_.send_node(6, TRANSPORT_KIND_UDP, frame, sizeof frame, 60000, kOtherCall, 0,
                                    &outcomes[3].result, ops_.context);
  });
  // The cancel finds calls by their registered id, so all must be registered before it goes out.
  test_wait_registered(kCall, 3, kOtherCall, 1);
  ASSERT_EQ(transport_test_registered_count(kCall), 3);
  ASSERT_EQ(transport_test_registered_count(kOtherCall), 1);
  ops_.cancel_call(kCall, ops_.context);
  for (std::thread& t : threads) t.join();
  // Cut, not timed out: the TCP calls saw their sockets closed, and the other
  // call still waits.
  test_expect_cut(outcomes, 3, 2);
  EXPECT_EQ(transport_test_registered_count(kOtherCall), 1);
  // Without this second cancel the join below could wait out the full 60 seconds.
  ops_.cancel_call(kOtherCall, ops_.context);
  other.join();
  EXPECT_NE(outcomes[3].rc, RESULT_SUCCESS);
}

}  // namespace

// Echo through the request executor and the real node transport to the 25
// simulated nodes on loopback, with well-behaved, down and lying nodes.
#include "coins/echo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "coins/coin_file_test_support.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "testing/wait_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/net_test_support.h"
#include "testnet/testnet.h"

namespace {

using namespace coin_test;

constexpr uint32_t kTimeoutMs = 1500;

// Each test gets its own fixture, so node knobs and request counters start afresh. The directory
// is declared before the network and therefore outlives it on destruction.
class Echo : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_set_data_dir(dir_.path().c_str());
    ASSERT_EQ(sim_.start(), RESULT_SUCCESS);
    net_ = sim_.net();
  }
  void TearDown() override { sim_.stop(); }
  // A failed assertion here returns from this helper only; the test is marked failed but carries
  // on. The plain function pointer accepts only lambdas without captures.
  void set(int node, void (*change)(TestnetNodeKnobs*)) { ASSERT_EQ(sim_.change_knobs(node, change), RESULT_SUCCESS); }

  TestDir dir_{"echo"};
  SimNet sim_;
  Testnet* net_ = nullptr;
};

TEST_F(Echo, AllNodesAnswerInParallelAndOneByOne) {
  struct Case {
    bool parallel;
    uint32_t kind;
  } cases[] = {{true, TRANSPORT_KIND_TCP}, {true, TRANSPORT_KIND_UDP}, {false, TRANSPORT_KIND_UDP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parallel ? "parallel " : "serial ") + (c.kind == TRANSPORT_KIND_TCP ? "TCP" : "UDP"));
    EchoResult result;
    // Filled with a non-zero pattern so that a field the call forgets to write shows up in the
    // checks below.
    memset(&result, 0xAB, sizeof result);
    CoreResult rc =
        c.parallel ? echo_parallel(c.kind, 0, kTimeoutMs, &result) : echo_serial(c.kind, 0, kTimeoutMs, &result);
    ASSERT_EQ(rc, RESULT_SUCCESS);
    EXPECT_EQ(result.parallel, c.parallel ? 1u : 0u);
    EXPECT_EQ(result.transport_kind, c.kind);
    EXPECT_EQ(result.encryption_type, 0u);
    EXPECT_EQ(result.reachable, 25u);
    EXPECT_EQ(result.failed, 0u);
    EXPECT_EQ(result.timed_out, 0u);
    for (int i = 0; i < 25; ++i) {
      EXPECT_EQ(result.nodes[i].node_index, i);
      EXPECT_EQ(result.nodes[i].replied, 1);
      EXPECT_EQ(result.nodes[i].authenticated, 1);
      EXPECT_STREQ(result.nodes[i].error_text, "");
    }
  }
  uint32_t requests = 0;
  for (int i = 0; i < 25; ++i) {
    TestnetNodeStats s{};
    testnet_node_stats(net_, i, &s);
    // One request per node in each of the three rounds, so a repeated or skipped request would
    // change the count; 25 nodes times 3 gives the 75 below.
    EXPECT_EQ(s.requests, 3u) << "node " << i;
    requests += s.requests;
  }
  EXPECT_EQ(requests, 75u);
}

TEST_F(Echo, DownAndLyingNodes) {
  for (int node : {2, 11, 20}) set(node, [](TestnetNodeKnobs* k) { k->down = 1; });
  for (int node : {5, 6}) set(node, [](TestnetNodeKnobs* k) { k->wrong_proof = 1; });
  EchoResult result;
  // The round succeeds although five nodes misbehave, because the return code covers the round and
  // the entries tell about the nodes.
  ASSERT_EQ(echo_parallel(TRANSPORT_KIND_TCP, 0, kTimeoutMs, &result), RESULT_SUCCESS);
  // A reply whose proof fails still shows the node is there.
  EXPECT_EQ(result.reachable, 22u);
  // Only the three down nodes belong here; the two with a wrong proof are counted as reachable.
  // Checking the sum leaves open whether a down node is reported as a failure or a time-out.
  EXPECT_EQ(result.failed + result.timed_out, 3u);
  for (int node : {2, 11, 20}) {
    EXPECT_EQ(result.nodes[node].replied, 0) << node;
    EXPECT_STRNE(result.nodes[node].error_text, "") << node;
  }
  for (int node : {5, 6}) {
    EXPECT_EQ(result.nodes[node].replied, 1) << node;
    EXPECT_EQ(result.nodes[node].authenticated, 0) << node;
  }
  // An untouched node as a control: the bad proofs elsewhere don't affect its entry.
  EXPECT_EQ(result.nodes[0].authenticated, 1);
}

TEST_F(Echo, EveryNodeDown) {
  for (int node = 0; node < 25; ++node) set(node, [](TestnetNodeKnobs* k) { k->down = 1; });
  for (uint32_t kind : {TRANSPORT_KIND_TCP, TRANSPORT_KIND_UDP}) {
    SCOPED_TRACE(kind);
    EchoResult result;
    // Even with no node answering the call returns success, so callers must read the counts to
    // learn the network's state. The short time-out limits the wait.
    ASSERT_EQ(echo_parallel(kind, 0, 400, &result), RESULT_SUCCESS);
    EXPECT_EQ(result.reachable, 0u);
    EXPECT_EQ(result.failed + result.timed_out, 25u);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(result.nodes[i].replied, 0);
  }
}

TEST_F(Echo, RefusedArgumentsAndNoTransport) {
  EchoResult result;
  // The null result is refused before anything else is looked at.
  EXPECT_EQ(echo_parallel(TRANSPORT_KIND_TCP, 0, kTimeoutMs, nullptr), RESULT_INVALID_PARAM);
  // Echo carries no key: a keyed type is refused and nothing is sent.
  EXPECT_EQ(echo_parallel(TRANSPORT_KIND_TCP, 1, kTimeoutMs, &result), RESULT_INVALID_PARAM);
  EXPECT_EQ(echo_serial(TRANSPORT_KIND_TCP, 77, kTimeoutMs, &result), RESULT_INVALID_PARAM);
  // Read after both refused calls: zero requests at every node shows the encryption type was
  // rejected before the executor ran.
  for (int i = 0; i < 25; ++i) {
    TestnetNodeStats s{};
    testnet_node_stats(net_, i, &s);
    EXPECT_EQ(s.requests, 0u);
  }
  // Has to follow the refused types above, since the transport is checked before the encryption
  // type and they would otherwise return RESULT_ERROR.
  core_set_transport(nullptr);
  LogCapture log;
  EXPECT_EQ(echo_parallel(TRANSPORT_KIND_TCP, 0, kTimeoutMs, &result), RESULT_ERROR);
  EXPECT_EQ(echo_serial(TRANSPORT_KIND_TCP, 0, kTimeoutMs, &result), RESULT_ERROR);
  EXPECT_TRUE(log.contains("Echo parallel: no transport"));
  EXPECT_TRUE(log.contains("Echo serial: no transport"));
}

TEST_F(Echo, ZeroTimeoutTakesThePolicy) {
  TimingPolicy policy;
  policy_defaults(&policy);
  // Long enough for the 24 prompt nodes on a busy machine, far below the
  // slow node's delay.
  static int policy_ms;
  // Static because the knob lambda below must be captureless to convert to a function pointer, yet
  // needs this value. If scaling leaves it at 1000, node 3 delays its reply by 10000 ms.
  policy_ms = test_load_scaled_ms(1000);
  policy.attempt_timeout_ms[POLICY_OP_ECHO] = policy_ms;
  policy.executor_early_finish_count = 0;  // wait for every node until the time-out
  ASSERT_EQ(policy_install(&policy), RESULT_SUCCESS);
  set(3, [](TestnetNodeKnobs* k) { k->delay_ms = 10 * policy_ms; });
  EchoResult result;
  // The third argument, 0, makes echo_run take the time-out from the policy installed above.
  ASSERT_EQ(echo_parallel(TRANSPORT_KIND_UDP, 0, 0, &result), RESULT_SUCCESS);
  // Cut off by the policy's time-out long before the slow node answered.
  EXPECT_EQ(result.nodes[3].replied, 0);
  EXPECT_EQ(result.timed_out, 1u);
  // The slow node is counted once, as timed out, so 24 and 1 account for all 25.
  EXPECT_EQ(result.reachable, 24u);
  // Undoes the policy installed above so that it doesn't carry over into later tests.
  policy_test_reset();
}

}  // namespace

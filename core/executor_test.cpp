// The executor against the simulated node network: 25 real loopback nodes,
// the real transport, a short timing policy. Every test runs in its own
// process (ctest), since the transport and the policy are process-wide.
#include "core/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/platform.h"
#include "core/telemetry.h"
#include "core/timing_policy.h"
#include "core/transport.h"
#include "core/wallet_gate.h"
#include "core/worker_pool.h"
#include "testing/fs_test_support.h"
#include "testing/log_test_support.h"
#include "testing/net_test_support.h"
#include "testnet/testnet.h"

namespace {

constexpr uint32_t kTimeoutMs = 3000;  // attempt time-out of the installed policy
constexpr uint32_t kGraceMs = 150;     // early-finish grace of the installed policy

// Node i's body: "node <i>", so a reply shows it went to the right node.
CoreResult node_body(int node, uint8_t** body, size_t* length, void*) {
  // The text carries no terminator: nodes 0 to 9 give 6 bytes, nodes 10 to 24 give 7. The buffer
  // comes from malloc because the executor takes it over and releases it with free.
  std::string text = "node " + std::to_string(node);
  *body = static_cast<uint8_t*>(malloc(text.size()));
  if (!*body) return RESULT_MEMORY_ERROR;
  memcpy(*body, text.data(), text.size());
  *length = text.size();
  return RESULT_SUCCESS;
}

// Node 6 fails before either output is written, so there is no buffer to free. The other nodes get
// their normal body, which keeps the failure confined to one node of the run.
CoreResult failing_body(int node, uint8_t** body, size_t* length, void* user) {
  if (node == 6) return RESULT_ERROR;
  return node_body(node, body, length, user);
}

// Takes the length from the record, since the body has no terminator. The record owns the bytes,
// so call this before the record is released; the returned string is a copy and may outlive it.
std::string body_of(const NodeResult& r) {
  return std::string(reinterpret_cast<const char*>(r.response.body), r.response.body_len);
}

// The run's tally of answered and timed-out nodes.
::testing::AssertionResult counts_are(const ExecutorResults& res, int answered, int timed_out) {
  // Both tallies go into one result, so a failed check prints the pair together and shows whether
  // a missing answer was counted as timed out or went elsewhere.
  if (res.answered_count == answered && res.timeout_count == timed_out) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "answered " << res.answered_count << ", timed out " << res.timeout_count
                                       << "; expected " << answered << " and " << timed_out;
}

// The fixture gives each test a running 25-node network with its own data directory and log
// capture. A test bends single nodes with knob(), builds its settings with options() and hands the
// transport table over through them; a test that needs another transport copies `ops` and replaces
// a slot in the copy.
class Executor : public ::testing::Test {
 protected:
  TestDir tmp{"executor"};
  SimNet sim;
  Testnet* net = nullptr;
  // Bound to the table inside `sim`, so `sim` has to stay declared above it: members are
  // initialised in the order of declaration.
  TransportOps& ops = *sim.ops();
  LogCapture captured;

  void SetUp() override {
    // A fatal failure in here skips the test body, but googletest still calls TearDown, so
    // sim.stop() also runs after a start that did not succeed.
    ASSERT_FALSE(tmp.path().empty());
    platform_set_data_dir(tmp.path().c_str());
    SimNetConfig config;
    config.install_slot = false;
    config.install_policy = true;
    config.policy.attempt_timeout_ms = kTimeoutMs;
    config.policy.early_finish_count = -1;  // the default early finish, after kGraceMs
    config.policy.early_finish_grace_ms = kGraceMs;
    // The policy must be in force before a test builds its options, because executor_options_init
    // takes the time-out, the early-finish count and the grace from it.
    ASSERT_EQ(sim.start(config), RESULT_SUCCESS);
    net = sim.net();
    // Drops what the start-up logged, so the counts that tests take from the log cover their own
    // runs only.
    captured.clear();
  }

  void TearDown() override { sim.stop(); }

  // A failed ASSERT leaves only this helper, not the calling test, though the test is still marked
  // as failed. The change is a plain function pointer, so the lambdas passed in cannot capture
  // anything.
  void knob(int node, void (*change)(TestnetNodeKnobs*)) { ASSERT_EQ(sim.change_knobs(node, change), RESULT_SUCCESS); }

  // Waits for every node unless a test turns the early finish on (a count
  // of answers), so a busy machine cannot cut a slow but healthy node.
  ExecutorOptions options(uint32_t early_finish_count = 0) {
    ExecutorOptions o;
    executor_options_init(&o);
    o.transport = &ops;
    // Replaces the count of 23 that the installed policy yields. With 0 the run waits for all its
    // threads; the grace stays at the policy's 150 ms and matters only when a test passes a count.
    o.early_finish_count = early_finish_count;
    return o;
  }

  // Sums the requests that the nodes themselves counted. This proves that nothing was sent from
  // the receiving side, independently of the `sent` flags in the results.
  uint32_t requests_seen() {
    uint32_t total = 0;
    for (int i = 0; i < 25; i++) {
      TestnetNodeStats s{};
      testnet_node_stats(net, i, &s);
      total += s.requests;
    }
    return total;
  }
};

TEST_F(Executor, EchoReachesAll25NodesOverTcpAndUdp) {
  for (uint32_t kind : {TRANSPORT_KIND_TCP, TRANSPORT_KIND_UDP}) {
    SCOPED_TRACE(kind);
    // Built anew for each transport, so the request id starts at 0 and the run has to make one
    // each time.
    ExecutorOptions o = options();
    o.transport_kind = kind;
    ExecutorResults res;
    ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
    EXPECT_EQ(res.answered_count, 25);
    // With 25 answered and a node counted in at most one counter, the other three must all be
    // zero.
    EXPECT_EQ(res.error_count + res.timeout_count + res.not_asked_count, 0);
    EXPECT_NE(o.request_id, 0u);  // made and kept in the options
    for (int i = 0; i < 25; i++) {
      const NodeResult& r = res.nodes[i];
      EXPECT_EQ(r.node_index, i);
      EXPECT_TRUE(r.sent && r.answered && r.authenticated && r.parsed && r.success);
      EXPECT_EQ(r.status, TESTNET_STATUS_SUCCESS);
      EXPECT_EQ(r.proof_result, KALDU_PROOF_AUTHENTICATED);
      EXPECT_EQ(r.request_header_length, 32u);
      EXPECT_EQ(body_of(r), "node " + std::to_string(i));
      EXPECT_STREQ(r.error, "");
    }
    executor_results_release(&res);
  }
}

TEST_F(Executor, TwoStalledNodesEndTheRunAfterTheGraceNotTheTimeout) {
  ExecutorOptions o;
  executor_options_init(&o);  // the policy's early finish: 23 nodes, then the grace
  o.transport = &ops;
  // The policy's -1 has been turned into a real count here: 23 of the 25 nodes.
  ASSERT_EQ(o.early_finish_count, 23u);
  ASSERT_EQ(o.early_finish_grace_ms, kGraceMs);
  o.timeout_ms = 20000;  // far beyond what the run may take
  // With two silent nodes 25 - 2 = 23 answers arrive, exactly the threshold. That starts the 150
  // ms grace, which then expires because nodes 4 and 19 never reply. A third silent node would
  // leave the run waiting for the hard time-out.
  knob(4, [](TestnetNodeKnobs* k) { k->no_reply = 1; });
  knob(19, [](TestnetNodeKnobs* k) { k->no_reply = 1; });

  ExecutorResults res;
  ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
  // Ended by the grace, never the 20 s time-out: the stalled nodes say so.
  EXPECT_TRUE(counts_are(res, 23, 2));
  // Nodes cut by the early finish carry `timed_out` and are tallied as time-outs, so they must not
  // show up as errors as well.
  EXPECT_EQ(res.error_count, 0);
  for (int node : {4, 19}) {
    const NodeResult& r = res.nodes[node];
    EXPECT_TRUE(r.sent);
    EXPECT_FALSE(r.answered);
    EXPECT_TRUE(r.timed_out);
    EXPECT_STREQ(r.error, EXECUTOR_TEXT_EARLY_FINISH);
    EXPECT_GT(r.response_ms, 0u);
  }
  EXPECT_EQ(captured.count("grace period expired", LOG_INFO), 1);
  executor_results_release(&res);
}

TEST_F(Executor, WrongProofCountsAsUnauthenticatedError) {
  knob(5, [](TestnetNodeKnobs* k) { k->wrong_proof = 1; });
  ExecutorOptions o = options();
  ExecutorResults res;
  ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
  EXPECT_EQ(res.answered_count, 24);
  EXPECT_EQ(res.error_count, 1);
  const NodeResult& r = res.nodes[5];
  EXPECT_FALSE(r.answered);
  EXPECT_FALSE(r.authenticated);
  // The frame itself is well formed and only its proof is wrong, so the reply counts as parsed
  // while it is not accepted.
  EXPECT_TRUE(r.parsed);
  EXPECT_TRUE(r.unauthenticated_reply);
  EXPECT_EQ(r.unauthenticated_status, TESTNET_STATUS_SUCCESS);
  EXPECT_EQ(r.proof_result, KALDU_PROOF_UNAUTHENTICATED);
  // A reply without a valid proof leaves no body in the record; its status is kept apart in
  // `unauthenticated_status`, so a caller cannot take it for an accepted one.
  EXPECT_FALSE(r.response_held);
  EXPECT_NE(std::string(r.error).find("Unauthenticated reply ("), std::string::npos);
  EXPECT_NE(std::string(r.error).find("status 250 ignored"), std::string::npos);
  EXPECT_EQ(executor_result_enc_status(&r), 0);  // 250 is no key refusal
  // For an accepted reply the status is passed through whatever its value; the filter for
  // encryption failures applies to unauthenticated replies only.
  EXPECT_EQ(executor_result_enc_status(&res.nodes[0]), TESTNET_STATUS_SUCCESS);
  executor_results_release(&res);
}

TEST_F(Executor, KeyCoinRequestsAndKeyRefusals) {
  uint8_t ans[25][16];
  // Gives neighbouring nodes different numbers, so a key used for the wrong neighbour fails. Node
  // 3 gets the bytes 49 to 64; past 255 the cast wraps, so node 16 starts at 1 again.
  for (int i = 0; i < 25; i++)
    for (int b = 0; b < 16; b++) ans[i][b] = static_cast<uint8_t>(i * 16 + b + 1);
  ASSERT_EQ(testnet_register_coin(net, 1, 4242, ans), RESULT_SUCCESS);
  // Node 8 turns the key coin down although its number is right, which separates a refusal by the
  // node from a wrong key, tried further down with node 12.
  knob(8, [](TestnetNodeKnobs* k) { k->refuse_key_coin = 1; });

  ExecutorOptions o = options();
  ASSERT_EQ(executor_options_set_coin_material(&o, 1, 4242, ans, true), RESULT_SUCCESS);
  EXPECT_EQ(o.enc_type, ENC_TYPE_KEY_COIN);
  EXPECT_TRUE(o.per_node_keys);
  ExecutorResults res;
  ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
  EXPECT_EQ(res.answered_count, 24);
  EXPECT_EQ(res.error_count, 1);
  EXPECT_EQ(body_of(res.nodes[3]), "node 3");  // decrypted under node 3's key
  EXPECT_TRUE(res.nodes[8].unauthenticated_reply);
  // The refusal comes without a valid proof, yet its status is reported because it is one of the
  // encryption-failure statuses. That is how a caller learns that the key was the problem and not
  // the network.
  EXPECT_EQ(executor_result_enc_status(&res.nodes[8]), KALDU_STATUS_ENCRYPTION_FAILED);
  executor_results_release(&res);

  // A wrong number for one node: the node cannot decrypt, so it cannot prove.
  ans[12][0] ^= 0xFF;
  // The options hold copies of the 25 numbers, so changing `ans` alone would have no effect; the
  // setter has to run again to bring in node 12's altered number.
  ASSERT_EQ(executor_options_set_coin_material(&o, 1, 4242, ans, true), RESULT_SUCCESS);
  ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
  EXPECT_FALSE(res.nodes[12].answered);
  // Node 8 still refuses and node 12 now fails too: 25 - 2 = 23.
  EXPECT_EQ(res.answered_count, 23);
  executor_results_release(&res);
}

TEST_F(Executor, HardTimeoutStopsTheWaitWhenTooFewAnswer) {
  // Three stalled nodes: 22 answers never reach the threshold of 23, so the
  // grace never starts and the hard time-out ends the wait.
  for (int node : {1, 2, 3}) knob(node, [](TestnetNodeKnobs* k) { k->no_reply = 1; });
  ExecutorOptions o = options(23);
  o.timeout_ms = 1200;
  ExecutorResults res;
  ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
  EXPECT_TRUE(counts_are(res, 22, 3));
  for (int node : {1, 2, 3}) {
    EXPECT_TRUE(res.nodes[node].timed_out);
    EXPECT_FALSE(res.nodes[node].answered);
  }
  // The join limit here is 2 x 1200 + 2000 = 4400 ms, and the cut calls end well inside it, so the
  // blocking fallback must not be logged.
  EXPECT_EQ(captured.count("join timeout, doing blocking join", LOG_WARN), 0);  // within the join limit
  executor_results_release(&res);
}

// A transport whose node calls ignore cancellation and sleep past the join
// limit: the run must still not return before its threads are gone.
struct StubbornContext {
  const TransportOps* real;
  uint32_t sleep_ms;
  int slow_node;
};
// Shared with the node threads without a lock, because the stub ignores the context argument it is
// given. Fill it before the run starts and leave it alone until the run has ended.
StubbornContext g_stubborn;

CoreResult stubborn_send(int node, int kind, const uint8_t* frame, size_t length, uint32_t timeout_ms, uint32_t call_id,
                         uint64_t limit, TransportResult* result, void*) {
  // The wait comes before the real send, so while it lasts this node has no call in the real
  // transport that a cut could reach. The other nodes go straight through.
  if (node == g_stubborn.slow_node) platform_sleep_ms(g_stubborn.sleep_ms);
  // Hands over the real table's own context, since the real function expects that one and not the
  // stub's.
  return g_stubborn.real->send_node(node, kind, frame, length, timeout_ms, call_id, limit, result,
                                    g_stubborn.real->context);
}

TEST_F(Executor, JoinLimitPassedFallsBackToABlockingJoin) {
  g_stubborn = {&ops, 0, 10};
  // A copy with one slot replaced; the real table stays untouched, and the stub still reaches it
  // through `g_stubborn.real`.
  TransportOps stubborn = ops;
  stubborn.send_node = stubborn_send;
  ExecutorOptions o = options(23);
  o.transport = &stubborn;
  o.timeout_ms = 400;  // join limit 2 x 400 + 2000 = 2800 ms
  // 3200 ms is 400 ms past the limit of 2800 ms. The other 24 nodes pass the threshold of 23 at
  // once, so the run is already joining when the limit runs out. The value must be in place before
  // executor_run starts the threads that read it.
  g_stubborn.sleep_ms = 3200;
  ExecutorResults res;
  ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
  EXPECT_EQ(captured.count("join timeout, doing blocking join", LOG_WARN), 1);
  // The stubborn node's reply came after the join limit, but before its join:
  // an authenticated reply is kept.
  EXPECT_TRUE(res.nodes[10].answered);
  executor_results_release(&res);
}

// A caller's cancel also cuts a call that opened its socket after the cut:
// node 10 passes its own cancel check, then waits before it sends.
TEST_F(Executor, CancelCutsACallThatStartsAfterTheCut) {
  // With all nodes silent, no reply can end the run; it ends by the cancel or by the time-out.
  for (int i = 0; i < 25; i++) knob(i, [](TestnetNodeKnobs* k) { k->no_reply = 1; });
  g_stubborn = {&ops, 300, 10};
  TransportOps late = ops;
  late.send_node = stubborn_send;
  ExecutorOptions o = options();
  o.transport = &late;
  o.timeout_ms = 20000;
  ExecutorAsync* h = nullptr;
  ASSERT_EQ(executor_run_async(0, 0, nullptr, nullptr, &o, &h), RESULT_SUCCESS);
  // The cancel comes at about 100 ms, while node 10 sleeps until about 300 ms, so its real call
  // begins some 200 ms after the cut. Without a cut that also covers later calls it would hold the
  // run for the full 20 s.
  platform_sleep_ms(100);
  executor_async_cancel(h);
  ASSERT_EQ(executor_async_wait(h, 15000), RESULT_SUCCESS);  // inside the 20 s time-out: the cancel ended it
  ExecutorResults res;
  ASSERT_EQ(executor_async_take_results(h, &res, nullptr), RESULT_SUCCESS);
  EXPECT_FALSE(res.nodes[10].answered);
  executor_results_release(&res);
  // The run borrows `late` and `ops` through the copied options, so the handle is freed, which
  // waits for the run, before those locals go out of scope.
  executor_async_free(h);
}

TEST_F(Executor, AReplyAcceptedBeforeTheJoinIsKept) {
  // Node 10 starts its call only after the grace expired (its transport
  // waits first), node 20 never answers. Node 10's reply arrives while the
  // run joins its threads and is kept; node 20 is cut.
  g_stubborn = {&ops, 1500, 10};
  TransportOps slow = ops;
  slow.send_node = stubborn_send;
  knob(20, [](TestnetNodeKnobs* k) { k->no_reply = 1; });
  ExecutorOptions o = options(23);
  o.transport = &slow;
  o.early_finish_grace_ms = 400;
  ExecutorResults res;
  ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
  EXPECT_TRUE(res.nodes[10].answered);
  EXPECT_STREQ(res.nodes[10].error, "");
  EXPECT_EQ(body_of(res.nodes[10]), "node 10");
  EXPECT_FALSE(res.nodes[20].answered);
  EXPECT_STREQ(res.nodes[20].error, EXECUTOR_TEXT_EARLY_FINISH);
  // Node 10 must move from cut off to answered: 23 + 1 = 24, with node 20 the one time-out. The
  // counters therefore have to reflect the state after the join, not at the end of the wait.
  EXPECT_TRUE(counts_are(res, 24, 1));
  executor_results_release(&res);
}

TEST_F(Executor, EarlyFinishOffWaitsForEveryThread) {
  // A delay of 700 ms against a grace of 20 ms: if the early finish were active in one of the
  // cases below, node 9 would be cut.
  knob(9, [](TestnetNodeKnobs* k) { k->delay_ms = 700; });
  struct Case {
    uint32_t count;
    std::vector<uint8_t> filter;
    int answered;
  };
  // The count is compared with the threads started, not with 25. In the last case the filter
  // leaves one thread, so 23 is more than can ever answer and the run waits for node 9.
  const Case cases[] = {{0, {}, 25}, {25, {}, 25}, {30, {}, 25}, {23, {9}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    ExecutorOptions o = options();
    o.early_finish_count = c.count;
    o.early_finish_grace_ms = 20;
    // The list and its length grow together, starting from the 0 that the defaults set; the run
    // looks at the first `node_filter_count` entries.
    for (uint8_t n : c.filter) o.node_filter[o.node_filter_count++] = n;
    ExecutorResults res;
    ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
    EXPECT_EQ(res.answered_count, c.answered);
    EXPECT_TRUE(res.nodes[9].answered);
    executor_results_release(&res);
  }
}

TEST_F(Executor, RunEndsWhenTheLastNodeAnswersInsideTheGrace) {
  // The 23rd answer starts the grace, and the last two nodes reply within it; both must be counted
  // as answered.
  ExecutorOptions o = options(23);
  o.early_finish_grace_ms = 20000;
  ExecutorResults res;
  ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
  // Every node answered, so nothing waited out the 20 s grace.
  EXPECT_TRUE(counts_are(res, 25, 0));
  executor_results_release(&res);
}

TEST_F(Executor, FilterAvailabilityAndBodyFailures) {
  ExecutorOptions o = options();
  o.node_filter[0] = 3;
  o.node_filter[1] = 7;
  o.node_filter_count = 2;
  ExecutorResults res;
  ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
  EXPECT_EQ(res.answered_count, 2);
  EXPECT_EQ(res.not_asked_count, 23);
  EXPECT_TRUE(res.nodes[3].answered && res.nodes[7].answered);
  for (int i = 0; i < 25; i++) {
    if (i == 3 || i == 7) continue;
    EXPECT_FALSE(res.nodes[i].sent);
    // A node left out by the filter keeps an empty text, while one skipped as unavailable gets a
    // reason. Both fall under `not_asked_count`, so the text is what tells them apart.
    EXPECT_STREQ(res.nodes[i].error, "");
  }
  executor_results_release(&res);

  // Unavailable node 2 (a failure just recorded) is not asked, with a text;
  // a failing body builder makes node 6 an error.
  transport_node_record_result(2, 10, false, true);
  // Fresh options drop the two-node filter, so the availability check covers all 25 nodes.
  o = options();
  o.check_available = 1;
  ASSERT_EQ(executor_run(0, 0, failing_body, nullptr, &o, &res), RESULT_SUCCESS);
  EXPECT_EQ(res.not_asked_count, 1);
  EXPECT_STREQ(res.nodes[2].error, EXECUTOR_TEXT_UNAVAILABLE);
  EXPECT_EQ(res.error_count, 1);
  EXPECT_STREQ(res.nodes[6].error, EXECUTOR_TEXT_BODY_FAILED);
  // Each node lands in one counter: 23 answered, 1 error (node 6) and 1 not asked (node 2) make
  // 25.
  EXPECT_EQ(res.answered_count, 23);
  executor_results_release(&res);
}

TEST_F(Executor, RefusedEncryptionSendsNothing) {
  ExecutorOptions o = options();
  KeyMaterial wrong{};
  wrong.kind = ENC_TYPE_LOCKER;  // not the kind of type 1
  EXPECT_EQ(executor_options_set_encryption(&o, ENC_TYPE_KEY_COIN, &wrong, nullptr, nullptr), RESULT_INVALID_PARAM);
  EXPECT_TRUE(o.encryption_refused);
  ExecutorResults res;
  // The refusal is held in the options, so a caller that ignored the setter's return code still
  // cannot send in the clear.
  EXPECT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_INVALID_PARAM);
  NodeResult one;
  // Calls the step shared by all paths directly, which shows that the refusal holds there too and
  // not only at the entry of executor_run.
  EXPECT_EQ(executor_send_one(0, nullptr, 0, 0, nullptr, nullptr, 0, &o, &one), RESULT_INVALID_PARAM);
  EXPECT_STREQ(one.error, EXECUTOR_TEXT_REFUSED);
  EXPECT_FALSE(one.sent);
  EXPECT_EQ(requests_seen(), 0u);

  // No transport at all: every node says so.
  ASSERT_EQ(executor_run(0, 0, nullptr, nullptr, nullptr, &res), RESULT_SUCCESS);
  EXPECT_EQ(res.error_count, 25);
  EXPECT_STREQ(res.nodes[24].error, EXECUTOR_TEXT_NO_TRANSPORT);
  EXPECT_EQ(executor_run(0, 0, nullptr, nullptr, &o, nullptr), RESULT_INVALID_PARAM);
}

TEST_F(Executor, EncryptionSettersRefuseWhatCannotBeSent) {
  ExecutorOptions o = options();
  EXPECT_EQ(executor_options_set_encryption(&o, 5, nullptr, nullptr, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(captured.count("is not a layer entry", LOG_ERROR), 1);

  KeyMaterial session{};
  session.kind = ENC_TYPE_SESSION;
  session.has_session = 1;
  // Each case starts from fresh options, so a refusal left by the case before cannot decide this
  // one.
  o = options();
  // The key has the right kind and is marked as holding a session; what rules it out is header
  // version 1, the default that options() leaves in place.
  EXPECT_EQ(executor_options_set_encryption(&o, ENC_TYPE_SESSION, &session, nullptr, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(captured.count("is not allowed on header version", LOG_ERROR), 1);

  // Type 0 takes no key; other types exactly one source.
  KeyMaterial coin{};
  coin.kind = ENC_TYPE_KEY_COIN;
  o = options();
  EXPECT_EQ(executor_options_set_encryption(&o, ENC_TYPE_NONE, &coin, nullptr, nullptr), RESULT_INVALID_PARAM);
  o = options();
  EXPECT_EQ(executor_options_set_encryption(&o, ENC_TYPE_KEY_COIN, nullptr, nullptr, nullptr), RESULT_INVALID_PARAM);
  o = options();
  EXPECT_EQ(executor_options_set_encryption_checked(&o, &coin), RESULT_SUCCESS);
  EXPECT_EQ(o.enc_type, ENC_TYPE_KEY_COIN);
  EXPECT_FALSE(o.encryption_refused);

  // A pair missing its second coin on one node.
  KeyMaterial pairs[25] = {};
  // All 25 entries are made complete first and one is then spoilt, so the log line can name node
  // 13 for one reason only.
  for (KeyMaterial& k : pairs) {
    k.kind = ENC_TYPE_COIN_PAIR;
    k.has_pair = 1;
  }
  pairs[13].has_pair = 0;
  o = options();
  // One incomplete entry refuses the whole set; the other 24 nodes are not sent to with what is
  // there.
  EXPECT_EQ(executor_options_set_layer(&o, ENC_TYPE_COIN_PAIR, nullptr, nullptr, nullptr, pairs), RESULT_INVALID_PARAM);
  EXPECT_EQ(captured.count("key material for KALDU 13 is incomplete", LOG_ERROR), 1);
  EXPECT_TRUE(o.encryption_refused);

  uint8_t ans[25][16] = {};
  o = options();
  EXPECT_EQ(executor_options_set_coin_material(&o, 1, 5, ans, false), RESULT_INVALID_PARAM);
  EXPECT_EQ(executor_options_set_pair_material(&o, 1, 5, ans, 1, 6, ans, false), RESULT_INVALID_PARAM);
  o = options();
  ASSERT_EQ(executor_options_set_pair_material(&o, 1, 5, ans, 1, 6, ans, true), RESULT_SUCCESS);
  // A coin pair is type 8, one of the two types that may use header version 2.
  EXPECT_EQ(executor_options_use_header_v2(&o), RESULT_SUCCESS);
  EXPECT_EQ(o.header_version, 2);
  EXPECT_EQ(o.hv2_key_mode, HV2_KEY_MODE_COIN_PAIR);

  o = options();
  ASSERT_EQ(executor_options_set_node_keys(&o, 1, 5, ans), RESULT_SUCCESS);
  EXPECT_EQ(executor_options_use_header_v2(&o), RESULT_INVALID_PARAM);
  // Per-node keys are type 1, which header version 2 does not take. The refused call leaves the
  // version at 1 rather than half switched.
  EXPECT_EQ(o.header_version, 1);

  ASSERT_EQ(executor_options_init_keyed(&o, TRANSPORT_KIND_UDP, EXECUTOR_MODE_SERIAL, nullptr), RESULT_INVALID_PARAM);
  EXPECT_TRUE(o.encryption_refused);
  // The same options work again after the refusal above, because this call starts from the
  // defaults before it sets the key.
  ASSERT_EQ(executor_options_init_keyed(&o, TRANSPORT_KIND_UDP, EXECUTOR_MODE_SERIAL, &coin), RESULT_SUCCESS);
  EXPECT_EQ(o.transport_kind, TRANSPORT_KIND_UDP);
  EXPECT_EQ(o.mode, EXECUTOR_MODE_SERIAL);

  executor_options_refuse_encryption(&o);
  // The reference to `coin` from the last accepted setup must be gone, so nothing can go on using
  // a key after the refusal.
  EXPECT_EQ(o.key_ref, nullptr);
  EXPECT_TRUE(o.encryption_refused);
}

TEST_F(Executor, LockerKeysReachEveryNode) {
  uint8_t keys[25][16];
  for (int i = 0; i < 25; i++)
    for (int b = 0; b < 16; b++) keys[i][b] = static_cast<uint8_t>(0xA0 + i + b * 3);
  ASSERT_EQ(testnet_register_locker(net, keys), RESULT_SUCCESS);
  ExecutorOptions o = options();
  ASSERT_EQ(executor_options_set_locker_keys(&o, keys), RESULT_SUCCESS);
  ExecutorResults res;
  ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
  EXPECT_EQ(res.answered_count, 25);
  executor_results_release(&res);
}

TEST_F(Executor, WalletGateLetsOnlyReadOnlyCommandsPass) {
  // No wallet session is installed, so the gate is closed (20).
  ASSERT_EQ(wallet_gate_check(), RESULT_LOCKED);
  ExecutorOptions o = options();
  NodeResult r;
  // The single-node path returns the gate's own code, unlike executor_run further down, which
  // answers RESULT_SUCCESS and puts the refusal into each node's record.
  EXPECT_EQ(executor_run_single(0, 2, 40, nullptr, 0, &o, &r), RESULT_LOCKED);
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(requests_seen(), 0u);

  // Echo and 1/10 go out (1/10 has no handler here: the node refuses it).
  EXPECT_EQ(executor_run_single(0, 0, 0, nullptr, 0, &o, &r), RESULT_SUCCESS);
  EXPECT_TRUE(r.answered);
  executor_result_release(&r);
  EXPECT_EQ(executor_run_single(1, 1, 10, nullptr, 0, &o, &r), RESULT_SUCCESS);
  // A command the node does not handle still gets a proven reply, so the node counts as answered;
  // only `success` shows that the status was a refusal.
  EXPECT_TRUE(r.sent && r.answered);
  EXPECT_FALSE(r.success);
  executor_result_release(&r);

  ExecutorResults res;
  ASSERT_EQ(executor_run(1, 20, node_body, nullptr, &o, &res), RESULT_SUCCESS);
  EXPECT_EQ(res.error_count, 25);
  EXPECT_FALSE(res.nodes[0].sent);
  EXPECT_NE(std::string(res.nodes[0].error).find("wallet write gate"), std::string::npos);
  // The two requests are the single Echo and the 1/10 above; the refused run over 25 nodes added
  // none.
  EXPECT_EQ(requests_seen(), 2u);

  // Valid node numbers are 0 to 24, so 25 is the first one out of range.
  EXPECT_EQ(executor_run_single(25, 0, 0, nullptr, 0, &o, &r), RESULT_INVALID_PARAM);
  EXPECT_EQ(executor_run_single(0, 0, 0, nullptr, 0, &o, nullptr), RESULT_INVALID_PARAM);
}

TEST_F(Executor, SingleBuffersTakesTheBody) {
  ExecutorOptions o = options();
  // Has to come from malloc, since the executor adopts the buffer and frees it.
  uint8_t* body = static_cast<uint8_t*>(malloc(5));
  memcpy(body, "hello", 5);
  NodeResult r;
  ASSERT_EQ(executor_run_single_buffers(17, 0, 0, &body, 5, &o, &r), RESULT_SUCCESS);
  // The cleared pointer marks the change of owner; freeing the old address here would be a double
  // free.
  EXPECT_EQ(body, nullptr);
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.node_index, 17);
  EXPECT_EQ(body_of(r), "hello");
  executor_result_release(&r);
}

// Plain globals are enough because the callbacks run on the thread that called executor_run, after
// the node jobs have ended in a parallel run. The last progress starts at -1 so that a first
// report of 0 would pass the comparison below.
int g_progress_calls = 0;
int g_last_progress = -1;
int g_callbacks = 0;
void on_progress(int sent, int total, void*) {
  EXPECT_EQ(total, 25);
  EXPECT_GE(sent, g_last_progress);
  g_last_progress = sent;
  g_progress_calls++;
}
void on_result(int node, const NodeResult* r, void*) {
  EXPECT_EQ(r->node_index, node);
  g_callbacks++;
}

TEST_F(Executor, SerialRunAsksNodesInOrder) {
  ExecutorOptions o = options();
  o.mode = EXECUTOR_MODE_SERIAL;
  o.on_progress = on_progress;
  o.on_node_result = on_result;
  knob(11, [](TestnetNodeKnobs* k) { k->status_override = 200; });
  ExecutorResults res;
  ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
  EXPECT_EQ(res.answered_count, 25);
  // Node 11's unusual status is stored as it came and the node still counts among the 25 answered.
  // The executor reports the status and leaves its meaning to the caller.
  EXPECT_EQ(res.nodes[11].status, 200);
  EXPECT_FALSE(res.nodes[11].success);
  EXPECT_EQ(g_progress_calls, 25);
  EXPECT_EQ(g_last_progress, 25);
  EXPECT_EQ(g_callbacks, 25);
  executor_results_release(&res);

  // Only this counter is compared again. Progress reports belong to serial runs, so that callback
  // is taken out for the parallel one.
  g_callbacks = 0;
  o.mode = EXECUTOR_MODE_PARALLEL;
  o.on_progress = nullptr;
  ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
  EXPECT_EQ(g_callbacks, 25);
  executor_results_release(&res);
}

TEST_F(Executor, EndpointPaths) {
  ExecutorOptions o = options();
  NodeResult r;
  ServerEndpoint none;
  endpoint_clear(&none);
  EXPECT_EQ(executor_run_endpoint(&none, 0, 0, nullptr, 0, &o, &r), RESULT_INVALID_PARAM);
  EXPECT_EQ(r.node_index, ENDPOINT_NO_NODE);
  EXPECT_STREQ(r.error, EXECUTOR_TEXT_NOT_SENDABLE);

  ServerEndpoint node;
  ASSERT_EQ(endpoint_init_node(&node, 14, testnet_address(net), testnet_node_port(net, 14)), RESULT_SUCCESS);
  // Resolving is a step of its own: an endpoint that lacks a resolved address or a port is turned
  // down as not sendable, as in the case above.
  ASSERT_EQ(endpoint_set_resolved_address(&node, testnet_address(net)), RESULT_SUCCESS);
  ASSERT_EQ(executor_run_endpoint(&node, 0, 0, reinterpret_cast<const uint8_t*>("ep"), 2, &o, &r), RESULT_SUCCESS);
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.node_index, 14);
  EXPECT_EQ(body_of(r), "ep");
  executor_result_release(&r);

  // An independent server through a table without slot 1.
  ServerEndpoint server;
  char message[CORE_MESSAGE_SIZE];
  ASSERT_EQ(endpoint_init_server(&server, "1.2@kilo", testnet_address(net), testnet_node_port(net, 3), message,
                                 sizeof message),
            RESULT_SUCCESS)
      << message;
  ASSERT_EQ(endpoint_set_resolved_address(&server, testnet_address(net)), RESULT_SUCCESS);
  TransportOps no_server = ops;
  // A node's endpoint goes through slot 0, but an independent server needs this slot. With it
  // empty the call has to fail with a text of its own and not fall back to the node path.
  no_server.send_endpoint = nullptr;
  o.transport = &no_server;
  EXPECT_EQ(executor_run_endpoint(&server, 0, 0, nullptr, 0, &o, &r), RESULT_INVALID_PARAM);
  EXPECT_STREQ(r.error, EXECUTOR_TEXT_NO_SERVER_SLOT);
  // With slot 1 the server (here a testnet node's port) answers.
  o.transport = &ops;
  ASSERT_EQ(executor_run_endpoint(&server, 0, 0, nullptr, 0, &o, &r), RESULT_SUCCESS);
  EXPECT_TRUE(r.sent);
  executor_result_release(&r);
}

TEST_F(Executor, ResponseLimitRefusesLargeReplies) {
  ExecutorOptions o = options();
  o.transport_kind = TRANSPORT_KIND_UDP;
  // Echo returns the body it was sent, so the reply carries at least 200 bytes against a limit of
  // 40.
  o.response_limit = 40;
  std::string big(200, 'x');
  NodeResult r;
  EXPECT_EQ(executor_run_single(2, 0, 0, reinterpret_cast<const uint8_t*>(big.data()), big.size(), &o, &r),
            RESULT_ERROR);
  EXPECT_FALSE(r.answered);
  EXPECT_NE(std::string(r.error).find("Response exceeds configured limit"), std::string::npos);
  // The first bytes of a refused reply are still kept, so the failure can be looked into although
  // no frame was accepted.
  EXPECT_TRUE(r.response_head_present);
}

TEST_F(Executor, TelemetryAndEchoStatistics) {
  ASSERT_EQ(telemetry_open(tmp.path().c_str()), 0);
  knob(0, [](TestnetNodeKnobs* k) { k->wrong_proof = 1; });
  // Taken from node 1, since node 0 is about to give a bad proof. Comparing with this baseline
  // keeps the check independent of earlier successes.
  NodeStats before{};
  ASSERT_EQ(transport_node_get_stats(1, &before), RESULT_SUCCESS);
  ExecutorOptions o = options();
  o.coin_count = 7;
  ExecutorResults res;
  ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
  executor_results_release(&res);
  // Closed before the file is read below, so that all rows of the run are in it.
  telemetry_close();

  NodeStats after{};
  ASSERT_EQ(transport_node_get_stats(1, &after), RESULT_SUCCESS);
  EXPECT_EQ(after.success_count, before.success_count + 1);

  std::ifstream in(tmp.file(TELEMETRY_CSV_NAME));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, TELEMETRY_CSV_HEADER);
  int rows = 0, bad_reply = 0;
  const std::string endpoint = std::string(testnet_address(net)) + ":";
  while (std::getline(in, line)) {
    rows++;
    EXPECT_NE(line.find(endpoint), std::string::npos);
    EXPECT_NE(line.find(",7,"), std::string::npos);  // coin count
    // Looks at the last column, including its comma: a row ending in \",5\" matches, one ending in
    // \",15\" does not.
    if (line.size() > 2 && line.substr(line.size() - 2) == ",5") bad_reply++;
  }
  EXPECT_EQ(rows, 25);
  EXPECT_EQ(bad_reply, 1);  // node 0's unproven reply
}

TEST_F(Executor, AsyncRunAndCancel) {
  ExecutorOptions o = options();
  ExecutorAsync* h = nullptr;
  ASSERT_EQ(executor_run_async(0, 0, node_body, nullptr, &o, &h), RESULT_SUCCESS);
  // A limit of 0 means no limit, so this returns only when the run is done.
  ASSERT_EQ(executor_async_wait(h, 0), RESULT_SUCCESS);
  EXPECT_TRUE(executor_async_done(h));
  ExecutorResults res;
  // Starts at a value that is not RESULT_SUCCESS, so the check below shows that the call really
  // wrote it.
  CoreResult run_rc = -1;
  ASSERT_EQ(executor_async_take_results(h, &res, &run_rc), RESULT_SUCCESS);
  EXPECT_EQ(run_rc, RESULT_SUCCESS);
  EXPECT_EQ(res.answered_count, 25);
  // The results were moved out of the handle, so their reply bodies now belong to `res` and are
  // released here; freeing the handle no longer touches them.
  executor_results_release(&res);
  executor_async_free(h);

  // Every node stalls: a cancel ends the run long before the time-out.
  for (int i = 0; i < 25; i++) knob(i, [](TestnetNodeKnobs* k) { k->no_reply = 1; });
  o = options();
  o.timeout_ms = 20000;
  ASSERT_EQ(executor_run_async(0, 0, nullptr, nullptr, &o, &h), RESULT_SUCCESS);
  // A wait that runs out leaves the run going. The handle stays valid, and taking the results is
  // still refused, as the next line checks.
  EXPECT_EQ(executor_async_wait(h, 100), RESULT_TIMEOUT);
  EXPECT_EQ(executor_async_take_results(h, &res, nullptr), RESULT_ERROR);
  executor_async_cancel(h);
  ASSERT_EQ(executor_async_wait(h, 10000), RESULT_SUCCESS);
  ASSERT_EQ(executor_async_take_results(h, &res, nullptr), RESULT_SUCCESS);
  // Cancelled nodes go into the time-out tally, like those cut by the early finish; the text tells
  // the two apart.
  EXPECT_EQ(res.timeout_count, 25);
  for (int i = 0; i < 25; i++)
    EXPECT_STREQ(res.nodes[i].error, EXECUTOR_TEXT_CANCELLED) << i << " " << (int)res.nodes[i].answered;
  executor_async_free(h);

  ExecutorOptions refused = options();
  executor_options_refuse_encryption(&refused);
  // Refused options fail in the starting call itself, so the caller need not wait for a run to
  // learn of it.
  EXPECT_EQ(executor_run_async(0, 0, nullptr, nullptr, &refused, &h), RESULT_INVALID_PARAM);
}

TEST(ExecutorNames, CommandNames) {
  struct Case {
    uint8_t group, command;
    const char* name;
  };
  // Covers the fallbacks as well as known pairs. An unknown command gets a name of its group where
  // there is one, as 2/99 gives \"HealingUnknown\" and 15/9 gives \"JKX\"; 1/255 ends up as plain
  // \"Unknown\".
  const Case cases[] = {
      {0, 0, "Echo"},          {1, 10, "Detect"},       {9, 90, "MakeChange"},     {10, 176, "ConvertAuthenticate"},
      {2, 40, "GetTicket"},    {2, 61, "Fix2"},         {2, 99, "HealingUnknown"}, {6, 71, "OmbrixTell"},
      {6, 70, "OmbrixUpload"}, {6, 1, "OmbrixUnknown"}, {15, 3, "JKXShareTicket"}, {15, 9, "JKX"},
      {1, 255, "Unknown"},     {8, 82, "PutLocker"},
  };
  for (const Case& c : cases) EXPECT_STREQ(executor_command_name(c.group, c.command), c.name);
}

}  // namespace

namespace {

// Node jobs run on parked pool threads that outlive a round: a node switched
// off fails in the round that finds it down, and answers again in the first
// round after it is back, on threads that served earlier rounds.
TEST_F(Executor, PooledRoundsFollowNodesGoingDownAndUp) {
  const int down[] = {2, 11, 24};
  struct Phase {
    bool nodes_down;
    int answered;
  };
  // Three nodes go down, so 25 - 3 = 22 answer. Both states are held for two rounds, which shows
  // that a round gives the same result on threads that have just served another one.
  const Phase phases[] = {{false, 25}, {true, 22}, {true, 22}, {false, 25}, {false, 25}};
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.answered);
    for (int n : down) {
      // The knob keeps its value between rounds, so each phase sets it either way. Two lambdas are
      // needed because knob() takes a plain function pointer and neither could capture the phase.
      if (phase.nodes_down) {
        knob(n, [](TestnetNodeKnobs* k) { k->down = 1; });
      } else {
        knob(n, [](TestnetNodeKnobs* k) { k->down = 0; });
      }
    }
    ExecutorOptions o = options();
    ExecutorResults res;
    ASSERT_EQ(executor_run(0, 0, node_body, nullptr, &o, &res), RESULT_SUCCESS);
    EXPECT_EQ(res.answered_count, phase.answered);
    // A node that is down fails its call outright and is tallied as an error, not as a time-out.
    EXPECT_EQ(res.error_count, 25 - phase.answered);
    for (int n : down) {
      EXPECT_EQ(res.nodes[n].answered != 0, !phase.nodes_down);
      if (!phase.nodes_down) {
        // Checks the body as well as the flag, so a reply left over from another node or round on
        // a reused thread would be noticed.
        EXPECT_EQ(body_of(res.nodes[n]), "node " + std::to_string(n));
      }
    }
    executor_results_release(&res);
  }
  // The rounds' threads went back to the pool instead of ending.
  EXPECT_GT(worker_pool_idle_count(), 0);
}

}  // namespace

/*
 * Exercises node choice through its public calls, with a fake provider that hands out a snapshot
 * the tests write node by node. Snapshot and provider pointer are global, so the fixture resets
 * both before each test and removes the provider afterwards; a test that wants provider data fills
 * the snapshot and installs fake_provider itself. Random order is handled in two ways: a flag
 * fixes the unknown nodes in index order, or a test repeats the pick and looks for more than one
 * result.
 */
#include "core/node_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace {

// The provider is process-wide; each test sets the snapshot it wants.
NodeHealthEntry g_snapshot[NODE_CHOICE_NODES];
// Kept apart from the entries because the provider's answer, not their content, decides whether
// node_pick uses the snapshot.
bool g_snapshot_has_data = false;
bool fake_provider(NodeHealthEntry out[NODE_CHOICE_NODES]) {
  memcpy(out, g_snapshot, sizeof g_snapshot);
  return g_snapshot_has_data;
}

class NodeChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(g_snapshot, 0, sizeof g_snapshot);
    g_snapshot_has_data = false;
    node_health_set_provider(nullptr);
  }
  void TearDown() override { node_health_set_provider(nullptr); }

  static void answering(int node, uint32_t latency) {
    g_snapshot[node] = {1, 1, latency, 1000};
    g_snapshot_has_data = true;
  }
  // Known but not answering; whether that counts as down depends on the age and on how many others
  // answer.
  static void silent(int node, uint32_t age_ms) {
    g_snapshot[node] = {1, 0, 0, age_ms};
    g_snapshot_has_data = true;
  }
  // The nodes `request` picks, in order.
  static std::vector<int> pick(const NodePickRequest& request) {
    int out[NODE_CHOICE_NODES];
    int n = node_pick(&request, out);
    return std::vector<int>(out, out + n);
  }
  static std::vector<int> pick(int count, int flags = 0, const NodeAvailability* availability = nullptr) {
    NodePickRequest request{};
    request.count = count;
    request.flags = flags;
    request.availability = availability;
    return pick(request);
  }
};

TEST_F(NodeChoice, WithoutAnyDataPicksDistinctRandomNodes) {
  // Three ordered picks out of 25 give 13800 results, so twenty equal ones from a working shuffle
  // are practically impossible.
  std::set<std::vector<int>> seen;
  for (int round = 0; round < 20; ++round) {
    std::vector<int> got = pick(3);
    ASSERT_EQ(got.size(), 3u);
    std::set<int> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), 3u);
    for (int n : got) EXPECT_TRUE(n >= 0 && n < 25);
    seen.insert(got);
  }
  EXPECT_GT(seen.size(), 1u) << "unknown nodes are shuffled";
  EXPECT_EQ(pick(3, NODE_PICK_UNKNOWN_IN_ORDER), (std::vector<int>{0, 1, 2}));
}

TEST_F(NodeChoice, AnsweringNodesComeFirstFastestFirst) {
  answering(4, 80);
  answering(9, 40);
  node_health_set_provider(fake_provider);
  for (int round = 0; round < 10; ++round) {
    std::vector<int> got = pick(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], 9);
    EXPECT_EQ(got[1], 4);
    EXPECT_NE(got[2], 4);
    EXPECT_NE(got[2], 9);
  }
  // Flag 8 ignores the provider: plain index order again.
  EXPECT_EQ(pick(3, NODE_PICK_NO_PROVIDER | NODE_PICK_UNKNOWN_IN_ORDER), (std::vector<int>{0, 1, 2}));
}

TEST_F(NodeChoice, RecentlySilentNodeIsDownOnlyWithManyAnswering) {
  // The window is 1200000 ms, 20 minutes, so 10 minutes lies inside and 30 outside. The rows with
  // 12 and 13 sit on both sides of the quorum.
  struct Case {
    int answering_nodes;
    uint32_t silent_age_ms;
    bool down;
  } cases[] = {
      {20, 10 * 60 * 1000, true},   // 10 minutes ago, 20 answer
      {20, 30 * 60 * 1000, false},  // 30 minutes ago: too old, unknown
      {12, 10 * 60 * 1000, false},  // only 12 answer: unknown
      {13, 10 * 60 * 1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.answering_nodes << " answering, age " << c.silent_age_ms);
    // The cases share one test, so the reset is done by hand; otherwise nodes 13 to 20 of the
    // first cases would still answer in the case of 12.
    SetUp();
    for (int i = 1; i <= c.answering_nodes; ++i) answering(i, 10 + i);
    silent(0, c.silent_age_ms);
    node_health_set_provider(fake_provider);

    // 24 wanted: an unknown node 0 leads the unknown list and is returned; a
    // down node is not, since 24 others remain.
    std::vector<int> got = pick(24, NODE_PICK_UNKNOWN_IN_ORDER);
    ASSERT_EQ(got.size(), 24u);
    bool returned = std::find(got.begin(), got.end(), 0) != got.end();
    EXPECT_EQ(returned, !c.down);
    EXPECT_EQ(node_is_usable(0), !c.down);
    if (c.down) {
      std::vector<int> with_down = pick(25, NODE_PICK_INCLUDE_DOWN);
      ASSERT_EQ(with_down.size(), 25u);
      EXPECT_EQ(with_down.back(), 0);
    }
  }
}

TEST_F(NodeChoice, DownNodesFillInWhenTooFewOthersRemain) {
  for (int i = 0; i < 20; ++i) answering(i, 50);
  for (int i = 20; i < 25; ++i) silent(i, 1000);
  node_health_set_provider(fake_provider);
  // The repeat, 99 and -1 drop out, which leaves node 3 up and nodes 21 and 22 down. Both down
  // nodes have latency 0, so the lower index goes first.
  int candidates[] = {3, 21, 22, 3, 99, -1};
  NodePickRequest request{};
  request.count = 2;
  request.candidates = candidates;
  request.candidate_count = 6;
  // One usable candidate, two wanted: the down ones fill in, latency order.
  EXPECT_EQ(pick(request), (std::vector<int>{3, 21}));
  request.count = 1;
  EXPECT_EQ(pick(request), (std::vector<int>{3}));
}

TEST_F(NodeChoice, AvailabilityCallbacksWithoutProvider) {
  NodeAvailability plain{};
  // Even nodes become unknown, not up, and odd ones down.
  plain.plain = [](int node, void*) { return node % 2 == 0; };
  std::vector<int> got = pick(13, 0, &plain);
  ASSERT_EQ(got.size(), 13u);  // the 13 even nodes suffice: odd (down) ones stay out
  for (int n : got) EXPECT_EQ(n % 2, 0);
  got = pick(14, NODE_PICK_UNKNOWN_IN_ORDER, &plain);
  ASSERT_EQ(got.size(), 14u);  // too few: the down nodes fill in, after the others
  // 13 < 14 adds the down nodes; having no latency they stand in index order, so node 1 comes
  // first.
  EXPECT_EQ(got[13], 1);

  NodeAvailability detailed{};
  // Node 7 is down, 6 and 8 are up with 30 and 20 ms, and the others stay unknown for lack of an
  // answer or of a latency. That makes the pick below 8, 6, then 0.
  detailed.detailed = [](int node, NodeAvailabilityEntry* e, void*) {
    if (node == 5) return 1;  // no answer: unknown
    e->reachable = node != 7;
    e->latency_known = node == 6 || node == 8;
    e->latency_ms = node == 6 ? 30 : 20;
    return 0;
  };
  NodeClassified c[NODE_CHOICE_NODES];
  node_health_classify(nullptr, &detailed, c);
  EXPECT_EQ(c[5].state, NODE_STATE_UNKNOWN);
  EXPECT_EQ(c[7].state, NODE_STATE_DOWN);
  EXPECT_EQ(c[6].state, NODE_STATE_UP);
  EXPECT_EQ(c[0].state, NODE_STATE_UNKNOWN);
  got = pick(3, NODE_PICK_UNKNOWN_IN_ORDER, &detailed);
  EXPECT_EQ(got, (std::vector<int>{8, 6, 0}));

  // A provider with data wins over the caller's record.
  answering(12, 5);
  node_health_set_provider(fake_provider);
  // From the record alone this pick would be node 8.
  got = pick(1, NODE_PICK_UNKNOWN_IN_ORDER, &detailed);
  EXPECT_EQ(got, (std::vector<int>{12}));
}

TEST_F(NodeChoice, ShuffleLeadingKeepsTheSameSet) {
  // Latency rises with the index, so the ten fastest are nodes 0 to 9.
  for (int i = 0; i < 25; ++i) answering(i, 100 + i);
  node_health_set_provider(fake_provider);
  std::set<std::vector<int>> orders;
  for (int round = 0; round < 20; ++round) {
    NodePickRequest request{};
    request.count = 10;
    request.flags = NODE_PICK_SHUFFLE_LEADING;
    request.shuffle_count = 10;
    std::vector<int> got = pick(request);
    ASSERT_EQ(got.size(), 10u);
    // Stored before the sort below, which would make the rounds look alike.
    orders.insert(got);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << "only the ten fastest";
  }
  EXPECT_GT(orders.size(), 1u);
}

TEST_F(NodeChoice, SortByLatencyIsStableWithLatencylessLast) {
  NodeClassified c[NODE_CHOICE_NODES] = {};
  c[1] = {NODE_STATE_UP, 1, 50};
  c[2] = {NODE_STATE_UP, 0, 0};
  c[3] = {NODE_STATE_UP, 1, 10};
  c[4] = {NODE_STATE_UP, 1, 50};
  // Nodes 4 and 1 tie at 50 ms; 1 comes out first although 4 stands first here, so the index
  // breaks the tie and not the input order.
  int list[] = {4, 2, 1, 3};
  node_sort_by_latency(c, list, 4);
  EXPECT_EQ(std::vector<int>(list, list + 4), (std::vector<int>{3, 1, 4, 2}));
}

TEST_F(NodeChoice, ExcludingAndArgumentChecks) {
  for (int round = 0; round < 5; ++round) {
    int out[NODE_CHOICE_NODES];
    int n = -1;
    // 30 is capped to 25, and 24 candidates remain without node 0.
    ASSERT_EQ(node_pick_excluding(0, out, &n, 30, nullptr), RESULT_SUCCESS);
    ASSERT_EQ(n, 24);
    EXPECT_EQ(out[0], 1) << "index order";
    for (int k = 0; k < n; ++k) EXPECT_NE(out[k], 0);
  }
  int out[NODE_CHOICE_NODES];
  int n = 0;
  EXPECT_EQ(node_pick_excluding(3, nullptr, &n, 3, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(node_pick_excluding(3, out, &n, 0, nullptr), RESULT_ERROR);
  NodePickRequest request{};
  EXPECT_EQ(node_pick(&request, out), 0);
  EXPECT_EQ(node_pick(nullptr, out), 0);
  EXPECT_FALSE(node_is_usable(25));
  EXPECT_FALSE(node_is_usable(-1));
  EXPECT_TRUE(node_is_usable(3)) << "no provider";
  EXPECT_EQ(node_order_checked(nullptr, 0, 0, 3, out, 3), 0);
}

}  // namespace

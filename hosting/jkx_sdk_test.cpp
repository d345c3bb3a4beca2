// The JKX SDK over real wallet folders and the simulated nodes: the key state
// from the coins' stored statuses, the single instance, the concurrency
// limit and its stop, ticket redemption through the batch adapter, and the
// provisioning refusals that must not reach a node. The pair choice's rules
// and tie-breaks on plain bitmaps. Every test runs in its own process.
#include "hosting/jkx_sdk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "coins/wallet_registry.h"
#include "core/platform.h"
#include "core/transport.h"
#include "hosting/hosting_test_support.h"

namespace {

using hosting_test::HostingNet;
using hosting_test::node_range;

class JkxSdkNet : public HostingNet {
 protected:
  void TearDown() override {
    if (sdk_) jkx_sdk_destroy(sdk_);
    sdk_ = nullptr;
    HostingNet::TearDown();
  }

  CoreResult start(bool allow_duplicate = false, int max_concurrent = 0) {
    JkxSdkOptions o;
    jkx_sdk_options_init(&o);
    o.wallets_root = root_.c_str();
    o.allow_duplicate = allow_duplicate;
    o.max_concurrent = max_concurrent;
    o.timeout_ms = 10000;
    CoreResult rc = jkx_sdk_create(&o, &sdk_);
    return rc == RESULT_SUCCESS ? jkx_sdk_start(sdk_) : rc;
  }
  JkxSdkStatus status() {
    JkxSdkStatus s;
    EXPECT_EQ(jkx_sdk_state_get(sdk_, &s), RESULT_SUCCESS);
    return s;
  }

  // The server's identity coin and its encryption coin, both passing on
  // every node.
  void add_server_pair() {
    add_coin(server_, JKX_NODE_MASK_ALL);
    add_coin(enc_, JKX_NODE_MASK_ALL);
    identity_of(server_, cs_id_);
  }

  JkxSdk* sdk_ = nullptr;
  CoinRecord server_ = test_coin(3, 0x001234, 0x21);
  CoinRecord enc_ = test_coin(1, 4242, 0x31);
  uint8_t cs_id_[16];
};

TEST_F(JkxSdkNet, KeyStateFollowsTheCoinsStoredStatuses) {
  struct Case {
    const char* name;
    uint32_t mask_a, mask_b;
    bool allow_duplicate;
    uint32_t state, common, duplicate;
    uint32_t key_a_serial, key_b_serial;  // 0: either coin of the pair
  };
  // 14 nodes (0-13) and 13 nodes (2-14) share 12 (2-13).
  const Case cases[] = {
      {"same 25 nodes", JKX_NODE_MASK_ALL, JKX_NODE_MASK_ALL, false, JKX_SDK_HEALTHY, 25, 0, 0, 0},
      {"share 12", node_range(0, 14), node_range(2, 13), false, JKX_SDK_NEEDS_PROVISIONING, 0, 0, 0, 0},
      {"share 12, duplicate allowed", node_range(0, 14), node_range(2, 13), true, JKX_SDK_DEGRADED, 14, 1, 501, 501},
      {"share 20", node_range(0, 22), node_range(2, 23), false, JKX_SDK_DEGRADED, 20, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    add_coin(test_coin(1, 501, 0x11), c.mask_a);
    add_coin(test_coin(1, 502, 0x12), c.mask_b);
    ASSERT_EQ(start(c.allow_duplicate), RESULT_SUCCESS);
    const JkxSdkStatus s = status();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.common, c.common);
    EXPECT_EQ(s.duplicate, c.duplicate);
    if (c.key_a_serial != 0) {
      EXPECT_EQ(s.key_a_serial, c.key_a_serial);
      EXPECT_EQ(s.key_b_serial, c.key_b_serial);
    } else if (c.state != JKX_SDK_NEEDS_PROVISIONING) {
      EXPECT_EQ(std::set<uint32_t>({s.key_a_serial, s.key_b_serial}), std::set<uint32_t>({501, 502}));
    }
    if (c.state == JKX_SDK_NEEDS_PROVISIONING) {
      uint32_t tickets[JKX_NODE_COUNT] = {1};
      JkxRedeemResult tally;
      EXPECT_EQ(jkx_sdk_redeem_tickets(sdk_, tickets, 0, 0, &tally, nullptr), RESULT_NOT_FOUND);
    }
  }
  EXPECT_EQ(seen_.requests.load(), 0);
}

TEST_F(JkxSdkNet, EmptyWalletsStartWithoutKeys) {
  ASSERT_EQ(start(), RESULT_SUCCESS);
  EXPECT_EQ(status().state, JKX_SDK_NEEDS_PROVISIONING);
  uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN] = {};
  identity_of(server_, cs_id_);
  JkxPreloadResult pr;
  EXPECT_EQ(jkx_sdk_provision(sdk_, cs_id_, 1, secrets, &pr), RESULT_NOT_FOUND);
  // A refresh sees coins added since.
  add_server_pair();
  ASSERT_EQ(jkx_sdk_refresh(sdk_), RESULT_SUCCESS);
  EXPECT_EQ(status().state, JKX_SDK_HEALTHY);
}

// Inside the desktop the process's registry holds the desktop's wallets:
// starting and refreshing the SDK (as hosting's provisioning does) adds the
// hosting wallets and takes none of the others away.
TEST_F(JkxSdkNet, StartAndRefreshKeepTheWalletsTheProcessRegistered) {
  const std::string other = root_ + "/elsewhere/Desk";
  std::filesystem::create_directories(other);
  ASSERT_EQ(wallet_registry_add(other.c_str(), 0), RESULT_SUCCESS);
  ASSERT_TRUE(wallet_path_is_registered(other.c_str()));
  add_server_pair();
  ASSERT_EQ(start(), RESULT_SUCCESS);
  EXPECT_EQ(status().state, JKX_SDK_HEALTHY);
  EXPECT_TRUE(wallet_path_is_registered(other.c_str()));
  ASSERT_EQ(jkx_sdk_refresh(sdk_), RESULT_SUCCESS);
  EXPECT_TRUE(wallet_path_is_registered(other.c_str()));
  EXPECT_EQ(status().state, JKX_SDK_HEALTHY);
}

TEST_F(JkxSdkNet, OneInstancePerProcessAndTheWalletsRootLimit) {
  JkxSdkOptions o;
  jkx_sdk_options_init(&o);
  const std::string longest(JKX_SDK_WALLETS_ROOT_MAX, 'w');
  const std::string too_long(JKX_SDK_WALLETS_ROOT_MAX + 1, 'w');
  o.wallets_root = too_long.c_str();
  EXPECT_EQ(jkx_sdk_create(&o, &sdk_), RESULT_INVALID_PARAM);
  o.wallets_root = "";
  EXPECT_EQ(jkx_sdk_create(&o, &sdk_), RESULT_INVALID_PARAM);
  o.wallets_root = longest.c_str();
  ASSERT_EQ(jkx_sdk_create(&o, &sdk_), RESULT_SUCCESS);
  JkxSdk* second = nullptr;
  EXPECT_EQ(jkx_sdk_create(nullptr, &second), RESULT_BUSY);
  EXPECT_EQ(second, nullptr);
  JkxSdkStatus s;
  EXPECT_EQ(jkx_sdk_state_get(reinterpret_cast<JkxSdk*>(&s), &s), RESULT_INVALID_PARAM);
  EXPECT_EQ(jkx_sdk_refresh(sdk_), RESULT_NOT_FOUND);  // not started
  jkx_sdk_destroy(sdk_);
  sdk_ = nullptr;
  ASSERT_EQ(jkx_sdk_create(nullptr, &sdk_), RESULT_SUCCESS);
}

TEST_F(JkxSdkNet, RedeemBatchFillsTheResultFromTheNodes) {
  add_server_pair();
  ASSERT_EQ(start(), RESULT_SUCCESS);
  ASSERT_EQ(status().state, JKX_SDK_HEALTHY);
  // Tickets on 14 nodes; node 5's was issued for another coin.
  uint32_t tickets[JKX_NODE_COUNT] = {};
  for (int i = 0; i < 14; i++) {
    ASSERT_EQ(jkx_service_issue_ticket(jkx_.svc(), i, cs_id_, 2, i == 5 ? 778 : 777, &tickets[i]), RESULT_SUCCESS);
  }
  tickets[3] = tickets[3] ^ 0x5a5a;  // node 3 does not know this ticket
  RedeemResult r;
  // No expected coin: each node names the coin its ticket was issued for.
  ASSERT_EQ(jkx_sdk_redeem_batch(tickets, 0, 0, sdk_, &r), 0);
  EXPECT_EQ(r.skipped, 11);
  EXPECT_EQ(r.successes, 13);
  EXPECT_EQ(r.failures, 1);
  EXPECT_EQ(r.success_bitmap, node_range(0, 14) & ~(1u << 3));
  EXPECT_EQ(r.ok, 0u);  // the ticket check's verdict, not the adapter's
  EXPECT_EQ(r.nodes[5].answered, 1u);
  EXPECT_EQ(r.nodes[5].success, 1u);
  EXPECT_EQ(r.nodes[5].serial, 778u);
  EXPECT_EQ(r.nodes[0].serial, 777u);
  EXPECT_EQ(r.nodes[0].denomination, 2);
  EXPECT_EQ(r.nodes[3].answered, 1u);
  EXPECT_EQ(r.nodes[3].success, 0u);
  EXPECT_EQ(r.nodes[20].answered, 0u);
  EXPECT_EQ(served(JKX_CMD_REDEEM), 14u);
  EXPECT_EQ(seen_.requests.load(), 14);
  EXPECT_EQ(seen_.not_pair.load(), 0);

  EXPECT_EQ(jkx_sdk_redeem_batch(tickets, 2, 777, nullptr, &r), -1);
  EXPECT_EQ(jkx_sdk_redeem_batch(nullptr, 2, 777, sdk_, &r), -1);
}

TEST_F(JkxSdkNet, ProvisionRefusalsSendNothing) {
  add_coin(test_coin(1, 601, 0x41), JKX_NODE_MASK_ALL);
  add_coin(test_coin(1, 602, 0x42), JKX_NODE_MASK_ALL);
  add_coin(server_, JKX_NODE_MASK_ALL);
  identity_of(server_, cs_id_);
  uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN];
  for (int i = 0; i < JKX_NODE_COUNT; i++) memset(secrets[i], i + 1, JKX_SECRET_LEN);

  // Pinned to another coin: key A is not the identity's coin.
  JkxSdkOptions o;
  jkx_sdk_options_init(&o);
  o.wallets_root = root_.c_str();
  o.pin_key_a = true;
  o.pinned_denomination = 1;
  o.pinned_serial = 601;
  ASSERT_EQ(jkx_sdk_create(&o, &sdk_), RESULT_SUCCESS);
  ASSERT_EQ(jkx_sdk_start(sdk_), RESULT_SUCCESS);
  ASSERT_EQ(status().key_a_serial, 601u);
  JkxPreloadResult pr;
  EXPECT_EQ(jkx_sdk_provision(sdk_, cs_id_, 1, secrets, &pr), RESULT_INVALID_PARAM);
  uint8_t odd[16];
  memcpy(odd, cs_id_, 16);
  odd[9] = 1;  // not a content-server identity
  EXPECT_EQ(jkx_sdk_provision(sdk_, odd, 1, secrets, &pr), RESULT_INVALID_PARAM);
  EXPECT_EQ(jkx_sdk_provision(sdk_, cs_id_, 0, secrets, &pr), RESULT_INVALID_PARAM);
  EXPECT_EQ(seen_.requests.load(), 0);
  jkx_sdk_destroy(sdk_);
  sdk_ = nullptr;

  // One-shot with the identity's coin pinned: pushed, type 8 only.
  JkxSdkProvisionOutcome out;
  ASSERT_EQ(jkx_sdk_provision_once(root_.c_str(), cs_id_, 1, secrets, &out), JKX_SDK_ONCE_DONE);
  EXPECT_EQ(out.accepted, 25);
  EXPECT_EQ(out.bitmap, (uint32_t)JKX_NODE_MASK_ALL);
  uint8_t held[32];
  ASSERT_TRUE(jkx_service_get_secret(jkx_.svc(), 7, cs_id_, 1, held));
  EXPECT_EQ(0, memcmp(held, secrets[7], 32));
  EXPECT_EQ(seen_.not_pair.load(), 0);
  // The instance found the process's transport running and leaves it so.
  EXPECT_TRUE(transport_is_initialised());
  EXPECT_EQ(jkx_sdk_provision_once(root_.c_str(), odd, 1, secrets, &out), JKX_SDK_ONCE_BAD_ARGUMENTS);
  EXPECT_EQ(out.code, JKX_SDK_ONCE_BAD_ARGUMENTS);
}

TEST_F(JkxSdkNet, ProvisionOnceWithoutAPairLeavesNoInstance) {
  add_coin(server_, node_range(0, 12));  // authentic on too few nodes to key anything
  identity_of(server_, cs_id_);
  uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN] = {};
  JkxSdkProvisionOutcome out;
  EXPECT_EQ(jkx_sdk_provision_once(root_.c_str(), cs_id_, 1, secrets, &out), JKX_SDK_ONCE_NO_KEY_PAIR);
  EXPECT_EQ(out.accepted, 0);
  EXPECT_EQ(seen_.requests.load(), 0);
  ASSERT_EQ(jkx_sdk_create(nullptr, &sdk_), RESULT_SUCCESS);  // nothing left registered
}

TEST_F(JkxSdkNet, AFifthRedeemWaitsAndAStopEndsItsWait) {
  add_server_pair();
  ASSERT_EQ(start(false, 4), RESULT_SUCCESS);
  knobs(-1, [](TestnetNodeKnobs* k) { k->delay_ms = 1500; });
  uint32_t tickets[JKX_NODE_COUNT];
  for (uint32_t& t : tickets) t = 7;  // unknown tickets: slow refusals
  std::atomic<int> done{0};
  CoreResult results[5];
  auto redeem = [&](int i) {
    JkxRedeemResult tally;
    results[i] = jkx_sdk_redeem_tickets(sdk_, tickets, 2, 777, &tally, nullptr);
    done++;
  };
  std::thread first[4];
  for (int i = 0; i < 4; i++) first[i] = std::thread(redeem, i);
  int users = 0, waiters = 0;
  while (jkx_sdk_test_counts(sdk_, &users, &waiters) && users < 4) platform_sleep_ms(5);
  std::thread fifth(redeem, 4);
  while (jkx_sdk_test_counts(sdk_, &users, &waiters) && waiters < 1) platform_sleep_ms(5);
  EXPECT_EQ(users, 4);  // the fifth holds no slot while it waits

  jkx_sdk_stop(sdk_);  // returns once the four have ended
  fifth.join();
  for (std::thread& t : first) t.join();
  EXPECT_EQ(results[4], RESULT_NOT_FOUND);
  for (int i = 0; i < 4; i++) EXPECT_EQ(results[i], RESULT_SUCCESS) << i;
  EXPECT_EQ(served(JKX_CMD_REDEEM), 4u * 25u);
  ASSERT_TRUE(jkx_sdk_test_counts(sdk_, &users, &waiters));
  EXPECT_EQ(users + waiters, 0);
  EXPECT_EQ(status().state, JKX_SDK_NEEDS_PROVISIONING);
  JkxRedeemResult tally;
  EXPECT_EQ(jkx_sdk_redeem_tickets(sdk_, tickets, 2, 777, &tally, nullptr), RESULT_NOT_FOUND);
}

TEST_F(JkxSdkNet, AFifthRedeemRunsWhenASlotFrees) {
  add_server_pair();
  ASSERT_EQ(start(false, 4), RESULT_SUCCESS);
  knobs(-1, [](TestnetNodeKnobs* k) { k->delay_ms = 300; });
  uint32_t tickets[JKX_NODE_COUNT];
  for (uint32_t& t : tickets) t = 7;
  CoreResult results[5];
  std::thread threads[5];
  for (int i = 0; i < 5; i++) {
    threads[i] = std::thread([&, i] {
      JkxRedeemResult tally;
      results[i] = jkx_sdk_redeem_tickets(sdk_, tickets, 2, 777, &tally, nullptr);
    });
  }
  for (std::thread& t : threads) t.join();
  for (CoreResult rc : results) EXPECT_EQ(rc, RESULT_SUCCESS);
  EXPECT_EQ(served(JKX_CMD_REDEEM), 5u * 25u);
}

TEST(JkxSdkTransport, AStopShutsDownOnlyATransportItsStartBegan) {
  TestDir dir("sdk_transport");
  ASSERT_EQ(platform_set_data_dir(dir.path().c_str()), RESULT_SUCCESS);
  transport_echo_times_set_autosave(false);
  ASSERT_FALSE(transport_is_initialised());
  JkxSdkOptions o;
  jkx_sdk_options_init(&o);
  o.wallets_root = dir.path().c_str();
  JkxSdk* sdk = nullptr;
  ASSERT_EQ(jkx_sdk_create(&o, &sdk), RESULT_SUCCESS);
  ASSERT_EQ(jkx_sdk_start(sdk), RESULT_SUCCESS);
  EXPECT_TRUE(transport_is_initialised());
  jkx_sdk_destroy(sdk);
  EXPECT_FALSE(transport_is_initialised());
  platform_set_data_dir(nullptr);
}

// ---------------------------------------------------------------------------
// The choice on bitmaps

TEST(JkxSdkChoice, RulesOnBitmaps) {
  const uint32_t all = JKX_NODE_MASK_ALL;
  JkxSdkChoice ch;
  // The same coin twice is no pair.
  const JkxSdkCandidate same[] = {{1, 5, all}, {1, 5, all}};
  EXPECT_FALSE(jkx_sdk_choose_pair(same, 2, false, &ch));
  ASSERT_TRUE(jkx_sdk_choose_pair(same, 2, true, &ch));
  EXPECT_EQ(ch.duplicate, 1);
  // 13 common nodes qualify, 12 do not.
  const JkxSdkCandidate thirteen[] = {{1, 1, node_range(0, 13)}, {1, 2, node_range(0, 20)}};
  ASSERT_TRUE(jkx_sdk_choose_pair(thirteen, 2, false, &ch));
  EXPECT_EQ(ch.common, node_range(0, 13));
  const JkxSdkCandidate twelve[] = {{1, 1, node_range(0, 12)}, {1, 2, node_range(0, 20)}};
  EXPECT_FALSE(jkx_sdk_choose_pair(twelve, 2, false, &ch));
  ASSERT_TRUE(jkx_sdk_choose_pair(twelve, 2, true, &ch));
  EXPECT_EQ(ch.key_a, 1);  // the coin passing on more nodes, twice
  EXPECT_EQ(ch.key_b, 1);
  // Pinned: candidate 0 is key A; without a partner it serves twice only
  // when allowed and when it passes on more than 12 nodes.
  const JkxSdkCandidate pinned[] = {{3, 9, node_range(0, 13)}, {1, 2, node_range(12, 13)}};
  EXPECT_FALSE(jkx_sdk_choose_partner(pinned, 2, false, &ch));
  ASSERT_TRUE(jkx_sdk_choose_partner(pinned, 2, true, &ch));
  EXPECT_EQ(ch.key_a, 0);
  EXPECT_EQ(ch.key_b, 0);
  const JkxSdkCandidate weak[] = {{3, 9, node_range(0, 12)}};
  EXPECT_FALSE(jkx_sdk_choose_partner(weak, 1, true, &ch));
}

TEST(JkxSdkChoice, EqualPairsTieAtRandomUnlessPinned) {
  // Pairs (0,1) and (2,3) share 20 nodes each; every other pair fewer.
  const JkxSdkCandidate c[] = {{1, 1, node_range(0, 20)},
                               {1, 2, node_range(0, 20)},
                               {1, 3, node_range(5, 20)},
                               {1, 4, node_range(5, 20)}};
  std::set<std::pair<int, int>> chosen;
  for (int i = 0; i < 200 && chosen.size() < 2; i++) {
    JkxSdkChoice ch;
    ASSERT_TRUE(jkx_sdk_choose_pair(c, 4, false, &ch));
    EXPECT_EQ(jkx_mask_count(ch.common), 20);
    chosen.insert({ch.key_a, ch.key_b});
  }
  EXPECT_EQ(chosen, (std::set<std::pair<int, int>>{{0, 1}, {2, 3}}));

  // Pinned: partners 1 and 2 share 15 nodes each with candidate 0; the
  // first one found wins every time.
  const JkxSdkCandidate p[] = {{3, 9, node_range(0, 20)}, {1, 2, node_range(5, 20)}, {1, 3, node_range(0, 15)}};
  for (int i = 0; i < 50; i++) {
    JkxSdkChoice ch;
    ASSERT_TRUE(jkx_sdk_choose_partner(p, 3, false, &ch));
    EXPECT_EQ(ch.key_b, 1);
  }
}

}  // namespace

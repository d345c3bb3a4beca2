// The locker service's knobs. Put refusal on one node: that node's 8/80
// leaves the coin out (a mixed answer) and the coin keeps its number there,
// while the other nodes take it into their lockers. A lying node: it lists
// coins its locker does not hold ahead of those it does, in any locker.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coins/gate_hooks.h"
#include "coins/locker.h"
#include "core/coin_record.h"
#include "core/platform.h"
#include "testing/fs_test_support.h"
#include "testing/net_test_support.h"
#include "testnet/coin_service.h"
#include "testnet/locker_service.h"
#include "testnet/testnet.h"

namespace {

constexpr const char* kCode = "RF12-NO34-DE56";

class LockerServiceKnobs : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_set_data_dir(dir.path().c_str());
    coins_install_gate_hooks();  // the put passes the wallet write gate (no wallet is encrypted)
    ASSERT_EQ(sim.start(), RESULT_SUCCESS);
    ASSERT_EQ(testnet_coin_service_start(sim.net(), &coins), RESULT_SUCCESS);
    ASSERT_EQ(testnet_locker_service_start(sim.net(), &lockers), RESULT_SUCCESS);
  }
  void TearDown() override {
    sim.stop();
    testnet_locker_service_free(lockers);
    testnet_coin_service_free(coins);
  }
  TestDir dir{"locker_knobs"};
  SimNet sim;
  TestnetCoinService* coins = nullptr;
  TestnetLockerService* lockers = nullptr;
};

TEST_F(LockerServiceKnobs, PutRefusedOnOneNodeOnly) {
  std::vector<CoinRecord> issued(3);
  ASSERT_EQ(testnet_issue_coins(sim.net(), 0, 100, 3, dir.path().c_str(), issued.data()), RESULT_SUCCESS);
  EXPECT_EQ(testnet_locker_put_refuse_on(lockers, 25, 0, 101), RESULT_INVALID_PARAM);
  ASSERT_EQ(testnet_locker_put_refuse_on(lockers, 3, 0, 101), RESULT_SUCCESS);

  LockerPutCoinsResult put;
  ASSERT_EQ(locker_put_nosum(issued.data(), 3, kCode, &put), RESULT_SUCCESS);
  EXPECT_EQ(put.accepted_count, 3);
  EXPECT_EQ(put.pass_counts[1], 24);
  EXPECT_EQ(put.node_mask[1 * 25 + 3], 0);
  EXPECT_EQ(put.node_mask[0 * 25 + 3], 1);
  locker_put_result_free(&put);
  for (int n = 0; n < 25; ++n) {
    uint8_t key[16];
    locker_key_for_node(kCode, n, key);
    EXPECT_EQ(testnet_locker_count(lockers, n, key), n == 3 ? 2 : 3) << "node " << n;
  }
  uint8_t an[16];
  ASSERT_TRUE(testnet_node_coin_an(sim.net(), 3, 0, 101, an));
  EXPECT_EQ(memcmp(an, issued[1].an[3], 16), 0) << "the refused coin keeps its number on node 3";
}

TEST_F(LockerServiceKnobs, ALyingNodeListsCoinsItsLockerDoesNotHold) {
  std::vector<CoinRecord> issued(2);
  ASSERT_EQ(testnet_issue_coins(sim.net(), 0, 200, 2, dir.path().c_str(), issued.data()), RESULT_SUCCESS);
  LockerPutCoinsResult put;
  ASSERT_EQ(locker_put_nosum(issued.data(), 2, kCode, &put), RESULT_SUCCESS);
  locker_put_result_free(&put);
  const TestnetLockerToken lie[] = {{1, 7001}, {0, 7002}};
  EXPECT_EQ(testnet_locker_list_extra(lockers, 25, lie, 2), RESULT_INVALID_PARAM);
  ASSERT_EQ(testnet_locker_list_extra(lockers, 4, lie, 2), RESULT_SUCCESS);

  LockerPeekResult peek;
  ASSERT_EQ(core_peek_locker(kCode, nullptr, &peek), RESULT_SUCCESS);
  ASSERT_EQ(peek.nodes[4].token_count, 4) << "the lie, then the locker's own coins";
  EXPECT_EQ(peek.nodes[4].tokens[0].serial_number, 7001u);
  EXPECT_EQ(peek.nodes[4].tokens[0].denomination, 1);
  EXPECT_EQ(peek.nodes[4].tokens[1].serial_number, 7002u);
  EXPECT_EQ(peek.nodes[4].tokens[2].serial_number, 200u);
  EXPECT_EQ(peek.nodes[5].token_count, 2);
  locker_peek_result_free(&peek);
  // A locker no node holds (its keys known for the peek's encryption): the
  // liar alone answers with coins.
  const char* empty = "EM12-PT34-YY56";
  uint8_t keys[TESTNET_NODE_COUNT][16];
  for (int n = 0; n < TESTNET_NODE_COUNT; ++n) locker_key_for_node(empty, n, keys[n]);
  ASSERT_EQ(testnet_register_locker(sim.net(), keys), RESULT_SUCCESS);
  ASSERT_EQ(core_peek_locker(empty, nullptr, &peek), RESULT_SUCCESS);
  EXPECT_EQ(peek.nodes[4].status, 241);
  EXPECT_EQ(peek.nodes[4].token_count, 2);
  EXPECT_EQ(peek.nodes[5].status, TESTNET_LOCKER_STATUS_EMPTY);
  locker_peek_result_free(&peek);
  // Truthful again.
  ASSERT_EQ(testnet_locker_list_extra(lockers, 4, nullptr, 0), RESULT_SUCCESS);
  ASSERT_EQ(core_peek_locker(kCode, nullptr, &peek), RESULT_SUCCESS);
  EXPECT_EQ(peek.nodes[4].token_count, 2);
  locker_peek_result_free(&peek);
}

}  // namespace

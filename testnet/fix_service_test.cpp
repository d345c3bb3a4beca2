// The simulated repair service: installation, the fracking knob and its
// arguments. The node rules themselves are exercised through the client in
// the coins tests (tickets, FIX2, Find, encryption repair).
#include "testnet/fix_service.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(FixService, ScrambleChangesOnlyTheChosenNode) {
  TestnetOptions options;
  testnet_options_init(&options);
  Testnet* net = nullptr;
  ASSERT_EQ(testnet_start(&options, &net), RESULT_SUCCESS);
  TestnetFixService* service = nullptr;
  ASSERT_EQ(testnet_fix_service_start(net, &service), RESULT_SUCCESS);

  uint8_t ans[TESTNET_NODE_COUNT][16];
  for (int i = 0; i < TESTNET_NODE_COUNT; ++i) memset(ans[i], i + 1, 16);
  ASSERT_EQ(testnet_register_coin(net, 1, 4242, ans), RESULT_SUCCESS);
  ASSERT_EQ(testnet_fix_service_scramble(net, 6, 1, 4242), RESULT_SUCCESS);
  uint8_t held[16];
  for (int i = 0; i < TESTNET_NODE_COUNT; ++i) {
    ASSERT_TRUE(testnet_node_coin_an(net, i, 1, 4242, held));
    EXPECT_EQ(memcmp(held, ans[i], 16) == 0, i != 6) << i;
  }
  EXPECT_EQ(testnet_fix_service_scramble(net, 6, 1, 9999), RESULT_INVALID_PARAM);  // unknown coin
  EXPECT_EQ(testnet_fix_service_scramble(net, 25, 1, 4242), RESULT_INVALID_PARAM);
  EXPECT_EQ(testnet_fix_service_scramble(nullptr, 0, 1, 4242), RESULT_INVALID_PARAM);

  TestnetFixServiceStats stats;
  ASSERT_EQ(testnet_fix_service_stats(service, 0, &stats), RESULT_SUCCESS);
  EXPECT_EQ(stats.get_ticket + stats.fix2 + stats.find + stats.get_encrypt_ticket + stats.fix_encrypted, 0u);
  EXPECT_EQ(testnet_fix_service_stats(service, 25, &stats), RESULT_INVALID_PARAM);
  EXPECT_EQ(testnet_fix_service_start(nullptr, &service), RESULT_INVALID_PARAM);

  testnet_stop(net);
  testnet_fix_service_free(service);
}

}  // namespace

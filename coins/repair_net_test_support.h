// Test-only fixture for the repair commands: NetFixture plus the simulated
// nodes' repair service (tickets, FIX2, Find, encryption repair), and helpers
// to frack a coin on chosen nodes and to read coin files by name.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_net_test_support.h"
#include "testing/coin_test_support.h"
#include "testnet/fix_service.h"

namespace coin_test {

class RepairNet : public ServiceNetFixture<TestnetFixService, testnet_fix_service_start, testnet_fix_service_free> {
 protected:
  // The node now holds another number for the coin.
  void scramble(const CoinRecord& coin, int node) {
    ASSERT_EQ(testnet_fix_service_scramble(net, node, coin.denomination, coin.serial_number), RESULT_SUCCESS);
  }
  void scramble_key(const EncryptionKeyCoin& key, int node) {
    ASSERT_EQ(testnet_fix_service_scramble(net, node, key.denomination, key.serial_number), RESULT_SUCCESS);
  }
  bool node_holds(int node, const CoinRecord& coin) {
    uint8_t held[16];
    return testnet_node_coin_an(net, node, coin.denomination, coin.serial_number, held) &&
           memcmp(held, coin.an[node], 16) == 0;
  }
  static std::string name_of(const CoinRecord& coin) {
    std::string name = test_coin_file_name(coin);
    EXPECT_FALSE(name.empty());
    return name;
  }
  std::string path_in(int folder_index, const CoinRecord& coin) const {
    return folder(folder_index) + "/" + name_of(coin);
  }
  CoinRecord read_coin(const std::string& path) {
    CoinRecord c;
    EXPECT_EQ(coin_file_read(path.c_str(), &c), RESULT_SUCCESS) << path;
    return c;
  }
  TestnetFixServiceStats fix_stats(int node) {
    TestnetFixServiceStats s{};
    testnet_fix_service_stats(fix_service, node, &s);
    return s;
  }
  uint32_t total(uint32_t TestnetFixServiceStats::*field) {
    uint32_t n = 0;
    for (int i = 0; i < 25; ++i) n += fix_stats(i).*field;
    return n;
  }

  TestnetFixService*& fix_service = extra_service;
};

}  // namespace coin_test

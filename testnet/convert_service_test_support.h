// Test-only fixture for the nodes' conversion commands: 25 simulated nodes
// (not in the transport slot) serving the coin, locker and conversion
// commands, called one node at a time through the real executor.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "coins/gate_hooks.h"
#include "core/executor.h"
#include "core/platform.h"
#include "testnet/coin_service.h"
#include "testnet/convert_service.h"
#include "testing/fs_test_support.h"
#include "testnet/locker_service.h"
#include "testing/net_test_support.h"

class ConvertNodesFixture : public ::testing::Test {
 protected:
  explicit ConvertNodesFixture(const char* dir_name) : tmp(dir_name) {}

  void SetUp() override {
    platform_set_data_dir(tmp.path().c_str());
    coins_install_gate_hooks();
    SimNetConfig config;
    config.install_slot = false;
    ASSERT_EQ(sim.start(config), RESULT_SUCCESS);
    net = sim.net();
    ASSERT_EQ(testnet_coin_service_start(net, &coins), RESULT_SUCCESS);
    ASSERT_EQ(testnet_locker_service_start(net, &lockers), RESULT_SUCCESS);
    ASSERT_EQ(testnet_convert_service_start(net, coins, lockers, &convert), RESULT_SUCCESS);
  }
  // The services are freed after the network stops.
  void TearDown() override {
    sim.stop();
    testnet_convert_service_free(convert);
    testnet_locker_service_free(lockers);
    testnet_coin_service_free(coins);
  }

  // `command` of `group` to `node` through the wallet gate, with `shard` in the
  // header and up to `timeout_ms` to wait.
  TestExecutorReply call_node(int node, uint8_t group, uint8_t command, const std::vector<uint8_t>& body, uint8_t shard,
                              uint32_t timeout_ms) {
    ExecutorOptions o;
    executor_options_init(&o);
    o.transport = sim.ops();
    o.timeout_ms = timeout_ms;
    o.header_byte3 = shard;
    return test_executor_call(node, group, command, body, &o);
  }

  TestDir tmp;
  SimNet sim;
  Testnet* net = nullptr;
  TestnetCoinService* coins = nullptr;
  TestnetLockerService* lockers = nullptr;
  TestnetConvertService* convert = nullptr;
};

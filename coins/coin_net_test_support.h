// Test-only fixture for the coin commands: a registered wallet (WalletFixture)
// plus 25 simulated nodes on a loopback address of their own serving the
// coin commands, the real transport pointed at them and installed in the
// transport slot, and a timing policy without early finish. Each ctest test
// runs in its own process, so the process-wide transport, slot and policy are
// the test's.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "coins/coin_file_test_util.h"
#include "coins/key_coin.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "testnet/coin_service.h"
#include "testnet/testnet.h"

namespace coin_test {

constexpr uint32_t kNetTimeoutMs = 3000;  // attempt time-out of the installed policy

// The real transport table with node availability under the test's control.
struct AvailabilityOverride {
  static bool unavailable[25];
  static bool available(int node, void*) { return !unavailable[node]; }
};
inline bool AvailabilityOverride::unavailable[25] = {};

class NetFixture : public WalletFixture {
 protected:
  void SetUp() override {
    WalletFixture::SetUp();
    platform_set_data_dir(dir_.c_str());
    TimingPolicy p;
    policy_defaults(&p);
    for (uint32_t& t : p.attempt_timeout_ms) t = kNetTimeoutMs;
    // Every node is waited for (up to the time-out), so a slow test machine
    // never turns a late answer into a cut-off one.
    p.executor_early_finish_count = 0;
    p.executor_poll_interval_ms = 10;
    ASSERT_EQ(policy_install(&p), RESULT_SUCCESS);

    TestnetOptions options;
    testnet_options_init(&options);
    ASSERT_EQ(testnet_start(&options, &net), RESULT_SUCCESS);
    ASSERT_EQ(testnet_coin_service_start(net, &service), RESULT_SUCCESS);
    transport_echo_times_set_autosave(false);
    ASSERT_EQ(transport_get_ops(&ops), RESULT_SUCCESS);
    for (int i = 0; i < 25; i++) {
      NodeEndpoint e{};
      e.index = static_cast<uint8_t>(i);
      snprintf(e.host, sizeof e.host, "%s", testnet_address(net));
      e.port = testnet_node_port(net, i);
      e.valid = 1;
      ASSERT_EQ(transport_node_set_endpoint(i, &e), RESULT_SUCCESS);
    }
    for (bool& u : AvailabilityOverride::unavailable) u = false;
    ops.node_available = AvailabilityOverride::available;
    core_set_transport(&ops);
    helper_bench_clear();
  }

  void TearDown() override {
    core_set_transport(nullptr);
    testnet_stop(net);
    testnet_coin_service_free(service);
    transport_release_ops();
    helper_bench_clear();
    WalletFixture::TearDown();
  }

  // Node -1: every node.
  void set_knob(int node, void (*change)(TestnetNodeKnobs*)) {
    if (node < 0) {
      for (int i = 0; i < 25; ++i) set_knob(i, change);
      return;
    }
    TestnetNodeKnobs k;
    ASSERT_EQ(testnet_get_knobs(net, node, &k), RESULT_SUCCESS);
    change(&k);
    ASSERT_EQ(testnet_set_knobs(net, node, &k), RESULT_SUCCESS);
  }

  // Issues coins into the wallet's Bank and answers their records.
  std::vector<CoinRecord> issue(int8_t denomination, uint32_t first_serial, size_t count,
                                int folder = WALLET_FOLDER_BANK) {
    std::vector<CoinRecord> coins(count);
    EXPECT_EQ(testnet_issue_coins(net, denomination, first_serial, count, this->folder(folder).c_str(), coins.data()),
              RESULT_SUCCESS);
    return coins;
  }

  // A key coin issued into Bank and chosen the ordinary way.
  EncryptionKeyCoin key_coin(uint32_t serial = 900000) {
    issue(1, serial, 1);
    EncryptionKeyCoin key;
    EncryptionKeyQuery q;
    encryption_key_query_init(&q);
    KeyCoinId id = {1, serial};
    q.required_coin = &id;
    EXPECT_EQ(encryption_key_get(&q, &key), RESULT_SUCCESS);
    return key;
  }

  uint32_t requests(int node) {
    TestnetNodeStats s{};
    testnet_node_stats(net, node, &s);
    return s.requests;
  }
  uint32_t total_requests() {
    uint32_t n = 0;
    for (int i = 0; i < 25; ++i) n += requests(i);
    return n;
  }

  Testnet* net = nullptr;
  TestnetCoinService* service = nullptr;
  TransportOps ops{};
};

}  // namespace coin_test

// Test-only: the simulated nodes' stripe store reached over the real
// executor and transport, for the download tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "coins/key_coin.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/wallet_gate.h"
#include "mail/receive_test_support.h"
#include "testnet/download_service.h"
#include "testing/fs_test_support.h"
#include "testing/net_test_support.h"
#include "testnet/testnet.h"

namespace download_test {

// A key coin whose number on node n is byte j = first + n * node_step + j * byte_step.
inline EncryptionKeyCoin make_key(int8_t denomination, uint32_t serial, uint8_t first, uint8_t node_step,
                                  uint8_t byte_step) {
  EncryptionKeyCoin k;
  memset(&k, 0, sizeof k);
  k.found = 1;
  k.denomination = denomination;
  k.serial_number = serial;
  for (int i = 0; i < TRANSPORT_NODE_COUNT; i++)
    for (int j = 0; j < 16; j++) k.an[i][j] = (uint8_t)(first + i * node_step + j * byte_step);
  return k;
}

// A data folder of the test's own, the nodes with their stripe store, the
// transport pointed at them and installed, the plain wallet, and `key_`
// (set by the test before SetUp) registered on the nodes.
class DownloadNet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    platform_set_data_dir(dir_.c_str());
    SimNetConfig config;
    config.udp = false;
    ASSERT_EQ(sim_.start(config), RESULT_SUCCESS);
    net_ = sim_.net();
    ASSERT_EQ(download_service_start(net_, &svc_), RESULT_SUCCESS);
    wallet_gate_set_session_hooks(&kTestPlainWallet);
    ASSERT_EQ(testnet_register_coin(net_, key_.denomination, key_.serial_number, key_.an), RESULT_SUCCESS);
  }
  void TearDown() override {
    wallet_gate_set_session_hooks(nullptr);
    sim_.stop();
    if (svc_ != nullptr) download_service_stop(svc_);
    platform_set_data_dir(nullptr);
  }

  TransportOps* ops() { return sim_.ops(); }

  TestDir tmp_{"download"};
  const std::string dir_ = tmp_.path();
  SimNet sim_;
  Testnet* net_ = nullptr;
  DownloadService* svc_ = nullptr;
  EncryptionKeyCoin key_{};
};

}  // namespace download_test

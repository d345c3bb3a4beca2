// Test-only fixture for the coin commands: a registered wallet (WalletFixture)
// plus a SimNet (25 simulated nodes, the real transport pointed at them and in
// the slot, a timing policy without early finish, node availability under the
// test's control) serving the coin commands.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coins/coin_detect.h"
#include "coins/coin_file_test_support.h"
#include "coins/convert_cmd.h"
#include "coins/deposit.h"
#include "coins/key_coin.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "testnet/coin_service.h"
#include "testnet/convert_service.h"
#include "testnet/credit_service.h"
#include "testnet/locker_service.h"
#include "testing/net_test_support.h"
#include "testnet/testnet.h"

namespace coin_test {

// One counter of a locker service summed over the 25 nodes.
inline uint32_t locker_stat_total(TestnetLockerService* lockers, uint32_t TestnetLockerStats::*field) {
  uint32_t n = 0;
  for (int i = 0; i < 25; ++i) {
    TestnetLockerStats s{};
    testnet_locker_service_stats(lockers, i, &s);
    n += s.*field;
  }
  return n;
}

// Every coin passes DetectHash on all 25 nodes (through the slot's transport).
inline void expect_authentic_everywhere(const std::vector<CoinRecord>& coins) {
  ASSERT_FALSE(coins.empty());
  DetectSummary summary{};
  std::vector<DetectCoinResult> results(coins.size());
  ASSERT_EQ(detect_hash_execute_all(coins.data(), (int)coins.size(), &summary, results.data()), RESULT_SUCCESS);
  for (const DetectCoinResult& r : results) EXPECT_EQ(r.passes, 25);
}

constexpr uint32_t kNetTimeoutMs = 3000;  // attempt time-out of the installed policy

class NetFixture : public WalletFixture {
 protected:
  void SetUp() override {
    WalletFixture::SetUp();
    platform_set_data_dir(dir_.c_str());
    SimNetConfig config;
    config.install_policy = true;  // every node waited for, up to kNetTimeoutMs
    config.policy.attempt_timeout_ms = kNetTimeoutMs;
    config.availability_override = true;
    ASSERT_EQ(sim.start(config), RESULT_SUCCESS);
    net = sim.net();
    ASSERT_EQ(testnet_coin_service_start(net, &service), RESULT_SUCCESS);
    helper_bench_clear();
  }

  void TearDown() override {
    sim.stop();
    testnet_coin_service_free(service);
    helper_bench_clear();
    WalletFixture::TearDown();
  }

  // Node -1: every node.
  void set_knob(int node, void (*change)(TestnetNodeKnobs*)) {
    ASSERT_EQ(sim.change_knobs(node, change), RESULT_SUCCESS);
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

  // Makes the wallet an encrypted one the real way: Bank emptied, the key
  // coin sealed into it as "key.bin" under `password`; the session is left
  // CONFIRMED.
  void encrypt_with_key_coin(const EncryptionKeyCoin& key, const char* password) {
    coin_detect_install_session_providers();
    CoinRecord record;
    memset(&record, 0, sizeof record);
    record.denomination = key.denomination;
    record.serial_number = key.serial_number;
    memcpy(record.an, key.an, sizeof record.an);
    for (const auto& e : std::filesystem::directory_iterator(folder(WALLET_FOLDER_BANK)))
      std::filesystem::remove(e.path());
    confirm_session(password, record, "key.bin");
  }

  // A mode-1 deposit of `source` (kept alive by the caller) into the wallet
  // over this network.
  DepositRequest deposit_request(const std::string& source, const char* memo, const char* task_id = nullptr) {
    return test_deposit_request(source.c_str(), wallet_.c_str(), &ops, memo, task_id);
  }

  uint32_t requests(int node) { return sim.requests(node); }
  uint32_t total_requests() { return sim.total_requests(); }

  SimNet sim;
  TransportOps& ops = *sim.ops();
  Testnet* net = nullptr;
  TestnetCoinService* service = nullptr;
};

// NetFixture plus one more service of the simulated nodes, started after
// the network and freed after it stops (`start` and `release` are the
// service's own calls).
template <class Service, CoreResult (*start)(Testnet*, Service**), void (*release)(Service*)>
class ServiceNetFixture : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    ASSERT_EQ(start(net, &extra_service), RESULT_SUCCESS);
  }
  void TearDown() override {
    NetFixture::TearDown();  // stops the network first
    release(extra_service);
  }
  Service* extra_service = nullptr;
};

// NetFixture plus the simulated nodes' locker service (lockers and make
// change).
class LockerNetFixture
    : public ServiceNetFixture<TestnetLockerService, testnet_locker_service_start, testnet_locker_service_free> {
 protected:
  // One counter of the locker service summed over the 25 nodes.
  uint32_t locker_total(uint32_t TestnetLockerStats::*field) { return locker_stat_total(lockers, field); }

  // The coins of a wallet folder with a serial number below `below`.
  std::vector<CoinRecord> coins_in(int folder_index, uint32_t below = UINT32_MAX) {
    std::vector<CoinRecord> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder(folder_index), ec)) {
      CoinRecord c;
      if (coin_file_read(e.path().c_str(), &c) == RESULT_SUCCESS && c.serial_number < below) out.push_back(c);
    }
    return out;
  }
  // Every coin passes DetectHash on all 25 nodes.
  void expect_authentic(const std::vector<CoinRecord>& coins) { expect_authentic_everywhere(coins); }

  TestnetLockerService*& lockers = extra_service;
};

// NetFixture plus the simulated nodes' conversion and credit commands (and
// the locker service they draw on), a key coin, and a conversion context of
// the test's task and id. The conversion attempt time-out is short: silent
// nodes cost it.
class ConvertNetFixture : public NetFixture {
 protected:
  ConvertNetFixture(const char* task, const char* id) : task_(task), id_(id) {}

  void SetUp() override {
    NetFixture::SetUp();
    ASSERT_EQ(testnet_locker_service_start(net, &lockers_), RESULT_SUCCESS);
    ASSERT_EQ(testnet_convert_service_start(net, service, lockers_, &convert_), RESULT_SUCCESS);
    ASSERT_EQ(testnet_credit_service_install(convert_, &credit_), RESULT_SUCCESS);
    key_ = key_coin();
    context_ = {wallet_.c_str(), task_, 0, id_};
    TimingPolicy policy;
    policy_get(&policy);
    policy.convert_base_timeout_ms = 1500;
    ASSERT_EQ(policy_install(&policy), RESULT_SUCCESS);
  }
  void TearDown() override {
    encryption_key_result_clear(&key_);
    sim.stop();
    testnet_credit_service_free(credit_);
    testnet_convert_service_free(convert_);
    testnet_locker_service_free(lockers_);
    NetFixture::TearDown();
  }

  const char* task_;
  const char* id_;
  TestnetLockerService* lockers_ = nullptr;
  TestnetConvertService* convert_ = nullptr;
  TestnetCreditService* credit_ = nullptr;
  EncryptionKeyCoin key_{};
  ConvertContext context_{};
};

}  // namespace coin_test

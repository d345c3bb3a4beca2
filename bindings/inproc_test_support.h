// Test support for the in-process binding (included by *_test.cpp only): a
// core that desktop_api_init starts over a temporary data folder and the
// simulated 25-node world (boot health and recovery passes off), its Mail
// wallet holding this mailbox's identity coin, and a table that
// inproc_ops_init filled over it. At the end the watchdog is stopped and the
// core shut down before the world stops. One world per process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "bindings/core_ops.h"
#include "bindings/inproc_binding.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "core/mail_address.h"
#include "core/platform.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/core_startup.h"
#include "desktop_api/desktop_api_test_support.h"
#include "hosting/hosting_backend.h"
#include "testnet/coin_service.h"

namespace inproctest {

constexpr int8_t kOwnClass = 1;
constexpr uint32_t kOwnSerial = 7001;

inline std::string address_of(uint32_t serial, int cls) {
  char out[MAIL_ADDRESS_SIZE];
  EXPECT_EQ(RESULT_SUCCESS, mail_address_format(serial, cls, out));
  return out;
}

class InprocBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RESULT_SUCCESS, world_.start_in_process());
    ASSERT_EQ(0, os_mkdir_p(bank_of(world_.mail_wallet()).c_str()));
    ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), kOwnClass, kOwnSerial, 1,
                                                  bank_of(world_.mail_wallet()).c_str(), nullptr));
    DesktopApiResult result{};
    ASSERT_EQ(DESKTOP_API_OK, desktop_api_init(&ctx_, world_.data_root().c_str(), 0, nullptr, nullptr, &result))
        << result.message;
    started_ = true;
    inproc_ops_init(&ops_, &ctx_);
  }
  void TearDown() override {
    host_supervisor_watch_stop();
    if (started_) desktop_api_shutdown(&ctx_);
    t10_session_test_reset();
    unsetenv(DESKTOP_ENV_BOOT_HEALTH);
    unsetenv(DESKTOP_ENV_BOOT_RECOVERY);
    world_.stop();
  }

  static std::string bank_of(const std::string& wallet) { return wallet + "/" + wallet_folder_name(WALLET_FOLDER_BANK); }
  // Coins the nodes know, into the Default wallet's Bank.
  void fund(int8_t denomination, uint32_t first_serial, size_t count) {
    ASSERT_EQ(0, os_mkdir_p(bank_of(world_.default_wallet()).c_str()));
    ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), denomination, first_serial, count,
                                                  bank_of(world_.default_wallet()).c_str(), nullptr));
  }

  DesktopTestWorld world_;
  DesktopApiContext ctx_{};
  CoreOps ops_{};
  bool started_ = false;
};

}  // namespace inproctest

// Test support for the in-process adapters (included by *_test.cpp only): a
// core that desktop_api_init started against the simulated nodes, with a
// mailbox identity coin in the Mail wallet (DN2 4242, known to the nodes)
// and a table whose state word is a local InprocState on that core.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bindings/core_ops.h"
#include "bindings/inproc_state.h"
#include "coins/wallet_folders.h"
#include "desktop_api/desktop_api_test_support.h"
#include "directory/mail_identity.h"
#include "testnet/coin_service.h"

class InprocCoreTest : public StartedCoreTest {
 protected:
  static constexpr int8_t kIdentityDenomination = 2;
  static constexpr uint32_t kIdentitySerial = 4242;

  void SetUp() override {
    StartedCoreTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string bank = world_.mail_wallet() + "/" + wallet_folder_name(WALLET_FOLDER_BANK);
    ASSERT_EQ(testnet_issue_coins(world_.net(), kIdentityDenomination, kIdentitySerial, 1, bank.c_str(), nullptr),
              RESULT_SUCCESS);
    mail_identity_test_reset();
    ASSERT_EQ(mail_identity_refresh(world_.wallets().c_str()), RESULT_SUCCESS);
    memset(&ops_, 0, sizeof ops_);
    memset(&state_, 0, sizeof state_);
    state_.desktop = &ctx_;
    ops_.state = &state_;
  }
  void TearDown() override {
    StartedCoreTest::TearDown();
    mail_identity_test_reset();
  }

  CoreOps ops_;
  InprocState state_;
};

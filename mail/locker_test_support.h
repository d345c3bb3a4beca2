// Test-only fixture for the locker and funding tests: the coin network
// fixture plus the simulated lockers service, the mail database open in the
// test's data folder, the funding lock, and locker funding switched on.
#pragma once

#include <gtest/gtest.h>

#include "coins/coin_net_test_support.h"
#include "coins/funding_lock.h"
#include "core/core_settings.h"
#include "mail/mail_db.h"
#include "testnet/locker_service.h"

namespace locker_test {

class LockerNet : public coin_test::NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    ASSERT_EQ(testnet_locker_service_start(net, &lockers), RESULT_SUCCESS);
    ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
    ASSERT_EQ(funding_lock_init(), RESULT_SUCCESS);
    core_settings_test_set_locker_funding(true);
  }
  void TearDown() override {
    core_settings_test_set_locker_funding(false);
    funding_lock_destroy();
    ombrix_db_close();
    NetFixture::TearDown();
    testnet_locker_service_free(lockers);
  }

  TestnetLockerService* lockers = nullptr;
};

}  // namespace locker_test

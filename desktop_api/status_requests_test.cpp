/*
 * Checks the status requests against a test core with coins issued into real wallet folders. The
 * tests change context flags directly to reach the closed, locked and shutting-down cases, and
 * compare bare codes: 0 for success, 1 for bad arguments and 2 for not ready.
 */
#include "desktop_api/status_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "coins/wallet_folders.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_test_support.h"
#include "mail/emails.h"
#include "testnet/coin_service.h"

namespace {

class StatusRequests : public DesktopApiTest {
 protected:
  // Places one coin in the Bank folder of the wallet given, so the same helper funds the Default
  // wallet and creates an identity in the Mail wallet.
  void issue(const std::string& wallet, int8_t dn, uint32_t sn) {
    CoinRecord coin;
    const std::string bank = wallet + "/" + wallet_folder_name(WALLET_FOLDER_BANK);
    ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), dn, sn, 1, bank.c_str(), &coin));
  }
  DesktopApiResult result_{};
};

TEST_F(StatusRequests, BalanceCountsTheDefaultWalletAndIsEmptyWithTheDatabaseClosed) {
  issue(world_.default_wallet(), 1, 900001);
  WalletBalance balance;
  ASSERT_EQ(0u, desktop_api_wallet_balance(ctx(), &balance, &result_)) << result_.message;
  EXPECT_EQ(1, balance.bank_count);
  EXPECT_GT(balance.total_tk, 0.0);
  ctx()->mail_db_open = 0;
  // Filling the struct with 0x7f first means the zeros below must have been written by the call,
  // not left over.
  memset(&balance, 0x7f, sizeof balance);
  ASSERT_EQ(0u, desktop_api_wallet_balance(ctx(), &balance, &result_));
  EXPECT_EQ(0, balance.bank_count);
  EXPECT_EQ(0.0, balance.total_tk);
  ctx()->shutting_down = 1;
  EXPECT_EQ(2u, desktop_api_wallet_balance(ctx(), &balance, &result_));
  EXPECT_STREQ("desktop api is shutting down", result_.message);
}

TEST_F(StatusRequests, LockedAnswersBeforeArguments) {
  context_flag_store(ctx()->locked, 1);
  // The output pointer is null as well, so code 2 instead of 1 proves that the lock is judged
  // before the arguments.
  EXPECT_EQ(2u, desktop_api_wallet_balance(ctx(), nullptr, &result_));
  EXPECT_STREQ("Ombrix is locked", result_.message);
  EXPECT_EQ(2u, desktop_api_folder_counts(ctx(), nullptr, &result_));
  EXPECT_EQ(2u, desktop_api_identity_status(ctx(), nullptr, &result_));
  int32_t a = 0, b = 0;
  EXPECT_EQ(0u, desktop_api_startup_flags(ctx(), &a, &b, &result_));  // the flags ignore the lock
  context_flag_store(ctx()->locked, 0);
  EXPECT_EQ(1u, desktop_api_folder_counts(ctx(), nullptr, &result_));
  EXPECT_STREQ("folder_counts args", result_.message);
  EXPECT_EQ(1u, desktop_api_startup_flags(ctx(), &a, nullptr, &result_));
  EXPECT_STREQ("status argument is null", result_.message);
}

TEST_F(StatusRequests, FolderCountsAndIdentity) {
  EmailRecord m{};
  memset(m.email_id, 7, sizeof m.email_id);
  snprintf(m.subject, sizeof m.subject, "hi");
  m.folder = 0;
  m.sender_sn = 12;
  m.sender_denomination = 1;
  ASSERT_EQ(RESULT_SUCCESS, email_insert(&m));
  FolderCounts counts;
  ASSERT_EQ(0u, desktop_api_folder_counts(ctx(), &counts, &result_));
  EXPECT_EQ(1, counts.counts[0]);

  ApiIdentityStatus identity;
  ASSERT_EQ(0u, desktop_api_identity_status(ctx(), &identity, &result_)) << result_.message;
  // Without a coin in the Mail wallet the request still succeeds; it reports an unconfirmed
  // identity with no address.
  EXPECT_EQ(0u, identity.confirmed);
  EXPECT_STREQ("", identity.address);
  issue(world_.mail_wallet(), 2, 300);
  ASSERT_EQ(0u, desktop_api_identity_status(ctx(), &identity, &result_)) << result_.message;
  EXPECT_EQ(1u, identity.confirmed);
  EXPECT_EQ(300u, identity.serial_number);
  EXPECT_EQ(2u, identity.klass);
  // The serial is written in base 256: 300 = 1 * 256 + 44, hence "1.44". The part after '@' goes
  // with class 2.
  EXPECT_STREQ("1.44@kilo", identity.address);
}

}  // namespace

#include "desktop_api/security_ops.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "coins/t10_scan.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/core_startup.h"
#include "desktop_api/desktop_api_test_support.h"
#include "mail/mail_db.h"
#include "testnet/coin_service.h"
#include "testnet/testnet.h"

namespace {

constexpr char kPassword[] = "correct horse";

int64_t g_fake_now = 0;
int64_t fake_now() { return g_fake_now; }

// A started core over the simulated network whose Default wallet holds two
// coins the nodes know.
class Security : public StartedCoreTest {
 protected:
  void TearDown() override {
    desktop_api_test_set_recheck_clock(nullptr);
    StartedCoreTest::TearDown();
  }
  static void set_down(TestnetNodeKnobs* k) { k->down = 1; }
  static void set_up(TestnetNodeKnobs* k) { k->down = 0; }
  void nodes(int from, int to, void (*change)(TestnetNodeKnobs*)) {
    for (int n = from; n < to; ++n) {
      TestnetNodeKnobs knobs;
      ASSERT_EQ(RESULT_SUCCESS, testnet_get_knobs(world_.net(), n, &knobs));
      change(&knobs);
      ASSERT_EQ(RESULT_SUCCESS, testnet_set_knobs(world_.net(), n, &knobs));
    }
  }
  // Encrypts the wallets under kPassword and locks the core.
  void encrypt_and_lock() {
    DesktopApiResult r;
    ASSERT_EQ(DESKTOP_API_OK, desktop_api_check_password(&ctx_, kPassword, &r)) << r.message;
    CryptAllResult crypt;
    ASSERT_EQ(DESKTOP_API_OK, desktop_api_crypt_all_wallets(&ctx_, 1, &crypt, &r)) << r.message;
    EXPECT_EQ(0, crypt.outcome);
    EXPECT_EQ(2, crypt.encrypted);
    EXPECT_EQ(1u, ctx_.services_started);
    ASSERT_EQ(DESKTOP_API_OK, desktop_api_lock_now(&ctx_, &r));
    EXPECT_EQ(1u, ctx_.locked);
    EXPECT_EQ(0u, ctx_.services_started);
    EXPECT_EQ(0u, ctx_.mail_db_open);
  }
};

TEST_F(Security, PasswordTextsAreCheckedBeforeAnythingElse) {
  DesktopApiResult r;
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_check_password(&ctx_, "", &r));
  EXPECT_STREQ("Enter your coin encryption password", r.message);
  const std::string too_long(DESKTOP_PASSWORD_SIZE, 'p');
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_check_password(&ctx_, too_long.c_str(), &r));
  ASSERT_TRUE(desktop_api_security_op_try_begin(&ctx_));
  EXPECT_EQ(DESKTOP_API_CONFLICT, desktop_api_check_password(&ctx_, kPassword, &r));
  EXPECT_STREQ("A password check is already running", r.message);
  EXPECT_EQ(DESKTOP_API_CONFLICT, desktop_api_lock_now(&ctx_, &r));
  desktop_api_security_op_end(&ctx_);
  EXPECT_EQ(0u, desktop_api_security_op_progress(nullptr));
}

TEST_F(Security, TheRightPasswordStartsTheServicesAndAWrongOneIsRefusedBy13Nodes) {
  encrypt_and_lock();
  DesktopApiResult r;
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_start_services(&ctx_, &r));
  EXPECT_STREQ("Unlock and confirm the coin password first", r.message);

  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_check_password(&ctx_, "wrong horse", &r));
  EXPECT_STREQ("Incorrect password. Try again.", r.message);
  EXPECT_EQ(0u, ctx_.services_started);

  // Only 12 can refuse: the session keeps the key as an undecided candidate,
  // so the core stays locked and says the nodes could not confirm it.
  nodes(12, 25, set_down);
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_check_password(&ctx_, "wrong horse", &r));
  EXPECT_STREQ("The KALDU could not confirm the password. Check your connection or open offline.", r.message);
  EXPECT_EQ(0u, ctx_.services_started);
  nodes(12, 25, set_up);

  ASSERT_EQ(DESKTOP_API_OK, desktop_api_check_password(&ctx_, kPassword, &r)) << r.message;
  EXPECT_EQ(1u, ctx_.services_started);
  EXPECT_EQ(0u, ctx_.locked);
  EXPECT_EQ(1u, ctx_.mail_db_open);
}

TEST_F(Security, OfflineOpeningIsRecheckedUntilTheNodesConfirm) {
  encrypt_and_lock();
  nodes(0, 25, set_down);
  DesktopApiResult r;
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_check_password(&ctx_, kPassword, &r));
  EXPECT_STREQ("The KALDU could not confirm the password. Check your connection or open offline.", r.message);
  g_fake_now = 1000000;
  desktop_api_test_set_recheck_clock(fake_now);
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_open_offline(&ctx_, &r)) << r.message;
  EXPECT_EQ(1u, ctx_.offline_unconfirmed);
  EXPECT_EQ(0u, ctx_.locked);
  EXPECT_EQ(1u, ctx_.mail_db_open);
  EXPECT_EQ(0u, ctx_.services_started);
  EXPECT_EQ(g_fake_now + DESKTOP_OFFLINE_RECHECK_S, ctx_.next_offline_recheck);

  desktop_api_offline_recheck(&ctx_);  // not due yet
  EXPECT_EQ(1u, ctx_.offline_unconfirmed);
  g_fake_now += DESKTOP_OFFLINE_RECHECK_S;
  desktop_api_offline_recheck(&ctx_);  // due, nodes still down
  EXPECT_EQ(1u, ctx_.offline_unconfirmed);
  EXPECT_EQ(0u, ctx_.services_started);

  nodes(0, 25, set_up);
  g_fake_now += DESKTOP_OFFLINE_RECHECK_S;
  desktop_api_offline_recheck(&ctx_);
  EXPECT_EQ(0u, ctx_.offline_unconfirmed);
  EXPECT_EQ(1u, ctx_.services_started);
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_open_offline(&ctx_, &r));
}

TEST_F(Security, DecryptingWithAnExportJournalPendingChangesNoCoinFile) {
  encrypt_and_lock();
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_check_password(&ctx_, kPassword, &r)) << r.message;
  ASSERT_TRUE(test_write_file(world_.default_wallet() + "/.export-journal", std::string("pending")));
  uint32_t type10 = 0;
  ASSERT_EQ(RESULT_SUCCESS, t10_scan_summary(&type10, nullptr, nullptr));
  CryptAllResult crypt;
  EXPECT_EQ(DESKTOP_API_FAILED, desktop_api_crypt_all_wallets(&ctx_, 0, &crypt, &r));
  EXPECT_NE(nullptr, strstr(r.message, "interrupted coin export pending"));
  EXPECT_EQ(1, crypt.outcome);
  EXPECT_EQ(0, crypt.decrypted);
  uint32_t after = 0;
  ASSERT_EQ(RESULT_SUCCESS, t10_scan_summary(&after, nullptr, nullptr));
  EXPECT_EQ(type10, after);
}

}  // namespace

// The wallet write gate asking the real session and registry.
#include "coins/gate_hooks.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "coins/coin_file_test_support.h"
#include "core/fs_durable.h"

namespace {

using namespace coin_test;

class GateHooks : public WalletFixture {};

uint8_t kSalt[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

// The hooks and the registry are process-wide, so both are reset here rather than trusting what an
// earlier test left. With the registry empty, the last check can succeed without a key.
TEST(GateHooksInstall, GateFailsClosedUntilInstalled) {
  wallet_gate_set_session_hooks(nullptr);
  wallet_gate_set_registry_hooks(nullptr);
  EXPECT_EQ(wallet_gate_check(), RESULT_LOCKED);
  EXPECT_EQ(wallet_gate_registry_count(), 0);
  wallet_registry_clear();
  coins_install_gate_hooks();
  coins_install_gate_hooks();                      // again: same tables
  EXPECT_EQ(wallet_gate_check(), RESULT_SUCCESS);  // no wallet, nothing encrypted
}

TEST_F(GateHooks, PlaintextWalletLetsWritersIn) {
  test_write_file(bank("p.bin"), tkv3(make_coin(1)));
  EXPECT_EQ(wallet_gate_registry_count(), 1);
  char path[WALLET_PATH_SIZE];
  ASSERT_TRUE(wallet_gate_registry_path_at(0, path, sizeof path));
  EXPECT_EQ(std::string(path), wallet_);
  EXPECT_TRUE(fs_path_is_guarded(bank("p.bin").c_str()));
  EXPECT_FALSE(fs_path_is_guarded((dir_ + "/elsewhere.bin").c_str()));

  // A null token is enough here because nothing is encrypted. Each successful entry needs its own
  // leave.
  ASSERT_EQ(wallet_gate_enter_shared(nullptr), RESULT_SUCCESS);
  wallet_gate_leave();
  EXPECT_EQ(fs_remove_guarded(bank("p.bin").c_str()), 0);
}

TEST_F(GateHooks, EncryptedWalletWithoutKeyRefusesEveryChange) {
  const std::string sealed = bank("t.bin");
  test_write_file(sealed, seal(make_coin(2), golden_key(), kSalt));
  // Adding the file changed nothing the cache knows; a registry change does.
  t10_encrypted_cache_invalidate();
  // The refused entries are not followed by a leave, since nothing was entered.
  EXPECT_EQ(wallet_gate_enter_shared(nullptr), RESULT_LOCKED);
  EXPECT_EQ(wallet_gate_enter_exclusive(nullptr), RESULT_LOCKED);
  EXPECT_EQ(wallet_gate_check(), RESULT_LOCKED);
  // Cleared first, so that EACCES below can only come from this removal.
  errno = 0;
  EXPECT_EQ(fs_remove_guarded(sealed.c_str()), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(exists(sealed));
  // Outside the wallets nothing is guarded.
  test_write_file(dir_ + "/loose.bin", Bytes{1});
  EXPECT_EQ(fs_remove_guarded((dir_ + "/loose.bin").c_str()), 0);
  // The password load still gets in (unchecked exclusive entry).
  ASSERT_EQ(wallet_gate_enter_exclusive_unchecked(), RESULT_SUCCESS);
  wallet_gate_leave();
}

TEST_F(GateHooks, RegistryChangeMakesTheGateLookAgain) {
  EXPECT_EQ(wallet_gate_check(), RESULT_SUCCESS);
  const std::string other = dir_ + "/Wallets/Other";
  ASSERT_EQ(wallet_create_folders(other.c_str()), RESULT_SUCCESS);
  test_write_file(other + "/Fracked/t.bin", seal(make_coin(3), golden_key(), kSalt));
  // The sealed file is already on disk, but only registered wallets count.
  EXPECT_EQ(wallet_gate_check(), RESULT_SUCCESS);  // not registered: not scanned
  ASSERT_EQ(wallet_registry_add(other.c_str(), 0), RESULT_SUCCESS);
  // No explicit cache invalidation comes before this check, unlike in the test above: adding the
  // wallet must itself make the gate scan again.
  EXPECT_EQ(wallet_gate_check(), RESULT_LOCKED);
  ASSERT_EQ(wallet_registry_remove(other.c_str()), RESULT_SUCCESS);
  // The sealed file still exists; taking its wallet off the registry is enough to open the gate.
  EXPECT_EQ(wallet_gate_check(), RESULT_SUCCESS);
}

TEST_F(GateHooks, ConfirmedSessionOpensTheGateAndTokensFollowIt) {
  confirm_session("pw", make_coin(4), "1 Tavisk #4.bin");
  EXPECT_EQ(wallet_gate_check(), RESULT_SUCCESS);
  T10Authority auth;
  ASSERT_EQ(t10_authority_capture(&auth), RESULT_SUCCESS);
  // The token is accepted while the session that issued it lasts.
  ASSERT_EQ(wallet_gate_enter_shared(&auth), RESULT_SUCCESS);
  wallet_gate_leave();
  t10_logout();
  // An old token answers RESULT_CANCELLED, while the check without a token answers RESULT_LOCKED,
  // so a caller can tell that its session ended from there being no key.
  EXPECT_EQ(wallet_gate_enter_shared(&auth), RESULT_CANCELLED);
  EXPECT_EQ(wallet_gate_check(), RESULT_LOCKED);
  t10_authority_wipe(&auth);
}

}  // namespace

/*
 * Tests the checks that run before a hosted server's identity signs directory requests or gets its
 * keys. The fixture stores one mailbox coin, passing on every node, in the Mail wallet's Bank
 * folder; the tests then add coins, empty the registry or write a configuration file, and compare
 * results and messages. One case sets up two reasons to fail and expects the one that is checked
 * first.
 */
#include "hosting/identity_keys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "coins/t10_session.h"
#include "core/file_io.h"
#include "hosting/hosting_test_support.h"

namespace {

using hosting_test::HostingIdentityNet;
using hosting_test::node_range;

// 25 one bits, one for each node from 0 to 24.
constexpr uint32_t kAll = 0x1FFFFFF;
constexpr uint32_t kMailboxSn = 5001;

// The mailbox coin is the only coin stored here, so a test that expects a complete key set has to
// add a second one.
class CoinChecks : public HostingIdentityNet {
 protected:
  void SetUp() override {
    HostingIdentityNet::SetUp();
    // A fatal assertion in the base SetUp returns only from that function; without this check the
    // lines below would go on with wallets that were not set up.
    if (HasFatalFailure()) return;
    mailbox_ = test_coin(4, kMailboxSn, 11);
    put_coin(mail_, WALLET_FOLDER_BANK, mailbox_, kAll);
    keys_.reset(new DirectoryKeySet());
  }
  void TearDown() override {
    // The hook is process-wide: left in place, it would answer for the tests that run later.
    hosting_identity_keys_hook_set(nullptr);
    HostingIdentityNet::TearDown();
  }
  int prepare(int32_t dn, uint32_t sn) {
    return hosting_directory_keys_prepare(root_.c_str(), dn, sn, keys_.get(), message_, sizeof message_);
  }

  CoinRecord mailbox_;
  std::unique_ptr<DirectoryKeySet> keys_;
  char message_[320] = "";
};

std::atomic<int> g_loader_calls{0};
// Leaves keys and message untouched, so a message the test sees cannot come from the loader.
int counting_loader(const char*, int32_t, uint32_t, DirectoryKeySet*, char*, size_t) {
  g_loader_calls++;
  return -1;
}

TEST_F(CoinChecks, MegaRuleRefusesWithoutTouchingTheWallets) {
  hosting_identity_keys_hook_set(counting_loader);
  // Denominations 2 and 6 lie just outside the accepted 3 to 5.
  const struct {
    int32_t dn;
    uint32_t sn;
  } cases[] = {{2, kMailboxSn}, {6, kMailboxSn}, {4, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(prepare(c.dn, c.sn), 0);
    EXPECT_STREQ(message_, "Hosting requires the current mailbox coin to be Mega (1,000 TK) or higher.");
  }
  EXPECT_EQ(g_loader_calls.load(), 0);
}

TEST_F(CoinChecks, MailboxCoinAloneHasNoDistinctEncryptionCoin) {
  EXPECT_EQ(prepare(4, kMailboxSn), 0);
  EXPECT_STREQ(message_, "A distinct encryption coin is needed to provision or register this server.");
}

// Serial 5001 is in the wallet, but with denomination 4: both numbers have to match.
TEST_F(CoinChecks, MailboxCoinOfAnotherDenominationIsNotFound) {
  EXPECT_EQ(prepare(5, kMailboxSn), 0);
  EXPECT_EQ(std::string(message_),
            "The mailbox coin 5001 (denomination 5) was not found in the Mail wallet under " + root_ + ".");
}

TEST_F(CoinChecks, EncryptionCoinNeedsThirteenPassingNodes) {
  // Twelve passes are one short of the quorum, so coin 7001 counts no more than a missing one.
  put_coin(wallet_, WALLET_FOLDER_BANK, test_coin(1, 7001, 21), node_range(0, 12));
  EXPECT_EQ(prepare(4, kMailboxSn), 0);
  EXPECT_STREQ(message_, "A distinct encryption coin is needed to provision or register this server.");

  // Coin 7001 is still there, so finding 7002 as key B also shows that the weaker coin is passed
  // over.
  put_coin(wallet_, WALLET_FOLDER_BANK, test_coin(1, 7002, 31), node_range(0, 13));
  ASSERT_EQ(prepare(4, kMailboxSn), 1) << message_;
  EXPECT_EQ(keys_->pair.a.serial_number, kMailboxSn);
  EXPECT_EQ(keys_->pair.b.serial_number, 7002u);
  EXPECT_EQ(keys_->pair.ready, 1);
  for (int i = 0; i < HOSTING_KEY_NODE_COUNT; i++) {
    const KeyMaterial& k = keys_->nodes[i];
    EXPECT_EQ(k.kind, (uint32_t)ENC_TYPE_COIN_PAIR);
    EXPECT_EQ(k.serial_a, kMailboxSn);
    EXPECT_EQ(k.serial_b, 7002u);
    EXPECT_EQ(k.has_pair, 1);
    // The coin has a separate 16-byte number for each node, so entry i must carry number i.
    EXPECT_EQ(memcmp(k.key_a, mailbox_.an[i], 16), 0);
  }
}

TEST_F(CoinChecks, LockedTypeTenWalletsAskForUnlockFirst) {
  // This coin alone would complete the set; the sealed file beside it is what stops the call.
  put_coin(wallet_, WALLET_FOLDER_BANK, test_coin(1, 7002, 31), kAll);
  CoinRecord sealed = test_coin(1, 7003, 41);
  uint8_t key[32] = {1}, salt[16] = {2}, nonce[12] = {3};
  char bank[WALLET_PATH_SIZE];
  ASSERT_EQ(wallet_folder_path(wallet_.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank), RESULT_SUCCESS);
  ASSERT_TRUE(test_write_file(std::string(bank) + "/" + test_coin_file_name(sealed),
                              test_coin_type10(sealed, key, salt, nonce)));
  ASSERT_FALSE(t10_session_is_confirmed());
  // Looked up before the mailbox coin: a wrong denomination does not show.
  EXPECT_EQ(prepare(5, kMailboxSn), 0);
  EXPECT_STREQ(message_, "Unlock Ombrix to resume server identity jobs. Hosting stays running.");
}

TEST_F(CoinChecks, CoinPresenceLooksInBankFrackedLimboAndSuspectOnly) {
  EXPECT_EQ(hosting_identity_coin_present(root_.c_str(), 4, kMailboxSn), 1);
  put_coin(mail_, WALLET_FOLDER_LIMBO, test_coin(4, 6001, 51), kAll);
  put_coin(mail_, WALLET_FOLDER_COUNTERFEIT, test_coin(4, 6002, 61), kAll);
  EXPECT_EQ(hosting_identity_coin_present(root_.c_str(), 3, 6001), 1);  // denomination not compared
  EXPECT_EQ(hosting_identity_coin_present(root_.c_str(), 4, 6002), 0);
  EXPECT_EQ(hosting_identity_coin_present(root_.c_str(), 4, 0), -1);
  // With the registry empty and no root to load from, no Mail wallet can be named, which gives -1
  // and not 0.
  wallet_registry_clear();
  EXPECT_EQ(hosting_identity_coin_present(nullptr, 4, kMailboxSn), -1);
}

TEST_F(CoinChecks, StorageFolderOfAnotherIdentityIsRefused) {
  HostingStatePtr st = hosting_state_new();
  const std::string storage = root_ + "/storage";
  ASSERT_EQ(file_io_make_dir(storage.c_str(), true), RESULT_SUCCESS);
  snprintf(st->folder, sizeof st->folder, "%s", storage.c_str());
  // The denomination is the same; serial 999 against 5001 is enough to make it another identity.
  ASSERT_TRUE(test_write_file(storage + "/ombrix-server.conf",
                              "storage_dir = " + storage + "\ncs_denomination = 4\ncs_serial = 999\n"));
  EXPECT_EQ(hosting_provision_identity(root_.c_str(), 4, kMailboxSn, st.get(), message_, sizeof message_), 0);
  EXPECT_STREQ(message_,
               "This storage location belongs to a different mailbox identity. Click 'Change storage location', "
               "choose a new empty folder for this mailbox, then click 'Turn on' again.");
  // No votes and no vault file: the refusal came before provisioning.
  EXPECT_EQ(st->provision_votes, 0);
  EXPECT_FALSE(file_io_exists((storage + "/cs_vault.bin").c_str()));

  // Not yet bound (cs_serial 0): the check passes and provisioning runs.
  ASSERT_TRUE(test_write_file(storage + "/ombrix-server.conf", "storage_dir = " + storage + "\n"));
  // The return value depends on how provisioning goes, so only the absence of the refusal is
  // checked.
  hosting_provision_identity(root_.c_str(), 4, kMailboxSn, st.get(), message_, sizeof message_);
  EXPECT_EQ(strstr(message_, "different mailbox identity"), nullptr) << message_;
}

}  // namespace

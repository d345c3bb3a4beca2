// Setup actions over a started-looking core: identity adoption (choice of
// coin, the coin's new home and name, receiving started), the refusals while
// locked, a locker download and an unknown kind.
#include "desktop_api/setup_actions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "coins/locker.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_listing.h"
#include "core/mail_address.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/core_startup.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/receiving.h"
#include "desktop_api/security_ops.h"
#include "directory/mail_identity.h"
#include "testnet/coin_service.h"

namespace {

// Runs each kind against the context the base fixture builds. One text buffer and one result serve
// a whole test, so a failed run can print result_.message, and each check must come before the
// next run overwrites them.
class SetupActions : public DesktopApiTest {
 protected:
  void SetUp() override {
    DesktopApiTest::SetUp();
    desktop_api_lock_setup();
    // The cached identity is read without a context, so it outlives a test. Resetting it here and
    // again in TearDown keeps an identity adopted in one test from answering in the next.
    mail_identity_test_reset();
  }
  void TearDown() override {
    // A successful adoption leaves receiving on. It is stopped while the context still exists,
    // before the base class takes that down.
    desktop_api_beacon_stop(ctx());
    mail_identity_test_reset();
    DesktopApiTest::TearDown();
  }
  std::string folder(const std::string& wallet, int index) { return wallet + "/" + wallet_folder_name(index); }
  // Puts one coin into the given folder of the Default wallet. In these tests dn 0 is worth 1 TK
  // and dn 2 is worth 100 TK. A failed ASSERT here leaves only this helper; the test itself runs
  // on.
  void issue(int8_t dn, uint32_t serial, int index) {
    ASSERT_EQ(testnet_issue_coins(world_.net(), dn, serial, 1, folder(world_.default_wallet(), index).c_str(), nullptr),
              RESULT_SUCCESS);
  }
  // Passes no counts and no password, so this helper suits adoption, the locker download and
  // unknown kinds. With the default argument the locker key is null.
  DesktopApiCode run(SetupActionKind kind, const char* locker_key = nullptr) {
    ApiSetupAction action = {kind, nullptr, nullptr, locker_key};
    return desktop_api_setup_action(ctx(), &action, text_, sizeof text_, &result_);
  }
  // Builds the file name an adopted coin should carry: its mail address without a leading '@',
  // followed by ".bin".
  static std::string address_name(uint32_t serial, int dn) {
    char address[MAIL_ADDRESS_SIZE];
    EXPECT_EQ(mail_address_format(serial, dn, address), RESULT_SUCCESS);
    return std::string(address[0] == '@' ? address + 1 : address) + ".bin";
  }

  char text_[256] = {};
  DesktopApiResult result_{};
};

// The two coins pull in different directions: serial 5200 is higher and lies in Bank, but 5100 is
// worth 100 TK against 1 TK. Adopting 5100 shows that value decides before serial number or
// folder.
TEST_F(SetupActions, TheHighestCoinIsAdoptedMovedRenamedAndReceivingStarts) {
  issue(2, 5100, WALLET_FOLDER_FRACKED);  // 100 TK
  issue(0, 5200, WALLET_FOLDER_BANK);     // 1 TK
  ASSERT_EQ(run(SETUP_ADOPT_IDENTITY), DESKTOP_API_OK) << result_.message;
  // The POWN grades the adopted coin again, so it may now lie in Bank.
  std::vector<std::string> mail = desktop_test_coin_files(folder(world_.mail_wallet(), WALLET_FOLDER_FRACKED));
  // Both folders go into one list, so the size check below also catches a second copy left in the
  // other folder.
  for (const std::string& name : desktop_test_coin_files(folder(world_.mail_wallet(), WALLET_FOLDER_BANK))) mail.push_back(name);
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0], address_name(5100, 2));
  // The coin must be gone from its old folder, which proves a move and not a copy, while the 1 TK
  // coin stays untouched.
  EXPECT_TRUE(desktop_test_coin_files(folder(world_.default_wallet(), WALLET_FOLDER_FRACKED)).empty());
  EXPECT_EQ(desktop_test_coin_files(folder(world_.default_wallet(), WALLET_FOLDER_BANK)).size(), 1u);
  MailIdentity identity{};
  mail_identity_get_cached(&identity);
  EXPECT_EQ(identity.serial_number, 5100u);
  EXPECT_EQ(std::string(text_), "Your address is " + std::string(identity.address) + ". Authenticity numbers changed.");
  EXPECT_EQ(context_flag_load(ctx()->receiving), 1u);

  // Adopting again only refreshes the identity.
  ASSERT_EQ(run(SETUP_ADOPT_IDENTITY), DESKTOP_API_OK) << result_.message;
  EXPECT_STREQ(text_, "Identity refreshed from Mail wallet");
  // The 1 TK coin would still qualify, so its staying in Bank shows that a coin already in the
  // Mail wallet ends the search for a new one.
  EXPECT_EQ(desktop_test_coin_files(folder(world_.default_wallet(), WALLET_FOLDER_BANK)).size(), 1u);
}

// Serial 6002 is issued first, so code that simply took the first coin issued would fail here.
TEST_F(SetupActions, OfTwoEqualCoinsTheSmallerSerialIsAdopted) {
  issue(1, 6002, WALLET_FOLDER_BANK);
  issue(1, 6001, WALLET_FOLDER_BANK);
  ASSERT_EQ(run(SETUP_ADOPT_IDENTITY), DESKTOP_API_OK) << result_.message;
  MailIdentity identity{};
  mail_identity_get_cached(&identity);
  EXPECT_EQ(identity.serial_number, 6001u);
  std::vector<std::string> left = desktop_test_coin_files(folder(world_.default_wallet(), WALLET_FOLDER_BANK));
  ASSERT_EQ(left.size(), 1u);
}

// The refusal must leave the coin where it was, hence the file count after the message check.
TEST_F(SetupActions, AnEpicCoinAloneIsNoCandidate) {
  issue(5, 7000, WALLET_FOLDER_BANK);
  EXPECT_EQ(run(SETUP_ADOPT_IDENTITY), DESKTOP_API_NOT_FOUND);
  EXPECT_STREQ(result_.message,
               "No coin worth at least 1 TK in the Default wallet. Import coin files, a folder or a locker key first.");
  EXPECT_EQ(desktop_test_coin_files(folder(world_.default_wallet(), WALLET_FOLDER_BANK)).size(), 1u);
}

TEST_F(SetupActions, LockerDownloadAndUnknownKinds) {
  // An empty key is refused as an argument error; no locker has been filled yet at this point.
  EXPECT_EQ(run(SETUP_LOCKER_DOWNLOAD, ""), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "locker key is required");
  issue(1, 900000, WALLET_FOLDER_BANK);  // keys the download
  // The payer's three coins live in a directory of their own, outside the Default and Mail
  // wallets, so the count of 3 in the success text can only come from the locker.
  TestDir payer("payer");
  std::vector<CoinRecord> coins(3);
  ASSERT_EQ(testnet_issue_coins(world_.net(), 1, 100, 3, payer.path().c_str(), coins.data()), RESULT_SUCCESS);
  LockerPutResult put;
  ASSERT_EQ(locker_put(coins.data(), 3, "AB12-CD34-EF56", nullptr, &put), RESULT_SUCCESS);
  ASSERT_EQ(run(SETUP_LOCKER_DOWNLOAD, "AB12-CD34-EF56"), DESKTOP_API_OK) << result_.message;
  EXPECT_STREQ(text_, "Locker downloaded (3 coins)");
  // The highest defined kind is 8, so 9 is the first number past the list.
  EXPECT_EQ(run(9), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "unknown setup action");
}

TEST_F(SetupActions, WhileLockedAdoptionIsRefused) {
  issue(1, 6001, WALLET_FOLDER_BANK);
  context_flag_store(ctx()->locked, 1);
  EXPECT_EQ(run(SETUP_ADOPT_IDENTITY), DESKTOP_API_NOT_READY);
  EXPECT_STREQ(result_.message, "Ombrix is locked");
  // The key is well formed, so this refusal comes from the lock and not from the argument check
  // seen with an empty key.
  EXPECT_EQ(run(SETUP_LOCKER_DOWNLOAD, "AB12-CD34-EF56"), DESKTOP_API_NOT_READY);
  EXPECT_EQ(desktop_test_coin_files(folder(world_.default_wallet(), WALLET_FOLDER_BANK)).size(), 1u);
}

// A core started by desktop_api_init, for the kinds that forward to the
// security operations.
class SetupActionsStarted : public StartedCoreTest {
 protected:
  // Counts and password are both optional here, and the locker key is always null, so this helper
  // cannot run a download.
  DesktopApiCode run(SetupActionKind kind, const char* password = nullptr, CryptAllResult* counts = nullptr) {
    ApiSetupAction action = {kind, counts, password, nullptr};
    return desktop_api_setup_action(&ctx_, &action, text_, sizeof text_, &result_);
  }

  char text_[256] = {};
  DesktopApiResult result_{};
};

// The two coin files come with the started core; this test issues none. The order matters: the
// password is loaded before encrypting, and after the lock it must be loaded again before
// decryption is admitted.
TEST_F(SetupActionsStarted, EncryptThenDecryptTwoCoinFilesAndUnlockWhileLocked) {
  ASSERT_EQ(run(SETUP_LOAD_PASSWORD, "correct horse"), DESKTOP_API_OK) << result_.message;
  CryptAllResult counts{};
  ASSERT_EQ(run(SETUP_ENCRYPT_ALL, nullptr, &counts), DESKTOP_API_OK) << result_.message;
  EXPECT_STREQ(text_, "2 encrypted, 0 decrypted, 0 skipped, 0 errors, 0 conflicts");
  EXPECT_EQ(counts.encrypted, 2);

  ASSERT_EQ(run(SETUP_LOCK_NOW), DESKTOP_API_OK) << result_.message;
  EXPECT_EQ(context_flag_load(ctx_.locked), 1u);
  EXPECT_EQ(run(SETUP_ADOPT_IDENTITY), DESKTOP_API_NOT_READY);
  EXPECT_STREQ(result_.message, "Ombrix is locked");
  EXPECT_EQ(run(SETUP_ENCRYPT_ALL), DESKTOP_API_NOT_READY);
  ASSERT_EQ(run(SETUP_LOAD_PASSWORD, "correct horse"), DESKTOP_API_OK) << result_.message;
  EXPECT_EQ(context_flag_load(ctx_.locked), 0u);

  // No counts are passed this time, which covers the optional pointer; the totals are checked
  // through the text alone.
  ASSERT_EQ(run(SETUP_DECRYPT_ALL), DESKTOP_API_OK) << result_.message;
  EXPECT_STREQ(text_, "0 encrypted, 2 decrypted, 0 skipped, 0 errors, 0 conflicts");
}

// Plaintext coin files await no password: a core locked by "lock" starts
// again on "password" as a start on the same files would (an answer of 0 that
// left it locked told the user it was open). The password stays the one a
// first encryption establishes; after a full decryption the same holds.
TEST_F(SetupActionsStarted, APasswordAfterLockingPlaintextCoinFilesStartsTheServices) {
  // Each round ends with the files encrypted and decrypted again. Round 0 therefore locks files
  // that were never encrypted, and round 1 locks files that are plaintext once more.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "never encrypted" : "decrypted again");
    ASSERT_EQ(run(SETUP_LOCK_NOW), DESKTOP_API_OK) << result_.message;
    ASSERT_EQ(context_flag_load(ctx_.locked), 1u);
    // Locking has to stop the services first; otherwise the check for 1 after the password would
    // pass without any restart.
    ASSERT_EQ(ctx_.services_started, 0u);
    ASSERT_EQ(run(SETUP_LOAD_PASSWORD, "correct horse"), DESKTOP_API_OK) << result_.message;
    EXPECT_EQ(context_flag_load(ctx_.locked), 0u);
    EXPECT_EQ(ctx_.services_started, 1u);
    EXPECT_EQ(ctx_.mail_db_open, 1u);

    CryptAllResult counts{};
    ASSERT_EQ(run(SETUP_ENCRYPT_ALL, nullptr, &counts), DESKTOP_API_OK) << result_.message;
    EXPECT_EQ(counts.encrypted, 2);
    ASSERT_EQ(run(SETUP_DECRYPT_ALL, nullptr, &counts), DESKTOP_API_OK) << result_.message;
    EXPECT_EQ(counts.decrypted, 2);
  }
}

}  // namespace

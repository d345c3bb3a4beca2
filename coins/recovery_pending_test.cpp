// Pending recoveries over the registered wallets: journals of every kind
// count, folders do not, unregistered wallets do not, and a wallet without
// a Recovery folder has none.
#include "coins/recovery_pending.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "coins/coin_export.h"
#include "coins/coin_file_test_support.h"
#include "coins/deposit_journal.h"
#include "coins/locker_download.h"
#include "coins/locker_journal.h"
#include "coins/make_change.h"
#include "coins/t10_scan.h"

namespace {

using namespace coin_test;

class RecoveryPending : public WalletFixture {};

TEST_F(RecoveryPending, CountsJournalFilesOfEveryRegisteredWallet) {
  EXPECT_EQ(wallet_recovery_pending_count(), 0);
  EXPECT_EQ(wallet_recovery_pending_in((dir_ + "/nowhere").c_str()), 0);

  // Plaintext wallets, known as such: journals are written in the clear.
  T10ScanResult scan;
  ASSERT_EQ(t10_scan_counts(&scan), RESULT_SUCCESS);
  const uint8_t payload[4] = {1, 2, 3, 4};
  const std::string mc = recovery_journal_new_name(MAKE_CHANGE_JOURNAL_EXTENSION);
  ASSERT_EQ(recovery_journal_write(wallet_.c_str(), mc.c_str(), payload, sizeof payload), RESULT_SUCCESS);
  EXPECT_EQ(wallet_recovery_pending_count(), 1);

  // A second registered wallet with a locker-download and a deposit journal.
  const std::string other = dir_ + "/Wallets/Other";
  ASSERT_EQ(wallet_create_folders(other.c_str()), RESULT_SUCCESS);
  ASSERT_EQ(wallet_registry_add(other.c_str(), 0), RESULT_SUCCESS);
  ASSERT_EQ(t10_scan_counts(&scan), RESULT_SUCCESS);
  const std::string dl = recovery_journal_new_name(LOCKER_JOURNAL_EXTENSION);
  ASSERT_EQ(recovery_journal_write(other.c_str(), dl.c_str(), payload, sizeof payload), RESULT_SUCCESS);
  CoinRecord coin = make_coin(4242, 1);
  const char* names[1] = {"1 Tavisk #4242.bin"};
  uint8_t ad[16] = {0};
  ASSERT_EQ(deposit_journal_write(other.c_str(), &coin, names, 1, 0, ad, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(wallet_recovery_pending_in(other.c_str()), 2);
  EXPECT_EQ(wallet_recovery_pending_count(), 3);

  // A folder inside Recovery is not a journal; a wallet not registered is
  // not looked at.
  std::filesystem::create_directories(wallet_ + "/Recovery/sub");
  const std::string stray = dir_ + "/Wallets/Stray";
  ASSERT_EQ(wallet_create_folders(stray.c_str()), RESULT_SUCCESS);
  ASSERT_EQ(recovery_journal_write(stray.c_str(), mc.c_str(), payload, sizeof payload), RESULT_SUCCESS);
  EXPECT_EQ(wallet_recovery_pending_count(), 3);

  ASSERT_EQ(recovery_journal_remove(wallet_.c_str(), mc.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(wallet_recovery_pending_count(), 2);
}

TEST_F(RecoveryPending, APathThatDoesNotFitIsMinusOne) {
  const std::string longest(WALLET_PATH_SIZE - 4, 'w');
  EXPECT_EQ(wallet_recovery_pending_in(longest.c_str()), -1);
}

TEST_F(RecoveryPending, CountsJournalsOnlyAndTheExportJournal) {
  // Temporaries a killed atomic write left are no journals.
  std::filesystem::create_directories(wallet_ + "/Recovery");
  test_write_file(wallet_ +
                      "/Recovery/pown-1a2b."
                      "pj.0badf00d.tmp",
                  Bytes{1, 2, 3});
  test_write_file(wallet_ + "/Recovery/notes.txt", Bytes{1});
  EXPECT_EQ(wallet_recovery_pending_count(), 0);
  // An interrupted export stages plaintext coins: it is pending too.
  test_write_file(wallet_ + "/" EXPORT_JOURNAL_NAME, Bytes{1});
  EXPECT_EQ(wallet_recovery_pending_in(wallet_.c_str()), 1);
  EXPECT_EQ(wallet_recovery_pending_count(), 1);
}

}  // namespace

/*
 * Runs the wallet operations against a test network and checks the result code, the reported
 * numbers and the coin files left in the wallet folders. One test needs no network and covers
 * calls made before paths are set. The others share a fixture that can place a coin straight into
 * a wallet folder or put coins into a locker. Those that download first place a key coin in the
 * Default wallet, then fill the locker, then call the operation.
 */
#include "desktop_api/wallet_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coins/locker.h"
#include "coins/wallet_folders.h"
#include "core/mail_address.h"
#include "desktop_api/desktop_api_test_support.h"
#include "testnet/coin_service.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"

namespace {

constexpr char kCode[] = "ABC-1234";

TEST(WalletBalance, WithoutPathsAnswersBadArgumentAndClearsTheOutput) {
  // The checks below need a context without paths; clearing them is itself expected to answer
  // INPROC_BAD_ARGUMENT.
  ASSERT_EQ(INPROC_BAD_ARGUMENT, inproc_set_paths(nullptr, nullptr));
  WalletBalance balance;
  // Non-zero bytes in every field, so the zeros read afterwards can only come from the call
  // clearing its output.
  memset(&balance, 0x7f, sizeof balance);
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_wallet_balance(&balance));
  EXPECT_EQ(0, balance.bank_count);
  EXPECT_EQ(0.0, balance.total_tk);
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_wallet_balance(nullptr));
  AddFundsResult funds;
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_wallet_add_funds(kCode, &funds));
  IdentityStatus identity;
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_identity_status(&identity));
}

class WalletOps : public DesktopApiTest {
 protected:
  std::string folder(const std::string& wallet, int index) {
    return wallet + "/" + wallet_folder_name(index);
  }
  // Three coins of 1 TK into the locker kCode, from coins outside the wallets.
  void fill_locker(uint32_t first = 100) {
    TestDir source("payer");
    std::vector<CoinRecord> coins(3);
    ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, first, 3, source.path().c_str(), coins.data()));
    LockerPutResult put;
    ASSERT_EQ(RESULT_SUCCESS, locker_put(coins.data(), 3, kCode, nullptr, &put));
    // Every node must hold the coins, so a later shortage comes only from what the test itself
    // changes.
    ASSERT_EQ(25, put.success_count);
  }
  // A coin of the network in a wallet folder (keys the locker download).
  void issue(const std::string& wallet, int8_t dn, uint32_t sn, int index = WALLET_FOLDER_BANK) {
    // The record is only an output the call needs; the tests work with the file it leaves in the
    // folder.
    CoinRecord coin;
    ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), dn, sn, 1, folder(wallet, index).c_str(), &coin));
  }
};

TEST_F(WalletOps, AddFundsFromALockerOfThreeCoins) {
  issue(world_.default_wallet(), 1, 900000);  // the key coin
  fill_locker();
  AddFundsResult funds;
  ASSERT_EQ(INPROC_OK, inproc_wallet_add_funds(kCode, &funds));
  EXPECT_EQ(3, funds.coins_received);
  EXPECT_EQ(3, funds.graded_bank);
  EXPECT_EQ(0, funds.graded_fracked);
  // The balance covers the whole wallet, 3 downloaded coins + 1 key coin = 4, while graded_bank
  // above counts the download alone.
  EXPECT_EQ(4, funds.balance.bank_count);
  EXPECT_EQ(0, funds.balance.fracked_count);
  EXPECT_DOUBLE_EQ(4 * denom_value_tk(1), funds.balance.total_tk);
  EXPECT_EQ(4u, test_list_dir(folder(world_.default_wallet(), WALLET_FOLDER_BANK)).size());

  WalletBalance balance;
  ASSERT_EQ(INPROC_OK, inproc_wallet_balance(&balance));
  EXPECT_EQ(4, balance.bank_count);
  EXPECT_DOUBLE_EQ(funds.balance.bank_tk, balance.bank_tk);

  // The locker is empty now.
  EXPECT_EQ(INPROC_LOCKER_NOT_FOUND, inproc_wallet_add_funds(kCode, &funds));
}

TEST_F(WalletOps, AddFundsAnsweredByTwelveNodesWritesNoCoin) {
  issue(world_.default_wallet(), 1, 900000);
  fill_locker();
  // Nodes 12 to 24 go down, which leaves 0 to 11: 12 answers, one short of the 13 needed. This
  // must follow fill_locker, which requires all 25 nodes.
  for (int n = 12; n < 25; ++n)
    ASSERT_EQ(RESULT_SUCCESS, world_.sim()->change_knobs(n, [](TestnetNodeKnobs* k) { k->down = 1; }));
  AddFundsResult funds;
  EXPECT_EQ(INPROC_LOCKER_NOT_FOUND, inproc_wallet_add_funds(kCode, &funds));
  EXPECT_EQ(0, funds.coins_received);
  // Only the key coin is left in Bank.
  EXPECT_EQ(1u, test_list_dir(folder(world_.default_wallet(), WALLET_FOLDER_BANK)).size());
  EXPECT_TRUE(test_list_dir(folder(world_.default_wallet(), WALLET_FOLDER_GRADE)).empty());
}

TEST_F(WalletOps, AddFundsWithoutTransportAnswers15) {
  ASSERT_EQ(INPROC_OK, inproc_set_paths(world_.client_data().c_str(), nullptr));
  AddFundsResult funds;
  EXPECT_EQ(INPROC_NO_TRANSPORT, inproc_wallet_add_funds(kCode, &funds));
  // The wallet paths still resolve.
  WalletBalance balance;
  EXPECT_EQ(INPROC_OK, inproc_wallet_balance(&balance));
}

TEST_F(WalletOps, IdentityCoinIsNamedByItsAddressAndAStaleCopyGoesToTrash) {
  const std::string bank = folder(world_.mail_wallet(), WALLET_FOLDER_BANK);
  // Serial 258 is 1 * 256 + 2, which gives the 1.2 in the expected file name.
  issue(world_.mail_wallet(), 2, 258);
  ASSERT_TRUE(test_write_file(bank + "/1.2@kilo.bin", std::string("stale copy")));
  mail_wallet_name_coin_files(WALLET_FOLDER_BANK);
  EXPECT_EQ(std::vector<std::string>{"1.2@kilo.bin"}, test_list_dir(bank));
  EXPECT_EQ(std::vector<std::string>{"1.2@kilo.bin"}, test_list_dir(folder(world_.mail_wallet(), WALLET_FOLDER_TRASH)));
  // Both folders now list the same name, so only the content proves that the stale file moved and
  // the real coin stayed.
  EXPECT_EQ("stale copy", test_read_file(folder(world_.mail_wallet(), WALLET_FOLDER_TRASH) + "/1.2@kilo.bin"));

  IdentityStatus identity;
  ASSERT_EQ(INPROC_OK, inproc_identity_status(&identity));
  EXPECT_EQ(1, identity.confirmed);
  EXPECT_EQ(258u, identity.serial);
  EXPECT_EQ(2u, identity.coin_class);

  // The identity coin deleted after the cache was filled: not confirmed.
  ASSERT_EQ(0, remove((bank + "/1.2@kilo.bin").c_str()));
  ASSERT_EQ(INPROC_OK, inproc_identity_status(&identity));
  EXPECT_EQ(0, identity.confirmed);
  EXPECT_NE(0, identity.status);
}

TEST_F(WalletOps, ImportCredentialsRefusesAConfirmedIdentityUnlessReplaced) {
  issue(world_.default_wallet(), 1, 900000);
  issue(world_.mail_wallet(), 2, 258);
  ImportCredentialsResult imported;
  // Nothing has been put into the locker yet, so this answer rather than INPROC_LOCKER_NOT_FOUND
  // shows that the confirmed identity decides first.
  EXPECT_EQ(INPROC_IDENTITY_EXISTS, inproc_import_credentials(kCode, 0, &imported));

  TestDir source("payer");
  CoinRecord coin;
  // Serial and denomination both differ from the old identity's 258 and 2, so a leftover value
  // cannot pass the checks below.
  ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 3, 70000, 1, source.path().c_str(), &coin));
  LockerPutResult put;
  ASSERT_EQ(RESULT_SUCCESS, locker_put(&coin, 1, kCode, nullptr, &put));
  ASSERT_EQ(INPROC_OK, inproc_import_credentials(kCode, 1, &imported));
  EXPECT_EQ(1, imported.coins_received);
  EXPECT_EQ(70000u, imported.serial);
  EXPECT_EQ(3u, imported.coin_class);
  char address[MAIL_ADDRESS_SIZE];
  ASSERT_EQ(RESULT_SUCCESS, mail_address_format(70000, 3, address));
  // The file name carries no leading '@', so one in the formatted address is skipped.
  const std::string name = std::string(address[0] == '@' ? address + 1 : address) + ".bin";
  EXPECT_EQ(std::vector<std::string>{name}, test_list_dir(folder(world_.mail_wallet(), WALLET_FOLDER_BANK)));
  EXPECT_EQ(1u, test_list_dir(folder(world_.mail_wallet(), WALLET_FOLDER_TRASH)).size());  // the old identity
}

}  // namespace

// Wallet requests over a started-looking core: the built-in wallet list, the
// transaction list's quoted fields, receipt fallback and refused names, the
// known-wallet rule, the not-enough-coins text, a locker upload over a Bank
// of more than 4,096 coin files, a deposit that takes the first 16 files and
// one whose coins wait for the nodes.
#include "desktop_api/wallet_requests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coins/locker.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_listing.h"
#include "coins/wallet_registry.h"
#include "core/file_io.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_test_support.h"
#include "testing/coin_test_support.h"
#include "testnet/coin_service.h"

namespace {

bool exists_at(const std::string& path) { return file_io_exists(path.c_str()); }

// Each test gets a fresh `coins_` and `result_`, but `result_` is reused by the calls within one
// test. A check of `result_.message` must therefore stand directly after the call it belongs to,
// before the next request overwrites it.
class WalletRequests : public DesktopApiTest {
 protected:
  void TearDown() override {
    DesktopApiTest::TearDown();  // the network stops before its services go
    // `coins_` stays null in the tests that never call start_coins(), so only a service that was
    // really started is freed.
    if (coins_ != nullptr) testnet_coin_service_free(coins_);
  }

  // A coin file in the Default wallet's folder, its numbers known to every node.
  CoinRecord put_coin(int folder, int8_t dn, uint32_t serial, bool register_on_nodes = true) {
    // The third argument keeps just the low eight bits of the serial, so 10000 passes 16 and
    // serials 256 apart pass the same value. Tests tell their coins apart by denomination and
    // serial, so a new coin needs a pair not yet used in its test.
    CoinRecord coin = test_coin(dn, serial, static_cast<uint8_t>(serial));
    if (register_on_nodes) {
      // EXPECT rather than ASSERT, because this method returns a coin and gtest's ASSERT macros
      // need a void function. A failure is recorded and the coin file is still written.
      EXPECT_EQ(test_net_register_coins(world_.net(), {&coin}), RESULT_SUCCESS);
    }
    std::string path = world_.default_wallet() + "/" + wallet_folder_name(folder) + "/" + test_coin_file_name(coin);
    EXPECT_TRUE(test_write_file(path, test_coin_tkv3(coin)));
    return coin;
  }

  // Needs the network of `world_` to exist already, so it is called from a test body and not from
  // a constructor. The deposit tests call it before they register their coins.
  void start_coins() { ASSERT_EQ(testnet_coin_service_start(world_.net(), &coins_), RESULT_SUCCESS); }

  TestnetCoinService* coins_ = nullptr;
  DesktopApiResult result_{};
};

TEST_F(WalletRequests, EmptyRegistryListsTheBuiltInWallets) {
  // The built-in pair is listed only when nothing is registered, so the registry is emptied before
  // the first call.
  wallet_registry_clear();
  ApiWallet rows[8];
  // Starts at -1 so that a call that never stores the count cannot pass for a result.
  int count = -1;
  ASSERT_EQ(desktop_api_wallets_list(ctx(), rows, 8, &count, &result_), DESKTOP_API_OK);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(rows[0].name, "Default");
  EXPECT_EQ(std::string(rows[0].path), world_.default_wallet());
  EXPECT_STREQ(rows[1].name, "Mail");
  EXPECT_EQ(std::string(rows[1].path), world_.mail_wallet());
  EXPECT_EQ(rows[0].transport_installed, 1);

  // A capacity below the two built-in wallets cuts the list and is no error: with room for one
  // row, Default comes first and Mail is dropped.
  ASSERT_EQ(desktop_api_wallets_list(ctx(), rows, 1, &count, &result_), DESKTOP_API_OK);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(rows[0].name, "Default");

  // A single registered wallet switches the fallback off. The list then holds just what is
  // registered, so Mail stands alone in row 0 and Default is not added to it.
  ASSERT_EQ(wallet_registry_add(world_.mail_wallet().c_str(), 0), RESULT_SUCCESS);
  ASSERT_EQ(desktop_api_wallets_list(ctx(), rows, 8, &count, &result_), DESKTOP_API_OK);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(rows[0].name, "Mail");
}

TEST_F(WalletRequests, QuotedRemarksKeepTheirCommaAndTheHeaderIsSkipped) {
  std::string csv = world_.default_wallet() + "/transactions.csv";
  ApiTransactionRow rows[4];
  int count = -1;
  // A file with nothing but its header is a valid, empty list: OK with a count of 0. The limit of
  // 0 in these calls means no limit, leaving `capacity` as the only bound.
  ASSERT_TRUE(test_write_file(csv, std::string(WALLET_TRANSACTIONS_HEADER)));
  ASSERT_EQ(desktop_api_wallet_transactions(ctx(), world_.default_wallet().c_str(), 0, rows, 4, &count, &result_),
            DESKTOP_API_OK);
  EXPECT_EQ(count, 0);

  // The receipt carries the task id of the first row, T1, as its stem. A ".txt" alone is enough to
  // set `receipt_present`.
  ASSERT_TRUE(test_write_file(world_.default_wallet() + "/Receipts/T1.txt", "receipt"));
  // The columns run symbol, task id, date, remarks, deposit, withdraw, description, balance. The
  // four lines try a quoted comma with a CRLF ending, an empty line, leading blanks with empty
  // fields, and a line holding only a symbol and a deposit of 1. The first and third are listed,
  // which gives the count of 2.
  ASSERT_TRUE(test_write_file(csv, std::string(WALLET_TRANSACTIONS_HEADER) +
                                       "DEP,T1,2026-01-02 03:04:05,\"from Bob, with thanks\",12.5,,Deposit,12.5\r\n"
                                       "\n"
                                       "  WD,,2026-01-03 00:00:00,,,2,Withdraw,10.5\n"
                                       "X,,,,1,,,\n"));
  ASSERT_EQ(desktop_api_wallet_transactions(ctx(), world_.default_wallet().c_str(), 0, rows, 4, &count, &result_),
            DESKTOP_API_OK);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(rows[0].symbol, "DEP");
  EXPECT_STREQ(rows[0].remarks, "from Bob, with thanks");
  EXPECT_STREQ(rows[0].description, "Deposit");
  EXPECT_DOUBLE_EQ(rows[0].deposit, 12.5);
  EXPECT_DOUBLE_EQ(rows[0].balance, 12.5);
  EXPECT_EQ(rows[0].receipt_present, 1);
  EXPECT_STREQ(rows[0].wallet_name, "Default");
  // The two blanks before the symbol are trimmed. The empty remarks field becomes "Transaction",
  // and the empty task id leaves the row without a receipt.
  EXPECT_STREQ(rows[1].symbol, "WD");
  EXPECT_STREQ(rows[1].remarks, "Transaction");
  EXPECT_DOUBLE_EQ(rows[1].withdraw, 2);
  EXPECT_EQ(rows[1].receipt_present, 0);

  // The smaller bound wins: room for 4 rows and a limit of 1 give one row out of the two in the
  // file.
  ASSERT_EQ(desktop_api_wallet_transactions(ctx(), world_.default_wallet().c_str(), 1, rows, 4, &count, &result_),
            DESKTOP_API_OK);
  EXPECT_EQ(count, 1);
}

TEST_F(WalletRequests, ReceiptFallsBackToTextAndRefusesPathsOutsideTheWallets) {
  std::string receipts = world_.default_wallet() + "/Receipts/";
  ASSERT_TRUE(test_write_file(receipts + "R7.txt", "text receipt"));
  // The upper-case extension and the "Coin Details" file serve the listing at the end of this
  // test, which must keep the first and leave out the second.
  ASSERT_TRUE(test_write_file(receipts + "R8.JSON", "{}"));
  ASSERT_TRUE(test_write_file(receipts + "R8 Coin Details.json", "{}"));
  char text[64];
  // Asks for R7.json while only R7.txt exists, so the text can come only from the fallback to the
  // other extension. R9 has neither file, so the same fallback ends in "receipt not found".
  ASSERT_EQ(desktop_api_receipt_get(ctx(), world_.default_wallet().c_str(), "R7.json", text, sizeof text, &result_),
            DESKTOP_API_OK);
  EXPECT_STREQ(text, "text receipt");
  EXPECT_EQ(desktop_api_receipt_get(ctx(), world_.default_wallet().c_str(), "R9.json", text, sizeof text, &result_),
            DESKTOP_API_NOT_FOUND);
  EXPECT_STREQ(result_.message, "receipt not found");

  // A file outside the Receipts folder and a wallet the core does not know.
  ASSERT_TRUE(test_write_file(world_.default_wallet() + "/x", "secret"));
  std::string outside = world_.data_root() + "/Elsewhere";
  std::filesystem::create_directories(outside + "/Receipts");
  // The unknown folder is laid out like a wallet and holds a readable receipt. The missing
  // registration is then the one reason to refuse it, as the later call with the folder registered
  // shows.
  ASSERT_TRUE(test_write_file(outside + "/Receipts/R1.txt", "outside"));
  // The first three cases break the rule that a receipt is a plain file name, the last two the
  // rule that the wallet must be known. The last path begins with the Default wallet's own path
  // and then climbs out through "..", so comparing only the start of the path would let it in.
  struct Case {
    std::string wallet;
    const char* name;
  } cases[] = {{world_.default_wallet(), "../x"},
               {world_.default_wallet(), ".."},
               {world_.default_wallet(), "a/b.txt"},
               {outside, "R1.txt"},
               {world_.default_wallet() + "/../Mail/../../Elsewhere", "R1.txt"}};
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_api_receipt_get(ctx(), c.wallet.c_str(), c.name, text, sizeof text, &result_),
              DESKTOP_API_BAD_ARGUMENTS)
        << c.wallet << " " << c.name;
    EXPECT_STREQ(result_.message, "get receipt args");
    // A refused call must empty the buffer, so a caller never shows the text of an earlier receipt
    // under the new name.
    EXPECT_STREQ(text, "");
  }
  ApiTransactionRow rows[2];
  WalletTally tally;
  char names[4][API_RECEIPT_NAME_SIZE];
  int count = 0;
  // The other reads keep the same known-wallet rule and refuse the same folder.
  EXPECT_EQ(desktop_api_wallet_transactions(ctx(), outside.c_str(), 0, rows, 2, &count, &result_),
            DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_EQ(desktop_api_wallet_tally(ctx(), outside.c_str(), &tally, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_EQ(desktop_api_receipts_list(ctx(), outside.c_str(), names, 4, &count, &result_), DESKTOP_API_BAD_ARGUMENTS);

  // Registered, the same folder reads.
  ASSERT_EQ(wallet_registry_add(outside.c_str(), 0), RESULT_SUCCESS);
  EXPECT_EQ(desktop_api_receipt_get(ctx(), outside.c_str(), "R1.txt", text, sizeof text, &result_), DESKTOP_API_OK);
  EXPECT_STREQ(text, "outside");
  // Takes the entry out again, so the folder does not stay a known wallet after this check.
  wallet_registry_remove(outside.c_str());

  ASSERT_EQ(desktop_api_receipts_list(ctx(), world_.default_wallet().c_str(), names, 4, &count, &result_),
            DESKTOP_API_OK);
  // Of R7.txt, R8.JSON and "R8 Coin Details.json" only the second is listed. The text receipt can
  // be read through the fallback but has no line here.
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(names[0], "R8.JSON");
}

// A coin of denomination n is worth 10 to the power n TK: 10 and 1 in Bank make 11, and 100 in
// Fracked brings the total to 111. The slot is the denomination plus 8, so 0, 1 and 2 land in
// slots 8, 9 and 10, Bank and Fracked together. The coins are not registered on the nodes, as the
// tally reads files only.
TEST_F(WalletRequests, TallyCountsBankAndFrackedByDenomination) {
  put_coin(WALLET_FOLDER_BANK, 1, 101, false);
  put_coin(WALLET_FOLDER_BANK, 0, 102, false);
  put_coin(WALLET_FOLDER_FRACKED, 2, 103, false);
  WalletTally tally;
  ASSERT_EQ(desktop_api_wallet_tally(ctx(), world_.default_wallet().c_str(), &tally, &result_), DESKTOP_API_OK);
  EXPECT_EQ(tally.balance.bank_count, 2);
  EXPECT_EQ(tally.balance.fracked_count, 1);
  EXPECT_DOUBLE_EQ(tally.balance.bank_tk, 11);
  EXPECT_DOUBLE_EQ(tally.balance.fracked_tk, 100);
  EXPECT_DOUBLE_EQ(tally.balance.total_tk, 111);
  EXPECT_EQ(tally.denomination_counts[8], 1);
  EXPECT_EQ(tally.denomination_counts[9], 1);
  EXPECT_EQ(tally.denomination_counts[10], 1);
}

TEST_F(WalletRequests, LegacyScanFindsNothing) {
  ApiFoundWallet found[2];
  // All three counts start at 5, so the sum of 0 shows that the scan wrote them.
  int count = 5, second = 5, third = 5;
  ASSERT_EQ(desktop_api_legacy_wallet_scan(ctx(), found, 2, &count, &second, &third, &result_), DESKTOP_API_OK);
  EXPECT_EQ(count + second + third, 0);
}

TEST_F(WalletRequests, LockerUploadBeyondTheBalanceNamesBothAmounts) {
  // Nine coins of 1 TK in Bank and five of 0.1 TK in Fracked make 9.50 TK, just under the 10 TK
  // asked for. The amount in the message shows that Fracked coins count as available.
  for (uint32_t i = 0; i < 9; ++i) put_coin(WALLET_FOLDER_BANK, 0, 200 + i, false);
  for (uint32_t i = 0; i < 5; ++i) put_coin(WALLET_FOLDER_FRACKED, -1, 300 + i, false);
  ApiLockerUpload up;
  EXPECT_EQ(desktop_api_locker_upload(ctx(), "AB12-CD34-EF56", 10, &up, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "wallet does not have enough coins: 9.50 TK available, 10 TK requested");
  EXPECT_EQ(desktop_api_locker_upload(ctx(), "AB12-CD34-EF56", 0, &up, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "amount_tk must be positive");
}

// Coins set aside in Suspect (change not yet taken in) are not missing money:
// a refusal for want of coins names them as waiting for the nodes. Coins a
// put of unknown outcome set aside are in a locker and never count here.
TEST_F(WalletRequests, ARefusalForWantOfCoinsNamesTheCoinsThatWait) {
  for (uint32_t i = 0; i < 2; ++i) put_coin(WALLET_FOLDER_BANK, 0, 400 + i, false);
  // Ten coins of 0.1 TK are the 1.00 TK that the messages name as waiting. With the 2 TK in Bank
  // they would cover the 3 TK asked for, yet both requests refuse, since waiting coins cannot be
  // spent.
  for (uint32_t i = 0; i < 10; ++i) put_coin(WALLET_FOLDER_SUSPECT, -1, 500 + i, false);
  const CoinRecord put = test_coin(1, 600, 60);
  char aside[WALLET_PATH_SIZE];
  // Denomination 1 and serial 600 match the coin written to this path. It is worth 10 TK, so if it
  // were counted as waiting the messages would say 11.00 TK instead of 1.00.
  ASSERT_EQ(locker_set_aside_path(world_.default_wallet().c_str(), 1, 600, aside, sizeof aside), RESULT_SUCCESS);
  ASSERT_TRUE(test_write_file(aside, test_coin_tkv3(put)));
  ApiLockerUpload up;
  EXPECT_EQ(desktop_api_locker_upload(ctx(), "AB12-CD34-EF56", 3, &up, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message,
               "wallet does not have enough coins: 2.00 TK available, 3 TK requested; 1.00 TK more wait for the nodes "
               "to confirm them and count once a start or health check settles them");
  const std::string folder = world_.data_root() + "/exported";
  ApiExportFileResult written;
  // The same shortage has another code and a shorter text here: the file export answers
  // DESKTOP_API_RESOURCES where the locker upload answers DESKTOP_API_BAD_ARGUMENTS.
  EXPECT_EQ(desktop_api_wallet_export_file(ctx(), 3, folder.c_str(), &written, &result_), DESKTOP_API_RESOURCES);
  EXPECT_STREQ(result_.message,
               "wallet has insufficient funds; 1.00 TK more wait for the nodes to confirm them and count once a start "
               "or health check settles them");
}

TEST_F(WalletRequests, LockerUploadMovesEveryPutCoinFromABankOfMoreThan4096Files) {
  // 4,100 coins of 0.01 TK (one of them keys the request), then three of 1 TK.
  for (uint32_t i = 0; i < 4100; ++i) put_coin(WALLET_FOLDER_BANK, -2, 10000 + i);
  std::vector<CoinRecord> big;
  // These coins have to be found behind the 4,100 small ones. Small coins alone could not make the
  // amount: 3 TK in coins of 0.01 would be 300 coins, above API_LOCKER_UPLOAD_MAX_COINS.
  for (uint32_t i = 0; i < 3; ++i) big.push_back(put_coin(WALLET_FOLDER_BANK, 0, 500 + i));
  ApiLockerUpload up;
  ASSERT_EQ(desktop_api_locker_upload(ctx(), "AB12-CD34-EF56", 3, &up, &result_), DESKTOP_API_OK) << result_.message;
  EXPECT_EQ(up.coins_put, 3);
  EXPECT_STREQ(up.locker_code, "AB12-CD34-EF56");
  std::vector<std::string> locker = desktop_test_coin_files(world_.default_wallet() + "/Locker");
  ASSERT_EQ(locker.size(), 3u);
  for (const CoinRecord& coin : big) {
    std::string name = test_coin_file_name(coin);
    EXPECT_NE(std::find(locker.begin(), locker.end(), name), locker.end()) << name;
    // A put coin's file must be moved, not copied; left in Bank it would still count as spendable.
    EXPECT_FALSE(exists_at(world_.default_wallet() + "/Bank/" + name));
  }
  // 4,100 times 0.01 TK is 41 TK. The comparison allows a small error because 0.01 has no exact
  // binary form and the sum may be off in its last digits.
  EXPECT_NEAR(up.after.balance.bank_tk, 41.0, 1e-9);
}

TEST_F(WalletRequests, DepositTakesTheFirstSixteenFiles) {
  start_coins();
  std::string source = world_.data_root() + "/incoming";
  std::filesystem::create_directories(source);
  std::vector<std::string> paths;
  for (uint32_t i = 0; i < 20; ++i) {
    CoinRecord coin = test_coin(0, 700 + i, static_cast<uint8_t>(i));
    // All twenty coins are known to the nodes, so the four left behind are left because of the
    // file limit and not because they failed grading.
    ASSERT_EQ(test_net_register_coins(world_.net(), {&coin}), RESULT_SUCCESS);
    paths.push_back(source + "/" + test_coin_file_name(coin));
    ASSERT_TRUE(test_write_file(paths.back(), test_coin_tkv3(coin)));
  }
  std::vector<const char*> files;
  for (const std::string& p : paths) files.push_back(p.c_str());
  // The folder is null, so the request falls to the file list; a folder that is not empty would
  // win over it.
  ApiDepositRequest request = {nullptr, files.data(), 20, "twenty"};
  ApiDepositResult out;
  ASSERT_EQ(desktop_api_wallet_deposit(ctx(), &request, &out, &result_), DESKTOP_API_OK) << result_.message;
  EXPECT_EQ(out.bank, 16);
  EXPECT_DOUBLE_EQ(out.value_tk, 16);
  EXPECT_EQ(desktop_test_coin_files(world_.default_wallet() + "/Bank").size(), 16u);
  // Files that were taken leave the source folder, and those past the limit stay untouched: 20
  // less 16 leaves 4. The loop below checks that these are entries 16 to 19, so the cut follows
  // the order of the list.
  EXPECT_EQ(desktop_test_coin_files(source).size(), 4u);
  for (size_t i = 16; i < 20; ++i) EXPECT_TRUE(exists_at(paths[i]));

  request = {nullptr, nullptr, 0, nullptr};
  EXPECT_EQ(desktop_api_wallet_deposit(ctx(), &request, &out, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "deposit needs files or a folder");
  const char* empty[1] = {""};
  request = {nullptr, empty, 1, nullptr};
  EXPECT_EQ(desktop_api_wallet_deposit(ctx(), &request, &out, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "deposit file path empty");
}

// A deposit the nodes cannot confirm (every node down) leaves its coins in
// the wallet, waiting: no failure, and the deposit's own text says they are
// retried. With the nodes up the next deposit finishes them first.
TEST_F(WalletRequests, ADepositTheNodesCannotConfirmWaitsAndIsFinishedLater) {
  start_coins();
  std::string source = world_.data_root() + "/incoming";
  std::filesystem::create_directories(source);
  auto issue = [&](uint32_t serial) {
    CoinRecord coin = test_coin(0, serial, static_cast<uint8_t>(serial));
    ASSERT_EQ(test_net_register_coins(world_.net(), {&coin}), RESULT_SUCCESS);
    ASSERT_TRUE(test_write_file(source + "/" + test_coin_file_name(coin), test_coin_tkv3(coin)));
  };
  for (uint32_t serial : {801u, 802u, 803u}) issue(serial);
  // The -1 picks every node. The coins were registered while the nodes were still up, so they are
  // genuine and only the outage keeps them from being confirmed.
  ASSERT_EQ(world_.sim()->change_knobs(-1, [](TestnetNodeKnobs* k) { k->down = 1; }), RESULT_SUCCESS);
  ApiDepositRequest request = {source.c_str(), nullptr, 0, "offline"};
  ApiDepositResult out;
  ASSERT_EQ(desktop_api_wallet_deposit(ctx(), &request, &out, &result_), DESKTOP_API_OK) << result_.message;
  // Waiting coins are reported on their own: they add nothing to `bank` or `value_tk`, although
  // their files already lie in the wallet's Suspect folder.
  EXPECT_EQ(out.waiting, 3);
  EXPECT_EQ(out.bank, 0);
  EXPECT_DOUBLE_EQ(out.value_tk, 0);
  EXPECT_NE(std::string(out.note).find("Deposit waiting: 3 coin(s) not yet confirmed"), std::string::npos)
      << out.note;
  EXPECT_NE(std::string(out.note).find("retried automatically"), std::string::npos) << out.note;
  EXPECT_EQ(desktop_test_coin_files(world_.default_wallet() + "/Suspect").size(), 3u);
  EXPECT_TRUE(desktop_test_coin_files(world_.default_wallet() + "/Bank").empty());

  ASSERT_EQ(world_.sim()->change_knobs(-1, [](TestnetNodeKnobs* k) { k->down = 0; }), RESULT_SUCCESS);
  // The second deposit brings one new coin through the same request. The three from Suspect and
  // this one make the 4 files expected in Bank.
  issue(804);
  ASSERT_EQ(desktop_api_wallet_deposit(ctx(), &request, &out, &result_), DESKTOP_API_OK) << result_.message;
  EXPECT_EQ(out.waiting, 0);
  // `out` still holds the first deposit's text when the second call starts, so the empty note
  // shows that the call resets it.
  EXPECT_STREQ(out.note, "");
  EXPECT_TRUE(desktop_test_coin_files(world_.default_wallet() + "/Suspect").empty());
  EXPECT_EQ(desktop_test_coin_files(world_.default_wallet() + "/Bank").size(), 4u);
}

TEST_F(WalletRequests, CoinOperationsRefuseWhileOfflineUnconfirmedAndReadsOnlyWhileLocked) {
  ApiWallet rows[2];
  int count = 0;
  ApiLockerUpload up;
  ctx()->offline_unconfirmed = 1;
  EXPECT_EQ(desktop_api_wallets_list(ctx(), rows, 2, &count, &result_), DESKTOP_API_OK);
  // The wallet holds no coins, so a balance check would answer DESKTOP_API_BAD_ARGUMENTS. Getting
  // DESKTOP_API_NOT_READY shows that the state is checked first. The text is the one used for a
  // locked core, so the message does not tell the two states apart.
  EXPECT_EQ(desktop_api_locker_upload(ctx(), "AB12-CD34-EF56", 1, &up, &result_), DESKTOP_API_NOT_READY);
  EXPECT_STREQ(result_.message, "Ombrix is locked");
  // Cleared before the lock is set, so the refusal of the read below can come only from `locked`.
  ctx()->offline_unconfirmed = 0;
  context_flag_store(ctx()->locked, 1);
  EXPECT_EQ(desktop_api_wallets_list(ctx(), rows, 2, &count, &result_), DESKTOP_API_NOT_READY);
  EXPECT_STREQ(result_.message, "Ombrix is locked");
}

TEST_F(WalletRequests, BackupGoesOnlyOutsideClientData) {
  put_coin(WALLET_FOLDER_BANK, 0, 901, false);
  char echo[512];
  std::string inside = world_.client_data() + "/backup";
  EXPECT_EQ(desktop_api_wallet_backup(ctx(), inside.c_str(), echo, sizeof echo, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "backup destination must be outside Client_Data");
  // The refusal must come before any folder is made, so nothing of the backup is left inside
  // Client_Data.
  EXPECT_FALSE(exists_at(inside));
  std::string outside = world_.data_root() + "/backup";
  ASSERT_EQ(desktop_api_wallet_backup(ctx(), outside.c_str(), echo, sizeof echo, &result_), DESKTOP_API_OK)
      << result_.message;
  EXPECT_EQ(std::string(echo), outside);
  // The copy keeps the wallet's folder layout, so the one Bank coin is found under Bank in the
  // destination. The coin was never registered on the nodes, as a backup does not ask them.
  EXPECT_EQ(desktop_test_coin_files(outside + "/Bank").size(), 1u);
}

}  // namespace

// The wallet slots over a started core, its Default wallet of two coins and
// the simulated nodes: action inputs refused before the core, amounts taken
// whole, the deposit's 16-file cap, a locker round trip, heal and backup,
// balances by path, coins by denomination, transactions and receipts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bindings/gui_helpers.h"
#include "bindings/inproc_account_test_support.h"
#include "coins/boot_recovery.h"
#include "coins/coin_file.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/coin_status.h"
#include "core/transport_slot.h"
#include "testing/file_test_support.h"
#include "testnet/coin_service.h"
#include "testnet/locker_service.h"

namespace fs = std::filesystem;

namespace {

// StartedCoreTest's Default wallet: two coins of this denomination.
constexpr int kStartDenomination = 1;

size_t files_in(const std::string& folder) { return test_count_files(folder); }

// Parent folders are made first because an ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed by the end of the statement and can be read by the
// next call. Binary mode keeps each newline as written.
void write_text(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The base fixture supplies the started core, the slot table ops_, its state st() and the
// simulated world_. The helpers here just shape requests, so each test still goes through the same
// slots that a window would use.
class InprocWallets : public InprocAccountTest {
 protected:
  CoreCode act(const WalletActionRequest& request, WalletActionResult* out) {
    return ops_.wallet_action(st(), &request, out);
  }
  // Exports `amount` TK from the Default wallet.
  CoreCode export_tk(double amount, WalletActionResult* out) {
    // With folder left empty the export goes into a new locker and short_result carries its key. A
    // test that wants a coin file must fill in folder itself.
    WalletActionRequest request{};
    request.action = WALLET_ACTION_EXPORT;
    request.amount = amount;
    return act(request, out);
  }
  // Exports 3 TK into a locker, then adds the locker's coins back.
  void export_and_add_back(WalletActionResult* added) {
    WalletActionResult exported;
    // A fatal assertion in a helper leaves the helper, not the test that called it. Callers
    // therefore wrap this one in ASSERT_NO_FATAL_FAILURE, or they would go on to check an answer
    // that was not filled.
    ASSERT_EQ(export_tk(3, &exported), CORE_CODE_DONE) << exported.headline;
    WalletActionRequest request{};
    request.action = WALLET_ACTION_LOCKER_DOWNLOAD;
    // The key travels just as the user would carry it: the short_result of the export becomes the
    // locker_key of the download.
    str_copy_bounded(request.locker_key, sizeof request.locker_key, exported.short_result);
    ASSERT_EQ(act(request, added), CORE_CODE_DONE) << added->headline;
  }
  std::string default_bank() const { return bank(world_.default_wallet()); }
  // The constant has to match the coins the base fixture puts in the wallet. Changing it here
  // alone alters the expected values but not the wallet.
  double start_value() const { return 2 * denom_value_tk(kStartDenomination); }
};

TEST_F(InprocWallets, ActionInputsAreRefusedBeforeTheCore) {
  struct Case {
    uint32_t action;
    double amount;
    const char* locker_key;
    const char* headline;
  };
  // The first two rows are bare action numbers that are refused with no headline. 0.5 must not be
  // rounded up to 1, and 2.0000001 shows that wholeness is tested without tolerance. NAN gets the
  // minimum's text, though every ordered comparison with it is false. The fill rows with a bad
  // amount carry a key, and the one without a key has a good amount, so each headline has a single
  // cause.
  const Case cases[] = {
      {0, 0, "", ""},
      {8, 0, "", ""},
      {WALLET_ACTION_DEPOSIT_FILES, 0, "", "Choose one or more .bin or .stack files"},
      {WALLET_ACTION_DEPOSIT_FOLDER, 0, "", "Choose a folder containing Tavisk files"},
      {WALLET_ACTION_LOCKER_DOWNLOAD, 0, "", "Locker key is required"},
      {WALLET_ACTION_EXPORT, 0.4, "", "Export amount must be at least 1 TK"},
      {WALLET_ACTION_EXPORT, 0.5, "", "Export amount must be at least 1 TK"},
      {WALLET_ACTION_EXPORT, 1.5, "", "Export amount must be a whole number of TK"},
      {WALLET_ACTION_EXPORT, 2.0000001, "", "Export amount must be a whole number of TK"},
      {WALLET_ACTION_EXPORT, -3, "", "Export amount must be at least 1 TK"},
      {WALLET_ACTION_EXPORT, NAN, "", "Export amount must be at least 1 TK"},
      {WALLET_ACTION_EXPORT, 3e9, "", "Export amount is too large"},
      {WALLET_ACTION_LOCKER_FILL, 0.49, "ABCD-EFGH-JKLM", "Upload amount must be at least 1 TK"},
      {WALLET_ACTION_LOCKER_FILL, 2.5, "ABCD-EFGH-JKLM", "Upload amount must be a whole number of TK"},
      {WALLET_ACTION_LOCKER_FILL, 2, "", "Locker key is required"},
      {WALLET_ACTION_BACKUP, 0, "", "Choose a destination folder for the backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headline);
    WalletActionRequest request{};
    request.action = c.action;
    request.amount = c.amount;
    str_copy_bounded(request.locker_key, sizeof request.locker_key, c.locker_key);
    WalletActionResult out;
    EXPECT_EQ(act(request, &out), CORE_CODE_REFUSED);
    // A refused request still gets a complete answer: the action is echoed, done is 0 and the
    // headline holds the reason, which is what a window has to show.
    EXPECT_EQ(out.action, (int32_t)c.action);
    EXPECT_EQ(out.done, 0);
    EXPECT_STREQ(out.headline, c.headline);
  }
  // Checked once after the loop: if any row had got through and moved a coin, the two starting
  // files would no longer be the whole bank.
  EXPECT_EQ(files_in(default_bank()), 2u);
}

TEST_F(InprocWallets, ALockerExportTakesTheWholeAmountAsked) {
  WalletActionResult out;
  ASSERT_EQ(export_tk(1, &out), CORE_CODE_DONE) << out.headline;
  EXPECT_EQ(out.done, 1);
  EXPECT_STREQ(out.headline, "Exported 1 TK");
  EXPECT_STREQ(out.detail, "1 coins exported");
  // Three groups of four characters and two hyphens make 14, the form of ABCD-EFGH-JKLM.
  EXPECT_EQ(strlen(out.short_result), 14u);  // the new locker's key

  BalanceInfo balance;
  // A null path stands for the Default wallet. The total has to fall by exactly the 1 TK asked, so
  // whatever change the export made must have stayed in the wallet.
  ASSERT_EQ(ops_.wallet_balance(st(), nullptr, &balance), CORE_CODE_DONE);
  EXPECT_DOUBLE_EQ(balance.total_value, start_value() - 1);
}

// A withdrawal of 1.5 TK to a coin file is refused rather than rounded to
// 2 TK: nothing is written and the wallet keeps its value.
TEST_F(InprocWallets, AWithdrawalWithAFractionWritesNothing) {
  // Naming a folder turns the export into a coin file. The folder is not created here, so its
  // absence afterwards also counts as nothing written.
  const std::string folder = world_.data_root() + "/withdrawn";
  WalletActionRequest request{};
  request.action = WALLET_ACTION_EXPORT;
  request.amount = 1.5;
  str_copy_bounded(request.folder, sizeof request.folder, folder.c_str());
  WalletActionResult out;
  EXPECT_EQ(act(request, &out), CORE_CODE_REFUSED);
  EXPECT_EQ(out.done, 0);
  EXPECT_STREQ(out.headline, "Export amount must be a whole number of TK");
  EXPECT_EQ(out.path[0], '\0');
  // The existence test comes first, so the files are counted only in a folder that is there.
  // Either outcome is accepted, as neither leaves a coin file behind.
  EXPECT_TRUE(!fs::exists(folder) || files_in(folder) == 0u);
  BalanceInfo balance;
  ASSERT_EQ(ops_.wallet_balance(st(), nullptr, &balance), CORE_CODE_DONE);
  EXPECT_DOUBLE_EQ(balance.total_value, start_value());
  EXPECT_EQ(files_in(default_bank()), 2u);
}

TEST_F(InprocWallets, AnExportBeyondTheWalletFailsWithTheCoresText) {
  WalletActionResult out;
  // One TK above the balance is still a whole amount of at least 1, so it passes the input checks
  // and reaches the core. That is why the code is FAILED here and not REFUSED, and why the core's
  // own sentence appears in both the headline and the last error.
  EXPECT_EQ(export_tk(start_value() + 1, &out), CORE_CODE_FAILED);
  EXPECT_STREQ(out.headline, "wallet has insufficient funds");
  EXPECT_STREQ(last_error(), "wallet has insufficient funds");
  EXPECT_EQ(files_in(default_bank()), 2u);
}

// The request holds 16 paths; a count of 20 takes those 16 and never the
// folder field that follows them.
TEST_F(InprocWallets, ADepositOfTwentyFilesTakesTheFirstSixteen) {
  const std::string incoming = world_.data_root() + "/incoming";
  ASSERT_EQ(testnet_issue_coins(world_.net(), 0, 500, 20, incoming.c_str(), nullptr), RESULT_SUCCESS);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(incoming)) names.push_back(entry.path().string());
  // Directory iteration has no fixed order. Sorting makes the 16 files handed over, and the four
  // left behind, the same on each run.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 20u);

  WalletActionRequest request{};
  request.action = WALLET_ACTION_DEPOSIT_FILES;
  request.file_count = 20;
  // The loop stops at the array's capacity while file_count claims 20. Writing all 20 paths here
  // would itself run past file_paths.
  for (int i = 0; i < CORE_MAX_DEPOSIT_FILES; i++)
    str_copy_bounded(request.file_paths[i], sizeof request.file_paths[i], names[(size_t)i].c_str());
  // A real folder that holds all 20 coins is set on purpose: a slot that fell back to it would
  // take more than 16, and the counts below would show it.
  str_copy_bounded(request.folder, sizeof request.folder, incoming.c_str());
  str_copy_bounded(request.memo, sizeof request.memo, "sixteen");
  WalletActionResult out;
  ASSERT_EQ(act(request, &out), CORE_CODE_DONE) << out.headline;
  EXPECT_STREQ(out.headline, "Deposited 16 TK");
  EXPECT_STREQ(out.detail, "16 bank, 0 fracked, 0 limbo, 0 counterfeit, 0 duplicate");
  // The two starting coins and the 16 deposited make 18. The deposit removes the files it took
  // from the incoming folder, so 20 - 16 = 4 remain there.
  EXPECT_EQ(files_in(default_bank()), 18u);
  EXPECT_EQ(files_in(incoming), 4u);
  // The count of four is not enough by itself. These must be the last four names, which shows that
  // the slot took the paths it was given from the front of the list.
  for (size_t i = 16; i < 20; i++) EXPECT_TRUE(fs::exists(names[i])) << names[i];
}

// Withdraw as a coin file: the file lands in the chosen folder and the
// wallet gives up its value; no locker is made.
TEST_F(InprocWallets, AWithdrawalWithAFolderWritesOneCoinFileThere) {
  const std::string folder = world_.data_root() + "/withdrawn";
  WalletActionRequest request{};
  request.action = WALLET_ACTION_EXPORT;
  request.amount = 1;
  str_copy_bounded(request.folder, sizeof request.folder, folder.c_str());
  WalletActionResult out;
  ASSERT_EQ(act(request, &out), CORE_CODE_DONE) << out.headline;
  EXPECT_STREQ(out.headline, "Exported 1 TK");
  EXPECT_STREQ(out.short_result, "");  // no locker code
  ASSERT_EQ(files_in(folder), 1u);
  // Dereferencing the first entry is valid because the assertion above has shown that the folder
  // holds a file. On an empty folder the iterator would already be at its end.
  const fs::path written = fs::directory_iterator(folder)->path();
  EXPECT_EQ(written.string(), std::string(out.path));
  EXPECT_EQ(".bin", written.extension().string());
  // The total must drop by the amount written to the file, so the same value is not left in the
  // wallet as well.
  BalanceInfo balance;
  ASSERT_EQ(ops_.wallet_balance(st(), nullptr, &balance), CORE_CODE_DONE);
  EXPECT_DOUBLE_EQ(balance.total_value, start_value() - 1);
}

// A deposit that takes no coin (here a copy of a coin the wallet holds) is
// no success: it says nothing was deposited and why.
TEST_F(InprocWallets, ADepositThatTakesNoCoinSaysNothingWasDeposited) {
  const std::string incoming = world_.data_root() + "/again";
  fs::create_directories(incoming);
  const fs::path held = fs::directory_iterator(default_bank())->path();
  // The file is copied, not moved, so the wallet still holds the original and the incoming coin
  // can only be a duplicate.
  fs::copy_file(held, incoming + "/" + held.filename().string());
  WalletActionRequest request{};
  request.action = WALLET_ACTION_DEPOSIT_FOLDER;
  str_copy_bounded(request.folder, sizeof request.folder, incoming.c_str());
  WalletActionResult out;
  EXPECT_EQ(act(request, &out), CORE_CODE_FAILED);
  EXPECT_EQ(out.done, 0);
  // rfind with start position 0 can match at the very beginning only, so this is a starts-with
  // test. The reason inside the brackets is left open, and the whole headline is printed if the
  // check fails.
  EXPECT_EQ(0u, std::string(out.headline).rfind("Nothing was deposited (", 0)) << out.headline;
  EXPECT_STREQ(last_error(), out.headline);
  BalanceInfo balance;
  ASSERT_EQ(ops_.wallet_balance(st(), nullptr, &balance), CORE_CODE_DONE);
  EXPECT_DOUBLE_EQ(balance.total_value, start_value());
}

// A deposit whose coins the nodes cannot confirm yet (12 nodes up) is no
// failure: the headline is the core's text that they wait and are retried.
TEST_F(InprocWallets, ADepositTheNodesCannotConfirmYetSaysItWaits) {
  const std::string incoming = world_.data_root() + "/waiting";
  ASSERT_EQ(testnet_issue_coins(world_.net(), 0, 600, 2, incoming.c_str(), nullptr), RESULT_SUCCESS);
  // Nodes 12 to 24 go down, 13 of the 25, which leaves nodes 0 to 11 to answer.
  for (int n = 12; n < 25; ++n) {
    TestnetNodeKnobs knobs;
    // The knobs are read before they are written back, so that down is the one setting that
    // changes on each node.
    ASSERT_EQ(testnet_get_knobs(world_.net(), n, &knobs), RESULT_SUCCESS);
    knobs.down = 1;
    ASSERT_EQ(testnet_set_knobs(world_.net(), n, &knobs), RESULT_SUCCESS);
  }
  WalletActionRequest request{};
  request.action = WALLET_ACTION_DEPOSIT_FOLDER;
  str_copy_bounded(request.folder, sizeof request.folder, incoming.c_str());
  WalletActionResult out;
  EXPECT_EQ(act(request, &out), CORE_CODE_DONE) << out.headline;
  EXPECT_EQ(0u, std::string(out.headline).rfind("Deposit waiting: 2 coin(s) not yet confirmed by the network.", 0))
      << out.headline;
  EXPECT_EQ(std::string(out.headline).find("failed"), std::string::npos) << out.headline;
  // Waiting coins belong to none of the five outcomes, so all the counts are zero although two
  // coins were handed in. The headline is what tells this apart from a deposit that took nothing.
  EXPECT_STREQ(out.detail, "0 bank, 0 fracked, 0 limbo, 0 counterfeit, 0 duplicate");
  EXPECT_STREQ(last_error(), "");
  // The two coins are kept in the wallet's suspect folder, where they can be retried, and the bank
  // still holds just its starting pair.
  EXPECT_EQ(files_in(world_.default_wallet() + "/" + wallet_folder_name(WALLET_FOLDER_SUSPECT)), 2u);
  EXPECT_EQ(files_in(default_bank()), 2u);
}

TEST_F(InprocWallets, ALockerFilledByExportAddsItsCoinsAndValueBack) {
  WalletActionResult added;
  ASSERT_NO_FATAL_FAILURE(export_and_add_back(&added));
  // Three coins come back although the wallet began with two, so the export must have changed at
  // least one of them for smaller coins. At 3 TK for 3 coins, the locker held coins of 1 TK.
  EXPECT_STREQ(added.headline, "Added 3 coins (3 TK)");
  EXPECT_STREQ(added.detail, "3 found, 3 added, 0 fracked");

  BalanceInfo balance;
  ASSERT_EQ(ops_.wallet_balance(st(), nullptr, &balance), CORE_CODE_DONE);
  EXPECT_DOUBLE_EQ(balance.total_value, start_value());
}

// A locker upload the nodes took only in part leaves coins in the locker: the
// failure carries the key the window drew, so the user can keep it.
TEST_F(InprocWallets, ALockerUploadTakenInPartKeepsItsKeyInTheAnswer) {
  std::vector<fs::path> bank_files;
  for (const auto& entry : fs::directory_iterator(default_bank())) bank_files.push_back(entry.path());
  ASSERT_EQ(bank_files.size(), 2u);
  CoinRecord refused{};
  // The nodes are told which coin to refuse by denomination and serial number, so both are read
  // from one of the wallet's own files first.
  ASSERT_EQ(coin_file_read(bank_files[0].c_str(), &refused), RESULT_SUCCESS);
  ASSERT_EQ(testnet_locker_put_refuse(world_.lockers(), refused.denomination, refused.serial_number), RESULT_SUCCESS);

  WalletActionRequest request{};
  request.action = WALLET_ACTION_LOCKER_FILL;
  // Asking for the wallet's whole value sends both coins as they are. One refusal then gives
  // exactly the 1 of 2 in the headline; a smaller amount could leave the marked coin out of the
  // upload.
  request.amount = start_value();
  str_copy_bounded(request.locker_key, sizeof request.locker_key, "QWER-TYUP-ASDF");
  WalletActionResult out;
  EXPECT_EQ(act(request, &out), CORE_CODE_FAILED);
  EXPECT_EQ(out.done, 0);
  EXPECT_STREQ(out.headline,
               "locker upload incomplete: 1 of 2 coins are in the locker, 1 stayed in the wallet (the nodes refused "
               "them); keep the locker code");
  // The key comes back in short_result despite the failure. Without it the coin that did reach the
  // locker could not be fetched again.
  EXPECT_STREQ(out.short_result, "QWER-TYUP-ASDF");
  EXPECT_EQ(out.detail[0], '\0');  // nothing set aside
}

// A download journal cut after its magic can never finish: the start parks
// it, and every add funds afterwards says so beside its counts.
TEST_F(InprocWallets, AddFundsReportsAJournalTheStartParked) {
  // The four bytes are the magic alone, with no record after them, so recovery finds a journal it
  // recognises but cannot replay.
  write_text(world_.default_wallet() + "/Recovery/cut.lockerdl", "OBRJ");
  BootRecoveryReport report;
  // The fixture has already started its core, so recovery is run again by hand to pick up the new
  // journal. It must come before the add, whose detail text is expected to mention what was
  // parked.
  ASSERT_EQ(coin_boot_recovery(core_transport(), &report), RESULT_SUCCESS);
  ASSERT_EQ(report.journals_parked, 1);

  WalletActionResult added;
  ASSERT_NO_FATAL_FAILURE(export_and_add_back(&added));
  EXPECT_STREQ(added.headline, "Added 3 coins (3 TK)");
  // The counts are the same as in an undisturbed round trip, and the note follows after a
  // semicolon. Only the beginning is compared, so the rest of the sentence may change.
  EXPECT_EQ(0u, std::string(added.detail).rfind("3 found, 3 added, 0 fracked; 1 interrupted coin operation(s) could "
                                                "never finish",
                                                0))
      << added.detail;
}

TEST_F(InprocWallets, HealReportsTheDefaultAndMailWallets) {
  WalletActionRequest request{};
  request.action = WALLET_ACTION_AUTHENTICATE;
  WalletActionResult out;
  ASSERT_EQ(act(request, &out), CORE_CODE_DONE) << out.headline;
  // 27 is the length of the prefix with its trailing space. What follows it is not compared.
  EXPECT_EQ(strncmp(out.headline, "All coins authenticated in ", 27), 0) << out.headline;
  EXPECT_STREQ(out.detail, "");
  // This has to be fatal, because the checks below index both lines. The Mail wallet gets its line
  // even though it holds no coins.
  ASSERT_EQ(out.wallet_line_count, 2);
  EXPECT_STREQ(out.wallet_lines[0].name, "Default");
  EXPECT_DOUBLE_EQ(out.wallet_lines[0].value_a, start_value());
  EXPECT_EQ(out.wallet_lines[0].coin_count, 2);
  EXPECT_STREQ(out.wallet_lines[1].name, "Mail");
  EXPECT_EQ(out.wallet_lines[1].coin_count, 0);
}

TEST_F(InprocWallets, BackupGoesOutsideTheDataFolderOnly) {
  const std::string outside = world_.data_root() + "/backup";
  WalletActionRequest request{};
  request.action = WALLET_ACTION_BACKUP;
  str_copy_bounded(request.folder, sizeof request.folder, outside.c_str());
  WalletActionResult out;
  ASSERT_EQ(act(request, &out), CORE_CODE_DONE) << out.headline;
  EXPECT_STREQ(out.headline,
               "Payment wallet backup is unencrypted; Mail identity wallet is not included. Keep it safe.");
  // The destination is reported twice, in path and in detail, and both must be the folder as it
  // was asked for.
  EXPECT_EQ(out.path, outside);
  EXPECT_EQ(out.detail, outside);

  const std::string inside = world_.client_data() + "/backup";
  // The request is used again with just its folder replaced, so the action is still a backup and
  // the location is the one thing that can cause the refusal.
  str_copy_bounded(request.folder, sizeof request.folder, inside.c_str());
  EXPECT_EQ(act(request, &out), CORE_CODE_REFUSED);
  EXPECT_STREQ(out.headline, "backup destination must be outside Client_Data");
  EXPECT_STREQ(last_error(), out.headline);
  // The refusal must come before any folder is made, or a rejected backup would still leave a
  // trace inside the client's data.
  EXPECT_FALSE(fs::exists(inside));
}

TEST_F(InprocWallets, BalanceNamesTheWalletByItsPathsLastPart) {
  const std::string savings = world_.wallets() + "/Savings";
  ASSERT_EQ(wallet_create_folders(savings.c_str()), RESULT_SUCCESS);
  // Creating the folders is not enough: the registry entry makes this a wallet the core knows. The
  // last two cases show what an unknown path gets.
  ASSERT_EQ(wallet_registry_add(savings.c_str(), 0), RESULT_SUCCESS);
  ASSERT_EQ(testnet_issue_coins(world_.net(), 0, 33000, 1, bank(savings).c_str(), nullptr), RESULT_SUCCESS);
  struct Case {
    const char* path;
    const char* name;
    CoreCode code;
    double total;
  };
  // The table keeps raw pointers, so the path needs a named string that lives as long as the cases
  // do.
  const std::string default_path = world_.default_wallet();
  // Null and the empty string both mean Default. Slash and backslash both separate parts, even
  // mixed, so /elsewhere/Wallets\Odd gives Odd. The name is filled in for a failed lookup too,
  // with a total of 0.
  const Case cases[] = {
      {nullptr, "Default", CORE_CODE_DONE, start_value()},
      {"", "Default", CORE_CODE_DONE, start_value()},
      {default_path.c_str(), "Default", CORE_CODE_DONE, start_value()},
      {savings.c_str(), "Savings", CORE_CODE_DONE, denom_value_tk(0)},
      {"C:\\Users\\ann\\Wallets\\Savings", "Savings", CORE_CODE_FAILED, 0},  // not a wallet the core knows
      {"/elsewhere/Wallets\\Odd", "Odd", CORE_CODE_FAILED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "(null)");
    BalanceInfo out;
    EXPECT_EQ(ops_.wallet_balance(st(), c.path, &out), c.code) << last_error();
    EXPECT_STREQ(out.wallet_name, c.name);
    EXPECT_DOUBLE_EQ(out.total_value, c.total);
    if (c.code == CORE_CODE_DONE) {
      EXPECT_EQ(out.online, 1);
      // The total tells the wallets apart: Default has its two starting coins, while Savings has
      // the single coin issued above.
      EXPECT_EQ(out.total_notes, c.total == start_value() ? 2 : 1);
      EXPECT_EQ(out.bank_notes, out.total_notes);
    } else {
      EXPECT_STRNE(last_error(), "");
    }
  }
}

TEST_F(InprocWallets, ShowCoinsListsTheLargestDenominationFirstAndTouchesNothingElse) {
  // These coins go straight into the bank folder beside the starting two. With one of denomination
  // 2, two of 1 and three of 0, each line has its own count, so a wrong order shows in the counts
  // as well.
  ASSERT_EQ(testnet_issue_coins(world_.net(), 2, 32000, 1, default_bank().c_str(), nullptr), RESULT_SUCCESS);
  ASSERT_EQ(testnet_issue_coins(world_.net(), 0, 32100, 3, default_bank().c_str(), nullptr), RESULT_SUCCESS);
  const std::string default_path = world_.default_wallet();
  // The cast gives both list entries the same type; a bare nullptr beside a const char* would not
  // let the list's type be deduced.
  for (const char* path : {(const char*)nullptr, default_path.c_str()}) {
    BalanceInfo out{};
    // Marker values: the name and the total of 99 must survive the call, while the line count of 7
    // must be replaced by 3.
    str_copy_bounded(out.wallet_name, sizeof out.wallet_name, "kept");
    out.total_value = 99;
    out.breakdown.line_count = 7;
    ASSERT_EQ(ops_.wallet_show_coins(st(), path, &out), CORE_CODE_DONE) << last_error();
    ASSERT_EQ(out.breakdown.line_count, 3);
    EXPECT_DOUBLE_EQ(out.breakdown.lines[0].denomination_value, denom_value_tk(2));
    EXPECT_EQ(out.breakdown.lines[0].coin_count, 1);
    EXPECT_DOUBLE_EQ(out.breakdown.lines[1].denomination_value, denom_value_tk(kStartDenomination));
    EXPECT_EQ(out.breakdown.lines[1].coin_count, 2);
    EXPECT_DOUBLE_EQ(out.breakdown.lines[2].denomination_value, denom_value_tk(0));
    EXPECT_EQ(out.breakdown.lines[2].coin_count, 3);
    EXPECT_STREQ(out.wallet_name, "kept");
    EXPECT_EQ(out.total_value, 99);
  }
}

TEST_F(InprocWallets, WalletsListNamesDefaultAndMailOnline) {
  WalletRow rows[8];
  int32_t count = -1;
  ASSERT_EQ(ops_.wallets_list(st(), rows, 8, &count), CORE_CODE_DONE);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(rows[0].name, "Default");
  EXPECT_EQ(rows[0].path, world_.default_wallet());
  EXPECT_EQ(rows[0].online, 1);
  EXPECT_STREQ(rows[1].name, "Mail");
  // A list with too little room is cut short and still counts as done. The count is the number of
  // rows written, not the number of wallets there are.
  ASSERT_EQ(ops_.wallets_list(st(), rows, 1, &count), CORE_CODE_DONE);
  EXPECT_EQ(count, 1);
}

TEST_F(InprocWallets, TransactionsHonourTheLimitUnderTheRoomAndReadTheRawLine) {
  std::string csv = "Symbol,Task ID,Date & Time,Remarks,Deposit,Withdraw,Description,Balance\n";
  // The day is built as 0 plus one digit, so the loop must stay below 10 for the dates to be
  // valid. The quoted remark contains a comma, which a plain split would take for a column break.
  for (int i = 1; i <= 7; i++)
    csv += "DEP,T" + std::to_string(i) + ",2026-01-0" + std::to_string(i) +
           " 03:04,\"from Bob, with thanks\",12.5,,Deposit " + std::to_string(i) + ",12.5\n";
  write_text(world_.default_wallet() + "/transactions.csv", csv);
  WalletRow wallet{};
  str_copy_bounded(wallet.name, sizeof wallet.name, "Default");
  str_copy_bounded(wallet.path, sizeof wallet.path, world_.default_wallet().c_str());

  struct Case {
    int32_t limit;
    int32_t max;
    int32_t count;
  };
  // The expected count is the smallest of the limit, the room and the 7 rows in the file. A limit
  // of 0 or -1 sets no limit: {0, 5} gives 5 for the room and {-1, 200} gives all 7.
  const Case cases[] = {{0, 5, 5}, {2, 5, 2}, {5, 5, 5}, {9, 5, 5}, {-1, 200, 7}, {3, 200, 3}};
  std::vector<TransactionRow> rows(200);
  for (const Case& c : cases) {
    // Packs both inputs into one number for the trace: {2, 5} shows as 2005 and {-1, 200} as -800.
    SCOPED_TRACE(c.limit * 1000 + c.max);
    int32_t count = -1;
    ASSERT_EQ(ops_.wallet_transactions(st(), &wallet, c.limit, rows.data(), c.max, &count), CORE_CODE_DONE)
        << last_error();
    EXPECT_EQ(count, c.count);
  }
  int32_t count = 0;
  ASSERT_EQ(ops_.wallet_transactions(st(), &wallet, 0, rows.data(), 1, &count), CORE_CODE_DONE);
  ASSERT_EQ(count, 1);
  // The row's description is taken from the Remarks column, with its quotes removed, and its memo
  // from the Description column. The field names do not match the headings.
  EXPECT_STREQ(rows[0].description, "from Bob, with thanks");
  EXPECT_DOUBLE_EQ(rows[0].deposit, 12.5);
  EXPECT_STREQ(rows[0].wallet_name, "Default");
  EXPECT_NE(rows[0].time, 0);
  // Only the prefix is compared, so the test does not fix which of the seven entries comes first.
  EXPECT_EQ(strncmp(rows[0].memo, "Deposit ", 8), 0);
}

TEST_F(InprocWallets, ReceiptsListOnlyJsonAndAMissingOneIsNotFound) {
  const std::string receipts = world_.default_wallet() + "/Receipts";
  write_text(receipts + "/r1.json", "{\"amount\":1}");
  // This name also ends in .json yet must be left out of the list, so the extension alone does not
  // decide what counts as a receipt.
  write_text(receipts + "/Coin Details r1.json", "{}");
  write_text(receipts + "/notes.txt", "x");
  CoreReceiptName names[8];
  int32_t count = -1;
  ASSERT_EQ(ops_.receipts_list(st(), world_.default_wallet().c_str(), names, 8, &count), CORE_CODE_DONE)
      << last_error();
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(names[0], "r1.json");

  char content[64], text[64];
  ASSERT_EQ(ops_.receipt_get(st(), world_.default_wallet().c_str(), "r1.json", content, sizeof content, text,
                             sizeof text),
            CORE_CODE_DONE);
  EXPECT_STREQ(content, "{\"amount\":1}");
  EXPECT_EQ(ops_.receipt_get(st(), world_.default_wallet().c_str(), "r2.json", content, sizeof content, text,
                             sizeof text),
            CORE_CODE_NOT_FOUND);
  EXPECT_STREQ(text, "receipt not found");
  // The buffer still held r1.json from the call before. It must come back empty, or a caller could
  // show the wrong receipt.
  EXPECT_STREQ(content, "");
}

TEST_F(InprocWallets, ListSlotsRefuseNoRoomWithoutTheCore) {
  // The counters start at 5 so that a slot which refuses without clearing its count is noticed.
  // The count is set to 5 again below because the first call has zeroed it.
  int32_t count = 5, a = 5, b = 5;
  WalletRow wallet{};
  EXPECT_EQ(ops_.wallets_list(st(), &wallet, 0, &count), CORE_CODE_REFUSED);
  EXPECT_EQ(count, 0);
  TransactionRow row;
  count = 5;
  EXPECT_EQ(ops_.wallet_transactions(st(), &wallet, 1, &row, 0, &count), CORE_CODE_REFUSED);
  EXPECT_EQ(count, 0);
  LegacyWalletRow legacy[4];
  EXPECT_EQ(ops_.legacy_wallet_scan(st(), legacy, 0, &count, &a, &b), CORE_CODE_REFUSED);
  // The same scan with room for four rows succeeds and finds nothing, which shows that the refusal
  // above came from the missing room.
  ASSERT_EQ(ops_.legacy_wallet_scan(st(), legacy, 4, &count, &a, &b), CORE_CODE_DONE);
  EXPECT_EQ(count + a + b, 0);
}

}  // namespace

/*
 * Drives the wallet and transactions panes by clicks, dialog results and frames against a scripted
 * core, and reads the outcome from the shared `AppState`. A test fills the form through events and
 * submits it, then either looks at the request the click raised or runs frames until a busy or
 * loaded flag tells that the job's result was applied. What the core answers is set before the
 * frames that ask for it. Calls are compared with a count taken just before the action, because
 * earlier frames may have made calls of their own.
 */
#include "gui/wallet_pane.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "gui/job_loop_test_support.h"
#include "gui/setup_wizard.h"
#include "gui/ui_dispatch.h"

namespace {

constexpr int32_t kDestWallet = 2;
constexpr int32_t kDestTransactions = 3;
// The UTF-8 bytes of U+2212, the minus sign. It is not the ASCII hyphen, so an expected text
// written with "-" would not match.
constexpr const char* kMinus = "\xE2\x88\x92";

// The wallet pane on the scripted core.
class WalletPane : public ScriptedJobLoop {
 protected:
  // Puts a file dialog's outcome straight into the state, so no native dialog opens. The kind says
  // which picker is answered: 1 adds coin files, 3 sets the destination folder and 8 is the
  // wizard's coin files.
  void dialog_done(int32_t kind, const std::vector<std::string>& paths) { test_file_dialog_done(s, kind, paths); }
  // The withdraw tab of the wallet pane, coin-file method, a destination chosen.
  void withdraw_form(const char* amount, int32_t method = 0) {
    click(UI_EVENT_DEST, kDestWallet);
    click(UI_EVENT_WALLET_TAB, 2);
    click(UI_EVENT_WALLET_METHOD, method);
    // The folder has to be there before the submit: without one even a good amount such as 3 is
    // refused with the folder message, as EachTabRefusesWhatItLacks shows.
    dialog_done(3, {"/home/ada/out"});
    text_field_set_text(&s->wallet_amount_field, amount);
  }
};

// Commas must part the whole number into groups of exactly three, so "1,000,000" passes while
// "1,5", "1,0000" and "1,,000" do not. Blanks are dropped even between digits, which makes " 2 5 "
// 25, and a trailing point is allowed but a lone one is not. The refused 0.000000001 is positive
// but has nine decimals, one more than the smallest balance in the transactions test.
TEST_F(WalletPane, WithdrawAmountTakesThousandsCommasOnly) {
  struct Case {
    const char* text;
    double amount;  // 0: refused
  } cases[] = {
      {"1,000.5", 1000.5}, {"1,000,000", 1000000}, {" 2 5 ", 25},  {"0.5", 0.5},   {"7.", 7},
      {"1,5", 0},          {"1,0000", 0},          {"1.000,5", 0}, {"1.2.3", 0},   {"12abc", 0},
      {"", 0},             {"   ", 0},             {"0", 0},       {"-3", 0},      {",100", 0},
      {"1,,000", 0},       {".", 0},               {"0.000000001", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A case that submits leaves the wallet busy, and a busy wallet ignores tab clicks, so the
    // next case could not fill its form without this.
    s->wallet_busy = 0;
    withdraw_form(c.text);
    click(UI_EVENT_WALLET_SUBMIT);
    if (c.amount > 0) {
      EXPECT_EQ(1, s->wallet_action_request);
      EXPECT_EQ(static_cast<uint32_t>(WALLET_ACTION_EXPORT), s->wallet_action.action);
      EXPECT_DOUBLE_EQ(c.amount, s->wallet_action.amount);
      EXPECT_STREQ("/home/ada/out", s->wallet_action.folder);
      EXPECT_STREQ("", s->wallet_status);
    } else {
      EXPECT_EQ(0, s->wallet_action_request);
      // A refusal leaves the wallet idle and puts the focus back in the amount field, so the text
      // can be corrected and sent again.
      EXPECT_EQ(0, s->wallet_busy);
      EXPECT_STREQ("Enter a positive Tavisk amount", s->wallet_status);
      EXPECT_EQ(FOCUS_WALLET_AMOUNT, s->focus);
    }
    // Drops the raised request, so a 1 seen in the next case can only come from that case's own
    // click.
    s->wallet_action_request = 0;
  }
}

// The focus tells the two sorts of refusal apart: a missing typed value puts the cursor in its
// field, while a missing file or folder, which comes from a dialog, leaves no focus. A locker key
// made of blanks counts as no key.
TEST_F(WalletPane, EachTabRefusesWhatItLacks) {
  struct Case {
    int32_t tab;
    int32_t method;
    const char* key;
    const char* refusal;
    int32_t focus;
  } cases[] = {
      {1, 0, "", "Choose one or more .bin or .stack files", FOCUS_NONE},
      {1, 1, "", "Choose a folder containing Tavisk files", FOCUS_NONE},
      {1, 2, "   ", "Enter the locker key you were given", FOCUS_WALLET_KEY},
      {2, 0, "", "Choose a destination folder for the .bin file", FOCUS_NONE},
      {4, 0, "", "Choose a destination folder for the backup", FOCUS_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    click(UI_EVENT_DEST, kDestWallet);
    click(UI_EVENT_WALLET_TAB, c.tab);
    click(UI_EVENT_WALLET_METHOD, c.method);
    text_field_set_text(&s->wallet_key_field, c.key);
    // A good amount is typed in each case, so the withdraw tab is stopped by its missing folder
    // and not by the amount.
    text_field_set_text(&s->wallet_amount_field, "3");
    click(UI_EVENT_WALLET_SUBMIT);
    EXPECT_EQ(0, s->wallet_action_request);
    EXPECT_STREQ(c.refusal, s->wallet_status);
    EXPECT_EQ(c.focus, s->focus);
  }
  // A locker key is sent without its leading blanks.
  click(UI_EVENT_WALLET_TAB, 1);
  click(UI_EVENT_WALLET_METHOD, 2);
  text_field_set_text(&s->wallet_key_field, "  ABC-DEFG");
  click(UI_EVENT_WALLET_SUBMIT);
  EXPECT_EQ(1, s->wallet_action_request);
  EXPECT_STREQ("ABC-DEFG", s->wallet_action.locker_key);
}

// The first pick gives a and b. The second adds only c, because a is already held and the empty
// path is skipped, which makes 3. Of the twenty files that follow, more0 to more12 fill the 13
// places left and the last seven are dropped.
TEST_F(WalletPane, CoinFilePickedTwiceIsAddedOnceAndSixteenAreKept) {
  dialog_done(1, {"/c/a.bin", "/c/b.stack"});
  dialog_done(1, {"/c/a.bin", "", "/c/c.bin"});
  ASSERT_EQ(3, s->wallet_picked_count);
  EXPECT_STREQ("/c/c.bin", s->wallet_picked[2]);
  std::vector<std::string> more;
  for (int i = 0; i < 20; i++) more.push_back("/c/more" + std::to_string(i) + ".bin");
  dialog_done(1, more);
  ASSERT_EQ(16, s->wallet_picked_count);
  EXPECT_STREQ("/c/more12.bin", s->wallet_picked[15]);
  // The wizard's picker replaces the list instead.
  dialog_done(8, {"/s/one.bin"});
  // The list was full at 16, so appending would have lost this file; a count of 1 proves that the
  // old picks were cleared first.
  EXPECT_EQ(1, s->wallet_picked_count);
  EXPECT_STREQ("/s/one.bin", s->wallet_picked[0]);
}

// Both passes fill in the same form, which is the case where a key worked out from the form alone
// would repeat.
TEST_F(WalletPane, LockerWithdrawalsOfTheSameAmountGetDifferentKeys) {
  std::vector<std::string> keys;
  for (int i = 0; i < 2; i++) {
    withdraw_form("2", 1);
    click(UI_EVENT_WALLET_SUBMIT);
    ASSERT_EQ(1, s->wallet_busy);
    EXPECT_EQ(static_cast<uint32_t>(WALLET_ACTION_LOCKER_FILL), s->wallet_action.action);
    // The key is copied out here because the next pass writes its own key into the same field.
    keys.push_back(s->wallet_action.locker_key);
    // The frames carry the request to the core and its result back, so the condition has to run
    // one at each try; waiting alone would never clear the busy flag.
    ASSERT_TRUE(scripted_eventually([&] {
      frame();
      return s->wallet_busy == 0;
    }));
    EXPECT_STREQ("", s->wallet_amount) << "a finished withdrawal empties the amount";
    EXPECT_STREQ("Done", s->toast);
  }
  EXPECT_NE(keys[0], keys[1]);
  // The letters I, L and O and the digits 0 and 1, easily misread in a key copied by hand, are
  // left out, which leaves 31 characters.
  const std::string alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    // A key is three characters, a dash and four more, so index 3 is checked on its own and
    // skipped in the alphabet check.
    ASSERT_EQ(8u, key.size());
    EXPECT_EQ('-', key[3]);
    for (size_t i = 0; i < key.size(); i++)
      if (i != 3) {
        EXPECT_NE(std::string::npos, alphabet.find(key[i]));
      }
  }
}

// The core's own message reaches the status text, not just its code. The amount stays for another
// try, whereas a finished withdrawal empties it.
TEST_F(WalletPane, FailedWalletActionKeepsTheFormAndSaysWhy) {
  core.answers["wallet_action"] = {CORE_CODE_FAILED, "Not enough coins"};
  withdraw_form("9");
  click(UI_EVENT_WALLET_SUBMIT);
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return s->wallet_busy == 0;
  }));
  EXPECT_STREQ("Not enough coins", s->wallet_status);
  EXPECT_STREQ("9", s->wallet_amount);
}

// A wallet action that failed may have met no nodes: the status bar's node
// count is asked for again rather than left as it was.
TEST_F(WalletPane, FailedWalletActionAsksForAFreshNodeCount) {
  core.answers["wallet_action"] = {CORE_CODE_FAILED, "locker upload outcome unknown"};
  withdraw_form("3", 1);
  // Counted after the form is filled and just before the submit, so summaries asked for by earlier
  // clicks do not pass for the one expected here.
  const int before = scripted_core_calls(&core, "status_summary");
  click(UI_EVENT_WALLET_SUBMIT);
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return s->wallet_busy == 0;
  }));
  // This is a second wait because the busy flag can fall in a frame before the new summary has
  // reached the core.
  EXPECT_TRUE(scripted_eventually([&] {
    frame();
    return scripted_core_calls(&core, "status_summary") > before;
  })) << "awaited a status summary after the failed action";
}

// Add funds with the key a locker banner names brings its coins back: the
// banner and the status bar's node count are read again at once, not left
// for the next refresh.
TEST_F(WalletPane, AddFundsThatSucceedsReadsTheBannerAndNodeCountAgain) {
  // The banner is written straight into the state, so something has to replace it before it goes
  // away. The last wait asks for a new core call and an empty note together, since the call alone
  // would not show that its result was applied.
  std::snprintf(s->status.locker_note, sizeof s->status.locker_note, "%s",
                "3 coins of an interrupted upload are in locker ABC-DEFG");
  click(UI_EVENT_DEST, kDestWallet);
  click(UI_EVENT_WALLET_TAB, 1);
  click(UI_EVENT_WALLET_METHOD, 2);
  text_field_set_text(&s->wallet_key_field, "ABC-DEFG");
  const int before = scripted_core_calls(&core, "status_summary");
  click(UI_EVENT_WALLET_SUBMIT);
  // Without a raised request the busy flag would still be 0, and the wait below would end at once
  // without any action having run.
  ASSERT_EQ(1, s->wallet_action_request);
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return s->wallet_busy == 0;
  }));
  EXPECT_TRUE(scripted_eventually([&] {
    frame();
    return scripted_core_calls(&core, "status_summary") > before && s->status.locker_note[0] == '\0';
  })) << "awaited the status read again after Add funds: "
      << s->status.locker_note;
}

// Builds a row of the Default wallet. The time also makes the task id, so time 1 gives "t1"; rows
// need different times to be told apart. The direction is not set here, as the pane works it out.
TransactionRow tx(const char* kind, double deposit, double withdraw, double balance, int64_t time) {
  TransactionRow row{};
  std::snprintf(row.wallet_name, sizeof row.wallet_name, "Default");
  std::snprintf(row.wallet_path, sizeof row.wallet_path, "/w/Default");
  std::snprintf(row.description, sizeof row.description, "%s", kind);
  std::snprintf(row.task_id, sizeof row.task_id, "t%lld", static_cast<long long>(time));
  row.deposit = deposit;
  row.withdraw = withdraw;
  row.balance = balance;
  row.time = time;
  return row;
}

// A deposit gives direction 1 and a withdrawal -1. With both at 0 the description decides,
// whatever its case: "Coins Transfer In" gives 1, "UPLOAD fee" gives -1 and "Memo only" 0.
// "Transfer in then out" gives 1, so the incoming wording wins over a later "out".
TEST_F(WalletPane, TransactionsShowSignedAmountsAndDirections) {
  WalletRow wallet{};
  std::snprintf(wallet.name, sizeof wallet.name, "Default");
  std::snprintf(wallet.path, sizeof wallet.path, "/w/Default");
  // The wallets are listed as part of loading the transactions; when that listing fails, the whole
  // load fails, as a later test shows.
  core.wallets = {wallet};
  // Newest first once listed.
  core.transactions = {tx("Deposit", 1.5, 0, 1.5, 6), tx("Withdraw", 0, 2, 12.25, 5),
                       tx("Memo only", 0, 0, 3, 4),   tx("Coins Transfer In", 0, 0, 0.00000001, 3),
                       tx("UPLOAD fee", 0, 0, 10, 2), tx("Transfer in then out", 0, 0, 1, 1)};
  click(UI_EVENT_DEST, kDestTransactions);
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return s->transactions_loaded == 1;
  }));
  ASSERT_EQ(6, s->transaction_count);
  EXPECT_STREQ("+1.5", s->transaction_amount_text[0]);
  EXPECT_EQ(std::string(kMinus) + "2", s->transaction_amount_text[1]);
  EXPECT_STREQ("0", s->transaction_amount_text[2]);
  EXPECT_STREQ("1.5", s->transaction_balance_text[0]);
  EXPECT_STREQ("12.25", s->transaction_balance_text[1]);
  EXPECT_STREQ("3", s->transaction_balance_text[2]);
  // Small balances are written out in full; a general format such as %g would print 1e-08.
  EXPECT_STREQ("0.00000001", s->transaction_balance_text[3]);
  const int32_t directions[] = {1, -1, 0, 1, -1, 1};
  for (int i = 0; i < 6; i++) EXPECT_EQ(directions[i], s->transaction_direction[i]) << s->transactions[i].description;
  EXPECT_STREQ("", s->transactions_status);

  // Loaded: another visit asks nothing until a refresh.
  const int calls = scripted_core_calls(&core, "wallet_transactions");
  click(UI_EVENT_DEST, kDestTransactions);
  // Gives a job raised by the click time to reach the core. Without it the count could be
  // unchanged merely because nothing had run yet.
  settle();
  EXPECT_EQ(calls, scripted_core_calls(&core, "wallet_transactions"));
}

// After anything that moves coins the balances shown are old: the next visit
// to the wallet pane reads them again, and a pane on screen reads them at
// once, without a Refresh.
TEST_F(WalletPane, BalancesAreReadAgainAfterCoinsMove) {
  constexpr int32_t kDestMail = 0;
  WalletRow wallet{};
  std::snprintf(wallet.name, sizeof wallet.name, "Default");
  std::snprintf(wallet.path, sizeof wallet.path, "/w/Default");
  core.wallets = {wallet};
  struct Case {
    const char* name;
    std::function<void()> move;
    std::vector<int32_t> panes;  // where the user is when the coins move
  };
  // Compose takes the window off the wallet pane, so a send ends elsewhere.
  const Case cases[] = {
      {"identity adopted", [&] { setup_action_request(s, SETUP_ACTION_PROVISION_IDENTITY); }, {kDestMail, kDestWallet}},
      {"locker downloaded", [&] { setup_action_request(s, SETUP_ACTION_LOCKER_DOWNLOAD); }, {kDestMail, kDestWallet}},
      {"message sent", [&] { test_compose_send(s, "Fees"); }, {kDestMail}},
  };
  auto balance_reads = [&] { return scripted_core_calls(&core, "wallet_balance"); };
  click(UI_EVENT_DEST, kDestWallet);
  settle();
  // The list has to be loaded before the cases start: a visit to an unloaded list reads the
  // balances anyway and would prove nothing about coins moving.
  ASSERT_EQ(1, s->wallets_loaded);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const int32_t pane : c.panes) {
      click(UI_EVENT_DEST, pane);
      settle();
      // Counted after the pane has settled, so a read caused by arriving there is not taken for
      // one caused by the move.
      const int before = balance_reads();
      c.move();
      settle();
      if (pane == kDestWallet) {
        EXPECT_LT(before, balance_reads()) << "the pane on screen reads the balances at once";
      } else {
        // Off screen the balances are only marked as old, so no read may happen until the wallet
        // pane is visited.
        EXPECT_EQ(before, balance_reads());
        click(UI_EVENT_DEST, kDestWallet);
        settle();
        EXPECT_LT(before, balance_reads()) << "the next visit reads the balances";
      }
      EXPECT_EQ(1, s->wallets_loaded);
    }
  }
}

// The load fails at the listing of the wallets, with an empty message, yet some status text must
// appear. The list still counts as loaded, because an unloaded one would be asked for again at the
// next visit.
TEST_F(WalletPane, FailedTransactionsLoadIsShownOnceAndMarkedLoaded) {
  core.answers["wallets_list"] = {CORE_CODE_FAILED, ""};
  click(UI_EVENT_DEST, kDestTransactions);
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return s->transactions_loaded == 1;
  }));
  EXPECT_STRNE("", s->transactions_status);
  EXPECT_EQ(0, s->transaction_count);
}

// "Receipts" must be a whole folder name with a file name after it. What stands before it is the
// wallet folder, and slashes and backslashes both part the names.
TEST_F(WalletPane, ReceiptPathNeedsReceiptsBeforeItsFileName) {
  struct Case {
    const char* path;
    const char* folder;  // null: nothing opens
    const char* name;
  } cases[] = {
      {"/w/Default/Receipts/t1.json", "/w/Default", "t1.json"},
      {"C:\\w\\Main\\Receipts\\t2.json", "C:\\w\\Main", "t2.json"},
      {"/w/Default/t1.json", nullptr, nullptr},
      {"/w/Default/Receipts.json", nullptr, nullptr},
      {"/w/Default/Receipts/", nullptr, nullptr},
      {"Receipts", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A case that opens a receipt leaves these flags set, and a later case that must open nothing
    // would then fail for the wrong reason.
    s->receipt_open = 0;
    s->receipt_request = 0;
    s->receipt_busy = 0;
    receipt_open_path(s, c.path, "");
    if (!c.folder) {
      EXPECT_EQ(0, s->receipt_open);
      EXPECT_EQ(0, s->receipt_request);
      continue;
    }
    EXPECT_EQ(1, s->receipt_request);
    EXPECT_EQ(1, s->receipt_open);
    EXPECT_STREQ(c.folder, s->receipt.wallet_folder);
    EXPECT_STREQ(c.name, s->receipt.file_name);
    EXPECT_STREQ(c.name, s->receipt_title) << "an empty title names the file";
  }
}

TEST_F(WalletPane, ReceiptLoadsIntoTheDialogOrSaysWhyNot) {
  receipt_open_path(s, "/w/Default/Receipts/t1.json", "Deposit");
  EXPECT_STREQ("Deposit", s->receipt_title);
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return s->receipt_busy == 0;
  }));
  EXPECT_STREQ("", s->receipt_status);
  // The receipt is asked for once, however many frames the wait above took.
  EXPECT_EQ(1, scripted_core_calls(&core, "receipt_get"));

  // From here on the core refuses. The dialog must say why and hold no text, or an earlier receipt
  // could appear under the new title.
  core.answers["receipt_get"] = {CORE_CODE_NOT_FOUND, "receipt not found"};
  receipt_open_path(s, "/w/Default/Receipts/t2.json", "");
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return s->receipt_busy == 0;
  }));
  EXPECT_STRNE("", s->receipt_status);
  EXPECT_STREQ("", s->receipt_text);
}

// The row alone names the receipt: the folder is its wallet path and the file its task id with
// ".json". Until `transaction_has_receipt` is set, a click on the row raises no request.
TEST_F(WalletPane, RowWithoutReceiptOpensNothing) {
  s->transactions[0] = tx("Deposit", 1, 0, 1, 1);
  s->transaction_count = 1;
  receipt_open_row(s, 0);
  EXPECT_EQ(0, s->receipt_request);
  s->transaction_has_receipt[0] = 1;
  receipt_open_row(s, 0);
  EXPECT_EQ(1, s->receipt_request);
  EXPECT_STREQ("/w/Default", s->receipt.wallet_folder);
  EXPECT_STREQ("t1.json", s->receipt.file_name);
}

TEST_F(WalletPane, OlderProgramImportNamesItsSourceInTheMemo) {
  click(UI_EVENT_WALLET_TAB, 1);
  click(UI_EVENT_WALLET_METHOD, 3);
  EXPECT_EQ(3, s->wallet_add_method);
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return s->legacy_scan_done == 1;
  }));
  EXPECT_EQ(1, scripted_core_calls(&core, "legacy_wallet_scan"));
  // The candidate is written only after the scan has finished, because a scan result landing later
  // could replace it.
  LegacyWalletRow& row = s->legacy_rows[0];
  std::snprintf(row.program, sizeof row.program, "Vault");
  std::snprintf(row.wallet, sizeof row.wallet, "Main");
  std::snprintf(row.folder, sizeof row.folder, "Bank");
  std::snprintf(row.path, sizeof row.path, "/old/Main/Bank");
  s->legacy_count = 1;
  click(UI_EVENT_LEGACY_IMPORT, 1);  // beyond the candidates
  EXPECT_EQ(0, s->wallet_action_request);
  click(UI_EVENT_LEGACY_IMPORT, 0);
  EXPECT_EQ(1, s->wallet_action_request);
  EXPECT_EQ(0, s->legacy_index);
  // An import is an ordinary folder deposit from the candidate's path; its source is recorded only
  // in the memo, as program, wallet and folder.
  EXPECT_EQ(static_cast<uint32_t>(WALLET_ACTION_DEPOSIT_FOLDER), s->wallet_action.action);
  EXPECT_STREQ("/old/Main/Bank", s->wallet_action.folder);
  EXPECT_STREQ("Imported from Vault: Main/Bank", s->wallet_action.memo);
  // Busy: the pickers and the tabs wait.
  click(UI_EVENT_WALLET_TAB, 4);
  EXPECT_EQ(1, s->wallet_tab);
  EXPECT_EQ(1, file_dialog_request(s, 2));
  // The call answers 1 even while the wallet is busy, so this flag is what shows that no folder
  // dialog was asked for.
  EXPECT_EQ(0, s->open_folder_request);
}

}  // namespace

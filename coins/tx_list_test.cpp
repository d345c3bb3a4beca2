// Transaction list and wallet moves against real registered wallets and the
// real write gate.
#include "coins/tx_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "coins/coin_child_test_support.h"
#include "coins/coin_file_test_support.h"
#include "coins/recovery_pending.h"
#include "core/fs_durable.h"
#include "testing/process_test_support.h"

namespace {

using namespace coin_test;

// Reads the whole list through transactions_read. Each entry keeps its line break, so comparisons
// must include it or go through fields(). A failed read only records a test failure and returns
// what was gathered, so check the size before indexing.
std::vector<std::string> lines_of(const std::string& wallet) {
  std::vector<std::string> lines;
  EXPECT_EQ(transactions_read(wallet.c_str(), collect_text, &lines), RESULT_SUCCESS);
  return lines;
}

// Splits a row at commas.
std::vector<std::string> fields(const std::string& line) {
  // Starting with one empty field makes n commas give n + 1 fields, empty ones included: "X,,T"
  // yields "X", "" and "T". There is no quoting, so a comma inside a wallet path would shift every
  // later field. The line break is dropped so that the last field compares without it.
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == ',')
      out.emplace_back();
    else if (c != '\n')
      out.back() += c;
  }
  return out;
}

// Adds a second registered wallet next to the base fixture's wallet_, so the tests have a source
// and a target. Both lists start with the header line alone, which is what the row counts below
// build on.
class TxList : public WalletFixture {
 protected:
  void SetUp() override {
    // The base set-up has to run first because other_ is built from its dir_.
    WalletFixture::SetUp();
    other_ = dir_ + "/Wallets/Other";
    ASSERT_EQ(wallet_create_folders(other_.c_str()), RESULT_SUCCESS);
    ASSERT_EQ(wallet_registry_add(other_.c_str(), 0), RESULT_SUCCESS);
  }
  void TearDown() override {
    // The make-change hook is global and outlives a test. Restoring it here also covers a test
    // that left early on a failed ASSERT.
    tx_test_set_make_change(nullptr);
    WalletFixture::TearDown();
  }
  std::string other_bank(const std::string& name) const { return other_ + "/Bank/" + name; }
  std::string other_;
};

// Source 1 + 10 + 0.1 TK, target 100 TK. Moving a.bin and b.bin takes 11 TK, so the source is left
// with 0.1 and the target with 111. Both balances are those after the move.
TEST_F(TxList, MoveWritesTransferRowsWithAmountsAndBalances) {
  test_write_file(bank("a.bin"), tkv3(make_coin(1, 0)));        // 1 TK
  test_write_file(bank("b.bin"), tkv3(make_coin(2, 1)));        // 10 TK
  test_write_file(bank("c.bin"), tkv3(make_coin(3, -1)));       // 0.1 TK stays
  test_write_file(other_bank("d.bin"), tkv3(make_coin(4, 2)));  // 100 TK already there
  // The target's list is missing: the first row brings the header with it.
  ASSERT_EQ(remove((other_ + "/" WALLET_TRANSACTIONS_FILE).c_str()), 0);

  const char* names[] = {"a.bin", "b.bin"};
  ASSERT_EQ(wallet_move_gated(wallet_.c_str(), other_.c_str(), names, 2), RESULT_SUCCESS);
  EXPECT_FALSE(exists(bank("a.bin")));
  EXPECT_EQ(test_read_bytes(other_bank("b.bin")), tkv3(make_coin(2, 1)));

  std::vector<std::string> out = lines_of(wallet_);
  // ASSERT rather than EXPECT, since out[1] is indexed next.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], WALLET_TRANSACTIONS_HEADER);
  std::vector<std::string> f = fields(out[1]);
  // Seven commas make eight fields: 3 is the other wallet, 4 the deposit, 5 the withdrawal and 7
  // the balance.
  ASSERT_EQ(f.size(), 8u);
  EXPECT_EQ(f[0], "TRANSFER_OUT");
  EXPECT_EQ(f[1], "");
  EXPECT_EQ(f[2].size(), 19u);  // YYYY-MM-DD HH:MM:SS
  EXPECT_EQ(f[3], other_);
  EXPECT_EQ(f[4], "0.00000000");
  EXPECT_EQ(f[5], "11.00000000");
  EXPECT_EQ(f[6], "Wallet transfer");
  EXPECT_EQ(f[7], "0.10000000");

  std::vector<std::string> in = lines_of(other_);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0], WALLET_TRANSACTIONS_HEADER);
  f = fields(in[1]);
  EXPECT_EQ(f[0], "TRANSFER_IN");
  EXPECT_EQ(f[3], wallet_);
  EXPECT_EQ(f[4], "11.00000000");
  EXPECT_EQ(f[5], "0.00000000");
  EXPECT_EQ(f[7], "111.00000000");
}

TEST_F(TxList, FailedMoveStopsAndRowsCountOnlyWhatMoved) {
  test_write_file(bank("a.bin"), tkv3(make_coin(1, 1)));
  test_write_file(bank("c.bin"), tkv3(make_coin(3, 1)));
  // The missing name sits in the middle, so one call shows a finished move, a failed one and one
  // that is never reached.
  const char* names[] = {"a.bin", "missing.bin", "c.bin"};
  EXPECT_EQ(wallet_move(wallet_.c_str(), other_.c_str(), names, 3), RESULT_FILE_ERROR);
  EXPECT_TRUE(exists(other_bank("a.bin")));  // earlier moves stay
  EXPECT_TRUE(exists(bank("c.bin")));        // later ones never start
  std::vector<std::string> out = lines_of(wallet_);
  ASSERT_EQ(out.size(), 2u);
  // a.bin and c.bin are worth 10 TK each, so a row that also counted the unmoved c.bin would read
  // 20.
  EXPECT_EQ(fields(out[1])[5], "10.00000000");
  EXPECT_EQ(fields(lines_of(other_)[1])[4], "10.00000000");

  // A file of that name in the target is never replaced.
  test_write_file(other_bank("c.bin"), tkv3(make_coin(9, 0)));
  // c.bin is still in the source after the stopped run. The target's file of that name holds a
  // different coin (serial 9, 1 TK), so a replacement would show in the bytes.
  const char* clash[] = {"c.bin"};
  EXPECT_EQ(wallet_move(wallet_.c_str(), other_.c_str(), clash, 1), RESULT_BUSY);
  EXPECT_EQ(test_read_bytes(other_bank("c.bin")), tkv3(make_coin(9, 0)));
  EXPECT_EQ(lines_of(wallet_).size(), 2u);  // nothing moved, no row
}

TEST_F(TxList, BadArgumentsMoveNothing) {
  test_write_file(bank("a.bin"), tkv3(make_coin(1, 1)));
  const std::string outside = dir_ + "/outside.bin";
  test_write_file(outside, tkv3(make_coin(5, 1)));
  // The good name comes first: a.bin staying put proves that all names are checked before the
  // first move. In a wallet laid out like Other, three levels above Bank is dir_, where
  // outside.bin really exists, so the refusal comes from the name and not from an absent file.
  const char* escape[] = {"a.bin", "../../../outside.bin"};
  EXPECT_EQ(wallet_move(wallet_.c_str(), other_.c_str(), escape, 2), RESULT_INVALID_PARAM);
  EXPECT_TRUE(exists(bank("a.bin")));
  EXPECT_TRUE(exists(outside));
  const char* ok[] = {"a.bin"};
  for (const char* bad : {"", ".", "..", "Bank/a.bin"}) {
    const char* names[] = {bad};
    EXPECT_EQ(wallet_move(wallet_.c_str(), other_.c_str(), names, 1), RESULT_INVALID_PARAM) << bad;
  }
  EXPECT_EQ(wallet_move(nullptr, other_.c_str(), ok, 1), RESULT_INVALID_PARAM);
  EXPECT_EQ(wallet_move(wallet_.c_str(), other_.c_str(), ok, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(lines_of(wallet_).size(), 1u);
}

TEST_F(TxList, AppendsFromManyThreadsStayWholeRows) {
  std::vector<std::thread> threads;
  // t is captured by value, so each thread keeps its own number while the loop goes on.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([this, t] {
      // Each row gets its own deposit: thread 3 at i = 7 writes 3.00000007. The balance stays at
      // 1.5 TK, so a torn or mixed row shows up as a wrong field count or a wrong last field.
      for (int i = 0; i < 40; ++i)
        EXPECT_EQ(transactions_append(wallet_.c_str(), TX_SYMBOL_TRANSFER_IN, other_.c_str(),
                                      static_cast<uint64_t>(t) * 100000000ULL + i, 0, 150000000ULL),
                  RESULT_SUCCESS);
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> rows = lines_of(wallet_);
  ASSERT_EQ(rows.size(), 1u + 8 * 40);
  for (size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> f = fields(rows[i]);
    ASSERT_EQ(f.size(), 8u) << rows[i];
    EXPECT_EQ(f[7], "1.50000000");
  }
}

TEST_F(TxList, AppendAndReadReportFailures) {
  // A list that cannot be opened for appending is reported, not ignored.
  const std::string list = wallet_ + "/" WALLET_TRANSACTIONS_FILE;
  ASSERT_EQ(remove(list.c_str()), 0);
  // A directory in the list's place makes opening for append fail whatever the user's rights,
  // which permission bits would not do for root.
  ASSERT_EQ(mkdir(list.c_str(), 0700), 0);
  EXPECT_EQ(transactions_append(wallet_.c_str(), "X", nullptr, 0, 0, 0), RESULT_FILE_ERROR);
  EXPECT_EQ(transactions_append(std::string(600, 'a').c_str(), "X", nullptr, 0, 0, 0), RESULT_ERROR);
  EXPECT_EQ(transactions_append(nullptr, "X", nullptr, 0, 0, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(transactions_read(other_.c_str(), nullptr, nullptr), RESULT_INVALID_PARAM);
  // The wallet folder itself does not exist. Reading reports that and, unlike an append, does not
  // create a list.
  EXPECT_EQ(transactions_read((dir_ + "/none").c_str(), [](const char*, void*) { return true; }, nullptr),
            RESULT_FILE_ERROR);
}

TEST_F(TxList, ReadStopsEarlyAndCutsLongLines) {
  const std::string list = other_ + "/" WALLET_TRANSACTIONS_FILE;
  const std::string long_line(2500, 'x');
  // The header constant brings its own line break. The long line is 2500 characters plus its
  // break, 2501 in all, and arrives as 1023 + 1023 + 455.
  const std::string text = WALLET_TRANSACTIONS_HEADER + long_line + "\nlast\n";
  test_write_file(list, Bytes(text.begin(), text.end()));
  std::vector<std::string> got = lines_of(other_);
  ASSERT_EQ(got.size(), 5u);  // header, 1023 + 1023 + 455 pieces, last
  EXPECT_EQ(got[1].size(), 1023u);
  EXPECT_EQ(got[3], std::string(2500 - 2046, 'x') + "\n");
  EXPECT_EQ(got[4], "last\n");

  int calls = 0;
  EXPECT_EQ(transactions_read(
                other_.c_str(),
                [](const char*, void* user) {
                  // Answering false after the header ends the read. That counts as success, not as
                  // an error.
                  ++*static_cast<int*>(user);
                  return false;
                },
                &calls),
            RESULT_SUCCESS);
  EXPECT_EQ(calls, 1);
}

TEST_F(TxList, ChooseCoinsTakesLargestFirstAndSkipsMultiFiles) {
  CoinFileEntry entries[4] = {};
  const uint64_t values[4] = {1, 10, 50, 10};
  for (int i = 0; i < 4; ++i) entries[i].value = values[i] * 100000000ULL;
  // The 50 TK file alone would cover 15 TK, so a choice that failed to pass over multi-coin files
  // would answer 1 instead of 2.
  entries[2].is_multi = true;
  CoinFileList scan{entries, 4, 4, 0};
  int chosen[4];
  uint64_t total = 0;
  // 10 is below 15, so the second 10 is taken too and the total overshoots to 20. Asking for 100
  // takes 10 + 10 + 1 = 21 and falls short, which the caller must detect from the total.
  ASSERT_EQ(wallet_choose_coins(&scan, 15 * 100000000ULL, chosen, &total), 2);
  EXPECT_EQ(chosen[0], 1);  // equal values keep scan order
  EXPECT_EQ(chosen[1], 3);
  EXPECT_EQ(total, 20 * 100000000ULL);
  ASSERT_EQ(wallet_choose_coins(&scan, 100 * 100000000ULL, chosen, &total), 3);  // falls short
  EXPECT_EQ(total, 21 * 100000000ULL);
}

TEST_F(TxList, WithdrawMovesToTheFolderAskedOrWithdrawn) {
  test_write_file(bank("a.bin"), tkv3(make_coin(1, 1)));
  test_write_file(bank("b.bin"), tkv3(make_coin(2, 0)));
  // 0 and 38 lie just outside the valid range of 1 to 37, so both fall back to Withdrawn.
  struct Case {
    int folder;
    int expected;
  } cases[] = {{0, WALLET_FOLDER_WITHDRAWN}, {38, WALLET_FOLDER_WITHDRAWN}, {WALLET_FOLDER_VAULT, WALLET_FOLDER_VAULT}};
  uint32_t sn = 10;
  for (const Case& c : cases) {
    std::string name = "c" + std::to_string(sn) + ".bin";
    test_write_file(bank(name), tkv3(make_coin(sn, 2)));  // the 100 TK coin is taken first
    WithdrawRequest req{wallet_.c_str(), 50 * 100000000ULL, c.folder, 0};
    WithdrawResult res{};
    ASSERT_EQ(wallet_withdraw_gated(&req, &res), RESULT_SUCCESS) << c.folder;
    EXPECT_EQ(res.count, 1);
    EXPECT_EQ(res.total, 100 * 100000000ULL);
    EXPECT_EQ(res.changed, 0);
    EXPECT_TRUE(exists(folder(c.expected) + "/" + name));
    EXPECT_FALSE(exists(bank(name)));
    ++sn;
  }
  // The three rounds took only the 100 TK coins, leaving 10 + 1 = 11 TK, one short of the request.
  // With allow_change at 0 no change is tried.
  WithdrawRequest too_much{wallet_.c_str(), 12 * 100000000ULL, 0, 0};
  WithdrawResult res{};
  EXPECT_EQ(wallet_withdraw(&too_much, &res), RESULT_NOT_FOUND);
  EXPECT_TRUE(exists(bank("a.bin")));
  WithdrawRequest zero{wallet_.c_str(), 0, 0, 0};
  EXPECT_EQ(wallet_withdraw(&zero, &res), RESULT_INVALID_PARAM);
}

// Make change stand-in for the withdrawal loop: each round puts one more
// 1 TK coin into Bank.
std::string g_change_bank;
int g_change_calls = 0;
// The hook type has no user pointer, so the target folder comes from g_change_bank, which must be
// set before the hook is installed.
CoreResult fake_make_change(const char*, int, bool* success) {
  ++g_change_calls;
  test_write_file(g_change_bank + "/new" + std::to_string(g_change_calls) + ".bin",
                  tkv3(make_coin(500 + g_change_calls, 0)));
  *success = true;
  return RESULT_SUCCESS;
}

TEST_F(TxList, WithdrawMakesChangeAtMostThreeRounds) {
  g_change_bank = folder(WALLET_FOLDER_BANK);
  g_change_calls = 0;
  tx_test_set_make_change(&fake_make_change);
  // Bank starts empty. Round one brings it to 1 TK and round two to 2 TK, which covers the
  // request, so a third round is not made.
  WithdrawRequest req{wallet_.c_str(), 2 * 100000000ULL, 0, 1};
  WithdrawResult res{};
  ASSERT_EQ(wallet_withdraw(&req, &res), RESULT_SUCCESS);
  EXPECT_EQ(g_change_calls, 2);
  EXPECT_EQ(res.changed, 1);
  EXPECT_EQ(res.count, 2);

  // The names new1.bin and new2.bin are free again because the first withdrawal moved those files
  // out of Bank. Three rounds then give 3 TK against 9.
  g_change_calls = 0;
  WithdrawRequest big{wallet_.c_str(), 9 * 100000000ULL, 0, 1};
  EXPECT_EQ(wallet_withdraw(&big, &res), RESULT_NOT_FOUND);
  EXPECT_EQ(g_change_calls, 3);
  EXPECT_TRUE(exists(bank("new3.bin")));  // nothing moved on a shortfall
}

TEST_F(TxList, LookupsListRegistryReceiptsAndSerials) {
  WalletRegistryEntry entries[4];
  int n = 0;
  ASSERT_EQ(wallets_list_copy(entries, 1, &n), RESULT_SUCCESS);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(wallets_list_copy(entries, 4, &n), RESULT_SUCCESS);
  EXPECT_EQ(n, 2);
  // The fixture's own wallet was registered first, so Other is the second entry.
  EXPECT_EQ(std::string(entries[1].path), other_);
  EXPECT_EQ(wallets_list_copy(entries, 0, &n), RESULT_INVALID_PARAM);

  test_write_file(folder(WALLET_FOLDER_RECEIPTS) + "/r1.txt", Bytes{'x'});
  test_write_file(folder(WALLET_FOLDER_RECEIPTS) + "/r2.txt", Bytes{'x'});
  std::vector<std::string> names;
  ASSERT_EQ(receipts_list(wallet_.c_str(), collect_text, &names), RESULT_SUCCESS);
  EXPECT_EQ(names.size(), 2u);

  test_write_file(bank("a.bin"), tkv3(make_coin(77, 0)));
  // A multi-coin file with serials 78 and 79 lies in Bank too; only the single coin 77 may be
  // listed.
  std::vector<CoinRecord> multi = {make_coin(78), make_coin(79)};
  Bytes m(coin_tkv3_multi_size(2));
  ASSERT_EQ(coin_tkv3_multi_encode(multi.data(), 2, m.data(), m.size()), RESULT_SUCCESS);
  test_write_file(bank("m.bin"), m);
  uint32_t serials[4];
  ASSERT_EQ(wallet_bank_serials(wallet_.c_str(), serials, 4, &n), RESULT_SUCCESS);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(serials[0], 77u);
}

// A move of a.bin and b.bin from the first "wallet" to the second
// ("transfer=1"), or a withdrawal of 11 TK, ended at the second link of its
// batched move.
TEST_CHILD(WalletMoveEndedAfterALink) {
  const CoinChildArgs a(args);
  // A code of its own lets the parent tell a failed set-up from the planned end at the failpoint.
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  const std::vector<std::string> wallets = a.all("wallet");
  if (wallets.size() != 2) return kCoinChildSetUpFailed;
  // The count of 2 lets a.bin finish its move and ends the process once b.bin is linked but not
  // yet unlinked.
  fs_failpoint_arm("link_move.after_link", 2);
  const char* names[] = {"a.bin", "b.bin"};
  // 11 TK needs both coins, and highest value first takes a.bin before b.bin, the same order as
  // the named transfer.
  WithdrawRequest req{wallets[0].c_str(), 11 * 100000000ULL, 0, 0};
  WithdrawResult res{};
  const CoreResult rc = a.get("transfer") == "1" ? wallet_move(wallets[0].c_str(), wallets[1].c_str(), names, 2)
                                                 : wallet_withdraw(&req, &res);
  // Reached only if the failpoint did not end the process; the printed result helps to see why.
  printf("the move ran to its end: result %d\n", (int)rc);
  return 0;
}

// A run killed between the hard link and the unlink of its second file:
// that coin is in both places until the start-up recovery settles it from
// the journal, into the target alone.
TEST_F(TxList, AMoveKilledBetweenLinkAndUnlinkIsSettledFromItsJournal) {
  // Both passes share the wallets. The first leaves Bank empty and its files in Other's Bank, so
  // the second can reuse the file names with Withdrawn as target.
  for (bool transfer : {true, false}) {
    SCOPED_TRACE(transfer ? "transfer" : "withdrawal");
    const uint32_t sn = transfer ? 10 : 20;
    test_write_file(bank("a.bin"), tkv3(make_coin(sn, 1)));      // 10 TK, moved first
    test_write_file(bank("b.bin"), tkv3(make_coin(sn + 1, 0)));  // 1 TK
    const std::string target = transfer ? other_ + "/Bank" : folder(WALLET_FOLDER_WITHDRAWN);
    const size_t rows_before = lines_of(wallet_).size();
    std::vector<std::string> args = coin_child_args(wallet_);
    args.push_back(coin_child_arg("wallet", other_));
    args.push_back(coin_child_arg("transfer", transfer ? "1" : "0"));
    // The failpoint ends the process it fires in, so the move has to run in a child.
    ASSERT_TRUE(coin_child_ran("WalletMoveEndedAfterALink", args, FS_FAILPOINT_EXIT_CODE,
                               "a move ended after its second link"));
    ASSERT_TRUE(exists(bank("b.bin")));  // one coin under two names
    ASSERT_TRUE(exists(target + "/b.bin"));
    EXPECT_EQ(wallet_recovery_pending_in(wallet_.c_str()), 1);

    int settled = 0;
    ASSERT_EQ(wallet_move_recover(wallet_.c_str(), &settled), RESULT_SUCCESS);
    EXPECT_EQ(settled, 1);
    EXPECT_EQ(wallet_recovery_pending_in(wallet_.c_str()), 0);
    for (const char* name : {"a.bin", "b.bin"}) {
      EXPECT_FALSE(exists(bank(name))) << name;
      struct stat st;
      ASSERT_EQ(stat((target + "/" + name).c_str(), &st), 0) << name;
      // A link count of 1 proves that no second name for the coin is left anywhere, not just none
      // in Bank.
      EXPECT_EQ(st.st_nlink, 1u) << name;
    }
    std::vector<std::string> rows = lines_of(wallet_);
    if (transfer) {
      ASSERT_EQ(rows.size(), rows_before + 1);
      // The row covers the whole run: 10 TK that had moved before the kill plus 1 TK settled by
      // the recovery.
      EXPECT_EQ(fields(rows.back())[5], "11.00000000");
      EXPECT_EQ(fields(lines_of(other_).back())[4], "11.00000000");
    } else {
      EXPECT_EQ(rows.size(), rows_before);  // a withdrawal writes no rows
    }
    // A repeated recovery succeeds and sets the count back to 0, so it adds no second pair of
    // rows.
    EXPECT_EQ(wallet_move_recover(wallet_.c_str(), &settled), RESULT_SUCCESS);  // nothing left
    EXPECT_EQ(settled, 0);
  }
}

}  // namespace

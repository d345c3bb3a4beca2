/*
 * Exercises the listing, single-file reading and balance helpers against real files written into a
 * wallet tree. Each test lays out folders first, then compares the answers with what those files
 * should yield. Name arrays returned by the listing calls pass through one helper that copies,
 * frees and sorts them, so a test must not touch the raw array afterwards. The last test builds a
 * single set of coin files and checks the floating-point balance, the unit total and the
 * denomination search against it.
 */
#include "coins/wallet_listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "coins/coin_file_test_support.h"
#include "core/coin_status.h"

namespace {

using namespace coin_test;

class WalletListing : public WalletTreeFixture {
 protected:
  WalletListing() : WalletTreeFixture("wallet_listing", "/Default") {}

  // Copies the names before releasing them, so the result outlives the array. Sorting is needed
  // because the names come in directory order, which is not fixed.
  static std::vector<std::string> take(char** names, int count) {
    std::vector<std::string> out(names, names + count);
    wallet_free_file_list(names, count);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Encodes all the coins into one file image; the buffer is sized from the coin count before
// encoding.
Bytes multi(const std::vector<CoinRecord>& coins) {
  Bytes out(coin_tkv3_multi_size(coins.size()));
  EXPECT_EQ(coin_tkv3_multi_encode(coins.data(), coins.size(), out.data(), out.size()), RESULT_SUCCESS);
  return out;
}

TEST_F(WalletListing, ListsOnlyBinNamesUpToTheLimit) {
  // ".bin" is refused for its length: it has exactly four characters and the rule asks for more.
  for (const char* name : {"a.bin", "b.BIN", ".bin", "c.bin.tmp", "notes.txt"})
    test_write_file(dir_ + "/" + name, Bytes{1});
  // A non-null start value shows that the call itself sets the output.
  char** names = reinterpret_cast<char**>(1);
  int count = wallet_list_bin_files(dir_.c_str(), &names, 100);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(take(names, count), std::vector<std::string>{"a.bin"});

  for (const char* name : {"b.bin", "c.bin", "d.bin", "e.bin"}) test_write_file(dir_ + "/" + name, Bytes{1});
  // Five names match but only three are taken. Which three depends on directory order, so only the
  // suffix is checked.
  count = wallet_list_coin_files(dir_.c_str(), &names, 3);
  ASSERT_EQ(count, 3);
  for (const std::string& n : take(names, count)) EXPECT_EQ(n.substr(n.size() - 4), ".bin");
  // The limit equals the number of matches, so none may be dropped at the boundary.
  count = wallet_list_bin_files(dir_.c_str(), &names, 5);
  EXPECT_EQ(take(names, count), (std::vector<std::string>{"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}));
}

TEST_F(WalletListing, NothingListedLeavesTheOutputNull) {
  char** names = reinterpret_cast<char**>(1);
  EXPECT_EQ(wallet_list_bin_files(folder(WALLET_FOLDER_BANK).c_str(), &names, 10), 0);  // no match
  EXPECT_EQ(names, nullptr);
  // With a match present, the zero below can only come from the limit.
  test_write_file(folder(WALLET_FOLDER_BANK) + "/a.bin", Bytes{1});
  for (int limit : {0, -1}) {
    names = reinterpret_cast<char**>(1);
    EXPECT_EQ(wallet_list_bin_files(folder(WALLET_FOLDER_BANK).c_str(), &names, limit), 0);
    EXPECT_EQ(names, nullptr);
  }
  names = reinterpret_cast<char**>(1);
  EXPECT_EQ(wallet_list_coin_files((dir_ + "/missing").c_str(), &names, 10), 0);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(wallet_list_coin_files(nullptr, &names, 10), 0);
  EXPECT_EQ(names, nullptr);
  EXPECT_EQ(wallet_list_coin_files(folder(WALLET_FOLDER_BANK).c_str(), nullptr, 10), 0);
  // A null array must be ignored even with a nonzero count, before any element is read.
  wallet_free_file_list(nullptr, 3);
}

TEST_F(WalletListing, ReadInFolder) {
  const CoinRecord coin = make_coin(7);
  test_write_file(folder(WALLET_FOLDER_BANK) + "/c.bin", tkv3(coin));
  CoinRecord back;
  ASSERT_EQ(coin_file_read_in_folder(folder(WALLET_FOLDER_BANK).c_str(), "c.bin", &back), RESULT_SUCCESS);
  EXPECT_TRUE(coin_record_same_stored(&back, &coin));
  // The name passes the plain-name check, so this error comes from the reader.
  EXPECT_EQ(coin_file_read_in_folder(folder(WALLET_FOLDER_BANK).c_str(), "gone.bin", &back), RESULT_FILE_ERROR);
  test_write_file(folder(WALLET_FOLDER_BANK) + "/bad.bin", Bytes{0x09});
  EXPECT_EQ(coin_file_read_in_folder(folder(WALLET_FOLDER_BANK).c_str(), "bad.bin", &back), RESULT_CORRUPT_FILE);

  // Names that would leave the folder, and paths that would have to be cut.
  test_write_file(wallet_ + "/outside.bin", tkv3(coin));
  for (const char* bad : {"../outside.bin", "..", ".", "", "Bank/c.bin"})
    EXPECT_EQ(coin_file_read_in_folder(folder(WALLET_FOLDER_BANK).c_str(), bad, &back), RESULT_INVALID_PARAM) << bad;
  // A plain name, refused only because the joined path exceeds 511 characters.
  EXPECT_EQ(coin_file_read_in_folder(folder(WALLET_FOLDER_BANK).c_str(), std::string(600, 'x').c_str(), &back),
            RESULT_INVALID_PARAM);
  EXPECT_EQ(coin_file_read_in_folder(nullptr, "c.bin", &back), RESULT_INVALID_PARAM);
  EXPECT_EQ(coin_file_read_in_folder(folder(WALLET_FOLDER_BANK).c_str(), nullptr, &back), RESULT_INVALID_PARAM);
  EXPECT_EQ(coin_file_read_in_folder(folder(WALLET_FOLDER_BANK).c_str(), "c.bin", nullptr), RESULT_INVALID_PARAM);
}

// Bank and Fracked count, read from headers only (a Type 10 file needs no
// key); other folders and unreadable files count as nothing.
TEST_F(WalletListing, BalanceAndSmallestHeldDenomination) {
  EXPECT_EQ(wallet_smallest_held_denom_above(wallet_.c_str(), 0), DENOM_NONE);
  EXPECT_EQ(wallet_balance_tk(wallet_.c_str()), 0.0);

  test_write_file(folder(WALLET_FOLDER_BANK) + "/one.bin", tkv3(make_coin(1, 0)));
  // Counts as 3 coins times 100 TK, which gives 300.
  test_write_file(folder(WALLET_FOLDER_BANK) + "/hundreds.bin",
                  multi({make_coin(2, 2), make_coin(3, 2), make_coin(4, 2)}));
  test_write_file(folder(WALLET_FOLDER_BANK) + "/sealed.bin", seal(make_coin(5, -2), golden_key(), golden_salt()));
  // Worth a single unit, 0.00000001 TK: it adds to the balance, though the search starts at -7.
  test_write_file(folder(WALLET_FOLDER_BANK) + "/tiny.bin", tkv3(make_coin(6, -8)));
  test_write_file(folder(WALLET_FOLDER_BANK) + "/broken.bin", Bytes{0x09, 0x01});
  test_write_file(folder(WALLET_FOLDER_FRACKED) + "/ten.bin", tkv3(make_coin(7, 1)));
  test_write_file(folder(WALLET_FOLDER_LIMBO) + "/big.bin", tkv3(make_coin(8, 5)));
  test_write_file(folder(WALLET_FOLDER_BANK) + "/skip.BIN", tkv3(make_coin(9, 6)));

  // The tolerance is a tenth of the smallest coin, so losing that coin would still fail the check.
  EXPECT_NEAR(wallet_balance_tk(wallet_.c_str()), 1 + 300 + 0.01 + 0.00000001 + 10, 1e-9);
  EXPECT_EQ(wallet_spendable_total_glue(wallet_.c_str()), wallet_spendable_total(wallet_.c_str()));
  // One TK is 100000000 units, so 311.01000001 TK gives this exact integer.
  EXPECT_EQ(wallet_spendable_total_glue(wallet_.c_str()), 31101000001u);

  // The search can offer -2, 0, 1 and 2. For example, denom_units(-2) is 1000000: an amount of
  // 999999 still finds -2, while 1000000 moves on to 0.
  const struct {
    uint64_t amount;
    int expected;
  } cases[] = {
      {0, -2},  // -8 is held but never offered
      {denom_units(-2) - 1, -2},
      {denom_units(-2), 0},          // strictly greater
      {denom_units(0), 1},           // Fracked counts
      {denom_units(1), 2},           // a multi-coin file counts
      {denom_units(2), DENOM_NONE},  // Limbo and a .BIN file do not
  };
  for (const auto& c : cases)
    EXPECT_EQ(wallet_smallest_held_denom_above(wallet_.c_str(), c.amount), c.expected) << c.amount;

  EXPECT_EQ(wallet_smallest_held_denom_above(nullptr, 0), DENOM_NONE);
  EXPECT_EQ(wallet_balance_tk(nullptr), 0.0);
  EXPECT_EQ(wallet_balance_tk(""), 0.0);
  EXPECT_EQ(wallet_spendable_total_glue(nullptr), 0u);
}

}  // namespace

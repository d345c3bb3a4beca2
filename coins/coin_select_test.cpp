// Coin selection over real wallet folders and 25 simulated nodes: exact
// amounts from Bank and Fracked, breaks of larger coins, exclusions and the
// cases that give up.
#include "coins/coin_select.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_net_test_support.h"
#include "testing/file_test_support.h"
#include "testnet/locker_service.h"

namespace {

using namespace coin_test;

class CoinSelect : public NetFixture {
 protected:
  void SetUp() override {
    // The base fixture comes first because the locker service is started on its net.
    NetFixture::SetUp();
    ASSERT_EQ(testnet_locker_service_start(net, &lockers), RESULT_SUCCESS);
  }
  void TearDown() override {
    // The reverse of the usual order: the base is taken down before the service that was started
    // on its net is freed.
    NetFixture::TearDown();
    testnet_locker_service_free(lockers);
  }
  int select(uint64_t amount, std::vector<CoinRecord>* out, int capacity = 64, const CoinRecord* exclude = nullptr,
             int exclude_count = 0) {
    // The array is filled to full capacity for the call and then cut to the returned count, so a
    // failed selection leaves it empty.
    out->assign((size_t)capacity, CoinRecord{});
    const int n = ombrix_select_coins_for_units(wallet_.c_str(), amount, out->data(), capacity, exclude, exclude_count);
    out->resize((size_t)n);
    return n;
  }
  static uint64_t sum(const std::vector<CoinRecord>& coins) {
    uint64_t s = 0;
    for (const CoinRecord& c : coins) s += denom_units(c.denomination);
    return s;
  }
  size_t files(int folder_index) { return test_count_files(folder(folder_index)); }
  TestnetLockerService* lockers = nullptr;
};

// One TK in units, the value of a denomination 0 coin.
constexpr uint64_t kTk = 100000000;

// The first pass skips the 10 TK coin as too large and breaks it; the second takes three of the
// ten 1 TK coins. All ten are still in Bank afterwards.
TEST_F(CoinSelect, ThreeTkFromOneTenTkCoinBreaksItOnce) {
  issue(1, 100, 1);
  std::vector<CoinRecord> chosen;
  ASSERT_EQ(select(3 * kTk, &chosen), 3);
  EXPECT_EQ(sum(chosen), 3 * kTk);
  for (const CoinRecord& c : chosen) EXPECT_EQ(c.denomination, 0);
  EXPECT_EQ(files(WALLET_FOLDER_CHANGED), 1u);  // one break
  EXPECT_EQ(files(WALLET_FOLDER_BANK), 10u);    // selection moves nothing
}

TEST_F(CoinSelect, GreedyExactFromBankThenFracked) {
  issue(1, 200, 1);                          // 10 TK
  issue(0, 300, 2);                          // 2 x 1 TK
  issue(-1, 400, 5, WALLET_FOLDER_FRACKED);  // 5 x 0.1 TK
  std::vector<CoinRecord> chosen;
  // 12.3 TK takes the 10 TK coin and both 1 TK coins from Bank, then three of the five 0.1 TK
  // coins from Fracked, six in all.
  ASSERT_EQ(select(12 * kTk + 3 * kTk / 10, &chosen), 6);
  EXPECT_EQ(sum(chosen), 12 * kTk + 3 * kTk / 10);
  EXPECT_EQ(chosen[0].denomination, 1);  // largest first
  EXPECT_EQ(files(WALLET_FOLDER_CHANGED), 0u);
}

TEST_F(CoinSelect, GivesUpWithoutBreaking) {
  std::vector<CoinRecord> coins = issue(0, 500, 3);
  std::vector<CoinRecord> chosen;
  EXPECT_EQ(select(0, &chosen), 0);
  // Two slots hold 2 TK, which leaves a gap of 1 TK. The 1 TK coins held are not worth more than
  // that gap, so none is broken.
  EXPECT_EQ(select(3 * kTk, &chosen, 2), 0);  // needs three slots
  // Excluded coins are never returned, even when they are the only fit.
  EXPECT_EQ(select(1 * kTk, &chosen, 64, coins.data(), 3), 0);
  std::vector<CoinRecord> one;
  // With only the first two coins excluded, the third is the one possible answer.
  ASSERT_EQ(select(1 * kTk, &one, 64, coins.data(), 2), 1);
  EXPECT_EQ(one[0].serial_number, coins[2].serial_number);
  EXPECT_EQ(files(WALLET_FOLDER_CHANGED), 0u);
}

// Each coin is worth one unit, so 5 cannot be reached and no larger coin exists to break. The
// request for 3 then succeeds, which shows that the failed one left the coins in place.
TEST_F(CoinSelect, NoBreakableCoinEndsTheSelection) {
  issue(-8, 600, 3);
  std::vector<CoinRecord> chosen;
  EXPECT_EQ(select(5, &chosen), 0);
  EXPECT_EQ(select(3, &chosen), 3);
}

TEST_F(CoinSelect, ListsOnlyCoinFileNames) {
  const std::string f = folder(WALLET_FOLDER_TEMP);
  for (const char* name : {"a.bin", ".bin", "x.BIN", "note.txt", "1 Tavisk #5.bin"}) {
    FILE* fp = fopen((f + "/" + name).c_str(), "w");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
  }
  char** names = nullptr;
  size_t count = 0;
  ASSERT_EQ(coin_select_list_bin(f.c_str(), &names, &count), RESULT_SUCCESS);
  // Only a.bin and the name with spaces count: .bin has no stem, x.BIN differs in case and
  // note.txt has another ending.
  EXPECT_EQ(count, 2u);
  coin_select_free_names(names, count);
  // A missing folder succeeds with a null array, so there is nothing to free afterwards.
  ASSERT_EQ(coin_select_list_bin((f + "/missing").c_str(), &names, &count), RESULT_SUCCESS);
  EXPECT_EQ(count, 0u);
}

}  // namespace

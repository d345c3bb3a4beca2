// Export of amounts the wallet can only pay after breaking a coin: the real
// MakeChange against the simulated nodes.
#include <gtest/gtest.h>

#include <string>

#include "coins/coin_export.h"
#include "coins/coin_net_test_util.h"
#include "testnet/locker_service.h"

namespace {

using namespace coin_test;

constexpr uint64_t TK = 100000000ULL;

class CoinExportNet : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    ASSERT_EQ(testnet_locker_service_start(net, &lockers), RESULT_SUCCESS);
  }
  void TearDown() override {
    NetFixture::TearDown();  // stops the network first
    testnet_locker_service_free(lockers);
  }
  int coins_in(int index, int denomination) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder(index))) {
      CoinRecord c;
      if (coin_file_read(e.path().c_str(), &c) == RESULT_SUCCESS && c.denomination == denomination) ++n;
    }
    return n;
  }
  TestnetLockerService* lockers = nullptr;
};

TEST_F(CoinExportNet, ExactAmountAfterBreakingACoin) {
  issue(1, 4000, 1);  // one 10 TK coin
  ExportRequest r{};
  r.wallet = wallet_.c_str();
  const std::string out = dir_ + "/out";
  r.destination = out.c_str();
  r.tag = "three";
  r.amount = 3 * TK;
  r.file_count = 1;
  r.one_file = 1;
  ExportResult result{};

  EXPECT_EQ(export_coins_guarded(&r, &result), RESULT_EXACT_AMOUNT_UNAVAILABLE);  // change not allowed
  EXPECT_EQ(coins_in(WALLET_FOLDER_BANK, 1), 1);

  r.allow_change = 1;
  ASSERT_EQ(export_coins_guarded(&r, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.coins_exported, 3);
  EXPECT_EQ(result.value_units, 3 * TK);
  ASSERT_EQ(result.path_count, 1);
  CoinRecord* coins = nullptr;
  size_t count = 0;
  ASSERT_EQ(coin_file_read_multi(result.paths[0], &coins, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 3u);
  for (size_t i = 0; i < count; ++i) EXPECT_EQ(coins[i].denomination, 0);
  coin_records_free(coins);
  EXPECT_EQ(coins_in(WALLET_FOLDER_BANK, 0), 7);
  EXPECT_EQ(coins_in(WALLET_FOLDER_CHANGED, 1), 1);
  EXPECT_EQ(coins_in(WALLET_FOLDER_EXPORTED, 0), 3);
  export_result_free(&result);
}

}  // namespace

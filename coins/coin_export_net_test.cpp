// Export of amounts the wallet can only pay after breaking a coin: the real
// MakeChange against the simulated nodes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "coins/boot_recovery.h"
#include "coins/coin_child_test_support.h"
#include "coins/coin_export.h"
#include "coins/coin_net_test_support.h"
#include "coins/recovery_pending.h"
#include "testnet/locker_service.h"
#include "testing/process_test_support.h"

namespace {

using namespace coin_test;

constexpr uint64_t TK = 100000000ULL;

class CoinExportNet : public LockerNetFixture {
 protected:
  int coins_in(int index, int denomination) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder(index))) {
      CoinRecord c;
      if (coin_file_read(e.path().c_str(), &c) == RESULT_SUCCESS && c.denomination == denomination) ++n;
    }
    return n;
  }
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

// An export killed with its coin staged in ExportPending counts as a
// pending recovery and is finished by the boot recovery. Its recovery needs
// no node: with every node down it completes; with the nodes back, a second
// start changes nothing (finished exactly once).
TEST_F(CoinExportNet, BootRecoveryFinishesAKilledExportOnceWithOrWithoutNodes) {
  issue(1, 4100, 1);
  const std::string out = dir_ + "/out";
  ExportRequest r{};
  r.wallet = wallet_.c_str();
  r.destination = out.c_str();
  r.tag = "boot";
  r.amount = 10 * TK;
  r.file_count = 1;
  r.one_file = 1;
  std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
  for (const std::string& a : coin_child_export_args(r, "export.staged")) args.push_back(a);
  ASSERT_TRUE(coin_child_ran("ExportInChild", args, 128 + SIGKILL, "an export killed with its coin staged"));
  EXPECT_EQ(wallet_recovery_pending_count(), 1);
  EXPECT_EQ(coins_in(WALLET_FOLDER_EXPORT_PENDING, 1), 1);

  for (bool nodes_up : {false, true}) {
    SCOPED_TRACE(nodes_up ? "nodes up" : "every node down");
    set_knob(
        -1, nodes_up ? [](TestnetNodeKnobs* k) { k->down = 0; } : [](TestnetNodeKnobs* k) { k->down = 1; });
    BootRecoveryReport report;
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
    EXPECT_EQ(wallet_recovery_pending_count(), 0);
    EXPECT_FALSE(std::filesystem::exists(wallet_ + "/" EXPORT_JOURNAL_NAME));
    std::string output;
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(out)) {
      output = e.path().string();
      ++files;
    }
    EXPECT_EQ(files, 1u);  // the output alone
    CoinRecord* coins = nullptr;
    size_t count = 0;
    ASSERT_EQ(coin_file_read_multi(output.c_str(), &coins, &count), RESULT_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(coins[0].serial_number, 4100u);
    coin_records_free(coins);
    EXPECT_EQ(coins_in(WALLET_FOLDER_BANK, 1), 0);
    EXPECT_EQ(coins_in(WALLET_FOLDER_EXPORT_PENDING, 1), 0);
    EXPECT_EQ(coins_in(WALLET_FOLDER_EXPORTED, 1), 1);
  }
}

}  // namespace

// The start's close of download journals whose open coins the wallet holds
// under its own numbers (locker_download_settle_held), against 25 simulated
// nodes: a journal closes only on the answers of 13 nodes given now, never
// on 12, and never on the wallet's own file alone (with every node down
// nothing closes; once the nodes answer again it does).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_child_test_support.h"
#include "coins/coin_file_name.h"
#include "coins/coin_file_write.h"
#include "coins/coin_net_test_support.h"
#include "coins/locker.h"
#include "coins/locker_download.h"
#include "coins/locker_journal.h"
#include "testing/process_test_support.h"

namespace {

using namespace coin_test;

constexpr const char* kCode = "SH12-CD34-EF56";
constexpr uint32_t kSerial = 500;

// A download of kCode's locker into "wallet", ended once every node was
// asked: the journal names the coin, the nodes renumbered it under its seeds.
TEST_CHILD(SettleHeldDownloadStopped) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  test_child_stop_at(locker_test_set_failpoint, "after_nodes");
  LockerDownloadResult dl;
  const CoreResult rc = locker_download(a.get("wallet").c_str(), kCode, nullptr, &dl);
  printf("the download ran to its end: result %d\n", static_cast<int>(rc));
  return 0;
}

class LockerSettleHeld : public LockerNetFixture {
 protected:
  size_t journals() { return recovery_journal_list(wallet_.c_str(), LOCKER_JOURNAL_EXTENSION).size(); }

  // Nodes 0 .. count-1 hold `own`'s numbers of the coin (the others keep
  // the seeds' numbers the download gave it).
  void own_numbers_on(const CoinRecord& own, int count) {
    for (int n = 0; n < count; ++n)
      ASSERT_EQ(testnet_node_set_coin_an(net, n, own.denomination, own.serial_number, own.an[n]), RESULT_SUCCESS);
  }
};

TEST_F(LockerSettleHeld, ClosesOnlyWhenThirteenNodesAnswerNowForTheWalletsOwnNumbers) {
  key_coin();
  const std::string payer = dir_ + "/payer";
  CoinRecord coin;
  ASSERT_EQ(testnet_issue_coins(net, 0, kSerial, 1, payer.c_str(), &coin), RESULT_SUCCESS);
  LockerPutResult put;
  ASSERT_EQ(locker_put(&coin, 1, kCode, nullptr, &put), RESULT_SUCCESS);
  ASSERT_EQ(put.success_count, 25);
  ASSERT_TRUE(coin_child_ran("SettleHeldDownloadStopped", coin_child_args(wallet_, dir_, &sim), TEST_CHILD_STOPPED,
                             "a locker download stopped once the nodes were asked"));
  ASSERT_EQ(journals(), 1u);

  // The wallet's one spendable file of the coin, under numbers of its own.
  CoinRecord own = coin;
  for (int n = 0; n < 25; ++n)
    for (int b = 0; b < 16; ++b) own.an[n][b] = static_cast<uint8_t>(0x40 + n + b);
  char name[128];
  ASSERT_EQ(coin_file_name_for_coin(name, sizeof name, own.denomination, own.serial_number, nullptr), RESULT_SUCCESS);
  ASSERT_EQ(coin_file_write_atomic((folder(WALLET_FOLDER_BANK) + "/" + name).c_str(), &own), RESULT_SUCCESS);

  // 12 nodes under the wallet's numbers: the seeds may still reach 13.
  ASSERT_NO_FATAL_FAILURE(own_numbers_on(own, 12));
  int closed = -1;
  EXPECT_EQ(locker_download_settle_held(wallet_.c_str(), &closed), RESULT_SUCCESS);
  EXPECT_EQ(closed, 0) << "closed on 12 nodes";
  EXPECT_EQ(journals(), 1u);

  // 13 under them, but no node answers: only answers given now count.
  ASSERT_NO_FATAL_FAILURE(own_numbers_on(own, 13));
  set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 1; });
  EXPECT_EQ(locker_download_settle_held(wallet_.c_str(), &closed), RESULT_SUCCESS);
  EXPECT_EQ(closed, 0) << "closed with no node answering";
  EXPECT_EQ(journals(), 1u);

  // The nodes answer again: 13 of them hold the wallet's numbers.
  set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 0; });
  EXPECT_EQ(locker_download_settle_held(wallet_.c_str(), &closed), RESULT_SUCCESS);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(journals(), 0u);
  memset(&own, 0, sizeof own);
  memset(&coin, 0, sizeof coin);
}

}  // namespace

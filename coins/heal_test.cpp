// Heal and the fracked-coin driver against 25 simulated nodes: a coin
// fracked on 5 nodes healed end to end, too few passing nodes, batches of a
// large folder, a key coin the nodes refuse (reseat, then encryption repair),
// write refusals and the driver's key rules.
#include "coins/heal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coins/repair_net_test_support.h"
#include "core/coin_status.h"
#include "core/wallet_gate.h"

namespace {

using namespace coin_test;

class Heal : public RepairNet {
 protected:
  FixFrackedRequest request() {
    FixFrackedRequest r{};
    r.wallet_path = wallet_.c_str();
    r.transport = &ops;
    return r;
  }
  // The driver over the wallet; the summary it gave.
  FixFrackedSummary fix(CoreResult expected = RESULT_SUCCESS) {
    FixFrackedSummary summary;
    FixFrackedRequest req = request();
    EXPECT_EQ(fix_fracked_coins(&req, &summary), expected);
    return summary;
  }
  HealContext context(const EncryptionKeyCoin& key) {
    HealContext ctx{};
    ctx.transport = &ops;
    ctx.key = key;
    return ctx;
  }
};

TEST_F(Heal, CoinFrackedOnFiveNodesIsHealedIntoBank) {
  EncryptionKeyCoin key = key_coin();
  CoinRecord coin = issue(1, 100, 1, WALLET_FOLDER_FRACKED)[0];
  const int broken[] = {2, 7, 11, 19, 24};
  for (int node : broken) scramble(coin, node);
  LogCapture log;

  FixFrackedSummary summary = fix();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(summary.processed, 1);
  EXPECT_EQ(summary.fixed, 1);
  EXPECT_EQ(summary.failed, 0);
  EXPECT_EQ(summary.errors, 0);

  // Fracked -> Grade -> Bank, with every status authentic.
  EXPECT_FALSE(exists(path_in(WALLET_FOLDER_FRACKED, coin)));
  EXPECT_FALSE(exists(path_in(WALLET_FOLDER_GRADE, coin)));
  ASSERT_TRUE(exists(path_in(WALLET_FOLDER_BANK, coin)));
  CoinRecord banked = read_coin(path_in(WALLET_FOLDER_BANK, coin));
  EXPECT_EQ(coin_node_status_count_authentic(&banked), 25);
  for (int i = 0; i < 25; ++i) EXPECT_TRUE(node_holds(i, coin)) << "node " << i;

  // Tickets from the 20 good nodes, FIX2 only on the 5.
  for (int i = 0; i < 25; ++i) {
    const bool bad = i == 2 || i == 7 || i == 11 || i == 19 || i == 24;
    EXPECT_EQ(fix_stats(i).get_ticket, bad ? 0u : 1u) << "node " << i;
    EXPECT_EQ(fix_stats(i).fix2, bad ? 1u : 0u) << "node " << i;
    EXPECT_EQ(fix_stats(i).fix2_adopted, bad ? 1u : 0u) << "node " << i;
  }
  EXPECT_TRUE(log.contains("Heal: Got 20 tickets"));
  EXPECT_TRUE(log.contains("Heal coin SN 100: 5 KALDU fixed, 20/25 passing -> "));
  encryption_key_result_clear(&key);
}

TEST_F(Heal, OutcomesOfHealedAuthenticAndCounterfeitCoins) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(0, 200, 3, WALLET_FOLDER_FRACKED);
  for (int node = 0; node < 3; ++node) scramble(coins[0], node);   // fracked: healed
  for (int node = 0; node < 14; ++node) scramble(coins[2], node);  // counterfeit: stays

  HealContext ctx = context(key);
  HealResult result;
  ASSERT_EQ(heal_locked(&ctx, wallet_.c_str(), &result), RESULT_SUCCESS);
  ASSERT_EQ(result.outcome_count, 3);
  EXPECT_EQ(result.healed, 1);
  EXPECT_EQ(result.authentic, 1);
  EXPECT_EQ(result.counterfeit, 1);
  for (int c = 0; c < 3; ++c) {
    const HealCoinOutcome& o = result.outcomes[c];
    if (o.serial_number == 200) {
      EXPECT_EQ(o.state, HEAL_STATE_HEALED);
      EXPECT_EQ(o.passing_before, 22);
      EXPECT_EQ(o.passing_after, 25);
      EXPECT_EQ(o.nodes_fixed, 3);
      EXPECT_EQ(o.fix_state[0], HEAL_FIX_FIXED);
      EXPECT_EQ(o.fix_state[5], HEAL_FIX_ALREADY);
      EXPECT_STREQ(o.folder, "Bank");
    } else if (o.serial_number == 201) {
      EXPECT_EQ(o.state, HEAL_STATE_AUTHENTIC);  // nothing to fix: graded into Bank
      EXPECT_STREQ(o.folder, "Bank");
    } else {
      EXPECT_EQ(o.state, HEAL_STATE_COUNTERFEIT);
      EXPECT_EQ(o.passing_before, 11);
    }
  }
  EXPECT_TRUE(exists(path_in(WALLET_FOLDER_BANK, coins[0])));
  EXPECT_TRUE(exists(path_in(WALLET_FOLDER_BANK, coins[1])));
  EXPECT_FALSE(exists(path_in(WALLET_FOLDER_FRACKED, coins[1])));
  EXPECT_TRUE(exists(path_in(WALLET_FOLDER_FRACKED, coins[2])));
  // The counterfeit coin's nodes were not touched: nothing adopted its numbers there.
  for (int node = 0; node < 14; ++node) EXPECT_FALSE(node_holds(node, coins[2]));
  heal_result_free(&result);
  encryption_key_result_clear(&ctx.key);
  encryption_key_result_clear(&key);
}

// A coin whose file lacks 12 nodes' answers (a POWN whose answers were lost)
// while all 25 nodes hold its numbers: the driver counts it fixed, so it
// leaves Fracked for Bank.
TEST_F(Heal, ACoinEveryNodePassesLeavesFrackedForBank) {
  EncryptionKeyCoin key = key_coin();
  CoinRecord coin = issue(0, 250, 1, WALLET_FOLDER_FRACKED)[0];
  CoinRecord stale = read_coin(path_in(WALLET_FOLDER_FRACKED, coin));
  for (int node = 0; node < 12; ++node) stale.node_status[node] = COIN_NODE_STATUS_UNKNOWN_TIMEOUT;
  ASSERT_EQ(coin_file_save(path_in(WALLET_FOLDER_FRACKED, coin).c_str(), &stale), RESULT_SUCCESS);

  FixFrackedSummary summary = fix();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(summary.processed, 1);
  EXPECT_EQ(summary.fixed, 1);
  EXPECT_FALSE(exists(path_in(WALLET_FOLDER_FRACKED, coin)));
  ASSERT_TRUE(exists(path_in(WALLET_FOLDER_BANK, coin)));
  CoinRecord banked = read_coin(path_in(WALLET_FOLDER_BANK, coin));
  EXPECT_EQ(coin_node_status_count_authentic(&banked), 25);
  encryption_key_result_clear(&key);
}

TEST_F(Heal, TooFewPassingNodesFailsWithoutTickets) {
  EncryptionKeyCoin key = key_coin();
  CoinRecord coin = issue(0, 300, 1, WALLET_FOLDER_FRACKED)[0];
  // 13 passing nodes, one of them unavailable: 12 candidates.
  for (int node = 0; node < 12; ++node) scramble(coin, node);
  sim.set_unavailable(24, true);
  LogCapture log;
  FixFrackedSummary summary = fix();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(summary.processed, 1);
  EXPECT_EQ(summary.failed, 1);
  EXPECT_TRUE(log.contains("Heal: Not enough passing KALDU across all coins (12 < 13)"));
  EXPECT_EQ(total(&TestnetFixServiceStats::get_ticket), 0u);
  EXPECT_EQ(total(&TestnetFixServiceStats::fix2), 0u);
  EXPECT_TRUE(exists(path_in(WALLET_FOLDER_FRACKED, coin)));
  encryption_key_result_clear(&key);
}

TEST_F(Heal, LargeFolderHealsInBatches) {
  // Passes of four coins here (HEAL_BATCH_MAX in a product build): nine coins
  // take three passes, the last with one coin.
  struct BatchMax {
    BatchMax() { heal_test_set_batch_max(4); }
    ~BatchMax() { heal_test_set_batch_max(0); }
  } batch_max;
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(0, 1000, 9, WALLET_FOLDER_FRACKED);
  for (const CoinRecord& c : coins) scramble(c, 4);
  LogCapture log;
  FixFrackedSummary summary = fix();
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(summary.processed, 9);
  EXPECT_EQ(summary.fixed, 9);
  // Three passes: each node vouched three times, the broken node got three FIX2.
  EXPECT_EQ(fix_stats(0).get_ticket, 3u);
  EXPECT_EQ(fix_stats(4).fix2, 3u);
  EXPECT_EQ(fix_stats(4).fix2_adopted, 9u);
  EXPECT_TRUE(log.contains("Heal: batch of 4 coins (5 to 8 of 9)"));
  EXPECT_TRUE(log.contains("Heal: batch of 1 coins (9 to 9 of 9)"));
  for (const CoinRecord& c : coins) EXPECT_TRUE(exists(path_in(WALLET_FOLDER_BANK, c)));
  encryption_key_result_clear(&key);
}

TEST_F(Heal, RefusedKeyCoinsAreReseatedThenRepaired) {
  // Two key coins, both unreadable for nodes 0-13: Detect is refused with the
  // first, then with the reseated one; the encryption repair teaches the 14
  // nodes the second key again and the heal goes on.
  EncryptionKeyCoin k1 = key_coin(900001);
  EncryptionKeyCoin k2 = key_coin(900002);
  for (int node = 0; node < 14; ++node) {
    scramble_key(k1, node);
    scramble_key(k2, node);
  }
  CoinRecord coin = issue(0, 400, 1, WALLET_FOLDER_FRACKED)[0];
  scramble(coin, 20);
  LogCapture log;
  FixFrackedSummary summary = fix();
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(log.contains("rejected; reseating + retrying"));
  EXPECT_TRUE(log.contains("also rejected"));
  EXPECT_TRUE(log.contains("fix_encryption fixed 14 KALDUs; retrying Detect once"));
  EXPECT_EQ(summary.fixed, 1);
  EXPECT_TRUE(exists(path_in(WALLET_FOLDER_BANK, coin)));
  encryption_key_result_clear(&k1);
  encryption_key_result_clear(&k2);
}

TEST_F(Heal, ATakenGradeNameLeavesTheHealedCoinInFracked) {
  EncryptionKeyCoin key = key_coin();
  CoinRecord coin = issue(0, 500, 1, WALLET_FOLDER_FRACKED)[0];
  scramble(coin, 3);
  const Bytes other = {1, 2, 3};
  test_write_file(path_in(WALLET_FOLDER_GRADE, coin), other);  // another task's file
  LogCapture log;
  HealContext ctx = context(key);
  HealResult result;
  ASSERT_EQ(heal_run(&ctx, wallet_.c_str(), &result), RESULT_SUCCESS);
  EXPECT_EQ(result.healed, 1);
  ASSERT_EQ(result.outcome_count, 1);
  EXPECT_STREQ(result.outcomes[0].folder, "Fracked");
  EXPECT_TRUE(log.contains("Heal: Failed to move"));
  // The healed statuses are on disk in Fracked; the other file is untouched.
  CoinRecord kept = read_coin(path_in(WALLET_FOLDER_FRACKED, coin));
  EXPECT_EQ(coin_node_status_count_authentic(&kept), 25);
  EXPECT_EQ(test_read_bytes(path_in(WALLET_FOLDER_GRADE, coin)), other);
  heal_result_free(&result);
  encryption_key_result_clear(&ctx.key);
  encryption_key_result_clear(&key);
}

TEST_F(Heal, DriverNeedsAKeyOutsideTheCoinsBeingHealed) {
  CoinRecord coin = issue(0, 600, 1, WALLET_FOLDER_FRACKED)[0];
  scramble(coin, 1);
  LogCapture log;
  FixFrackedSummary summary;
  FixFrackedRequest req = request();
  EXPECT_EQ(fix_fracked_coins(&req, &summary), RESULT_ERROR);
  EXPECT_TRUE(log.contains("no encryption key available outside the 1 coin(s) being healed"));
  EXPECT_TRUE(exists(path_in(WALLET_FOLDER_FRACKED, coin)));

  FixFrackedRequest bad = req;
  bad.transport = nullptr;
  EXPECT_EQ(fix_fracked_coins(&bad, &summary), RESULT_INVALID_PARAM);
  bad = req;
  bad.wallet_path = nullptr;
  EXPECT_EQ(fix_fracked_coins(&bad, &summary), RESULT_INVALID_PARAM);
  EXPECT_EQ(fix_fracked_coins(nullptr, &summary), RESULT_INVALID_PARAM);
}

TEST(HealNames, StateNames) {
  EXPECT_STREQ(heal_state_name(HEAL_STATE_PARTIAL), "partially_healed");
  EXPECT_STREQ(heal_state_name(HEAL_STATE_ERROR), "error");
  EXPECT_STREQ(heal_state_name(42), "unknown");
}

}  // namespace

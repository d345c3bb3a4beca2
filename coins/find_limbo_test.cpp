// Find and limbo recovery against 25 simulated nodes: a Limbo coin with its
// Pending copy resolved to the right numbers and graded, unpaired coins left
// in Limbo, nodes that do not answer, a coin the POWN journal names asked
// with its proposed numbers, and the Find body.
#include "coins/find_limbo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "coins/coin_file_write.h"
#include "coins/coin_pown.h"
#include "coins/deposit_journal.h"
#include "coins/repair_net_test_support.h"
#include "core/coin_status.h"

namespace {

using namespace coin_test;

TEST(FindBody, ProposedNumbersTravelOnlyWhenAsked) {
  CoinRecord coin = make_coin(5, 2);
  memset(coin.pan, 0xAB, sizeof coin.pan);
  coin.flag |= COIN_FLAG_HAS_PANS;
  const uint8_t zero[16] = {0};
  for (uint8_t use : {0, 1}) {
    FindBodyContext ctx = {&coin, 1, use};
    Bytes body;
    ASSERT_EQ(node_body(find_build_body, 3, &ctx, &body), RESULT_SUCCESS);
    ASSERT_EQ(body.size(), 37u);
    EXPECT_EQ(body[0], 2);
    EXPECT_EQ(body[4], 5);
    EXPECT_EQ(memcmp(body.data() + 5, coin.an[3], 16), 0);
    EXPECT_EQ(memcmp(body.data() + 21, use ? coin.pan[3] : zero, 16), 0) << (int)use;
  }
  FindCoinResult r{};
  r.an_matches = 10;
  r.pan_matches = 14;
  EXPECT_EQ(find_verdict(&r), 2);  // 24 matches: fracked
  r.an_matches = 11;
  EXPECT_EQ(find_verdict(&r), 1);
  r.an_matches = 0;
  r.pan_matches = 12;
  EXPECT_EQ(find_verdict(&r), 3);
}

class Limbo : public RepairNet {
 protected:
  // A coin whose ownership change left nodes 0 .. moved-1 holding the new
  // numbers: the old copy in Pending, the new one in Limbo (statuses unknown).
  struct Split {
    CoinRecord old_coin;
    CoinRecord new_coin;
  };
  Split make_limbo(uint32_t serial, int moved, bool with_pending = true) {
    Split s;
    s.old_coin = issue(0, serial, 1, WALLET_FOLDER_PENDING)[0];
    if (!with_pending) {
      EXPECT_EQ(remove(path_in(WALLET_FOLDER_PENDING, s.old_coin).c_str()), 0);
    }
    s.new_coin = s.old_coin;
    for (int node = 0; node < 25; ++node) {
      for (int b = 0; b < 16; ++b) s.new_coin.an[node][b] = (uint8_t)(serial + node * 7 + b);
      s.new_coin.node_status[node] = COIN_NODE_STATUS_UNKNOWN_TIMEOUT;
      if (node < moved) {
        EXPECT_EQ(testnet_node_set_coin_an(net, node, 0, serial, s.new_coin.an[node]), RESULT_SUCCESS);
      }
    }
    coin_write_plaintext_mode_begin();
    EXPECT_EQ(coin_file_save(path_in(WALLET_FOLDER_LIMBO, s.new_coin).c_str(), &s.new_coin), RESULT_SUCCESS);
    coin_write_plaintext_mode_end();
    return s;
  }
  // The folders that hold the coin (Pending, which keeps the copy from
  // before the change, not counted).
  int names_of(const CoinRecord& coin) {
    int n = 0;
    for (int folder : {WALLET_FOLDER_LIMBO, WALLET_FOLDER_GRADE, WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED,
                       WALLET_FOLDER_COUNTERFEIT, WALLET_FOLDER_TRASH})
      n += exists(path_in(folder, coin));
    return n;
  }
  // find_limbo_coins_locked over this wallet.
  CoreResult find_locked(uint8_t use_pans, FindSummary* summary) {
    FindContext ctx = {wallet_.c_str(), use_pans};
    return find_limbo_coins_locked(&ctx, summary);
  }
  // The coin is filed under the new numbers: a pass on the first `moved`
  // nodes (each holds it); a node still holding the old number is recorded
  // failed, never a pass, so the coin waits in Fracked for Fix.
  void expect_filed_split(const Split& s, int moved, CoinRecord* filed) {
    const int folder = moved == 25 ? WALLET_FOLDER_BANK : WALLET_FOLDER_FRACKED;
    ASSERT_TRUE(exists(path_in(folder, s.old_coin)));
    EXPECT_FALSE(exists(path_in(folder == WALLET_FOLDER_BANK ? WALLET_FOLDER_FRACKED : WALLET_FOLDER_BANK, s.old_coin)));
    *filed = read_coin(path_in(folder, s.old_coin));
    for (int node = 0; node < 25; ++node) {
      EXPECT_EQ(memcmp(filed->an[node], s.new_coin.an[node], 16), 0) << node;
      EXPECT_EQ(node_holds(node, *filed), node < moved) << node;
      EXPECT_EQ(coin_node_status_verdict(filed->node_status[node]) == COIN_VERDICT_AUTHENTIC, node < moved) << node;
    }
  }
};

TEST_F(Limbo, PairedCoinIsResolvedByFindAndGraded) {
  EncryptionKeyCoin key = key_coin();
  // Both entries: the health check's (use_pans set) and cmd_find's (off);
  // the pair's newer numbers travel either way.
  for (uint8_t use_pans : {1, 0}) {
    SCOPED_TRACE(use_pans);
    Split s = make_limbo(700 + use_pans, 15);
    FindContext ctx = {wallet_.c_str(), use_pans};
    FindSummary summary;
    if (use_pans)
      ASSERT_EQ(find_limbo_coins_locked(&ctx, &summary), RESULT_SUCCESS);
    else
      ASSERT_EQ(cmd_find(&ctx, &summary), RESULT_SUCCESS);
    EXPECT_EQ(summary.processed, 1);
    EXPECT_EQ(summary.authentic, 1);
    EXPECT_EQ(summary.with_pan_matches, 1);
    EXPECT_EQ(summary.unpaired, 0);

    CoinRecord filed;
    ASSERT_NO_FATAL_FAILURE(expect_filed_split(s, 15, &filed));
    EXPECT_EQ(coin_node_status_count_authentic(&filed), 15);
    EXPECT_FALSE(exists(path_in(WALLET_FOLDER_LIMBO, s.old_coin)));
    EXPECT_FALSE(exists(path_in(WALLET_FOLDER_PENDING, s.old_coin)));
    EXPECT_FALSE(exists(path_in(WALLET_FOLDER_GRADE, s.old_coin)));
  }
  encryption_key_result_clear(&key);
}

// Offline twin: with every node down nothing is decided and both copies
// stay; with the nodes back the same pair is resolved once.
TEST_F(Limbo, EveryNodeDownKeepsBothCopiesThenTheNodesResolveThePair) {
  EncryptionKeyCoin key = key_coin();
  Split s = make_limbo(705, 15);
  set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 1; });
  FindSummary summary;
  find_locked(1, &summary);
  EXPECT_EQ(summary.authentic, 0);
  EXPECT_TRUE(exists(path_in(WALLET_FOLDER_LIMBO, s.new_coin)));
  EXPECT_TRUE(exists(path_in(WALLET_FOLDER_PENDING, s.old_coin)));
  EXPECT_FALSE(exists(path_in(WALLET_FOLDER_BANK, s.old_coin)));
  EXPECT_FALSE(exists(path_in(WALLET_FOLDER_TRASH, s.old_coin)));

  set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 0; });
  ASSERT_EQ(find_locked(1, &summary), RESULT_SUCCESS);
  EXPECT_EQ(summary.authentic, 1);
  CoinRecord filed;
  ASSERT_NO_FATAL_FAILURE(expect_filed_split(s, 15, &filed));
  EXPECT_EQ(coin_node_status_count_authentic(&filed), 15);
  EXPECT_FALSE(exists(path_in(WALLET_FOLDER_LIMBO, s.old_coin)));
  EXPECT_FALSE(exists(path_in(WALLET_FOLDER_PENDING, s.old_coin)));
  encryption_key_result_clear(&key);
}

TEST_F(Limbo, UnpairedCoinStaysInLimbo) {
  EncryptionKeyCoin key = key_coin();
  Split s = make_limbo(710, 10, false);
  LogCapture log;
  FindContext ctx = {wallet_.c_str(), 1};
  FindSummary summary;
  ASSERT_EQ(cmd_find(&ctx, &summary), RESULT_SUCCESS);
  EXPECT_EQ(summary.unpaired, 1);
  EXPECT_EQ(summary.processed, 0);
  EXPECT_TRUE(exists(path_in(WALLET_FOLDER_LIMBO, s.new_coin)));
  EXPECT_FALSE(exists(path_in(WALLET_FOLDER_TRASH, s.new_coin)));
  EXPECT_TRUE(log.contains("find_limbo_coins: No paired coins to process"));
  EXPECT_EQ(total(&TestnetFixServiceStats::find), 0u);
  FindContext none = {nullptr, 1};
  EXPECT_EQ(cmd_find(&none, &summary), RESULT_INVALID_PARAM);
  encryption_key_result_clear(&key);
}

TEST_F(Limbo, NodesWithoutAnAnswerKeepTheNewNumber) {
  EncryptionKeyCoin key = key_coin();
  Split s = make_limbo(720, 15);
  set_knob(3, [](TestnetNodeKnobs* k) { k->down = 1; });  // holds the new number, never answers
  FindSummary summary;
  ASSERT_EQ(find_locked(1, &summary), RESULT_SUCCESS);
  EXPECT_EQ(summary.fracked, 1);
  EXPECT_EQ(summary.with_errors, 1);
  ASSERT_TRUE(exists(path_in(WALLET_FOLDER_FRACKED, s.old_coin)));
  CoinRecord kept = read_coin(path_in(WALLET_FOLDER_FRACKED, s.old_coin));
  EXPECT_EQ(memcmp(kept.an[3], s.new_coin.an[3], 16), 0);
  EXPECT_EQ(coin_node_status_count_authentic(&kept), 14);
  EXPECT_FALSE(exists(path_in(WALLET_FOLDER_LIMBO, s.old_coin)));
  encryption_key_result_clear(&key);
}

TEST_F(Limbo, AJournalledCoinIsAskedWithItsProposedNumbers) {
  EncryptionKeyCoin key = key_coin();
  // No Pending copy: the POWN journal holds the old and proposed numbers.
  Split s = make_limbo(730, 15, false);
  CoinRecord journalled = s.old_coin;
  memcpy(journalled.pan, s.new_coin.an, sizeof journalled.pan);
  const std::string name = name_of(s.new_coin);
  const char* names[1] = {name.c_str()};
  const uint8_t ad[16] = {0};
  ASSERT_EQ(deposit_journal_write(wallet_.c_str(), &journalled, names, 1, 0, ad, nullptr), RESULT_SUCCESS);
  ASSERT_EQ(deposit_journal_count(wallet_.c_str()), 1);

  FindSummary summary;
  ASSERT_EQ(find_locked(0, &summary), RESULT_SUCCESS);  // proposed numbers travel all the same
  EXPECT_EQ(summary.unpaired, 0);
  EXPECT_EQ(summary.authentic, 1);
  EXPECT_EQ(summary.with_pan_matches, 1);
  CoinRecord filed;
  ASSERT_NO_FATAL_FAILURE(expect_filed_split(s, 15, &filed));
  EXPECT_FALSE(exists(path_in(WALLET_FOLDER_LIMBO, s.old_coin)));
  EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 0);  // filed to Fracked: entry gone
  uint8_t pans[25][16], olds[25][16];
  EXPECT_EQ(deposit_journal_lookup(wallet_.c_str(), s.old_coin.denomination, 730, pans, olds), RESULT_NOT_FOUND);
  encryption_key_result_clear(&key);
}

// The old number still standing on 13 or more nodes: the coin is not the
// wallet's, whatever the count of answers. It stays in Limbo with its journal
// entry (for a repeat of the change), never in Bank with the old numbers.
TEST_F(Limbo, TheOldNumberOnThirteenNodesIsNoOwnership) {
  EncryptionKeyCoin key = key_coin();
  for (bool journalled : {false, true}) {
    SCOPED_TRACE(journalled);
    const uint32_t serial = journalled ? 741 : 740;
    Split s = make_limbo(serial, 12, !journalled);
    if (journalled) {
      CoinRecord entry = s.old_coin;
      memcpy(entry.pan, s.new_coin.an, sizeof entry.pan);
      const std::string name = name_of(s.new_coin);
      const char* names[1] = {name.c_str()};
      const uint8_t ad[16] = {0};
      ASSERT_EQ(deposit_journal_write(wallet_.c_str(), &entry, names, 1, 0, ad, nullptr), RESULT_SUCCESS);
    }
    FindSummary summary;
    ASSERT_EQ(find_locked(1, &summary), RESULT_SUCCESS);
    EXPECT_TRUE(exists(path_in(WALLET_FOLDER_LIMBO, s.new_coin)));
    for (int folder : {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED, WALLET_FOLDER_COUNTERFEIT, WALLET_FOLDER_GRADE})
      EXPECT_FALSE(exists(path_in(folder, s.old_coin))) << folder;
    if (journalled) {
      uint8_t pans[25][16], olds[25][16];
      EXPECT_EQ(deposit_journal_lookup(wallet_.c_str(), s.old_coin.denomination, serial, pans, olds), RESULT_SUCCESS);
    } else {
      EXPECT_TRUE(exists(path_in(WALLET_FOLDER_PENDING, s.old_coin)));
    }
  }
  encryption_key_result_clear(&key);
}

#ifdef OMBRIX_FAILPOINTS
// A Limbo file that cannot be removed once its coin is in Grade: the Grade
// copy is taken back, so the coin stays under one name (Limbo, with its
// Pending copy) and the run says it failed; the other coin of the run is
// graded. When the Grade copy cannot be taken back either, the run stops
// before grading (the coin is then under two names until the next run, and
// nothing graded moves it on). Either way a later run files it once.
TEST_F(Limbo, ALimboFileThatCannotBeRemovedLeavesTheCoinUnderOneName) {
  EncryptionKeyCoin key = key_coin();
  struct Case {
    const char* name;
    int failing;  // removals that fail
    bool graded;  // the run went on to grade
  } cases[] = {{"the Limbo file", 1, true}, {"the Limbo file and the Grade copy", 2, false}};
  uint32_t serial = 750;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Split pair[2] = {make_limbo(serial, 25), make_limbo(serial + 1, 25)};
    serial += 2;
    find_limbo_test_fail_removals(c.failing);
    LogCapture log;
    FindSummary summary;
    EXPECT_EQ(find_locked(1, &summary), RESULT_FILE_ERROR);
    find_limbo_test_fail_removals(0);
    EXPECT_TRUE(log.contains("find_limbo_coins: Failed to remove Limbo file"));
    // The first pair filed is the one whose removal failed.
    const int stuck = exists(path_in(WALLET_FOLDER_GRADE, pair[0].old_coin)) ||
                              (c.graded && exists(path_in(WALLET_FOLDER_LIMBO, pair[0].new_coin)))
                          ? 0
                          : 1;
    const Split& s = pair[stuck];
    const Split& other = pair[1 - stuck];
    EXPECT_TRUE(exists(path_in(WALLET_FOLDER_LIMBO, s.new_coin)));
    EXPECT_TRUE(exists(path_in(WALLET_FOLDER_PENDING, s.old_coin)));  // kept for the next run
    EXPECT_EQ(names_of(s.old_coin), c.graded ? 1 : 2);
    EXPECT_FALSE(exists(path_in(WALLET_FOLDER_BANK, s.old_coin)));
    // The other pair: graded when the run went on, else not yet looked at.
    EXPECT_EQ(names_of(other.old_coin), 1);
    EXPECT_EQ(exists(path_in(WALLET_FOLDER_BANK, other.old_coin)), c.graded);
    EXPECT_EQ(exists(path_in(WALLET_FOLDER_LIMBO, other.new_coin)), !c.graded);

    ASSERT_EQ(find_locked(1, &summary), RESULT_SUCCESS);
    for (const Split& p : pair) {
      EXPECT_EQ(names_of(p.old_coin), 1);
      EXPECT_TRUE(exists(path_in(WALLET_FOLDER_BANK, p.old_coin)));
      EXPECT_FALSE(exists(path_in(WALLET_FOLDER_PENDING, p.old_coin)));
    }
  }
  encryption_key_result_clear(&key);
}

// Offline twin: the removal keeps failing while the nodes come back (every
// node down, then 12 up, then all up): after each run the coin is under one
// name; once removals work again it is filed once.
TEST_F(Limbo, ALimboFileThatCannotBeRemovedWhileNodesComeBack) {
  EncryptionKeyCoin key = key_coin();
  Split s = make_limbo(760, 15);
  struct Stage {
    const char* name;
    int up;  // nodes 0 .. up-1 answer
  } stages[] = {{"every node down", 0}, {"12 nodes up", 12}, {"every node up", 25}};
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.name);
    set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 1; });
    for (int node = 0; node < stage.up; ++node) set_knob(node, [](TestnetNodeKnobs* k) { k->down = 0; });
    find_limbo_test_fail_removals(1);
    FindSummary summary;
    EXPECT_NE(find_locked(1, &summary), RESULT_SUCCESS);
    find_limbo_test_fail_removals(0);
    EXPECT_EQ(names_of(s.old_coin), 1);
    EXPECT_TRUE(exists(path_in(WALLET_FOLDER_LIMBO, s.new_coin)));
    EXPECT_TRUE(exists(path_in(WALLET_FOLDER_PENDING, s.old_coin)));
  }
  FindSummary summary;
  ASSERT_EQ(find_locked(1, &summary), RESULT_SUCCESS);
  CoinRecord filed;
  ASSERT_NO_FATAL_FAILURE(expect_filed_split(s, 15, &filed));
  EXPECT_EQ(names_of(s.old_coin), 1);
  encryption_key_result_clear(&key);
}
#endif

TEST_F(Limbo, FindNeedsAKeyAndAPath) {
  CoinRecord coin = make_coin(9);
  FindSummary summary;
  FindCoinResult result;
  FindContext ctx = {wallet_.c_str(), 0};
  LogCapture log;
  EXPECT_EQ(find_execute(&ctx, &coin, 1, &summary, &result), RESULT_ERROR);
  EXPECT_TRUE(log.contains("Find: No encryption key available"));
  FindContext none = {nullptr, 0};
  EXPECT_EQ(find_run(&none, &coin, 1, &summary, &result), RESULT_INVALID_PARAM);
  EXPECT_EQ(find_run(&ctx, &coin, 1, &summary, nullptr), RESULT_INVALID_PARAM);
}

}  // namespace

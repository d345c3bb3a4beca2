/*
 * Runs credit sessions against the simulated nodes and checks both sides of the exchange: the coin
 * files in Grade and the credit and mint counts each node holds. Tests issue legacy coins, bend
 * the answers of chosen nodes with knobs, run or recover a session, then compare the result with
 * the wallet, the journal and the request counts. Thirteen of the 25 nodes is the number that
 * decides, so knobs and damaged coins are set on nodes 0 to 12 or on the other twelve. The kill
 * tests run the session in a child process that ends at a named failpoint, so that the recovery in
 * the parent has only the journal, the saved files and the nodes' state to go on.
 */
#include "coins/convert_credit.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "coins/coin_child_test_support.h"
#include "coins/coin_detect.h"
#include "coins/coin_file_name.h"
#include "coins/coin_net_test_support.h"
#include "core/fs_durable.h"
#include "testnet/convert_service.h"
#include "testnet/credit_service.h"
#include "testnet/legacy_coins.h"
#include "testing/process_test_support.h"

namespace {

using namespace coin_test;
namespace fs = std::filesystem;

constexpr const char* kTask = "credit-task";
constexpr const char* kBatch = "batch-1";
// Units in one whole TK. The TKv2 coin of 85.125 TK is therefore 8,512,500,000 units.
constexpr uint64_t TK = 100000000ULL;

// Tests read a session's outcome from three places: the result structure, the Grade folder and the
// per-node state. The helpers here keep the expected numbers tied to the one legacy batch.
class ConvertCredit : public ConvertNetFixture {
 protected:
  // The context and journal() must use the same batch id, or the tests would look for the journal
  // at the wrong path.
  ConvertCredit() : ConvertNetFixture(kTask, kBatch) {}

  // Three 1 TK TKv1 coins and one TKv2 coin (85.125 TK): 88 whole TK.
  std::vector<LegacyCoin> legacy_batch() {
    // The vector is sized first because both issue calls write into it in place. Order matters to
    // the tests: indexes 0 to 2 are TKv1, serial numbers from 1000, and index 3 is the TKv2 coin.
    std::vector<LegacyCoin> coins(4);
    EXPECT_EQ(
        testnet_issue_legacy_coins(service, TESTNET_LEGACY_TKV1, 1000, 3, (dir_ + "/old.stack").c_str(), coins.data()),
        RESULT_SUCCESS);
    EXPECT_EQ(testnet_issue_legacy_coins(service, TESTNET_LEGACY_TKV2, 5000, 1, (dir_ + "/old.bin").c_str(),
                                         coins.data() + 3),
              RESULT_SUCCESS);
    return coins;
  }

  // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
  std::string journal() {
    char path[512];
    EXPECT_EQ(credit_journal_path(wallet_.c_str(), kBatch, path, sizeof path), RESULT_SUCCESS);
    return path;
  }

  // Sets the knobs of one command on nodes `first` to `last`, both included. Each node's knobs
  // start from their defaults, so a call replaces what an earlier one set for that command, and an
  // empty `change` puts the nodes back to normal.
  void set_credit_knobs(int first, int last, uint8_t command, const std::function<void(TestnetConvertKnobs*)>& change) {
    for (int n = first; n <= last; ++n) {
      TestnetConvertKnobs k;
      testnet_convert_knobs_init(&k);
      change(&k);
      ASSERT_EQ(testnet_convert_set_knobs(convert_, n, command, &k), RESULT_SUCCESS);
    }
  }
  // The legacy batch run with nodes 0 to 12 silent (`silence`, a
  // TestnetConvertSilence) on the 176 requests that carry coins.
  CoreResult run_with_thirteen_silent(uint8_t silence, ConvertCreditResult* result) {
    std::vector<LegacyCoin> coins = legacy_batch();
    // With silent_coins_only the balance query, a 176 without coins, is still answered by these
    // nodes. The twelve others can neither credit nor refuse a coin alone, since either verdict
    // takes more than 12.
    set_credit_knobs(0, 12, CREDIT_CMD_AUTHENTICATE, [silence](TestnetConvertKnobs* k) {
      k->silence = silence;
      k->silent_coins_only = 1;
    });
    return convert_credit_run_gated(coins.data(), 4, &context_, result);
  }

  // Runs the credit session of `coins` in a child that ends at the credit
  // failpoint `point` (its `hit`th pass); with `password` the child unlocks
  // the encrypted wallet first. The check that it ended there.
  ::testing::AssertionResult killed_session(const std::vector<LegacyCoin>& coins, const char* point, int hit,
                                            const char* password = nullptr) {
    // The child ends through _exit, which runs no destructors, so nothing held only in its memory
    // reaches the parent. The expected exit code is the failpoint's own: a session that runs to
    // its normal end without reaching the point fails the check.
    std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
    args.push_back(coin_child_arg("convert", "1"));
    if (password != nullptr) args.push_back(coin_child_arg("password", password));
    for (const std::string& a : coin_child_credit_args(coins, context_, point, hit)) args.push_back(a);
    return coin_child_ran("ConvertCreditInChild", args, FS_FAILPOINT_EXIT_CODE,
                          std::string("a credit session ended at ") + point + " #" + std::to_string(hit));
  }

  // The coins in Grade, read back.
  std::vector<CoinRecord> grade_coins(std::vector<std::string>* names = nullptr) {
    // With the error code passed, a missing Grade folder gives an empty list instead of an
    // exception. An unreadable file is reported and skipped in both lists, so `names` and the
    // coins stay in step. The order is that of the directory and must not be relied on.
    std::vector<CoinRecord> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(WALLET_FOLDER_GRADE), ec)) {
      CoinRecord c;
      if (coin_file_read(e.path().c_str(), &c) != RESULT_SUCCESS) {
        ADD_FAILURE() << "unreadable " << e.path();
        continue;
      }
      out.push_back(c);
      if (names) names->push_back(e.path().filename().string());
    }
    return out;
  }

  // Sixteen coins, eight of 1 TK and eight of 10 TK, tagged, each once, that
  // the nodes pass (Detect under the key coin), each minted once on every node.
  void expect_sixteen() { expect_minted(8, 8); }
  // Checks the wallet first and the nodes second. The file counts show that nothing is missing or
  // saved twice, the detection that the saved authenticity numbers are those the nodes hold, and
  // the node state that each node minted just as many coins as were saved.
  void expect_minted(int want_ones, int want_tens) {
    std::vector<std::string> names;
    std::vector<CoinRecord> coins = grade_coins(&names);
    ASSERT_EQ((int)coins.size(), want_ones + want_tens);
    int ones = 0, tens = 0;
    std::set<std::pair<int, uint32_t>> distinct;
    for (const CoinRecord& c : coins) {
      ones += c.denomination == 0;
      tens += c.denomination == 1;
      // A serial number identifies a coin only together with its denomination: the same number may
      // occur once among the 1 TK coins and once among the 10 TK coins.
      distinct.insert({c.denomination, c.serial_number});
    }
    EXPECT_EQ(ones, want_ones);
    EXPECT_EQ(tens, want_tens);
    EXPECT_EQ(distinct.size(), coins.size());
    for (const std::string& n : names) EXPECT_TRUE(coin_file_name_has_tag(n.c_str(), kTask)) << n;
    EncKey enc{&key_, 1, nullptr, 0};
    DetectSummary summary{};
    std::vector<DetectCoinResult> results(coins.size());
    ASSERT_EQ(detect_execute(&enc, coins.data(), (int)coins.size(), &summary, results.data()), RESULT_SUCCESS);
    // All 25 nodes must pass the coin, not just the 13 a decision needs, so a pickup that missed a
    // node shows up here.
    for (const DetectCoinResult& r : results) EXPECT_EQ(r.passes, 25);
    // For the full batch each node was credited 88.125 TK and minted 88, which leaves 0.125 TK or
    // 12,500,000 units. A coin credited twice would leave at least one whole TK and fail the check
    // on the value.
    for (int n = 0; n < 25; ++n) {
      TestnetCreditNodeState st;
      ASSERT_EQ(testnet_credit_node_state(credit_, n, &st), RESULT_SUCCESS);
      EXPECT_EQ((int)st.minted, want_ones + want_tens) << "node " << n;
      EXPECT_LT(st.value, TK) << "node " << n;  // only the fraction stays
    }
  }
};

// The credit is 3 + 85.125 = 88.125 TK. The plan splits the 88 whole TK into 8 coins of 1 TK and 8
// of 10 TK, hence 16 notes. accepted_units keeps the fraction, minted_units does not.
TEST_F(ConvertCredit, ThreeTkv1AndOneTkv2BecomeSixteenCoinsInGrade) {
  std::vector<LegacyCoin> coins = legacy_batch();
  auto result = std::make_unique<ConvertCreditResult>();
  ASSERT_EQ(convert_credit_run_gated(coins.data(), 4, &context_, result.get()), RESULT_SUCCESS);
  EXPECT_EQ(result->notes_written, 16u);
  EXPECT_EQ(result->rejected, 0u);
  EXPECT_EQ(result->unjudged, 0u);
  EXPECT_EQ(result->accepted_units, 8812500000ull);
  EXPECT_EQ(result->minted_units, 88 * TK);
  EXPECT_EQ(result->minted_value, 88 * TK);
  EXPECT_EQ(result->responding_nodes, 25);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(result->accepted[i], 1) << i;
  EXPECT_FALSE(exists(journal()));
  EXPECT_FALSE(exists(journal() + ".tmp"));
  expect_sixteen();
}

// More than 12 nodes refusing a coin condemn it; a counterfeit among good
// coins is refused and the rest converted.
TEST_F(ConvertCredit, ACoinRefusedByThirteenNodesIsRejectedTheRestMinted) {
  std::vector<LegacyCoin> coins = legacy_batch();
  // Changing one byte of the authenticity number is enough for a node to refuse the coin. Thirteen
  // refusals pass the limit of 12, so the coin is rejected, not unjudged.
  for (int n = 0; n < 13; ++n) coins[1].an[n][0] ^= 0xFF;  // 12 nodes still accept it
  auto result = std::make_unique<ConvertCreditResult>();
  ASSERT_EQ(convert_credit_run_gated(coins.data(), 4, &context_, result.get()), RESULT_SUCCESS);
  EXPECT_EQ(result->rejected, 1u);
  EXPECT_EQ(result->rejected_units, 1 * TK);
  EXPECT_EQ(result->accepted[1], 0);
  EXPECT_EQ(result->unjudged_flags[1], 0);
  // 87.125 TK stay credited without the refused coin, and the fraction is not minted.
  EXPECT_EQ(result->minted_units, 87 * TK);
  EXPECT_FALSE(exists(journal()));
}

// The silent nodes may still carry the coins' 176 out: the journal stays,
// and the recovery with the nodes answering converts the coins under it.
TEST_F(ConvertCredit, ThirteenNodesSilentOnTheCoinsJudgeNothingAndKeepTheJournal) {
  // Silence is not refusal: no coin gets more than 12 acceptances or more than 12 usable refusals,
  // so all four are unjudged. The credit on the twelve answering nodes is one node short of what
  // the balance query needs.
  std::vector<LegacyCoin> coins = legacy_batch();
  set_credit_knobs(0, 12, CREDIT_CMD_AUTHENTICATE, [](TestnetConvertKnobs* k) {
    k->silence = TESTNET_CONVERT_SILENT_BEFORE;
    k->silent_coins_only = 1;
  });
  auto result = std::make_unique<ConvertCreditResult>();
  ASSERT_EQ(convert_credit_run_gated(coins.data(), 4, &context_, result.get()), RESULT_NETWORK_ERROR);
  EXPECT_EQ(result->rejected, 0u);
  EXPECT_EQ(result->unjudged, 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(result->unjudged_flags[i], 1) << i;
    EXPECT_EQ(result->accepted[i], 0) << i;
  }
  EXPECT_EQ(result->notes_written, 0u);
  EXPECT_TRUE(exists(journal()));
  EXPECT_TRUE(grade_coins().empty());

  // An empty change restores the default knobs, so the nodes answer the 176 again.
  set_credit_knobs(0, 12, CREDIT_CMD_AUTHENTICATE, [](TestnetConvertKnobs*) {});
  // The staged coins let the recovery send the 176 again. The twelve nodes that credited the coins
  // the first time accept them uncharged, so all nodes end with the same credit and expect_sixteen
  // holds for each.
  const CreditStagedCoins staged{coins.data(), 4, false};
  EXPECT_EQ(convert_credit_recover_gated(wallet_.c_str(), journal().c_str(), kTask, nullptr, nullptr, &staged),
            RESULT_SUCCESS);
  EXPECT_FALSE(exists(journal()));
  expect_sixteen();
}

// Here the silent nodes carry the 176 out and only their replies are lost. The coins stay
// unjudged, yet the balance query finds the credit on enough nodes, so the session mints it and
// ends in success. Unjudged coins alone therefore do not mean that nothing was converted.
TEST_F(ConvertCredit, RepliesLostAfterCreditingAreFoundByTheBalanceQuery) {
  auto result = std::make_unique<ConvertCreditResult>();
  ASSERT_EQ(run_with_thirteen_silent(TESTNET_CONVERT_SILENT_AFTER, result.get()), RESULT_SUCCESS);
  EXPECT_EQ(result->unjudged, 4u);
  EXPECT_EQ(result->rejected, 0u);
  EXPECT_EQ(result->notes_written, 16u);
  EXPECT_FALSE(exists(journal()));
  expect_sixteen();
}

// Bit 1 of the mask is slot 1, the 10 TK coins. Thirteen nodes saying they have none is a definite
// answer, so the 8 tens are passed down as 80 ones, which with the 8 ones already planned makes 88
// notes.
TEST_F(ConvertCredit, AHasNoneSlotIsPassedDownAtOnce) {
  std::vector<LegacyCoin> coins = legacy_batch();
  set_credit_knobs(0, 12, CREDIT_CMD_GET_SNS, [](TestnetConvertKnobs* k) { k->has_none_slots = 1u << 1; });
  auto result = std::make_unique<ConvertCreditResult>();
  ASSERT_EQ(convert_credit_run_gated(coins.data(), 4, &context_, result.get()), RESULT_SUCCESS);
  EXPECT_EQ(result->notes_written, 88u);
  EXPECT_EQ(result->minted_units, 88 * TK);
  for (const CoinRecord& c : grade_coins()) EXPECT_EQ(c.denomination, 0);
  // One round of 178 found the has-none answers, the next asked slot 0 only.
  EXPECT_EQ(testnet_convert_requests(convert_, 0, CREDIT_CMD_GET_SNS), 2u);
}

// A serial number taken elsewhere after it was offered (13 nodes refuse to
// mint it, none mints it) is replaced by a spare from the same list.
TEST_F(ConvertCredit, ASerialNumberTakenElsewhereIsReplacedByASpare) {
  std::vector<LegacyCoin> coins = legacy_batch();
  // These 13 nodes refuse the number at pickup, and the other 12 hold it under a foreign
  // authenticity number. No node mints it, so the number is definitely lost and may be replaced
  // without minting the value twice.
  set_credit_knobs(0, 12, CREDIT_CMD_PICKUP, [](TestnetConvertKnobs* k) {
    k->taken_denomination = 1;
    k->taken_serial = TESTNET_CONVERT_FIRST_SERIAL;
  });
  // The other 12 nodes hold it already (minted for someone else).
  const CoinRecord other = testnet_made_up_coin(1, TESTNET_CONVERT_FIRST_SERIAL, 9);
  for (int n = 13; n < 25; ++n)
    ASSERT_EQ(testnet_node_set_coin_an(net, n, 1, TESTNET_CONVERT_FIRST_SERIAL, other.an[n]), RESULT_SUCCESS);
  // The capture has to exist before the run, or the journal lines checked below would be missed.
  LogCapture log;
  auto result = std::make_unique<ConvertCreditResult>();
  // The 178 offer comes from nodes 0 to 12 only (the others are busy), so the
  // taken number is offered.
  set_credit_knobs(13, 24, CREDIT_CMD_GET_SNS,
                   [](TestnetConvertKnobs* k) { k->silence = TESTNET_CONVERT_SILENT_BEFORE; });
  ASSERT_EQ(convert_credit_run_gated(coins.data(), 4, &context_, result.get()), RESULT_SUCCESS);
  EXPECT_EQ(result->notes_written, 16u);
  for (const CoinRecord& c : grade_coins())
    EXPECT_FALSE(c.denomination == 1 && c.serial_number == TESTNET_CONVERT_FIRST_SERIAL);
  EXPECT_FALSE(exists(journal()));
  // The second pickup carried the spare alone.
  EXPECT_TRUE(log.contains("credit journal: 1 outstanding targets"));
  // The first pickup carries the sixteen planned targets, the second the replacement.
  EXPECT_EQ(testnet_convert_requests(convert_, 0, CREDIT_CMD_PICKUP), 2u);
}

TEST_F(ConvertCredit, PlanSplitsWholeTkIntoSlots) {
  // Slots 0 to 5 take one decimal digit each, so 1,234,567 gives 7 ones up to 2 hundred-thousands
  // and 1 million. Slot 6 takes all the millions and may exceed 9, as 12,000,000 shows.
  const struct {
    uint64_t tk;
    int32_t want[CREDIT_SLOTS];
  } cases[] = {
      {25, {5, 2, 0, 0, 0, 0, 0}},
      {12000000, {0, 0, 0, 0, 0, 0, 12}},
      {1234567, {7, 6, 5, 4, 3, 2, 1}},
      {0, {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    int32_t got[CREDIT_SLOTS];
    convert_credit_plan(c.tk, got);
    EXPECT_EQ(std::vector<int32_t>(got, got + 7), std::vector<int32_t>(c.want, c.want + 7)) << c.tk;
  }
}

// The run and the commands are called without the gate here, since each call has to be refused
// before it does any work.
TEST_F(ConvertCredit, RefusedArguments) {
  std::vector<LegacyCoin> coins = legacy_batch();
  auto result = std::make_unique<ConvertCreditResult>();
  ConvertContext no_wallet{nullptr, kTask, 0, kBatch};
  EXPECT_EQ(convert_credit_run(coins.data(), 0, &context_, result.get()), RESULT_INVALID_PARAM);
  EXPECT_EQ(convert_credit_run(nullptr, 4, &context_, result.get()), RESULT_INVALID_PARAM);
  EXPECT_EQ(convert_credit_run(coins.data(), 4, &no_wallet, result.get()), RESULT_INVALID_PARAM);
  EXPECT_EQ(convert_credit_run(coins.data(), 4, nullptr, result.get()), RESULT_INVALID_PARAM);
  EXPECT_EQ(convert_credit_recover(wallet_.c_str(), journal().c_str(), kTask), RESULT_NOT_FOUND);
  // The journal's folder has to exist before the test can place a file in it.
  fs::create_directories(wallet_ + "/Recovery");
  // Nine bytes cannot hold the 25 ids of 16 bytes, 400 bytes in all, so the journal is refused
  // whatever it starts with.
  ASSERT_TRUE(test_write_file(journal(), std::string("CJ3!short")));
  EXPECT_EQ(convert_credit_recover(wallet_.c_str(), journal().c_str(), kTask), RESULT_FILE_ERROR);
  EXPECT_TRUE(exists(journal()));  // a bad journal stays where it is
  CreditTxn txn;
  ASSERT_EQ(convert_txn_init(&txn), RESULT_SUCCESS);
  // One more than the 1,411 coins a command may carry. The array holds four, so the count has to
  // be refused before the coins are read.
  EXPECT_EQ(convert_credit_authenticate(&txn, coins.data(), 1412, &context_, nullptr), RESULT_INVALID_PARAM);
  // One TKv1 and one TKv2 coin: a single 176 carries coins of one generation only.
  std::vector<LegacyCoin> mixed = {coins[0], coins[3]};
  auto a = std::make_unique<AuthenticateResult>();
  EXPECT_EQ(convert_credit_authenticate(&txn, mixed.data(), 2, &context_, a.get()), RESULT_INVALID_PARAM);
}

// A first 176 that cannot be sent (no transport, no key coin) leaves nothing:
// no journal, the legacy coins untouched.
TEST_F(ConvertCredit, AFirstRunThatCannotBeSentLeavesNoJournal) {
  std::vector<LegacyCoin> coins = legacy_batch();
  auto result = std::make_unique<ConvertCreditResult>();
  core_set_transport(nullptr);
  LogCapture log;
  EXPECT_EQ(convert_credit_run_gated(coins.data(), 4, &context_, result.get()), RESULT_NETWORK_ERROR);
  EXPECT_TRUE(log.contains("176 authenticate: no transport"));
  // Put back before the second half, which has to fail on the missing key coin and not on the
  // transport.
  core_set_transport(&ops);
  EXPECT_FALSE(exists(journal()));

  // Emptying Bank takes away the key coin. The run then returns the code of the key choice, not a
  // network error.
  for (const auto& e : fs::directory_iterator(folder(WALLET_FOLDER_BANK))) fs::remove(e.path());
  EXPECT_EQ(convert_credit_run_gated(coins.data(), 4, &context_, result.get()), RESULT_NOT_FOUND);
  EXPECT_TRUE(log.contains("convert_credit: no encryption key available"));
  EXPECT_FALSE(exists(journal()));
  // Covers both halves: neither attempt reached a node, which is why removing the journal loses
  // nothing.
  EXPECT_EQ(total_requests(), 0u);
  uint8_t an[16];
  EXPECT_TRUE(testnet_coin_service_an(service, 0, TESTNET_LEGACY_TKV1, 0, coins[0].serial_number, an));
}

// Compares each pair of ids once, 300 pairs for 25 nodes.
TEST_F(ConvertCredit, TransactionIdsAreNonZeroAndDistinct) {
  CreditTxn txn;
  ASSERT_EQ(convert_txn_init(&txn), RESULT_SUCCESS);
  static const uint8_t zero[16] = {0};
  for (int n = 0; n < 25; ++n) {
    EXPECT_NE(memcmp(txn.ids[n], zero, 16), 0);
    for (int m = 0; m < n; ++m) EXPECT_NE(memcmp(txn.ids[n], txn.ids[m], 16), 0);
  }
  // Both sources have to fail, or the ids could still be drawn from the other one.
  crypto_test_fail_random_sources(CRYPTO_TEST_FAIL_LIBRARY_RANDOM | CRYPTO_TEST_FAIL_KERNEL_RANDOM);
  EXPECT_NE(convert_txn_init(&txn), RESULT_SUCCESS);
  // The check above is an EXPECT, so this reset runs even when it fails and later tests get
  // working random numbers.
  crypto_test_fail_random_sources(0);
}

// ---------------------------------------------------------------------------
// Kills, each with its offline twin

// Where the child dies, and the coins of 1 TK and 10 TK the credit makes
// (the first 176 run carries the three TKv1 coins, the second the TKv2 coin).
struct KillPoint {
  const char* point;
  // Counted from 1: with "credit.after_save" and 9 the child ends once its ninth coin is in Grade.
  int hit;
  int ones, tens;
};

// The bool selects the twin that first tries a recovery with the nodes down, which has to fail
// without losing anything the later recovery needs.
class ConvertCreditKill : public ConvertCredit, public ::testing::WithParamInterface<std::tuple<KillPoint, bool>> {
 protected:
  // Runs the session in a child that dies at the point; the check that it did.
  ::testing::AssertionResult killed_run(const std::vector<LegacyCoin>& coins, const KillPoint& kp) {
    return killed_session(coins, kp.point, kp.hit);
  }
  void nodes_down(bool down) {
    // The two lambdas have different types. Neither captures anything, so both convert to the same
    // function pointer, which gives the conditional its type; adding a capture to one would stop
    // this compiling.
    set_knob(
        -1, down ? [](TestnetNodeKnobs* k) { k->down = 1; } : [](TestnetNodeKnobs* k) { k->down = 0; });
  }
};

TEST_P(ConvertCreditKill, RecoveryMintsTheCreditOnceAndSavesNoCoinTwice) {
  const KillPoint kp = std::get<0>(GetParam());
  const bool offline_first = std::get<1>(GetParam());
  std::vector<LegacyCoin> coins = legacy_batch();
  ASSERT_TRUE(killed_run(coins, kp)) << "the failpoint was not reached";
  ASSERT_TRUE(exists(journal()));
  // Counted before the recovery, as the number the offline attempt must neither raise nor lower.
  const size_t saved_at_kill = grade_coins().size();

  if (offline_first) {
    nodes_down(true);
    CreditTxn before_txn, after_txn;
    std::vector<CoinRecord> before, after;
    ASSERT_EQ(credit_journal_read(journal().c_str(), &before_txn, &before), RESULT_SUCCESS);
    // With the nodes down the recovery can still match the journal against Grade. After the ninth
    // save the journal lists 16 targets, 9 of them already in Grade, so 7 must be left. After a
    // 176 alone it lists none, and none may be added.
    EXPECT_EQ(convert_credit_recover_gated(wallet_.c_str(), journal().c_str(), kTask), RESULT_CONVERT_INCOMPLETE);
    ASSERT_EQ(credit_journal_read(journal().c_str(), &after_txn, &after), RESULT_SUCCESS);
    // The ids must not change, since the nodes hold the credit under them.
    EXPECT_EQ(memcmp(&before_txn, &after_txn, sizeof before_txn), 0);
    // Every target kept but those already saved to Grade.
    EXPECT_EQ(after.size() + saved_at_kill, before.size());
    EXPECT_EQ(grade_coins().size(), saved_at_kill);
    nodes_down(false);
  }
  // No staged coins are passed, so only what the child had credited can be minted; the expected
  // counts of each point depend on that.
  ASSERT_EQ(convert_credit_recover_gated(wallet_.c_str(), journal().c_str(), kTask), RESULT_SUCCESS);
  EXPECT_FALSE(exists(journal()));
  expect_minted(kp.ones, kp.tens);
  // A second recovery finds no journal, so it cannot mint or save anything again.
  EXPECT_EQ(convert_credit_recover_gated(wallet_.c_str(), journal().c_str(), kTask), RESULT_NOT_FOUND);
  // Only the kill after the first 176 falls under 16, with its 3 coins.
  if (kp.ones + kp.tens < 16) {
    // The coin the killed run never handed over is still the holder's.
    uint8_t an[16];
    EXPECT_TRUE(testnet_coin_service_an(service, 0, TESTNET_LEGACY_TKV2, 0, coins[3].serial_number, an));
  }
}

// Test names may hold only letters, digits and underscores, so the point's dot is replaced:
// "credit.after_176" with hit 1 becomes "credit_after_176_1_Online". Hit and twin are both part of
// the name because names within the suite must be unique.
std::string kill_name(const ::testing::TestParamInfo<std::tuple<KillPoint, bool>>& info) {
  std::string s = std::string(std::get<0>(info.param).point) + "_" + std::to_string(std::get<0>(info.param).hit) +
                  (std::get<1>(info.param) ? "_OfflineFirst" : "_Online");
  for (char& c : s)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

// Five points with two twins each give ten tests. After the first 176 only the three TKv1 coins
// are credited, so 3 ones and no tens; after the second the full 88 whole TK are. A kill after the
// 177 leaves coins minted on the nodes but not yet in Grade, which the recovery must save from the
// journalled targets.
INSTANTIATE_TEST_SUITE_P(Points, ConvertCreditKill,
                         ::testing::Combine(::testing::Values(KillPoint{"credit.after_176", 1, 3, 0},
                                                              KillPoint{"credit.after_176", 2, 8, 8},
                                                              KillPoint{"credit.after_177", 1, 8, 8},
                                                              KillPoint{"credit.after_save", 1, 8, 8},
                                                              KillPoint{"credit.after_save", 9, 8, 8}),
                                            ::testing::Bool()),
                         kill_name);

// ---------------------------------------------------------------------------
// Encrypted wallet

class ConvertCreditEncrypted : public ConvertCredit {
 protected:
  // Seals the key coin into Bank: the wallet becomes an encrypted one.
  void encrypt_wallet() { encrypt_with_key_coin(key_, kPassword); }
  void unlock() {
    // The unlock call is given a writable copy, as kPassword is constant. sizeof counts the
    // terminating zero, so the copy is a complete string.
    char password[sizeof kPassword];
    memcpy(password, kPassword, sizeof kPassword);
    T10LoadResult load{};
    ASSERT_EQ(t10_unlock_with_password(password, &load), RESULT_SUCCESS);
    ASSERT_EQ(load.state, T10_CONFIRMED);
  }
  static constexpr char kPassword[] = "credit pass";
};

TEST_F(ConvertCreditEncrypted, JournalSealedLockedWalletTouchesNothingUnlockDrains) {
  encrypt_wallet();
  std::vector<LegacyCoin> coins = legacy_batch();
  ASSERT_TRUE(killed_session(coins, "credit.after_176", 2, kPassword));
  // Kept as bytes so that the locked calls below can be shown to have left the journal exactly as
  // it was.
  const Bytes sealed = test_read_bytes(journal());
  // Guards the four-byte comparison that follows against a shorter file.
  ASSERT_GT(sealed.size(), 4u);
  EXPECT_EQ(memcmp(sealed.data(), CREDIT_JOURNAL_SEALED_MAGIC, 4), 0);
  for (int n = 0; n < 25; ++n) {
    std::vector<uint8_t> ids;
    ASSERT_EQ(testnet_credit_node_ids(credit_, n, &ids), RESULT_SUCCESS);
    ASSERT_EQ(ids.size(), 16u);
    // Each node's id is searched for in the journal as plain bytes; finding one would mean that
    // the transaction ids were written unsealed.
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), ids.begin(), ids.end()), sealed.end()) << "node " << n;
  }

  // Locked (NO_KEY): no journal read or written, no session started.
  t10_logout();
  EXPECT_EQ(convert_credit_recover_gated(wallet_.c_str(), journal().c_str(), kTask), RESULT_LOCKED);
  auto result = std::make_unique<ConvertCreditResult>();
  // A second batch id gives this session its own journal path, so a file wrongly created while
  // locked would show there and not be confused with the first batch's journal.
  ConvertContext other{wallet_.c_str(), kTask, 0, "batch-2"};
  const uint32_t before = total_requests();
  EXPECT_EQ(convert_credit_run_gated(coins.data(), 4, &other, result.get()), RESULT_LOCKED);
  EXPECT_EQ(total_requests(), before);
  char second[512];
  ASSERT_EQ(credit_journal_path(wallet_.c_str(), "batch-2", second, sizeof second), RESULT_SUCCESS);
  EXPECT_FALSE(exists(second));
  EXPECT_EQ(test_read_bytes(journal()), sealed);

  // killed_session unlocked the wallet in the child only; the recovery runs in this process and
  // needs its own unlock.
  unlock();
  ASSERT_EQ(convert_credit_recover_gated(wallet_.c_str(), journal().c_str(), kTask), RESULT_SUCCESS);
  EXPECT_FALSE(exists(journal()));
  expect_sixteen();
  // The first byte tells the file type, so a minted coin saved unencrypted would be caught here.
  for (const auto& e : fs::directory_iterator(folder(WALLET_FOLDER_GRADE)))
    EXPECT_EQ(test_read_bytes(e.path().string())[0], 10) << "not a Type 10 file: " << e.path();
}

}  // namespace

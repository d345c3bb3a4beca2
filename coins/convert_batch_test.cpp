/*
 * Runs whole batches through convert_batch against testnet nodes and judges them by the result
 * code, the ConvertBatchResult fields, the files in Grade, the log and the journal. A test takes
 * coins issued by the testnet service or made up by fake(), may change how a span of nodes answers
 * the switch, and then converts. Whether the journal survives is the central check: it must be
 * gone after a conversion, a counterfeit verdict or a fruitless resize, and present when only some
 * nodes took the switch.
 */
#include "coins/convert_batch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_net_test_support.h"
#include "coins/convert_journal.h"
#include "testnet/legacy_coins.h"
#include "testing/file_test_support.h"
#include "testing/log_test_support.h"

namespace {

using coin_test::exists;

constexpr const char* kTask = "batch-task";
constexpr const char* kBatch = "batch-task-b001";
// Units in one TK. The *_units fields count these while value_tk counts whole TK, so twelve 1 TK
// coins give 12 * TK in one and 12 in the other.
constexpr uint64_t TK = 100000000ULL;

class ConvertBatch : public coin_test::ConvertNetFixture {
 protected:
  // kBatch must be the name journal() builds its path from, or the checks that the journal is gone
  // would pass on a path nothing writes.
  ConvertBatch() : ConvertNetFixture(kTask, kBatch) {}

  // The stack file is named after `first`, so two calls with the same `first` in one test share a
  // file name. EXPECT is used because ASSERT cannot return from a function that yields a value.
  std::vector<LegacyCoin> issue(uint8_t generation, uint32_t first, size_t count) {
    std::vector<LegacyCoin> coins(count);
    EXPECT_EQ(testnet_issue_legacy_coins(service, generation, first, count,
                                         (dir_ + "/l" + std::to_string(first) + ".stack").c_str(), coins.data()),
              RESULT_SUCCESS);
    return coins;
  }
  static LegacyCoin fake(uint32_t serial) {
    LegacyCoin c;
    memset(&c, 0, sizeof c);
    c.serial_number = serial;
    c.generation = 1;
    memset(c.an, 0x5A, sizeof c.an);
    return c;
  }
  std::string journal() {
    char path[512];
    EXPECT_EQ(convert_journal_path(wallet_.c_str(), kBatch, path, sizeof path), RESULT_SUCCESS);
    return path;
  }
  size_t grade_count() { return test_count_files(folder(WALLET_FOLDER_GRADE)); }
  // Both ends are inclusive. Knobs start from their initial values for each node, so `change` sets
  // just the fields it names; being a plain function pointer, it accepts only lambdas without
  // captures.
  void set_switch(int first, int last, void (*change)(TestnetConvertKnobs*)) {
    for (int n = first; n <= last; ++n) {
      TestnetConvertKnobs k;
      testnet_convert_knobs_init(&k);
      change(&k);
      // A failed ASSERT leaves this helper, not the test that called it.
      ASSERT_EQ(testnet_convert_set_knobs(convert_, n, TESTNET_CONVERT_SWITCH, &k), RESULT_SUCCESS);
    }
  }
};

// Twelve 1 TK coins: GetSNs offers 2 x 1 TK and 1 x 10 TK, the switch moves
// the coins onto them, they land in Grade and the journal goes.
TEST_F(ConvertBatch, ConvertsThroughGetSnsAndSwitchAndRemovesItsJournal) {
  std::vector<LegacyCoin> coins = issue(1, 100, 12);
  ConvertBatchResult r{};
  ASSERT_EQ(convert_batch_gated(coins.data(), 12, &context_, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.new_coins, 3);
  EXPECT_EQ(r.value_tk, 12u);
  EXPECT_EQ(r.refused, 0u);
  EXPECT_EQ(r.accepted_units, 12 * TK);
  EXPECT_EQ(r.minted_units, 12 * TK);
  EXPECT_EQ(grade_count(), 3u);
  EXPECT_FALSE(exists(journal()));
}

TEST_F(ConvertBatch, AllCounterfeitIsRejectedAndItsJournalRemoved) {
  std::vector<LegacyCoin> coins = {fake(50), fake(51)};
  ConvertBatchResult r{};
  EXPECT_EQ(convert_batch(coins.data(), 2, &context_, &r), RESULT_ERROR);
  EXPECT_EQ(r.refused, 2u);
  EXPECT_EQ(r.refused_units, 2 * TK);
  EXPECT_EQ(grade_count(), 0u);
  EXPECT_FALSE(exists(journal()));
}

// "No exact target prefix": the counterfeit coin is dropped and the batch
// resized; with every remaining coin passing no further resize can help.
TEST_F(ConvertBatch, NoPrefixDropsFailedCoinsThenGivesUpWithSourcesUntouched) {
  LogCapture log;
  std::vector<LegacyCoin> coins = issue(1, 200, 3);
  coins.push_back(fake(300));
  set_switch(0, 24, [](TestnetConvertKnobs* k) { k->force_91 = 1; });
  ConvertBatchResult r{};
  EXPECT_EQ(convert_batch(coins.data(), 4, &context_, &r), RESULT_NETWORK_ERROR);
  EXPECT_TRUE(log.contains("Convert: dropping legacy SN 300"));
  EXPECT_TRUE(log.contains("Convert: retrying with 3 of 4 coins, resized value 3"));
  EXPECT_TRUE(log.contains("Convert: status 91 with 3 of 3 coins passing"));
  // All four coins count as refused, the three good ones included, because nothing was converted.
  EXPECT_EQ(r.refused, 4u);
  EXPECT_FALSE(exists(journal()));
  EXPECT_EQ(grade_count(), 0u);
}

// Twelve nodes take the switch, thirteen never answer: it may have landed,
// so the journal stays for the conversion recovery.
TEST_F(ConvertBatch, AHalfLandedSwitchRetainsItsJournal) {
  std::vector<LegacyCoin> coins = issue(1, 400, 2);
  // 0 to 12 is thirteen silent nodes, which leaves 13 to 24, twelve, to pass: above zero but short
  // of the quorum.
  set_switch(0, 12, [](TestnetConvertKnobs* k) { k->silence = TESTNET_CONVERT_SILENT_BEFORE; });
  ConvertBatchResult r{};
  EXPECT_EQ(convert_batch(coins.data(), 2, &context_, &r), RESULT_CONVERT_INCOMPLETE);
  EXPECT_TRUE(exists(journal()));
  EXPECT_EQ(grade_count(), 0u);
}

TEST_F(ConvertBatch, BadBatchesAreRefusedBeforeAnyRequest) {
  LogCapture log;
  std::vector<LegacyCoin> many(1412, fake(7));
  std::vector<LegacyCoin> mixed = {fake(8), fake(9)};
  mixed[1].generation = 2;
  // Serial number 0 carries no value, so the batch total is 0 and falls below the 1 TK minimum.
  std::vector<LegacyCoin> worthless = {fake(0)};
  ConvertBatchResult r{};
  const uint32_t asked = total_requests();
  EXPECT_EQ(convert_batch(many.data(), 0, &context_, &r), RESULT_INVALID_PARAM);
  EXPECT_EQ(convert_batch(many.data(), 1412, &context_, &r), RESULT_INVALID_PARAM);
  EXPECT_TRUE(log.contains("Too many coins in batch: 1412 (max 1411)"));
  EXPECT_EQ(convert_batch(mixed.data(), 2, &context_, &r), RESULT_INVALID_PARAM);
  EXPECT_TRUE(log.contains("Mixed shard IDs in batch"));
  EXPECT_EQ(convert_batch(worthless.data(), 1, &context_, &r), RESULT_INVALID_PARAM);
  EXPECT_TRUE(log.contains("Invalid total value for conversion: 0"));
  // With a count of 1 the second generation is not looked at, so the null context is the only
  // fault left.
  EXPECT_EQ(convert_batch(mixed.data(), 1, nullptr, &r), RESULT_INVALID_PARAM);
  EXPECT_EQ(total_requests(), asked);
}

}  // namespace

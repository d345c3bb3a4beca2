#include "coins/upgrade_driver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "coins/coin_file_test_support.h"
#include "coins/coin_net_test_support.h"
#include "coins/convert_recovery.h"
#include "coins/credit_journal.h"
#include "coins/upgrade_util.h"
#include "core/file_io.h"
#include "testing/fs_test_support.h"
#include "testing/log_test_support.h"
#include "testing/wait_test_support.h"
#include "testnet/legacy_coins.h"

namespace {

namespace fs = std::filesystem;
using coin_test::exists;

constexpr const char* kTask = "up-task";
constexpr uint64_t TK = 100000000ULL;

using coin_test::legacy_coin;
using coin_test::legacy_stack;

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  folder_list_files(folder.c_str(), &names);
  return names;
}

// A run of the driver over one folder, adding to the counters here.
struct DriverRun {
  int32_t converted = 0, expired = 0, counterfeit = 0;
  LegacyConversionStats stats{};

  CoreResult run_driver(const std::string& wallet, const std::string& folder, int generation) {
    UpgradeDriverArgs a{};
    a.source_folder = folder.c_str();
    a.generation = generation;
    a.wallet = wallet.c_str();
    a.task_id = kTask;
    a.converted = &converted;
    a.expired = &expired;
    a.counterfeit = &counterfeit;
    a.stats = &stats;
    a.base_percent = 20;
    a.span_percent = 40;
    return upgrade_convert_legacy(&a);
  }
};

// ---------------------------------------------------------------------------
// The driver over a scripted conversion: each call answers the next scripted
// outcome; the coins each batch carried are recorded.

struct Scripted {
  CoreResult rc = RESULT_SUCCESS;
  int responding = 25;
  uint32_t notes = 0;
  bool write_journal = false;
  // Per coin of the batch: 'a' credited, 'r' refused, 'u' unjudged (default 'a').
  std::string verdicts;
};

struct Script {
  std::vector<Scripted> steps;
  std::vector<int> counts;
  std::vector<std::string> batch_ids;
  std::vector<std::vector<uint32_t>> serials;
};
Script* g_script = nullptr;
std::vector<int64_t> g_sleeps;

CoreResult scripted_convert(const LegacyCoin* coins, int count, const ConvertContext* context, ConvertCreditResult* r) {
  Script* s = g_script;
  const size_t call = s->counts.size();
  s->counts.push_back(count);
  s->batch_ids.push_back(context->batch_id);
  std::vector<uint32_t> serials;
  for (int i = 0; i < count; ++i) serials.push_back(coins[i].serial_number);
  s->serials.push_back(serials);
  const Scripted step = call < s->steps.size() ? s->steps[call] : Scripted();
  convert_credit_result_clear(r);
  for (int i = 0; i < count; ++i) {
    const char v = i < (int)step.verdicts.size() ? step.verdicts[(size_t)i] : 'a';
    const uint64_t value = legacy_coin_value_units(&coins[i], coins[i].generation);
    r->accepted[i] = v == 'a';
    r->unjudged_flags[i] = v == 'u';
    if (v == 'a') r->accepted_units += value;
    if (v == 'r') {
      r->rejected += 1;
      r->rejected_units += value;
    }
    if (v == 'u') r->unjudged += 1;
  }
  r->notes_written = step.notes;
  r->minted_units = step.notes * TK;
  r->responding_nodes = step.responding;
  if (step.write_journal) {
    char path[512];
    EXPECT_EQ(credit_journal_path(context->wallet, context->batch_id, path, sizeof path), RESULT_SUCCESS);
    EXPECT_EQ(file_io_make_dir(fs::path(path).parent_path().c_str(), true), RESULT_SUCCESS);
    EXPECT_TRUE(test_write_file(path, std::string("CJ3!")));
  }
  return step.rc;
}

class UpgradeDriverScripted : public coin_test::DataWalletFixture, protected DriverRun {
 protected:
  void SetUp() override {
    DataWalletFixture::SetUp();
    g_script = &script_;
    g_sleeps.clear();
    upgrade_driver_test_set_convert(scripted_convert);
    upgrade_test_set_sleep([](int64_t ms) { g_sleeps.push_back(ms); });
    source_ = folder(WALLET_FOLDER_IMPORT_TKV1);
  }
  void TearDown() override {
    upgrade_driver_test_set_convert(nullptr);
    upgrade_test_set_sleep(nullptr);
    upgrade_test_set_today(0, 0);
    g_script = nullptr;
    DataWalletFixture::TearDown();
  }

  // A stack of `count` TKv1 coins (1 TK each) from serial `first`.
  void stack(const std::string& name, size_t count, uint32_t first, const std::string& into = "") {
    const std::vector<LegacyCoin> coins = legacy_stack(count, first);
    const std::string path = (into.empty() ? source_ : into) + "/" + name;
    ASSERT_EQ(testnet_legacy_write_file(path.c_str(), 1, coins.data(), coins.size()), RESULT_SUCCESS);
  }

  CoreResult run(int generation = 1, const std::string& folder = "") {
    return run_driver(wallet_, folder.empty() ? source_ : folder, generation);
  }

  std::string incomplete(const std::string& id) const { return source_ + "/Incomplete/" + id; }
  std::string counterfeit_folder() const { return folder(WALLET_FOLDER_COUNTERFEIT) + "/TKv1"; }

  Script script_;
  std::string source_;
};

// One file's coins are never split over two batches when the batch can end
// at a change of file.
TEST_F(UpgradeDriverScripted, TwoFilesOf1000CoinsGoInSeparateBatches) {
  stack("a.stack", 1000, 1);
  stack("b.stack", 1000, 5001);
  ASSERT_EQ(run(), RESULT_SUCCESS);
  EXPECT_EQ(script_.counts, (std::vector<int>{1000, 1000}));
  EXPECT_EQ(script_.serials[0].front(), 1u);
  EXPECT_EQ(script_.serials[1].front(), 5001u);
  EXPECT_EQ(script_.batch_ids, (std::vector<std::string>{"up-task-b001", "up-task-b002"}));
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_IMPORTED)), (std::vector<std::string>{"a.stack", "b.stack"}));
  EXPECT_TRUE(names_in(source_).empty());
  EXPECT_EQ(upgrade_count_incomplete(source_.c_str()), 0);
  EXPECT_EQ(converted, 2000);
  EXPECT_EQ(stats.tkv1_converted, 2000u);
  EXPECT_EQ(stats.tkv1_converted_value, 2000 * TK);
}

// Nothing landed twice in a row (no journal survived): the run stops, every
// file is back in the source folder, none is judged counterfeit.
TEST_F(UpgradeDriverScripted, TwoInfrastructureFailuresStopTheRun) {
  LogCapture log;
  stack("a.stack", 1000, 1);
  stack("b.stack", 1000, 5001);
  stack("c.stack", 1000, 9001);
  script_.steps = {Scripted{RESULT_NETWORK_ERROR, 0, 0, false, std::string(1000, 'u')},
                   Scripted{RESULT_NETWORK_ERROR, 0, 0, false, std::string(1000, 'u')}};
  EXPECT_EQ(run(), RESULT_NETWORK_ERROR);
  EXPECT_EQ(script_.counts.size(), 2u);
  EXPECT_EQ(names_in(source_), (std::vector<std::string>{"a.stack", "b.stack", "c.stack"}));
  EXPECT_TRUE(names_in(counterfeit_folder()).empty());
  EXPECT_EQ(upgrade_count_incomplete(source_.c_str()), 0);
  EXPECT_EQ(counterfeit, 0);
  EXPECT_EQ(converted, 0);
  EXPECT_TRUE(log.contains("UPGRADE: 2 consecutive infrastructure failures"));
  EXPECT_EQ(g_sleeps, std::vector<int64_t>{5000});
}

// Half-landed batches (journal kept) without new coins: parked, and the run
// stops after the fourth in a row.
TEST_F(UpgradeDriverScripted, HalfLandedBatchesWithoutNotesStopAfterTheFourth) {
  LogCapture log;
  for (int f = 0; f < 5; ++f) stack("f" + std::to_string(f) + ".stack", 1000, 1 + 2000 * f);
  for (int i = 0; i < 5; ++i) script_.steps.push_back(Scripted{RESULT_CONVERT_INCOMPLETE, 25, 0, true, ""});
  EXPECT_EQ(run(), RESULT_CONVERT_INCOMPLETE);
  EXPECT_EQ(script_.counts.size(), 4u);
  for (int b = 1; b <= 4; ++b) {
    const std::string id = "up-task-b00" + std::to_string(b);
    EXPECT_EQ(names_in(incomplete(id)), std::vector<std::string>{"f" + std::to_string(b - 1) + ".stack"}) << id;
  }
  EXPECT_EQ(names_in(source_), std::vector<std::string>{"f4.stack"});
  EXPECT_TRUE(log.contains("UPGRADE: 4 consecutive half-landed batches"));
  EXPECT_TRUE(log.contains("UPGRADE: 4 batch(es) PARKED in"));
  EXPECT_EQ(g_sleeps, (std::vector<int64_t>{5000, 10000, 20000}));
}

// A batch landing on 14 nodes sets a 5000 ms pause (doubling), one landing
// on 25 clears it.
TEST_F(UpgradeDriverScripted, LandingOnFewNodesBacksOffAndFullLandingClearsIt) {
  for (int f = 0; f < 4; ++f) stack("f" + std::to_string(f) + ".stack", 1000, 1 + 2000 * f);
  script_.steps = {Scripted{RESULT_SUCCESS, 14, 0, false, ""}, Scripted{RESULT_SUCCESS, 14, 0, false, ""},
                   Scripted{RESULT_SUCCESS, 25, 0, false, ""}, Scripted{RESULT_SUCCESS, 25, 0, false, ""}};
  ASSERT_EQ(run(), RESULT_SUCCESS);
  EXPECT_EQ(script_.counts.size(), 4u);
  EXPECT_EQ(g_sleeps, (std::vector<int64_t>{5000, 10000}));
}

// Batch numbers whose journal, its ".tmp" or staging folder (under either
// generation) exist are skipped: a parked batch is never written over.
TEST_F(UpgradeDriverScripted, BatchIdsSkipNumbersStillInUse) {
  char journal[512];
  ASSERT_EQ(credit_journal_path(wallet_.c_str(), "up-task-b001", journal, sizeof journal), RESULT_SUCCESS);
  ASSERT_EQ(file_io_make_dir(fs::path(journal).parent_path().c_str(), true), RESULT_SUCCESS);
  ASSERT_TRUE(test_write_file(std::string(journal) + ".tmp", std::string("CJ3!")));
  ASSERT_EQ(credit_journal_path(wallet_.c_str(), "up-task-b003", journal, sizeof journal), RESULT_SUCCESS);
  ASSERT_TRUE(test_write_file(journal, std::string("CJ3!")));
  ASSERT_EQ(file_io_make_dir((folder(WALLET_FOLDER_IMPORT_TKV2) + "/Incomplete/up-task-b002").c_str(), true),
            RESULT_SUCCESS);
  stack("a.stack", 1000, 1);
  stack("b.stack", 1000, 5001);
  ASSERT_EQ(run(), RESULT_SUCCESS);
  EXPECT_EQ(script_.batch_ids, (std::vector<std::string>{"up-task-b004", "up-task-b005"}));
}

// A parked batch: the file whose coins were all refused goes to Counterfeit
// now; the one with an unjudged coin (its 176 may still land) and the
// credited one stay staged with the journal.
TEST_F(UpgradeDriverScripted, AParkedBatchFilesRefusedAtOnceAndKeepsUnjudgedFilesStaged) {
  stack("a.stack", 2, 1);
  stack("b.stack", 2, 11);
  stack("c.stack", 2, 21);
  script_.steps = {Scripted{RESULT_CONVERT_INCOMPLETE, 25, 2, true, "rrauaa"}};
  EXPECT_EQ(run(), RESULT_CONVERT_INCOMPLETE);
  EXPECT_EQ(names_in(counterfeit_folder()), std::vector<std::string>{"a.stack"});
  EXPECT_TRUE(names_in(source_).empty());
  EXPECT_EQ(names_in(incomplete("up-task-b001")), (std::vector<std::string>{"b.stack", "c.stack"}));
  EXPECT_EQ(converted, 3);
  EXPECT_EQ(counterfeit, 2);
}

// Outcome 0 with an unjudged coin: its file stays for a later run and counts
// as kept; the others are filed.
TEST_F(UpgradeDriverScripted, AnUnjudgedCoinKeepsItsFileForRetry) {
  LogCapture log;
  stack("a.stack", 3, 1);
  stack("b.stack", 3, 11);
  stack("c.stack", 3, 21);
  script_.steps = {Scripted{RESULT_SUCCESS, 25, 3, false,
                            "rrr"
                            "aua"
                            "aar"}};
  ASSERT_EQ(run(), RESULT_SUCCESS);
  EXPECT_EQ(names_in(counterfeit_folder()), std::vector<std::string>{"a.stack"});
  EXPECT_EQ(names_in(source_), std::vector<std::string>{"b.stack"});
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_IMPORTED)), std::vector<std::string>{"c.stack"});
  EXPECT_EQ(converted, 4);
  EXPECT_EQ(counterfeit, 4);
  EXPECT_TRUE(log.contains("UPGRADE: kept 1 of 3 files in"));
  EXPECT_TRUE(log.contains("1 of 3 coins in them still unprocessed"));
  EXPECT_EQ(upgrade_count_incomplete(source_.c_str()), 0);
}

TEST_F(UpgradeDriverScripted, ABatchThatCannotBeStagedStopsTheRunWithNothingSent) {
  stack("a.stack", 3, 1);
  ASSERT_TRUE(test_write_file(source_ + "/Incomplete", std::string("in the way")));
  EXPECT_EQ(run(), RESULT_FILE_ERROR);
  EXPECT_TRUE(script_.counts.empty());
  EXPECT_TRUE(exists(source_ + "/a.stack"));
}

// Expired files go to Expired, unreadable ones to Corrupted, and the run
// goes on with the next file.
TEST_F(UpgradeDriverScripted, ExpiredAndUnparseableFilesAreSetAsideAndTheRunGoesOn) {
  LogCapture log;
  upgrade_test_set_today(2026, 4);
  std::vector<LegacyCoin> old = {legacy_coin(1), legacy_coin(2)};
  for (LegacyCoin& c : old) {
    c.expiry_month = 3;
    c.expiry_year = 2026;
  }
  ASSERT_EQ(testnet_legacy_write_file((source_ + "/a-old.stack").c_str(), 1, old.data(), old.size()), RESULT_SUCCESS);
  ASSERT_TRUE(test_write_file(source_ + "/b-junk.stack", std::string("{\"tavisk\":[{\"x\":1}]}")));
  stack("c-good.stack", 2, 31);
  ASSERT_EQ(run(), RESULT_SUCCESS);
  EXPECT_EQ(names_in(wallet_ + "/Expired"), std::vector<std::string>{"a-old.stack"});
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_CORRUPTED)), std::vector<std::string>{"b-junk.stack"});
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_IMPORTED)), std::vector<std::string>{"c-good.stack"});
  EXPECT_EQ(expired, 2);
  EXPECT_EQ(converted, 2);
  EXPECT_EQ(script_.counts, std::vector<int>{2});
  EXPECT_TRUE(log.contains("UPGRADE: unparseable legacy file moved to Corrupted: "));
  EXPECT_TRUE(log.contains("UPGRADE: moved fully expired file '"));
}

// TKv2 files are not split: one of 1412 unexpired coins is skipped whole;
// a TKv1-only run leaves TKv2 files alone.
TEST_F(UpgradeDriverScripted, AnOversizedTkv2FileIsSkippedAndOtherKindsAreLeftAlone) {
  LogCapture log;
  const std::string v2 = folder(WALLET_FOLDER_IMPORT_TKV2);
  const std::vector<LegacyCoin> coins = legacy_stack(1412, 100, 2);
  ASSERT_EQ(testnet_legacy_write_file((v2 + "/big.bin").c_str(), 2, coins.data(), coins.size()), RESULT_SUCCESS);
  ASSERT_EQ(run(2, v2), RESULT_SUCCESS);
  EXPECT_TRUE(script_.counts.empty());
  EXPECT_TRUE(log.contains("exceeds one batch (1412 coins) and could not be split"));
  EXPECT_TRUE(exists(v2 + "/big.bin"));

  // The same folder run for TKv1 only: the ".bin" file is not touched.
  ASSERT_EQ(run(1, v2), RESULT_SUCCESS);
  EXPECT_TRUE(script_.counts.empty());
  EXPECT_TRUE(exists(v2 + "/big.bin"));
}

// An oversized stack is split before reading and its parts converted.
TEST_F(UpgradeDriverScripted, AnOversizedStackIsSplitAndConvertedInParts) {
  stack("big.stack", 1412, 1);
  ASSERT_EQ(run(), RESULT_SUCCESS);
  EXPECT_EQ(script_.counts, (std::vector<int>{1411, 1}));
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_IMPORTED)),
            (std::vector<std::string>{"big.stack.p00.stack", "big.stack.p01.stack"}));
}

TEST_F(UpgradeDriverScripted, AnEmptyFolderConvertsNothing) {
  ASSERT_EQ(run(), RESULT_SUCCESS);
  EXPECT_TRUE(script_.counts.empty());
  UpgradeDriverArgs a{};
  EXPECT_EQ(upgrade_convert_legacy(&a), RESULT_INVALID_PARAM);
}

// ---------------------------------------------------------------------------
// On the 25 simulated nodes

class UpgradeDriverNet : public coin_test::ConvertNetFixture, protected DriverRun {
 protected:
  UpgradeDriverNet() : ConvertNetFixture(kTask, kTask) {}
  void SetUp() override {
    ConvertNetFixture::SetUp();
    source_ = folder(WALLET_FOLDER_IMPORT_TKV1);
  }

  std::vector<LegacyCoin> issue_stack(const std::string& name, uint32_t first, size_t count) {
    std::vector<LegacyCoin> coins(count);
    EXPECT_EQ(testnet_issue_legacy_coins(service, TESTNET_LEGACY_TKV1, first, count, (source_ + "/" + name).c_str(),
                                         coins.data()),
              RESULT_SUCCESS);
    return coins;
  }

  CoreResult run() { return run_driver(wallet_, source_, 1); }

  void set_credit_knobs(int first, int last, uint8_t command, uint8_t silence) {
    for (int n = first; n <= last; ++n) {
      TestnetConvertKnobs k;
      testnet_convert_knobs_init(&k);
      k.silence = silence;
      k.silent_coins_only = command == CREDIT_CMD_AUTHENTICATE;
      ASSERT_EQ(testnet_convert_set_knobs(convert_, n, command, &k), RESULT_SUCCESS);
    }
  }
  void nodes_down(bool down) {
    for (int n = 0; n < 25; ++n)
      set_knob(
          n, down ? [](TestnetNodeKnobs* k) { k->down = 1; } : [](TestnetNodeKnobs* k) { k->down = 0; });
  }
  std::string journal(const char* id) {
    char path[512];
    EXPECT_EQ(credit_journal_path(wallet_.c_str(), id, path, sizeof path), RESULT_SUCCESS);
    return path;
  }
  // The value of the coins in Grade.
  uint64_t grade_units() {
    uint64_t units = 0;
    for (const std::string& name : names_in(folder(WALLET_FOLDER_GRADE))) {
      CoinRecord c;
      if (coin_file_read((folder(WALLET_FOLDER_GRADE) + "/" + name).c_str(), &c) == RESULT_SUCCESS)
        units += denom_units(c.denomination);
    }
    return units;
  }
  void late_176_after_the_run(bool offline_first);

  std::string source_;
};

TEST_F(UpgradeDriverNet, AStackOfThreeCoinsIsConvertedAndFiledInImported) {
  issue_stack("three.stack", 1000, 3);
  ASSERT_EQ(run(), RESULT_SUCCESS);
  EXPECT_EQ(converted, 3);
  EXPECT_EQ(counterfeit, 0);
  EXPECT_EQ(stats.tkv1_converted, 3u);
  EXPECT_EQ(stats.tkv1_converted_value, 3 * TK);
  EXPECT_EQ(stats.tkv3_minted, 3);
  EXPECT_EQ(stats.tkv3_minted_value, 3 * TK);
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_GRADE)).size(), 3u);
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_IMPORTED)), std::vector<std::string>{"three.stack"});
  EXPECT_FALSE(exists(journal("up-task-b001")));
  EXPECT_FALSE(exists(source_ + "/Incomplete/up-task-b001"));
}

// 3 of 3 coins counterfeit send a file to Counterfeit/TKv1, 2 of 3 to Imported.
TEST_F(UpgradeDriverNet, CounterfeitCoinsDecideWhereEachFileGoes) {
  std::vector<LegacyCoin> good = issue_stack("issued.stack", 1000, 1);
  ASSERT_TRUE(fs::remove(source_ + "/issued.stack"));
  std::vector<LegacyCoin> fake = {legacy_coin(2001), legacy_coin(2002), legacy_coin(2003), legacy_coin(2004),
                                  legacy_coin(2005)};
  ASSERT_EQ(testnet_legacy_write_file((source_ + "/a-fake.stack").c_str(), 1, fake.data(), 3), RESULT_SUCCESS);
  std::vector<LegacyCoin> mixed = {good[0], fake[3], fake[4]};
  ASSERT_EQ(testnet_legacy_write_file((source_ + "/b-mixed.stack").c_str(), 1, mixed.data(), 3), RESULT_SUCCESS);
  ASSERT_EQ(run(), RESULT_SUCCESS);
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_COUNTERFEIT) + "/TKv1"), std::vector<std::string>{"a-fake.stack"});
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_IMPORTED)), std::vector<std::string>{"b-mixed.stack"});
  EXPECT_EQ(converted, 1);
  EXPECT_EQ(counterfeit, 5);
  EXPECT_EQ(stats.tkv1_counterfeit, 5u);
}

// 13 nodes silent on 176 for coins: nothing can be judged; after the second
// such batch the run stops. The silent nodes may still carry the 176 out, so
// both batches (the second holds b and c) stay staged with their journals,
// and the recovery with the nodes answering converts them.
TEST_F(UpgradeDriverNet, ThirteenSilentOnAuthenticateStopsTheRunWithItsBatchesParked) {
  LogCapture log;
  issue_stack("a.stack", 1, 1000);
  issue_stack("b.stack", 3001, 1000);
  issue_stack("c.stack", 6001, 10);
  set_credit_knobs(0, 12, CREDIT_CMD_AUTHENTICATE, TESTNET_CONVERT_SILENT_BEFORE);
  TimingPolicy policy;  // the silent nodes cost the time-out, not a time per coin
  policy_get(&policy);
  policy.convert_timeout_cap_ms = policy.convert_base_timeout_ms;
  ASSERT_EQ(policy_install(&policy), RESULT_SUCCESS);
  upgrade_test_set_sleep([](int64_t) {});
  const CoreResult rc = run();
  upgrade_test_set_sleep(nullptr);
  EXPECT_NE(rc, RESULT_SUCCESS);
  EXPECT_TRUE(names_in(source_).empty());
  EXPECT_EQ(names_in(source_ + "/Incomplete/up-task-b001"), std::vector<std::string>{"a.stack"});
  EXPECT_EQ(names_in(source_ + "/Incomplete/up-task-b002"), (std::vector<std::string>{"b.stack", "c.stack"}));
  EXPECT_TRUE(exists(journal("up-task-b001")));
  EXPECT_TRUE(exists(journal("up-task-b002")));
  EXPECT_TRUE(names_in(folder(WALLET_FOLDER_COUNTERFEIT) + "/TKv1").empty());
  EXPECT_EQ(counterfeit, 0);
  EXPECT_TRUE(log.contains("UPGRADE: 2 consecutive infrastructure failures"));

  set_credit_knobs(0, 12, CREDIT_CMD_AUTHENTICATE, TESTNET_CONVERT_ANSWER);
  EXPECT_EQ(convert_recover_wallet(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(exists(journal("up-task-b001")));
  EXPECT_FALSE(exists(journal("up-task-b002")));
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_IMPORTED)), (std::vector<std::string>{"a.stack", "b.stack", "c.stack"}));
  EXPECT_EQ(grade_units(), 2010 * TK);
}

// 13 nodes silent on the coins' 176 (the balance query answered: they never
// saw the transaction); the run stops with the batch parked, and only then
// do the silent nodes carry the 176 out. The recovery (with every node down
// first, when `offline_first`) converts the coins once: the value stands as
// new coins, the file is in Imported and no node minted more than it held.
void UpgradeDriverNet::late_176_after_the_run(bool offline_first) {
  std::vector<LegacyCoin> coins = issue_stack("three.stack", 1000, 3);
  set_credit_knobs(0, 12, CREDIT_CMD_AUTHENTICATE, TESTNET_CONVERT_SILENT_BEFORE);
  EXPECT_NE(run(), RESULT_SUCCESS);
  const std::string staged = source_ + "/Incomplete/up-task-b001";
  EXPECT_EQ(names_in(staged), std::vector<std::string>{"three.stack"});
  EXPECT_FALSE(exists(source_ + "/three.stack")) << "the unjudged file handed back";
  ASSERT_TRUE(exists(journal("up-task-b001")));
  for (int n = 0; n < 25; ++n) {
    TestnetCreditNodeState st;
    ASSERT_EQ(testnet_credit_node_state(credit_, n, &st), RESULT_SUCCESS);
    EXPECT_EQ(st.credited, n < 13 ? 0u : 3u) << "node " << n;
  }

  // The silent nodes carry out the request they were sent: the same 176
  // under the journal's transaction.
  set_credit_knobs(0, 12, CREDIT_CMD_AUTHENTICATE, TESTNET_CONVERT_ANSWER);
  {
    CreditTxn txn;
    std::vector<CoinRecord> outstanding;
    ASSERT_EQ(credit_journal_read(journal("up-task-b001").c_str(), &txn, &outstanding), RESULT_SUCCESS);
    auto landed = std::make_unique<AuthenticateResult>();
    ConvertContext context{wallet_.c_str(), kTask, 0, "up-task-b001"};
    ASSERT_EQ(convert_credit_authenticate(&txn, coins.data(), 3, &context, landed.get()), RESULT_SUCCESS);
  }
  for (int n = 0; n < 25; ++n) {
    TestnetCreditNodeState st;
    ASSERT_EQ(testnet_credit_node_state(credit_, n, &st), RESULT_SUCCESS);
    EXPECT_EQ(st.credited, 3u) << "node " << n;
  }

  if (offline_first) {
    nodes_down(true);
    EXPECT_EQ(convert_recover_wallet(wallet_.c_str()), RESULT_SUCCESS);
    EXPECT_TRUE(exists(journal("up-task-b001")));
    EXPECT_EQ(names_in(staged), std::vector<std::string>{"three.stack"});
    EXPECT_TRUE(names_in(folder(WALLET_FOLDER_GRADE)).empty());
    nodes_down(false);
  }
  EXPECT_EQ(convert_recover_wallet(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(exists(journal("up-task-b001")));
  EXPECT_FALSE(exists(staged));
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_IMPORTED)), std::vector<std::string>{"three.stack"});
  EXPECT_FALSE(exists(source_ + "/three.stack"));
  EXPECT_EQ(grade_units(), 3 * TK);
  std::vector<CoinRecord> minted;
  for (const std::string& name : names_in(folder(WALLET_FOLDER_GRADE))) {
    CoinRecord c;
    ASSERT_EQ(coin_file_read((folder(WALLET_FOLDER_GRADE) + "/" + name).c_str(), &c), RESULT_SUCCESS) << name;
    minted.push_back(c);
  }
  coin_test::expect_authentic_everywhere(minted);
  for (int n = 0; n < 25; ++n) {
    TestnetCreditNodeState st;
    ASSERT_EQ(testnet_credit_node_state(credit_, n, &st), RESULT_SUCCESS);
    EXPECT_EQ(st.minted, (uint32_t)minted.size()) << "node " << n;
    EXPECT_EQ(st.value, 0u) << "node " << n;
  }
}

TEST_F(UpgradeDriverNet, ThirteenSilentOnTheCoinsWhose176LandsAfterTheRunStoppedLoseNothing) {
  late_176_after_the_run(false);
}

// Offline twin: a recovery with every node down decides and moves nothing.
TEST_F(UpgradeDriverNet, ThirteenSilentThenTheLate176ThenEveryNodeDownThenUpLoseNothing) {
  late_176_after_the_run(true);
}

// 13 nodes silent on 177: the credit is on the nodes but no coin could be
// minted; the batch parks with its journal. With every node down the
// recovery keeps both; with the nodes back it drains them: coins in Grade,
// the staged file in Imported.
TEST_F(UpgradeDriverNet, AParkedBatchSurvivesAnOfflineRecoveryAndDrainsOnline) {
  issue_stack("three.stack", 1000, 3);
  set_credit_knobs(0, 12, CREDIT_CMD_PICKUP, TESTNET_CONVERT_SILENT_BEFORE);
  EXPECT_EQ(run(), RESULT_CONVERT_INCOMPLETE);
  const std::string staged = source_ + "/Incomplete/up-task-b001";
  EXPECT_EQ(names_in(staged), std::vector<std::string>{"three.stack"});
  ASSERT_TRUE(exists(journal("up-task-b001")));
  set_credit_knobs(0, 12, CREDIT_CMD_PICKUP, TESTNET_CONVERT_ANSWER);

  nodes_down(true);
  EXPECT_EQ(convert_recover_wallet(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_TRUE(exists(journal("up-task-b001")));
  EXPECT_EQ(names_in(staged), std::vector<std::string>{"three.stack"});
  EXPECT_TRUE(names_in(folder(WALLET_FOLDER_IMPORTED)).empty());

  nodes_down(false);
  EXPECT_EQ(convert_recover_wallet(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(exists(journal("up-task-b001")));
  EXPECT_FALSE(exists(staged));
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_IMPORTED)), std::vector<std::string>{"three.stack"});
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_GRADE)).size() + names_in(folder(WALLET_FOLDER_BANK)).size(), 3u + 1u);
}

// Every node carries out the coins' 176 late, after the run and after a
// recovery that found the transaction unknown: the file of the unjudged coins
// stays staged with the journal (not handed back to be spent by the late 176
// under a journal gone), and the recovery converts it under the same
// transaction. The recovery with every node down first moves nothing.
TEST_F(UpgradeDriverNet, AnUnjudgedFileStaysWithItsJournalWhileIts176MayLandLate) {
  issue_stack("three.stack", 1000, 3);
  TestnetCommandFault late;
  testnet_command_fault_init(&late);
  late.kind = TESTNET_FAULT_LATE;
  late.late_ms = 600000;  // lands only when the test lets it
  ASSERT_EQ(testnet_set_command_fault(net, -1, CREDIT_GROUP, CREDIT_CMD_AUTHENTICATE, &late), RESULT_SUCCESS);
  EXPECT_EQ(run(), RESULT_CONVERT_INCOMPLETE);
  testnet_clear_command_faults(net);
  const std::string staged = source_ + "/Incomplete/up-task-b001";
  EXPECT_EQ(names_in(staged), std::vector<std::string>{"three.stack"});
  EXPECT_TRUE(names_in(source_).empty()) << "the unjudged file handed back";
  ASSERT_TRUE(exists(journal("up-task-b001")));

  nodes_down(true);
  EXPECT_EQ(convert_recover_wallet(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_TRUE(exists(journal("up-task-b001")));
  EXPECT_EQ(names_in(staged), std::vector<std::string>{"three.stack"});
  nodes_down(false);

  EXPECT_EQ(convert_recover_wallet(wallet_.c_str()), RESULT_SUCCESS);
  testnet_late_actions_land_now(net);
  ASSERT_TRUE(test_wait_until([&] { return testnet_late_actions_pending(net) == 0; }, test_load_scaled_ms(10000)))
      << "the late 176 requests landed";
  EXPECT_EQ(convert_recover_wallet(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(exists(journal("up-task-b001")));
  EXPECT_FALSE(exists(staged));
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_IMPORTED)), std::vector<std::string>{"three.stack"});
  std::vector<CoinRecord> minted;
  for (const std::string& name : names_in(folder(WALLET_FOLDER_GRADE))) {
    CoinRecord c;
    ASSERT_EQ(coin_file_read((folder(WALLET_FOLDER_GRADE) + "/" + name).c_str(), &c), RESULT_SUCCESS) << name;
    minted.push_back(c);
  }
  ASSERT_EQ(minted.size(), 3u);
  coin_test::expect_authentic_everywhere(minted);
}

// A parked batch with a file of refused coins: that file is filed into
// Counterfeit when the batch parks; the drain then retires only the rest of
// the staging folder into Imported.
TEST_F(UpgradeDriverNet, TheDrainRetiresOnlyWhatAParkedBatchLeftStaged) {
  issue_stack("b-good.stack", 1000, 3);
  std::vector<LegacyCoin> fake = {legacy_coin(2001), legacy_coin(2002)};
  ASSERT_EQ(testnet_legacy_write_file((source_ + "/a-fake.stack").c_str(), 1, fake.data(), 2), RESULT_SUCCESS);
  set_credit_knobs(0, 12, CREDIT_CMD_PICKUP, TESTNET_CONVERT_SILENT_BEFORE);
  EXPECT_EQ(run(), RESULT_CONVERT_INCOMPLETE);
  const std::string staged = source_ + "/Incomplete/up-task-b001";
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_COUNTERFEIT) + "/TKv1"), std::vector<std::string>{"a-fake.stack"});
  EXPECT_EQ(names_in(staged), std::vector<std::string>{"b-good.stack"});
  EXPECT_EQ(counterfeit, 2);
  set_credit_knobs(0, 12, CREDIT_CMD_PICKUP, TESTNET_CONVERT_ANSWER);

  nodes_down(true);  // nothing decided, nothing moved
  EXPECT_EQ(convert_recover_wallet(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_TRUE(exists(journal("up-task-b001")));
  EXPECT_EQ(names_in(staged), std::vector<std::string>{"b-good.stack"});
  nodes_down(false);
  EXPECT_EQ(convert_recover_wallet(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(exists(journal("up-task-b001")));
  EXPECT_FALSE(exists(staged));
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_IMPORTED)), std::vector<std::string>{"b-good.stack"});
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_COUNTERFEIT) + "/TKv1"), std::vector<std::string>{"a-fake.stack"});
}

}  // namespace

namespace {

// A credit journal that exists only as a torn ".tmp" was never published, so
// no node saw its ids: the recovery removes it and puts the staged files back
// for a later run (never into Imported, their coins were not converted),
// without asking any node, whether the copy is cut inside its magic or inside
// its body. With the nodes up, the next run converts the file exactly once.
TEST_F(UpgradeDriverNet, ATornUnpublishedCreditJournalReturnsItsStagedFilesForALaterRun) {
  for (const bool in_body : {false, true}) {
    SCOPED_TRACE(in_body ? "cut in the body" : "cut in the magic");
    const bool whole = in_body;
    const uint32_t first = whole ? 2000 : 1000;
    const std::string id = whole ? "up-task-b002" : "up-task-b001";
    const std::string staged = source_ + "/Incomplete/" + id;
    ASSERT_EQ(file_io_make_dir(staged.c_str(), true), RESULT_SUCCESS);
    ASSERT_EQ(
        testnet_issue_legacy_coins(service, TESTNET_LEGACY_TKV1, first, 3, (staged + "/three.stack").c_str(), nullptr),
        RESULT_SUCCESS);
    const std::string tmp = journal(id.c_str()) + ".tmp";
    ASSERT_EQ(file_io_make_dir(fs::path(tmp).parent_path().c_str(), true), RESULT_SUCCESS);
    if (in_body) {
      CreditTxn txn;
      ASSERT_EQ(convert_txn_init(&txn), RESULT_SUCCESS);
      ASSERT_EQ(credit_journal_write(&txn, journal(id.c_str()).c_str(), nullptr, 0), RESULT_SUCCESS);
      fs::rename(journal(id.c_str()), tmp);
      fs::resize_file(tmp, 200);
    } else {
      ASSERT_TRUE(test_write_file(tmp, std::string("CJ")));
    }

    nodes_down(true);
    const uint32_t asked = total_requests();
    EXPECT_EQ(convert_recover_wallet(wallet_.c_str()), RESULT_SUCCESS);
    EXPECT_EQ(total_requests(), asked);
    EXPECT_FALSE(exists(tmp));
    EXPECT_FALSE(exists(staged));
    EXPECT_EQ(names_in(source_), std::vector<std::string>{"three.stack"});
    EXPECT_TRUE(names_in(folder(WALLET_FOLDER_IMPORTED)).empty());

    nodes_down(false);
    converted = 0;
    ASSERT_EQ(run(), RESULT_SUCCESS);
    EXPECT_EQ(converted, 3);
    EXPECT_EQ(names_in(folder(WALLET_FOLDER_IMPORTED)), std::vector<std::string>{"three.stack"});
    EXPECT_EQ(names_in(folder(WALLET_FOLDER_GRADE)).size(), 3u);
    fs::remove(folder(WALLET_FOLDER_IMPORTED) + "/three.stack");
    for (const std::string& n : names_in(folder(WALLET_FOLDER_GRADE)))
      fs::remove(folder(WALLET_FOLDER_GRADE) + "/" + n);
  }
}

}  // namespace

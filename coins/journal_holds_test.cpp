// Coins an open journal still settles are never filed beside it: an
// operation killed at each of its kill points (a deposit's POWN journal, a
// locker download's journal, the download's own recovery at a start), a
// start with every node down or with 12 up, the user's spend of the balance
// shown then, and a start with every node: every coin is the wallet's or the
// payee's once, never both. Grading's own check of the held coins, and the
// journal recovery that files a coin whose stopped move left its other name
// in Grade.
#include "coins/journal_holds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/coin_census_test_support.h"
#include "coins/coin_child_test_support.h"
#include "coins/coin_export.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_net_test_support.h"
#include "coins/deposit.h"
#include "coins/deposit_journal.h"
#include "coins/grading.h"
#include "coins/health.h"
#include "coins/locker_download.h"
#include "coins/locker_journal.h"
#include "coins/wallet_folders.h"
#include "core/coin_status.h"
#include "core/fs_durable.h"
#include "testing/process_test_support.h"
#include "testnet/locker_service.h"

namespace {

using namespace coin_test;

namespace fs = std::filesystem;

constexpr const char* kCode = "HJ12-KL34-MN56";
constexpr uint32_t kKeySerial = 900000;  // the key coin (denomination 1)
constexpr int8_t kDn = 0;                // the operation's coins
constexpr uint32_t kCoins = 3;

enum class Kind { kDeposit, kDownload, kDownloadRecovery };

struct Row {
  const char* id;
  Kind kind;
  const char* point;  // a named point of the operation, or an FS failpoint (with `hit`)
  int hit;            // 0: a named point
  int up;             // nodes up at the first start
  bool one_silent;    // node 24 down during the operation (its coins graded short of 25)
};

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  return std::string(info.param.id) + "Then" + std::to_string(info.param.up) + "Up";
}

// A deposit of `source` into `wallet`, ended at a kill point.
TEST_CHILD(HeldDepositKilled) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  const std::string point = a.get("point"), source = a.get("source"), wallet = a.get("wallet");
  if (a.number("hit") > 0)
    fs_failpoint_arm(point.c_str(), a.number("hit"));
  else
    test_child_stop_at(deposit_test_set_failpoint, point.c_str());
  DepositRequest r = test_deposit_request(source.c_str(), wallet.c_str(), coin_child_transport(), "held deposit",
                                          nullptr);
  DepositResult result;
  const CoreResult rc = deposit_run(&r, nullptr, nullptr, &result);
  printf("the deposit ran to its end: result %d\n", (int)rc);
  return 0;
}

// A download of kCode's locker into `wallet`, or (with "recover") the
// recovery of its open journal, stopped at `point`.
TEST_CHILD(HeldDownloadKilled) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  const std::string wallet = a.get("wallet"), point = a.get("point");
  test_child_stop_at(locker_test_set_failpoint, point.c_str());
  if (a.get("recover") == "1") {
    int resolved = 0;
    const CoreResult rc = locker_download_recover(wallet.c_str(), &resolved);
    printf("the recovery ran to its end: result %d\n", (int)rc);
    return 0;
  }
  LockerDownloadResult dl;
  const CoreResult rc = locker_download(wallet.c_str(), kCode, nullptr, &dl);
  printf("the download ran to its end: result %d\n", (int)rc);
  return 0;
}

class KilledThenSpent : public LockerNetFixture, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    LockerNetFixture::SetUp();
    source_ = dir_ + "/source";
    fs::create_directories(source_);
  }
  void TearDown() override {
    locker_test_set_failpoint(nullptr);
    LockerNetFixture::TearDown();
  }

  void nodes_up(int up) {
    for (int n = 0; n < 25; ++n)
      set_knob(n, n < up ? [](TestnetNodeKnobs* k) { k->down = 0; } : [](TestnetNodeKnobs* k) { k->down = 1; });
  }
  void next_start() {
    BootRecoveryReport report;
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
  }
  void health_check() {
    ASSERT_EQ(health_manager_start(), RESULT_SUCCESS);
    HealthCheckResult health;
    EXPECT_EQ(health_check_wallet(wallet_.c_str(), &ops, true, &health), RESULT_SUCCESS);
    health_manager_stop();
  }
  ::testing::AssertionResult child(const char* name, std::vector<std::string> more, int expected,
                                   const std::string& awaited) {
    std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
    args.insert(args.end(), more.begin(), more.end());
    return coin_child_ran(name, args, expected, awaited);
  }

  // The operation, killed at the row's point.
  void run_killed(const Row& row) {
    if (row.one_silent) set_knob(24, [](TestnetNodeKnobs* k) { k->down = 1; });
    if (row.kind == Kind::kDeposit) {
      ASSERT_EQ(testnet_issue_coins(net, kDn, 100, kCoins, source_.c_str(), nullptr), RESULT_SUCCESS);
      std::vector<std::string> more = {coin_child_arg("point", row.point), coin_child_arg("source", source_),
                                       coin_child_arg("hit", std::to_string(row.hit))};
      ASSERT_TRUE(child("HeldDepositKilled", more, row.hit > 0 ? (int)FS_FAILPOINT_EXIT_CODE : (int)TEST_CHILD_STOPPED,
                        std::string("a deposit ended at ") + row.point));
      return;
    }
    ASSERT_EQ(testnet_issue_coins(net, kDn, 100, kCoins, source_.c_str(), nullptr), RESULT_SUCCESS);
    std::vector<CoinRecord> coins;
    for (const auto& e : fs::directory_iterator(source_)) {
      CoinRecord c{};
      ASSERT_EQ(coin_file_read(e.path().c_str(), &c), RESULT_SUCCESS);
      coins.push_back(c);
    }
    LockerPutResult put;
    ASSERT_EQ(locker_put(coins.data(), (int)coins.size(), kCode, nullptr, &put), RESULT_SUCCESS);
    ASSERT_EQ(put.success_count, 25);
    fs::remove_all(source_);  // the payer's copies: dead once in the locker
    if (row.kind == Kind::kDownload) {
      ASSERT_TRUE(child("HeldDownloadKilled", {coin_child_arg("point", row.point)}, TEST_CHILD_STOPPED,
                        std::string("a locker download stopped at ") + row.point));
      return;
    }
    ASSERT_TRUE(child("HeldDownloadKilled", {coin_child_arg("point", "after_nodes")}, TEST_CHILD_STOPPED,
                      "a locker download stopped after the nodes acted"));
    ASSERT_TRUE(child("HeldDownloadKilled", {coin_child_arg("point", row.point), coin_child_arg("recover", "1")},
                      TEST_CHILD_STOPPED, std::string("a download's recovery stopped at ") + row.point));
  }

  // The user spends what the balance shows beside the key coin: a file
  // export of the operation's coins. The exported coins.
  std::vector<CoinRecord> spend_shown(const std::string& out) {
    std::vector<CoinRecord> handed;
    const uint64_t shown = wallet_spendable_total(wallet_.c_str());
    const uint64_t key = denom_units(1);
    if (shown <= key) return handed;
    ExportRequest r{};
    r.wallet = wallet_.c_str();
    r.destination = out.c_str();
    r.amount = shown - key;
    r.file_count = 1000;
    ExportResult exported{};
    EXPECT_EQ(export_coins_guarded(&r, &exported), RESULT_SUCCESS) << "the balance shown could not be spent";
    export_result_free(&exported);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(out, ec)) {
      CoinRecord c{};
      if (coin_file_read(e.path().c_str(), &c) == RESULT_SUCCESS) handed.push_back(c);
    }
    return handed;
  }

  // The files of every spendable folder, by serial number.
  std::map<uint32_t, int> spendable_files() {
    std::map<uint32_t, int> out;
    for (int f : {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(folder(f), ec)) {
        CoinRecord c{};
        if (coin_file_read(e.path().c_str(), &c) == RESULT_SUCCESS && c.denomination == kDn) ++out[c.serial_number];
      }
    }
    return out;
  }

  std::string source_;
};

TEST_P(KilledThenSpent, EveryCoinIsTheWalletsOrThePayeesOnce) {
  const Row& row = GetParam();
  key_coin(kKeySerial);
  ASSERT_NO_FATAL_FAILURE(run_killed(row));

  nodes_up(row.up);
  ASSERT_NO_FATAL_FAILURE(next_start());
  const std::vector<CoinRecord> handed = spend_shown(dir_ + "/paid");
  nodes_up(25);
  ASSERT_NO_FATAL_FAILURE(next_start());
  ASSERT_NO_FATAL_FAILURE(health_check());

  const std::map<uint32_t, int> kept = spendable_files();
  for (const CoinRecord& c : handed) {
    SCOPED_TRACE("coin " + std::to_string(c.serial_number));
    EXPECT_EQ(kept.count(c.serial_number), 0u) << "a coin the user handed over is back in the wallet";
    EXPECT_GE(census_node_matches(net, c), 13) << "the user handed over a dead coin";
  }
  for (const auto& [serial, files] : kept) EXPECT_EQ(files, 1) << "coin " << serial << " has two files";
  EXPECT_EQ(handed.size() + kept.size(), (size_t)kCoins) << "coins lost or doubled";
  EXPECT_EQ(wallet_spendable_total(wallet_.c_str()), denom_units(1) + kept.size() * denom_units(kDn));
  EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 0);
  EXPECT_TRUE(recovery_journal_list(wallet_.c_str(), LOCKER_JOURNAL_EXTENSION).empty());
}

// Each operation at each of its kill points; the first start with every node
// down and with 12 up.
std::vector<Row> rows() {
  const Row points[] = {
      {"DepositAfterJournal", Kind::kDeposit, "after_journal", 0, 0, false},
      {"DepositAfterPown", Kind::kDeposit, "after_pown", 0, 0, false},
      {"DepositBothNames", Kind::kDeposit, FS_FAILPOINT_LINK_MOVE_ALL_LINKED, 1, 0, false},
      // The copy left in Grade then differs from what the recovery files.
      {"DepositBothNamesOneNodeSilent", Kind::kDeposit, FS_FAILPOINT_LINK_MOVE_ALL_LINKED, 1, 0, true},
      {"DepositAfterCommit", Kind::kDeposit, "after_commit", 0, 0, false},
      {"DownloadAfterJournal", Kind::kDownload, "after_journal", 0, 0, false},
      {"DownloadAfterNodes", Kind::kDownload, "after_nodes", 0, 0, false},
      {"DownloadAfterCoins", Kind::kDownload, "after_coins", 0, 0, false},
      {"DownloadRecoveryAfterCoins", Kind::kDownloadRecovery, "recover_after_coins", 0, 0, false},
  };
  std::vector<Row> out;
  for (const Row& p : points)
    for (int up : {0, 12}) {
      Row r = p;
      r.up = up;
      out.push_back(r);
    }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Kills, KilledThenSpent, ::testing::ValuesIn(rows()), row_name);

// Grading leaves a held coin's file in Grade: a coin an open POWN journal
// waits to settle in Suspect (any file of it), and a file a download wrote
// of a coin its open journal names (the wallet's own file of it is graded).
TEST_F(KilledThenSpent, GradingLeavesTheFilesOfHeldCoinsInGrade) {
  // A POWN journal of coin 10 whose Suspect file waits.
  std::vector<CoinRecord> waiting = issue(kDn, 10, 1, WALLET_FOLDER_SUSPECT);
  std::string suspect_name;
  for (const auto& e : fs::directory_iterator(folder(WALLET_FOLDER_SUSPECT))) suspect_name = e.path().filename();
  ASSERT_FALSE(suspect_name.empty());
  const char* name = suspect_name.c_str();
  const char* names[] = {name};
  ASSERT_EQ(deposit_journal_write(wallet_.c_str(), waiting.data(), names, 1, 0, waiting[0].an[0], nullptr),
            RESULT_SUCCESS);
  JournalHolds holds = journal_holds_read(wallet_.c_str());
  EXPECT_TRUE(journal_holds_coin(holds, name, kDn, 10));
  EXPECT_TRUE(journal_holds_coin(holds, "other-name.bin", kDn, 10));
  EXPECT_FALSE(journal_holds_coin(holds, name, kDn, 11));
  // Its other name in Grade, and an unheld coin beside it.
  fs::copy_file(folder(WALLET_FOLDER_SUSPECT) + "/" + name, folder(WALLET_FOLDER_GRADE) + "/" + name);
  issue(kDn, 11, 1, WALLET_FOLDER_GRADE);
  GradeContext g{wallet_.c_str(), 1, nullptr};
  GradeCounts counts{};
  ASSERT_EQ(grade_folder(&g, &counts), RESULT_SUCCESS);
  EXPECT_EQ(counts.bank, 1);
  EXPECT_EQ(counts.left_in_grade, 1);
  EXPECT_TRUE(fs::exists(folder(WALLET_FOLDER_GRADE) + "/" + name));
  EXPECT_EQ(grade_coin_file(wallet_.c_str(), name, &g, nullptr), COIN_GRADE_NONE);
  // The Suspect file gone (its recovery filed it): the Grade copy is graded.
  fs::remove(folder(WALLET_FOLDER_SUSPECT) + "/" + name);
  holds = journal_holds_read(wallet_.c_str());
  EXPECT_FALSE(journal_holds_coin(holds, name, kDn, 10));
  ASSERT_EQ(grade_folder(&g, &counts), RESULT_SUCCESS);
  EXPECT_EQ(counts.bank, 1);
  EXPECT_EQ(counts.left_in_grade, 0);
}

}  // namespace

// Coin files whose numbers the nodes may have retired (a locker put, or its
// undoing, with an unknown outcome) are neither counted nor spent until the
// nodes settle them, and a download that renumbered a coin replaces the
// wallet's older file of it. After every step the balance the user is shown
// equals the value of the spendable files whose numbers 13 or more nodes
// hold, no serial number has two spendable files, and a file export answers
// success only with coins that are live. Each row runs its start once with
// every node down first (the offline twin), then with the nodes up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/coin_census_test_support.h"
#include "coins/health.h"
#include "coins/locker.h"
#include "coins/locker_test_support.h"
#include "coins/wallet_folders.h"
#include "core/units.h"
#include "desktop_api/coin_world_test_support.h"
#include "desktop_api/wallet_requests.h"
#include "testnet/locker_service.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCode = "QW12-ER34-TY56";
// How long the nodes may take to act on a withheld request: a hang bound.
constexpr int kActedLimitMs = 60000;
// Nodes 0 to 12 act and never answer: the outcome is unknown.
constexpr int kLostNodes = 13;

class UnsettledCoins : public coin_world::CoinWorldTest, public ::testing::WithParamInterface<bool> {
 protected:
  DesktopTestWorldOptions options() const override {
    DesktopTestWorldOptions o = coin_world::world_options();
    o.net.policy.attempt_timeout_ms = 1500;  // each withheld answer costs one
    return o;
  }
  void SetUp() override {
    CoinWorldTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(RESULT_SUCCESS, put_answers_.install(world_.net(), LOCKER_PUT_NOSUM_COMMAND));
    ASSERT_EQ(RESULT_SUCCESS, peek_answers_.install(world_.net(), LOCKER_PEEK_COMMAND));
    ASSERT_EQ(RESULT_SUCCESS, download_answers_.install(world_.net(), LOCKER_DOWNLOAD_COMMAND));
    out_ = world_.data_root() + "/out";
    fs::create_directories(out_);
  }

  // Nodes 0 .. count-1 down (or up again).
  void nodes_down(int count, bool down) {
    for (int n = 0; n < count; ++n) {
      TestnetNodeKnobs knobs;
      ASSERT_EQ(RESULT_SUCCESS, testnet_get_knobs(world_.net(), n, &knobs));
      knobs.down = down ? 1 : 0;
      ASSERT_EQ(RESULT_SUCCESS, testnet_set_knobs(world_.net(), n, &knobs));
    }
  }

  // The balance the user is shown, in units.
  uint64_t shown_units() {
    WalletTally tally;
    DesktopApiResult result;
    EXPECT_EQ(DESKTOP_API_OK, desktop_api_wallet_tally(ctx(), world_.default_wallet().c_str(), &tally, &result))
        << result.message;
    return static_cast<uint64_t>(std::llround(tally.balance.total_tk * static_cast<double>(UNITS_PER_TK)));
  }

  // The balance is true: it equals the value of the Bank and Fracked files
  // 13 or more nodes hold the numbers of, and no coin has two such files.
  void expect_true_balance(const std::string& when) {
    uint64_t live = 0;
    std::map<uint32_t, std::vector<std::string>> by_serial;
    for (int index : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED})
      for (const std::string& name : files(index)) {
        CoinRecord coin;
        if (coin_file_read((folder(index) + "/" + name).c_str(), &coin) != RESULT_SUCCESS) continue;
        by_serial[coin.serial_number].push_back(wallet_folder_name(index) + std::string("/") + name);
        if (coin_test::census_node_matches(world_.net(), coin) >= COIN_NODE_QUORUM) live += denom_units(coin.denomination);
      }
    EXPECT_EQ(live, shown_units()) << when << ": the balance shown is not the value the nodes hold";
    for (const auto& [serial, names] : by_serial)
      EXPECT_EQ(1u, names.size()) << when << ": coin " << serial << " has " << names.size() << " spendable files, "
                                  << names[0] << " and " << names.back();
  }

  // A file export of `amount_tk`: an answer of success hands over only
  // coins 13 or more nodes hold, worth the amount, and the balance is true
  // afterwards. True when it answered success.
  bool spend(int32_t amount_tk, const std::string& when) {
    ApiExportFileResult out;
    DesktopApiResult result;
    const bool done = desktop_api_wallet_export_file(ctx(), amount_tk, out_.c_str(), &out, &result) == DESKTOP_API_OK;
    expect_true_balance("after a spend " + when);
    if (!done) return false;
    uint64_t live = 0;
    for (const CoinRecord& coin : coin_test::census_read_file(out.path))
      if (coin_test::census_node_matches(world_.net(), coin) >= COIN_NODE_QUORUM) live += denom_units(coin.denomination);
    EXPECT_EQ(static_cast<uint64_t>(amount_tk) * UNITS_PER_TK, live)
        << when << ": the export answered success for " << amount_tk << " TK, of which only " << live / UNITS_PER_TK
        << " TK are live";
    return true;
  }

  // One start's coin work; with `offline_first`, once more before it with
  // every node down, then (with `check_offline`) the balance checked and a
  // spend of `spend_tk` tried.
  void starts(bool offline_first, int32_t spend_tk, bool check_offline = true) {
    if (offline_first) {
      nodes_down(25, true);
      BootRecoveryReport report;
      ASSERT_EQ(RESULT_SUCCESS, coin_boot_recovery(world_.transport(), &report));
      if (check_offline) {
        expect_true_balance("after a start with every node down");
        spend(spend_tk, "after a start with every node down");
      }
      nodes_down(25, false);
    }
    BootRecoveryReport report;
    ASSERT_EQ(RESULT_SUCCESS, coin_boot_recovery(world_.transport(), &report));
    expect_true_balance("after the start");
    EXPECT_TRUE(files(WALLET_FOLDER_SUSPECT).empty()) << "the nodes answered, yet files still wait in Suspect";
  }

  // A locker upload of 3 TK whose answer says its outcome is unknown, with
  // every coin undecided.
  void upload_of_unknown_outcome() {
    ApiLockerUpload up;
    DesktopApiResult result;
    EXPECT_EQ(DESKTOP_API_FAILED, desktop_api_locker_upload(ctx(), kCode, 3, &up, &result));
    const char* unknown = "locker upload outcome unknown: 0 of 3 coins are in the locker, 3 undecided";
    EXPECT_EQ(0, strncmp(result.message, unknown, strlen(unknown))) << result.message;
  }

  void health_check() {
    ASSERT_EQ(RESULT_SUCCESS, health_manager_start());
    HealthCheckResult health;
    EXPECT_EQ(RESULT_SUCCESS, health_check_wallet(world_.default_wallet().c_str(), world_.transport(), false, &health));
    health_manager_stop();
    expect_true_balance("after the health check");
  }

  coin_test::LockerDownloadAnswers put_answers_;       // outlive the network
  coin_test::LockerDownloadAnswers peek_answers_;
  coin_test::LockerDownloadAnswers download_answers_;
  std::string out_;
};

std::string offline_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "OfflineFirst" : "Online";
}

// A locker upload whose put 13 nodes carry out without an answer, and whose
// listing they do not answer either: the outcome is unknown (said so), the
// coins stand in the locker under the user's code and their files' numbers
// are dead. Nothing counts or spends those files; the user's download of the
// code brings the coins back once.
TEST_P(UnsettledCoins, AnUploadOfUnknownOutcomeCountsAndSpendsNoDeadFile) {
  const bool offline_first = GetParam();
  issue(0, 6000, 3);
  for (int n = 0; n < kLostNodes; ++n) {
    put_answers_.withhold(n);
    peek_answers_.withhold(n);
  }
  upload_of_unknown_outcome();
  ASSERT_TRUE(put_answers_.wait_withheld(kLostNodes, kActedLimitMs))
      << "awaited " << kLostNodes << " nodes taking the coins; " << put_answers_.withheld() << " did";
  put_answers_.answer(-1);
  peek_answers_.answer(-1);
  expect_true_balance("after the upload");
  EXPECT_FALSE(spend(3, "right after the upload")) << "dead coins handed over";

  starts(offline_first, 3);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(spend(1, "after the start")) << "the coins are in the locker";

  ApiAddFunds added;
  DesktopApiResult result;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_wallet_add_funds(ctx(), kCode, &added, &result)) << result.message;
  EXPECT_EQ(3, added.coins_received);
  expect_true_balance("after the download of the code");
  EXPECT_EQ(3 * UNITS_PER_TK, shown_units());
  EXPECT_TRUE(spend(2, "after the download of the code"));
  health_check();
  EXPECT_EQ(1 * UNITS_PER_TK, shown_units());
}

// A locker upload while 13 nodes are down: the 12 others take the coins, so
// the outcome is unknown and the files are set aside, yet the coins still
// stand on the 13 under their numbers. The start gives them fresh numbers
// there and files them again (a put still queued with the old numbers could
// no longer land); the health check heals the rest.
TEST_P(UnsettledCoins, AnUploadWhileThirteenNodesAreDownGetsItsCoinsBackAtTheStart) {
  const bool offline_first = GetParam();
  issue(0, 6100, 3);
  nodes_down(kLostNodes, true);
  if (HasFatalFailure()) return;
  upload_of_unknown_outcome();
  nodes_down(kLostNodes, false);
  expect_true_balance("after the upload");
  EXPECT_FALSE(spend(3, "right after the upload")) << "coins of unknown life handed over";

  starts(offline_first, 3);
  if (HasFatalFailure()) return;
  EXPECT_EQ(3 * UNITS_PER_TK, shown_units());
  EXPECT_TRUE(spend(1, "after the start"));
  health_check();
  EXPECT_EQ(2 * UNITS_PER_TK, shown_units());
}

// An export to a locker whose put and whose undoing download 13 nodes carry
// out without an answer: every node renumbered the coins under the download
// journal's seeds, the export journal stays, and the files the restore
// wrote hold dead numbers. Nothing counts or spends them; the start's
// recovery of the download journal files each coin once.
TEST_P(UnsettledCoins, AnExportRestoreOfUnknownOutcomeLeavesOneLiveFilePerCoin) {
  const bool offline_first = GetParam();
  issue(0, 7000, 3);
  for (int n = 0; n < kLostNodes; ++n) {
    put_answers_.withhold(n);
    download_answers_.withhold(n);
  }
  ApiExportResult exported;
  DesktopApiResult result;
  EXPECT_EQ(DESKTOP_API_FAILED, desktop_api_wallet_export(ctx(), 3, &exported, &result));
  ASSERT_TRUE(put_answers_.wait_withheld(kLostNodes, kActedLimitMs))
      << "awaited " << kLostNodes << " nodes taking the coins; " << put_answers_.withheld() << " did";
  ASSERT_TRUE(download_answers_.wait_withheld(kLostNodes, kActedLimitMs))
      << "awaited " << kLostNodes << " nodes renumbering the coins; " << download_answers_.withheld() << " did";
  put_answers_.answer(-1);
  download_answers_.answer(-1);
  EXPECT_EQ(14u, strlen(exported.locker_code)) << result.message;
  EXPECT_EQ(1, journal_count());
  expect_true_balance("after the export");
  EXPECT_FALSE(spend(3, "right after the export")) << "dead coins handed over";

  starts(offline_first, 3);
  if (HasFatalFailure()) return;
  EXPECT_EQ(3 * UNITS_PER_TK, shown_units());
  EXPECT_TRUE(spend(3, "after the start"));
  health_check();
}

// The user downloads a locker holding a coin whose older file still lies in
// Bank (put there by another program of the same wallet): the download
// renumbers it on every node, 13 of them without an answer, so its journal
// stays and the start's recovery files the coin. That file replaces the
// older one rather than lying beside it.
TEST_P(UnsettledCoins, ADownloadRecoveredAtStartReplacesTheOlderFileOfItsCoin) {
  const bool offline_first = GetParam();
  const std::vector<CoinRecord> coins = issue(0, 8000, 2);
  ASSERT_EQ(2u, coins.size());
  LockerPutResult put;
  ASSERT_EQ(RESULT_SUCCESS, locker_put(coins.data(), 2, kCode, nullptr, &put));
  ASSERT_EQ(25, put.success_count);
  for (int n = 0; n < kLostNodes; ++n) download_answers_.withhold(n);
  ApiAddFunds added;
  DesktopApiResult result;
  EXPECT_NE(DESKTOP_API_OK, desktop_api_wallet_add_funds(ctx(), kCode, &added, &result));
  ASSERT_TRUE(download_answers_.wait_withheld(kLostNodes, kActedLimitMs))
      << "awaited " << kLostNodes << " nodes renumbering the coins; " << download_answers_.withheld() << " did";
  download_answers_.answer(-1);

  // The older files are dead from the put on; the open download journal
  // names them, so no start counts or spends them, nodes or none.
  starts(offline_first, 1);
  if (HasFatalFailure()) return;
  EXPECT_EQ(2 * UNITS_PER_TK, shown_units());
  EXPECT_EQ(2u, files(WALLET_FOLDER_BANK).size() + files(WALLET_FOLDER_FRACKED).size());
  EXPECT_TRUE(spend(2, "after the start"));
}

INSTANTIATE_TEST_SUITE_P(Starts, UnsettledCoins, ::testing::Bool(), offline_name);

}  // namespace

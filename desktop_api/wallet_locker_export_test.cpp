#include "desktop_api/wallet_locker_export.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/coin_detect.h"
#include "coins/coin_file.h"
#include "coins/coin_pown.h"
#include "coins/health.h"
#include "coins/locker.h"
#include "coins/locker_download.h"
#include "coins/locker_test_support.h"
#include "coins/tx_list.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/coin_status.h"
#include "core/fs_durable.h"
#include "core/units.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/coin_world_test_support.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/status_snapshot.h"
#include "desktop_api/sync_pass.h"
#include "desktop_api/wallet_requests.h"
#include "mail/drafts.h"
#include "mail/mail_db.h"
#include "testing/log_test_support.h"
#include "testing/process_test_support.h"
#include "testnet/coin_service.h"
#include "testnet/fix_service.h"
#include "testnet/locker_service.h"

namespace {

using ExportWorldTest = coin_world::CoinWorldTest;

TEST_F(ExportWorldTest, RefusesNothingToExportAndMoreThanTheWalletHolds) {
  issue(0, 1000, 2);
  WalletExportResult r;
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_wallet_export(0, &r));
  EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_wallet_export(1, nullptr));
  const std::vector<std::string> before = files(WALLET_FOLDER_BANK);
  EXPECT_EQ(INPROC_INSUFFICIENT_FUNDS, inproc_wallet_export(3, &r));
  EXPECT_EQ(before, files(WALLET_FOLDER_BANK));
  EXPECT_EQ(0, journal_count());
  EXPECT_EQ(0u, locker_total(&TestnetLockerStats::put_nosum));
}

TEST_F(ExportWorldTest, BreaksATenIntoOnesAndExportsThree) {
  issue(1, 2000, 1);
  WalletExportResult r;
  ASSERT_EQ(INPROC_OK, inproc_wallet_export(3, &r));
  EXPECT_EQ(1, r.change_made);
  EXPECT_EQ(3, r.amount_tk);
  EXPECT_EQ(3, r.coins);
  ASSERT_EQ(14u, strlen(r.locker_code));
  for (int i = 0; i < 14; ++i) {
    const char ch = r.locker_code[i];
    if (i == 4 || i == 9)
      EXPECT_EQ('-', ch);
    else
      EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) << r.locker_code;
  }
  const std::vector<CoinRecord> in_locker = coins_in(WALLET_FOLDER_LOCKER);
  ASSERT_EQ(3u, in_locker.size());
  for (const CoinRecord& c : in_locker) EXPECT_EQ(0, c.denomination);
  EXPECT_EQ(7u, coins_in(WALLET_FOLDER_BANK).size());
  EXPECT_DOUBLE_EQ(7.0, r.balance.total_tk);
  EXPECT_EQ(0, journal_count());
  uint8_t key[16];
  locker_key_for_node_checked(r.locker_code, 5, key);
  EXPECT_EQ(3, testnet_locker_count(lockers, 5, key));
}

TEST_F(ExportWorldTest, NeverExportsWeakFrackedCoinsOrLargeDenominations) {
  issue(7, 3000, 1);                                   // 10,000,000 TK: never exported
  CoinRecord weak = issue(0, 3100, 1, WALLET_FOLDER_FRACKED)[0];  // 12 passing nodes
  for (int n = 0; n < 25; ++n) weak.node_status[n] = n < 12 ? 10 : 15;
  rewrite(WALLET_FOLDER_FRACKED, weak);
  WalletExportResult r;
  EXPECT_EQ(INPROC_INSUFFICIENT_FUNDS, inproc_wallet_export(1, &r));
  EXPECT_EQ(1u, coins_in(WALLET_FOLDER_BANK).size());
  EXPECT_EQ(1u, coins_in(WALLET_FOLDER_FRACKED).size());
  EXPECT_EQ(0u, locker_total(&TestnetLockerStats::put_nosum));
  EXPECT_EQ(0u, locker_total(&TestnetLockerStats::make_change));
}

TEST_F(ExportWorldTest, AnAmountNeedingMoreThan250CoinsLeavesNoJournal) {
  issue(0, 4000, 251);
  WalletExportResult r;
  const InprocResult rc = inproc_wallet_export(251, &r);
  EXPECT_TRUE(rc == INPROC_INSUFFICIENT_FUNDS || rc == INPROC_EXPORT_FAILED) << rc;
  EXPECT_EQ(0, journal_count());
  EXPECT_EQ(251u, coins_in(WALLET_FOLDER_BANK).size());
  EXPECT_EQ(0u, locker_total(&TestnetLockerStats::put_nosum));
}

TEST_F(ExportWorldTest, ALockerTakingFourOfFiveCoinsPutsAllFiveBack) {
  issue(0, 5000, 5);
  ASSERT_EQ(RESULT_SUCCESS, testnet_locker_put_refuse(lockers, 0, 5003));
  LogCapture log;
  WalletExportResult r;
  EXPECT_EQ(INPROC_EXPORT_FAILED, inproc_wallet_export(5, &r));
  EXPECT_TRUE(log.contains("OMBRIX-WALLET-EXPORT failed: accepted=4 failed=1"));
  EXPECT_EQ(5, r.coins_attempted);
  EXPECT_EQ('\0', r.locker_code[0]);
  EXPECT_EQ(0u, coins_in(WALLET_FOLDER_LOCKER).size());
  // Every coin once (the download's own copies do not stay beside them),
  // outside Locker, and good on the nodes again.
  const std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
  ASSERT_EQ(5u, bank.size());
  expect_authentic(bank);
  EXPECT_EQ(0, journal_count());
  // A replaced file may go to Trash, but none whose numbers still stand:
  // restored from there it would be the coin a second time.
  const std::vector<CoinRecord> trashed = coins_in(WALLET_FOLDER_TRASH);
  if (!trashed.empty()) {
    DetectSummary summary{};
    std::vector<DetectCoinResult> results(trashed.size());
    ASSERT_EQ(RESULT_SUCCESS,
              detect_hash_execute(trashed.data(), (int)trashed.size(), &summary, results.data(), nullptr));
    for (const DetectCoinResult& t : results) EXPECT_LT(t.passes, COIN_NODE_QUORUM) << "a live copy left in Trash";
  }
}

// A locker upload with the user's own code whose put the nodes carried out
// with their answers lost: the first `refused` nodes refuse the put, the
// others take the coins and never answer. The locker's listing settles it:
// the coins are in the locker, so the upload is done and their files leave
// Bank. Offline twin: nobody answers the listing either, so the answer says
// the outcome is unknown (never "failed") and the files, whose numbers may
// be dead, wait in Suspect where nothing counts them; the coins are still
// the user's through the code.
struct LostUpload {
  const char* name;
  int refused;
  int held = 0;  // coins a payer put into the code before (listed ahead of the upload's)
};

void PrintTo(const LostUpload& row, std::ostream* os) { *os << row.name; }

const LostUpload kLostUploads[] = {
    {"EveryPutAnswerLost", 0},
    {"ThirteenLostTwelveRefused", 12},
    {"IntoACodeHolding250", 0, 250},
};

constexpr const char* kUserCode = "ZX98-YW76-VU54";
// How long the nodes may take to act on the put: a hang bound.
constexpr int kPutActedLimitMs = 60000;

class UploadLostPut : public ExportWorldTest, public ::testing::WithParamInterface<std::tuple<LostUpload, bool>> {
 protected:
  void SetUp() override {
    ExportWorldTest::SetUp();
    ASSERT_EQ(RESULT_SUCCESS, put_answers_.install(world_.net(), LOCKER_PUT_NOSUM_COMMAND));
    ASSERT_EQ(RESULT_SUCCESS, peek_answers_.install(world_.net(), LOCKER_PEEK_COMMAND));
  }
  int in_locker(int node) {
    uint8_t key[16];
    locker_key_for_node_checked(kUserCode, node, key);
    return testnet_locker_count(lockers, node, key);
  }
  // A start of the program: the set-aside before any request, boot
  // recovery, then the note on locker uploads it settled.
  void program_start() {
    desktop_api_set_aside_interrupted_puts();
    BootRecoveryReport report;
    ASSERT_EQ(RESULT_SUCCESS, coin_boot_recovery(inproc_paths()->transport, &report));
    desktop_api_note_locker_uploads(ctx());
  }

  coin_test::LockerDownloadAnswers put_answers_;   // outlives the network
  coin_test::LockerDownloadAnswers peek_answers_;  // outlives the network
};

std::string lost_upload_name(const ::testing::TestParamInfo<std::tuple<LostUpload, bool>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_OfflineFirst" : "");
}

TEST_P(UploadLostPut, TheLockerListingSettlesTheFilesAndNeverSaysFailed) {
  const LostUpload& row = std::get<0>(GetParam());
  const bool offline_first = std::get<1>(GetParam());
  if (row.held > 0) {
    const std::string payer = world_.data_root() + "/payer";
    std::filesystem::create_directories(payer);
    std::vector<CoinRecord> paid((size_t)row.held);
    ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 0, 7000, paid.size(), payer.c_str(), paid.data()));
    LockerPutCoinsResult put;
    ASSERT_EQ(RESULT_SUCCESS, locker_put_nosum(paid.data(), row.held, kUserCode, &put));
    EXPECT_EQ(row.held, put.accepted_count);
    locker_put_result_free(&put);
  }
  issue(0, 6000, 3);
  for (int n = 0; n < 25; ++n) n < row.refused ? put_answers_.refuse(n) : put_answers_.withhold(n);
  if (offline_first) peek_answers_.withhold(-1);
  ApiLockerUpload up;
  DesktopApiResult result;
  const DesktopApiCode code = desktop_api_locker_upload(ctx(), kUserCode, 3, &up, &result);
  ASSERT_TRUE(put_answers_.wait_withheld((uint32_t)(25 - row.refused), kPutActedLimitMs))
      << "awaited " << 25 - row.refused << " nodes taking the coins; " << put_answers_.withheld() << " did";
  put_answers_.answer(-1);
  peek_answers_.answer(-1);
  EXPECT_EQ(row.held + 3, in_locker(24));
  EXPECT_EQ(row.held + (row.refused > 0 ? 0 : 3), in_locker(0));
  if (!offline_first) {
    ASSERT_EQ(DESKTOP_API_OK, code) << result.message;
    EXPECT_EQ(3, up.coins_put);
    EXPECT_EQ(3u, files(WALLET_FOLDER_LOCKER).size());
    EXPECT_TRUE(files(WALLET_FOLDER_BANK).empty()) << "dead coin files left in Bank";
    return;
  }
  EXPECT_EQ(DESKTOP_API_FAILED, code);
  EXPECT_EQ(0, strncmp(result.message, "locker upload outcome unknown: 0 of 3 coins are in the locker, 3 undecided",
                       strlen("locker upload outcome unknown: 0 of 3 coins are in the locker, 3 undecided")))
      << result.message;
  // The coins may be in the locker: the answer keeps its code.
  EXPECT_STREQ(kUserCode, up.locker_code);
  EXPECT_EQ(0, up.coins_put);
  EXPECT_EQ(3, up.coins_undecided);
  EXPECT_TRUE(files(WALLET_FOLDER_BANK).empty()) << "files of unknown life left in Bank";
  EXPECT_EQ(3u, files(WALLET_FOLDER_SUSPECT).size());
  // Through the code the coins come back once the nodes answer.
  ApiAddFunds added;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_wallet_add_funds(ctx(), kUserCode, &added, &result)) << result.message;
  EXPECT_EQ(row.held + 3, added.coins_received);
}

INSTANTIATE_TEST_SUITE_P(Rows, UploadLostPut, ::testing::Combine(::testing::ValuesIn(kLostUploads), ::testing::Bool()),
                         lost_upload_name);

// An upload every node carried out with every answer lost, and nobody
// answering the listing: its coins wait in Suspect under its journal. A
// start with every node down decides nothing and says nothing; the next
// start, nodes up, finds the coins went into the locker: it tells the user
// so under the code (boot recovery text, the status's note), files them in
// Locker rather than Counterfeit, and closes the journal; the code still
// brings them back.
TEST_F(UploadLostPut, AStartTellsUnderWhichCodeTheSetAsideCoinsWentIntoTheLocker) {
  issue(0, 6100, 3);
  put_answers_.withhold(-1);
  peek_answers_.withhold(-1);
  ApiLockerUpload up;
  DesktopApiResult result;
  EXPECT_EQ(DESKTOP_API_FAILED, desktop_api_locker_upload(ctx(), kUserCode, 3, &up, &result));
  ASSERT_TRUE(put_answers_.wait_withheld(25, kPutActedLimitMs)) << "awaited 25 nodes taking the coins";
  put_answers_.answer(-1);
  peek_answers_.answer(-1);
  ASSERT_EQ(3u, files(WALLET_FOLDER_SUSPECT).size());
  ASSERT_EQ(1, journal_count());

  ASSERT_NO_FATAL_FAILURE(nodes_down(0, 25, true));
  ASSERT_NO_FATAL_FAILURE(program_start());
  DesktopBootStatus boot;
  desktop_api_boot_status(ctx(), &boot);
  EXPECT_EQ('\0', boot.locker_note[0]) << boot.locker_note;
  EXPECT_EQ(1, journal_count());
  EXPECT_EQ(3u, files(WALLET_FOLDER_SUSPECT).size()) << "the offline start moved undecided coins";

  ASSERT_NO_FATAL_FAILURE(nodes_down(0, 25, false));
  ASSERT_NO_FATAL_FAILURE(program_start());
  desktop_api_boot_status(ctx(), &boot);
  EXPECT_NE(nullptr, strstr(boot.locker_note, "3 coin(s), 3.00 TK, of an interrupted locker upload are in the locker "
                                              "with the code ZX98-YW76-VU54"))
      << boot.locker_note;
  EXPECT_NE(nullptr, strstr(boot.recovery_text, kUserCode)) << boot.recovery_text;
  auto snapshot = std::make_unique<ApiStatusSnapshot>();
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_security_status_text(ctx(), 0, snapshot.get(), &result)) << result.message;
  EXPECT_NE(nullptr, strstr(snapshot->security_details, kUserCode)) << snapshot->security_details;
  EXPECT_EQ(0, journal_count());
  EXPECT_TRUE(files(WALLET_FOLDER_COUNTERFEIT).empty()) << "coins in the locker left filed as counterfeit";
  EXPECT_EQ(3u, files(WALLET_FOLDER_LOCKER).size());
  EXPECT_TRUE(files(WALLET_FOLDER_SUSPECT).empty());

  ApiAddFunds added;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_wallet_add_funds(ctx(), kUserCode, &added, &result)) << result.message;
  EXPECT_EQ(3, added.coins_received);
  desktop_api_boot_status(ctx(), &boot);
  EXPECT_EQ('\0', boot.locker_note[0]) << "still told the coins are in the locker: " << boot.locker_note;
}

// An upload whose outcome is unknown, then ONE start with every node
// answering (with `offline_first`, a start with every node down before it,
// which decides, moves and says nothing): that start settles the coins.
// Coins the locker holds go to Locker and the user is told the code; coins
// the nodes never took come back to Bank. The journal closes at that start,
// and nothing waits in Suspect or Limbo for a second one.
struct FirstStartRow {
  const char* name;
  bool killed;  // the program died after sending the put: its files still in Bank
  bool taken;   // every node carried the put out
};
const FirstStartRow kFirstStartRows[] = {
    {"AnswersLostInTheLocker", false, true},
    {"KilledAfterSendingInTheLocker", true, true},
    {"KilledBeforeTheNodesTookThem", true, false},
};

class UploadFirstStart : public UploadLostPut {};

TEST_F(UploadFirstStart, TheFirstStartWithTheNodesAnsweringSettlesTheSetAsideCoins) {
  uint32_t serial = 6200;
  for (const bool offline_first : {false, true}) {
    for (const FirstStartRow& row : kFirstStartRows) {
      SCOPED_TRACE(std::string(row.name) + (offline_first ? " after a start with every node down" : ""));
      const std::vector<CoinRecord> coins = issue(0, serial, 3);
      serial += 10;
      const std::string code = "ZX98-YW76-VU" + std::to_string(serial % 100 + 10);
      if (row.killed) {
        // What a kill after the put leaves: the journal written before it,
        // the files in Bank, the put carried out (or not) by the nodes.
        std::vector<WalletExportCoin> pairs;
        for (const CoinRecord& c : coins) pairs.push_back({c.serial_number, (uint8_t)c.denomination});
        int64_t id = 0;
        ASSERT_EQ(RESULT_SUCCESS,
                  wallet_export_journal_insert_state(code.c_str(), pairs.data(), 3, WALLET_EXPORT_STATE_UPLOAD, &id));
        if (row.taken) {
          LockerPutCoinsResult put{};
          ASSERT_EQ(RESULT_SUCCESS, locker_put_nosum(coins.data(), 3, code.c_str(), &put));
          locker_put_result_free(&put);
        }
      } else {
        put_answers_.withhold(-1);
        peek_answers_.withhold(-1);
        ApiLockerUpload up;
        DesktopApiResult result;
        EXPECT_EQ(DESKTOP_API_FAILED, desktop_api_locker_upload(ctx(), code.c_str(), 3, &up, &result));
        ASSERT_TRUE(put_answers_.wait_withheld(25, kPutActedLimitMs)) << "awaited 25 nodes taking the coins";
        put_answers_.answer(-1);
        peek_answers_.answer(-1);
      }
      ASSERT_EQ(1, journal_count());

      DesktopBootStatus boot;
      if (offline_first) {
        ASSERT_NO_FATAL_FAILURE(nodes_down(0, 25, true));
        ASSERT_NO_FATAL_FAILURE(program_start());
        desktop_api_boot_status(ctx(), &boot);
        EXPECT_EQ(nullptr, strstr(boot.locker_note, code.c_str())) << boot.locker_note;
        EXPECT_EQ(1, journal_count());
        EXPECT_EQ(3u, files(WALLET_FOLDER_SUSPECT).size()) << "the offline start decided undecided coins";
        EXPECT_TRUE(files(WALLET_FOLDER_BANK).empty()) << "files of unknown life counted";
        ASSERT_NO_FATAL_FAILURE(nodes_down(0, 25, false));
      }
      ASSERT_NO_FATAL_FAILURE(program_start());
      desktop_api_boot_status(ctx(), &boot);
      EXPECT_EQ(0, journal_count()) << "the journal waits for a second start";
      EXPECT_TRUE(files(WALLET_FOLDER_LIMBO).empty()) << "graded Limbo with every node answering";
      EXPECT_TRUE(files(WALLET_FOLDER_SUSPECT).empty()) << "left for a second start";
      EXPECT_TRUE(files(WALLET_FOLDER_COUNTERFEIT).empty());
      if (row.taken) {
        EXPECT_EQ(3u, files(WALLET_FOLDER_LOCKER).size());
        EXPECT_TRUE(files(WALLET_FOLDER_BANK).empty());
        EXPECT_NE(nullptr, strstr(boot.locker_note, code.c_str())) << "not told the code: " << boot.locker_note;
      } else {
        const std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
        EXPECT_EQ(3u, bank.size());
        expect_authentic(bank);
        EXPECT_EQ(nullptr, strstr(boot.locker_note, code.c_str())) << boot.locker_note;
      }
      // The next row starts from a wallet without these coins.
      for (int index : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_LOCKER})
        for (const std::string& name : files(index)) std::filesystem::remove(folder(index) + "/" + name);
    }
  }
}

// The heal's fix service runs and the test decides the put's answers.
// A payer's upload leaves one of two coins in the locker on 12 nodes only
// (the other 13 refused it): add funds files the other coin and says the
// split one was not added, as fewer than 13 nodes list it, rather than
// "download failed" with nothing received (or that a start decides it: none
// does). A second try of the code after another upload brings the new coin
// in beside the coin still waiting.
TEST_F(ExportWorldTest, AddFundsSaysWhatWasAddedAndWhatWaits) {
  const std::string payer = world_.data_root() + "/payer";
  std::filesystem::create_directories(payer);
  std::vector<CoinRecord> paid(3);
  ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 0, 8100, 3, payer.c_str(), paid.data()));
  for (int n = 12; n < 25; ++n) ASSERT_EQ(RESULT_SUCCESS, testnet_locker_put_refuse_on(lockers, n, 0, 8101));
  LockerPutCoinsResult put;
  ASSERT_EQ(RESULT_SUCCESS, locker_put_nosum(paid.data(), 2, kUserCode, &put));
  locker_put_result_free(&put);
  ApiAddFunds added;
  DesktopApiResult result;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_wallet_add_funds(ctx(), kUserCode, &added, &result)) << result.message;
  EXPECT_EQ(1, added.coins_received);
  EXPECT_EQ(1, added.coins_waiting);
  EXPECT_NE(nullptr, strstr(added.note, "1 coin(s) listed by fewer than 13 nodes were not added")) << added.note;
  EXPECT_EQ(nullptr, strstr(added.note, "decide them")) << added.note;

  ASSERT_EQ(RESULT_SUCCESS, locker_put_nosum(&paid[2], 1, kUserCode, &put));
  EXPECT_EQ(1, put.accepted_count);
  locker_put_result_free(&put);
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_wallet_add_funds(ctx(), kUserCode, &added, &result)) << result.message;
  EXPECT_EQ(1, added.coins_received) << "the coin uploaded since was not downloaded";
  EXPECT_EQ(1, added.coins_waiting);
}

// Seven nodes list coins no locker holds ahead of a payer's two real ones:
// add funds files the two and says the others were not added and that no
// start decides them (none does; the next start drops them as no coins of
// the locker), never that they wait for the nodes to decide them.
TEST_F(ExportWorldTest, AddFundsSaysCoinsFewerThanThirteenNodesListWereNotAdded) {
  const std::string payer = world_.data_root() + "/payer";
  std::filesystem::create_directories(payer);
  std::vector<CoinRecord> paid(2);
  ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 0, 8300, 2, payer.c_str(), paid.data()));
  LockerPutCoinsResult put;
  ASSERT_EQ(RESULT_SUCCESS, locker_put_nosum(paid.data(), 2, kUserCode, &put));
  EXPECT_EQ(2, put.accepted_count);
  locker_put_result_free(&put);
  std::vector<TestnetLockerToken> lie;
  for (uint32_t i = 0; i < 5; ++i) lie.push_back({0, 730000 + i});
  for (int n = 0; n < 7; ++n)
    ASSERT_EQ(RESULT_SUCCESS, testnet_locker_list_extra(lockers, n, lie.data(), lie.size()));
  ApiAddFunds added;
  DesktopApiResult result;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_wallet_add_funds(ctx(), kUserCode, &added, &result)) << result.message;
  EXPECT_EQ(2, added.coins_received);
  EXPECT_EQ(5, added.coins_waiting);
  EXPECT_NE(nullptr, strstr(added.note, "5 coin(s) listed by fewer than 13 nodes were not added: no start decides "
                                        "them"))
      << added.note;
  EXPECT_EQ(nullptr, strstr(added.note, "wait for the nodes")) << added.note;
}

class LockerWorld : public ExportWorldTest {
 protected:
  void SetUp() override {
    ExportWorldTest::SetUp();
    ASSERT_EQ(RESULT_SUCCESS, put_answers_.install(world_.net(), LOCKER_PUT_NOSUM_COMMAND));
    ASSERT_EQ(RESULT_SUCCESS, testnet_fix_service_start(world_.net(), &fix_));
  }
  void TearDown() override {
    ExportWorldTest::TearDown();  // the network stops before its service is freed
    if (fix_ != nullptr) testnet_fix_service_free(fix_);
  }
  coin_test::LockerDownloadAnswers put_answers_;  // outlives the network
  TestnetFixService* fix_ = nullptr;
};

// 13 nodes refuse the export's put and 12 take the coins: the export failed
// for good, so its journal closes and no code is shown (the coins stay the
// wallet's on 13 nodes, no late put can land); the heal makes them whole.
TEST_F(LockerWorld, AnExportThirteenNodesRefusedClosesWithoutACode) {
  issue(0, 8000, 3);
  for (int n = 0; n < 13; ++n) put_answers_.refuse(n);
  WalletExportResult r;
  EXPECT_EQ(INPROC_EXPORT_FAILED, inproc_wallet_export(3, &r));
  EXPECT_EQ('\0', r.locker_code[0]) << r.locker_code;
  EXPECT_EQ(0, r.outcome_unknown);
  EXPECT_EQ(0, journal_count());
  EXPECT_DOUBLE_EQ(3.0, r.balance.total_tk);
  EXPECT_TRUE(files(WALLET_FOLDER_LOCKER).empty());
  EXPECT_TRUE(files(WALLET_FOLDER_TRASH).empty());
  EXPECT_EQ(3u, files(WALLET_FOLDER_FRACKED).size());

  ApiHealResult healed{};
  DesktopApiResult result;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_wallet_heal(ctx(), 30000, &healed, &result)) << result.message;
  EXPECT_TRUE(files(WALLET_FOLDER_FRACKED).empty());
  const std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
  ASSERT_EQ(3u, bank.size());
  expect_authentic(bank);
}

// An upload whose put every node answered, one coin refused: the answer says
// what happened (two in the locker, one at home), not "outcome unknown".
TEST_F(LockerWorld, AnUploadWithACoinRefusedSaysWhatHappened) {
  issue(0, 8100, 3);
  ASSERT_EQ(RESULT_SUCCESS, testnet_locker_put_refuse(lockers, 0, 8102));
  ApiLockerUpload up;
  DesktopApiResult result;
  EXPECT_EQ(DESKTOP_API_FAILED, desktop_api_locker_upload(ctx(), kUserCode, 3, &up, &result));
  EXPECT_STREQ("locker upload incomplete: 2 of 3 coins are in the locker, 1 stayed in the wallet (the nodes refused "
               "them); keep the locker code",
               result.message);
  EXPECT_STREQ(kUserCode, up.locker_code);
  EXPECT_EQ(2, up.coins_put);
  EXPECT_EQ(0, up.coins_undecided);
  EXPECT_EQ(2u, files(WALLET_FOLDER_LOCKER).size());
  const std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
  ASSERT_EQ(1u, bank.size());
  EXPECT_EQ(8102u, bank[0].serial_number);
  expect_authentic(bank);
}

// Export with change whose POWN 12 nodes carried out without an answer: the
// change's files pass on 13 nodes only, so they are healed before the put and
// the locker holds the three coins on all 25 nodes.
TEST_F(LockerWorld, ChangeWithTwelvePownAnswersLostIsHealedBeforeThePut) {
  issue(1, 8200, 1);
  TestnetCommandFault fault;
  testnet_command_fault_init(&fault);
  fault.kind = TESTNET_FAULT_NO_ANSWER;
  for (int n = 0; n < 12; ++n)
    for (uint8_t command : {POWN_COMMAND, POWN_SUM_COMMAND})
      ASSERT_EQ(RESULT_SUCCESS, testnet_set_command_fault(world_.net(), n, POWN_GROUP, command, &fault));
  WalletExportResult r;
  ASSERT_EQ(INPROC_OK, inproc_wallet_export(3, &r));
  testnet_clear_command_faults(world_.net());
  EXPECT_EQ(1, r.change_made);
  for (int n = 0; n < 25; ++n) {
    uint8_t key[16];
    locker_key_for_node_checked(r.locker_code, n, key);
    EXPECT_EQ(3, testnet_locker_count(lockers, n, key)) << "node " << n;
  }
  EXPECT_DOUBLE_EQ(7.0, r.balance.total_tk);
}

// The export hands over the coins more nodes pass: of three ones, the two
// that pass on 25 and 20 nodes go before the one 13 pass, whatever the order
// they were found in; Bank before Fracked when the count is the same.
TEST(ExportSelect, PrefersCoinsMoreNodesPass) {
  struct Row {
    int folder;
    int passing;
  };
  const Row rows[] = {{WALLET_FOLDER_FRACKED, 13}, {WALLET_FOLDER_FRACKED, 25}, {WALLET_FOLDER_FRACKED, 20},
                      {WALLET_FOLDER_BANK, 25}};
  ExportCandidate candidates[4];
  memset(candidates, 0, sizeof candidates);
  for (int i = 0; i < 4; ++i) {
    candidates[i].folder = rows[i].folder;
    candidates[i].coin.denomination = 0;
    candidates[i].coin.serial_number = 100 + (uint32_t)i;
    for (int n = 0; n < 25; ++n)
      candidates[i].coin.node_status[n] = n < rows[i].passing ? COIN_NODE_STATUS_AUTHENTIC_SUCCESS
                                                              : COIN_NODE_STATUS_UNKNOWN_TIMEOUT;
  }
  const uint64_t one = denom_units(0);
  struct Case {
    int coins;
    int selected[4];
  };
  const Case cases[] = {{1, {0, 0, 0, 1}}, {2, {0, 1, 0, 1}}, {3, {0, 1, 1, 1}}, {4, {1, 1, 1, 1}}};
  for (const Case& c : cases) {
    uint64_t left = 1;
    EXPECT_EQ(c.coins, export_select_coins(candidates, 4, one * (uint64_t)c.coins, &left));
    EXPECT_EQ(0u, left);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c.selected[i], candidates[i].selected) << c.coins << " coins, #" << i;
  }
}

// Add funds from a locker 13 nodes refuse to release while 12 renumber it
// without an answer: the answer says nothing was downloaded, not that the
// locker is missing or that an attachment failed.
class AddFundsRefused : public ExportWorldTest {
 protected:
  void SetUp() override {
    ExportWorldTest::SetUp();
    ASSERT_EQ(RESULT_SUCCESS, download_answers_.install(world_.net()));
  }
  coin_test::LockerDownloadAnswers download_answers_;  // outlives the network
};

TEST_F(AddFundsRefused, ADownloadNoNodeReleasedSaysNothingWasDownloaded) {
  ApiLockerUpload up;
  DesktopApiResult result;
  issue(0, 7000, 2);
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_locker_upload(ctx(), kUserCode, 2, &up, &result)) << result.message;
  for (int n = 0; n < 25; ++n) n < 13 ? download_answers_.refuse(n) : download_answers_.withhold(n);
  ApiAddFunds added;
  EXPECT_EQ(DESKTOP_API_FAILED, desktop_api_wallet_add_funds(ctx(), kUserCode, &added, &result));
  EXPECT_STREQ("nothing was downloaded: the nodes did not release the locker", result.message);
  EXPECT_EQ(0, added.coins_received);
  download_answers_.answer(-1);
}

// The export's heal before the put runs in the health manager's slot: while a
// health check (or another repair) holds it, the export does not heal the
// same coins beside it, and sends the coin as it stands (node 0, whose number
// the file lacks, refuses it); once the slot is free the export heals first
// and every node takes the coin.
TEST_F(LockerWorld, TheHealBeforeThePutWaitsForNoRepairAndRunsOnlyInTheSlot) {
  const bool started_here = !health_manager_is_initialized();
  if (started_here) ASSERT_EQ(RESULT_SUCCESS, health_manager_start());
  auto weak_coin = [&](uint32_t serial) {
    std::vector<CoinRecord> coin = issue(0, serial, 1, WALLET_FOLDER_FRACKED);
    ASSERT_EQ(1u, coin.size());
    for (int n = 0; n < 5; ++n) {
      memset(coin[0].an[n], 0x5A, COIN_AN_SIZE);
      coin[0].node_status[n] = COIN_NODE_STATUS_FAILED_SUCCESS;
    }
    rewrite(WALLET_FOLDER_FRACKED, coin[0]);
  };
  auto held_on_node0 = [&](const WalletExportResult& r) {
    uint8_t key[16];
    locker_key_for_node_checked(r.locker_code, 0, key);
    return testnet_locker_count(lockers, 0, key);
  };
  weak_coin(8300);
  ASSERT_TRUE(health_manager_try_begin("a health check"));
  LogCapture log;
  WalletExportResult busy;
  const InprocResult busy_rc = inproc_wallet_export(1, &busy);
  health_manager_end();
  ASSERT_EQ(INPROC_OK, busy_rc);
  EXPECT_TRUE(log.contains("a coin repair is running; exporting the coins chosen without a heal"));
  EXPECT_EQ(0, held_on_node0(busy)) << "the export healed beside the slot's holder";

  weak_coin(8301);
  WalletExportResult free_slot;
  ASSERT_EQ(INPROC_OK, inproc_wallet_export(1, &free_slot));
  EXPECT_EQ(1, held_on_node0(free_slot)) << "the export did not heal before its put";
  EXPECT_FALSE(health_manager_is_busy()) << "the export kept the slot";
  if (started_here) health_manager_stop();
}

#ifdef OMBRIX_FAILPOINTS
// How long the exporting child may take: a hang bound, not a speed goal.
constexpr int kKilledExportLimitMs = 180000;

// args: the coin world (child_args()). An export of 3 TK from the Default
// wallet that ends the process right after its locker put.
TEST_CHILD(LockerExportEndingAfterItsPut) {
  DesktopTestChildWorld world;
  const CoreResult rc = coin_world::attach_child(&world, args);
  if (rc != RESULT_SUCCESS) {
    fprintf(stderr, "the world could not be attached (%d)\n", (int)rc);
    return 1;
  }
  wallet_locker_export_failpoint_arm("after_put");
  WalletExportResult r;
  const InprocResult done = inproc_wallet_export(3, &r);
  fprintf(stderr, "the export answered %d without reaching its put\n", (int)done);
  return 2;
}

// The moments after an export killed right after its put (the put carried
// out on every node, its answers received or all lost) at which a user can
// act, and what the user does there.
enum class Moment { ServicesStarted, BootRecoveryAlone, ListingLostOn13, EveryNodeDown };
enum class Act { Spend, Move };
struct KilledExportRow {
  const char* name;
  Moment moment;
  Act act;
};

void PrintTo(const KilledExportRow& row, std::ostream* os) { *os << row.name; }

const KilledExportRow kKilledExportRows[] = {
    {"SpendAtServiceStart", Moment::ServicesStarted, Act::Spend},
    {"SpendAfterBootRecoveryAlone", Moment::BootRecoveryAlone, Act::Spend},
    {"MoveAfterBootRecoveryAlone", Moment::BootRecoveryAlone, Act::Move},
    {"SpendAfterAListingLostOn13", Moment::ListingLostOn13, Act::Spend},
    {"SpendWithEveryNodeDown", Moment::EveryNodeDown, Act::Spend},
    {"MoveWithEveryNodeDown", Moment::EveryNodeDown, Act::Move},
};

constexpr const char* kSecondWallet = "Second";

// The export killed after its put: the journal is open, the coins lie in
// Bank under numbers the locker took. At each moment the balance shown
// equals the value live on the nodes, a file export of the 3 TK or a move
// to a second wallet never answers success with dead coins; then, with the
// nodes up, a start brings the coins home.
class KilledLockerExport : public ExportWorldTest,
                           public ::testing::WithParamInterface<std::tuple<KilledExportRow, bool>> {
 protected:
  void SetUp() override {
    ExportWorldTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(RESULT_SUCCESS, put_answers_.install(world_.net(), LOCKER_PUT_NOSUM_COMMAND));
    ASSERT_EQ(RESULT_SUCCESS, peek_answers_.install(world_.net(), LOCKER_PEEK_COMMAND));
    issue(2, 881000, 1, WALLET_FOLDER_BANK, world_.mail_wallet());  // the mailbox identity: the sync pass runs
    second_ = world_.wallets() + "/" + kSecondWallet;
    ASSERT_EQ(RESULT_SUCCESS, wallet_create_folders(second_.c_str()));
    ASSERT_EQ(RESULT_SUCCESS, wallet_registry_add(second_.c_str(), 0));
  }

  void kill_after_put(bool answers_lost) {
    issue(0, 9100, 3);
    if (answers_lost) put_answers_.withhold(-1);
    std::string output;
    const int code = test_child_run("LockerExportEndingAfterItsPut", world_.child_args(), kKilledExportLimitMs, &output);
    ASSERT_EQ(FS_FAILPOINT_EXIT_CODE, code)
        << "the exporting child: " << test_child_result_text(code, kKilledExportLimitMs) << "\n"
        << output;
    if (answers_lost)
      ASSERT_TRUE(put_answers_.wait_withheld(25, kKilledExportLimitMs))
          << "awaited 25 nodes taking the coins; " << put_answers_.withheld() << " did";
    put_answers_.answer(-1);
    ASSERT_EQ(1, journal_count());
    ASSERT_EQ(3u, files(WALLET_FOLDER_BANK).size()) << "the kill left the coins elsewhere than the fault's shape";
  }

  static SyncRequest exports_only() {
    SyncRequest r{};
    r.budget_ms = 30000;
    r.max_messages = 20;
    r.skip_beacons = 1;
    r.skip_pending = 1;
    return r;
  }
  void boot_recovery() {
    BootRecoveryReport report;
    ASSERT_EQ(RESULT_SUCCESS, coin_boot_recovery(inproc_paths()->transport, &report));
  }
  void sync_pass() {
    const SyncRequest r = exports_only();
    SyncReport report;
    ASSERT_EQ(INPROC_OK, inproc_sync_pass(&r, &report));
  }

  void start_at(Moment moment) {
    switch (moment) {
      case Moment::ServicesStarted:
        desktop_api_set_aside_interrupted_puts();
        return;
      case Moment::BootRecoveryAlone:
        desktop_api_set_aside_interrupted_puts();
        boot_recovery();
        return;
      case Moment::ListingLostOn13: {
        for (int n = 0; n < 13; ++n) peek_answers_.withhold(n);
        LogCapture log;
        desktop_api_set_aside_interrupted_puts();
        boot_recovery();
        sync_pass();
        peek_answers_.answer(-1);
        EXPECT_TRUE(log.contains("peek deferred")) << "the start's listing was not short of answers";
        return;
      }
      case Moment::EveryNodeDown:
        nodes_down(0, 25, true);
        desktop_api_set_aside_interrupted_puts();
        boot_recovery();
        sync_pass();
        return;
    }
  }

  // Nodes holding the numbers of `coin`.
  int live_on(const CoinRecord& coin) {
    int held = 0;
    for (int n = 0; n < 25; ++n) {
      uint8_t an[16];
      if (testnet_node_coin_an(world_.net(), n, coin.denomination, coin.serial_number, an) &&
          memcmp(an, coin.an[n], 16) == 0)
        ++held;
    }
    return held;
  }
  // Units of the spendable files (Bank, Fracked) of `wallet`: all, and
  // those whose numbers 13 nodes hold.
  void spendable(const std::string& wallet, uint64_t* shown, uint64_t* live) {
    *shown = 0;
    *live = 0;
    for (int f : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED})
      for (const CoinRecord& c : coins_in(f, wallet)) {
        *shown += denom_units(c.denomination);
        if (live_on(c) >= 13) *live += denom_units(c.denomination);
      }
  }
  static double tk(uint64_t units) { return (double)units / (double)UNITS_PER_TK; }
  void expect_balances_live(const char* when) {
    SCOPED_TRACE(when);
    WalletBalance shown_balance{};
    ASSERT_EQ(INPROC_OK, inproc_wallet_balance_read(&shown_balance));
    uint64_t shown = 0, live = 0;
    spendable(world_.default_wallet(), &shown, &live);
    EXPECT_EQ(shown_balance.total_tk, tk(shown)) << "the balance is not the spendable files";
    EXPECT_EQ(live, shown) << "balance shown " << tk(shown) << " TK, live " << tk(live) << " TK";
    spendable(second_, &shown, &live);
    EXPECT_EQ(live, shown) << "second wallet shows " << tk(shown) << " TK, live " << tk(live) << " TK";
  }

  void act(Act what) {
    if (what == Act::Move) {
      std::vector<std::string> names = files(WALLET_FOLDER_BANK);
      std::vector<const char*> ptrs;
      for (const std::string& n : names) ptrs.push_back(n.c_str());
      if (!ptrs.empty())
        wallet_move_gated(world_.default_wallet().c_str(), second_.c_str(), ptrs.data(), (int)ptrs.size());
      return;
    }
    const std::string out = world_.data_root() + "/paid";
    ApiExportFileResult paid{};
    DesktopApiResult result;
    if (desktop_api_wallet_export_file(ctx(), 3, out.c_str(), &paid, &result) != DESKTOP_API_OK) return;
    CoinRecord* written = nullptr;
    size_t count = 0;
    ASSERT_EQ(RESULT_SUCCESS, coin_file_read_multi(paid.path, &written, &count));
    int dead = 0;
    for (size_t i = 0; i < count; ++i) dead += live_on(written[i]) < 13;
    coin_records_free(written);
    EXPECT_EQ(0, dead) << "the export answered success with " << count << " coins written, " << dead << " dead";
  }

  coin_test::LockerDownloadAnswers put_answers_;   // outlives the network
  coin_test::LockerDownloadAnswers peek_answers_;  // outlives the network
  std::string second_;
};

std::string killed_export_name(const ::testing::TestParamInfo<std::tuple<KilledExportRow, bool>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_PutAnswersLost" : "");
}

TEST_P(KilledLockerExport, NoCoinOfTheOpenJournalIsCountedOrSpentUntilItComesHome) {
  const KilledExportRow& row = std::get<0>(GetParam());
  ASSERT_NO_FATAL_FAILURE(kill_after_put(std::get<1>(GetParam())));
  ASSERT_NO_FATAL_FAILURE(start_at(row.moment));
  expect_balances_live("after the start");
  ASSERT_NO_FATAL_FAILURE(act(row.act));
  expect_balances_live("after the user's act");

  // The nodes answer again: the next start brings the coins home.
  nodes_down(0, 25, false);
  desktop_api_set_aside_interrupted_puts();
  boot_recovery();
  sync_pass();
  EXPECT_EQ(0, journal_count());
  expect_balances_live("after a start with every node up");
  std::vector<CoinRecord> home = coins_in(WALLET_FOLDER_BANK);
  for (const CoinRecord& c : coins_in(WALLET_FOLDER_BANK, second_)) home.push_back(c);
  ASSERT_EQ(3u, home.size()) << "the coins are not back in Bank, once each";
  expect_authentic(home);
}

INSTANTIATE_TEST_SUITE_P(Rows, KilledLockerExport,
                         ::testing::Combine(::testing::ValuesIn(kKilledExportRows), ::testing::Bool()),
                         killed_export_name);

// The same kill, and whoever the code reached takes the coins out of the
// locker before the nodes are asked: the wallet's files of them hold numbers
// 13 nodes refute, the locker is empty on 13, so nothing can change the
// journal's outcome any more and it closes, at the first start with the
// nodes (with every node down first: kept, nothing lost). Nothing of the
// recipient's is taken back.
class KilledLockerExportTakenOut : public KilledLockerExport {
 protected:
  void take_out_then_start(bool offline_first);
};

void KilledLockerExportTakenOut::take_out_then_start(bool offline_first) {
  ASSERT_NO_FATAL_FAILURE(kill_after_put(false));
  WalletExportJournal* list = nullptr;
  int count = 0;
  ASSERT_EQ(RESULT_SUCCESS, wallet_export_journal_list(&list, &count));
  ASSERT_EQ(1, count);
  const std::string code = list[0].locker_code;
  wallet_export_journal_list_free(list, count);
  desktop_api_set_aside_interrupted_puts();
  LockerDownloadResult dl;
  ASSERT_EQ(RESULT_SUCCESS, locker_download(second_.c_str(), code.c_str(), nullptr, &dl));
  EXPECT_EQ(3, dl.coin_count);
  locker_download_result_free(&dl);
  if (offline_first) {
    nodes_down(0, 25, true);
    desktop_api_set_aside_interrupted_puts();
    boot_recovery();
    sync_pass();
    EXPECT_EQ(1, journal_count());
    expect_balances_live("every node down");
    nodes_down(0, 25, false);
  }
  desktop_api_set_aside_interrupted_puts();
  boot_recovery();
  sync_pass();
  EXPECT_EQ(0, journal_count()) << "the journal of coins taken out of the locker stays open for good";
  expect_balances_live("after a start with the nodes");
  std::vector<CoinRecord> taken = coins_in(WALLET_FOLDER_BANK, second_);
  for (const CoinRecord& c : coins_in(WALLET_FOLDER_FRACKED, second_)) taken.push_back(c);
  ASSERT_EQ(3u, taken.size());
  expect_authentic(taken);
}

TEST_F(KilledLockerExportTakenOut, TheJournalClosesAtAStartWithTheNodes) { take_out_then_start(false); }

TEST_F(KilledLockerExportTakenOut, TheJournalStaysWithTheNodesDownAndClosesOnceTheyAnswer) {
  take_out_then_start(true);
}

// The same, and one refuted coin's file is elsewhere than Counterfeit (in
// Limbo, or gone from the wallet): its outcome is not known to be settled,
// so the journal stays until that file is back where 13 nodes put it.
TEST_F(KilledLockerExportTakenOut, ACoinNotKnownRefutedKeepsTheJournal) {
  ASSERT_NO_FATAL_FAILURE(kill_after_put(false));
  WalletExportJournal* list = nullptr;
  int count = 0;
  ASSERT_EQ(RESULT_SUCCESS, wallet_export_journal_list(&list, &count));
  ASSERT_EQ(1, count);
  const std::string code = list[0].locker_code;
  wallet_export_journal_list_free(list, count);
  desktop_api_set_aside_interrupted_puts();
  LockerDownloadResult dl;
  ASSERT_EQ(RESULT_SUCCESS, locker_download(second_.c_str(), code.c_str(), nullptr, &dl));
  locker_download_result_free(&dl);
  boot_recovery();
  std::vector<std::string> refuted = files(WALLET_FOLDER_COUNTERFEIT);
  ASSERT_EQ(3u, refuted.size());
  char counterfeit[WALLET_PATH_SIZE], limbo[WALLET_PATH_SIZE];
  ASSERT_EQ(RESULT_SUCCESS, wallet_folder_path(world_.default_wallet().c_str(), WALLET_FOLDER_COUNTERFEIT, counterfeit,
                                               sizeof counterfeit));
  ASSERT_EQ(RESULT_SUCCESS,
            wallet_folder_path(world_.default_wallet().c_str(), WALLET_FOLDER_LIMBO, limbo, sizeof limbo));
  const std::string away = world_.data_root() + "/away";
  std::filesystem::create_directories(limbo);
  std::filesystem::create_directories(away);
  const std::string name = refuted[0];
  for (const std::string& to : {std::string(limbo), away}) {
    SCOPED_TRACE(to);
    std::filesystem::rename(std::string(counterfeit) + "/" + name, to + "/" + name);
    sync_pass();
    EXPECT_EQ(1, journal_count());
    std::filesystem::rename(to + "/" + name, std::string(counterfeit) + "/" + name);
  }
  sync_pass();
  EXPECT_EQ(0, journal_count());
}

// The same kill, and the start cannot read the mail database's export
// journals: which coins the open journal names is unknown, so every coin of
// Bank is set aside and none counts until the nodes give it fresh numbers (a
// live coin beside the journal's comes back at a start with the nodes; the
// dead ones never count). While that set-aside is not done every spend and
// move is refused with the reason; once it is, nothing left in Bank is the
// journal's, and a spend of the coins that came back hands over live coins
// only, though the journals still do not read. Once they read again, a start
// brings the journal's coins home.
class KilledLockerExportStoreUnreadable : public KilledLockerExport {
 protected:
  static void rename_coins_table(const char* from, const char* to) {
    const std::string sql = std::string("ALTER TABLE ") + from + " RENAME TO " + to;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(ombrix_db_handle(), sql.c_str(), nullptr, nullptr, nullptr));
  }
  DesktopApiCode spend(int32_t amount_tk, DesktopApiResult* result, std::vector<CoinRecord>* written) {
    const std::string out = world_.data_root() + "/paid";
    std::filesystem::remove_all(out);
    ApiExportFileResult paid{};
    const DesktopApiCode code = desktop_api_wallet_export_file(ctx(), amount_tk, out.c_str(), &paid, result);
    if (code != DESKTOP_API_OK) {
      EXPECT_FALSE(std::filesystem::exists(out) && !std::filesystem::is_empty(out)) << "a file was handed over";
      return code;
    }
    CoinRecord* coins = nullptr;
    size_t count = 0;
    EXPECT_EQ(RESULT_SUCCESS, coin_file_read_multi(paid.path, &coins, &count));
    for (size_t i = 0; i < count; ++i) written->push_back(coins[i]);
    coin_records_free(coins);
    return code;
  }
  void expect_refused(const char* when) {
    SCOPED_TRACE(when);
    DesktopApiResult result;
    std::vector<CoinRecord> written;
    EXPECT_EQ(DESKTOP_API_RESOURCES, spend(1, &result, &written));
    EXPECT_STREQ(BOOT_RECOVERY_SPEND_HELD_TEXT, result.message);
    std::vector<std::string> names = files(WALLET_FOLDER_BANK);
    std::vector<const char*> ptrs;
    for (const std::string& n : names) ptrs.push_back(n.c_str());
    if (!ptrs.empty())
      EXPECT_EQ(RESULT_RECOVERY_PENDING,
                wallet_move_gated(world_.default_wallet().c_str(), second_.c_str(), ptrs.data(), (int)ptrs.size()));
    EXPECT_TRUE(coins_in(WALLET_FOLDER_BANK, second_).empty());
  }
};

TEST_F(KilledLockerExportStoreUnreadable, SpendsAreRefusedWithTheReasonUntilEveryCoinIsSetAside) {
  ASSERT_NO_FATAL_FAILURE(kill_after_put(false));
  issue(0, 9200, 1);
  ASSERT_NO_FATAL_FAILURE(rename_coins_table("ombrix_wallet_export_journal_coins", "unreadable_coins"));
  // The live coin cannot be set aside at this start.
  char blocked[WALLET_PATH_SIZE];
  ASSERT_EQ(RESULT_SUCCESS, locker_set_aside_path(world_.default_wallet().c_str(), 0, 9200, blocked, sizeof blocked));
  std::filesystem::create_directories(blocked);
  nodes_down(0, 25, true);
  desktop_api_set_aside_interrupted_puts();
  boot_recovery();
  expect_balances_live("every node down");
  expect_refused("every node down, a coin not set aside");
  std::filesystem::remove(blocked);

  // The next try sets it aside: nothing is left to spend, and the answer says so.
  DesktopApiResult result;
  std::vector<CoinRecord> written;
  EXPECT_EQ(DESKTOP_API_RESOURCES, spend(1, &result, &written));
  EXPECT_EQ(0, strncmp(result.message, "wallet has insufficient funds", strlen("wallet has insufficient funds")))
      << result.message;
  EXPECT_TRUE(files(WALLET_FOLDER_BANK).empty());
  nodes_down(0, 25, false);
  expect_balances_live("the nodes back, no start yet");
  desktop_api_set_aside_interrupted_puts();
  boot_recovery();
  expect_balances_live("a start with the nodes, journals still unreadable");
  EXPECT_EQ(1u, files(WALLET_FOLDER_BANK).size()) << "the live coin beside the journal's did not come back";

  // The live coin spends; none of the journal's goes with it.
  ASSERT_EQ(DESKTOP_API_OK, spend(1, &result, &written)) << result.message;
  ASSERT_EQ(1u, written.size());
  EXPECT_EQ(9200u, written[0].serial_number) << "a coin of the unreadable journal was handed over";
  EXPECT_GE(live_on(written[0]), 13) << "the coin handed over is dead";
  for (CoinRecord& c : written) memset(&c, 0, sizeof c);
  expect_balances_live("after the spend");

  ASSERT_NO_FATAL_FAILURE(rename_coins_table("unreadable_coins", "ombrix_wallet_export_journal_coins"));
  desktop_api_set_aside_interrupted_puts();
  boot_recovery();
  sync_pass();
  EXPECT_EQ(0, journal_count());
  std::vector<CoinRecord> home = coins_in(WALLET_FOLDER_BANK);
  ASSERT_EQ(3u, home.size()) << "the journal's coins are not back in Bank";
  expect_authentic(home);
}
#endif

}  // namespace

// The request over the export: the amount is judged before the transport,
// insufficient funds read as the wallet's own text, and the locker's code
// and the wallet afterwards come back.
TEST_F(ExportWorldTest, RequestChecksTheAmountFirstAndReportsTheLocker) {
  issue(1, 2000, 1);
  ApiExportResult out;
  DesktopApiResult result;
  ctx()->transport_installed = 0;
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_wallet_export(ctx(), 0, &out, &result));
  EXPECT_STREQ("amount_tk must be positive", result.message);
  EXPECT_EQ(DESKTOP_API_RESOURCES, desktop_api_wallet_export(ctx(), 3, &out, &result));
  ctx()->transport_installed = 1;
  EXPECT_EQ(DESKTOP_API_RESOURCES, desktop_api_wallet_export(ctx(), 11, &out, &result));
  EXPECT_STREQ("wallet has insufficient funds", result.message);
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_wallet_export(ctx(), 3, &out, &result)) << result.message;
  EXPECT_EQ(14u, strlen(out.locker_code));
  EXPECT_EQ(3, out.amount_tk);
  EXPECT_EQ(3, out.coins);
  EXPECT_EQ(1, out.change_made);
  EXPECT_DOUBLE_EQ(7.0, out.after.balance.total_tk);
}

// The request through a core that desktop_api_init started (its own
// transport, wallet session and registry): a 10 TK coin of the Default
// wallet's two is broken into ones, one of them goes into a new locker and
// its file into Locker.
class ExportStarted : public StartedCoreTest {};

TEST_F(ExportStarted, BreaksATenAndExportsOneIntoANewLocker) {
  ApiExportResult out;
  DesktopApiResult result;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_wallet_export(&ctx_, 1, &out, &result)) << result.message;
  EXPECT_EQ(1, out.amount_tk);
  EXPECT_EQ(1, out.coins);
  EXPECT_EQ(1, out.change_made);
  EXPECT_DOUBLE_EQ(19.0, out.after.balance.total_tk);
  ASSERT_EQ(14u, strlen(out.locker_code));
  uint8_t key[16];
  locker_key_for_node_checked(out.locker_code, 5, key);
  EXPECT_EQ(1, testnet_locker_count(world_.lockers(), 5, key));
  const std::string wallet = world_.default_wallet() + "/";
  size_t in_locker = 0, in_bank = 0;
  for (const auto& e : std::filesystem::directory_iterator(wallet + wallet_folder_name(WALLET_FOLDER_LOCKER)))
    in_locker += e.is_regular_file();
  for (const auto& e : std::filesystem::directory_iterator(wallet + wallet_folder_name(WALLET_FOLDER_BANK)))
    in_bank += e.is_regular_file();
  EXPECT_EQ(1u, in_locker);
  EXPECT_EQ(10u, in_bank);  // nine ones and the other ten
  WalletExportJournal* list = nullptr;
  int journals = -1;
  ASSERT_EQ(RESULT_SUCCESS, wallet_export_journal_list(&list, &journals));
  wallet_export_journal_list_free(list, journals);
  EXPECT_EQ(0, journals);
}

#include "desktop_api/sync_pass.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "coins/coin_file_write.h"
#include "coins/locker.h"
#include "coins/locker_test_support.h"
#include "coins/wallet_folders.h"
#include "desktop_api/coin_world_test_support.h"
#include "desktop_api/wallet_locker_export.h"
#include "directory/mail_identity.h"
#include "mail/beacon_poller.h"
#include "mail/drafts.h"
#include "mail/receive_test_support.h"
#include "mail/received_tells.h"
#include "testing/log_test_support.h"
#include "testing/process_test_support.h"

namespace {

using receivetest::Harness;
using receivetest::OutMessage;

// The receive harness (beacon and stripe services, mail database, identity
// coin known to the nodes) with the identity coin filed in the Mail wallet
// and the in-process operations pointed at its data folder.
class SyncBeaconTest : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    mail_identity_test_reset();
    t10_session_test_reset();
    t10_scan_test_reset();
    wallet_registry_clear();
    ASSERT_TRUE(h.start(5000, GetParam())) << h.error;
    coins_install_gate_hooks();
    ASSERT_EQ(RESULT_SUCCESS, h.file_identity_coin());
    ASSERT_EQ(INPROC_OK, inproc_set_paths(h.dir.c_str(), &h.ops));
  }
  void TearDown() override {
    inproc_set_paths(nullptr, nullptr);
    h.stop();
    wallet_registry_clear();
    mail_identity_test_reset();
  }

  // A message striped on the nodes and its tell posted on both beacons.
  void announce(uint32_t n, uint32_t timestamp) {
    OutMessage m;
    Harness::guid_of(n, m.guid);
    Harness::locker_of(n, m.locker);
    m.timestamp = timestamp;
    m.subject = "Message " + std::to_string(n);
    const std::vector<uint8_t> tell = h.send(m);
    ASSERT_FALSE(tell.empty());
    ASSERT_TRUE(h.post(tell, -1));
  }
  bool downloaded(uint32_t n) {
    uint8_t guid[16];
    Harness::guid_of(n, guid);
    bool done = false;
    return tell_is_downloaded(guid, &done) == RESULT_SUCCESS && done;
  }
  // The stored time of beacon slot 0 (0 without a file).
  uint32_t primary_time() {
    BeaconConfig* b = beacon_config_new(&h.ops, nullptr);
    beacon_ts_load((h.dir + "/" BEACON_TS_FILE_NAME).c_str(), b);
    uint32_t t = 0;
    {
      MutexLock held(b->mutex);
      t = b->slots[0].cursor;
    }
    beacon_config_free(b);
    return t;
  }
  static SyncRequest request(int max_messages = 20, uint32_t budget_ms = 20000) {
    SyncRequest r{};
    r.budget_ms = budget_ms;
    r.max_messages = max_messages;
    return r;
  }

  Harness h;
};

INSTANTIATE_TEST_SUITE_P(SinceModes, SyncBeaconTest,
                         ::testing::Values((uint8_t)BEACON_SINCE_INCLUSIVE, (uint8_t)BEACON_SINCE_EXCLUSIVE));

TEST_P(SyncBeaconTest, RefusesAZeroBudgetOrMessageLimitWithAClearedReport) {
  for (SyncRequest r : {request(20, 0), request(0, 8000)}) {
    SyncReport report;
    memset(&report, 0xAB, sizeof report);
    EXPECT_EQ(INPROC_BAD_ARGUMENT, inproc_sync_pass(&r, &report));
    SyncReport zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(0, memcmp(&zero, &report, sizeof report));
  }
}

TEST_P(SyncBeaconTest, LosesNoTellArrivingInTheSecondOfTheBeaconTime) {
  const uint32_t t = (uint32_t)time(nullptr) - 100;
  announce(1, t);
  announce(2, t + 1);
  const SyncRequest r = request();
  SyncReport report;
  ASSERT_EQ(INPROC_OK, inproc_sync_pass(&r, &report));
  EXPECT_EQ(2, report.received);
  EXPECT_EQ(2, report.stored);
  EXPECT_EQ(1, report.beacons[0].answered);
  EXPECT_EQ(t + 1, primary_time());
  // Told late, stamped in the second the beacon time already names.
  announce(3, t + 1);
  ASSERT_EQ(INPROC_OK, inproc_sync_pass(&r, &report));
  EXPECT_EQ(1, report.received);
  EXPECT_TRUE(downloaded(1) && downloaded(2) && downloaded(3));
}

TEST_P(SyncBeaconTest, StopsAfterTheMessageLimitWithoutMovingTheBeaconTime) {
  const uint32_t t = (uint32_t)time(nullptr) - 100;
  announce(1, t);
  announce(2, t + 1);
  SyncRequest r = request(1);
  r.skip_pending = 1;
  SyncReport report;
  ASSERT_EQ(INPROC_OK, inproc_sync_pass(&r, &report));
  EXPECT_EQ(1, report.received);
  EXPECT_EQ(0u, primary_time());
  // The next pass gets the rest.
  r.max_messages = 20;
  ASSERT_EQ(INPROC_OK, inproc_sync_pass(&r, &report));
  EXPECT_TRUE(downloaded(1) && downloaded(2));
}

TEST_P(SyncBeaconTest, AnEmptyAnswerMovesOnlyAFlaggedBeaconToFiveMinutesAgo) {
  // Never told anything: the stored time stays.
  BeaconConfig* b = beacon_config_new(&h.ops, nullptr);
  {
    MutexLock held(b->mutex);
    b->slots[0].cursor = 1700000000;
    b->slots[1].cursor = 1700000000;
    b->global_timestamp = 1700000000;
  }
  ASSERT_EQ(RESULT_SUCCESS, beacon_ts_save((h.dir + "/" BEACON_TS_FILE_NAME).c_str(), b));
  beacon_config_free(b);
  const SyncRequest r = request();
  SyncReport report;
  ASSERT_EQ(INPROC_OK, inproc_sync_pass(&r, &report));
  EXPECT_EQ(1700000000u, primary_time());
  // A batch handled in this pass flags the beacon; the answer after it has
  // nothing newer, so the time moves to five minutes before now.
  announce(1, 1700000500);
  const int64_t before = time(nullptr);
  ASSERT_EQ(INPROC_OK, inproc_sync_pass(&r, &report));
  const int64_t after = time(nullptr);
  EXPECT_EQ(1, report.received);
  EXPECT_GE((int64_t)primary_time(), before - SYNC_EMPTY_PEEK_FALLBACK_S);
  EXPECT_LE((int64_t)primary_time(), after - SYNC_EMPTY_PEEK_FALLBACK_S);
}

TEST_P(SyncBeaconTest, APeekCutByTheBudgetSetsTimedOutAndTheDeadline) {
  TestnetNodeKnobs slow;
  testnet_knobs_init(&slow);
  slow.no_reply = 1;
  ASSERT_EQ(RESULT_SUCCESS, testnet_set_knobs(h.net, BEACON_PRIMARY_NODE, &slow));
  const SyncRequest r = request(20, 400);
  SyncReport report;
  ASSERT_EQ(INPROC_OK, inproc_sync_pass(&r, &report));
  EXPECT_EQ(1, report.beacons[0].attempted);
  EXPECT_EQ(1, report.beacons[0].timed_out);
  EXPECT_EQ(RESULT_TIMEOUT, report.beacons[0].result);
  EXPECT_EQ(1, report.deadline_reached);
  EXPECT_EQ(2, report.beacon_count);
}

TEST_P(SyncBeaconTest, WithoutAnIdentityCoinThePassDoesNotStart) {
  std::filesystem::remove_all(h.dir + "/Wallets/Mail/Bank");
  mail_identity_test_reset();
  const SyncRequest r = request();
  SyncReport report;
  EXPECT_EQ(INPROC_NO_IDENTITY, inproc_sync_pass(&r, &report));
}

// ---------------------------------------------------------------------------
// Interrupted wallet exports

class SyncExportTest : public coin_world::CoinWorldTest {
 protected:
  void SetUp() override {
    mail_identity_test_reset();
    coin_world::CoinWorldTest::SetUp();
    issue(2, 880000, 1, WALLET_FOLDER_BANK, world_.mail_wallet());  // the mailbox identity
  }
  void TearDown() override {
    coin_world::CoinWorldTest::TearDown();
    mail_identity_test_reset();
  }
  static SyncRequest exports_only() {
    SyncRequest r{};
    r.budget_ms = 20000;
    r.max_messages = 20;
    r.skip_beacons = 1;
    r.skip_pending = 1;
    return r;
  }
  void journal(const std::vector<CoinRecord>& coins, const char* code = "QWER-TYUI-OPAS") {
    std::vector<WalletExportCoin> pairs;
    for (const CoinRecord& c : coins) pairs.push_back({c.serial_number, (uint8_t)c.denomination});
    int64_t id = 0;
    ASSERT_EQ(RESULT_SUCCESS, wallet_export_journal_insert(code, pairs.data(), (int)pairs.size(), &id));
  }
};

TEST_F(SyncExportTest, AnEmptyLockerWithEveryCoinAtHomeSettlesTheJournal) {
  journal(issue(0, 1000, 2));
  const SyncRequest r = exports_only();
  SyncReport report;
  ASSERT_EQ(INPROC_OK, inproc_sync_pass(&r, &report));
  EXPECT_EQ(1, report.exports_settled);
  EXPECT_EQ(0, journal_count());
}

TEST_F(SyncExportTest, AnEmptyLockerWithACoinMissingKeepsTheJournalOnEveryPass) {
  std::vector<CoinRecord> coins = issue(0, 1000, 1);
  CoinRecord gone{};
  gone.serial_number = 1999;
  gone.denomination = 0;
  coins.push_back(gone);
  journal(coins);
  LogCapture log;
  const SyncRequest r = exports_only();
  SyncReport report;
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(INPROC_OK, inproc_sync_pass(&r, &report));
    EXPECT_EQ(0, report.exports_settled);
  }
  EXPECT_EQ(1, journal_count());
  EXPECT_EQ(2, log.count("empty locker but local coins not verified; retained"));
}

#ifdef OMBRIX_FAILPOINTS
// How long the exporting child may take: a hang bound, not a speed goal.
constexpr int kExportLimitMs = 120000;

// args: the coin world (child_args()). An export of 3 TK from the Default
// wallet that ends the process right after its locker put.
TEST_CHILD(SyncExportEndingAfterThePut) {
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

// An export killed after the put: the coins sit in the locker while their
// files still lie in Bank with the old numbers, and the journal names them.
class SyncKilledExportTest : public SyncExportTest {
 protected:
  void kill_after_put() {
    issue(0, 2000, 3);
    std::string output;
    const int code = test_child_run("SyncExportEndingAfterThePut", world_.child_args(), kExportLimitMs, &output);
    ASSERT_EQ(FS_FAILPOINT_EXIT_CODE, code)
        << "the exporting child: " << test_child_result_text(code, kExportLimitMs) << "\n"
        << output;
    ASSERT_EQ(1, journal_count());
  }
  void set_all_down(bool down) {
    for (int n = 0; n < 25; ++n) world_.sim()->set_unavailable(n, false);
    ASSERT_EQ(RESULT_SUCCESS,
              world_.sim()->change_knobs(
                  -1, down ? [](TestnetNodeKnobs* k) { k->down = 1; } : [](TestnetNodeKnobs* k) { k->down = 0; }));
  }
  void expect_settled() {
    const SyncRequest r = exports_only();
    SyncReport report;
    ASSERT_EQ(INPROC_OK, inproc_sync_pass(&r, &report));
    EXPECT_EQ(1, report.exports_settled);
    EXPECT_EQ(0, journal_count());
    const std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
    ASSERT_EQ(3u, bank.size());
    expect_authentic(bank);
    EXPECT_TRUE(files(WALLET_FOLDER_GRADE).empty());
  }
};

TEST_F(SyncKilledExportTest, TheNextSyncTakesTheCoinsBackFromTheLocker) {
  kill_after_put();
  expect_settled();
}

TEST_F(SyncKilledExportTest, WithEveryNodeDownThePassKeepsJournalAndCoinsThenSettlesOnce) {
  kill_after_put();
  const std::vector<std::string> before = files(WALLET_FOLDER_BANK);
  set_all_down(true);
  LogCapture log;
  const SyncRequest r = exports_only();
  SyncReport report;
  ASSERT_EQ(INPROC_OK, inproc_sync_pass(&r, &report));
  EXPECT_EQ(0, report.exports_settled);
  EXPECT_EQ(1, journal_count());
  EXPECT_EQ(before, files(WALLET_FOLDER_BANK));
  EXPECT_TRUE(log.contains("will retry"));
  set_all_down(false);
  expect_settled();
  // Finished exactly once: a further pass finds nothing to settle.
  ASSERT_EQ(INPROC_OK, inproc_sync_pass(&r, &report));
  EXPECT_EQ(0, report.exports_settled);
  EXPECT_EQ(3u, coins_in(WALLET_FOLDER_BANK).size());
}

// The export's peek and download go out under the pass's budget: nodes that
// answer within the locker time-out but after the budget ends leave journal
// and coins for the next pass, and the pass says its deadline was reached.
TEST_F(SyncKilledExportTest, NodesSlowerThanThePassBudgetLeaveTheExportForTheNextPass) {
  kill_after_put();
  const std::vector<std::string> before = files(WALLET_FOLDER_BANK);
  ASSERT_EQ(RESULT_SUCCESS, world_.sim()->change_knobs(-1, [](TestnetNodeKnobs* k) { k->delay_ms = 2000; }));
  SyncRequest r = exports_only();
  r.budget_ms = 1000;
  SyncReport report;
  ASSERT_EQ(INPROC_OK, inproc_sync_pass(&r, &report));
  EXPECT_EQ(0, report.exports_settled);
  EXPECT_EQ(1, report.deadline_reached);
  EXPECT_EQ(1, journal_count());
  EXPECT_EQ(before, files(WALLET_FOLDER_BANK));
  ASSERT_EQ(RESULT_SUCCESS, world_.sim()->change_knobs(-1, [](TestnetNodeKnobs* k) { k->delay_ms = 0; }));
  expect_settled();
}
#endif

// An export whose put the nodes carried out with their answers lost: the
// first `refused` nodes refuse the put, the others take the coins and never
// answer. The export downloads the locker back (a node without an answer may
// hold a coin) and ends with every coin in Bank, owned on all 25 nodes, and
// no journal. Offline twin: nobody answers the locker's listing, so the
// export names the code of the locker that holds the coins and keeps its
// journal; a sync with every node down, then with 12 up, settles nothing;
// with all up it brings the coins back.
struct LostPut {
  const char* name;
  int refused;
};

void PrintTo(const LostPut& row, std::ostream* os) { *os << row.name; }

const LostPut kLostPuts[] = {
    {"EveryPutAnswerLost", 0},
    {"ThirteenLostTwelveRefused", 12},
};

// How long the nodes may take to act on the put: a hang bound.
constexpr int kPutActedLimitMs = 60000;

class SyncLostPutTest : public SyncExportTest, public ::testing::WithParamInterface<std::tuple<LostPut, bool>> {
 protected:
  void SetUp() override {
    SyncExportTest::SetUp();
    ASSERT_EQ(RESULT_SUCCESS, put_answers_.install(world_.net(), LOCKER_PUT_NOSUM_COMMAND));
    ASSERT_EQ(RESULT_SUCCESS, peek_answers_.install(world_.net(), LOCKER_PEEK_COMMAND));
  }
  // Nodes 0 .. up-1 answer, the others are down.
  void nodes_up(int up) {
    for (int n = 0; n < 25; ++n)
      ASSERT_EQ(RESULT_SUCCESS,
                world_.sim()->change_knobs(
                    n, n < up ? [](TestnetNodeKnobs* k) { k->down = 0; } : [](TestnetNodeKnobs* k) { k->down = 1; }));
  }
  int settled_by_a_pass() {
    const SyncRequest r = exports_only();
    SyncReport report;
    EXPECT_EQ(INPROC_OK, inproc_sync_pass(&r, &report));
    return report.exports_settled;
  }

  coin_test::LockerDownloadAnswers put_answers_;   // outlives the network
  coin_test::LockerDownloadAnswers peek_answers_;  // outlives the network
};

std::string lost_put_name(const ::testing::TestParamInfo<std::tuple<LostPut, bool>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_OfflineFirst" : "");
}

TEST_P(SyncLostPutTest, TheCoinsComeBackAndTheCodeStaysUntilThen) {
  const LostPut& row = std::get<0>(GetParam());
  const bool offline_first = std::get<1>(GetParam());
  issue(0, 3000, 3);
  for (int n = 0; n < 25; ++n) n < row.refused ? put_answers_.refuse(n) : put_answers_.withhold(n);
  if (offline_first) peek_answers_.withhold(-1);
  WalletExportResult r;
  EXPECT_EQ(INPROC_EXPORT_FAILED, inproc_wallet_export(3, &r));
  ASSERT_TRUE(put_answers_.wait_withheld((uint32_t)(25 - row.refused), kPutActedLimitMs))
      << "awaited " << 25 - row.refused << " nodes taking the coins; " << put_answers_.withheld() << " did";
  put_answers_.answer(-1);
  peek_answers_.answer(-1);
  if (offline_first) {
    ASSERT_EQ(1, r.outcome_unknown) << "coins stand in a locker the answer does not name";
    ASSERT_EQ(14u, strlen(r.locker_code));
    uint8_t key[16];
    locker_key_for_node_checked(r.locker_code, 24, key);
    EXPECT_EQ(3, testnet_locker_count(lockers, 24, key)) << "the code names the locker that holds the coins";
    EXPECT_EQ(1, journal_count());
    for (int up : {0, 12}) {
      SCOPED_TRACE(std::to_string(up) + " nodes up");
      ASSERT_NO_FATAL_FAILURE(nodes_up(up));
      EXPECT_EQ(0, settled_by_a_pass());
      EXPECT_EQ(1, journal_count());
    }
    ASSERT_NO_FATAL_FAILURE(nodes_up(25));
    EXPECT_EQ(1, settled_by_a_pass());
  } else {
    EXPECT_EQ(0, r.outcome_unknown);
    EXPECT_EQ('\0', r.locker_code[0]);
  }
  EXPECT_EQ(0, journal_count());
  const std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
  ASSERT_EQ(3u, bank.size()) << "the coins are not back in Bank, once each";
  expect_authentic(bank);
  EXPECT_TRUE(files(WALLET_FOLDER_LOCKER).empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, SyncLostPutTest, ::testing::Combine(::testing::ValuesIn(kLostPuts), ::testing::Bool()),
                         lost_put_name);

}  // namespace

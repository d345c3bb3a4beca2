#include "desktop_api/sync_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/coin_census_test_support.h"
#include "coins/coin_file_write.h"
#include "coins/deposit.h"
#include "coins/health.h"
#include "coins/locker.h"
#include "coins/locker_download.h"
#include "coins/locker_journal.h"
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
#include "testnet/fix_service.h"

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
  // Nodes 0 .. up-1 answer, the others are down.
  void nodes_up(int up) {
    for (int n = 0; n < 25; ++n)
      ASSERT_EQ(RESULT_SUCCESS,
                world_.sim()->change_knobs(
                    n, n < up ? [](TestnetNodeKnobs* k) { k->down = 0; } : [](TestnetNodeKnobs* k) { k->down = 1; }));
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

#ifdef OMBRIX_FAILPOINTS
// An export whose put the nodes carry out late, after the export and the
// next start stopped waiting: the export names the code and keeps its
// journal (nobody answered the locker's listing; or, `listed`, the locker
// was listed and its download found nothing while the puts still waited).
// The start finds the locker
// empty, yet a put still queued may land: it gives the coins fresh numbers
// first, so the late put fails on every node, and only then lets the journal
// go. With `killed` the start ends in a child just after the nodes took the
// fresh numbers, before the files hold them; the next start finishes it.
// Offline twin: a start with every node down, then with 12 up, changes
// nothing; then the nodes come up.
struct LatePut {
  const char* name;
  int late_nodes;     // the last ones
  uint32_t late_ms;   // from the put's arrival
  bool land_at_once;  // after the start, rather than when their time comes
  bool listed;        // the export's own listing and download answered
};

void PrintTo(const LatePut& row, std::ostream* os) { *os << row.name; }

const LatePut kLatePuts[] = {
    {"EveryNode3s", 25, 3000, false, false},
    {"ThirteenNodes3s", 13, 3000, false, false},
    {"EveryNode20s", 25, 20000, true, false},
    {"EveryNode20sListedEmpty", 25, 20000, true, true},
};

// Bounds, not speed goals: a start in a child; late puts landing.
constexpr int kStartLimitMs = 180000;
constexpr int kLandLimitMs = 60000;
// The world's attempt time-out: late puts act at 3 or 20 times it.
constexpr uint32_t kLateAttemptMs = 1000;

DesktopTestWorldOptions late_put_options() {
  DesktopTestWorldOptions o = coin_world::world_options();
  o.net.policy.attempt_timeout_ms = kLateAttemptMs;
  return o;
}

void start_coin_work(const TransportOps* transport) {
  BootRecoveryReport boot;
  coin_boot_recovery(transport, &boot);
  SyncRequest r{};
  r.budget_ms = 30000;
  r.max_messages = 20;
  r.skip_beacons = 1;
  r.skip_pending = 1;
  SyncReport report;
  inproc_sync_pass(&r, &report);
}

// args: the deposit failpoint to end at, then the world (child_args()). A
// start's coin work: boot recovery, then the sync pass.
TEST_CHILD(SyncStartEndingPartWay) {
  DesktopTestChildWorld world;
  CoreResult rc = world.attach(args, 1, late_put_options());
  if (rc == RESULT_SUCCESS)
    rc = wallet_registry_add((world.wallets() + "/" + ENCRYPTION_KEYS_WALLET_NAME).c_str(), 0);
  if (rc != RESULT_SUCCESS) {
    fprintf(stderr, "the world could not be attached (%d)\n", (int)rc);
    return 1;
  }
  test_child_stop_at(deposit_test_set_failpoint, args[0].c_str());
  start_coin_work(world.transport());
  fprintf(stderr, "the start ended without reaching %s\n", args[0].c_str());
  return 2;
}

class SyncLatePutTest : public SyncExportTest,
                        public ::testing::WithParamInterface<std::tuple<LatePut, bool, bool>> {
 protected:
  DesktopTestWorldOptions options() const override { return late_put_options(); }
  void SetUp() override {
    SyncExportTest::SetUp();
    ASSERT_EQ(RESULT_SUCCESS, peek_answers_.install(world_.net(), LOCKER_PEEK_COMMAND));
  }
  void start_killed_after_pown() {
    std::vector<std::string> args = {"after_pown"};
    for (const std::string& a : world_.child_args()) args.push_back(a);
    std::string output;
    const int code = test_child_run("SyncStartEndingPartWay", args, kStartLimitMs, &output);
    ASSERT_EQ(TEST_CHILD_STOPPED, code) << "the start in a child: " << test_child_result_text(code, kStartLimitMs)
                                        << "\n"
                                        << output;
  }
  // Nodes holding `coin` in the locker of `code`.
  int in_locker(const char* code, const CoinRecord& coin) {
    int held = 0;
    for (int node = 0; node < 25; ++node) {
      std::vector<TestnetLockerCoin> coins(testnet_locker_list(lockers, node, nullptr, 0));
      coins.resize(testnet_locker_list(lockers, node, coins.data(), coins.size()));
      uint8_t key[LOCKER_KEY_SIZE];
      locker_key_for_node(code, node, key);
      for (const TestnetLockerCoin& c : coins)
        held += c.serial_number == coin.serial_number && memcmp(c.key, key, sizeof key) == 0;
    }
    return held;
  }

  coin_test::LockerDownloadAnswers peek_answers_;  // outlives the network
};

std::string late_put_name(const ::testing::TestParamInfo<std::tuple<LatePut, bool, bool>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_StartKilled" : "") +
         (std::get<2>(info.param) ? "_OfflineFirst" : "");
}

TEST_P(SyncLatePutTest, NoPutLandsInALockerAfterItsJournalWent) {
  const auto& [row, killed, offline_first] = GetParam();
  const std::vector<CoinRecord> given = issue(0, 3000, 3);
  TestnetCommandFault late;
  testnet_command_fault_init(&late);
  late.kind = TESTNET_FAULT_LATE;
  late.late_ms = row.land_at_once ? 3600u * 1000u : row.late_ms;
  for (int n = 25 - row.late_nodes; n < 25; ++n)
    ASSERT_EQ(RESULT_SUCCESS, testnet_set_command_fault(world_.net(), n, LOCKER_GROUP, LOCKER_PUT_NOSUM_COMMAND, &late));
  if (!row.listed) peek_answers_.withhold(-1);
  WalletExportResult r;
  EXPECT_EQ(INPROC_EXPORT_FAILED, inproc_wallet_export(3, &r));
  peek_answers_.answer(-1);
  ASSERT_EQ(1, r.outcome_unknown) << "coins may yet go into a locker the answer does not name";
  const std::string code = r.locker_code;
  ASSERT_EQ(1, journal_count());
  testnet_clear_command_faults(world_.net());  // late puts already queued still land

  if (offline_first) {
    // Nothing moves while too few nodes answer: the coins stay where the
    // export left them (set aside while its outcome is unknown).
    const size_t banked = coins_in(WALLET_FOLDER_BANK).size(), aside = coins_in(WALLET_FOLDER_SUSPECT).size();
    ASSERT_EQ(3u, banked + aside);
    for (int up : {0, 12}) {
      SCOPED_TRACE(std::to_string(up) + " nodes up");
      ASSERT_NO_FATAL_FAILURE(nodes_up(up));
      start_coin_work(world_.transport());
      EXPECT_EQ(1, journal_count());
      EXPECT_EQ(banked, coins_in(WALLET_FOLDER_BANK).size());
      EXPECT_EQ(aside, coins_in(WALLET_FOLDER_SUSPECT).size());
    }
    ASSERT_NO_FATAL_FAILURE(nodes_up(25));
  }
  if (killed) {
    ASSERT_NO_FATAL_FAILURE(start_killed_after_pown());
    EXPECT_EQ(1, journal_count()) << "a start killed inside the fence settled the export";
  }
  start_coin_work(world_.transport());

  // Every late put lands now (or has landed), then the next start.
  if (row.land_at_once) testnet_late_actions_land_now(world_.net());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLandLimitMs);
  while (testnet_late_actions_pending(world_.net()) != 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(0u, testnet_late_actions_pending(world_.net())) << "the late puts to land";
  start_coin_work(world_.transport());

  for (const CoinRecord& g : given) {
    SCOPED_TRACE("coin " + std::to_string(g.serial_number));
    EXPECT_LT(in_locker(code.c_str(), g), 13) << "the locker holds it where no journal names the code";
    int owned = 0;
    for (int folder : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED})
      for (const CoinRecord& c : coins_in(folder))
        if (c.serial_number == g.serial_number) owned = std::max(owned, coin_test::census_node_matches(world_.net(), c));
    EXPECT_GE(owned, 13) << "the wallet's file of it stands on " << owned << " nodes";
  }
  EXPECT_EQ(0, journal_count());
  EXPECT_TRUE(files(WALLET_FOLDER_SUSPECT).empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, SyncLatePutTest,
                         ::testing::Combine(::testing::ValuesIn(kLatePuts), ::testing::Values(false),
                                            ::testing::Values(false)),
                         late_put_name);
// The put reaches nodes 0-11 without an answer and waits on the other 13;
// the export's download takes the coins out on those 12, again without an
// answer, and keeps its journal: the seeds stand on 12 nodes. The start gives
// the coins fresh numbers on the 13 before the put lands there, so from then
// no put and no download can bring the seeds to 13: that start closes the
// download's journal too, the puts that land later take nothing, and the
// heal makes the wallet's files whole. Offline twin: a start with every node
// down, then with 12 up, keeps both journals.
class SyncHalfDownloadedTest : public SyncExportTest, public ::testing::WithParamInterface<bool> {
 protected:
  DesktopTestWorldOptions options() const override { return late_put_options(); }
  void SetUp() override {
    SyncExportTest::SetUp();
    ASSERT_EQ(RESULT_SUCCESS, put_answers_.install(world_.net(), LOCKER_PUT_NOSUM_COMMAND));
    ASSERT_EQ(RESULT_SUCCESS, download_answers_.install(world_.net(), LOCKER_DOWNLOAD_COMMAND));
    ASSERT_EQ(RESULT_SUCCESS, testnet_fix_service_start(world_.net(), &fix_));
  }
  void TearDown() override {
    SyncExportTest::TearDown();  // the network stops before its service is freed
    if (fix_ != nullptr) testnet_fix_service_free(fix_);
  }
  size_t download_journals() {
    return recovery_journal_list(world_.default_wallet().c_str(), LOCKER_JOURNAL_EXTENSION).size();
  }

  coin_test::LockerDownloadAnswers put_answers_;       // outlives the network
  coin_test::LockerDownloadAnswers download_answers_;  // outlives the network
  TestnetFixService* fix_ = nullptr;
};

TEST_P(SyncHalfDownloadedTest, TheDownloadJournalClosesOnceTheFreshNumbersStand) {
  const bool offline_first = GetParam();
  const std::vector<CoinRecord> given = issue(0, 3100, 3);
  TestnetCommandFault late;
  testnet_command_fault_init(&late);
  late.kind = TESTNET_FAULT_LATE;
  late.late_ms = 3600u * 1000u;  // lands when the test says so
  for (int n = 12; n < 25; ++n)
    ASSERT_EQ(RESULT_SUCCESS, testnet_set_command_fault(world_.net(), n, LOCKER_GROUP, LOCKER_PUT_NOSUM_COMMAND, &late));
  for (int n = 0; n < 12; ++n) {
    put_answers_.withhold(n);
    download_answers_.withhold(n);
  }
  WalletExportResult r;
  EXPECT_EQ(INPROC_EXPORT_FAILED, inproc_wallet_export(3, &r));
  ASSERT_EQ(1, r.outcome_unknown);
  ASSERT_TRUE(download_answers_.wait_withheld(12, kPutActedLimitMs))
      << "awaited 12 nodes taking the coins out; " << download_answers_.withheld() << " did";
  put_answers_.answer(-1);
  download_answers_.answer(-1);
  testnet_clear_command_faults(world_.net());  // the queued puts still land
  ASSERT_EQ(1, journal_count());
  ASSERT_EQ(1u, download_journals()) << "the seeds 12 nodes took were forgotten";

  if (offline_first) {
    for (int up : {0, 12}) {
      SCOPED_TRACE(std::to_string(up) + " nodes up");
      ASSERT_NO_FATAL_FAILURE(nodes_up(up));
      start_coin_work(world_.transport());
      EXPECT_EQ(1, journal_count());
      EXPECT_EQ(1u, download_journals());
    }
    ASSERT_NO_FATAL_FAILURE(nodes_up(25));
  }
  start_coin_work(world_.transport());
  EXPECT_EQ(0, journal_count()) << "the fresh numbers did not settle the export";
  EXPECT_EQ(0u, download_journals()) << "kept though the wallet's own numbers stand on 13 nodes";

  testnet_late_actions_land_now(world_.net());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLandLimitMs);
  while (testnet_late_actions_pending(world_.net()) != 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(0u, testnet_late_actions_pending(world_.net())) << "the late puts to land";
  start_coin_work(world_.transport());
  EXPECT_EQ(0u, download_journals());

  ASSERT_EQ(RESULT_SUCCESS, health_manager_start());
  HealthCheckResult health;
  EXPECT_EQ(RESULT_SUCCESS, health_check_wallet(world_.default_wallet().c_str(), world_.transport(), false, &health));
  health_manager_stop();
  for (const CoinRecord& g : given) {
    SCOPED_TRACE("coin " + std::to_string(g.serial_number));
    int spendable = 0, owned = 0;
    for (int folder : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED})
      for (const CoinRecord& c : coins_in(folder))
        if (c.serial_number == g.serial_number) {
          ++spendable;
          owned = coin_test::census_node_matches(world_.net(), c);
        }
    EXPECT_EQ(1, spendable);
    EXPECT_EQ(25, owned) << "the wallet's file of it stands on " << owned << " nodes";
  }
  EXPECT_TRUE(files(WALLET_FOLDER_SUSPECT).empty());
}

INSTANTIATE_TEST_SUITE_P(OfflineFirst, SyncHalfDownloadedTest, ::testing::Bool());

// Killed where the start gives fresh numbers: every node's put still queued
// (with 12 put answers the locker lists the coins and the start downloads).
INSTANTIATE_TEST_SUITE_P(Killed, SyncLatePutTest,
                         ::testing::Combine(::testing::Values(kLatePuts[0], kLatePuts[2]), ::testing::Values(true),
                                            ::testing::Values(false)),
                         late_put_name);
INSTANTIATE_TEST_SUITE_P(Offline, SyncLatePutTest,
                         ::testing::Combine(::testing::Values(kLatePuts[2]), ::testing::Bool(), ::testing::Values(true)),
                         late_put_name);
#endif

}  // namespace

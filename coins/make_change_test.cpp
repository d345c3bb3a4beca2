// Make change against 25 simulated nodes: a 10 TK coin broken into ten 1 TK
// coins in Bank, serial-number conflicts retried, failures that keep the
// broken coin, stops after the nodes answered (child process + failpoint)
// finished by the journal recovery (also after a first recovery with every
// node down, and from boot recovery), replies lost, cut or late after the
// nodes acted and changes that reached some nodes only (settled by the next
// start: nothing lost, also through an export with change),
// ensure_denominations, and the renumber that fences an unknown outcome
// (its own POWN lost, late or killed; deposits while the coin is set aside;
// a change that succeeds beside it; journals of version 1).
#include "coins/make_change.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/coin_child_test_support.h"
#include "coins/coin_detect.h"
#include "coins/coin_export.h"
#include "coins/coin_file.h"
#include "coins/coin_net_test_support.h"
#include "coins/coin_pown.h"
#include "coins/coin_select.h"
#include "coins/deposit_journal.h"
#include "coins/deposit_recovery.h"
#include "coins/health.h"
#include "coins/locker.h"
#include "coins/locker_journal.h"
#include "coins/make_change_test_support.h"
#include "testnet/fix_service.h"
#include "coins/wallet_listing.h"
#include "testnet/locker_service.h"
#include "testing/process_test_support.h"
#include "testing/wait_test_support.h"

namespace {

using namespace coin_test;

constexpr uint64_t TK = 100000000ULL;

class MakeChange : public LockerNetFixture {
 protected:
  void SetUp() override {
    LockerNetFixture::SetUp();
    ASSERT_EQ(testnet_fix_service_start(net, &fix_), RESULT_SUCCESS);
  }
  void TearDown() override {
    make_change_test_set_failpoint(nullptr);
    sim.stop();  // the network stops before its services are freed
    testnet_fix_service_free(fix_);
    LockerNetFixture::TearDown();
  }

  // Empty coin folders, no make-change journal, and no coin of an earlier
  // change on the nodes.
  void reset_wallet() {
    for (int f : {WALLET_FOLDER_BANK, WALLET_FOLDER_CHANGED, WALLET_FOLDER_SUSPECT, WALLET_FOLDER_FRACKED,
                  WALLET_FOLDER_LIMBO, WALLET_FOLDER_PENDING, WALLET_FOLDER_GRADE, WALLET_FOLDER_COUNTERFEIT}) {
      std::filesystem::remove_all(folder(f));
      std::filesystem::create_directory(folder(f));
    }
    for (const std::string& name : recovery_journal_list(wallet_.c_str(), MAKE_CHANGE_JOURNAL_EXTENSION))
      recovery_journal_remove(wallet_.c_str(), name.c_str());
    forget_earlier_changes();
  }
  // Every node drops the coins earlier changes made: the only coins this
  // file puts in the range a change draws its serial numbers from. A case's
  // draw may land within ten of an earlier case's; the nodes then rightly
  // refuse it as taken, and with replies astray that leaves the outcome
  // unknown instead of the change the case sets out to make.
  void forget_earlier_changes() {
    TestnetCoinEntry* entries = nullptr;
    size_t count = 0;
    uint64_t generation = 0;
    ASSERT_EQ(testnet_coin_table_copy(net, &entries, &count, &generation), RESULT_SUCCESS);
    for (size_t i = 0; i < count; ++i) {
      const TestnetCoinEntry& e = entries[i];
      if (e.serial_number >= MAKE_CHANGE_SN_BASE &&
          e.serial_number < MAKE_CHANGE_SN_BASE + MAKE_CHANGE_SN_SPAN + MAKE_CHANGE_NEW_COINS - 1)
        EXPECT_EQ(testnet_node_remove_coin(net, e.node, e.denomination, e.serial_number), RESULT_SUCCESS);
    }
    testnet_coin_table_free(entries, count);
  }
  // Nodes 0 .. up-1 answer, the others are down.
  void nodes_up(int up) {
    for (int n = 0; n < 25; ++n)
      set_knob(n, n < up ? [](TestnetNodeKnobs* k) { k->down = 0; } : [](TestnetNodeKnobs* k) { k->down = 1; });
  }
  // The starts after a run left a journal: with every node down and with 12
  // up they decide nothing and move no coin (the broken coin stays in
  // `broken_folder`: Bank, or Suspect when the run's outcome was unknown);
  // then, with every node up, the start and the health check that follows.
  void next_starts(int broken_dn, int broken_folder = WALLET_FOLDER_BANK) {
    ASSERT_NO_FATAL_FAILURE(starts_offline([&] {
      EXPECT_EQ(count_dn(broken_folder, broken_dn), 1);
      EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, broken_dn) + count_dn(WALLET_FOLDER_SUSPECT, broken_dn), 1);
      EXPECT_EQ(count_dn(WALLET_FOLDER_FRACKED, broken_dn), 0);
      EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, broken_dn - 1) + count_dn(WALLET_FOLDER_FRACKED, broken_dn - 1), 0);
    }));
    ASSERT_NO_FATAL_FAILURE(starts_then_health_check(1));
    EXPECT_EQ(journals(), 0u);
  }
  // Starts with every node down and with 12 up, which keep the journal;
  // `check` after each. The nodes are all up again at the end.
  template <class Check>
  void starts_offline(Check check) {
    BootRecoveryReport report;
    for (int up : {0, 12}) {
      SCOPED_TRACE(std::to_string(up) + " nodes up");
      nodes_up(up);
      ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
      EXPECT_EQ(journals(), 1u);
      check();
    }
    nodes_up(25);
  }
  // `starts` starts, then a health check.
  void starts_then_health_check(int starts) {
    BootRecoveryReport report;
    for (int start = 0; start < starts; ++start) ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
    ASSERT_EQ(health_manager_start(), RESULT_SUCCESS);
    HealthCheckResult health;
    EXPECT_EQ(health_check_wallet(wallet_.c_str(), &ops, false, &health), RESULT_SUCCESS);
    health_manager_stop();
  }
  // The change made: ten coins of `dn`, owned on every node, in Bank; the
  // broken coin in Changed; nothing left between folders.
  void expect_changed_into_bank(int dn) {
    std::vector<CoinRecord> made;
    for (const CoinRecord& c : coins_in(WALLET_FOLDER_BANK))
      if (c.denomination == dn) made.push_back(c);
    EXPECT_EQ(made.size(), 10u);
    if (!made.empty()) expect_authentic(made);
    EXPECT_EQ(count_dn(WALLET_FOLDER_CHANGED, dn + 1), 1);
    for (int f : {WALLET_FOLDER_SUSPECT, WALLET_FOLDER_GRADE, WALLET_FOLDER_LIMBO, WALLET_FOLDER_FRACKED})
      EXPECT_TRUE(coins_in(f).empty()) << wallet_folder_name(f);
  }
  // Export with change of 3 TK from a wallet holding one 10 TK coin.
  CoreResult export_three() { return export_with_change(3); }
  // Export of `tk` TK in one file, change allowed.
  CoreResult export_with_change(uint64_t tk) {
    const std::string destination = out();
    ExportRequest r{};
    r.wallet = wallet_.c_str();
    r.destination = destination.c_str();
    r.tag = "three";
    r.amount = tk * TK;
    r.file_count = 1;
    r.one_file = 1;
    r.allow_change = 1;
    ExportResult result{};
    const CoreResult rc = export_coins_guarded(&r, &result);
    EXPECT_EQ(result.files_created, rc == RESULT_SUCCESS ? 1 : 0);
    export_result_free(&result);
    return rc;
  }
  size_t exported_files() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(out(), ec)) n += e.is_regular_file();
    return n;
  }

  std::string out() const { return dir_ + "/out"; }

  // The value (units) of the wallet's Bank and Fracked coins that pass on 13
  // or more nodes: what the wallet owns.
  uint64_t owned_value() {
    std::vector<CoinRecord> coins = coins_in(WALLET_FOLDER_BANK);
    for (const CoinRecord& c : coins_in(WALLET_FOLDER_FRACKED)) coins.push_back(c);
    if (coins.empty()) return 0;
    DetectSummary summary{};
    std::vector<DetectCoinResult> results(coins.size());
    EXPECT_EQ(detect_hash_execute(coins.data(), (int)coins.size(), &summary, results.data(), nullptr),
              RESULT_SUCCESS);
    uint64_t value = 0;
    for (size_t i = 0; i < coins.size(); ++i)
      if (results[i].passes >= COIN_NODE_QUORUM) value += denom_units(coins[i].denomination);
    return value;
  }
  // Nodes first .. 24 carry out every MakeChange an hour after it arrives
  // (far past the attempt time-out) and never answer it, until the test
  // lands the waiting requests.
  void change_late_from(int first) {
    TestnetCommandFault late;
    testnet_command_fault_init(&late);
    late.kind = TESTNET_FAULT_LATE;
    late.late_ms = 3600u * 1000u;
    for (int n = first; n < 25; ++n)
      ASSERT_EQ(testnet_set_command_fault(net, n, MAKE_CHANGE_GROUP, MAKE_CHANGE_COMMAND, &late), RESULT_SUCCESS);
  }
  // The requests still waiting on the nodes are carried out now.
  void land_late_changes() {
    testnet_clear_command_faults(net);
    testnet_late_actions_land_now(net);
    ASSERT_TRUE(test_wait_until([&] { return testnet_late_actions_pending(net) == 0; }, test_load_scaled_ms(10000)))
        << "the late MakeChange requests to land";
  }

  TestnetFixService* fix_ = nullptr;

  int count_dn(int folder_index, int dn) {
    int n = 0;
    for (const CoinRecord& c : coins_in(folder_index)) n += c.denomination == dn;
    return n;
  }
  size_t journals() { return recovery_journal_list(wallet_.c_str(), MAKE_CHANGE_JOURNAL_EXTENSION).size(); }
  uint32_t make_change_requests() { return locker_total(&TestnetLockerStats::make_change); }
  CoreResult run(int dn, MakeChangeResult* result, int attempts = 0) {
    MakeChangeRequest req;
    make_change_request_init(&req);
    req.wallet_path = wallet_.c_str();
    req.denomination = (int8_t)dn;
    req.attempt_limit = attempts;
    return cmd_make_change(&req, result);
  }

  // Kills a run at each point and recovers it (see below).
  void stop_and_recover(bool offline_first);

  // Runs make change of a coin of `dn` in a child that ends at `point`; the
  // check that it stopped there.
  // `expected` is what the child ends with: TEST_CHILD_STOPPED, or 0 when
  // the point is never reached.
  ::testing::AssertionResult run_stopped_at(int dn, const char* point, int expected = TEST_CHILD_STOPPED) {
    std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
    args.push_back(coin_child_arg("dn", std::to_string(dn)));
    args.push_back(coin_child_arg("point", point));
    return coin_child_ran("MakeChangeStoppedAt", args, expected, std::string("make change stopped at ") + point);
  }
};

// Make change of a coin of "dn" in "wallet", stopped at "point"; 0 when the
// run ends without passing it.
TEST_CHILD(MakeChangeStoppedAt) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  const std::string wallet = a.get("wallet"), point = a.get("point");
  test_child_stop_at(make_change_test_set_failpoint, point.c_str());
  MakeChangeRequest req;
  make_change_request_init(&req);
  req.wallet_path = wallet.c_str();
  req.denomination = (int8_t)a.number("dn");
  MakeChangeResult result;
  const CoreResult rc = cmd_make_change(&req, &result);
  printf("make change ran to its end: result %d\n", (int)rc);
  return 0;
}

// A run killed once its journal was written leaves the 10 TK coin live. The
// start sets it aside (a spend finds nothing, with every node down and with
// 12 up); the start with the nodes gives it fresh numbers and closes the
// journal; the user then exports the live coin, and no later start finds a
// journal or counts an error for it.
TEST_F(MakeChange, AJournalWhoseLiveCoinTheUserThenExportsCloses) {
  std::vector<CoinRecord> ten = issue(1, 4200, 1);
  ASSERT_TRUE(run_stopped_at(1, "after_journal"));
  ASSERT_EQ(journals(), 1u);
  ASSERT_NO_FATAL_FAILURE(starts_offline([&] {
    EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1), 0) << "the coin of the open journal is counted";
    EXPECT_NE(export_with_change(10), RESULT_SUCCESS);
    EXPECT_EQ(exported_files(), 0u);
  }));
  BootRecoveryReport report;
  ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
  EXPECT_EQ(journals(), 0u);
  EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1), 1) << "the live coin did not come home";
  ASSERT_EQ(export_with_change(10), RESULT_SUCCESS);
  EXPECT_EQ(exported_files(), 1u);
  for (int start = 0; start < 2; ++start) {
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
    EXPECT_EQ(report.errors, 0);
    EXPECT_EQ(journals(), 0u);
  }
}

TEST_F(MakeChange, BreaksATenTkCoinIntoTenOneTkCoinsInBank) {
  std::vector<CoinRecord> ten = issue(1, 4000, 1);
  MakeChangeResult result;
  ASSERT_EQ(run(1, &result), RESULT_SUCCESS);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.success_count, 25);
  EXPECT_EQ(result.staged_count, 10);
  EXPECT_EQ(result.broken_serial_number, 4000u);
  EXPECT_EQ(result.new_denomination, 0);
  EXPECT_GE(result.start_serial_number, 32768u);
  EXPECT_LE(result.start_serial_number, 131062u);

  std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
  ASSERT_EQ(bank.size(), 10u);
  for (const CoinRecord& c : bank) {
    EXPECT_EQ(c.denomination, 0);
    EXPECT_GE(c.serial_number, result.start_serial_number);
    EXPECT_LE(c.serial_number, result.start_serial_number + 9);
  }
  expect_authentic(bank);
  EXPECT_EQ(count_dn(WALLET_FOLDER_CHANGED, 1), 1);
  EXPECT_TRUE(coins_in(WALLET_FOLDER_SUSPECT).empty());
  EXPECT_TRUE(coins_in(WALLET_FOLDER_GRADE).empty());
  EXPECT_EQ(journals(), 0u);
  // The old coin is retired on the nodes.
  uint8_t an[16];
  EXPECT_FALSE(testnet_node_coin_an(net, 0, 1, 4000, an));
}

// Refusing nodes answer another status and do nothing. A run that failed
// after some node issued keeps its journal: the broken coin is retired there.
TEST_F(MakeChange, SerialNumberConflictsAreRetriedOthersAreNot) {
  const struct {
    const char* name;
    int conflict_nodes;  // first n nodes answer 215 ...
    int conflict_times;  // ... this many times
    int refusing_nodes;  // the next n nodes answer another status
    CoreResult rc;
    int attempt_index;
    bool journal_kept;
  } cases[] = {
      {"all conflict once: retried", 25, 1, 0, RESULT_SUCCESS, 1, false},
      {"thirteen successes, twelve conflicts: success at once", 12, 5, 0, RESULT_SUCCESS, 0, false},
      {"twelve successes, one conflict: retried, then fails", 1, 5, 12, RESULT_ERROR, 2, true},
      {"twelve successes, no conflict: fails at once", 0, 0, 13, RESULT_ERROR, 0, true},
      {"every node refuses: fails at once", 0, 0, 25, RESULT_ERROR, 0, false},
  };
  uint32_t serial = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeChangeReplies replies(net);
    ASSERT_TRUE(replies.ok());
    ASSERT_EQ(replies.set(c.conflict_nodes, c.refusing_nodes, MakeChangeReply::kRefused), RESULT_SUCCESS);
    for (int i = 0; i < 25; ++i)
      testnet_make_change_set_conflicts(lockers, i, i < c.conflict_nodes ? c.conflict_times : 0);
    reset_wallet();
    issue(1, serial++, 1);
    MakeChangeResult result;
    EXPECT_EQ(run(1, &result), c.rc);
    EXPECT_EQ(result.attempt_index, c.attempt_index);
    EXPECT_EQ(result.success, c.rc == RESULT_SUCCESS ? 1 : 0);
    if (c.rc == RESULT_SUCCESS) {
      EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 0) + count_dn(WALLET_FOLDER_FRACKED, 0), 10);
    } else {
      // A failed 9/90 keeps the broken coin: set aside while its journal
      // is kept (some nodes issued), else in Bank.
      EXPECT_EQ(count_dn(c.journal_kept ? WALLET_FOLDER_SUSPECT : WALLET_FOLDER_BANK, 1), 1);
      EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1) + count_dn(WALLET_FOLDER_SUSPECT, 1), 1);
      EXPECT_EQ(result.staged_count, 0);
    }
    EXPECT_EQ(journals(), c.journal_kept ? 1u : 0u);
  }
}

TEST_F(MakeChange, RefusesWhatCannotBeBroken) {
  MakeChangeResult result;
  EXPECT_EQ(run(-8, &result), RESULT_INVALID_PARAM);
  EXPECT_EQ(run(1, &result), RESULT_NOT_FOUND);  // nothing in Bank
  // A Fracked coin with exactly 12 authentic statuses does not qualify.
  std::vector<CoinRecord> c = issue(1, 6000, 1, WALLET_FOLDER_FRACKED);
  for (int i = 12; i < 25; ++i) c[0].node_status[i] = 0;
  std::filesystem::remove_all(folder(WALLET_FOLDER_FRACKED));
  std::filesystem::create_directory(folder(WALLET_FOLDER_FRACKED));
  ASSERT_EQ(coin_file_save_to_folder(folder(WALLET_FOLDER_FRACKED).c_str(), &c[0], 1, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(run(1, &result), RESULT_NOT_FOUND);
  EXPECT_EQ(make_change_requests(), 0u);
  EXPECT_FALSE(make_change_dn_breakable(-8));
  EXPECT_TRUE(make_change_dn_breakable(-7));
}

TEST_F(MakeChange, BodyLayout) {
  uint8_t an[25][16], proposed[25][10][16];
  for (int n = 0; n < 25; ++n) {
    memset(an[n], n, 16);
    for (int k = 0; k < 10; ++k) memset(proposed[n][k], 100 + k, 16);
  }
  MakeChangeBodyInput in{-3, 0x01020304, an, 0x00008000, proposed};
  Bytes body;
  ASSERT_EQ(node_body(make_change_body_build, 7, &in, &body), RESULT_SUCCESS);
  ASSERT_EQ(body.size(), 185u);
  EXPECT_EQ(body[0], 0xFD);
  EXPECT_EQ(body[1], 1);
  EXPECT_EQ(body[4], 4);
  EXPECT_EQ(body[5], 7);
  EXPECT_EQ(body[20], 7);
  EXPECT_EQ(body[23], 0x80);
  EXPECT_EQ(body[25], 100);
  EXPECT_EQ(body[184], 109);
  EXPECT_EQ(node_body(make_change_body_build, 25, &in, &body), RESULT_INVALID_PARAM);
  for (int i = 0; i < 1000; ++i) {
    const uint32_t s = make_change_random_start_sn();
    ASSERT_GE(s, 32768u);
    ASSERT_LE(s, 131062u);
  }
}

TEST_F(MakeChange, TakenSerialNumbersConflictOnEveryAttempt) {
  // The allocator holds every serial number a start could name.
  ASSERT_EQ(testnet_make_change_reserve(lockers, 0, 32768, 131071 - 32768 + 1), RESULT_SUCCESS);
  issue(1, 9000, 1);
  MakeChangeResult result;
  EXPECT_EQ(run(1, &result, 2), RESULT_ERROR);
  EXPECT_EQ(result.attempt_index, 1);
  EXPECT_EQ(result.conflict_count, 25);
  EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1), 1);
  EXPECT_EQ(journals(), 0u);
}

// Every node carries out the change, but the replies of some never arrive
// (cut or withheld) or arrive after the attempt's time-out. Those are no
// answers: the run decides nothing, keeps its journal and sets the broken
// coin aside in Suspect (not to be spent meanwhile), and so does an export
// with change, which makes no file. The
// next starts with every node down and with 12 up leave everything as it is;
// the start with every node up finds the change made and files the ten new
// coins, owned on all 25 nodes.
TEST_F(MakeChange, RepliesLostOrLateAfterTheNodesActedLoseNothing) {
  const struct {
    const char* name;
    int nodes;  // the last n nodes
    MakeChangeReply reply;
  } cases[] = {
      {"every reply cut", 25, MakeChangeReply::kCut},
      {"15 replies cut", 15, MakeChangeReply::kCut},
      {"15 replies lost", 15, MakeChangeReply::kLost},
      {"15 slow nodes", 15, MakeChangeReply::kLate},
  };
  uint32_t serial = 10000;
  for (bool export_with_change : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (export_with_change ? ", export with change" : ", make change"));
      reset_wallet();
      issue(1, serial++, 1);
      {
        MakeChangeReplies replies(net);
        ASSERT_TRUE(replies.ok());
        ASSERT_EQ(replies.set(25 - c.nodes, c.nodes, c.reply), RESULT_SUCCESS);
        if (export_with_change) {
          EXPECT_NE(export_three(), RESULT_SUCCESS);
          EXPECT_EQ(exported_files(), 0u);
        } else {
          MakeChangeResult result;
          EXPECT_EQ(run(1, &result), RESULT_ERROR);
          EXPECT_FALSE(result.success);
          EXPECT_LE(result.success_count, 25 - c.nodes);
          EXPECT_GE(result.no_reply_count, c.nodes);
          EXPECT_EQ(result.staged_count, 0);
        }
        ASSERT_TRUE(replies.wait_acted(0, 25)) << "every node to carry out the change";
      }
      EXPECT_EQ(journals(), 1u);
      EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1), 0);
      EXPECT_EQ(count_dn(WALLET_FOLDER_SUSPECT, 1), 1);
      next_starts(1, WALLET_FOLDER_SUSPECT);
      expect_changed_into_bank(0);
      EXPECT_EQ(exported_files(), 0u);
    }
  }
}

// The same from a fresh program (the way a kill run starts the operation):
// the replies go astray on the network's side, the child knows nothing of
// it and keeps the journal; the next start settles it.
TEST_F(MakeChange, RepliesLostToARunInAChildProgramLoseNothing) {
  issue(1, 10500, 1);
  {
    MakeChangeReplies replies(net);
    ASSERT_TRUE(replies.ok());
    ASSERT_EQ(replies.set(10, 15, MakeChangeReply::kLost), RESULT_SUCCESS);
    ASSERT_TRUE(run_stopped_at(1, "nowhere", 0));
  }
  EXPECT_EQ(journals(), 1u);
  EXPECT_EQ(count_dn(WALLET_FOLDER_SUSPECT, 1), 1);
  next_starts(1, WALLET_FOLDER_SUSPECT);
  expect_changed_into_bank(0);
}

// The change reaches 10 nodes only: the 15 others are down during the run,
// or refuse it. The run keeps its journal (10 nodes retired the broken coin).
// With every node down and with 12 up the next starts decide nothing; with
// every node up the start finishes the change on the 15 others. When they
// still refuse, the broken coin (standing on 15 nodes) is filed in Fracked
// and the health check heals it on the 10. Either way it is worth 10 TK
// again, owned on 25 nodes.
TEST_F(MakeChange, AChangeThatReachedSomeNodesIsFinishedOrTheCoinHealed) {
  const struct {
    const char* name;
    bool down;                // the 15 are down during the run ...
    bool refuse_at_recovery;  // ... or refuse it, and still refuse it at the start
  } cases[] = {
      {"15 nodes down during the run", true, false},
      {"15 nodes refuse the run", false, false},
      {"15 nodes refuse the run and the recovery", false, true},
  };
  uint32_t serial = 11000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_wallet();
    const uint32_t broken = serial++;
    issue(2, broken + 500000, 1);  // a key coin for the heal
    issue(1, broken, 1);
    MakeChangeReplies replies(net);
    ASSERT_TRUE(replies.ok());
    if (c.down) {
      nodes_up(10);
    } else {
      ASSERT_EQ(replies.set(10, 15, MakeChangeReply::kRefused), RESULT_SUCCESS);
    }
    MakeChangeResult result;
    EXPECT_EQ(run(1, &result), RESULT_ERROR);
    EXPECT_EQ(result.success_count, 10);
    EXPECT_EQ(journals(), 1u);
    if (!c.refuse_at_recovery) replies.clear();
    // 15 nodes down leave the outcome unknown (the run sets the coin aside);
    // 15 refusals are answers, yet the journal is open: a start sets the
    // coin aside until the journal settles.
    next_starts(1, WALLET_FOLDER_SUSPECT);
    replies.clear();
    if (!c.refuse_at_recovery) {
      expect_changed_into_bank(0);
      continue;
    }
    // Healed: the broken coin back in Bank, standing on every node again;
    // nothing of the change kept.
    std::vector<CoinRecord> tens;
    for (const CoinRecord& coin : coins_in(WALLET_FOLDER_BANK))
      if (coin.serial_number == broken && coin.denomination == 1) tens.push_back(coin);
    ASSERT_EQ(tens.size(), 1u);
    expect_authentic(tens);
    EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 0) + count_dn(WALLET_FOLDER_FRACKED, 0), 0);
    EXPECT_EQ(count_dn(WALLET_FOLDER_CHANGED, 1), 0);
    EXPECT_TRUE(coins_in(WALLET_FOLDER_FRACKED).empty());
  }
}

// Each stop is recovered with the nodes up, and (its offline twin) first
// with every node down: that decides nothing (the journal, the broken coin
// and every new coin stay where they are), and the recovery after it
// finishes once, the new coins graded from the nodes' answers (all 25
// authentic: Bank, not Fracked).
void MakeChange::stop_and_recover(bool offline_first) {
  const struct {
    const char* point;
    bool issued;  // the nodes had issued the new coins
  } cases[] = {{"after_journal", false}, {"after_nodes", true}, {"after_coins", true}, {"after_changed", true}};
  uint32_t serial = offline_first ? 7100 : 7000;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (offline_first ? " offline first" : ""));
    for (int f : {WALLET_FOLDER_BANK, WALLET_FOLDER_CHANGED, WALLET_FOLDER_SUSPECT, WALLET_FOLDER_FRACKED}) {
      std::filesystem::remove_all(folder(f));
      std::filesystem::create_directory(folder(f));
    }
    forget_earlier_changes();
    issue(1, serial, 1);
    ASSERT_TRUE(run_stopped_at(1, c.point));
    EXPECT_EQ(journals(), 1u);
    const uint32_t sent = make_change_requests();

    int resolved = -1;
    if (offline_first) {
      const size_t suspect_before = coins_in(WALLET_FOLDER_SUSPECT).size();
      const int broken_in_bank = count_dn(WALLET_FOLDER_BANK, 1);
      set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 1; });
      EXPECT_NE(make_change_recover_journals(wallet_.c_str(), &resolved), RESULT_SUCCESS);
      EXPECT_EQ(resolved, 0);
      EXPECT_EQ(journals(), 1u);
      EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1), broken_in_bank);
      EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1) + count_dn(WALLET_FOLDER_CHANGED, 1), 1);
      EXPECT_EQ(coins_in(WALLET_FOLDER_SUSPECT).size(), suspect_before);
      EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 0) + count_dn(WALLET_FOLDER_FRACKED, 0), 0);
      set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 0; });
    }
    ASSERT_EQ(make_change_recover_journals(wallet_.c_str(), &resolved), RESULT_SUCCESS);
    EXPECT_EQ(resolved, 1);
    EXPECT_EQ(journals(), 0u);
    EXPECT_EQ(make_change_requests(), sent);  // recovery never asks for a second break
    if (c.issued) {
      std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
      EXPECT_EQ(bank.size(), 10u);
      for (const CoinRecord& coin : bank) EXPECT_EQ(coin_node_status_count_authentic(&coin), 25);
      expect_authentic(bank);
      EXPECT_EQ(count_dn(WALLET_FOLDER_FRACKED, 0), 0);
      EXPECT_EQ(count_dn(WALLET_FOLDER_CHANGED, 1), 1);
    } else {
      EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1), 1);
      EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 0), 0);
    }
    EXPECT_TRUE(coins_in(WALLET_FOLDER_SUSPECT).empty());
    ++serial;
  }
}

TEST_F(MakeChange, AStopAtAnyPointLosesNothingAndRecoveryFinishes) { stop_and_recover(false); }

TEST_F(MakeChange, AStopAtAnyPointRecoveredFirstWithEveryNodeDown) { stop_and_recover(true); }

TEST_F(MakeChange, BootRecoveryFinishesAKilledRun) {
  // Killed with the new coins written and the broken coin not yet retired.
  issue(1, 7500, 1);
  ASSERT_TRUE(run_stopped_at(1, "after_coins"));
  ASSERT_EQ(journals(), 1u);

  BootRecoveryReport report;
  ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
  EXPECT_EQ(report.errors, 0);
  // The coins staged under the MakeChange tag are no deposit task.
  EXPECT_EQ(report.interrupted_tasks, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/Tasks/" MAKE_CHANGE_TAG ".json"));
  EXPECT_EQ(journals(), 0u);
  std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
  EXPECT_EQ(bank.size(), 10u);
  expect_authentic(bank);
  EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1), 0);
  EXPECT_EQ(count_dn(WALLET_FOLDER_CHANGED, 1), 1);
  EXPECT_TRUE(coins_in(WALLET_FOLDER_SUSPECT).empty());
  EXPECT_TRUE(coins_in(WALLET_FOLDER_GRADE).empty());
}

// Boot recovery after each stop past the nodes, first with every node down,
// then up: the new coins are owned and graded once from the nodes' answers
// (Bank, 25 authentic statuses), the retired coin leaves Bank, nothing is
// left in Suspect, Limbo or Pending.
TEST_F(MakeChange, BootRecoveryOfflineThenOnlineFilesTheNewCoinsOnce) {
  uint32_t serial = 7600;
  for (const char* point : {"after_nodes", "after_coins", "after_changed"}) {
    SCOPED_TRACE(point);
    for (int f : {WALLET_FOLDER_BANK, WALLET_FOLDER_CHANGED, WALLET_FOLDER_SUSPECT, WALLET_FOLDER_FRACKED,
                  WALLET_FOLDER_LIMBO, WALLET_FOLDER_PENDING, WALLET_FOLDER_GRADE}) {
      std::filesystem::remove_all(folder(f));
      std::filesystem::create_directory(folder(f));
    }
    forget_earlier_changes();
    issue(1, serial++, 1);
    ASSERT_TRUE(run_stopped_at(1, point));
    ASSERT_EQ(journals(), 1u);

    BootRecoveryReport report;
    set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 1; });
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
    EXPECT_EQ(journals(), 1u);
    EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 0) + count_dn(WALLET_FOLDER_FRACKED, 0), 0);

    set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 0; });
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
    EXPECT_EQ(journals(), 0u);
    std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
    EXPECT_EQ(bank.size(), 10u);
    for (const CoinRecord& c : bank) {
      EXPECT_EQ(c.denomination, 0);
      EXPECT_EQ(coin_node_status_count_authentic(&c), 25);
    }
    expect_authentic(bank);
    EXPECT_EQ(count_dn(WALLET_FOLDER_CHANGED, 1), 1);
    for (int f : {WALLET_FOLDER_FRACKED, WALLET_FOLDER_SUSPECT, WALLET_FOLDER_LIMBO, WALLET_FOLDER_PENDING,
                  WALLET_FOLDER_GRADE})
      EXPECT_TRUE(coins_in(f).empty()) << f;
  }
}

// A change killed once the nodes carried it out, then starts that cannot
// reach the nodes (every node down, 12 up): the broken coin, dead on every
// node, is neither counted, nor chosen, nor handed over by an export, then
// or with the nodes back before the next start; that start takes the
// change in, once.
TEST_F(MakeChange, AKilledChangesDeadCoinIsNeitherCountedNorExportedUntilItSettles) {
  uint32_t serial = 7700;
  for (const char* point : {"after_nodes", "after_coins"}) {
    SCOPED_TRACE(point);
    reset_wallet();
    std::filesystem::remove_all(out());
    issue(1, serial++, 1);
    ASSERT_TRUE(run_stopped_at(1, point));
    ASSERT_EQ(journals(), 1u);
    const auto nothing_dead_spendable = [&] {
      EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1) + count_dn(WALLET_FOLDER_FRACKED, 1), 0);
      EXPECT_EQ(wallet_spendable_total_glue(wallet_.c_str()), 0u);
      int32_t counts[DENOM_COUNT];
      coin_select_count_denominations(wallet_.c_str(), counts);
      EXPECT_EQ(counts[1 + 8], 0);
      CoinRecord chosen[2];
      EXPECT_EQ(ombrix_select_coins_for_units(wallet_.c_str(), 10 * TK, chosen, 2, nullptr, 0), 0);
      EXPECT_EQ(export_with_change(3), RESULT_INSUFFICIENT_FUNDS);
      EXPECT_EQ(exported_files(), 0u);
    };
    ASSERT_NO_FATAL_FAILURE(starts_offline(nothing_dead_spendable));
    // The nodes are back; no start yet.
    nothing_dead_spendable();
    EXPECT_EQ(journals(), 1u);
    BootRecoveryReport report;
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
    EXPECT_EQ(journals(), 0u);
    expect_changed_into_bank(0);
    EXPECT_EQ(owned_value(), 10 * TK);
  }
}

// With a killed change's journal open, an export that needs change breaks
// a live coin, never the dead one again, and writes no second journal for
// it; the next start with the nodes settles the first.
TEST_F(MakeChange, AnExportBesideAKilledChangeBreaksALiveCoin) {
  for (int up : {0, 12}) {
    SCOPED_TRACE(std::to_string(up) + " nodes up at the start");
    reset_wallet();
    std::filesystem::remove_all(out());
    issue(1, 7800 + (uint32_t)up, 1);
    ASSERT_TRUE(run_stopped_at(1, "after_nodes"));
    issue(2, 7900 + (uint32_t)up, 1);  // 100 TK, live
    nodes_up(up);
    BootRecoveryReport report;
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
    nodes_up(25);
    ASSERT_EQ(export_with_change(3), RESULT_SUCCESS);
    EXPECT_EQ(exported_files(), 1u);
    EXPECT_EQ(journals(), 1u);
    EXPECT_EQ(owned_value(), 97 * TK);
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
    EXPECT_EQ(journals(), 0u);
    EXPECT_EQ(owned_value(), 107 * TK);
  }
}

// A run 15 nodes refused keeps its journal (10 nodes issued): its coin is
// set aside at once, so no export hands it over meanwhile and the journal
// closes at the next start (offline twin: first with every node down and
// with 12 up); then the coin spends again.
TEST_F(MakeChange, ARefusedChangesCoinIsNotExportedAndItsJournalCloses) {
  issue(2, 12500, 1);  // a key coin for the heal
  issue(1, 12000, 1);
  {
    MakeChangeReplies replies(net);
    ASSERT_TRUE(replies.ok());
    ASSERT_EQ(replies.set(10, 15, MakeChangeReply::kRefused), RESULT_SUCCESS);
    MakeChangeResult result;
    EXPECT_EQ(run(1, &result), RESULT_ERROR);
    EXPECT_EQ(journals(), 1u);
  }
  const auto no_hand_over = [&] {
    EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1) + count_dn(WALLET_FOLDER_FRACKED, 1), 0);
    const std::string destination = out();
    ExportRequest r{};
    r.wallet = wallet_.c_str();
    r.destination = destination.c_str();
    r.amount = 10 * TK;
    r.file_count = 1;
    r.one_file = 1;
    ExportResult result{};
    EXPECT_NE(export_coins_guarded(&r, &result), RESULT_SUCCESS);
    export_result_free(&result);
    EXPECT_EQ(exported_files(), 0u);
  };
  no_hand_over();
  ASSERT_NO_FATAL_FAILURE(starts_offline(no_hand_over));
  BootRecoveryReport report;
  ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
  EXPECT_EQ(report.errors, 0);
  EXPECT_EQ(journals(), 0u);
  EXPECT_EQ(owned_value(), 110 * TK);
  EXPECT_EQ(export_with_change(10), RESULT_SUCCESS);
  EXPECT_EQ(owned_value(), 100 * TK);
}

TEST_F(MakeChange, ANewCoinThatCannotBeWrittenKeepsTheBrokenCoinAndTheJournal) {
  issue(1, 9500, 1);
  // A file takes the third new coin's name just before its write commits.
  static int writes;
  static std::string squatter;
  writes = 0;
  coin_file_test_set_before_commit([](const char* destination) {
    if (++writes != 3) return;
    squatter = destination;
    FILE* f = fopen(destination, "w");
    if (f != nullptr) {
      fputs("not a coin", f);
      fclose(f);
    }
  });
  MakeChangeResult result;
  EXPECT_EQ(run(1, &result), RESULT_ERROR);
  coin_file_test_set_before_commit(nullptr);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.staged_count, 9);
  EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1), 1);  // not retired while a new coin is missing
  EXPECT_EQ(journals(), 1u);

  // Once the name is free again the recovery writes it and finishes.
  ASSERT_FALSE(squatter.empty());
  std::filesystem::remove(squatter);
  int resolved = 0;
  ASSERT_EQ(make_change_recover_journals(wallet_.c_str(), &resolved), RESULT_SUCCESS);
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 0), 10);
  EXPECT_EQ(count_dn(WALLET_FOLDER_CHANGED, 1), 1);
  EXPECT_EQ(journals(), 0u);
}

// The nodes carry the change out after the client stopped waiting: every
// node (or 13 of them, the other 12 answering at once) acts an hour late.
// The run, and an export with change of 5 TK from three 10 TK coins, end
// with the outcome unknown and the journal kept. A start comes while the
// requests still wait on the nodes (its offline twin: first with every node
// down and with 12 up, which decide nothing, then with all up); then the
// requests land, and two starts and a health check follow. Whatever the
// nodes did, the wallet owns on 13 nodes the value it had, and no journal
// is left.
TEST_F(MakeChange, AChangeTheNodesCarryOutAfterTheTimeOutLosesNothingAcrossAStart) {
  const struct {
    const char* name;
    int first_late;  // nodes first_late .. 24 act late
    bool export_with_change;
  } cases[] = {
      {"all 25 nodes late", 0, false},
      {"13 nodes late", 12, false},
      {"export with change, all 25 nodes late", 0, true},
      {"export with change, 13 nodes late", 12, true},
  };
  uint32_t serial = 12000;
  for (bool offline_first : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (offline_first ? ", offline first" : ""));
      reset_wallet();
      std::filesystem::remove_all(out());
      if (c.export_with_change) {
        issue(1, serial, 3);  // 30 TK
      } else {
        issue(2, serial + 500000, 1);  // a key coin for the heal
        issue(1, serial, 1);
      }
      serial += 3;
      const uint64_t before = owned_value();
      ASSERT_NO_FATAL_FAILURE(change_late_from(c.first_late));
      if (c.export_with_change) {
        EXPECT_NE(export_with_change(5), RESULT_SUCCESS);
        EXPECT_EQ(exported_files(), 0u);
      } else {
        MakeChangeResult result;
        EXPECT_EQ(run(1, &result), RESULT_ERROR);
        EXPECT_EQ(result.success_count, c.first_late);
        EXPECT_EQ(result.no_reply_count, 25 - c.first_late);
      }
      EXPECT_EQ(journals(), 1u);
      EXPECT_EQ(count_dn(WALLET_FOLDER_SUSPECT, 1), 1);  // set aside, not offered for spending
      EXPECT_GE(testnet_late_actions_pending(net), (size_t)(25 - c.first_late));

      BootRecoveryReport report;
      if (offline_first) {
        for (int up : {0, 12}) {
          SCOPED_TRACE(std::to_string(up) + " nodes up");
          nodes_up(up);
          ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
          EXPECT_EQ(journals(), 1u);
          EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 0) + count_dn(WALLET_FOLDER_FRACKED, 0), 0);
          // The broken coin is not offered for spending meanwhile.
          EXPECT_EQ(count_dn(WALLET_FOLDER_SUSPECT, 1), 1);
          EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1) + count_dn(WALLET_FOLDER_FRACKED, 1),
                    c.export_with_change ? 2 : 0);
        }
        nodes_up(25);
      }
      ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
      ASSERT_NO_FATAL_FAILURE(land_late_changes());
      ASSERT_NO_FATAL_FAILURE(starts_then_health_check(2));

      EXPECT_EQ(journals(), 0u);
      EXPECT_EQ(exported_files(), 0u);
      EXPECT_EQ(owned_value(), before) << "owned " << owned_value() / TK << " TK of " << before / TK;
      EXPECT_TRUE(coins_in(WALLET_FOLDER_SUSPECT).empty());
    }
  }
}

TEST_F(MakeChange, EnsureDenominationsBreaksOnlyWhenShort) {
  issue(2, 8000, 1);  // 100 TK
  EXPECT_EQ(ensure_denominations(wallet_.c_str(), 2, 1), 0);
  EXPECT_EQ(make_change_requests(), 0u);
  // Twelve 1 TK coins: 100 -> 10 x 10, then 10 -> 10 x 1, then one more 10.
  EXPECT_EQ(ensure_denominations(wallet_.c_str(), 0, 12), 0);
  EXPECT_GE(count_dn(WALLET_FOLDER_BANK, 0), 12);
  EXPECT_EQ(count_dn(WALLET_FOLDER_CHANGED, 2), 1);
  EXPECT_EQ(count_dn(WALLET_FOLDER_CHANGED, 1), 2);
  // Nothing above denomination 2 to break: falls short without a request.
  const uint32_t before = make_change_requests();
  EXPECT_EQ(ensure_denominations(wallet_.c_str(), 3, 1), 1);
  EXPECT_EQ(make_change_requests(), before);
}

// ---------------------------------------------------------------------------
// The renumber that fences a change whose outcome is unknown: its own POWN
// may end unknown too (answers lost, carried out late, a kill between the
// nodes' POWN and the file's rewrite), and the user's deposit or the start's
// finishing of Suspect may come while the coin is set aside. The value stays
// the wallet's: after the faults clear, the late requests land, two starts
// and a health check, the balance equals the value live on 13 nodes and
// equals what the wallet owned before.

class MakeChangeRenumber : public MakeChange {
 protected:
  void TearDown() override {
    deposit_test_set_failpoint(nullptr);
    MakeChange::TearDown();
  }
  // reset_wallet, and no POWN journal nor command fault left by a row before.
  void reset() {
    reset_wallet();
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(wallet_ + "/" DEPOSIT_JOURNAL_DIR, ec))
      if (e.path().extension() == DEPOSIT_JOURNAL_EXTENSION) std::filesystem::remove(e.path());
    testnet_clear_command_faults(net);
  }
  // Nodes first .. 24 treat every POWN and POWN SUM with `kind`
  // (TESTNET_FAULT_NO_ANSWER: carried out, answer lost; TESTNET_FAULT_LATE:
  // carried out an hour later, unanswered).
  void pown_fault_from(int first, uint8_t kind) {
    TestnetCommandFault fault;
    testnet_command_fault_init(&fault);
    fault.kind = kind;
    fault.late_ms = 3600u * 1000u;
    for (int n = first; n < 25; ++n)
      for (uint8_t command : {(uint8_t)POWN_COMMAND, (uint8_t)POWN_SUM_COMMAND})
        ASSERT_EQ(testnet_set_command_fault(net, n, POWN_GROUP, command, &fault), RESULT_SUCCESS);
  }
  // A 10 TK coin whose make change ends with the outcome unknown, its change
  // requests waiting an hour on every node (or, with `all_down`, never sent:
  // every node down): the coin is set aside in Suspect under its journal.
  // With `export_five`, three 10 TK coins and an export with change of 5 TK.
  void set_aside(uint32_t serial, bool all_down, bool export_five = false) {
    issue(1, serial * 10, export_five ? 3 : 1);
    if (all_down) {
      nodes_up(0);
    } else {
      ASSERT_NO_FATAL_FAILURE(change_late_from(0));
    }
    if (export_five) {
      std::filesystem::remove_all(out());
      EXPECT_NE(export_with_change(5), RESULT_SUCCESS);
      EXPECT_EQ(exported_files(), 0u);
    } else {
      MakeChangeResult result;
      EXPECT_EQ(run(1, &result), RESULT_ERROR);
    }
    nodes_up(25);
    ASSERT_EQ(journals(), 1u);
    ASSERT_EQ(count_dn(WALLET_FOLDER_SUSPECT, 1), 1);
  }
  // The set-aside coin is as the run left it: in Suspect with the numbers
  // the change carried, named by no POWN journal.
  void expect_untouched(const CoinRecord& coin) {
    std::vector<CoinRecord> aside = coins_in(WALLET_FOLDER_SUSPECT);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].serial_number, coin.serial_number);
    EXPECT_EQ(memcmp(aside[0].an, coin.an, sizeof coin.an), 0) << "the set-aside coin was given fresh numbers";
    EXPECT_EQ(deposit_journal_lookup(wallet_.c_str(), coin.denomination, coin.serial_number, nullptr, nullptr),
              RESULT_NOT_FOUND);
  }
  // The faults clear, the late requests land, two starts and a health check;
  // then nothing is left open and the balance is the value live on 13
  // nodes, `before`.
  void settle_and_expect_value(uint64_t before) {
    testnet_clear_command_faults(net);
    nodes_up(25);
    ASSERT_NO_FATAL_FAILURE(land_late_changes());
    ASSERT_NO_FATAL_FAILURE(starts_then_health_check(2));
    EXPECT_EQ(journals(), 0u);
    EXPECT_EQ(deposit_journal_count(wallet_.c_str()), 0);
    EXPECT_TRUE(coins_in(WALLET_FOLDER_SUSPECT).empty());
    const uint64_t live = owned_value();
    EXPECT_EQ(live, before) << "owned " << live / TK << " TK of " << before / TK;
    EXPECT_EQ(wallet_spendable_total_glue(wallet_.c_str()), live) << "the balance counts coins that are not live";
  }
  ::testing::AssertionResult start_stopped_at(const char* point) {
    std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
    args.push_back(coin_child_arg("point", point));
    return coin_child_ran("MakeChangeStartStoppedAt", args, TEST_CHILD_STOPPED,
                          std::string("a start stopped in the renumber's POWN at ") + point);
  }
};

// A start (boot recovery) stopped at the deposit pipeline's "point".
TEST_CHILD(MakeChangeStartStoppedAt) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  const std::string point = a.get("point");  // the hook keeps the text
  test_child_stop_at(deposit_test_set_failpoint, point.c_str());
  BootRecoveryReport report;
  const CoreResult rc = coin_boot_recovery(coin_child_transport(), &report);
  printf("the start ran to its end: result %d\n", (int)rc);
  return 0;
}

// The start renumbers the set-aside coin and its POWN's outcome is unknown:
// the answers of 13 nodes are lost (after a change the nodes carry out late,
// with and without starts with nodes down first, and after a run with every
// node down), or every node carries it out an hour late. The coin is never
// judged by the numbers it had while its POWN journal holds fresh ones.
TEST_F(MakeChangeRenumber, AStartWhoseRenumberOutcomeIsUnknownKeepsTheCoin) {
  const struct {
    const char* name;
    bool run_all_down;  // make change with every node down (nothing queued)
    bool offline_first;
    int first_faulty;  // nodes first_faulty .. 24 ...
    uint8_t kind;      // ... treat the start's POWN so
    bool export_five;  // an export with change of 5 TK from 30 TK instead
  } cases[] = {
      {"late change, 13 POWN answers lost", false, false, 12, TESTNET_FAULT_NO_ANSWER, false},
      {"late change, offline starts, 13 POWN answers lost", false, true, 12, TESTNET_FAULT_NO_ANSWER, false},
      {"export with change, late change, 13 POWN answers lost", false, false, 12, TESTNET_FAULT_NO_ANSWER, true},
      {"every node down, offline starts, 13 POWN answers lost", true, true, 12, TESTNET_FAULT_NO_ANSWER, false},
      {"every node down, the POWN carried out late", true, false, 0, TESTNET_FAULT_LATE, false},
      {"every node down, offline starts, the POWN carried out late", true, true, 0, TESTNET_FAULT_LATE, false},
  };
  uint32_t serial = 1300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    ASSERT_NO_FATAL_FAILURE(set_aside(serial++, c.run_all_down, c.export_five));
    const CoinRecord coin = coins_in(WALLET_FOLDER_SUSPECT)[0];
    const uint64_t before = (c.export_five ? 3 : 1) * denom_units(1);
    // Starts with nodes down decide nothing and leave the coin set aside, untouched.
    if (c.offline_first) ASSERT_NO_FATAL_FAILURE(starts_offline([&] { expect_untouched(coin); }));
    ASSERT_NO_FATAL_FAILURE(pown_fault_from(c.first_faulty, c.kind));
    BootRecoveryReport report;
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
    // Not retired while the fresh numbers may stand.
    EXPECT_EQ(count_dn(WALLET_FOLDER_CHANGED, 1), 0);
    ASSERT_NO_FATAL_FAILURE(settle_and_expect_value(before));
  }
}

// A start killed inside the renumber's POWN phase (its offline twin: the
// next start first with every node down, then with all up).
TEST_F(MakeChangeRenumber, AStartKilledInsideTheRenumberLosesNothing) {
  const struct {
    const char* point;
    bool pown_late;  // the POWN is carried out an hour late, after the next start (the
                     // change ran with every node down, so only the POWN waits)
  } cases[] = {{"after_journal", false}, {"after_pown", false}, {"after_commit", false},
               {"after_grade", false},   {"after_pown", true}};
  uint32_t serial = 1310;
  for (bool offline_first : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.point) + (c.pown_late ? ", POWN late" : "") + (offline_first ? ", offline first" : ""));
      reset();
      ASSERT_NO_FATAL_FAILURE(set_aside(serial++, c.pown_late));
      if (c.pown_late) ASSERT_NO_FATAL_FAILURE(pown_fault_from(0, TESTNET_FAULT_LATE));
      ASSERT_TRUE(start_stopped_at(c.point));
      EXPECT_EQ(count_dn(WALLET_FOLDER_CHANGED, 1), 0);
      BootRecoveryReport report;
      if (offline_first) {
        nodes_up(0);
        ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
        EXPECT_EQ(count_dn(WALLET_FOLDER_CHANGED, 1), 0);
        nodes_up(25);
      }
      ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
      EXPECT_EQ(count_dn(WALLET_FOLDER_CHANGED, 1), 0);
      ASSERT_NO_FATAL_FAILURE(settle_and_expect_value(denom_units(1)));
    }
  }
}

// While the coin is set aside, the user deposits 30 TK whose POWN answers
// are lost on 13 nodes, or a start's step that finishes Suspect runs: both
// leave the set-aside coin to make change's own recovery.
TEST_F(MakeChangeRenumber, DepositsWhileTheCoinIsSetAsideLeaveItAlone) {
  uint32_t serial = 1320;
  for (bool user_deposit : {true, false}) {
    SCOPED_TRACE(user_deposit ? "the user's deposit" : "unprocessed coins finished");
    reset();
    ASSERT_NO_FATAL_FAILURE(set_aside(serial, false));
    const CoinRecord coin = coins_in(WALLET_FOLDER_SUSPECT)[0];
    uint64_t before = denom_units(1);
    if (user_deposit) {
      const std::string source = dir_ + "/source";
      std::filesystem::remove_all(source);
      std::filesystem::create_directories(source);
      std::vector<CoinRecord> given(3);
      ASSERT_EQ(testnet_issue_coins(net, 1, serial * 10 + 1, given.size(), source.c_str(), given.data()),
                RESULT_SUCCESS);
      before += 3 * denom_units(1);
      ASSERT_NO_FATAL_FAILURE(pown_fault_from(12, TESTNET_FAULT_NO_ANSWER));
      const DepositRequest request = deposit_request(source, "while set aside");
      DepositResult result{};
      deposit_run(&request, nullptr, nullptr, &result);
      testnet_clear_command_faults(net);
      ASSERT_NO_FATAL_FAILURE(change_late_from(0));  // the change's requests still wait
    } else {
      int finished = 0;
      deposit_finish_unprocessed(wallet_.c_str(), &ops, &finished);
    }
    if (user_deposit) {
      // The deposit's own coins wait in Suspect too; only the set-aside one is checked.
      std::vector<CoinRecord> aside;
      for (const CoinRecord& c : coins_in(WALLET_FOLDER_SUSPECT))
        if (c.serial_number == coin.serial_number) aside.push_back(c);
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(memcmp(aside[0].an, coin.an, sizeof coin.an), 0) << "the deposit gave the set-aside coin fresh numbers";
      EXPECT_EQ(deposit_journal_lookup(wallet_.c_str(), 1, coin.serial_number, nullptr, nullptr), RESULT_NOT_FOUND);
    } else {
      expect_untouched(coin);
    }
    EXPECT_EQ(journals(), 1u);
    BootRecoveryReport report;
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(settle_and_expect_value(before));
    ++serial;
  }
}

// While make change of one 10 TK coin waits with its outcome unknown (every
// node late, the answers of 13 lost, or every node down) and the coin is set
// aside under its open journal, the user's export with change of 5 TK, or a
// locker upload of 5 TK, breaks the other 10 TK coin on every node. That
// change closed its own journal: its ten coins are taken in at once, the
// export or upload gets its 5 TK, and the balance shows the 5 TK left, live
// on the nodes. A start meanwhile with every node down, then 12 up, keeps it
// so. Then the first change settles and the wallet owns what it had, less
// the 5 TK given.
TEST_F(MakeChangeRenumber, AChangeBesideAnOpenOneTakesItsOwnCoinsIn) {
  enum class Open { kLate, kLost13, kDown };
  const struct {
    const char* name;
    Open open;
    bool upload;  // a locker upload of 5 TK instead of the export
    bool offline_starts;
  } cases[] = {
      {"every node late, export", Open::kLate, false, false},
      {"every node late, upload, offline starts", Open::kLate, true, true},
      {"13 answers lost, export, offline starts", Open::kLost13, false, true},
      {"13 answers lost, upload", Open::kLost13, true, false},
      {"every node down, export, offline starts", Open::kDown, false, true},
      {"every node down, upload", Open::kDown, true, false},
  };
  uint32_t serial = 1400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::filesystem::remove_all(out());
    issue(1, serial * 10, 2);  // two 10 TK coins
    serial += 1;
    const uint64_t before = 2 * denom_units(1);
    if (c.open == Open::kLost13) {
      MakeChangeReplies replies(net);  // 12 answer, 13 act with their answers lost
      ASSERT_TRUE(replies.ok());
      ASSERT_EQ(replies.set(12, 13, MakeChangeReply::kLost), RESULT_SUCCESS);
      MakeChangeResult result;
      EXPECT_EQ(run(1, &result), RESULT_ERROR);
    } else {
      if (c.open == Open::kLate) ASSERT_NO_FATAL_FAILURE(change_late_from(0));
      if (c.open == Open::kDown) nodes_up(0);
      MakeChangeResult result;
      EXPECT_EQ(run(1, &result), RESULT_ERROR);
    }
    testnet_clear_command_faults(net);
    nodes_up(25);
    ASSERT_EQ(journals(), 1u);
    ASSERT_EQ(count_dn(WALLET_FOLDER_SUSPECT, 1), 1);  // the first coin set aside
    ASSERT_EQ(count_dn(WALLET_FOLDER_BANK, 1), 1);

    if (c.upload) {
      ASSERT_GE(wallet_spendable_total(wallet_.c_str()), 5 * TK);
      std::vector<CoinRecord> chosen(16);
      const int count = ombrix_select_coins_for_units(wallet_.c_str(), 5 * TK, chosen.data(), (int)chosen.size(),
                                                      nullptr, 0);
      ASSERT_EQ(count, 5) << "no 5 TK to put in the locker";
      LockerPutCoinsResult put{};
      ASSERT_EQ(locker_put_nosum(chosen.data(), count, "MC55-UP44-LD33", &put), RESULT_SUCCESS);
      EXPECT_EQ(put.accepted_count, count);
      locker_put_result_free(&put);
      // The put coins leave Bank, as the upload files them.
      for (int i = 0; i < count; ++i)
        for (const auto& e : std::filesystem::directory_iterator(folder(WALLET_FOLDER_BANK))) {
          CoinRecord b;
          if (coin_file_read(e.path().c_str(), &b) == RESULT_SUCCESS && b.serial_number == chosen[i].serial_number &&
              b.denomination == chosen[i].denomination) {
            std::filesystem::remove(e.path());
            break;
          }
        }
    } else {
      EXPECT_EQ(export_with_change(5), RESULT_SUCCESS);
      EXPECT_EQ(exported_files(), 1u);
    }
    // Right after it answered: the second change's coins are the wallet's.
    EXPECT_EQ(count_dn(WALLET_FOLDER_SUSPECT, 0), 0) << "the change's own coins wait unowned in Suspect";
    EXPECT_EQ(count_dn(WALLET_FOLDER_CHANGED, 1), 1);
    EXPECT_EQ(wallet_spendable_total_glue(wallet_.c_str()), 5 * TK);
    EXPECT_EQ(owned_value(), 5 * TK);
    if (c.offline_starts)
      ASSERT_NO_FATAL_FAILURE(starts_offline([&] {
        EXPECT_EQ(count_dn(WALLET_FOLDER_SUSPECT, 1), 1);
        EXPECT_EQ(wallet_spendable_total_glue(wallet_.c_str()), 5 * TK);
      }));
    ASSERT_NO_FATAL_FAILURE(settle_and_expect_value(before - 5 * TK));
  }
}

// A journal of version 1 (older builds: no copy of the broken coin's
// numbers) left at each stop is settled from the wallet's files: first with
// every node down (nothing moves), then with all up.
TEST_F(MakeChangeRenumber, AJournalOfVersionOneIsRecovered) {
  const struct {
    const char* point;
    bool issued;
  } cases[] = {{"after_journal", false}, {"after_nodes", true}, {"after_coins", true}, {"after_changed", true}};
  uint32_t serial = 13300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    reset();
    issue(1, serial++, 1);
    ASSERT_TRUE(run_stopped_at(1, c.point));
    const std::vector<std::string> names = recovery_journal_list(wallet_.c_str(), MAKE_CHANGE_JOURNAL_EXTENSION);
    ASSERT_EQ(names.size(), 1u);
    std::vector<uint8_t> payload;
    ASSERT_EQ(recovery_journal_read(wallet_.c_str(), names[0].c_str(), &payload), RESULT_SUCCESS);
    // Version 2 is version 1 followed by the broken coin's 25 numbers.
    const size_t numbers = (size_t)COIN_NODE_COUNT * COIN_AN_SIZE;
    ASSERT_EQ(payload[0], 2);
    ASSERT_GT(payload.size(), numbers);
    payload[0] = 1;
    payload.resize(payload.size() - numbers);
    ASSERT_TRUE(make_change_journal_payload_ok(payload.data(), payload.size()));
    ASSERT_EQ(recovery_journal_write(wallet_.c_str(), names[0].c_str(), payload.data(), payload.size()),
              RESULT_SUCCESS);
    const std::vector<CoinRecord> suspect_before = coins_in(WALLET_FOLDER_SUSPECT);
    const int in_bank = count_dn(WALLET_FOLDER_BANK, 1);

    int resolved = -1;
    nodes_up(0);
    EXPECT_NE(make_change_recover_journals(wallet_.c_str(), &resolved), RESULT_SUCCESS);
    EXPECT_EQ(resolved, 0);
    EXPECT_EQ(journals(), 1u);
    EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1), in_bank);
    EXPECT_EQ(coins_in(WALLET_FOLDER_SUSPECT).size(), suspect_before.size());
    nodes_up(25);
    ASSERT_EQ(make_change_recover_journals(wallet_.c_str(), &resolved), RESULT_SUCCESS);
    EXPECT_EQ(resolved, 1);
    EXPECT_EQ(journals(), 0u);
    if (c.issued) {
      expect_changed_into_bank(0);
    } else {
      EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1) + count_dn(WALLET_FOLDER_FRACKED, 1), 1);
      EXPECT_EQ(count_dn(WALLET_FOLDER_CHANGED, 1), 0);
    }
    EXPECT_EQ(owned_value(), denom_units(1));
    EXPECT_TRUE(coins_in(WALLET_FOLDER_SUSPECT).empty());
  }
}

}  // namespace

// Make change against 25 simulated nodes: a 10 TK coin broken into ten 1 TK
// coins in Bank, serial-number conflicts retried, failures that keep the
// broken coin, stops after the nodes answered (child process + failpoint)
// finished by the journal recovery (also after a first recovery with every
// node down, and from boot recovery), and
// ensure_denominations.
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
#include "coins/coin_file.h"
#include "coins/coin_net_test_support.h"
#include "coins/locker_journal.h"
#include "testnet/locker_service.h"
#include "testing/process_test_support.h"

namespace {

using namespace coin_test;

class MakeChange : public LockerNetFixture {
 protected:
  void TearDown() override {
    make_change_test_set_failpoint(nullptr);
    LockerNetFixture::TearDown();
  }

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
  ::testing::AssertionResult run_stopped_at(int dn, const char* point) {
    std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
    args.push_back(coin_child_arg("dn", std::to_string(dn)));
    args.push_back(coin_child_arg("point", point));
    return coin_child_ran("MakeChangeStoppedAt", args, TEST_CHILD_STOPPED,
                          std::string("make change stopped at ") + point);
  }
};

// Make change of a coin of "dn" in "wallet", stopped at "point".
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

TEST_F(MakeChange, SerialNumberConflictsAreRetriedOthersAreNot) {
  const struct {
    const char* name;
    int conflict_nodes;  // first n nodes answer 215 ...
    int conflict_times;  // ... this many times
    int refusing_nodes;  // the next n nodes answer another status
    CoreResult rc;
    int attempt_index;
  } cases[] = {
      {"all conflict once: retried", 25, 1, 0, RESULT_SUCCESS, 1},
      {"thirteen successes, twelve conflicts: success at once", 12, 5, 0, RESULT_SUCCESS, 0},
      {"twelve successes, one conflict: retried, then fails", 1, 5, 12, RESULT_ERROR, 2},
      {"twelve successes, no conflict: fails at once", 0, 0, 13, RESULT_ERROR, 0},
  };
  uint32_t serial = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 25; ++i) {
      testnet_make_change_set_conflicts(lockers, i, i < c.conflict_nodes ? c.conflict_times : 0);
      TestnetNodeKnobs k;
      testnet_get_knobs(net, i, &k);
      k.status_override = (i >= c.conflict_nodes && i < c.conflict_nodes + c.refusing_nodes) ? 200 : -1;
      testnet_set_knobs(net, i, &k);
    }
    std::filesystem::remove_all(folder(WALLET_FOLDER_BANK));
    std::filesystem::create_directory(folder(WALLET_FOLDER_BANK));
    issue(1, serial++, 1);
    MakeChangeResult result;
    EXPECT_EQ(run(1, &result), c.rc);
    EXPECT_EQ(result.attempt_index, c.attempt_index);
    EXPECT_EQ(result.success, c.rc == RESULT_SUCCESS ? 1 : 0);
    if (c.rc == RESULT_SUCCESS) {
      EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 0) + count_dn(WALLET_FOLDER_FRACKED, 0), 10);
    } else {
      // A failed 9/90 keeps the broken coin and closes the journal.
      EXPECT_EQ(count_dn(WALLET_FOLDER_BANK, 1), 1);
      EXPECT_EQ(result.staged_count, 0);
    }
    EXPECT_EQ(journals(), 0u);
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

}  // namespace

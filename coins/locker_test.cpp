// Locker keys and the five locker commands against 25 simulated nodes: put,
// peek and download end to end, the 8/80 forms, the refusal to download
// without a key coin, a download answered by too few nodes, a download
// stopped after the nodes answered (child process + failpoint), finished by
// the journal recovery, also after a first recovery with every node down,
// downloads whose answers are cut, late or withheld after the nodes acted
// (here and in a child), finished by the next start, journals without a
// coin list, which never send 8/8 and are never given up, and lockers whose
// coins differ between nodes: every coin 13 nodes renumbered is filed, a
// coin left split keeps (and reports) its journal until a late put of it
// lands, and the wallet's own files of coins a journal leaves undecided are
// set aside at once.
#include "coins/locker.h"
#include "coins/locker_download.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/coin_child_test_support.h"
#include "coins/coin_detect.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_file_write.h"
#include "coins/coin_net_test_support.h"
#include "coins/coin_select.h"
#include "coins/health.h"
#include "coins/locker_journal.h"
#include "coins/locker_test_support.h"
#include "coins/recovery_pending.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "testing/process_test_support.h"
#include "testnet/locker_service.h"

namespace {

using namespace coin_test;

constexpr const char* kCode = "AB12-CD34-EF56";

std::vector<uint8_t> key_of(const char* code, int node) {
  std::vector<uint8_t> k(16);
  locker_key_for_node(code, node, k.data());
  return k;
}

std::vector<uint8_t> md5_key(const std::string& input) {
  std::vector<uint8_t> k(16);
  crypto_md5_raw(input.data(), input.size(), k.data());
  memset(k.data() + 12, 0xFF, 4);
  return k;
}

TEST(LockerKey, DerivationRules) {
  // Third group ignored; node index in decimal first.
  EXPECT_EQ(key_of("AB12-CD34-EF56", 3), key_of("AB12-CD34-ZZZZ", 3));
  EXPECT_EQ(key_of("AB12-CD34-EF56", 10), md5_key("10AB12-CD34"));
  EXPECT_NE(key_of("AB12-CD34-EF56", 1), key_of("AB12-CD34-EF56", 2));
  // No dash: index and the whole code.
  EXPECT_EQ(key_of("SECRETCODE", 0), md5_key("0SECRETCODE"));
  // Too long with its two groups: the whole code after the index, cut to 63.
  const std::string first(40, 'A'), second(30, 'B');
  const std::string longcode = first + "-" + second + "-C";
  EXPECT_EQ(key_of(longcode.c_str(), 5), md5_key(("5" + longcode).substr(0, 63)));
  // Empty code and bad node.
  uint8_t k[16];
  memset(k, 1, sizeof k);
  locker_key_for_node_checked("", 1, k);
  EXPECT_EQ(std::vector<uint8_t>(k, k + 16), std::vector<uint8_t>(16, 0));
  memset(k, 1, sizeof k);
  locker_key_for_node_checked(kCode, 25, k);
  EXPECT_EQ(std::vector<uint8_t>(k, k + 16), std::vector<uint8_t>(16, 0));
}

class Locker : public LockerNetFixture {
 protected:
  void SetUp() override {
    LockerNetFixture::SetUp();
    source_ = dir_ + "/outside";
    ASSERT_EQ(answers_.install(net), RESULT_SUCCESS);
  }
  void TearDown() override {
    locker_test_set_failpoint(nullptr);
    locker_test_set_rooms(0, 0);
    LockerNetFixture::TearDown();
  }
  // Coins held outside the wallets (as a payer holds them).
  std::vector<CoinRecord> payer_coins(uint32_t first, size_t count, int8_t dn = 0) {
    std::vector<CoinRecord> coins(count);
    EXPECT_EQ(testnet_issue_coins(net, dn, first, count, source_.c_str(), coins.data()), RESULT_SUCCESS);
    return coins;
  }
  // The folder's coins without the key coins (serials from 900000).
  std::vector<CoinRecord> coins_in(int folder_index) { return LockerNetFixture::coins_in(folder_index, 900000); }
  // One recovery pass resolves the one journal and leaves three authentic
  // coins in Bank.
  void expect_recovered_once() {
    int resolved = 0;
    ASSERT_EQ(locker_download_recover(wallet_.c_str(), &resolved), RESULT_SUCCESS);
    EXPECT_EQ(resolved, 1);
    EXPECT_EQ(journals(), 0u);
    std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
    ASSERT_EQ(bank.size(), 3u);
    expect_authentic(bank);
  }
  size_t journals() { return recovery_journal_list(wallet_.c_str(), LOCKER_JOURNAL_EXTENSION).size(); }
  // Moves the files of coin `serial` from folder `from` to `to`; how many.
  static size_t move_coin_files(const std::string& from, const std::string& to, uint32_t serial) {
    size_t moved = 0;
    for (const auto& e : std::filesystem::directory_iterator(from)) {
      CoinRecord c{};
      if (!e.is_regular_file() || coin_file_read(e.path().c_str(), &c) != RESULT_SUCCESS || c.serial_number != serial)
        continue;
      std::filesystem::rename(e.path(), to + "/" + e.path().filename().string());
      ++moved;
    }
    return moved;
  }
  // Runs a download of kCode's locker in a child that ends at `point`; the
  // check that it stopped there.
  ::testing::AssertionResult download_stopped_at(const char* point);
  uint32_t downloads() { return locker_total(&TestnetLockerStats::download); }
  // Puts `count` coins into kCode's locker, an upload of at most 250 at a time.
  void put_all(const CoinRecord* coins, int count) {
    for (int from = 0; from < count; from += LOCKER_PUT_MAX) {
      const int n = std::min(count - from, (int)LOCKER_PUT_MAX);
      LockerPutCoinsResult put;
      ASSERT_EQ(locker_put_nosum(coins + from, n, kCode, &put), RESULT_SUCCESS);
      EXPECT_EQ(put.accepted_count, n);
      locker_put_result_free(&put);
    }
  }
  void put3(uint32_t first = 100) {
    std::vector<CoinRecord> coins = payer_coins(first, 3);
    LockerPutResult put;
    ASSERT_EQ(locker_put(coins.data(), 3, kCode, nullptr, &put), RESULT_SUCCESS);
    EXPECT_EQ(put.success_count, 25);
  }

  // Stops a download at each point and recovers it (see below).
  void stop_and_recover(bool offline_first);

  // Nodes 0 .. up-1 answer, the others are down.
  void nodes_up(int up) {
    for (int n = 0; n < 25; ++n)
      set_knob(
          n, n < up ? [](TestnetNodeKnobs* k) { k->down = 0; } : [](TestnetNodeKnobs* k) { k->down = 1; });
  }
  // What a program's start does: the boot recovery.
  void next_start() {
    BootRecoveryReport report;
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
    EXPECT_EQ(report.journals_parked, 0);
  }
  // The health check that follows the start.
  void health_check() {
    ASSERT_EQ(health_manager_start(), RESULT_SUCCESS);
    HealthCheckResult health;
    EXPECT_EQ(health_check_wallet(wallet_.c_str(), &ops, true, &health), RESULT_SUCCESS);
    health_manager_stop();
  }
  // Nothing lost: the three coins in Bank, owned on all 25 nodes, and no
  // journal pending or parked.
  void expect_three_in_bank() {
    std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
    ASSERT_EQ(bank.size(), 3u) << "the locker's coins are not in Bank";
    expect_authentic(bank);
    EXPECT_EQ(journals(), 0u);
    EXPECT_EQ(recovery_journal_parked_count(wallet_.c_str()), 0);
    EXPECT_EQ(wallet_recovery_pending_in(wallet_.c_str()), 0);
  }
  // Coins the locker of kCode holds on node `node`.
  int in_locker(int node) {
    uint8_t key[16];
    locker_key_for_node(kCode, node, key);
    return testnet_locker_count(lockers, node, key);
  }

  // A download stopped in a child is finished by the next start; first (the
  // offline twin) by one with every node down, which decides nothing (with
  // `bank_empty`, files nothing in Bank either).
  void start_after_stop(bool offline_first, bool bank_empty) {
    EXPECT_EQ(journals(), 1u);
    if (offline_first) {
      nodes_up(0);
      ASSERT_NO_FATAL_FAILURE(next_start());
      EXPECT_EQ(journals(), 1u) << "a start with every node down decided the journal";
      if (bank_empty) EXPECT_TRUE(coins_in(WALLET_FOLDER_BANK).empty());
      nodes_up(25);
    }
    ASSERT_NO_FATAL_FAILURE(next_start());
  }
  // Every coin of kCode's locker (`total`) is in Bank, owned on all 25
  // nodes; the locker is empty and no journal waits.
  void expect_locker_in_bank(size_t total, const char* lost) {
    std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
    EXPECT_EQ(bank.size(), total) << lost;
    expect_authentic(bank);
    for (int n = 0; n < 25; ++n) EXPECT_EQ(in_locker(n), 0) << "node " << n;
    EXPECT_EQ(journals(), 0u);
    EXPECT_EQ(wallet_recovery_pending_in(wallet_.c_str()), 0);
  }

  // Passes of `coin` under its numbers now.
  int passes(const CoinRecord& coin) {
    DetectSummary summary{};
    DetectCoinResult r{};
    EXPECT_EQ(detect_hash_execute(&coin, 1, &summary, &r, nullptr), RESULT_SUCCESS);
    return r.passes;
  }

  std::string source_;
  LockerDownloadAnswers answers_;  // outlives the network
};

TEST_F(Locker, PutPeekDownloadEndToEnd) {
  key_coin();  // the wallet's key coin (serial 900000) keys every request
  put3();
  LockerPeekResult peek;
  ASSERT_EQ(core_peek_locker(kCode, nullptr, &peek), RESULT_SUCCESS);
  EXPECT_GE(peek.success_count, 13);
  ASSERT_EQ(peek.consensus_count, 3);
  for (int n = 0; n < 25; ++n) EXPECT_EQ(peek.nodes[n].token_count, 3);
  locker_peek_result_free(&peek);

  LockerDownloadResult dl;
  ASSERT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_SUCCESS);
  EXPECT_EQ(dl.success_count, 25);
  EXPECT_EQ(dl.coin_count, 3);
  EXPECT_EQ(dl.saved_count, 3);
  for (int i = 0; i < 3 * 25; ++i) EXPECT_EQ(dl.node_mask[i], 1);
  locker_download_result_free(&dl);
  std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
  ASSERT_EQ(bank.size(), 3u);
  expect_authentic(bank);
  EXPECT_EQ(journals(), 0u);

  // The locker is empty now: every node answers 179.
  ASSERT_EQ(core_peek_locker(kCode, nullptr, &peek), RESULT_SUCCESS);
  EXPECT_EQ(peek.success_count, 25);
  EXPECT_EQ(peek.consensus_count, 0);
  locker_peek_result_free(&peek);
}

TEST_F(Locker, PeekWithoutKeyCoinUsesLockerKeysDownloadRefuses) {
  put3();  // keyed by the first uploaded coin
  LockerPeekResult peek;
  ASSERT_EQ(core_peek_locker(kCode, nullptr, &peek), RESULT_SUCCESS);
  EXPECT_EQ(peek.consensus_count, 3);
  locker_peek_result_free(&peek);

  LockerDownloadResult dl;
  EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_NOT_FOUND);
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(journals(), 0u);
}

TEST_F(Locker, PeekConsensusIsTheFirstNodeThatListsCoins) {
  key_coin();
  std::vector<CoinRecord> coins = payer_coins(500, 4);
  LockerPutResult put;
  sim.set_unavailable(2, true);
  ASSERT_EQ(locker_put(coins.data(), 3, kCode, nullptr, &put), RESULT_SUCCESS);
  EXPECT_EQ(put.success_count, 24);
  for (int n = 0; n < 25; ++n) sim.set_unavailable(n, n != 1);
  ASSERT_EQ(locker_put(&coins[3], 1, kCode, nullptr, &put), RESULT_SUCCESS);
  EXPECT_EQ(put.success_count, 1);
  for (int n = 0; n < 25; ++n) sim.set_unavailable(n, false);

  LockerPeekResult peek;
  ASSERT_EQ(core_peek_locker(kCode, nullptr, &peek), RESULT_SUCCESS);
  EXPECT_EQ(peek.success_count, 25);
  EXPECT_EQ(peek.nodes[0].token_count, 3);
  EXPECT_EQ(peek.nodes[1].token_count, 4);
  EXPECT_EQ(peek.nodes[2].token_count, 0);
  EXPECT_EQ(peek.nodes[2].status, LOCKER_STATUS_EMPTY);
  ASSERT_EQ(peek.consensus_count, 3);
  EXPECT_EQ(peek.consensus_tokens[0].serial_number, 500u);
  EXPECT_EQ(peek.consensus_tokens[2].serial_number, 502u);
  locker_peek_result_free(&peek);
}

TEST_F(Locker, PutWithWrongSumAndCommand80Forms) {
  key_coin();
  std::vector<CoinRecord> coins = payer_coins(200, 4);
  // PutLocker with one wrong number: every node refuses the sum.
  std::vector<CoinRecord> bad = coins;
  bad[1].an[0][0] ^= 1;
  LockerPutResult put;
  ASSERT_EQ(locker_put(bad.data(), 2, kCode, nullptr, &put), RESULT_SUCCESS);
  EXPECT_EQ(put.success_count, 24);
  EXPECT_EQ(put.nodes[0].status, 242);

  // 8/80 into one locker: coin 1 is wrong on node 0 only, coin 2 on all.
  std::vector<CoinRecord> two = {coins[2], coins[3]};
  for (int n = 0; n < 25; ++n) two[1].an[n][0] ^= 1;
  LockerPutCoinsResult r;
  ASSERT_EQ(locker_put_nosum(two.data(), 2, "ZZ99-YY88-XX77", &r), RESULT_SUCCESS);
  EXPECT_EQ(r.verdict_nodes, 25);
  EXPECT_EQ(r.accepted_count, 1);
  EXPECT_EQ(r.accepted_units, 100000000u);
  EXPECT_EQ(r.pass_counts[0], 25);
  EXPECT_EQ(r.pass_counts[1], 0);
  locker_put_result_free(&r);

  // Batch: one locker per coin; argument checks send nothing.
  const char* codes[2] = {"AAAA-BBBB-CCCC", "DDDD-EEEE-FFFF"};
  std::vector<CoinRecord> batch = payer_coins(210, 2);
  ASSERT_EQ(locker_put_batch(batch.data(), codes, 2, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.accepted_count, 2);
  locker_put_result_free(&r);
  LockerPeekResult peek;
  ASSERT_EQ(core_peek_locker("DDDD-EEEE-FFFF", nullptr, &peek), RESULT_SUCCESS);
  ASSERT_EQ(peek.consensus_count, 1);
  EXPECT_EQ(peek.consensus_tokens[0].serial_number, 211u);
  locker_peek_result_free(&peek);
  const char* empty_codes[2] = {"AAAA-BBBB-CCCC", ""};
  EXPECT_EQ(locker_put_batch(batch.data(), empty_codes, 2, &r), RESULT_INVALID_PARAM);
  EXPECT_EQ(locker_put_batch(batch.data(), codes, 1025, &r), RESULT_INVALID_PARAM);
  EXPECT_EQ(locker_put(coins.data(), 251, kCode, nullptr, &put), RESULT_INVALID_PARAM);
}

TEST_F(Locker, DownloadAnsweredByTwelveNodesKeepsTheJournalUntilRecovered) {
  key_coin();
  put3(300);
  for (int n = 12; n < 25; ++n) sim.set_unavailable(n, true);
  LockerDownloadResult dl;
  EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_ERROR);
  EXPECT_EQ(dl.success_count, 12);
  EXPECT_EQ(dl.coin_count, 0);
  locker_download_result_free(&dl);
  EXPECT_EQ(journals(), 1u);

  for (int n = 0; n < 25; ++n) sim.set_unavailable(n, false);
  ASSERT_NO_FATAL_FAILURE(expect_recovered_once());
}

// A download of kCode's locker into "wallet", stopped at "point".
TEST_CHILD(LockerDownloadStoppedAt) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  const std::string wallet = a.get("wallet"), point = a.get("point");
  test_child_stop_at(locker_test_set_failpoint, point.c_str());
  LockerDownloadResult dl;
  const CoreResult rc = locker_download(wallet.c_str(), kCode, nullptr, &dl);
  printf("the download ran to its end: result %d\n", (int)rc);
  return 0;
}

::testing::AssertionResult Locker::download_stopped_at(const char* point) {
  std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
  args.push_back(coin_child_arg("point", point));
  return coin_child_ran("LockerDownloadStoppedAt", args, TEST_CHILD_STOPPED,
                        std::string("a locker download stopped at ") + point);
}

// Each stop is recovered with the nodes up, and (its offline twin) first
// with every node down: that decides nothing (the journal and its seeds
// stay, no coin appears), and the recovery after it brings the coins once.
void Locker::stop_and_recover(bool offline_first) {
  key_coin();
  uint32_t serial = offline_first ? 600 : 400;
  for (const char* point : {"after_journal", "after_nodes", "after_coins"}) {
    SCOPED_TRACE(std::string(point) + (offline_first ? " offline first" : ""));
    std::filesystem::remove_all(folder(WALLET_FOLDER_BANK));
    std::filesystem::create_directory(folder(WALLET_FOLDER_BANK));
    key_coin(900000 + serial);
    put3(serial);
    serial += 3;
    ASSERT_TRUE(download_stopped_at(point));
    EXPECT_EQ(journals(), 1u);
    int resolved = -1;
    if (offline_first) {
      set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 1; });
      EXPECT_NE(locker_download_recover(wallet_.c_str(), &resolved), RESULT_SUCCESS);
      EXPECT_EQ(resolved, 0);
      EXPECT_EQ(journals(), 1u);
      EXPECT_TRUE(coins_in(WALLET_FOLDER_BANK).empty());
      set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 0; });
    }
    // Before 8/8 went out the recovery sends it itself with the journalled
    // seeds; after, the nodes refuse the repeat (the locker is empty) and
    // the journalled list and seeds give the coins.
    ASSERT_NO_FATAL_FAILURE(expect_recovered_once());
  }
}

TEST_F(Locker, ADownloadStoppedAtAnyPointLosesNoCoin) { stop_and_recover(false); }

TEST_F(Locker, ADownloadStoppedAtAnyPointRecoveredFirstWithEveryNodeDown) { stop_and_recover(true); }

// A journal without a coin list (no node could list the locker: every node
// was down) sends nothing until 13 nodes list the locker. Coins put in
// meanwhile are not taken while every reply is cut (before, 8/8 went out
// blind, the nodes moved the coins under the seeds and the next attempt,
// refused by the emptied locker, parked the journal: the coins stood on 25
// nodes under numbers no file held). Once the nodes answer they end in Bank.
TEST_F(Locker, AJournalWithoutAListTakesNothingUntilThirteenNodesListTheLocker) {
  key_coin();
  nodes_up(0);
  LockerDownloadResult dl;
  EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_ERROR);
  EXPECT_EQ(dl.success_count, 0);
  locker_download_result_free(&dl);
  ASSERT_EQ(journals(), 1u);
  nodes_up(25);
  put3(700);
  set_knob(-1, [](TestnetNodeKnobs* k) { k->close_mid_body = 1; });
  int resolved = -1, parked = -1;
  EXPECT_NE(locker_download_recover(wallet_.c_str(), &resolved, &parked), RESULT_SUCCESS);
  EXPECT_EQ(resolved, 0);
  EXPECT_EQ(parked, 0);
  EXPECT_EQ(journals(), 1u);
  EXPECT_EQ(downloads(), 0u) << "8/8 went out before the locker was listed";
  for (int n = 0; n < 25; ++n) EXPECT_EQ(in_locker(n), 3) << "node " << n;
  set_knob(-1, [](TestnetNodeKnobs* k) { k->close_mid_body = 0; });
  EXPECT_EQ(locker_download_recover(wallet_.c_str(), &resolved, &parked), RESULT_SUCCESS);
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(parked, 0);
  ASSERT_NO_FATAL_FAILURE(expect_three_in_bank());
  for (int n = 0; n < 25; ++n) EXPECT_EQ(in_locker(n), 0) << "node " << n;
}

// A journal without a list whose locker 13 nodes find empty was never sent:
// it goes. One an older build wrote (version 1: 8/8 went out before the
// locker was listed) may hold coins nobody can name: it stays, pending,
// never parked, and nothing is sent with its seeds; a new download of the
// same locker is not held up by it.
TEST_F(Locker, JournalsWithoutAListAreClosedOnlyWhenNeverSent) {
  key_coin();
  nodes_up(0);
  LockerDownloadResult dl;
  EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_ERROR);
  locker_download_result_free(&dl);
  nodes_up(25);
  ASSERT_EQ(journals(), 1u);
  int resolved = -1, parked = -1;
  EXPECT_EQ(locker_download_recover(wallet_.c_str(), &resolved, &parked), RESULT_SUCCESS);
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(journals(), 0u);
  EXPECT_EQ(downloads(), 0u);

  // The older build's layout: version 1, the code, 25 seeds, no coin.
  std::vector<uint8_t> payload = {1, 0, (uint8_t)strlen(kCode)};
  payload.insert(payload.end(), kCode, kCode + strlen(kCode));
  payload.resize(payload.size() + 25 * 16, 0x5A);
  payload.insert(payload.end(), {0, 0});
  ASSERT_EQ(recovery_journal_write(wallet_.c_str(), recovery_journal_new_name(LOCKER_JOURNAL_EXTENSION).c_str(),
                                   payload.data(), payload.size()),
            RESULT_SUCCESS);
  put3(710);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    EXPECT_NE(locker_download_recover(wallet_.c_str(), &resolved, &parked), RESULT_SUCCESS);
    EXPECT_EQ(resolved, 0);
    EXPECT_EQ(parked, 0);
    EXPECT_EQ(journals(), 1u);
    EXPECT_EQ(wallet_recovery_pending_in(wallet_.c_str()), 1);
    EXPECT_EQ(downloads(), 0u);
  }
  ASSERT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_SUCCESS);
  EXPECT_EQ(dl.saved_count, 3);
  locker_download_result_free(&dl);
  std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
  ASSERT_EQ(bank.size(), 3u);
  expect_authentic(bank);
  EXPECT_EQ(journals(), 1u);  // the older build's, still
}

// A download of kCode's locker into "wallet", run to its end: its answer
// is the exit code.
TEST_CHILD(LockerDownloadToItsEnd) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  LockerDownloadResult dl;
  const CoreResult rc = locker_download(a.get("wallet").c_str(), kCode, nullptr, &dl);
  printf("the download answered %d: %d/25 nodes, %d coins, %d saved\n", (int)rc, dl.success_count, dl.coin_count,
         dl.saved_count);
  locker_download_result_free(&dl);
  return (int)rc;
}

// A download whose answers go missing after the nodes acted.
struct MissingAnswers {
  const char* name;
  bool cut;      // every node's every reply cut (close_mid_body)
  int slow;      // the last nodes answer everything later than the attempt's time-out
  int withheld;  // the last nodes take the coins out but never answer 8/8
  bool child;    // the download runs in a fresh child program
};

void PrintTo(const MissingAnswers& row, std::ostream* os) { *os << row.name; }

const MissingAnswers kMissing[] = {
    {"EveryReplyCut", true, 0, 0, false},
    {"FifteenSlowNodes", false, 15, 0, false},
    {"EveryDownloadAnswerWithheld", false, 0, 25, false},
    {"FifteenDownloadAnswersWithheld", false, 0, 15, false},
    {"EveryDownloadAnswerWithheldInAChild", false, 0, 25, true},
};

// The limit of waiting for the nodes to have acted on a download.
constexpr int kActedLimitMs = 60000;

class LockerMissingAnswers : public Locker, public ::testing::WithParamInterface<std::tuple<MissingAnswers, bool>> {};

std::string missing_name(const ::testing::TestParamInfo<std::tuple<MissingAnswers, bool>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_OfflineFirst" : "");
}

// The download saves nothing and keeps its journal; 8/8 goes out only when
// 13 nodes listed the locker. The next start (boot recovery, then the health
// check) brings the three coins into Bank, owned on all 25 nodes. Offline
// twin: that start first with every node down, then with 12 up, decides
// nothing and keeps the journal.
TEST_P(LockerMissingAnswers, NothingIsLostAfterTheNextStart) {
  const MissingAnswers& row = std::get<0>(GetParam());
  const bool offline_first = std::get<1>(GetParam());
  key_coin();
  put3(800);
  if (row.cut) set_knob(-1, [](TestnetNodeKnobs* k) { k->close_mid_body = 1; });
  for (int n = 25 - row.slow; n < 25; ++n) set_knob(n, [](TestnetNodeKnobs* k) { k->delay_ms = 2 * kNetTimeoutMs; });
  for (int n = 25 - row.withheld; n < 25; ++n) answers_.withhold(n);

  if (row.child) {
    ASSERT_TRUE(coin_child_ran("LockerDownloadToItsEnd", coin_child_args(wallet_, dir_, &sim), RESULT_ERROR,
                               "a locker download whose answers are missing"));
  } else {
    LockerDownloadResult dl;
    EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_ERROR);
    EXPECT_LT(dl.success_count, 13);
    EXPECT_EQ(dl.coin_count, 0);
    EXPECT_EQ(dl.saved_count, 0);
    locker_download_result_free(&dl);
  }
  if (row.withheld > 0) {
    ASSERT_TRUE(answers_.wait_withheld((uint32_t)row.withheld, kActedLimitMs))
        << "awaited " << row.withheld << " nodes taking the coins out; " << answers_.withheld() << " did";
  }
  EXPECT_EQ(downloads() > 0, row.withheld > 0) << "8/8 went out without 13 nodes listing the locker";
  EXPECT_EQ(journals(), 1u);
  EXPECT_TRUE(coins_in(WALLET_FOLDER_BANK).empty());
  set_knob(-1, [](TestnetNodeKnobs* k) {
    k->close_mid_body = 0;
    k->delay_ms = 0;
  });
  answers_.answer(-1);

  if (offline_first) {
    for (int up : {0, 12}) {
      SCOPED_TRACE(std::to_string(up) + " nodes up");
      nodes_up(up);
      ASSERT_NO_FATAL_FAILURE(next_start());
      EXPECT_EQ(journals(), 1u);
      EXPECT_TRUE(coins_in(WALLET_FOLDER_BANK).empty());
    }
    nodes_up(25);
  }
  ASSERT_NO_FATAL_FAILURE(next_start());
  ASSERT_NO_FATAL_FAILURE(health_check());
  ASSERT_NO_FATAL_FAILURE(expect_three_in_bank());
}

INSTANTIATE_TEST_SUITE_P(Rows, LockerMissingAnswers,
                         ::testing::Combine(::testing::ValuesIn(kMissing), ::testing::Bool()), missing_name);

class LockerRefusedDownload : public Locker, public ::testing::WithParamInterface<bool> {};

// 13 nodes refuse 8/8 and 12 renumber the coins without an answer: the
// download says nothing was downloaded (not success) and keeps its journal,
// whose seeds the 12 used. The next start finishes it: all three coins in
// Bank, owned on all 25 nodes. Offline twin: that start first with every
// node down, then with 12 up, keeps the journal.
TEST_P(LockerRefusedDownload, NothingDownloadedIsSaidAndTheNextStartFinishesIt) {
  const bool offline_first = GetParam();
  key_coin();
  put3(820);
  for (int n = 0; n < 25; ++n) n < 13 ? answers_.refuse(n) : answers_.withhold(n);
  LockerDownloadResult dl;
  EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_ERROR) << "a download that saved nothing";
  EXPECT_EQ(dl.success_count, 0);
  EXPECT_EQ(dl.refused_count, 13);
  EXPECT_EQ(dl.saved_count, 0);
  locker_download_result_free(&dl);
  ASSERT_TRUE(answers_.wait_withheld(12, kActedLimitMs))
      << "awaited 12 nodes taking the coins out; " << answers_.withheld() << " did";
  EXPECT_EQ(journals(), 1u) << "the seeds 12 nodes renumbered under were forgotten";
  EXPECT_TRUE(coins_in(WALLET_FOLDER_BANK).empty());
  answers_.answer(-1);
  if (offline_first) {
    for (int up : {0, 12}) {
      SCOPED_TRACE(std::to_string(up) + " nodes up");
      nodes_up(up);
      ASSERT_NO_FATAL_FAILURE(next_start());
      EXPECT_EQ(journals(), 1u);
      EXPECT_TRUE(coins_in(WALLET_FOLDER_BANK).empty());
    }
    nodes_up(25);
  }
  ASSERT_NO_FATAL_FAILURE(next_start());
  ASSERT_NO_FATAL_FAILURE(health_check());
  ASSERT_NO_FATAL_FAILURE(expect_three_in_bank());
}

INSTANTIATE_TEST_SUITE_P(OfflineFirst, LockerRefusedDownload, ::testing::Bool());

// Every node refuses: nothing renumbered anywhere, so no journal either, and
// still no success.
TEST_F(Locker, ADownloadEveryNodeRefusesSaysSoAndLeavesNoJournal) {
  key_coin();
  put3(840);
  answers_.refuse(-1);
  LockerDownloadResult dl;
  EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_ERROR);
  EXPECT_EQ(dl.refused_count, 25);
  locker_download_result_free(&dl);
  EXPECT_EQ(journals(), 0u);
  for (int n = 0; n < 25; ++n) EXPECT_EQ(in_locker(n), 3) << "node " << n;
}

// Lockers that differ between nodes, as a put answered per coin leaves them:
// each of three coins lies in kCode's locker on the nodes of its mask only
// (refused at put time by the others, or the put never reached them). A
// coin is the wallet's once 13 or more nodes renumbered it under the
// download's seeds, whether or not the first answering node (node 0) had it.
// A coin on 12 stands split (the payer's numbers on the other 13): no answer
// decides it, since a put of it may still land there, so the journal stays,
// named as split in the status; else no journal stays behind.
constexpr uint32_t kAllNodes = (1u << 25) - 1;
constexpr uint32_t nodes_from(int first, int last) { return ((1u << (last + 1)) - 1) & ~((1u << first) - 1); }

struct DifferingLockers {
  const char* name;
  uint32_t held[3];  // per coin: the nodes whose locker holds it
  bool refused;      // false: the put of a coin never reached the other nodes
};

void PrintTo(const DifferingLockers& row, std::ostream* os) { *os << row.name; }

const DifferingLockers kDiffering[] = {
    {"FirstNodeRefusedOneCoin", {kAllNodes, nodes_from(1, 24), kAllNodes}, true},
    {"TwelveAndThirteenNodesWithoutTheFirst", {kAllNodes, nodes_from(1, 12), nodes_from(1, 13)}, true},
    {"PutsCarriedOutBySomeNodesOnly", {nodes_from(5, 24), nodes_from(0, 14), nodes_from(3, 19)}, false},
};

int count_nodes(uint32_t mask) { return __builtin_popcount(mask); }

// How the download ends: run here, stopped in a child after the nodes
// answered and recovered by the next start, or that with every node down at
// the first start (the offline twin).
enum class DownloadEnd { kLive, kStoppedThenStart, kStoppedThenStartOffline };

class LockerDiffering : public Locker, public ::testing::WithParamInterface<std::tuple<DifferingLockers, DownloadEnd>> {
 protected:
  // Puts the row's three coins (serials 860..862) into kCode's locker.
  std::vector<CoinRecord> put_differing(const DifferingLockers& row) {
    std::vector<CoinRecord> coins = payer_coins(860, 3);
    if (row.refused) {
      for (int c = 0; c < 3; ++c)
        for (int n = 0; n < 25; ++n)
          if (!(row.held[c] & (1u << n)))
            EXPECT_EQ(testnet_locker_put_refuse_on(lockers, n, 0, coins[c].serial_number), RESULT_SUCCESS);
      LockerPutCoinsResult put;
      EXPECT_EQ(locker_put_nosum(coins.data(), 3, kCode, &put), RESULT_SUCCESS);
      locker_put_result_free(&put);
    } else {
      for (int c = 0; c < 3; ++c) {
        for (int n = 0; n < 25; ++n) sim.set_unavailable(n, !(row.held[c] & (1u << n)));
        LockerPutCoinsResult put;
        EXPECT_EQ(locker_put_nosum(&coins[c], 1, kCode, &put), RESULT_SUCCESS);
        locker_put_result_free(&put);
      }
      for (int n = 0; n < 25; ++n) sim.set_unavailable(n, false);
    }
    for (int n = 0; n < 25; ++n) {
      int held = 0;
      for (int c = 0; c < 3; ++c) held += (row.held[c] >> n) & 1;
      EXPECT_EQ(in_locker(n), held) << "node " << n;
    }
    return coins;
  }
};

std::string differing_name(const ::testing::TestParamInfo<std::tuple<DifferingLockers, DownloadEnd>>& info) {
  static const char* const ends[] = {"", "_StoppedThenStart", "_StoppedThenStartOffline"};
  return std::string(std::get<0>(info.param).name) + ends[(int)std::get<1>(info.param)];
}

TEST_P(LockerDiffering, EveryCoinThirteenNodesRenumberedIsFiledAndSplitOnesAreReported) {
  const DifferingLockers& row = std::get<0>(GetParam());
  const DownloadEnd end = std::get<1>(GetParam());
  key_coin();
  std::vector<CoinRecord> paid = put_differing(row);
  if (HasFatalFailure()) return;
  int taken = 0;
  std::string split;
  for (int c = 0; c < 3; ++c) {
    taken += count_nodes(row.held[c]) >= 13;
    if (count_nodes(row.held[c]) < 13)
      split += (split.empty() ? "DN0." : ", DN0.") + std::to_string(paid[c].serial_number);
  }
  if (end == DownloadEnd::kLive) {
    LockerDownloadResult dl;
    EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), split.empty() ? RESULT_SUCCESS : RESULT_ERROR);
    EXPECT_EQ(dl.coin_count, taken);
    EXPECT_EQ(dl.saved_count, taken);
    locker_download_result_free(&dl);
  } else {
    ASSERT_TRUE(download_stopped_at("after_nodes"));
    EXPECT_EQ(journals(), 1u);
    if (end == DownloadEnd::kStoppedThenStartOffline) {
      nodes_up(0);
      ASSERT_NO_FATAL_FAILURE(next_start());
      EXPECT_EQ(journals(), 1u) << "a start with every node down decided the journal";
      EXPECT_TRUE(coins_in(WALLET_FOLDER_BANK).empty());
      EXPECT_TRUE(coins_in(WALLET_FOLDER_FRACKED).empty());
      nodes_up(25);
    }
    ASSERT_NO_FATAL_FAILURE(next_start());
  }
  EXPECT_EQ(journals(), split.empty() ? 0u : 1u);
  EXPECT_EQ(recovery_journal_parked_count(wallet_.c_str()), 0);
  EXPECT_EQ(wallet_recovery_pending_in(wallet_.c_str()), split.empty() ? 0 : 1);
  const std::vector<LockerSplitJournal> reported = locker_download_split(wallet_.c_str());
  if (split.empty()) {
    EXPECT_TRUE(reported.empty());
  } else {
    ASSERT_EQ(reported.size(), 1u) << "a split coin's journal is not reported";
    EXPECT_EQ(reported[0].coins, split);
  }
  std::vector<CoinRecord> mine = coins_in(WALLET_FOLDER_BANK);
  for (const CoinRecord& c : coins_in(WALLET_FOLDER_FRACKED)) mine.push_back(c);
  for (int c = 0; c < 3; ++c) {
    SCOPED_TRACE("coin " + std::to_string(paid[c].serial_number));
    const int held = count_nodes(row.held[c]);
    int files = 0;
    for (const CoinRecord& m : mine) {
      if (m.serial_number != paid[c].serial_number) continue;
      ++files;
      EXPECT_EQ(passes(m), held) << "the file's numbers stand where the coin was renumbered";
    }
    EXPECT_EQ(files, held >= 13 ? 1 : 0) << "renumbered on " << held << " nodes";
    EXPECT_EQ(passes(paid[c]), 25 - held) << "the payer's numbers stand where the locker never had it";
  }
  EXPECT_EQ(wallet_spendable_total(wallet_.c_str()), denom_units(1) + (uint64_t)taken * denom_units(0))
      << "the balance is not the key coin and the coins taken";
}

INSTANTIATE_TEST_SUITE_P(Rows, LockerDiffering,
                         ::testing::Combine(::testing::ValuesIn(kDiffering),
                                            ::testing::Values(DownloadEnd::kLive, DownloadEnd::kStoppedThenStart,
                                                              DownloadEnd::kStoppedThenStartOffline)),
                         differing_name);

// Mixed landings: the put of one coin reaches 12 nodes and waits, late, on
// the other 13 while the download takes the locker out. That coin stands
// split (12 nodes under the seeds, 13 under the payer's numbers): the
// download files the other coin, keeps the journal and reports the split
// coin. Once the queued puts landed, the next start takes it whole; a start
// with every node down before that (the offline twin) decides nothing.
TEST_F(Locker, ASplitCoinIsKeptUntilItsQueuedPutLandsAndTheNextStartTakesIt) {
  for (const bool offline_first : {false, true}) {
    SCOPED_TRACE(offline_first ? "offline first" : "nodes up");
    key_coin(900000 + (offline_first ? 1 : 0));
    const uint32_t first = offline_first ? 892 : 890;
    std::vector<CoinRecord> coins = payer_coins(first, 2);
    LockerPutCoinsResult put;
    ASSERT_EQ(locker_put_nosum(&coins[0], 1, kCode, &put), RESULT_SUCCESS);
    locker_put_result_free(&put);
    TestnetCommandFault late;
    testnet_command_fault_init(&late);
    late.kind = TESTNET_FAULT_LATE;
    late.late_ms = 3600u * 1000u;  // lands when the test says so
    for (int n = 12; n < 25; ++n)
      ASSERT_EQ(testnet_set_command_fault(net, n, LOCKER_GROUP, LOCKER_PUT_NOSUM_COMMAND, &late), RESULT_SUCCESS);
    ASSERT_EQ(locker_put_nosum(&coins[1], 1, kCode, &put), RESULT_SUCCESS);
    EXPECT_EQ(put.pass_counts[0], 12);
    locker_put_result_free(&put);
    testnet_clear_command_faults(net);  // the queued puts still land

    LockerDownloadResult dl;
    EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_ERROR);
    EXPECT_EQ(dl.coin_count, 1);
    locker_download_result_free(&dl);
    EXPECT_EQ(journals(), 1u) << "the seeds 12 nodes renumbered the split coin under were forgotten";
    std::vector<LockerSplitJournal> split = locker_download_split(wallet_.c_str());
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0].coins, "DN0." + std::to_string(first + 1));
    ASSERT_NO_FATAL_FAILURE(next_start());  // still split: kept
    EXPECT_EQ(journals(), 1u);

    testnet_late_actions_land_now(net);
    for (int i = 0; i < 500 && testnet_late_actions_pending(net) != 0; ++i) usleep(10000);
    ASSERT_EQ(testnet_late_actions_pending(net), 0u) << "awaited the late puts landing";
    for (int n = 12; n < 25; ++n) EXPECT_EQ(in_locker(n), 1) << "node " << n;
    if (offline_first) {
      nodes_up(0);
      ASSERT_NO_FATAL_FAILURE(next_start());
      EXPECT_EQ(journals(), 1u);
      nodes_up(25);
    }
    ASSERT_NO_FATAL_FAILURE(next_start());
    EXPECT_EQ(journals(), 0u);
    EXPECT_TRUE(locker_download_split(wallet_.c_str()).empty());
    std::vector<CoinRecord> mine = coins_in(WALLET_FOLDER_BANK);
    for (const CoinRecord& c : coins_in(WALLET_FOLDER_FRACKED)) mine.push_back(c);
    int whole = 0;
    for (const CoinRecord& m : mine)
      if (m.serial_number == first + 1) whole += passes(m) == 25;
    EXPECT_EQ(whole, 1) << "the split coin did not come home whole";
    std::filesystem::remove_all(folder(WALLET_FOLDER_BANK));
    std::filesystem::remove_all(folder(WALLET_FOLDER_FRACKED));
    std::filesystem::create_directory(folder(WALLET_FOLDER_BANK));
    std::filesystem::create_directory(folder(WALLET_FOLDER_FRACKED));
  }
}

// A coin whose answers leave it undecided (12 nodes renumbered it, 12 did
// not, one answer withheld) keeps the journal, which names only that coin
// once the others are filed, and the answer says what waits. A second try
// of the code goes on with that journal and its seeds (no fresh seeds that
// would split the coin): here the silent node renumbered it, so it is the
// wallet's; the coin filed first, spent meanwhile, is not written again.
TEST_F(Locker, AnUndecidedCoinKeepsTheJournalAndOnlyIt) {
  key_coin();
  std::vector<CoinRecord> coins = payer_coins(880, 2);
  for (int n = 13; n < 25; ++n) ASSERT_EQ(testnet_locker_put_refuse_on(lockers, n, 0, 881), RESULT_SUCCESS);
  LockerPutCoinsResult put;
  ASSERT_EQ(locker_put_nosum(coins.data(), 2, kCode, &put), RESULT_SUCCESS);
  locker_put_result_free(&put);
  answers_.withhold(12);
  LockerDownloadResult dl;
  EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_ERROR);
  EXPECT_EQ(dl.coin_count, 1);
  EXPECT_EQ(dl.saved_count, 1);
  EXPECT_EQ(dl.waiting_count, 1);
  locker_download_result_free(&dl);
  ASSERT_TRUE(answers_.wait_withheld(1, kActedLimitMs)) << "awaited node 12 taking the coins out";
  answers_.answer(-1);
  EXPECT_EQ(journals(), 1u);
  std::vector<CoinRecord> filed = coins_in(WALLET_FOLDER_FRACKED);
  ASSERT_EQ(filed.size(), 1u);
  EXPECT_EQ(filed[0].serial_number, 880u);
  // The filed coin is spent (renumbered away) before the second try: the
  // journal must not bring it back.
  std::filesystem::remove_all(folder(WALLET_FOLDER_FRACKED));
  std::filesystem::create_directory(folder(WALLET_FOLDER_FRACKED));
  ASSERT_EQ(locker_download(wallet_.c_str(), "AB12-CD34-ZZZZ", nullptr, &dl), RESULT_SUCCESS);
  ASSERT_EQ(dl.coin_count, 1);
  EXPECT_EQ(dl.coins[0].serial_number, 881u);
  EXPECT_EQ(dl.waiting_count, 0);
  locker_download_result_free(&dl);
  EXPECT_EQ(journals(), 0u);
  std::vector<CoinRecord> mine = coins_in(WALLET_FOLDER_BANK);
  for (const CoinRecord& c : coins_in(WALLET_FOLDER_FRACKED)) mine.push_back(c);
  ASSERT_EQ(mine.size(), 1u) << "the filed coin came back, or the undecided one was lost";
  EXPECT_EQ(mine[0].serial_number, 881u);
  EXPECT_EQ(passes(mine[0]), 13) << "renumbered under the first download's seeds";
}

// A second try of a code whose earlier download left a coin split (every
// node answered: 12 renumbered it, 13 never held it) downloads what the
// locker holds now, beside the undecided journal: the two coins uploaded
// since come whole into Bank, the split coin still waits under the same
// journal (never renumbered under fresh seeds), and the answer says so.
// Offline twin: that try first with every node down sends nothing, decides
// nothing and loses nothing.
TEST_F(Locker, ASecondTryDownloadsWhatTheLockerHoldsNowBesideAnUndecidedJournal) {
  for (const bool offline_first : {false, true}) {
    SCOPED_TRACE(offline_first ? "offline first" : "nodes up");
    const uint32_t first = offline_first ? 1910 : 1900;
    key_coin(900000 + first);
    std::vector<CoinRecord> coins = payer_coins(first, 2);
    for (int n = 12; n < 25; ++n) ASSERT_EQ(testnet_locker_put_refuse_on(lockers, n, 0, first + 1), RESULT_SUCCESS);
    LockerPutCoinsResult put;
    ASSERT_EQ(locker_put_nosum(coins.data(), 2, kCode, &put), RESULT_SUCCESS);
    locker_put_result_free(&put);
    LockerDownloadResult dl;
    EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_ERROR);
    EXPECT_EQ(dl.saved_count, 1);
    EXPECT_EQ(dl.waiting_count, 1);
    locker_download_result_free(&dl);
    ASSERT_EQ(journals(), 1u);
    ASSERT_EQ(locker_download_split(wallet_.c_str()).size(), 1u);

    std::vector<CoinRecord> later = payer_coins(first + 2, 2);
    ASSERT_EQ(locker_put_nosum(later.data(), 2, kCode, &put), RESULT_SUCCESS);
    EXPECT_EQ(put.accepted_count, 2);
    locker_put_result_free(&put);
    if (offline_first) {
      const uint32_t sent = downloads();
      nodes_up(0);
      EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_ERROR);
      EXPECT_EQ(dl.coin_count, 0);
      locker_download_result_free(&dl);
      nodes_up(25);
      EXPECT_EQ(downloads(), sent);
      EXPECT_EQ(journals(), 1u);
      for (int n = 0; n < 25; ++n) EXPECT_EQ(in_locker(n), 2) << "node " << n;
    }
    EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_ERROR) << "a coin still waits";
    EXPECT_EQ(dl.success_count, 25);
    EXPECT_EQ(dl.coin_count, 2) << "the coins uploaded since were not downloaded";
    EXPECT_EQ(dl.saved_count, 2);
    EXPECT_EQ(dl.waiting_count, 1);
    locker_download_result_free(&dl);
    for (int n = 0; n < 25; ++n) EXPECT_EQ(in_locker(n), 0) << "node " << n;
    EXPECT_EQ(journals(), 1u);
    const std::vector<LockerSplitJournal> split = locker_download_split(wallet_.c_str());
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0].coins, "DN0." + std::to_string(first + 1));
    std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
    int whole = 0;
    for (const CoinRecord& c : bank) whole += (c.serial_number == first + 2 || c.serial_number == first + 3);
    EXPECT_EQ(whole, 2);
    expect_authentic(bank);
    EXPECT_EQ(passes(coins[1]), 13) << "the split coin's other nodes keep the payer's numbers";
    for (const std::string& name : recovery_journal_list(wallet_.c_str(), LOCKER_JOURNAL_EXTENSION))
      ASSERT_EQ(recovery_journal_remove(wallet_.c_str(), name.c_str()), RESULT_SUCCESS);
    std::filesystem::remove_all(folder(WALLET_FOLDER_BANK));
    std::filesystem::remove_all(folder(WALLET_FOLDER_FRACKED));
    std::filesystem::create_directory(folder(WALLET_FOLDER_BANK));
    std::filesystem::create_directory(folder(WALLET_FOLDER_FRACKED));
  }
}

// A locker holding more than one upload's 250 coins (two uploads into one
// code) is downloaded whole: every coin in Bank, owned on all 25 nodes, the
// locker empty, no journal. Also when the download stops after the nodes
// answered and the next start finishes it, and (offline twin) that start
// first with every node down.
struct LargeLocker {
  const char* name;
  int first_upload, second_upload;
};

void PrintTo(const LargeLocker& row, std::ostream* os) { *os << row.name; }

const LargeLocker kLarge[] = {{"TwoHundredFiftyThenFifty", 250, 50}, {"TwoHundredThenOneHundred", 200, 100}};

class LockerLarge : public Locker, public ::testing::WithParamInterface<std::tuple<LargeLocker, DownloadEnd>> {};

std::string large_name(const ::testing::TestParamInfo<std::tuple<LargeLocker, DownloadEnd>>& info) {
  static const char* const ends[] = {"", "_StoppedThenStart", "_StoppedThenStartOffline"};
  return std::string(std::get<0>(info.param).name) + ends[(int)std::get<1>(info.param)];
}

TEST_P(LockerLarge, EveryCoinOfTheLockerReachesBank) {
  const LargeLocker& row = std::get<0>(GetParam());
  const DownloadEnd end = std::get<1>(GetParam());
  key_coin();
  const int total = row.first_upload + row.second_upload;
  std::vector<CoinRecord> paid = payer_coins(3000, (size_t)total);
  ASSERT_NO_FATAL_FAILURE(put_all(paid.data(), row.first_upload));
  ASSERT_NO_FATAL_FAILURE(put_all(&paid[(size_t)row.first_upload], row.second_upload));
  for (int n = 0; n < 25; ++n) ASSERT_EQ(in_locker(n), total) << "node " << n;
  if (end == DownloadEnd::kLive) {
    LockerDownloadResult dl;
    EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_SUCCESS);
    EXPECT_EQ(dl.coin_count, total);
    EXPECT_EQ(dl.saved_count, total);
    EXPECT_EQ(dl.waiting_count, 0);
    locker_download_result_free(&dl);
  } else {
    ASSERT_TRUE(download_stopped_at("after_nodes"));
    ASSERT_NO_FATAL_FAILURE(start_after_stop(end == DownloadEnd::kStoppedThenStartOffline, true));
  }
  expect_locker_in_bank((size_t)total, "coins past the 250th were lost");
}

INSTANTIATE_TEST_SUITE_P(Rows, LockerLarge,
                         ::testing::Combine(::testing::ValuesIn(kLarge),
                                            ::testing::Values(DownloadEnd::kLive, DownloadEnd::kStoppedThenStart,
                                                              DownloadEnd::kStoppedThenStartOffline)),
                         large_name);

// Uploads of 250 into one code past what one look at the coins checks (each
// accepted, as the product accepts them): the download takes them all, its
// coins looked at a batch at a time. Live only (the stops are the rows above).
const LargeLocker kPastOneBatch[] = {{"PastOneBatchOfLooks", LOCKER_DOWNLOAD_BATCH, 1}};
INSTANTIATE_TEST_SUITE_P(Batches, LockerLarge,
                         ::testing::Combine(::testing::ValuesIn(kPastOneBatch), ::testing::Values(DownloadEnd::kLive)),
                         large_name);

// A locker that 13 nodes list more coins of than one journal holds is not
// downloaded: nothing is sent and nothing journalled, so nothing is cut.
TEST_F(Locker, ALockerListedLongerThanAJournalHoldsIsNotSent) {
  key_coin();
  put3(3900);
  std::vector<TestnetLockerToken> more(LOCKER_DOWNLOAD_MAX_COINS);
  for (size_t i = 0; i < more.size(); ++i) more[i] = {0, (uint32_t)(60000 + i)};
  for (int n = 5; n < 18; ++n)
    ASSERT_EQ(testnet_locker_list_extra(lockers, n, more.data(), more.size()), RESULT_SUCCESS);
  LockerDownloadResult dl;
  EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_ERROR);
  EXPECT_EQ(dl.coin_count, 0);
  locker_download_result_free(&dl);
  EXPECT_EQ(downloads(), 0u);
  EXPECT_EQ(journals(), 0u);
  for (int n = 0; n < 25; ++n) EXPECT_EQ(in_locker(n), 3) << "node " << n;
}

// One node lists coins the locker does not hold: 250 that do not exist
// ahead of its true list, or the wallet's own Bank coin. No node's list
// crowds out coins the others list: the three real coins reach Bank on the
// download (the answer says the others wait), the lie is settled as not
// taken by the next start, which closes the journal, and the Bank coin is
// never taken or renumbered away (it stands on 13 nodes under the wallet's
// numbers, so the download itself settles it and keeps no journal).
// Offline twin: that start first with every node down keeps the journal and
// loses nothing.
struct LyingNode {
  const char* name;
  int node;
  bool bank_coin;    // the lie is the wallet's own Bank coin (else coins that do not exist)
  size_t lie_count;  // coins that do not exist
  int liars = 1;     // nodes node .. node + liars - 1 tell the same lie
  size_t room = 0;   // the download's room (0: as built), so a lie runs past it
};

void PrintTo(const LyingNode& row, std::ostream* os) { *os << row.name; }

const LyingNode kLying[] = {
    {"FirstNodeListsCoinsThatDoNotExist", 0, false, 250},
    {"NodeTwelveListsCoinsThatDoNotExist", 12, false, 250},
    {"FirstNodeListsTheWalletsBankCoin", 0, true, 0},
    // More than a journal holds: the lie finds no room past the real coins.
    {"FirstNodeListsMoreCoinsThanAJournalHolds", 0, false, 2000, 1, LOCKER_DOWNLOAD_BATCH},
    // Seven, and twelve, nodes list the same coins past the room: each is one
    // node that lists them, however long its list, so they block nothing.
    {"SevenNodesListMoreCoinsThanAJournalHolds", 0, false, 2000, 7, LOCKER_DOWNLOAD_BATCH},
    {"TwelveNodesListMoreCoinsThanAJournalHolds", 13, false, 2000, 12, LOCKER_DOWNLOAD_BATCH},
};

class LockerLyingNode : public Locker, public ::testing::WithParamInterface<std::tuple<LyingNode, bool>> {};

std::string lying_name(const ::testing::TestParamInfo<std::tuple<LyingNode, bool>>& info) {
  return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_OfflineFirst" : "");
}

TEST_P(LockerLyingNode, TheRealCoinsReachBankAndTheLieTakesNothing) {
  const LyingNode& row = std::get<0>(GetParam());
  const bool offline_first = std::get<1>(GetParam());
  key_coin();
  std::vector<CoinRecord> own = issue(0, 4000, 1);  // the wallet's own coin in Bank
  put3(4100);
  std::vector<TestnetLockerToken> lie;
  if (row.bank_coin)
    lie.push_back({0, 4000});
  else
    for (uint32_t i = 0; i < (uint32_t)row.lie_count; ++i) lie.push_back({0, 50000 + i});
  for (int n = row.node; n < row.node + row.liars; ++n)
    ASSERT_EQ(testnet_locker_list_extra(lockers, n, lie.data(), lie.size()), RESULT_SUCCESS);
  if (row.room > 0) locker_test_set_rooms(row.room, row.room);
  const size_t room = row.room > 0 ? row.room : (size_t)LOCKER_DOWNLOAD_MAX_COINS;
  const bool waits = !row.bank_coin;
  LockerDownloadResult dl;
  EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), waits ? RESULT_ERROR : RESULT_SUCCESS)
      << "the lie's coins wait";
  EXPECT_EQ(dl.coin_count, 3) << "the lie crowded out the real coins";
  EXPECT_EQ(dl.saved_count, 3);
  EXPECT_EQ(dl.waiting_count, waits ? (int)std::min(lie.size(), room - 3) : 0);
  EXPECT_EQ(dl.split_count, dl.waiting_count) << "every node answered: fewer than 13 list the lie";
  locker_download_result_free(&dl);
  for (int n = 0; n < 25; ++n) EXPECT_EQ(in_locker(n), 0) << "node " << n;

  // Bank: the three real coins whole and the wallet's own coin untouched.
  auto expect_bank = [&] {
    std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
    ASSERT_EQ(bank.size(), 4u);
    expect_authentic(bank);
    EXPECT_TRUE(std::any_of(bank.begin(), bank.end(), [](const CoinRecord& c) { return c.serial_number == 4000; }));
    EXPECT_EQ(passes(own[0]), 25) << "the Bank coin was renumbered away";
  };
  ASSERT_NO_FATAL_FAILURE(expect_bank());
  EXPECT_EQ(journals(), waits ? 1u : 0u);
  if (offline_first) {
    nodes_up(0);
    ASSERT_NO_FATAL_FAILURE(next_start());
    EXPECT_EQ(journals(), waits ? 1u : 0u);
    EXPECT_EQ(coins_in(WALLET_FOLDER_BANK).size(), 4u);
    nodes_up(25);
    ASSERT_NO_FATAL_FAILURE(expect_bank());
  }
  ASSERT_NO_FATAL_FAILURE(next_start());
  ASSERT_NO_FATAL_FAILURE(expect_bank());
  EXPECT_EQ(journals(), 0u);
  EXPECT_EQ(recovery_journal_parked_count(wallet_.c_str()), 0);
  EXPECT_EQ(wallet_spendable_total(wallet_.c_str()), denom_units(1) + 4 * denom_units(0));
}

INSTANTIATE_TEST_SUITE_P(Rows, LockerLyingNode, ::testing::Combine(::testing::ValuesIn(kLying), ::testing::Bool()),
                         lying_name);

// Coins a payer puts into kCode's locker while a download runs: after its
// listing, before 8/8 (the download's "after_journal" point). With a stop
// point set, the process ends there as a kill would.
std::vector<CoinRecord> g_growth;
std::string g_growth_stop;

void grow_during_download(const char* point) {
  if (strcmp(point, "after_journal") == 0)
    for (size_t from = 0; from < g_growth.size(); from += LOCKER_PUT_MAX) {
      const int n = (int)std::min(g_growth.size() - from, (size_t)LOCKER_PUT_MAX);
      LockerPutCoinsResult put;
      if (locker_put_nosum(&g_growth[from], n, kCode, &put) != RESULT_SUCCESS || put.accepted_count != n)
        fprintf(stderr, "the payer's put during the download was not accepted whole\n");
      locker_put_result_free(&put);
    }
  if (!g_growth_stop.empty() && g_growth_stop == point) _exit(TEST_CHILD_STOPPED);
}

// The coin files of a folder (a payer's).
std::vector<CoinRecord> coins_of_folder(const std::string& folder) {
  std::vector<CoinRecord> coins;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    CoinRecord c{};
    if (e.is_regular_file() && coin_file_read(e.path().c_str(), &c) == RESULT_SUCCESS) coins.push_back(c);
  }
  return coins;
}

// A download of kCode's locker into "wallet" during which a payer puts the
// coins of the folder "grow" into it, stopped at "point".
TEST_CHILD(LockerDownloadGrownStoppedAt) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  g_growth = coins_of_folder(a.get("grow"));
  g_growth_stop = a.get("point");
  locker_test_set_rooms((size_t)std::stoul(a.get("room")), 0);
  locker_test_set_failpoint(grow_during_download);
  LockerDownloadResult dl;
  const CoreResult rc = locker_download(a.get("wallet").c_str(), kCode, nullptr, &dl);
  printf("the download ran to its end: result %d\n", (int)rc);
  return 0;
}

// A locker that gains coins between its listing and 8/8 (a payer pays into
// the code meanwhile), past the listing's room: every node renumbers its
// whole locker under the seeds, so every coin the answers list joins the
// journal before any is filed. All reach Bank, the answer says so, and no
// journal stays; also when the download stops once it filed its coins and
// the next start finishes it, and (offline twin) that start first with every
// node down.
struct GrowingLocker {
  const char* name;
  int listed, added;
  size_t room;  // the download's room before 8/8 (0: as built); the journal's as built
};

void PrintTo(const GrowingLocker& row, std::ostream* os) { *os << row.name; }

// A listing of a whole room that gains one coin, and one short of the room
// by ten that gains twenty; at a room of 40, so the stops and starts of each
// stay quick (the room as built is the last row's, live only).
const GrowingLocker kGrowing[] = {{"AFullListingGainsOne", 40, 1, 40}, {"AlmostAFullListingGainsTwenty", 30, 20, 40}};
const GrowingLocker kGrowingAsBuilt[] = {{"AFullBatchGainsOne", LOCKER_DOWNLOAD_BATCH, 1, LOCKER_DOWNLOAD_BATCH}};

class LockerGrows : public Locker, public ::testing::WithParamInterface<std::tuple<GrowingLocker, DownloadEnd>> {
 protected:
  void TearDown() override {
    g_growth.clear();
    Locker::TearDown();
  }
  // The payer's coins added during the download, written to a folder of their own.
  std::string growth_folder(uint32_t first, int count) {
    const std::string folder = dir_ + "/growth";
    std::filesystem::create_directories(folder);
    std::vector<CoinRecord> coins((size_t)count);
    EXPECT_EQ(testnet_issue_coins(net, 0, first, (size_t)count, folder.c_str(), coins.data()), RESULT_SUCCESS);
    return folder;
  }
};

std::string growing_name(const ::testing::TestParamInfo<std::tuple<GrowingLocker, DownloadEnd>>& info) {
  static const char* const ends[] = {"", "_StoppedThenStart", "_StoppedThenStartOffline"};
  return std::string(std::get<0>(info.param).name) + ends[(int)std::get<1>(info.param)];
}

TEST_P(LockerGrows, EveryCoinTheNodesRenumberedReachesBank) {
  const GrowingLocker& row = std::get<0>(GetParam());
  const DownloadEnd end = std::get<1>(GetParam());
  key_coin();
  const int total = row.listed + row.added;
  std::vector<CoinRecord> paid = payer_coins(3000, (size_t)row.listed);
  ASSERT_NO_FATAL_FAILURE(put_all(paid.data(), row.listed));
  const std::string grow = growth_folder(3000 + (uint32_t)row.listed, row.added);
  locker_test_set_rooms(row.room, 0);
  if (end == DownloadEnd::kLive) {
    g_growth = coins_of_folder(grow);
    locker_test_set_failpoint(grow_during_download);
    LockerDownloadResult dl;
    EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_SUCCESS);
    EXPECT_EQ(dl.coin_count, total) << "the coins added during the download were not taken";
    EXPECT_EQ(dl.saved_count, total);
    EXPECT_EQ(dl.waiting_count, 0);
    EXPECT_EQ(dl.left_out_count, 0);
    locker_download_result_free(&dl);
  } else {
    std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
    args.push_back(coin_child_arg("point", "after_coins"));
    args.push_back(coin_child_arg("grow", grow));
    args.push_back(coin_child_arg("room", std::to_string(row.room)));
    ASSERT_TRUE(coin_child_ran("LockerDownloadGrownStoppedAt", args, TEST_CHILD_STOPPED,
                               "a locker download stopped after it filed its coins"));
    for (int n = 0; n < 25; ++n) ASSERT_EQ(in_locker(n), 0) << "node " << n << " did not renumber its locker";
    ASSERT_NO_FATAL_FAILURE(start_after_stop(end == DownloadEnd::kStoppedThenStartOffline, false));
  }
  expect_locker_in_bank((size_t)total, "coins the nodes renumbered during the download were lost");
}

INSTANTIATE_TEST_SUITE_P(Rows, LockerGrows,
                         ::testing::Combine(::testing::ValuesIn(kGrowing),
                                            ::testing::Values(DownloadEnd::kLive, DownloadEnd::kStoppedThenStart,
                                                              DownloadEnd::kStoppedThenStartOffline)),
                         growing_name);
INSTANTIATE_TEST_SUITE_P(AsBuilt, LockerGrows,
                         ::testing::Combine(::testing::ValuesIn(kGrowingAsBuilt), ::testing::Values(DownloadEnd::kLive)),
                         growing_name);

// Coins 8/8's answers list that find no room in the journal (its room shrunk
// here, so a few coins reach it) stand under the seeds and no later listing
// names them: the journal says so on disk before anything is filed, is
// reported as one whose coins found no room, and no start closes it, though the
// locker then lists nothing (offline twin: a start with every node down
// first). The answer counts them as waiting, left out.
TEST_F(Locker, AJournalWhoseRenumberedCoinsFoundNoRoomIsNeverClosed) {
  key_coin();
  put3(5000);
  g_growth = payer_coins(5003, 2);
  locker_test_set_rooms(3, 3);
  locker_test_set_failpoint(grow_during_download);
  LockerDownloadResult dl;
  EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_ERROR);
  EXPECT_EQ(dl.coin_count, 3);
  EXPECT_EQ(dl.saved_count, 3);
  // Lists past the room are cut, so the count is at least one.
  EXPECT_GE(dl.left_out_count, 1);
  EXPECT_EQ(dl.waiting_count, dl.left_out_count);
  locker_download_result_free(&dl);
  g_growth.clear();
  for (int n = 0; n < 25; ++n) EXPECT_EQ(in_locker(n), 0) << "node " << n;
  EXPECT_EQ(journals(), 1u);
  EXPECT_EQ(locker_download_left_out(wallet_.c_str()).size(), 1u);
  nodes_up(0);
  ASSERT_NO_FATAL_FAILURE(next_start());
  EXPECT_EQ(journals(), 1u);
  nodes_up(25);
  for (int start = 0; start < 2; ++start) {
    ASSERT_NO_FATAL_FAILURE(next_start());
    EXPECT_EQ(journals(), 1u) << "a start that listed nothing closed the journal of the coins left out";
    EXPECT_EQ(locker_download_left_out(wallet_.c_str()).size(), 1u);
  }
  std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
  EXPECT_EQ(bank.size(), 3u);
  expect_authentic(bank);
}

// A recovery of kCode's download journals into "wallet", stopped at "point".
TEST_CHILD(LockerRecoverStoppedAt) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  const std::string wallet = a.get("wallet"), point = a.get("point");
  test_child_stop_at(locker_test_set_failpoint, point.c_str());
  const CoreResult rc = locker_download_recover(wallet.c_str());
  printf("the recovery ran to its end: result %d\n", (int)rc);
  return 0;
}

// A journal left split by a node's lie about the wallet's coin (its file
// out of Bank while the download ran, so nothing settled it then) names no
// coin to set aside. Its recovery then lists a coin put into the locker
// meanwhile, whose older file lies in Bank, and stops once 8/8 went out
// again: that coin is renumbered and not judged, so the journal is no
// longer split and the next start, every node down, sets its file aside.
TEST_F(Locker, ACoinListedIntoASplitJournalIsSetAsideAtTheNextStart) {
  key_coin();
  issue(0, 4000, 1);
  put3(4100);
  const TestnetLockerToken lie{0, 4000};
  ASSERT_EQ(testnet_locker_list_extra(lockers, 0, &lie, 1), RESULT_SUCCESS);
  const std::string away = dir_ + "/away";
  std::filesystem::create_directories(away);
  ASSERT_EQ(move_coin_files(folder(WALLET_FOLDER_BANK), away, 4000), 1u);
  LockerDownloadResult dl;
  EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_ERROR);
  locker_download_result_free(&dl);
  ASSERT_EQ(locker_download_split(wallet_.c_str()).size(), 1u);
  ASSERT_EQ(move_coin_files(away, folder(WALLET_FOLDER_BANK), 4000), 1u);

  std::vector<CoinRecord> older = payer_coins(4300, 1);
  LockerPutResult put;
  ASSERT_EQ(locker_put(older.data(), 1, kCode, nullptr, &put), RESULT_SUCCESS);
  EXPECT_EQ(put.success_count, 25);
  std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
  args.push_back(coin_child_arg("point", "recover_after_nodes"));
  ASSERT_TRUE(coin_child_ran("LockerRecoverStoppedAt", args, TEST_CHILD_STOPPED,
                             "a locker download recovery stopped after the nodes"));
  EXPECT_EQ(passes(older[0]), 0);
  // The older file of the coin in Bank (another program of the wallet put
  // it); not there before, so no key coin search picks its dead numbers.
  for (const auto& e : std::filesystem::directory_iterator(source_))
    if (e.path().filename().string().find("4300") != std::string::npos)
      std::filesystem::copy_file(e.path(), folder(WALLET_FOLDER_BANK) + "/" + e.path().filename().string());
  ASSERT_EQ(coins_in(WALLET_FOLDER_BANK).size(), 5u);

  nodes_up(0);
  ASSERT_NO_FATAL_FAILURE(next_start());
  for (int folder : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED})
    for (const CoinRecord& c : coins_in(folder)) EXPECT_NE(c.serial_number, 4300u) << "a dead file is counted";
  nodes_up(25);
  ASSERT_NO_FATAL_FAILURE(next_start());
  EXPECT_EQ(journals(), 0u);
  std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
  EXPECT_EQ(bank.size(), 5u);
  expect_authentic(bank);
  EXPECT_EQ(wallet_spendable_total(wallet_.c_str()), denom_units(1) + 5 * denom_units(0));
}

// A put of the wallet's own Bank coin reached 12 nodes only (13 refused it),
// so a download of that locker renumbers it under its seeds on those 12 and
// leaves it split, and the user then spends the coin (its file leaves the
// wallet) before any start. The wallet's numbers stood on the other 13 when
// the download judged it, so the seeds could never take it: no journal
// stays open for it for good, with the nodes down at the next start and
// with them up.
class LockerSplitThenSpend : public Locker, public ::testing::WithParamInterface<bool> {};

TEST_P(LockerSplitThenSpend, NoJournalOutlivesTheSpentCoin) {
  const bool offline_first = GetParam();
  key_coin();
  std::vector<CoinRecord> own = issue(0, 4000, 1);
  // Its file tells no node's answer, so the key search keeps to the key coin.
  for (const auto& e : std::filesystem::directory_iterator(folder(WALLET_FOLDER_BANK))) {
    CoinRecord c{};
    if (coin_file_read(e.path().c_str(), &c) != RESULT_SUCCESS || c.serial_number != 4000) continue;
    coin_node_status_clear(&c);
    ASSERT_EQ(coin_file_save(e.path().c_str(), &c), RESULT_SUCCESS);
  }
  put3(4100);
  TestnetCommandFault refuse;
  testnet_command_fault_init(&refuse);
  refuse.kind = TESTNET_FAULT_REFUSE;
  for (int n = 12; n < 25; ++n)
    ASSERT_EQ(testnet_set_command_fault(net, n, LOCKER_GROUP, LOCKER_PUT_NOSUM_COMMAND, &refuse), RESULT_SUCCESS);
  LockerPutCoinsResult put;
  ASSERT_EQ(locker_put_nosum(own.data(), 1, kCode, &put), RESULT_SUCCESS);
  EXPECT_EQ(put.pass_counts[0], 12);
  locker_put_result_free(&put);
  testnet_clear_command_faults(net);
  LockerDownloadResult dl;
  locker_download(wallet_.c_str(), kCode, nullptr, &dl);
  EXPECT_EQ(dl.saved_count, 3);
  locker_download_result_free(&dl);
  const std::string spent = dir_ + "/spent";
  std::filesystem::create_directories(spent);
  ASSERT_EQ(move_coin_files(folder(WALLET_FOLDER_BANK), spent, 4000), 1u);
  if (offline_first) {
    nodes_up(0);
    ASSERT_NO_FATAL_FAILURE(next_start());
    nodes_up(25);
  }
  ASSERT_NO_FATAL_FAILURE(next_start());
  EXPECT_EQ(journals(), 0u) << "a journal of the spent coin stays open for good";
  EXPECT_TRUE(locker_download_split(wallet_.c_str()).empty());
  EXPECT_EQ(passes(own[0]), 13) << "the spent coin lost the nodes that kept the wallet's numbers";
  std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
  EXPECT_EQ(bank.size(), 3u);
  expect_authentic(bank);
}

INSTANTIATE_TEST_SUITE_P(Rows, LockerSplitThenSpend, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "NodesDownFirst" : "NodesUp");
});

// The wallet put three of its own coins into a locker and kept their files,
// then downloads the locker; 13 nodes carry out 8/8 without an answer, so
// the journal stays open and the files' coins may stand renumbered under its
// seeds. Right after the download they are neither counted nor selectable.
// Offline twin: starts with every node down, then with 12 up, keep them
// aside; the start with every node up files each coin once, owned on all 25.
class LockerKeptFiles : public Locker, public ::testing::WithParamInterface<bool> {};

TEST_P(LockerKeptFiles, AreSetAsideWhileTheDownloadStaysUndecided) {
  const bool offline_first = GetParam();
  key_coin();
  const uint64_t key_units = wallet_spendable_total(wallet_.c_str());
  std::vector<CoinRecord> own = issue(0, 5000, 3);
  // Their files tell no node's answer, so the key search keeps to the key coin.
  for (const auto& e : std::filesystem::directory_iterator(folder(WALLET_FOLDER_BANK))) {
    CoinRecord c{};
    if (coin_file_read(e.path().c_str(), &c) != RESULT_SUCCESS || c.serial_number < 5000 || c.serial_number > 5002)
      continue;
    coin_node_status_clear(&c);
    ASSERT_EQ(coin_file_save(e.path().c_str(), &c), RESULT_SUCCESS);
  }
  LockerPutResult put;
  ASSERT_EQ(locker_put(own.data(), 3, kCode, nullptr, &put), RESULT_SUCCESS);
  ASSERT_EQ(put.success_count, 25);
  ASSERT_EQ(wallet_spendable_total(wallet_.c_str()), key_units + 3 * denom_units(0));
  for (int n = 0; n < 13; ++n) answers_.withhold(n);

  LockerDownloadResult dl;
  EXPECT_EQ(locker_download(wallet_.c_str(), kCode, nullptr, &dl), RESULT_ERROR);
  EXPECT_EQ(dl.success_count, 12);
  EXPECT_EQ(dl.saved_count, 0);
  locker_download_result_free(&dl);
  ASSERT_TRUE(answers_.wait_withheld(13u, kActedLimitMs))
      << "awaited 13 nodes taking the coins out; " << answers_.withheld() << " did";
  answers_.answer(-1);
  ASSERT_EQ(journals(), 1u);
  const auto expect_aside = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(wallet_spendable_total(wallet_.c_str()), key_units) << "files of undecided coins are counted";
    int32_t counts[DENOM_COUNT] = {};
    coin_select_count_denominations(wallet_.c_str(), counts);
    EXPECT_EQ(counts[0 + 8], 0) << "files of undecided coins are selectable";
  };
  expect_aside("right after the download");

  if (offline_first) {
    for (int up : {0, 12}) {
      SCOPED_TRACE(std::to_string(up) + " nodes up");
      nodes_up(up);
      ASSERT_NO_FATAL_FAILURE(next_start());
      EXPECT_EQ(journals(), 1u);
      expect_aside("after a start");
    }
    nodes_up(25);
  }
  ASSERT_NO_FATAL_FAILURE(next_start());
  ASSERT_NO_FATAL_FAILURE(health_check());
  std::vector<CoinRecord> bank = coins_in(WALLET_FOLDER_BANK);
  ASSERT_EQ(bank.size(), 3u) << "the locker's coins are not in Bank once each";
  expect_authentic(bank);
  EXPECT_EQ(journals(), 0u);
  EXPECT_EQ(wallet_spendable_total(wallet_.c_str()), key_units + 3 * denom_units(0));
}

INSTANTIATE_TEST_SUITE_P(Rows, LockerKeptFiles, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "NodesDownFirst" : "NodesUp");
});

// Damaged or truncated journals of every kind are parked the same way (their
// bytes kept); a sealed one while the session is not confirmed is not
// damaged, only locked, and stays pending.
TEST_F(Locker, DamagedJournalsAreParkedNotPending) {
  const std::string recovery = wallet_ + "/Recovery";
  std::filesystem::create_directories(recovery);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {{"a.lockerdl", "OBRJ"},  // cut after the magic
               {"b.mchange", "junk"},
               {"c.wmove", std::string("OBRJ\x01", 5) + "xx"},
               {"pown-0123456789abcdef.pj", "OBPJ\x01"}};
  for (const auto& c : cases) {
    std::FILE* f = std::fopen((recovery + "/" + c.name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
    std::fclose(f);
  }
  // A sealed journal no key of this session opens: only locked.
  const std::string sealed = std::string("OBRJ\x02", 5) + std::string(60, '\x11');
  std::FILE* f = std::fopen((recovery + "/d.mchange").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(sealed.data(), 1, sealed.size(), f);
  std::fclose(f);
  ASSERT_EQ(wallet_recovery_pending_in(wallet_.c_str()), 5);
  BootRecoveryReport report;
  ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
  EXPECT_EQ(report.journals_parked, 4);
  EXPECT_EQ(wallet_recovery_pending_in(wallet_.c_str()), 1);  // the sealed one
  for (const auto& c : cases) {
    const std::string parked = recovery + "/" + c.name + RECOVERY_JOURNAL_PARKED_SUFFIX;
    ASSERT_TRUE(std::filesystem::exists(parked)) << c.name;
    EXPECT_EQ(std::filesystem::file_size(parked), c.bytes.size()) << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(recovery + "/d.mchange"));
  ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
  EXPECT_EQ(report.journals_parked, 0);
}

TEST_F(Locker, JournalIsSealedWhenTheWalletsAreEncrypted) {
  std::vector<CoinRecord> c = issue(0, 50, 1);
  char name[256];
  ASSERT_EQ(coin_file_name_for_coin(name, sizeof name, 0, 50, nullptr), RESULT_SUCCESS);
  std::filesystem::remove(bank(name));
  confirm_session("pass phrase", c[0], name);
  const uint8_t secret[] = "AB12-CD34-EF56 seeds";
  ASSERT_EQ(recovery_journal_write(wallet_.c_str(), "x.lockerdl", secret, sizeof secret), RESULT_SUCCESS);
  std::string path;
  ASSERT_EQ(recovery_journal_path(wallet_.c_str(), "x.lockerdl", &path), RESULT_SUCCESS);
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> raw(4096);
  raw.resize(fread(raw.data(), 1, raw.size(), f));
  fclose(f);
  EXPECT_EQ(raw[4], RECOVERY_JOURNAL_SEALED);
  EXPECT_EQ(std::search(raw.begin(), raw.end(), secret, secret + 4), raw.end());
  std::vector<uint8_t> back;
  ASSERT_EQ(recovery_journal_read(wallet_.c_str(), "x.lockerdl", &back), RESULT_SUCCESS);
  EXPECT_EQ(back, std::vector<uint8_t>(secret, secret + sizeof secret));
  t10_logout();
  EXPECT_EQ(recovery_journal_read(wallet_.c_str(), "x.lockerdl", &back), RESULT_LOCKED);
}

}  // namespace

// Coin safety under crashes, across every journalled operation: deposit
// (POWN journal), make change, locker download, export and wallet moves.
// A child process (this test program started again, see the children
// below) runs the operation against the 25 simulated nodes kept alive by
// this process and dies at a failpoint (the table) or at a seeded random
// moment (the kill runs); then the start-up recovery runs, first
// with every node down (nothing may be lost, no journal that needs the
// nodes may go), then with the nodes up (everything settles), then once
// more (nothing changes: finished exactly once). The reply runs put lost,
// cut and late replies in place of the kill. A census of every coin
// file of both wallets and of the outside folders (coin_census_test_support.h)
// before and after shows that no coin was lost, doubled, left unowned in a
// wallet or left where no later run picks it up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/coin_census_test_support.h"
#include "coins/coin_child_test_support.h"
#include "coins/coin_export.h"
#include "coins/coin_net_test_support.h"
#include "coins/convert_credit.h"
#include "coins/deposit.h"
#include "coins/health.h"
#include "coins/locker.h"
#include "coins/locker_download.h"
#include "coins/locker_test_support.h"
#include "coins/make_change.h"
#include "coins/make_change_test_support.h"
#include "coins/t10_session.h"
#include "coins/tx_list.h"
#include "coins/upgrade.h"
#include "core/crypto.h"
#include "core/fs_durable.h"
#include "core/timing_policy.h"
#include "testnet/convert_service.h"
#include "testnet/credit_service.h"
#include "testnet/fix_service.h"
#include "testnet/legacy_coins.h"
#include "testnet/locker_service.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

using namespace coin_test;
namespace fs = std::filesystem;

constexpr uint64_t TK = 100000000ULL;
constexpr const char* kCode = "KT12-AB34-CD56";
// The limit of a kill run's child getting to its operation (a fresh
// sanitized program on a busy machine); a whole child has
// kCoinChildTimeoutMs.
constexpr int kChildReadyLimitMs = 120000;

enum class Op { Deposit, MakeChange, Locker, Export, ExportWithChange, Move, Withdraw, FirstDepositOffline, Convert };
// The module whose failpoint a row arms.
enum class Hook { Deposit, MakeChange, Locker, Export, Fs };
// The child's name of each Hook, in the enum's order; "none" arms nothing.
constexpr const char* kHookNames[] = {"deposit", "make_change", "locker", "export", "fs"};
static_assert(sizeof kHookNames / sizeof kHookNames[0] == static_cast<size_t>(Hook::Fs) + 1, "a name for every Hook");

// Test-name part of each Op, in the enum's order.
constexpr const char* kOpNames[] = {"Deposit",          "MakeChange", "LockerDownload", "Export",
                                    "ExportWithChange", "Move",       "Withdraw",       "FirstDepositOffline",
                                    "Convert"};
static_assert(sizeof kOpNames / sizeof kOpNames[0] == static_cast<size_t>(Op::Convert) + 1,
              "a name for every Op");

const char* op_name(Op op) { return kOpNames[static_cast<size_t>(op)]; }

bool op_named(const std::string& name, Op* op) {
  for (size_t i = 0; i < sizeof kOpNames / sizeof kOpNames[0]; ++i)
    if (name == kOpNames[i]) {
      *op = static_cast<Op>(i);
      return true;
    }
  return false;
}

// The conversion's short attempt time-out, so killed sessions settle quickly.
CoreResult install_convert_policy() {
  TimingPolicy policy;
  policy_get(&policy);
  policy.convert_base_timeout_ms = 1500;
  return policy_install(&policy);
}

// ---------------------------------------------------------------------------
// The operation, run in a child. The child shares nothing in memory with the
// test: it gets the fixture's set-up (coin_child_args: the data folder, both
// wallets, the network) and the operation's folders as arguments and redoes
// the set-up itself (coin_child_setup).

// Where an operation works.
struct OpPlaces {
  std::string wallet;    // the wallet the operation works on
  std::string other;     // the second registered wallet (a move's destination)
  std::string source;    // a deposit's source folder
  std::string out;       // an export's destination
  std::string key_name;  // the key coin's file in the wallet's Bank; empty for none
};

std::string bank_of(const std::string& wallet) {
  char path[WALLET_PATH_SIZE] = "";
  wallet_folder_path(wallet.c_str(), WALLET_FOLDER_BANK, path, sizeof path);
  return path;
}

// The operation itself (in the child), over `ops`.
void run_op(Op op, const OpPlaces& at, TransportOps* ops) {
  switch (op) {
    case Op::Deposit:
    case Op::FirstDepositOffline: {
      DepositRequest r = test_deposit_request(at.source.c_str(), at.wallet.c_str(), ops, "fault");
      DepositResult result;
      deposit_run(&r, nullptr, nullptr, &result);
      break;
    }
    case Op::MakeChange: {
      MakeChangeRequest req;
      make_change_request_init(&req);
      req.wallet_path = at.wallet.c_str();
      req.denomination = 1;
      MakeChangeResult result;
      cmd_make_change(&req, &result);
      break;
    }
    case Op::Locker: {
      LockerDownloadResult dl;
      locker_download(at.wallet.c_str(), kCode, nullptr, &dl);
      break;
    }
    case Op::Export:
    case Op::ExportWithChange: {
      ExportRequest r{};
      r.wallet = at.wallet.c_str();
      r.destination = at.out.c_str();
      r.tag = "fault";
      r.amount = op == Op::Export ? 11 * TK : 3 * TK;
      r.file_count = 1;
      r.one_file = 1;
      r.allow_change = op == Op::ExportWithChange;
      ExportResult result{};
      export_coins_guarded(&r, &result);
      break;
    }
    case Op::Move: {
      std::vector<std::string> names;
      for (const auto& e : fs::directory_iterator(bank_of(at.wallet)))
        if (e.path().filename().string() != at.key_name) names.push_back(e.path().filename().string());
      std::vector<const char*> ptrs;
      for (const std::string& n : names) ptrs.push_back(n.c_str());
      wallet_move_gated(at.wallet.c_str(), at.other.c_str(), ptrs.data(), static_cast<int>(ptrs.size()));
      break;
    }
    case Op::Withdraw: {
      WithdrawRequest req{at.wallet.c_str(), 11 * TK, 0, 0};
      WithdrawResult res{};
      wallet_withdraw_gated(&req, &res);
      break;
    }
    case Op::Convert: {
      uint32_t converted = 0, expired = 0, counterfeit = 0;
      coin_pipeline_lock();
      upgrade_convert(at.wallet.c_str(), ops, UPGRADE_MODE_TKV1, false, "fault", nullptr, nullptr, &converted,
                      &expired, &counterfeit, nullptr, 20, 40);
      coin_pipeline_unlock();
      break;
    }
  }
}

// One operation: args "op" (kOpNames), "hook" (kHookNames or "none"),
// "point" and "hits" (the failpoint), "ready" ("1": tell the starter right
// before the operation), "source", "out" and "key" (OpPlaces) besides
// coin_child_args' (the first "wallet" is the operation's, the second the
// other one). Ends at the failpoint (TEST_CHILD_STOPPED,
// FS_FAILPOINT_EXIT_CODE, or SIGKILL for an export's), or answers 0 once the
// operation returned, whatever its result.
TEST_CHILD(CoinFaultOp) {
  const CoinChildArgs a(args);
  Op op;
  if (!op_named(a.get("op"), &op)) {
    fprintf(stderr, "child: no operation named \"%s\"\n", a.get("op").c_str());
    return kCoinChildSetUpFailed;
  }
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  // The test process had refreshed the encrypted-files cache with its own
  // coin writes (a program's boot scan does it at start); the registrations
  // above left it unknown, which counts as encrypted.
  if (t10_refresh_encrypted_cache() != RESULT_SUCCESS) {
    fprintf(stderr, "child: scanning the wallets for encrypted files failed\n");
    return kCoinChildSetUpFailed;
  }
  const std::vector<std::string> wallets = a.all("wallet");
  const OpPlaces at = {wallets.at(0), wallets.at(1), a.get("source"), a.get("out"), a.get("key")};
  const std::string hook = a.get("hook");
  const std::string point = a.get("point");  // outlives the operation, as the hooks need
  const int hits = a.number("hits");
  if (hook == kHookNames[static_cast<size_t>(Hook::Deposit)]) {
    test_child_stop_at(deposit_test_set_failpoint, point.c_str(), hits);
  } else if (hook == kHookNames[static_cast<size_t>(Hook::MakeChange)]) {
    test_child_stop_at(make_change_test_set_failpoint, point.c_str(), hits);
  } else if (hook == kHookNames[static_cast<size_t>(Hook::Locker)]) {
    test_child_stop_at(locker_test_set_failpoint, point.c_str(), hits);
  } else if (hook == kHookNames[static_cast<size_t>(Hook::Export)]) {
    export_test_arm_failpoint(point.c_str());
  } else if (hook == kHookNames[static_cast<size_t>(Hook::Fs)]) {
    fs_failpoint_arm(point.c_str(), hits);
  } else if (hook != "none") {
    fprintf(stderr, "child: no failpoint hook named \"%s\"\n", hook.c_str());
    return kCoinChildSetUpFailed;
  }
  if (a.get("ready") == "1") test_child_ready();
  run_op(op, at, coin_child_transport());
  return 0;
}

class CoinFault : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    ASSERT_EQ(testnet_fix_service_start(net, &fix_), RESULT_SUCCESS);
    ASSERT_EQ(testnet_locker_service_start(net, &lockers_), RESULT_SUCCESS);
    other_ = dir_ + "/Wallets/Other";
    ASSERT_EQ(wallet_create_folders(other_.c_str()), RESULT_SUCCESS);
    ASSERT_EQ(wallet_registry_add(other_.c_str(), 0), RESULT_SUCCESS);
    source_ = dir_ + "/source";
    out_ = dir_ + "/out";
    payer_ = dir_ + "/payer";
    fs::create_directories(source_);
    fs::create_directories(payer_);
  }
  void TearDown() override {
    sim.stop();  // the network stops before its services are freed
    testnet_fix_service_free(fix_);
    testnet_locker_service_free(lockers_);
    NetFixture::TearDown();
  }

  // Coins for one run of `op`, from serial numbers `sn` on.
  void prepare(Op op, uint32_t sn) {
    switch (op) {
      case Op::Deposit:
      case Op::FirstDepositOffline:
        ASSERT_EQ(testnet_issue_coins(net, 1, sn, 2, source_.c_str(), nullptr), RESULT_SUCCESS);
        ASSERT_EQ(testnet_issue_coins(net, 0, sn + 2, 1, source_.c_str(), nullptr), RESULT_SUCCESS);
        break;
      case Op::MakeChange:
        issue(1, sn, 1);
        break;
      case Op::ExportWithChange:
        // Only 10 TK coins: every run has to break one.
        for (const auto& e : fs::directory_iterator(folder(WALLET_FOLDER_BANK)))
          if (CoinRecord c; coin_file_read(e.path().c_str(), &c) == RESULT_SUCCESS && c.denomination != 1)
            fs::rename(e.path(), payer_ + "/" + e.path().filename().string());
        issue(1, sn, 1);
        break;
      case Op::Locker: {
        // Coins an earlier run took out of the locker are no longer its own.
        if (locker_empty_on() >= 13) locker_.clear();
        std::vector<CoinRecord> coins(3);
        ASSERT_EQ(testnet_issue_coins(net, 0, sn, 3, payer_.c_str(), coins.data()), RESULT_SUCCESS);
        LockerPutResult put;
        ASSERT_EQ(locker_put(coins.data(), 3, kCode, nullptr, &put), RESULT_SUCCESS);
        ASSERT_EQ(put.success_count, 25);
        locker_.insert(locker_.end(), coins.begin(), coins.end());
        break;
      }
      case Op::Export:
      case Op::Move:
      case Op::Withdraw:
        issue(1, sn, 1);
        issue(0, sn + 1, 1);
        break;
      case Op::Convert: {
        // Three 1 TK TKv1 coins in one stack waiting in Import/TKv1.
        fs::create_directories(folder(WALLET_FOLDER_IMPORT_TKV1));
        std::vector<LegacyCoin> coins(3);
        const std::string stack = folder(WALLET_FOLDER_IMPORT_TKV1) + "/old-" + std::to_string(sn) + ".stack";
        ASSERT_EQ(testnet_issue_legacy_coins(service, 1, sn, 3, stack.c_str(), coins.data()), RESULT_SUCCESS);
        for (LegacyCoin& c : legacy_) crypto_wipe(&c, sizeof c);
        legacy_ = coins;  // this run's
        crypto_wipe(coins.data(), coins.size() * sizeof(LegacyCoin));
        break;
      }
    }
  }

  // The fixture's set-up for a child: the data folder, both wallets (this
  // one first), the network, and the conversion time-out when the test
  // installed it.
  std::vector<std::string> set_up_args(bool convert) {
    std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
    args.push_back(coin_child_arg("wallet", other_));
    if (convert) args.push_back(coin_child_arg("convert", "1"));
    return args;
  }

  // The arguments of a CoinFaultOp child running `op` with the failpoint
  // `point` of `hook` ("none": none) armed for its `hits`-th hit.
  std::vector<std::string> op_child_args(Op op, const char* hook, const char* point, int hits, bool ready) {
    std::vector<std::string> args = set_up_args(op == Op::Convert);
    args.push_back(coin_child_arg("op", op_name(op)));
    args.push_back(coin_child_arg("hook", hook));
    args.push_back(coin_child_arg("point", point));
    args.push_back(coin_child_arg("hits", std::to_string(hits)));
    args.push_back(coin_child_arg("ready", ready ? "1" : "0"));
    args.push_back(coin_child_arg("source", source_));
    args.push_back(coin_child_arg("out", out_));
    args.push_back(coin_child_arg("key", key_name_));
    return args;
  }

  void key_coin_for(Op op) {
    if (op != Op::Deposit && op != Op::Locker && op != Op::Convert) return;
    key_coin(990000);
    for (const auto& e : fs::directory_iterator(folder(WALLET_FOLDER_BANK))) key_name_ = e.path().filename().string();
  }

  CoinCensus census() {
    CoinCensus c = coin_census_take({wallet_, other_}, {source_, out_});
    // The locker holds its coins while 13 or more nodes list them all; it is
    // emptied when 13 or more list none. Anything between is no state a
    // settled run may leave.
    if (!locker_.empty()) {
      const int full = locker_full_on(), empty = locker_empty_on();
      if (full >= 13)
        for (const CoinRecord& c2 : locker_) c.hold(c2, "locker", -1);
      locker_split_ = full < 13 && empty < 13;
    }
    return c;
  }

  // Nodes whose locker of kCode holds `count` coins.
  int locker_nodes_holding(int count) {
    int nodes = 0;
    for (int i = 0; i < 25; ++i) {
      uint8_t key[16];
      locker_key_for_node(kCode, i, key);
      nodes += testnet_locker_count(lockers_, i, key) == count;
    }
    return nodes;
  }
  int locker_full_on() { return locker_nodes_holding(static_cast<int>(locker_.size())); }
  int locker_empty_on() { return locker_nodes_holding(0); }

  // Every node down (true) or up.
  void nodes_down(bool down) {
    set_knob(
        -1, down ? [](TestnetNodeKnobs* k) { k->down = 1; } : [](TestnetNodeKnobs* k) { k->down = 0; });
  }

  void recover() {
    BootRecoveryReport report;
    ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
  }

  // Nodes up, recovery and the health check that follows it at start (it
  // settles Limbo), the settled checks, and a second recovery that changes
  // nothing.
  // Nodes 0 .. up-1 answer, the others are down.
  void nodes_up(int up) {
    for (int n = 0; n < 25; ++n)
      set_knob(n, n < up ? [](TestnetNodeKnobs* k) { k->down = 0; } : [](TestnetNodeKnobs* k) { k->down = 1; });
  }

  // Coins the giver handed over (their copies outside the wallets before the
  // run, taken from there since) whose numbers still stand on 13 or more
  // nodes: the giver still owns them, whatever file the wallet holds. A copy
  // still where it was was never taken: a kill before the run changed
  // anything leaves it to be deposited again.
  int giver_owned(const CoinCensus& before) {
    int n = 0;
    for (const auto& [key, places] : before.held)
      for (const CoinPlace& p : places)
        if (p.folder < 0 && p.path.rfind(source_, 0) == 0 && !fs::exists(p.path) &&
            census_node_matches(net, p.coin) >= 13)
          ++n;
    return n;
  }

  void expect_settles(const CoinCensus& before) {
    nodes_down(false);
    recover();
    ASSERT_EQ(health_manager_start(), RESULT_SUCCESS);
    for (const std::string& w : {wallet_, other_}) {
      HealthCheckResult health;
      EXPECT_EQ(health_check_wallet(w.c_str(), &ops, true, &health), RESULT_SUCCESS);
    }
    health_manager_stop();
    const CoinCensus after = census();
    EXPECT_FALSE(locker_split_) << "the locker is neither full nor empty on 13 nodes";
    // A conversion adds the value of the legacy coins it consumed: every one
    // of them, once, their stacks retired.
    CoinCensus expected = before;
    if (!legacy_.empty()) {
      for (const LegacyCoin& c : legacy_) {
        uint8_t an[16];
        EXPECT_FALSE(testnet_coin_service_an(service, 0, c.generation, 0, c.serial_number, an))
            << "legacy coin not consumed: " << c.serial_number;
      }
      EXPECT_EQ(after.held_units(), before.held_units() + legacy_.size() * TK) << after.describe();
      for (const auto& e : fs::recursive_directory_iterator(folder(WALLET_FOLDER_IMPORT_TKV1)))
        EXPECT_FALSE(e.is_regular_file()) << "left unconverted: " << e.path();
      expected = after;
    }
    expect_census_settled(net, expected, after, {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED, WALLET_FOLDER_WITHDRAWN});
    EXPECT_EQ(giver_owned(before), 0) << "coins the giver still owns";
    recover();
    const CoinCensus again = census();
    EXPECT_EQ(again.describe(), after.describe()) << "a second recovery changed the wallets";
  }

  TestnetFixService* fix_ = nullptr;
  TestnetLockerService* lockers_ = nullptr;
  std::string other_, source_, out_, payer_, key_name_;
  std::vector<CoinRecord> locker_;  // coins put into the locker of kCode
  std::vector<LegacyCoin> legacy_;  // the legacy coins of the current conversion run
  bool locker_split_ = false;
};

// ---------------------------------------------------------------------------
// The table: journal kind x kill point, nodes down then up.

struct KillRow {
  Op op;
  Hook hook;
  const char* point;
  int hit;
  bool may_finish = false;  // the point may be gone from the path (a mended window)
};

std::string row_name(const ::testing::TestParamInfo<KillRow>& info) {
  std::string s = std::string(op_name(info.param.op)) +
                  (info.param.hook == Hook::Deposit && info.param.op != Op::Deposit ? "_ownership_" : "_") +
                  info.param.point + "_" + std::to_string(info.param.hit);
  for (char& c : s)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return s;
}

// Whether the coin was at `path` right after the kill.
bool killed_at(const CoinCensus& killed, const CoinKey& key, const std::string& path) {
  auto it = killed.held.find(key);
  if (it == killed.held.end()) return false;
  for (const CoinPlace& p : it->second)
    if (p.path == path) return true;
  return false;
}

class CoinFaultTable : public CoinFault, public ::testing::WithParamInterface<KillRow> {};

TEST_P(CoinFaultTable, NothingLostWithNodesDownSettledOnceWithNodesUp) {
  const KillRow row = GetParam();
  key_coin_for(row.op);
  prepare(row.op, 3000);
  const CoinCensus before = census();
  ASSERT_GT(before.held_units(), 0u);

  std::string output;
  const int status = test_child_run(
      "CoinFaultOp", op_child_args(row.op, kHookNames[static_cast<size_t>(row.hook)], row.point, row.hit, false),
      kCoinChildTimeoutMs, &output);
  const bool died =
      status == 128 + SIGKILL || status == TEST_CHILD_STOPPED || status == FS_FAILPOINT_EXIT_CODE;
  ASSERT_TRUE(died || (row.may_finish && status == 0))
      << "the child running " << op_name(row.op) << " did not stop at its failpoint " << row.point << " (hit "
      << row.hit << "): " << test_child_result_text(status, kCoinChildTimeoutMs) << "; its output:\n"
      << output;

  // Every node down: whatever the kill left is still held somewhere, and no
  // journal whose recovery needs the nodes' answers is gone.
  const CoinCensus killed = census();
  nodes_down(true);
  recover();
  const CoinCensus offline = census();
  for (const auto& [key, places] : killed.held)
    EXPECT_TRUE(offline.holds(key)) << "lost with every node down: " << int(key.denomination) << "/"
                                    << key.serial_number << " was at " << places[0].path;
  // A POWN journal whose coins the killed run had all committed (none left
  // in Suspect) is settled by grading alone and may go.
  bool suspect_left = false;
  for (const auto& [key, places] : killed.held)
    for (const CoinPlace& p : places) suspect_left |= p.folder == WALLET_FOLDER_SUSPECT;
  for (const std::string& j : killed.journals) {
    const bool pown = j.find(".pj") != std::string::npos;
    if (!(pown && suspect_left) && j.find(MAKE_CHANGE_JOURNAL_EXTENSION) == std::string::npos &&
        j.find(LOCKER_JOURNAL_EXTENSION) == std::string::npos)
      continue;
    EXPECT_TRUE(exists(j)) << "journal removed with every node down: " << j;
  }
  // Nothing filed into Bank or Fracked without the nodes' numbers.
  for (const auto& [key, places] : offline.held)
    for (const CoinPlace& p : places) {
      if ((p.folder == WALLET_FOLDER_BANK || p.folder == WALLET_FOLDER_FRACKED) && !killed_at(killed, key, p.path)) {
        EXPECT_GE(census_node_matches(net, p.coin), 13) << "filed unowned with every node down: " << p.path;
      }
    }

  expect_settles(before);
}

const KillRow kRows[] = {
    {Op::Deposit, Hook::Deposit, "after_unpack", 1},
    {Op::Deposit, Hook::Deposit, "after_snapshot", 1},
    {Op::Deposit, Hook::Deposit, "after_journal", 1},
    {Op::Deposit, Hook::Deposit, "after_pown", 1},
    {Op::Deposit, Hook::Deposit, "after_commit", 1},
    {Op::Deposit, Hook::Deposit, "after_grade", 1},
    // Taking a source file into Import by link and unlink left the coin under
    // both names when killed in between: deposited, and its stale copy still
    // in the source folder. Import files a killed unpack left were unpacked
    // again beside their coins in Grade: the coin twice in Bank.
    {Op::Deposit, Hook::Fs, "link_move.after_link", 1, true},
    {Op::Deposit, Hook::Fs, "link_move.after_link", 2, true},
    {Op::MakeChange, Hook::MakeChange, "after_journal", 1},
    {Op::MakeChange, Hook::MakeChange, "after_nodes", 1},
    {Op::MakeChange, Hook::MakeChange, "after_coins", 1},
    {Op::MakeChange, Hook::MakeChange, "after_changed", 1},
    {Op::MakeChange, Hook::Deposit, "after_journal", 1},  // the new coins' ownership step
    {Op::MakeChange, Hook::Deposit, "after_pown", 1},
    {Op::Locker, Hook::Locker, "after_journal", 1},
    {Op::Locker, Hook::Locker, "after_nodes", 1},
    {Op::Locker, Hook::Locker, "after_coins", 1},
    {Op::Export, Hook::Export, "export.staged", 1},
    {Op::Export, Hook::Export, "export.state1", 1},
    {Op::Export, Hook::Export, "export.moved", 1},
    {Op::Export, Hook::Export, "export.archived", 1},
    {Op::ExportWithChange, Hook::MakeChange, "after_nodes", 1},
    {Op::ExportWithChange, Hook::MakeChange, "after_coins", 1},
    {Op::ExportWithChange, Hook::Export, "export.staged", 1},
    {Op::Move, Hook::Fs, "link_move.after_link", 1},
    {Op::Move, Hook::Fs, "link_move.after_link", 2},
    {Op::Move, Hook::Fs, "link_move.after_unlink", 1},
    {Op::Withdraw, Hook::Fs, "link_move.after_link", 1},
    {Op::Withdraw, Hook::Fs, "link_move.after_unlink", 2},
};

INSTANTIATE_TEST_SUITE_P(Rows, CoinFaultTable, ::testing::ValuesIn(kRows), row_name);

// ---------------------------------------------------------------------------
// Credit sessions of the legacy conversion: three 1 TK TKv1 coins and one
// TKv2 coin (88 whole TK), staged under the batch id, become eight 1 TK and
// eight 10 TK coins. The session dies at a point of its own; the start-up
// recovery drains its credit journal, first with every node down.

constexpr const char* kCreditBatch = "credit-batch";

// The conversion and credit services on the simulated world, with a short
// conversion time-out so killed sessions settle quickly.
void start_credit_service(Testnet* net, TestnetCoinService* service, TestnetLockerService* lockers,
                          TestnetConvertService** convert, TestnetCreditService** credit) {
  ASSERT_EQ(testnet_convert_service_start(net, service, lockers, convert), RESULT_SUCCESS);
  ASSERT_EQ(testnet_credit_service_install(*convert, credit), RESULT_SUCCESS);
  ASSERT_EQ(install_convert_policy(), RESULT_SUCCESS);
}

struct CreditKill {
  const char* point;
  int hit;
};

class CoinFaultCredit : public CoinFault, public ::testing::WithParamInterface<CreditKill> {
 protected:
  void SetUp() override {
    CoinFault::SetUp();
    start_credit_service(net, service, lockers_, &convert_, &credit_);
    key_coin(990000);
  }
  void TearDown() override {
    sim.stop();
    testnet_credit_service_free(credit_);
    testnet_convert_service_free(convert_);
    CoinFault::TearDown();
  }
  std::string staged(int generation) const {
    return wallet_ + (generation == 1 ? "/Import/TKv1/Incomplete/" : "/Import/TKv2/Incomplete/") + kCreditBatch;
  }
  std::string journal() const { return wallet_ + "/Recovery/" + kCreditBatch + ".cjournal"; }
  // Stages the TKv1 stack and the TKv2 coin under the batch id, notes the
  // census, and runs the credit session in a child that dies at the kill point.
  void stage_and_kill(const CreditKill& kill, std::vector<LegacyCoin>& coins, CoinCensus* before) {
    fs::create_directories(staged(1));
    fs::create_directories(staged(2));
    ASSERT_EQ(testnet_issue_legacy_coins(service, 1, 1000, 3, (staged(1) + "/old.stack").c_str(), coins.data()),
              RESULT_SUCCESS);
    ASSERT_EQ(testnet_issue_legacy_coins(service, 2, 5000, 1, (staged(2) + "/old.bin").c_str(), coins.data() + 3),
              RESULT_SUCCESS);
    *before = census();
    const ConvertContext context = {wallet_.c_str(), "credit-task", 0, kCreditBatch};
    std::vector<std::string> args = coin_child_credit_args(coins, context, kill.point, kill.hit);
    const std::vector<std::string> set_up = set_up_args(true);
    args.insert(args.end(), set_up.begin(), set_up.end());
    ASSERT_TRUE(coin_child_ran("ConvertCreditInChild", args, FS_FAILPOINT_EXIT_CODE,
                               std::string("the credit session stopping at ") + kill.point + " (hit " +
                                   std::to_string(kill.hit) + ")"));
  }
  // Recovery with every node down: the journal, every coin the killed
  // session saved and the staged sources stay.
  void recover_offline_keeps_everything() {
    const CoinCensus killed = census();
    nodes_down(true);
    recover();
    const CoinCensus offline = census();
    for (const auto& [key, places] : killed.held)
      EXPECT_TRUE(offline.holds(key)) << "lost with every node down: " << places[0].path;
    EXPECT_TRUE(exists(journal()));
    EXPECT_TRUE(exists(staged(1) + "/old.stack"));
  }
  // Recovery with the nodes up: the journal gone, the 88 TK held, each coin
  // once, in Bank and owned. The census afterwards.
  CoinCensus recover_online_mints_once(const CoinCensus& before) {
    nodes_down(false);
    recover();
    CoinCensus after = census();
    EXPECT_FALSE(exists(journal()));
    EXPECT_TRUE(after.journals.empty());
    EXPECT_EQ(after.held_units(), before.held_units() + 88 * TK) << after.describe();
    for (const auto& [key, places] : after.held) {
      EXPECT_EQ(places.size(), 1u) << "held twice: " << places[0].path;
      EXPECT_EQ(places[0].folder, WALLET_FOLDER_BANK) << places[0].path;
      EXPECT_GE(census_node_matches(net, places[0].coin), 13) << "not owned: " << places[0].path;
    }
    return after;
  }
  int minted_on(int node) {
    TestnetCreditNodeState st{};
    EXPECT_EQ(testnet_credit_node_state(credit_, node, &st), RESULT_SUCCESS);
    return static_cast<int>(st.minted);
  }

  TestnetConvertService* convert_ = nullptr;
  TestnetCreditService* credit_ = nullptr;
};

TEST_P(CoinFaultCredit, NothingLostWithNodesDownMintedOnceWithNodesUp) {
  const CreditKill kill = GetParam();
  std::vector<LegacyCoin> coins(4);
  CoinCensus before;
  stage_and_kill(kill, coins, &before);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(exists(journal()));

  recover_offline_keeps_everything();

  // Nodes up: minted once, each coin held once in Bank, the sources retired.
  const CoinCensus after = recover_online_mints_once(before);
  int ones = 0, tens = 0;
  for (const auto& [key, places] : after.held) {
    ones += key.denomination == 0;
    tens += key.denomination == 1;
  }
  EXPECT_EQ(ones, 8);
  EXPECT_EQ(tens, 9);  // the key coin is one
  for (int n = 0; n < 25; ++n) EXPECT_EQ(minted_on(n), 16) << "node " << n;
  for (const LegacyCoin& c : coins) {
    uint8_t an[16];
    EXPECT_FALSE(testnet_coin_service_an(service, 0, c.generation, 0, c.serial_number, an)) << "not spent";
  }
  EXPECT_FALSE(exists(staged(1)));
  EXPECT_FALSE(exists(staged(2)));
  EXPECT_TRUE(exists(folder(WALLET_FOLDER_IMPORTED) + "/old.stack"));
  EXPECT_TRUE(exists(folder(WALLET_FOLDER_IMPORTED) + "/old.bin"));
  recover();
  EXPECT_EQ(census().describe(), after.describe()) << "a second recovery changed the wallets";
  for (int n = 0; n < 25; ++n) EXPECT_EQ(minted_on(n), 16) << "node " << n;
  for (LegacyCoin& c : coins) crypto_wipe(&c, sizeof c);
}

INSTANTIATE_TEST_SUITE_P(Points, CoinFaultCredit,
                         ::testing::Values(CreditKill{"credit.after_176", 2}, CreditKill{"credit.after_177", 1},
                                           CreditKill{"credit.after_save", 1}, CreditKill{"credit.after_save", 9}),
                         [](const ::testing::TestParamInfo<CreditKill>& param_info) {
                           std::string s =
                               std::string(param_info.param.point) + "_" + std::to_string(param_info.param.hit);
                           for (char& c : s)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return s;
                         });

// Nodes that mint only part of a pickup: 13 (or all 25) nodes mint at most
// three new targets per request, the others everything. The session dies
// right after its first 177, when most targets stand on 12 nodes or on none.
// With every node down the recovery decides nothing; with the nodes up (still
// minting part) it picks the journalled targets up again until every one is
// minted, and mints new ones for the value a dropped target left: each new
// coin owned, held once, and minted once on every node.
class CoinFaultCreditPartialMint : public CoinFaultCredit {
 protected:
  void killed_then_recovered(int limited);
};

void CoinFaultCreditPartialMint::killed_then_recovered(int limited) {
  TestnetConvertKnobs knobs;
  testnet_convert_knobs_init(&knobs);
  knobs.mint_limit = 3;
  for (int n = 0; n < limited; ++n)
    ASSERT_EQ(testnet_convert_set_knobs(convert_, n, CREDIT_CMD_PICKUP, &knobs), RESULT_SUCCESS);
  std::vector<LegacyCoin> coins(4);
  CoinCensus before;
  stage_and_kill(CreditKill{"credit.after_177", 1}, coins, &before);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(exists(journal()));
  for (int n = 0; n < 25; ++n) EXPECT_EQ(minted_on(n), n < limited ? 3 : 16) << "node " << n;

  recover_offline_keeps_everything();
  const CoinCensus after = recover_online_mints_once(before);
  // Every coin a node minted is held, and no whole TK of the credit is left
  // (what stays is the fraction of a TK no coin is made for).
  const int new_coins = static_cast<int>(after.held.size() - before.held.size());
  TestnetCreditNodeState st{};
  for (int n = 0; n < 25; ++n) {
    ASSERT_EQ(testnet_credit_node_state(credit_, n, &st), RESULT_SUCCESS);
    EXPECT_EQ(static_cast<int>(st.minted), new_coins) << "node " << n;
    EXPECT_LT(st.value, TK) << "credit left unminted on node " << n;
  }
  for (const LegacyCoin& c : coins) {
    uint8_t an[16];
    EXPECT_FALSE(testnet_coin_service_an(service, 0, c.generation, 0, c.serial_number, an)) << "not spent";
  }
  EXPECT_TRUE(exists(folder(WALLET_FOLDER_IMPORTED) + "/old.stack"));
  recover();
  EXPECT_EQ(census().describe(), after.describe()) << "a second recovery changed the wallets";
  for (LegacyCoin& c : coins) crypto_wipe(&c, sizeof c);
}

TEST_F(CoinFaultCreditPartialMint, ThirteenNodesMintingPartAreFinishedOnce) { killed_then_recovered(13); }

TEST_F(CoinFaultCreditPartialMint, EveryNodeMintingPartIsFinishedOnce) { killed_then_recovered(25); }

// A session stopped before any node saw it: killed just before its journal
// (the staging folder alone) or just after (journal published, no 176 sent).
// With every node down and with 12 up nothing is decided and nothing lost;
// with the nodes up the staged files without a journal go back to Import
// (never to Imported: their coins are still authentic) and the same start
// converts them; under a journal the nodes answer "unknown transaction" (its
// 176 may yet come late), so the recovery sends the staged coins' 176 again
// under that transaction. Either way they are converted exactly once.
class CoinFaultCreditUnsent : public CoinFaultCredit {
 protected:
  void up_to(int nodes) {
    for (int n = 0; n < 25; ++n)
      set_knob(n, n < nodes ? [](TestnetNodeKnobs* k) { k->down = 0; } : [](TestnetNodeKnobs* k) { k->down = 1; });
  }
};

TEST_P(CoinFaultCreditUnsent, StagedFilesReturnAndConvertOnce) {
  const CreditKill kill = GetParam();
  std::vector<LegacyCoin> coins(4);
  CoinCensus before;
  stage_and_kill(kill, coins, &before);
  if (HasFatalFailure()) return;
  const bool published = exists(journal());
  EXPECT_EQ(published, std::string(kill.point) == "credit.after_journal");

  for (int up : {0, 12}) {
    SCOPED_TRACE(up);
    up_to(up);
    recover();
    EXPECT_FALSE(exists(folder(WALLET_FOLDER_IMPORTED) + "/old.stack")) << "retired with " << up << " nodes up";
    if (published) {
      EXPECT_TRUE(exists(journal()));
      EXPECT_TRUE(exists(staged(1) + "/old.stack"));
    } else {
      EXPECT_TRUE(exists(staged(1) + "/old.stack") || exists(folder(WALLET_FOLDER_IMPORT_TKV1) + "/old.stack"));
    }
    EXPECT_EQ(census().held_units(), before.held_units());
  }

  up_to(25);
  recover();
  const CoinCensus after = census();
  EXPECT_FALSE(exists(journal()));
  EXPECT_FALSE(exists(staged(1)));
  EXPECT_FALSE(exists(staged(2)));
  EXPECT_TRUE(exists(folder(WALLET_FOLDER_IMPORTED) + "/old.stack"));
  EXPECT_TRUE(exists(folder(WALLET_FOLDER_IMPORTED) + "/old.bin"));
  EXPECT_EQ(after.held_units(), before.held_units() + 88 * TK) << after.describe();
  for (const auto& [key, places] : after.held) {
    EXPECT_EQ(places.size(), 1u) << "held twice: " << places[0].path;
    EXPECT_GE(census_node_matches(net, places[0].coin), 13) << "not owned: " << places[0].path;
  }
  for (const LegacyCoin& c : coins) {
    uint8_t an[16];
    EXPECT_FALSE(testnet_coin_service_an(service, 0, c.generation, 0, c.serial_number, an)) << "not spent";
  }
  recover();
  EXPECT_EQ(census().describe(), after.describe()) << "a second recovery changed the wallets";
  for (LegacyCoin& c : coins) crypto_wipe(&c, sizeof c);
}

INSTANTIATE_TEST_SUITE_P(Points, CoinFaultCreditUnsent,
                         ::testing::Values(CreditKill{"credit.before_journal", 1},
                                           CreditKill{"credit.after_journal", 1}),
                         [](const ::testing::TestParamInfo<CreditKill>& param_info) {
                           std::string s = param_info.param.point;
                           for (char& c : s)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return s;
                         });

// ---------------------------------------------------------------------------
// Kills at seeded random moments. OMBRIX_KILL_RUNS sets the kills per test
// (a soak run); the suite runs nine.

class CoinKillRuns : public CoinFault, public ::testing::WithParamInterface<Op> {
 protected:
  void SetUp() override {
    CoinFault::SetUp();
    if (GetParam() != Op::Convert) return;
    start_credit_service(net, service, lockers_, &convert_, &credit_);
  }
  void TearDown() override {
    sim.stop();
    if (credit_ != nullptr) testnet_credit_service_free(credit_);
    if (convert_ != nullptr) testnet_convert_service_free(convert_);
    for (LegacyCoin& c : legacy_) crypto_wipe(&c, sizeof c);
    CoinFault::TearDown();
  }
  TestnetConvertService* convert_ = nullptr;
  TestnetCreditService* credit_ = nullptr;

  // Runs the operation in a child, SIGKILLed `delay_us` after the child
  // says the operation starts (never when negative). Answers the child's
  // wait answer (0, or 128 + SIGKILL when the kill came first);
  // `elapsed_us` (optional) gets the time from that start to the end and
  // `output` (optional) the child's output. A child that never got to the
  // operation or outlived its limit fails the test, its output shown.
  // `extra` adds arguments to the child's.
  int run_child(Op op, int delay_us, int64_t* elapsed_us = nullptr, std::string* output = nullptr,
                const std::vector<std::string>& extra = {}) {
    const std::string output_path = child_output_.file("child.txt");
    unlink(output_path.c_str());
    int ready = -1;
    std::vector<std::string> args = op_child_args(op, "none", "", 0, true);
    args.insert(args.end(), extra.begin(), extra.end());
    const pid_t child = test_child_start_signalling("CoinFaultOp", args, output_path, &ready);
    if (child <= 0) {
      ADD_FAILURE() << "could not start the child running " << op_name(op);
      return TEST_CHILD_NOT_STARTED;
    }
    if (!test_child_wait_ready(child, ready, kChildReadyLimitMs)) {
      const int result = test_program_kill(child);
      ADD_FAILURE() << "the child running " << op_name(op) << " did not get to the operation within "
                    << kChildReadyLimitMs / 1000 << " s (" << test_child_result_text(result, kChildReadyLimitMs)
                    << "); its output:\n"
                    << test_read_file(output_path);
      return TEST_CHILD_NOT_STARTED;
    }
    const auto t0 = std::chrono::steady_clock::now();
    int result;
    if (delay_us >= 0) {
      usleep(static_cast<useconds_t>(delay_us));
      result = test_program_kill(child);  // a child already gone answers its exit
    } else {
      result = test_program_wait(child, kCoinChildTimeoutMs);
    }
    if (elapsed_us != nullptr)
      *elapsed_us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    const std::string text = test_read_file(output_path);
    if (output != nullptr) *output = text;
    if (result == TEST_CHILD_HUNG || result == TEST_CHILD_NOT_STARTED)
      ADD_FAILURE() << "the child running " << op_name(op) << ": "
                    << test_child_result_text(result, kCoinChildTimeoutMs) << "; its output:\n"
                    << text;
    return result;
  }
  TestDir child_output_{"coin_fault_child"};
};

TEST_P(CoinKillRuns, EveryCoinSettledAfterAKillAtARandomMoment) {
  const Op op = GetParam();
  // Each run of an export with change breaks a coin: the slowest, one kill.
  int runs = op == Op::ExportWithChange ? 1 : 2;
  if (const char* env = getenv("OMBRIX_KILL_RUNS"); env != nullptr && atoi(env) > 0) runs = atoi(env);
  key_coin_for(op);
  std::mt19937 random(0x5EED0000u + static_cast<unsigned>(op));

  // One whole run first: the kills fall anywhere in a span a quarter longer
  // than the quickest whole run seen (the first may pay for one-off set-up;
  // a run the kill came too late for counts as a whole run).
  // A first deposit while the nodes are down, then with 12 up: whatever the
  // moment of the kill, the start with the nodes down and with 12 up decides
  // nothing, and the start with every node up owns each coin once.
  const bool offline = op == Op::FirstDepositOffline;
  auto offline_starts = [&](const CoinCensus& before) {
    if (!offline) return;
    for (int up : {0, 12}) {
      nodes_up(up);
      recover();
      EXPECT_EQ(census().held_units(), before.held_units()) << "lost with " << up << " nodes up";
    }
  };
  prepare(op, 2990);
  CoinCensus before = census();
  int64_t whole_us = 0;
  if (offline) nodes_up(12);
  std::string output;
  const int whole = run_child(op, -1, &whole_us, &output);
  ASSERT_EQ(whole, 0) << "the whole run of " << op_name(op) << ": "
                      << test_child_result_text(whole, kCoinChildTimeoutMs) << "; its output:\n"
                      << output;
  offline_starts(before);
  expect_settles(before);

  int untouched = 0, midway = 0;
  for (int i = 0; i < runs && !HasFailure(); ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    prepare(op, 3000 + 10 * static_cast<uint32_t>(i));
    before = census();
    const int delay = std::uniform_int_distribution<int>(0, static_cast<int>(whole_us + whole_us / 4))(random);
    int64_t us = 0;
    if (offline) nodes_up(i % 2 == 0 ? 0 : 12);
    const int status = run_child(op, delay, &us);
    ASSERT_NE(status, TEST_CHILD_NOT_STARTED);
    ASSERT_NE(status, TEST_CHILD_HUNG);
    const bool killed = status > 128;
    if (!killed) whole_us = std::min(whole_us, us);
    if (killed) {
      const CoinCensus at_kill = census();
      if (at_kill.describe() == before.describe() && at_kill.journals.empty())
        ++untouched;
      else
        ++midway;
    }
    offline_starts(before);
    expect_settles(before);
  }
  RecordProperty("killed_midway", midway);
  printf("%s: whole run %lld us; %d kills: %d part-way, %d before any change, %d after the end\n", op_name(op),
         static_cast<long long>(whole_us), runs, midway, untouched, runs - midway - untouched);
}

INSTANTIATE_TEST_SUITE_P(Ops, CoinKillRuns,
                         ::testing::Values(Op::Deposit, Op::MakeChange, Op::Export, Op::ExportWithChange, Op::Move,
                                           Op::FirstDepositOffline, Op::Convert),
                         [](const ::testing::TestParamInfo<Op>& param_info) {
                           return std::string(op_name(param_info.param));
                         });

// ---------------------------------------------------------------------------
// Lost, cut and late replies instead of a kill. Before each run a seeded
// random set of nodes acts on the operation's requests but loses its reply,
// cuts it mid-body or sends it long after the child's attempt time-out; the
// other nodes answer. The child runs the operation to its end, whatever it
// decides; then the replies are mended and the next start settles: with
// every node down and with 12 up nothing is lost and no journal goes, with
// all up every coin is settled as after a kill. Even runs silence 1 to 12
// nodes (the run may decide on the others' answers), odd runs 13 or more
// (it may not, and leaves its journal to the start). OMBRIX_KILL_RUNS sets
// the runs per test here too; two by default.

enum class ReplyFault { Lost, Cut, Late };
constexpr const char* kReplyFaultNames[] = {"lost", "cut", "late"};
static_assert(sizeof kReplyFaultNames / sizeof kReplyFaultNames[0] == static_cast<size_t>(ReplyFault::Late) + 1,
              "a name for every ReplyFault");

// The child's attempt time-out in these runs: each request a silent node
// gets costs one, and a late reply (kMakeChangeLateMs) comes far after it.
constexpr int kReplyRunAttemptMs = 500;

// The silent nodes and what each does with its replies.
using ReplyPlan = std::vector<std::pair<int, ReplyFault>>;

std::string describe_plan(ReplyPlan plan) {
  std::sort(plan.begin(), plan.end());
  std::string out = std::to_string(plan.size()) + " nodes silent:";
  for (const auto& [node, fault] : plan)
    out += " " + std::to_string(node) + " " + kReplyFaultNames[static_cast<int>(fault)];
  return out;
}

class CoinReplyRuns : public CoinKillRuns {
 protected:
  void SetUp() override {
    CoinKillRuns::SetUp();
    if (HasFatalFailure()) return;
    if (GetParam() == Op::Locker) {
      ASSERT_EQ(download_answers_.install(net), RESULT_SUCCESS);
    }
  }
  void TearDown() override {
    change_replies_.reset();  // before the network stops
    CoinKillRuns::TearDown();
  }

  // A seeded random plan: `fewest` to `most` nodes, each with a fault.
  static ReplyPlan draw_plan(std::mt19937* random, int fewest, int most) {
    std::vector<int> nodes(25);
    for (int n = 0; n < 25; ++n) nodes[n] = n;
    std::shuffle(nodes.begin(), nodes.end(), *random);
    const int count = std::uniform_int_distribution<int>(fewest, most)(*random);
    ReplyPlan plan;
    for (int k = 0; k < count; ++k)
      plan.emplace_back(nodes[k], static_cast<ReplyFault>(std::uniform_int_distribution<int>(0, 2)(*random)));
    return plan;
  }

  // Make change (also an export's) through MakeChangeReplies: a lost reply is
  // its 9/90's alone. The download through LockerDownloadAnswers (its 8/8's)
  // and the node knobs. A cut or late node is so for every request it gets;
  // late is kMakeChangeLateMs for both.
  void silence(Op op, const ReplyPlan& plan) {
    if (op == Op::Locker) {
      for (const auto& [node, fault] : plan) {
        if (fault == ReplyFault::Lost) download_answers_.withhold(node);
        if (fault == ReplyFault::Cut) set_knob(node, [](TestnetNodeKnobs* k) { k->close_mid_body = 1; });
        if (fault == ReplyFault::Late) set_knob(node, [](TestnetNodeKnobs* k) { k->delay_ms = kMakeChangeLateMs; });
      }
      return;
    }
    change_replies_ = std::make_unique<MakeChangeReplies>(net);
    ASSERT_TRUE(change_replies_->ok());
    for (const auto& [node, fault] : plan)
      ASSERT_EQ(change_replies_->set(node, 1,
                                     fault == ReplyFault::Lost  ? MakeChangeReply::kLost
                                     : fault == ReplyFault::Cut ? MakeChangeReply::kCut
                                                                : MakeChangeReply::kLate),
                RESULT_SUCCESS);
  }

  // Every node answers again (replies already on their way stay late).
  void mend() {
    change_replies_.reset();
    if (GetParam() != Op::Locker) return;
    download_answers_.answer(-1);
    set_knob(-1, [](TestnetNodeKnobs* k) {
      k->close_mid_body = 0;
      k->delay_ms = 0;
    });
  }

  std::unique_ptr<MakeChangeReplies> change_replies_;
  LockerDownloadAnswers download_answers_;  // outlives the network: its handlers point here
};

TEST_P(CoinReplyRuns, EveryCoinSettledAfterLostCutOrLateReplies) {
  const Op op = GetParam();
  int runs = 2;
  if (const char* env = getenv("OMBRIX_KILL_RUNS"); env != nullptr && atoi(env) > 0) runs = atoi(env);
  key_coin_for(op);
  std::mt19937 random(0x5EED0100u + static_cast<unsigned>(op));
  const std::vector<std::string> attempt = {coin_child_arg("attempt_ms", std::to_string(kReplyRunAttemptMs))};

  int settled_by_run = 0;
  for (int i = 0; i < runs && !HasFailure(); ++i) {
    const ReplyPlan plan = i % 2 == 0 ? draw_plan(&random, 1, 12) : draw_plan(&random, 13, 25);
    SCOPED_TRACE("run " + std::to_string(i) + ", " + describe_plan(plan));
    prepare(op, 3000 + 10 * static_cast<uint32_t>(i));
    const CoinCensus before = census();
    silence(op, plan);
    if (HasFatalFailure()) return;
    std::string output;
    const int status = run_child(op, -1, nullptr, &output, attempt);
    mend();
    ASSERT_EQ(status, 0) << "the run of " << op_name(op) << ": " << test_child_result_text(status, kCoinChildTimeoutMs)
                         << "; its output:\n"
                         << output;

    // The start with every node down and with 12 up decides nothing.
    const CoinCensus ran = census();
    settled_by_run += ran.journals.empty();
    for (int up : {0, 12}) {
      nodes_up(up);
      recover();
      const CoinCensus offline = census();
      for (const auto& [key, places] : ran.held)
        EXPECT_TRUE(offline.holds(key)) << "lost with " << up << " nodes up: " << int(key.denomination) << "/"
                                        << key.serial_number << " was at " << places[0].path;
      for (const std::string& j : ran.journals)
        EXPECT_TRUE(exists(j)) << "journal removed with " << up << " nodes up: " << j;
    }
    expect_settles(before);
  }
  RecordProperty("settled_by_run", settled_by_run);
  printf("%s: %d runs with lost, cut or late replies: %d settled by the run, %d by the next start\n", op_name(op), runs,
         settled_by_run, runs - settled_by_run);
}

INSTANTIATE_TEST_SUITE_P(Ops, CoinReplyRuns, ::testing::Values(Op::MakeChange, Op::ExportWithChange, Op::Locker),
                         [](const ::testing::TestParamInfo<Op>& param_info) {
                           return std::string(op_name(param_info.param));
                         });

}  // namespace

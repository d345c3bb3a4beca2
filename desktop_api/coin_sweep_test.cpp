// The coin-safety sweep: every operation that moves coins, run against the
// simulated nodes under every shape of an outcome the client cannot know
// (answers lost after the nodes acted, the nodes acting after the client
// stopped waiting, a start while late requests are in flight, the start
// killed part-way). After the world settles (late actions landed, two starts
// and a health check) one invariant holds: the value the wallets own on 13
// or more nodes, plus what they handed over and can name (exported files,
// lockers whose code the operation reported or a journal keeps), equals the
// value before, and no coin lies in a locker nobody names.
//
// Each row prints "operation | shape | value before | value after"; with
// OMBRIX_COIN_SWEEP_TABLE set it also appends the line to that file. The
// Quick rows (one cheap shape per operation) run in the normal suite; the
// Whole rows exist only with OMBRIX_COIN_SWEEP=1 (scripts/stress.sh --sweep).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/coin_census_test_support.h"
#include "coins/coin_import.h"
#include "coins/deposit.h"
#include "coins/health.h"
#include "coins/locker.h"
#include "coins/make_change.h"
#include "coins/t10_session.h"
#include "coins/tx_list.h"
#include "coins/upgrade.h"
#include "core/coin_status.h"
#include "core/fs_durable.h"
#include "core/timing_policy.h"
#include "desktop_api/coin_world_test_support.h"
#include "desktop_api/sync_pass.h"
#include "desktop_api/wallet_requests.h"
#include "mail/drafts.h"
#include "testing/process_test_support.h"
#include "testnet/convert_service.h"
#include "testnet/credit_service.h"
#include "testnet/fix_service.h"
#include "testnet/legacy_coins.h"

namespace {

namespace fs = std::filesystem;
using coin_test::CoinCensus;
using coin_test::CoinKey;

constexpr uint64_t TK = 100000000ULL;
// The attempt time-out of the sweep's world: each request a silent node gets
// costs one, and late nodes act at 1.5 or 3 times it.
constexpr uint32_t kAttemptMs = 1000;
// The conversion's own attempt time-out.
constexpr uint32_t kConvertAttemptMs = 1500;
// Bounds, not speed goals: late actions landing, a start in a child.
constexpr int kLandLimitMs = 60000;
constexpr int kStartChildLimitMs = 180000;
constexpr const char* kDownloadCode = "KT12-AB34-CD56";  // the locker a download empties
constexpr const char* kUploadCode = "UP34-CD56-EF78";    // the user's code of an upload
constexpr const char* kOtherWallet = "Other";            // a move's destination

enum class Op {
  FirstDeposit,
  KeyedDeposit,
  Convert,
  MakeChange,
  Export,
  ExportWithChange,
  Move,
  LockerExport,
  LockerUpload,
  LockerDownload,
  HealFix,
};
constexpr const char* kOpNames[] = {"first deposit (summing)", "keyed deposit", "legacy conversion",
                                    "make change", "export", "export with change", "move between wallets",
                                    "export to a locker", "locker upload", "locker download", "heal and fix"};
constexpr const char* kOpIds[] = {"FirstDeposit", "KeyedDeposit", "Convert",      "MakeChange",
                                  "Export",       "ExportWithChange", "Move",      "LockerExport",
                                  "LockerUpload", "LockerDownload",   "HealFix"};
static_assert(sizeof kOpNames / sizeof kOpNames[0] == static_cast<size_t>(Op::HealFix) + 1, "a name for every Op");
static_assert(sizeof kOpIds / sizeof kOpIds[0] == static_cast<size_t>(Op::HealFix) + 1, "an id for every Op");

enum class Shape {
  Lost12,          // nodes 0-11 act and never answer
  Lost13,          // nodes 0-12
  Lost25,          // every node
  Late13Short,     // nodes 12-24 act 1.5 attempt time-outs after the request, no answer
  Late13Long,      // the same at 3 time-outs
  Late25Short,     // every node, 1.5 time-outs
  Late25Long,      // every node, 3 time-outs
  StartWhileLate,  // every node 3 time-outs late, then a start answered at once while they wait
  StartKilled,     // every node 3 time-outs late, then the start killed part-way in a child while they wait
};
constexpr const char* kShapeNames[] = {"answers lost on 12", "answers lost on 13", "answers lost on 25",
                                       "13 late at 1.5x",    "13 late at 3x",      "25 late at 1.5x",
                                       "25 late at 3x",      "start while late",   "start killed"};
constexpr const char* kShapeIds[] = {"Lost12",      "Lost13",     "Lost25",         "Late13Short", "Late13Long",
                                     "Late25Short", "Late25Long", "StartWhileLate", "StartKilled"};
static_assert(sizeof kShapeNames / sizeof kShapeNames[0] == static_cast<size_t>(Shape::StartKilled) + 1,
              "a name for every Shape");
static_assert(sizeof kShapeIds / sizeof kShapeIds[0] == static_cast<size_t>(Shape::StartKilled) + 1,
              "an id for every Shape");

const char* name_of(Op op) { return kOpNames[static_cast<size_t>(op)]; }
const char* name_of(Shape s) { return kShapeNames[static_cast<size_t>(s)]; }

// Rows known to lose value until their mend is merged: each prints its line
// marked and does not fail. Lift a row once its mend lands; when every mend
// is in, the list is empty.
const std::set<std::pair<Op, Shape>> kKnownLosses = {};

// The commands that change numbers on the nodes: POWN and POWN SUM, FIX2,
// the locker's download and puts, MakeChange and the conversion's switch,
// authenticate and pickup. Every shape's fault is set on all of them; an
// operation meets those it sends.
struct Command {
  uint8_t group, command;
};
constexpr Command kMovingCommands[] = {{1, 20}, {1, 21}, {2, 61},   {8, 8},    {8, 80},
                                       {8, 82}, {9, 90}, {10, 175}, {10, 176}, {10, 177}};

// "12.5 TK"
std::string tk(uint64_t units) {
  std::string s = std::to_string(units / TK);
  uint64_t frac = units % TK;
  if (frac != 0) {
    char buf[16];
    snprintf(buf, sizeof buf, "%08llu", static_cast<unsigned long long>(frac));
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + " TK";
}

// The sweep's world: every node waited for up to kAttemptMs.
DesktopTestWorldOptions sweep_options() {
  DesktopTestWorldOptions o = coin_world::world_options();
  o.net.policy.attempt_timeout_ms = kAttemptMs;
  return o;
}

CoreResult install_convert_attempt() {
  TimingPolicy policy;
  policy_get(&policy);
  policy.convert_base_timeout_ms = kConvertAttemptMs;
  return policy_install(&policy);
}

// One start's coin work: the start-up recovery of every journal, then the
// sync pass's settling of locker exports (the other parts of the pass
// skipped).
void sweep_start(const TransportOps* transport) {
  BootRecoveryReport report;
  coin_boot_recovery(transport, &report);
  SyncRequest r{};
  r.budget_ms = 30000;
  r.max_messages = 20;
  r.skip_beacons = 1;
  r.skip_pending = 1;
  SyncReport sync;
  inproc_sync_pass(&r, &sync);
}

// The start in a child ends at the first point any of its recoveries
// passes: a deposit, make-change or locker failpoint, or its first durable
// rename.
void end_the_start_here(const char* point) {
  fprintf(stderr, "child: the start ends at %s\n", point);
  fflush(stderr);
  _exit(TEST_CHILD_STOPPED);
}

// args: the world (child_args()). A start over the parent's world that dies
// part-way.
TEST_CHILD(CoinSweepStart) {
  DesktopTestChildWorld world;
  CoreResult rc = world.attach(args, 0, sweep_options());
  if (rc == RESULT_SUCCESS)
    rc = wallet_registry_add((world.wallets() + "/" + ENCRYPTION_KEYS_WALLET_NAME).c_str(), 0);
  if (rc == RESULT_SUCCESS) rc = wallet_registry_add((world.wallets() + "/" + kOtherWallet).c_str(), 0);
  if (rc == RESULT_SUCCESS) rc = install_convert_attempt();
  if (rc == RESULT_SUCCESS) rc = t10_refresh_encrypted_cache();
  if (rc != RESULT_SUCCESS) {
    fprintf(stderr, "child: the world could not be attached (%d)\n", static_cast<int>(rc));
    return 1;
  }
  deposit_test_set_failpoint(end_the_start_here);
  make_change_test_set_failpoint(end_the_start_here);
  locker_test_set_failpoint(end_the_start_here);
  fs_failpoint_arm("rename_durable.after_rename", 1);
  sweep_start(world.transport());
  return 0;
}

// What a row found: the value, and the coins it could not count.
struct Worth {
  uint64_t units = 0;
  std::vector<std::string> forgotten;  // coins in a locker no one names
};

class CoinSweep : public coin_world::CoinWorldTest, public ::testing::WithParamInterface<std::tuple<Op, Shape>> {
 protected:
  DesktopTestWorldOptions options() const override { return sweep_options(); }

  void SetUp() override {
    const Op op = std::get<0>(GetParam());
    CoinWorldTest::SetUp();
    if (HasFatalFailure()) return;
    // A first deposit finds no key coin anywhere: it sums.
    if (op == Op::FirstDeposit)
      for (const std::string& name : files(WALLET_FOLDER_BANK, keys_wallet()))
        fs::remove(folder(WALLET_FOLDER_BANK, keys_wallet()) + "/" + name);
    other_ = world_.wallets() + "/" + kOtherWallet;
    ASSERT_EQ(RESULT_SUCCESS, wallet_create_folders(other_.c_str()));
    ASSERT_EQ(RESULT_SUCCESS, wallet_registry_add(other_.c_str(), 0));
    source_ = world_.data_root() + "/source";
    out_ = world_.data_root() + "/out";
    payer_ = world_.data_root() + "/payer";
    fs::create_directories(source_);
    fs::create_directories(payer_);
    ASSERT_EQ(RESULT_SUCCESS, testnet_fix_service_start(world_.net(), &fix_));
    if (op == Op::Convert) {
      ASSERT_EQ(RESULT_SUCCESS, testnet_convert_service_start(world_.net(), world_.coins(), lockers, &convert_));
      ASSERT_EQ(RESULT_SUCCESS, testnet_credit_service_install(convert_, &credit_));
      ASSERT_EQ(RESULT_SUCCESS, install_convert_attempt());
    }
  }
  void TearDown() override {
    CoinWorldTest::TearDown();  // the network stops before its services are freed
    if (credit_ != nullptr) testnet_credit_service_free(credit_);
    if (convert_ != nullptr) testnet_convert_service_free(convert_);
    if (fix_ != nullptr) testnet_fix_service_free(fix_);
    for (LegacyCoin& c : legacy_) memset(&c, 0, sizeof c);
  }

  std::string keys_wallet() const { return world_.wallets() + "/" + ENCRYPTION_KEYS_WALLET_NAME; }
  std::vector<std::string> wallets() const {
    return {world_.default_wallet(), world_.mail_wallet(), keys_wallet(), other_};
  }
  uint32_t attempt_ms(Op op) const { return op == Op::Convert ? kConvertAttemptMs : kAttemptMs; }

  // The coins each operation starts from.
  void prepare(Op op) {
    switch (op) {
      case Op::FirstDeposit:
      case Op::KeyedDeposit:
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, 3000, 1, source_.c_str(), nullptr));
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 0, 3001, 2, source_.c_str(), nullptr));
        break;
      case Op::Convert: {
        const std::string stacks = folder(WALLET_FOLDER_IMPORT_TKV1);
        fs::create_directories(stacks);
        legacy_.resize(3);
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_legacy_coins(world_.coins(), TESTNET_LEGACY_TKV1, 3000, 3,
                                                            (stacks + "/old-3000.stack").c_str(), legacy_.data()));
        break;
      }
      case Op::MakeChange:
      case Op::ExportWithChange:
        issue(1, 3000, 1);
        break;
      case Op::Export:
      case Op::Move:
        issue(1, 3000, 1);
        issue(0, 3001, 1);
        break;
      case Op::LockerExport:
      case Op::LockerUpload:
        issue(0, 3000, 3);
        break;
      case Op::LockerDownload: {
        std::vector<CoinRecord> coins(3);
        ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 0, 3000, 3, payer_.c_str(), coins.data()));
        LockerPutResult put;
        ASSERT_EQ(RESULT_SUCCESS, locker_put(coins.data(), 3, kDownloadCode, nullptr, &put));
        ASSERT_EQ(25, put.success_count);
        named_.insert(kDownloadCode);  // the code the user was handed
        break;
      }
      case Op::HealFix: {
        // A coin five nodes hold another number for, and a 10 TK coin beside.
        const CoinRecord fracked = issue(0, 3000, 1, WALLET_FOLDER_FRACKED)[0];
        uint8_t other[16];
        memset(other, 0x5A, sizeof other);
        for (int node = 0; node < 5; ++node)
          ASSERT_EQ(RESULT_SUCCESS, testnet_node_set_coin_an(world_.net(), node, 0, fracked.serial_number, other));
        issue(1, 3001, 1);
        break;
      }
    }
  }

  // The operation itself; `reported` gets a locker code it answered with.
  void run(Op op) {
    DesktopApiResult result{};
    switch (op) {
      case Op::FirstDeposit:
      case Op::KeyedDeposit: {
        ApiDepositRequest r{};
        r.source_folder = source_.c_str();
        r.memo = "sweep";
        ApiDepositResult out{};
        desktop_api_wallet_deposit(ctx(), &r, &out, &result);
        break;
      }
      case Op::Convert: {
        uint32_t converted = 0, expired = 0, counterfeit = 0;
        coin_pipeline_lock();
        upgrade_convert(world_.default_wallet().c_str(), world_.transport(), UPGRADE_MODE_TKV1, false, "sweep",
                        nullptr, nullptr, &converted, &expired, &counterfeit, nullptr, 20, 40);
        coin_pipeline_unlock();
        break;
      }
      case Op::MakeChange: {
        MakeChangeRequest req;
        make_change_request_init(&req);
        const std::string wallet = world_.default_wallet();
        req.wallet_path = wallet.c_str();
        req.denomination = 1;
        MakeChangeResult out;
        cmd_make_change(&req, &out);
        break;
      }
      case Op::Export:
      case Op::ExportWithChange: {
        ApiExportFileResult out{};
        desktop_api_wallet_export_file(ctx(), op == Op::Export ? 11 : 3, out_.c_str(), &out, &result);
        break;
      }
      case Op::Move: {
        std::vector<std::string> names = files(WALLET_FOLDER_BANK);
        std::vector<const char*> ptrs;
        for (const std::string& n : names) ptrs.push_back(n.c_str());
        wallet_move_gated(world_.default_wallet().c_str(), other_.c_str(), ptrs.data(), static_cast<int>(ptrs.size()));
        break;
      }
      case Op::LockerExport: {
        ApiExportResult out{};
        if (desktop_api_wallet_export(ctx(), 3, &out, &result) == DESKTOP_API_OK && out.locker_code[0] != '\0')
          named_.insert(out.locker_code);
        break;
      }
      case Op::LockerUpload: {
        ApiLockerUpload out{};
        // An answer of OK, or of an unknown outcome that tells the user to
        // keep the code, names the locker.
        if (desktop_api_locker_upload(ctx(), kUploadCode, 3, &out, &result) == DESKTOP_API_OK ||
            strncmp(result.message, "locker upload outcome unknown", strlen("locker upload outcome unknown")) == 0)
          named_.insert(kUploadCode);
        break;
      }
      case Op::LockerDownload: {
        ApiAddFunds out{};
        desktop_api_wallet_add_funds(ctx(), kDownloadCode, &out, &result);
        break;
      }
      case Op::HealFix: {
        ApiHealResult out{};
        desktop_api_wallet_heal(ctx(), 30000, &out, &result);
        break;
      }
    }
    answer_ = result.message;
  }

  // The shape's faults on every command that changes numbers.
  void set_faults(Op op, Shape shape) {
    TestnetCommandFault fault;
    testnet_command_fault_init(&fault);
    int first = 0, last = 24;
    switch (shape) {
      case Shape::Lost12:
        last = 11;
        fault.kind = TESTNET_FAULT_NO_ANSWER;
        break;
      case Shape::Lost13:
        last = 12;
        fault.kind = TESTNET_FAULT_NO_ANSWER;
        break;
      case Shape::Lost25:
        fault.kind = TESTNET_FAULT_NO_ANSWER;
        break;
      case Shape::Late13Short:
      case Shape::Late13Long:
        first = 12;
        [[fallthrough]];
      case Shape::Late25Short:
      case Shape::Late25Long:
      case Shape::StartWhileLate:
      case Shape::StartKilled:
        fault.kind = TESTNET_FAULT_LATE;
        fault.late_ms = shape == Shape::Late13Short || shape == Shape::Late25Short ? attempt_ms(op) * 3 / 2
                                                                                   : attempt_ms(op) * 3;
        break;
    }
    for (int node = first; node <= last; ++node)
      for (const Command& c : kMovingCommands)
        ASSERT_EQ(RESULT_SUCCESS, testnet_set_command_fault(world_.net(), node, c.group, c.command, &fault));
  }

  // Faults cleared and every late action landed.
  void settle_world() {
    testnet_clear_command_faults(world_.net());
    testnet_late_actions_land_now(world_.net());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLandLimitMs);
    while (testnet_late_actions_pending(world_.net()) != 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(0u, testnet_late_actions_pending(world_.net()))
        << "late actions still not landed after " << kLandLimitMs / 1000 << " s";
  }

  // A start in a child that ends at its first failpoint.
  void start_killed() {
    std::string output;
    const int code = test_child_run("CoinSweepStart", world_.child_args(), kStartChildLimitMs, &output);
    killed_ = code == FS_FAILPOINT_EXIT_CODE || code == TEST_CHILD_STOPPED;
    ASSERT_TRUE(killed_ || code == 0) << "the start in a child: " << test_child_result_text(code, kStartChildLimitMs)
                                      << "\n"
                                      << output;
  }

  void health_check() {
    ASSERT_EQ(RESULT_SUCCESS, health_manager_start());
    for (const std::string& w : wallets()) {
      HealthCheckResult health;
      health_check_wallet(w.c_str(), world_.transport(), true, &health);
    }
    health_manager_stop();
  }

  // Locker codes the wallets still name: those the operations reported and
  // those an export journal keeps.
  std::set<std::string> names() {
    std::set<std::string> out = named_;
    WalletExportJournal* list = nullptr;
    int count = 0;
    if (wallet_export_journal_list(&list, &count) == RESULT_SUCCESS)
      for (int i = 0; i < count; ++i) out.insert(list[i].locker_code);
    wallet_export_journal_list_free(list, count);
    return out;
  }

  // The value owned on 13 or more nodes (by the nodes' own state): the coin
  // files of every wallet and outside folder whose numbers 13 nodes hold,
  // the coins 13 nodes keep in a locker under a named code, and the legacy
  // coins still standing whose stack the wallet still has.
  Worth worth() {
    Worth w;
    const CoinCensus census = coin_test::coin_census_take(wallets(), {source_, out_});
    std::set<CoinKey> owned;
    for (const auto& [key, places] : census.held)
      for (const coin_test::CoinPlace& p : places)
        if (coin_test::census_node_matches(world_.net(), p.coin) >= 13) owned.insert(key);

    // Locker coins by (coin, code) and the nodes keeping them; and coins in a
    // locker whose key no named code gives.
    const std::set<std::string> codes = names();
    std::map<std::pair<CoinKey, std::string>, int> in_locker;
    std::set<CoinKey> unnamed;
    for (int node = 0; node < 25; ++node) {
      std::vector<TestnetLockerCoin> coins(testnet_locker_list(lockers, node, nullptr, 0));
      coins.resize(testnet_locker_list(lockers, node, coins.data(), coins.size()));
      for (const TestnetLockerCoin& c : coins) {
        bool known = false;
        for (const std::string& code : codes) {
          uint8_t key[LOCKER_KEY_SIZE];
          locker_key_for_node(code.c_str(), node, key);
          if (memcmp(key, c.key, sizeof key) == 0) {
            ++in_locker[{{c.denomination, c.serial_number}, code}];
            known = true;
          }
        }
        if (!known) unnamed.insert({c.denomination, c.serial_number});
      }
    }
    for (const auto& [coin_code, nodes] : in_locker)
      if (nodes >= 13) owned.insert(coin_code.first);
    for (const CoinKey& key : owned) w.units += denom_units(key.denomination);
    for (const CoinKey& key : unnamed)
      if (owned.count(key) == 0)
        w.forgotten.push_back(std::to_string(key.denomination) + "/" + std::to_string(key.serial_number));

    bool stack_kept = false;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(world_.default_wallet(), ec))
      stack_kept |= e.path().filename() == "old-3000.stack";
    for (const LegacyCoin& c : legacy_) {
      int standing = 0;
      for (int node = 0; node < 25; ++node) {
        uint8_t an[16];
        standing += testnet_coin_service_an(world_.coins(), node, c.generation, static_cast<int8_t>(c.kind),
                                            c.serial_number, an) &&
                    memcmp(an, c.an[node], sizeof an) == 0;
      }
      if (standing >= 13 && stack_kept) w.units += legacy_coin_value_from_sn(c.serial_number) * TK;
    }
    return w;
  }

  TestnetFixService* fix_ = nullptr;
  TestnetConvertService* convert_ = nullptr;
  TestnetCreditService* credit_ = nullptr;
  std::string other_, source_, out_, payer_;
  std::set<std::string> named_;
  std::vector<LegacyCoin> legacy_;
  std::string answer_;
  bool killed_ = false;
};

TEST_P(CoinSweep, ValueOwnedOrHandedOverIsKept) {
  const auto [op, shape] = GetParam();
  prepare(op);
  if (HasFatalFailure()) return;
  const Worth before = worth();
  ASSERT_GT(before.units, 0u);
  ASSERT_TRUE(before.forgotten.empty());

  set_faults(op, shape);
  if (HasFatalFailure()) return;
  run(op);
  if (shape == Shape::StartWhileLate) {
    // The nodes answer the start at once while the run's requests still wait.
    testnet_clear_command_faults(world_.net());
    sweep_start(world_.transport());
  }
  if (shape == Shape::StartKilled) {
    testnet_clear_command_faults(world_.net());
    start_killed();
    if (HasFatalFailure()) return;
  }
  settle_world();
  if (HasFatalFailure()) return;
  sweep_start(world_.transport());
  sweep_start(world_.transport());
  health_check();
  const Worth after = worth();

  const bool known = kKnownLosses.count({op, shape}) != 0;
  const bool lost = after.units != before.units || !after.forgotten.empty();
  std::string line = std::string(name_of(op)) + " | " + name_of(shape) + " | " + tk(before.units) + " | " +
                     tk(after.units);
  if (shape == Shape::StartKilled && !killed_) line += " | the start ended before its kill point";
  if (!after.forgotten.empty()) line += " | " + std::to_string(after.forgotten.size()) + " coins in unnamed lockers";
  if (lost) line += known ? " | known loss" : " | LOSS";
  if (known && !lost) line += " | a known-loss row kept its value: lift it from kKnownLosses";
  printf("sweep: %s\n", line.c_str());
  if (const char* table = getenv("OMBRIX_COIN_SWEEP_TABLE"); table != nullptr && table[0] != '\0') {
    if (FILE* f = fopen(table, "a")) {
      fprintf(f, "%s\n", line.c_str());
      fclose(f);
    }
  }
  if (known) return;
  EXPECT_EQ(tk(before.units), tk(after.units)) << name_of(op) << " under " << name_of(shape)
                                               << " changed the value owned or handed over (the operation answered \""
                                               << answer_ << "\"" << (killed_ ? ", the start was killed" : "") << ")";
  std::string forgotten;
  for (const std::string& c : after.forgotten) forgotten += " " + c;
  EXPECT_TRUE(after.forgotten.empty()) << "coins in a locker no code names:" << forgotten;
}

const Op kOps[] = {Op::FirstDeposit,     Op::KeyedDeposit, Op::Convert,      Op::MakeChange,
                   Op::Export,           Op::ExportWithChange, Op::Move,     Op::LockerExport,
                   Op::LockerUpload,     Op::LockerDownload,   Op::HealFix};

std::string row_name(const ::testing::TestParamInfo<std::tuple<Op, Shape>>& info) {
  return std::string(kOpIds[static_cast<size_t>(std::get<0>(info.param))]) + "_" +
         kShapeIds[static_cast<size_t>(std::get<1>(info.param))];
}

// The normal suite's rows: every operation with answers lost on 13 nodes,
// the cheapest shape whose outcome no run can know.
INSTANTIATE_TEST_SUITE_P(Quick, CoinSweep, ::testing::Combine(::testing::ValuesIn(kOps), ::testing::Values(Shape::Lost13)),
                         row_name);
// The rest of the sweep: rows only with OMBRIX_COIN_SWEEP=1, so the
// normal suite lists none of them.
std::vector<std::tuple<Op, Shape>> whole_rows() {
  std::vector<std::tuple<Op, Shape>> rows;
  const char* env = getenv("OMBRIX_COIN_SWEEP");
  if (env == nullptr || strcmp(env, "1") != 0) return rows;
  for (const Op op : kOps)
    for (const Shape shape : {Shape::Lost12, Shape::Lost25, Shape::Late13Short, Shape::Late13Long, Shape::Late25Short,
                              Shape::Late25Long, Shape::StartWhileLate, Shape::StartKilled})
      rows.emplace_back(op, shape);
  return rows;
}
INSTANTIATE_TEST_SUITE_P(Whole, CoinSweep, ::testing::ValuesIn(whole_rows()), row_name);

}  // namespace

// The legacy upgrade pipeline end to end against the 25 simulated nodes: the
// deposit's UPGRADE step, the refusals before any node is asked, parking and
// the boot drain, the failure streaks, the boot pass and upgrade_run.
#include "coins/upgrade.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "coins/boot_recovery.h"
#include "coins/coin_child_test_support.h"
#include "coins/coin_file_name.h"
#include "coins/coin_net_test_support.h"
#include "coins/convert_recovery.h"
#include "coins/credit_journal.h"
#include "coins/health.h"
#include "coins/upgrade_util.h"
#include "core/task_file.h"
#include "core/task_file_test_support.h"
#include "testnet/legacy_coins.h"
#include "testing/log_test_support.h"
#include "testing/process_test_support.h"

using namespace coin_test;
namespace fs = std::filesystem;

namespace {

// The id convert() hands to upgrade_convert. Batches staged by such a run take their folder and
// journal names from it, as in "up-task-b001", and the new coins carry it as their tag.
constexpr const char* kTask = "up-task";
// One TK in the smallest unit. tagged() starts a coin of denomination -8 at 1 unit, so a coin of
// denomination 0 is 10^8 units, which is this value.
constexpr uint64_t TK = 100000000ULL;
// The commands conversion_requests() adds up. A test that wants to prove nothing was sent relies
// on this list, so a new conversion or credit command has to be added here or such a test would
// miss it.
const uint8_t kConvertCommands[] = {CONVERT_CMD_GET_SNS, CONVERT_CMD_SWITCH, CREDIT_CMD_AUTHENTICATE, CREDIT_CMD_PICKUP,
                                    CREDIT_CMD_GET_SNS};

// Filled by record_sleep, which returns at once instead of waiting. A test can therefore check a
// wait of a whole minute by its recorded pauses without spending that minute.
std::vector<int64_t> g_sleeps;
void record_sleep(int64_t ms) { g_sleeps.push_back(ms); }

// A folder that cannot be opened gives an empty list through the error code, so a check that a
// folder is empty also passes when the folder does not exist. The names come in no fixed order.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  return out;
}

// A missing file reads as an empty string, so a search for expected text in it fails the test
// rather than stopping it.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TestTaskState task_state(const char* id) {
  TestTaskState t;
  EXPECT_TRUE(test_task_read(id, &t)) << id;
  return t;
}

// Runs the pipeline in a temporary wallet with the date and the pauses under the test's control.
// The helpers fall into three groups: issuing legacy coins, making nodes silent or unreachable,
// and inspecting what ended up in the wallet folders, the journals and the request counters.
class Upgrade : public ConvertNetFixture {
 protected:
  Upgrade() : ConvertNetFixture(kTask, kTask) {}

  void SetUp() override {
    ConvertNetFixture::SetUp();
    // A legacy batch costs one attempt time-out per silent node, whatever its size.
    TimingPolicy policy;
    // The installed policy is read, changed in one field and installed again, so the other
    // time-outs stay as the base fixture left them.
    policy_get(&policy);
    policy.convert_tk2_per_coin_ms = 0;
    ASSERT_EQ(policy_install(&policy), RESULT_SUCCESS);
    // A fixed date keeps the expiry check independent of the machine's clock. With December 2026 a
    // coin that expires in 12-2026 still converts, while one of 11-2026 counts as expired.
    upgrade_test_set_today(2026, 12);
    upgrade_test_set_sleep(record_sleep);
    g_sleeps.clear();
    source_ = dir_ + "/source";
    fs::create_directories(source_);
  }
  // Both hooks are process-wide and would reach into later tests. Year 0 switches the date
  // override off, whatever the month, and a null function brings back the real pause.
  void TearDown() override {
    upgrade_test_set_today(0, 0);
    upgrade_test_set_sleep(nullptr);
    ConvertNetFixture::TearDown();
  }

  // Legacy coins the nodes know, as one file at `path`.
  void legacy(uint8_t generation, uint32_t first, size_t count, const std::string& path) {
    // ASSERT leaves this helper but not the calling test. A test that must stop when its set-up
    // fails has to wrap the call in ASSERT_NO_FATAL_FAILURE, as the callers of park_deposit do.
    ASSERT_EQ(testnet_issue_legacy_coins(service, generation, first, count, path.c_str(), nullptr), RESULT_SUCCESS);
  }
  // Three 1 TK TKv1 coins and one TKv2 coin (85.125 TK), in `folder_tkv1` and `folder_tkv2`.
  void three_and_one(const std::string& folder_tkv1, const std::string& folder_tkv2) {
    legacy(TESTNET_LEGACY_TKV1, 1000, 3, folder_tkv1 + "/old.stack");
    legacy(TESTNET_LEGACY_TKV2, 5000, 1, folder_tkv2 + "/old.bin");
  }

  // Coins of a folder carrying `tag`, and their value.
  int tagged(int folder_index, const char* tag, uint64_t* value = nullptr) {
    int n = 0;
    uint64_t total = 0;
    const std::string f = folder(folder_index);
    for (const std::string& name : names_in(f)) {
      // Leaves out coins that belong to something else, such as the key coin that shares the Bank
      // folder.
      if (!coin_file_name_has_tag(name.c_str(), tag)) continue;
      CoinRecord c;
      if (coin_file_read((f + "/" + name).c_str(), &c) != RESULT_SUCCESS) continue;
      ++n;
      uint64_t units = 1;
      // The denomination is a power of ten. For denomination 1 the loop runs from -8 to 0, nine
      // times, and gives 10^9 units, which is 10 TK.
      for (int k = -8; k < c.denomination; ++k) units *= 10;
      total += units;
    }
    if (value != nullptr) *value = total;
    return n;
  }

  // Sums five commands over the 25 nodes. Zero shows that a refusal came before any conversion
  // request went out; where earlier requests may exist, compare with a count taken beforehand.
  uint32_t conversion_requests() {
    uint32_t n = 0;
    for (int node = 0; node < 25; ++node)
      for (uint8_t command : kConvertCommands) n += testnet_convert_requests(convert_, node, command);
    return n;
  }

  // Both ends of the node range are included, so 0 to 12 means 13 nodes and leaves 12 answering.
  // The call starts from fresh knobs, which is why a second call with TESTNET_CONVERT_ANSWER
  // undoes an earlier silence for the same command.
  void silence(int first, int last, uint8_t command, uint8_t how, bool coins_only = false) {
    for (int n = first; n <= last; ++n) {
      TestnetConvertKnobs k;
      testnet_convert_knobs_init(&k);
      k.silence = how;
      k.silent_coins_only = coins_only ? 1 : 0;
      ASSERT_EQ(testnet_convert_set_knobs(convert_, n, command, &k), RESULT_SUCCESS);
    }
  }
  // A deposit of three_and_one in the source folder whose pickup 13 nodes
  // leave unanswered: both batches park under `tag`.
  void park_deposit(const char* tag) {
    three_and_one(source_, source_);
    silence(0, 12, CREDIT_CMD_PICKUP, TESTNET_CONVERT_SILENT_BEFORE);
    DepositRequest r = deposit_request(source_, nullptr, tag);
    DepositResult result;
    ASSERT_EQ(deposit_run(&r, nullptr, nullptr, &result), RESULT_CONVERT_INCOMPLETE);
  }
  // Takes whole nodes out, where silence() affects one command. The range includes both ends:
  // nodes_down(15, 24, true) removes ten nodes and leaves fifteen.
  void nodes_down(int first, int last, bool down) {
    for (int n = first; n <= last; ++n)
      set_knob(n, down ? [](TestnetNodeKnobs* k) { k->down = 1; } : [](TestnetNodeKnobs* k) { k->down = 0; });
  }

  // Works out the path of a batch's credit journal from its id without looking for the file, so
  // the caller still has to test whether it exists.
  std::string journal(const std::string& id) {
    char path[512];
    EXPECT_EQ(credit_journal_path(wallet_.c_str(), id.c_str(), path, sizeof path), RESULT_SUCCESS);
    return path;
  }

  // Empties the whole Bank folder and not just the key coin, so it has to run before a test puts
  // coins there that it wants to keep.
  void remove_key_coin() {
    for (const std::string& name : names_in(folder(WALLET_FOLDER_BANK))) fs::remove(bank(name));
  }

  // Runs the conversion step alone, without the deposit around it. The minted coins therefore wait
  // in Grade, where the mode-both test counts them, whereas after deposit_run they are found in
  // Bank. The converted count is copied out even when the call fails.
  CoreResult convert(int32_t mode, uint32_t* converted = nullptr, bool unencrypted = false) {
    uint32_t c = 0, e = 0, f = 0;
    CoreResult rc = upgrade_convert(wallet_.c_str(), &ops, mode, unencrypted, kTask, nullptr, nullptr, &c, &e, &f,
                                    nullptr, 20, 40);
    if (converted != nullptr) *converted = c;
    return rc;
  }

  std::string source_;
};

// The process-wide set-up of an Upgrade test again in a child, with its
// standard output going to the file "out".
bool upgrade_child_setup(const CoinChildArgs& a) {
  if (!coin_child_setup(a)) return false;
  TimingPolicy policy;
  policy_get(&policy);
  policy.convert_tk2_per_coin_ms = 0;
  if (policy_install(&policy) != RESULT_SUCCESS) return false;
  upgrade_test_set_today(2026, 12);
  upgrade_test_set_sleep(record_sleep);
  // Text already buffered belongs to the old standard output. Without this flush it would come out
  // after dup2 and land in the file the parent compares.
  fflush(stdout);
  const int fd = open(a.get("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  return fd >= 0 && dup2(fd, STDOUT_FILENO) >= 0;
}

// The boot recovery; 0 when it found both legacy files.
TEST_CHILD(UpgradeBootRecovery) {
  const CoinChildArgs a(args);
  if (!upgrade_child_setup(a)) return kCoinChildSetUpFailed;
  BootRecoveryReport report;
  coin_boot_recovery(coin_child_transport(), &report);
  fflush(stdout);
  // Goes to standard error because standard output is now the file the parent reads.
  if (report.legacy_files != 2) fprintf(stderr, "legacy files: %d\n", report.legacy_files);
  return report.legacy_files == 2 ? 0 : 4;
}

// The boot pass over the wallets under "root".
TEST_CHILD(UpgradeBootPass) {
  const CoinChildArgs a(args);
  if (!upgrade_child_setup(a)) return kCoinChildSetUpFailed;
  upgrade_all_wallets_boot(a.get("root").c_str(), coin_child_transport());
  fflush(stdout);
  return 0;
}

// Two lines of console progress.
TEST_CHILD(UpgradeConsoleProgress) {
  // Does without upgrade_child_setup, since printing progress needs neither a wallet nor nodes.
  // That is why the parent passes nothing but "out".
  const CoinChildArgs a(args);
  const int fd = open(a.get("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return 3;
  upgrade_console_progress(nullptr, 40, "CONVERT", "Converting legacy coins...", nullptr);
  upgrade_console_progress(nullptr, 60, nullptr, nullptr, nullptr);
  fflush(stdout);
  return 0;
}

TEST_F(Upgrade, DepositOfTkv1StackAndTkv2FileMintsSixteenCoinsIntoBank) {
  three_and_one(source_, source_);
  DepositRequest r = deposit_request(source_, "legacy deposit", "dep-legacy");
  DepositResult result;
  ASSERT_EQ(deposit_run(&r, nullptr, nullptr, &result), RESULT_SUCCESS);

  uint64_t value = 0;
  EXPECT_EQ(tagged(WALLET_FOLDER_BANK, "dep-legacy", &value), 16);
  // The legacy coins are worth 3 + 85.125 = 88.125 TK, but 88 TK is minted: three coins for the
  // TKv1 part and thirteen for the 85 TK. The receipt below shows the same gap between the
  // converted and the minted value.
  EXPECT_EQ(value, 88 * TK);
  EXPECT_EQ(result.value, 88 * TK);
  EXPECT_EQ(result.converted, 4u);
  EXPECT_TRUE(fs::exists(folder(WALLET_FOLDER_IMPORTED) + "/old.stack"));
  EXPECT_TRUE(fs::exists(folder(WALLET_FOLDER_IMPORTED) + "/old.bin"));
  // The import folder may keep an empty-handed "Incomplete" subfolder from staging the batch; what
  // must not remain is a legacy file.
  EXPECT_TRUE(names_in(folder(WALLET_FOLDER_IMPORT_TKV1)).empty() ||
              names_in(folder(WALLET_FOLDER_IMPORT_TKV1)) == std::vector<std::string>{"Incomplete"});
  // A journal left behind would make the next boot take up a batch that is already finished.
  EXPECT_EQ(convert_recovery_journal_count(wallet_.c_str()), 0);
  EXPECT_TRUE(names_in(folder(WALLET_FOLDER_GRADE)).empty());

  const std::string receipt = read_text(result.receipt_path);
  EXPECT_NE(receipt.find("\nLegacy conversion\n-----------------\n"
                         "TKv1 converted:       3 notes      3.00000000 TK\n"
                         "TKv1 counterfeit:     0 notes      0.00000000 TK\n"
                         "TKv2 converted:       1 notes     85.12500000 TK\n"
                         "TKv2 counterfeit:     0 notes      0.00000000 TK\n"
                         "TKv3 minted:         16 coins     88.00000000 TK\n"),
            std::string::npos)
      << receipt;
  TestTaskState t = task_state("dep-legacy");
  EXPECT_EQ(t.status, "success");
  EXPECT_EQ(t.message, "Deposit complete");
}

// Without a key coin the requests would travel readable: refused before any
// node is asked, unless the caller asks for type 0.
TEST_F(Upgrade, WithoutKeyCoinNothingIsSentUnlessUnencryptedIsAsked) {
  remove_key_coin();
  legacy(TESTNET_LEGACY_TKV1, 1000, 3, source_ + "/old.stack");
  LogCapture log;
  DepositRequest r = deposit_request(source_, nullptr, "dep-nokey");
  DepositResult result;
  EXPECT_EQ(deposit_run(&r, nullptr, nullptr, &result), RESULT_NOT_FOUND);
  EXPECT_EQ(conversion_requests(), 0u);
  // The refusal comes after the deposit has brought the file into Import, so the coins wait there
  // and not just in the source folder.
  EXPECT_TRUE(fs::exists(folder(WALLET_FOLDER_IMPORT_TKV1) + "/old.stack"));
  EXPECT_TRUE(log.contains("convert_credit: no encryption key available", LOG_ERROR));
  TestTaskState t = task_state("dep-nokey");
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.message, std::string("Deposit incomplete: ") + core_result_explain(RESULT_NOT_FOUND) +
                           " Legacy files are still in Import (unchanged). Converted this run: 0.");

  // No new coins are issued for this second deposit. It converts the three that the refused one
  // left behind, which shows that the refusal did them no harm.
  DepositRequest plain = deposit_request(source_, nullptr, "dep-plain");
  plain.force_unencrypted = 1;
  DepositResult second;
  ASSERT_EQ(deposit_run(&plain, nullptr, nullptr, &second), RESULT_SUCCESS);
  EXPECT_EQ(second.converted, 3u);
  EXPECT_EQ(tagged(WALLET_FOLDER_BANK, "dep-plain"), 3);
  EXPECT_TRUE(log.contains("UPGRADE: used ENC_TYPE_NONE by request (error 0, converted=3)", LOG_WARN));
}

// The key coin exists here but is locked, so the result is RESULT_LOCKED and not the
// RESULT_NOT_FOUND of a wallet that has no key coin.
TEST_F(Upgrade, AnUnconfirmedEncryptedWalletIsRefusedBeforeAnyNodeIsAsked) {
  encrypt_with_key_coin(key_, "pw-upgrade");
  t10_logout();  // sealed journals, session no longer confirmed
  legacy(TESTNET_LEGACY_TKV1, 1000, 1, folder(WALLET_FOLDER_IMPORT_TKV1) + "/old.stack");
  EXPECT_EQ(convert(UPGRADE_MODE_BOTH), RESULT_LOCKED);
  EXPECT_EQ(conversion_requests(), 0u);
  EXPECT_TRUE(fs::exists(folder(WALLET_FOLDER_IMPORT_TKV1) + "/old.stack"));
}

// Pickup unanswered by 13 nodes: the credit may have landed, so both batches
// park with their journals (distinct ids), survive a boot with every node
// down, and drain at the next boot with the nodes back.
TEST_F(Upgrade, ThirteenSilentOnPickupParkBothBatchesUntilABootWithTheNodesBack) {
  ASSERT_NO_FATAL_FAILURE(park_deposit("dep-park"));
  // Batch numbers run on across the generations of one task: the TKv1 file is b001 and the TKv2
  // file b002. Distinct ids keep the two staging folders and journals apart.
  const std::string b1 = folder(WALLET_FOLDER_IMPORT_TKV1) + "/Incomplete/dep-park-b001";
  const std::string b2 = folder(WALLET_FOLDER_IMPORT_TKV2) + "/Incomplete/dep-park-b002";
  // A parked batch is whole only with both halves, the source file in its own Incomplete folder
  // and the journal of the same id, so the two are checked together before and after the offline
  // boot.
  auto expect_parked = [&] {
    EXPECT_TRUE(fs::exists(b1 + "/old.stack"));
    EXPECT_TRUE(fs::exists(b2 + "/old.bin"));
    EXPECT_TRUE(fs::exists(journal("dep-park-b001")));
    EXPECT_TRUE(fs::exists(journal("dep-park-b002")));
  };
  expect_parked();
  TestTaskState t = task_state("dep-park");
  // The task ends as a success although deposit_run returned RESULT_CONVERT_INCOMPLETE. The
  // leftover is finished by a later boot, and the message tells the user not to feed the parked
  // files in again.
  EXPECT_EQ(t.status, "success");
  EXPECT_EQ(t.message,
            "Deposit added converted coins. Some leftover is parked for automatic completion. Do not retry the parked "
            "files.");
  EXPECT_NE(t.data.find("\"recovery_pending\": \"true\""), std::string::npos) << t.data;

  // Offline twin: nothing can be decided, everything stays.
  silence(0, 12, CREDIT_CMD_PICKUP, TESTNET_CONVERT_ANSWER);
  // The pickup silence is already lifted, so the unreachable nodes are the one thing that holds
  // the batches back here. Once they return, nothing else stands in the way of the second boot.
  nodes_down(0, 24, true);
  BootRecoveryReport report;
  // A boot that cannot decide a batch still returns success; that the batches are pending shows in
  // the folders and journals.
  ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
  expect_parked();
  EXPECT_EQ(tagged(WALLET_FOLDER_BANK, "dep-park"), 0);

  nodes_down(0, 24, false);
  ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
  // The recovered coins carry their batch's id.
  uint64_t tkv1_value = 0, tkv2_value = 0;
  EXPECT_EQ(tagged(WALLET_FOLDER_BANK, "dep-park-b001", &tkv1_value), 3);
  EXPECT_EQ(tagged(WALLET_FOLDER_BANK, "dep-park-b002", &tkv2_value), 13);
  EXPECT_EQ(tkv1_value + tkv2_value, 88 * TK);
  EXPECT_TRUE(fs::exists(folder(WALLET_FOLDER_IMPORTED) + "/old.stack"));
  EXPECT_TRUE(fs::exists(folder(WALLET_FOLDER_IMPORTED) + "/old.bin"));
  EXPECT_FALSE(fs::exists(b1));
  EXPECT_FALSE(fs::exists(b2));
  EXPECT_EQ(convert_recovery_journal_count(wallet_.c_str()), 0);
}

// A parked conversion batch and a legacy file waiting in Import/TKv1 are both
// finished by one boot recovery, which reports its named steps in order.
std::vector<int> g_boot_steps;
// Keeps the step numbers and drops the text, so the test compares which steps ran and in what
// order, not their wording.
void record_boot_step(void*, BootRecoveryStep step, const char*) { g_boot_steps.push_back(step); }

TEST_F(Upgrade, BootRecoveryReportsTheConversionThenTheLegacyStep) {
  ASSERT_NO_FATAL_FAILURE(park_deposit("dep-steps"));
  silence(0, 12, CREDIT_CMD_PICKUP, TESTNET_CONVERT_ANSWER);
  // Starts at 2000, clear of the coins 1000 to 1002 that park_deposit has already issued.
  legacy(TESTNET_LEGACY_TKV1, 2000, 2, folder(WALLET_FOLDER_IMPORT_TKV1) + "/waiting.stack");

  BootRecoveryScan scan;
  // Scanning counts the work without doing it: the run further down still finds both the journals
  // and the waiting file.
  coin_boot_recovery_scan(&scan, nullptr);
  EXPECT_GT(scan.convert_journals, 0);
  EXPECT_GT(scan.legacy_files, 0);
  // The list is global and outlives a test, so it is emptied before the run whose steps are
  // compared.
  g_boot_steps.clear();
  BootRecoveryOptions options{};
  options.progress = record_boot_step;
  BootRecoveryReport report;
  ASSERT_EQ(coin_boot_recovery_run(&ops, &options, &report), RESULT_SUCCESS);
  EXPECT_EQ((std::vector<int>{BOOT_RECOVERY_STEP_CONVERSIONS, BOOT_RECOVERY_STEP_LEGACY}), g_boot_steps);
  EXPECT_EQ(0, report.errors);
  EXPECT_EQ(convert_recovery_journal_count(wallet_.c_str()), 0);
  EXPECT_EQ(tagged(WALLET_FOLDER_BANK, "dep-steps-b001"), 3);
  EXPECT_TRUE(names_in(folder(WALLET_FOLDER_IMPORT_TKV1)).size() <= 1);  // only the Incomplete folder may stay
  EXPECT_FALSE(fs::exists(folder(WALLET_FOLDER_IMPORT_TKV1) + "/waiting.stack"));
}

// 176 unanswered by 13 nodes after a full pre-flight: nothing credited,
// nothing judged; two such batches stop the run. The silent nodes may still
// carry the 176 out, so both files stay staged with their journals until a
// boot with the nodes answering converts them.
TEST_F(Upgrade, ThirteenSilentOnAuthenticateStopTheRunAfterTwoBatches) {
  const std::string tkv1 = folder(WALLET_FOLDER_IMPORT_TKV1);
  // Each file of 1000 coins becomes a batch of its own, a.stack as up-task-b001 and b.stack as
  // up-task-b002. Together they make the two failures in a row that end the run.
  legacy(TESTNET_LEGACY_TKV1, 1, 1000, tkv1 + "/a.stack");
  legacy(TESTNET_LEGACY_TKV1, 1001, 1000, tkv1 + "/b.stack");
  // The last argument limits the silence to requests that carry coins. The 13 nodes therefore
  // still pass the pre-flight, which logs 25/25, and fall silent on the batch itself.
  silence(0, 12, CREDIT_CMD_AUTHENTICATE, TESTNET_CONVERT_SILENT_BEFORE, true);
  LogCapture log;
  EXPECT_NE(convert(UPGRADE_MODE_TKV1), RESULT_SUCCESS);
  EXPECT_TRUE(log.contains("UPGRADE: pre-flight 25/25 KALDUs reachable"));
  EXPECT_TRUE(log.contains("UPGRADE: 2 consecutive infrastructure failures — stopping the run; unprocessed files "
                           "retained"));
  EXPECT_FALSE(fs::exists(tkv1 + "/a.stack"));
  EXPECT_FALSE(fs::exists(tkv1 + "/b.stack"));
  EXPECT_TRUE(fs::exists(tkv1 + "/Incomplete/up-task-b001/a.stack"));
  EXPECT_TRUE(fs::exists(tkv1 + "/Incomplete/up-task-b002/b.stack"));
  // Silence is not a verdict: a coin may reach Counterfeit when nodes refuse it, not when they
  // fail to answer.
  EXPECT_TRUE(names_in(folder(WALLET_FOLDER_COUNTERFEIT) + "/TKv1").empty());
  EXPECT_EQ(convert_recovery_journal_count(wallet_.c_str()), 2);

  silence(0, 12, CREDIT_CMD_AUTHENTICATE, TESTNET_CONVERT_ANSWER);
  BootRecoveryReport report;
  ASSERT_EQ(coin_boot_recovery(&ops, &report), RESULT_SUCCESS);
  EXPECT_EQ(convert_recovery_journal_count(wallet_.c_str()), 0);
  uint64_t b1 = 0, b2 = 0;
  // The values are compared and the coin counts ignored, because what has to be preserved is the
  // 1000 TK of each batch, however it is divided into coins.
  tagged(WALLET_FOLDER_BANK, "up-task-b001", &b1);
  tagged(WALLET_FOLDER_BANK, "up-task-b002", &b2);
  EXPECT_EQ(b1 + b2, 2000 * TK);
  EXPECT_TRUE(fs::exists(folder(WALLET_FOLDER_IMPORTED) + "/a.stack"));
  EXPECT_TRUE(fs::exists(folder(WALLET_FOLDER_IMPORTED) + "/b.stack"));
}

// The pre-flight gate: 16 answering nodes are enough, 15 are not (nothing
// sent, no file touched, the callback told).
TEST_F(Upgrade, PreflightNeedsSixteenReachableNodes) {
  struct Case {
    int down;
    CoreResult rc;
    uint32_t converted;
  };
  // Ten nodes down leave 25 - 10 = 15, one too few, and nine down leave exactly 16. The two cases
  // sit on either side of the limit.
  for (const Case& c : {Case{10, RESULT_NETWORK_ERROR, 0}, Case{9, RESULT_SUCCESS, 1}}) {
    SCOPED_TRACE(c.down);
    const std::string file = folder(WALLET_FOLDER_IMPORT_TKV1) + "/one.stack";
    // Adding the number of nodes down gives each case its own coin, 110 and then 109, so the
    // second does not depend on what happened to the first.
    legacy(TESTNET_LEGACY_TKV1, 100 + (uint32_t)c.down, 1, file);
    nodes_down(25 - c.down, 24, true);
    const uint32_t before = conversion_requests();
    std::vector<std::string> said;
    // The lambda captures nothing so that it can serve as a plain function pointer; the list it
    // fills arrives through the user argument.
    auto cb = [](const char*, int, const char* phase, const char* message, void* user) {
      static_cast<std::vector<std::string>*>(user)->push_back(std::string(phase) + ": " + message);
    };
    uint32_t converted = 0, expired = 0, counterfeit = 0;
    EXPECT_EQ(upgrade_convert(wallet_.c_str(), &ops, UPGRADE_MODE_TKV1, false, kTask, cb, &said, &converted, &expired,
                              &counterfeit, nullptr, 20, 40),
              c.rc);
    EXPECT_EQ(converted, c.converted);
    if (c.rc == RESULT_NETWORK_ERROR) {
      EXPECT_EQ(conversion_requests(), before);
      EXPECT_TRUE(fs::exists(file));
      ASSERT_FALSE(said.empty());
      EXPECT_EQ(said.front(),
                "UPGRADE: Too few KALDU servers are reachable to convert safely; try again when more are online");
    } else {
      EXPECT_FALSE(fs::exists(file));
    }
    nodes_down(0, 24, false);
    // The refused case leaves one.stack in place, and the next case issues its coin under the same
    // path. After a successful case the file is already gone and remove just returns false.
    fs::remove(file);
  }
}

TEST_F(Upgrade, AHealthSlotHeldForSixtySecondsRefusesTheConversion) {
  ASSERT_EQ(health_manager_start(), RESULT_SUCCESS);
  // The test itself occupies the slot that a conversion needs, standing in for a health run in
  // progress.
  ASSERT_TRUE(health_manager_try_begin("test"));
  legacy(TESTNET_LEGACY_TKV1, 1000, 1, folder(WALLET_FOLDER_IMPORT_TKV1) + "/old.stack");
  LogCapture log;
  EXPECT_EQ(convert(UPGRADE_MODE_BOTH), RESULT_BUSY);
  // Thirty pauses of 2000 ms make up the 60 seconds after which the conversion gives up. They are
  // recorded and not slept.
  EXPECT_EQ(g_sleeps, std::vector<int64_t>(30, 2000));
  // The logger writes its units apart ("60 s").
  EXPECT_TRUE(log.contains("UPGRADE: health manager busy for 60 s — refusing convert", LOG_ERROR));
  EXPECT_EQ(conversion_requests(), 0u);
  health_manager_end();
  // Free again: claimed, used and released.
  EXPECT_EQ(convert(UPGRADE_MODE_BOTH), RESULT_SUCCESS);
  EXPECT_TRUE(health_manager_try_begin("test"));
  health_manager_end();
  health_manager_stop();
}

TEST_F(Upgrade, AnUnparseableFileGoesToCorruptedAndTheRunGoesOn) {
  const std::string tkv1 = folder(WALLET_FOLDER_IMPORT_TKV1);
  // The name sorts before b-good.stack, so in the name order that folder_list_files produces the
  // bad file is met first and the good one shows that the run went on.
  test_write_file(tkv1 + "/a-bad.stack", Bytes{'n', 'o', 't', ' ', 'j', 's', 'o', 'n'});
  legacy(TESTNET_LEGACY_TKV1, 1000, 2, tkv1 + "/b-good.stack");
  LogCapture log;
  uint32_t converted = 0;
  EXPECT_EQ(convert(UPGRADE_MODE_TKV1, &converted), RESULT_SUCCESS);
  EXPECT_EQ(converted, 2u);
  EXPECT_TRUE(fs::exists(folder(WALLET_FOLDER_CORRUPTED) + "/a-bad.stack"));
  EXPECT_TRUE(fs::exists(folder(WALLET_FOLDER_IMPORTED) + "/b-good.stack"));
  EXPECT_TRUE(log.contains("UPGRADE: unparseable legacy file moved to Corrupted: "));
}

// Mode 0 with only TKv2 files: the TKv1 pass finds nothing, TKv2 converts.
TEST_F(Upgrade, OnlyTkv2FilesAreConvertedInModeBoth) {
  legacy(TESTNET_LEGACY_TKV2, 5000, 1, folder(WALLET_FOLDER_IMPORT_TKV2) + "/only.bin");
  uint32_t converted = 0;
  EXPECT_EQ(convert(UPGRADE_MODE_BOTH, &converted), RESULT_SUCCESS);
  EXPECT_EQ(converted, 1u);
  EXPECT_EQ(tagged(WALLET_FOLDER_GRADE, kTask), 13);  // 85 TK: eight 10s and five 1s
}

TEST_F(Upgrade, BootInAChildPrintsTheConversionOfEveryWallet) {
  three_and_one(folder(WALLET_FOLDER_IMPORT_TKV1), folder(WALLET_FOLDER_IMPORT_TKV2));
  // The scan counts legacy files and not wallets: one wallet with one file of each generation
  // gives 2.
  ASSERT_EQ(upgrade_scan_wallets((dir_ + "/Wallets").c_str()), 2);
  const std::string out = dir_ + "/boot.out";
  std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
  args.push_back(coin_child_arg("convert", "1"));
  args.push_back(coin_child_arg("out", out));
  EXPECT_TRUE(coin_child_ran("UpgradeBootRecovery", args, 0, "the boot recovery upgrading both legacy files"));
  const std::string text = read_text(out);
  EXPECT_NE(text.find("  Upgrading legacy coins in wallet Default (1 TKv1, 1 TKv2)...\n"), std::string::npos) << text;
  // This line counts legacy coins, three TKv1 and one TKv2. The graded line below counts the 16
  // new coins minted from them.
  EXPECT_NE(text.find("\n    Converted: 4, Expired: 0, Counterfeit: 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    Graded: 16 bank, 0 fracked, 0 counterfeit\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nUpgrade processing complete: 4 converted, 0 counterfeit across 1 wallet\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("    [CONVERT] "), std::string::npos) << text;
  EXPECT_EQ(names_in(folder(WALLET_FOLDER_BANK)).size(), 17u);  // the key coin and the 16 new ones
}

TEST_F(Upgrade, TheBootPassWithNoLegacyFilesCountsZeroWallets) {
  const std::string root = dir_ + "/Wallets";
  const std::string out = dir_ + "/boot.out";
  auto run = [&] {
    std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
    args.push_back(coin_child_arg("convert", "1"));
    args.push_back(coin_child_arg("out", out));
    args.push_back(coin_child_arg("root", root));
    EXPECT_TRUE(coin_child_ran("UpgradeBootPass", args, 0, "the boot pass over " + root));
    return read_text(out);
  };
  // The whole output is compared, so with no legacy files the summary has to be the only line
  // printed.
  EXPECT_EQ(run(), "Upgrade processing complete: 0 converted, 0 counterfeit across 0 wallets\n");
  EXPECT_EQ(upgrade_all_wallets_boot(nullptr, &ops), RESULT_INVALID_PARAM);
  EXPECT_EQ(upgrade_scan_wallets((root + "/missing").c_str()), 0);
}

TEST_F(Upgrade, UpgradeRunWritesAnUpgradeReceiptAndCompletesItsTask) {
  legacy(TESTNET_LEGACY_TKV1, 1000, 3, source_ + "/old.stack");
  DepositRequest r = deposit_request(source_, "upgrade", "up-run");
  r.mode = UPGRADE_MODE_BOTH;
  std::vector<std::string> said;
  auto cb = [](const char*, int percent, const char* phase, const char*, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(std::to_string(percent) + " " + phase);
  };
  UpgradeResult result;
  ASSERT_EQ(upgrade_run(&r, cb, &said, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.converted, 3u);
  EXPECT_EQ(result.bank, 3u);
  EXPECT_EQ(result.value, 3 * TK);
  EXPECT_STREQ(result.task_id, "up-run");
  const std::string receipt = read_text(result.receipt_path);
  EXPECT_NE(receipt.find("Type:      Upgrade (legacy coin conversion)\n"), std::string::npos) << receipt;
  TestTaskState t = task_state("up-run");
  EXPECT_EQ(t.status, "success");
  EXPECT_EQ(t.message, "Upgrade complete");
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), "100 COMPLETE");
  EXPECT_EQ(tagged(WALLET_FOLDER_BANK, "up-run"), 3);

  // Nothing left: no receipt, still complete.
  DepositRequest empty = r;
  // Without a source folder the run looks at Import alone, which the first run has emptied. The
  // new task id keeps this result apart from the first task's file.
  empty.source_folder = nullptr;
  empty.task_id = "up-empty";
  UpgradeResult none;
  ASSERT_EQ(upgrade_run(&empty, nullptr, nullptr, &none), RESULT_SUCCESS);
  EXPECT_STREQ(none.receipt_path, "");
  EXPECT_EQ(task_state("up-empty").message, "Upgrade complete");
}

TEST_F(Upgrade, UpgradeRunWithoutKeyCoinFailsItsTaskAndKeepsTheFiles) {
  remove_key_coin();
  legacy(TESTNET_LEGACY_TKV1, 1000, 1, folder(WALLET_FOLDER_IMPORT_TKV1) + "/old.stack");
  DepositRequest r = deposit_request(source_, nullptr, "up-nokey");
  // The legacy file was placed straight into Import, so there is no source folder to take in
  // first.
  r.source_folder = nullptr;
  r.mode = UPGRADE_MODE_BOTH;
  UpgradeResult result;
  EXPECT_EQ(upgrade_run(&r, nullptr, nullptr, &result), RESULT_NOT_FOUND);
  EXPECT_EQ(conversion_requests(), 0u);
  EXPECT_TRUE(fs::exists(folder(WALLET_FOLDER_IMPORT_TKV1) + "/old.stack"));
  EXPECT_EQ(result.errors, 1);
  TestTaskState t = task_state("up-nokey");
  EXPECT_EQ(t.status, "failed");
  // This message carries the bare result number, where the deposit's message carries the
  // explanation from core_result_explain.
  EXPECT_EQ(t.message, "Upgrade incomplete (error 11); unprocessed legacy files retained");
  EXPECT_EQ(upgrade_run(nullptr, nullptr, nullptr, &result), RESULT_INVALID_PARAM);
}

TEST_F(Upgrade, FixAfterConvertStepsAsideWhileTheHealthSlotIsTaken) {
  // The argument checks come before the health manager is started, so these refusals cannot be
  // confused with a taken slot.
  EXPECT_EQ(upgrade_fix_fracked(nullptr, &ops, nullptr, nullptr, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(upgrade_fix_fracked(wallet_.c_str(), nullptr, nullptr, nullptr, nullptr), RESULT_INVALID_PARAM);
  ASSERT_EQ(health_manager_start(), RESULT_SUCCESS);
  ASSERT_TRUE(health_manager_try_begin("test"));
  LogCapture log;
  EXPECT_EQ(upgrade_fix_fracked(wallet_.c_str(), &ops, nullptr, nullptr, nullptr), RESULT_BUSY);
  EXPECT_TRUE(log.contains("UPGRADE: health busy — skipping post-convert Fix Fracked", LOG_WARN));
  health_manager_end();
  EXPECT_EQ(upgrade_fix_fracked(wallet_.c_str(), &ops, nullptr, nullptr, nullptr), RESULT_SUCCESS);
  EXPECT_TRUE(health_manager_try_begin("test"));  // released again
  health_manager_end();
  health_manager_stop();
}

TEST_F(Upgrade, ConsoleProgressPrintsPhasePercentAndMessage) {
  const std::string out = dir_ + "/progress.out";
  EXPECT_TRUE(coin_child_ran("UpgradeConsoleProgress", {coin_child_arg("out", out)}, 0, "two lines of progress"));
  // A null phase prints as "?" and a null message as nothing, which leaves the space after "60%"
  // at the end of the line.
  EXPECT_EQ(read_text(out), "    [CONVERT] 40% Converting legacy coins...\n    [?] 60% \n");
}

}  // namespace

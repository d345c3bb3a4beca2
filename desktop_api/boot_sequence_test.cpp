/*
 * Tests the boot work from the switch file up to the recovery of a killed instance, against a
 * simulated network of 25 nodes. The fixtures build on one another: one finds the switch file, the
 * next adds a running transfer manager and an identity coin, and the last adds node outages and
 * readers for tasks, receipts and coin files. The kill test runs a real child process that stops
 * in the middle of a deposit, then calls reconciliation and the recovery worker on the test's own
 * thread. Threads appear where concurrency is the subject: two callers racing for the boot claim,
 * a status reader beside the recovery worker, and the discovery worker.
 */
#include "desktop_api/boot_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_file_test_support.h"
#include "coins/deposit.h"
#include "coins/deposit_journal.h"
#include "coins/wallet_folders.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/task_file_test_support.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/receiving.h"
#include "desktop_api/worker_wait.h"
#include "mail/parent_jobs.h"
#include "mail/send_receipt.h"
#include "testnet/coin_service.h"
#include "testing/fs_test_support.h"
#include "testing/log_test_support.h"
#include "testing/process_test_support.h"
#include "transfer/transfer_manager.h"

namespace {

class BootSwitch : public DesktopApiTest {
 protected:
  std::string switch_file() { return world_.client_data() + "/" DESKTOP_POWN_SWITCH_FILE; }
};

TEST_F(BootSwitch, ReadsTheLastCountingLine) {
  struct Case {
    const char* text;
    int value;
  };
  // Spaces and tabs around key and value are ignored, and a later counting line overrides an
  // earlier one. A value that is not recognised, such as y, reads as 0 and not as unset. A
  // commented line or another key does not count, so a file with nothing else gives -1.
  const Case cases[] = {
      {"pown_on_restart = yes\n", 1},
      {"pown_on_restart=y\n", 0},
      {"\t pown_on_restart\t=\t1\n", 1},
      {"pown_on_restart=true\npown_on_restart=false\n", 0},
      {"# pown_on_restart=true\nother=true\n", -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(test_write_file(switch_file(), std::string(c.text)));
    EXPECT_EQ(c.value, desktop_api_pown_switch_read(ctx()));
  }
  // A missing file reads as unset too, which a caller can tell apart from an explicit false.
  remove(switch_file().c_str());
  EXPECT_EQ(-1, desktop_api_pown_switch_read(ctx()));
  ASSERT_TRUE(desktop_api_pown_switch_write(ctx(), true));
  // The whole text is compared because users see and edit this file. The three # lines are skipped
  // on reading, so only the fourth decides the value.
  EXPECT_EQ(
      "# Ombrix mailbox identity coin: authenticity-number rotation on next start.\n"
      "# If pown_on_restart is true, Ombrix will change the authenticity numbers\n"
      "# of the Mail wallet coin at the next start and then set this to false.\n"
      "pown_on_restart=true\n",
      test_read_file(switch_file()));
  EXPECT_EQ(1, desktop_api_pown_switch_read(ctx()));
}

TEST(BootEnvironment, FirstCharacterTurnsAStepOff) {
  struct Case {
    const char* value;
    bool off;
  };
  // Only the first character decides, in either case: No and false turn the step off, while yes, 1
  // and true leave it on.
  const Case cases[] = {{"false", true}, {"0", true},  {"No", true},    {"F", true},
                        {"yes", false},  {"1", false}, {"true", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv(DESKTOP_ENV_BOOT_POWN, c.value, 1);
    EXPECT_EQ(c.off, desktop_api_env_step_off(DESKTOP_ENV_BOOT_POWN));
  }
  unsetenv(DESKTOP_ENV_BOOT_POWN);
  EXPECT_FALSE(desktop_api_env_step_off(DESKTOP_ENV_BOOT_POWN));
}

// Leaves the POWN, reconciliation and receiving as the parts of the boot work under test, with the
// recovery and health threads switched off through the environment.
class BootPown : public BootSwitch {
 protected:
  void SetUp() override {
    BootSwitch::SetUp();
    setenv(DESKTOP_ENV_BOOT_RECOVERY, "0", 1);
    setenv(DESKTOP_ENV_BOOT_HEALTH, "0", 1);
    // Orphans are reconciled only while the transfer manager can name its owners.
    ASSERT_EQ(RESULT_SUCCESS, transfer_manager_init((world_.client_data() + "/ombrix.db").c_str(), world_.transport()));
    // The manager was started directly and not through the services, so the flag that
    // reconciliation looks at is set by hand.
    ctx()->transfer_manager_running = 1;
  }
  void TearDown() override {
    desktop_api_beacon_release(ctx());
    // The manager was handed the world's transport, so it stops before the base fixture is torn
    // down.
    transfer_manager_shutdown();
    unsetenv(DESKTOP_ENV_BOOT_RECOVERY);
    unsetenv(DESKTOP_ENV_BOOT_HEALTH);
    unsetenv(DESKTOP_ENV_BOOT_POWN);
    BootSwitch::TearDown();
  }
  // Puts one coin of denomination 1, serial number 5150, into the Mail wallet's Bank folder. The
  // record returned keeps the authenticity numbers as issued, for comparison with what the nodes
  // hold later.
  CoinRecord identity_coin() {
    CoinRecord coin;
    const std::string bank = world_.mail_wallet() + "/" + wallet_folder_name(WALLET_FOLDER_BANK);
    EXPECT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, 5150, 1, bank.c_str(), &coin));
    return coin;
  }
};

TEST_F(BootPown, GivesTheIdentityCoinNewNumbersAndClearsTheSwitch) {
  const CoinRecord before = identity_coin();
  ASSERT_TRUE(desktop_api_pown_switch_write(ctx(), true));
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_boot_pown(ctx(), "POWN", &r)) << r.message;
  EXPECT_EQ(DESKTOP_BOOT_POWN_CHANGED, ctx()->boot_pown_state);
  EXPECT_STREQ("Mailbox authenticity numbers changed", ctx()->boot_pown_text);
  // The switch reads 0 and not -1: after a change the file still exists and says false.
  EXPECT_EQ(0, desktop_api_pown_switch_read(ctx()));
  // Asks every node for its own number of the coin and counts those that differ from the issued
  // one. A change that reached 24 nodes would give 24 and fail.
  int changed = 0;
  for (int n = 0; n < 25; ++n) {
    uint8_t an[16];
    ASSERT_TRUE(testnet_node_coin_an(world_.net(), n, 1, 5150, an));
    changed += memcmp(an, before.an[n], 16) != 0;
  }
  EXPECT_EQ(25, changed);
}

TEST_F(BootPown, WithoutNetworkTheSwitchStaysArmed) {
  identity_coin();
  ctx()->transport_installed = 0;
  DesktopApiResult r;
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_boot_pown(ctx(), nullptr, &r));
  EXPECT_STREQ("network transport is unavailable", r.message);
  // This test never writes the switch, so the 1 shows that the failed change itself leaves the
  // switch on for the next start.
  EXPECT_EQ(1, desktop_api_pown_switch_read(ctx()));
  EXPECT_EQ(DESKTOP_BOOT_POWN_NOT_CHANGED, ctx()->boot_pown_state);
  EXPECT_STREQ("Mailbox authenticity numbers NOT changed (no network); will retry at next start",
               ctx()->boot_pown_text);
}

TEST_F(BootPown, WithoutIdentityCoinAnswers3) {
  DesktopApiResult r;
  EXPECT_EQ(DESKTOP_API_NOT_FOUND, desktop_api_boot_pown(ctx(), nullptr, &r));
  EXPECT_STREQ("no identity coin in the Mail wallet", r.message);
  // The coin is still missing here, yet the answer turns from not found to locked: the request
  // checks the lock before it looks for a coin.
  context_flag_store(ctx()->locked, 1);
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_pown_request(ctx(), nullptr, &r));
  EXPECT_STREQ("Ombrix is locked", r.message);
}

TEST_F(BootPown, SequenceSkipsThePownWhenTheEnvironmentSaysSoAndRunsOnce) {
  const CoinRecord before = identity_coin();
  ASSERT_TRUE(desktop_api_pown_switch_write(ctx(), true));
  setenv(DESKTOP_ENV_BOOT_POWN, "false", 1);
  LogCapture log;
  // Discovery and the service start race for the boot work.
  std::thread other([&] { desktop_api_boot_sequence(ctx()); });
  desktop_api_boot_sequence(ctx());
  // The caller that loses the claim may return at once, so both must have returned before the log
  // lines are counted. A count of 2 would mean that the boot work ran twice.
  other.join();
  EXPECT_EQ(1, log.count("Boot POWN: disabled by OMBRIX_BOOT_POWN"));
  EXPECT_EQ(1, log.count("Task reconciliation: no orphaned tasks"));
  // A skipped POWN does not use up the switch; the change is still due at a later start without
  // the environment setting.
  EXPECT_EQ(1, desktop_api_pown_switch_read(ctx()));
  uint8_t an[16];
  ASSERT_TRUE(testnet_node_coin_an(world_.net(), 3, 1, 5150, an));
  EXPECT_EQ(0, memcmp(an, before.an[3], 16));
  EXPECT_EQ(1u, context_flag_load(ctx()->receiving));  // receiving starts after the POWN step
}

TEST_F(BootPown, OrphanedTasksOfAKilledInstanceAreFailed) {
  char id[64];
  ASSERT_EQ(RESULT_SUCCESS, task_create_new(id, sizeof id, "Sending"));
  ASSERT_EQ(RESULT_SUCCESS, task_progress(id, 40, "Uploading"));
  LogCapture log;
  ctx()->transfer_manager_running = 0;  // owners unknown: nothing is failed
  desktop_api_reconcile_orphans(ctx());
  EXPECT_TRUE(log.contains("Skipping orphan reconciliation: durable owner enumeration failed"));
  ctx()->transfer_manager_running = 1;
  desktop_api_reconcile_orphans(ctx());
  EXPECT_TRUE(log.contains("Task reconciliation: failed 1 task(s) orphaned by the previous instance"));
  char status[32], message[256];
  int progress = 0;
  ASSERT_EQ(RESULT_SUCCESS, task_read_status(id, status, sizeof status, &progress, message, sizeof message));
  EXPECT_STRNE("running", status);
}

constexpr const char* kOrphan = "send-orphan";
constexpr const char* kOwned = "send-owned";
constexpr const char* kOrphanTask = "export-orphan";
constexpr const char* kDeposit = "dep-killed";
constexpr uint8_t kOrphanGuid[16] = {0xA1, 1};
constexpr uint8_t kOwnedGuid[16] = {0xA1, 2};
// How long the killed instance may take: a hang bound, not a speed goal.
constexpr int kInstanceLimitMs = 120000;

// Leaves a task at 40 percent and a receipt that names it, as an upload under way would. Whether
// the upload counts as orphaned depends on a parent job for the same guid, which the caller
// creates or not.
void running_upload(const char* task, const uint8_t guid[16], const std::string& mail_wallet) {
  task_create(task, "Sending");
  task_progress(task, 40, "Uploading");
  auto receipt = std::make_unique<SendReceipt>();
  send_receipt_init(receipt.get(), mail_wallet.c_str(), guid, task);
  ombrix_receipt_save(receipt.get());
}

// args: the world (child_args()), then a folder of coins to deposit. The
// instance that is killed: two uploads under way, one of them owned by its
// durable send job, an export's task, and a deposit into the Default wallet
// stopped after its POWN.
TEST_CHILD(KilledInstanceStoppedAfterThePown) {
  DesktopTestChildWorld world;
  const CoreResult rc = world.attach(args);
  if (rc != RESULT_SUCCESS) {
    fprintf(stderr, "the world could not be attached (%d)\n", (int)rc);
    return 1;
  }
  running_upload(kOrphan, kOrphanGuid, world.mail_wallet());
  running_upload(kOwned, kOwnedGuid, world.mail_wallet());
  task_create(kOrphanTask, "Exporting");
  parent_create(kOwnedGuid, kOwned, "request", 7);  // its durable send goes on after the restart
  // Must be set before the deposit runs: the process then stops inside deposit_run, with the
  // journal and coin files as they are on disk at that point.
  test_child_stop_at(deposit_test_set_failpoint, "after_pown");
  const std::string wallet = world.default_wallet();
  DepositRequest request =
      coin_test::test_deposit_request(args.at(2).c_str(), wallet.c_str(), world.transport(), "deposit", kDeposit);
  DepositResult result;
  const CoreResult done = deposit_run(&request, nullptr, nullptr, &result);
  // Reached only when the deposit returned without stopping. The exit code 2 differs from the 1 of
  // a failed attach, and the test accepts neither.
  fprintf(stderr, "the deposit answered %d without reaching its POWN\n", (int)done);
  return 2;
}

// What an instance killed in the middle of its work leaves, and what the next
// start makes of it: the task and receipt of an upload nobody owns any more,
// and a task nothing resumes, are failed; the send whose durable job still owns its task keeps both; the
// deposit killed after its POWN is kept for boot recovery, which with every
// node down finishes nothing and loses nothing, and with the nodes up banks
// each coin once.
class KilledInstance : public BootPown {
 protected:
  // Reads a node's knobs before writing them back, so that settings other than down keep their
  // values.
  void nodes_down(bool down) {
    for (int n = 0; n < 25; ++n) {
      TestnetNodeKnobs knobs;
      ASSERT_EQ(RESULT_SUCCESS, testnet_get_knobs(world_.net(), n, &knobs));
      knobs.down = down ? 1 : 0;
      ASSERT_EQ(RESULT_SUCCESS, testnet_set_knobs(world_.net(), n, &knobs));
    }
  }
  std::string status_of(const char* task) {
    TestTaskState state;
    test_task_read(task, &state);
    return state.status;
  }
  std::string receipt_status(const uint8_t guid[16]) {
    auto receipt = std::make_unique<SendReceipt>();
    if (ombrix_receipt_load(world_.mail_wallet().c_str(), guid, receipt.get()) != RESULT_SUCCESS) return "";
    return receipt->upload_status;
  }
  // Coin files by serial number over the Default wallet's folders of live
  // coins (the deposit's snapshots and the imported originals left out).
  std::map<uint32_t, int> coins_by_serial() {
    // Counts copies instead of collecting serial numbers: a lost coin is a missing key and a
    // duplicated one has a count of 2, so one comparison of maps finds both. The error code makes
    // a folder that does not exist count as empty instead of throwing. Files that do not read as
    // coins are skipped.
    std::map<uint32_t, int> out;
    for (int index : {WALLET_FOLDER_IMPORT, WALLET_FOLDER_SUSPECT, WALLET_FOLDER_GRADE, WALLET_FOLDER_BANK,
                      WALLET_FOLDER_FRACKED, WALLET_FOLDER_LIMBO}) {
      const std::string folder = world_.default_wallet() + "/" + wallet_folder_name(index);
      std::error_code ec;
      for (const auto& file : std::filesystem::directory_iterator(folder, ec)) {
        CoinRecord coin;
        if (coin_file_read(file.path().c_str(), &coin) == RESULT_SUCCESS) ++out[coin.serial_number];
      }
    }
    return out;
  }
  // Calls the two steps directly, past the claim that lets the boot sequence run once per start,
  // so a test can play several starts. Both finish on this thread, so their results can be checked
  // on return.
  void start_again() {
    desktop_api_reconcile_orphans(ctx());
    desktop_api_boot_recovery_worker(ctx());
  }
};

TEST_F(KilledInstance, OrphansAreFailedAndOwnedWorkKeptUntilTheNodesDecide) {
  const uint8_t* orphan_guid = kOrphanGuid;
  const uint8_t* owned_guid = kOwnedGuid;
  const std::string incoming = world_.data_root() + "/incoming";
  ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, 7100, 3, incoming.c_str(), nullptr));
  const std::string wallet = world_.default_wallet();
  std::vector<std::string> args = world_.child_args();
  args.push_back(incoming);
  std::string output;
  const int code = test_child_run("KilledInstanceStoppedAfterThePown", args, kInstanceLimitMs, &output);
  ASSERT_EQ(TEST_CHILD_STOPPED, code) << "the killed instance: " << test_child_result_text(code, kInstanceLimitMs)
                                      << "\n"
                                      << output;
  ASSERT_EQ(TASK_STATUS_RUNNING, status_of(kDeposit));

  // The next start with every node down.
  nodes_down(true);
  LogCapture log;
  start_again();
  EXPECT_TRUE(log.contains("Receipt reconciliation: failed 1 interrupted upload(s) from the previous instance"));
  // Four tasks were left running. The orphaned upload's task ends with its receipt, so the one
  // counted here is the export. The two protected are the send with a parent job and the deposit
  // with an open journal.
  EXPECT_TRUE(log.contains("Task reconciliation: failed 1 task(s) orphaned by the previous instance (2 protected)"));
  EXPECT_EQ(TASK_STATUS_FAILED, status_of(kOrphan));
  EXPECT_EQ(TASK_STATUS_FAILED, status_of(kOrphanTask));
  EXPECT_EQ(RECEIPT_UPLOAD_FAILED, receipt_status(orphan_guid));
  EXPECT_EQ(TASK_STATUS_RUNNING, status_of(kOwned));
  EXPECT_EQ(RECEIPT_UPLOAD_IN_PROGRESS, receipt_status(owned_guid));
  EXPECT_EQ(TASK_STATUS_RUNNING, status_of(kDeposit));
  EXPECT_EQ(DESKTOP_BOOT_RECOVERY_DEFERRED, ctx()->boot_recovery_state);
  EXPECT_GE(deposit_journal_count(wallet.c_str()), 1);
  // Three coins were issued from serial number 7100 on. The same map must hold after both starts:
  // deferring may not lose a coin, and finishing may not bank one twice.
  const std::map<uint32_t, int> every_copy = {{7100, 1}, {7101, 1}, {7102, 1}};
  EXPECT_EQ(every_copy, coins_by_serial());

  // And once more with the nodes up.
  nodes_down(false);
  start_again();
  EXPECT_EQ(DESKTOP_BOOT_RECOVERY_FINISHED, ctx()->boot_recovery_state);
  EXPECT_STREQ("Interrupted deposit finished", ctx()->boot_recovery_text);
  EXPECT_EQ(TASK_STATUS_SUCCESS, status_of(kDeposit));
  EXPECT_EQ(TASK_STATUS_RUNNING, status_of(kOwned));
  EXPECT_EQ(RECEIPT_UPLOAD_IN_PROGRESS, receipt_status(owned_guid));
  EXPECT_EQ(0, deposit_journal_count(wallet.c_str()));
  EXPECT_EQ(every_copy, coins_by_serial());
  const std::string bank = wallet + "/" + wallet_folder_name(WALLET_FOLDER_BANK);
  size_t banked = 0;
  for (const auto& file : std::filesystem::directory_iterator(bank)) {
    CoinRecord coin;
    if (coin_file_read(file.path().c_str(), &coin) != RESULT_SUCCESS) continue;
    ++banked;
    // The banked file must hold the numbers the nodes hold now. A coin saved with its numbers from
    // before the POWN would be counted as present but could not be spent.
    for (int n = 0; n < 25; ++n) {
      uint8_t an[16];
      ASSERT_TRUE(testnet_node_coin_an(world_.net(), n, coin.denomination, coin.serial_number, an));
      EXPECT_EQ(0, memcmp(an, coin.an[n], 16)) << coin.serial_number << " node " << n;
    }
  }
  // Guards the loop above, which would pass without checking anything if the folder held no
  // readable coin.
  EXPECT_EQ(3u, banked);
}

// A reader on another thread gets each boot recovery state with the text
// written with it: never "finished" beside a step's text, never a step's
// state beside an empty or final text.
class BootStatusConcurrency : public BootSwitch {};

TEST_F(BootStatusConcurrency, ARecoveryStateIsReadWithItsOwnText) {
  // Coins left in the Import folder are what makes the recovery worker find an interrupted
  // deposit.
  const std::string import = world_.default_wallet() + "/" + wallet_folder_name(WALLET_FOLDER_IMPORT);
  ASSERT_EQ(0, os_mkdir_p(import.c_str()));
  ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, 7300, 3, import.c_str(), nullptr));
  std::atomic<bool> done{false};
  std::vector<std::pair<uint32_t, std::string>> seen;
  std::thread reader([&] {
    for (;;) {
      // The flag is read before the snapshot, not after it. Once it is seen set, one more snapshot
      // follows, so the worker's final state is sure to be the last entry.
      const bool last = done.load();
      DesktopBootStatus status;
      desktop_api_boot_status(ctx(), &status);
      std::pair<uint32_t, std::string> copy(status.recovery_state, status.recovery_text);
      // The loop spins without pause, so only changes are kept. The vector has no lock: the test
      // reads it after the join.
      if (seen.empty() || seen.back() != copy) seen.push_back(copy);
      if (last) break;
      std::this_thread::yield();
    }
  });
  desktop_api_boot_recovery_worker(ctx());
  done = true;
  reader.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(DESKTOP_BOOT_RECOVERY_FINISHED, seen.back().first);
  const std::vector<std::string> steps = {"Unprocessed coins found: finishing deposit",
                                          "Unprocessed coins found: finishing interrupted conversion",
                                          "Legacy coins found: converting"};
  // Which steps the reader catches depends on timing, so no particular sequence is demanded, only
  // that state and text fit together. The nothing state may be seen before the worker's first
  // step.
  for (const auto& [state, text] : seen) {
    SCOPED_TRACE(text);
    if (state == DESKTOP_BOOT_RECOVERY_FINISHED)
      EXPECT_EQ("Interrupted deposit finished", text);
    else if (state == DESKTOP_BOOT_RECOVERY_RUNNING)
      EXPECT_NE(steps.end(), std::find(steps.begin(), steps.end(), text));
    else
      EXPECT_EQ(DESKTOP_BOOT_RECOVERY_NOTHING, state);
  }
}

// Discovery without consensus runs the boot work after its first attempt and
// retries after 60, 120, 240, 480, then 600 s.
TEST_F(BootPown, DiscoveryRetriesOnTheBackOffSchedule) {
  DesktopWaitRecorder recorder("discovery");
  desktop_api_discovery_start(ctx());
  EXPECT_EQ(DESKTOP_DISCOVERY_RUNNING, context_flag_load(ctx()->discovery_state));
  // Gives up after 2000 polls of 20 ms, about 40 seconds. The six waits add up to 2100 seconds, so
  // the test relies on the recorder to note them without sitting them out.
  for (int i = 0; i < 2000 && recorder.count() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Set before the join, since the worker otherwise goes on retrying without consensus.
  context_flag_store(ctx()->shutting_down, 1);
  desktop_api_discovery_join(ctx());
  recorder.stop();
  EXPECT_EQ(1u, context_flag_load(ctx()->boot_claimed));
  EXPECT_EQ(DESKTOP_DISCOVERY_DEGRADED, context_flag_load(ctx()->discovery_state));
  const std::vector<uint32_t> waits = recorder.waits();
  // Checked first because the comparison below takes six elements from the start of the vector.
  ASSERT_GE(waits.size(), 6u);
  // The wait doubles from 60 to 480, then stays at DESKTOP_DISCOVERY_LONG_WAIT_S: 600 where
  // doubling would give 960. The second 600 shows that it no longer grows.
  const std::vector<uint32_t> expected = {60, 120, 240, 480, 600, 600};
  EXPECT_EQ(expected, std::vector<uint32_t>(waits.begin(), waits.begin() + 6));
}

}  // namespace

#include "desktop_api/core_startup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coins/coin_census_test_support.h"
#include "coins/coin_file.h"
#include "coins/gate_hooks.h"
#include "coins/locker.h"
#include "coins/locker_test_support.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "core/wallet_gate.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/wallet_requests.h"
#include "directory/hyl_sync.h"
#include "directory/mail_identity.h"
#include "mail/drafts.h"
#include "mail/mail_db.h"
#include "mail/receive_message.h"
#include "mail/upload_servers.h"
#include "testing/coin_test_support.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/text_test_support.h"
#include "testnet/coin_service.h"
#include "testnet/testnet.h"
#include "transfer/object_dispatch.h"
#include "transfer/transfer_manager.h"

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A data root for desktop_api_init over the simulated network; the core
// started by the test is shut down before the world stops.
class CoreStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv(DESKTOP_ENV_BOOT_HEALTH, "0", 1);  // no random wait before a health pass
    ASSERT_EQ(RESULT_SUCCESS, world_.start_for_init());
    memset(&ctx_, 0, sizeof ctx_);
  }
  void TearDown() override {
    desktop_api_shutdown(&ctx_);
    unsetenv(DESKTOP_ENV_BOOT_HEALTH);
    world_.stop();
  }
  std::string main_log() { return test_read_file(world_.client_data() + "/main.log"); }
  std::string data_root() { return world_.data_root(); }
  DesktopApiCode init(DesktopApiResult* r) { return desktop_api_init(&ctx_, data_root().c_str(), 0, nullptr, nullptr, r); }

  DesktopTestWorld world_;
  DesktopApiContext ctx_;
};

TEST_F(CoreStartup, InitOnAFreshRootStartsEverythingAndLogsStartAndShutdown) {
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, init(&r)) << r.message;
  EXPECT_EQ(1u, ctx_.ready);
  EXPECT_EQ(0u, context_flag_load(ctx_.locked));
  EXPECT_EQ(1u, ctx_.services_started);
  EXPECT_EQ(1u, ctx_.mail_db_open);
  EXPECT_EQ(1u, ctx_.transport_installed);
  EXPECT_EQ(1u, ctx_.tell_retry_started);
  EXPECT_EQ(1u, ctx_.transfer_manager_running);
  EXPECT_EQ(1u, ctx_.main_log_open);
  EXPECT_EQ(1u, ctx_.next_task_number);
  EXPECT_NE(nullptr, core_transport());
  EXPECT_STREQ(world_.client_data().c_str(), inproc_paths()->client_data);
  EXPECT_EQ(core_transport(), inproc_paths()->transport);
  // The product wiring: every hook a lower module calls upward is installed.
  EXPECT_NE(nullptr, receive_object_fetcher());
  EXPECT_TRUE(wallet_gate_hooks_installed());
  T10SessionHooks session{};
  t10_session_get_hooks(&session);
  EXPECT_TRUE(session.scan_wallet_files && session.read_salt_checked && session.read_coin &&
              session.confirm_candidate_key && session.confirm_key_locally);
  TransferLockerPoolHooks pool{};
  transfer_get_locker_pool_hooks(&pool);
  EXPECT_TRUE(pool.consume && pool.release);
  TransferRunners runners{};
  transfer_manager_get_runners(&runners);
  EXPECT_TRUE(runners.upload && runners.download && runners.del);
  EXPECT_NE(nullptr, transfer_manager_parent_hook());
  EXPECT_NE(nullptr, transfer_manager_parent_list_hook());
  EXPECT_NE(nullptr, transfer_send_log_hook());
  EXPECT_NE(nullptr, hyl_sync_healthy_nodes_fn());
  EXPECT_NE(nullptr, mail_identity_contact_lookup());
  // Both wallets exist and are registered.
  EXPECT_TRUE(wallet_path_is_registered((world_.wallets() + "/Default").c_str()));
  EXPECT_TRUE(wallet_path_is_registered((world_.wallets() + "/Mail").c_str()));

  const std::string log = main_log();
  EXPECT_NE(std::string::npos, log.find("Ombrix desktop 10.01.2026 starting (in-process core, no REST)"));
  EXPECT_NE(std::string::npos, log.find("Desktop init: db_open=1 "));
  EXPECT_NE(std::string::npos, log.find("Self-check: log="));

  str_copy_trunc(ctx_.shutdown_reason, DESKTOP_SHUTDOWN_USER_REQUEST, sizeof ctx_.shutdown_reason);
  desktop_api_shutdown(&ctx_);
  EXPECT_EQ(0u, ctx_.ready);
  EXPECT_EQ(nullptr, core_transport());
  EXPECT_FALSE(ombrix_db_is_open());
  EXPECT_EQ(nullptr, inproc_paths()->transport);
  const std::vector<std::string> lines = lines_of(main_log());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(ends_with(lines.back(), "Ombrix desktop shutdown complete at user's request")) << lines.back();
}

TEST_F(CoreStartup, ShutdownLineCarriesTheErrorCodeAndNoReasonAtAll) {
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, init(&r)) << r.message;
  str_copy_trunc(ctx_.shutdown_reason, "after an error (rc=3)", sizeof ctx_.shutdown_reason);
  desktop_api_shutdown(&ctx_);
  std::vector<std::string> lines = lines_of(main_log());
  EXPECT_TRUE(ends_with(lines.back(), "Ombrix desktop shutdown complete after an error (rc=3)")) << lines.back();

  memset(&ctx_, 0, sizeof ctx_);
  ASSERT_EQ(DESKTOP_API_OK, init(&r)) << r.message;
  desktop_api_shutdown(&ctx_);
  lines = lines_of(main_log());
  EXPECT_TRUE(ends_with(lines.back(), "Ombrix desktop shutdown complete")) << lines.back();
}

TEST_F(CoreStartup, ASecondInitOnTheSameRootIsRefusedByTheGuard) {
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, init(&r)) << r.message;
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_init(nullptr, data_root().c_str(), 0, nullptr, nullptr, &r));
  EXPECT_STREQ("api is null", r.message);
}

std::mutex g_refill_mutex;
std::vector<std::string> g_refilled;
void record_refill(const char* wallet) {
  std::lock_guard<std::mutex> lock(g_refill_mutex);
  g_refilled.push_back(wallet ? wallet : "");
}

// A thin locker pool and a Default wallet of 3 TK: the start leaves the
// refill to the background refill thread instead of waiting for it.
TEST_F(CoreStartup, AThinPoolIsRefilledOnTheRefillThread) {
  const std::string bank = world_.client_data() + "/Wallets/Default/Bank";
  ASSERT_EQ(0, os_mkdir_p(bank.c_str()));
  coins_install_gate_hooks();  // the test files the issued coins through the gate
  ASSERT_EQ(RESULT_SUCCESS, testnet_issue_coins(world_.net(), 1, 41000, 3, bank.c_str(), nullptr));
  pool_replenish_set_hook(record_refill);
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, init(&r)) << r.message;
  const auto refilled = [] {
    std::lock_guard<std::mutex> lock(g_refill_mutex);
    return !g_refilled.empty();
  };
  for (int i = 0; i < 600 && !refilled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pool_replenish_set_hook(nullptr);
  std::lock_guard<std::mutex> lock(g_refill_mutex);
  ASSERT_FALSE(g_refilled.empty());
  EXPECT_EQ(world_.client_data() + "/Wallets/Default", g_refilled[0]);
}

// Type 10 coin files: the core starts locked, without the mail database,
// and refuses to start its services until the password is confirmed.
TEST_F(CoreStartup, EncryptedCoinFilesKeepTheCoreLocked) {
  const std::string bank = world_.client_data() + "/Wallets/Default/Bank";
  ASSERT_EQ(0, os_mkdir_p(bank.c_str()));
  const uint8_t key[32] = {7}, salt[16] = {9}, nonce[12] = {3};
  const CoinRecord coin = test_coin(1, 4711, 5);
  ASSERT_TRUE(test_write_file(bank + "/" + test_coin_file_name(coin), test_coin_type10(coin, key, salt, nonce)));

  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, init(&r)) << r.message;
  EXPECT_EQ(1u, ctx_.ready);
  EXPECT_EQ(1u, context_flag_load(ctx_.locked));
  EXPECT_EQ(0u, ctx_.mail_db_open);
  EXPECT_EQ(0u, ctx_.services_started);
  const std::string log = main_log();
  EXPECT_NE(std::string::npos, log.find("Desktop init: db_open=0 "));
  EXPECT_NE(std::string::npos, log.find("Self-check: "));

  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_start_services(&ctx_, &r));
  EXPECT_STREQ("Unlock and confirm the coin password first", r.message);
  EXPECT_EQ(0u, ctx_.services_started);
  EXPECT_EQ(1u, context_flag_load(ctx_.locked));
}

// The wallet-recovery count at start is of journals: two left in one wallet
// read as two journals, not as two wallets.
TEST_F(CoreStartup, TheRecoveryCountAtStartCountsJournals) {
  setenv(DESKTOP_ENV_BOOT_RECOVERY, "0", 1);
  const std::string recovery = world_.client_data() + "/Wallets/Default/Recovery";
  ASSERT_EQ(0, os_mkdir_p(recovery.c_str()));
  ASSERT_TRUE(test_write_file(recovery + "/batch-b001.cjournal", "parked"));
  ASSERT_TRUE(test_write_file(recovery + "/batch-b002.cjournal", "parked"));
  DesktopApiResult r;
  const DesktopApiCode code = init(&r);
  unsetenv(DESKTOP_ENV_BOOT_RECOVERY);
  ASSERT_EQ(DESKTOP_API_OK, code) << r.message;
  const std::string log = main_log();
  EXPECT_NE(std::string::npos, log.find("Wallet recovery pending: 2 journal(s)")) << log;
  EXPECT_EQ(std::string::npos, log.find("Wallet recovery pending in"));
}

TEST_F(CoreStartup, UnlockStartOnARunningCoreChangesNothing) {
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, init(&r)) << r.message;
  EXPECT_EQ(DESKTOP_API_OK, desktop_api_unlock_start(&ctx_, &r));
  EXPECT_EQ(1u, ctx_.services_started);
  DesktopApiContext never{};
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_unlock_start(&never, &r));
  EXPECT_STREQ("desktop api is not ready", r.message);
}

TEST_F(CoreStartup, StopOfTheServicesLeavesTheCoreLockedWithPathsButNoTransport) {
  DesktopApiResult r;
  ASSERT_EQ(DESKTOP_API_OK, init(&r)) << r.message;
  desktop_api_stop_services(&ctx_);
  EXPECT_EQ(1u, context_flag_load(ctx_.locked));
  EXPECT_EQ(0u, ctx_.services_started);
  EXPECT_EQ(0u, ctx_.mail_db_open);
  EXPECT_EQ(0u, ctx_.tell_retry_started);
  EXPECT_EQ(0u, ctx_.transfer_manager_running);
  EXPECT_STREQ(world_.client_data().c_str(), inproc_paths()->client_data);
  EXPECT_EQ(nullptr, inproc_paths()->transport);
  // Started again: everything comes back.
  context_flag_store(ctx_.locked, 0);
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_unlock_start(&ctx_, &r)) << r.message;
  EXPECT_EQ(1u, ctx_.mail_db_open);
  EXPECT_EQ(core_transport(), inproc_paths()->transport);
}

// ---------------------------------------------------------------------------
// A locker upload of unknown outcome across a restart of the core

constexpr int kActedLimitMs = 60000;  // a hang bound for the nodes acting on the put

// The window's upload through a started core while every put and listing
// answer is lost: the coins are set aside in Suspect. The core is then
// closed and started again as the program is.
class UploadAcrossRestart : public CoreStartup {
 protected:
  void SetUp() override {
    CoreStartup::SetUp();
    const std::string wallets = world_.wallets();
    ASSERT_EQ(0, os_mkdir_p((wallets + "/Default/Bank").c_str()));
    ASSERT_EQ(0, os_mkdir_p((wallets + "/Mail/Bank").c_str()));
    coins_install_gate_hooks();  // the test files the issued coins through the gate
    ASSERT_EQ(RESULT_SUCCESS,
              testnet_issue_coins(world_.net(), 0, 63000, 3, (wallets + "/Default/Bank").c_str(), nullptr));
    ASSERT_EQ(RESULT_SUCCESS,
              testnet_issue_coins(world_.net(), 1, 63500, 1, (wallets + "/Mail/Bank").c_str(), nullptr));
    ASSERT_EQ(RESULT_SUCCESS, put_answers_.install(world_.net(), LOCKER_PUT_NOSUM_COMMAND));
    ASSERT_EQ(RESULT_SUCCESS, peek_answers_.install(world_.net(), LOCKER_PEEK_COMMAND));
  }
  std::string folder(int index) { return world_.wallets() + "/Default/" + wallet_folder_name(index); }
  // Starts the core and waits until its boot recovery ran to the end, the
  // settling of locker uploads included.
  void start() {
    memset(&ctx_, 0, sizeof ctx_);
    DesktopApiResult r;
    ASSERT_EQ(DESKTOP_API_OK, init(&r)) << r.message;
    // The log of this start: from its start line on.
    const auto ended = [&] {
      const std::string log = main_log();
      const size_t at = log.rfind("starting (in-process core");
      return at != std::string::npos && log.find("Coin boot recovery finished", at) != std::string::npos;
    };
    for (int i = 0; i < 2400 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ended()) << "awaited the end of the start's boot recovery";
    desktop_api_boot_recovery_join(&ctx_);
  }
  // What a run leaves whose every node fell silent: the file of node
  // statistics marks each node unavailable.
  void nodes_silent_last_run() {
    std::string text = "# node statistics\n";
    for (int n = 0; n < 25; ++n) text += std::to_string(n) + ",1500,0,5,0,1\n";
    ASSERT_TRUE(test_write_file(world_.client_data() + "/" TRANSPORT_ECHO_TIMES_FILE_NAME, text));
  }
  void all_nodes_down(bool down) {
    for (int n = 0; n < 25; ++n) {
      TestnetNodeKnobs knobs;
      ASSERT_EQ(RESULT_SUCCESS, testnet_get_knobs(world_.net(), n, &knobs));
      knobs.down = down ? 1 : 0;
      ASSERT_EQ(RESULT_SUCCESS, testnet_set_knobs(world_.net(), n, &knobs));
    }
  }
  int upload_journals() {
    WalletExportJournal* list = nullptr;
    int count = 0;
    EXPECT_EQ(RESULT_SUCCESS, wallet_export_journal_list(&list, &count));
    int uploads = 0;
    for (int i = 0; i < count; ++i) uploads += list[i].state == WALLET_EXPORT_STATE_UPLOAD;
    wallet_export_journal_list_free(list, count);
    return uploads;
  }
  std::string locker_note() {
    DesktopBootStatus boot{};
    desktop_api_boot_status(&ctx_, &boot);
    return boot.locker_note;
  }

  coin_test::LockerDownloadAnswers put_answers_;   // outlives the network
  coin_test::LockerDownloadAnswers peek_answers_;  // outlives the network
};

// The nodes took the coins into the locker and their answers were lost.
// With `offline_first`, the first start after it finds every node down: it
// keeps the coins set aside, names no locker and keeps the journal. The
// start after it with every node answering, though the last run marked each
// node unavailable, settles them: they are in the locker, the banner names
// its code, nothing waits in Suspect or Limbo.
TEST_F(UploadAcrossRestart, TheFirstStartWithTheNodesAnsweringSettlesTheSetAsideCoins) {
  for (const bool offline_first : {false, true}) {
    SCOPED_TRACE(offline_first ? "after a start with every node down" : "the start right after the upload");
    if (offline_first) {  // the next row's coins
      ASSERT_EQ(RESULT_SUCCESS,
                testnet_issue_coins(world_.net(), 0, 63100, 3, folder(WALLET_FOLDER_BANK).c_str(), nullptr));
      for (const auto& e : std::filesystem::directory_iterator(folder(WALLET_FOLDER_LOCKER)))
        std::filesystem::remove(e.path());
    }
    const std::string code = offline_first ? "ZX98-YW76-VU55" : "ZX98-YW76-VU54";
    ASSERT_NO_FATAL_FAILURE(start());
    put_answers_.withhold(-1);
    peek_answers_.withhold(-1);
    const uint32_t taken = put_answers_.withheld() + 25;
    ApiLockerUpload up{};
    DesktopApiResult r;
    EXPECT_EQ(DESKTOP_API_FAILED, desktop_api_locker_upload(&ctx_, code.c_str(), 3, &up, &r));
    EXPECT_EQ(3, up.coins_undecided) << r.message;
    ASSERT_TRUE(put_answers_.wait_withheld(taken, kActedLimitMs)) << "awaited 25 nodes taking the coins";
    put_answers_.answer(-1);
    peek_answers_.answer(-1);
    ASSERT_EQ(3u, test_count_files(folder(WALLET_FOLDER_SUSPECT), ".bin"));
    desktop_api_shutdown(&ctx_);
    ASSERT_NO_FATAL_FAILURE(nodes_silent_last_run());

    if (offline_first) {
      ASSERT_NO_FATAL_FAILURE(all_nodes_down(true));
      ASSERT_NO_FATAL_FAILURE(start());
      EXPECT_EQ(std::string::npos, locker_note().find(code)) << locker_note();
      EXPECT_EQ(1, upload_journals());
      EXPECT_EQ(3u, test_count_files(folder(WALLET_FOLDER_SUSPECT), ".bin"))
          << "the offline start decided undecided coins";
      EXPECT_EQ(0u, test_count_files(folder(WALLET_FOLDER_BANK), ".bin")) << "files of unknown life counted";
      desktop_api_shutdown(&ctx_);
      ASSERT_NO_FATAL_FAILURE(all_nodes_down(false));
    }

    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(0, upload_journals()) << "the journal waits for a second start";
    EXPECT_EQ(0u, test_count_files(folder(WALLET_FOLDER_LIMBO), ".bin")) << "graded Limbo with every node answering";
    EXPECT_EQ(0u, test_count_files(folder(WALLET_FOLDER_SUSPECT), ".bin")) << "left for a second start";
    EXPECT_EQ(3u, test_count_files(folder(WALLET_FOLDER_LOCKER), ".bin"));
    EXPECT_NE(std::string::npos, locker_note().find(code)) << "not told the code: " << locker_note();
    desktop_api_shutdown(&ctx_);
  }
}

// A start whose mail database cannot be opened cannot read the puts'
// journals, so any coin of Bank may be one an interrupted put sent: it sets
// them aside all the same and runs its boot recovery, which gives them fresh
// numbers once 13 nodes answer (a put still queued with the old ones can then
// take nothing) and files them. Offline twin: a first such start with every
// node down keeps them aside, counted by nothing. (One process a row: the
// set-aside of a whole wallet is remembered for the program's life.)
class StartWithoutMailDatabase : public UploadAcrossRestart, public ::testing::WithParamInterface<bool> {};

TEST_P(StartWithoutMailDatabase, StillSetsAsideAndRecoversTheCoins) {
  const bool offline_first = GetParam();
  ASSERT_EQ(0, os_mkdir_p((world_.client_data() + "/" MAIL_DB_FILE_NAME).c_str()));  // no database opens there
  std::vector<CoinRecord> before;
  for (const auto& e : std::filesystem::directory_iterator(folder(WALLET_FOLDER_BANK))) {
    CoinRecord c{};
    if (coin_file_read(e.path().c_str(), &c) == RESULT_SUCCESS) before.push_back(c);
  }
  ASSERT_EQ(3u, before.size());
  const std::string wallet = world_.wallets() + "/Default";
  if (offline_first) {
    ASSERT_NO_FATAL_FAILURE(all_nodes_down(true));
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(0u, ctx_.mail_db_open);
    EXPECT_EQ(0u, test_count_files(folder(WALLET_FOLDER_BANK), ".bin")) << "coins an open put may hold counted";
    EXPECT_EQ(3u, test_count_files(folder(WALLET_FOLDER_SUSPECT), ".bin"));
    EXPECT_EQ(0u, wallet_spendable_total(wallet.c_str()));
    desktop_api_shutdown(&ctx_);
    ASSERT_NO_FATAL_FAILURE(all_nodes_down(false));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(0u, ctx_.mail_db_open);
  EXPECT_EQ(0u, test_count_files(folder(WALLET_FOLDER_SUSPECT), ".bin"));
  std::vector<CoinRecord> after;
  for (const auto& e : std::filesystem::directory_iterator(folder(WALLET_FOLDER_BANK))) {
    CoinRecord c{};
    if (coin_file_read(e.path().c_str(), &c) == RESULT_SUCCESS) after.push_back(c);
  }
  EXPECT_EQ(3u, after.size()) << "coins lost";
  for (const CoinRecord& c : after) EXPECT_EQ(25, coin_test::census_node_matches(world_.net(), c)) << c.serial_number;
  for (const CoinRecord& c : before)
    EXPECT_EQ(0, coin_test::census_node_matches(world_.net(), c)) << "numbers a queued put may hold still stand";
}

INSTANTIATE_TEST_SUITE_P(Rows, StartWithoutMailDatabase, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "NodesDownFirst" : "NodesUp");
                         });

// ---------------------------------------------------------------------------
// Version marker

class VersionMarker : public ::testing::Test {
 protected:
  TestDir dir_{"marker"};
  std::string marker() { return dir_.file(DESKTOP_VERSION_MARKER_FILE); }
};

TEST_F(VersionMarker, AnOlderBuildAfterANewerOneIsReported) {
  ASSERT_TRUE(test_write_file(marker(), std::string("10.01.2026\n")));
  ASSERT_EQ(0, os_mkdir_p(dir_.file("OldLogs").c_str()));
  const std::string previous = dir_.file("OldLogs/main-20261214T100000Z-1.log");
  ASSERT_TRUE(test_write_file(previous, std::string("[INFO] Ombrix desktop 10.01.2026 starting (in-process core, no REST)\n"
                                                    "[INFO] Ombrix desktop 09.01.2026 starting (in-process core, no REST)\n")));
  ASSERT_TRUE(test_write_file(dir_.file("OldLogs/main-20261201T100000Z-1.log"), std::string("old\n")));
  char log[1200];
  ASSERT_TRUE(desktop_api_version_marker_log(dir_.path().c_str(), log, sizeof log));
  EXPECT_EQ(previous, log);
  char message[256];
  EXPECT_EQ(1, desktop_api_version_marker(dir_.path().c_str(), log, DESKTOP_API_VERSION, message, sizeof message));
  EXPECT_STREQ(
      "An older Ombrix 09.01.2026 opened Client_Data after version 10.01.2026. Check for data changed by the older "
      "build.",
      message);
  EXPECT_EQ("10.01.2026\n", test_read_file(marker()));
}

TEST_F(VersionMarker, NoWarningWithoutTheMarkersStartOrForAnOrdinaryUpgrade) {
  struct Case {
    const char* marker;
    const char* log;
  };
  const Case cases[] = {
      {"10.01.2026\n", "Ombrix desktop 09.01.2026 starting\n"},  // marker's start never seen
      {"09.01.2026\n", "Ombrix desktop 09.01.2026 starting\n"},  // an upgrade
      {"", "Ombrix desktop 10.01.2026 starting\nOmbrix desktop 09.01.2026 starting\n"},
      {"10.01.2026\n", "Ombrix desktop 10.01.2026 starting\nOmbrix desktop 10.01.2026 stopping\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    ASSERT_TRUE(test_write_file(marker(), std::string(c.marker)));
    ASSERT_TRUE(test_write_file(dir_.file("main.log"), std::string(c.log)));
    char message[256] = "x";
    EXPECT_EQ(0, desktop_api_version_marker(dir_.path().c_str(), dir_.file("main.log").c_str(), "10.01.2026", message,
                                            sizeof message));
    EXPECT_STREQ("", message);
    EXPECT_EQ("10.01.2026\n", test_read_file(marker()));
  }
  char log[1200];
  ASSERT_TRUE(desktop_api_version_marker_log(dir_.path().c_str(), log, sizeof log));
  EXPECT_EQ(dir_.file("main.log"), log);  // no archive: main.log itself
}

}  // namespace

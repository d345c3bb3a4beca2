// The funding journal against 25 simulated nodes and a real mail database:
// three inbox-fee lockers funded and confirmed by a peek, the product switch
// off leaving the files waiting in Locker, a funding stopped before the
// dispatch mark, between mark and put, and after the put (child process +
// failpoint) finished by the reconciler, an unconfirmed locker put again with
// the same coins, and a quarantined file changed after its move.
#include "mail/funding_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "coins/coin_net_test_support.h"
#include "coins/funding_lock.h"
#include "coins/gate_hooks.h"
#include "coins/locker.h"
#include "coins/wallet_registry.h"
#include "core/core_settings.h"
#include "mail/locker_test_support.h"
#include "mail/mail_db.h"
#include "testing/file_test_support.h"
#include "testing/process_test_support.h"
#include "testnet/locker_service.h"

namespace {

using namespace coin_test;

constexpr int kChildTimeoutMs = 120000;

// A funding of the intent `code` (args: data folder, wallet, network, code,
// failpoint) in a process of its own, set up as the fixture sets up the
// test's, stopped at the failpoint.
TEST_CHILD(FundingStoppedAt) {
  if (args.size() != 5) return 2;
  const std::string &dir = args[0], &wallet = args[1];
  coins_install_gate_hooks();
  if (wallet_registry_add(wallet.c_str(), 0) != RESULT_SUCCESS) return 3;
  platform_set_data_dir(dir.c_str());
  SimNetConfig config;
  config.install_policy = true;
  config.policy.attempt_timeout_ms = kNetTimeoutMs;
  config.availability_override = true;
  SimNet attached;
  if (attached.attach(args[2], config) != RESULT_SUCCESS) return 4;
  if (ombrix_db_open(dir.c_str(), nullptr, 0) != RESULT_SUCCESS) return 5;
  if (funding_lock_init() != RESULT_SUCCESS) return 6;
  core_settings_test_set_locker_funding(true);
  test_child_stop_at(funding_test_set_failpoint, args[4].c_str());
  const CoreResult rc = funding_complete_intent(wallet.c_str(), args[3].c_str(), true);
  printf("the funding of %s ended (%d) without reaching %s\n", args[3].c_str(), (int)rc, args[4].c_str());
  return 0;
}

class FundingJournal : public locker_test::LockerNet {
 protected:
  void TearDown() override {
    funding_test_set_failpoint(nullptr);
    LockerNet::TearDown();
  }

  // An inbox-fee intent over freshly issued coins of denomination 0.
  FundingIntent plan(const char* code, uint32_t first, int count) {
    std::vector<CoinRecord> coins = issue(0, first, count);
    FundingIntent in;
    memset(&in, 0, sizeof in);
    strcpy(in.code, code);
    in.pool_type = FUNDING_POOL_INBOX_FEE;
    for (int i = 0; i < count; i++) in.coins[in.coin_count++] = {0, first + (uint32_t)i};
    in.units = (uint64_t)count * 100000000ull;
    EXPECT_EQ(funding_plan_moves(wallet_.c_str(), &in, coins.data(), count, nullptr, -1), RESULT_SUCCESS);
    return in;
  }
  int nodes_listing(const FundingIntent& in) {
    LockerPeekResult peek;
    memset(&peek, 0, sizeof peek);
    EXPECT_EQ(core_peek_locker(in.code, nullptr, &peek), RESULT_SUCCESS);
    int n = 0;
    for (const LockerPeekNode& node : peek.nodes)
      if (node.success && node.token_count == in.coin_count) n++;
    locker_peek_result_free(&peek);
    return n;
  }
  size_t files_in(int folder_index) { return test_count_files(folder(folder_index)); }
  size_t locker_files() { return test_count_files(wallet_ + "/Locker"); }
  int64_t pool(const char* code, const char* column) {
    sqlite3_stmt* s = nullptr;
    int64_t v = -1;
    const std::string sql = std::string("SELECT ") + column + " FROM ombrix_locker_pool WHERE locker_key=?";
    if (sqlite3_prepare_v2(ombrix_db_handle(), sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(s, 1, code, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_ROW) v = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
    return v;
  }
};

TEST_F(FundingJournal, ThreeInboxFeeLockersFundedAndReady) {
  const FundingIntent a = plan("FEE-A", 100, 1), b = plan("FEE-B", 110, 2), c = plan("FEE-C", 120, 3);
  EXPECT_EQ(files_in(WALLET_FOLDER_BANK), 6u);
  for (const FundingIntent* in : {&a, &b, &c}) {
    const int slot = funding_lock_acquire(wallet_.c_str());
    ASSERT_GE(slot, 0);
    EXPECT_EQ(funding_complete_intent(wallet_.c_str(), in->code, true), RESULT_SUCCESS);
    funding_lock_release(slot, nullptr);
    EXPECT_GE(nodes_listing(*in), 13);
    EXPECT_EQ(pool(in->code, "status"), 0);  // available
    EXPECT_EQ(pool(in->code, "funded_units"), (int64_t)in->units);
    EXPECT_EQ(pool(in->code, "pool_type"), FUNDING_POOL_INBOX_FEE);
  }
  EXPECT_EQ(files_in(WALLET_FOLDER_BANK), 0u);
  EXPECT_EQ(locker_files(), 6u);
  EXPECT_TRUE(std::filesystem::exists(wallet_ + "/Locker/FEE-C_122_0.bin"));
  // Done: again is a no-op, and nothing is pending.
  EXPECT_EQ(funding_complete_intent(wallet_.c_str(), "FEE-A", true), RESULT_SUCCESS);
  EXPECT_EQ(ombrix_funding_reconcile(8), RESULT_SUCCESS);
  EXPECT_EQ(ombrix_funding_reconcile(9), RESULT_INVALID_PARAM);
}

TEST_F(FundingJournal, SwitchedOffTheFilesWaitInLocker) {
  core_settings_test_set_locker_funding(false);
  const FundingIntent in = plan("OFF-1", 200, 2);
  EXPECT_EQ(ombrix_funding_reconcile(1), RESULT_BUSY);
  EXPECT_EQ(locker_files(), 2u);
  EXPECT_EQ(files_in(WALLET_FOLDER_BANK), 0u);
  EXPECT_EQ(pool(in.code, "status"), -1);
  EXPECT_EQ(nodes_listing(in), 0);
  // Switched on later, the reconciler finishes it.
  core_settings_test_set_locker_funding(true);
  EXPECT_EQ(ombrix_funding_reconcile(1), RESULT_SUCCESS);
  EXPECT_EQ(pool(in.code, "status"), 0);
}

TEST_F(FundingJournal, StoppedAtAnyPointTheReconcilerFinishes) {
  uint32_t serial = 300;
  for (const char* point : {"before_dispatch", "after_dispatch", "after_put"}) {
    SCOPED_TRACE(point);
    char code[16];
    snprintf(code, sizeof code, "STOP-%u", serial);
    const FundingIntent in = plan(code, serial, 2);
    serial += 10;
    std::string output;
    const int rc =
        test_child_run("FundingStoppedAt", {dir_, wallet_, sim.child_world(), code, point}, kChildTimeoutMs, &output);
    const std::string ended = "the funding child (to stop at " + std::string(point) +
                              "): " + test_child_result_text(rc, kChildTimeoutMs) + "\n" + output;
    ASSERT_TRUE(rc >= 0 && rc < 128) << ended;
    EXPECT_EQ(rc, TEST_CHILD_STOPPED) << ended;
    EXPECT_EQ(pool(code, "status"), -1);
    EXPECT_EQ(ombrix_funding_reconcile(8), RESULT_SUCCESS);
    EXPECT_EQ(pool(code, "status"), 0);
    EXPECT_EQ(pool(code, "funded_units"), (int64_t)in.units);
    EXPECT_GE(nodes_listing(in), 13);
    FundingIntent got;
    ASSERT_EQ(funding_intent_get(wallet_.c_str(), code, &got), RESULT_SUCCESS);
    EXPECT_EQ(got.done, 1);
  }
  EXPECT_EQ(files_in(WALLET_FOLDER_BANK), 0u);
  EXPECT_EQ(locker_files(), 6u);
}

TEST_F(FundingJournal, UnconfirmedLockerIsPutAgainWithTheSameCoins) {
  const FundingIntent in = plan("LATE-1", 400, 2);
  for (int i = 0; i < 13; i++) sim.set_unavailable(i, true);  // 12 nodes answer
  EXPECT_EQ(funding_complete_intent(wallet_.c_str(), in.code, true), RESULT_KEY_UNCONFIRMED);
  FundingIntent got;
  ASSERT_EQ(funding_intent_get(wallet_.c_str(), in.code, &got), RESULT_SUCCESS);
  EXPECT_EQ(got.dispatched, 1);
  EXPECT_EQ(got.done, 0);
  for (int n = 0; n < 25; n++) sim.set_unavailable(n, false);
  EXPECT_EQ(ombrix_funding_reconcile(1), RESULT_SUCCESS);
  EXPECT_GE(nodes_listing(in), 13);
  EXPECT_EQ(pool(in.code, "funded_units"), (int64_t)in.units);
}

TEST_F(FundingJournal, ChangedQuarantineFileStopsTheFunding) {
  const FundingIntent in = plan("EDIT-1", 500, 1);
  EXPECT_EQ(funding_apply_moves(wallet_.c_str(), in.code), RESULT_SUCCESS);
  const std::string q = wallet_ + "/Locker/EDIT-1_500_0.bin";
  std::vector<uint8_t> bytes = test_read_bytes(q);
  ASSERT_FALSE(bytes.empty());
  bytes.back() ^= 1;
  test_write_file(q, bytes);
  EXPECT_EQ(funding_complete_intent(wallet_.c_str(), in.code, true), RESULT_FILE_ERROR);
  EXPECT_EQ(nodes_listing(in), 0);
  EXPECT_TRUE(std::filesystem::exists(q));
}

TEST_F(FundingJournal, DuplicateCoinFileStopsPlanning) {
  std::vector<CoinRecord> coins = issue(0, 600, 1);
  std::filesystem::create_directories(folder(WALLET_FOLDER_FRACKED));
  for (const auto& e : std::filesystem::directory_iterator(folder(WALLET_FOLDER_BANK)))
    std::filesystem::copy_file(e.path(), folder(WALLET_FOLDER_FRACKED) + "/" + e.path().filename().string());
  FundingIntent in;
  memset(&in, 0, sizeof in);
  strcpy(in.code, "DUP-1");
  in.pool_type = FUNDING_POOL_INBOX_FEE;
  in.coins[in.coin_count++] = {0, 600};
  in.units = 100000000ull;
  EXPECT_EQ(funding_plan_moves(wallet_.c_str(), &in, coins.data(), 1, nullptr, -1), RESULT_FILE_ERROR);
  FundingIntent got;
  EXPECT_EQ(funding_intent_get(wallet_.c_str(), "DUP-1", &got), RESULT_NOT_FOUND);
}

}  // namespace

// Health manager, wallet health check and detect pass against the 25
// simulated nodes.
#include "coins/health.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coins/coin_net_test_support.h"
#include "core/coin_status.h"
#include "core/timing_policy.h"

using namespace coin_test;
namespace fs = std::filesystem;

namespace {

// The recording hooks append their name here as the check calls them, so comparing the whole
// vector proves both which repairs ran and their order.
std::vector<std::string> g_calls;
CoreResult record_limbo(const char*, const TransportOps*, int* processed, int* fixed) {
  g_calls.push_back("limbo");
  *processed = *fixed = 0;
  return RESULT_SUCCESS;
}
// Reports success without touching a file, so a coin that Detect files in Fracked is still there
// when a test looks after the check.
CoreResult record_fracked(const char*, const TransportOps*, int* fixed) {
  g_calls.push_back("fracked");
  *fixed = 0;
  return RESULT_SUCCESS;
}

// A folder that cannot be opened counts as 0, because the error code overload yields an empty
// iteration instead of throwing.
int files_in(const std::string& folder) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".bin") ++n;
  return n;
}

class HealthTest : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    ASSERT_EQ(health_manager_start(), RESULT_SUCCESS);
    g_calls.clear();
    // Value-initialised, so the two encryption members stay null and keep the built-in repairs.
    // The hooks are copied, which lets this local go out of scope after SetUp.
    HealthRepairHooks h{};
    h.fix_limbo = record_limbo;
    h.fix_fracked = record_fracked;
    health_set_repair_hooks(&h);
    key_alert_clear();
  }
  void TearDown() override {
    // The hooks are process-wide, so they are removed here to keep the recorders from replacing
    // repairs in later tests.
    health_set_repair_hooks(nullptr);
    health_manager_stop();
    NetFixture::TearDown();
  }
  // A registered wallet dir_/Wallets/<name> holding one coin of denomination
  // 1 in its Bank.
  void add_wallet_with_coin(const std::string& name, uint32_t serial) {
    const std::string wallet = dir_ + "/Wallets/" + name;
    ASSERT_EQ(wallet_create_folders(wallet.c_str()), RESULT_SUCCESS);
    ASSERT_EQ(wallet_registry_add(wallet.c_str(), 0), RESULT_SUCCESS);
    char bank[WALLET_PATH_SIZE];
    wallet_folder_path(wallet.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank);
    ASSERT_EQ(testnet_issue_coins(net, 1, serial, 1, bank, nullptr), RESULT_SUCCESS);
  }
  // A key coin outside the checked wallet, so no batch holds it.
  void add_key_wallet() { add_wallet_with_coin("Keys", 900000); }
  void set_deadline(uint32_t ms) {
    // The installed policy is read first and one field changed, so the other timings keep their
    // values.
    TimingPolicy p;
    policy_get(&p);
    p.health_boot_deadline_ms = ms;
    ASSERT_EQ(policy_install(&p), RESULT_SUCCESS);
  }
};

TEST_F(HealthTest, PhasesRunInOrderAndFileCoinsByTheirNewGrade) {
  set_deadline(300000);
  add_key_wallet();
  issue(1, 100, 5);
  // One coin lost its number on node 4: Detect files it as Fracked.
  uint8_t wrong[16] = {1, 2, 3};
  // Coins 100 to 104 were issued. Coin 103 now fails on node 4 alone and passes on the other 24,
  // which makes it fracked rather than counterfeit.
  ASSERT_EQ(testnet_node_set_coin_an(net, 4, 1, 103, wrong), RESULT_SUCCESS);
  HealthCheckResult r;
  ASSERT_EQ(health_check_wallet(wallet_.c_str(), &ops, false, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.ok, 1);
  EXPECT_EQ(r.detected, 5);
  EXPECT_EQ(r.detect_fracked, 1);
  EXPECT_EQ(r.fracked_found, 1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"limbo", "fracked"}));
  // The recorder heals nothing, so the five coins end as one in Fracked and four in Bank.
  EXPECT_EQ(files_in(folder(WALLET_FOLDER_FRACKED)), 1);
  EXPECT_EQ(files_in(folder(WALLET_FOLDER_BANK)), 4);
  EXPECT_FALSE(health_manager_is_busy());
}

TEST_F(HealthTest, DeadlineSkipsTheRemainingPhases) {
  set_deadline(1000);
  add_key_wallet();
  issue(1, 200, 2);
  // Detect alone outlasts the budget.
  set_knob(-1, [](TestnetNodeKnobs* k) { k->delay_ms = 1200; });
  HealthCheckResult r;
  ASSERT_EQ(health_check_wallet(wallet_.c_str(), &ops, false, &r), RESULT_SUCCESS);
  // The deadline stops the phases, not the call: Detect finishes both coins after at least 1200 ms
  // against a budget of 1000 ms, no repair follows, and the check still returns success with ok at
  // 0.
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.detected, 2);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(HealthTest, BusySlotSkipsTheCheckAndWithoutTransportOnlyGrades) {
  ASSERT_TRUE(health_manager_try_begin("test"));
  HealthCheckResult r;
  // A stale value is planted so that the 0 expected below proves the check resets the result even
  // when it is turned away.
  r.detected = 7;
  // A taken slot is not an error. Callers must read ok to learn whether the check ran to its end.
  ASSERT_EQ(health_check_wallet(wallet_.c_str(), &ops, false, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.detected, 0);
  EXPECT_EQ(r.ok, 0);
  health_manager_end();

  set_deadline(300000);
  // With a null transport neither repair hook is called, yet the check counts as complete and sets
  // ok.
  ASSERT_EQ(health_check_wallet(wallet_.c_str(), nullptr, false, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.ok, 1);
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(HealthTest, MailIdentityKeyRefusedWithStatus25IsBenchedNotMoved) {
  set_deadline(300000);
  // A fatal assertion inside the helper only leaves the helper, so the wrapper is needed to end
  // this test too.
  ASSERT_NO_FATAL_FAILURE(add_wallet_with_coin("Mail", 777));
  const std::string mail = dir_ + "/Wallets/Mail";
  char mail_bank[WALLET_PATH_SIZE];
  wallet_folder_path(mail.c_str(), WALLET_FOLDER_BANK, mail_bank, sizeof mail_bank);
  // The checked wallet's coins wait in Fracked, so the Mail coin keys Detect.
  issue(1, 300, 2, WALLET_FOLDER_FRACKED);
  set_knob(-1, [](TestnetNodeKnobs* k) { k->status_override = 25; });

  HealthCheckResult r;
  // The phase is called directly, so the alert, bench and refusal count come from Detect alone,
  // with no limbo or fracked repair involved.
  ASSERT_EQ(health_run_detect(wallet_.c_str(), &ops, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.alert, 1);
  EXPECT_EQ(r.key_refusals, 1);
  EXPECT_NE(strstr(r.alert_text, "the Mail identity coin"), nullptr) << r.alert_text;
  EXPECT_TRUE(helper_bench_contains(1, 777));
  EXPECT_EQ(files_in(mail_bank), 1);  // not moved
  char counterfeit[WALLET_PATH_SIZE];
  wallet_folder_path(mail.c_str(), WALLET_FOLDER_COUNTERFEIT, counterfeit, sizeof counterfeit);
  EXPECT_EQ(files_in(counterfeit), 0);
  KeyAlert a;
  key_alert_copy(&a);
  EXPECT_EQ(a.kind, KEY_ALERT_MAIL_ID);
  EXPECT_EQ(a.serial_number, 777u);
  EXPECT_EQ(a.count, 1);
}

// A node that rejects the helper key coin: the coin is marked failed there
// and healed from Fracked, whether it was found in Bank or already fracked.
TEST_F(HealthTest, HelperRepairMarksTheRejectingNodeAndChecksTheWallet) {
  set_deadline(300000);
  add_key_wallet();
  for (int start : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED}) {
    SCOPED_TRACE(start);
    g_calls.clear();
    // Each round has its own serial number, so the second cannot meet node or file state left by
    // the first.
    const uint32_t sn = start == WALLET_FOLDER_BANK ? 410 : 420;
    issue(1, sn, 1, start);
    uint8_t wrong[16] = {9, 9, 9};
    ASSERT_EQ(testnet_node_set_coin_an(net, 3, 1, sn, wrong), RESULT_SUCCESS);
    EncryptionKeyCoin key;
    ASSERT_EQ(wallet_find_coin_by_sn(wallet_.c_str(), sn, &key), RESULT_SUCCESS);
    // Node 3 is the one that really holds a wrong number. Index 99 lies above 24 and must be
    // skipped without failing the call.
    const int nodes[] = {3, 99};
    HealthCheckResult r;
    ASSERT_EQ(health_helper_repair_locked(&key, nodes, 2, &ops, &r), RESULT_SUCCESS);
    EXPECT_EQ(r.ok, 1);
    EXPECT_GE(r.detected, 1);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"limbo", "fracked"}));
    const std::string fracked = folder(WALLET_FOLDER_FRACKED) + "/" + key.file_name;
    CoinRecord coin;
    ASSERT_EQ(coin_file_read(fracked.c_str(), &coin), RESULT_SUCCESS);
    EXPECT_EQ(coin.serial_number, sn);
    // The check that follows the marking runs Detect again, and node 3 still holds the wrong
    // number, so the failed status must survive in the file. The comparison accepts the timeout
    // status and those above it.
    EXPECT_GE(coin.node_status[3], COIN_NODE_STATUS_FAILED_TIMEOUT);
    EXPECT_FALSE(fs::exists(folder(WALLET_FOLDER_BANK) + "/" + key.file_name));
    EXPECT_FALSE(health_manager_is_busy());
    // The file is removed so the next round's check starts without this coin.
    fs::remove(fracked);
  }
}

TEST_F(HealthTest, HelperRepairRefusesBadInputAndAnswersNotFoundForAMissingFile) {
  EncryptionKeyCoin key = key_coin(430);
  const int nodes[] = {1};
  EXPECT_EQ(health_helper_repair(nullptr, nodes, 1, &ops, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(health_helper_repair(&key, nullptr, 1, &ops, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(health_helper_repair(&key, nodes, 0, &ops, nullptr), RESULT_INVALID_PARAM);
  // Unlike the wallet check, which accepts a null transport and only grades, the helper repair
  // requires one.
  EXPECT_EQ(health_helper_repair(&key, nodes, 1, nullptr, nullptr), RESULT_INVALID_PARAM);
  EncryptionKeyCoin nameless = key;
  nameless.file_name[0] = '\0';
  EXPECT_EQ(health_helper_repair(&nameless, nodes, 1, &ops, nullptr), RESULT_INVALID_PARAM);
  // The key still names its wallet and file, so the arguments pass validation and the search of
  // Bank and Fracked is what fails.
  fs::remove(folder(WALLET_FOLDER_BANK) + "/" + key.file_name);
  EXPECT_EQ(health_helper_repair_locked(&key, nodes, 1, &ops, nullptr), RESULT_NOT_FOUND);
  encryption_key_result_clear(&key);
}

}  // namespace

/*
 * Drives the heal directly, through the facade request and through the identity-heal setup action,
 * on coins issued into a world of test nodes. Where a test needs a step to fail or to be slow,
 * use_repair_steps replaces the limbo and fracked repairs with functions from this file. Those
 * hooks and g_fracked_calls outlive a single test, so the hooks are taken out straight after the
 * heal, before its code is asserted.
 */
#include "desktop_api/wallet_heal_pass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "coins/health.h"
#include "desktop_api/coin_world_test_support.h"
#include "desktop_api/setup_actions.h"
#include "desktop_api/wallet_requests.h"
#include "testing/log_test_support.h"

namespace {

using HealWorldTest = coin_world::CoinWorldTest;

TEST(WalletHealBudget, IsKeptBetweenOneSecondAndTenMinutes) {
  struct Case {
    bool given;
    uint32_t asked;
    uint32_t used;
  };
  // With `given` false the function gets a null pointer; the second case passes a pointer to 0.
  // Both must lead to the default. The rest cover a value below the range, the lower limit itself,
  // one above the range and one kept as it is.
  const Case cases[] = {{false, 0, 60000}, {true, 0, 60000},       {true, 500, 1000},
                        {true, 1000, 1000}, {true, 900000, 600000}, {true, 12345, 12345}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(c.used, wallet_heal_budget(c.given ? &c.asked : nullptr));
  }
}

// The 500 ms asked for are raised to 1000, and the report must show the raised value. Both labels
// show that the Mail pass was entered too.
TEST_F(HealWorldTest, ReportsTheBudgetItRanWith) {
  WalletHealReport report;
  const uint32_t asked = 500;
  ASSERT_EQ(INPROC_OK, inproc_wallet_heal(&asked, &report));
  EXPECT_EQ(1000u, report.budget_ms);
  EXPECT_EQ(2, report.wallet_count);
  EXPECT_STREQ("Default", report.default_report.label);
  EXPECT_STREQ("Mail", report.mail_report.label);
}

// Counterfeit is not among the folders searched for coins to heal, yet it is part of the totals:
// two coins of 1 TK give 2.0. No run flag and no node request means the pass ended before its
// first step.
TEST_F(HealWorldTest, CounterfeitCoinsAloneAreNothingToHeal) {
  issue(0, 1000, 2, WALLET_FOLDER_COUNTERFEIT);
  WalletHealReport report;
  ASSERT_EQ(INPROC_OK, inproc_wallet_heal(nullptr, &report));
  EXPECT_EQ(1, report.default_report.nothing_to_heal);
  EXPECT_EQ(1, report.mail_report.nothing_to_heal);
  for (uint8_t ran : report.default_report.ran) EXPECT_EQ(0, ran);
  EXPECT_EQ(2, report.default_report.summary.counterfeit_count);
  EXPECT_DOUBLE_EQ(2.0, report.default_report.summary.counterfeit_tk);
  EXPECT_EQ(0u, world_.sim()->total_requests());
}

TEST_F(HealWorldTest, WithoutTransportCoinsToHealAnswer15AndTheMailWalletWaits) {
  issue(1, 2000, 1);
  issue(0, 2100, 1, WALLET_FOLDER_BANK, world_.mail_wallet());
  // Sets the same data folder again with a null transport. The Default wallet's coin then makes
  // its pass fail, and the Mail pass is never entered.
  ASSERT_EQ(INPROC_OK, inproc_set_paths(world_.client_data().c_str(), nullptr));
  WalletHealReport report;
  EXPECT_EQ(INPROC_NO_TRANSPORT, inproc_wallet_heal(nullptr, &report));
  // The label is the first thing a pass writes, so an empty one is the zero left from clearing the
  // report.
  EXPECT_EQ('\0', report.mail_report.label[0]);
  for (uint8_t ran : report.mail_report.ran) EXPECT_EQ(0, ran);
}

// Counts calls of the fracked hook, to tell whether that step was reached. use_repair_steps sets
// it back to 0.
std::atomic<int> g_fracked_calls{0};

// Stands in for a limbo repair that fails without having handled a coin.
CoreResult failing_fix_limbo(const char*, const TransportOps*, int* processed, int* fixed) {
  *processed = 0;
  *fixed = 0;
  return RESULT_ERROR;
}
// Succeeds but repairs nothing, so a fracked coin that was found has to turn up in `rest`.
CoreResult counting_fix_fracked(const char*, const TransportOps*, int* fixed) {
  ++g_fracked_calls;
  *fixed = 0;
  return RESULT_SUCCESS;
}

// Installs `fix_limbo` and the counting fix_fracked as the repair steps.
void use_repair_steps(decltype(HealthRepairHooks::fix_limbo) fix_limbo) {
  HealthRepairHooks hooks;
  // Cleared first, so the hooks not set here are null and not stray stack values.
  memset(&hooks, 0, sizeof hooks);
  hooks.fix_limbo = fix_limbo;
  hooks.fix_fracked = counting_fix_fracked;
  health_set_repair_hooks(&hooks);
  g_fracked_calls = 0;
}

TEST_F(HealWorldTest, AFailingLimboStepIsLoggedAndTheLaterStepsStillRun) {
  use_repair_steps(failing_fix_limbo);
  // Fracked for real: three nodes hold another number.
  const CoinRecord fracked = issue(0, 3000, 1, WALLET_FOLDER_FRACKED)[0];
  // A number that differs from the coin's own, so the three nodes given it no longer agree with
  // the coin file.
  uint8_t other[16];
  memset(other, 0x5a, sizeof other);
  for (int node = 0; node < 3; ++node)
    ASSERT_EQ(RESULT_SUCCESS, testnet_node_set_coin_an(world_.net(), node, 0, fracked.serial_number, other));
  issue(0, 3100, 2, WALLET_FOLDER_GRADE);  // only graded by the last step
  // Has to exist before the heal runs, or the warning would not be captured.
  LogCapture log;
  WalletHealReport report;
  const InprocResult rc = inproc_wallet_heal(nullptr, &report);
  // Taken out before the assertion below, which leaves the test at once when it fails and would
  // pass the hooks on to later tests.
  health_set_repair_hooks(nullptr);
  ASSERT_EQ(INPROC_OK, rc);
  EXPECT_EQ(1, log.count("continuing bounded pass"));
  // The limbo step failed but did start, so its flag is set like the others. Of five steps, the
  // other four succeeded.
  for (uint8_t ran : report.default_report.ran) EXPECT_EQ(1, ran);
  EXPECT_EQ(4, report.default_report.steps_ok);
  EXPECT_EQ(1, g_fracked_calls.load());
  // One found and none fixed gives a rest of 1 - 0 = 1.
  EXPECT_EQ(1, report.default_report.fix_fracked.found);
  EXPECT_EQ(1, report.default_report.fix_fracked.rest);
  // The last step moved both coins out of Grade into Bank. With the fracked coin that makes three
  // coins of denomination 0 in the tally below.
  EXPECT_TRUE(files(WALLET_FOLDER_GRADE).empty());
  EXPECT_EQ(2, report.default_report.summary.bank_count);
  EXPECT_EQ(1, report.default_report.summary.fracked_count);
  EXPECT_EQ(3, report.default_report.summary.coins_by_denomination[0 - DENOM_MIN]);
  EXPECT_EQ(1, report.mail_report.nothing_to_heal);
}


// Outlasts the shortest budget (1,000 ms).
CoreResult slow_fix_limbo(const char*, const TransportOps*, int* processed, int* fixed) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  *processed = 0;
  *fixed = 0;
  // Success, so the step still counts in steps_ok although it overran the budget.
  return RESULT_SUCCESS;
}

// The budget runs out in the Default wallet's limbo step: its later steps
// and the whole Mail wallet are skipped, and both wallets still report
// their totals.
TEST_F(HealWorldTest, ABudgetSpentInsideTheDefaultWalletStopsThereAndLeavesTheMailWallet) {
  use_repair_steps(slow_fix_limbo);
  issue(0, 3200, 2, WALLET_FOLDER_GRADE);  // graded only by the last step
  issue(0, 3300, 1, WALLET_FOLDER_GRADE, world_.mail_wallet());
  issue(1, 3400, 1, WALLET_FOLDER_BANK, world_.mail_wallet());
  WalletHealReport report;
  const uint32_t budget = 1000;
  const InprocResult rc = inproc_wallet_heal(&budget, &report);
  health_set_repair_hooks(nullptr);
  ASSERT_EQ(INPROC_OK, rc);
  EXPECT_EQ(1, report.deadline_reached);
  const HealPassReport& d = report.default_report;
  EXPECT_EQ(1, d.deadline_reached);
  // Detect, encryption and limbo ran. The deadline test after limbo ended the loop, so fracked and
  // grade never started; that is also why the hook count is 0 and both coins are still in Grade.
  const uint8_t ran[WALLET_HEAL_STEP_COUNT] = {1, 1, 1, 0, 0};
  EXPECT_EQ(0, memcmp(ran, d.ran, sizeof ran));
  EXPECT_EQ(3, d.steps_ok);
  EXPECT_EQ(3, report.steps_ok);
  EXPECT_EQ(0, g_fracked_calls.load());
  EXPECT_EQ(2u, files(WALLET_FOLDER_GRADE).size());

  const HealPassReport& m = report.mail_report;
  EXPECT_STREQ("Mail", m.label);
  EXPECT_EQ(1, m.deadline_reached);
  // The Mail wallet does hold coins, and its folders were not even searched, so the flag keeps its
  // cleared value.
  EXPECT_EQ(0, m.nothing_to_heal);
  for (uint8_t step : m.ran) EXPECT_EQ(0, step);
  // The Bank coin of 10 TK is counted; the one waiting in Grade is not part of the totals.
  EXPECT_EQ(1, m.summary.bank_count);
  EXPECT_DOUBLE_EQ(10.0, m.summary.bank_tk);
  EXPECT_EQ(1u, files(WALLET_FOLDER_GRADE, world_.mail_wallet()).size());
}
}  // namespace

// The request and the identity-heal setup action over the same pass: both
// wallets reported in order, the budget defaulting to a minute, and the
// setup text by the pass's deadline flag.
TEST_F(HealWorldTest, RequestAndIdentityHealActionCopyThePass) {
  ApiHealResult out;
  DesktopApiResult result;
  // A budget of 0 asks for the default of 60000 ms.
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_wallet_heal(ctx(), 0, &out, &result)) << result.message;
  EXPECT_EQ(60000u, out.budget_ms);
  EXPECT_EQ(2, out.wallet_count);
  EXPECT_STREQ("Default", out.wallets[0].label);
  EXPECT_STREQ("Mail", out.wallets[1].label);

  ApiSetupAction action;
  memset(&action, 0, sizeof action);
  action.kind = SETUP_IDENTITY_HEAL;
  char text[128] = "";
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_setup_action(ctx(), &action, text, sizeof text, &result)) << result.message;
  EXPECT_STREQ("Identity heal finished", text);

  // The coin is needed for the failure: a wallet with nothing to heal succeeds even without a
  // transport.
  issue(1, 2000, 1);
  ASSERT_EQ(INPROC_OK, inproc_set_paths(world_.client_data().c_str(), nullptr));
  EXPECT_EQ(DESKTOP_API_RESOURCES, desktop_api_setup_action(ctx(), &action, text, sizeof text, &result));
  EXPECT_STREQ("network transport is unavailable", result.message);
  EXPECT_STREQ(result.message, text);  // a failure passes the heal's own text on
}

// The request through a core that desktop_api_init started (with a key coin
// of its own): the Default wallet's two coins pass every step on the nodes; the empty Mail wallet has
// nothing to heal.
class HealStarted : public StartedCoreTest {
 protected:
  void SetUp() override {
    StartedCoreTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it is tested here
    // before the world is used.
    if (!HasFatalFailure()) coin_world::add_key_coin(&world_);
  }
};

TEST_F(HealStarted, HealsTheDefaultWalletOnTheNodes) {
  ApiHealResult out;
  DesktopApiResult result;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_wallet_heal(&ctx_, 0, &out, &result)) << result.message;
  EXPECT_EQ(60000u, out.budget_ms);
  EXPECT_EQ(0, out.deadline_reached);
  ASSERT_EQ(2, out.wallet_count);
  const HealPassReport& d = out.wallets[0];
  EXPECT_STREQ("Default", d.label);
  for (uint8_t ran : d.ran) EXPECT_EQ(1, ran);
  // The step count is also the number of successes expected: no step may fail against nodes that
  // answer.
  EXPECT_EQ(WALLET_HEAL_STEP_COUNT, d.steps_ok);
  EXPECT_EQ(2, d.detect_count);
  EXPECT_EQ(2, d.detect_bank);
  EXPECT_EQ(2, d.summary.bank_count);
  EXPECT_DOUBLE_EQ(20.0, d.summary.bank_tk);
  EXPECT_STREQ("Mail", out.wallets[1].label);
  EXPECT_EQ(1, out.wallets[1].nothing_to_heal);
}

// A locker key asked for more coins than a locker holds, driven as a person
// drives the window (gui/shell/road_window_fixture.h): the refusal says the
// locker's limit instead of only that no coins could be chosen.
#include <filesystem>
#include <string>
#include <vector>

#include "gui/shell/road_window_fixture.h"

namespace {

// Withdraw > Locker key of 251 TK from a Default wallet of 251 coins of
// 1 TK: no locker takes 251 coins, and the window says so.
TEST_F(RoadWindow, ALockerKeyPastTheLockersCoinLimitSaysTheLimit) {
  const std::string root = dir_ + "/lockers", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "252", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(252u, coins.size());
  Window& w = open_window("lockers", root);
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));
  // The other 251 coins lie in the Default wallet's Bank, as a deposit
  // leaves them.
  const std::string bank = root + "/Client_Data/Wallets/Default/Bank";
  ASSERT_TRUE(std::filesystem::is_directory(bank)) << bank;
  for (size_t i = 1; i < coins.size(); i++)
    std::filesystem::copy_file(coins[i], bank + "/" + std::filesystem::path(coins[i]).filename().string());

  click(w, "dest#2", kCoreWorkMs);  // Wallet
  click(w, "wtab_withdraw");
  click(w, "wd_locker");
  click(w, "wallet_amount");
  ok(w, "type 251");
  click(w, "wallet_submit", kCoreWorkMs);
  ASSERT_TRUE(wait_until(
      w, "the withdrawal's answer", [&] { return has(state(w), "\"busy\":false"); }, kCoreWorkMs));
  shot(w, "refused");
  const std::string now = state(w);
  EXPECT_TRUE(has(now, "could not select exact coins for amount: a locker holds at most 250 coins, and 251 TK takes "
                       "251 of this wallet's coins"))
      << now;
}

}  // namespace

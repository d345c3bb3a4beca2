// The wallet and the send driven as a person drives them
// (gui/shell/road_window_fixture.h): the balances a first start leaves,
// withdrawals in whole TK only, a send that arrives.
#include "gui/shell/road_window_fixture.h"

#include <signal.h>

namespace {

size_t files_in(const std::string& folder) {
  if (!std::filesystem::is_directory(folder)) return 0;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder); it != std::filesystem::directory_iterator(); ++it) n++;
  return n;
}

// A first start leaves its one coin in the Mail wallet as the address: the
// first visit to the wallet shows that, not the balance the import read
// before the coin moved. Then a deposit, a withdrawal of 1.5 TK that is
// refused (nothing written, nothing taken) and one of 2 TK that writes 2 TK.
TEST_F(RoadWindow, WalletShowsTheFirstStartAndWithdrawsWholeTkOnly) {
  const std::string root = dir_ + "/mailbox", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "4", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(4u, coins.size());
  Window& w = open_window("wallet", root);
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));

  click(w, "dest#2", kCoreWorkMs);  // Wallet
  shot(w, "first-visit");
  std::string now = state(w);
  EXPECT_TRUE(has(now, "{\"name\":\"Default\",\"total\":0.00,")) << now;
  EXPECT_TRUE(has(now, "{\"name\":\"Mail\",\"total\":1.00,")) << now;

  click(w, "wtab_add");
  dialog_answers({coins[1], coins[2], coins[3]});
  click(w, "wallet_pick_files");
  click(w, "wallet_submit", kCoreWorkMs);
  shot(w, "deposited");
  now = state(w);
  EXPECT_TRUE(has(now, "\"outcome\":\"Deposited 3 TK\"")) << now;
  EXPECT_TRUE(has(now, "{\"name\":\"Default\",\"total\":3.00,")) << now;

  const std::string withdrawn = dir_ + "/withdrawn";
  std::filesystem::create_directories(withdrawn);
  click(w, "wtab_withdraw");
  click(w, "wd_bin");
  click(w, "wallet_amount");
  ok(w, "type 1.5");
  dialog_answers({withdrawn});
  click(w, "wallet_pick_dest");
  click(w, "wallet_submit", kCoreWorkMs);
  shot(w, "fraction-refused");
  now = state(w);
  EXPECT_TRUE(has(now, "\"outcome\":\"\"")) << now;
  EXPECT_TRUE(has(now, "{\"name\":\"Default\",\"total\":3.00,")) << now;
  EXPECT_EQ(0u, files_in(withdrawn));

  click(w, "wallet_amount");
  ok(w, "key ctrl+a");
  ok(w, "type 2");
  click(w, "wallet_submit", kCoreWorkMs);
  shot(w, "withdrawn");
  now = state(w);
  EXPECT_TRUE(has(now, "\"outcome\":\"Exported 2 TK\"")) << now;
  EXPECT_TRUE(has(now, "{\"name\":\"Default\",\"total\":1.00,")) << now;
  EXPECT_EQ(1u, files_in(withdrawn));
}

// A locker upload while every node is paused (the world's process stopped):
// the panel says the outcome is unknown and the coins are set aside, and it
// shows the locker's key with Copy. Once the nodes go on they carry out the
// queued put, and Add funds with the key shown brings the 3 TK back.
TEST_F(RoadWindow, ALockerUploadWhoseNodesArePausedShowsItsKey) {
  const std::string root = dir_ + "/mailbox", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "4", "--into", incoming});
  if (HasFatalFailure()) return;
  Window& w = open_window("upload", root);
  std::string now;
  bool answered = false;
  ASSERT_NO_FATAL_FAILURE(upload_with_nodes_paused(w, issued(incoming), &now, &answered));
  const std::string key = member_text(now, "key");
  ASSERT_TRUE(answered);
  EXPECT_TRUE(has(member_text(now, "failed"), "locker upload outcome unknown")) << now;
  EXPECT_EQ(8u, key.size()) << now;  // the window draws "ABC-DEFG"
  EXPECT_TRUE(shown(send(w, "ids"), "wallet_copy_key")) << "no Copy key button";
  EXPECT_TRUE(has(now, "{\"name\":\"Default\",\"total\":0.00,")) << now;

  // The nodes carry out the put once they go on; the key brings the coins.
  click(w, "wallet_dismiss");
  click(w, "wtab_add");
  click(w, "add_locker");
  click(w, "wallet_key");
  ok(w, "type " + key);
  EXPECT_TRUE(wait_until(w, "the coins added back from the locker", [&] {
    ok(w, "click wallet_submit");
    ok(w, idle_wait(kCoreWorkMs));
    return has(state(w), "{\"name\":\"Default\",\"total\":3.00,");
  }, kCoreWorkMs)) << "the 3 TK were not found under the key shown";
  shot(w, "added-back");
}

// A send that arrives says "Sent: <subject>", not "Already delivered".
TEST_F(RoadWindow, AFinishedSendSaysSentWithItsSubject) {
  const std::string root = dir_ + "/sender", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "1", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  Window& w = open_window("sender", root);
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));
  const std::string own = address(w);
  ASSERT_TRUE(has(own, "@")) << state(w);

  // To the window's own mailbox, which the world knows.
  click(w, "compose");
  click(w, "compose_to");
  ok(w, "type " + own);
  click(w, "compose_subject");
  ok(w, "type Road note");
  click(w, "compose_body");
  ok(w, "type A note to myself.");
  ok(w, "click compose_send");
  EXPECT_TRUE(wait_until(w, "\"Sent: Road note\" toast", [&] {
    return has(state(w), "\"toast\":{\"text\":\"Sent: Road note\"");
  }, kCoreWorkMs));
  shot(w, "sent");
  std::string now = state(w);
  EXPECT_FALSE(has(now, "Already delivered")) << now;
  EXPECT_TRUE(has(now, "\"compose\":{\"open\":false")) << now;
  EXPECT_TRUE(wait_until(w, "\"Save this recipient?\" prompt",
                         [&] { return has(state(w), "\"modals\":[\"contact\"]"); }, kCoreWorkMs));
}

}  // namespace

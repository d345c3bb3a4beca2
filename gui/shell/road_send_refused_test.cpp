// A send the recipient's beacon refuses, driven as a person drives the
// window (gui/shell/road_window_fixture.h).
#include "gui/shell/road_window_fixture.h"

namespace {

// A well-formed address whose coin the world does not know: the beacon
// refuses the notification for good. The window says the send is incomplete
// because there is no such mailbox and keeps the message in Compose; it
// never says it was sent nor offers to save the address as a contact, and
// the Sent copy is marked as not reached.
TEST_F(RoadWindow, ASendToACoinNobodyHoldsIsShownRefusedNotSent) {
  const std::string root = dir_ + "/refused", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "1", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  Window& w = open_window("refused", root);
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));

  const std::string nobody = "9.9.9@bit";
  click(w, "compose");
  click(w, "compose_to");
  ok(w, "type " + nobody);
  click(w, "compose_subject");
  ok(w, "type Anyone there");
  click(w, "compose_body");
  ok(w, "type Hello?");
  shot(w, "compose");
  ok(w, "click compose_send");
  ok(w, idle_wait(kCoreWorkMs));

  // The send's end, whichever way it went: kept as failed, or the prompt and
  // toast of a sent message.
  const auto ended = [&] {
    const std::string now = state(w);
    return !has(now, "\"sending\":true") &&
           (has(now, "\"failed_kept\":true") || has(now, "\"modals\":[\"contact\"]") || has(now, "\"text\":\"Sent"));
  };
  ASSERT_TRUE(wait_until(w, "the send's end", ended, kMailWaitMs));
  shot(w, "refused");
  const std::string now = state(w);
  EXPECT_TRUE(has(now, "\"failed_kept\":true")) << now;
  EXPECT_TRUE(has(now, "\"error\":\"Send incomplete: 0/1 recipients accepted; Sent copy saved. Not reached: " + nobody +
                           " (no such mailbox)")) << now;
  EXPECT_TRUE(has(now, "\"to\":\"" + nobody + "\",\"subject\":\"Anyone there\"")) << "the message is not kept\n" << now;
  EXPECT_FALSE(has(now, "\"text\":\"Sent")) << now;
  EXPECT_FALSE(has(now, "\"contact\"")) << "the save-recipient prompt of a sent message\n" << now;

  // Its Sent copy says nobody got it, where a delivered one says how long
  // the servers keep it.
  ok(w, "key escape");
  ok(w, idle_wait(kCoreWorkMs));
  click(w, "folder#2");  // Sent
  click(w, "status_refresh");
  click(w, "mail_row#0", kCoreWorkMs);
  ASSERT_TRUE(wait_until(
      w, "the Sent copy open", [&] { return has(state(w), "\"reading\":{\"id\":"); }, kCoreWorkMs));
  shot(w, "sent-copy");
  const std::string texts = shown_texts(state(w));
  EXPECT_TRUE(has(texts, "Not reached: " + nobody + " (no such mailbox)")) << texts;
  EXPECT_FALSE(has(texts, "Stored until")) << texts;
}

}  // namespace

// Sends a person leaves or stops, driven as a person drives the window
// (gui/shell/road_window_fixture.h): with the whole world down the send
// waits to retry and says so, closing Compose hands it to the background and
// it goes out once the world is back; a large attachment's send cancelled
// while it is still being prepared stays in Compose, unsent.
#include "gui/shell/road_window_fixture.h"

#include <unistd.h>

#include <fstream>

namespace {

// The world goes down before Send. The window shows the core's wait (its
// reason and time) in the progress block; the close button hands the send to
// the sending pane and frees the form; with the world up again, Retry now in
// the sending pane sends it.
TEST_F(RoadWindow, ASendWithTheWorldDownShowsItsWaitAndGoesOnAfterComposeCloses) {
  const std::string root = dir_ + "/leaver", incoming = dir_ + "/incoming";
  const std::vector<std::string> world = {"--issue", "1", "--into", incoming};
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", world);
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  Window& w = open_window("leaver", root);
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));
  const std::string own = address(w);
  ASSERT_TRUE(has(own, "@")) << state(w);

  click(w, "compose");
  click(w, "compose_to");
  ok(w, "type " + own);
  click(w, "compose_subject");
  ok(w, "type Offline note");
  click(w, "compose_body");
  ok(w, "type Written while the world was down.");
  stop_testnet();
  ok(w, "click compose_send");
  ASSERT_TRUE(wait_until(w, "the wait to retry in the progress block", [&] {
    return has(state(w), "\"message\":\"Waiting to retry in ");
  }, kMailWaitMs));
  shot(w, "waiting-to-retry");
  std::string now = state(w);
  EXPECT_TRUE(has(now, "\"compose\":{\"open\":true")) << now;
  EXPECT_TRUE(has(now, "\"sending\":true")) << now;

  click(w, "modal_close");
  now = state(w);
  EXPECT_TRUE(has(now, "\"compose\":{\"open\":false")) << "Compose did not let go of the send\n" << now;
  EXPECT_TRUE(has(now, "\"sending\":false")) << now;
  EXPECT_TRUE(has(now, "\"background_sends\":1,")) << now;
  click(w, "folder#6");  // the sending pane
  shot(w, "in-the-background");
  // The form is free for the next message meanwhile.
  click(w, "compose");
  now = state(w);
  EXPECT_TRUE(has(now, "\"compose\":{\"open\":true,\"to\":\"\",\"subject\":\"\"")) << now;
  click(w, "modal_close");

  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", world);
  if (HasFatalFailure()) return;
  click(w, "folder#6");
  click(w, "send_retry#0", kCoreWorkMs);
  ASSERT_TRUE(wait_until(w, "the background send's end", [&] {
    return has(state(w), "\"background_sends\":0,");
  }, kMailWaitMs));
  shot(w, "sent-after-the-world-came-back");
  now = state(w);
  EXPECT_FALSE(has(now, "\"failed_kept\":true")) << now;
  click(w, "folder#2");  // Sent
  click(w, "status_refresh");
  EXPECT_TRUE(has(state(w), "\"subject\":\"Offline note\",")) << state(w);
}

// A large attachment still being copied for the send when Cancel send is
// pressed: the send ends before anything is queued, the message stays in
// Compose to edit or send again.
TEST_F(RoadWindow, CancelWhileALargeAttachmentIsPreparedKeepsTheMessageUnsent) {
  const std::string root = dir_ + "/canceller", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "1", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  // The send holds after copying each attachment while this file is there.
  const std::string hold = dir_ + "/send-hold";
  setenv("OMBRIX_ROAD_SEND_HOLD", hold.c_str(), 1);
  Window& w = open_window("canceller", root, OMBRIX_ROAD_WINDOW_PROGRAM);
  unsetenv("OMBRIX_ROAD_SEND_HOLD");
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));
  const std::string own = address(w);

  const std::string film = dir_ + "/film.bin";
  {
    std::ofstream out(film, std::ios::binary);
    const std::string block(1 << 20, 'f');
    for (int mib = 0; mib < 64; mib++) out << block;
  }
  click(w, "compose");
  click(w, "compose_to");
  ok(w, "type " + own);
  click(w, "compose_subject");
  ok(w, "type Large film");
  dialog_answers({film});
  click(w, "compose_attach");
  ASSERT_TRUE(has(state(w), "\"files\":1,")) << state(w);
  ASSERT_TRUE(test_write_file(hold, "hold\n"));
  ok(w, "click compose_send");
  ASSERT_TRUE(wait_until(w, "the send preparing its attachment", [&] {
    return has(state(w), "\"message\":\"Staging attachment 1 of 1\"");
  }, kCoreWorkMs));
  shot(w, "preparing");
  EXPECT_TRUE(shown(send(w, "ids"), "compose_cancel_send")) << send(w, "ids");

  ok(w, "click compose_cancel_send");
  // The preparation goes on once the core has taken the cancel.
  const bool taken = wait_until(w, "the cancel taken by the core", [&] {
    return has(state(w), "\"send_cancel\":2,");
  }, kCoreWorkMs);
  ASSERT_EQ(0, unlink(hold.c_str()));
  ASSERT_TRUE(taken);
  ASSERT_TRUE(wait_until(w, "the cancelled send's end", [&] {
    return has(state(w), "\"sending\":false");
  }, kCoreWorkMs));
  shot(w, "cancelled");
  const std::string now = state(w);
  EXPECT_TRUE(has(now, "\"error\":\"Send cancelled. Your message is still here to edit or send again.\"")) << now;
  EXPECT_TRUE(has(now, "\"subject\":\"Large film\"")) << now;
  EXPECT_TRUE(has(now, "\"files\":1,")) << now;
  EXPECT_FALSE(has(now, "\"text\":\"Sent")) << now;
}

}  // namespace

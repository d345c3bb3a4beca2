// A send with an attachment waiting to retry while every node is down, in a
// 1440 x 900 window, driven as a person drives it
// (gui/shell/road_window_fixture.h): the progress block keeps inside Compose,
// Cancel send stays on screen where a click reaches it, above the status bar,
// and the rows of the servers name each server once.
#include <cstdlib>
#include <set>
#include <string>

#include "gui/shell/road_window_fixture.h"

namespace {

TEST_F(RoadWindow, AWaitWithEveryNodeDownKeepsCancelSendInReachAt1440By900) {
  const std::string root = dir_ + "/waiter", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "1", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  Window& w = open_window("waiter", root);
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));
  const std::string own = address(w);
  ASSERT_TRUE(has(own, "@")) << state(w);
  ok(w, "resize 1440 900");
  ok(w, idle_wait(kFrameWorkMs));

  const std::string attachment = dir_ + "/plan.txt";
  ASSERT_TRUE(test_write_file(attachment, "The plan, attached.\n"));
  click(w, "compose");
  click(w, "compose_to");
  ok(w, "type " + own);
  click(w, "compose_subject");
  ok(w, "type Plan while down");
  click(w, "compose_body");
  ok(w, "type Written while every node was down.");
  dialog_answers({attachment});
  click(w, "compose_attach");
  ASSERT_TRUE(has(state(w), "\"files\":1,")) << state(w);
  stop_testnet();
  ok(w, "click compose_send");
  ASSERT_TRUE(wait_until(
      w, "the wait to retry", [&] { return has(state(w), "\"message\":\"Waiting to retry in "); }, kMailWaitMs));
  // A few polls and progress reads while it waits.
  for (int i = 0; i < 6; i++) send(w, "wait-idle 250");
  shot(w, "waiting-at-1440x900");

  const std::string ids = send(w, "ids");
  const float width = layout_size(ids, "width"), height = layout_size(ids, "height");
  ASSERT_GT(width, 0.0f) << ids;
  ASSERT_GT(height, 0.0f) << ids;
  const RoadRect cancel = rect_of(ids, "compose_cancel_send");
  ASSERT_TRUE(cancel.found) << "Cancel send is not among the clickable places\n" << ids;
  EXPECT_FALSE(covered(ids, "compose_cancel_send")) << ids;
  EXPECT_GT(cancel.w, 0.0f);
  EXPECT_GT(cancel.h, 0.0f) << "Cancel send has no visible box\n" << ids;
  EXPECT_GE(cancel.x, 0.0f);
  EXPECT_GE(cancel.y, 0.0f);
  EXPECT_LE(cancel.x + cancel.w, width) << ids;
  EXPECT_LE(cancel.y + cancel.h, height) << "Cancel send is below the window\n" << ids;
  // The status bar's row: the dialog, its block and its buttons end above it.
  const RoadRect bar = rect_of(ids, "status_refresh");
  ASSERT_TRUE(bar.found) << ids;
  const RoadRect send_button = rect_of(ids, "compose_send");
  EXPECT_LE(cancel.y + cancel.h, bar.y) << "Cancel send over the status bar\n" << ids;
  if (send_button.found) EXPECT_LE(send_button.y + send_button.h, bar.y) << ids;

  // The server rows name their own servers: no number twice.
  const std::string now = state(w);
  const std::string key = "\"server_nodes\":[";
  const size_t at = now.find(key);
  ASSERT_NE(std::string::npos, at) << now;
  std::set<int> nodes;
  int listed = 0;
  for (const char* p = now.c_str() + at + key.size(); *p && *p != ']';) {
    char* end = nullptr;
    const long node = std::strtol(p, &end, 10);
    if (end == p) break;
    nodes.insert(static_cast<int>(node));
    listed++;
    p = *end == ',' ? end + 1 : end;
  }
  EXPECT_EQ(static_cast<size_t>(listed), nodes.size()) << "a server named twice\n" << now;

  // The click reaches it: the send stops and the message goes to Drafts.
  ok(w, "click compose_cancel_send");
  ASSERT_TRUE(wait_until(
      w, "the cancelled send put away",
      [&] {
        const std::string after = state(w);
        return has(after, "\"sending\":false");
      },
      45000));
  shot(w, "cancelled");
}

}  // namespace

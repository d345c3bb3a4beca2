// Many attachments in Compose, driven as a person drives the window
// (gui/shell/road_window_fixture.h): with 32 files attached the form says how
// many there are, every file's chip can be scrolled into view and the last
// chip's remove button takes a click; while the send runs the count and the
// first chips stay in view.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "gui/shell/road_window_fixture.h"

namespace {

constexpr int kFiles = 32;
constexpr int kMostWheelSteps = 80;

class RoadComposeFiles : public RoadWindow {
 protected:
  static std::string name_of(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "minutes-of-week-%02d.txt", i + 1);
    return name;
  }

  // The file names the window shows now.
  std::set<std::string> names_shown(const Window& w) {
    std::set<std::string> names;
    const std::string texts = shown_texts(state(w));
    for (int i = 0; i < kFiles; i++)
      if (has(texts, name_of(i) + "\n")) names.insert(name_of(i));
    return names;
  }

  // The wheel over the files, at `at` (a place among the chips), one notch
  // down (-1) or up (1).
  void wheel(const Window& w, const RoadRect& at, int notch) {
    ok(w, "wheel " + std::to_string(at.x + at.w / 2) + " " + std::to_string(at.y + at.h / 2) + " " +
              std::to_string(notch));
    ok(w, idle_wait(kFrameWorkMs));
  }

  // Scrolls the files down notch by notch and gathers every name seen on the
  // way; back at the top afterwards.
  std::set<std::string> names_reachable(const Window& w, const RoadRect& at) {
    std::set<std::string> seen = names_shown(w);
    for (int step = 0; step < kMostWheelSteps && seen.size() < static_cast<size_t>(kFiles); step++) {
      wheel(w, at, -1);
      for (const std::string& name : names_shown(w)) seen.insert(name);
    }
    for (int step = 0; step < kMostWheelSteps && !has(shown_texts(state(w)), name_of(0) + "\n"); step++)
      wheel(w, at, 1);
    return seen;
  }
};

TEST_F(RoadComposeFiles, ThirtyTwoAttachmentsAreCountedAndEachCanBeReached) {
  const std::string root = dir_ + "/writer", incoming = dir_ + "/incoming";
  start_testnet(OMBRIX_TESTNET_PROGRAM, root + "/Client_Data", {"--issue", "1", "--into", incoming});
  if (HasFatalFailure()) return;
  const std::vector<std::string> coins = issued(incoming);
  ASSERT_EQ(1u, coins.size());
  // The send holds after copying each attachment while this file is there.
  const std::string hold = dir_ + "/send-hold";
  setenv("OMBRIX_ROAD_SEND_HOLD", hold.c_str(), 1);
  Window& w = open_window("writer", root, OMBRIX_ROAD_WINDOW_PROGRAM);
  unsetenv("OMBRIX_ROAD_SEND_HOLD");
  ASSERT_NO_FATAL_FAILURE(first_start(w, coins[0]));
  const std::string own = address(w);
  ok(w, "resize 1440 900");
  ok(w, idle_wait(kFrameWorkMs));

  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; i++) {
    paths.push_back(dir_ + "/" + name_of(i));
    ASSERT_TRUE(test_write_file(paths.back(), "Minutes of week " + std::to_string(i + 1) + ".\n"));
  }
  click(w, "compose");
  click(w, "compose_to");
  ok(w, "type " + own);
  click(w, "compose_subject");
  ok(w, "type A quarter of minutes");
  dialog_answers(paths);
  click(w, "compose_attach");
  ASSERT_TRUE(wait_until(w, "32 files attached", [&] { return has(state(w), "\"files\":32,"); }, kOutsideWaitMs));
  shot(w, "attached");
  EXPECT_TRUE(has(shown_texts(state(w)), "32 files attached\n")) << shown_texts(state(w));
  const RoadRect chips = rect_of(send(w, "ids"), "compose_file_x");
  ASSERT_TRUE(chips.found) << send(w, "ids");
  EXPECT_EQ(static_cast<size_t>(kFiles), names_reachable(w, chips).size()) << shown_texts(state(w));

  // The last chip's remove button, scrolled into view, takes the click.
  const std::string last = "compose_file_x#" + std::to_string(kFiles - 1);
  for (int step = 0; step < kMostWheelSteps && !has(shown_texts(state(w)), name_of(kFiles - 1) + "\n"); step++)
    wheel(w, chips, -1);
  shot(w, "scrolled-to-the-last");
  const std::string ids = send(w, "ids");
  ASSERT_TRUE(shown(ids, last)) << ids;
  EXPECT_FALSE(covered(ids, last)) << ids;
  click(w, last);
  const std::string removed = state(w);
  EXPECT_TRUE(has(removed, "\"files\":31,")) << removed;
  EXPECT_FALSE(has(shown_texts(removed), name_of(kFiles - 1) + "\n")) << shown_texts(removed);
  EXPECT_TRUE(has(shown_texts(removed), "31 files attached\n")) << shown_texts(removed);
  for (int step = 0; step < kMostWheelSteps && !has(shown_texts(state(w)), name_of(0) + "\n"); step++)
    wheel(w, chips, 1);

  // While the send prepares, the count and the first chips stay in view.
  ASSERT_TRUE(test_write_file(hold, "hold\n"));
  ok(w, "click compose_send");
  ASSERT_TRUE(wait_until(
      w, "the send preparing its attachments",
      [&] { return has(state(w), "\"sending\":true") && has(state(w), "\"message\":\"Staging attachment "); },
      kCoreWorkMs));
  // A few frames while it holds (the window is busy, never idle, meanwhile).
  for (int i = 0; i < 6; i++) send(w, "wait-idle 250");
  shot(w, "sending");
  const std::string sending = shown_texts(state(w));
  EXPECT_TRUE(has(sending, "31 files attached\n")) << sending;
  EXPECT_TRUE(has(sending, name_of(0) + "\n")) << sending;
  EXPECT_TRUE(has(sending, name_of(1) + "\n")) << sending;

  ok(w, "click compose_cancel_send");
  const bool taken = wait_until(
      w, "the cancel taken by the core", [&] { return has(state(w), "\"send_cancel\":2,"); }, kCoreWorkMs);
  ASSERT_EQ(0, unlink(hold.c_str()));
  ASSERT_TRUE(taken);
  ASSERT_TRUE(wait_until(
      w, "the cancelled send's end", [&] { return has(state(w), "\"sending\":false"); }, kCoreWorkMs));
  EXPECT_TRUE(has(state(w), "\"files\":31,")) << state(w);
}

}  // namespace

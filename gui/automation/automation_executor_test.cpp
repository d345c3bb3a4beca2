/*
 * Checks the executor frame by frame, without a window or real waiting. The fixture holds a
 * channel and a frame: start arms a command, and step makes one automation_complete call and moves
 * the clock on, so a test reads as a run of frames and can change frame_ between them. Both
 * objects keep their values from one start to the next within a test. The busy and screenshot
 * tests do without the fixture; the latter checks the files that are written.
 */
#include "gui/automation/automation_executor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "gui/app_state.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context_test_support.h"
#include "testing/fs_test_support.h"

namespace {

// What one call gave back, copied so that it outlives the local event array and the freed reply
// buffer.
struct Step {
  int32_t done;
  std::vector<AutomationWindowEvent> events;
  std::string reply;
};

class AutomationExecutor : public ::testing::Test {
 protected:
  // Sets only the fields below. drag_step, idle_frames, extras and the deadline keep what an
  // earlier command left, so a test that starts a second command resets those it depends on.
  void start(int32_t kind, int32_t countdown, int32_t clicks = 0) {
    ch_->enabled = 1;
    ch_->active = 1;
    ch_->command.kind = kind;
    ch_->countdown = countdown;
    ch_->clicks_left = clicks;
    ch_->click_counter = 0;
    ch_->text_pending = -1;
    ch_->target[0] = 30;
    ch_->target[1] = 40;
  }

  Step step() {
    AutomationWindowEvent events[AUTOMATION_STEP_EVENTS];
    // Begins at -1 so that the call itself has to set it; it is used as the array's length right
    // after.
    int32_t count = -1;
    JsonBuffer reply{};
    Step s;
    s.done = automation_complete(ch_.get(), &frame_, events, &count, &reply);
    s.events.assign(events, events + count);
    if (reply.data) s.reply.assign(reply.data, reply.length);
    json_buf_free(&reply);
    // The clock moves after the call, so a deadline of now_ms + 16 is still ahead on the first
    // step and reached on the second.
    frame_.now_ms += 16;
    return s;
  }

  // make_unique value-initialises the channel, so drag_step, idle_frames and extras begin at zero.
  std::unique_ptr<AutomationChannel> ch_ = std::make_unique<AutomationChannel>();
  // Time 1000, zoom 1, then layout, window and pixel size, all 800 by 600, so coordinates convert
  // by a factor of 1 unless a test changes them.
  AutomationFrame frame_{1000, 1, 800, 600, 800, 600, 800, 600, 0, 0, 0, 0, nullptr};
};

TEST_F(AutomationExecutor, ClicksAreSentThreeFramesApartThenOk) {
  // With a countdown of 2 the first step only waits and the second clicks. Two clicks take eight
  // steps: one wait, twice a click with two empty frames, and the reply.
  for (int32_t clicks : {1, 2, 3}) {
    start(AUTOMATION_TCLICK, 2, clicks);
    EXPECT_EQ(0u, step().events.size());  // the countdown's last frame
    for (int32_t c = 1; c <= clicks; ++c) {
      const Step s = step();
      ASSERT_EQ(0, s.done);
      ASSERT_EQ(3u, s.events.size());
      EXPECT_EQ(AUTOMATION_EVENT_MOTION, s.events[0].type);
      EXPECT_EQ(AUTOMATION_EVENT_PRESS, s.events[1].type);
      EXPECT_EQ(AUTOMATION_EVENT_RELEASE, s.events[2].type);
      for (const auto& e : s.events) {
        EXPECT_FLOAT_EQ(30, e.x);
        EXPECT_FLOAT_EQ(40, e.y);
      }
      EXPECT_EQ(c, s.events[1].clicks);
      EXPECT_EQ(c, s.events[2].clicks);
      EXPECT_EQ(0u, step().events.size());
      EXPECT_EQ(0u, step().events.size());
    }
    const Step last = step();
    EXPECT_EQ(1, last.done);
    EXPECT_TRUE(last.events.empty());
    EXPECT_EQ("{\"ok\":true}", last.reply);
    EXPECT_EQ(0, ch_->active);
    EXPECT_EQ(0, step().done);  // nothing active any more
  }
}

// Pending text holds the command back before its countdown, which five steps leave at 1. Once
// text_pending is -1, the next step uses up that 1 and replies, as there are no clicks to send.
TEST_F(AutomationExecutor, TypeWaitsForItsText) {
  start(AUTOMATION_TYPE, 1, 0);
  ch_->text_pending = 3;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, step().done);
  EXPECT_EQ(1, ch_->countdown);
  ch_->text_pending = -1;
  const Step s = step();
  EXPECT_EQ(1, s.done);
  EXPECT_EQ("{\"ok\":true}", s.reply);
}

// A refused step changes nothing, so the same close command still completes once both flags are
// set. Quit ends on its first step despite a countdown of 5, because close and quit do not read
// it.
TEST_F(AutomationExecutor, NothingRunsUnlessEnabledAndActive) {
  start(AUTOMATION_CLOSE, 0);
  ch_->enabled = 0;
  EXPECT_EQ(0, step().done);
  ch_->enabled = 1;
  ch_->active = 0;
  EXPECT_EQ(0, step().done);
  ch_->active = 1;
  const Step s = step();
  EXPECT_EQ(1, s.done);
  EXPECT_EQ("{\"ok\":true}", s.reply);
  start(AUTOMATION_QUIT, 5);
  EXPECT_EQ(1, step().done);
}

// The first five steps run at 1000, 1016, 1032, 1048 and 1064. The second idle frame in a row is
// the one at 1064, hence "ms":64.
TEST_F(AutomationExecutor, WaitIdleNeedsTwoIdleFramesOrTimesOut) {
  start(AUTOMATION_WAIT_IDLE, 0);
  ch_->command.wait_ms = 500;
  ch_->start_ms = frame_.now_ms;
  ch_->deadline_ms = frame_.now_ms + 500;
  frame_.busy = 1;
  frame_.jobs_in_flight = 2;
  frame_.sending = 1;
  EXPECT_EQ(0, step().done);
  frame_.busy = 0;
  EXPECT_EQ(0, step().done);  // one idle frame
  frame_.busy = 1;
  EXPECT_EQ(0, step().done);  // busy again: the count starts over
  frame_.busy = 0;
  EXPECT_EQ(0, step().done);
  const Step idle = step();
  ASSERT_EQ(1, idle.done);
  EXPECT_EQ("{\"ok\":true,\"idle\":true,\"ms\":64}", idle.reply);

  start(AUTOMATION_WAIT_IDLE, 0);
  ch_->command.wait_ms = 500;
  ch_->extras[0] = '\0';
  // The steps run at 1080 and 1096 against a deadline of 1096: the first is before it, the second
  // has reached it and fails. The 500 in the message is wait_ms, not the time that passed.
  ch_->deadline_ms = frame_.now_ms + 16;
  frame_.busy = 1;
  EXPECT_EQ(0, step().done);
  const Step late = step();
  ASSERT_EQ(1, late.done);
  EXPECT_EQ("{\"ok\":false,\"error\":\"timeout after 500 ms (jobs in flight: 2, sending: 1)\"}", late.reply);
}

TEST_F(AutomationExecutor, ResizeAndMaximizeWaitForTheLayout) {
  start(AUTOMATION_RESIZE, 0);
  ch_->command.width = 1024;
  ch_->command.height = 768;
  ch_->deadline_ms = frame_.now_ms + 40;
  EXPECT_EQ(0, step().done);
  // Both are within one unit of the request: 0.5 below 1024 and 0.9 above 768.
  frame_.layout_w = 1023.5f;
  frame_.layout_h = 768.9f;
  frame_.maximized = 1;
  EXPECT_EQ(0, step().done);  // the right size, but maximized
  frame_.maximized = 0;
  Step s = step();
  ASSERT_EQ(1, s.done);
  EXPECT_EQ("{\"ok\":true,\"width\":1023.5,\"height\":768.9}", s.reply);

  start(AUTOMATION_RESIZE, 0);
  ch_->extras[0] = '\0';
  // The layout stays 1023.5 wide, far from 2000, so the command runs into its deadline on the
  // second step.
  ch_->command.width = 2000;
  ch_->command.height = 768;
  ch_->deadline_ms = frame_.now_ms + 16;
  EXPECT_EQ(0, step().done);
  s = step();
  ASSERT_EQ(1, s.done);
  EXPECT_EQ("{\"ok\":false,\"error\":\"resize: requested client size could not be applied (got 1023.5x768.9)\"}",
            s.reply);

  // Maximize waits for the flag alone and reports whatever layout size the frame has.
  start(AUTOMATION_MAXIMIZE, 0);
  ch_->extras[0] = '\0';
  ch_->deadline_ms = frame_.now_ms + 1000;
  EXPECT_EQ(0, step().done);
  frame_.maximized = 1;
  s = step();
  ASSERT_EQ(1, s.done);
  EXPECT_EQ("{\"ok\":true,\"width\":1023.5,\"height\":768.9}", s.reply);

  start(AUTOMATION_MAXIMIZE, 0);
  ch_->extras[0] = '\0';
  frame_.maximized = 0;
  // A deadline equal to the current time counts as reached, so one step is enough to fail.
  ch_->deadline_ms = frame_.now_ms;
  s = step();
  EXPECT_EQ("{\"ok\":false,\"error\":\"maximize: requested client size could not be applied (got 1023.5x768.9)\"}",
            s.reply);
}

// The factor is 1.5 * 800 / 1600 = 0.75, so the end point 100, 40 becomes 75, 30. The motion comes
// on step 1, the release on step 4 and the reply on step 6.
TEST_F(AutomationExecutor, DragMovesToTheEndInWindowUnitsThenReleases) {
  start(AUTOMATION_DRAG, 1);
  ch_->drag_end[0] = 100;
  ch_->drag_end[1] = 40;
  ch_->click_counter = 1;
  frame_.zoom = 1.5f;
  frame_.window_w = 800;
  frame_.window_h = 600;
  frame_.pixel_w = 1600;
  frame_.pixel_h = 1200;
  Step s = step();
  ASSERT_EQ(1u, s.events.size());
  EXPECT_EQ(AUTOMATION_EVENT_MOTION, s.events[0].type);
  EXPECT_FLOAT_EQ(75, s.events[0].x);
  EXPECT_FLOAT_EQ(30, s.events[0].y);
  EXPECT_TRUE(step().events.empty());
  EXPECT_TRUE(step().events.empty());
  s = step();
  ASSERT_EQ(1u, s.events.size());
  EXPECT_EQ(AUTOMATION_EVENT_RELEASE, s.events[0].type);
  EXPECT_EQ(1, s.events[0].clicks);
  EXPECT_FLOAT_EQ(75, s.events[0].x);
  EXPECT_EQ(0, step().done);
  s = step();
  EXPECT_EQ(1, s.done);
  EXPECT_EQ("{\"ok\":true}", s.reply);

  // Without a pixel size only the zoom converts; a zoom of 0 counts as 1.
  start(AUTOMATION_WDRAG, 0);
  // The first drag left drag_step at 2, which would go straight to the reply without a motion.
  ch_->drag_step = 0;
  ch_->drag_end[0] = 100;
  ch_->drag_end[1] = 40;
  frame_.zoom = 0;
  // One missing size is enough to skip the window ratio on both axes, although pixel_h is still
  // 1200.
  frame_.pixel_w = 0;
  s = step();
  ASSERT_EQ(1u, s.events.size());
  EXPECT_FLOAT_EQ(100, s.events[0].x);
  EXPECT_FLOAT_EQ(40, s.events[0].y);
}

// The countdown of 3 plays no part, as ids answers on the first step. Only the start of the reply
// is compared: zoom shows as 2.000 while width and height stay the harness's 640 and 480.
TEST_F(AutomationExecutor, IdsRepliesAtOnceFromTheLayout) {
  UiContextHarness h(640, 480);
  h.frame([] { ui_test_box(kit_id("only"), 40, 20, ui_action_pack(UI_ACTION_REFRESH, 0)); });
  frame_.ui = h.ctx();
  frame_.zoom = 2;
  start(AUTOMATION_IDS, 3);
  const Step s = step();
  ASSERT_EQ(1, s.done);
  EXPECT_EQ(0u, s.reply.find("{\"ok\":true,\"zoom\":2.000,\"width\":640.0,\"height\":480.0,\"count\":1,"
                             "\"elements\":[{\"ref\":\"only\""))
      << s.reply;
  EXPECT_EQ(0, ch_->active);
}

// Each flag is raised alone and lowered again, so it has to make the result 1 by itself. A missing
// record answers 0 even while a press is being released.
TEST(AutomationBusy, EachSourceMakesTheApplicationBusy) {
  std::unique_ptr<AppState> state(new AppState());
  EXPECT_EQ(0, automation_app_busy(state.get(), 0));
  EXPECT_EQ(1, automation_app_busy(state.get(), 1));
  int32_t AppState::*flags[] = {&AppState::jobs_in_flight, &AppState::compose_busy, &AppState::search_busy,
                                &AppState::list_refresh_pending, &AppState::message_load_pending};
  for (auto flag : flags) {
    state.get()->*flag = 1;
    EXPECT_EQ(1, automation_app_busy(state.get(), 0));
    state.get()->*flag = 0;
  }
  EXPECT_EQ(0, automation_app_busy(nullptr, 1));
}

}  // namespace

#include <SDL2/SDL.h>

namespace {

TEST(AutomationShot, WritesTheFileItNamesAndKeepsAnOldOneWithoutOverwrite) {
  SDL_Surface* target = SDL_CreateRGBSurfaceWithFormat(0, 64, 48, 32, SDL_PIXELFORMAT_ARGB8888);
  ASSERT_NE(nullptr, target) << SDL_GetError();
  // Draws into the surface in memory, so the test needs no window.
  SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(target);
  ASSERT_NE(nullptr, renderer) << SDL_GetError();
  SDL_SetRenderDrawColor(renderer, 200, 40, 40, 255);
  SDL_RenderClear(renderer);
  TestDir dir("automation_shot");
  const std::string png = dir.file("shot.png"), bmp = dir.file("shot.BMP");
  const struct {
    std::string path;
    std::string magic;
  } cases[] = {{png, "\x89PNG"}, {bmp, "BM"}};
  // The extension picks the format and the file's first bytes show which one was written; rfind
  // from position 0 matches only at the start.
  for (const auto& c : cases) {
    JsonBuffer reply{};
    automation_shot_reply(&reply, renderer, c.path.c_str(), 0);
    EXPECT_EQ("{\"ok\":true}", std::string(reply.data, reply.length)) << c.path;
    json_buf_free(&reply);
    EXPECT_EQ(0u, test_read_file(c.path).rfind(c.magic, 0)) << c.path;
  }
  // An existing file stays unless the command says --overwrite.
  ASSERT_TRUE(test_write_file(png, "old"));
  // The refusal has to show twice: in the error reply and in the file, which still reads "old".
  JsonBuffer kept{};
  automation_shot_reply(&kept, renderer, png.c_str(), 0);
  EXPECT_EQ(0u, std::string(kept.data, kept.length).find("{\"ok\":false,\"error\":\"shot: "));
  json_buf_free(&kept);
  EXPECT_EQ("old", test_read_file(png));
  JsonBuffer replaced{};
  automation_shot_reply(&replaced, renderer, png.c_str(), 1);
  EXPECT_EQ("{\"ok\":true}", std::string(replaced.data, replaced.length));
  json_buf_free(&replaced);
  EXPECT_EQ(0u, test_read_file(png).rfind("\x89PNG", 0));
  // No renderer: nothing to read back, nothing written.
  const std::string none = dir.file("none.png");
  JsonBuffer reply{};
  automation_shot_reply(&reply, nullptr, none.c_str(), 0);
  EXPECT_EQ(0u, std::string(reply.data, reply.length).find("{\"ok\":false,\"error\":\"screenshot readback failed: "));
  json_buf_free(&reply);
  EXPECT_FALSE(file_io_exists(none.c_str()));
  // The renderer draws into target, so it is destroyed before the surface is freed.
  SDL_DestroyRenderer(renderer);
  SDL_FreeSurface(target);
}

}  // namespace

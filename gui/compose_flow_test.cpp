// Compose and its sends end to end on the sample-data core: UI events through
// the dispatcher, jobs through the request table and the job system, results
// back through the ring, one frame at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bindings/fake_core.h"
#include "bindings/fake_core_data.h"
#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/compose.h"
#include "gui/job_loop_test_support.h"
#include "gui/job_requests.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/scripted_core_test_support.h"
#include "gui/send_tracking.h"
#include "gui/ui_dispatch.h"

namespace {

class ComposeFlow : public ScriptedJobLoop {
 protected:
  // The sample-data core instead of the scripted one.
  void script_ops() override {
    fake_core_reset();
    ops = CoreOps{};
    fake_core_ops_init(&ops);
  }
  void write(const char* to) {
    click(UI_EVENT_COMPOSE);
    type(FOCUS_COMPOSE_TO, to);
    type(FOCUS_COMPOSE_SUBJECT, "Minutes");
    type(FOCUS_COMPOSE_BODY, "See you at ten.");
    click(UI_EVENT_SEND);
  }

};

TEST_F(ComposeFlow, SendClearsTheFormAndOffersToSaveTheRecipient) {
  write("7@kilo");
  ASSERT_EQ(1, s->compose_busy);
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return s->compose_busy == 0;
  }));
  EXPECT_STREQ("Uploaded to 25 of 25 KALDU (fake)", s->toast);
  EXPECT_EQ(0, s->compose_open);
  EXPECT_STREQ("", s->compose_to);
  EXPECT_STREQ("", s->compose_subject);
  EXPECT_STREQ("", s->compose_body);
  EXPECT_EQ(0, s->sends_in_progress);
  EXPECT_TRUE(s->recipient_prompt_active || s->recipient_waiting_contacts);
  EXPECT_EQ(1, s->recipient_queue_length);
}

TEST_F(ComposeFlow, SendLeftBehindIsPolledEveryTenSeconds) {
  write(FAKE_RETRY_ADDRESS);
  // The form polls its send back to back until the core names it.
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return s->compose.gui_tag[0] != '\0';
  }));
  click(UI_EVENT_FOLDER, GUI_FOLDER_INBOX);  // leaves Compose; a sending form is not closed by Escape
  click(UI_EVENT_COMPOSE);
  ASSERT_EQ(1, s->tracker_count);
  EXPECT_EQ(1, s->compose_open);
  EXPECT_EQ(0, s->compose_busy);
  EXPECT_STREQ("", s->compose_to);

  // Its first answer sets the slow countdown.
  ASSERT_TRUE(scripted_eventually([&] {
    frame(0);
    return s->trackers[0].poll_in_flight == 0 && s->trackers[0].countdown_ms > 0;
  }));
  EXPECT_EQ(SEND_POLL_SLOW_MS, s->trackers[0].countdown_ms);
  EXPECT_EQ(1, s->trackers[0].slow);
  for (int second = 1; second < 10; second++) {
    frame(1000);
    EXPECT_EQ(0, s->trackers[0].poll_in_flight + s->trackers[0].poll_now) << second;
  }
  frame(1000);  // the tenth second: the poll is submitted
  EXPECT_EQ(1, s->trackers[0].poll_in_flight);
  ASSERT_TRUE(scripted_eventually([&] {
    frame(0);
    return s->trackers[0].poll_in_flight == 0;
  }));
  EXPECT_EQ(SEND_POLL_SLOW_MS, s->trackers[0].countdown_ms);
  EXPECT_STREQ("", s->compose.gui_tag);
}

}  // namespace

// The compose window in whole frames on the sample-data core: presses on the
// laid-out window become UI events in the state's ring, the controllers and
// the job system carry the send, and the next frames show what came back.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings/fake_core.h"
#include "bindings/fake_core_data.h"
#include "gui/app_state.h"
#include "gui/job_system.h"
#include "gui/screens/compose_window.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_frame_test_support.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/ui_dispatch.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

namespace {

class ComposeWindowFlow : public UiFrameJobLoop {
 protected:
  void script_ops() override {
    fake_core_reset();
    ops = CoreOps{};
    fake_core_ops_init(&ops);
  }

  FolderCountRow folder(int32_t kind) {
    FolderCountRow rows[16]{};
    int32_t count = 0;
    EXPECT_EQ(CORE_CODE_DONE, ops.folder_counts(ops.state, rows, 16, &count));
    for (int32_t i = 0; i < count; i++)
      if (rows[i].kind == kind) return rows[i];
    ADD_FAILURE() << "no folder " << kind;
    return FolderCountRow{};
  }
};

TEST_F(ComposeWindowFlow, TypedMessageToTheSampleIdentityIsSentAndArrives) {
  const FolderCountRow sent_before = folder(GUI_FOLDER_SENT), inbox_before = folder(GUI_FOLDER_INBOX);
  click(UI_EVENT_COMPOSE);
  draw();
  ASSERT_TRUE(shows("New message"));

  fill("compose_to", fake_identity_address());
  EXPECT_STREQ(fake_identity_address(), s->compose_to);
  fill("compose_subject", "Minutes");
  fill("compose_body", "See you at ten.");
  EXPECT_STREQ("Minutes", s->compose_subject);
  EXPECT_STREQ("See you at ten.", s->compose_body);
  draw();
  EXPECT_TRUE(shows("Minutes"));
  EXPECT_TRUE(shows("See you at ten."));

  seen.clear();
  press("compose_send");
  recorded_frame();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(UI_EVENT_SEND, seen[0].kind);
  ASSERT_EQ(1, s->compose_busy);

  // While the send runs the window shows it and its button takes no press.
  draw();
  EXPECT_TRUE(shows("Sending..."));
  EXPECT_FALSE(shows("Save draft"));
  {
    float x = 0, y = 0;
    ASSERT_TRUE(ui_test_centre(ui, "compose_send", -1, &x, &y));
    EXPECT_TRUE(ui_test_press(ui, x, y).empty());
  }

  ASSERT_TRUE(scripted_eventually([&] {
    recorded_frame();
    return s->compose_busy == 0;
  }));
  bool send_done = false;
  for (const UiEvent& e : seen)
    if (e.kind == UI_EVENT_JOB_DONE && e.args.job_done.kind == JOB_KIND_SEND) send_done = true;
  EXPECT_TRUE(send_done);
  EXPECT_EQ(0, s->compose_open);

  const FolderCountRow sent_after = folder(GUI_FOLDER_SENT), inbox_after = folder(GUI_FOLDER_INBOX);
  EXPECT_EQ(sent_before.total + 1, sent_after.total);
  EXPECT_EQ(inbox_before.total + 1, inbox_after.total);
  EXPECT_EQ(inbox_before.unread + 1, inbox_after.unread);

  draw();
  EXPECT_FALSE(shows("New message"));
}

TEST_F(ComposeWindowFlow, SendWithoutRecipientKeepsTheWindowAndQueuesNoJob) {
  click(UI_EVENT_COMPOSE);
  // The focused To field's suggestions cover the subject: Tab moves on.
  draw();
  ASSERT_TRUE(ui_element_rect(ui, "compose_to_suggest", -1, nullptr, nullptr, nullptr, nullptr));
  UiEvent tab{};
  tab.kind = UI_EVENT_KEY;
  tab.args.click.first = UI_KEY_TAB;
  ui_event_ring_push(&s->ring, &tab);
  type_text("Minutes");
  recorded_frame();
  ASSERT_STREQ("Minutes", s->compose_subject);
  ASSERT_NO_FATAL_FAILURE(press_send());
  EXPECT_EQ(0, s->compose_busy);
  EXPECT_TRUE(idle());
  draw();
  EXPECT_TRUE(shows("Add at least one recipient"));
  EXPECT_TRUE(shows("Send"));
}

TEST_F(ComposeWindowFlow, AnEntryThatIsNoAddressShowsBesideToAndQueuesNoJob) {
  click(UI_EVENT_COMPOSE);
  std::string to = std::string(fake_identity_address()) + ", bob@nowhere";
  fill("compose_to", to.c_str());
  fill("compose_subject", "Minutes");
  ASSERT_NO_FATAL_FAILURE(press_send());
  EXPECT_EQ(0, s->compose_busy);
  EXPECT_TRUE(idle());
  EXPECT_EQ(FOCUS_COMPOSE_TO, s->focus);
  draw();
  EXPECT_EQ(2, vm->field_error_slot);
  ASSERT_NE(nullptr, vm->field_error_text);
  EXPECT_EQ(0, std::strncmp(vm->field_error_text, "bob@nowhere: ", 13)) << vm->field_error_text;
  EXPECT_TRUE(ui_element_rect(ui, "field_error", 2, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(shows_start("bob@nowhere:"));  // a wide error wraps under the field

  // Typing in To takes the line away; the next send checks again.
  draw();
  press("compose_to");
  type_text("4");
  recorded_frame();
  draw();
  EXPECT_EQ(0, vm->field_error_slot);
  EXPECT_FALSE(ui_element_rect(ui, "field_error", 2, nullptr, nullptr, nullptr, nullptr));
}

}  // namespace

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
#include "gui/job_loop_test_support.h"
#include "gui/job_system.h"
#include "gui/screens/compose_window.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/ui_dispatch.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

namespace {

class ComposeWindowFlow : public ScriptedJobLoop {
 protected:
  void script_ops() override {
    fake_core_reset();
    ops = CoreOps{};
    fake_core_ops_init(&ops);
  }

  void SetUp() override {
    ScriptedJobLoop::SetUp();
    ASSERT_EQ(UI_CONTEXT_OK, ui_context_create(ui_test_measure8, nullptr, &ui));
    theme_defaults(&theme);
    vm = std::make_unique<ViewModel>();
  }

  void TearDown() override {
    ui_current_context = nullptr;
    ui_context_free(ui);
    ScriptedJobLoop::TearDown();
  }

  // The window as the frame loop lays it out from the state.
  void draw() {
    view_model_build(s, vm.get());
    UiFrameInput in{};
    in.width = 1280;
    in.height = 800;
    ASSERT_EQ(0, ui_frame_layout(ui, vm.get(), &theme, &in));
    texts = ui_test_texts(ui->render_commands);
  }

  bool shows(const char* text) const { return ui_test_find_text(texts, text) != nullptr; }

  // A press on the drawn element; its events join the state's ring.
  void press(const char* id, int32_t index = -1) {
    float x = 0, y = 0;
    ASSERT_TRUE(ui_test_centre(ui, id, index, &x, &y)) << id;
    for (const UiEvent& e : ui_test_press(ui, x, y)) ui_event_ring_push(&s->ring, &e);
  }

  void type_text(const char* text) {
    for (const char* p = text; *p != '\0'; p++) {
      UiEvent e{};
      e.kind = UI_EVENT_TEXT;
      e.args.text.bytes[0] = *p;
      e.args.text.length = 1;
      ui_event_ring_push(&s->ring, &e);
    }
  }

  // One frame that keeps every event it dispatches.
  void recorded_frame() {
    frame(frame_ms, [this](AppState* app, const UiEvent* e) {
      seen.push_back(*e);
      ui_event_dispatch(app, e);
    });
  }

  void fill(const char* id, const char* text) {
    draw();
    press(id);
    type_text(text);
    recorded_frame();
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

  UiContext* ui = nullptr;
  ThemeRecord theme{};
  std::unique_ptr<ViewModel> vm;
  std::vector<UiTestText> texts;
  std::vector<UiEvent> seen;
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
  seen.clear();
  draw();
  press("compose_send");
  recorded_frame();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(UI_EVENT_SEND, seen[0].kind);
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
  seen.clear();
  draw();
  press("compose_send");
  recorded_frame();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(UI_EVENT_SEND, seen[0].kind);
  EXPECT_EQ(0, s->compose_busy);
  EXPECT_TRUE(idle());
  EXPECT_EQ(FOCUS_COMPOSE_TO, s->focus);
  draw();
  EXPECT_EQ(2, vm->field_error_slot);
  ASSERT_NE(nullptr, vm->field_error_text);
  EXPECT_EQ(0, std::strncmp(vm->field_error_text, "bob@nowhere: ", 13)) << vm->field_error_text;
  EXPECT_TRUE(ui_element_rect(ui, "field_error", 2, nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(shows(vm->field_error_text));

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

/*
 * Gives job loop tests a window to act on. draw() lays out the current state, presses look up
 * elements in that last layout, and presses and typed text only queue events in the state's ring.
 * Nothing reacts until a recorded frame dispatches them, and the result shows after the next
 * draw().
 */
#include "gui/shell/ui_frame_test_support.h"

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/ui_dispatch.h"
#include "updates/theme_text.h"

void UiFrameJobLoop::SetUp() {
  ScriptedJobLoop::SetUp();
  // A fatal failure in the base only returns from the base, so it has to be checked before going
  // on.
  if (HasFatalFailure()) return;
  ASSERT_EQ(UI_CONTEXT_OK, ui_context_create(ui_test_measure8, nullptr, &ui));
  theme_defaults(&theme);
  vm = std::make_unique<ViewModel>();
}

void UiFrameJobLoop::TearDown() {
  // The global is cleared first so that it does not point at the freed context.
  ui_current_context = nullptr;
  ui_context_free(ui);
  ui = nullptr;
  ScriptedJobLoop::TearDown();
}

void UiFrameJobLoop::draw() {
  view_model_build(s, vm.get());
  UiFrameInput in{};
  in.width = 1280;
  in.height = 800;
  ASSERT_EQ(0, ui_frame_layout(ui, vm.get(), &theme, &in));
  texts = ui_test_texts(ui->render_commands);
}

bool UiFrameJobLoop::shows(const std::string& text) const { return ui_test_find_text(texts, text) != nullptr; }

bool UiFrameJobLoop::shows_start(const std::string& text) const {
  for (const UiTestText& t : texts)
    if (t.text.compare(0, text.size(), text) == 0) return true;
  return false;
}

bool UiFrameJobLoop::laid_out(const char* id, int32_t index) {
  return ui_element_rect(ui, id, index, nullptr, nullptr, nullptr, nullptr) == 1;
}

void UiFrameJobLoop::press(const char* id, int32_t index) {
  float x = 0, y = 0;
  ASSERT_TRUE(ui_test_centre(ui, id, index, &x, &y)) << id;
  for (const UiEvent& e : ui_test_press(ui, x, y)) ui_event_ring_push(&s->ring, &e);
}

void UiFrameJobLoop::type_text(const char* text) {
  for (const char* p = text; *p != '\0'; p++) {
    UiEvent e{};
    e.kind = UI_EVENT_TEXT;
    // A character of several UTF-8 bytes therefore arrives as several events.
    e.args.text.bytes[0] = *p;
    e.args.text.length = 1;
    ui_event_ring_push(&s->ring, &e);
  }
}

void UiFrameJobLoop::recorded_frame() {
  frame(frame_ms, [this](AppState* app, const UiEvent* e) {
    seen.push_back(*e);
    ui_event_dispatch(app, e);
  });
}

void UiFrameJobLoop::fill(const char* id, const char* text) {
  draw();
  press(id);
  type_text(text);
  recorded_frame();
}

void UiFrameJobLoop::press_send() {
  // Drops events kept from earlier frames, such as those of fill(), so that seen[0] belongs to
  // this press.
  seen.clear();
  draw();
  press("compose_send");
  recorded_frame();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(UI_EVENT_SEND, seen[0].kind);
}

// Test support shared by the screen tests: a real UI context (text measured
// by the given function) over the default theme and a zeroed view model on
// the heap, the window laid out by the real frame layout, and lookups of the
// last frame's elements, texts, fills, borders, icons and presses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

// 4 px a byte, 16 px high: the panes' longer lines fit their cards on one
// line, as with the real fonts.
KitDims screen_test_measure4(KitStringSlice text, const KitTextConfig* config, void* user_data);
// A colour packed with red in the low byte, as UiTestText holds it.
uint32_t screen_test_pack(KitColor c);
// The id of element `name`, indexed when `index` is 0 or more.
KitElementId screen_test_id(const char* name, int32_t index);
// True when `inner` lies inside `outer` (with a small tolerance).
bool screen_box_inside(const KitBox& inner, const KitBox& outer);
// The names of the icons whose boxes lie wholly within `area`, in drawing order.
std::vector<std::string> screen_test_icons_within(const KitRenderCommandArray& commands, const KitBox& area);
// The packed colour of the first command of `type` (rectangle or border)
// drawn for element `id`, and the border's left width when `width` is given;
// false when there is none.
bool screen_test_command_colour(const KitRenderCommandArray& commands, uint32_t id, KitRenderCommandType type,
                                uint32_t* colour, uint16_t* width = nullptr);
// The events without the root's focus-clearing event that every press queues.
std::vector<UiEvent> screen_test_without_root(const std::vector<UiEvent>& events);
// The events without any focus event.
std::vector<UiEvent> screen_test_without_focus(const std::vector<UiEvent>& events);
// Checks that `events` is exactly one event, of `kind` with `first` as its
// first argument; `what` names the press in a failure.
void screen_expect_one_event(const std::vector<UiEvent>& events, int32_t kind, int32_t first,
                             const std::string& what = "");
// Checks that `runs` is exactly one run, reading `text` in `colour`.
void screen_expect_one_text(const std::vector<UiTestText>& runs, const std::string& text, uint32_t colour,
                            const std::string& what = "");
// A frame input of the given size (the pointer at 0, 0, or away from the window).
UiFrameInput screen_test_input(float width, float height, bool pointer_away = false);
// Opens a root element of a fixed size, children top to bottom, declares
// `declare` inside it and closes it.
void screen_test_root(const char* id, KitSizing sizing, const std::function<void()>& declare);

class ScreenHarness {
 public:
  explicit ScreenHarness(KitMeasureFn measure = screen_test_measure4);
  ~ScreenHarness();
  ScreenHarness(const ScreenHarness&) = delete;
  ScreenHarness& operator=(const ScreenHarness&) = delete;

  UiContext* ctx() { return ctx_; }
  ViewModel& view() { return *view_; }

  // The whole window by the frame layout, `passes` times (a second pass lets
  // containers measured in the first reach it as in the running program).
  void layout_window(const UiFrameInput& input, int passes = 1);
  // Frames that declare only `declare` inside a root of the layout size, with
  // the context's layout size set as the frame layout sets it.
  void layout_alone(float width, float height, const std::function<void()>& declare, int passes = 2);
  // Resets the frame's string arenas and begins a kit layout of size `kit`.
  void begin_frame(KitDims kit);

  std::vector<UiTestText> texts() const { return ui_test_texts(ctx_->render_commands); }
  // The first run that reads `s`, or null; valid until the next call.
  const UiTestText* text(const std::string& s) const;
  bool shows(const std::string& s) const { return ui_test_find_text(texts(), s) != nullptr; }
  int32_t count_text(const std::string& s) const;
  bool has(const char* name, int32_t index = -1);
  // The element's box; empty when it is not laid out.
  KitBox box(const char* name, int32_t index = -1);
  // The element's box; a failure when it is not laid out.
  KitBox rect(const char* name, int32_t index = -1);
  // The runs drawn inside `box` or inside the element's box, in drawing order.
  std::vector<UiTestText> texts_within(const KitBox& box) const;
  std::vector<UiTestText> texts_in(const char* name, int32_t index = -1) { return texts_within(rect(name, index)); }
  // Only the words of the runs drawn inside `box`, in drawing order.
  std::vector<std::string> strings_within(const KitBox& box) const;
  // The first run inside `box` or inside the element's box that reads `s`,
  // or null; valid until the next call.
  const UiTestText* text_within(const KitBox& box, const std::string& s) const;
  const UiTestText* text_in(const char* name, const std::string& s) { return text_within(rect(name), s); }
  // The packed colours of the filled w x h rectangles inside `area`.
  std::vector<uint32_t> rectangles_within(const KitBox& area, float w, float h) const;
  // The icon names drawn inside the element's box.
  std::vector<std::string> icons_in(const char* name, int32_t index = -1);
  // The same for an element that may be missing, with half a pixel to spare
  // at the right and the bottom; none when it is not laid out.
  std::vector<std::string> icons_at(const char* name, int32_t index = -1);
  // The packed colour of the element's own fill or border; 0 when it draws none.
  uint32_t fill(const char* name, int32_t index = -1);
  uint32_t border(const char* name, int32_t index = -1);
  // A press on the element's centre (a failure when it is not laid out) and
  // every event it queues.
  std::vector<UiEvent> press_all(const char* name, int32_t index = -1);
  // The same without the root's focus event.
  std::vector<UiEvent> press(const char* name, int32_t index = -1) {
    return screen_test_without_root(press_all(name, index));
  }
  std::vector<UiEvent> press_at(float x, float y) { return screen_test_without_root(ui_test_press(ctx_, x, y)); }
  uint32_t colour(int32_t key) const { return ui_widget_colour(&theme_, key); }
  int32_t metric(int32_t key) const { return ui_widget_metric(&theme_, key); }

 protected:
  ThemeRecord theme_{};
  UiContext* ctx_ = nullptr;
  std::unique_ptr<ViewModel> view_;
  mutable std::vector<UiTestText> found_;
};

// Test support for the destination panes and overlays: the real frame
// layout over a real UI context (4 px a byte, 16 px high text) and the
// default theme, with shorthands to find elements, texts and registered
// action words and to press elements through the real pointer update.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gui/shell/ui_context.h"
#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

class ScreenFrame {
 public:
  ScreenFrame();
  ~ScreenFrame();
  ScreenFrame(const ScreenFrame&) = delete;
  ScreenFrame& operator=(const ScreenFrame&) = delete;

  UiContext* ctx() { return ctx_; }
  ViewModel& view() { return *view_; }
  const ThemeRecord* theme() const { return &theme_; }

  // Lays out the whole window with ui_frame_layout, twice so that
  // containers measured in the first pass are known to the second.
  void layout(float width, float height);
  // One frame that declares only `declare` inside a root of the layout size,
  // with the context's layout size set as the frame layout sets it.
  void layout_alone(float width, float height, const std::function<void()>& declare);

  std::vector<UiTestText> texts() const;
  // The first run that reads `s`, or null; valid until the next call.
  const UiTestText* text(const std::string& s) const;
  // The runs drawn inside the element's box, in drawing order.
  std::vector<UiTestText> texts_in(const char* name, int32_t index = -1);
  bool has(const char* name, int32_t index = -1);
  KitBox box(const char* name, int32_t index = -1);
  // The action word element `name` registered, or 0 when it registered none.
  intptr_t word(const char* name, int32_t index = -1);
  // The events of a press on the element's centre, without the root's focus
  // event (every press also reaches the root).
  std::vector<UiEvent> press(const char* name, int32_t index = -1);
  std::vector<UiEvent> press_at(float x, float y);
  // The fill colour of the element's own rectangle, packed; 0 when it draws none.
  uint32_t fill(const char* name, int32_t index = -1);
  // The colour of the element's border, packed; 0 when it draws none.
  uint32_t border(const char* name, int32_t index = -1);
  uint32_t colour(int32_t key) const { return ui_widget_colour(&theme_, key); }
  int32_t metric(int32_t key) const { return ui_widget_metric(&theme_, key); }

 private:
  ThemeRecord theme_{};
  UiContext* ctx_ = nullptr;
  std::unique_ptr<ViewModel> view_;
  mutable std::vector<UiTestText> found_;
};

// True when `inner` lies inside `outer` (with a small tolerance).
bool screen_box_inside(const KitBox& inner, const KitBox& outer);

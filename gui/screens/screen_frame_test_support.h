// Test support for the destination panes and overlays: the real frame
// layout over a real UI context (4 px a byte, 16 px high text) and the
// default theme, with shorthands to find elements, texts and registered
// action words and to press elements through the real pointer update.
#pragma once

#include <cstdint>
#include <functional>

#include "gui/screens/screen_test_support.h"

class ScreenFrame : public ScreenHarness {
 public:
  ScreenFrame() { view_->open_menu = -1; }

  const ThemeRecord* theme() const { return &theme_; }

  // Lays out the whole window with ui_frame_layout, twice so that
  // containers measured in the first pass are known to the second.
  void layout(float width, float height) { layout_window(screen_test_input(width, height, true), 2); }

  // The element's box; a failure when it is not laid out.
  KitBox box(const char* name, int32_t index = -1) { return rect(name, index); }
  // The action word element `name` registered, or 0 when it registered none.
  intptr_t word(const char* name, int32_t index = -1);
};

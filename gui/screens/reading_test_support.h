// Test support for the reading pane: a real UI context (8 px a byte, 16 px
// high text), the default theme, a zeroed view model on the heap, one-frame
// layouts of the pane at a chosen width and element queries on the result.
#pragma once

#include <string>
#include <vector>

#include "gui/screens/screen_test_support.h"

class ReadingHarness : public ScreenHarness {
 public:
  ReadingHarness() : ScreenHarness(ui_test_measure8) {}

  ViewModel& vm() { return *view_; }
  ThemeRecord& theme() { return theme_; }
  // An open Inbox message with a subject, sender, recipients and a body.
  void open_message();
  // Lays out the pane alone at `width` inside a root of the window's size.
  void layout(float width);
  const std::vector<UiTestText>& texts() const { return texts_; }
  bool has_text(const std::string& text) const { return ui_test_find_text(texts_, text) != nullptr; }
  // The names of the icons drawn inside element `id`, in drawing order.
  std::vector<std::string> icons_in(const char* id, int32_t index = -1) { return icons_at(id, index); }
  // A press on the centre of `id`; the queued events.
  std::vector<UiEvent> press(const char* id, int32_t index = -1) { return press_all(id, index); }

 private:
  std::vector<UiTestText> texts_;
};

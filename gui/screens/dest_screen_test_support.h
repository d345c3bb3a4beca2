// Test support for the destination panes and their overlays: the real frame
// layout over a real UI context (8 px a byte, 16 px high text) with the
// default theme and a zeroed view model on the heap, plus queries on the
// last frame's elements, texts, icons and presses.
#pragma once

#include <string>
#include <vector>

#include "gui/screens/screen_test_support.h"

class DestScreenHarness : public ScreenHarness {
 public:
  explicit DestScreenHarness(int32_t destination);

  ViewModel& vm() { return *view_; }
  const ThemeRecord& theme() const { return theme_; }
  // Two frames of the whole window, so that scroll containers and measured
  // sizes of the first reach the second as in the running program.
  void layout(float width = 1440, float height = 900);
  const std::vector<UiTestText>& texts() const { return texts_; }
  const UiTestText* text(const std::string& t) const { return ui_test_find_text(texts_, t); }
  bool has_text(const std::string& t) const { return text(t) != nullptr; }
  // Every text run of the frame joined by blanks, so that wrapped lines read
  // as one text again.
  std::string all_text() const;
  bool reads(const std::string& t) const { return all_text().find(t) != std::string::npos; }
  // The names of the icons drawn inside element `id`, in drawing order.
  std::vector<std::string> icons_in(const char* id, int32_t index = -1) { return icons_at(id, index); }
  // The colour of the filled rectangle drawn for element `id`; false when none.
  bool fill_of(const char* id, int32_t index, KitColor* out);

 private:
  std::vector<UiTestText> texts_;
};

// The packed colour of a theme position in the default theme.
uint32_t dest_test_colour(int32_t key);

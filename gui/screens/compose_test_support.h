// Test support for the compose window: a real UI context (8 px a byte, 16 px
// high text), the default theme, a view model on the heap with the window
// open, laid out alone over a root of the window's size; element queries and
// presses on the result.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gui/screens/screen_test_support.h"

class ComposeHarness : public ScreenHarness {
 public:
  ComposeHarness();

  ViewModel& vm() { return *view_; }
  ThemeRecord& theme() { return theme_; }
  ComposeStyles& styles() { return *styles_; }
  SendProgress& progress() { return *progress_; }
  // `n` attachments named "file0.txt"...
  void attach(int32_t n);
  // The window's send runs; with the progress block when `shown`.
  void sending(bool shown);
  // Two frames at the window size (the To field reads its last box); a size
  // of 0 still lays the kit out at 1600 x 1000.
  void layout(float width = 1280, float height = 800);
  const std::vector<UiTestText>& texts() const { return texts_; }
  const UiTestText* text(const std::string& text) const;
  // The names of the icons inside element `id`, in drawing order.
  std::vector<std::string> icons_in(const char* id, int32_t index = -1) { return icons_at(id, index); }
  // The widths of the borders drawn exactly around element `id`'s box or the
  // box of the wrapper around it, with their colours.
  std::vector<std::pair<uint16_t, uint32_t>> borders_at(const char* id, int32_t index = -1);
  // A press on the centre of `id` (or at a point); every queued event.
  std::vector<UiEvent> press(const char* id, int32_t index = -1) { return press_all(id, index); }
  std::vector<UiEvent> press_at(float x, float y) { return ui_test_press(ctx_, x, y); }

 private:
  std::unique_ptr<ComposeStyles> styles_;
  std::unique_ptr<SendProgress> progress_;
  std::vector<UiTestText> texts_;
};

// The default theme's colour at palette position `key`.
uint32_t compose_test_colour(int32_t key);

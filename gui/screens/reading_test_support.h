// Test support for the reading pane: a real UI context (8 px a byte, 16 px
// high text), the default theme, a zeroed view model on the heap, one-frame
// layouts of the pane at a chosen width and element queries on the result.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gui/shell/ui_context.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

class ReadingHarness {
 public:
  ReadingHarness();
  ~ReadingHarness();
  ReadingHarness(const ReadingHarness&) = delete;
  ReadingHarness& operator=(const ReadingHarness&) = delete;

  UiContext* ctx() { return ctx_; }
  ViewModel& vm() { return *vm_; }
  ThemeRecord& theme() { return theme_; }
  // An open Inbox message with a subject, sender, recipients and a body.
  void open_message();
  // Lays out the pane alone at `width` inside a root of the window's size.
  void layout(float width);
  const std::vector<UiTestText>& texts() const { return texts_; }
  bool has_text(const std::string& text) const;
  int count_text(const std::string& text) const;
  bool has(const char* id, int32_t index = -1);
  KitBox box(const char* id, int32_t index = -1);
  // The names of the icons drawn inside element `id`, in drawing order.
  std::vector<std::string> icons_in(const char* id, int32_t index = -1);
  // A press on the centre of `id`; the queued events.
  std::vector<UiEvent> press(const char* id, int32_t index = -1);

 private:
  UiContext* ctx_ = nullptr;
  std::unique_ptr<ViewModel> vm_;
  ThemeRecord theme_{};
  KitRenderCommandArray commands_{};
  std::vector<UiTestText> texts_;
};

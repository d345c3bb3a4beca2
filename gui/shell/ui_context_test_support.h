// Test support for the UI runtime: a zero-filled UI context on the heap with
// a real layout kit context behind it (8 px a byte, 16 px high text), one-frame
// layouts and element shorthands. Offscreen: nothing is drawn.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "gui/shell/ui_context.h"

class UiContextHarness {
 public:
  UiContextHarness(float width = 800, float height = 600);
  ~UiContextHarness();
  UiContextHarness(const UiContextHarness&) = delete;
  UiContextHarness& operator=(const UiContextHarness&) = delete;

  UiContext* ctx() { return ctx_.get(); }
  // One layout frame: begin, declare(), end; returns the render commands.
  KitRenderCommandArray frame(const std::function<void()>& declare);

 private:
  std::vector<unsigned char> block_;
  std::unique_ptr<UiContext> ctx_;
};

// 8 px a byte, 16 px high.
KitDims ui_test_measure8(KitStringSlice text, const KitTextConfig* config, void* user_data);

// An element with a fixed size; `word` non-zero registers ui_on_hover_action
// with it. Children are laid out top to bottom inside `padding`.
void ui_test_box(KitElementId id, float width, float height, intptr_t word,
                 const std::function<void()>& children = {}, uint16_t padding = 0);
// The same box without an id of its own, and without children.
void ui_test_anonymous_box(float width, float height, intptr_t word);

// Opens a vertical scroll clip of a fixed size, its children laid out in
// `direction`; the caller declares the children and closes it.
void ui_test_scroll_clip_open(KitElementId id, float width, float height,
                              KitLayoutDirection direction = KIT_LEFT_TO_RIGHT);

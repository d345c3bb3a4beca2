/*
 * Stands up a UI context on a live layout kit and offers shorthands for declaring elements in it.
 * The constructor makes the kit context current and installs the fixed-width measure, frame() runs
 * the caller's declarations between begin and end, and the box helpers belong inside that callback
 * because they act on the layout being built.
 */
#include "gui/shell/ui_context_test_support.h"

#include <gtest/gtest.h>

#include "gui/shell/ui_actions.h"

namespace {
constexpr int32_t kElements = 512, kWords = 256;
}

KitDims ui_test_measure8(KitStringSlice text, const KitTextConfig*, void*) {
  return KitDims{8.0f * static_cast<float>(text.length), 16};
}

UiContextHarness::UiContextHarness(float width, float height) : ctx_(std::make_unique<UiContext>()) {
  block_.assign(kit_min_memory_size(kElements, kWords), 0);
  // The kit works inside block_, so the vector must keep its size and address for the harness's
  // whole life.
  KitContext* kit =
      kit_initialize(block_.data(), block_.size(), kElements, kWords, KitDims{width, height}, nullptr, nullptr);
  EXPECT_NE(nullptr, kit);
  ctx_->kit = kit;
  ctx_->measure_fn = ui_test_measure8;
  kit_set_current(kit);
  kit_set_measure_text(ui_test_measure8, nullptr);
}

UiContextHarness::~UiContextHarness() {
  // Runs before the members are destroyed, so neither global is left pointing at freed memory.
  ui_current_context = nullptr;
  kit_set_current(nullptr);
}

KitRenderCommandArray UiContextHarness::frame(const std::function<void()>& declare) {
  kit_set_current(ctx_->kit);
  kit_begin_layout();
  declare();
  return kit_end_layout();
}

namespace {

// The open element's size, layout and hover action.
void configure_box(float width, float height, intptr_t word, uint16_t padding) {
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(width), kit_fixed(height)};
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.layout.padding = KitPadding{padding, padding, padding, padding};
  kit_configure(&d);
  // Hover registration applies to the open element, so it has to come before kit_close; a zero
  // word registers nothing.
  if (word) kit_on_hover(ui_on_hover_action, word);
}

}  // namespace

void ui_test_box(KitElementId id, float width, float height, intptr_t word, const std::function<void()>& children,
                 uint16_t padding) {
  kit_open(id);
  configure_box(width, height, word, padding);
  // Declared between configure and close, which nests them in this box.
  if (children) children();
  kit_close();
}

void ui_test_anonymous_box(float width, float height, intptr_t word) {
  kit_open_anonymous();
  configure_box(width, height, word, 0);
  kit_close();
}

void ui_test_scroll_clip_open(KitElementId id, float width, float height, KitLayoutDirection direction) {
  kit_open(id);
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(width), kit_fixed(height)};
  d.layout.direction = direction;
  d.clip.vertical = true;
  d.clip.kit_scroll = true;
  kit_configure(&d);
}

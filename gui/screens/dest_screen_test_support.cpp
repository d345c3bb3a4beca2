/*
 * Lays out the whole window for one destination and answers text and colour queries from the
 * resulting render commands, so layout() has to run before a query.
 */
#include "gui/screens/dest_screen_test_support.h"

DestScreenHarness::DestScreenHarness(int32_t destination) : ScreenHarness(ui_test_measure8) {
  view_->destination = destination;
}

void DestScreenHarness::layout(float width, float height) {
  layout_window(screen_test_input(width, height, true), 2);
  texts_ = ui_test_texts(ctx_->render_commands);
}

std::string DestScreenHarness::all_text() const {
  std::string all;
  for (const UiTestText& x : texts_) {
    // The blank goes between runs only, so "a" and "b" join to "a b" with no blank at either end.
    if (!all.empty()) all += ' ';
    all += x.text;
  }
  return all;
}

bool DestScreenHarness::fill_of(const char* id, int32_t index, KitColor* out) {
  kit_set_current(ctx_->kit);
  const uint32_t element = screen_test_id(id, index).id;
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    // The first rectangle with this id wins; without one, out keeps its old value.
    if (c.type != KIT_RENDER_RECTANGLE || c.id != element) continue;
    *out = c.rectangle.color;
    return true;
  }
  return false;
}

uint32_t dest_test_colour(int32_t key) { return ui_widget_colour(nullptr, key); }

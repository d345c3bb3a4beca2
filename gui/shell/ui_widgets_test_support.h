// Test support for the widgets and text fields: a root to declare widgets
// into, presses through the real pointer update, and the text runs of a
// frame's render commands. Also stands in, weakly, for the frame layout's
// string arena and theme textures where those are not linked in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gui/shell/ui_context_test_support.h"
#include "gui/ui_event.h"

struct UiTestText {
  std::string text;
  uint32_t colour;  // packed, red in the low byte
  int32_t font_id, font_size;
  KitBox box;
};

// The text commands of a frame in drawing order.
std::vector<UiTestText> ui_test_texts(const KitRenderCommandArray& commands);
// The first text command that reads `text`, or null.
const UiTestText* ui_test_find_text(const std::vector<UiTestText>& texts, const std::string& text);

// One frame whose root (the layout size, children top to bottom) holds
// declare()'s elements.
KitRenderCommandArray ui_test_widget_frame(UiContextHarness& h, const std::function<void()>& declare);
// A press at (x, y) through ui_pointer_update, then the queued events.
std::vector<UiEvent> ui_test_press(UiContext* ctx, float x, float y);
// Moves the pointer to (x, y) without a press (hover only).
void ui_test_hover(UiContext* ctx, float x, float y);
// The centre of the last layout's element `name` (`index` 0 or more for an
// indexed id); false when it is not laid out.
bool ui_test_centre(UiContext* ctx, const char* name, int32_t index, float* x, float* y);

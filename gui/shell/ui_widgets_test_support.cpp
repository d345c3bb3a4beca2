/*
 * Drives the UI context from tests and reads back what a frame drew. A test declares its widgets
 * under one full-size root, takes the text runs out of the returned render commands, and finds an
 * element's centre to aim a press or hover at. Pointer helpers feed a filled UiPointerInput to
 * ui_pointer_update and then call ui_event_drain, so a frame has to be laid out before its
 * elements can be aimed at.
 */
#include "gui/shell/ui_widgets_test_support.h"

#include <cstdarg>
#include <cstdio>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_widgets.h"

namespace {

// Each channel is widened before its shift, so a high alpha cannot run into a sign bit: r 0x11, g
// 0x22, b 0x33, a 0x44 give 0x44332211.
uint32_t pack(KitColor c) {
  return static_cast<uint32_t>(c.r) | static_cast<uint32_t>(c.g) << 8 | static_cast<uint32_t>(c.b) << 16 |
         static_cast<uint32_t>(c.a) << 24;
}

}  // namespace

std::vector<UiTestText> ui_test_texts(const KitRenderCommandArray& commands) {
  std::vector<UiTestText> out;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type != KIT_RENDER_TEXT) continue;
    out.push_back(UiTestText{std::string(c.text.text.chars, static_cast<size_t>(c.text.text.length)),
                             pack(c.text.color), c.text.font_id, c.text.font_size, c.box});
  }
  return out;
}

// The result points into `texts`, so it lasts only while that vector lives unchanged.
const UiTestText* ui_test_find_text(const std::vector<UiTestText>& texts, const std::string& text) {
  for (const UiTestText& t : texts)
    if (t.text == text) return &t;
  return nullptr;
}

KitRenderCommandArray ui_test_widget_frame(UiContextHarness& h, const std::function<void()>& declare) {
  return h.frame([&] {
    kit_open(kit_id("test_root"));
    KitElementDecl d{};
    const KitDims size = kit_layout_dimensions();
    d.layout.sizing = KitSizing{kit_fixed(size.width), kit_fixed(size.height)};
    d.layout.direction = KIT_TOP_TO_BOTTOM;
    kit_configure(&d);
    declare();
    kit_close();
  });
}

std::vector<UiEvent> ui_test_press(UiContext* ctx, float x, float y) {
  UiPointerInput in{};
  in.x = x;
  in.y = y;
  in.down = 1;
  in.new_press = 1;
  in.click_count = 1;
  ui_pointer_update(ctx, &in);
  // Sized for a full queue first, then shrunk to the count drained. The release comes afterwards,
  // so its events are not in the result.
  std::vector<UiEvent> out(UI_EVENT_QUEUE_SIZE);
  out.resize(static_cast<size_t>(ui_event_drain(ctx, out.data(), static_cast<int32_t>(out.size()))));
  in.down = 0;
  in.new_press = 0;
  ui_pointer_update(ctx, &in);
  ui_event_drain(ctx, nullptr, 0);
  return out;
}

void ui_test_hover(UiContext* ctx, float x, float y) {
  UiPointerInput in{};
  in.x = x;
  in.y = y;
  ui_pointer_update(ctx, &in);
  ui_event_drain(ctx, nullptr, 0);
}

// On false, `x` and `y` keep their old values.
bool ui_test_centre(UiContext* ctx, const char* name, int32_t index, float* x, float* y) {
  float bx = 0, by = 0, bw = 0, bh = 0;
  if (!ui_element_rect(ctx, name, index, &bx, &by, &bw, &bh)) return false;
  *x = bx + bw / 2;
  *y = by + bh / 2;
  return true;
}

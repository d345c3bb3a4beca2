// Small pieces shared by the servers section, the server control panel and
// the hosting dialogs. Main thread only, during a frame's layout.
#pragma once

#include <cstdint>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

namespace server_screen {

inline uint32_t colour(const ThemeRecord* theme, int32_t key) { return ui_widget_colour(theme, key); }
inline KitColor kcolour(const ThemeRecord* theme, int32_t key) { return ui_color_from_rgba(colour(theme, key)); }
inline uint16_t metric(const ThemeRecord* theme, int32_t key) { return ui_widget_metric16(theme, key); }
inline bool empty(const char* text) { return !text || !*text; }

// A wrapping text in the given palette colour, size and font positions.
inline void text(const ThemeRecord* theme, const char* run, uint32_t packed, int32_t size_key, int32_t font_key) {
  ui_text(theme, run, packed, ui_widget_metric(theme, size_key), ui_widget_metric(theme, font_key));
}
inline void text_key(const ThemeRecord* theme, const char* run, int32_t colour_key, int32_t size_key,
                     int32_t font_key) {
  text(theme, run, colour(theme, colour_key), size_key, font_key);
}
// A body-font text.
inline void body(const ThemeRecord* theme, const char* run, int32_t colour_key, int32_t size_key) {
  ui_text_body(theme, run, colour(theme, colour_key), ui_widget_metric(theme, size_key));
}

inline KitBorderConfig border_all(const ThemeRecord* theme, int32_t key, uint16_t width) {
  return KitBorderConfig{kcolour(theme, key), KitBorderWidth{width, width, width, width}};
}

// The SERVER action word of an operation and its value.
inline intptr_t server_word(int32_t operation, int32_t value) {
  return ui_action_pack(UI_ACTION_SERVER, (operation & 0xFF) | (value & 0xFF) << 8);
}
inline int32_t server_index(int32_t operation, int32_t value) { return (operation & 0xFF) | (value & 0xFF) << 8; }

// A button in `text` at font_size_s, or, when `active` is false, its label as
// plain text in `text_dim`.
inline void button_or_text(const ThemeRecord* theme, const char* id, const char* label, int32_t operation,
                           int32_t value, bool active) {
  if (active)
    ui_button(theme, id, nullptr, label, UI_ACTION_SERVER, server_index(operation, value),
              colour(theme, THEME_COLOUR_TEXT), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
  else
    text_key(theme, label, THEME_COLOUR_TEXT_DIM, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
}

// The layout size; 1440 x 900 for an axis that is not above 1.
inline void layout_size(const UiContext* ctx, float* width, float* height) {
  const bool known = ctx && ctx->layout_dims[0] > 1 && ctx->layout_dims[1] > 1;
  *width = known ? ctx->layout_dims[0] : 1440;
  *height = known ? ctx->layout_dims[1] : 900;
}

// A scrim of the layout's size at z-index `z`, registering nothing; the
// caller closes it.
inline void scrim_open(const UiContext* ctx, const char* id, int16_t z) {
  float width = 0, height = 0;
  layout_size(ctx, &width, &height);
  kit_open(kit_id(id));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(width), kit_fixed(height)};
  d.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  d.background_color = KitColor{0, 0, 0, 150};
  d.floating.attach_to = KIT_ATTACH_TO_PARENT;
  d.floating.z_index = z;
  kit_configure(&d);
}

// An anonymous row: width grow, the given gap, children centred vertically.
inline void row_open(uint16_t gap) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.child_gap = gap;
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&d);
}

}  // namespace server_screen

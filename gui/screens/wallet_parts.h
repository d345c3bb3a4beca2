// Small drawing helpers shared by the wallet pane and its action forms.
// Main thread only, between the frame's layout begin and end.
#pragma once

#include <cstdint>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_widgets.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

namespace wallet_parts {

inline uint32_t colour(const ThemeRecord* theme, int32_t key) { return ui_widget_colour(theme, key); }
inline KitColor kcolour(const ThemeRecord* theme, int32_t key) {
  return ui_color_from_rgba(ui_widget_colour(theme, key));
}
inline int32_t metric(const ThemeRecord* theme, int32_t key) { return ui_widget_metric(theme, key); }
inline uint16_t m16(const ThemeRecord* theme, int32_t key) { return ui_widget_metric16(theme, key); }
inline float mf(const ThemeRecord* theme, int32_t key) { return static_cast<float>(ui_widget_metric(theme, key)); }
inline KitBorderConfig border_all(uint32_t c) {
  return KitBorderConfig{ui_color_from_rgba(c), KitBorderWidth{1, 1, 1, 1}};
}
inline KitCornerRadius top_corners(float r) { return KitCornerRadius{r, r, 0, 0}; }
inline void on_click(int32_t kind, int32_t index) { kit_on_hover(ui_on_hover_action, ui_action_pack(kind, index)); }
inline bool empty(const char* text) { return !text || !*text; }

// One wrapping run in the font `font_key` at size `size_key` (metric positions).
inline void text(const ThemeRecord* theme, const char* s, uint32_t c, int32_t size_key, int32_t font_key) {
  ui_text(theme, s ? s : "", c, metric(theme, size_key), metric(theme, font_key));
}
// An explanation: muted, small.
inline void explanation(const ThemeRecord* theme, const char* s) {
  text(theme, s, colour(theme, THEME_COLOUR_TEXT_MUTED), THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
}
// A label: muted, extra small.
inline void label(const ThemeRecord* theme, const char* s) {
  text(theme, s, colour(theme, THEME_COLOUR_TEXT_MUTED), THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
}

// Opens an anonymous row growing to the full width with `gap` between its
// children, vertically centred; the caller closes it.
inline void open_row(uint16_t gap) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.child_gap = gap;
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&d);
}

// The selected tab's accent on top; its sides have 1 px.
constexpr uint16_t kSelectedTopBorder = 3;
// A strip's own border is 1 px; its tabs sit inside it.
constexpr uint16_t kStripBorder = 1;

inline uint16_t less(uint16_t value, uint16_t by) { return value > by ? static_cast<uint16_t>(value - by) : 0; }

// Opens a tab of a strip (the pane's tabs, the forms' method pills) whose
// content has `padding` and `gap` and that registers (kind, index); close it
// with close_tab. The selected tab's outline (accent, 3 px on top, 1 px at the
// sides, none below) is its own accent fill showing around an inset fill in
// `row_selected`: a rounded border of unequal widths would get corners as
// thick as its top, stepping down to the thin sides.
inline void open_tab(const ThemeRecord* theme, KitElementId id, KitPadding padding, uint16_t gap, bool selected,
                     int32_t kind, int32_t index) {
  kit_open(id);
  const bool hovered = kit_hovered();
  const float radius = mf(theme, THEME_METRIC_RADIUS_M);
  KitElementDecl d{};
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.corner_radius = top_corners(radius);
  if (!selected) {
    d.layout.padding = padding;
    d.layout.child_gap = gap;
    d.background_color = hovered ? kcolour(theme, THEME_COLOUR_SURFACE_HOVER) : ui_color_from_rgba(0);
    kit_configure(&d);
    on_click(kind, index);
    return;
  }
  d.layout.padding = KitPadding{1, 1, kSelectedTopBorder, 0};
  d.background_color = kcolour(theme, THEME_COLOUR_ACCENT);
  kit_configure(&d);
  on_click(kind, index);
  kit_open_anonymous();
  KitElementDecl inner{};
  inner.layout.padding =
      KitPadding{less(padding.left, 1), less(padding.right, 1), less(padding.top, kSelectedTopBorder), padding.bottom};
  inner.layout.child_gap = gap;
  inner.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  inner.corner_radius = top_corners(radius > 1 ? radius - 1 : 0);
  inner.background_color = kcolour(theme, THEME_COLOUR_ROW_SELECTED);
  kit_configure(&inner);
}

inline void close_tab(bool selected) {
  if (selected) kit_close();
  kit_close();
}

// Opens an anonymous column; the caller closes it.
inline void open_column(uint16_t gap, bool full_width) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{full_width ? kit_grow(0, 0) : kit_fit(0, 0), kit_fit(0, 0)};
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.layout.child_gap = gap;
  kit_configure(&d);
}

}  // namespace wallet_parts

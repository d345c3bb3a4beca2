// Small drawing helpers shared by the wallet pane and its action forms.
// Main thread only, between the frame's layout begin and end.
#pragma once

#include <cstdint>

#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_widgets.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

namespace wallet_parts {

using screen_parts::border_all;
using screen_parts::box_row;
using screen_parts::colour;
using screen_parts::empty;
using screen_parts::header_box;
using screen_parts::hover_fill;
using screen_parts::kcolour;
using screen_parts::metric;
using screen_parts::metric16;
using screen_parts::metricf;
using screen_parts::on_click;
using screen_parts::open_column;
using screen_parts::open_row;
using screen_parts::text;

inline KitCornerRadius top_corners(float r) { return KitCornerRadius{r, r, 0, 0}; }

// An explanation: muted, small.
inline void explanation(const ThemeRecord* theme, const char* s) {
  text(theme, s, colour(theme, THEME_COLOUR_TEXT_MUTED), THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
}
// A label: muted, extra small.
inline void label(const ThemeRecord* theme, const char* s) {
  text(theme, s, colour(theme, THEME_COLOUR_TEXT_MUTED), THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
}

// The selected tab's accent on top; its sides have 1 px.
constexpr uint16_t kSelectedTopBorder = 3;
// A strip's own border is 1 px; its tabs sit inside it.
constexpr uint16_t kStripBorder = 1;

// Opens the strip of `sizing` that holds tabs `gap` apart: the surface
// colour, top corners rounded, bordered but for its bottom; the caller closes
// it.
inline void strip_open(const ThemeRecord* theme, KitSizing sizing, uint16_t gap) {
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = sizing;
  d.layout.padding = KitPadding{space_s, space_s, kStripBorder, 0};
  d.layout.child_gap = gap;
  d.background_color = kcolour(theme, THEME_COLOUR_SURFACE);
  d.corner_radius = top_corners(metricf(theme, THEME_METRIC_RADIUS_M));
  d.border = KitBorderConfig{kcolour(theme, THEME_COLOUR_DIVIDER), KitBorderWidth{1, 1, 1, 0}};
  kit_configure(&d);
}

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
  const float radius = metricf(theme, THEME_METRIC_RADIUS_M);
  KitElementDecl d{};
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.corner_radius = top_corners(radius);
  if (!selected) {
    d.layout.padding = padding;
    d.layout.child_gap = gap;
    d.background_color = hover_fill(theme, hovered);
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

}  // namespace wallet_parts

// Theme look-ups and small element helpers every screen shares. Main thread
// only, between the frame's layout begin and end.
#pragma once

#include <cstdint>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

namespace screen_parts {

inline bool empty(const char* text) { return !text || !*text; }
inline const char* or_empty(const char* text) { return text ? text : ""; }
// A layout length as a padding or gap: 0 below zero.
inline uint16_t u16(float v) { return static_cast<uint16_t>(v > 0 ? v : 0); }

// Palette colour `key`, packed or as a kit colour.
inline uint32_t colour(const ThemeRecord* theme, int32_t key) { return ui_widget_colour(theme, key); }
inline KitColor kcolour(const ThemeRecord* theme, int32_t key) { return ui_color_from_rgba(colour(theme, key)); }
// The hover colour while `hovered`, else transparent.
inline KitColor hover_fill(const ThemeRecord* theme, bool hovered) {
  return ui_color_from_rgba(hovered ? colour(theme, THEME_COLOUR_SURFACE_HOVER) : ui_color_transparent());
}
// Metric `key` as it is, as a 16-bit layout value and as a float.
inline int32_t metric(const ThemeRecord* theme, int32_t key) { return ui_widget_metric(theme, key); }
inline uint16_t metric16(const ThemeRecord* theme, int32_t key) { return ui_widget_metric16(theme, key); }
inline float metricf(const ThemeRecord* theme, int32_t key) { return static_cast<float>(ui_widget_metric(theme, key)); }

// A border of `width` all round, in a packed colour or in palette colour `key`.
inline KitBorderConfig border_all(uint32_t c, uint16_t width = 1) {
  return KitBorderConfig{ui_color_from_rgba(c), KitBorderWidth{width, width, width, width}};
}
inline KitBorderConfig border_key(const ThemeRecord* theme, int32_t key, uint16_t width = 1) {
  return border_all(colour(theme, key), width);
}

// Whether notice `text` still wants a line of its own: it is not empty and no
// field's error line already says the same.
bool notice_wanted(const UiContext* ctx, const char* text);

// Opens element `id`, or an anonymous one for a null `id`.
inline void open_id(const char* id) {
  if (id)
    kit_open(kit_id(id));
  else
    kit_open_anonymous();
}

// Opens element `id`, or an anonymous one, configured by `d`.
inline void open_element(KitElementId id, const KitElementDecl& d) {
  kit_open(id);
  kit_configure(&d);
}
inline void open_anonymous(const KitElementDecl& d) {
  kit_open_anonymous();
  kit_configure(&d);
}

// Registers (kind, index) for the element just configured.
inline void on_click(int32_t kind, int32_t index) { kit_on_hover(ui_on_hover_action, ui_action_pack(kind, index)); }

// A wrapping text in a packed colour or in palette colour `colour_key`, at
// size and font metric positions.
inline void text(const ThemeRecord* theme, const char* run, uint32_t c, int32_t size_key, int32_t font_key) {
  ui_text(theme, run, c, metric(theme, size_key), metric(theme, font_key));
}
inline void text_key(const ThemeRecord* theme, const char* run, int32_t colour_key, int32_t size_key,
                     int32_t font_key) {
  text(theme, run, colour(theme, colour_key), size_key, font_key);
}
// A wrapping note at the xs size in palette colour `colour_key`.
inline void note(const ThemeRecord* theme, const char* text, int32_t colour_key) {
  ui_text_body(theme, text, colour(theme, colour_key), metric(theme, THEME_METRIC_FONT_SIZE_XS));
}

// Opens an anonymous row, growing to the full width unless `full_width` is
// false, with `gap` between its children, vertically centred unless `align`
// says otherwise; the caller closes it.
inline void open_row(uint16_t gap, bool full_width = true, KitAlignY align = KIT_ALIGN_Y_CENTER) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{full_width ? kit_grow(0, 0) : kit_fit(0, 0), kit_fit(0, 0)};
  d.layout.child_gap = gap;
  d.layout.child_alignment.y = align;
  kit_configure(&d);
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

// The window size, 1440 or 900 for an axis that is not above 1.
inline void window_size(const UiContext* ctx, float* width, float* height) {
  *width = ctx && ctx->layout_dims[0] > 1 ? ctx->layout_dims[0] : 1440;
  *height = ctx && ctx->layout_dims[1] > 1 ? ctx->layout_dims[1] : 900;
}

// The layout size; 1440 x 900 unless both axes are above 1.
inline void layout_size(const UiContext* ctx, float* width, float* height) {
  const bool known = ctx && ctx->layout_dims[0] > 1 && ctx->layout_dims[1] > 1;
  *width = known ? ctx->layout_dims[0] : 1440;
  *height = known ? ctx->layout_dims[1] : 900;
}

inline KitPadding pad_all(uint16_t p) { return KitPadding{p, p, p, p}; }

// Configures the element just opened as a bordered box of `sizing`, `pad` all
// round, children `gap` apart, on packed colour `fill` with corners of
// `radius` and a one-pixel border in packed colour `edge`. A column runs its
// children top to bottom; a row runs them across, vertically centred.
void box_column(KitSizing sizing, uint16_t pad, uint16_t gap, uint32_t fill, float radius, uint32_t edge);
void box_row(KitSizing sizing, uint16_t pad, uint16_t gap, uint32_t fill, float radius, uint32_t edge);

// A dialog of `sizing`: space_l round, children space_m apart top to bottom,
// on the nav colour with radius_l corners and a divider border. The decl, or
// configured on the element just opened.
KitElementDecl dialog_decl(const ThemeRecord* theme, KitSizing sizing);
void dialog_box(const ThemeRecord* theme, KitSizing sizing);

// Configures the element just opened as a drop-down menu from `min_width` to
// `max_width` wide: space_xs round, items `gap` apart, on the surface colour
// with a divider border, its top left on the parent's `parent_point`, at
// z-index `z`.
void menu_box(const ThemeRecord* theme, float min_width, float max_width, uint16_t gap, int16_t z,
              KitAttachPoint parent_point = KIT_ATTACH_LEFT_BOTTOM);

// A button-like row: `pad_x` at the sides, `pad_y` above and below, children
// `gap` apart and vertically centred, on `fill` with corners of `radius`; the
// caller may add sizing or a border before configuring it.
KitElementDecl button_decl(uint16_t pad_x, uint16_t pad_y, uint16_t gap, KitColor fill, float radius);

// Opens button `id`: `pad` all round, corners of `radius`, the hover colour
// under the pointer; the caller closes it.
void flat_button_open(const ThemeRecord* theme, const char* id, uint16_t pad, float radius);

// The accent button `id` registering (kind, index); while `busy` it is dimmed
// and registers nothing. `glyph` may be null.
void accent_button(const ThemeRecord* theme, const char* id, const char* glyph, const char* label, int32_t kind,
                   int32_t index, bool busy);

// Configures the element just opened as a full-width warning row: space_s
// round and between its children, radius_s corners, a border in the warning
// colour, and the warning icon first; the caller adds the text and closes it.
void warn_box(const ThemeRecord* theme);

// Configures the element just opened as a full-width row, `pad` all round,
// children space_s apart and vertically centred, with a divider-coloured rule
// on the sides `rule` gives widths for.
void ruled_row(const ThemeRecord* theme, uint16_t pad, KitBorderWidth rule);

// Configures the element just opened as a screen's header row: full width,
// space_l at the sides, space_m above, space_s below, children space_m apart
// and vertically centred.
void header_box(const ThemeRecord* theme);

// Opens `id` as a full-width column, its children centred across and
// metric `gap_key` apart, padded by space_xl; the caller closes it.
void centred_box_open(const char* id, const ThemeRecord* theme, int32_t gap_key);

// Configures the element just opened as a column of `sizing` and `padding`,
// children `gap` apart, that scrolls vertically.
void scroll_column(KitSizing sizing, KitPadding padding, uint16_t gap);

// A dimming scrim `id` of `width` x `height` in black at `alpha`, its children
// centred, floating at z-index `z`; the caller closes it.
void scrim_open(const char* id, float width, float height, KitAttachTo attach_to, int16_t z, float alpha = 150);
// The same over the whole window (see window_size); returns the window size.
KitDims window_scrim_open(const UiContext* ctx, const char* id, KitAttachTo attach_to, int16_t z, float alpha = 150);

// Fills the spacing, radius, font size and font id fields every pane's
// metrics struct shares (xs..l, radius_s..l, fs_xs..fs_m, font_body..strong).
template <typename Metrics>
void fill_common_metrics(const ThemeRecord* theme, Metrics* m) {
  m->xs = metricf(theme, THEME_METRIC_SPACE_XS);
  m->s = metricf(theme, THEME_METRIC_SPACE_S);
  m->m = metricf(theme, THEME_METRIC_SPACE_M);
  m->l = metricf(theme, THEME_METRIC_SPACE_L);
  m->radius_s = metricf(theme, THEME_METRIC_RADIUS_S);
  m->radius_m = metricf(theme, THEME_METRIC_RADIUS_M);
  m->radius_l = metricf(theme, THEME_METRIC_RADIUS_L);
  m->fs_xs = metric(theme, THEME_METRIC_FONT_SIZE_XS);
  m->fs_s = metric(theme, THEME_METRIC_FONT_SIZE_S);
  m->fs_body = metric(theme, THEME_METRIC_FONT_SIZE_BODY);
  m->fs_m = metric(theme, THEME_METRIC_FONT_SIZE_M);
  m->font_body = metric(theme, THEME_METRIC_FONT_ID_BODY);
  m->font_medium = metric(theme, THEME_METRIC_FONT_ID_MEDIUM);
  m->font_strong = metric(theme, THEME_METRIC_FONT_ID_STRONG);
}

// A childless `width` x `height` box in packed colour `fill` with corners of
// `radius`: element `id`, or an anonymous one for a null `id`.
void filled_box(const char* id, float width, float height, uint32_t fill, float radius);

// A progress track and the fill inside it. A null id lays the element out
// anonymously.
struct TrackBar {
  const char* id = nullptr;
  const char* fill_id = nullptr;
  float min_width = 0;  // the track grows across from this
  float height = 0;
  float radius = 0;
  uint32_t colour = 0;           // packed track colour
  uint32_t fill_colour = 0;      // packed fill colour
  bool fill_when_empty = false;  // lay the fill out at a zero fraction too
};

// Track `t` with its fill over `fraction` (0 to 1) of the track's width.
void track_bar(const TrackBar& t, float fraction);

// A screen's theme values, read once per frame.
struct Look {
  const ThemeRecord* theme;
  uint16_t xs, s, m, l;
  float radius_s, radius_m, radius_l;
  int32_t fs_xs, fs_s, fs_body, fs_m, fs_l;
  int32_t font_body, font_medium, font_strong;
  uint32_t text, muted, dim, warn, ok, accent, accent_2, accent_dim, divider, surface, hover, chip_bg, row_bg,
      row_selected, background;

  uint32_t colour(int32_t key) const { return ui_widget_colour(theme, key); }
};

Look look_of(const ThemeRecord* theme);

}  // namespace screen_parts

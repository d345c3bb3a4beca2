#include "gui/screens/screen_parts.h"

namespace screen_parts {

void scrim_open(const char* id, float width, float height, KitAttachTo attach_to, int16_t z, float alpha) {
  kit_open(kit_id(id));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(width), kit_fixed(height)};
  d.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  d.background_color = KitColor{0, 0, 0, alpha};
  d.floating.attach_to = attach_to;
  d.floating.z_index = z;
  kit_configure(&d);
}

Look look_of(const ThemeRecord* theme) {
  Look k{};
  k.theme = theme;
  k.xs = metric16(theme, THEME_METRIC_SPACE_XS);
  k.s = metric16(theme, THEME_METRIC_SPACE_S);
  k.m = metric16(theme, THEME_METRIC_SPACE_M);
  k.l = metric16(theme, THEME_METRIC_SPACE_L);
  k.radius_s = metricf(theme, THEME_METRIC_RADIUS_S);
  k.radius_m = metricf(theme, THEME_METRIC_RADIUS_M);
  k.radius_l = metricf(theme, THEME_METRIC_RADIUS_L);
  k.fs_xs = metric(theme, THEME_METRIC_FONT_SIZE_XS);
  k.fs_s = metric(theme, THEME_METRIC_FONT_SIZE_S);
  k.fs_body = metric(theme, THEME_METRIC_FONT_SIZE_BODY);
  k.fs_m = metric(theme, THEME_METRIC_FONT_SIZE_M);
  k.fs_l = metric(theme, THEME_METRIC_FONT_SIZE_L);
  k.font_body = metric(theme, THEME_METRIC_FONT_ID_BODY);
  k.font_medium = metric(theme, THEME_METRIC_FONT_ID_MEDIUM);
  k.font_strong = metric(theme, THEME_METRIC_FONT_ID_STRONG);
  k.text = k.colour(THEME_COLOUR_TEXT);
  k.muted = k.colour(THEME_COLOUR_TEXT_MUTED);
  k.dim = k.colour(THEME_COLOUR_TEXT_DIM);
  k.warn = k.colour(THEME_COLOUR_WARN);
  k.ok = k.colour(THEME_COLOUR_OK);
  k.accent = k.colour(THEME_COLOUR_ACCENT);
  k.accent_2 = k.colour(THEME_COLOUR_ACCENT_2);
  k.accent_dim = k.colour(THEME_COLOUR_ACCENT_DIM);
  k.divider = k.colour(THEME_COLOUR_DIVIDER);
  k.surface = k.colour(THEME_COLOUR_SURFACE);
  k.hover = k.colour(THEME_COLOUR_SURFACE_HOVER);
  k.chip_bg = k.colour(THEME_COLOUR_CHIP_BG);
  k.row_bg = k.colour(THEME_COLOUR_ROW_BG);
  k.row_selected = k.colour(THEME_COLOUR_ROW_SELECTED);
  k.background = k.colour(THEME_COLOUR_BACKGROUND);
  return k;
}

}  // namespace screen_parts

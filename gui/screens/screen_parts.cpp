/*
 * Holds the building blocks that screens share: boxes, menus, dialogs, buttons, scrims and a
 * progress track, all drawn with theme values. The functions differ in how much of an element they
 * handle, and callers must match this. The _open functions open and configure an element that the
 * caller fills and closes; the box, row and column functions configure one the caller has already
 * opened; filled_box, track_bar and accent_button open and close their own. The _decl functions
 * only build a declaration, and the others start from these.
 */
#include "gui/screens/screen_parts.h"

#include <cstring>

#include "gui/shell/ui_context.h"
#include "render/icon_glyphs.h"

namespace screen_parts {

// False for an empty text, and for one equal to the current field error, so that the same message
// is not shown twice. A null context or a zero slot counts as no field error.
bool notice_wanted(const UiContext* ctx, const char* text) {
  if (empty(text)) return false;
  return !(ctx && ctx->field_error_slot != 0 && ctx->field_error_text && std::strcmp(ctx->field_error_text, text) == 0);
}

// Leaves the element open: the caller adds the content, which is centred, and then calls
// kit_close. The fill is black at the given alpha.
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

// Returns the window size it used, so the caller can size its content without asking again. The
// scrim is still open on return.
KitDims window_scrim_open(const UiContext* ctx, const char* id, KitAttachTo attach_to, int16_t z, float alpha) {
  KitDims window{};
  window_size(ctx, &window.width, &window.height);
  scrim_open(id, window.width, window.height, attach_to, z, alpha);
  return window;
}

namespace {

KitElementDecl layout_decl(KitSizing sizing, KitPadding padding, uint16_t gap) {
  KitElementDecl d{};
  d.layout.sizing = sizing;
  d.layout.padding = padding;
  d.layout.child_gap = gap;
  return d;
}

// Sets neither direction nor child alignment; each caller adds its own before configuring.
KitElementDecl box_decl(KitSizing sizing, uint16_t pad, uint16_t gap, uint32_t fill, float radius, uint32_t edge) {
  KitElementDecl d = layout_decl(sizing, pad_all(pad), gap);
  d.background_color = ui_color_from_rgba(fill);
  d.corner_radius = ui_radius_all(radius);
  d.border = border_all(edge);
  return d;
}

}  // namespace

// The caller must have opened the element and closes it after adding children. The same holds for
// box_row.
void box_column(KitSizing sizing, uint16_t pad, uint16_t gap, uint32_t fill, float radius, uint32_t edge) {
  KitElementDecl d = box_decl(sizing, pad, gap, fill, radius, edge);
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  kit_configure(&d);
}

void box_row(KitSizing sizing, uint16_t pad, uint16_t gap, uint32_t fill, float radius, uint32_t edge) {
  KitElementDecl d = box_decl(sizing, pad, gap, fill, radius, edge);
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&d);
}

// `rule` gives the border width of each side, so the caller chooses where the divider lines run.
void ruled_row(const ThemeRecord* theme, uint16_t pad, KitBorderWidth rule) {
  KitElementDecl d =
      layout_decl(KitSizing{kit_grow(0, 0), kit_fit(0, 0)}, pad_all(pad), metric16(theme, THEME_METRIC_SPACE_S));
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.border = KitBorderConfig{kcolour(theme, THEME_COLOUR_DIVIDER), rule};
  kit_configure(&d);
}

// Complete in itself: it takes no children, and the caller must not close it.
void filled_box(const char* id, float width, float height, uint32_t fill, float radius) {
  open_id(id);
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(width), kit_fixed(height)};
  d.background_color = ui_color_from_rgba(fill);
  d.corner_radius = ui_radius_all(radius);
  kit_configure(&d);
  kit_close();
}

void track_bar(const TrackBar& t, float fraction) {
  open_id(t.id);
  KitElementDecl track{};
  track.layout.sizing = KitSizing{kit_grow(t.min_width, 0), kit_fixed(t.height)};
  track.background_color = ui_color_from_rgba(t.colour);
  track.corner_radius = ui_radius_all(t.radius);
  kit_configure(&track);
  // At a fraction of zero the fill element is left out altogether unless fill_when_empty is set,
  // so its id cannot be found then. The fraction is not clamped here; keeping it in range is up to
  // the caller.
  if (fraction > 0 || t.fill_when_empty) {
    open_id(t.fill_id);
    KitElementDecl fill{};
    fill.layout.sizing = KitSizing{kit_percent(fraction), kit_grow(0, 0)};
    fill.background_color = ui_color_from_rgba(t.fill_colour);
    fill.corner_radius = ui_radius_all(t.radius);
    kit_configure(&fill);
    kit_close();
  }
  kit_close();
}

// Returned without being configured, so a caller can still change fields, such as making the
// dialog float. dialog_box is the shortcut when nothing needs changing.
KitElementDecl dialog_decl(const ThemeRecord* theme, KitSizing sizing) {
  KitElementDecl d = box_decl(sizing, metric16(theme, THEME_METRIC_SPACE_L), metric16(theme, THEME_METRIC_SPACE_M),
                              colour(theme, THEME_COLOUR_NAV_BG), metricf(theme, THEME_METRIC_RADIUS_L),
                              colour(theme, THEME_COLOUR_DIVIDER));
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  return d;
}

void dialog_box(const ThemeRecord* theme, KitSizing sizing) {
  const KitElementDecl d = dialog_decl(theme, sizing);
  kit_configure(&d);
}

void menu_box(const ThemeRecord* theme, float min_width, float max_width, uint16_t gap, int16_t z,
              KitAttachPoint parent_point) {
  // The width follows the content between the two limits. The menu floats on the element it was
  // opened in, so it must be declared inside the button or row it belongs to.
  KitElementDecl d = box_decl(KitSizing{kit_fit(min_width, max_width), kit_fit(0, 0)},
                              metric16(theme, THEME_METRIC_SPACE_XS), gap, colour(theme, THEME_COLOUR_SURFACE),
                              metricf(theme, THEME_METRIC_RADIUS_M), colour(theme, THEME_COLOUR_DIVIDER));
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  // Its top left on the parent's `parent_point`.
  const KitAttachPoint corner = KIT_ATTACH_LEFT_TOP;
  d.floating = KitFloatingConfig{KitVec2{}, 0, z, corner, parent_point, KIT_POINTER_CAPTURE, KIT_ATTACH_TO_PARENT};
  kit_configure(&d);
}

// pad_x serves left and right, pad_y top and bottom. The sizing stays at its default value.
KitElementDecl button_decl(uint16_t pad_x, uint16_t pad_y, uint16_t gap, KitColor fill, float radius) {
  KitElementDecl d = layout_decl(KitSizing{}, KitPadding{pad_x, pad_x, pad_y, pad_y}, gap);
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.background_color = fill;
  d.corner_radius = ui_radius_all(radius);
  return d;
}

void flat_button_open(const ThemeRecord* theme, const char* id, uint16_t pad, float radius) {
  kit_open(kit_id(id));
  KitElementDecl d = layout_decl(KitSizing{}, pad_all(pad), 0);
  d.corner_radius = ui_radius_all(radius);
  // kit_hovered() asks about the element that is open, so this has to come after kit_open.
  // Registering the click and closing the button are left to the caller.
  d.background_color = hover_fill(theme, kit_hovered());
  kit_configure(&d);
}

void accent_button(const ThemeRecord* theme, const char* id, const char* glyph, const char* label, int32_t kind,
                   int32_t index, bool busy) {
  kit_open(kit_id(id));
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  const KitElementDecl d = button_decl(metric16(theme, THEME_METRIC_SPACE_L), space_s, space_s,
                                       kcolour(theme, busy ? THEME_COLOUR_ACCENT_DIM : THEME_COLOUR_ACCENT),
                                       metricf(theme, THEME_METRIC_RADIUS_M));
  kit_configure(&d);
  // While busy no click is registered, so a press does nothing; the dimmed fill and muted ink show
  // the same state. The call has to stay ahead of kit_close to apply to this button.
  if (!busy) on_click(kind, index);
  const uint32_t ink = colour(theme, busy ? THEME_COLOUR_TEXT_MUTED : THEME_COLOUR_BACKGROUND);
  if (!empty(glyph)) ui_icon_default(theme, glyph, ink);
  text(theme, label, ink, THEME_METRIC_FONT_SIZE_BODY, THEME_METRIC_FONT_ID_STRONG);
  kit_close();
}

// Configures the open element and also draws the icon as its first child, so call it straight
// after kit_open and add the text afterwards.
void warn_box(const ThemeRecord* theme) {
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  const uint32_t warn = colour(theme, THEME_COLOUR_WARN);
  box_row(KitSizing{kit_grow(0, 0), kit_fit(0, 0)}, space_s, space_s, ui_color_transparent(),
          metricf(theme, THEME_METRIC_RADIUS_S), warn);
  ui_icon_default(theme, ICON_CIRCLE_HELP, warn);
}

void header_box(const ThemeRecord* theme) {
  const uint16_t space_l = metric16(theme, THEME_METRIC_SPACE_L), space_m = metric16(theme, THEME_METRIC_SPACE_M);
  // The bottom padding is the small step and the top one the medium step, so the header sits
  // closer to what follows it.
  KitElementDecl d = layout_decl(KitSizing{kit_grow(0, 0), kit_fit(0, 0)},
                                 KitPadding{space_l, space_l, space_m, metric16(theme, THEME_METRIC_SPACE_S)}, space_m);
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  kit_configure(&d);
}

// gap_key is a theme metric key, not a size as in the box functions: a plain pixel count would
// look up the wrong metric. The caller closes the element.
void centred_box_open(const char* id, const ThemeRecord* theme, int32_t gap_key) {
  kit_open(kit_id(id));
  KitElementDecl d = layout_decl(KitSizing{kit_grow(0, 0), kit_fit(0, 0)},
                                 pad_all(metric16(theme, THEME_METRIC_SPACE_XL)), metric16(theme, gap_key));
  d.layout.child_alignment.x = KIT_ALIGN_X_CENTER;
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  kit_configure(&d);
}

void scroll_column(KitSizing sizing, KitPadding padding, uint16_t gap) {
  KitElementDecl d = layout_decl(sizing, padding, gap);
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.clip.vertical = true;
  d.clip.kit_scroll = true;
  kit_configure(&d);
}

Look look_of(const ThemeRecord* theme) {
  Look k{};
  // Has to be set before the colours below, since k.colour() is given only a key. The sizes and
  // colours are copies, so a Look kept across a theme change goes stale; build a new one instead.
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

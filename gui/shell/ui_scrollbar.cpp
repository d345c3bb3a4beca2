/*
 * Draws floating scrollbars and answers where they are. Both the drawing and the queries take
 * their sizes from bar_geometry and the thumb's place from thumb_offset, so they agree as long as
 * the scroll values are the same. A container's values come from the kit's last layout, the
 * reading document's from the view model. The queries also need the bar in the last layout, so
 * they follow the frame that declared it.
 */
#include "gui/shell/ui_scrollbar.h"

#include <algorithm>

#include "gui/shell/ui_context.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

namespace {

// Positions in ThemeStyle's palette.

constexpr float kMinView = 40, kTrackInset = 8, kMinThumb = 28, kBarWidth = 10, kRadius = 5;
// 3 in from the right edge and 4 down. With the track 8 shorter than the view, 4 also stay free at
// the bottom.
constexpr KitVec2 kOffset{-3, 4};
constexpr int16_t kZContainer = 8, kZReading = 9;

struct BarGeometry {
  float track, thumb, travel;
};

// False when no bar is shown for a view of height v over content c.
bool bar_geometry(float v, float c, BarGeometry* out) {
  // Guarantees what the formulas need: c - v is above 1, so thumb_offset never divides by 0, and
  // the track is at least 32, so the 28 minimum thumb still fits. View 200 over content 800 gives
  // track 192, thumb 48 and travel 144; view 40 over 500 gives track 32, thumb 28 and travel 4.
  // NaN in either value shows no bar.
  if (!(v + 1 < c) || v < kMinView) return false;
  out->track = v - kTrackInset;
  out->thumb = std::max(kMinThumb, v * out->track / c);
  out->travel = out->track - out->thumb;
  return true;
}

// Offset of the thumb inside the track for a scroll distance from the top
// (0 or positive).
float thumb_offset(const BarGeometry& g, float scrolled, float v, float c) {
  // Clamped so that scrolling past either end keeps the thumb in the track. With travel 144 and
  // 600 to scroll, 300 scrolled gives 72.
  return std::min(g.travel, std::max(0.0f, scrolled * g.travel / (c - v)));
}

KitColor colour(const ThemeRecord* theme, int index) {
  const ThemeColour c = theme->style.palette[index];
  return KitColor{static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b), static_cast<float>(c.a)};
}

void declare_bar(const ThemeRecord* theme, KitElementId bar_id, uint32_t target, int16_t z, const BarGeometry& g,
                 float offset) {
  ThemeRecord defaults;
  if (!theme) {
    theme_defaults(&defaults);
    theme = &defaults;
  }
  kit_open(bar_id);
  KitElementDecl bar{};
  bar.layout.sizing = KitSizing{kit_fixed(kBarWidth), kit_fixed(g.track)};
  bar.layout.direction = KIT_TOP_TO_BOTTOM;
  bar.background_color = colour(theme, THEME_COLOUR_CHIP_BG);
  bar.corner_radius = KitCornerRadius{kRadius, kRadius, kRadius, kRadius};
  bar.floating.attach_to = KIT_ATTACH_TO_ELEMENT;
  bar.floating.parent_id = target;
  bar.floating.element_point = KIT_ATTACH_RIGHT_TOP;
  bar.floating.parent_point = KIT_ATTACH_RIGHT_TOP;
  bar.floating.offset = kOffset;
  bar.floating.z_index = z;
  bar.floating.pointer_capture = KIT_POINTER_CAPTURE;
  kit_configure(&bar);

  // An empty box as tall as the offset; the bar stacks its children downwards, so this pushes the
  // thumb to its place.
  kit_open_anonymous();
  KitElementDecl gap{};
  gap.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(offset)};
  kit_configure(&gap);
  kit_close();

  kit_open_anonymous();
  // Asked while the thumb is the open element, so only the thumb lights up, not the rest of the
  // track.
  const bool hovered = kit_hovered();
  KitElementDecl thumb{};
  thumb.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(g.thumb)};
  thumb.background_color = colour(theme, hovered ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_MUTED);
  thumb.corner_radius = KitCornerRadius{kRadius, kRadius, kRadius, kRadius};
  kit_configure(&thumb);
  kit_close();

  kit_close();
}

// Drawing and query both build the id here; mixing in the container's id gives containers separate
// bars.
KitElementId container_bar_id(const char* id) { return kit_idi("scrollbar", kit_id(id).id); }

}  // namespace

void ui_scrollbar(const ThemeRecord* theme, const char* id) {
  if (!id) return;
  const KitScrollData data = kit_get_scroll_container_data(kit_id(id));
  if (!data.found) return;
  const float v = data.viewport.height, c = data.content.height;
  BarGeometry g;
  if (!bar_geometry(v, c, &g)) return;
  // The kit's position goes negative as the list scrolls down, hence the minus sign below;
  // reading_scroll is already positive.
  const float scroll_y = data.scroll_position ? data.scroll_position->y : 0;
  declare_bar(theme, container_bar_id(id), kit_id(id).id, kZContainer, g, thumb_offset(g, -scroll_y, v, c));
}

void ui_reading_scrollbar(const ViewModel* view, const ThemeRecord* theme) {
  if (!view) return;
  const float v = view->reading_view_height, c = view->reading_content_height;
  BarGeometry g;
  if (!bar_geometry(v, c, &g)) return;
  declare_bar(theme, kit_id("reading_scrollbar"), kit_id("kwix_pane").id, kZReading, g,
              thumb_offset(g, view->reading_scroll, v, c));
}

int32_t ui_scrollbar_geometry(UiContext* ctx, const char* id, KitBox* out_box, float* out_thumb_height) {
  if (!ctx || !ctx->kit || !id || !out_box) return 0;
  kit_set_current(ctx->kit);
  const KitScrollData data = kit_get_scroll_container_data(kit_id(id));
  if (!data.found) return 0;
  BarGeometry g;
  if (!bar_geometry(data.viewport.height, data.content.height, &g)) return 0;
  const KitElementData bar = kit_get_element_data(container_bar_id(id));
  if (!bar.found) return 0;
  *out_box = bar.box;
  if (out_thumb_height) *out_thumb_height = g.thumb;
  return 1;
}

int32_t ui_reading_scrollbar_geometry(UiContext* ctx, const ViewModel* view, KitBox* out_box, float* out_thumb_height,
                                      float* out_thumb_top) {
  if (!ctx || !ctx->kit || !view || !out_box) return 0;
  const float v = view->reading_view_height, c = view->reading_content_height;
  BarGeometry g;
  if (!bar_geometry(v, c, &g)) return 0;
  kit_set_current(ctx->kit);
  const KitElementData bar = kit_get_element_data(kit_id("reading_scrollbar"));
  if (!bar.found) return 0;
  *out_box = bar.box;
  if (out_thumb_height) *out_thumb_height = g.thumb;
  // The offset is relative to the track, so the bar's top is added to match the coordinates of
  // out_box.
  if (out_thumb_top) *out_thumb_top = thumb_offset(g, view->reading_scroll, v, c) + bar.box.y;
  return 1;
}

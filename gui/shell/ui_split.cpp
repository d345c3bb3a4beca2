/*
 * Turns a stored fraction into a whole-pixel list width, and a dragged width back into a fraction.
 * Both directions pass through limit_list_width, so they agree on the minimums and on when the
 * list takes the whole space. ui_split_measure needs min_list_width set beforehand, because it
 * raises the default width to that minimum. In the text form, as in the numbers, 0 or an empty
 * value means that the default width applies. The splitter itself is only drawn here; its geometry
 * is read back from the context.
 */
#include "gui/shell/ui_split.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gui/shell/ui_context.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

namespace {

// Positions in ThemeStyle's metrics and palette (theme_defaults order).
constexpr float kDefaultListWidth = 400;

// Splitter geometry: a strip over the list's right edge.
constexpr float kSplitterOffsetX = -3;
constexpr int16_t kSplitterZ = 8;
constexpr float kSplitterWidth = 8;
constexpr uint16_t kSplitterPadLeft = 2;
constexpr float kSplitterBarWidth = 2;

// The list width for a wanted width under the two minimums; an empty reading
// pane (collapse allowed) gives way entirely once the list reaches past half
// of its minimum width.
float limit_list_width(const UiSplit& s, bool collapse_allowed, float fraction, float wanted) {
  // With w 1000 and a reading minimum of 350, a wanted 900 exceeds 650 and also reaches 825, so an
  // empty pane collapses and the result is 1000. A wanted 800 stays short of 825 and is cut to
  // 650.
  const float w = s.content_width;
  if (wanted > w - s.min_reading_width) {
    // A fraction of 0 stands for the default width, which may never collapse the pane.
    if (collapse_allowed && fraction > 0 && wanted >= w - s.min_reading_width * 0.5f) return w;
    wanted = w - s.min_reading_width;
  }
  // Applied after the reading minimum, so the list minimum wins when the space cannot hold both;
  // the cap at w follows because that minimum may itself exceed the space.
  float result = wanted > s.min_list_width ? wanted : s.min_list_width;
  if (result > w) result = w;
  return std::floor(result + 0.5f);
}

KitColor kit_colour(const ThemeRecord* theme, int index) {
  const ThemeColour c = theme->style.palette[index];
  return KitColor{static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b), static_cast<float>(c.a)};
}

}  // namespace

void ui_split_measure(UiContext*, const ThemeRecord* theme, UiSplit* out, float content_width, float) {
  if (!out) return;
  out->content_width = content_width > 0 ? content_width : 0;
  float default_width =
      theme ? static_cast<float>(theme->style.metrics[THEME_METRIC_LIST_DEFAULT_WIDTH]) : kDefaultListWidth;
  if (default_width < out->min_list_width) default_width = out->min_list_width;
  out->default_list_width = default_width;
}

int32_t ui_reading_pane_empty(const ViewModel* view) {
  if (!view) return 1;
  if (view->open_in_list || view->details_notice_text || view->details_shown) return 0;
  // The cap keeps the scan within VIEW_LIST_ROWS entries, and open flags past the row count are
  // ignored.
  const int32_t rows = view->list_row_count < VIEW_LIST_ROWS ? view->list_row_count : VIEW_LIST_ROWS;
  for (int32_t i = 0; i < rows; i++)
    if (view->list_rows[i].open) return 0;
  return 1;
}

float ui_split_list_width(UiSplit split, int32_t collapse_allowed, float fraction) {
  // Written as a negated test so that NaN also ends here.
  if (!(split.content_width > 0)) return 0;
  const float wanted = fraction > 0 ? fraction * split.content_width : split.default_list_width;
  return limit_list_width(split, collapse_allowed != 0, fraction, wanted);
}

float ui_split_fraction_at(UiSplit split, int32_t collapse_allowed, float list_width) {
  const float w = split.content_width;
  if (!(w > 0)) return 0;
  float fraction = list_width / w;
  // The floor keeps a drag to the far left from turning into 0, the value for none stored. With w
  // 1000, a drag to 5 becomes 0.01, is lifted to a list minimum of 300 and comes back as 0.3.
  if (!(fraction >= 0.01f)) fraction = 0.01f;
  if (fraction > 1) fraction = 1;
  const float width = limit_list_width(split, collapse_allowed != 0, fraction, w * fraction);
  // The tolerance covers a w that is not whole: a list filling 1000.6 is rounded to 1001, and the
  // plain quotient would exceed 1 and be refused by the text form.
  return width >= w - 0.5f ? 1.0f : width / w;
}

void ui_split_fraction_format(char* buffer, size_t size, float fraction) {
  if (!buffer || size == 0) return;
  if (fraction > 0 && fraction <= 1)
    snprintf(buffer, size, "%.4f", static_cast<double>(fraction));
  else
    buffer[0] = '\0';
}

float ui_split_fraction_parse(const char* text) {
  if (!text || !*text) return 0;
  const char* end = text + strlen(text);
  float value = 0;
  // std::from_chars ignores the locale and skips no leading blanks, so " 0.5" fails here.
  const std::from_chars_result r = std::from_chars(text, end, value);
  if (r.ec != std::errc() || r.ptr == text) return 0;
  if (r.ptr != end && *r.ptr != ' ' && *r.ptr != '\t') return 0;
  // "nan" and "inf" are numbers to from_chars; this range test turns them into 0.
  return value > 0 && value <= 1 ? value : 0;
}

void ui_list_splitter(const ViewModel* view, const ThemeRecord* theme) {
  ThemeRecord defaults;
  if (!theme) {
    theme_defaults(&defaults);
    theme = &defaults;
  }
  kit_open(kit_id("list_splitter"));
  const bool hovered = kit_hovered();
  KitElementDecl strip{};
  strip.layout.sizing = KitSizing{kit_fixed(kSplitterWidth), kit_grow(0, 0)};
  strip.layout.padding.left = kSplitterPadLeft;
  strip.floating.attach_to = KIT_ATTACH_TO_PARENT;
  strip.floating.element_point = KIT_ATTACH_LEFT_TOP;
  strip.floating.parent_point = KIT_ATTACH_RIGHT_TOP;
  // The strip starts 3 px inside the list's right edge; with 2 px of padding, the 2 px bar
  // straddles that edge, 1 px on each side.
  strip.floating.offset = KitVec2{kSplitterOffsetX, 0};
  strip.floating.z_index = kSplitterZ;
  kit_configure(&strip);

  // The drag flag keeps the accent colour while the pointer is off the strip during a drag.
  const bool active = hovered || (view && view->list_split_dragging);
  KitElementDecl bar{};
  bar.layout.sizing = KitSizing{kit_fixed(kSplitterBarWidth), kit_grow(0, 0)};
  bar.background_color = kit_colour(theme, active ? THEME_COLOUR_ACCENT : THEME_COLOUR_DIVIDER);
  kit_open_anonymous();
  kit_configure(&bar);
  kit_close();
  kit_close();
}

int32_t ui_list_splitter_query(const UiContext* ctx, UiSplit* out_split, KitBox* out_box, float* out_nav_width) {
  if (!ctx) return 0;
  if (out_split) *out_split = ctx->split;
  if (out_box) *out_box = ctx->splitter_rect;
  if (out_nav_width) *out_nav_width = ctx->nav_width;
  // The outputs above are filled even when the answer is 0.
  return ctx->splitter_rect.width > 0 && ctx->splitter_rect.height > 0 ? 1 : 0;
}

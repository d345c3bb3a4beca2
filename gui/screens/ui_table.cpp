/*
 * Lays out one table cell: a box sized by `width`, with a single text inside. The two public
 * functions fix the font size, and the header one also the colour and font, then both go through
 * `table_cell`.
 */
#include "gui/screens/ui_table.h"

#include "gui/shell/ui_widgets.h"
#include "uikit/kit.h"

namespace {

void table_cell(const ThemeRecord* theme, const char* text, uint32_t colour, int32_t right_aligned, int32_t font_id,
                int32_t font_size, float width) {
  kit_open_anonymous();
  KitElementDecl cell{};
  cell.layout.sizing = KitSizing{width > 0 ? kit_fixed(width) : kit_grow(0, 0), kit_fit(0, 0)};
  cell.layout.child_alignment.x = right_aligned ? KIT_ALIGN_X_RIGHT : KIT_ALIGN_X_LEFT;
  kit_configure(&cell);
  // A null text is drawn as an empty one, so the cell still takes up its column. `ui_text` wants
  // the size before the font id, the reverse of this function's own parameters.
  ui_text(theme, text ? text : "", colour, font_size, font_id);
  kit_close();
}

}  // namespace

void ui_table_header_cell(const ThemeRecord* theme, const char* text, int32_t right_aligned, float width) {
  table_cell(theme, text, ui_widget_colour(theme, THEME_COLOUR_TEXT_MUTED), right_aligned,
             ui_widget_metric(theme, THEME_METRIC_FONT_ID_MEDIUM), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_XS),
             width);
}

void ui_table_cell(const ThemeRecord* theme, const char* text, uint32_t colour, int32_t right_aligned, int32_t font_id,
                   float width) {
  table_cell(theme, text, colour, right_aligned, font_id, ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S), width);
}

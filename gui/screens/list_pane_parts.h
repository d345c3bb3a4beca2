// Small drawing helpers and icon glyphs shared by the list pane's files.
#pragma once

#include <cstdint>

#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_widgets.h"
#include "render/icon_glyphs.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

struct ViewModel;

namespace list_parts {

// Texture slots of the theme's style block ("tex_row", "tex_chip").
inline constexpr int kTextureRow = 4, kTextureChip = 5;

using screen_parts::border_all;
using screen_parts::colour;
using screen_parts::hover_fill;
using screen_parts::kcolour;
using screen_parts::metric;
using screen_parts::metricf;
using screen_parts::on_click;

// One run in the theme's font `font_key` at size `size_key` (both metric positions).
void text(const ThemeRecord* theme, const char* s, uint32_t c, int32_t size_key, int32_t font_key);
// The pane's width: the context's list width, else the theme's default.
float pane_width(const UiContext* ctx, const ThemeRecord* theme);
// The text's width in a font and size given as metric positions.
float width_of(const UiContext* ctx, const ThemeRecord* theme, const char* s, int32_t font_key, int32_t size_key);

// The query bar (filter chips, sort and their menus).
void query_bar(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);

}  // namespace list_parts

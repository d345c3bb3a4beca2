// Small drawing helpers and icon glyphs shared by the list pane's files.
#pragma once

#include <cstdint>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_widgets.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

struct ViewModel;

namespace list_parts {

inline constexpr const char* kGlyphMail = "\xEE\x84\x8F";
inline constexpr const char* kGlyphMailOpen = "\xEE\x8D\xA3";
inline constexpr const char* kGlyphInbox = "\xEE\x83\xB7";
inline constexpr const char* kGlyphArchive = "\xEE\x81\x81";
inline constexpr const char* kGlyphTrash = "\xEE\x86\x8E";
inline constexpr const char* kGlyphCheck = "\xEE\x81\xAC";
inline constexpr const char* kGlyphX = "\xEE\x86\xB2";
inline constexpr const char* kGlyphPlus = "\xEE\x84\xBD";
inline constexpr const char* kGlyphSearch = "\xEE\x85\x91";
inline constexpr const char* kGlyphChevronDown = "\xEE\x81\xAD";
inline constexpr const char* kGlyphArrowUp = "\xEE\x81\x8A";
inline constexpr const char* kGlyphArrowDown = "\xEE\x81\x82";
inline constexpr const char* kGlyphPaperclip = "\xEE\x84\xAD";
inline constexpr const char* kGlyphStar = "\xEE\x85\xB6";
inline constexpr const char* kGlyphUser = "\xEE\x86\x9F";
inline constexpr const char* kGlyphCoins = "\xEE\x82\x97";

// Texture slots of the theme's style block ("tex_row", "tex_chip").
inline constexpr int kTextureRow = 4, kTextureChip = 5;

inline KitColor unpack(uint32_t c) {
  return KitColor{static_cast<float>(c & 0xFF), static_cast<float>((c >> 8) & 0xFF),
                  static_cast<float>((c >> 16) & 0xFF), static_cast<float>((c >> 24) & 0xFF)};
}
inline uint32_t colour(const ThemeRecord* theme, int32_t key) { return ui_widget_colour(theme, key); }
inline KitColor kcolour(const ThemeRecord* theme, int32_t key) { return unpack(ui_widget_colour(theme, key)); }
inline int32_t metric(const ThemeRecord* theme, int32_t key) { return ui_widget_metric(theme, key); }
inline uint16_t m16(const ThemeRecord* theme, int32_t key) { return static_cast<uint16_t>(metric(theme, key)); }
inline float mf(const ThemeRecord* theme, int32_t key) { return static_cast<float>(metric(theme, key)); }
inline KitCornerRadius radius_all(float r) { return KitCornerRadius{r, r, r, r}; }
inline KitBorderConfig border_all(uint32_t c) { return KitBorderConfig{unpack(c), KitBorderWidth{1, 1, 1, 1}}; }
inline void on_click(int32_t kind, int32_t index) { kit_on_hover(ui_on_hover_action, ui_action_pack(kind, index)); }

// One run in the theme's font `font_key` at size `size_key` (both metric positions).
void text(const ThemeRecord* theme, const char* s, uint32_t c, int32_t size_key, int32_t font_key);
// The hover background of a clickable box.
KitColor hover_bg(const ThemeRecord* theme, bool hovered);
// The pane's width: the context's list width, else the theme's default.
float pane_width(const UiContext* ctx, const ThemeRecord* theme);
// The text's width in a font and size given as metric positions.
float width_of(const UiContext* ctx, const ThemeRecord* theme, const char* s, int32_t font_key, int32_t size_key);

// The query bar (filter chips, sort and their menus).
void query_bar(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);

}  // namespace list_parts

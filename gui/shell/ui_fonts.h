// The GUI's fonts in the render context: the regular UI face (font id 0),
// medium (slot 1) and semibold (slot 2) faces for emphasis, the fallback
// faces for characters the UI face lacks, and the theme's own family and
// display face (slot 4). Which files exist is the font service's business
// (render/ui_fonts.h: fixed paths under /usr/share/fonts); this part picks
// the order, the fallbacks between weights and the log lines. Main thread.
#pragma once

#include <cstdint>

struct App;
struct FontFace;
struct RenderContext;

enum : int32_t {
  UI_FONTS_CANDIDATES_MAX = 8,
  UI_FONTS_FALLBACK_MAX = 64,
  UI_FONTS_DISPLAY_SLOT = 4,
};

// Result codes.
enum : int32_t {
  UI_FONTS_OK = 0,
  UI_FONTS_BAD_ARGUMENT = 1,
  UI_FONTS_EMPTY = 3,      // no candidate at all
  UI_FONTS_NONE_OPENED = 5,
};

// The regular candidates of the font service (at most 8), applied with
// platform_ui_fonts_apply. UI_FONTS_BAD_ARGUMENT without a context.
int32_t platform_ui_fonts_load(RenderContext* ctx);
// The first candidate that opens becomes the default face; medium and
// semibold come from the font service (the regular face when it has none)
// unless SKERRO_FONT_WEIGHTS overrides them by its first character ('0' or
// 'R': both regular, '1': semibold regular, '2': medium regular); then the
// fallback list. UI_FONTS_OK, UI_FONTS_EMPTY for no candidates,
// UI_FONTS_NONE_OPENED when none opened.
int32_t platform_ui_fonts_apply(RenderContext* ctx, const FontFace* candidates, int32_t count);
// The theme's family (or "system-ui") as the default face, else the regular
// UI face, else the face stays; the theme's display font (unless
// "system-ui") into slot 4, and the record's display_font_slot becomes 4.
void app_apply_theme_fonts(App* app, RenderContext* ctx);

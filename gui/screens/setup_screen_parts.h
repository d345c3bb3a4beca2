// The pieces the setup wizard's pages share (setup_screen.cpp builds them,
// setup_stages.cpp lays out the password and coins pages with them).
#pragma once

#include <cstdint>

#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_widgets.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

struct UiContext;
struct ViewModel;

namespace setup_parts {

using screen_parts::border_all;
using screen_parts::box_column;
using screen_parts::colour;
using screen_parts::empty;
using screen_parts::metric;
using screen_parts::metric16;
using screen_parts::metricf;
// "" for count 1, "s" otherwise.
inline const char* plural(int32_t count) { return count == 1 ? "" : "s"; }

// Icon and title in a row; `chip` non-null adds the spacer and a version chip.
void heading_row(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, const char* glyph,
                 int32_t glyph_colour_key, const char* title, bool chip);
// The accent button with id `id` registering (SETUP, index); busy: dimmed,
// registering nothing. `glyph` may be null.
void primary_button(const ThemeRecord* theme, const char* id, const char* glyph, const char* label, int32_t index,
                    bool busy);
// A full-width row, children centred vertically; the caller fills and closes it.
void bottom_row_open(const ThemeRecord* theme);
// The spacer and the Quit button, then closes the bottom row.
void bottom_row_quit_close(const ThemeRecord* theme);
// The offer to open offline: only for a "candidate" identity while no setup
// job runs.
void offline_offer(const ThemeRecord* theme, const ViewModel* view);
// A full-width box, top to bottom, on the surface colour with a divider border.
void surface_box_open(const ThemeRecord* theme, const char* id, uint16_t padding, uint16_t gap, int32_t radius_key);

// Stage 4 (password, registry repair) and stage 5 (bring coins in).
void password_page(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
void coins_page(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);

}  // namespace setup_parts

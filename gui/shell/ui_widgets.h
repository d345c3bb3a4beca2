// The widget library: the small immediate-mode building blocks every screen is
// laid out from (text runs, icons, buttons, menu rows, chips, hover hints, the
// class badge, the star mark, dividers, the navigation rows) and the text
// helpers that measure and shorten strings.
//
// Each widget declares one or a few layout-kit elements into the current kit
// context between the frame's layout begin and end, reads its colours,
// spacings and fonts from the theme record (a null theme reads as the
// built-in defaults) and, when clickable, registers ui_on_hover_action with a
// packed action word. Widgets keep no state; strings they format live in the
// per-frame arena until the next frame begins. Main thread only; nothing here
// allocates.
//
// Colours are packed words: red in the low byte, then green, blue, alpha.
#pragma once

#include <cstdint>

#include "gui/shell/ui_frame.h"
#include "updates/theme_text.h"

struct AvatarSpec;   // render/avatar.h
struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // ui_context.h

// ---- Theme values ---------------------------------------------------------------

// The packed colour at palette position `key`; the default theme's for a null
// theme, 0 for a position outside the palette.
uint32_t ui_widget_colour(const ThemeRecord* theme, int32_t key);
// The metric at position `key`; the default theme's for a null theme, 0
// outside the metrics.
int32_t ui_widget_metric(const ThemeRecord* theme, int32_t key);
// ui_widget_metric as the kit's 16-bit value (padding, gaps, font ids and sizes).
inline uint16_t ui_widget_metric16(const ThemeRecord* theme, int32_t key) {
  return static_cast<uint16_t>(ui_widget_metric(theme, key));
}
// The same radius on all four corners.
inline KitCornerRadius ui_radius_all(float r) { return KitCornerRadius{r, r, r, r}; }

// ---- Text runs, icons, spacer, divider --------------------------------------------

// One text run wrapping at words.
void ui_text(const ThemeRecord* theme, const char* text, uint32_t colour, int32_t font_size, int32_t font_id);
// ui_text in the theme's body font.
void ui_text_body(const ThemeRecord* theme, const char* text, uint32_t colour, int32_t font_size);
// One run on one line, however long.
void ui_text_nowrap(const ThemeRecord* theme, const char* text, uint32_t colour, int32_t font_size, int32_t font_id);
// A square icon element of max(size, 1); empty when no icon has the glyph's
// first code point.
void ui_icon(const ThemeRecord* theme, const char* glyph, uint32_t colour, int32_t size);
void ui_icon_default(const ThemeRecord* theme, const char* glyph, uint32_t colour);
// Takes the free width of its row.
void ui_spacer();
// A 1-pixel line across its parent.
void ui_divider(const ThemeRecord* theme);
uint32_t ui_color_transparent();

// ---- Buttons and menu rows --------------------------------------------------------

// The generic button: optional icon and label. An icon-only ACTION button
// shows a tooltip while hovered. Kind 0 draws the button and queues nothing.
void ui_button(const ThemeRecord* theme, const char* id, const char* glyph, const char* label, int32_t kind,
               int32_t index, uint32_t colour, int32_t font_size);
void ui_menu_item(const ThemeRecord* theme, const char* id, const char* label, int32_t kind, int32_t index,
                  uint32_t colour, int32_t font_size);
// A row of the sender menu: BULK with ui_pack_bulk_arg(3, operation, second).
void ui_bulk_menu_item(const ThemeRecord* theme, const char* id, const char* label, int32_t operation, int32_t second);
// a | b << 4 | ((c << 8) & 0xF00).
int32_t ui_pack_bulk_arg(int32_t a, int32_t b, int32_t c);

// ---- Chips, hints, badges ----------------------------------------------------------

void ui_chip(const ThemeRecord* theme, const char* text, uint32_t text_colour);
void ui_chip_colored(const ThemeRecord* theme, const char* text, uint32_t fill_colour, uint32_t text_colour);
// A floating hint under the open element while it is hovered; call it inside
// that element.
void ui_hover_hint(const ThemeRecord* theme, const char* text);
// The mailbox class disc (classes 1..5, "?" otherwise), or `avatar` when it
// has both pictures (the avatar must live until the frame is drawn).
void ui_class_badge(const ThemeRecord* theme, int32_t mailbox_class, int32_t size, int32_t radius,
                    const AvatarSpec* avatar);
// The star mark: filled and gold when checked. Registers nothing.
void ui_check_mark(const ThemeRecord* theme, int32_t checked, uint32_t colour, int32_t size);

// ---- Name and address ----------------------------------------------------------------

// "Name address" as a muted name run, a 4-unit gap and the address run; one
// run when no split is found.
void ui_name_address_text(const ThemeRecord* theme, UiContext* ctx, const char* text, uint32_t address_colour);
void ui_name_address_text_default(const ThemeRecord* theme, UiContext* ctx, const char* text);

// ---- Navigation rows -------------------------------------------------------------------

// One destination row ("dest" with `id_index`), registering DEST.
void ui_nav_dest_button(UiContext* ctx, const ThemeRecord* theme, int32_t id_index, int32_t action_index,
                        const char* glyph, const char* label, int32_t selected);
// One folder row (`id_name` with `id_index`) with its count and, for a bulk
// index other than -1, the bulk-menu button "folder_bulk_%d".
void ui_nav_folder_row(UiContext* ctx, const ThemeRecord* theme, const char* id_name, int32_t id_index, int32_t kind,
                       int32_t action_index, const char* glyph, const char* label, int32_t count, int32_t selected,
                       int32_t bulk_index);

// ---- Text helpers -------------------------------------------------------------------------

// Width of the first `length` bytes through the context's measure function;
// 0 without one, for a null text or a length of 0 or less.
float ui_measure_text(const UiContext* ctx, const char* text, int32_t length, int32_t font_id, int32_t font_size);
// The text itself when it fits `max_width`, else its longest prefix (whole
// characters, trailing blanks dropped) that fits with "…" after it, as a
// per-frame string.
const char* ui_ellipsize_to_width(UiContext* ctx, const char* text, int32_t font_id, int32_t font_size,
                                  float max_width);
// The text itself when it has at most `max_chars` characters, else the first
// `max_chars` characters and "…" as a per-frame string.
const char* ui_ellipsize_chars(UiContext* ctx, const char* text, int32_t max_chars);

// Table cells shared by the wallet's per-wallet table and the settings pane:
// a box of fixed width (or growing for a width of 0 or less) holding one text,
// right-aligned when asked.
//
// Main thread only, between the frame's layout begin and end.
#pragma once

#include <cstdint>

struct ThemeRecord;  // updates/theme_text.h

// A heading cell: `text_muted` at `font_size_xs` in the medium font.
void ui_table_header_cell(const ThemeRecord* theme, const char* text, int32_t right_aligned, float width);
// A row cell in the given packed colour and font id at `font_size_s`.
void ui_table_cell(const ThemeRecord* theme, const char* text, uint32_t colour, int32_t right_aligned,
                   int32_t font_id, float width);

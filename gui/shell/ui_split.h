// The split between the message list and the reading pane. The space right
// of the navigation pane is shared by the two; the user moves the border with
// the list splitter, and the position is stored as a fraction of that space
// (settings key "list_width_frac") and turned back into a list width every
// frame. A fraction is a float in (0, 1]; 0 means none is stored.
//
// The frame layout measures the geometry and keeps it in the UI context; the
// splitter drag of the frame loop reads it back with ui_list_splitter_query.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uikit/kit.h"

struct UiContext;   // ui_context.h
struct ViewModel;   // gui/view_model.h
struct ThemeRecord; // updates/theme_text.h

// Widths in pixels.
struct UiSplit {
  float content_width;       // window width - navigation width, at least 0
  float min_list_width;      // measured by the list pane
  float min_reading_width;   // measured by the reading pane
  float default_list_width;  // the theme's list_default_width, at least min_list_width
};

// ---- Geometry ---------------------------------------------------------------------

// Fills `out` for `content_width` (negative counts as 0) from the theme's
// default list width; the minimums stay as the caller set them in `out`.
void ui_split_measure(UiContext* ctx, const ThemeRecord* theme, UiSplit* out, float content_width, float nav_width);
// 1 when the reading pane has nothing to show (also for a missing view model):
// only then may the list swallow it.
int32_t ui_reading_pane_empty(const ViewModel* view);
// The list width for a stored fraction (0: the default width), whole pixels.
float ui_split_list_width(UiSplit split, int32_t collapse_allowed, float fraction);
// The fraction to store for a list width chosen by dragging.
float ui_split_fraction_at(UiSplit split, int32_t collapse_allowed, float list_width);

// ---- Text form (the settings value) -----------------------------------------------

// "%.4f" of a fraction in (0, 1], else the empty text; nothing for a missing
// buffer or size 0.
void ui_split_fraction_format(char* buffer, size_t size, float fraction);
// The stored fraction, or 0 for a missing or empty text, one that does not
// start with a number, goes on after it with anything but a blank, or a
// number outside (0, 1].
float ui_split_fraction_parse(const char* text);

// ---- The splitter -------------------------------------------------------------------

// Lays out "list_splitter" as the last child of the open "list" element: a
// floating strip over the list's right edge. It carries no action; the frame
// loop recognises presses inside the context's splitter_rect itself.
void ui_list_splitter(const ViewModel* view, const ThemeRecord* theme);
// The last frame's split, splitter box and navigation width (each output
// optional); 1 only when the splitter box has a positive size, 0 without a
// context.
int32_t ui_list_splitter_query(const UiContext* ctx, UiSplit* out_split, KitBox* out_box, float* out_nav_width);

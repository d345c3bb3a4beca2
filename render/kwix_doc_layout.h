// Declares a loaded document to the view's layout-kit context: a root the
// size of the view, one floating element per pane, and in each main pane a
// content column holding only the blocks near the visible window, with
// spacers of estimated height standing in for the rest (large tables get the
// same treatment row by row). Documents that cannot be shown get an error
// layout. The engine and block functions are declared in kwix_doc_model.h.
//
// GUI thread only, between the view's begin and end of layout. Texts handed
// to the kit are block texts, pane names and kwix_text_pool strings: they stay
// valid until the next document layout starts.
#pragma once

#include <cstdint>

#include "render/kwix_doc_model.h"

// A view's scroll position and the sizes the layout found, in pixels.
struct KwixScrollState {
  float scroll_x = 0, scroll_y = 0;
  float content_height = 0, content_width = 0;
  float viewport_height = 0, viewport_width = 0;
};

// Scaled whole sizes: 1 below 1, 65535 above it, else rounded to nearest.
uint16_t kwix_layout_round(float value);
// Table rows above this count are laid out in a row window.
inline constexpr size_t KWIX_TABLE_WINDOW_ROWS = 40;
// Row height the row window assumes, at zoom 1.
inline constexpr float KWIX_TABLE_ROW_ESTIMATE = 28;

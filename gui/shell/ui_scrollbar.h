// Overlay scrollbars: a thin bar floating over the right edge of a scroll
// container (a named kit-scrolled clip container) or of the reading
// document, with a thumb for the visible part. The bars register no action;
// the frame loop drags them with the geometry queries, which share the
// drawing's formulas so a drag acts on the bar as drawn.
//
// A bar shows only when the content is more than 1 unit taller than the view
// and the view is at least 40 high. Track = view - 8; thumb = max(28,
// view x track / content). Main thread only, during a frame's layout (the
// drawing) or after it (the queries).
#pragma once

#include <cstdint>

#include "uikit/kit.h"

struct UiContext;    // ui_context.h
struct ViewModel;    // gui/view_model.h
struct ThemeRecord;  // updates/theme_text.h

// The bar of the container `id`, from the container's last layout; nothing
// when the kit does not know it or it does not overflow. A null theme uses
// the built-in defaults.
void ui_scrollbar(const ThemeRecord* theme, const char* id);
// The bar of the reading document ("kwix_pane") from the view model's reading
// scroll values; nothing for a null view model.
void ui_reading_scrollbar(const ViewModel* view, const ThemeRecord* theme);

// 1 with the bar's box (and the thumb height when asked) when the container's
// bar is shown and is in the last layout; else 0.
int32_t ui_scrollbar_geometry(UiContext* ctx, const char* id, KitBox* out_box, float* out_thumb_height);
// The same for the reading document's bar, also giving the thumb's top.
int32_t ui_reading_scrollbar_geometry(UiContext* ctx, const ViewModel* view, KitBox* out_box, float* out_thumb_height,
                                      float* out_thumb_top);

// The UI context's life and the frame layout. ui_frame_layout declares the
// window's element tree once per frame from the view model: the navigation
// column, the mail view (list, list splitter, reading pane) or the
// destination pane, and the status strip. Afterwards the context keeps a copy
// of the view model so the render commands, which point at its texts, stay
// valid until the render walk (ui_render_walk.h).
//
// Also here: the named scroll containers and their services, the per-frame
// string arena, virtualised list rows, theme textures and the wrap helper.
// Main thread only; the kit's current context, the measure callback and the
// theme texture cache are process-wide.
#pragma once

#include <cstdint>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "render/named_image.h"
#include "uikit/kit.h"

struct ThemeRecord;  // updates/theme_text.h

enum : int32_t {
  UI_CONTEXT_OK = 0,
  UI_CONTEXT_BAD_ARGUMENT = 1,
  UI_CONTEXT_NO_MEMORY = 5,
  UI_MAX_ELEMENTS = 8192,
  UI_SCROLL_CONTAINERS = 16,
  UI_THEME_TEXTURE_CACHE = 16,
};

enum : int32_t { UI_PANE_NAV = 0, UI_PANE_LIST = 1, UI_PANE_READING = 2, UI_PANE_STATUS = 3 };

// A theme texture handed to the kit as image data: tag "TEXU", the path
// (theme folder, slash, file name), the fit key and the two placement factors.
typedef ImageHandle UiThemeTexture;

// What the frame loop hands to the pointer update and the layout each frame.
struct UiFrameInput {
  float width, height;  // layout size (the window's pixel size over the zoom)
  UiPointerInput pointer;
  float wheel_x, wheel_y;  // layout units, 0 without wheel movement
  float frame_time;        // seconds; 0.016 is used when not positive
};

// ---- Life -----------------------------------------------------------------------------

// UI_CONTEXT_OK with *out set; UI_CONTEXT_BAD_ARGUMENT without `out`;
// UI_CONTEXT_NO_MEMORY when the context, its arena or the kit context cannot
// be had (nothing is left allocated). The new kit context becomes current.
int32_t ui_context_create(KitMeasureFn measure, void* measure_user_data, UiContext** out);
// Frees the arena, the scratch buffer and the context; nothing for null.
void ui_context_free(UiContext* ctx);

// The kit's measure callback; `user_data` is the UI context.
KitDims ui_measure_bridge(KitStringSlice text, const KitTextConfig* config, void* user_data);
// The kit's error handler: prints the text and lets the layout go on.
void ui_layout_error(KitErrorData error);

// ---- The frame ------------------------------------------------------------------------

// Lays out the whole window; 0, or 1 when an argument or the kit is missing.
int32_t ui_frame_layout(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, const UiFrameInput* input);
// The end of a layout: copies the view model into the context and moves the
// field texts that point into it onto the copy, so they outlive the live view
// model until the render walk (which rebases the render commands).
void ui_frame_snapshot(UiContext* ctx, const ViewModel* view);
// The box of pane 0..3 from the last layout; 1 when it has a positive width or
// height. `out` is zeroed for an absent pane.
int32_t ui_pane_rect(const UiContext* ctx, int32_t pane, KitBox* out);

// ---- Scroll containers ------------------------------------------------------------------

int32_t ui_scroll_container_count();
// The id of container 0..14, else null.
const char* ui_scroll_container_name(int32_t index);
// 1 when the kit knows the container; each output optional.
int32_t ui_scroll_get(UiContext* ctx, const char* id, float* position, float* content_height, float* viewport_height);
// Sets the position to the fraction (clamped to 0..1) of the scroll range; 1
// when the container exists and can scroll.
int32_t ui_scroll_set_fraction(UiContext* ctx, const char* id, float fraction);
// The container the wheel at (x, y) should move: the smallest scrollable one
// holding the point, the earlier on equal areas; null for none.
const char* ui_scroll_target_at(UiContext* ctx, float x, float y);

// The rows [first, end) of a virtualised list to lay out.
void ui_list_visible_range(int32_t row_count, float row_height, int32_t* out_first, int32_t* out_end,
                           float viewport_height, float scroll_position);

// ---- Per-frame texts ---------------------------------------------------------------------

// Formats into the next of the frame's 256 strings (cut at 255 bytes);
// "!fmt-overflow" once they are used up, "" without a context.
const char* ui_frame_printf(UiContext* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
// `text` wrapped to `width` in at most `max_lines` lines, the last one
// ellipsized; valid until the next frame. The text itself when it cannot be
// measured or the frame's 96 results are used up.
const char* ui_wrap_ellipsized(UiContext* ctx, const char* text, uint16_t font_id, uint16_t font_size,
                               int32_t max_lines, float width);

// ---- Small conversions -----------------------------------------------------------------------

KitString ui_str(const char* text);  // "" for null
// Red from bits 0-7, green 8-15, blue 16-23, alpha 24-31.
KitColor ui_color_from_rgba(uint32_t colour);

// ---- Theme textures -----------------------------------------------------------------------------

// The cached texture entry for a file of the theme's folder, or null (no
// theme, folder or name, or a full cache).
const UiThemeTexture* ui_theme_image_keyed(const ThemeRecord* theme, const char* file_name, int32_t fit_key);
const UiThemeTexture* ui_theme_image(const ThemeRecord* theme, const char* file_name);

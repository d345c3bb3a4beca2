// Window and input event translation: once per frame the frame loop empties
// SDL's event queue into the frame's UiEvents. Most events become UiEvents
// for the controllers; some act at once here: the zoom keys and Ctrl+wheel,
// Shift+wheel nudging the window, the full-screen key, the pointer state the
// loop and the splitter read, the reading pane's text selection and its
// context menu with link detection. Main thread only.
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>

struct App;
struct UiEvent;

enum : int32_t {
  APP_LINK_MIN_LINE = 7,     // shortest line that can hold a link ("http://")
  APP_WHEEL_NOTCH = 48,      // layout units (times the content scale) per wheel notch
  APP_NUDGE_EDGE = 40,       // the window keeps this far from the usable top and bottom
  APP_MENU_REFRESH_COMMAND = 72,
};

// Reads SDL events until the queue is empty or `capacity` UiEvents were
// written; answers how many. Nothing for a missing record or array or a
// capacity below 1.
int32_t app_pump_sdl_events(App* app, UiEvent* out, int32_t capacity);

// +1 or -1 moves the zoom by 0.1 within 0.5..2.0 (fitted to the display, never
// below 0.25), 0 resets it to 1.0; resizes the window to keep its layout size,
// and saves "ui_zoom". Nothing without a window.
void app_zoom_step(App* app, int32_t step);
// Moves the window `dx` pixels sideways and keeps it within the display's
// usable area; nothing while full screen or maximised.
void app_window_nudge(SDL_Window* window, int32_t dx);

// The reading document's text offset under a window position; 0 for no hit.
// Press mode (drag_mode 0) needs the position inside "kwix_pane" and outside
// the open context menu; drag mode takes whatever the view answers.
int32_t app_doc_pane_hit(App* app, int32_t drag_mode, uint64_t* out_offset, float window_x, float window_y);
// Widens `offset` to the unit of a click count in the reading document's
// plain text: 1 the offset, 2 its word, 3 or more its paragraph. Answers 1
// when the text could be read (else the unit is the offset itself).
int32_t app_doc_select_unit(App* app, uint64_t offset, int32_t click_count, uint64_t* out_start, uint64_t* out_end);

// The same widening on a plain text of `length` bytes (offset clamped to it).
void app_text_select_unit(const char* text, size_t length, uint64_t offset, int32_t click_count, uint64_t* out_start,
                          uint64_t* out_end);
// The http(s) address a right click at `offset` of a plain text points at:
// on its line, the first address that covers the offset or whose word right
// before it does. Copies it into `out` (cut to size - 1 bytes) and answers 1;
// 0 with `out` emptied when there is none.
int32_t app_text_link_at(const char* text, size_t length, uint64_t offset, char* out, size_t size);
// Opens the reading pane's context menu for a right press at document
// `offset`, the pointer at (layout_x, layout_y): the link under it goes into
// the state's copy buffer and the has-link flag is set when one is found.
void app_doc_context_menu_open(App* app, uint64_t offset, float layout_x, float layout_y);

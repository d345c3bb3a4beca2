// Small services of the main window for the frame loop: opening it with
// retries, its minimum size and icon, its title, the title-bar colour hooks
// (inert here: X11 gives a program no say over its title bar) and one frame
// of the list splitter: hover cursor, drag, double-click reset and saving
// the list width fraction when a drag ends. Main thread only.
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>

struct App;
struct PlatformServices;
struct ThemeRecord;

enum : int32_t {
  APP_WINDOW_OPEN_ATTEMPTS = 5,
  APP_WINDOW_RETRY_STEP_MS = 250,  // the wait after attempt n is n times this
  APP_WINDOW_MIN_WIDTH = 1100,
  APP_WINDOW_MIN_HEIGHT = 700,
  APP_WINDOW_TITLE_MAX = 191,
  APP_AUTOMATION_NAME_MAX = 23,
  APP_TITLEBAR_COLOUR_SIZE = 16,
};

#define APP_SPLIT_SETTINGS_KEY "list_width_frac"

// Up to five attempts at the window, waiting 250 ms x n after failed attempt
// n; the window, or null after the fifth failure.
SDL_Window* app_window_open(const char* title, int width, int height, uint32_t flags);
// Minimum size 1100 x 700 and the icon (the asset pack's "icon.bmp", else the
// file beside the program); nothing for a missing window.
void app_window_setup(SDL_Window* window);
// "Ombrix — <identity>" (or "Ombrix" while no identity is known), " (fake
// data)" with sample data, " [<name>]" with an automation instance name.
void app_window_set_title(SDL_Window* window, const char* identity, int32_t sample_data);
// The title text itself (at most 191 characters), for the window and tests.
void app_window_title_text(const char* identity, int32_t sample_data, char* out, size_t size);
// The instance name shown in the title (cut to 23 characters); null clears it.
void automation_name_set(const char* name);
// No title-bar colour can be set or read on this platform: both answer 0
// (nothing applied, nothing read; `out` is emptied when given).
int32_t app_window_apply_titlebar(SDL_Window* window, const char* colour, const ThemeRecord* theme);
int32_t app_window_read_titlebar_colour(SDL_Window* window, const char* colour, char* out);

// The stored list width fraction ("list_width_frac"), 0 when there is none,
// it is not valid, or the table has no settings-get slot.
float splitter_load_fraction(const PlatformServices* services);
// One frame of splitter handling, right after the window events. Answers 1
// while a drag runs or when a press on the splitter happened this frame.
int32_t splitter_update(App* app);

// A window position in layout units: scaled by pixel over logical size (when
// both are known) and divided by the zoom (0 or less counts as 1).
void app_window_to_layout(const App* app, float window_x, float window_y, float* out_x, float* out_y);
// Whether one of the modal dialogs over the main panes is showing.
int32_t app_modal_showing(const App* app);

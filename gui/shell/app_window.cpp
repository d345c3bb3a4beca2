/*
 * Opens and dresses the program's window, composes its title and lets the user drag the border
 * between the list and the reading pane. Opening retries after failures, and the set-up then adds
 * the minimum size and the icon. On each call splitter_update maps the stored pointer into layout
 * units, turns presses and moves into a list width fraction and saves it once the drag ends;
 * splitter_load_fraction reads it back under the same key. A drag lives in the app record's split
 * fields between calls, and the automation name is kept here for later titles.
 */
#include "gui/shell/app_window.h"

#include <cstdio>
#include <cstring>

#include "gui/shell/app.h"
#include "gui/shell/frame_setup.h"
#include "gui/shell/platform.h"
#include "gui/shell/skerro_log.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_split.h"
#include "render/asset_bundle.h"
#include "render/gui_thread.h"
#include "uikit/sdl_layer.h"

#ifdef OMBRIX_FAILPOINTS
// Each attempt uses up one, so a value of 1 fails the first try and lets the second through, while
// APP_WINDOW_OPEN_ATTEMPTS or more makes the whole opening fail.
int32_t app_window_open_failures_to_inject = 0;
#endif

namespace {

char g_automation_name[APP_AUTOMATION_NAME_MAX + 1];

SDL_Window* create_window(const char* title, int width, int height, uint32_t flags) {
#ifdef OMBRIX_FAILPOINTS
  if (app_window_open_failures_to_inject > 0) {
    app_window_open_failures_to_inject--;
    SDL_SetError("injected window failure");
    return nullptr;
  }
#endif
  return SDL_CreateWindow(title ? title : "", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height, flags);
}

// The packed icon comes first, and the file beside the program is tried when it is absent or does
// not decode. The caller owns the surface. The final 1 makes SDL close the stream, not the packed
// bytes.
SDL_Surface* load_icon() {
  size_t size = 0;
  const uint8_t* bytes = asset_bundle_lookup("icon.bmp", &size);
  if (bytes && size > 0) {
    SDL_Surface* surface = SDL_LoadBMP_RW(SDL_RWFromConstMem(bytes, static_cast<int>(size)), 1);
    if (surface) return surface;
  }
  const char* path = asset_path_beside_exe("icon.bmp");
  return path ? SDL_LoadBMP(path) : nullptr;
}

// The right and bottom edges are outside: a box at x 10 with width 5 holds 10 up to just below 15,
// so touching boxes never both claim a point.
bool point_in_box(const KitBox& box, float x, float y) {
  return x >= box.x && y >= box.y && x < box.x + box.width && y < box.y + box.height;
}

void save_fraction(const App* app, float fraction) {
  if (!app->services.settings_set) return;
  char text[32];
  ui_split_fraction_format(text, sizeof text, fraction);
  app->services.settings_set(app->services.user_data, APP_SPLIT_SETTINGS_KEY, text);
}

void cursor_step(App* app, bool wanted) {
  if (wanted == (app->split_cursor_shown != 0)) return;
  // Returns without touching the flag, so a change wanted while the window is hidden is made by a
  // later call.
  if (app->hidden || !app->window) return;
  if (wanted) {
    if (!app->split_cursor) app->split_cursor = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_SIZEWE);
    if (app->split_cursor) SDL_SetCursor(app->split_cursor);
  } else {
    SDL_SetCursor(SDL_GetDefaultCursor());
  }
  // Set even when no cursor could be created, which keeps the creation from being retried at each
  // call.
  app->split_cursor_shown = wanted ? 1 : 0;
}

}  // namespace

SDL_Window* app_window_open(const char* title, int width, int height, uint32_t flags) {
  for (int attempt = 1; attempt <= APP_WINDOW_OPEN_ATTEMPTS; attempt++) {
    SDL_Window* window = create_window(title, width, height, flags);
    if (window) {
      if (attempt > 1) skerro_log("startup: window opened on attempt %d", attempt);
      return window;
    }
    skerro_log("startup: window attempt %d failed: %s", attempt, SDL_GetError());
    if (attempt == APP_WINDOW_OPEN_ATTEMPTS) break;
    // The wait grows by one step per attempt and blocks the calling thread; the last failure
    // returns without waiting.
    SDL_Delay(static_cast<uint32_t>(APP_WINDOW_RETRY_STEP_MS * attempt));
  }
  return nullptr;
}

void app_window_setup(SDL_Window* window) {
  if (!window) return;
  SDL_SetWindowMinimumSize(window, APP_WINDOW_MIN_WIDTH, APP_WINDOW_MIN_HEIGHT);
  SDL_Surface* icon = load_icon();
  if (!icon) {
    SDL_Log("skerro: icon.bmp not in the asset pack nor beside the exe; window keeps the default icon");
    return;
  }
  SDL_SetWindowIcon(window, icon);
  // SDL keeps its own copy of the icon, so the surface can go at once.
  SDL_FreeSurface(icon);
}

void app_window_title_text(const char* identity, int32_t sample_data, char* out, size_t size) {
  if (!out || size == 0) return;
  char title[APP_WINDOW_TITLE_MAX + 1];
  const char* suffix = sample_data ? " (fake data)" : "";
  // The two placeholder texts count as no identity. An identity "work" with sample data and
  // automation name "t1" gives "Ombrix — work (fake data) [t1]"; "No identity" gives "Ombrix (fake
  // data) [t1]".
  const bool named = identity && identity[0] != '\0' && strcmp(identity, "Connecting...") != 0 &&
                     strcmp(identity, "No identity") != 0;
  if (named)
    snprintf(title, sizeof title, "Ombrix \xE2\x80\x94 %s%s", identity, suffix);
  else
    snprintf(title, sizeof title, "Ombrix%s", suffix);
  if (g_automation_name[0] != '\0') {
    const size_t used = strlen(title);
    // The title always ends within its array, so at least one byte is left here and a long tag is
    // cut, not written past the end.
    snprintf(title + used, sizeof title - used, " [%s]", g_automation_name);
  }
  snprintf(out, size, "%s", title);
}

void app_window_set_title(SDL_Window* window, const char* identity, int32_t sample_data) {
  if (!window) return;
  char title[APP_WINDOW_TITLE_MAX + 1];
  app_window_title_text(identity, sample_data, title, sizeof title);
  sdlx_window_title_set(window, title);
}

void automation_name_set(const char* name) {
  // Cleared first, so a null name removes the tag from titles composed later.
  g_automation_name[0] = '\0';
  if (name) snprintf(g_automation_name, sizeof g_automation_name, "%s", name);
}

int32_t app_window_apply_titlebar(SDL_Window* /*window*/, const char* /*colour*/, const ThemeRecord* /*theme*/) {
  return 0;
}

// Reads nothing: the caller gets 0 and an empty text.
int32_t app_window_read_titlebar_colour(SDL_Window* /*window*/, const char* /*colour*/, char* out) {
  if (out) out[0] = '\0';
  return 0;
}

// Zero stands for no saved width; a missing service or a failed read gives the same.
float splitter_load_fraction(const PlatformServices* services) {
  if (!services || !services->settings_get) return 0;
  char text[32] = {};
  if (services->settings_get(services->user_data, APP_SPLIT_SETTINGS_KEY, text, sizeof text) != 0) return 0;
  return ui_split_fraction_parse(text);
}

void app_window_to_layout(const App* app, float window_x, float window_y, float* out_x, float* out_y) {
  int logical_w = 0, logical_h = 0, pixel_w = 0, pixel_h = 0;
  if (app && app->window) {
    SDL_GetWindowSize(app->window, &logical_w, &logical_h);
    // Both sizes are needed because a window unit can cover several pixels on a high-density
    // display. Without a window they stay 0.
    SDL_GetWindowSizeInPixels(app->window, &pixel_w, &pixel_h);
  }
  AppPointerMap map;
  app_pointer_map(logical_w, logical_h, pixel_w, pixel_h, app ? app->zoom : 1.0f, window_x, window_y, &map);
  if (out_x) *out_x = map.pointer_x;
  if (out_y) *out_y = map.pointer_y;
}

// While one of these is open the splitter takes no press; a new overlay has to be added here, or
// the border behind it could still be grabbed.
int32_t app_modal_showing(const App* app) {
  if (!app) return 0;
  const AppState& s = app->state;
  return (s.bulk_confirm != 0 || s.security_mode != 0 || s.receipt_open || s.contact_form != 0 ||
          s.recipient_prompt_active || s.profile_symbols_open || s.lists_open || s.send_logs_confirm)
             ? 1
             : 0;
}

int32_t splitter_update(App* app) {
  gui_thread_check();
  if (!app) return 0;
  const bool clicked = app->clicked_this_frame != 0;
  // Consumed before anything else, so a click made under a modal cannot start a drag in a later
  // frame.
  app->clicked_this_frame = 0;

  UiSplit split = {};
  KitBox box = {};
  float nav_width = 0;
  const bool have = app->ui_ctx && !app_modal_showing(app) &&
                    ui_list_splitter_query(app->ui_ctx, &split, &box, &nav_width) != 0;
  float px = 0, py = 0;
  app_window_to_layout(app, app->window_pointer_x, app->window_pointer_y, &px, &py);
  bool hovering = false;
  bool pressed = false;

  if (have) {
    const int32_t collapse = ui_reading_pane_empty(app->view);
    hovering = point_in_box(box, px, py);
    if (hovering && clicked && !app->split_dragging && !app->scroll_container_drag) {
      pressed = true;
      // A double click returns to the default width, stored as fraction 0, and starts no drag.
      if (app->click_count >= 2) {
        app->list_width_frac = 0;
        save_fraction(app, 0);
        app->split_dragging = 0;
      } else {
        const float list_width = ui_split_list_width(split, collapse, app->list_width_frac);
        app->split_dragging = 1;
        // Remembers how far from the border the press landed, so the border does not jump: pointer
        // 412, navigation 100 and list 310 give 2, and at pointer 450 the list is asked to be 450
        // - 2 - 100 = 348 wide.
        app->split_grab_offset = px - (nav_width + list_width);
        app->split_last_x = px;
        app->split_drag_start_frac = app->list_width_frac;
      }
    }
    // Until the pointer has moved a full unit the width stays, so a plain click does not turn the
    // default into a fixed fraction. The far-off value set below then lets each later frame
    // through, even back at the starting point.
    if (app->split_dragging && (px - app->split_last_x >= 1 || app->split_last_x - px >= 1)) {
      app->list_width_frac = ui_split_fraction_at(split, collapse, px - app->split_grab_offset - nav_width);
      app->split_last_x = -1000000.0f;
    }
  }

  // Stands outside the layout check, so a release ends the drag even when the splitter is not laid
  // out. The file is written once per drag, and only for a changed width.
  if (app->split_dragging && !app->pointer_down) {
    app->split_dragging = 0;
    if (app->list_width_frac != app->split_drag_start_frac) save_fraction(app, app->list_width_frac);
  }

  cursor_step(app, hovering || app->split_dragging);
  // A double click leaves no drag behind, so the press is reported separately and the answer is
  // still 1.
  return (app->split_dragging || pressed) ? 1 : 0;
}

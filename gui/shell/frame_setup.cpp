/*
 * Prepares the window's start size and zoom, maps the pointer into layout units, turns SIGINT and
 * SIGTERM into a flag and saves screenshots. The calculations are kept apart from the calls that
 * need SDL or the App: frame_setup_apply feeds frame_setup_fit, app_pointer_update feeds
 * app_pointer_map, and app_screenshot_step asks app_screenshot_due before saving. The zoom that
 * frame_setup_apply stores is the divisor of the pointer mapping, so it should be set first. The
 * quit flag is the only state held here; the rest lives in the App.
 */
#include "gui/shell/frame_setup.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/shell/app.h"
#include "gui/shell/skerro_log.h"

namespace {

// A signal handler may portably write this type. It is a flag, not a count: two signals before a
// take are reported once.
volatile sig_atomic_t g_quit_signal = 0;

constexpr float kZoomMin = 0.25f;
constexpr float kZoomMax = 2.0f;

// The whole text as a decimal number.
bool parse_float(const char* text, float* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  const float v = strtof(text, &end);
  // Rejects trailing text such as "1.5x", and also "inf" and "nan", which strtof accepts. On
  // failure the output is left alone.
  if (end == text || *end != '\0' || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool parse_int(const char* text, long* out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  // A number too large for long is clamped by strtol and still passes here; the caller's list of
  // allowed values turns it away.
  if (end == text || *end != '\0') return false;
  *out = v;
  return true;
}

// A missing service, a failed lookup and an empty value all count as not set.
bool setting(App* app, const char* key, char* buffer, size_t size) {
  buffer[0] = '\0';
  if (!app->services.settings_get) return false;
  return app->services.settings_get(app->services.user_data, key, buffer, size) == 0 && buffer[0] != '\0';
}

}  // namespace

// ---- Quit signal ------------------------------------------------------------------

void app_on_quit_signal(int) { g_quit_signal = 1; }

int app_quit_signal_install() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = app_on_quit_signal;
  sigemptyset(&action.sa_mask);
  // Interrupted system calls that can be restarted resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  const int a = sigaction(SIGINT, &action, nullptr);
  const int b = sigaction(SIGTERM, &action, nullptr);
  return a == 0 && b == 0 ? 0 : -1;
}

// Reading clears the flag, so one signal leads to one quit.
int app_quit_signal_take() {
  if (!g_quit_signal) return 0;
  g_quit_signal = 0;
  return 1;
}

// ---- Pointer ------------------------------------------------------------------------

void app_pointer_map(int logical_width, int logical_height, int pixel_width, int pixel_height, float zoom,
                     float window_x, float window_y, AppPointerMap* out) {
  if (!out) return;
  // Written as a negation so that NaN is caught along with zero and negative values.
  if (!(zoom > 0.0f)) zoom = 1.0f;
  out->layout_width = static_cast<float>(pixel_width) / zoom;
  out->layout_height = static_cast<float>(pixel_height) / zoom;
  float x = window_x, y = window_y;
  // Window units become pixels, then layout units: at x 100 in a window 800 wide with 1600 pixels
  // and zoom 2, the pixel is 200 and the layout x is 100.
  if (logical_width > 0 && pixel_width > 0) x = x * static_cast<float>(pixel_width) / static_cast<float>(logical_width);
  if (logical_height > 0 && pixel_height > 0)
    y = y * static_cast<float>(pixel_height) / static_cast<float>(logical_height);
  out->pointer_x = x / zoom;
  out->pointer_y = y / zoom;
}

void app_pointer_update(App* app) {
  if (!app || !app->window) return;
  int lw = 0, lh = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(app->window, &lw, &lh);
  SDL_GetWindowSizeInPixels(app->window, &pw, &ph);
  AppPointerMap map;
  app_pointer_map(lw, lh, pw, ph, app->zoom, app->window_pointer_x, app->window_pointer_y, &map);
  app->layout_width = map.layout_width;
  app->layout_height = map.layout_height;
  app->pointer_input.x = map.pointer_x;
  app->pointer_input.y = map.pointer_y;
}

// ---- Start size and zoom ----------------------------------------------------------------

void frame_setup_fit(const FrameSetupInput* input, FrameSetupFit* out) {
  if (!out) return;
  // The defaults come first so that a null input still yields a usable result. An idle time of -1
  // means no valid setting was found.
  out->base_width = APP_DEFAULT_WINDOW_WIDTH;
  out->base_height = APP_DEFAULT_WINDOW_HEIGHT;
  out->zoom = 1.0f;
  out->lock_idle_minutes = -1;
  if (!input) return;
  int32_t w = input->window_width, h = input->window_height;
  // One bad side replaces both, so a stored width is not paired with a default height.
  if (w <= 0 || h <= 0) {
    w = APP_DEFAULT_WINDOW_WIDTH;
    h = APP_DEFAULT_WINDOW_HEIGHT;
  }
  const float scale = input->display_scale;
  if (scale >= 0.5f && scale <= 4.0f) {
    // Adding 0.5 rounds to the nearest pixel: 1001 at scale 1.5 is 1501.5 and becomes 1502.
    w = static_cast<int32_t>(static_cast<float>(w) * scale + 0.5f);
    h = static_cast<int32_t>(static_cast<float>(h) * scale + 0.5f);
  }
  out->base_width = w;
  out->base_height = h;

  long minutes = 0;
  if (parse_int(input->lock_idle_minutes, &minutes) &&
      (minutes == 5 || minutes == 15 || minutes == 30 || minutes == 60))
    out->lock_idle_minutes = static_cast<int32_t>(minutes);
  float zoom = 0.0f;
  if (parse_float(input->ui_zoom, &zoom) && zoom >= kZoomMin && zoom <= kZoomMax) out->zoom = zoom;

  // A window taller or wider than the display opens smaller, not cut off.
  if (input->usable_width > 0) {
    // Fitting only lowers the zoom, and the tighter side wins: 1000 left after the margin for a
    // width of 1250 gives 0.8.
    const float fit = static_cast<float>(input->usable_width - FRAME_SETUP_FIT_MARGIN_X) / static_cast<float>(w);
    if (fit < out->zoom) out->zoom = fit;
  }
  if (input->usable_height > 0) {
    const float fit = static_cast<float>(input->usable_height - FRAME_SETUP_FIT_MARGIN_Y) / static_cast<float>(h);
    if (fit < out->zoom) out->zoom = fit;
  }
  // Also catches the negative zoom that results when the display is smaller than the margin.
  if (out->zoom < kZoomMin) out->zoom = kZoomMin;
}

void frame_setup_apply(App* app, FrameSetupFit* out) {
  if (!app || !out) return;
  char zoom_text[64], idle_text[64];
  FrameSetupInput input;
  memset(&input, 0, sizeof input);
  input.window_width = app->state.window_width;
  input.window_height = app->state.window_height;
  input.display_scale = 1.0f;
  SDL_Rect usable;
  // On failure the usable size stays 0, which turns fitting off.
  if (SDL_GetDisplayUsableBounds(0, &usable) == 0) {
    input.usable_width = usable.w;
    input.usable_height = usable.h;
  }
  if (setting(app, "ui_zoom", zoom_text, sizeof zoom_text)) input.ui_zoom = zoom_text;
  if (setting(app, "lock_idle_minutes", idle_text, sizeof idle_text)) input.lock_idle_minutes = idle_text;
  frame_setup_fit(&input, out);
  app->zoom = out->zoom;
  // Without a valid setting the value already in the state is kept.
  if (out->lock_idle_minutes > 0) app->state.lock_idle_minutes = out->lock_idle_minutes;
}

// ---- Screenshot -------------------------------------------------------------------------

int app_screenshot_due(const char* path, int32_t taken, int32_t delay_ms, uint64_t since_start_ms,
                       uint32_t frames_drawn) {
  // With a delay, elapsed time alone decides; without one, only the frame before any has been
  // counted as drawn qualifies.
  if (!path || !path[0] || taken) return 0;
  if (delay_ms > 0) return since_start_ms >= static_cast<uint64_t>(delay_ms) ? 1 : 0;
  return frames_drawn == 0 ? 1 : 0;
}

// SDL reads back the current render target, so this belongs after drawing and before presenting.
int app_screenshot_save(SDL_Renderer* renderer, const char* path) {
  if (!renderer || !path || !path[0]) return -1;
  int w = 0, h = 0;
  SDL_Surface* surface = nullptr;
  if (SDL_GetRendererOutputSize(renderer, &w, &h) == 0 && w > 0 && h > 0)
    surface = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
  if (!surface ||
      SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, surface->pixels, surface->pitch) != 0) {
    skerro_log("screenshot readback failed: %s", SDL_GetError());
    SDL_FreeSurface(surface);
    return -1;
  }
  const int saved = SDL_SaveBMP(surface, path);
  SDL_FreeSurface(surface);
  if (saved != 0) {
    skerro_log("screenshot save failed: %s", SDL_GetError());
    return -1;
  }
  printf("skerro screenshot %s %dx%d\n", path, w, h);
  // Output to a pipe is buffered, so a waiting reader would otherwise see the line late.
  fflush(stdout);
  return 0;
}

int app_screenshot_step(App* app, uint64_t since_start_ms, uint32_t frames_drawn) {
  if (!app ||
      !app_screenshot_due(app->screenshot_path, app->screenshot_taken, app->screenshot_delay_ms, since_start_ms,
                          frames_drawn))
    return 0;
  // Marked before saving, so a failed save is not tried again on every frame.
  app->screenshot_taken = 1;
  app_screenshot_save(app->renderer, app->screenshot_path);
  return 1;
}

int app_screenshot_png_copy(const char* bmp_path, const char* png_path) {
  if (!bmp_path || !png_path) return -1;
  SDL_Surface* surface = SDL_LoadBMP(bmp_path);
  if (!surface) return -1;
  // The BMP file is only read and stays in place, whether or not the PNG could be written.
  const int rc = IMG_SavePNG(surface, png_path);
  SDL_FreeSurface(surface);
  return rc == 0 ? 0 : -1;
}

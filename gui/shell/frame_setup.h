// Pieces of the frame loop that stand on their own: the quit-signal flag,
// the pointer's mapping into layout units, the start size and zoom that the
// window opens with, and the screenshot of a frame.
#pragma once

#include <cstddef>
#include <cstdint>

struct App;
struct SDL_Renderer;

enum : int32_t {
  FRAME_SETUP_FIT_MARGIN_X = 40,  // usable width left around the window
  FRAME_SETUP_FIT_MARGIN_Y = 80,
};

// ---- Quit signal ------------------------------------------------------------------

// The SIGINT and SIGTERM handler: it only sets a flag (nothing else is safe in
// a handler); the loop reads it after its event wait.
void app_on_quit_signal(int signal_number);
// Installs app_on_quit_signal for SIGINT and SIGTERM; 0, or -1 when either
// could not be installed.
int app_quit_signal_install();
// 1 once a signal arrived since the last take, which clears it.
int app_quit_signal_take();

// ---- Pointer ------------------------------------------------------------------------

struct AppPointerMap {
  float layout_width, layout_height;
  float pointer_x, pointer_y;
};

// Layout size = pixel size / zoom (a zoom of 0 or less counts as 1); the
// pointer = window position x pixel size / logical size (when both are
// positive) / zoom.
void app_pointer_map(int logical_width, int logical_height, int pixel_width, int pixel_height, float zoom,
                     float window_x, float window_y, AppPointerMap* out);
// app_pointer_map over the record's window (logical and pixel size), zoom
// and window pointer position, into its layout size and pointer input.
// Nothing without a record or window.
void app_pointer_update(App* app);

// ---- Start size and zoom ----------------------------------------------------------------

struct FrameSetupInput {
  int32_t window_width, window_height;   // the record's; 0 or less: 1440 x 900
  float display_scale;                   // the primary display's content scale
  int32_t usable_width, usable_height;   // the display's usable bounds; 0 or less: unknown
  const char* ui_zoom;                   // saved "ui_zoom", null when absent
  const char* lock_idle_minutes;         // saved "lock_idle_minutes", null when absent
};

struct FrameSetupFit {
  int32_t base_width, base_height;  // before the zoom
  float zoom;
  int32_t lock_idle_minutes;  // -1 when the saved value is not taken
};

// Base size: the window size scaled by the display scale (rounded) when that
// lies in 0.5..4. Zoom: 1.0, or a saved "ui_zoom" in 0.25..2.0; then lowered
// to (usable width - 40) / base width and (usable height - 80) / base height
// when those are smaller, never below 0.25. A saved "lock_idle_minutes" is
// taken only when it is 5, 15, 30 or 60.
void frame_setup_fit(const FrameSetupInput* input, FrameSetupFit* out);
// The same over the primary display (SDL video must be running; SDL2 gives no
// content scale, so it is 1.0) and the settings file; the zoom and a taken
// idle-lock time go into the record. Nothing without a record or out.
void frame_setup_apply(App* app, FrameSetupFit* out);

// ---- Screenshot -------------------------------------------------------------------------

// Whether this frame takes the screenshot: a path is set and none was tried;
// with a positive delay once `since_start_ms` reaches it, otherwise only on
// the first frame (`frames_drawn` 0).
int app_screenshot_due(const char* path, int32_t taken, int32_t delay_ms, uint64_t since_start_ms,
                       uint32_t frames_drawn);
// Reads the renderer's output back and saves it as BMP at `path`; on success
// prints "skerro screenshot PATH WxH" to standard output and flushes it.
// 0, or -1 after logging "screenshot readback failed: %s" or "screenshot save
// failed: %s" with SDL's error.
int app_screenshot_save(SDL_Renderer* renderer, const char* path);
// When due, marks the screenshot tried and saves the record's renderer output
// to its screenshot path. 1 when one was tried.
int app_screenshot_step(App* app, uint64_t since_start_ms, uint32_t frames_drawn);
// A PNG copy of a BMP file (for reviewing screenshots); 0 or -1.
int app_screenshot_png_copy(const char* bmp_path, const char* png_path);

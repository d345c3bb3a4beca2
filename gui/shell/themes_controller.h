// The GUI side of theme packs: loads the signed theme catalogue (from the
// cache at the first tick, from the themes server each time the Themes
// section opens), keeps the installed themes and the text renderer's font
// fallback list current, and carries out the section's actions (install a
// pack, fetch its suggested fonts, uninstall, open the Themes folder and the
// font licence and source pages).
//
// Catalogue thumbnails are decoded and scaled to their cards on the worker,
// never on the main thread; the main thread only uploads the small results as
// textures of the render context.
//
// Network and file work runs on one short-lived worker thread at a time; it
// hands its result over through an atomic done flag, and the main thread
// reads the result only after seeing the flag and joining the thread. Every
// function here runs on the main thread. The controller is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>

struct App;
struct RenderContext;
struct ThemeRecord;

// Pending themes action codes (AppState.theme_command) besides the
// THEME_COMMAND_ ranges of gui/keyboard.h.
enum : int32_t {
  THEMES_ACTION_REFRESH = 1,
  THEMES_ACTION_OPEN_FOLDER = 3,
  THEMES_ACTION_OPEN_LICENCES = 5,
  THEMES_ACTION_FONT_SOURCE = 100,  // + font credit index, up to 198
};

// What the running (or last) worker was asked to do.
enum : int32_t {
  THEMES_REQUEST_IDLE = 0,
  THEMES_REQUEST_REFRESH = 1,
  THEMES_REQUEST_INSTALL = 2,
  THEMES_REQUEST_FONTS = 3,
  THEMES_REQUEST_PREVIEWS = 4,  // the cached thumbnails of the catalogue loaded at start
};

#define THEMES_MSG_CHECKING "Checking signed theme catalog..."
#define THEMES_MSG_INSTALLING "Downloading and checking theme ZIP..."
#define THEMES_MSG_FONTS_RUNNING "Downloading suggested fonts..."
#define THEMES_MSG_INSTALL_FAILED "Theme download or install failed."
#define THEMES_MSG_NO_DOWNLOAD_STAGING \
  "Cannot create theme download staging; check folder access or another running operation."
#define THEMES_MSG_ZIP_SIZE "Theme ZIP download failed or size differs from the signed catalog."
#define THEMES_MSG_FONTS_FAILED "Suggested font download failed."
#define THEMES_MSG_NO_FONT_STAGING \
  "Cannot create font download staging; check folder access or another running operation."
#define THEMES_MSG_FONT_DIFFERS "An existing suggested font differs from the signed catalog."
#define THEMES_MSG_FONTS_DONE "Suggested fonts downloaded and verified."
#define THEMES_FONTS_LABEL_FORMAT "Download suggested fonts (%d fonts, %.2f MB)"

// Once per frame: first-tick cache load, the section's refresh on opening,
// a finished worker's results, then the pending action.
void themes_controller_tick(App* app);
// Rescans the installed themes (always, or only when the Themes folder
// changed); after a rescan resets the section's focus, marks the themes
// changed and refreshes the render context's textures and fallback fonts.
void themes_reload_installed(App* app, int always);
// Loads the palette of the current theme into `theme`; an unknown id becomes
// "dark". The loader's result.
int theme_apply_or_dark(App* app, ThemeRecord* theme);
// Waits for a running worker and frees the downloaded catalogue buffers.
void themes_worker_stop();
// The render context whose textures and fallback fonts follow the installed
// themes; null (the default) leaves rendering alone.
void themes_controller_set_render_context(RenderContext* ctx);

#ifdef OMBRIX_FAILPOINTS
// Test builds only. Opens URLs instead of the system's opener; null restores it.
typedef int (*ThemesUrlOpenFn)(const char* url);
void themes_controller_test_set_url_opener(ThemesUrlOpenFn fn);
// Joins any worker and forgets everything (first tick runs again).
void themes_controller_test_reset();
// 1 while a worker thread exists (finished or not).
int themes_controller_test_worker_exists();
// 1 with the kept size of catalogue entry `index`'s thumbnail; 0 when none is kept.
int themes_controller_test_thumbnail(int index, int* width, int* height);
#endif

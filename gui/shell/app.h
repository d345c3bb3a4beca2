// The desktop program's entry: the command line, the start-up that builds the
// one application record every other part of the GUI works on, and the
// shut-down that stops each worker before the resource it uses goes away.
//
// The application record is owned by app_main from start-up to exit. Its
// AppState comes first, so a pointer to the record is also a pointer to the
// AppState. Start-up and shut-down run on the main thread; the two callbacks
// below are the only parts that run on other threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bindings/core_ops.h"
#include "bindings/gui_helpers.h"
#include "bindings/rest_transport.h"
#include "gui/app_state.h"
#include "gui/shell/platform.h"
#include "gui/shell/ui_actions.h"
#include "updates/theme_text.h"

struct DesktopApiContext;
struct FileDialogWorker;
struct JobSystem;
struct KwixViewHandle;
struct LiveSource;
struct SDL_Cursor;
struct SDL_Renderer;
struct SDL_Window;
struct UiContext;
struct ViewModel;

// The GUI's version text (--version, the help text and the start line).
#define SKERRO_VERSION_TEXT "10.01.2026"

// Exit codes of the program.
enum : int {
  APP_EXIT_OK = 0,
  APP_EXIT_FAILED = 1,
  APP_EXIT_BAD_COMMAND_LINE = 2,
  APP_EXIT_SELF_TEST_FAILED = 3,
  APP_CONTINUE = -1,  // app_options_parse / app_startup: go on
};

enum : int {
  APP_DEFAULT_WINDOW_WIDTH = 1440,
  APP_DEFAULT_WINDOW_HEIGHT = 900,
  APP_MIN_WINDOW_WIDTH = 640,
  APP_MIN_WINDOW_HEIGHT = 300,
  APP_CORE_PORT_RANDOM = -1,
  APP_ARENA_BYTES = 8 * 1024 * 1024,
  APP_NOTICE_MAX = 1199,  // characters of a mailbox failure notice
  APP_ARGS_TEXT_SIZE = 1024,
  APP_THEME_MISSING_TOAST_MS = 10000,
};

// ---------------------------------------------------------------------------
// Command line

// What the command line asked for; every text empty and every flag 0 unless
// given.
struct AppOptions {
  char core_mode[16];     // "inproc", "fake" or "rest"
  int32_t core_port;      // 0 none, APP_CORE_PORT_RANDOM for "random"
  char core_token[128];   // never logged
  char core_exe[256];
  char data_dir[256];
  char theme[64];
  char start_page[64];
  char screenshot[256];
  int32_t screenshot_delay_ms;
  int32_t window_width;
  int32_t window_height;
  int32_t first_frame_exit;
  int32_t hidden;
  int32_t automation;
  char automation_name[48];
  int32_t self_test;
  int32_t update_recovery_failed;
};

// Reads the arguments left to right into `out` (defaults first). Answers
// APP_CONTINUE, APP_EXIT_OK after --version or --help (printed to standard
// output) or APP_EXIT_BAD_COMMAND_LINE after logging why.
int app_options_parse(int argc, char** argv, AppOptions* out);

// The arguments of this run, each in double quotes, separated by one blank,
// cut to whole arguments within `size` - 1 characters; the core token and its
// option are left out.
void app_args_text(int argc, char** argv, char* out, size_t size);

// ---------------------------------------------------------------------------
// The application record

struct App {
  AppState state;  // first: the record is also the AppState
  CoreOps ops;
  RestTransportHooks rest;
  PlatformServices services;
  CoreHost host;
  ThemeRecord theme;
  char core_mode[16];
  int32_t core_port;
  char core_token[128];
  int32_t first_frame_exit;
  int32_t hidden;
  int32_t automation;
  char automation_name[48];
  char screenshot_path[256];
  int32_t screenshot_delay_ms;
  float content_scale;
  char data_dir[256];  // the data folder the binding uses
  int32_t core_bound;
  ByteArena* arena;  // in-process and REST bindings only
  JobSystem* jobs;
  LiveSource* live;

  // Shell state with no home in AppState
  DesktopApiContext* desktop;  // in-process core; owned
  int32_t inproc_active;
  char theme_id[64];
  int32_t theme_missing;
  char theme_notice[256];
  int32_t core_port_shown;  // REST with a live binding only
  int32_t identity_substage;
  int32_t setup_folder_confirmed;
  int32_t setup_extra_flag;
  int32_t open_menu_kind;  // 2: the reading pane's sender menu
  char args_text[APP_ARGS_TEXT_SIZE];

  // Window and input (the frame loop and the event translation; main thread)
  SDL_Window* window;
  SDL_Renderer* renderer;
  UiContext* ui_ctx;                         // not owned here
  KwixViewHandle* reading_view;              // the reading pane's document; not owned here
  const ViewModel* view;                     // the last frame's view model; not owned here
  float zoom;                                // 0.25..2.0; 0 or less counts as 1
  float window_pointer_x, window_pointer_y;  // window coordinates, as the last event gave them
  float layout_width, layout_height;         // window pixels over the zoom
  UiPointerInput pointer_input;              // x and y in layout units
  int32_t pointer_down;                      // left button held
  int32_t pointer_countdown;                 // frames a short press is still reported as down
  int32_t clicked_this_frame;                // a left press since the splitter step last ran
  int32_t click_count;                       // of the last press
  int32_t close_quit_echo;                   // the next event may be SDL's quit echoing a window close
  float wheel_delta_y;                       // layout units for the kit's containers; reset per frame
  int32_t scroll_container_drag;             // a scrollbar drag of a container runs
  // Reading-pane selection drag and context menu
  int32_t doc_select_drag;
  uint64_t doc_press_start, doc_press_end;  // the unit the press selected
  int32_t doc_menu_has_link;                // the link is in state.copy_buffer
  float doc_menu_x, doc_menu_y;             // layout units
  // The list splitter
  float list_width_frac;  // 0: none stored
  float split_drag_start_frac;
  int32_t split_dragging;
  float split_grab_offset;
  float split_last_x;
  int32_t split_cursor_shown;
  SDL_Cursor* split_cursor;  // created once, kept for the process
  // File dialogs and the screenshot
  FileDialogWorker* file_dialog;  // made at the first dialog
  int32_t screenshot_taken;
  int32_t display_font_slot;  // the theme's display face: 4 once loaded, else 0
};

// ---------------------------------------------------------------------------
// Start-up, run, shut-down

// Data root, self-test, exit marker and update recovery, then the record:
// theme, platform services, core binding, defaults, start page, saved
// settings, job thread, live events and updater hooks. Answers the record
// (owned by the caller, released by app_shutdown) or null with the exit code
// in *exit_code.
App* app_startup(const AppOptions* options, int argc, char** argv, int* exit_code);
// Stops everything in order and releases the record; the exit code for `rc`.
int app_shutdown(App* app, int rc);
// The whole program.
int app_main(int argc, char** argv);

// ---------------------------------------------------------------------------
// Callbacks (other threads)

// The new-mail callback of the in-process core (beacon threads). `app` is
// the record; nothing without it or its live source.
void live_bridge_on_mail(void* app, const char* message_id, uint32_t sender_serial);
// The core progress callback (job thread or core workers): queues UI event
// 81 {done, total, phase} and wakes the frame loop when a job system is set
// as the ring's wake target. Null is ignored.
void app_core_progress_cb(void* app, int32_t done, int32_t total, int32_t phase);

// ---------------------------------------------------------------------------
// Helpers

// The notice for a mailbox that could not be opened, into `out` (at most
// APP_NOTICE_MAX characters); logs its line and, with `to_stderr`, prints the
// notice and a newline on standard error.
void app_mailbox_failure_notice(const char* data_dir, const char* reason, int already_open, int to_stderr,
                                char* out, size_t size);
// Everything before the last '/' or '\\' of `path`, at most 255 characters;
// empty without a separator. `out` holds 256 bytes.
void path_dir_copy(const char* path, char* out);
// The text after the last '/' or '\\' of `path` (all of it without one).
const char* path_last_component(const char* path);
// The running program's folder (256 bytes), else the folder of `argv0`, else
// empty.
void app_exe_dir(char* out, const char* argv0);

// The two halves of app_shutdown, for callers that must act between them:
// every stop (answers 1 when the job thread had to be detached), then the
// release of the arena and the record (skipped after a detach).
int app_shutdown_stop(App* app, int rc);
void app_release(App* app, int detached);

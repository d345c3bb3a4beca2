// The frame loop: opens the display, the window and the renderer, then runs
// one frame per pass until the record's running flag is cleared: window
// events, clicks, job results and progress become UI events for the
// controllers, the requested jobs are submitted, the platform requests are
// carried out, the view model and the document views are rebuilt, and the
// frame is laid out, drawn and paced. Main thread; called once by app_main.
#pragma once

#include <cstdint>

#include "gui/shell/ui_frame.h"

struct App;
struct KwixViewHandle;
struct KwixViewOpener;
struct RenderContext;
struct ViewModel;

enum : int32_t {
  FRAME_LOOP_OK = 0,
  FRAME_LOOP_NOT_RUNNING = 1,  // no record, or its running flag was clear at entry
  FRAME_LOOP_SETUP_FAILED = 5,  // also a first frame over the limit with --first-frame-exit
  FRAME_LOOP_EVENTS_MAX = 64,
  FRAME_LOOP_FIRST_FRAME_LIMIT_MS = 300,
  FRAME_LOOP_READING_ERROR_SIZE = 160,
  FRAME_LOOP_PREVIEW_ERROR_SIZE = 256,
  FRAME_LOOP_DRAG_NAME_SIZE = 64,
};

enum : int32_t {
  FRAME_READING_SHOWN = 0,      // nothing being opened
  FRAME_READING_PREPARING = 1,  // the opener's worker reads and decodes the document
  FRAME_READING_PREWARM = 2,    // the view's glyphs are rasterised, a slice a frame
  FRAME_READING_SHOW = 3,       // the view takes the placeholder's place
  FRAME_READING_LAY_OUT = 4,    // the document is laid out for the placeholder's box
};

// What the loop keeps between frames beside the application record.
struct FrameLoop {
  RenderContext* render;  // owned
  ViewModel* view;        // owned
  UiFrameInput input;
  uint64_t start_ms;
  uint64_t previous_frame_ms;  // 0: none yet
  uint64_t frame_end_ms;
  uint32_t frames;
  uint32_t first_frame_ms;
  uint32_t file_dialog_type;
  // Scroll drags
  int32_t reading_drag;
  char drag_container[FRAME_LOOP_DRAG_NAME_SIZE];
  float grab_offset;
  // Document views
  KwixViewHandle* preview_view;
  char preview_error[FRAME_LOOP_PREVIEW_ERROR_SIZE];
  char reading_error[FRAME_LOOP_READING_ERROR_SIZE];
  uint64_t reading_message_id;  // the message the reading view was built for; 0 none
  // Opening a message spreads over frames: the first draws the header and a
  // placeholder and hands the document to the opener's worker; the frame
  // that finds it prepared finishes the view (fonts, kit context), the next
  // rasterises its glyphs, and the next shows and draws it as
  // app->reading_view.
  int32_t reading_stage;            // FRAME_READING_*: the slice the next frame runs
  KwixViewHandle* reading_building;  // the view being made; owned
  KwixViewOpener* opener;            // owned; started at the first open
  uint64_t reading_request;          // the opener request of the message being opened
  uint32_t reading_text_colour, reading_background;
  float posted_content_height, posted_viewport_height;
  int32_t text_input_on;
  int32_t was_maximised;
  int32_t title_shown;
  char title_identity[64];
  int32_t inbox_shown_logged;  // the start-up figure for the Inbox list was logged
};

// 0 after a normal quit; 1 when the record is missing or not running at
// entry; 5 when the display, window, renderer, text renderer, fonts, layout
// engine or automation channel cannot be set up, and with --first-frame-exit
// when the first frame took more than 300 ms.
int app_run(App* app);

// The three stages of app_run, for callers that drive frames one at a time.
// frame_loop_setup: FRAME_LOOP_OK, or FRAME_LOOP_SETUP_FAILED after logging
// and releasing what it made. `loop` is zeroed first.
int32_t frame_loop_setup(App* app, FrameLoop* loop);
// One frame. Answers -1 while the loop goes on; otherwise the run's result
// (the running flag was cleared, or first-frame-exit ended the run).
int32_t frame_loop_step(App* app, FrameLoop* loop);
// Stops and frees everything the set-up made, then SDL_Quit.
void frame_loop_teardown(App* app, FrameLoop* loop);

#ifdef OMBRIX_FAILPOINTS
struct UiEvent;
// Test builds only: sees every collected UI event right before its dispatch;
// null removes it.
typedef void (*FrameLoopObserver)(const UiEvent* event);
void frame_loop_test_set_observer(FrameLoopObserver observer);
#endif

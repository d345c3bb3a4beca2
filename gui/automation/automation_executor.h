// The automation channel's executor: the per-frame completion of an active
// command, from the channel's state and what the frame tells it. Starting a
// command is automation.cpp's, and nothing here touches the window: the
// window events the completion asks for are handed back to the caller, and
// so is the reply.
#pragma once

#include <cstdint>

#include "gui/automation/automation_json.h"
#include "gui/automation/automation_parse.h"

struct AppState;  // gui/app_state.h

// One channel; main thread only.
struct AutomationChannel {
  int32_t enabled;
  int32_t active;
  AutomationCommand command;  // a copy of the active command
  int32_t countdown;          // frames to wait before the next step
  int32_t clicks_left;        // left clicks still to send
  int32_t click_counter;      // the click count of the last press sent
  int32_t drag_step;          // 0, 1, 2
  float drag_end[2];          // layout units
  float target[2];            // window coordinates
  int32_t text_pending;       // offset of the text still to type in command.text; -1 none
  uint64_t start_ms, deadline_ms;  // on the SDL tick clock
  int32_t idle_frames;
  char extras[AUTOMATION_EXTRAS_SIZE];  // appended to a plain ok reply
  HitRegion regions[AUTOMATION_REGIONS_MAX];
};

// What one frame tells the executor.
struct AutomationFrame {
  uint64_t now_ms;
  float zoom;                    // the UI zoom; 0 or less counts as 1
  float layout_w, layout_h;      // the layout size
  int32_t window_w, window_h;    // the window size
  int32_t pixel_w, pixel_h;      // its size in pixels
  int32_t maximized;
  int32_t busy;                  // automation_app_busy
  int32_t jobs_in_flight;
  int32_t sending;
  UiContext* ui;                 // for "ids"; may be null
};

enum AutomationWindowEventType : int32_t {
  AUTOMATION_EVENT_MOTION = 1,
  AUTOMATION_EVENT_PRESS = 2,    // left button
  AUTOMATION_EVENT_RELEASE = 3,  // left button
};

// A window event the completion asks the caller to push for the main window.
struct AutomationWindowEvent {
  int32_t type;    // AutomationWindowEventType
  float x, y;      // window coordinates
  int32_t clicks;  // click count of a press or release
};

enum : int32_t { AUTOMATION_STEP_EVENTS = 3 };

// One frame of the active command. Writes at most AUTOMATION_STEP_EVENTS
// window events to `events` (their number in `*event_count`) and answers 1
// when the command ended with its reply in `reply` (the active flag is then
// cleared), 0 while it still waits. Nothing unless enabled and active.
// Commands whose reply needs the renderer ("shot") or the application
// record ("state") are left to the caller and answer 0 here.
int32_t automation_complete(AutomationChannel* channel, const AutomationFrame* frame, AutomationWindowEvent* events,
                            int32_t* event_count, JsonBuffer* reply);

// The application is busy while any job is in flight, a send or a search
// runs, a press is still being released, or a list refresh or a message
// load is pending.
int32_t automation_app_busy(const AppState* state, int32_t press_releasing);

// The window half of the "state" reply.
struct AutomationWindowInfo {
  int32_t w, h;              // the window's size
  float zoom;                // the UI zoom; 0 or less counts as 1
  float layout_w, layout_h;  // the layout size
  int32_t hidden;            // started hidden
  int32_t maximized, fullscreen;
  const char* core;          // the core binding's mode name
  const char* title;         // the window title
  const char* reading_text;  // the start of the reading pane's document; null or "" with none
  const char* texts;         // the texts the frame shows, one per line; null or "" with none
};

// The reply of "state": {"ok":true,"window":{...},"state":<state object>}.
void automation_state_reply(JsonBuffer* reply, const AutomationWindowInfo* window, const AppState* state);

struct SDL_Renderer;

// The reply of "shot": reads the rendered frame back, encodes it (PNG for a
// path ending in ".png", any case, else BMP) and writes it to `path` (mode
// 0600 when made). An existing file is replaced only with `overwrite`.
void automation_shot_reply(JsonBuffer* reply, SDL_Renderer* renderer, const char* path, int32_t overwrite);

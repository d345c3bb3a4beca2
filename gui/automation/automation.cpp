#include "gui/automation/automation.h"

#include <SDL2/SDL.h>

#include "gui/automation/automation_executor.h"
#include "gui/shell/app.h"
#include "gui/shell/skerro_log.h"

namespace {

// Enabled and given commands only by a transport, which this platform lacks.
AutomationChannel g_channel;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

AutomationWindowInfo window_info(const App* app) {
  AutomationWindowInfo w{};
  const Uint32 flags = app->window ? SDL_GetWindowFlags(app->window) : 0;
  if (app->window) SDL_GetWindowSize(app->window, &w.w, &w.h);
  w.zoom = app->zoom;
  w.layout_w = app->layout_width;
  w.layout_h = app->layout_height;
  w.hidden = app->hidden;
  w.maximized = (flags & SDL_WINDOW_MAXIMIZED) != 0;
  w.fullscreen = (flags & SDL_WINDOW_FULLSCREEN) != 0;
  w.core = app->core_mode;
  w.title = app->window ? SDL_GetWindowTitle(app->window) : "";
  return w;
}

AutomationFrame frame_of(App* app, SDL_Renderer* renderer) {
  AutomationFrame f{};
  f.now_ms = SDL_GetTicks64();
  f.zoom = app->zoom;
  f.layout_w = app->layout_width;
  f.layout_h = app->layout_height;
  if (app->window) {
    SDL_GetWindowSize(app->window, &f.window_w, &f.window_h);
    f.maximized = (SDL_GetWindowFlags(app->window) & SDL_WINDOW_MAXIMIZED) != 0;
  }
  SDL_GetRendererOutputSize(renderer, &f.pixel_w, &f.pixel_h);
  f.busy = automation_app_busy(&app->state, app->pointer_countdown > 0);
  f.jobs_in_flight = app->state.jobs_in_flight;
  f.sending = app->state.compose_busy;
  f.ui = app->ui_ctx;
  return f;
}

void push_window_events(const App* app, const AutomationWindowEvent* events, int32_t count) {
  const Uint32 window_id = app->window ? SDL_GetWindowID(app->window) : 0;
  for (int32_t i = 0; i < count; i++) {
    const AutomationWindowEvent& e = events[i];
    SDL_Event event{};
    if (e.type == AUTOMATION_EVENT_MOTION) {
      event.type = SDL_MOUSEMOTION;
      event.motion.windowID = window_id;
      event.motion.x = static_cast<Sint32>(e.x);
      event.motion.y = static_cast<Sint32>(e.y);
    } else {
      const bool press = e.type == AUTOMATION_EVENT_PRESS;
      event.type = press ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
      event.button.windowID = window_id;
      event.button.button = SDL_BUTTON_LEFT;
      event.button.state = press ? SDL_PRESSED : SDL_RELEASED;
      event.button.clicks = static_cast<Uint8>(e.clicks > 255 ? 255 : e.clicks);
      event.button.x = static_cast<Sint32>(e.x);
      event.button.y = static_cast<Sint32>(e.y);
    }
    SDL_PushEvent(&event);
  }
}

}  // namespace

int automation_name_valid(const char* name) {
  if (!name) return 0;
  int length = 0;
  for (; name[length]; length++) {
    if (length >= AUTOMATION_NAME_MAX || !name_char(name[length])) return 0;
  }
  return length > 0 ? 1 : 0;
}

int automation_transport_start(const App* app) {
  if (!app || !app->automation) return 1;
  skerro_log(
      "automation: not available on this platform (the transport is a Windows named pipe; a Unix socket is not "
      "implemented yet)");
  return 0;
}

int automation_active() { return g_channel.enabled && g_channel.active ? 1 : 0; }

void automation_execute(App* app, SDL_Renderer* renderer) {
  if (!g_channel.enabled || !g_channel.active || !app || !renderer) return;
  JsonBuffer reply{};
  if (g_channel.command.kind == AUTOMATION_STATE) {
    const AutomationWindowInfo window = window_info(app);
    automation_state_reply(&reply, &window, &app->state);
    g_channel.active = 0;
  } else if (g_channel.command.kind == AUTOMATION_SHOT) {
    automation_shot_reply(&reply, renderer, g_channel.command.text);
    g_channel.active = 0;
  } else {
    const AutomationFrame frame = frame_of(app, renderer);
    AutomationWindowEvent events[AUTOMATION_STEP_EVENTS];
    int32_t count = 0;
    automation_complete(&g_channel, &frame, events, &count, &reply);
    push_window_events(app, events, count);
  }
  // A finished reply goes to the transport; without one it is dropped.
  json_buf_free(&reply);
}

void automation_stop() { g_channel.enabled = 0; }

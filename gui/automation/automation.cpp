/*
 * Runs one automation command at a time against the live window and answers it when it is done.
 * automation_line_received parses a line, starts the command and keeps the line in g_line;
 * automation_inject_text and automation_execute then carry it on from frame to frame until
 * g_channel.active drops and send_reply answers. Pointer, key and close commands are pushed as SDL
 * events and so enter the program as real input does, while typed text is written straight into
 * the frame's UiEvent slots. g_channel and g_line are shared by all of this without a lock, so the
 * calls belong on one thread. automation_transport_start has to succeed before lines are accepted,
 * and automation_stop answers a line still waiting before it closes the transport.
 */
#include "gui/automation/automation.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gui/automation/automation_executor.h"
#include "gui/automation/automation_transport.h"
#include "gui/automation/hit_targets.h"
#include "gui/shell/app.h"
#include "gui/shell/app_input.h"
#include "gui/shell/file_dialog.h"
#include "gui/shell/ui_field.h"
#include "gui/shell/skerro_log.h"
#include "gui/ui_event.h"
#include "render/kwix_doc_export.h"

namespace {

constexpr int32_t kInjectReserve = 24;           // event slots left to the frame's other events
constexpr uint64_t kWindowSizeDeadlineMs = 3000;  // resize and maximize
constexpr size_t kReadingTextMax = 512;           // bytes of the reading pane's document in "state"
constexpr size_t kShownTextsMax = 32768;          // bytes of the frame's shown texts in "state"

AutomationChannel g_channel;
AutomationLine* g_line = nullptr;  // the line whose reply the active command owes

// The ranges are spelled out in ASCII, so the result does not depend on the locale and the bytes
// of a multi-byte UTF-8 character are refused.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The result points into static buffers and at SDL's own title string, so it has to be used before
// the next call overwrites them. automation_execute turns it into a reply at once.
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
  // What the reading pane's document says, as its Copy would give it.
  static char reading[kReadingTextMax];
  reading[0] = '\0';
  char* plain = nullptr;
  char* html = nullptr;
  // Both strings are allocated by the export and owned here. They start as null, so freeing them
  // below is right whether or not the export produced anything.
  if (app->reading_view && kwix_doc_export_text(app->reading_view, &plain, &html) && plain) {
    // At most 511 bytes are kept. strncpy writes no terminator when it cuts a longer text, so the
    // next line sets one.
    std::strncpy(reading, plain, sizeof reading - 1);
    reading[sizeof reading - 1] = '\0';
  }
  std::free(plain);
  std::free(html);
  w.reading_text = reading;
  // What the frame shows, for a driver that reads the window as a person does.
  static char texts[kShownTextsMax];
  hit_texts_collect(app->ui_ctx, texts, sizeof texts);
  w.texts = texts;
  return w;
}

// Gathers what automation_complete needs to judge one frame, all read at the same moment. Without
// a window the sizes stay 0 and maximized stays false.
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
  // Output pixels and window size are recorded separately because they differ on high-DPI
  // displays.
  if (renderer) SDL_GetRendererOutputSize(renderer, &f.pixel_w, &f.pixel_h);
  // A file dialog asked for or open: its answer is still to come.
  f.busy = automation_app_busy(&app->state, app->pointer_countdown > 0) || file_dialog_running(app->file_dialog) ||
           app->state.open_files_request || app->state.open_folder_request;
  f.jobs_in_flight = app->state.jobs_in_flight;
  f.sending = app->state.compose_busy;
  f.ui = app->ui_ctx;
  return f;
}

Uint32 window_id(const App* app) { return app->window ? SDL_GetWindowID(app->window) : 0; }

void push_button(const App* app, Uint32 type, Uint8 button, float x, float y, int32_t clicks) {
  SDL_Event event{};
  event.type = type;
  event.button.windowID = window_id(app);
  event.button.button = button;
  event.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
  // SDL keeps the click count in one byte, so it is held between 1 and 255: a count of 256 would
  // otherwise wrap to 0.
  event.button.clicks = static_cast<Uint8>(clicks > 255 ? 255 : clicks < 1 ? 1 : clicks);
  event.button.x = static_cast<Sint32>(x);
  event.button.y = static_cast<Sint32>(y);
  // SDL copies the event into its queue, so a local variable is enough.
  SDL_PushEvent(&event);
}

void push_motion(const App* app, float x, float y) {
  SDL_Event event{};
  event.type = SDL_MOUSEMOTION;
  event.motion.windowID = window_id(app);
  event.motion.x = static_cast<Sint32>(x);
  event.motion.y = static_cast<Sint32>(y);
  SDL_PushEvent(&event);
}

// Events go out in the order given, since a press has to arrive before its release. Whatever is
// neither a motion nor a press is sent as a release, and the button is always the left one.
void push_window_events(const App* app, const AutomationWindowEvent* events, int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    const AutomationWindowEvent& e = events[i];
    if (e.type == AUTOMATION_EVENT_MOTION)
      push_motion(app, e.x, e.y);
    else
      push_button(app, e.type == AUTOMATION_EVENT_PRESS ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT,
                  e.x, e.y, e.clicks);
  }
}

// ---- Replies ----

void send_reply(JsonBuffer* reply) {
  // A buffer that failed to build is answered with null instead of partial text. The buffer is
  // freed only after the transport has been given its data, and g_line is cleared so that the line
  // is not answered twice.
  if (g_line) automation_transport_reply(g_line, reply->failed ? nullptr : reply->data);
  g_line = nullptr;
  json_buf_free(reply);
}

// Works on the line it is given and leaves g_line alone, so a second line can be refused while the
// first command is still running.
void answer_error(AutomationLine* line, const char* message) {
  JsonBuffer reply{};
  automation_json_error(&reply, message);
  automation_transport_reply(line, reply.failed ? nullptr : reply.data);
  json_buf_free(&reply);
}

// ---- Starting a command ----

// Layout units to window coordinates, as the pointer translation reads them back.
void layout_to_window(const App* app, float lx, float ly, float* wx, float* wy) {
  // A zoom of 0 or less counts as 1. On a window 800 units wide with 1600 pixels, a zoom of 1.5
  // gives a factor of 1.5 * 800 / 1600 = 0.75, so layout x 100 becomes window x 75.
  const float zoom = app->zoom > 0 ? app->zoom : 1.0f;
  float sx = zoom, sy = zoom;
  int w = 0, h = 0, pw = 0, ph = 0;
  if (app->window) {
    SDL_GetWindowSize(app->window, &w, &h);
    SDL_GetWindowSizeInPixels(app->window, &pw, &ph);
  }
  // Both pixel sizes are divisors. If any size is missing, the zoom alone is used.
  if (w > 0 && h > 0 && pw > 0 && ph > 0) {
    sx *= static_cast<float>(w) / static_cast<float>(pw);
    sy *= static_cast<float>(h) / static_cast<float>(ph);
  }
  *wx = lx * sx;
  *wy = ly * sy;
}

// The command's point in layout units: the one given, or the middle of the
// element its reference names in the last frame's layout.
bool target_point(App* app, const AutomationCommand& c, float* lx, float* ly, char* error, size_t error_size) {
  // A given point wins, and the element reference is then not looked at.
  if (c.has_point) {
    *lx = c.x;
    *ly = c.y;
    return true;
  }
  int32_t count = hit_regions_collect(app->ui_ctx, g_channel.regions, AUTOMATION_REGIONS_MAX);
  // The count is capped to the array's size, so the search below stays within the regions that
  // were stored.
  if (count > AUTOMATION_REGIONS_MAX) count = AUTOMATION_REGIONS_MAX;
  const int32_t found = automation_resolve_element(g_channel.regions, count, c.element);
  if (found < 0) {
    snprintf(error, error_size, "no element matches '%s' (see ids)", c.element);
    return false;
  }
  const HitRegion& r = g_channel.regions[found];
  *lx = r.x + r.w / 2;
  *ly = r.y + r.h / 2;
  return true;
}

// A code with no entry here becomes SDLK_UNKNOWN, and push_key still sends it. A new automation
// key therefore needs a line in this switch to have its effect.
SDL_Keycode sdl_key(int32_t ui_key) {
  switch (ui_key) {
    case UI_KEY_BACKSPACE: return SDLK_BACKSPACE;
    case UI_KEY_DELETE: return SDLK_DELETE;
    case UI_KEY_LEFT: return SDLK_LEFT;
    case UI_KEY_RIGHT: return SDLK_RIGHT;
    case UI_KEY_HOME: return SDLK_HOME;
    case UI_KEY_END: return SDLK_END;
    case UI_KEY_ENTER: return SDLK_RETURN;
    case UI_KEY_ESCAPE: return SDLK_ESCAPE;
    case UI_KEY_TAB: return SDLK_TAB;
    case UI_KEY_A: return SDLK_a;
    case UI_KEY_C: return SDLK_c;
    case UI_KEY_X: return SDLK_x;
    case UI_KEY_V: return SDLK_v;
    case UI_KEY_UP: return SDLK_UP;
    case UI_KEY_DOWN: return SDLK_DOWN;
    case UI_KEY_N: return SDLK_n;
    case UI_KEY_F: return SDLK_f;
    case UI_KEY_R: return SDLK_r;
    case AUTOMATION_KEY_F5: return SDLK_F5;
    case AUTOMATION_KEY_F11: return SDLK_F11;
    default: return SDLK_UNKNOWN;
  }
}

void push_key(const App* app, int32_t ui_key, int32_t modifiers) {
  SDL_Event event{};
  event.type = SDL_KEYDOWN;
  event.key.windowID = window_id(app);
  event.key.state = SDL_PRESSED;
  event.key.keysym.sym = sdl_key(ui_key);
  // The left-hand modifiers stand for both sides: KMOD_CTRL and KMOD_SHIFT are masks that include
  // them.
  event.key.keysym.mod = static_cast<Uint16>(((modifiers & AUTOMATION_MOD_CTRL) ? KMOD_LCTRL : 0) |
                                              ((modifiers & AUTOMATION_MOD_SHIFT) ? KMOD_LSHIFT : 0));
  SDL_PushEvent(&event);
}

void push_wheel(const App* app, float delta) {
  SDL_Event event{};
  event.type = SDL_MOUSEWHEEL;
  event.wheel.windowID = window_id(app);
  // The whole-number field drops fractions, so a delta of 0.5 gives y = 0 and only preciseY
  // carries the movement.
  event.wheel.y = static_cast<Sint32>(delta);
  event.wheel.preciseY = delta;
  event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
  SDL_PushEvent(&event);
}

// Asks for the close as the window's own close button would, leaving the program to decide what
// follows. AUTOMATION_QUIT sends SDL_QUIT instead.
void push_window_close(const App* app) {
  SDL_Event event{};
  event.type = SDL_WINDOWEVENT;
  event.window.windowID = window_id(app);
  event.window.event = SDL_WINDOWEVENT_CLOSE;
  SDL_PushEvent(&event);
}

// What the command does at its start; false with `error` set when it cannot
// start. The executor finishes it over the next frames.
bool command_start(App* app, const AutomationCommand& c, char* error, size_t error_size) {
  AutomationChannel* ch = &g_channel;
  const uint64_t now = SDL_GetTicks64();
  // These are the defaults for kinds that set nothing of their own. A text_pending of -1 means
  // there is no text to inject, since 0 is a valid offset.
  ch->start_ms = now;
  ch->countdown = 1;
  ch->text_pending = -1;
  float lx = 0, ly = 0;
  // The target is resolved before anything is pushed, so a command naming an unknown element fails
  // without having sent any input.
  switch (c.kind) {
    case AUTOMATION_CLICK:
    case AUTOMATION_DCLICK:
    case AUTOMATION_TCLICK:
    case AUTOMATION_RCLICK:
    case AUTOMATION_HOVER:
    case AUTOMATION_WHEEL:
    case AUTOMATION_DRAG:
    case AUTOMATION_WDRAG:
      if (!target_point(app, c, &lx, &ly, error, error_size)) return false;
      layout_to_window(app, lx, ly, &ch->target[0], &ch->target[1]);
      break;
    default: break;
  }
  switch (c.kind) {
    // The click kinds only note how many clicks are due; automation_complete hands out the presses
    // and releases over the following frames.
    case AUTOMATION_CLICK: ch->clicks_left = 1; break;
    case AUTOMATION_DCLICK: ch->clicks_left = 2; break;
    case AUTOMATION_TCLICK: ch->clicks_left = 3; break;
    case AUTOMATION_RCLICK:
      // The motion goes first so that the pointer is already at the target when the button goes
      // down. Press and release are both pushed here because push_window_events sends left-button
      // events only.
      push_motion(app, ch->target[0], ch->target[1]);
      push_button(app, SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, ch->target[0], ch->target[1], 1);
      push_button(app, SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, ch->target[0], ch->target[1], 1);
      ch->countdown = 3;
      break;
    case AUTOMATION_HOVER:
      push_motion(app, ch->target[0], ch->target[1]);
      ch->countdown = 3;
      break;
    case AUTOMATION_WHEEL:
      push_motion(app, ch->target[0], ch->target[1]);
      push_wheel(app, c.value);
      ch->countdown = 3;
      break;
    case AUTOMATION_DRAG:
    case AUTOMATION_WDRAG:
      // Both press at the start, move to the end and release there.
      push_motion(app, ch->target[0], ch->target[1]);
      push_button(app, SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, ch->target[0], ch->target[1], 1);
      ch->click_counter = 1;
      // target is already in window coordinates, while the end point is stored just as the command
      // gave it.
      ch->drag_end[0] = c.x2;
      ch->drag_end[1] = c.y2;
      ch->countdown = 3;
      break;
    // 0 is the byte offset at which automation_inject_text begins.
    case AUTOMATION_TYPE: ch->text_pending = 0; break;
    case AUTOMATION_KEY:
      push_key(app, c.key, c.modifiers);
      ch->countdown = 2;
      break;
    case AUTOMATION_ZOOM:
      app_zoom_step(app, static_cast<int32_t>(c.value));
      ch->countdown = 2;
      break;
    // Deadlines are absolute times on the SDL_GetTicks64 clock, the same one that fills now_ms in
    // the frame.
    case AUTOMATION_WAIT_IDLE: ch->deadline_ms = now + static_cast<uint64_t>(c.wait_ms); break;
    case AUTOMATION_RESIZE:
      if (app->window) {
        // A maximized window is restored first, so that the new size is given to a normal window.
        if (SDL_GetWindowFlags(app->window) & SDL_WINDOW_MAXIMIZED) SDL_RestoreWindow(app->window);
        const float zoom = app->zoom > 0 ? app->zoom : 1.0f;
        // The command's size is in layout units: a width of 1200 at zoom 1.25 asks for a window
        // 1500 wide.
        SDL_SetWindowSize(app->window, static_cast<int>(static_cast<float>(c.width) * zoom),
                          static_cast<int>(static_cast<float>(c.height) * zoom));
      }
      // The window system may apply a new size some time after the call, so the command gets a
      // time limit and is not finished here.
      ch->deadline_ms = now + kWindowSizeDeadlineMs;
      break;
    case AUTOMATION_MAXIMIZE:
      if (app->window) SDL_MaximizeWindow(app->window);
      ch->deadline_ms = now + kWindowSizeDeadlineMs;
      break;
    case AUTOMATION_CLOSE: push_window_close(app); break;
    case AUTOMATION_QUIT: {
      SDL_Event event{};
      event.type = SDL_QUIT;
      SDL_PushEvent(&event);
      break;
    }
    default: break;
  }
  return true;
}

}  // namespace

int automation_name_valid(const char* name) {
  if (!name) return 0;
  int length = 0;
  for (; name[length]; length++) {
    // The limit is tested only when there is another character, so a name of exactly
    // AUTOMATION_NAME_MAX characters passes and one more fails. Null and empty names are refused
    // as well.
    if (length >= AUTOMATION_NAME_MAX || !name_char(name[length])) return 0;
  }
  return length > 0 ? 1 : 0;
}

// Returns 1 when automation was not asked for, as there is nothing to fail then. 0 means that it
// was asked for and the socket could not be set up.
int automation_transport_start(const App* app) {
  if (!app || !app->automation) return 1;
  char path[AUTOMATION_PATH_SIZE];
  char error[AUTOMATION_TRANSPORT_ERROR_SIZE];
  // The second step runs only if the path could be made, so error holds the message of the step
  // that failed.
  if (!automation_socket_path(app->automation_name, app->data_dir, path, sizeof path, error, sizeof error) ||
      !automation_transport_open(path, error, sizeof error)) {
    skerro_log("%s", error);
    std::fprintf(stderr, "%s\n", error);
    return 0;
  }
  skerro_log("automation: listening on %s", path);
  std::memset(&g_channel, 0, sizeof g_channel);
  // The memset left 0 here, which would mean text waiting at offset 0.
  g_channel.text_pending = -1;
  g_channel.enabled = 1;
  return 1;
}

int automation_active() { return g_channel.enabled && g_channel.active ? 1 : 0; }

void automation_line_received(App* app, AutomationLine* line) {
  if (!line) return;
  if (!g_channel.enabled || !app) {
    answer_error(line, "automation is not enabled");
    return;
  }
  // A second line is refused at once and not queued, because there is only one channel and one
  // line to answer.
  if (g_channel.active || g_line) {
    answer_error(line, "a command is still active");
    return;
  }
  // Parsed into a local, so a malformed line leaves the channel untouched.
  AutomationCommand command;
  char error[AUTOMATION_TRANSPORT_ERROR_SIZE];
  if (!automation_parse_command(line->text, &command, error, sizeof error)) {
    answer_error(line, error);
    return;
  }
  g_channel.command = command;
  // Progress left by the previous command is cleared before command_start, which sets some of
  // these fields again; done afterwards, it would wipe the clicks just requested.
  g_channel.clicks_left = 0;
  g_channel.click_counter = 0;
  g_channel.drag_step = 0;
  g_channel.idle_frames = 0;
  g_channel.extras[0] = '\0';
  if (!command_start(app, g_channel.command, error, sizeof error)) {
    answer_error(line, error);
    return;
  }
  // The line is kept only once the start has succeeded. After a failed start the error has already
  // been sent and the channel is free for the next line.
  g_line = line;
  g_channel.active = 1;
}

int32_t automation_inject_text(App* app, UiEvent* out, int32_t free_slots) {
  (void)app;
  AutomationChannel* ch = &g_channel;
  if (!ch->enabled || !ch->active || ch->command.kind != AUTOMATION_TYPE || ch->text_pending < 0 || !out) return 0;
  const char* text = ch->command.text;
  const int32_t length = static_cast<int32_t>(strnlen(text, sizeof ch->command.text));
  int32_t written = 0;
  // With 40 free slots at most 16 events are written, and with 24 or fewer none. text_pending
  // keeps the place, so a long text goes on in the next frame.
  while (ch->text_pending < length && written < free_slots - kInjectReserve) {
    const int32_t at = ch->text_pending;
    // One event carries one whole UTF-8 character, so a two-byte letter is not split. A byte that
    // cannot start a character counts as 1 so that the loop moves on, and a character cut off by
    // the end of the text takes only the bytes left.
    int32_t n = ui_utf8_length(static_cast<unsigned char>(text[at]));
    if (n < 1) n = 1;
    if (n > length - at) n = length - at;
    UiEvent* ev = &out[written++];
    std::memset(ev, 0, sizeof *ev);
    ev->kind = UI_EVENT_TEXT;
    std::memcpy(ev->args.text.bytes, text + at, static_cast<size_t>(n));
    ev->args.text.length = n;
    ch->text_pending = at + n;
  }
  // An empty text ends here too: its length is 0, so the first call marks it as done.
  if (ch->text_pending >= length) ch->text_pending = -1;
  return written;
}

void automation_execute(App* app, SDL_Renderer* renderer) {
  if (!g_channel.enabled || !g_channel.active || !app || !renderer) return;
  JsonBuffer reply{};
  // State and screenshot replies are complete within this call. Other kinds are moved on by one
  // step and may need many frames.
  if (g_channel.command.kind == AUTOMATION_STATE) {
    const AutomationWindowInfo window = window_info(app);
    automation_state_reply(&reply, &window, &app->state);
    g_channel.active = 0;
  } else if (g_channel.command.kind == AUTOMATION_SHOT) {
    automation_shot_reply(&reply, renderer, g_channel.command.text, g_channel.command.overwrite);
    g_channel.active = 0;
  } else {
    const AutomationFrame frame = frame_of(app, renderer);
    AutomationWindowEvent events[AUTOMATION_STEP_EVENTS];
    int32_t count = 0;
    automation_complete(&g_channel, &frame, events, &count, &reply);
    // Pushed even on the step that ends the command, so its last events are in SDL's queue before
    // the reply goes out.
    push_window_events(app, events, count);
  }
  // send_reply frees the buffer itself, so the other branch frees it only while the command is
  // still running. Each frame's buffer is thus freed exactly once.
  if (!g_channel.active) send_reply(&reply);
  else json_buf_free(&reply);
}

void automation_stop() {
  // The waiting line is answered before the transport closes, so that its sender gets an error and
  // not silence.
  if (g_line) answer_error(g_line, "the program is closing");
  g_line = nullptr;
  g_channel.active = 0;
  g_channel.enabled = 0;
  automation_transport_close();
}

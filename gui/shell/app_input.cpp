/*
 * Turns polled SDL events into UiEvents in a caller's array and applies the rest straight to App.
 * The pump polls one event at a time and hands it to translate, which first filters quit echoes,
 * then sorts registered user events from SDL's own types and passes each to a handler. Handlers
 * share the output array with its running count, plus the pointer, click and drag fields that a
 * press sets, motion reads and a release clears. Pointer handlers lean on the pane hit test and
 * the text-unit widening further down, which also serve callers outside.
 */
#include "gui/shell/app_input.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log_rotate.h"
#include "gui/automation/automation.h"
#include "gui/automation/automation_transport.h"
#include "gui/shell/app.h"
#include "gui/shell/app_window.h"
#include "gui/shell/file_dialog.h"
#include "gui/shell/live_events.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_field.h"
#include "gui/shell/ui_frame.h"
#include "gui/ui_event.h"
#include "render/gui_thread.h"
#include "render/kwix_doc_export.h"
#include "render/kwix_view_api.h"


namespace {

// Steps are held to 0.5..2.0 before the window is fitted to its display. The floor applies after
// the fit, so a window too large for its display can end up between 0.25 and 0.5.
constexpr float kZoomMin = 0.5f;
constexpr float kZoomMax = 2.0f;
constexpr float kZoomFloor = 0.25f;
constexpr float kZoomStep = 0.1f;

// Bytes from 128 up count as word bytes, so a multi-byte UTF-8 character is never split by the
// byte-wise scans that use this. The price is that non-ASCII punctuation counts as part of a word
// too.
bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 128;
}

// The right and bottom edges are outside, so a point on the border of two adjoining boxes belongs
// to one of them only.
bool point_in(float x, float y, float bx, float by, float bw, float bh) {
  return x >= bx && y >= by && x < bx + bw && y < by + bh;
}

// Writes one event when there is room; answers whether it was written.
UiEvent* next_event(UiEvent* out, int32_t capacity, int32_t* count) {
  if (*count >= capacity) return nullptr;
  UiEvent* ev = &out[*count];
  // Callers fill in just the fields their kind uses; clearing the slot keeps values of an earlier
  // frame out of the others.
  memset(ev, 0, sizeof *ev);
  (*count)++;
  return ev;
}

void push_click(UiEvent* out, int32_t capacity, int32_t* count, int32_t kind, int32_t first, int32_t second,
                int32_t third) {
  UiEvent* ev = next_event(out, capacity, count);
  if (!ev) return;
  ev->kind = kind;
  ev->args.click.first = first;
  ev->args.click.second = second;
  ev->args.click.third = third;
}

// Maps the SDL keys that the UI knows to its own codes; 0 means no mapping, and translate_key then
// drops the key.
int32_t key_code(SDL_Keycode key) {
  switch (key) {
    case SDLK_BACKSPACE: return UI_KEY_BACKSPACE;
    case SDLK_DELETE: return UI_KEY_DELETE;
    case SDLK_LEFT: return UI_KEY_LEFT;
    case SDLK_RIGHT: return UI_KEY_RIGHT;
    case SDLK_HOME: return UI_KEY_HOME;
    case SDLK_END: return UI_KEY_END;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return UI_KEY_ENTER;
    case SDLK_ESCAPE: return UI_KEY_ESCAPE;
    case SDLK_TAB: return UI_KEY_TAB;
    case SDLK_a: return UI_KEY_A;
    case SDLK_c: return UI_KEY_C;
    case SDLK_x: return UI_KEY_X;
    case SDLK_v: return UI_KEY_V;
    case SDLK_UP: return UI_KEY_UP;
    case SDLK_DOWN: return UI_KEY_DOWN;
    case SDLK_n: return UI_KEY_N;
    case SDLK_f: return UI_KEY_F;
    case SDLK_r: return UI_KEY_R;
    default: return 0;
  }
}

// True while the window's size and place are set by full screen or maximising; zooming and nudging
// then leave both alone.
bool window_pinned(SDL_Window* window) {
  const uint32_t flags = SDL_GetWindowFlags(window);
  return (flags & (SDL_WINDOW_FULLSCREEN | SDL_WINDOW_FULLSCREEN_DESKTOP | SDL_WINDOW_MAXIMIZED)) != 0;
}

// The index is negative when SDL can't tell the display, so it is tested before it is used. On
// false, `out` must not be relied on.
bool usable_bounds(SDL_Window* window, SDL_Rect* out) {
  const int display = SDL_GetWindowDisplayIndex(window);
  return display >= 0 && SDL_GetDisplayUsableBounds(display, out) == 0;
}

void translate_key(App* app, const SDL_KeyboardEvent& key, UiEvent* out, int32_t capacity, int32_t* count) {
  const SDL_Keycode sym = key.keysym.sym;
  const bool ctrl = (key.keysym.mod & KMOD_CTRL) != 0;
  const bool shift = (key.keysym.mod & KMOD_SHIFT) != 0;
  // Zoom keys return here and never become key events. Shift isn't looked at, so Ctrl+Shift+=
  // zooms in just like Ctrl+=.
  if (ctrl) {
    switch (sym) {
      case SDLK_PLUS:
      case SDLK_EQUALS:
      case SDLK_KP_PLUS: app_zoom_step(app, 1); return;
      case SDLK_MINUS:
      case SDLK_KP_MINUS: app_zoom_step(app, -1); return;
      case SDLK_0:
      case SDLK_KP_0: app_zoom_step(app, 0); return;
      default: break;
    }
    // Without a clipboard service Ctrl+V falls through and is sent as an ordinary V key with the
    // Ctrl modifier.
    if (sym == SDLK_v && app->services.clipboard_get_text) {
      if (*count >= capacity) return;
      // The slot is filled before it is counted: if the clipboard read fails, `count` hasn't moved
      // and the next event reuses the slot. Going through next_event would leave a blank event
      // behind.
      UiEvent* ev = &out[*count];
      memset(ev, 0, sizeof *ev);
      if (app->services.clipboard_get_text(app->services.user_data, ev->args.paste.text, UI_PASTE_MAX) != 0) return;
      // The terminator is forced before strlen runs, so the length stays below UI_PASTE_MAX
      // whatever the service wrote.
      ev->args.paste.text[UI_PASTE_MAX - 1] = '\0';
      ev->kind = UI_EVENT_PASTE;
      ev->args.paste.length = static_cast<int32_t>(strlen(ev->args.paste.text));
      (*count)++;
      return;
    }
  }
  if (sym == SDLK_F5) {
    // Sent as a menu command rather than a key: the command number travels in `second`, with -1 in
    // `first`.
    push_click(out, capacity, count, UI_EVENT_MENU, -1, APP_MENU_REFRESH_COMMAND, 0);
    return;
  }
  if (sym == SDLK_F11) {
    app->state.fullscreen_toggle_request = 1;
    return;
  }
  const int32_t code = key_code(sym);
  if (code == 0) return;
  push_click(out, capacity, count, UI_EVENT_KEY, code, (ctrl ? UI_KEY_MOD_CTRL : 0) | (shift ? UI_KEY_MOD_SHIFT : 0),
             0);
}

void translate_text(const char* text, UiEvent* out, int32_t capacity, int32_t* count) {
  // Text that arrives while Ctrl is held is dropped, so a shortcut doesn't also type its letter.
  // This asks for the modifier state at translation time, as the text event carries none.
  if (SDL_GetModState() & KMOD_CTRL) return;
  const size_t length = strlen(text);
  size_t at = 0;
  while (at < length && *count < capacity) {
    size_t n = static_cast<size_t>(ui_utf8_length(static_cast<unsigned char>(text[at])));
    // A sequence cut short at the end of the text would announce more bytes than are left; the
    // clamp keeps the copy inside the string.
    if (n > length - at) n = length - at;
    // The loop condition has just checked for room, so this can't be null.
    UiEvent* ev = next_event(out, capacity, count);
    ev->kind = UI_EVENT_TEXT;
    memcpy(ev->args.text.bytes, text + at, n);
    ev->args.text.length = static_cast<int32_t>(n);
    at += n;
  }
}

// Packs a selection into the click arguments: `first` is where it starts, `second` where it ends,
// `third` the extend flag. The start may lie after the end, as it does when dragging backwards by
// words.
void push_selection(UiEvent* out, int32_t capacity, int32_t* count, uint64_t start, uint64_t end, int32_t extend) {
  push_click(out, capacity, count, UI_EVENT_DOC_SELECTION, static_cast<int32_t>(start), static_cast<int32_t>(end),
             extend);
}

void pointer_motion(App* app, const SDL_MouseMotionEvent& motion, UiEvent* out, int32_t capacity, int32_t* count) {
  app->window_pointer_x = static_cast<float>(motion.x);
  app->window_pointer_y = static_cast<float>(motion.y);
  // Only a drag that began with a press in the document selects; the pointer position above is
  // recorded in either case.
  if (!app->pointer_down || !app->doc_select_drag) return;
  uint64_t offset = 0;
  if (!app_doc_pane_hit(app, 1, &offset, app->window_pointer_x, app->window_pointer_y)) return;
  // A plain drag sends just the offset under the pointer, with the extend flag set. After a double
  // or triple click the drag goes on in whole words or paragraphs.
  if (app->click_count <= 1) {
    push_selection(out, capacity, count, offset, offset, 1);
    return;
  }
  uint64_t start = offset, end = offset;
  app_doc_select_unit(app, offset, app->click_count, &start, &end);
  // The unit first pressed stays selected in both directions. With 10..15 pressed, dragging back
  // into a word at 2..6 sends 15 to 2, and dragging on into one at 20..24 sends 10 to 24. Inside
  // the pressed word the larger end keeps it at 10 to 15.
  if (offset < app->doc_press_start)
    push_selection(out, capacity, count, app->doc_press_end, start, 0);
  else
    push_selection(out, capacity, count, app->doc_press_start, end > app->doc_press_end ? end : app->doc_press_end,
                   0);
}

void left_press(App* app, const SDL_MouseButtonEvent& button, UiEvent* out, int32_t capacity, int32_t* count) {
  app->clicked_this_frame = 1;
  app->pointer_down = 1;
  app->pointer_countdown = 2;
  app->window_pointer_x = static_cast<float>(button.x);
  app->window_pointer_y = static_cast<float>(button.y);
  app->click_count = button.clicks;
  uint64_t offset = 0;
  if (app_doc_pane_hit(app, 0, &offset, app->window_pointer_x, app->window_pointer_y)) {
    uint64_t start = offset, end = offset;
    app_doc_select_unit(app, offset, app->click_count, &start, &end);
    // Both ends of the pressed unit are kept because pointer_motion anchors at the end for a
    // backward drag and at the start for a forward one.
    app->doc_press_start = start;
    app->doc_press_end = end;
    push_selection(out, capacity, count, start, end, (SDL_GetModState() & KMOD_SHIFT) ? 1 : 0);
    app->doc_select_drag = 1;
    return;
  }
  app->doc_select_drag = 0;
  // The pane hit test refuses points on the open menu, so a press on the menu arrives here. It
  // must leave the menu open, or the menu would be gone before its item could act on the click.
  if (app->state.reading_menu_open && app->ui_ctx) {
    float lx = 0, ly = 0, mx = 0, my = 0, mw = 0, mh = 0;
    app_window_to_layout(app, app->window_pointer_x, app->window_pointer_y, &lx, &ly);
    if (ui_element_rect(app->ui_ctx, "reading_context_menu", -1, &mx, &my, &mw, &mh) &&
        point_in(lx, ly, mx, my, mw, mh))
      return;
  }
  app->state.reading_menu_open = 0;
}

void right_press(App* app, const SDL_MouseButtonEvent& button) {
  const float wx = static_cast<float>(button.x);
  const float wy = static_cast<float>(button.y);
  uint64_t offset = 0;
  // The hit test also fails on the open menu itself, so a right press there closes it, as one
  // outside the document does.
  if (!app_doc_pane_hit(app, 0, &offset, wx, wy)) {
    app->state.reading_menu_open = 0;
    return;
  }
  float lx = 0, ly = 0;
  app_window_to_layout(app, wx, wy, &lx, &ly);
  app_doc_context_menu_open(app, offset, lx, ly);
}

void wheel(App* app, const SDL_MouseWheelEvent& w, UiEvent* out, int32_t capacity, int32_t* count) {
  // The precise amount is preferred because it carries fractions of a notch; the whole count
  // stands in when it is zero.
  float y = w.preciseY != 0 ? w.preciseY : static_cast<float>(w.y);
  // SDL reports flipped scrolling with the sign reversed; negating it gives both modes one
  // meaning.
  if (w.direction == SDL_MOUSEWHEEL_FLIPPED) y = -y;
  const SDL_Keymod mods = SDL_GetModState();
  if (mods & KMOD_CTRL) {
    // One zoom step per wheel event, however large its amount.
    if (y > 0) app_zoom_step(app, 1);
    if (y < 0) app_zoom_step(app, -1);
    return;
  }
  if (mods & KMOD_SHIFT) {
    // One notch up moves the window 48 pixels to the left. The content scale plays no part here,
    // as window positions aren't layout units.
    app_window_nudge(app->window, static_cast<int32_t>(std::lround(-static_cast<float>(APP_WHEEL_NOTCH) * y)));
    return;
  }
  // A content scale of zero or less counts as 1, or the wheel would stop scrolling.
  const float notch = static_cast<float>(APP_WHEEL_NOTCH) * (app->content_scale > 0 ? app->content_scale : 1.0f);
  // A position of 0,0 is taken as none given, and the last known pointer position stays in use.
  if (w.mouseX != 0 || w.mouseY != 0) {
    app->window_pointer_x = static_cast<float>(w.mouseX);
    app->window_pointer_y = static_cast<float>(w.mouseY);
  }
  float lx = 0, ly = 0;
  app_window_to_layout(app, app->window_pointer_x, app->window_pointer_y, &lx, &ly);
  const float delta = y * notch;
  KitBox pane = {};
  // The reading pane scrolls through an event instead of the kit's own scrolling, but only while
  // no modal or setup stage is in front of it.
  if (app->reading_view && !app_modal_showing(app) && app->state.setup_stage == 0 && app->ui_ctx &&
      ui_pane_rect(app->ui_ctx, UI_PANE_READING, &pane) && point_in(lx, ly, pane.x, pane.y, pane.width, pane.height)) {
    UiEvent* ev = next_event(out, capacity, count);
    if (!ev) return;
    ev->kind = UI_EVENT_LIST_SCROLL_DRAG;
    ev->args.scroll_delta[1] = delta;
    return;
  }
  const char* target = app->ui_ctx ? ui_scroll_target_at(app->ui_ctx, lx, ly) : nullptr;
  // Whatever no scroll target takes is added up, so several wheel events in one frame sum instead
  // of replacing each other.
  if (!target || !ui_scroll_by(app->ui_ctx, target, delta)) app->wheel_delta_y += delta;
}

// The finished dialog's record becomes UiEvent 36; the record is freed here
// whether or not the frame had room for it.
void file_dialog_translate(SDL_Event* event, UiEvent* out, int32_t capacity, int32_t* count) {
  FileDialogResult* result = static_cast<FileDialogResult*>(event->user.data1);
  // Clearing the pointer marks the record as taken over, leaving this function as the one that
  // frees it.
  event->user.data1 = nullptr;
  if (!result) return;
  UiEvent* ev = next_event(out, capacity, count);
  if (ev) {
    ev->kind = UI_EVENT_FILE_DIALOG_DONE;
    UiEventFileDialog* d = &ev->args.file_dialog;
    int32_t n = result->count;
    // The count is limited to 0..FILE_DIALOG_PATHS_MAX because it drives the copy loop over two
    // fixed arrays.
    if (n < 0) n = 0;
    if (n > FILE_DIALOG_PATHS_MAX) n = FILE_DIALOG_PATHS_MAX;
    d->count = n;
    for (int32_t i = 0; i < n; i++) {
      memcpy(d->paths[i], result->paths[i], UI_PATH_SIZE);
      d->paths[i][UI_PATH_SIZE - 1] = '\0';
    }
    d->too_many = result->too_many;
    d->path_too_long = result->too_long;
    d->dialog_kind = result->dialog_kind;
  }
  free(result);
}

// Releases aren't listed: letting go of a key or button doesn't reset the idle time.
bool is_user_input(uint32_t type) {
  switch (type) {
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_KEYDOWN:
    case SDL_TEXTINPUT:
    case SDL_MOUSEWHEEL: return true;
    default: return false;
  }
}

// SDL follows the close request of the last window with a quit event of its
// own, queued with it: that pair is one request of the user, never a close
// and its second.
bool quit_echoes_close(App* app, const SDL_Event* event) {
  // The flag is read before it is set anew, and every event sets it. Close, quit drops the quit;
  // close, key, quit lets it through, because the key cleared the flag.
  const bool echo = app->close_quit_echo != 0 && event->type == SDL_QUIT;
  app->close_quit_echo = event->type == SDL_WINDOWEVENT && event->window.event == SDL_WINDOWEVENT_CLOSE;
  return echo;
}

void translate(App* app, SDL_Event* event, UiEvent* out, int32_t capacity, int32_t* count) {
  // This has to see every event, including those ignored below; otherwise a quit could be paired
  // with a close that didn't come right before it.
  if (quit_echoes_close(app, event)) return;
  if (is_user_input(event->type)) app->state.idle_ms = 0;
  if (event->type >= SDL_USEREVENT) {
    // User event types are numbers handed out at run time, so they can't be switch cases. A type
    // of 0 stands for not registered and must not match.
    const uint32_t dialog_type = file_dialog_event_type();
    if (dialog_type != 0 && event->type == dialog_type) {
      file_dialog_translate(event, out, capacity, count);
      return;
    }
    const uint32_t automation_type = automation_transport_event_type();
    if (automation_type != 0 && event->type == automation_type) {
      automation_line_received(app, static_cast<AutomationLine*>(event->user.data1));
      return;
    }
    if (app->live && *count < capacity) {
      // Converted into a local first, so an event the live module declines uses up no slot.
      UiEvent live = {};
      if (live_event_from_sdl(app->live, event, &live)) out[(*count)++] = live;
    }
    return;
  }
  switch (event->type) {
    case SDL_QUIT:
      exit_trace_set_reason("window close or quit event");
      push_click(out, capacity, count, UI_EVENT_QUIT, 0, 0, 0);
      break;
    case SDL_WINDOWEVENT:
      if (event->window.event == SDL_WINDOWEVENT_CLOSE) {
        exit_trace_set_reason("window close or quit event");
        push_click(out, capacity, count, UI_EVENT_QUIT, 0, 0, 0);
      } else if (event->window.event == SDL_WINDOWEVENT_RESIZED) {
        push_click(out, capacity, count, UI_EVENT_WINDOW_RESIZED, event->window.data1, event->window.data2, 0);
      }
      break;
    case SDL_KEYDOWN: translate_key(app, event->key, out, capacity, count); break;
    case SDL_TEXTINPUT: translate_text(event->text.text, out, capacity, count); break;
    case SDL_MOUSEMOTION: pointer_motion(app, event->motion, out, capacity, count); break;
    case SDL_MOUSEBUTTONDOWN:
      if (event->button.button == SDL_BUTTON_LEFT)
        left_press(app, event->button, out, capacity, count);
      else if (event->button.button == SDL_BUTTON_RIGHT)
        right_press(app, event->button);
      break;
    case SDL_MOUSEBUTTONUP:
      if (event->button.button == SDL_BUTTON_LEFT) {
        // A release ends the drag wherever the pointer is, even outside the document.
        app->pointer_down = 0;
        app->doc_select_drag = 0;
      }
      break;
    case SDL_MOUSEWHEEL: wheel(app, event->wheel, out, capacity, count); break;
    default: break;
  }
}

}  // namespace

int32_t app_pump_sdl_events(App* app, UiEvent* out, int32_t capacity) {
  gui_thread_check();
  if (!app || !out || capacity < 1) return 0;
  int32_t count = 0;
  SDL_Event event;
  bool drained = false;
  // Room is checked before polling, because a polled event has left SDL's queue and couldn't be
  // put off to the next frame.
  while (count < capacity) {
    if (SDL_PollEvent(&event) != 1) {
      drained = true;
      break;
    }
    translate(app, &event, out, capacity, &count);
  }
  // SDL queues its quit with the close itself: a quit that comes in a later
  // frame than a drained close is a request of its own.
  if (drained) app->close_quit_echo = 0;
  // Automation text goes behind the real input and gets only the room that is left, which may be
  // none.
  if (app->automation) count += automation_inject_text(app, out + count, capacity - count);
  return count;
}

void app_window_nudge(SDL_Window* window, int32_t dx) {
  if (!window || window_pinned(window)) return;
  SDL_Rect usable = {};
  int x = 0, y = 0, w = 0, h = 0;
  SDL_GetWindowPosition(window, &x, &y);
  SDL_GetWindowSize(window, &w, &h);
  x += dx;
  if (usable_bounds(window, &usable)) {
    // The left limit is applied last, so a window wider than the usable area lines up with its
    // left edge.
    if (x > usable.x + usable.w - w) x = usable.x + usable.w - w;
    if (x < usable.x) x = usable.x;
    // For a usable height of 1000 from y 0 and a window 600 high, any y from 361 up becomes 360.
    // The top check follows and wins for windows too tall to keep both margins.
    if (y >= usable.y + usable.h - h - (APP_NUDGE_EDGE - 1)) y = usable.y + usable.h - h - APP_NUDGE_EDGE;
    if (y <= usable.y + (APP_NUDGE_EDGE - 1)) y = usable.y + APP_NUDGE_EDGE;
  }
  SDL_SetWindowPosition(window, x, y);
}

void app_zoom_step(App* app, int32_t step) {
  if (!app || !app->window) return;
  // A zoom of zero or less counts as not set yet and is taken as 1.0, which also keeps the
  // divisions by `z` below valid.
  const float z = app->zoom > 0 ? app->zoom : 1.0f;
  float target = 1.0f;
  if (step != 0) {
    target = step > 0 ? z + kZoomStep : z - kZoomStep;
    if (target < kZoomMin) target = kZoomMin;
    if (target > kZoomMax) target = kZoomMax;
  }
  if (!window_pinned(app->window)) {
    int w = 0, h = 0;
    SDL_GetWindowSize(app->window, &w, &h);
    SDL_Rect usable = {};
    if (w > 0 && h > 0 && usable_bounds(app->window, &usable)) {
      // The largest zoom at which the window still fits, with 40 pixels spare across and 80 down.
      // A window 1000 wide at zoom 1.0 on a usable width of 1920 gives 1880 / 1000 = 1.88.
      const float fit_w = static_cast<float>(usable.w - 40) * z / static_cast<float>(w);
      const float fit_h = static_cast<float>(usable.h - 80) * z / static_cast<float>(h);
      if (fit_w < target) target = fit_w;
      if (fit_h < target) target = fit_h;
    }
    if (target < kZoomFloor) target = kZoomFloor;
    // SDL holds a window to its minimum size, so the minimum of the old zoom would stop it from
    // shrinking. It is lifted here and set for the new zoom after the resize.
    SDL_SetWindowMinimumSize(app->window, 1, 1);
    if (w > 0 && h > 0)
      SDL_SetWindowSize(app->window, static_cast<int>(std::lround(static_cast<float>(w) * target / z)),
                        static_cast<int>(std::lround(static_cast<float>(h) * target / z)));
  }
  app->zoom = target;
  SDL_SetWindowMinimumSize(app->window, static_cast<int>(std::lround(static_cast<float>(APP_WINDOW_MIN_WIDTH) * target)),
                           static_cast<int>(std::lround(static_cast<float>(APP_WINDOW_MIN_HEIGHT) * target)));
  // A move by 0 only applies the limits, bringing back a window that grew past the edge of its
  // display.
  app_window_nudge(app->window, 0);
  if (app->services.settings_set) {
    char text[32];
    snprintf(text, sizeof text, "%.4f", static_cast<double>(target));
    app->services.settings_set(app->services.user_data, "ui_zoom", text);
  }
}

int32_t app_doc_pane_hit(App* app, int32_t drag_mode, uint64_t* out_offset, float window_x, float window_y) {
  if (!app || !out_offset || !app->reading_view || !app->ui_ctx) return 0;
  // With a modal, the compose view or setup showing, the document can't be hit, not even by a drag
  // already under way.
  if (app_modal_showing(app) || app->state.compose_open || app->state.setup_stage != 0) return 0;
  float lx = 0, ly = 0;
  app_window_to_layout(app, window_x, window_y, &lx, &ly);
  float ex = 0, ey = 0, ew = 0, eh = 0;
  if (!drag_mode && app->state.reading_menu_open &&
      ui_element_rect(app->ui_ctx, "reading_context_menu", -1, &ex, &ey, &ew, &eh) &&
      point_in(lx, ly, ex, ey, ew, eh))
    return 0;
  // Drags need the pane's rectangle as well: its corner is the origin for the view's coordinates,
  // which may be negative or past the pane's size while dragging outside.
  if (!ui_element_rect(app->ui_ctx, "kwix_pane", -1, &ex, &ey, &ew, &eh)) return 0;
  if (!drag_mode && !point_in(lx, ly, ex, ey, ew, eh)) return 0;
  return kwix_view_offset_at_point(app->reading_view, out_offset, lx - ex, ly - ey) ? 1 : 0;
}

void app_text_select_unit(const char* text, size_t length, uint64_t offset, int32_t click_count, uint64_t* out_start,
                          uint64_t* out_end) {
  size_t p = offset < length ? static_cast<size_t>(offset) : length;
  // The empty range at the clamped offset is the answer for single clicks, null text and double
  // clicks that miss a word.
  size_t start = p, end = p;
  if (text && click_count == 2) {
    if (p < length && is_word_byte(static_cast<unsigned char>(text[p]))) {
      while (start > 0 && is_word_byte(static_cast<unsigned char>(text[start - 1]))) start--;
      while (end < length && is_word_byte(static_cast<unsigned char>(text[end]))) end++;
    }
  } else if (text && click_count >= 3) {
    start = 0;
    // Looks back for two newlines in a row and starts right after them; a single newline doesn't
    // end a paragraph. In "ab\n\ncd" a click at 4 gives 4..6. Stopping at 2 keeps `i - 2` from
    // wrapping below zero.
    for (size_t i = p; i >= 2; i--) {
      if (text[i - 1] == '\n' && text[i - 2] == '\n') {
        start = i;
        break;
      }
    }
    end = length;
    // Written as `i + 1 < length` because `length - 1` would wrap around for an empty text.
    for (size_t i = p; i + 1 < length; i++) {
      if (text[i] == '\n' && text[i + 1] == '\n') {
        end = i;
        break;
      }
    }
  }
  if (out_start) *out_start = start;
  if (out_end) *out_end = end;
}

int32_t app_doc_select_unit(App* app, uint64_t offset, int32_t click_count, uint64_t* out_start, uint64_t* out_end) {
  // Set before anything can fail, so callers may use the range without checking the answer.
  if (out_start) *out_start = offset;
  if (out_end) *out_end = offset;
  if (!app || !app->reading_view) return 0;
  char* plain = nullptr;
  char* html = nullptr;
  if (!kwix_doc_export_text(app->reading_view, &plain, &html)) return 0;
  // The view's offset serves directly as a byte index into the exported text, so the two must
  // count alike.
  app_text_select_unit(plain, strlen(plain), offset, click_count, out_start, out_end);
  free(plain);
  free(html);
  return 1;
}

int32_t app_text_link_at(const char* text, size_t length, uint64_t offset, char* out, size_t size) {
  if (out && size > 0) out[0] = '\0';
  if (!text || !out || size == 0) return 0;
  const size_t q = offset < length ? static_cast<size_t>(offset) : length;
  size_t line_start = q;
  while (line_start > 0 && text[line_start - 1] != '\n') line_start--;
  size_t line_end = q;
  while (line_end < length && text[line_end] != '\n') line_end++;
  // Also spares the scan on lines that can't hold even the bare scheme.
  if (line_end - line_start < APP_LINK_MIN_LINE) return 0;
  for (size_t a = line_start; a + APP_LINK_MIN_LINE <= line_end; a++) {
    const size_t left = line_end - a;
    // The length is tested before memcmp, so the comparison never reads past the line.
    const bool http = left >= 7 && memcmp(text + a, "http://", 7) == 0;
    const bool https = left >= 8 && memcmp(text + a, "https://", 8) == 0;
    if (!http && !https) continue;
    size_t url_end = a;
    while (url_end < line_end) {
      const unsigned char c = static_cast<unsigned char>(text[url_end]);
      if (c <= 32 || c >= 128 || c == ')') break;
      url_end++;
    }
    // The position right behind the last byte counts as well, so a click on the address's trailing
    // edge finds it.
    bool taken = offset >= a && offset <= url_end;
    if (!taken) {
      // The word right before the address, or the word before "(" when the
      // address opens a parenthesis after a blank.
      size_t word_end = a;
      if (a >= line_start + 2 && text[a - 1] == '(' && text[a - 2] == ' ') word_end = a - 2;
      size_t word_start = word_end;
      while (word_start > line_start && is_word_byte(static_cast<unsigned char>(text[word_start - 1]))) word_start--;
      taken = word_start < word_end && offset >= word_start && offset < word_end;
    }
    if (!taken) continue;
    size_t n = url_end - a;
    if (n > size - 1) n = size - 1;
    memcpy(out, text + a, n);
    out[n] = '\0';
    return 1;
  }
  return 0;
}

void app_doc_context_menu_open(App* app, uint64_t offset, float layout_x, float layout_y) {
  if (!app) return;
  // Both are reset first, so a link from an earlier right press can't show up in this menu.
  app->doc_menu_has_link = 0;
  app->state.copy_buffer[0] = '\0';
  if (app->reading_view) {
    // A link the document itself knows comes first; only without one is the plain text searched
    // for a written-out address.
    if (kwix_doc_link_at(app->reading_view, offset, app->state.copy_buffer, sizeof app->state.copy_buffer)) {
      app->doc_menu_has_link = 1;
    } else {
      char* plain = nullptr;
      char* html = nullptr;
      if (kwix_doc_export_text(app->reading_view, &plain, &html)) {
        if (app_text_link_at(plain, strlen(plain), offset, app->state.copy_buffer, sizeof app->state.copy_buffer))
          app->doc_menu_has_link = 1;
        free(plain);
        free(html);
      }
    }
  }
  // The menu opens even when no link was found; the flag tells the two cases apart.
  app->state.reading_menu_open = 1;
  app->doc_menu_x = layout_x;
  app->doc_menu_y = layout_y;
}

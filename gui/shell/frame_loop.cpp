/*
 * Runs the desktop window on the calling thread, from set-up through repeated frames to tear-down.
 * A frame first gathers input, job results and a tick into one event list and dispatches it to
 * AppState, where the controllers raise request flags. The next stages carry out and clear those
 * flags, then the view model and document views are brought up to date, laid out and drawn, and
 * pacing decides whether to go on. This order lets a request raised by an event take effect in the
 * same frame. Set-up and tear-down mirror each other, since later parts borrow earlier ones.
 */
#include "gui/shell/frame_loop.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/crypto.h"
#include "gui/automation/automation.h"
#include "gui/job_requests.h"
#include "gui/job_system.h"
#include "gui/message_actions.h"
#include "gui/shell/app.h"
#include "gui/shell/app_input.h"
#include "gui/shell/app_window.h"
#include "gui/shell/file_dialog.h"
#include "gui/shell/frame_setup.h"
#include "gui/shell/gl_warm.h"
#include "gui/shell/live_events.h"
#include "gui/shell/skerro_log.h"
#include "gui/shell/sound.h"
#include "gui/shell/start_clock.h"
#include "gui/shell/themes_controller.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_field.h"
#include "gui/shell/ui_fonts.h"
#include "gui/shell/ui_render_walk.h"
#include "gui/shell/ui_scrollbar.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"
#include "kwix/kwix_compose.h"
#include "render/kwix_doc_export.h"
#include "render/kwix_view_api.h"
#include "render/kwix_view_opener.h"
#include "render/render_context.h"
#include "render/theme_registry.h"
#include "uikit/kit.h"

namespace {

// Set when app_run leaves a first-frame run without tear-down, so the loop's memory still has a
// pointer to it.
FrameLoop* g_left_running = nullptr;
#ifdef OMBRIX_FAILPOINTS
// Called with each event just before it is dispatched; null means no observer.
FrameLoopObserver g_observer = nullptr;
#endif
UiContext* g_left_ui = nullptr;

// One sixtieth of a second: 1000 / 60 ms.
constexpr float kFrameMs = 16.666666666666668f;
// The longest sleep of an idle window. Even with no input it wakes about four times a second, so
// ticks and job results still get through.
constexpr int32_t kWaitMs = 250;
constexpr int32_t kDelayedShotWaitMs = 50;
constexpr int32_t kPassphraseSize = 96;
// Counts characters without the terminator, so the clipboard call is given 16384 bytes.
constexpr int32_t kPasteMax = 16383;

// ---- Small helpers ----------------------------------------------------------------------

uint32_t packed(const ThemeColour& c) {
  // Red goes in the lowest byte and alpha in the highest: r 0x11, g 0x22, b 0x33, a 0x44 give
  // 0x44332211. Widening to unsigned before the shift keeps a large alpha out of a signed
  // integer's sign bit.
  return static_cast<uint32_t>(c.r) | static_cast<uint32_t>(c.g) << 8 | static_cast<uint32_t>(c.b) << 16 |
         static_cast<uint32_t>(c.a) << 24;
}

uint32_t theme_colour(const App* app, int index) { return packed(app->theme.style.palette[index]); }

uint64_t now_ms() { return SDL_GetTicks64(); }

// Settings and clipboard go through optional callbacks; when the host supplies none, the value is
// dropped without an error.
void setting_save(App* app, const char* key, const char* value) {
  if (app->services.settings_set) app->services.settings_set(app->services.user_data, key, value);
}

void clipboard_put(App* app, const char* text) {
  if (app->services.clipboard_set_text) app->services.clipboard_set_text(app->services.user_data, text);
}

bool sample_data(const App* app) { return std::strcmp(app->core_mode, "fake") == 0; }

// Hands out the next slot of the frame's event array, zeroed so that unused arguments read as 0.
// It returns null when the array is full, so a caller that writes straight to the result must have
// checked for room first.
UiEvent* append(UiEvent* events, int32_t* count) {
  if (*count >= FRAME_LOOP_EVENTS_MAX) return nullptr;
  UiEvent* ev = &events[(*count)++];
  std::memset(ev, 0, sizeof *ev);
  return ev;
}

// Frees both the shown document view and one still being built, and returns to the resting stage.
// Message id 0 stands for nothing open, so if a message is still selected, the next
// frame_reading_view sees a different id and opens it afresh.
void reading_view_drop(App* app, FrameLoop* loop) {
  kwix_view_free(loop->render, app->reading_view);
  app->reading_view = nullptr;
  kwix_view_free(loop->render, loop->reading_building);
  loop->reading_building = nullptr;
  loop->reading_stage = FRAME_READING_SHOWN;
  loop->reading_message_id = 0;
  loop->reading_error[0] = '\0';
}

// ---- Set-up -------------------------------------------------------------------------------

int32_t setup_fail(App* app, FrameLoop* loop, const char* phrase, const char* detail) {
  // The detail is printed with %s, which must not get null. It may also be SDL's own error text,
  // so it is used up before the tear-down makes further SDL calls.
  if (!detail || !detail[0]) detail = "(no detail)";
  skerro_log("startup: could not %s: %s", phrase, detail);
  // A hidden or first-frame run has nobody to close a message box, and the box would block until
  // someone did; such runs get the log line only.
  if (!app->hidden && !app->first_frame_exit) {
    char message[640];
    std::snprintf(message, sizeof message, "Ombrix could not %s.\n\n%s\n\nDetails are in Client_Data\\skerro.log.",
                  phrase, detail);
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Ombrix could not start", message, app->window);
  }
  // Tears down whatever was made so far, so app_run must not do it again after a failed set-up.
  frame_loop_teardown(app, loop);
  return FRAME_LOOP_SETUP_FAILED;
}

// Tries SDL's default renderer first and the software one second; only when both fail does set-up
// fail. A first-frame run asks for no vsync, so presenting its frame does not wait for the
// display.
int32_t setup_renderer(App* app) {
  const uint32_t vsync = app->first_frame_exit ? 0 : SDL_RENDERER_PRESENTVSYNC;
  if (gl_warm_wait()) skerro_log("startup: GL driver loaded while the core started");
  app->renderer = SDL_CreateRenderer(app->window, -1, vsync);
  if (!app->renderer) app->renderer = SDL_CreateRenderer(app->window, -1, SDL_RENDERER_SOFTWARE | vsync);
  if (!app->renderer) return -1;
  int lw = 0, lh = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(app->window, &lw, &lh);
  SDL_GetRendererOutputSize(app->renderer, &pw, &ph);
  // Pixels per logical unit: 2000 pixels across a 1000-unit window give 2.0. A result outside 0.25
  // to 8, or a size of zero, falls back to 1.0 so that a bad reading cannot distort the theme's
  // metrics.
  float scale = lw > 0 && pw > 0 ? static_cast<float>(pw) / static_cast<float>(lw) : 1.0f;
  if (!(scale >= 0.25f && scale <= 8.0f)) scale = 1.0f;
  app->content_scale = scale;
  theme_scale_metrics(&app->theme, scale);
  SDL_Log("skerro logical %dx%d pixels %dx%d scale %.2f", lw, lh, pw, ph, static_cast<double>(scale));
  return 0;
}

}  // namespace

// Builds the window, renderer, text renderer, fonts, layout engine and view model in the order in
// which each needs the one before. Clearing the whole struct leaves unmade parts null for the
// tear-down of a failed set-up, and it means FrameLoop must stay plain data. The function returns
// either FRAME_LOOP_OK or the code of setup_fail, which has already cleaned up.
int32_t frame_loop_setup(App* app, FrameLoop* loop) {
  std::memset(loop, 0, sizeof *loop);
  // Quit signals only set a flag the loop reads; SDL's own handlers stay off.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  // The hint above has to be in place by now, because SDL installs its signal handlers during
  // initialisation.
  if (SDL_Init(SDL_INIT_VIDEO) != 0) return setup_fail(app, loop, "initialise the display", SDL_GetError());
  FrameSetupFit fit;
  frame_setup_apply(app, &fit);
  app->list_width_frac = splitter_load_fraction(&app->services);
  uint32_t flags = SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (app->hidden) flags |= SDL_WINDOW_HIDDEN;
  // The window grows with the zoom because drawing is scaled by it too: a base width of 1000 at
  // zoom 1.25 opens 1250 wide and still has 1000 units for the layout. The minimum size below
  // follows the same rule.
  const int width = static_cast<int>(static_cast<float>(fit.base_width) * app->zoom);
  const int height = static_cast<int>(static_cast<float>(fit.base_height) * app->zoom);
  app->window = app_window_open(sample_data(app) ? "Ombrix (fake data)" : "Ombrix", width, height, flags);
  if (!app->window) return setup_fail(app, loop, "open its window", SDL_GetError());
  app_window_setup(app->window);
  SDL_SetWindowMinimumSize(app->window, static_cast<int>(static_cast<float>(APP_WINDOW_MIN_WIDTH) * app->zoom),
                           static_cast<int>(static_cast<float>(APP_WINDOW_MIN_HEIGHT) * app->zoom));
  app_window_apply_titlebar(app->window, app->state.titlebar_colour, &app->theme);
  app_quit_signal_install();
  if (setup_renderer(app) != 0) return setup_fail(app, loop, "create a renderer", SDL_GetError());
  if (render_ctx_create(app->renderer, &loop->render) != RENDER_OK)
    return setup_fail(app, loop, "set up its text renderer", SDL_GetError());
  // The themes controller only borrows this context; the tear-down takes it back before the
  // context is destroyed.
  themes_controller_set_render_context(loop->render);
  if (platform_ui_fonts_load(loop->render) != UI_FONTS_OK)
    return setup_fail(app, loop, "load any text font",
                      "No system UI font (Segoe UI, Tahoma, Arial or Verdana) could be opened.");
  app_apply_theme_fonts(app, loop->render);
  UiContext* ui = nullptr;
  if (ui_context_create(render_measure_text_fn(loop->render), render_ctx_text_engine(loop->render), &ui) !=
      UI_CONTEXT_OK)
    return setup_fail(app, loop, "create its layout engine", nullptr);
  app->ui_ctx = ui;
  // The nothrow form turns lack of memory into an ordinary set-up failure with a message, instead
  // of an exception.
  loop->view = new (std::nothrow) ViewModel();
  if (!loop->view) return setup_fail(app, loop, "create its layout engine", nullptr);
  loop->file_dialog_type = file_dialog_event_register();
  loop->text_input_on = 0;
  // SDL2 on the desktop starts with text input on, so it is switched off here to agree with
  // text_input_on. frame_platform switches it on when a field gets the focus.
  SDL_StopTextInput();
  loop->start_ms = now_ms();
  // Started last, when the window, renderer and layout it works with exist.
  if (app->automation && !automation_transport_start(app)) {
    app->state.running = 0;
    return setup_fail(app, loop, "start automation mode", "The automation socket could not be created (see skerro.log).");
  }
  return FRAME_LOOP_OK;
}

namespace {

// ---- frame_collect: wait, window events, pointer, splitter -----------------------------

void frame_wait(App* app, FrameLoop* loop) {
  // Sleeps until there is input, but only if no work is waiting for a frame. The first frame does
  // not wait, and a toast, a pending pointer release, automation or a document being built keeps
  // the frames coming. With a null event SDL leaves what arrived in the queue, so
  // app_pump_sdl_events still sees it.
  if (loop->frames == 0) return;
  if (app->first_frame_exit) {
    if (app->screenshot_delay_ms > 0) SDL_WaitEventTimeout(nullptr, kDelayedShotWaitMs);
    return;
  }
  // A message being opened takes its next slice at once.
  if (app->state.toast_ms <= 0 && app->pointer_countdown == 0 && !automation_active() &&
      loop->reading_stage == FRAME_READING_SHOWN)
    SDL_WaitEventTimeout(nullptr, kWaitMs);
}

// Turns the window's pointer state into what the layout engine expects. With the button up but a
// countdown left, the pointer is still reported as down with a release pending, so a press and
// release within one frame can still be seen as a click.
void frame_pointer(App* app, FrameLoop* loop) {
  if (app->window) app_pointer_update(app);
  UiPointerInput* p = &app->pointer_input;
  if (app->pointer_down) {
    p->down = 1;
    p->release_pending = 0;
  } else if (app->pointer_countdown > 0) {
    p->down = 1;
    p->release_pending = 1;
  } else {
    p->down = 0;
    p->release_pending = 0;
  }
  p->new_press = app->clicked_this_frame;
  p->shift = (SDL_GetModState() & KMOD_SHIFT) ? 1 : 0;
  p->click_count = app->click_count;
  // Lowered after it was read above, so a countdown of 1 still gives this frame its pending
  // release.
  if (app->pointer_countdown > 0) app->pointer_countdown--;
  const uint64_t now = now_ms();
  // The first frame has no predecessor, and two frames may fall on the same millisecond; both
  // count as 16 ms so that the frame time is not zero.
  float seconds = 0.016f;
  if (loop->previous_frame_ms != 0 && now > loop->previous_frame_ms)
    seconds = static_cast<float>(now - loop->previous_frame_ms) / 1000.0f;
  loop->previous_frame_ms = now;
  loop->input.frame_time = seconds;
}

// Where a press on a bar grabs its thumb: the offset inside the thumb, or
// the thumb's middle when the press is on the track.
float grab_offset(float pointer_y, float thumb_top, float thumb_height) {
  // For a thumb from 100 to 140, a press at 110 gives 10 and the thumb stays put under the
  // pointer. A press on the track at 300 gives 20, so the thumb's middle jumps to the pointer.
  if (pointer_y >= thumb_top && pointer_y <= thumb_top + thumb_height) return pointer_y - thumb_top;
  return thumb_height / 2.0f;
}

bool in_box(const KitBox& b, float x, float y) {
  return x >= b.x && x <= b.x + b.width && y >= b.y && y <= b.y + b.height;
}

// Finds the bar under the pointer and records which one is dragged and where it was grabbed. The
// reading pane's bar is tested first, then the kit's containers in order, and the first hit ends
// the search. With no hit both drag flags stay 0.
void scroll_drag_start(App* app, FrameLoop* loop, float x, float y) {
  KitBox box{};
  float thumb = 0, top = 0;
  if (ui_reading_scrollbar_geometry(app->ui_ctx, loop->view, &box, &thumb, &top) && in_box(box, x, y)) {
    loop->reading_drag = 1;
    loop->grab_offset = grab_offset(y, top, thumb);
    return;
  }
  for (int32_t i = 0; i < ui_scroll_container_count(); i++) {
    const char* id = ui_scroll_container_name(i);
    if (!id || !ui_scrollbar_geometry(app->ui_ctx, id, &box, &thumb) || !in_box(box, x, y)) continue;
    float position = 0, content = 0, viewport = 0;
    ui_scroll_get(app->ui_ctx, id, &position, &content, &viewport);
    // The part of the content that does not fit. With content 1000, viewport 400 and position -300
    // the range is 600; a bar 200 high with a thumb of 50 then has its thumb at 150 * 300 / 600 =
    // 75 below the bar's top. Content that fits puts the thumb at the top.
    const float range = content - viewport;
    // The kit keeps a scrolled container's position negative.
    const float thumb_top = box.y + (range > 0 ? (box.height - thumb) * -position / range : 0.0f);
    app->scroll_container_drag = 1;
    // The container is remembered by name and not by index, so the drag stays with it if the list
    // of containers changes between frames.
    str_copy_bounded(loop->drag_container, sizeof loop->drag_container, id);
    loop->grab_offset = grab_offset(y, thumb_top, thumb);
    return;
  }
}

// Moves the dragged content to match the pointer. A kit container is scrolled directly through the
// layout context, while the reading pane's offset lives in AppState and is changed by an event
// like other input. Letting the button go ends both kinds of drag.
void frame_scroll_drags(App* app, FrameLoop* loop, UiEvent* events, int32_t* count) {
  if (!app->pointer_down) {
    app->scroll_container_drag = 0;
    loop->reading_drag = 0;
    return;
  }
  // Checking for room here is what allows the result of append to be used below without a test.
  if (*count >= FRAME_LOOP_EVENTS_MAX || !app->ui_ctx) return;
  const float x = app->pointer_input.x, y = app->pointer_input.y;
  if (!app->scroll_container_drag && !loop->reading_drag && !app->split_dragging)
    scroll_drag_start(app, loop, x, y);
  KitBox box{};
  float thumb = 0, top = 0;
  if (app->scroll_container_drag && ui_scrollbar_geometry(app->ui_ctx, loop->drag_container, &box, &thumb)) {
    // The distance the thumb can travel. With a bar at 100, 200 high, a thumb of 50 and a grab
    // offset of 10, a pointer at 185 gives (185 - 10 - 100) / 150 = 0.5. A thumb that fills its
    // bar has no travel and must not be divided by.
    const float divisor = box.height - thumb;
    if (divisor > 0) ui_scroll_set_fraction(app->ui_ctx, loop->drag_container, (y - loop->grab_offset - box.y) / divisor);
  } else if (loop->reading_drag && ui_reading_scrollbar_geometry(app->ui_ctx, loop->view, &box, &thumb, &top)) {
    const float range = loop->view->reading_content_height - loop->view->reading_view_height;
    const float divisor = box.height - thumb;
    if (range <= 0 || divisor <= 0) return;
    float fraction = (y - loop->grab_offset - box.y) / divisor;
    // The pointer may leave the bar at either end during a drag; the content then stays at its
    // first or last position.
    if (fraction < 0) fraction = 0;
    if (fraction > 1) fraction = 1;
    UiEvent* ev = append(events, count);
    // With a scroll offset of 100, a range of 600 and a fraction of 0.5 the word is 100 - 300 =
    // -200, and subtracting it from 100 gives the wanted 300.
    ev->kind = UI_EVENT_LIST_SCROLL_DRAG;
    // The controller subtracts the word from the offset: this lands on range x fraction.
    ev->args.scroll_delta[1] = app->state.reading_scroll - range * fraction;
  }
}

// ---- frame_collect: events to the controllers ----------------------------------------------

void frame_caret_keys(App* app, UiEvent* events, int32_t count) {
  // Rewrites Up and Down in a focused text field into a field event with the new caret position.
  // Finding the character above or below needs the laid-out lines, which the dispatcher is not
  // given, so it happens here before dispatch.
  const int32_t focus = app->state.focus;
  if (focus < 1 || focus > FOCUS_LIST_BLOCK || !app->ui_ctx) return;
  TextField* field = text_field_focused(&app->state);
  if (!field) return;
  for (int32_t i = 0; i < count; i++) {
    UiEvent* ev = &events[i];
    if (ev->kind != UI_EVENT_KEY) continue;
    const int32_t key = ev->args.click.first;
    if (key != UI_KEY_UP && key != UI_KEY_DOWN) continue;
    int32_t caret = 0;
    // When the layout finds no vertical move, the key event is left as it is and the controllers
    // handle it.
    if (!ui_field_caret_vertical(app->ui_ctx, focus, field->caret, key == UI_KEY_UP ? -1 : 1, &caret)) continue;
    // Shift has to be read before the arguments are cleared on the next line; it travels on as the
    // third argument.
    const int32_t shift = (ev->args.click.second & UI_KEY_MOD_SHIFT) ? 1 : 0;
    std::memset(&ev->args, 0, sizeof ev->args);
    ev->kind = UI_EVENT_FIELD;
    ev->args.click.first = focus;
    ev->args.click.second = caret;
    ev->args.click.third = shift;
  }
}

// Fills one fixed array from several sources and dispatches it in order. Each source is offered
// only the room the earlier ones left, so their order is also their priority when the array is
// nearly full. Nothing is dispatched until the gathering is done.
void frame_collect(App* app, FrameLoop* loop) {
  UiEvent events[FRAME_LOOP_EVENTS_MAX];
  int32_t count = 0;
  // Reset before the events are pumped, so that wheel movement counts for one frame only;
  // frame_draw hands the value to the layout.
  app->wheel_delta_y = 0;
  frame_wait(app, loop);
  // Taken while the array is still empty, so a quit signal is sure of its slot.
  if (app_quit_signal_take()) {
    UiEvent* quit = append(events, &count);
    quit->kind = UI_EVENT_QUIT;
  }
  count += app_pump_sdl_events(app, events + count, FRAME_LOOP_EVENTS_MAX - count);
  frame_pointer(app, loop);
  splitter_update(app);
  frame_scroll_drags(app, loop, events, &count);
  if (app->ui_ctx) {
    // The layout engine gets the pointer first and is then asked for the events that follow from
    // it.
    ui_pointer_update(app->ui_ctx, &app->pointer_input);
    count += ui_event_drain(app->ui_ctx, events + count, FRAME_LOOP_EVENTS_MAX - count);
  }
  if (app->jobs) {
    // Progress is posted ahead of completion, so the controllers do not see a job's progress after
    // its end. Both go through the ring that is drained just below and can therefore arrive in
    // this same frame.
    job_post_progress(app->jobs, &app->state.ring);
    job_post_done(app->jobs, &app->state.ring);
  }
  count += ui_event_ring_drain(&app->state.ring, events + count, FRAME_LOOP_EVENTS_MAX - count);
  frame_caret_keys(app, events, count);
  // The tick comes last, after the input of the frame, and is left out when the array is full. It
  // carries the frame's length in whole milliseconds: 0.25 s gives 250, and anything below 1 ms is
  // sent as 16 so that time still moves on.
  if (count < FRAME_LOOP_EVENTS_MAX) {
    UiEvent* tick = append(events, &count);
    tick->kind = UI_EVENT_TICK;
    const int32_t ms = static_cast<int32_t>(loop->input.frame_time * 1000.0f);
    tick->args.click.first = ms > 0 ? ms : 16;
  }
  for (int32_t i = 0; i < count; i++) {
#ifdef OMBRIX_FAILPOINTS
    if (g_observer) g_observer(&events[i]);
#endif
    ui_event_dispatch(&app->state, &events[i]);
  }
}

// ---- frame_requests: jobs, core-side requests, settings ---------------------------------------

void passphrase_fill(App* app) {
  // Asks the core for a random passphrase, puts it into both the password and the confirmation
  // field, and shows it for writing down. When the core reports a failure, the fields and the
  // message stay unchanged.
  char passphrase[kPassphraseSize];
  std::memset(passphrase, 0, sizeof passphrase);
  AppState* s = &app->state;
  if (app->ops.random_passphrase(app->ops.state, passphrase, sizeof passphrase) == CORE_CODE_DONE) {
    // The length is taken with strlen below, so the buffer is terminated here whatever the
    // callback wrote.
    passphrase[sizeof passphrase - 1] = '\0';
    const int32_t length = static_cast<int32_t>(std::strlen(passphrase));
    TextField* fields[] = {&s->password_field, &s->password_confirm_field};
    for (TextField* f : fields) {
      // With everything selected the insertion replaces the old text instead of adding to it.
      text_field_select_all(f);
      text_field_insert(f, passphrase, length);
    }
    std::snprintf(s->security_message, sizeof s->security_message, "Write down this passphrase: %s", passphrase);
  }
  // Runs on failure too, since the callback may have written part of a passphrase before it gave
  // up.
  crypto_wipe(passphrase, sizeof passphrase);
}

// Carries out requests the core answers directly, without a job. Each flag is cleared even if the
// matching callback is absent, so an unsupported request is dropped and not tried again in each
// frame.
void frame_core_requests(App* app, FrameLoop* loop) {
  AppState* s = &app->state;
  if (s->security_cancel_request && app->ops.security_op_cancel) app->ops.security_op_cancel(app->ops.state);
  s->security_cancel_request = 0;
  if (s->passphrase_request && app->ops.random_passphrase) passphrase_fill(app);
  s->passphrase_request = 0;
  if (s->security_op_running && app->ops.security_op_progress)
    std::snprintf(s->security_message, sizeof s->security_message, "Processing coin files: %d%%",
                  app->ops.security_op_progress(app->ops.state));
  // Takes message content away on a lock: both document views are freed, the clipboard is cleared
  // if the text there is the program's own, and the copy buffer is overwritten.
  if (s->lock_views_drop_request) {
    reading_view_drop(app, loop);
    kwix_view_free(loop->render, loop->preview_view);
    loop->preview_view = nullptr;
    if (app->services.clipboard_clear_if_ours) app->services.clipboard_clear_if_ours(app->services.user_data);
    crypto_wipe(s->copy_buffer, sizeof s->copy_buffer);
  }
  s->lock_views_drop_request = 0;
  if (s->lock_idle_save_request) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", s->lock_idle_minutes);
    setting_save(app, "lock_idle_minutes", text);
  }
  s->lock_idle_save_request = 0;
}

// Starts the work the controllers asked for during dispatch. Without a job system the first group
// is still passed on, with a null one, while the second group and the core requests are left
// alone.
void frame_requests(App* app, FrameLoop* loop) {
  AppState* s = &app->state;
  if (app->jobs) {
    // Comes after frame_collect has dispatched the completion events, so the controllers are done
    // with a job's result before the job goes away.
    job_reap_delivered(app->jobs);
    job_requests_submit(s, app->jobs, JOB_REQUESTS_GROUP_FIRST);
    frame_core_requests(app, loop);
    job_requests_submit(s, app->jobs, JOB_REQUESTS_GROUP_SECOND);
  } else {
    job_requests_submit(s, nullptr, JOB_REQUESTS_GROUP_FIRST);
  }
  themes_controller_tick(app);
  // An empty id is not saved, but the flag is cleared all the same.
  if (s->disclaimer_save_request && s->accepted_disclaimer_id[0])
    setting_save(app, "disclaimer", s->accepted_disclaimer_id);
  s->disclaimer_save_request = 0;
  // "Not now" on the coin-file password holds across starts until the key moves on.
  if (s->save_skip_request && s->skipped_key[0]) setting_save(app, "coin_protection_dismissed", s->skipped_key);
  s->save_skip_request = 0;
}

// ---- frame_platform: the window and the platform ---------------------------------------------

void fullscreen_toggle(App* app, FrameLoop* loop) {
  // SDL's desktop fullscreen value contains the plain fullscreen bit, so the test below recognises
  // both modes.
  const uint32_t flags = SDL_GetWindowFlags(app->window);
  if (flags & SDL_WINDOW_FULLSCREEN) {
    // The window is maximised again only if leaving fullscreen worked and it was maximised on the
    // way in.
    if (SDL_SetWindowFullscreen(app->window, 0) == 0 && loop->was_maximised) SDL_MaximizeWindow(app->window);
  } else {
    // Noted before the switch, as the flags may no longer show it once the window is fullscreen.
    loop->was_maximised = (flags & SDL_WINDOW_MAXIMIZED) ? 1 : 0;
    SDL_SetWindowFullscreen(app->window, SDL_WINDOW_FULLSCREEN_DESKTOP);
  }
}

// Reads the clipboard into a paste event and dispatches it at once, without the ring. A missing
// callback, lack of memory, a non-zero return or empty text all end in no paste.
void paste_dispatch(App* app) {
  if (!app->services.clipboard_get_text) return;
  UiEvent* ev = new (std::nothrow) UiEvent();
  if (!ev) return;
  if (app->services.clipboard_get_text(app->services.user_data, ev->args.paste.text, kPasteMax + 1) == 0 &&
      ev->args.paste.text[0]) {
    ev->kind = UI_EVENT_PASTE;
    ev->args.paste.length = static_cast<int32_t>(std::strlen(ev->args.paste.text));
    ui_event_dispatch(&app->state, ev);
  }
  delete ev;
}

void frame_window_requests(App* app, FrameLoop* loop) {
  AppState* s = &app->state;
  // Handled ahead of the apply request, because a colour read from the window raises that request
  // itself and is then applied and saved in the same frame. A failed or empty reading changes
  // nothing.
  if (s->titlebar_query_request) {
    char colour[APP_TITLEBAR_COLOUR_SIZE] = "";
    if (app_window_read_titlebar_colour(app->window, s->titlebar_colour, colour) && colour[0]) {
      str_copy_bounded(s->titlebar_colour, sizeof s->titlebar_colour, colour);
      text_field_set_text(&s->titlebar_field, colour);
      s->titlebar_apply_request = 1;
    }
    s->titlebar_query_request = 0;
  }
  if (s->titlebar_apply_request) {
    app_window_apply_titlebar(app->window, s->titlebar_colour, &app->theme);
    setting_save(app, "titlebar", s->titlebar_colour);
    s->titlebar_apply_request = 0;
  }
  if (s->fullscreen_toggle_request && app->window) fullscreen_toggle(app, loop);
  s->fullscreen_toggle_request = 0;
  if (s->paste_request) paste_dispatch(app);
  s->paste_request = 0;
  if (s->sound_play_request && app->services.play_sound)
    app->services.play_sound(app->services.user_data, s->sound_file, s->sound_volume);
  s->sound_play_request = 0;
  if (s->sound_save_request) {
    char volume[16];
    std::snprintf(volume, sizeof volume, "%d", s->sound_volume);
    setting_save(app, "sound_file", s->sound_file);
    setting_save(app, "sound_volume", volume);
    s->sound_save_request = 0;
  }
}

// Puts a new theme into effect everywhere it has left a trace. Document views carry the old
// colours and are dropped; frame_reading_view opens the message again later in the same frame.
void frame_theme_change(App* app, FrameLoop* loop) {
  AppState* s = &app->state;
  // A theme picked, or the installed themes changed under the current one.
  if (!s->theme_apply_request && !s->theme_changed) return;
  s->theme_apply_request = 0;
  s->theme_changed = 0;
  theme_apply_or_dark(app, &app->theme);
  str_copy_bounded(app->theme_id, sizeof app->theme_id, s->theme_name);
  reading_view_drop(app, loop);
  // The scale goes onto the newly applied theme just as setup_renderer put it onto the first one,
  // and before the fonts are set from it.
  theme_scale_metrics(&app->theme, app->content_scale);
  app_apply_theme_fonts(app, loop->render);
  // The font ids stay while their faces change: measured widths are stale.
  kit_reset_measure_cache();
  app_window_apply_titlebar(app->window, s->titlebar_colour, &app->theme);
  setting_save(app, "theme", app->theme_id);
}

void frame_platform(App* app, FrameLoop* loop) {
  AppState* s = &app->state;
  // The title is set only when the address differs from the one last shown. title_shown covers the
  // first frame, where an empty address would equal the zeroed copy and leave the window without
  // its title.
  if (app->window && (!loop->title_shown || std::strcmp(loop->title_identity, s->identity_address) != 0)) {
    app_window_set_title(app->window, s->identity_address, sample_data(app) ? 1 : 0);
    str_copy_bounded(loop->title_identity, sizeof loop->title_identity, s->identity_address);
    loop->title_shown = 1;
  }
  frame_window_requests(app, loop);
  frame_theme_change(app, loop);
  if (s->open_path_request) {
    const char* location = s->open_path;
    // Three choices in order: the path asked for, the downloads folder, then the fallback folder.
    // An empty or null answer moves on to the next, and if none is left nothing is opened.
    if (!location[0] && app->services.downloads_folder) location = app->services.downloads_folder(app->services.user_data);
    if ((!location || !location[0]) && app->services.fallback_folder)
      location = app->services.fallback_folder(app->services.user_data);
    if (location && location[0] && app->services.open_url) app->services.open_url(app->services.user_data, location);
    s->open_path_request = 0;
  }
  app_file_dialogs_step(app);
  if (s->copy_address_request) clipboard_put(app, s->identity_address);
  s->copy_address_request = 0;
  // Comes after the address, so if both copies are asked for in one frame, the buffer's text is
  // what remains on the clipboard.
  if (s->copy_buffer_request) clipboard_put(app, s->copy_buffer);
  s->copy_buffer_request = 0;
  // SDL's text input follows the focus, and text_input_on limits the calls to the frames in which
  // that changes.
  const bool focused = text_field_focused(s) != nullptr;
  if (focused && !loop->text_input_on) {
    SDL_StartTextInput();
    loop->text_input_on = 1;
  } else if (!focused && loop->text_input_on) {
    SDL_StopTextInput();
    loop->text_input_on = 0;
  }
}

// ---- frame_views: view model and document views -----------------------------------------------

void frame_open_draft(App* app) {
  // Opens the selected draft in the compose window once its content is there. The request survives
  // frames in which compose is busy or the row has not been fetched, and is tried again; leaving
  // the drafts folder cancels it.
  AppState* s = &app->state;
  if (!s->open_in_compose || s->compose_busy) return;
  if (s->current_folder != GUI_FOLDER_DRAFTS) {
    s->open_in_compose = 0;
    return;
  }
  const FolderBlock& block = s->folders[GUI_FOLDER_DRAFTS];
  // Both upper bounds matter: row_count is how many rows the folder block holds, and APP_PAGE_ROWS
  // limits the row to one page before it is used as an index.
  if (s->selected_row < 0 || s->selected_row >= block.row_count || s->selected_row >= APP_PAGE_ROWS) return;
  const MessageDetail& detail = block.fetched[s->selected_row];
  if (detail.id == 0) return;
  s->open_in_compose = 0;
  compose_load_message(s, &detail);
}

// Builds the compose preview once, when it is switched on, and frees it when compose or the
// preview closes. While a view exists the text is not built again, so later edits appear after the
// preview has been reopened.
void frame_preview(App* app, FrameLoop* loop) {
  AppState* s = &app->state;
  if (!(s->compose_open && s->compose_preview)) {
    kwix_view_free(loop->render, loop->preview_view);
    loop->preview_view = nullptr;
    return;
  }
  if (loop->preview_view) return;
  uint8_t* bytes = nullptr;
  size_t length = 0;
  loop->preview_error[0] = '\0';
  if (compose_build_kwix(s->compose_subject, s->compose_body, &s->compose_styles, &bytes, &length,
                         loop->preview_error, sizeof loop->preview_error))
    loop->preview_view = kwix_view_from_bytes(loop->render, bytes, length, loop->preview_error, sizeof loop->preview_error);
  std::free(bytes);
  // A failed build turns the preview off, so it is not attempted again in each frame; the reason
  // stays in preview_error.
  if (!loop->preview_view) s->compose_preview = 0;
}

// The fetched message open in the reading pane: the selected search hit's
// while search results are shown, else the selected page row's; only once
// the fetched record is that message's, so a body never outlives its row.
const MessageDetail* reading_message(AppState* s) {
  MessageDetail* detail = nullptr;
  const MessageRow* row = open_message_row(s, nullptr, &detail);
  if (!row || !detail || detail->id == 0 || detail->id != row->id) return nullptr;
  return detail;
}

// What the opener's worker needs to prepare the message's document view.
KwixOpenRequest reading_request(App* app, FrameLoop* loop, const MessageDetail* detail) {
  KwixOpenRequest r;
  // A new number for each request. The collecting side asks for the latest one, so a document
  // prepared for a message the user has already left is not taken for the current one.
  r.id = ++loop->reading_request;
  // A message with its own document file is shown from that; otherwise the document is made from
  // subject and body.
  if (detail->document_path[0]) {
    r.path = detail->document_path;
  } else {
    r.subject = detail->subject;
    r.body = detail->body;
  }
  r.text_colour = loop->reading_text_colour;
  r.background = loop->reading_background;
  r.font_size = app->theme.style.metrics[THEME_METRIC_FONT_SIZE_BODY];
  r.want_kit = kwix_view_kit_needed();
  return r;
}

// The frame that opens a message hands its document to the worker.
void reading_view_open(App* app, FrameLoop* loop, const MessageDetail* detail) {
  // The worker is started with the first message opened and kept until tear-down. If it cannot
  // start, nothing is submitted and reading_view_collect does the preparing; the next message
  // tries to start it again.
  if (!loop->opener) loop->opener = kwix_view_opener_start();
  if (loop->opener) kwix_view_opener_submit(loop->opener, reading_request(app, loop, detail));
}

// A preparing frame finishes the view once the worker has the document (or
// prepares it itself when the worker could not start).
void reading_view_collect(App* app, FrameLoop* loop, const MessageDetail* detail) {
  KwixViewPrepared* prepared = loop->opener ? kwix_view_opener_take(loop->opener, loop->reading_request)
                                            : kwix_view_prepare_request(reading_request(app, loop, detail));
  // Not ready yet: the stage stays at preparing, which also keeps frame_wait from sleeping, so the
  // next frame asks again.
  if (!prepared) return;
  // Leaves the glyph work out of the finishing step, so that it can be spread over the frames of
  // the prewarm stage.
  prepared->defer_prewarm = true;
  loop->reading_building =
      kwix_view_finish_prepared(loop->render, prepared, loop->reading_error, sizeof loop->reading_error);
  if (!loop->reading_building) SDL_Log("skerro: KWIX pane: %s", loop->reading_error);
  // A failure goes straight to the resting stage with no view, and the error text is what the pane
  // then has to show.
  loop->reading_stage = loop->reading_building ? FRAME_READING_PREWARM : FRAME_READING_SHOWN;
}

// Brings a message into the reading pane in stages, at most one per frame, so that opening a long
// document does not hold up the window: preparing, prewarm, lay out, show, shown. Another message
// or other theme colours throw the work away and start again from the beginning.
void frame_reading_view(App* app, FrameLoop* loop) {
  AppState* s = &app->state;
  const MessageDetail* detail = reading_message(s);
  const uint32_t text = theme_colour(app, THEME_COLOUR_TEXT);
  const uint32_t background = theme_colour(app, THEME_COLOUR_BACKGROUND);
  const uint64_t id = detail ? detail->id : 0;
  if (id != loop->reading_message_id || text != loop->reading_text_colour || background != loop->reading_background) {
    reading_view_drop(app, loop);
    // Selection offsets count characters of the old document and mean nothing in the new one. The
    // posted heights are zeroed below so that the new document's size is reported even if it
    // happens to match the old.
    s->doc_selection_start = s->doc_selection_end = 0;
    s->doc_select_all = 0;
    s->reading_menu_open = 0;
    loop->posted_content_height = loop->posted_viewport_height = 0;
    loop->reading_text_colour = text;
    loop->reading_background = background;
    loop->reading_message_id = id;
    if (detail) {
      loop->reading_stage = FRAME_READING_PREPARING;
      reading_view_open(app, loop, detail);
    }
  } else if (loop->reading_stage == FRAME_READING_PREPARING) {
    // detail is not null here: this stage is entered only with a message open, and the id has just
    // been found unchanged.
    reading_view_collect(app, loop, detail);
  } else if (loop->reading_stage == FRAME_READING_PREWARM) {
    // Each frame does one slice; the stage moves on when the call reports that the glyphs are
    // done.
    if (kwix_view_prewarm_glyph_slice(loop->reading_building)) loop->reading_stage = FRAME_READING_LAY_OUT;
  } else if (loop->reading_stage == FRAME_READING_LAY_OUT) {
    // The view will fill the placeholder's box of the last layout.
    float width = 0, height = 0;
    if (ui_element_rect(app->ui_ctx, "reading_body", -1, nullptr, nullptr, &width, &height))
      kwix_view_lay_out(loop->reading_building, width, height);
    loop->reading_stage = FRAME_READING_SHOW;
  } else if (loop->reading_stage == FRAME_READING_SHOW) {
    // Ownership passes from the loop to the app. The building pointer is cleared so that
    // reading_view_drop does not free the same view twice.
    app->reading_view = loop->reading_building;
    loop->reading_building = nullptr;
    loop->reading_stage = FRAME_READING_SHOWN;
  }
  // Filled in after view_model_build has run for this frame. The model only borrows the view and
  // the error text, so both must outlive the drawing of the frame.
  ViewModel* v = loop->view;
  v->reading_view = app->reading_view;
  v->reading_view_error = loop->reading_error[0] ? loop->reading_error : nullptr;
  v->reading_view_pending = loop->reading_stage != FRAME_READING_SHOWN;
  v->reading_font_notice = app->reading_view ? kwix_view_font_notice(app->reading_view) : nullptr;
  v->list_split_fraction = app->list_width_frac;
  v->list_split_dragging = app->split_dragging;
}

void frame_selection(App* app) {
  // Applies the selection to the shown document and carries out a copy request. Select all needs
  // the length of the exported text, since that is where the end offset lies. Without a view the
  // function leaves the requests untouched.
  AppState* s = &app->state;
  KwixViewHandle* view = app->reading_view;
  if (!view) return;
  char* plain = nullptr;
  char* html = nullptr;
  if (s->doc_select_all && kwix_doc_export_text(view, &plain, &html)) {
    s->doc_selection_start = 0;
    s->doc_selection_end = static_cast<int32_t>(std::strlen(plain));
    s->doc_select_all = 0;
  }
  std::free(plain);
  std::free(html);
  // Both pointers are used again for the copy below and freed at the end, so they must not keep
  // the addresses just released.
  plain = html = nullptr;
  kwix_view_set_selection(view, static_cast<uint64_t>(s->doc_selection_start),
                          static_cast<uint64_t>(s->doc_selection_end), theme_colour(app, THEME_COLOUR_SURFACE_SELECTED));
  if (!s->doc_copy_request) return;
  s->doc_copy_request = 0;
  // Equal start and end mean that nothing is selected, and a copy then takes the whole document.
  const bool whole = s->doc_selection_start == s->doc_selection_end;
  const int ok = whole ? kwix_doc_export_text(view, &plain, &html)
                       : kwix_doc_export_range(view, static_cast<uint64_t>(s->doc_selection_start),
                                               static_cast<uint64_t>(s->doc_selection_end), &plain, &html);
  if (ok) {
    // The rich form is used only if the user did not ask for plain text and the host can take it;
    // otherwise the plain text goes on the clipboard.
    if (!s->doc_copy_plain && app->services.clipboard_set_rich)
      app->services.clipboard_set_rich(app->services.user_data, plain, html);
    else
      clipboard_put(app, plain);
  }
  std::free(plain);
  std::free(html);
}

// A draft is opened before the model is built so that compose appears in this frame. The document
// steps come after it because they write into the finished model.
void frame_views(App* app, FrameLoop* loop) {
  app_state_frame_reset(&app->state);
  frame_open_draft(app);
  view_model_build(&app->state, loop->view);
  app->view = loop->view;
  frame_preview(app, loop);
  frame_reading_view(app, loop);
  frame_selection(app);
}

// ---- frame_draw and frame_pacing: layout, draw, screenshot, present, pacing -------------------

// Whether this frame shows a page of the Inbox: its rows, or, for an empty
// Inbox whose page was read, the line that says it holds none (not the
// loading line).
bool frame_shows_inbox_page(const AppState* s, const ViewModel* v) {
  if (v->setup_stage != 0 || s->dest_pane != 0 || s->current_folder != GUI_FOLDER_INBOX || v->search_active)
    return false;
  if (v->list_row_count >= 1) return true;
  return s->folder_pages[GUI_FOLDER_INBOX] >= 1 && !v->list_loading;
}

// The start-up figures, each once: the first frame presented and the first
// frame that shows the Inbox's first page, empty or not, as time since the
// process started (and the shared monotonic clock, for a parent that timed
// the start).
void frame_start_figures(App* app, FrameLoop* loop) {
  // frame_draw has already raised the count, so 1 means the first frame. If that frame shows the
  // Inbox as well, its line is logged one frame later, because of the return below.
  if (loop->frames == 1) {
    skerro_log("startup: first frame presented %.0f ms after the process started (monotonic %.3f ms)",
               start_clock_since_process_ms(), start_clock_monotonic_ms());
    return;
  }
  if (loop->inbox_shown_logged) return;
  if (!frame_shows_inbox_page(&app->state, loop->view)) return;
  loop->inbox_shown_logged = 1;
  skerro_log("startup: Inbox list shown %.0f ms after the process started (monotonic %.3f ms)",
             start_clock_since_process_ms(), start_clock_monotonic_ms());
}

// Lays out the view model, draws it and reports the document's measured size for the next frame.
// The layout works in unzoomed units and the renderer's scale enlarges the result, so positions
// handed to the layout must be unzoomed too.
void frame_draw(App* app, FrameLoop* loop) {
  loop->input.width = app->layout_width;
  loop->input.height = app->layout_height;
  loop->input.pointer = app->pointer_input;
  loop->input.wheel_x = 0;
  loop->input.wheel_y = app->wheel_delta_y;
  ui_frame_layout(app->ui_ctx, loop->view, &app->theme, &loop->input);
  // The first frame's text is all new to the atlas.
  if (loop->frames == 0) render_prepare_text(loop->render, &app->ui_ctx->render_commands);
  SDL_RenderSetScale(app->renderer, app->zoom, app->zoom);
  render_ctx_begin_frame(loop->render, theme_colour(app, THEME_COLOUR_BACKGROUND));
  ui_render_commands(app->ui_ctx, loop->render);
  float content = 0, viewport = 0;
  ui_reading_doc_metrics(app->ui_ctx, &content, &viewport);
  // Posted only when a size has changed. The values are noted after the push has succeeded, so
  // with a full ring the same sizes are tried again in the next frame.
  if (app->reading_view && (content != loop->posted_content_height || viewport != loop->posted_viewport_height)) {
    UiEvent ev;
    std::memset(&ev, 0, sizeof ev);
    ev.kind = UI_EVENT_LIST_MEASURED;
    ev.args.measured.content_height = content;
    ev.args.measured.viewport_height = viewport;
    if (ui_event_ring_push(&app->state.ring, &ev) == 0) {
      loop->posted_content_height = content;
      loop->posted_viewport_height = viewport;
    }
  }
  // The screenshot and automation steps work on the frame as drawn, before render_ctx_end_frame
  // finishes it.
  app_screenshot_step(app, now_ms() - loop->start_ms, loop->frames);
  if (app->automation) automation_execute(app, app->renderer);
  render_ctx_end_frame(loop->render);
  loop->frames++;
  if (loop->frames == 1) {
    const uint64_t took = now_ms() - loop->start_ms;
    // A first frame within the same millisecond counts as 1 ms, which keeps 0 free for no frame
    // yet.
    loop->first_frame_ms = took > 0 ? static_cast<uint32_t>(took) : 1;
  }
  frame_start_figures(app, loop);
}

// -1 to go on, else the run's result.
int32_t frame_pacing(App* app, FrameLoop* loop) {
  // In an ordinary run, fills the frame up to its sixtieth of a second: after 6 ms it sleeps 10,
  // the fraction being cut off. The first frame has no earlier end to measure from and is not
  // delayed.
  if (!app->first_frame_exit) {
    const uint64_t now = now_ms();
    const float passed = static_cast<float>(now - loop->frame_end_ms);
    if (loop->frame_end_ms != 0 && passed < kFrameMs) SDL_Delay(static_cast<uint32_t>(kFrameMs - passed));
    loop->frame_end_ms = now_ms();
    return -1;
  }
  // A delayed screenshot keeps the frames running until it has been taken.
  if (app->screenshot_delay_ms > 0 && !app->screenshot_taken) return -1;
  size_t pages = 0, glyphs = 0;
  render_atlas_stats(loop->render, &pages, &glyphs);
  std::printf("skerro first-frame %u ms (limit %u); text atlas %d pages, %d glyphs, %d evictions over %d frames\n",
              loop->first_frame_ms, static_cast<unsigned>(FRAME_LOOP_FIRST_FRAME_LIMIT_MS), static_cast<int>(pages),
              static_cast<int>(glyphs), static_cast<int>(render_atlas_evictions(loop->render)),
              static_cast<int>(loop->frames));
  std::fflush(stdout);
  // A slow first frame makes the run itself fail, so a calling script can tell from the result. A
  // time equal to the limit still passes.
  if (loop->first_frame_ms > FRAME_LOOP_FIRST_FRAME_LIMIT_MS) {
    skerro_log("first-frame %u ms exceeds %u", loop->first_frame_ms,
               static_cast<unsigned>(FRAME_LOOP_FIRST_FRAME_LIMIT_MS));
    std::fflush(stderr);
    return FRAME_LOOP_SETUP_FAILED;
  }
  return FRAME_LOOP_OK;
}

// Takes the queued events of `type` off SDL's queue and frees the record each carries.
void user_events_free(uint32_t type) {
  // 0 means the type was not registered, and the highest value is what SDL_RegisterEvents returns
  // on failure; neither names events of this program.
  if (type == 0 || type == static_cast<uint32_t>(-1)) return;
  SDL_Event events[32];
  int n = 0;
  // SDL hands over at most 32 events at a time, so the loop repeats until none are left. An error
  // gives -1 and ends it as well.
  while ((n = SDL_PeepEvents(events, 32, SDL_GETEVENT, type, type)) > 0)
    for (int i = 0; i < n; i++) std::free(events[i].user.data1);
}

}  // namespace

// Runs one frame and returns -1 to go on or the run's result, which is zero or more. A quit
// handled during the frame takes effect at the end, after the frame has been drawn, and a result
// from pacing comes before it.
int32_t frame_loop_step(App* app, FrameLoop* loop) {
  frame_collect(app, loop);
  frame_requests(app, loop);
  frame_platform(app, loop);
  frame_views(app, loop);
  frame_draw(app, loop);
  const int32_t paced = frame_pacing(app, loop);
  if (paced >= 0) return paced;
  return app->state.running ? -1 : FRAME_LOOP_OK;
}

// Releases things ahead of what they depend on: document views before the text renderer, that
// before SDL's renderer, and the renderer before the window. It also serves a set-up that stopped
// half way, so pointers may still be null here. Released pointers are cleared so that the app does
// not keep dead addresses.
void frame_loop_teardown(App* app, FrameLoop* loop) {
  automation_stop();
  reading_view_drop(app, loop);
  kwix_view_opener_stop(loop->opener);
  loop->opener = nullptr;
  kwix_view_free(loop->render, loop->preview_view);
  loop->preview_view = nullptr;
  themes_worker_stop();
  themes_controller_set_render_context(nullptr);
  // Joined before the queue is emptied below, so that no dialog record can arrive after the
  // cleaning.
  file_dialog_worker_destroy(app->file_dialog);
  app->file_dialog = nullptr;
  ui_context_free(app->ui_ctx);
  app->ui_ctx = nullptr;
  app->view = nullptr;
  delete loop->view;
  loop->view = nullptr;
  render_ctx_destroy(loop->render);
  loop->render = nullptr;
  if (app->renderer) SDL_DestroyRenderer(app->renderer);
  app->renderer = nullptr;
  if (app->window) SDL_DestroyWindow(app->window);
  app->window = nullptr;
  sound_stop();
  // The counts and capacities are reset along with the pointers, so that the state does not claim
  // entries in freed arrays.
  std::free(app->state.trackers);
  app->state.trackers = nullptr;
  app->state.tracker_count = 0;
  app->state.tracker_capacity = 0;
  std::free(app->state.contacts_index);
  app->state.contacts_index = nullptr;
  app->state.contacts_index_capacity = 0;
  // Records that ride on queued user events would be lost with the queue.
  if (SDL_WasInit(SDL_INIT_EVENTS)) {
    // The types are read from the objects that own them, so the live events and the job system
    // must still exist at this point, and SDL_Quit has to come afterwards.
    user_events_free(file_dialog_event_type());
    if (app->live) user_events_free(app->live->event_type);
    if (app->jobs) user_events_free(app->jobs->wake_event_type);
  }
  SDL_Quit();
}

// Needs an app whose running flag the caller has set. It returns a FRAME_LOOP code, and on the
// ordinary ways out the loop's memory is released here.
int app_run(App* app) {
  if (!app || !app->state.running) return FRAME_LOOP_NOT_RUNNING;
  FrameLoop* loop = new (std::nothrow) FrameLoop();
  if (!loop) return FRAME_LOOP_SETUP_FAILED;
  int32_t result = frame_loop_setup(app, loop);
  if (result == FRAME_LOOP_OK) {
    // -1 is the value that means go on, so it lets the first frame run.
    result = -1;
    while (result < 0) result = frame_loop_step(app, loop);
    // A first-frame run that was told to quit has running cleared and takes the ordinary tear-down
    // below.
    if (app->first_frame_exit && app->state.running) {
      // First-frame-exit leaves without the tear-down: the process ends
      // soon after, and what the loop made stays reachable until then. Only
      // a theme download still running is waited for.
      themes_worker_stop();
      g_left_running = loop;
      g_left_ui = app->ui_ctx;
      return result;
    }
    frame_loop_teardown(app, loop);
  }
  delete loop;
  return result;
}

#ifdef OMBRIX_FAILPOINTS
// Passing null switches the observer off again.
void frame_loop_test_set_observer(FrameLoopObserver observer) { g_observer = observer; }
#endif

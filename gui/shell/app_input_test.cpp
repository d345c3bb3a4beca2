/*
 * Checks the input translation by pushing hand-made events into SDL's real queue, pumping once or
 * more and comparing the UiEvents and App fields that result. The zoom tests also call the step
 * function directly and read back the window size and saved setting. Link detection and click
 * widening are tested on plain strings, without a window. Most cases are tables whose rows run in
 * one test body, so state carries over from row to row unless it is reset.
 */
#include "gui/shell/app_input.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gui/shell/app_input_test_support.h"
#include "gui/ui_event.h"

namespace {

// Adds the event array and short helpers for queueing input to the shared app fixture. Each helper
// only queues; nothing is translated until pump runs.
class AppInput : public InputTestAppFixture {
 protected:
  AppInput() : InputTestAppFixture(400, 300) {}
  void SetUp() override {
    InputTestAppFixture::SetUp();
    // Must hold at least as many events as the largest capacity given to pump, whose default is
    // the same 64.
    events_.resize(64);
  }

  // SDL answers 1 only when the event was really queued; 0 means that a filter dropped it. The
  // assertion ends just this helper, not the test that called it.
  void push(SDL_Event event) { ASSERT_EQ(1, SDL_PushEvent(&event)) << SDL_GetError(); }
  void key(SDL_Keycode sym, uint16_t mod) {
    SDL_Event e = {};
    e.type = SDL_KEYDOWN;
    e.key.state = SDL_PRESSED;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    push(e);
  }
  void text(const char* s) {
    SDL_Event e = {};
    e.type = SDL_TEXTINPUT;
    // Cuts longer strings to the fixed text field of SDL's event.
    snprintf(e.text.text, sizeof e.text.text, "%s", s);
    push(e);
  }
  int32_t pump(int32_t capacity = 64) { return app_pump_sdl_events(app_, events_.data(), capacity); }

  std::vector<UiEvent> events_;
};

TEST_F(AppInput, ZoomKeysStepClampAndSaveTheZoom) {
  struct Row {
    float start;
    SDL_Keycode key;
    float want;
    const char* saved;
  } rows[] = {
      {2.0f, SDLK_PLUS, 2.0f, "2.0000"},      {2.0f, SDLK_EQUALS, 2.0f, "2.0000"},
      {1.0f, SDLK_KP_PLUS, 1.1f, "1.1000"},   {0.5f, SDLK_MINUS, 0.5f, "0.5000"},
      {1.3f, SDLK_KP_MINUS, 1.2f, "1.2000"},  {1.7f, SDLK_0, 1.0f, "1.0000"},
      {0.0f, SDLK_KP_0, 1.0f, "1.0000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.saved);
    // Each zoom step resizes the window and sets a minimum size. The minimum is lifted first, or
    // the one left by the row before would keep the window from returning to 400 by 300.
    SDL_SetWindowMinimumSize(app_->window, 1, 1);
    SDL_SetWindowSize(app_->window, 400, 300);
    app_->zoom = row.start;
    key(row.key, KMOD_LCTRL);
    // Zoom keys act on the app at once, so the pump must report no event.
    EXPECT_EQ(0, pump());
    EXPECT_NEAR(row.want, app_->zoom, 1e-5);
    EXPECT_EQ(row.saved, input_test_setting(&t_, "ui_zoom"));
    int min_w = 0, min_h = 0;
    SDL_GetWindowMinimumSize(app_->window, &min_w, &min_h);
    // The minimum width follows the zoom: 1100 at 1.0, 1210 at 1.1 and 550 at 0.5.
    EXPECT_EQ(static_cast<int>(std::lround(1100 * app_->zoom)), min_w);
  }
}

TEST_F(AppInput, ZoomStepResizesTheWindowToKeepItsLayoutSize) {
  SDL_SetWindowSize(app_->window, 600, 400);
  app_->zoom = 0.5f;
  app_zoom_step(app_, 1);
  int w = 0, h = 0;
  SDL_GetWindowSize(app_->window, &w, &h);
  // 600 * 0.6 / 0.5 = 720, and 400 grows to 480 in the same way. The new width stays above the
  // scaled minimum of 660, so that limit doesn't disturb the result.
  EXPECT_EQ(720, w);
  EXPECT_EQ(480, h);
  EXPECT_EQ("0.6000", input_test_setting(&t_, "ui_zoom"));
}

TEST_F(AppInput, ZoomIsFittedToTheDisplayButNeverBelowAQuarter) {
  // The offscreen display is far smaller than this window.
  SDL_SetWindowSize(app_->window, 3000, 2400);
  app_->zoom = 1.0f;
  app_zoom_step(app_, 1);
  EXPECT_GE(app_->zoom, 0.25f);
  // Below 0.5 shows that the display fit may go under the lower bound of a normal step.
  EXPECT_LT(app_->zoom, 0.5f);
  app_->zoom = 1.0f;
  SDL_SetWindowMinimumSize(app_->window, 1, 1);
  SDL_SetWindowSize(app_->window, 30000, 24000);
  app_zoom_step(app_, -1);
  // At a width of 30000 a zoom of 0.25 would need a usable width of 7540, so the fit asks for less
  // and the floor decides.
  EXPECT_EQ(0.25f, app_->zoom);
}

TEST_F(AppInput, ZoomWithoutAWindowDoesNothing) {
  SDL_Window* window = app_->window;
  app_->window = nullptr;
  app_->zoom = 1.0f;
  app_zoom_step(app_, 1);
  // The window goes back before the expectations, so the fixture has it again whatever they find.
  app_->window = window;
  EXPECT_EQ(1.0f, app_->zoom);
  EXPECT_EQ("<none>", input_test_setting(&t_, "ui_zoom"));
}

TEST_F(AppInput, TypedTextBecomesOneEventPerCharacter) {
  text("\xC3\xA9");  // é
  ASSERT_EQ(1, pump());
  EXPECT_EQ(UI_EVENT_TEXT, events_[0].kind);
  EXPECT_EQ(2, events_[0].args.text.length);
  EXPECT_EQ(0, memcmp(events_[0].args.text.bytes, "\xC3\xA9", 2));

  // Eight bytes of 1, 3 and 4 become three events, which shows that the text is split by
  // characters and not by bytes.
  text("a\xE2\x82\xAC\xF0\x9F\x98\x80");  // a, €, a four-byte character
  ASSERT_EQ(3, pump());
  EXPECT_EQ(1, events_[0].args.text.length);
  EXPECT_EQ(3, events_[1].args.text.length);
  EXPECT_EQ(4, events_[2].args.text.length);
  EXPECT_EQ(0, memcmp(events_[1].args.text.bytes, "\xE2\x82\xAC", 3));

  // The same text that gave an event above must give none while Ctrl is held.
  SDL_SetModState(KMOD_LCTRL);
  text("\xC3\xA9");
  EXPECT_EQ(0, pump());
}

TEST_F(AppInput, KeysBecomeKeyEventsWithTheirModifiers) {
  // The last two rows give no event for different reasons: Q has no UI code, while F11 sets a
  // request flag that is checked after the loop.
  struct Row {
    SDL_Keycode sym;
    uint16_t mod;
    int32_t kind;  // 0: no event
    int32_t first, second;
  } rows[] = {
      {SDLK_BACKSPACE, KMOD_NONE, UI_EVENT_KEY, UI_KEY_BACKSPACE, 0},
      {SDLK_KP_ENTER, KMOD_NONE, UI_EVENT_KEY, UI_KEY_ENTER, 0},
      {SDLK_UP, KMOD_LSHIFT, UI_EVENT_KEY, UI_KEY_UP, UI_KEY_MOD_SHIFT},
      {SDLK_a, KMOD_RCTRL | KMOD_LSHIFT, UI_EVENT_KEY, UI_KEY_A, UI_KEY_MOD_CTRL | UI_KEY_MOD_SHIFT},
      {SDLK_r, KMOD_LCTRL, UI_EVENT_KEY, UI_KEY_R, UI_KEY_MOD_CTRL},
      {SDLK_F5, KMOD_NONE, UI_EVENT_MENU, -1, APP_MENU_REFRESH_COMMAND},
      {SDLK_q, KMOD_NONE, 0, 0, 0},
      {SDLK_F11, KMOD_NONE, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sym);
    key(row.sym, row.mod);
    const int32_t n = pump();
    if (row.kind == 0) {
      EXPECT_EQ(0, n);
      continue;
    }
    ASSERT_EQ(1, n);
    EXPECT_EQ(row.kind, events_[0].kind);
    EXPECT_EQ(row.first, events_[0].args.click.first);
    EXPECT_EQ(row.second, events_[0].args.click.second);
  }
  EXPECT_EQ(1, app_->state.fullscreen_toggle_request);
}

TEST_F(AppInput, CtrlVPastesTheClipboardWithOrWithoutShift) {
  t_.clipboard = "pasted text";
  for (uint16_t mod : {static_cast<uint16_t>(KMOD_LCTRL), static_cast<uint16_t>(KMOD_LCTRL | KMOD_LSHIFT)}) {
    key(SDLK_v, mod);
    ASSERT_EQ(1, pump());
    EXPECT_EQ(UI_EVENT_PASTE, events_[0].kind);
    EXPECT_STREQ("pasted text", events_[0].args.paste.text);
    EXPECT_EQ(11, events_[0].args.paste.length);
  }
  // A failed clipboard read must not leave a half-filled paste event in the count.
  t_.clipboard_fails = true;
  key(SDLK_v, KMOD_LCTRL);
  EXPECT_EQ(0, pump());

  // With no clipboard service at all, the same keys must arrive as a plain V key event with Ctrl.
  app_->services.clipboard_get_text = nullptr;
  key(SDLK_v, KMOD_LCTRL);
  ASSERT_EQ(1, pump());
  EXPECT_EQ(UI_EVENT_KEY, events_[0].kind);
  EXPECT_EQ(UI_KEY_V, events_[0].args.click.first);
  EXPECT_EQ(UI_KEY_MOD_CTRL, events_[0].args.click.second);
}

TEST_F(AppInput, QuitCloseAndResize) {
  SDL_Event quit = {};
  quit.type = SDL_QUIT;
  push(quit);
  SDL_Event close = {};
  close.type = SDL_WINDOWEVENT;
  close.window.event = SDL_WINDOWEVENT_CLOSE;
  push(close);
  SDL_Event resized = {};
  resized.type = SDL_WINDOWEVENT;
  resized.window.event = SDL_WINDOWEVENT_RESIZED;
  resized.window.data1 = 1200;
  resized.window.data2 = 800;
  push(resized);
  SDL_Event moved = resized;
  moved.window.event = SDL_WINDOWEVENT_MOVED;
  push(moved);
  // Four events go in and three come out, since a window move has no translation. The quit comes
  // before the close here, so it isn't its echo and both count.
  ASSERT_EQ(3, pump());
  EXPECT_EQ(UI_EVENT_QUIT, events_[0].kind);
  EXPECT_EQ(UI_EVENT_QUIT, events_[1].kind);
  EXPECT_EQ(UI_EVENT_WINDOW_RESIZED, events_[2].kind);
  EXPECT_EQ(1200, events_[2].args.click.first);
  EXPECT_EQ(800, events_[2].args.click.second);
}

// A close of the window reaches the program as SDL's close event followed by
// SDL's own quit: one request of the user, so that the closing notice's
// "closing again" is a second close and not the echo of the first.
TEST_F(AppInput, OneWindowCloseIsOneQuitRequest) {
  enum Kind { CLOSE, QUIT, KEY };
  struct Row {
    const char* what;
    std::vector<Kind> sequence;
    int32_t capacity;  // per pump
    int32_t quits;
  } rows[] = {
      {"one close with its quit", {CLOSE, QUIT}, 64, 1},
      {"one close without a quit", {CLOSE}, 64, 1},
      // Rows share the window: this quit comes a frame after the close above.
      {"a signal's quit alone, after a close without one", {QUIT}, 64, 1},
      {"two closes", {CLOSE, QUIT, CLOSE, QUIT}, 64, 2},
      {"a close, then a signal after a key", {CLOSE, QUIT, KEY, QUIT}, 64, 2},
      {"a quit before a close", {QUIT, CLOSE, QUIT}, 64, 2},
      {"the close fills a frame, its quit comes in the next", {CLOSE, QUIT}, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (Kind kind : row.sequence) {
      SDL_Event e = {};
      if (kind == CLOSE) {
        e.type = SDL_WINDOWEVENT;
        e.window.event = SDL_WINDOWEVENT_CLOSE;
        e.window.windowID = SDL_GetWindowID(app_->window);
        push(e);
      } else if (kind == QUIT) {
        e.type = SDL_QUIT;
        push(e);
      } else {
        key(SDLK_LEFT, KMOD_NONE);
      }
    }
    int32_t quits = 0;
    // Pumps until a call returns nothing. In the row with capacity 1, the first call stops at the
    // full array without seeing the queue empty, so the close is still remembered when the second
    // call meets its quit and drops it.
    for (int32_t n = pump(row.capacity); n > 0; n = pump(row.capacity))
      for (int32_t i = 0; i < n; i++) quits += events_[i].kind == UI_EVENT_QUIT;
    EXPECT_EQ(row.quits, quits);
  }
}

TEST_F(AppInput, AFullArrayLeavesTheRestOfTheQueueForTheNextFrame) {
  key(SDLK_LEFT, KMOD_NONE);
  key(SDLK_RIGHT, KMOD_NONE);
  key(SDLK_HOME, KMOD_NONE);
  ASSERT_EQ(2, pump(2));
  // The array holds the first two keys in the order they were pushed; the third is still in SDL's
  // queue.
  EXPECT_EQ(UI_KEY_RIGHT, events_[1].args.click.first);
  ASSERT_EQ(1, pump(2));
  // Each pump writes from the start of the array again, so the key left over arrives at index 0.
  EXPECT_EQ(UI_KEY_HOME, events_[0].args.click.first);
  EXPECT_EQ(0, app_pump_sdl_events(app_, events_.data(), 0));
  EXPECT_EQ(0, app_pump_sdl_events(nullptr, events_.data(), 4));
}

TEST_F(AppInput, ButtonsSetThePointerStateAndInputResetsTheIdleTimer) {
  app_->state.idle_ms = 5000;
  app_->state.reading_menu_open = 1;
  SDL_Event press = {};
  press.type = SDL_MOUSEBUTTONDOWN;
  press.button.button = SDL_BUTTON_LEFT;
  press.button.clicks = 2;
  press.button.x = 30;
  press.button.y = 40;
  push(press);
  // The press hits no document, so it yields no selection event and only changes the app's pointer
  // fields.
  EXPECT_EQ(0, pump());
  EXPECT_EQ(0, app_->state.idle_ms);
  EXPECT_EQ(1, app_->clicked_this_frame);
  EXPECT_EQ(1, app_->pointer_down);
  EXPECT_EQ(2, app_->pointer_countdown);
  EXPECT_EQ(2, app_->click_count);
  EXPECT_EQ(30.0f, app_->window_pointer_x);
  EXPECT_EQ(0, app_->state.reading_menu_open);  // a press elsewhere closes the menu

  // Copied from the press to keep the left button set; only a left release clears the pointer
  // state.
  SDL_Event release = press;
  release.type = SDL_MOUSEBUTTONUP;
  push(release);
  pump();
  EXPECT_EQ(0, app_->pointer_down);
}

TEST_F(AppInput, WheelZoomsWithCtrlAndOtherwiseFeedsTheKitScroll) {
  SDL_Event wheel = {};
  wheel.type = SDL_MOUSEWHEEL;
  wheel.wheel.y = 1;
  wheel.wheel.preciseY = 1.0f;
  SDL_SetModState(KMOD_LCTRL);
  push(wheel);
  EXPECT_EQ(0, pump());
  EXPECT_NEAR(1.1f, app_->zoom, 1e-5);
  // Ctrl has to be released here, or the next wheel event would zoom instead of scroll.
  SDL_SetModState(KMOD_NONE);

  // A content scale of 0 is treated as 1, so one notch gives exactly 48.
  app_->content_scale = 0;
  push(wheel);
  EXPECT_EQ(0, pump());
  EXPECT_EQ(48.0f, app_->wheel_delta_y);

  // The delta adds up across events, so it is cleared before the next measurement.
  app_->wheel_delta_y = 0;
  app_->content_scale = 2.0f;
  wheel.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
  push(wheel);
  pump();
  // One notch of 48 at scale 2 is 96, and the flipped direction turns the sign.
  EXPECT_EQ(-96.0f, app_->wheel_delta_y);
}

TEST(AppInputText, LinkUnderARightClick) {
  // The rows cover where an address ends, which word before it counts and that the search stays on
  // the clicked line. "http:/" has 6 bytes, one short of the shortest line that is searched.
  struct Row {
    const char* text;
    const char* click_at;  // the click lands on the first byte of this part
    const char* want;      // "" for none
  } rows[] = {
      {"see (https://a.example/x) now", "example", "https://a.example/x"},
      {"see (https://a.example/x) now", ") now", "https://a.example/x"},  // the address's end counts
      {"wordhttps://b.example/y", "word", "https://b.example/y"},
      {"word https://b.example/y", "word", ""},
      {"word (https://c.example/z)", "word", "https://c.example/z"},
      {"go http://d.example/\xC3\xA9t\xC3\xA9", "d.ex", "http://d.example/"},
      {"first https://e.example/\nsecond line", "second", ""},
      {"a\nhttp://f.example\nb", "f.ex", "http://f.example"},
      {"http:/", "http", ""},
      {"a https://g.example b https://h.example", "h.ex", "https://h.example"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The click offset is where this part first occurs. For ") now" that is 24, equal to the
    // address's start at 5 plus its 19 bytes.
    const char* at = strstr(row.text, row.click_at);
    ASSERT_NE(nullptr, at);
    char out[64];
    const int32_t found =
        app_text_link_at(row.text, strlen(row.text), static_cast<uint64_t>(at - row.text), out, sizeof out);
    EXPECT_EQ(row.want[0] != '\0' ? 1 : 0, found);
    // Works for rows without a link too: `out` starts uninitialised, and the function must empty
    // it when it finds nothing.
    EXPECT_STREQ(row.want, out);
  }
}

TEST(AppInputText, ClickCountsWidenToWordAndParagraph) {
  // The triple click on "three" is at 9 and must give 5..20, running across the single newline at
  // 14. Four clicks act like three.
  struct Row {
    const char* text;
    const char* click_at;
    int32_t count;
    const char* want;
  } rows[] = {
      {"call snake_case_name now", "case", 2, "snake_case_name"},
      {"un caf\xC3\xA9 noir", "f", 2, "caf\xC3\xA9"},
      {"un caf\xC3\xA9 noir", "f", 1, ""},
      {"two  blanks", " blanks", 2, ""},
      {"one\n\ntwo three\nstill\n\nfour", "three", 3, "two three\nstill"},
      {"only paragraph", "para", 4, "only paragraph"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const size_t p = static_cast<size_t>(strstr(row.text, row.click_at) - row.text);
    // Start values that differ from the expected results, so an output left unwritten shows up.
    uint64_t start = 99, end = 99;
    app_text_select_unit(row.text, strlen(row.text), p, row.count, &start, &end);
    EXPECT_EQ(row.want, std::string(row.text + start, row.text + end));
    if (row.want[0] == '\0') {
      // An empty range must still sit at the click, which comparing the empty strings alone can't
      // show.
      EXPECT_EQ(p, start);
    }
  }
}

}  // namespace

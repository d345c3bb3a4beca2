/*
 * Checks the window helpers in two settings: a fixture app whose splitter is driven by made-up
 * pointer frames, and a real X11 window whose title is read back from the X server. A splitter
 * test puts pointer, button and click values into the app record, runs one splitter_update and
 * then looks at the record and at the settings file. The instance name shown in titles is shared
 * by the whole process, so both fixtures clear it on teardown. The retry test is built only with
 * OMBRIX_FAILPOINTS.
 */
#include "gui/shell/app_window.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "gui/shell/app_input_test_support.h"
#include "gui/shell/app_test_support.h"
#include "gui/shell/settings_file.h"
#include "gui/shell/skerro_log.h"
#include "gui/shell/ui_split.h"
#include "testing/fs_test_support.h"

// Last: Xlib's macros (None, Success, Bool) would upset the headers above.
#include <SDL2/SDL_syswm.h>

#ifdef OMBRIX_FAILPOINTS
// How many window attempts are made to fail from now on; the test that sets it to 2 expects the
// window on attempt 3.
extern int32_t app_window_open_failures_to_inject;
#endif

namespace {

// Sets the splitter geometry by hand, so a test knows which pointer positions hit the splitter.
class AppWindow : public InputTestAppFixture {
 protected:
  AppWindow() : InputTestAppFixture(1000, 700) {}
  void SetUp() override {
    InputTestAppFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // lines below could use an app that was not set up.
    if (HasFatalFailure()) return;
    app_->ui_ctx = t_.ui;
    // Content 1000 - 200 wide; the splitter sits at the list's right edge.
    t_.ui->nav_width = 200;
    t_.ui->split = UiSplit{800, 100, 100, 300};
    // 8 wide from x 496, so it covers 496 to 504 around the list edge at 200 + 300 = 500. The
    // tests press at 500 and use 100, 600 and 700 as points off the splitter.
    t_.ui->splitter_rect = KitBox{496, 0, 8, 600};
  }
  void TearDown() override {
    automation_name_set(nullptr);
    InputTestAppFixture::TearDown();
  }

  // One frame: the pointer at x (window = layout at zoom 1), the button
  // state, a press with `clicks` when clicks > 0.
  int32_t frame(float x, int32_t down, int32_t clicks = 0) {
    app_->window_pointer_x = x;
    app_->window_pointer_y = 100;
    app_->pointer_down = down;
    // The click fields are written only for a press; a frame without one leaves them as the frame
    // before left them.
    if (clicks > 0) {
      app_->clicked_this_frame = 1;
      app_->click_count = clicks;
    }
    return splitter_update(app_);
  }
};

TEST_F(AppWindow, DoubleClickOnTheSplitterRemovesTheStoredFraction) {
  // A second, unrelated key, to show that the reset removes only the width and keeps the rest of
  // the file.
  ASSERT_EQ(SETTINGS_FILE_OK, settings_file_set_at(t_.settings_path.c_str(), "theme", "dark"));
  ASSERT_EQ(SETTINGS_FILE_OK, settings_file_set_at(t_.settings_path.c_str(), "list_width_frac", "0.4000"));
  app_->list_width_frac = splitter_load_fraction(&app_->services);
  EXPECT_NEAR(0.4f, app_->list_width_frac, 1e-6);

  // The double click counts as a press on the splitter, so the frame answers 1 although no drag
  // starts.
  EXPECT_EQ(1, frame(500, 1, 2));
  EXPECT_EQ(0.0f, app_->list_width_frac);
  EXPECT_EQ(0, app_->split_dragging);
  EXPECT_EQ("<none>", input_test_setting(&t_, "list_width_frac"));
  EXPECT_EQ("dark", input_test_setting(&t_, "theme"));
  EXPECT_EQ(1, app_->split_cursor_shown);
}

TEST_F(AppWindow, DragMovesTheFractionAndSavesItOnRelease) {
  EXPECT_EQ(1, frame(500, 1, 1));
  EXPECT_EQ(1, app_->split_dragging);
  // 600 is already outside the 8-wide box: once begun, the drag follows the pointer and not the
  // hit test.
  EXPECT_EQ(1, frame(600, 1));
  const float moved = app_->list_width_frac;
  EXPECT_GT(moved, 0.0f);
  // Off the splitter the drag goes on until the button is up.
  EXPECT_EQ(1, frame(700, 1));
  EXPECT_GT(app_->list_width_frac, moved);
  // The frame that sees the button up ends the drag, saves, and no longer counts as a splitter
  // frame.
  EXPECT_EQ(0, frame(700, 0));
  EXPECT_EQ(0, app_->split_dragging);
  char want[32];
  // The expected text comes from the formatter itself, so the test does not depend on how many
  // digits are stored.
  ui_split_fraction_format(want, sizeof want, app_->list_width_frac);
  EXPECT_EQ(want, input_test_setting(&t_, "list_width_frac"));
  EXPECT_EQ(0, app_->split_cursor_shown);
}

TEST_F(AppWindow, DragEndingWhereItStartedWritesNothing) {
  // Set in memory only; the key still missing at the end therefore proves that the release wrote
  // nothing.
  app_->list_width_frac = 0.375f;
  frame(500, 1, 1);
  frame(500, 1);
  frame(500, 0);
  EXPECT_EQ(0.375f, app_->list_width_frac);
  EXPECT_EQ("<none>", input_test_setting(&t_, "list_width_frac"));
}

TEST_F(AppWindow, SplitterIgnoresPressesUnderAModalOrAScrollDrag) {
  app_->state.bulk_confirm = 1;
  EXPECT_EQ(0, frame(500, 1, 1));
  EXPECT_EQ(0, app_->split_dragging);
  // The double click is tried under the modal too; the state is then switched to a running scroll
  // drag.
  frame(500, 1, 2);
  app_->state.bulk_confirm = 0;
  app_->scroll_container_drag = 1;
  EXPECT_EQ(0, frame(500, 1, 1));
  EXPECT_EQ(0, app_->split_dragging);
  // frame() had just set this to 1, so 0 shows that splitter_update used up the press even though
  // no drag began.
  EXPECT_EQ(0, app_->clicked_this_frame);
  EXPECT_EQ(0, frame(100, 1, 1));  // off the splitter
  EXPECT_EQ(0, app_->split_dragging);
}

TEST_F(AppWindow, StoredFractionIsParsedOrIgnored) {
  struct Row {
    const char* stored;  // null: no line
    // "1.5" is a readable number but not a valid fraction, "abc" is no number at all; both must
    // read as 0.
    float want;
  } rows[] = {{"0.3500", 0.35f}, {"1.5", 0.0f}, {"abc", 0.0f}, {nullptr, 0.0f}};
  for (const Row& row : rows) {
    // The rows share one file and the valid value comes first: a later row that failed to replace
    // it would read back 0.35 and fail.
    settings_file_set_at(t_.settings_path.c_str(), "list_width_frac", row.stored ? row.stored : "");
    EXPECT_NEAR(row.want, splitter_load_fraction(&app_->services), 1e-6) << (row.stored ? row.stored : "none");
  }
  PlatformServices none = {};
  EXPECT_EQ(0.0f, splitter_load_fraction(&none));
  EXPECT_EQ(0.0f, splitter_load_fraction(nullptr));
}

TEST_F(AppWindow, TitleFollowsIdentitySampleDataAndInstanceName) {
  // "Connecting..." and "No identity" are placeholder texts that count as no identity. The last
  // name is cut to its first 23 characters, "a-name-longer-than-twen". The dash is spelled as its
  // three UTF-8 bytes, and the space after it ends the hex escape, so the "a" of "alice" is not
  // read as a hex digit.
  struct Row {
    const char* identity;
    int32_t sample;
    const char* name;
    const char* want;
  } rows[] = {
      {"alice@example", 0, nullptr, "Ombrix \xE2\x80\x94 alice@example"},
      {"alice@example", 1, nullptr, "Ombrix \xE2\x80\x94 alice@example (fake data)"},
      {"Connecting...", 1, nullptr, "Ombrix (fake data)"},
      {"No identity", 0, nullptr, "Ombrix"},
      {"", 0, "second", "Ombrix [second]"},
      {nullptr, 0, "a-name-longer-than-twenty-three", "Ombrix [a-name-longer-than-twen]"},
  };
  for (const Row& row : rows) {
    // Set for every row, null included, so that no name carries over from the row before.
    automation_name_set(row.name);
    char title[256];
    app_window_title_text(row.identity, row.sample, title, sizeof title);
    EXPECT_STREQ(row.want, title);
    app_window_set_title(app_->window, row.identity, row.sample);
    EXPECT_STREQ(row.want, SDL_GetWindowTitle(app_->window));
  }
}

TEST_F(AppWindow, SetupSetsTheMinimumSizeAndTitleBarHooksAreInert) {
  app_window_setup(app_->window);
  int w = 0, h = 0;
  SDL_GetWindowMinimumSize(app_->window, &w, &h);
  EXPECT_EQ(1100, w);
  EXPECT_EQ(700, h);
  // Starts non-empty, so the empty string below proves that the call wrote to the buffer.
  char colour[APP_TITLEBAR_COLOUR_SIZE] = "x";
  EXPECT_EQ(0, app_window_read_titlebar_colour(app_->window, "#102030", colour));
  EXPECT_STREQ("", colour);
  EXPECT_EQ(0, app_window_apply_titlebar(app_->window, "#102030", nullptr));
}

#ifdef OMBRIX_FAILPOINTS
TEST_F(AppWindow, OpenRetriesAfterFailures) {
  const std::string log_path = t_.folder + "/skerro.log";
  skerro_log_set_quiet(true);
  skerro_log_open(log_path.c_str());
  // With two failures the call waits 250 ms and then 500 ms, so this test takes at least 750 ms.
  app_window_open_failures_to_inject = 2;
  SDL_Window* window = app_window_open("retry", 320, 200, SDL_WINDOW_HIDDEN);
  skerro_log_close();
  skerro_log_set_quiet(false);
  // Checked only after the log is closed and quiet mode is off again, because a failed assertion
  // leaves the test at once.
  ASSERT_NE(nullptr, window);
  SDL_DestroyWindow(window);
  const std::string log = test_read_file(log_path);
  EXPECT_NE(std::string::npos, log.find("startup: window attempt 1 failed"));
  EXPECT_NE(std::string::npos, log.find("startup: window attempt 2 failed"));
  EXPECT_EQ(std::string::npos, log.find("attempt 3 failed"));
  EXPECT_NE(std::string::npos, log.find("startup: window opened on attempt 3"));
}
#endif

// ---- The title on a real X display ------------------------------------------------------------

// What the window system shows: the window's UTF-8 title property.
std::string x11_title(SDL_Window* window, const char* property) {
  SDL_SysWMinfo info;
  // SDL_GetWindowWMInfo refuses a record whose version field has not been filled in.
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) return "<no X11 window>";
  Display* display = info.info.x11.display;
  // Sends the queued requests and waits until the server has handled them, the title change among
  // them.
  XSync(display, False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length of 1024 counts 32-bit units, so up to 4096 bytes come back, far more than a title
  // of 191 characters needs.
  if (XGetWindowProperty(display, info.info.x11.window, XInternAtom(display, property, False), 0, 1024, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) != Success || !data)
    return "<none>";
  std::string out(reinterpret_cast<const char*>(data), count);
  XFree(data);
  // The mark makes the comparison fail when the bytes are right but the property is labelled with
  // another encoding.
  if (type != XInternAtom(display, "UTF8_STRING", False)) out += " <not UTF8_STRING>";
  return out;
}

// Opens its own hidden window on the real X server, without the app record.
class AppWindowX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = getenv("DISPLAY");
    if (!display || !display[0]) GTEST_FAIL() << kGuiTestNeedsDisplay;
    // SDL reads the driver name when its video part starts, so this has to come before
    // SDL_InitSubSystem.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << kGuiTestNeedsDisplay << ": " << SDL_GetError();
    window_ = app_window_open("Ombrix", 320, 200, SDL_WINDOW_HIDDEN);
    ASSERT_NE(nullptr, window_) << SDL_GetError();
  }
  void TearDown() override {
    // The locale belongs to the whole process; tests that run later must find the C locale again.
    setlocale(LC_ALL, "C");
    automation_name_set(nullptr);
    // TearDown also runs after a SetUp that stopped early, when there may be neither a window nor
    // a video subsystem.
    if (window_) SDL_DestroyWindow(window_);
    if (SDL_WasInit(SDL_INIT_VIDEO)) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  SDL_Window* window_ = nullptr;
};

// The em dash of a named title is beyond ASCII: the window system gets the
// whole title in the C locale too, and in a UTF-8 locale when there is one.
TEST_F(AppWindowX11, TitleReachesTheWindowSystemWhateverTheLocale) {
  for (const char* locale : {"C", "C.UTF-8"}) {
    if (!setlocale(LC_ALL, locale)) continue;  // not every system has C.UTF-8; C always is
    SCOPED_TRACE(locale);
    struct Row {
      const char* identity;
      const char* name;
      const char* want;
    } rows[] = {
        {"1.2@kilo", nullptr, "Ombrix \xE2\x80\x94 1.2@kilo"},
        {"Connecting...", nullptr, "Ombrix"},
        {"1.2@kilo", "road", "Ombrix \xE2\x80\x94 1.2@kilo [road]"},
    };
    for (const Row& row : rows) {
      automation_name_set(row.name);
      app_window_set_title(window_, row.identity, 0);
      // Both the newer and the older title property are read, since window managers may show
      // either one; x11_title requires UTF8_STRING for both.
      EXPECT_EQ(row.want, x11_title(window_, "_NET_WM_NAME"));
      EXPECT_EQ(row.want, x11_title(window_, "WM_NAME"));
    }
  }
}

}  // namespace

/*
 * Drives the frame loop's stand-alone helpers directly, without running the loop. Tables of rows
 * cover the pure calculations for fit, pointer mapping and screenshot timing. The helpers that
 * work on an App record run against an SDL window or a software renderer, and the test sets just
 * the fields each helper reads. Signal handlers, captured standard output and the log belong to
 * the whole process, so each test that changes them puts them back at its end.
 */
#include "gui/shell/frame_setup.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_image.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "gui/shell/app.h"
#include "gui/shell/skerro_log.h"
#include "testing/fs_test_support.h"

namespace {

// The fit takes the smaller of the two limits. On a 1920 x 600 display the width allows 1880 /
// 1440, about 1.31, but the height only 520 / 900, about 0.58, so the height decides. With 100 x
// 100 usable, the height limit of 20 / 900 is raised to 0.25.
TEST(FrameSetupFit, StartSizeZoomAndIdleLockTable) {
  const struct {
    const char* name;
    FrameSetupInput input;
    // Expected size before the zoom: 1001 x 701 at scale 1.25 is 1251.25 x 876.25, which rounds to
    // 1251 x 876.
    int32_t base_width, base_height;
    float zoom;
    int32_t idle;
  } cases[] = {
      {"defaults", {0, 0, 1.0f, 0, 0, nullptr, nullptr}, 1440, 900, 1.0f, -1},
      {"short display", {1440, 900, 1.0f, 1920, 600, nullptr, nullptr}, 1440, 900, 520.0f / 900.0f, -1},
      {"narrow display", {1440, 900, 1.0f, 1000, 2000, nullptr, nullptr}, 1440, 900, 960.0f / 1440.0f, -1},
      {"roomy display keeps the zoom", {1440, 900, 1.0f, 3840, 2160, "1.5", nullptr}, 1440, 900, 1.5f, -1},
      {"fit lowers a saved zoom", {1440, 900, 1.0f, 1920, 600, "1.5", nullptr}, 1440, 900, 520.0f / 900.0f, -1},
      {"zoom too small", {1440, 900, 1.0f, 0, 0, "0.2", nullptr}, 1440, 900, 1.0f, -1},
      {"zoom too large", {1440, 900, 1.0f, 0, 0, "2.5", nullptr}, 1440, 900, 1.0f, -1},
      {"zoom edges", {1440, 900, 1.0f, 0, 0, "0.25", "60"}, 1440, 900, 0.25f, 60},
      {"zoom not a number", {1440, 900, 1.0f, 0, 0, "1.2x", "5"}, 1440, 900, 1.0f, 5},
      {"idle 10 ignored", {1440, 900, 1.0f, 0, 0, nullptr, "10"}, 1440, 900, 1.0f, -1},
      {"idle 15", {1440, 900, 1.0f, 0, 0, nullptr, "15"}, 1440, 900, 1.0f, 15},
      {"idle 30x ignored", {1440, 900, 1.0f, 0, 0, nullptr, "30x"}, 1440, 900, 1.0f, -1},
      {"display scale 2", {1000, 700, 2.0f, 0, 0, nullptr, nullptr}, 2000, 1400, 1.0f, -1},
      {"display scale 1.25 rounds", {1001, 701, 1.25f, 0, 0, nullptr, nullptr}, 1251, 876, 1.0f, -1},
      {"display scale 5 ignored", {1000, 700, 5.0f, 0, 0, nullptr, nullptr}, 1000, 700, 1.0f, -1},
      {"tiny display stops at the smallest zoom", {1440, 900, 1.0f, 100, 100, nullptr, nullptr}, 1440, 900, 0.25f, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameSetupFit fit;
    frame_setup_fit(&c.input, &fit);
    EXPECT_EQ(c.base_width, fit.base_width);
    EXPECT_EQ(c.base_height, fit.base_height);
    EXPECT_FLOAT_EQ(c.zoom, fit.zoom);
    EXPECT_EQ(c.idle, fit.lock_idle_minutes);
  }
}

// The settings slot of the services table over a fixed text.
int fixed_settings_get(void* user, const char* key, char* buffer, size_t size) {
  // The services table carries the text as an untyped pointer, so the string must outlive the
  // record's use of it.
  const std::string& text = *static_cast<const std::string*>(user);
  const std::string prefix = std::string(key) + "=";
  const size_t at = text.find(prefix);
  // A missing key gives a nonzero result and leaves the buffer untouched.
  if (at == std::string::npos) return 3;
  const size_t end = text.find('\n', at);
  // For "ui_zoom=0.5" at the start of the text, the prefix takes 8 characters and the newline is
  // at 11, so 3 characters are copied. Without a closing newline the count is huge, and substr
  // stops at the end of the text.
  snprintf(buffer, size, "%s", text.substr(at + prefix.size(), end - at - prefix.size()).c_str());
  return 0;
}

TEST(FrameSetupFit, ApplyReadsTheSavedSettingsIntoTheRecord) {
  ASSERT_EQ(0, SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
  std::string settings = "ui_zoom=0.5\nlock_idle_minutes=30\n";
  std::unique_ptr<App> app(new App());
  app->services.settings_get = fixed_settings_get;
  app->services.user_data = &settings;
  // Starts at a value the fit never takes, so the 30 below can only come from the settings.
  app->state.lock_idle_minutes = 0;
  FrameSetupFit fit;
  frame_setup_apply(app.get(), &fit);
  EXPECT_EQ(30, app->state.lock_idle_minutes);
  EXPECT_EQ(fit.zoom, app->zoom);
  // An upper bound only: the display of the machine running the test may lower the zoom further.
  EXPECT_LE(app->zoom, 0.5f);

  // Changes the string in place, so the pointer in the services table still holds. Both values are
  // now outside what the fit accepts.
  settings = "ui_zoom=3\nlock_idle_minutes=10\n";
  app->state.lock_idle_minutes = 15;
  frame_setup_apply(app.get(), &fit);
  // A refused idle time leaves the record's earlier value alone; the -1 is not written into it.
  EXPECT_EQ(15, app->state.lock_idle_minutes);
  EXPECT_LE(app->zoom, 1.0f);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// Pixel density and zoom can cancel out: in the third row 10 x 2000 / 1000 / 2 is 10 again, while
// a zoom of 0.5 alone doubles it to 20.
TEST(FramePointer, MappingTable) {
  const struct {
    int lw, lh, pw, ph;
    float zoom, wx, wy;
    float layout_w, layout_h, x, y;
  } cases[] = {
      {1000, 800, 1000, 800, 1.0f, 10, 20, 1000, 800, 10, 20},
      {1000, 800, 2000, 1600, 1.0f, 10, 20, 2000, 1600, 20, 40},  // high density
      {1000, 800, 2000, 1600, 2.0f, 10, 20, 1000, 800, 10, 20},
      {1000, 800, 1000, 800, 0.5f, 10, 20, 2000, 1600, 20, 40},
      {1000, 800, 1000, 800, 0.0f, 10, 20, 1000, 800, 10, 20},   // zoom 0 counts as 1
      {1000, 800, 1000, 800, -2.0f, 10, 20, 1000, 800, 10, 20},
      {0, 0, 1000, 800, 1.0f, 10, 20, 1000, 800, 10, 20},         // no logical size: unscaled
  };
  for (const auto& c : cases) {
    AppPointerMap map;
    app_pointer_map(c.lw, c.lh, c.pw, c.ph, c.zoom, c.wx, c.wy, &map);
    EXPECT_FLOAT_EQ(c.layout_w, map.layout_width);
    EXPECT_FLOAT_EQ(c.layout_h, map.layout_height);
    EXPECT_FLOAT_EQ(c.x, map.pointer_x);
    EXPECT_FLOAT_EQ(c.y, map.pointer_y);
  }
}

TEST(FramePointer, UpdateReadsTheWindow) {
  ASSERT_EQ(0, SDL_InitSubSystem(SDL_INIT_VIDEO)) << SDL_GetError();
  std::unique_ptr<App> app(new App());
  app_pointer_update(app.get());  // no window: nothing
  EXPECT_EQ(0.0f, app->layout_width);
  app->window = SDL_CreateWindow("t", 0, 0, 600, 400, SDL_WINDOW_HIDDEN);
  ASSERT_NE(nullptr, app->window) << SDL_GetError();
  int pw = 0, ph = 0;
  // The pixel size is asked for, not assumed to be 600 x 400, because a high-density display gives
  // more pixels than logical units.
  SDL_GetWindowSizeInPixels(app->window, &pw, &ph);
  app->zoom = 2.0f;
  app->window_pointer_x = 300;
  app->window_pointer_y = 100;
  app_pointer_update(app.get());
  EXPECT_FLOAT_EQ(pw / 2.0f, app->layout_width);
  EXPECT_FLOAT_EQ(ph / 2.0f, app->layout_height);
  // At one pixel per unit this is 300 / 2 = 150.
  EXPECT_FLOAT_EQ(300.0f * pw / 600.0f / 2.0f, app->pointer_input.x);
  EXPECT_FLOAT_EQ(100.0f * ph / 400.0f / 2.0f, app->pointer_input.y);
  SDL_DestroyWindow(app->window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

TEST(QuitSignal, TermAndIntOnlySetTheFlag) {
  struct sigaction old_int, old_term;
  sigaction(SIGINT, nullptr, &old_int);
  sigaction(SIGTERM, nullptr, &old_term);
  // Must succeed before any raise: under the default action either signal would end the test
  // process.
  ASSERT_EQ(0, app_quit_signal_install());
  EXPECT_EQ(0, app_quit_signal_take());
  ASSERT_EQ(0, raise(SIGTERM));
  // raise returns only after the handler has run, so the flag can be read at once.
  EXPECT_EQ(1, app_quit_signal_take());
  EXPECT_EQ(0, app_quit_signal_take());
  ASSERT_EQ(0, raise(SIGINT));
  // Two signals before a take still count as one, since a flag is kept and not a number.
  ASSERT_EQ(0, raise(SIGINT));
  EXPECT_EQ(1, app_quit_signal_take());
  EXPECT_EQ(0, app_quit_signal_take());
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
}

// The delay is inclusive: 1999 of 2000 ms is too early and 2000 is due, even with 7 frames drawn.
// The paths are only tested for being set; no file is written.
TEST(Screenshot, DueTable) {
  const struct {
    const char* path;
    int32_t taken, delay;
    uint64_t since;
    uint32_t frames;
    int due;
  } cases[] = {
      {"/tmp/a.bmp", 0, 0, 5, 0, 1},     {"/tmp/a.bmp", 0, 0, 5, 1, 0},     {"/tmp/a.bmp", 1, 0, 5, 0, 0},
      {"", 0, 0, 5, 0, 0},               {nullptr, 0, 0, 5, 0, 0},          {"/tmp/a.bmp", 0, 2000, 1999, 7, 0},
      {"/tmp/a.bmp", 0, 2000, 2000, 7, 1}, {"/tmp/a.bmp", 1, 2000, 5000, 7, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.due, app_screenshot_due(c.path, c.taken, c.delay, c.since, c.frames)) << c.since << " " << c.frames;
}

// A software renderer over a surface filled with one colour.
struct SoftTarget {
  // Must stay declared before the renderer, whose initializer uses it.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 64, 48, 32, SDL_PIXELFORMAT_ARGB8888);
  SDL_Renderer* renderer = surface ? SDL_CreateSoftwareRenderer(surface) : nullptr;
  // The renderer goes first because it draws into the surface.
  ~SoftTarget() {
    if (renderer) SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(surface);
  }
};

TEST(Screenshot, SavesTheFrameAsBmpWithItsLineAndAPngCopy) {
  TestDir dir("screenshot");
  SoftTarget target;
  ASSERT_NE(nullptr, target.renderer) << SDL_GetError();
  SDL_SetRenderDrawColor(target.renderer, 200, 30, 40, 255);
  SDL_RenderClear(target.renderer);

  std::unique_ptr<App> app(new App());
  app->renderer = target.renderer;
  snprintf(app->screenshot_path, sizeof app->screenshot_path, "%s", dir.file("first.bmp").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, app_screenshot_step(app.get(), 0, 0));
  // Still frame 0 with no delay, so only the mark left by the first try holds it back.
  EXPECT_EQ(0, app_screenshot_step(app.get(), 100, 0)) << "tried once only";
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ("skerro screenshot " + dir.file("first.bmp") + " 64x48\n", out);

  SDL_Surface* loaded = SDL_LoadBMP(dir.file("first.bmp").c_str());
  ASSERT_NE(nullptr, loaded) << SDL_GetError();
  EXPECT_EQ(64, loaded->w);
  EXPECT_EQ(48, loaded->h);
  Uint32 pixel = 0;
  // The loaded BMP may have another pixel layout; converting it makes the 4-byte read below valid.
  SDL_Surface* argb = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ARGB8888, 0);
  ASSERT_NE(nullptr, argb);
  // Pixel (10, 10): ten rows by pitch, which may include padding, then 40 bytes along the row.
  memcpy(&pixel, static_cast<const uint8_t*>(argb->pixels) + 10 * argb->pitch + 4 * 10, 4);
  Uint8 r, g, b;
  SDL_GetRGB(pixel, argb->format, &r, &g, &b);
  // The three channels differ, so a swapped order would show.
  EXPECT_EQ(200, r);
  EXPECT_EQ(30, g);
  EXPECT_EQ(40, b);
  SDL_FreeSurface(argb);
  SDL_FreeSurface(loaded);

  ASSERT_EQ(0, app_screenshot_png_copy(dir.file("first.bmp").c_str(), dir.file("first.png").c_str()));
  SDL_Surface* png = IMG_Load(dir.file("first.png").c_str());
  ASSERT_NE(nullptr, png) << IMG_GetError();
  EXPECT_EQ(64, png->w);
  SDL_FreeSurface(png);
}

TEST(Screenshot, SaveFailureIsLoggedNotPrinted) {
  TestDir dir("screenshot_fail");
  SoftTarget target;
  ASSERT_NE(nullptr, target.renderer);
  skerro_log_set_quiet(true);
  skerro_log_open(dir.file("skerro.log").c_str());
  testing::internal::CaptureStdout();
  // The folder "missing" is not there, so the readback works and the save is the step that fails.
  EXPECT_EQ(-1, app_screenshot_save(target.renderer, dir.file("missing/first.bmp").c_str()));
  EXPECT_EQ("", testing::internal::GetCapturedStdout());
  // Closed before the file is read back below.
  skerro_log_close();
  skerro_log_set_quiet(false);
  // The leading bracket ties the message to the end of the log line's prefix.
  EXPECT_NE(std::string::npos, test_read_file(dir.file("skerro.log")).find("] screenshot save failed: "));
}

}  // namespace

/*
 * Tests the SDL layer without a real display or an audio device. Geometry is drawn by a software
 * renderer into a 16 x 16 surface and read back as bytes, while SVG and MP3 results are checked in
 * memory. The downloads lookup runs against a temporary home folder, with the process's
 * environment variables swapped for the test and put back afterwards. One test covers SDL's own
 * event queue, pushing from a second thread to a waiting loop.
 */
#include "uikit/sdl_layer.h"

#include "testing/fs_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A software renderer over a surface: no window, no display.
class SdlLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    // RGBA32 names a byte order, not a packed value, so the first byte of a pixel is red on any
    // machine.
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, 16, 16, 32, SDL_PIXELFORMAT_RGBA32);
    ASSERT_NE(surface_, nullptr) << SDL_GetError();
    renderer_ = SDL_CreateSoftwareRenderer(surface_);
    ASSERT_NE(renderer_, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    // The renderer goes first because it draws into the surface. Both are checked for null since
    // TearDown also runs after an assertion stops SetUp.
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (surface_) SDL_FreeSurface(surface_);
  }
  // Rows are stepped by pitch, which may be larger than 16 x 4 bytes.
  const uint8_t* pixel(int x, int y) const {
    return (const uint8_t*)surface_->pixels + (size_t)y * surface_->pitch + (size_t)x * 4;
  }

  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
};

TEST_F(SdlLayerTest, FloatVertexColourRoundsToTheNearestByte) {
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  SDL_RenderClear(renderer_);
  // The long edge runs along x + y = 32, so the triangle covers the whole surface and pixel (4, 4)
  // lies well inside it.
  const SdlxVertex v[3] = {
      {{-16, -16}, 0.5f, 0, 0, 1, {0, 0}},
      {{48, -16}, 0.5f, 0, 0, 1, {0, 0}},
      {{-16, 48}, 0.5f, 0, 0, 1, {0, 0}},
  };
  ASSERT_EQ(sdlx_render_geometry(renderer_, nullptr, v, 3, nullptr, 0), 0) << SDL_GetError();
  // SDL may batch draw calls; presenting carries them out before the surface is read.
  SDL_RenderPresent(renderer_);
  const uint8_t* p = pixel(4, 4);  // RGBA32: bytes R, G, B, A
  // 0.5 x 255 is 127.5: rounding gives 128 where plain truncation would give 127.
  EXPECT_EQ(p[0], 128);
  EXPECT_EQ(p[1], 0);
  EXPECT_EQ(p[2], 0);
}

TEST_F(SdlLayerTest, GeometryRejectsMissingArguments) {
  EXPECT_EQ(sdlx_render_geometry(nullptr, nullptr, nullptr, 3, nullptr, 0), -1);
  const SdlxVertex v[3] = {};
  EXPECT_EQ(sdlx_render_geometry(renderer_, nullptr, v, 0, nullptr, 0), -1);
}

TEST(SdlLayer, SvgCircleIsRasterisedCentred) {
  static const char kCircle[] =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\">"
      "<circle cx=\"12\" cy=\"12\" r=\"12\" fill=\"#ffffff\"/></svg>";
  // Differs from the document's 24, so the drawing has to be scaled: the radius grows from 12 to
  // 15.
  const int size = 30;
  // Filled with a nonzero byte, so the clear corners show that the function wrote them.
  std::vector<uint8_t> raster((size_t)size * size * 4, 0xAB);
  ASSERT_EQ(sdlx_svg_rasterize(kCircle, strlen(kCircle), size, raster.data()), 0);
  auto alpha = [&](int x, int y) { return raster[((size_t)y * size + x) * 4 + 3]; };
  EXPECT_EQ(alpha(15, 15), 255);
  EXPECT_EQ(alpha(14, 14), 255);
  // A corner pixel's centre is about 20.5 from the middle, well outside the radius of 15.
  for (auto [x, y] : {std::pair{0, 0}, {size - 1, 0}, {0, size - 1}, {size - 1, size - 1}}) EXPECT_EQ(alpha(x, y), 0);
  // Centred: coverage is the same on both sides of each axis.
  long left = 0, right = 0, top = 0, bottom = 0;
  // Column 2 mirrors column 27 in a raster 30 wide, and the rows likewise. The tolerance is worth
  // two fully covered pixels.
  for (int i = 0; i < size; ++i) {
    left += alpha(2, i);
    right += alpha(size - 3, i);
    top += alpha(i, 2);
    bottom += alpha(i, size - 3);
  }
  EXPECT_GT(left, 0);
  EXPECT_NEAR(left, right, 2 * 255);
  EXPECT_NEAR(top, bottom, 2 * 255);
}

TEST(SdlLayer, SvgThatDoesNotParseLeavesATransparentRaster) {
  std::vector<uint8_t> raster(8 * 8 * 4, 0xAB);
  static const char kJunk[] = "not an svg at all";
  EXPECT_EQ(sdlx_svg_rasterize(kJunk, strlen(kJunk), 8, raster.data()), -1);
  // The raster began as 0xAB, so zeros here prove it was cleared even though the call failed.
  for (uint8_t b : raster) ASSERT_EQ(b, 0);
  EXPECT_EQ(sdlx_svg_rasterize(kJunk, strlen(kJunk), 0, raster.data()), -1);
}

TEST(SdlLayer, UserEventFromAnotherThreadWakesAWaitingLoop) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
  const Uint32 wake = SDL_RegisterEvents(1);
  // SDL returns this value when it has no event numbers left to give.
  ASSERT_NE(wake, (Uint32)-1);
  std::thread pusher([wake] {
    // The delay gives the loop time to block first, so the push has a waiting thread to wake.
    SDL_Delay(20);
    SDL_Event e{};
    e.type = wake;
    e.user.code = 7;
    SDL_PushEvent(&e);
  });
  bool woke = false;
  SDL_Event e;
  // The loop blocks in SDL_WaitEventTimeout; the generous limit only keeps a
  // broken build from hanging.
  for (int round = 0; round < 100 && !woke; ++round)
    if (SDL_WaitEventTimeout(&e, 1000) && e.type == wake) woke = e.user.code == 7;
  // Joined before the event subsystem is shut down, so the push cannot come after it.
  pusher.join();
  EXPECT_TRUE(woke);
  SDL_QuitSubSystem(SDL_INIT_EVENTS);  // SDL_Quit would drop this thread's error buffer unfreed
}

TEST(SdlLayer, ProgramFolderIsReadOnceAndEndsInASlash) {
  const char* a = sdlx_program_folder();
  const char* b = sdlx_program_folder();
  // Equal pointers, not just equal text, show that both calls return the same stored string.
  EXPECT_EQ(a, b);
  ASSERT_GT(strlen(a), 0u);
  EXPECT_EQ(a[strlen(a) - 1], '/');
}

// Points HOME and XDG_CONFIG_HOME at a test folder for one test.
class SdlLayerHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = test_make_temp_dir("sdlx_home");
    ASSERT_FALSE(home_.empty());
    // Saved before the variables are changed below, or TearDown would put back the test's own
    // values.
    save("HOME", &old_home_);
    save("XDG_CONFIG_HOME", &old_config_);
    setenv("HOME", home_.c_str(), 1);
    // Left set, it would take precedence over HOME and lead the lookup to the real user's file.
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    restore("HOME", old_home_);
    restore("XDG_CONFIG_HOME", old_config_);
    test_remove_tree(home_);
  }
  void write(const std::string& relative, const std::string& text) {
    // A failed assertion leaves just this helper; the calling test carries on.
    ASSERT_TRUE(test_write_file(home_ + "/" + relative, text));
  }
  std::string downloads() {
    char out[512];
    return sdlx_downloads_folder(out, sizeof out) == 0 ? out : "<none>";
  }
  // An unset variable leaves the optional empty, so restore can tell it from one set to an empty
  // text and unset it again.
  static void save(const char* name, std::optional<std::string>* out) {
    const char* v = getenv(name);
    if (v) *out = v;
  }
  static void restore(const char* name, const std::optional<std::string>& v) {
    if (v) setenv(name, v->c_str(), 1);
    else unsetenv(name);
  }
  std::string home_;
  std::optional<std::string> old_home_, old_config_;
};

TEST_F(SdlLayerHome, DownloadsFolderFromUserDirsElseHomeDownloads) {
  // The steps build on each other: nothing exists yet, then the fallback folder, then a
  // user-dirs.dirs file that overrides it.
  EXPECT_EQ(downloads(), "<none>");  // neither
  ASSERT_EQ(mkdir((home_ + "/Downloads").c_str(), 0700), 0);
  EXPECT_EQ(downloads(), home_ + "/Downloads");

  ASSERT_EQ(mkdir((home_ + "/.config").c_str(), 0700), 0);
  struct Case {
    const char* line;
    std::string folder;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", home_ + "/Fetched"},
      {"# c\nXDG_MUSIC_DIR=\"$HOME/M\"\n  XDG_DOWNLOAD_DIR=\"/srv/dl\"\r\n", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My\\\"Files\"\n", home_ + "/My\"Files"},
      {"XDG_DOWNLOAD_DIR=relative\n", home_ + "/Downloads"},         // unusable: the fallback
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/a\"\n", home_ + "/Downloads"},     // not $HOME
      {"XDG_DESKTOP_DIR=\"$HOME/Desk\"\n", home_ + "/Downloads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    write(".config/user-dirs.dirs", c.line);
    // The lookup reads the file on each call, so rewriting it is enough to switch cases.
    EXPECT_EQ(downloads(), c.folder);
  }
  // XDG_CONFIG_HOME names the folder of the file.
  ASSERT_EQ(mkdir((home_ + "/cfg").c_str(), 0700), 0);
  write("cfg/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/from/cfg\"\n");
  setenv("XDG_CONFIG_HOME", (home_ + "/cfg").c_str(), 1);
  EXPECT_EQ(downloads(), "/from/cfg");
  char tiny[4];
  // "/from/cfg" needs 10 bytes with its terminator and the buffer has 4.
  EXPECT_EQ(sdlx_downloads_folder(tiny, sizeof tiny), -1);
}

// The odd values pin the rounding: 999 at 70 is 699.3 and gives 699, and -1001 at 50 gives -500,
// not -501. A volume of 150 acts as 100, so -32768 comes back unchanged and does not overflow.
TEST(SdlLayer, VolumeScalesTowardsZeroAndStopsAtFull) {
  struct Case {
    int16_t sample;
    int volume;
    int16_t scaled;
  } cases[] = {
      {1000, 50, 500},  {-1001, 50, -500},  {32767, 100, 32767}, {-32768, 150, -32768},
      {1000, 0, 0},     {1000, -5, 0},      {999, 70, 699},      {-32768, 50, -16384},
  };
  for (const Case& c : cases) EXPECT_EQ(sdlx_audio_scale(c.sample, c.volume), c.scaled) << c.sample << " at " << c.volume;
}

TEST(SdlLayer, Mp3DecoderRefusesWhatIsNotMp3) {
  SdlxPcm pcm{};
  static const char kText[] = "this is not an mp3 file, only some words of text\n";
  EXPECT_EQ(sdlx_mp3_decode(kText, strlen(kText), &pcm), -1);
  // A refused decode leaves nothing to free, so this test never calls sdlx_pcm_free.
  EXPECT_EQ(pcm.samples, nullptr);
  EXPECT_EQ(pcm.sample_count, 0u);
  EXPECT_EQ(sdlx_mp3_decode(nullptr, 10, &pcm), -1);
  EXPECT_EQ(sdlx_mp3_decode(kText, 0, &pcm), -1);
  EXPECT_EQ(sdlx_mp3_decode(kText, 5, nullptr), -1);
}

TEST(SdlLayer, Mp3DecoderReadsAStereoTone) {
  const std::string path = std::string(OMBRIX_SOURCE_ROOT) + "/gui/shell/test_sounds/tone-stereo-44100.mp3";
  const std::vector<uint8_t> bytes = test_read_bytes(path);
  ASSERT_FALSE(bytes.empty()) << path;
  SdlxPcm pcm{};
  ASSERT_EQ(sdlx_mp3_decode(bytes.data(), bytes.size(), &pcm), 0);
  EXPECT_EQ(pcm.channels, 2);
  EXPECT_EQ(pcm.rate, 44100);
  // 0.3 s of sound, give or take the encoder's padding.
  EXPECT_GT(pcm.sample_count, (size_t)(0.25 * 44100 * 2));
  // The count covers both channels: 0.3 s is 26460 samples, and the limits are 22050 and 35280.
  EXPECT_LT(pcm.sample_count, (size_t)(0.40 * 44100 * 2));
  sdlx_pcm_free(&pcm);
  // Freeing also resets the record, so no dangling pointer stays behind.
  EXPECT_EQ(pcm.samples, nullptr);
}

}  // namespace

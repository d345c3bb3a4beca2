#include "uikit/sdl_layer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A software renderer over a surface: no window, no display.
class SdlLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, 16, 16, 32, SDL_PIXELFORMAT_RGBA32);
    ASSERT_NE(surface_, nullptr) << SDL_GetError();
    renderer_ = SDL_CreateSoftwareRenderer(surface_);
    ASSERT_NE(renderer_, nullptr) << SDL_GetError();
  }
  void TearDown() override {
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (surface_) SDL_FreeSurface(surface_);
  }
  const uint8_t* pixel(int x, int y) const {
    return (const uint8_t*)surface_->pixels + (size_t)y * surface_->pitch + (size_t)x * 4;
  }

  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
};

TEST_F(SdlLayerTest, FloatVertexColourRoundsToTheNearestByte) {
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  SDL_RenderClear(renderer_);
  const SdlxVertex v[3] = {
      {{-16, -16}, 0.5f, 0, 0, 1, {0, 0}},
      {{48, -16}, 0.5f, 0, 0, 1, {0, 0}},
      {{-16, 48}, 0.5f, 0, 0, 1, {0, 0}},
  };
  ASSERT_EQ(sdlx_render_geometry(renderer_, nullptr, v, 3, nullptr, 0), 0) << SDL_GetError();
  SDL_RenderPresent(renderer_);
  const uint8_t* p = pixel(4, 4);  // RGBA32: bytes R, G, B, A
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
  const int size = 30;
  std::vector<uint8_t> raster((size_t)size * size * 4, 0xAB);
  ASSERT_EQ(sdlx_svg_rasterize(kCircle, strlen(kCircle), size, raster.data()), 0);
  auto alpha = [&](int x, int y) { return raster[((size_t)y * size + x) * 4 + 3]; };
  EXPECT_EQ(alpha(15, 15), 255);
  EXPECT_EQ(alpha(14, 14), 255);
  for (auto [x, y] : {std::pair{0, 0}, {size - 1, 0}, {0, size - 1}, {size - 1, size - 1}}) EXPECT_EQ(alpha(x, y), 0);
  // Centred: coverage is the same on both sides of each axis.
  long left = 0, right = 0, top = 0, bottom = 0;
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
  for (uint8_t b : raster) ASSERT_EQ(b, 0);
  EXPECT_EQ(sdlx_svg_rasterize(kJunk, strlen(kJunk), 0, raster.data()), -1);
}

TEST(SdlLayer, UserEventFromAnotherThreadWakesAWaitingLoop) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
  const Uint32 wake = SDL_RegisterEvents(1);
  ASSERT_NE(wake, (Uint32)-1);
  std::thread pusher([wake] {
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
  pusher.join();
  EXPECT_TRUE(woke);
  SDL_QuitSubSystem(SDL_INIT_EVENTS);  // SDL_Quit would drop this thread's error buffer unfreed
}

TEST(SdlLayer, ProgramFolderIsReadOnceAndEndsInASlash) {
  const char* a = sdlx_program_folder();
  const char* b = sdlx_program_folder();
  EXPECT_EQ(a, b);
  ASSERT_GT(strlen(a), 0u);
  EXPECT_EQ(a[strlen(a) - 1], '/');
}

}  // namespace

/*
 * Builds what the render tests stand on: a software renderer over a memory surface, and fixtures
 * that put a text engine or a render context on top. Pixels are read straight from the surface,
 * and teardown runs from the dependent objects down to the renderer.
 */
#include "render/render_test_support.h"

#include <cstdlib>
#include <cstring>

#include "render/render_assets.h"
#include "render/render_context.h"

std::string render_test_data(const char* name) { return std::string(OMBRIX_SOURCE_ROOT) + "/render/testdata/" + name; }

SoftRenderer::SoftRenderer(int width, int height) {
  surface_ = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_RGBA32);
  if (surface_) renderer_ = SDL_CreateSoftwareRenderer(surface_);
}

SoftRenderer::~SoftRenderer() {
  // The renderer draws into the surface, so it goes first.
  if (renderer_) SDL_DestroyRenderer(renderer_);
  if (surface_) SDL_FreeSurface(surface_);
}

void SoftRenderer::clear(uint8_t r, uint8_t g, uint8_t b) {
  SDL_SetRenderDrawColor(renderer_, r, g, b, 255);
  // Clipping stays off after a clear, so a test that needs a clip sets it afterwards.
  SDL_RenderSetClipRect(renderer_, nullptr);
  SDL_RenderClear(renderer_);
}

uint32_t SoftRenderer::pixel(int x, int y) const {
  // SDL may still hold queued draws; flushing makes them reach the surface before its bytes are
  // read.
  SDL_RenderFlush(renderer_);
  const uint8_t* p = (const uint8_t*)surface_->pixels + (size_t)y * surface_->pitch + (size_t)x * 4;
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

int SoftRenderer::count_red(int x0, int y0, int x1, int y1, uint8_t min_red) const {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      if ((pixel(x, y) & 0xFF) >= min_red) ++n;
  return n;
}

int count_of(const std::string& haystack, const std::string& needle) {
  int n = 0;
  // Moving on by one character counts overlapping matches too.
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

void DejaVuEngineTest::SetUp() {
  REQUIRE_FONT(TEST_FONT_DEJAVU);
  ASSERT_NE(soft_.renderer(), nullptr);
  engine_ = text_engine_init();
  ASSERT_NE(engine_, nullptr);
  ASSERT_TRUE(text_engine_load_default_font(engine_, TEST_FONT_DEJAVU, 0, 0));
}

void DejaVuEngineTest::TearDown() { text_engine_destroy(engine_); }

uint32_t DejaVuEngineTest::glyph_of(char c) const {
  return FT_Get_Char_Index(engine_->default_font.face, (FT_ULong)(unsigned char)c);
}

void SoftwareRenderTest::open_target(int width, int height) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  soft_ = std::make_unique<SoftRenderer>(width, height);
  renderer_ = soft_->renderer();
  ASSERT_NE(renderer_, nullptr);
  ASSERT_EQ(render_ctx_create(renderer_, &ctx_), RENDER_OK);
}

void SoftwareRenderTest::TearDown() {
  // The asset caches are released while their context still exists.
  render_assets_release(ctx_);
  render_ctx_destroy(ctx_);
  ctx_ = nullptr;
  soft_.reset();
}

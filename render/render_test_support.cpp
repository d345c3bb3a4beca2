#include "render/render_test_support.h"

#include <cstdlib>

#include "render/render_assets.h"

void SoftwareRenderTest::open_target(int width, int height) {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  surface_ = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_RGBA32);
  ASSERT_NE(surface_, nullptr);
  renderer_ = SDL_CreateSoftwareRenderer(surface_);
  ASSERT_NE(renderer_, nullptr);
  ASSERT_EQ(render_ctx_create(renderer_, &ctx_), RENDER_OK);
}

void SoftwareRenderTest::TearDown() {
  render_assets_release(ctx_);
  render_ctx_destroy(ctx_);
  if (renderer_) SDL_DestroyRenderer(renderer_);
  if (surface_) SDL_FreeSurface(surface_);
}

uint32_t SoftwareRenderTest::pixel(int x, int y) {
  SDL_Rect r{x, y, 1, 1};
  uint32_t p = 0;
  SDL_RenderReadPixels(renderer_, &r, SDL_PIXELFORMAT_RGBA32, &p, 4);
  return p;
}

// Test support for the render module: an off-screen software renderer over
// an RGBA surface with a render context, no display needed.
#pragma once

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include "render/render_context.h"

class SoftwareRenderTest : public ::testing::Test {
 protected:
  // A width x height RGBA target, its renderer and a render context.
  void open_target(int width, int height);
  void TearDown() override;
  // RGBA32 of one pixel of the target.
  uint32_t pixel(int x, int y);

  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  RenderContext* ctx_ = nullptr;
};

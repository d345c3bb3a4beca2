// Named images: theme textures and other pictures found by name in the
// "assets" folder beside the program, in the embedded asset bundle, or at an
// absolute path, decoded once per render context and drawn into a box by a
// fit mode (stretch, cover, contain or tile). The layout kit carries an
// ImageHandle as image data (first word "TEXU"). GUI thread only.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>

#include "render/render_context.h"

// First word of a named-image handle: "TEXU" as a little-endian u32.
inline constexpr uint32_t RENDER_IMAGE_TAG = 0x55584554u;

enum : uint32_t {
  RENDER_FIT_STRETCH = 1,
  RENDER_FIT_COVER = 2,
  RENDER_FIT_CONTAIN = 3,
  // any other value tiles
};

struct ImageHandle {
  uint32_t tag;  // RENDER_IMAGE_TAG
  char name[1280];
  uint32_t fit;
  float align_x;  // 0 left, 0.5 centre, 1 right
  float align_y;  // 0 top, 0.5 centre, 1 bottom
};

// RENDER_OK (also when nothing was visible), RENDER_BAD_ARGUMENT, or
// RENDER_RESOURCE_FAILED when the image has no texture. A name that failed is
// remembered (and logged once) until render_ctx_clear_textures.
int render_draw_image(RenderContext* ctx, const ImageHandle* image, float x, float y, float width, float height);
// Draws a texture into the box by fit mode and alignment, clipped to the box
// inside the renderer's current clip, which is restored afterwards.
int render_draw_texture_fit(RenderContext* ctx, SDL_Texture* texture, uint32_t fit, float align_x, float align_y,
                            float x, float y, float width, float height);
// Destroys every named-image texture (icons and avatars stay).
void render_ctx_clear_textures(RenderContext* ctx);

// Generated avatars: one or two monochrome drawings out of the 256 of the
// asset bundle, tinted by a colour from a seed or from the drawing number,
// optionally on a coloured background (a bevelled tile, or a shaded disc when
// the theme asks for shading). Drawings are rasterised once per render
// context at 128 x 128 and scaled by the renderer. GUI thread only.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>

#include "render/render_context.h"

struct AvatarSpec {
  uint32_t seed;     // two low bytes give the colour; 0: from the drawing number
  int32_t palette;   // < 0 no background; 0..5 a palette colour; above: entry 0
  int32_t drawing;   // 0..255; others draw nothing
  int32_t drawing2;  // drawn only with a background
};

inline constexpr int AVATAR_TEXTURE_SIZE = 128;

// 1 for a null context or desc; 0 otherwise (also when a drawing is missing).
// An avatar is drawn once per pixel size into a cell texture of the
// context, which later draws copy.
int render_draw_avatar(RenderContext* ctx, const AvatarSpec* desc, float x, float y, float width, float height);
void render_ctx_set_avatar_shading(RenderContext* ctx, int shaded);

// Geometry and colours
// Background colour of a palette index, channels 0..1.
void avatar_base_colour(int32_t palette, float rgb[3]);
// Tint bytes of drawing `index` (0 first, 1 second).
void avatar_tint(uint32_t seed, int32_t drawing, int index, uint8_t rgb[3]);
// Where drawing `index` goes in the box.
SDL_FRect avatar_drawing_box(bool background, bool shaded, int index, float x, float y, float width, float height);
struct AvatarTile {
  float radius;  // T
  float frame;   // F
  SDL_FRect inner;
};
AvatarTile avatar_tile_geometry(float x, float y, float width, float height);
// One triangle fan over a rounded box whose top `covered` share (1: all) is
// filled, shading from `top` to `bottom` colour (RGBA 0..1).
int render_gradient_round_rect(SDL_Renderer* renderer, float x, float y, float w, float h, float radius,
                               const float top[4], const float bottom[4], float covered);

// Process-wide counts, for the caches' users to watch: drawings rasterised
// and avatar cells drawn into their textures.
uint64_t render_avatar_rasterizations();
uint64_t render_avatar_cells_drawn();

// Per-render-context caches of the icon, named-image and avatar drawing:
// textures by icon code point and pixel size, by image name, by avatar
// drawing number, and the avatar drawing texts and shading flag. They are
// kept beside the render context (keyed by its address) and freed by
// render_assets_release, which the owner calls before render_ctx_destroy.
// GUI thread only.
#pragma once

#include <SDL2/SDL.h>

#include <cstdint>
#include <map>
#include <string>

#include "render/render_context.h"

enum { AVATAR_DRAWINGS = 256 };

struct RenderAssets {
  std::map<uint64_t, SDL_Texture*> icons;      // code point x 65536 + pixel size; null: failed
  std::map<std::string, SDL_Texture*> images;  // by name; null: failed
  std::string avatar_texts[AVATAR_DRAWINGS];   // SVG of each drawing
  SDL_Texture* avatar_textures[AVATAR_DRAWINGS] = {};
  bool avatar_texts_loaded = false;
  bool avatar_shading = false;
  uint64_t icon_rasterizations = 0;  // icon rasters made, for the cache's users to watch
};

// Created on first use; null for a null context.
RenderAssets* render_assets(RenderContext* ctx);
// A static texture of a size x size RGBA raster whose alpha is the coverage:
// red, green and blue are set to white in place, so colour modulation tints
// it. Alpha-blended, linear scaling; null on failure.
SDL_Texture* render_coverage_texture(SDL_Renderer* renderer, uint8_t* rgba, int size);
// Destroys every texture of the context's caches and forgets them. Null and
// unknown contexts are ignored.
void render_assets_release(RenderContext* ctx);

#include "uikit/sdl_layer.h"

#include <SDL2/SDL_image.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

Uint8 channel_byte(float v) {
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 1) return 255;
  return (Uint8)lroundf(v * 255.0f);
}

}  // namespace

int sdlx_render_geometry(SDL_Renderer* renderer, SDL_Texture* texture, const SdlxVertex* vertices, int vertex_count,
                         const int* indices, int index_count) {
  if (!renderer || !vertices || vertex_count <= 0) return -1;
  // Kept between calls: a frame's geometry converts without allocating.
  static thread_local std::vector<SDL_Vertex> converted;
  if ((int)converted.size() < vertex_count) converted.resize((size_t)vertex_count);
  for (int i = 0; i < vertex_count; ++i) {
    const SdlxVertex& v = vertices[i];
    converted[(size_t)i] = SDL_Vertex{
        v.position, SDL_Color{channel_byte(v.r), channel_byte(v.g), channel_byte(v.b), channel_byte(v.a)}, v.tex_coord};
  }
  return SDL_RenderGeometry(renderer, texture, converted.data(), vertex_count, indices, index_count);
}

int sdlx_svg_rasterize(const void* svg, size_t length, int size, uint8_t* out) {
  if (!out || size <= 0) return -1;
  memset(out, 0, (size_t)size * (size_t)size * 4);
  if (!svg || length == 0 || length > INT32_MAX) return -1;
  // SDL_image 2.6 loses its parsed image (16 bytes) on every document it
  // cannot size, so text that holds no svg element never reaches it.
  static const char kTag[] = "<svg";
  const char* text = static_cast<const char*>(svg);
  bool tagged = false;
  for (size_t i = 0; !tagged && i + sizeof kTag - 1 <= length; ++i) tagged = memcmp(text + i, kTag, sizeof kTag - 1) == 0;
  if (!tagged) return -1;
  SDL_RWops* rw = SDL_RWFromConstMem(svg, (int)length);
  if (!rw) return -1;
  SDL_Surface* raw = IMG_LoadSizedSVG_RW(rw, size, size);
  SDL_RWclose(rw);
  if (!raw) return -1;
  SDL_Surface* rgba = SDL_ConvertSurfaceFormat(raw, SDL_PIXELFORMAT_ABGR8888, 0);  // bytes R, G, B, A
  SDL_FreeSurface(raw);
  if (!rgba) return -1;
  // A drawing that is not square comes back narrower on one side: centre it.
  const int w = rgba->w < size ? rgba->w : size;
  const int h = rgba->h < size ? rgba->h : size;
  const int dx = (size - w) / 2, dy = (size - h) / 2;
  if (SDL_LockSurface(rgba) == 0) {
    for (int y = 0; y < h; ++y)
      memcpy(out + ((size_t)(y + dy) * size + dx) * 4, (const uint8_t*)rgba->pixels + (size_t)y * rgba->pitch,
             (size_t)w * 4);
    SDL_UnlockSurface(rgba);
  }
  SDL_FreeSurface(rgba);
  return 0;
}

const char* sdlx_program_folder() {
  static std::once_flag once;
  static std::string folder;
  std::call_once(once, [] {
    if (char* base = SDL_GetBasePath()) {
      folder = base;
      SDL_free(base);
    }
  });
  return folder.c_str();
}

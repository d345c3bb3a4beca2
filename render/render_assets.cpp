/*
 * Keeps one set of texture caches per render context in a process-wide map, made on first request
 * and lent out as a raw pointer that is good until release. The caches own their textures, so
 * release destroys each one before dropping the entry. The coverage helper stands apart: its
 * texture belongs to the caller.
 */
#include "render/render_assets.h"

#include <memory>
#include <unordered_map>

#include "render/gui_thread.h"

namespace {

std::unordered_map<const RenderContext*, std::unique_ptr<RenderAssets>>& registry() {
  static std::unordered_map<const RenderContext*, std::unique_ptr<RenderAssets>> map;
  return map;
}

}  // namespace

RenderAssets* render_assets(RenderContext* ctx) {
  gui_thread_check();
  if (!ctx) return nullptr;
  auto& slot = registry()[ctx];
  if (!slot) slot = std::make_unique<RenderAssets>();
  return slot.get();
}

SDL_Texture* render_coverage_texture(SDL_Renderer* renderer, uint8_t* rgba, int size) {
  // Alpha, the fourth byte, keeps the coverage.
  for (size_t i = 0; i < (size_t)size * size; ++i) rgba[4 * i] = rgba[4 * i + 1] = rgba[4 * i + 2] = 255;
  SDL_Texture* t = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, size, size);
  if (!t) return nullptr;
  if (SDL_UpdateTexture(t, nullptr, rgba, size * 4) != 0) {
    SDL_DestroyTexture(t);
    return nullptr;
  }
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  SDL_SetTextureScaleMode(t, SDL_ScaleModeLinear);
  return t;
}

void render_assets_release(RenderContext* ctx) {
  gui_thread_check();
  auto it = registry().find(ctx);
  if (it == registry().end()) return;
  RenderAssets& a = *it->second;
  for (auto& [key, t] : a.icons)
    if (t) SDL_DestroyTexture(t);
  for (auto& [name, t] : a.images)
    if (t) SDL_DestroyTexture(t);
  for (SDL_Texture* t : a.avatar_textures)
    if (t) SDL_DestroyTexture(t);
  // Goes last, because a refers into the entry this frees.
  registry().erase(it);
}

#include "render/render_assets.h"

#include <memory>
#include <unordered_map>

namespace {

std::unordered_map<const RenderContext*, std::unique_ptr<RenderAssets>>& registry() {
  static std::unordered_map<const RenderContext*, std::unique_ptr<RenderAssets>> map;
  return map;
}

}  // namespace

RenderAssets* render_assets(RenderContext* ctx) {
  if (!ctx) return nullptr;
  auto& slot = registry()[ctx];
  if (!slot) slot = std::make_unique<RenderAssets>();
  return slot.get();
}

void render_assets_release(RenderContext* ctx) {
  auto it = registry().find(ctx);
  if (it == registry().end()) return;
  RenderAssets& a = *it->second;
  for (auto& [key, t] : a.icons)
    if (t) SDL_DestroyTexture(t);
  for (auto& [name, t] : a.images)
    if (t) SDL_DestroyTexture(t);
  for (SDL_Texture* t : a.avatar_textures)
    if (t) SDL_DestroyTexture(t);
  registry().erase(it);
}

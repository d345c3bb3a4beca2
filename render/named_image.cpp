/*
 * Draws images that are asked for by name, loading each at first use and keeping its texture in
 * the context's image map. A name resolves to a file path, an embedded asset or a file in the
 * program's assets folder, and the texture is then fitted into a box by stretching, covering,
 * containing or tiling. The map owns the textures and remembers failures as null entries, so a
 * missing image is not loaded again until render_ctx_clear_textures empties the map.
 */
#include "render/named_image.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "render/asset_bundle.h"
#include "render/render_assets.h"
#include "uikit/sdl_layer.h"
#include "updates/theme_assets.h"

namespace {

// True for a leading slash, two leading backslashes or a drive letter, as in "C:\a.png". A
// relative name such as "icons/a.png" is not a path here and is looked up among the assets.
bool used_as_path(const std::string& name) {
  return name.rfind("/", 0) == 0 || name.rfind("\\\\", 0) == 0 || (name.size() >= 3 && name[1] == ':');
}

bool is_bmp(const std::string& path) {
  size_t dot = path.rfind('.');
  return dot != std::string::npos && strcasecmp(path.c_str() + dot, ".bmp") == 0;
}

void log_failure(const std::string& what, const char* reason) {
  // A null reason is replaced by an empty string, because passing null for %s is undefined.
  SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "skerro texture %s: %s", what.c_str(), reason ? reason : "");
}

// The first surface only borrows the pixels, and freeing it leaves them alone; the duplicate has
// its own copy. The caller keeps ownership of the buffer and may free it once this returns.
SDL_Texture* texture_from_rgba(SDL_Renderer* renderer, uint8_t* pixels, int w, int h) {
  SDL_Surface* view = SDL_CreateRGBSurfaceWithFormatFrom(pixels, w, h, 32, 4 * w, SDL_PIXELFORMAT_RGBA32);
  if (!view) return nullptr;
  SDL_Surface* own = SDL_DuplicateSurface(view);
  SDL_FreeSurface(view);
  if (!own) return nullptr;
  SDL_Texture* t = SDL_CreateTextureFromSurface(renderer, own);
  SDL_FreeSurface(own);
  return t;
}

SDL_Texture* decode_to_texture(SDL_Renderer* renderer, const uint8_t* bytes, size_t length) {
  int w = 0, h = 0;
  uint8_t* pixels = theme_image_decode(bytes, length, &w, &h);
  if (!pixels) return nullptr;
  SDL_Texture* t = texture_from_rgba(renderer, pixels, w, h);
  theme_image_free(pixels);
  return t;
}

SDL_Texture* bmp_texture(SDL_Renderer* renderer, const std::string& path) {
  SDL_Surface* s = SDL_LoadBMP(path.c_str());
  if (!s) {
    log_failure(path, SDL_GetError());
    return nullptr;
  }
  SDL_Texture* t = SDL_CreateTextureFromSurface(renderer, s);
  SDL_FreeSurface(s);
  return t;
}

SDL_Texture* file_texture(SDL_Renderer* renderer, const std::string& path, bool theme_reader) {
  size_t length = 0;
  uint8_t* bytes = nullptr;
  // Each loader has its own allocator, so the release below must branch on the same flag:
  // std::free for the theme reader, SDL_free for SDL_LoadFile.
  if (theme_reader) {
    bytes = theme_image_file_load(path.c_str(), &length);
  } else {
    bytes = (uint8_t*)SDL_LoadFile(path.c_str(), &length);
  }
  if (!bytes) {
    log_failure(path, SDL_GetError());
    return nullptr;
  }
  SDL_Texture* t = decode_to_texture(renderer, bytes, length);
  if (theme_reader)
    std::free(bytes);
  else
    SDL_free(bytes);
  if (!t) log_failure(path, "image could not be decoded");
  return t;
}

// Tries the sources in a fixed order. A bitmap name goes straight to disk and does not consult the
// bundle; other names try the embedded asset first and fall back to the assets folder when it is
// absent or cannot be decoded.
SDL_Texture* load_named(SDL_Renderer* renderer, const std::string& name) {
  if (used_as_path(name)) return is_bmp(name) ? bmp_texture(renderer, name) : file_texture(renderer, name, true);
  std::string path = std::string(sdlx_program_folder()) + "assets/" + name;
  if (is_bmp(path)) return bmp_texture(renderer, path);
  if (name.empty()) return nullptr;
  if (const AssetEntry* e = asset_bundle_entry(name.c_str())) {
    if (SDL_Texture* t = decode_to_texture(renderer, e->data.data(), e->data.size())) return t;
    SDL_LogInfo(SDL_LOG_CATEGORY_APPLICATION, "skerro texture %s (embedded): %s", name.c_str(),
                "image could not be decoded");
  }
  return file_texture(renderer, path, false);
}

}  // namespace

int render_draw_texture_fit(RenderContext* ctx, SDL_Texture* texture, uint32_t fit, float ax, float ay, float x,
                            float y, float width, float height) {
  SDL_Renderer* r = ctx ? render_ctx_renderer(ctx) : nullptr;
  if (!r || !texture) return RENDER_BAD_ARGUMENT;
  int tw = 0, th = 0;
  // Sizes below 1 are refused because the scale factors divide by them and the tiling loops
  // advance by them.
  if (SDL_QueryTexture(texture, nullptr, nullptr, &tw, &th) != 0 || tw < 1 || th < 1) return RENDER_RESOURCE_FAILED;
  SDL_Rect box{(int)x, (int)y, (int)(width + 0.5f), (int)(height + 0.5f)};
  SDL_Rect before{};
  bool had_clip = SDL_RenderIsClipEnabled(r);
  if (had_clip) SDL_RenderGetClipRect(r, &before);
  SDL_Rect clip = box;
  if (had_clip && (before.w > 0 || before.h > 0)) {
    // No overlap with the caller's clip means nothing would show, so this counts as success and
    // leaves the clip untouched.
    if (!SDL_IntersectRect(&before, &box, &clip)) return RENDER_OK;
  }
  SDL_RenderSetClipRect(r, &clip);
  if (fit == RENDER_FIT_STRETCH) {
    SDL_FRect dst{x, y, width, height};
    SDL_RenderCopyF(r, texture, nullptr, &dst);
  } else if (fit == RENDER_FIT_COVER) {
    // The larger ratio fills the box, and the source is cropped to match. A 100 by 50 texture in a
    // 100 by 100 box gives k = 2 and a 50 by 50 source, starting at 25 when ax is 0.5.
    float k = std::max(width / tw, height / th);
    SDL_Rect src{(int)(ax * (tw - width / k)), (int)(ay * (th - height / k)), (int)(width / k), (int)(height / k)};
    SDL_FRect dst{x, y, width, height};
    SDL_RenderCopyF(r, texture, &src, &dst);
  } else if (fit == RENDER_FIT_CONTAIN) {
    // The smaller ratio keeps the whole texture visible. The same 100 by 50 texture gives k = 1
    // and, with ay at 0.5, sits 25 below the top of the box.
    float k = std::min(width / tw, height / th);
    SDL_FRect dst{x + ax * (width - tw * k), y + ay * (height - th * k), tw * k, th * k};
    SDL_RenderCopyF(r, texture, nullptr, &dst);
  } else {
    // Tiles sit on a grid anchored at whole multiples of the texture size.
    float left = x - std::fmod(x, (float)tw), top = y - std::fmod(y, (float)th);
    // With x = 70 and a 32-pixel texture the first column starts at 64; the clip cuts off the 6
    // pixels that stick out of the box.
    for (float ty = top; ty < y + height; ty += th) {
      for (float tx = left; tx < x + width; tx += tw) {
        SDL_FRect dst{tx, ty, (float)tw, (float)th};
        SDL_RenderCopyF(r, texture, nullptr, &dst);
      }
    }
  }
  SDL_RenderSetClipRect(r, had_clip ? &before : nullptr);
  return RENDER_OK;
}

int render_draw_image(RenderContext* ctx, const ImageHandle* image, float x, float y, float width, float height) {
  SDL_Renderer* r = ctx ? render_ctx_renderer(ctx) : nullptr;
  if (!r || !image || image->tag != RENDER_IMAGE_TAG) return RENDER_BAD_ARGUMENT;
  RenderAssets* assets = render_assets(ctx);
  // The length is bounded by the array, so a name that fills it without a terminator is still read
  // correctly.
  std::string name(image->name, strnlen(image->name, sizeof image->name));
  auto found = assets->images.find(name);
  SDL_Texture* texture;
  if (found != assets->images.end()) {
    texture = found->second;
  } else {
    texture = load_named(r, name);
    if (texture) SDL_SetTextureScaleMode(texture, SDL_ScaleModeLinear);
    // A null result is stored too, which keeps a broken image from being read and logged on each
    // draw. Fit and alignment stay in the handle, so handles with the same name can share one
    // texture.
    assets->images[name] = texture;
  }
  if (!texture) return RENDER_RESOURCE_FAILED;
  return render_draw_texture_fit(ctx, texture, image->fit, image->align_x, image->align_y, x, y, width, height);
}

// Has to run while the renderer still exists, since SDL destroys a renderer's textures along with
// it. Clearing the map afterwards drops the dead pointers and lets failed names be tried again.
void render_ctx_clear_textures(RenderContext* ctx) {
  RenderAssets* assets = render_assets(ctx);
  if (!assets) return;
  for (auto& [name, t] : assets->images)
    if (t) SDL_DestroyTexture(t);
  assets->images.clear();
}

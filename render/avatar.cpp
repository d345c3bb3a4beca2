#include "render/avatar.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "render/asset_bundle.h"
#include "render/render_assets.h"
#include "uikit/sdl_layer.h"

namespace {

constexpr float PI = 3.14159265358979f;
constexpr size_t DRAWINGS_STEP = 16 * 1024;
constexpr size_t DRAWINGS_CAP = 33554431;  // 32 MiB - 1

const uint8_t PALETTE[6][3] = {
    {0xEF, 0x44, 0x44}, {0xF5, 0x9E, 0x0B}, {0x22, 0xC5, 0x5E},
    {0x3B, 0x82, 0xF6}, {0x8B, 0x5C, 0xF6}, {0xD9, 0x46, 0xEF},
};

// The drawings from the bundle's stream; a later record of a name replaces an earlier one.
void load_drawings(RenderAssets* a) {
  a->avatar_texts_loaded = true;
  AssetBlob blob;
  if (asset_bundle_compressed(0, &blob) != 0) return;
  std::vector<uint8_t> records;
  if (asset_gunzip(blob.data, (size_t)blob.size, DRAWINGS_STEP, DRAWINGS_CAP, &records)) {
    asset_records_walk(records, [&](const std::string& name, const uint8_t* data, size_t length) {
      for (unsigned n = 0; n < AVATAR_DRAWINGS; ++n) {
        char want[64];
        std::snprintf(want, sizeof want, "ombrix-avatars/NewAvatars/%03u.svg", n);
        if (name == want) {
          a->avatar_texts[n].assign((const char*)data, length);
          return;
        }
      }
    });
  }
  asset_bundle_release(&blob);
}

uint64_t g_rasterizations = 0;
uint64_t g_cells_drawn = 0;

SDL_Texture* drawing_texture(SDL_Renderer* renderer, RenderAssets* a, int n) {
  if (a->avatar_textures[n] || a->avatar_texts[n].empty()) return a->avatar_textures[n];
  const int size = AVATAR_TEXTURE_SIZE;
  std::vector<uint8_t> rgba((size_t)size * size * 4);
  const std::string& svg = a->avatar_texts[n];
  ++g_rasterizations;
  if (sdlx_svg_rasterize(svg.data(), svg.size(), size, rgba.data()) != 0) return nullptr;
  SDL_Texture* t = render_coverage_texture(renderer, rgba.data(), size);
  a->avatar_textures[n] = t;
  return t;
}

void hsl_to_bytes(float h, float s, float l, uint8_t rgb[3]) {
  float c = (1 - std::fabs(2 * l - 1)) * s;
  float x = c * (1 - std::fabs(std::fmod(h, 2.0f) - 1));
  float m = l - c / 2;
  float r = 0, g = 0, b = 0;
  switch ((int)h) {
    case 0:
      r = c, g = x;
      break;
    case 1:
      r = x, g = c;
      break;
    case 2:
      g = c, b = x;
      break;
    case 3:
      g = x, b = c;
      break;
    case 4:
      r = x, b = c;
      break;
    default:
      r = c, b = x;
      break;
  }
  rgb[0] = (uint8_t)std::lround((m + r) * 255);
  rgb[1] = (uint8_t)std::lround((m + g) * 255);
  rgb[2] = (uint8_t)std::lround((m + b) * 255);
}

void scaled(const float base[3], float k, float alpha, float out[4]) {
  for (int i = 0; i < 3; ++i) out[i] = std::min(1.0f, base[i] * k);
  out[3] = alpha;
}

// A disc as one fan of 48 triangles: hub, then 49 rim points.
void disc(SDL_Renderer* r, SDL_FPoint hub, SDL_FPoint centre, float rx, float ry, const float hub_c[4],
          const float rim_c[4]) {
  SdlxVertex v[50];
  int idx[144];
  v[0] = SdlxVertex{hub, hub_c[0], hub_c[1], hub_c[2], hub_c[3], {0, 0}};
  for (int i = 0; i <= 48; ++i) {
    float a = 2 * PI * (float)i / 48;
    v[i + 1] = SdlxVertex{
        {centre.x + rx * std::cos(a), centre.y + ry * std::sin(a)}, rim_c[0], rim_c[1], rim_c[2], rim_c[3], {0, 0}};
  }
  for (int i = 0; i < 48; ++i) {
    idx[3 * i] = 0;
    idx[3 * i + 1] = i + 1;
    idx[3 * i + 2] = i + 2;
  }
  sdlx_render_geometry(r, nullptr, v, 50, idx, 144);
}

void shaded_background(SDL_Renderer* r, const float base[3], float x, float y, float w, float h) {
  float rad = std::min(w, h) / 2;
  SDL_FPoint c{x + w / 2, y + h / 2};
  float hub[4], rim[4];
  scaled(base, 1.45f, 1, hub);
  scaled(base, 0.35f, 1, rim);
  disc(r, {c.x - 0.25f * rad, c.y - 0.3f * rad}, c, rad, rad, hub, rim);
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  SDL_FPoint hl{c.x - 0.35f * rad, c.y - 0.42f * rad};
  const float white_a[4] = {1, 1, 1, 0.55f}, white_0[4] = {1, 1, 1, 0};
  disc(r, hl, hl, 0.22f * rad, 0.16f * rad, white_a, white_0);
  const float face_hub[4] = {0.96f, 0.94f, 0.88f, 1}, face_rim[4] = {0.92f, 0.89f, 0.80f, 1};
  disc(r, c, c, 0.62f * rad, 0.62f * rad, face_hub, face_rim);
}

void tile_background(SDL_Renderer* r, const float base[3], float x, float y, float w, float h) {
  AvatarTile t = avatar_tile_geometry(x, y, w, h);
  SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_BLEND);
  float top[4], bottom[4];
  scaled(base, 1.35f, 1, top);
  scaled(base, 0.55f, 1, bottom);
  render_gradient_round_rect(r, x, y, w, h, t.radius, top, bottom, 1);
  scaled(base, 1.6f, 0.35f, top);
  scaled(base, 1.6f, 0.08f, bottom);
  const SDL_FRect& I = t.inner;
  render_gradient_round_rect(r, I.x - 1, I.y - 1, I.w + 2, I.h + 2, 1 + t.radius - 0.6f * t.frame, top, bottom, 1);
  const float screen_top[4] = {0.16f + 0.1f * base[0], 0.18f + 0.1f * base[1], 0.24f + 0.1f * base[2], 1};
  const float screen_bottom[4] = {0.06f, 0.07f, 0.10f, 1};
  render_gradient_round_rect(r, I.x, I.y, I.w, I.h, t.radius - 0.6f * t.frame, screen_top, screen_bottom, 1);
  const float gloss_top[4] = {1, 1, 1, 0.22f}, gloss_bottom[4] = {1, 1, 1, 0};
  render_gradient_round_rect(r, I.x + 0.4f * t.frame, I.y + 0.4f * t.frame, I.w - 0.8f * t.frame, I.h - 0.8f * t.frame,
                             t.radius - t.frame, gloss_top, gloss_bottom, 0.48f);
}

}  // namespace

void avatar_base_colour(int32_t palette, float rgb[3]) {
  const uint8_t* p = PALETTE[palette >= 0 && palette <= 5 ? palette : 0];
  for (int i = 0; i < 3; ++i) rgb[i] = p[i] / 255.0f;
}

void avatar_tint(uint32_t seed, int32_t g, int index, uint8_t rgb[3]) {
  float h, s, l;
  if (seed == 0) {
    h = std::fmod((float)g * 137.508f / 60.0f, 6.0f);
    s = 0.55f + 0.15f * (float)((g >> 3) & 3);
    l = 0.42f + 0.11f * (float)((g >> 5) & 3);
  } else {
    uint32_t b0 = seed & 0xFF, b1 = (seed >> 8) & 0xFF;
    if (index == 1) std::swap(b0, b1);
    h = (float)b1 * 6.0f / 256.0f;
    s = 0.45f + (0.55f / 15.0f) * (float)(b0 >> 4);
    l = 0.32f + (0.46f / 15.0f) * (float)(b0 & 15);
  }
  hsl_to_bytes(h, s, l, rgb);
}

AvatarTile avatar_tile_geometry(float x, float y, float w, float h) {
  AvatarTile t;
  t.radius = 0.16f * std::min(w, h);
  t.frame = std::max(2.0f, 0.05f * w);
  t.inner = SDL_FRect{x + t.frame, y + t.frame, w - 2 * t.frame, h - 2 * t.frame};
  return t;
}

SDL_FRect avatar_drawing_box(bool background, bool shaded, int i, float x, float y, float w, float h) {
  if (!background) return SDL_FRect{x, y, w, w};
  if (shaded) {
    float r = std::min(w, h) / 2, side = 0.56f * r;
    return SDL_FRect{x + w / 2 - side / 2, y + h / 2 - 0.6f * r + (float)i * 0.62f * r + 0.02f * r, side, side};
  }
  float side = std::min(0.72f * w, 0.42f * h);
  return SDL_FRect{x + (w - side) / 2, y + 0.06f * h + (float)i * 0.46f * h, side, side};
}

int render_gradient_round_rect(SDL_Renderer* renderer, float x, float y, float w, float h, float radius,
                               const float top[4], const float bottom[4], float covered) {
  if (!renderer) return -1;
  float H = h * covered;
  if (!(H > 0)) return 0;
  radius = std::max(0.0f, std::min(radius, std::min(w, H) / 2));
  std::vector<SDL_FPoint> outline;
  auto arc = [&](float cx, float cy, float from) {
    for (int k = 0; k <= 7; ++k) {
      float a = from + (float)k * PI / 14;
      outline.push_back({cx + radius * std::cos(a), cy + radius * std::sin(a)});
    }
  };
  arc(x + radius, y + radius, PI);             // top left
  arc(x + w - radius, y + radius, 1.5f * PI);  // top right
  if (covered >= 1) {
    arc(x + w - radius, y + H - radius, 0);      // bottom right
    arc(x + radius, y + H - radius, 0.5f * PI);  // bottom left
  } else {
    outline.push_back({x + w, y + H});
    outline.push_back({x, y + H});
  }
  auto colour_at = [&](float py, float out[4]) {
    float t = std::clamp((py - y) / H, 0.0f, 1.0f);
    for (int i = 0; i < 4; ++i) out[i] = top[i] + (bottom[i] - top[i]) * t;
  };
  std::vector<SdlxVertex> v;
  v.push_back(SdlxVertex{{x + w / 2, y + H / 2},
                         (top[0] + bottom[0]) / 2,
                         (top[1] + bottom[1]) / 2,
                         (top[2] + bottom[2]) / 2,
                         (top[3] + bottom[3]) / 2,
                         {0, 0}});
  for (const SDL_FPoint& p : outline) {
    float c[4];
    colour_at(p.y, c);
    v.push_back(SdlxVertex{p, c[0], c[1], c[2], c[3], {0, 0}});
  }
  std::vector<int> idx;
  int n = (int)outline.size();
  for (int i = 0; i < n; ++i) {
    idx.push_back(0);
    idx.push_back(1 + i);
    idx.push_back(1 + (i + 1) % n);
  }
  return sdlx_render_geometry(renderer, nullptr, v.data(), (int)v.size(), idx.data(), (int)idx.size());
}

void render_ctx_set_avatar_shading(RenderContext* ctx, int shaded) {
  if (RenderAssets* a = render_assets(ctx)) a->avatar_shading = shaded != 0;
}

namespace {

// An avatar is drawn once into a cell texture of its pixel size and copied
// 1:1 after that: a background is several shaded geometry calls a frame
// otherwise, and a drawing a scaled copy of its 128 x 128 raster. The cells
// live in the context's named-image cache under a name no image file can
// have, so a theme rescan and the context's release free them with the rest.
constexpr char kCellPrefix[] = "\x1f" "avatar-cell ";
constexpr size_t kCellCap = 768;  // beyond this many the cells start over
constexpr int kCellMaxSide = 256;  // larger avatars are drawn directly
constexpr uint8_t kOpaqueFrom = 240;

// The cell's name: everything its pixels depend on (a plain drawing's
// neither the second drawing nor the shading).
std::string cell_name(const AvatarSpec* desc, bool shaded, int pw, int ph) {
  const bool background = desc->palette >= 0;
  char name[96];
  std::snprintf(name, sizeof name, "%s%08x %d %d %d %d %dx%d", kCellPrefix, desc->seed, background ? desc->palette : -1,
                desc->drawing, background ? desc->drawing2 : -1, background && shaded ? 1 : 0, pw, ph);
  return name;
}

// The cells' range of the name-ordered cache.
std::pair<std::map<std::string, SDL_Texture*>::iterator, std::map<std::string, SDL_Texture*>::iterator> cell_range(
    RenderAssets* a) {
  std::string end = kCellPrefix;
  end.back() = static_cast<char>(end.back() + 1);
  return {a->images.lower_bound(kCellPrefix), a->images.lower_bound(end)};
}

// `into_cell`: a drawing without background replaces the cell's pixels, so
// the cell keeps the drawing's own coverage as its alpha.
void draw_direct(SDL_Renderer* r, RenderAssets* a, const AvatarSpec* desc, float x, float y, float width,
                 float height, bool into_cell = false) {
  bool background = desc->palette >= 0;
  if (background) {
    float base[3];
    avatar_base_colour(desc->palette, base);
    if (a->avatar_shading)
      shaded_background(r, base, x, y, width, height);
    else
      tile_background(r, base, x, y, width, height);
  }
  int32_t drawings[2] = {desc->drawing, desc->drawing2};
  for (int i = 0; i < (background ? 2 : 1); ++i) {
    int32_t n = drawings[i];
    if (n < 0 || n >= AVATAR_DRAWINGS) continue;
    SDL_Texture* t = drawing_texture(r, a, n);
    if (!t) continue;
    uint8_t rgb[3];
    avatar_tint(desc->seed, n, i, rgb);
    SDL_SetTextureColorMod(t, rgb[0], rgb[1], rgb[2]);
    SDL_FRect dst = avatar_drawing_box(background, a->avatar_shading, i, x, y, width, height);
    if (into_cell && !background) SDL_SetTextureBlendMode(t, SDL_BLENDMODE_NONE);
    SDL_RenderCopyF(r, t, nullptr, &dst);
    if (into_cell && !background) SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  }
}

// The cell of a background avatar at the renderer's pixel size, drawn on
// first use; null when the renderer cannot draw into a texture here.
SDL_Texture* cell_texture(SDL_Renderer* r, RenderAssets* a, const AvatarSpec* desc, float width, float height) {
  if (SDL_GetRenderTarget(r) != nullptr || !SDL_RenderTargetSupported(r)) return nullptr;
  float sx = 1, sy = 1;
  SDL_RenderGetScale(r, &sx, &sy);
  const int pw = (int)std::lround(width * sx), ph = (int)std::lround(height * sy);
  if (pw < 1 || ph < 1 || pw > kCellMaxSide || ph > kCellMaxSide) return nullptr;
  const bool background = desc->palette >= 0;
  const std::string name = cell_name(desc, a->avatar_shading, pw, ph);
  auto hit = a->images.find(name);
  if (hit != a->images.end()) return hit->second;
  // The drawings exist before the cell is made: a missing one is tried
  // again on a later draw, so such a cell is not kept.
  const int32_t drawings[2] = {desc->drawing, background ? desc->drawing2 : -1};
  if (!background && (drawings[0] < 0 || drawings[0] >= AVATAR_DRAWINGS)) return nullptr;  // nothing to draw
  for (int32_t n : drawings)
    if (n >= 0 && n < AVATAR_DRAWINGS && !drawing_texture(r, a, n)) return nullptr;
  auto [first, last] = cell_range(a);
  if ((size_t)std::distance(first, last) >= kCellCap) {
    for (auto it = first; it != last; ++it)
      if (it->second) SDL_DestroyTexture(it->second);
    a->images.erase(first, last);
  }
  SDL_Texture* target = SDL_CreateTexture(r, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_TARGET, pw, ph);
  if (!target) return nullptr;
  Uint8 cr = 0, cg = 0, cb = 0, ca = 0;
  SDL_GetRenderDrawColor(r, &cr, &cg, &cb, &ca);
  SDL_BlendMode blend = SDL_BLENDMODE_NONE;
  SDL_GetRenderDrawBlendMode(r, &blend);
  // The texture target has its own viewport, clip and scale (1); SDL puts
  // the window's back when the target is reset.
  std::vector<uint8_t> rgba((size_t)pw * (size_t)ph * 4);
  bool drawn = SDL_SetRenderTarget(r, target) == 0;
  if (drawn) {
    SDL_SetRenderDrawColor(r, 0, 0, 0, 0);
    SDL_SetRenderDrawBlendMode(r, SDL_BLENDMODE_NONE);
    SDL_RenderClear(r);
    draw_direct(r, a, desc, 0, 0, (float)pw, (float)ph, true);
    drawn = SDL_RenderReadPixels(r, nullptr, SDL_PIXELFORMAT_RGBA32, rgba.data(), pw * 4) == 0;
    drawn = SDL_SetRenderTarget(r, nullptr) == 0 && drawn;
  }
  SDL_SetRenderDrawColor(r, cr, cg, cb, ca);
  SDL_SetRenderDrawBlendMode(r, blend);
  SDL_DestroyTexture(target);
  if (!drawn) return nullptr;
  // Everything in a cell lies on its opaque tile or disc, but blending the
  // translucent layers into a transparent texture loses a little alpha on
  // some renderers; copied as it is, the cell would come out a shade dark.
  if (background)
    for (size_t i = 3; i < rgba.size(); i += 4)
      if (rgba[i] >= kOpaqueFrom) rgba[i] = 255;
  SDL_Texture* t = SDL_CreateTexture(r, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, pw, ph);
  if (!t) return nullptr;
  if (SDL_UpdateTexture(t, nullptr, rgba.data(), pw * 4) != 0) {
    SDL_DestroyTexture(t);
    return nullptr;
  }
  SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
  ++g_cells_drawn;
  a->images[name] = t;
  return t;
}

}  // namespace

int render_draw_avatar(RenderContext* ctx, const AvatarSpec* desc, float x, float y, float width, float height) {
  SDL_Renderer* r = ctx ? render_ctx_renderer(ctx) : nullptr;
  if (!ctx || !desc) return RENDER_BAD_ARGUMENT;
  if (!r) return RENDER_BAD_ARGUMENT;
  RenderAssets* a = render_assets(ctx);
  if (!a->avatar_texts_loaded) load_drawings(a);
  // A drawing without background fills a square of the box's width.
  const float cell_height = desc->palette >= 0 ? height : width;
  if (SDL_Texture* cell = cell_texture(r, a, desc, width, cell_height)) {
    SDL_FRect dst{x, y, width, cell_height};
    SDL_RenderCopyF(r, cell, nullptr, &dst);
    return RENDER_OK;
  }
  draw_direct(r, a, desc, x, y, width, height);
  return RENDER_OK;
}

uint64_t render_avatar_rasterizations() { return g_rasterizations; }
uint64_t render_avatar_cells_drawn() { return g_cells_drawn; }

/*
 * Turns a fixed table of stroke drawings into tinted textures. A glyph string is decoded to its
 * first code point and matched to a static handle; drawing wraps the row's markup in an SVG
 * document, rasterises it at the pixel size the renderer's scale calls for, and keeps only the
 * alpha channel as coverage. The resulting texture is stored in the context's render assets under
 * code point and size, so later draws of that pair only set the colour and copy. Handles carry a
 * tag that is checked before the code point is used.
 */
#include "render/icons.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "render/render_assets.h"
#include "uikit/sdl_layer.h"

namespace {

// Rows are found by code point, which must stay unique. The name is only a label and may repeat:
// "star" appears once as an outline and once filled.
struct IconRow {
  uint32_t code_point;
  const char* name;
  bool filled;
  const char* body;  // inner markup on the 24 x 24 grid
};

// Our own drawings: simple strokes in the grid's 2-pixel outline style.
const IconRow ICONS[] = {
    {0xE041, "archive", false, "<rect x='3' y='4' width='18' height='4'/><path d='M5 8v11h14V8M10 12h4'/>"},
    {0xE042, "arrow-down", false, "<path d='M12 4v16M6 14l6 6 6-6'/>"},
    {0xE04A, "arrow-up", false, "<path d='M12 20V4M6 10l6-6 6 6'/>"},
    {0xE059, "bell", false, "<path d='M6 17V11a6 6 0 0 1 12 0v6l2 2H4zM10 21h4'/>"},
    {0xE06C, "check", false, "<path d='M4 12l5 5L20 6'/>"},
    {0xE06D, "chevron-down", false, "<path d='M6 9l6 6 6-6'/>"},
    {0xE06F, "chevron-right", false, "<path d='M9 6l6 6-6 6'/>"},
    {0xE070, "chevron-up", false, "<path d='M6 15l6-6 6 6'/>"},
    {0xE082, "circle-help", false,
     "<circle cx='12' cy='12' r='9'/><path d='M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.4-1 .9-1 1.7M12 17h.01'/>"},
    {0xE097, "coins", false,
     "<ellipse cx='9' cy='8' rx='6' ry='3'/><path d='M3 8v4c0 1.7 2.7 3 6 3M3 12v4c0 1.7 2.7 3 6 3'/><ellipse cx='16' "
     "cy='14' rx='5' ry='2.5'/><path d='M11 14v4c0 1.4 2.2 2.5 5 2.5s5-1.1 5-2.5v-4'/>"},
    {0xE09E, "copy", false,
     "<rect x='8' y='8' width='12' height='12' rx='2'/><path d='M16 8V5a1 1 0 0 0-1-1H5a1 1 0 0 0-1 1v10a1 1 0 0 0 1 "
     "1h3'/>"},
    {0xE0B2, "download", false, "<path d='M12 3v12M7 10l5 5 5-5M4 17v3h16v-3'/>"},
    {0xE0CC, "file-text", false, "<path d='M6 3h8l5 5v13H6zM14 3v5h5M9 13h6M9 17h6'/>"},
    {0xE0F7, "inbox", false, "<path d='M3 13l3-8h12l3 8v6H3zM3 13h5l1 3h6l1-3h5'/>"},
    {0xE10B, "lock", false, "<rect x='5' y='11' width='14' height='10' rx='2'/><path d='M8 11V8a4 4 0 0 1 8 0v3'/>"},
    {0xE10C, "lock-open", false,
     "<rect x='5' y='11' width='14' height='10' rx='2'/><path d='M8 11V8a4 4 0 0 1 7.5-2'/>"},
    {0xE10F, "mail", false, "<rect x='3' y='5' width='18' height='14' rx='2'/><path d='M3 7l9 6 9-6'/>"},
    {0xE115, "menu", false, "<path d='M4 6h16M4 12h16M4 18h16'/>"},
    {0xE12D, "paperclip", false, "<path d='M20 11l-8 8a5 5 0 0 1-7-7l8-8a3.5 3.5 0 0 1 5 5l-8 8a2 2 0 0 1-3-3l7-7'/>"},
    {0xE13D, "plus", false, "<path d='M12 5v14M5 12h14'/>"},
    {0xE145, "refresh-cw", false, "<path d='M20 11a8 8 0 0 0-14-4l-2 2M4 13a8 8 0 0 0 14 4l2-2M4 4v5h5M20 20v-5h-5'/>"},
    {0xE148, "rotate-ccw", false, "<path d='M4 12a8 8 0 1 0 2.5-5.8L4 8.5M4 3v5.5h5.5'/>"},
    {0xE151, "search", false, "<circle cx='10.5' cy='10.5' r='6.5'/><path d='M15.5 15.5L21 21'/>"},
    {0xE152, "send", false, "<path d='M21 3L10 14M21 3l-7 18-4-7-7-4z'/>"},
    {0xE153, "server", false,
     "<rect x='3' y='3' width='18' height='8' rx='2'/><rect x='3' y='13' width='18' height='8' rx='2'/><path d='M7 "
     "7h.01M7 17h.01'/>"},
    {0xE172, "square-pen", false,
     "<path d='M11 4H5a1 1 0 0 0-1 1v14a1 1 0 0 0 1 1h14a1 1 0 0 0 1-1v-6M18 3l3 3-9 9H9v-3z'/>"},
    {0xE176, "star", false, "<path d='M12 3l2.8 5.8 6.2.9-4.5 4.4 1.1 6.3L12 17.4l-5.6 3 1.1-6.3L3 9.7l6.2-.9z'/>"},
    {0xE18E, "trash-2", false, "<path d='M4 6h16M9 6V4h6v2M6 6l1 15h10l1-15M10 11v6M14 11v6'/>"},
    {0xE19F, "user", false, "<circle cx='12' cy='8' r='4'/><path d='M4 21a8 8 0 0 1 16 0'/>"},
    {0xE1A4, "users", false,
     "<circle cx='9' cy='8' r='3.5'/><path d='M2 20a7 7 0 0 1 14 0M16 4.5a3.5 3.5 0 0 1 0 7M18 13.5a7 7 0 0 1 4 "
     "6.5'/>"},
    {0xE1B2, "x", false, "<path d='M6 6l12 12M18 6L6 18'/>"},
    {0xE1DD, "palette", false,
     "<path d='M12 3a9 9 0 0 0 0 18c1.5 0 2-1 2-2s-1-2 0-3h3a4 4 0 0 0 4-4c0-5-4-9-9-9z'/><circle cx='7.5' cy='11' "
     "r='1'/><circle cx='10' cy='7' r='1'/><circle cx='15' cy='7.5' r='1'/>"},
    {0xE1F9, "pencil", false, "<path d='M16 3l5 5L8 21H3v-5zM13 6l5 5'/>"},
    {0xE1FF, "shield-check", false, "<path d='M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6zM8.5 12l2.5 2.5 5-5'/>"},
    {0xE204, "wallet", false, "<path d='M19 7V5H5a2 2 0 0 0 0 4h15v11H5a2 2 0 0 1-2-2V7'/><path d='M16 14h.01'/>"},
    {0xE229, "forward", false, "<path d='M15 5l6 6-6 6M21 11H9a6 6 0 0 0-6 6v2'/>"},
    {0xE22A, "reply", false, "<path d='M9 5l-6 6 6 6M3 11h12a6 6 0 0 1 6 6v2'/>"},
    {0xE22B, "reply-all", false, "<path d='M8 6l-5 5 5 5M13 6l-5 5 5 5M8 11h7a6 6 0 0 1 6 6v2'/>"},
    {0xE247, "folder-open", false, "<path d='M3 19V5h6l2 2h8v3M3 19l3-9h16l-3 9z'/>"},
    {0xE30D, "file-archive", false, "<path d='M6 3h8l5 5v13H6zM14 3v5h5M11 5h1M11 8h1M11 11h1M10 14h3v4h-3z'/>"},
    {0xE318, "file-down", false, "<path d='M6 3h8l5 5v13H6zM14 3v5h5M12 11v7M9 15l3 3 3-3'/>"},
    {0xE326, "file-spreadsheet", false, "<path d='M6 3h8l5 5v13H6zM14 3v5h5M9 12h7v6H9zM9 15h7M12 12v6'/>"},
    {0xE363, "mail-open", false, "<path d='M3 10l9-6 9 6v10H3zM3 10l9 6 9-6'/>"},
    {0xE3D3, "receipt", false, "<path d='M5 3h14v18l-3-2-2 2-2-2-2 2-2-2-3 2zM9 8h6M9 12h6M9 16h4'/>"},
    {0xE460, "list-filter", false, "<path d='M3 6h18M6 12h12M10 18h4'/>"},
    {0xE9F0, "star", true, "<path d='M12 3l2.8 5.8 6.2.9-4.5 4.4 1.1 6.3L12 17.4l-5.6 3 1.1-6.3L3 9.7l6.2-.9z'/>"},
};
constexpr int ICON_COUNT = (int)(sizeof ICONS / sizeof ICONS[0]);
// Adding or removing a row means changing this number and the count given in the header.
static_assert(ICON_COUNT == 46, "the icon set has 46 rows");

// Builds the handle table on the first call; a function-local static is initialised exactly once.
// Entry i matches row i of ICONS, and the addresses stay valid for the whole process, so callers
// may keep them.
const IconHandle* handles() {
  static IconHandle table[ICON_COUNT];
  static bool filled = [] {
    for (int i = 0; i < ICON_COUNT; ++i) table[i] = IconHandle{RENDER_ICON_TAG, ICONS[i].code_point};
    return true;
  }();
  (void)filled;
  return table;
}

// Matches by content, not by address, so a copied handle works too. Null, a wrong tag and an
// unknown code point all give null.
const IconRow* row_of(const IconHandle* h) {
  if (!h || h->tag != RENDER_ICON_TAG) return nullptr;
  for (const IconRow& r : ICONS)
    if (r.code_point == h->code_point) return &r;
  return nullptr;
}

// Stroke and fill are white, but only the alpha of the result is used later, so the colour drawn
// on screen comes from the texture's colour modulation instead.
std::string icon_svg(const IconRow& r) {
  std::string s = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" fill=\"";
  s += r.filled ? "#fff" : "none";
  s += "\" stroke=\"#fff\" stroke-width=\"2\" stroke-linecap=\"round\" stroke-linejoin=\"round\">";
  s += r.body;
  s += "</svg>";
  return s;
}

// Expands one coverage byte per pixel to four, filling only the fourth; the colour bytes stay zero
// when handed on.
SDL_Texture* coverage_texture(SDL_Renderer* renderer, const uint8_t* coverage, int size) {
  std::vector<uint8_t> rgba((size_t)size * size * 4);
  for (size_t i = 0; i < (size_t)size * size; ++i) rgba[4 * i + 3] = coverage[i];
  return render_coverage_texture(renderer, rgba.data(), size);
}

}  // namespace

// The lead byte decides how many continuation bytes follow, each adding six bits. For EE 81 81 the
// lead leaves 0x0E, the next byte makes 0x381 and the last gives 0xE041, the "archive" icon.
uint32_t render_first_code_point(const char* text) {
  if (!text) return 0;
  const uint8_t* s = (const uint8_t*)text;
  int more;
  uint32_t cp;
  // An empty string also leaves here, giving 0.
  if (s[0] < 0x80) return s[0];
  if ((s[0] & 0xE0) == 0xC0) {
    more = 1, cp = s[0] & 0x1F;
  } else if ((s[0] & 0xF0) == 0xE0) {
    more = 2, cp = s[0] & 0x0F;
  } else if ((s[0] & 0xF8) == 0xF0) {
    more = 3, cp = s[0] & 0x07;
  } else {
    return 0;
  }
  for (int i = 1; i <= more; ++i) {
    // Stopping at the terminator keeps a truncated sequence from being read past its end.
    if (s[i] == 0) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  return cp;
}

// Only the first character counts, so text after it is ignored. Null is returned when no icon has
// that code point.
const IconHandle* render_icon_from_utf8(const char* glyph) {
  uint32_t cp = render_first_code_point(glyph);
  const IconHandle* table = handles();
  for (int i = 0; i < ICON_COUNT; ++i)
    if (cp != 0 && table[i].code_point == cp) return &table[i];
  return nullptr;
}

int render_icon_count() { return ICON_COUNT; }

const IconHandle* render_icon_at(int index) { return index >= 0 && index < ICON_COUNT ? &handles()[index] : nullptr; }

const char* render_icon_name(const IconHandle* handle) {
  const IconRow* r = row_of(handle);
  return r ? r->name : nullptr;
}

int render_icon_rasterize(const IconHandle* handle, int size, uint8_t* out, size_t out_length) {
  const IconRow* r = row_of(handle);
  // The size is checked for being positive before it is multiplied, so the product is never formed
  // from a negative number. A buffer larger than size x size is accepted.
  if (!r || size <= 0 || !out || out_length < (size_t)size * size) return -1;
  std::string svg = icon_svg(*r);
  std::vector<uint8_t> rgba((size_t)size * size * 4);
  // A distinct code tells a failed drawing from bad arguments; out is left untouched in both
  // cases.
  if (sdlx_svg_rasterize(svg.data(), svg.size(), size, rgba.data()) != 0) return -2;
  for (size_t i = 0; i < (size_t)size * size; ++i) out[i] = rgba[4 * i + 3];
  return 0;
}

int render_icon_pixel_size(RenderContext* ctx, float side) {
  float sx = 1, sy = 1;
  SDL_Renderer* r = ctx ? render_ctx_renderer(ctx) : nullptr;
  if (r) SDL_RenderGetScale(r, &sx, &sy);
  // Written as a negation so that NaN is replaced by 1 as well as zero and negative scales.
  if (!(sx > 0)) sx = 1;
  if (!(sy > 0)) sy = 1;
  // The larger axis scale wins, so the icon is not enlarged along either axis while the limit is
  // not reached. Adding 0.5 rounds to nearest: side 15 at scale 1.5 gives 22.5 and becomes 23
  // pixels.
  int p = (int)(std::max(sx, sy) * side + 0.5f);
  return std::clamp(p, 1, RENDER_ICON_MAX_PIXELS);
}

int render_draw_icon(RenderContext* ctx, const IconHandle* handle, uint32_t colour, float x, float y, float width,
                     float height) {
  SDL_Renderer* renderer = ctx ? render_ctx_renderer(ctx) : nullptr;
  if (!renderer || !handle || handle->tag != RENDER_ICON_TAG) return RENDER_BAD_ARGUMENT;
  // The icon stays square and is centred in the box: a 40 x 20 box at the origin gives a 20 x 20
  // icon at x 10, y 0.
  float s = std::min(width, height);
  if (s < 1) return RENDER_OK;
  int p = render_icon_pixel_size(ctx, s);
  RenderAssets* assets = render_assets(ctx);
  // The pixel size is at most 512, so it fits in the low 16 bits and two pairs cannot share a key.
  // Code point 0xE151 at 24 pixels gives 0xE1510018.
  uint64_t key = (uint64_t)handle->code_point * 65536 + (uint64_t)p;
  auto found = assets->icons.find(key);
  SDL_Texture* texture;
  if (found != assets->icons.end()) {
    texture = found->second;
  } else {
    std::vector<uint8_t> coverage((size_t)p * p);
    ++assets->icon_rasterizations;
    texture = render_icon_rasterize(handle, p, coverage.data(), coverage.size()) >= 0
                  ? coverage_texture(renderer, coverage.data(), p)
                  : nullptr;
    // A failure is stored as null too, so the same icon and size is not rasterised again on each
    // draw but keeps answering RENDER_RESOURCE_FAILED.
    assets->icons[key] = texture;
  }
  if (!texture) return RENDER_RESOURCE_FAILED;
  // The texture is shared by draws in different colours, so both modulations are set each time.
  // Red is the lowest byte and alpha the highest: 0xFF0000FF is opaque red.
  SDL_SetTextureColorMod(texture, colour & 0xFF, (colour >> 8) & 0xFF, (colour >> 16) & 0xFF);
  SDL_SetTextureAlphaMod(texture, (colour >> 24) & 0xFF);
  SDL_FRect dst{x + (width - s) / 2, y + (height - s) / 2, s, s};
  SDL_RenderCopyF(renderer, texture, nullptr, &dst);
  ctx->draw_calls++;
  return RENDER_OK;
}

// The text engine: one owner's fonts (FreeType faces with HarfBuzz fonts over
// them), how a font value becomes an opened font, the ordered fallback list,
// the shape and measure caches and the glyph atlas. The render context owns
// one engine for interface text and every document view owns one of its own;
// two engines share nothing, each has its own FreeType library.
//
// Font values: bits 0..11 the font id, bit 12 synthetic bold, bit 13
// synthetic italic. Id 0 is the default font, 4000..4094 fonts carried as
// resources of the shown document, any other id comes from the resolver.
//
// Failures are soft: one "warning: " line on standard error, and the engine
// goes on with the default font (or no font at all). GUI thread only.
//
// Shaping and measuring are in text_shape.h, the atlas in glyph_atlas.h,
// drawing in text_draw.h; they all work on the TextEngine declared here.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>
#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kwix/kwix_resources.h"

// ---- Font values -------------------------------------------------------------

enum : uint16_t {
  FONT_VALUE_ID_MASK = 0x0FFF,
  FONT_VALUE_BOLD = 0x1000,
  FONT_VALUE_ITALIC = 0x2000,
};
enum : uint16_t {
  FONT_ID_DEFAULT = 0,
  FONT_ID_DOCUMENT_FIRST = 4000,  // resource id = font id - 4000
  FONT_ID_DOCUMENT_LAST = 4094,
};
// Style bits as shaping and rasterising key them.
enum : uint16_t { TEXT_STYLE_BOLD = 1, TEXT_STYLE_ITALIC = 2 };

// Ids listed in the fallback summary before " ...".
enum { FONT_FALLBACK_SUMMARY_IDS = 12 };
// At a frame start both text caches are dropped whole when either holds more
// entries than this (progress labels and typed text add entries for good).
enum : size_t { TEXT_CACHE_ENTRY_CAP = 16384 };

// ---- Fonts ---------------------------------------------------------------------

struct LoadedFont {
  std::vector<uint8_t> bytes;  // memory fonts only; the face reads it for its whole life
  FT_Face face = nullptr;
  hb_font_t* hb_font = nullptr;
  bool loaded = false;  // face and HarfBuzz font both exist
  uint32_t serial = 0;  // fresh at every successful open; cache keys use it
  int32_t face_index = 0;
  int32_t weight = 0;  // 0: the face as it is
};

// A font file as owners hand it over (caller-owned, read during the call).
struct FontSpec {
  const char* path;
  uint32_t face_index;
  uint32_t weight;  // variable-font weight; 0 for the face's default
};

struct FallbackFontEntry {
  std::string path;
  int32_t face_index = 0;
  int32_t weight = 0;
  bool tried = false;
  std::unique_ptr<LoadedFont> font;  // absent until tried and opened
};

// Path of a font id, or null. The text lives at least until the call returns.
typedef const char* (*TextFontResolver)(void* user, uint16_t font_id);
// Face index and weight of a font id; leaves the outputs alone when it has none.
typedef void (*TextFontStyleFn)(void* user, uint16_t font_id, int32_t* face_index, int32_t* weight);

// What a document view needs to open the same fonts as its owner.
struct DocumentFontProvider {
  const char* default_path;  // may be null
  uint32_t face_index;
  uint32_t weight;
  TextFontResolver resolver;
  void* resolver_user;
  TextFontStyleFn style_fn;
  void* style_user;
  const FontSpec* fallback;  // null when empty
  int32_t fallback_count;
};

// ---- Shaping and measuring values (text_shape.h) -----------------------------------

struct ShapedGlyph {
  uint32_t glyph_id;  // 0: missing
  uint32_t cluster;   // byte offset in the whole text
  LoadedFont* font;   // null: the primary font of the shaping call
  float x_advance, y_advance, x_offset, y_offset;  // pixels
};

struct ShapedText {
  std::vector<ShapedGlyph> glyphs;  // visual order
  float width = 0;
  float line_height = 0;
};

struct TextSize {
  float width, height;
};

struct ShapeKey {
  uint32_t serial;
  uint16_t size;
  uint16_t style;
  std::string text;
  bool operator==(const ShapeKey& o) const {
    return serial == o.serial && size == o.size && style == o.style && text == o.text;
  }
};
struct ShapeKeyHash {
  size_t operator()(const ShapeKey& k) const;
};
struct MeasureKey {
  uint32_t font_and_size;  // font value << 16 | pixel size
  std::string text;
  bool operator==(const MeasureKey& o) const { return font_and_size == o.font_and_size && text == o.text; }
};
struct MeasureKeyHash {
  size_t operator()(const MeasureKey& k) const;
};

// ---- Atlas values (glyph_atlas.h) ------------------------------------------------------

enum { ATLAS_PAGE_SIZE = 512, ATLAS_PAGE_CAP_FLOOR = 8 };

struct AtlasPage {
  int32_t width = ATLAS_PAGE_SIZE, height = ATLAS_PAGE_SIZE;
  std::vector<uint8_t> coverage;  // width x height, row-major
  SDL_Texture* texture = nullptr;  // streaming RGBA32, alpha blended
  int32_t cursor_x = 0, shelf_y = 0, shelf_height = 0;
  uint64_t last_use_tick = 0, last_use_frame = 0;
  bool dirty = false;
  int32_t dirty_x0 = 0, dirty_y0 = 0, dirty_x1 = 0, dirty_y1 = 0;  // x1, y1 exclusive
};

struct GlyphKey {
  uint32_t serial;
  uint16_t size;
  uint8_t style;
  uint32_t glyph_id;
  bool operator==(const GlyphKey& o) const {
    return serial == o.serial && size == o.size && style == o.style && glyph_id == o.glyph_id;
  }
};
struct GlyphKeyHash {
  size_t operator()(const GlyphKey& k) const;
};

struct GlyphEntry {
  int32_t page;  // -1: no pixels (a space)
  int32_t x, y, width, height;
  int32_t left, top;  // bitmap bearings from the pen and the baseline
};

struct GlyphAtlas {
  std::vector<std::unique_ptr<AtlasPage>> pages;  // index = page number in entries
  std::unordered_map<GlyphKey, GlyphEntry, GlyphKeyHash> glyphs;
  size_t page_cap = ATLAS_PAGE_CAP_FLOOR;
  size_t page_cap_floor = ATLAS_PAGE_CAP_FLOOR;
  uint64_t use_tick = 1;
  uint64_t frame_stamp = 1;
  uint64_t evictions = 0;
  uint64_t refused_destroys = 0;
  bool cap_warned = false;
};

// ---- The engine ------------------------------------------------------------------

struct TextEngine {
  FT_Library library = nullptr;  // null when initialisation failed
  LoadedFont default_font;
  std::unordered_map<uint16_t, std::unique_ptr<LoadedFont>> fonts;  // failed records stay
  std::set<uint16_t> family_fallback;
  std::string family_fallback_summary;
  std::unordered_map<MeasureKey, TextSize, MeasureKeyHash> measure_cache;
  std::unordered_map<ShapeKey, ShapedText, ShapeKeyHash> shape_cache;
  TextFontResolver resolver = nullptr;
  void* resolver_user = nullptr;
  const KwixResources* resources = nullptr;  // the shown document's; not owned
  struct Style {
    int32_t face_index, weight;
  };
  std::unordered_map<uint16_t, Style> style_map;
  std::vector<FallbackFontEntry> fallback;
  TextFontStyleFn style_fn = nullptr;
  void* style_user = nullptr;
  uint32_t next_serial = 1;
  GlyphAtlas atlas;
  // Set while text is only put into the atlas: glyph runs draw nothing.
  bool glyphs_only = false;
  // Diagnostics: shape-cache misses that shaped text, and page-texture copies drawn.
  uint64_t shape_count = 0;
  uint64_t copy_count = 0;
};

// ---- Life ----------------------------------------------------------------------------

// A new engine with empty caches and its own FreeType library (on failure
// "warning: FT_Init_FreeType failed" and every later open fails softly).
// Null only when memory is short.
TextEngine* text_engine_init();
// Releases the atlas (needs the renderer that made its pages still alive),
// every font, both caches and the library. The engine stays usable.
void text_engine_unload(TextEngine* engine);
// Unloads and frees; null is ignored.
void text_engine_destroy(TextEngine* engine);

// ---- Configuration ---------------------------------------------------------------------

// True when the new default font loaded; a null or empty path changes nothing.
bool text_engine_load_default_font(TextEngine* engine, const char* path, int32_t face_index, int32_t weight);
// The provider's default path (else `last_resort` with face 0, weight 0), its
// resolver, style callback and fallback list. True when the default loaded.
bool text_engine_configure(TextEngine* engine, const DocumentFontProvider* provider, const char* last_resort);
void text_engine_set_resolver(TextEngine* engine, TextFontResolver resolver, void* user);
// Ignored for id 0.
void text_engine_set_font_style(TextEngine* engine, uint16_t font_id, int32_t face_index, int32_t weight);
void text_engine_set_style_callback(TextEngine* engine, TextFontStyleFn fn, void* user);
// Replaces the fallback list with the specs that have a non-empty path.
void text_engine_set_fallback_fonts(TextEngine* engine, const FontSpec* specs, int32_t count);
// The table must outlive its use; null forgets it.
void text_engine_set_resources(TextEngine* engine, const KwixResources* resources);
void text_engine_drop_font(TextEngine* engine, uint16_t font_id);
// Drops document fonts and every failed record, so failed ids are tried again.
void text_engine_drop_document_fonts(TextEngine* engine);

// ---- Resolving -----------------------------------------------------------------------------

// The font to use for a font value (null when not even the default loaded),
// with its style bits split off (TEXT_STYLE_BOLD / TEXT_STYLE_ITALIC).
LoadedFont* font_resolve(TextEngine* engine, uint16_t font_value, uint16_t* style_out);
// Fallback entry `index`, opened on its first request; null when out of
// range or it did not open.
LoadedFont* fallback_font_get(TextEngine* engine, size_t index);
// Sets the face's pixel size when it differs; false when it cannot be set.
bool font_set_pixel_size(LoadedFont* font, int32_t size);

// ---- Fallback report -------------------------------------------------------------------------

size_t text_engine_family_fallback_count(const TextEngine* engine);
// "font fallback (N): id id ..." or "" when no id fell back.
const char* text_engine_family_fallback_summary(const TextEngine* engine);

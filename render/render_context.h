// The render context: the drawing back end of the desktop window. It wraps
// one SDL renderer (not owned) and one text engine (owned) behind plain
// functions with result codes: filled and rounded rectangles, borders, text,
// a clip stack, frame start and end, the interface font slots and fallback
// list, the layout kit's measure callback and the font provider that
// document views open their own fonts from. Drawing goes straight to the
// renderer in call order. GUI thread only.
//
// Colours are packed: red in bits 0..7, green 8..15, blue 16..23, alpha
// 24..31 (255 opaque). Font ids: 0 the default face, 1..4 the font slots
// (empty slots fall back inside the text engine); style bits may ride above
// the low 12 bits.
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "render/text_engine.h"
#include "uikit/kit.h"

// Result codes.
enum : int {
  RENDER_OK = 0,
  RENDER_BAD_ARGUMENT = 1,
  RENDER_RESOURCE_FAILED = 5,  // out of memory or a face that did not open
};

enum {
  RENDER_CLIP_STACK_MAX = 16,
  RENDER_FONT_SLOTS = 4,  // ids 1..4
  RENDER_FONT_PATH_MAX = 1023,
};

struct RenderClip {
  int32_t x, y, width, height;
};

struct RenderContext {
  SDL_Renderer* renderer;  // not owned
  TextEngine* text;        // owned
  RenderClip clips[RENDER_CLIP_STACK_MAX];
  int32_t clip_depth;
  // Pushes past the stack's capacity: they clip but are not recorded; their
  // pops re-apply the top entry.
  int32_t clip_overflow;
  int32_t draw_calls;  // since the frame began
  std::string slot_paths[RENDER_FONT_SLOTS + 1];  // index = font id; 0 unused
  uint32_t slot_face_index[RENDER_FONT_SLOTS + 1];
  uint32_t slot_weight[RENDER_FONT_SLOTS + 1];
  std::string default_path;
  uint32_t default_face_index;
  uint32_t default_weight;
  std::vector<std::string> fallback_paths;
  std::vector<FontSpec> fallback_specs;  // point into fallback_paths
};

// ---- Life and fonts ----------------------------------------------------------------

// *out is cleared first. RENDER_BAD_ARGUMENT for a null out or renderer.
int render_ctx_create(SDL_Renderer* renderer, RenderContext** out);
// Frees the text engine (and its atlas textures) and the context; must run
// before the renderer is destroyed. Null is ignored.
void render_ctx_destroy(RenderContext* ctx);
// RENDER_RESOURCE_FAILED keeps the previous default face.
int render_ctx_set_default_font(RenderContext* ctx, const FontSpec* desc);
int render_ctx_set_default_font_path(RenderContext* ctx, const char* path);
// Slot 1..4; the engine reopens the slot's face lazily with the new settings.
int render_ctx_set_font_slot(RenderContext* ctx, int slot, const FontSpec* desc);
int render_ctx_set_font_slot_path(RenderContext* ctx, int slot, const char* path);
// Entries with a null or empty path are skipped; a count of 0 or less leaves
// the engine without fallback fonts.
int render_ctx_set_fallback_fonts(RenderContext* ctx, const FontSpec* specs, int count);
const char* render_ctx_default_font_path(const RenderContext* ctx);  // null when none
SDL_Renderer* render_ctx_renderer(const RenderContext* ctx);
TextEngine* render_ctx_text_engine(const RenderContext* ctx);

// ---- Fonts for the layout kit and document views ---------------------------------------------

// The layout kit's measure callback; its user data is the context's text engine.
KitMeasureFn render_measure_text_fn(RenderContext* ctx);
// Text size in pixels through the engine's measure cache. A null text or a
// negative length sets *error and gives 0 x 0; a null engine gives 0 x 0.
KitDims render_kit_measure_text(const char* text, int32_t length, uint16_t font_id, uint16_t font_size,
                                TextEngine* engine, bool* error);
// Cleared, then filled from the context; its pointers point into the context,
// which must outlive every view made from it.
void render_doc_font_provider(RenderContext* ctx, DocumentFontProvider* out);
const char* render_font_slot_path(void* ctx, uint16_t font_id);
void render_font_slot_face(void* ctx, uint16_t font_id, int32_t* face_index, int32_t* weight);

// ---- Frames ------------------------------------------------------------------------------------

int render_ctx_begin_frame(RenderContext* ctx, uint32_t clear_colour);
int render_ctx_end_frame(RenderContext* ctx);

// ---- Drawing -------------------------------------------------------------------------------------

int render_fill_rect(RenderContext* ctx, uint32_t colour, float x, float y, float w, float h);
int render_fill_rounded_rect(RenderContext* ctx, uint32_t colour, float x, float y, float w, float h, float radius);
int render_rounded_border(RenderContext* ctx, uint32_t colour, float x, float y, float w, float h, float top,
                          float right, float bottom, float left, float radius);
// Puts the glyphs of every text command into the atlas and uploads the
// pages they changed, drawing nothing: a frame whose text is mostly new then
// uploads each page once instead of once per text run.
void render_prepare_text(RenderContext* ctx, const KitRenderCommandArray* commands);
int render_draw_text(RenderContext* ctx, const char* text, int32_t length, uint16_t font_id, uint16_t font_size,
                     uint32_t colour, float x, float y);
int render_push_clip(RenderContext* ctx, float x, float y, float w, float h);
int render_pop_clip(RenderContext* ctx);

// ---- Statistics and inspection ------------------------------------------------------------------

void render_atlas_stats(const RenderContext* ctx, size_t* pages, size_t* glyphs);
uint64_t render_atlas_evictions(const RenderContext* ctx);
int32_t render_ctx_draw_calls(const RenderContext* ctx);
// Each glyph's byte offset and whether a fallback face drew it, for up to
// `capacity` glyphs; the glyph count (0 on bad arguments).
int32_t render_text_glyph_clusters(RenderContext* ctx, const char* text, int32_t length, uint16_t font_id,
                                   uint16_t font_size, uint32_t* offsets, uint8_t* fallback_flags, int32_t capacity);
int32_t render_text_missing_glyphs(RenderContext* ctx, const char* text, int32_t length, uint16_t font_id,
                                   uint16_t font_size);


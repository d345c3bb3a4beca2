/*
 * Draws boxes, borders, text and nested clips through an SDL renderer, and keeps the fonts its
 * text engine uses. Creation ties renderer, engine and context together; the engine then calls
 * back into the context for slot paths. A frame runs from begin, which resets the clip stack and
 * the call count, through the drawing calls to end, which presents it. Fills and borders limit the
 * radius, settle the blend mode, then send rectangles or triangles. Colours are packed with red in
 * the low byte and alpha in the high byte.
 */
#include "render/render_context.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include "render/glyph_atlas.h"
#include "render/gui_thread.h"
#include "render/render_trace.h"
#include "render/text_draw.h"
#include "render/text_shape.h"
#include "uikit/sdl_layer.h"

namespace {

constexpr float kPi = 3.14159265358979323846f;
// Has to stay one more than the 6 that rounded_fill_geometry divides by, or the arcs no longer
// span exactly a quarter turn.
constexpr int kCornerArcPoints = 7;  // rounded fill: centre + 7 arc points per corner
constexpr int kRingSteps = 8;        // border corner ring: 9 points per arc
// Rounded fills from this size on draw their middle as a plain rectangle.
constexpr float kHollowRadius = 5, kHollowArea = 256 * 256;

// Process-wide answer of SKERRO_NO_ROUNDED: 0 not yet read, 1 off, 2 on.
std::atomic<int> g_no_rounded{0};

// Reads the variable once and keeps the answer, so a later change has no effect. Only the first
// character counts: '1' turns rounding off, while "0" or an unset variable leaves it on.
bool no_rounded() {
  int v = g_no_rounded.load();
  if (v == 0) {
    const char* env = SDL_getenv("SKERRO_NO_ROUNDED");
    v = (env && env[0] == '1') ? 2 : 1;
    g_no_rounded.store(v);
  }
  return v == 2;
}

struct Rgba {
  uint8_t r, g, b, a;
};
// For example 0x80FF0000 gives r 0, g 0, b 255, a 128: half-transparent blue.
Rgba unpack(uint32_t c) {
  return Rgba{(uint8_t)(c & 0xFF), (uint8_t)((c >> 8) & 0xFF), (uint8_t)((c >> 16) & 0xFF), (uint8_t)(c >> 24)};
}

// Turns blending on for a translucent colour and leaves it on. An opaque colour does not touch the
// mode, so it cannot undo an OpaqueWrite set up just before.
void set_draw_colour(SDL_Renderer* renderer, uint32_t colour) {
  const Rgba c = unpack(colour);
  if (c.a < 255) SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(renderer, c.r, c.g, c.b, c.a);
}

// An opaque shape is written without blending for as long as it is drawn:
// the result is the same, and the software renderer blends every pixel of
// a blended fill even when nothing shows through.
class OpaqueWrite {
 public:
  // Does nothing for a translucent colour or when the current mode cannot be read. set_ is true
  // only if the mode was really changed, so the destructor restores only what this object
  // replaced.
  OpaqueWrite(SDL_Renderer* renderer, uint32_t colour) : renderer_(renderer) {
    if ((colour >> 24) != 255 || SDL_GetRenderDrawBlendMode(renderer, &before_) != 0) return;
    if (before_ != SDL_BLENDMODE_NONE) set_ = SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE) == 0;
  }
  ~OpaqueWrite() {
    if (set_) SDL_SetRenderDrawBlendMode(renderer_, before_);
  }
  // A copy would restore the mode a second time, at a moment of its own.
  OpaqueWrite(const OpaqueWrite&) = delete;
  OpaqueWrite& operator=(const OpaqueWrite&) = delete;

 private:
  SDL_Renderer* renderer_;
  SDL_BlendMode before_ = SDL_BLENDMODE_NONE;
  bool set_ = false;
};

void fill_box(SDL_Renderer* renderer, float x, float y, float w, float h) {
  const SDL_FRect r{x, y, w, h};
  SDL_RenderFillRectF(renderer, &r);
#ifdef OMBRIX_FAILPOINTS
  // Lets a test build count the rectangles of a draw when a trace is active.
  if (RenderTrace* trace = render_trace_get()) ++trace->fills;
#endif
}

void draw_geometry(SDL_Renderer* renderer, const std::vector<SdlxVertex>& v, const std::vector<int>& idx) {
  // No texture is passed; the colour travels in the vertices, not in the renderer's draw colour.
  sdlx_render_geometry(renderer, nullptr, v.data(), (int)v.size(), idx.data(), (int)idx.size());
#ifdef OMBRIX_FAILPOINTS
  if (RenderTrace* trace = render_trace_get()) trace->geometry.push_back({(int)v.size(), (int)idx.size()});
#endif
}

// Vertex channels run from 0 to 1, so a byte of 128 becomes about 0.502.
SdlxVertex vertex(float x, float y, uint32_t colour) {
  const Rgba c = unpack(colour);
  return SdlxVertex{SDL_FPoint{x, y}, c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f, SDL_FPoint{0, 0}};
}

void add_quad(std::vector<SdlxVertex>* v, std::vector<int>* idx, float x0, float y0, float x1, float y1,
              uint32_t colour) {
  // Indices are relative to the vertices already in the list, so several shapes can share one
  // batch.
  const int base = (int)v->size();
  v->push_back(vertex(x0, y0, colour));
  v->push_back(vertex(x1, y0, colour));
  v->push_back(vertex(x1, y1, colour));
  v->push_back(vertex(x0, y1, colour));
  idx->insert(idx->end(), {base, base + 1, base + 2, base, base + 2, base + 3});
}

// Builds four corner fans and quads that meet edge to edge without overlapping, so a translucent
// colour is not laid down twice. The plain form has 44 vertices and 90 indices: four corners of 8
// and 18, three quads of 4 and 6. The hollow form has one quad more. r must be at most half the
// shorter side, which the caller sees to, or the quads would turn inside out.
void rounded_fill_geometry(SDL_Renderer* renderer, uint32_t colour, float x, float y, float w, float h, float r,
                           bool hollow = false) {
  std::vector<SdlxVertex> v;
  std::vector<int> idx;
  const float cx[4] = {x + r, x + w - r, x + w - r, x + r};
  const float cy[4] = {y + r, y + r, y + h - r, y + h - r};
  for (int k = 0; k < 4; ++k) {
    // With y pointing down, angles grow clockwise and the corners go top left, top right, bottom
    // right, bottom left. For k = 0 the arc runs from pi at (x, y + r) to 3 pi / 2 at (x + r, y)
    // in six steps of 15 degrees.
    const float start = (float)(k + 2) * kPi / 2;
    const int centre = (int)v.size();
    v.push_back(vertex(cx[k], cy[k], colour));
    for (int j = 0; j < kCornerArcPoints; ++j) {
      const float a = start + (float)j / 6.0f * kPi / 2;
      v.push_back(vertex(cx[k] + r * std::cos(a), cy[k] + r * std::sin(a), colour));
    }
    for (int j = 0; j < kCornerArcPoints - 1; ++j) idx.insert(idx.end(), {centre, centre + 1 + j, centre + 2 + j});
  }
  if (hollow) {
    // Bands of width r along the four sides; the caller fills the middle.
    add_quad(&v, &idx, x, y + r, x + r, y + h - r, colour);
    add_quad(&v, &idx, x + w - r, y + r, x + w, y + h - r, colour);
  } else {
    add_quad(&v, &idx, x, y + r, x + w, y + h - r, colour);
  }
  add_quad(&v, &idx, x + r, y, x + w - r, y + r, colour);
  add_quad(&v, &idx, x + r, y + h - r, x + w - r, y + h, colour);
  draw_geometry(renderer, v, idx);
}

// Fills a quarter ring, clockwise from start, as 8 segments: 18 vertices and 48 indices. With
// outer 8 and width 2 the inner radius is 6; a width of 8 or more makes it 0, and the ring becomes
// a filled quarter disc.
void corner_ring(SDL_Renderer* renderer, uint32_t colour, float cx, float cy, float outer, float width, float start) {
  const float inner = std::max(0.0f, outer - width);
  std::vector<SdlxVertex> v;
  std::vector<int> idx;
  for (int j = 0; j <= kRingSteps; ++j) {
    const float a = start + (float)j / (float)kRingSteps * kPi / 2;
    v.push_back(vertex(cx + outer * std::cos(a), cy + outer * std::sin(a), colour));
    v.push_back(vertex(cx + inner * std::cos(a), cy + inner * std::sin(a), colour));
  }
  for (int j = 0; j < kRingSteps; ++j) {
    // Outer points sit at even indices and inner points at odd ones, so the next pair is two
    // further on.
    const int o0 = 2 * j, i0 = 2 * j + 1, o1 = 2 * j + 2, i1 = 2 * j + 3;
    idx.insert(idx.end(), {o0, i0, o1, o1, i0, i1});
  }
  draw_geometry(renderer, v, idx);
}

// Null switches clipping off; a clip of zero size is still set as a rectangle.
void clip_apply(RenderContext* ctx, const RenderClip* clip) {
  if (!clip) {
    SDL_RenderSetClipRect(ctx->renderer, nullptr);
    return;
  }
  const SDL_Rect r{clip->x, clip->y, clip->width, clip->height};
  SDL_RenderSetClipRect(ctx->renderer, &r);
}

// The user pointer must be the TextEngine, not the render context. A missing config measures with
// font 0 and size 0, and the error flag is dropped because this signature cannot carry it.
KitDims kit_measure_adapter(KitStringSlice text, const KitTextConfig* config, void* user) {
  bool error = false;
  return render_kit_measure_text(text.chars, text.length, config ? config->font_id : 0,
                                 config ? config->font_size : 0, (TextEngine*)user, &error);
}

// Slots count from 1, so font id 0 has no slot path.
bool slot_ok(int slot) { return slot >= 1 && slot <= RENDER_FONT_SLOTS; }

std::string bounded_path(const char* path) {
  std::string s(path);
  if (s.size() > RENDER_FONT_PATH_MAX) s.resize(RENDER_FONT_PATH_MAX);
  return s;
}

}  // namespace

// ---- Life and fonts ----------------------------------------------------------------

int render_ctx_create(SDL_Renderer* renderer, RenderContext** out) {
  gui_thread_check();
  // Cleared before the checks, so after a failure the caller holds null and not an old pointer.
  if (out) *out = nullptr;
  if (!out || !renderer) return RENDER_BAD_ARGUMENT;
  RenderContext* ctx = new (std::nothrow) RenderContext();
  if (!ctx) return RENDER_RESOURCE_FAILED;
  ctx->text = text_engine_init();
  if (!ctx->text) {
    delete ctx;
    return RENDER_RESOURCE_FAILED;
  }
  ctx->renderer = renderer;
  // The context itself is the resolver's user pointer, so slot paths set later are found without
  // registering again.
  text_engine_set_resolver(ctx->text, render_font_slot_path, ctx);
  // The starting mode for all drawing: a rounded fill made only of triangles does not set one
  // itself.
  SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
  *out = ctx;
  return RENDER_OK;
}

void render_ctx_destroy(RenderContext* ctx) {
  gui_thread_check();
  if (!ctx) return;
  // Comes before the delete because the engine was given the context as its resolver's user
  // pointer. The renderer is left to its owner.
  text_engine_destroy(ctx->text);
  delete ctx;
}

int render_ctx_set_default_font(RenderContext* ctx, const FontSpec* desc) {
  if (!ctx || !desc || !desc->path) return RENDER_BAD_ARGUMENT;
  // The stored path was cut to the same limit, so the comparison below has to use the cut form.
  const std::string path = bounded_path(desc->path);
  // Set-up and the theme's fonts often name the face already loaded: opening
  // it again would redo its glyphs for nothing.
  if (!ctx->default_path.empty() && ctx->default_path == path && ctx->default_face_index == desc->face_index &&
      ctx->default_weight == desc->weight)
    return RENDER_OK;
  if (!text_engine_load_default_font(ctx->text, path.c_str(), (int32_t)desc->face_index, (int32_t)desc->weight))
    return RENDER_RESOURCE_FAILED;
  if (ctx->renderer) text_engine_prewarm(ctx->text, ctx->renderer);
  // Recorded only after the load succeeded: after a failure the old values stay, and the same
  // request is tried again instead of being taken as done.
  ctx->default_path = path;
  ctx->default_face_index = desc->face_index;
  ctx->default_weight = desc->weight;
  return RENDER_OK;
}

int render_ctx_set_default_font_path(RenderContext* ctx, const char* path) {
  // Asks for face 0 and weight 0, so the same path loaded with another face or weight is loaded
  // anew.
  const FontSpec desc{path, 0, 0};
  return render_ctx_set_default_font(ctx, &desc);
}

int render_ctx_set_font_slot(RenderContext* ctx, int slot, const FontSpec* desc) {
  if (!ctx || !desc || !desc->path || !slot_ok(slot)) return RENDER_BAD_ARGUMENT;
  if (ctx->slot_paths[slot] != desc->path) ctx->slot_paths[slot] = bounded_path(desc->path);
  // Dropped even when the path is the same, because the face or weight may have changed.
  text_engine_drop_font(ctx->text, (uint16_t)slot);
  text_engine_set_font_style(ctx->text, (uint16_t)slot, (int32_t)desc->face_index, (int32_t)desc->weight);
  ctx->slot_face_index[slot] = desc->face_index;
  ctx->slot_weight[slot] = desc->weight;
  return RENDER_OK;
}

// Changes the path alone: the slot keeps its face and weight, and naming the same path again
// leaves the loaded font in place.
int render_ctx_set_font_slot_path(RenderContext* ctx, int slot, const char* path) {
  if (!ctx || !path || !slot_ok(slot)) return RENDER_BAD_ARGUMENT;
  if (ctx->slot_paths[slot] != path) {
    ctx->slot_paths[slot] = bounded_path(path);
    text_engine_drop_font(ctx->text, (uint16_t)slot);
  }
  return RENDER_OK;
}

int render_ctx_set_fallback_fonts(RenderContext* ctx, const FontSpec* specs, int count) {
  // A null list with a count of 0 is allowed and clears the fallbacks.
  if (!ctx || (!specs && count > 0)) return RENDER_BAD_ARGUMENT;
  ctx->fallback_specs.clear();
  ctx->fallback_paths.clear();
  for (int i = 0; i < count; ++i)
    if (specs[i].path && *specs[i].path) ctx->fallback_paths.push_back(bounded_path(specs[i].path));
  // The list is built only after every copy is made, so no entry points into
  // storage a later copy could move.
  size_t copied = 0;
  for (int i = 0; i < count; ++i) {
    // Must skip the same entries as the loop above, because copied counts only the paths that were
    // kept. If the second of three specs has a null path, the third uses copy 1.
    if (!specs[i].path || !*specs[i].path) continue;
    ctx->fallback_specs.push_back(FontSpec{ctx->fallback_paths[copied++].c_str(), specs[i].face_index, specs[i].weight});
  }
  text_engine_set_fallback_fonts(ctx->text, ctx->fallback_specs.data(), (int32_t)ctx->fallback_specs.size());
  return RENDER_OK;
}

const char* render_ctx_default_font_path(const RenderContext* ctx) {
  return (ctx && !ctx->default_path.empty()) ? ctx->default_path.c_str() : nullptr;
}
SDL_Renderer* render_ctx_renderer(const RenderContext* ctx) { return ctx ? ctx->renderer : nullptr; }
TextEngine* render_ctx_text_engine(const RenderContext* ctx) { return ctx ? ctx->text : nullptr; }

// ---- Fonts for the layout kit and document views ---------------------------------------------

KitMeasureFn render_measure_text_fn(RenderContext*) { return kit_measure_adapter; }

// Null text or a negative length raises the error flag, while a null engine gives a zero size
// without raising it.
KitDims render_kit_measure_text(const char* text, int32_t length, uint16_t font_id, uint16_t font_size,
                                TextEngine* engine, bool* error) {
  if (!text || length < 0) {
    if (error) *error = true;
    return KitDims{0, 0};
  }
  if (!engine) return KitDims{0, 0};
  const TextSize s = text_engine_measure(engine, (size_t)length, text, font_size, font_id);
  return KitDims{s.width, s.height};
}

// Lends the context's fonts to a document view. The default path and the fallback list point into
// the context, so the provider has to be filled again after either is changed and must not be used
// once the context is destroyed. An unset default or an empty list is given as null.
void render_doc_font_provider(RenderContext* ctx, DocumentFontProvider* out) {
  if (!out) return;
  *out = DocumentFontProvider{};
  if (!ctx) return;
  out->default_path = ctx->default_path.empty() ? nullptr : ctx->default_path.c_str();
  out->face_index = ctx->default_face_index;
  out->weight = ctx->default_weight;
  out->resolver = render_font_slot_path;
  out->resolver_user = ctx;
  out->style_fn = render_font_slot_face;
  out->style_user = ctx;
  out->fallback = ctx->fallback_specs.empty() ? nullptr : ctx->fallback_specs.data();
  out->fallback_count = (int32_t)ctx->fallback_specs.size();
}

// Called back with the context as user. The string belongs to the context and is good until the
// slot's path changes; null means that the slot is out of range or has no path.
const char* render_font_slot_path(void* user, uint16_t font_id) {
  RenderContext* ctx = (RenderContext*)user;
  if (!ctx || !slot_ok(font_id) || ctx->slot_paths[font_id].empty()) return nullptr;
  return ctx->slot_paths[font_id].c_str();
}

// For a null context or a slot out of range the outputs keep what the caller put in them, so they
// need a value beforehand.
void render_font_slot_face(void* user, uint16_t font_id, int32_t* face_index, int32_t* weight) {
  RenderContext* ctx = (RenderContext*)user;
  if (!ctx || !slot_ok(font_id)) return;
  if (face_index) *face_index = (int32_t)ctx->slot_face_index[font_id];
  if (weight) *weight = (int32_t)ctx->slot_weight[font_id];
}

// ---- Frames ------------------------------------------------------------------------------------

int render_ctx_begin_frame(RenderContext* ctx, uint32_t clear_colour) {
  gui_thread_check();
  if (!ctx || !ctx->renderer) return RENDER_BAD_ARGUMENT;
  // A push left without its pop must not narrow what this frame draws.
  ctx->clip_depth = 0;
  ctx->clip_overflow = 0;
  ctx->draw_calls = 0;
  SDL_RenderSetClipRect(ctx->renderer, nullptr);
  const Rgba c = unpack(clear_colour);
  SDL_SetRenderDrawColor(ctx->renderer, c.r, c.g, c.b, c.a);
  SDL_RenderClear(ctx->renderer);
  text_engine_begin_frame(ctx->text);
  return RENDER_OK;
}

// draw_calls is left alone, so the frame's count can be read until the next begin.
int render_ctx_end_frame(RenderContext* ctx) {
  gui_thread_check();
  if (!ctx || !ctx->renderer) return RENDER_BAD_ARGUMENT;
  SDL_RenderSetClipRect(ctx->renderer, nullptr);
  ctx->clip_depth = 0;
  ctx->clip_overflow = 0;
  SDL_RenderPresent(ctx->renderer);
  return RENDER_OK;
}

// ---- Drawing -------------------------------------------------------------------------------------

int render_fill_rect(RenderContext* ctx, uint32_t colour, float x, float y, float w, float h) {
  if (!ctx || !ctx->renderer) return RENDER_BAD_ARGUMENT;
  // Has to live through the fill; its destructor puts the blend mode back on return.
  const OpaqueWrite opaque(ctx->renderer, colour);
  set_draw_colour(ctx->renderer, colour);
  fill_box(ctx->renderer, x, y, w, h);
  ++ctx->draw_calls;
  return RENDER_OK;
}

int render_fill_rounded_rect(RenderContext* ctx, uint32_t colour, float x, float y, float w, float h, float radius) {
  if (!ctx || !ctx->renderer) return RENDER_BAD_ARGUMENT;
  // At most half the shorter side: a 40 x 20 box with radius 15 gets 10. A result under 1 is drawn
  // as a plain rectangle.
  float r = std::min(std::min(w, h) / 2, radius);
  if (no_rounded()) r = 0;
  const OpaqueWrite opaque(ctx->renderer, colour);
  if (r < 1) {
    set_draw_colour(ctx->renderer, colour);
    fill_box(ctx->renderer, x, y, w, h);
  } else if ((colour >> 24) == 255 && r >= kHollowRadius && w * h >= kHollowArea) {
    // A large opaque shape: the software renderer fills triangles pixel by
    // pixel, a rectangle a row at a time. The middle rectangle reaches 2
    // pixels into the border bands, so no rounding of its edges leaves a
    // gap, and it stays inside the corners' arcs.
    rounded_fill_geometry(ctx->renderer, colour, x, y, w, h, r, true);
    set_draw_colour(ctx->renderer, colour);
    // For a 400 x 200 box at 0, 0 with r = 10 this is 384 x 184 at 8, 8. The overlap with the
    // bands stays unseen only because the colour is opaque, so translucent shapes must not come
    // this way. The corner lies about 2.8 pixels from the arc's centre, well within the smallest
    // radius allowed here, 5.
    fill_box(ctx->renderer, x + r - 2, y + r - 2, w - 2 * r + 4, h - 2 * r + 4);
  } else {
    rounded_fill_geometry(ctx->renderer, colour, x, y, w, h, r);
  }
  ++ctx->draw_calls;
  return RENDER_OK;
}

// The sides are strips that stop short of the corners by the limited radius, and each corner gets
// a ring as wide as the thicker of its two sides: top 2 and left 4 give a top-left ring of 4. A
// side of width 0 has no strip, but its corners still curve if the neighbouring side has a width.
int render_rounded_border(RenderContext* ctx, uint32_t colour, float x, float y, float w, float h, float top,
                          float right, float bottom, float left, float radius) {
  if (!ctx || !ctx->renderer) return RENDER_BAD_ARGUMENT;
  SDL_Renderer* rd = ctx->renderer;
  const OpaqueWrite opaque(rd, colour);
  set_draw_colour(rd, colour);
  const float B = std::min(std::min(w, h) / 2, radius);
  if (B < 1) {
    if (top > 0) fill_box(rd, x, y, w, top);
    if (bottom > 0) fill_box(rd, x, y + h - bottom, w, bottom);
    if (left > 0) fill_box(rd, x, y, left, h);
    if (right > 0) fill_box(rd, x + w - right, y, right, h);
  } else {
    if (top > 0) fill_box(rd, x + B, y, w - 2 * B, top);
    if (bottom > 0) fill_box(rd, x + B, y + h - bottom, w - 2 * B, bottom);
    if (left > 0) fill_box(rd, x, y + B, left, h - 2 * B);
    if (right > 0) fill_box(rd, x + w - right, y + B, right, h - 2 * B);
    const float tl = std::max(top, left), tr = std::max(top, right);
    const float br = std::max(bottom, right), bl = std::max(bottom, left);
    // Each start angle is the one rounded_fill_geometry uses for that corner, so a border follows
    // the edge of a fill with the same box and radius.
    if (tl > 0) corner_ring(rd, colour, x + B, y + B, B, tl, kPi);
    if (tr > 0) corner_ring(rd, colour, x + w - B, y + B, B, tr, 3 * kPi / 2);
    if (br > 0) corner_ring(rd, colour, x + w - B, y + h - B, B, br, 0);
    if (bl > 0) corner_ring(rd, colour, x + B, y + h - B, B, bl, kPi / 2);
  }
  ++ctx->draw_calls;
  return RENDER_OK;
}

// Runs a list's texts through the engine ahead of drawing, with glyphs_only raised. Only the
// characters, font and size are copied; colour and position stay zero. The atlas pages are flushed
// once at the end, not after each text.
void render_prepare_text(RenderContext* ctx, const KitRenderCommandArray* commands) {
  if (!ctx || !ctx->renderer || !commands) return;
  ctx->text->glyphs_only = true;
  for (int32_t i = 0; i < commands->length; i++) {
    const KitRenderCommand& c = commands->items[i];
    if (c.type != KIT_RENDER_TEXT || !c.text.text.chars) continue;
    KitRenderCommand command{};
    command.type = KIT_RENDER_TEXT;
    command.text.text = KitStringSlice{c.text.text.length, c.text.text.chars, c.text.text.chars};
    command.text.font_id = c.text.font_id;
    command.text.font_size = c.text.font_size;
    text_engine_draw_text(ctx->text, ctx->renderer, &command);
  }
  // The flag lives in the engine that render_draw_text also uses, so it must be lowered before
  // real drawing.
  ctx->text->glyphs_only = false;
  for (size_t i = 0; i < ctx->text->atlas.pages.size(); ++i) atlas_page_flush(ctx->text, i, ctx->renderer);
}

int render_draw_text(RenderContext* ctx, const char* text, int32_t length, uint16_t font_id, uint16_t font_size,
                     uint32_t colour, float x, float y) {
  if (!ctx || !text) return RENDER_BAD_ARGUMENT;
  ++ctx->draw_calls;
  const Rgba c = unpack(colour);
  KitRenderCommand command{};
  command.type = KIT_RENDER_TEXT;
  command.box = KitBox{x, y, 0, 0};
  command.text.text = KitStringSlice{length, text, text};
  // These channels stay in the range 0 to 255, unlike the 0 to 1 of the triangle vertices.
  command.text.color = KitColor{(float)c.r, (float)c.g, (float)c.b, (float)c.a};
  command.text.font_id = font_id;
  command.text.font_size = font_size;
  text_engine_draw_text(ctx->text, ctx->renderer, &command);
  return RENDER_OK;
}

// Cuts the new box to the top entry, so each entry is already the whole clip and a pop only has to
// apply the one below. Parent 0, 0, 100 x 100 and child 80, 90, 50 x 50 give 80, 90, 20 x 10.
// Boxes that do not meet give a size of 0, not a negative one.
int render_push_clip(RenderContext* ctx, float x, float y, float w, float h) {
  if (!ctx || !ctx->renderer) return RENDER_BAD_ARGUMENT;
  // Position rounds down and size rounds up, each on its own: x 10.6 and w 5.2 become 10 and 6.
  RenderClip c{(int32_t)std::floor(x), (int32_t)std::floor(y), std::max(0, (int32_t)std::ceil(w)),
               std::max(0, (int32_t)std::ceil(h))};
  if (ctx->clip_depth > 0) {
    const RenderClip& t = ctx->clips[ctx->clip_depth - 1];
    const int32_t left = std::max(c.x, t.x), top = std::max(c.y, t.y);
    const int32_t right = std::min(c.x + c.width, t.x + t.width), bottom = std::min(c.y + c.height, t.y + t.height);
    c = RenderClip{left, top, std::max(0, right - left), std::max(0, bottom - top)};
  }
  if (ctx->clip_depth < RENDER_CLIP_STACK_MAX)
    ctx->clips[ctx->clip_depth++] = c;
  else
    ++ctx->clip_overflow;
  // Applied even when the stack is full: the clip takes effect, and clip_overflow remembers that
  // its pop has no entry to remove.
  clip_apply(ctx, &c);
  ++ctx->draw_calls;
  return RENDER_OK;
}

// Each push needs one pop, also beyond RENDER_CLIP_STACK_MAX; the unrecorded pushes are the
// newest, so they come off first. A pop too many switches clipping off and still returns
// RENDER_OK.
int render_pop_clip(RenderContext* ctx) {
  if (!ctx || !ctx->renderer) return RENDER_BAD_ARGUMENT;
  if (ctx->clip_overflow > 0) {
    // The push it matches was never recorded: the top entry is its parent.
    --ctx->clip_overflow;
    clip_apply(ctx, &ctx->clips[ctx->clip_depth - 1]);
  } else if (ctx->clip_depth > 0) {
    --ctx->clip_depth;
    clip_apply(ctx, ctx->clip_depth > 0 ? &ctx->clips[ctx->clip_depth - 1] : nullptr);
  } else {
    clip_apply(ctx, nullptr);
  }
  ++ctx->draw_calls;
  return RENDER_OK;
}

// ---- Statistics and inspection ------------------------------------------------------------------

void render_atlas_stats(const RenderContext* ctx, size_t* pages, size_t* glyphs) {
  // Either output may be null, and a null context reports 0.
  if (pages) *pages = ctx ? atlas_page_count(ctx->text) : 0;
  if (glyphs) *glyphs = ctx ? atlas_glyph_count(ctx->text) : 0;
}

uint64_t render_atlas_evictions(const RenderContext* ctx) { return ctx ? atlas_eviction_count(ctx->text) : 0; }

// Counts calls to the drawing functions here, clip pushes and pops included, not batches sent to
// SDL: a rounded border with eight parts counts once.
int32_t render_ctx_draw_calls(const RenderContext* ctx) { return ctx ? ctx->draw_calls : 0; }

int32_t render_text_glyph_clusters(RenderContext* ctx, const char* text, int32_t length, uint16_t font_id,
                                   uint16_t font_size, uint32_t* offsets, uint8_t* fallback_flags, int32_t capacity) {
  // Empty text gives 0 without asking the engine, while a capacity of 0 is passed on.
  if (!ctx || !text || length <= 0 || capacity < 0) return 0;
  return (int32_t)text_engine_shape_clusters(ctx->text, text, (size_t)length, font_size, font_id, offsets,
                                             fallback_flags, (size_t)capacity);
}

int32_t render_text_missing_glyphs(RenderContext* ctx, const char* text, int32_t length, uint16_t font_id,
                                   uint16_t font_size) {
  // A result of 0 can also mean that there was no context or no text to look at.
  if (!ctx || !text || length <= 0) return 0;
  return (int32_t)text_engine_count_missing(ctx->text, text, (size_t)length, font_size, font_id);
}

/*
 * Turns text and layout commands into SDL draws. doc_render_commands walks a command list and
 * passes text to text_engine_draw_text, which handles text of one style itself and sends text of
 * several runs to text_engine_draw_runs. Both end in draw_glyph_run, which shapes the bytes, finds
 * the glyphs in the atlas and copies them from page textures. The engine's shape cache and atlas
 * are shared by these paths, so the command entry points check that they run on the GUI thread.
 */
#include "render/text_draw.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "render/glyph_atlas.h"
#include "render/gui_thread.h"
#include "render/render_trace.h"

namespace {

// Glyphs of a run that are looked up together before they are drawn.
constexpr size_t kRunChunk = 128;


// Used when a glow's colour field is 0. A glow therefore cannot ask for pure black, while a shadow
// with colour 0 is black.
constexpr uint8_t kGlowDefault[3] = {255, 220, 80};
// 0.7071 is 1 / sqrt(2), so the diagonal steps are as long as the straight ones and the eight
// copies lie on a circle.
constexpr float kGlowDirections[8][2] = {{1, 0},  {0.7071f, 0.7071f},   {0, 1},  {-0.7071f, 0.7071f},
                                         {-1, 0}, {-0.7071f, -0.7071f}, {0, -1}, {0.7071f, -0.7071f}};

// Clamps first, since converting an out-of-range float to a byte is undefined, then rounds halves
// up: 127.5 becomes 128.
uint8_t channel_byte(float v) { return (uint8_t)std::floor(std::clamp(v, 0.0f, 255.0f) + 0.5f); }
uint8_t alpha_byte(double v) { return (uint8_t)std::floor(std::clamp(v, 0.0, 255.0) + 0.5); }

struct EffectParts {
  uint8_t kind, intensity;
  uint16_t rgb565;
  int8_t dx, dy;
  uint8_t spread;
};

// From the lowest bit: kind in 0..7, intensity 8..15, colour 16..31, dx 32..39, dy 40..47, spread
// 48..55. The offsets are signed, so a dx byte of 0xFF means -1.
EffectParts effect_split(TextEffect e) {
  return EffectParts{(uint8_t)(e.bits & 0xFF),         (uint8_t)((e.bits >> 8) & 0xFF),
                     (uint16_t)((e.bits >> 16) & 0xFFFF), (int8_t)((e.bits >> 32) & 0xFF),
                     (int8_t)((e.bits >> 40) & 0xFF),  (uint8_t)((e.bits >> 48) & 0xFF)};
}

// Scales the 5, 6 and 5 bit channels to the full byte range, rounding down: red 31 gives 255 and
// red 16 gives 16 * 255 / 31 = 131.
void rgb565_bytes(uint16_t c, uint8_t out[3]) {
  out[0] = (uint8_t)(((c >> 11) & 0x1F) * 255 / 31);
  out[1] = (uint8_t)(((c >> 5) & 0x3F) * 255 / 63);
  out[2] = (uint8_t)((c & 0x1F) * 255 / 31);
}

// A glyph bitmap is rasterised on whole pixels and must land on whole device
// pixels: at a half-pixel offset a GL renderer samples on texel edges and
// drops whole rows or columns of a glyph (a colon's dot, the top of an "f").
float snap_to_device_pixel(float v, float scale) {
  // Written as a negation so that a NaN scale falls back to 1 as well as zero and negative ones.
  if (!(scale > 0)) scale = 1.0f;
  // At scale 1.5 a position of 10.3 is 15.45 device pixels, which rounds to 15 and goes back as
  // 10.0.
  return std::floor(v * scale + 0.5f) / scale;
}

// One textured-rectangle copy of a page region with its modulation.
void page_copy(TextEngine* engine, SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Rect& src, SDL_FRect dst,
               const uint8_t rgb[3], uint8_t alpha) {
  float sx = 1.0f, sy = 1.0f;
  SDL_RenderGetScale(renderer, &sx, &sy);
  dst.x = snap_to_device_pixel(dst.x, sx);
  dst.y = snap_to_device_pixel(dst.y, sy);
  // Colour and alpha modulation stay on the texture after a copy, and glyphs of different colours
  // share a page, so both are set each time.
  SDL_SetTextureColorMod(texture, rgb[0], rgb[1], rgb[2]);
  SDL_SetTextureAlphaMod(texture, alpha);
  SDL_RenderCopyF(renderer, texture, &src, &dst);
  ++engine->copy_count;
#ifdef OMBRIX_FAILPOINTS
  // Records the position after snapping, so a trace shows where the copy really went.
  if (RenderTrace* trace = render_trace_get()) trace->copies.push_back(RenderTraceCopy{dst, rgb[0], rgb[1], rgb[2], alpha});
#endif
}

// Draws the glyph's bitmap again, tinted and shifted, beneath the glyph. Offsets grow with s, the
// ratio of drawn size to the effect's reference size; u is the step between the extra shadow
// copies.
void draw_effect(TextEngine* engine, SDL_Renderer* renderer, SDL_Texture* texture, const SDL_Rect& src,
                 const SDL_FRect& dst, const EffectParts& fx, uint8_t text_alpha, float s, float u) {
  uint8_t rgb[3] = {0, 0, 0};
  auto at = [&](float x, float y) { return SDL_FRect{x, y, dst.w, dst.h}; };
  if (fx.kind == TEXT_EFFECT_SHADOW) {
    if (fx.rgb565) rgb565_bytes(fx.rgb565, rgb);
    // At full text alpha, intensity 0 gives 0.35 * 255 = 89 and intensity 15 gives 0.75 * 255 =
    // 191. The field can hold up to 255, hence the clamp.
    const double A = std::clamp((fx.intensity / 15.0 * 0.4 + 0.35) * text_alpha, 0.0, 255.0);
    const uint8_t a = alpha_byte(A);
    const float x = dst.x + fx.dx * s, y = dst.y + fx.dy * s;
    page_copy(engine, renderer, texture, src, at(x, y), rgb, a);
    // Any spread adds four side copies at 45% of the shadow's alpha, and one above 7 adds four
    // diagonal copies at 30%. From 191 that makes 86 and 57.
    if (fx.spread != 0) {
      const uint8_t a1 = alpha_byte(std::min(0.45 * A, 255.0));
      page_copy(engine, renderer, texture, src, at(x - u, y), rgb, a1);
      page_copy(engine, renderer, texture, src, at(x + u, y), rgb, a1);
      page_copy(engine, renderer, texture, src, at(x, y - u), rgb, a1);
      page_copy(engine, renderer, texture, src, at(x, y + u), rgb, a1);
    }
    if (fx.spread > 7) {
      const uint8_t a2 = alpha_byte(std::min(0.3 * A, 255.0));
      page_copy(engine, renderer, texture, src, at(x - u, y - u), rgb, a2);
      page_copy(engine, renderer, texture, src, at(x + u, y - u), rgb, a2);
      page_copy(engine, renderer, texture, src, at(x - u, y + u), rgb, a2);
      page_copy(engine, renderer, texture, src, at(x + u, y + u), rgb, a2);
    }
  } else if (fx.kind == TEXT_EFFECT_GLOW) {
    if (fx.rgb565)
      rgb565_bytes(fx.rgb565, rgb);
    else
      std::copy(kGlowDefault, kGlowDefault + 3, rgb);
    // Intensity 8 at scale 1 puts the copies 0.25 * 8 + 1 = 3 pixels out. Each copy is faint,
    // since the eight overlap and build up on one another.
    const float radius = (0.25f * fx.intensity + 1.0f) * s;
    const uint8_t a = alpha_byte((fx.intensity / 15.0 * 0.18 + 0.12) * text_alpha);
    for (const auto& d : kGlowDirections)
      page_copy(engine, renderer, texture, src, at(dst.x + radius * d[0], dst.y + radius * d[1]), rgb, a);
  }
}

// Ascender of a font at a size; `otherwise` when the face cannot give it.
float font_ascent(LoadedFont* font, int32_t size, float otherwise) {
  // The face holds one current size at a time and is shared by all sizes of the font, so it is set
  // before the metrics are read. They are in 1/64 pixel.
  if (!font || !font->face || !font_set_pixel_size(font, size)) return otherwise;
  return font->face->size->metrics.ascender / 64.0f;
}

SDL_Rect clip_rect_of(const KitBox& box) {
  return SDL_Rect{(int)std::floor(box.x), (int)std::floor(box.y), (int)std::ceil(box.width),
                  (int)std::ceil(box.height)};
}

// Fills with the renderer's current draw colour, which the caller must have set.
void fill(SDL_Renderer* renderer, float x, float y, float w, float h) {
  const SDL_FRect r{x, y, w, h};
  SDL_RenderFillRectF(renderer, &r);
}

}  // namespace

void draw_glyph_run(TextEngine* engine, SDL_Renderer* renderer, LoadedFont* font, const char* text, size_t length,
                    int32_t size, float x, float y, float line_height, bool bold, bool italic, uint8_t r, uint8_t g,
                    uint8_t b, uint8_t a, TextEffect effect, int16_t effect_ref_size) {
  // A font without a loaded face or shaping object draws nothing and reports nothing.
  if (!engine || !renderer || !font || !font->loaded || !font->hb_font || !text || length == 0) return;
  const uint16_t style = (uint16_t)((bold ? TEXT_STYLE_BOLD : 0) | (italic ? TEXT_STYLE_ITALIC : 0));
  const ShapedText& shaped = shape_cached(engine, font, text, length, size, style);
  if (shaped.glyphs.empty()) return;
  const float ascent = font_ascent(font, size, 0.8f * (float)size);
  const float limit = 0.9f * line_height;
  // The baseline sits at the ascent but no lower than 90% of the line height. An ascent of 18 in a
  // line of 16 is cut to 14.4; in a line of 25 the limit is 22.5 and 18 stands.
  const float baseline = y + ((line_height > 0 && limit < ascent) ? limit : ascent);
  // Effect offsets are given for a reference size: text drawn at 30 with a reference of 15 doubles
  // them. Without a reference they apply as they are.
  const float s = (size > 0 && effect_ref_size > 0) ? (float)size / (float)effect_ref_size : 1.0f;
  const float u = s > 0 ? s : 1.0f;
  const EffectParts fx = effect_split(effect);
  const uint8_t rgb[3] = {r, g, b};
  float pen_x = x, pen_y = baseline;
  const size_t count = shaped.glyphs.size();
  for (size_t from = 0; from < count; from += kRunChunk) {
    const size_t end = std::min(count, from + kRunChunk);
    // Every glyph of the chunk goes into the atlas before any is drawn, so
    // that a page takes one upload for the chunk's new glyphs: an upload to
    // a page the pending draws use makes the renderer flush them first.
    const GlyphEntry* entries[kRunChunk];
    // Remembered so that the drawing pass can tell whether fetching this chunk's glyphs pushed a
    // page out.
    const uint64_t evictions = engine->atlas.evictions;
    for (size_t i = from; i < end; ++i) {
      const ShapedGlyph& glyph = shaped.glyphs[i];
      // A glyph may come from a fallback face; without one of its own it belongs to the run's
      // font.
      LoadedFont* gf = glyph.font ? glyph.font : font;
      entries[i - from] =
          (gf->loaded && size > 0) ? glyph_get(engine, gf, size, glyph.glyph_id, bold, italic, renderer) : nullptr;
    }
    // When the engine is just collecting glyphs, the chunk's work ends here. The pen need not
    // move, as nothing is placed.
    if (engine->glyphs_only) continue;
    // A page dropped to make room may have held an entry taken above.
    const bool refetch = engine->atlas.evictions != evictions;
    for (size_t i = from; i < end; ++i) {
      const ShapedGlyph& glyph = shaped.glyphs[i];
      LoadedFont* gf = glyph.font ? glyph.font : font;
      const GlyphEntry* entry = entries[i - from];
      // The old pointer is tested for null but not followed, because its entry may have gone with
      // the dropped page.
      if (refetch && entry) entry = glyph_get(engine, gf, size, glyph.glyph_id, bold, italic, renderer);
      // Glyphs without a bitmap, such as a space, are not copied but still move the pen below.
      if (entry && entry->page >= 0 && (size_t)entry->page < engine->atlas.pages.size() && entry->width > 0 &&
          entry->height > 0) {
        const size_t page = (size_t)entry->page;
        // Pending changes to the page are uploaded before its texture is fetched and drawn from.
        atlas_page_flush(engine, page, renderer);
        atlas_page_touch(engine, page);
        SDL_Texture* texture = engine->atlas.pages[page]->texture;
        // Bearings and offsets count upward while screen y grows downward, so they are subtracted:
        // a baseline at 30 and a top of 12 put the bitmap's first row at 18.
        const SDL_FRect dst{pen_x + glyph.x_offset + entry->left, pen_y - glyph.y_offset - entry->top,
                            (float)entry->width, (float)entry->height};
        const SDL_Rect src{entry->x, entry->y, entry->width, entry->height};
        // The effect goes first so that the glyph covers it.
        draw_effect(engine, renderer, texture, src, dst, fx, a, s, u);
        page_copy(engine, renderer, texture, src, dst, rgb, a);
      }
      pen_x += glyph.x_advance;
      pen_y += glyph.y_advance;
    }
  }
}

void text_engine_draw_text(TextEngine* engine, SDL_Renderer* renderer, const KitRenderCommand* command) {
  gui_thread_check();
  if (!engine || !renderer || !command) return;
  const KitTextData& t = command->text;
  const StyledText* styled = (const StyledText*)t.user_data;
  // Run positions are offsets into base_text, so they mean something only if the command's text
  // was cut from that same buffer. A single run, or a different buffer, takes the one-style path
  // below.
  if (styled && styled->run_count > 1 && styled->runs && styled->base_text && styled->base_text == t.text.base_chars) {
    text_engine_draw_runs(engine, renderer, command, styled);
    return;
  }
  uint16_t style = 0;
  LoadedFont* font = font_resolve(engine, t.font_id, &style);
  if (!font) return;
  const int32_t size = t.font_size ? t.font_size : 16;
  // A zero size falls back to 16 and a zero line height to size + 5, so a command that sets
  // neither steps 21 pixels per line. text_engine_draw_runs uses the same defaults.
  const float advance = t.line_height ? (float)t.line_height : (float)(size + 5);
  if (!t.text.chars || t.text.length < 1) return;
  ShapedLines lines = shape_lines(engine, font, t.text.chars, (size_t)t.text.length, size, style);
  const TextEffect effect = styled ? styled->effect : TextEffect{0};
  const int16_t ref = styled ? styled->effect_ref_size : 0;
  for (size_t i = 0; i < lines.lines.size(); ++i) {
    const ShapedLine& line = lines.lines[i];
    // An empty line draws nothing, but its index still counts, so the lines after it keep their
    // places.
    if (line.length == 0) continue;
    draw_glyph_run(engine, renderer, font, line.text, line.length, size, command->box.x,
                   command->box.y + (float)i * advance, advance, style & TEXT_STYLE_BOLD, style & TEXT_STYLE_ITALIC,
                   channel_byte(t.color.r), channel_byte(t.color.g), channel_byte(t.color.b), channel_byte(t.color.a),
                   effect, ref);
  }
}

void text_engine_draw_runs(TextEngine* engine, SDL_Renderer* renderer, const KitRenderCommand* command,
                           const StyledText* styled) {
  gui_thread_check();
  if (!engine || !renderer || !command || !styled || !styled->runs || styled->run_count < 1) return;
  const KitTextData& t = command->text;
  const int32_t size = t.font_size ? t.font_size : 16;
  const float advance = t.line_height ? (float)t.line_height : (float)(size + 5);
  LoadedFont* base_font = font_resolve(engine, t.font_id, nullptr);
  const float base_ascent = base_font ? font_ascent(base_font, size, 0.8f * (float)size) : (float)size;
  const float limit = 0.9f * advance;
  // The command may cover just part of the styled text, for example one wrapped line. This turns
  // its pointer into an offset in base_text, which the run lookup works in.
  const size_t start = (size_t)(t.text.chars - styled->base_text);
  const size_t end = start + (size_t)std::max(t.text.length, 0);
  size_t line_index = 0;
  // Ends through the break at the bottom. A newline as the last byte leaves line_start equal to
  // end, which gives one more, empty line.
  for (size_t line_start = start; line_start <= end; ++line_index) {
    size_t line_end = line_start;
    while (line_end < end && styled->base_text[line_end] != '\n') ++line_end;
    float x = command->box.x;
    const float y = command->box.y + (float)line_index * advance;
    for (size_t pos = line_start; pos < line_end;) {
      size_t stop = line_end;
      // Lowers `stop` to where the run at `pos` ends if that comes before the line does, so each
      // piece has a single style.
      const StyledTextRun& run = styled_run_piece(styled, pos, &stop);
      uint16_t style = 0;
      LoadedFont* font = font_resolve(engine, run.font_value, &style);
      if (font) {
        const int32_t piece_size = styled_run_pixel_size(run.font_size, styled->size_scale);
        const float piece_ascent = font_ascent(font, piece_size, 0.8f * (float)piece_size);
        float y_piece = y;
        // draw_glyph_run places the baseline by the piece's own ascent, and this shift makes mixed
        // sizes share the base font's. With a limit of 27, a base ascent of 15 and a piece ascent
        // of 22, y moves by -7 and the baseline lands at 15.
        if (advance > 0) y_piece += std::min(limit, base_ascent) - std::min(limit, piece_ascent);
        draw_glyph_run(engine, renderer, font, styled->base_text + pos, stop - pos, piece_size, x, y_piece, advance,
                       style & TEXT_STYLE_BOLD, style & TEXT_STYLE_ITALIC, channel_byte(run.r), channel_byte(run.g),
                       channel_byte(run.b), channel_byte(run.a), run.effect, run.effect_ref_size);
        // The width must come from the same font, size and style as the draw, or the next piece
        // would overlap this one or leave a gap. A piece whose font did not resolve takes no
        // width.
        x += shape_cached(engine, font, styled->base_text + pos, stop - pos, piece_size, style).width;
      }
      pos = stop;
    }
    if (line_end >= end) break;
    line_start = line_end + 1;
  }
}

void doc_render_commands(SDL_Renderer* renderer, TextEngine* engine, const KitRenderCommandArray* commands) {
  gui_thread_check();
  // A null engine is let through: rectangles, borders and clips are still drawn, and the text call
  // returns at once.
  if (!renderer || !commands || commands->length < 1 || !commands->items) return;
  // The clip stack lives for one call and starts empty, so a clip the caller had set is not
  // combined with these; it is replaced by the first clip command.
  std::vector<SDL_Rect> clips;
  for (int32_t i = 0; i < commands->length; ++i) {
    const KitRenderCommand& c = commands->items[i];
    const KitBox& b = c.box;
    switch (c.type) {
      case KIT_RENDER_RECTANGLE: {
        const KitColor& k = c.rectangle.color;
        // The blend mode is left as the renderer has it, so whether alpha below 255 shows through
        // depends on the caller.
        SDL_SetRenderDrawColor(renderer, channel_byte(k.r), channel_byte(k.g), channel_byte(k.b), channel_byte(k.a));
        fill(renderer, b.x, b.y, b.width, b.height);
        break;
      }
      case KIT_RENDER_BORDER: {
        const KitColor& k = c.border.color;
        const KitBorderWidth& w = c.border.width;
        SDL_SetRenderDrawColor(renderer, channel_byte(k.r), channel_byte(k.g), channel_byte(k.b), channel_byte(k.a));
        // The strips lie inside the box, measured inward from its edges, and a side of width 0 is
        // skipped.
        if (w.top) fill(renderer, b.x, b.y, b.width, w.top);
        if (w.bottom) fill(renderer, b.x, b.y + b.height - w.bottom, b.width, w.bottom);
        if (w.left) fill(renderer, b.x, b.y, w.left, b.height);
        if (w.right) fill(renderer, b.x + b.width - w.right, b.y, w.right, b.height);
        break;
      }
      case KIT_RENDER_TEXT:
        text_engine_draw_text(engine, renderer, &c);
        break;
      // Images are shown as a light box with a darker outline; the picture itself is not drawn
      // here.
      case KIT_RENDER_IMAGE: {
        SDL_SetRenderDrawColor(renderer, 218, 226, 235, 255);
        fill(renderer, b.x, b.y, b.width, b.height);
        SDL_SetRenderDrawColor(renderer, 105, 116, 132, 255);
        const SDL_FRect r{b.x, b.y, b.width, b.height};
        SDL_RenderDrawRectF(renderer, &r);
        break;
      }
      case KIT_RENDER_CLIP_START: {
        SDL_Rect r = clip_rect_of(b);
        if (!clips.empty()) {
          SDL_Rect out{0, 0, 0, 0};
          // Without an overlap the clip becomes an empty rectangle. It is still pushed, so that
          // the matching end command removes this entry and not its parent.
          if (!SDL_IntersectRect(&r, &clips.back(), &out)) out = SDL_Rect{0, 0, 0, 0};
          r = out;
        }
        clips.push_back(r);
        SDL_RenderSetClipRect(renderer, &clips.back());
        break;
      }
      case KIT_RENDER_CLIP_END:
        if (!clips.empty()) clips.pop_back();
        // Brings back the enclosing clip, or switches clipping off when none is left, which is
        // also what an end without a start does.
        SDL_RenderSetClipRect(renderer, clips.empty() ? nullptr : &clips.back());
        break;
      default:
        break;
    }
  }
}

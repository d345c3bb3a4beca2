/*
 * Turns UTF-8 text into positioned glyphs, lines and sizes, and remembers the results in the
 * engine's two caches. A measurement looks in the measure cache, then resolves the font, splits
 * the text at newlines and takes each line from shape_cached, which runs HarfBuzz on a miss.
 * Characters the font lacks are shaped again with the ordered fallback fonts. A face holds one
 * pixel size at a time, so the size is set before each shaping or metrics read. Shapes are handed
 * out as references into the cache and last until text_caches_clear.
 */
#include "render/text_shape.h"

#include <hb-ft.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

namespace {

// Stands in wherever there is nothing to shape. It is never destroyed while the program runs, so
// references and line pointers to it stay good.
const ShapedText kEmptyShape;

size_t text_hash(const std::string& s) { return std::hash<std::string_view>()(std::string_view(s)); }

// The defaults also serve when HarfBuzz cannot allocate a buffer; a null language becomes the
// process default in shape_segment.
struct SegmentProps {
  hb_direction_t direction = HB_DIRECTION_LTR;
  hb_script_t script = HB_SCRIPT_COMMON;
  hb_language_t language = nullptr;
};

// Guessed once over the whole text and then used for each piece, so a run cut out for a fallback
// font keeps the direction and script of its surroundings.
SegmentProps segment_props_guess(const char* text, size_t length) {
  SegmentProps props;
  hb_buffer_t* buf = hb_buffer_create();
  if (!hb_buffer_allocation_successful(buf)) {
    hb_buffer_destroy(buf);
    return props;
  }
  hb_buffer_add_utf8(buf, text, (int)length, 0, (int)length);
  hb_buffer_guess_segment_properties(buf);
  props.direction = hb_buffer_get_direction(buf);
  props.script = hb_buffer_get_script(buf);
  props.language = hb_buffer_get_language(buf);
  hb_buffer_destroy(buf);
  return props;
}

// Control bytes (tab, carriage return) never count as missing.
bool byte_can_be_missing(const char* text, size_t length, uint32_t cluster) {
  // The cast matters: where char is signed, lead byte 0xE4 would read as -28 and a missing
  // character would pass as a control byte.
  return cluster < length && (unsigned char)text[cluster] > 31;
}

// Shapes [start, start + len) of the text with one font; the missing count.
size_t shape_segment(LoadedFont* font, const char* text, size_t text_len, size_t start, size_t len, int32_t size,
                     const SegmentProps& props, std::vector<ShapedGlyph>* out, float* width) {
  // A range that cannot be shaped puts out no glyphs and counts its bytes as missing. Otherwise
  // the count is in glyphs, so callers should only rely on zero or not zero.
  if (!font || !font->loaded || !font->hb_font || len == 0 || start + len > text_len || size <= 0) return len;
  if (!font_set_pixel_size(font, size)) return len;
  hb_buffer_t* buf = hb_buffer_create();
  // HarfBuzz gets the whole text with the range marked in it. Clusters are therefore offsets in
  // the whole text, and letters at the range's edges still join according to their neighbours.
  hb_buffer_add_utf8(buf, text, (int)text_len, (unsigned)start, (int)len);
  hb_buffer_set_direction(buf, props.direction);
  hb_buffer_set_script(buf, props.script);
  hb_buffer_set_language(buf, props.language ? props.language : hb_language_get_default());
  hb_shape(font->hb_font, buf, nullptr, 0);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
  size_t missing = 0;
  for (unsigned i = 0; i < count; ++i) {
    // Positions are in 1/64 pixel: an advance of 640 is 10 pixels. The font stays null here;
    // shape_with_fallback fills it in for fallback glyphs.
    ShapedGlyph g{info[i].codepoint,         info[i].cluster,          nullptr,
                  pos[i].x_advance / 64.0f, pos[i].y_advance / 64.0f, pos[i].x_offset / 64.0f,
                  pos[i].y_offset / 64.0f};
    out->push_back(g);
    *width += g.x_advance;
    if (g.glyph_id == 0 && byte_can_be_missing(text, text_len, g.cluster)) ++missing;
  }
  hb_buffer_destroy(buf);
  return missing;
}

// The first fallback font at or after `index` that takes the size; its index
// in *found.
LoadedFont* next_usable_fallback(TextEngine* engine, size_t index, int32_t size, size_t* found) {
  if (size <= 0) return nullptr;
  for (size_t i = index; i < engine->fallback.size(); ++i) {
    LoadedFont* f = fallback_font_get(engine, i);
    // Entries that did not open or refuse the size are passed over. Fonts further down the list
    // are not opened until a text needs them.
    if (!f || !font_set_pixel_size(f, size)) continue;
    *found = i;
    return f;
  }
  return nullptr;
}

// Shapes the range into a temporary list and keeps it if nothing is missing or no fallback is
// left. Otherwise the range is cut into runs: covered ones are shaped again with the same font,
// missing ones go to the next usable fallback through recursion. Each level starts further down
// the list, so the recursion ends.
size_t shape_with_fallback(TextEngine* engine, LoadedFont* font, const char* text, size_t text_len, size_t start,
                           size_t len, int32_t size, const SegmentProps& props, size_t first_fallback,
                           std::vector<ShapedGlyph>* out, float* width) {
  std::vector<ShapedGlyph> temp;
  float temp_width = 0;
  const size_t missing = shape_segment(font, text, text_len, start, len, size, props, &temp, &temp_width);
  auto keep_temp = [&] {
    out->insert(out->end(), temp.begin(), temp.end());
    *width += temp_width;
  };
  if (missing == 0) {
    keep_temp();
    return 0;
  }
  size_t fallback_index = 0;
  LoadedFont* fallback = next_usable_fallback(engine, first_fallback, size, &fallback_index);
  if (!fallback) {
    // The list is exhausted, so the glyphs with id 0 stay in the result.
    keep_temp();
    return missing;
  }

  // Cluster boundaries, then one flag per byte of the range for missing clusters.
  const size_t end = start + len;
  std::vector<size_t> bounds;
  for (const ShapedGlyph& g : temp) bounds.push_back(g.cluster);
  bounds.push_back(end);
  // Right-to-left text yields descending clusters and one cluster may own several glyphs, so the
  // search below needs them sorted and without repeats.
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  std::vector<uint8_t> flags(len, 0);
  for (const ShapedGlyph& g : temp) {
    if (g.glyph_id != 0 || g.cluster < start || g.cluster >= end) continue;
    if (!byte_can_be_missing(text, text_len, g.cluster)) continue;
    // A glyph names only the first byte of its cluster; the next boundary gives its end.
    auto next = std::upper_bound(bounds.begin(), bounds.end(), (size_t)g.cluster);
    const size_t stop = next == bounds.end() ? end : std::min(*next, end);
    for (size_t b = g.cluster; b < stop; ++b) flags[b - start] = 1;
  }

  // Maximal runs of equal flags, visited in visual order.
  struct Run {
    size_t start, len;
    bool flagged;
  };
  // For a, b, a three-byte character the font lacks and c, the flags are 0 0 1 1 1 0 and the runs
  // are bytes 0-1, 2-4 and 5.
  std::vector<Run> runs;
  for (size_t i = 0; i < len;) {
    size_t j = i;
    while (j < len && flags[j] == flags[i]) ++j;
    runs.push_back(Run{start + i, j - i, flags[i] != 0});
    i = j;
  }
  // Glyphs are kept left to right, so in right-to-left text the run that comes last in memory must
  // be put out first.
  if (props.direction == HB_DIRECTION_RTL || props.direction == HB_DIRECTION_BTT) std::reverse(runs.begin(), runs.end());

  size_t total_missing = 0;
  for (const Run& r : runs) {
    if (r.flagged) {
      const size_t before = out->size();
      total_missing += shape_with_fallback(engine, fallback, text, text_len, r.start, r.len, size, props,
                                           fallback_index + 1, out, width);
      // Deeper levels have already marked their own glyphs, so only those still null came from
      // this fallback. Glyphs of the covered runs stay null for the caller to mark, or to mean the
      // primary font.
      for (size_t i = before; i < out->size(); ++i)
        if (!(*out)[i].font) (*out)[i].font = fallback;
    } else {
      total_missing += shape_segment(font, text, text_len, r.start, r.len, size, props, out, width);
    }
  }
  return total_missing;
}

// Line height of the font at a size; 0 when the face cannot give one.
float font_line_height(LoadedFont* font, int32_t size) {
  if (!font || !font->face || !font_set_pixel_size(font, size)) return 0;
  const FT_Size_Metrics& m = font->face->size->metrics;
  float h = m.height / 64.0f;
  // Some faces give no line height. The descender is normally negative, so 768 and -256 make 1024
  // / 64 = 16 pixels; the pixel size itself is the last choice.
  if (h < 1) h = (m.ascender - m.descender) / 64.0f;
  if (h < 1) h = (float)size;
  return h;
}

float whole_line_height(float h) { return std::ceil(std::max(h, 1.0f)); }

}  // namespace

// Collisions cost only time, since the key's equality compares each field.
size_t ShapeKeyHash::operator()(const ShapeKey& k) const {
  return text_hash(k.text) ^ ((size_t)k.serial * 2) ^ ((size_t)k.size << 17) ^ ((size_t)k.style << 9);
}

// The doubled size fills bits 1 to 16 and the font value starts at bit 17, so the two do not
// overlap.
size_t MeasureKeyHash::operator()(const MeasureKey& k) const {
  return text_hash(k.text) ^ ((size_t)(k.font_and_size & 0xFFFF) * 2) ^ ((size_t)(k.font_and_size >> 16) << 17);
}

// Needs at least one run, with starts ascending. The caller sets *stop to the end of its range and
// it is only ever lowered: with runs at 0, 5 and 9, position 6 and stop 20 give the second run and
// stop 9. A position before the first start also gets the first run.
const StyledTextRun& styled_run_piece(const StyledText* styled, size_t pos, size_t* stop) {
  int32_t r = 0;
  for (int32_t i = 0; i < styled->run_count; ++i)
    if (styled->runs[i].start <= pos) r = i;
  // Every later run starts beyond pos, so a piece is never empty.
  if (r + 1 < styled->run_count) *stop = std::min(*stop, (size_t)styled->runs[r + 1].start);
  return styled->runs[r];
}

// Size 0 means 16 and a scale of 0 or less means none. Halves round up, so 15 at 1.5 is 22.5 and
// gives 23. The upper limit keeps the size within the 16 bits of the cache keys.
int32_t styled_run_pixel_size(uint16_t run_size, float scale) {
  double s = run_size ? run_size : 16;
  if (scale > 0) s *= scale;
  return (int32_t)std::clamp(std::floor(s + 0.5), 1.0, 65535.0);
}

// Ends the life of references from shape_cached and of the shape pointers inside ShapedLines, so
// neither may be held across this call.
void text_caches_clear(TextEngine* engine) {
  engine->shape_cache.clear();
  engine->measure_cache.clear();
}

// ---- Shaping -------------------------------------------------------------------

const ShapedText& shape_cached(TextEngine* engine, LoadedFont* font, const char* text, size_t length, int32_t size,
                               uint16_t style) {
  if (!engine || !font || !font->loaded || !font->hb_font || !text || length == 0 || size <= 0) return kEmptyShape;
  // Keyed by serial, not by address, so a font reopened in the same record does not meet its old
  // shapes.
  ShapeKey key{font->serial, (uint16_t)size, style, std::string(text, length)};
  auto hit = engine->shape_cache.find(key);
  if (hit != engine->shape_cache.end()) return hit->second;

  ShapedText shaped;
  const float line_height = font_line_height(font, size);
  if (line_height <= 0) {
    // Without usable metrics the width is a guess of 8 pixels per byte, with no glyphs, and it is
    // cached like a real result.
    shaped.width = 8.0f * (float)length;
    shaped.line_height = (float)size;
  } else {
    ++engine->shape_count;
    const SegmentProps props = segment_props_guess(text, length);
    shape_with_fallback(engine, font, text, length, 0, length, size, props, 0, &shaped.glyphs, &shaped.width);
    shaped.line_height = whole_line_height(line_height);
  }
  // Map entries keep their address as the map grows, so earlier references survive this insert.
  // The glyphs hold plain pointers to fallback fonts, so an entry must not be used after those
  // fonts are released.
  return engine->shape_cache.emplace(std::move(key), std::move(shaped)).first->second;
}

ShapedLines shape_lines(TextEngine* engine, LoadedFont* font, const char* text, size_t length, int32_t size,
                        uint16_t style) {
  ShapedLines out;
  float h = font_line_height(font, size);
  if (h <= 0) h = (float)size;
  out.line_height = whole_line_height(h);
  if (!font || !font->loaded || size <= 0) {
    // With no usable font the text stays one line, newlines included.
    out.lines.push_back(ShapedLine{text, length, &kEmptyShape});
    out.width = 8.0f * (float)length;
    return out;
  }
  size_t begin = 0;
  // Runs one step past the end to close the last line, so "a\n" gives two lines and an empty text
  // gives one.
  for (size_t i = 0; i <= length; ++i) {
    if (i < length && text[i] != '\n') continue;
    const ShapedText& shaped = shape_cached(engine, font, text + begin, i - begin, size, style);
    out.lines.push_back(ShapedLine{text + begin, i - begin, &shaped});
    out.width = std::max(out.width, shaped.width);
    // Empty lines carry a height of 0 and must not overwrite the font's line height.
    if (shaped.line_height > 0) out.line_height = shaped.line_height;
    begin = i + 1;
  }
  return out;
}

// ---- Measuring -------------------------------------------------------------------

TextSize measure_uncached(TextEngine* engine, LoadedFont* font, const char* text, size_t length, int32_t size,
                          bool bold, bool italic) {
  float h = font_line_height(font, size);
  if (h <= 0) h = (float)size;
  if (font && font->loaded && length > 0) {
    const uint16_t style = (uint16_t)((bold ? TEXT_STYLE_BOLD : 0) | (italic ? TEXT_STYLE_ITALIC : 0));
    ShapedLines lines = shape_lines(engine, font, text, length, size, style);
    // Two lines of height 19 measure 38; an empty line counts like a full one.
    float height = (float)lines.lines.size() * lines.line_height;
    if (height <= 0) height = lines.line_height;
    return TextSize{lines.width, height};
  }
  const float width = (font && font->loaded) ? 0.0f : 8.0f * (float)length;
  return TextSize{width, std::ceil(h)};
}

TextSize text_engine_measure(TextEngine* engine, size_t length, const char* text, int32_t size, uint16_t font_value) {
  if (size == 0) size = 16;
  if (!engine) return TextSize{8.0f * (float)length, (float)size};
  if (length == 0 || !text) return TextSize{0, (float)size};
  // The key holds the font value, not a serial, so a hit skips font_resolve. Whatever changes the
  // font behind a value must therefore clear this cache.
  MeasureKey key{((uint32_t)font_value << 16) | ((uint32_t)size & 0xFFFF), std::string(text, length)};
  auto hit = engine->measure_cache.find(key);
  if (hit != engine->measure_cache.end()) return hit->second;
  uint16_t style = 0;
  LoadedFont* font = font_resolve(engine, font_value, &style);
  TextSize value = font ? measure_uncached(engine, font, text, length, size, style & TEXT_STYLE_BOLD,
                                           style & TEXT_STYLE_ITALIC)
                        : TextSize{8.0f * (float)length, (float)size};
  engine->measure_cache.emplace(std::move(key), value);
  return value;
}

KitDims text_engine_measure_callback(KitStringSlice text, const KitTextConfig* config, void* user) {
  TextEngine* engine = (TextEngine*)user;
  if (!engine || !config) return KitDims{8.0f * (float)text.length, 16};
  const int32_t size = config->font_size ? config->font_size : 16;
  const StyledText* styled = (const StyledText*)config->user_data;
  // Runs apply only when the slice was cut from the very buffer they describe, tested by address,
  // because their starts are offsets into it. A single run takes the plain path below with the
  // config's font and size.
  if (styled && styled->run_count > 1 && styled->runs && styled->base_text && styled->base_text == text.base_chars) {
    const size_t start = (size_t)(text.chars - text.base_chars);
    const size_t end = start + (size_t)std::max(text.length, 0);
    KitDims total{0, 0};
    for (size_t pos = start; pos < end;) {
      size_t stop = end;
      const StyledTextRun& run = styled_run_piece(styled, pos, &stop);
      TextSize piece = text_engine_measure(engine, stop - pos, styled->base_text + pos,
                                           styled_run_pixel_size(run.font_size, styled->size_scale), run.font_value);
      // Pieces sit side by side: widths add up and the tallest sets the height.
      total.width += piece.width;
      total.height = std::max(total.height, piece.height);
      pos = stop;
    }
    return total;
  }
  TextSize s = text_engine_measure(engine, (size_t)std::max(text.length, 0), text.chars, size, config->font_id);
  return KitDims{s.width, s.height};
}

// ---- Inspection ------------------------------------------------------------------

size_t text_engine_shape_clusters(TextEngine* engine, const char* text, size_t length, int32_t size,
                                  uint16_t font_value, uint32_t* clusters, uint8_t* fallback_flags, size_t capacity) {
  if (size == 0) size = 16;
  LoadedFont* font = font_resolve(engine, font_value, nullptr);
  if (!font) return 0;
  const ShapedText& shaped = shape_cached(engine, font, text, length, size, 0);
  // Writing stops at the capacity, but the full glyph count is returned, so a caller can tell when
  // its arrays were too short.
  for (size_t i = 0; i < shaped.glyphs.size() && i < capacity; ++i) {
    if (clusters) clusters[i] = shaped.glyphs[i].cluster;
    if (fallback_flags) fallback_flags[i] = shaped.glyphs[i].font ? 1 : 0;
  }
  return shaped.glyphs.size();
}

size_t text_engine_count_missing(TextEngine* engine, const char* text, size_t length, int32_t size,
                                 uint16_t font_value) {
  if (size == 0) size = 16;
  LoadedFont* font = font_resolve(engine, font_value, nullptr);
  // With no font, the count is in bytes instead of glyphs.
  if (!font) return length;
  const ShapedText& shaped = shape_cached(engine, font, text, length, size, 0);
  size_t missing = 0;
  // Control bytes are not exempt here: a tab that shapes to glyph 0 counts, unlike in the fallback
  // decision.
  for (const ShapedGlyph& g : shaped.glyphs)
    if (g.glyph_id == 0) ++missing;
  return missing;
}

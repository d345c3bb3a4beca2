// Shaping and measuring with a text engine: UTF-8 text in a font and pixel
// size becomes positioned glyphs (HarfBuzz), missing glyphs are shaped again
// cluster by cluster with the fallback fonts, and whole texts are cached by
// font serial, size and style (shape cache) and by font value, size and text
// (measure cache). Lines break only at line feeds; wrapping is the layout
// kit's, which measures every piece through the measure callback.
// GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/text_engine.h"
#include "uikit/kit.h"

// Several style runs of one text element, sorted by start offset.
struct TextEffect {
  uint64_t bits;  // byte 0 kind (1 shadow, 2 glow), 1 intensity, 2..3 RGB565, 4..5 offsets, 6 spread
};
struct StyledTextRun {
  uint32_t start;  // byte offset in the base text
  uint16_t font_value;
  uint16_t font_size;  // 0: 16
  float r, g, b, a;    // 0..255
  TextEffect effect;
  int16_t effect_ref_size;
};
struct StyledText {
  TextEffect effect;  // for the element drawn as one style
  int16_t effect_ref_size;
  const StyledTextRun* runs;
  int32_t run_count;
  const char* base_text;
  float size_scale;  // multiplies run sizes when above 0
};

// One line of shape_lines: a slice of the text and its shaped glyphs.
struct ShapedLine {
  const char* text;
  size_t length;
  const ShapedText* shaped;
};
struct ShapedLines {
  std::vector<ShapedLine> lines;
  float width = 0;        // of the widest line
  float line_height = 0;  // whole pixels, at least 1
};

// ---- Shaping -------------------------------------------------------------------

// The cached shape of a whole text; never fails (an empty shared result when
// the font is unusable, the text empty or the size not positive). Valid until
// the caches are cleared.
const ShapedText& shape_cached(TextEngine* engine, LoadedFont* font, const char* text, size_t length, int32_t size,
                               uint16_t style);
// The text cut at line feeds ("a\n" gives two lines), each line shaped.
ShapedLines shape_lines(TextEngine* engine, LoadedFont* font, const char* text, size_t length, int32_t size,
                        uint16_t style);

// ---- Measuring -------------------------------------------------------------------

TextSize measure_uncached(TextEngine* engine, LoadedFont* font, const char* text, size_t length, int32_t size,
                          bool bold, bool italic);
// Cached; a size of 0 means 16; without a usable font 8 px a byte.
TextSize text_engine_measure(TextEngine* engine, size_t length, const char* text, int32_t size, uint16_t font_value);
// The layout kit's measure callback for a document view's engine (user_data).
KitDims text_engine_measure_callback(KitStringSlice text, const KitTextConfig* config, void* engine);

// ---- Inspection ------------------------------------------------------------------

// Writes each glyph's cluster offset and whether a fallback font produced it
// (either array may be null) for up to `capacity` glyphs; the glyph count.
size_t text_engine_shape_clusters(TextEngine* engine, const char* text, size_t length, int32_t size,
                                  uint16_t font_value, uint32_t* clusters, uint8_t* fallback_flags, size_t capacity);
// Glyphs no font could supply (the byte length when no font resolves).
size_t text_engine_count_missing(TextEngine* engine, const char* text, size_t length, int32_t size,
                                 uint16_t font_value);

// ---- Style runs --------------------------------------------------------------------

// The run that covers byte `pos` of the base text (the last one starting at or
// before it); *stop is lowered to where the next run starts.
const StyledTextRun& styled_run_piece(const StyledText* styled, size_t pos, size_t* stop);
// A run's pixel size: 16 for 0, times the scale when above 0, rounded half up,
// within 1..65535.
int32_t styled_run_pixel_size(uint16_t run_size, float scale);

// Internal to the engine's files: empties both text caches.
void text_caches_clear(TextEngine* engine);

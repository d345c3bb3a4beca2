// The glyph atlas of a text engine: glyphs rasterised once per font serial,
// pixel size and synthetic style, shelf-packed onto 512 x 512 pages of 8-bit
// coverage mirrored by streaming RGBA textures (white with the coverage as
// alpha, tinted when drawn). Pages are capped at 8 and evicted least recently
// used first, never a page the current frame has used: a frame that needs
// more grows the cap for itself and the next frame start trims back.
// Page textures belong to the renderer that made them; it must outlive the
// atlas. GUI thread only.
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>

#include "render/text_engine.h"

// ---- Frames ----------------------------------------------------------------------

// Once per frame before anything is drawn: advances the frame stamp, trims
// the atlas back to the floor and drops the text caches when they outgrew
// TEXT_CACHE_ENTRY_CAP.
void text_engine_begin_frame(TextEngine* engine);

// ---- Glyphs ----------------------------------------------------------------------

// The entry of a glyph, rasterised and placed on first use; null when it
// cannot be loaded, rendered or placed (nothing is cached then). The pointer
// is valid until the atlas changes.
const GlyphEntry* glyph_get(TextEngine* engine, LoadedFont* font, int32_t size, uint32_t glyph_id, bool bold,
                            bool italic, SDL_Renderer* renderer);
// Rasterises the printable ASCII of the default font at the common sizes.
void text_engine_prewarm(TextEngine* engine, SDL_Renderer* renderer);
// The same for `count` of the common sizes from size number `from` on, so the
// work can be spread over frames; answers the number of the next size to do
// (TEXT_PREWARM_SIZES when all are done).
size_t text_engine_prewarm_sizes(TextEngine* engine, SDL_Renderer* renderer, size_t from, size_t count);
constexpr size_t TEXT_PREWARM_SIZES = 10;

// ---- Pages -----------------------------------------------------------------------

// Uploads the page's dirty rectangle; nothing when it is clean.
void atlas_page_flush(TextEngine* engine, size_t page, SDL_Renderer* renderer);
void atlas_page_touch(TextEngine* engine, size_t page);
// Destroys a page that the current frame has not used and renumbers the
// entries of later pages; a live page is refused ("error: " line, counted).
void atlas_page_destroy(TextEngine* engine, size_t page);
// Destroys every page and empties the glyph cache.
void atlas_clear(TextEngine* engine);
// Erases the glyph entries of one font serial (the font is closing).
void atlas_remove_font(TextEngine* engine, uint32_t serial);

// ---- Statistics --------------------------------------------------------------------

size_t atlas_page_count(const TextEngine* engine);
size_t atlas_glyph_count(const TextEngine* engine);
uint64_t atlas_eviction_count(const TextEngine* engine);

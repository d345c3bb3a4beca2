/*
 * Rasterises font glyphs with FreeType on demand and packs their coverage into fixed-size pages,
 * each a CPU buffer paired with an SDL texture. A glyph request either finds its entry or renders,
 * places and copies the bitmap, which marks part of the page dirty; the texture sees those pixels
 * only after a flush, so pages must be flushed before they are drawn. Starting a frame advances a
 * stamp, and pages touched under the current stamp are protected from eviction. Entries refer to
 * pages by index, so removing a page also renumbers the entries of later pages.
 */
#include "render/glyph_atlas.h"

#include FT_OUTLINE_H
#include FT_SYNTHESIS_H

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "render/gui_thread.h"
#include "render/render_trace.h"
#include "render/text_shape.h"

namespace {

constexpr int kPrewarmSizes[] = {12, 14, 16, 17, 18, 20, 22, 24, 28, 32};
constexpr FT_Fixed kItalicShear = 0x5800;  // 0.34375 in 16.16

// Liveness is equality with the current stamp, so advancing the stamp makes every page idle at
// once without visiting any.
bool page_live(const TextEngine* engine, const AtlasPage& page) {
  return page.last_use_frame == engine->atlas.frame_stamp;
}

// The least recently used page the current frame has not used; false when
// every page is live.
bool lru_idle_page(const TextEngine* engine, size_t* out) {
  bool found = false;
  uint64_t best = 0;
  for (size_t i = 0; i < engine->atlas.pages.size(); ++i) {
    const AtlasPage& p = *engine->atlas.pages[i];
    if (page_live(engine, p)) continue;
    // Ticks order touches within and across frames, which the frame stamp alone could not do.
    // `out` stays unwritten when no idle page exists.
    if (!found || p.last_use_tick < best) {
      found = true;
      best = p.last_use_tick;
      *out = i;
    }
  }
  return found;
}

// Makes room under the cap first, then appends an empty page. If the texture cannot be created it
// returns null, but pages evicted on the way stay gone.
AtlasPage* atlas_page_new(TextEngine* engine, SDL_Renderer* renderer) {
  GlyphAtlas& atlas = engine->atlas;
  while (atlas.pages.size() >= atlas.page_cap) {
    size_t victim = 0;
    if (!lru_idle_page(engine, &victim)) {
      // With all pages in use by this frame, the cap gives way instead: at cap 2 with two live
      // pages it becomes 3 and the new page is the third. The next frame start lowers it again.
      atlas.page_cap = atlas.pages.size() + 1;
      if (!atlas.cap_warned) {
        atlas.cap_warned = true;
        fprintf(stderr,
                "warning: atlas page cap grown to %zu for current frame (floor=%zu); live pages are never destroyed "
                "mid-frame\n",
                atlas.page_cap, atlas.page_cap_floor);
      }
      break;
    }
    // The victim is idle, so the destroy is not refused and each round shortens the list; a live
    // victim here would loop forever.
    atlas_page_destroy(engine, victim);
    ++atlas.evictions;
  }
  auto page = std::make_unique<AtlasPage>();
  page->coverage.assign((size_t)ATLAS_PAGE_SIZE * ATLAS_PAGE_SIZE, 0);
  page->texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STREAMING, ATLAS_PAGE_SIZE,
                                    ATLAS_PAGE_SIZE);
  if (!page->texture) {
    fprintf(stderr, "warning: atlas page texture failed: %s\n", SDL_GetError());
    return nullptr;
  }
  SDL_SetTextureBlendMode(page->texture, SDL_BLENDMODE_BLEND);
  atlas.pages.push_back(std::move(page));
  // Touching at once makes the new page live, so another page request in the same frame cannot
  // evict it.
  atlas_page_touch(engine, atlas.pages.size() - 1);
  return atlas.pages.back().get();
}

// Shelf test on one page; moves to a new shelf when the current one is full
// (even when the bitmap then does not fit).
bool page_place(AtlasPage* page, int32_t w, int32_t h, int32_t* x, int32_t* y) {
  if (page->width < w || page->height < h) return false;
  // Shelves are rows filled left to right. If the tallest glyph on a shelf at y 0 is 18 high, the
  // next shelf starts at y 19, leaving one empty row between them.
  if (page->cursor_x + w >= page->width) {
    page->shelf_y += page->shelf_height + 1;
    page->cursor_x = 0;
    page->shelf_height = 0;
  }
  // Nothing is reserved on success either; the caller advances the cursor and shelf height.
  if (page->shelf_y + h >= page->height) return false;
  *x = page->cursor_x;
  *y = page->shelf_y;
  return true;
}

// Handles both FreeType layouts used here: one byte per pixel is copied as is, while one bit per
// pixel expands to 0 or 255. In the latter, column 10 reads byte 1 with mask 0x20. Rows advance by
// pitch because source rows may be padded.
void copy_bitmap(AtlasPage* page, const FT_Bitmap& bm, int32_t x, int32_t y) {
  const int32_t w = (int32_t)bm.width, rows = (int32_t)bm.rows;
  const unsigned char* src = bm.buffer;
  for (int32_t r = 0; r < rows; ++r, src += bm.pitch) {
    uint8_t* dst = &page->coverage[(size_t)(y + r) * page->width + x];
    if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
      for (int32_t c = 0; c < w; ++c) dst[c] = (src[c >> 3] & (0x80 >> (c & 7))) ? 255 : 0;
    } else {
      memcpy(dst, src, (size_t)w);
    }
  }
}

// Keeps one bounding box with exclusive right and bottom edges. The first mark must overwrite it,
// since merging with the zeros left by a flush would stretch the box to the page's top left
// corner.
void page_mark_dirty(AtlasPage* page, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  if (!page->dirty) {
    page->dirty = true;
    page->dirty_x0 = x0;
    page->dirty_y0 = y0;
    page->dirty_x1 = x1;
    page->dirty_y1 = y1;
    return;
  }
  page->dirty_x0 = std::min(page->dirty_x0, x0);
  page->dirty_y0 = std::min(page->dirty_y0, y0);
  page->dirty_x1 = std::max(page->dirty_x1, x1);
  page->dirty_y1 = std::max(page->dirty_y1, y1);
}

// Undoes any growth of the cap from the previous frame, evicting idle pages in least recently used
// order.
void atlas_trim(TextEngine* engine) {
  GlyphAtlas& atlas = engine->atlas;
  atlas.page_cap = atlas.page_cap_floor;
  while (atlas.pages.size() > atlas.page_cap) {
    size_t victim = 0;
    if (!lru_idle_page(engine, &victim)) break;
    atlas_page_destroy(engine, victim);
    ++atlas.evictions;
  }
}

}  // namespace

size_t GlyphKeyHash::operator()(const GlyphKey& k) const {
  // Different keys may collide, such as size 16 with glyph 4 and size 20 with glyph 5 in one font
  // and style, where the terms cancel to the serial. Key equality has to tell them apart.
  return (size_t)k.serial ^ ((size_t)k.size * 2) ^ ((size_t)k.glyph_id * 8) ^ ((size_t)k.style << 17);
}

// ---- Frames ----------------------------------------------------------------------

void text_engine_begin_frame(TextEngine* engine) {
  if (!engine) return;
  // The stamp must advance before the trim; otherwise last frame's pages would still count as live
  // and could not be evicted.
  ++engine->atlas.frame_stamp;
  atlas_trim(engine);
  // Checked only between frames, so a cache can exceed the cap while a frame is running.
  if (engine->shape_cache.size() > TEXT_CACHE_ENTRY_CAP || engine->measure_cache.size() > TEXT_CACHE_ENTRY_CAP)
    text_caches_clear(engine);
}

// ---- Glyphs ----------------------------------------------------------------------

const GlyphEntry* glyph_get(TextEngine* engine, LoadedFont* font, int32_t size, uint32_t glyph_id, bool bold,
                            bool italic, SDL_Renderer* renderer) {
  // Returns a pointer into the glyph map, valid until the entry is erased by a page eviction, a
  // clear or the removal of its font. Failures return null and are not cached, so the next call
  // tries again.
  if (!engine || !font || !font->loaded || !font->face || !renderer || size <= 0) return nullptr;
  const uint8_t style = (uint8_t)((bold ? TEXT_STYLE_BOLD : 0) | (italic ? TEXT_STYLE_ITALIC : 0));
  const GlyphKey key{font->serial, (uint16_t)size, style, glyph_id};
  auto hit = engine->atlas.glyphs.find(key);
  if (hit != engine->atlas.glyphs.end()) {
    // A hit must touch its page too, or a page already used by this frame could be evicted for a
    // later glyph. Blank glyphs have page -1 and nothing to touch.
    if (hit->second.page >= 0) atlas_page_touch(engine, (size_t)hit->second.page);
    return &hit->second;
  }
  if (!font_set_pixel_size(font, size)) return nullptr;
  FT_Face face = font->face;
  if (FT_Load_Glyph(face, glyph_id, FT_LOAD_DEFAULT) != 0) return nullptr;
  if (bold) FT_GlyphSlot_Embolden(face->glyph);
  // Only outlines can be sheared; a glyph loaded as an embedded bitmap stays upright. The shear
  // has to come before rendering turns the outline into pixels.
  if (italic && face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
    FT_Matrix shear{0x10000, kItalicShear, 0, 0x10000};
    FT_Outline_Transform(&face->glyph->outline, &shear);
  }
  if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) return nullptr;
  // Refers to the face's single glyph slot, which the next load overwrites, so the pixels must be
  // copied before another glyph is loaded.
  const FT_Bitmap& bm = face->glyph->bitmap;
  GlyphEntry entry{-1, 0, 0, (int32_t)bm.width, (int32_t)bm.rows, face->glyph->bitmap_left, face->glyph->bitmap_top};
  // A glyph without pixels, such as a space, is cached with page -1 so that it is not loaded again
  // and takes no atlas room.
  if (bm.width == 0 || bm.rows == 0) return &engine->atlas.glyphs.emplace(key, entry).first->second;

  int32_t x = 0, y = 0;
  AtlasPage* page = nullptr;
  size_t page_number = 0;
  // Newest page first, as it is the likeliest to have room.
  for (size_t i = engine->atlas.pages.size(); i-- > 0;) {
    if (page_place(engine->atlas.pages[i].get(), entry.width, entry.height, &x, &y)) {
      page = engine->atlas.pages[i].get();
      page_number = i;
      break;
    }
  }
  if (!page) {
    page = atlas_page_new(engine, renderer);
    if (!page || !page_place(page, entry.width, entry.height, &x, &y)) return nullptr;
    // Read after the page is made, because evictions may have shifted the indices.
    page_number = engine->atlas.pages.size() - 1;
  }
  // The extra pixel keeps neighbours apart: a 10 pixel wide glyph at x 0 puts the next one at x
  // 11.
  page->cursor_x = x + entry.width + 1;
  page->shelf_height = std::max(page->shelf_height, entry.height);
  copy_bitmap(page, bm, x, y);
  page_mark_dirty(page, x, y, x + entry.width, y + entry.height);
  atlas_page_touch(engine, page_number);
  entry.page = (int32_t)page_number;
  entry.x = x;
  entry.y = y;
  return &engine->atlas.glyphs.emplace(key, entry).first->second;
}

// Callers step through the sizes by this constant, so it must match the table's length.
static_assert(sizeof kPrewarmSizes / sizeof kPrewarmSizes[0] == TEXT_PREWARM_SIZES);

void text_engine_prewarm(TextEngine* engine, SDL_Renderer* renderer) {
  text_engine_prewarm_sizes(engine, renderer, 0, TEXT_PREWARM_SIZES);
}

// Prewarms part of the size table and returns the index to continue from; TEXT_PREWARM_SIZES means
// finished. Unusable arguments or an unloaded default font also return that, so a caller looping
// until the end stops.
size_t text_engine_prewarm_sizes(TextEngine* engine, SDL_Renderer* renderer, size_t from, size_t count) {
  if (!engine || !renderer || !engine->default_font.loaded || from >= TEXT_PREWARM_SIZES) return TEXT_PREWARM_SIZES;
  // Compares with the remaining sizes so that `from + count` cannot overflow: from 8 with count 5
  // ends at 10.
  const size_t end = count >= TEXT_PREWARM_SIZES - from ? TEXT_PREWARM_SIZES : from + count;
  LoadedFont* font = &engine->default_font;
  for (size_t i = from; i < end; ++i) {
    const int size = kPrewarmSizes[i];
    if (!font_set_pixel_size(font, size)) continue;
    for (FT_ULong cp = 32; cp <= 126; ++cp) {
      const FT_UInt glyph = FT_Get_Char_Index(font->face, cp);
      // Index 0 is FreeType's missing glyph, so characters the font lacks are skipped.
      if (glyph != 0) glyph_get(engine, font, size, glyph, false, false, renderer);
    }
  }
  for (size_t i = 0; i < engine->atlas.pages.size(); ++i) atlas_page_flush(engine, i, renderer);
  return end;
}

// ---- Pages -----------------------------------------------------------------------

void atlas_page_flush(TextEngine* engine, size_t index, SDL_Renderer* renderer) {
  gui_thread_check();
  if (!engine || !renderer || index >= engine->atlas.pages.size()) return;
  AtlasPage* page = engine->atlas.pages[index].get();
  if (!page->dirty) return;
  int32_t x0 = std::clamp(page->dirty_x0, 0, page->width), x1 = std::clamp(page->dirty_x1, 0, page->width);
  int32_t y0 = std::clamp(page->dirty_y0, 0, page->height), y1 = std::clamp(page->dirty_y1, 0, page->height);
  // An empty box on a dirty page falls back to uploading the whole page.
  if (x1 <= x0 || y1 <= y0) {
    x0 = y0 = 0;
    x1 = page->width;
    y1 = page->height;
  }
  const int32_t w = x1 - x0, h = y1 - y0;
  std::vector<uint8_t> rgba((size_t)w * h * 4);
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t* cov = &page->coverage[(size_t)(y0 + r) * page->width + x0];
    uint8_t* out = &rgba[(size_t)r * w * 4];
    for (int32_t c = 0; c < w; ++c) {
      // White with coverage as alpha lets the draw colour tint the glyph, so one entry serves
      // every text colour.
      out[c * 4 + 0] = 255;
      out[c * 4 + 1] = 255;
      out[c * 4 + 2] = 255;
      out[c * 4 + 3] = cov[c];
    }
  }
  const SDL_Rect rect{x0, y0, w, h};
  SDL_UpdateTexture(page->texture, &rect, rgba.data(), w * 4);
#ifdef OMBRIX_FAILPOINTS
  if (RenderTrace* trace = render_trace_get()) ++trace->uploads;
#endif
  page->dirty = false;
  page->dirty_x0 = page->dirty_y0 = page->dirty_x1 = page->dirty_y1 = 0;
}

void atlas_page_touch(TextEngine* engine, size_t index) {
  if (!engine || index >= engine->atlas.pages.size()) return;
  AtlasPage* page = engine->atlas.pages[index].get();
  page->last_use_tick = engine->atlas.use_tick;
  page->last_use_frame = engine->atlas.frame_stamp;
  ++engine->atlas.use_tick;
}

void atlas_page_destroy(TextEngine* engine, size_t index) {
  if (!engine || index >= engine->atlas.pages.size()) return;
  GlyphAtlas& atlas = engine->atlas;
  // Geometry of the current frame may still refer to this texture, so a live page is refused and
  // counted, and the caller gets no result to tell it so.
  if (page_live(engine, *atlas.pages[index])) {
    ++atlas.refused_destroys;
    fprintf(stderr, "error: atlas refuse destroy of live-frame page %zu (frame=%llu)\n", index,
            (unsigned long long)atlas.frame_stamp);
    return;
  }
  if (atlas.pages[index]->texture) SDL_DestroyTexture(atlas.pages[index]->texture);
  for (auto it = atlas.glyphs.begin(); it != atlas.glyphs.end();) {
    if (it->second.page == (int32_t)index) {
      it = atlas.glyphs.erase(it);
      continue;
    }
    // Closes the gap left by the erase below: after page 1 goes, entries on page 2 point to 1 and
    // those on 3 to 2. Page numbers saved elsewhere go stale, and blank entries at -1 are
    // unaffected.
    if (it->second.page > (int32_t)index) --it->second.page;
    ++it;
  }
  atlas.pages.erase(atlas.pages.begin() + (ptrdiff_t)index);
}

// Drops live pages as well, without the check in atlas_page_destroy, so no pending draw may still
// need them. The stamp, ticks, cap and counters keep their values.
void atlas_clear(TextEngine* engine) {
  if (!engine) return;
  for (auto& page : engine->atlas.pages)
    if (page->texture) SDL_DestroyTexture(page->texture);
  engine->atlas.pages.clear();
  engine->atlas.glyphs.clear();
}

// Forgets the font's entries only; their pixels keep occupying the pages until those are
// destroyed.
void atlas_remove_font(TextEngine* engine, uint32_t serial) {
  if (!engine) return;
  for (auto it = engine->atlas.glyphs.begin(); it != engine->atlas.glyphs.end();)
    it = it->first.serial == serial ? engine->atlas.glyphs.erase(it) : std::next(it);
}

// ---- Statistics --------------------------------------------------------------------

size_t atlas_page_count(const TextEngine* engine) { return engine ? engine->atlas.pages.size() : 0; }
// Includes blank glyphs, which occupy no page.
size_t atlas_glyph_count(const TextEngine* engine) { return engine ? engine->atlas.glyphs.size() : 0; }
// Counts pages evicted for the cap or by the frame trim, not those dropped by atlas_clear.
uint64_t atlas_eviction_count(const TextEngine* engine) { return engine ? engine->atlas.evictions : 0; }

/*
 * Keeps the fonts of a text engine: a default font, a table of fonts by id and an ordered list of
 * fallback fonts, each opened with FreeType and wrapped for HarfBuzz. Ids and fallback fonts are
 * opened on first request, so configuration calls mostly store paths, callbacks and styles. An id
 * that cannot be opened leaves an empty record and resolves to the default font until it is
 * dropped. A successful open takes a new serial, and closing a font removes the atlas glyphs filed
 * under it. Calls that replace or drop fonts clear the text caches too, and font pointers handed
 * out earlier end with the font.
 */
#include "render/text_engine.h"

#include <hb-ft.h>
#include FT_MULTIPLE_MASTERS_H

#include <cstdio>
#include <cstring>
#include <new>

#include "render/glyph_atlas.h"
#include "render/text_shape.h"

namespace {

// ---- Opening and closing one font ---------------------------------------------

void font_close(TextEngine* engine, LoadedFont* font) {
  // Serial 0 means the font never finished opening, so it has no glyphs in the atlas. The removal
  // needs the serial and therefore comes before the reset below.
  if (font->serial != 0 && engine) atlas_remove_font(engine, font->serial);
  // The HarfBuzz font holds its own reference to the face, so both releases are needed to free it.
  // The font's bytes are left alone here: callers may clear them only after this, as a memory face
  // reads from them.
  if (font->hb_font) hb_font_destroy(font->hb_font);
  if (font->face) FT_Done_Face(font->face);
  // Resetting the fields makes a second close do nothing.
  font->hb_font = nullptr;
  font->face = nullptr;
  font->loaded = false;
  font->serial = 0;
}

// Sets every axis to its default, the `wght` axis to the weight (clamped).
void font_apply_weight(LoadedFont* font, const char* name) {
  // A weight of 0 or less means none was asked for, and a face without variation axes has nothing
  // to set.
  if (font->weight <= 0 || !FT_HAS_MULTIPLE_MASTERS(font->face)) return;
  FT_MM_Var* mm = nullptr;
  if (FT_Get_MM_Var(font->face, &mm) != 0 || !mm) return;
  std::vector<FT_Fixed> coords(mm->num_axis);
  for (FT_UInt i = 0; i < mm->num_axis; ++i) {
    const FT_Var_Axis& axis = mm->axis[i];
    // The call below takes a value for each axis, so axes other than weight are filled with their
    // defaults.
    coords[i] = axis.def;
    if (axis.tag == FT_MAKE_TAG('w', 'g', 'h', 't')) {
      // Axis values are 16.16 fixed point: weight 700 becomes 700 x 65536 = 45875200. On an axis
      // that ends at 900, a request for 950 gives 900.
      FT_Fixed want = (FT_Fixed)font->weight * 65536;
      if (want < axis.minimum) want = axis.minimum;
      if (want > axis.maximum) want = axis.maximum;
      coords[i] = want;
    }
  }
  // A failure here only warns; the font still opens, without the requested weight.
  if (FT_Set_Var_Design_Coordinates(font->face, mm->num_axis, coords.data()) != 0)
    fprintf(stderr, "warning: weight %d not applied to %s\n", (int)font->weight, name);
  FT_Done_MM_Var(font->face->glyph->library, mm);
}

// Second half of both ways to open a font; expects the new face in the record. The weight is set
// before HarfBuzz wraps the face, so shaping starts from the final outlines. On failure the face
// is released here and the record stays unloaded.
bool font_finish_open(TextEngine* engine, LoadedFont* font, const char* name) {
  font_apply_weight(font, name);
  font->hb_font = hb_ft_font_create_referenced(font->face);
  if (!font->hb_font) {
    fprintf(stderr, "warning: hb_ft_font_create failed for %s\n", name);
    FT_Done_Face(font->face);
    font->face = nullptr;
    font->bytes.clear();
    return false;
  }
  // Flags 0 select FreeType's default loading, with hinting, where HarfBuzz would by itself ask
  // for unhinted glyphs. Advances used in shaping follow this choice.
  hb_ft_font_set_load_flags(font->hb_font, 0);
  // A fresh serial for each open keeps glyphs of an earlier font apart from this one, even when
  // the same record is reused.
  font->serial = engine->next_serial++;
  font->loaded = true;
  return true;
}

bool font_open_file(TextEngine* engine, LoadedFont* font, const char* path, int32_t face_index, int32_t weight) {
  // The old font is closed before the path is checked, so a failed open leaves the record empty
  // rather than on its former font.
  font_close(engine, font);
  font->bytes.clear();
  font->face_index = face_index;
  font->weight = weight;
  if (!engine->library || !path || !*path) return false;
  FT_Face face = nullptr;
  FT_Error err = FT_New_Face(engine->library, path, face_index, &face);
  if (err != 0 || !face) {
    fprintf(stderr, "warning: could not open font %s#%d (err=%d)\n", path, (int)face_index, (int)err);
    return false;
  }
  font->face = face;
  return font_finish_open(engine, font, path);
}

bool font_open_memory(TextEngine* engine, LoadedFont* font, const uint8_t* data, size_t length, const char* name) {
  // Unlike opening by path, unusable input is turned away before the close and leaves the record
  // as it was.
  if (!engine->library || !data || length == 0) return false;
  font_close(engine, font);
  font->face_index = 0;
  font->weight = 0;
  // FreeType reads a memory face from this buffer for as long as the face is open, so the data is
  // copied and must not be resized or cleared before font_close. The old face is closed first for
  // the same reason.
  font->bytes.assign(data, data + length);
  if (!name) name = "face";
  FT_Face face = nullptr;
  FT_Error err = FT_New_Memory_Face(engine->library, font->bytes.data(), (FT_Long)length, 0, &face);
  if (err != 0 || !face) {
    fprintf(stderr, "warning: FT_New_Memory_Face failed for %s (err=%d)\n", name, (int)err);
    font->bytes.clear();
    return false;
  }
  font->face = face;
  return font_finish_open(engine, font, name);
}

// ---- Family fallback report ----------------------------------------------------------

void family_fallback_summary_rebuild(TextEngine* engine) {
  // Rebuilt whole from the set of ids. With 7 as the one failed id the text is "font fallback (1):
  // 7"; beyond the listing limit it ends in dots, while the count still covers them all.
  std::string& s = engine->family_fallback_summary;
  s.clear();
  if (engine->family_fallback.empty()) return;
  s = "font fallback (" + std::to_string(engine->family_fallback.size()) + "):";
  int listed = 0;
  for (uint16_t id : engine->family_fallback) {  // ascending
    if (listed++ == FONT_FALLBACK_SUMMARY_IDS) break;
    s += " " + std::to_string(id);
  }
  if (engine->family_fallback.size() > FONT_FALLBACK_SUMMARY_IDS) s += " ...";
}

void family_fallback_note(TextEngine* engine, uint16_t id, const char* reason) {
  // Id 0 is the default font itself and cannot fall back to it. An id already in the set is not
  // reported again, so repeated lookups do not flood stderr.
  if (id == 0 || engine->family_fallback.count(id)) return;
  engine->family_fallback.insert(id);
  family_fallback_summary_rebuild(engine);
  fprintf(stderr, "warning: font family %u fallback to default (%s)\n", (unsigned)id, reason ? reason : "unknown");
}

LoadedFont* default_or_null(TextEngine* engine) {
  // Null when the default font is not loaded either, so callers of the resolving functions must be
  // ready for null.
  return engine->default_font.loaded ? &engine->default_font : nullptr;
}

// A failed record keeps the id from being retried until it is dropped.
LoadedFont* fail_id(TextEngine* engine, uint16_t id, const char* reason) {
  family_fallback_note(engine, id, reason);
  engine->fonts[id] = std::make_unique<LoadedFont>();
  return default_or_null(engine);
}

LoadedFont* resolve_document_font(TextEngine* engine, uint16_t id) {
  // Document ids are a fixed offset above the resource ids: the first document id is resource 0,
  // the next is resource 1.
  const uint8_t resource_id = (uint8_t)(id - FONT_ID_DOCUMENT_FIRST);
  const KwixResource* res = engine->resources ? kwix_resource_find(engine->resources, resource_id) : nullptr;
  if (!res) return fail_id(engine, id, "missing resource");
  if (res->type != KWIX_RES_FONT || !res->data.data || res->data.length == 0)
    return fail_id(engine, id, "type mismatch or empty");
  auto font = std::make_unique<LoadedFont>();
  char name[32];
  snprintf(name, sizeof name, "resource:%u", (unsigned)resource_id);
  if (!font_open_memory(engine, font.get(), (const uint8_t*)res->data.data, (size_t)res->data.length, name))
    return fail_id(engine, id, "FT init failed on resource");
  // The record lives on the heap, so this pointer stays good after the owner moves into the table
  // and when the table changes.
  LoadedFont* out = font.get();
  engine->fonts[id] = std::move(font);
  return out;
}

LoadedFont* resolve_path_font(TextEngine* engine, uint16_t id) {
  if (!engine->resolver) return fail_id(engine, id, "no resolver");
  const char* path = engine->resolver(engine->resolver_user, id);
  if (!path || !*path) return fail_id(engine, id, "resolver returned NULL");
  // Face 0 and weight 0 stand when neither source below sets them. A style stored for the id wins,
  // and the callback is asked only when there is none.
  int32_t face_index = 0, weight = 0;
  auto style = engine->style_map.find(id);
  if (style != engine->style_map.end()) {
    face_index = style->second.face_index;
    weight = style->second.weight;
  } else if (engine->style_fn) {
    engine->style_fn(engine->style_user, id, &face_index, &weight);
  }
  auto font = std::make_unique<LoadedFont>();
  if (!font_open_file(engine, font.get(), path, face_index, weight)) return fail_id(engine, id, "path load failed");
  LoadedFont* out = font.get();
  engine->fonts[id] = std::move(font);
  return out;
}

void fallback_list_close(TextEngine* engine) {
  for (FallbackFontEntry& e : engine->fallback)
    if (e.font) font_close(engine, e.font.get());
  engine->fallback.clear();
}

}  // namespace

// ---- Life ----------------------------------------------------------------------------

TextEngine* text_engine_init() {
  TextEngine* engine = new (std::nothrow) TextEngine();
  if (!engine) return nullptr;
  // The engine is returned even when FreeType fails to start. It then has no fonts, and loading a
  // default font tries the library again.
  if (FT_Init_FreeType(&engine->library) != 0) {
    engine->library = nullptr;
    fprintf(stderr, "warning: FT_Init_FreeType failed\n");
  }
  return engine;
}

void text_engine_unload(TextEngine* engine) {
  if (!engine) return;
  // Glyphs and cached text go first, then the fonts, and FreeType last: shutting the library down
  // destroys its remaining faces, so closing one afterwards would touch freed memory.
  atlas_clear(engine);
  text_caches_clear(engine);
  font_close(engine, &engine->default_font);
  engine->default_font.bytes.clear();
  for (auto& [id, font] : engine->fonts) font_close(engine, font.get());
  engine->fonts.clear();
  // Entries keep their paths and forget that they were tried, so the same list opens again on
  // demand once a default font has been loaded anew.
  for (FallbackFontEntry& e : engine->fallback) {
    if (e.font) font_close(engine, e.font.get());
    e.font.reset();
    e.tried = false;
  }
  engine->family_fallback.clear();
  engine->family_fallback_summary.clear();
  engine->resources = nullptr;
  if (engine->library) FT_Done_FreeType(engine->library);
  engine->library = nullptr;
}

void text_engine_destroy(TextEngine* engine) {
  if (!engine) return;
  text_engine_unload(engine);
  delete engine;
}

// ---- Configuration ---------------------------------------------------------------------

bool text_engine_load_default_font(TextEngine* engine, const char* path, int32_t face_index, int32_t weight) {
  if (!engine) return false;
  // After an unload the library is gone; this is the call that brings it back.
  if (!engine->library) {
    if (FT_Init_FreeType(&engine->library) != 0) {
      engine->library = nullptr;
      fprintf(stderr, "warning: FT_Init_FreeType failed on reload\n");
      return false;
    }
  }
  // An empty path fails before anything is closed, so the current default font stays in use.
  if (!path || !*path) return false;
  text_caches_clear(engine);
  font_close(engine, &engine->default_font);  // removes the old serial's glyphs
  engine->default_font.bytes.clear();
  return font_open_file(engine, &engine->default_font, path, face_index, weight);
}

bool text_engine_configure(TextEngine* engine, const DocumentFontProvider* provider, const char* last_resort) {
  if (!engine || !provider) return false;
  bool loaded;
  // The last resort serves a provider that names no default path. A named path that fails to open
  // is not replaced by it.
  if (provider->default_path && *provider->default_path)
    loaded = text_engine_load_default_font(engine, provider->default_path, (int32_t)provider->face_index,
                                           (int32_t)provider->weight);
  else
    loaded = text_engine_load_default_font(engine, last_resort, 0, 0);
  text_engine_set_resolver(engine, provider->resolver, provider->resolver_user);
  text_engine_set_style_callback(engine, provider->style_fn, provider->style_user);
  text_engine_set_fallback_fonts(engine, provider->fallback, provider->fallback_count);
  // Reports on the default font alone; the resolver, style callback and fallback list are set in
  // either case.
  return loaded;
}

void text_engine_set_resolver(TextEngine* engine, TextFontResolver resolver, void* user) {
  if (!engine) return;
  engine->resolver = resolver;
  engine->resolver_user = user;
}

void text_engine_set_font_style(TextEngine* engine, uint16_t font_id, int32_t face_index, int32_t weight) {
  if (!engine || font_id == 0) return;
  // Read when the id is opened, so an id already in the table keeps its present face until it is
  // dropped.
  engine->style_map[font_id] = TextEngine::Style{face_index, weight};
}

void text_engine_set_style_callback(TextEngine* engine, TextFontStyleFn fn, void* user) {
  if (!engine) return;
  engine->style_fn = fn;
  engine->style_user = user;
}

void text_engine_set_fallback_fonts(TextEngine* engine, const FontSpec* specs, int32_t count) {
  if (!engine) return;
  fallback_list_close(engine);
  for (int32_t i = 0; specs && i < count; ++i) {
    // Entries without a path are left out and later ones move up: with paths a, none, c, index 1
    // is c.
    if (!specs[i].path || !*specs[i].path) continue;
    FallbackFontEntry e;
    e.path = specs[i].path;
    e.face_index = (int32_t)specs[i].face_index;
    e.weight = (int32_t)specs[i].weight;
    engine->fallback.push_back(std::move(e));
  }
  // Text shaped with the former list may rest on fonts closed above.
  text_caches_clear(engine);
}

void text_engine_set_resources(TextEngine* engine, const KwixResources* resources) {
  // Keeps the pointer without copying, so the resources must outlive their use here. Ids already
  // in the table, opened or failed, are not looked up again until dropped.
  if (engine) engine->resources = resources;
}

void text_engine_drop_font(TextEngine* engine, uint16_t font_id) {
  if (!engine || font_id == 0) return;
  auto it = engine->fonts.find(font_id);
  // Failed ids have a record too, so dropping one is how it gets another try at the next lookup.
  if (it == engine->fonts.end()) return;
  font_close(engine, it->second.get());
  engine->fonts.erase(it);
  engine->family_fallback.erase(font_id);
  text_caches_clear(engine);
}

void text_engine_drop_document_fonts(TextEngine* engine) {
  if (!engine) return;
  for (auto it = engine->fonts.begin(); it != engine->fonts.end();) {
    const bool document = it->first >= FONT_ID_DOCUMENT_FIRST && it->first <= FONT_ID_DOCUMENT_LAST;
    // Failed records go whatever their range, to match the cleared report below. Loaded fonts
    // outside the document range stay open.
    if (document || !it->second->loaded) {
      font_close(engine, it->second.get());
      it = engine->fonts.erase(it);
    } else {
      ++it;
    }
  }
  engine->family_fallback.clear();
  engine->family_fallback_summary.clear();
  text_caches_clear(engine);
}

// ---- Resolving -----------------------------------------------------------------------------

LoadedFont* font_resolve(TextEngine* engine, uint16_t font_value, uint16_t* style_out) {
  // The style is written before the engine is checked, so the caller has it even when no font is
  // returned.
  if (style_out)
    *style_out = (uint16_t)(((font_value & FONT_VALUE_BOLD) ? TEXT_STYLE_BOLD : 0) |
                            ((font_value & FONT_VALUE_ITALIC) ? TEXT_STYLE_ITALIC : 0));
  if (!engine) return nullptr;
  // One value carries the font id and the bold and italic flags; the mask leaves the id, so all
  // styles of an id share one record.
  const uint16_t id = font_value & FONT_VALUE_ID_MASK;
  if (id == FONT_ID_DEFAULT) return default_or_null(engine);
  auto it = engine->fonts.find(id);
  // A record that is present but not loaded is a remembered failure: the default font is returned
  // without another attempt to open it.
  if (it != engine->fonts.end()) return it->second->loaded ? it->second.get() : default_or_null(engine);
  if (id >= FONT_ID_DOCUMENT_FIRST && id <= FONT_ID_DOCUMENT_LAST) return resolve_document_font(engine, id);
  return resolve_path_font(engine, id);
}

LoadedFont* fallback_font_get(TextEngine* engine, size_t index) {
  if (!engine || index >= engine->fallback.size()) return nullptr;
  FallbackFontEntry& e = engine->fallback[index];
  if (!e.tried) {
    // Marked before the attempt, so a file that cannot be opened is tried once and not at each
    // missing glyph.
    e.tried = true;
    if (engine->library && !e.path.empty()) {
      auto font = std::make_unique<LoadedFont>();
      if (font_open_file(engine, font.get(), e.path.c_str(), e.face_index, e.weight)) e.font = std::move(font);
    }
  }
  return e.font && e.font->loaded ? e.font.get() : nullptr;
}

bool font_set_pixel_size(LoadedFont* font, int32_t size) {
  if (!font || !font->face || size <= 0) return false;
  // The size is state of the face, shared by all users of the font, so it must be set before work
  // at a given size. The early return makes repeated calls cheap.
  const FT_Size_Metrics& m = font->face->size->metrics;
  if (m.x_ppem == (FT_UShort)size && m.y_ppem == (FT_UShort)size) return true;
  if (FT_Set_Pixel_Sizes(font->face, 0, (FT_UInt)size) != 0) return false;
  // HarfBuzz keeps scale values taken from the face and has to be told of the change, or it would
  // go on shaping at the old size.
  if (font->hb_font) hb_ft_font_changed(font->hb_font);
  return true;
}

// ---- Fallback report -------------------------------------------------------------------------

size_t text_engine_family_fallback_count(const TextEngine* engine) {
  return engine ? engine->family_fallback.size() : 0;
}

const char* text_engine_family_fallback_summary(const TextEngine* engine) {
  // Points into the engine's own string, so it holds until the summary next changes or the engine
  // is destroyed.
  return engine ? engine->family_fallback_summary.c_str() : "";
}

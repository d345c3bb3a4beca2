/*
 * Turns document bytes into a texture and ties the pixels back to plain-text offsets. Loading
 * comes first and needs no GUI state; finishing adds the text engine and a layout-kit context,
 * which rendering needs. A render refreshes blocks and panes, clamps the scroll, and returns the
 * cached texture if nothing changed. Otherwise it runs one layout pass, matches the text commands
 * to the plain text as runs, and draws. Selection and hit tests read those runs. The current kit
 * context is shared between views, so the methods that lay out make their own current first.
 */
#include "render/kwix_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "kwix/kwix_text.h"
#include "render/glyph_atlas.h"
#include "render/gui_thread.h"
#include "render/text_draw.h"
#include "render/text_shape.h"

namespace {

// Prints the kit's complaints; the render goes on with what the kit produced.
void view_kit_error(KitErrorData error) {
  // The text comes as a pointer and a length, so the length bounds the print rather than a
  // terminator.
  std::fprintf(stderr, "layout kit offscreen error %d: %.*s\n", (int)error.type, (int)error.text.length,
               error.text.chars ? error.text.chars : "");
}

// NaN, infinities, zero and negatives become 1; the rest is held to 0.25 to 4, so 0.1 gives 0.25.
// The finiteness test has to come first, because std::clamp lets NaN through.
float clamp_zoom(float zoom) {
  if (!std::isfinite(zoom) || zoom <= 0) return 1;
  return std::clamp(zoom, 0.25f, 4.0f);
}

// Only a starting size: render sets the real one before each layout.
constexpr KitDims kInitialDims{1280, 820};

// The kit block and context of the last view destroyed, kept for the next
// view: laying a context out in a fresh block faults in tens of megabytes, a
// frame's worth of time and more. GUI thread only, like the views.
struct SpareKit {
  // The two members move together: a non-null kit lives inside this block, and a null kit means
  // there is no spare.
  std::unique_ptr<unsigned char, KwixFreeBlock> memory;
  KitContext* kit = nullptr;
};
SpareKit g_spare_kit;

// Takes the spare kit first, then the offered one, and makes a new one last. An offered kit that
// isn't needed stays with the caller. Fails only when a new kit can't be made.
bool init_kit(KwixView* v, KwixViewKit* offered) {
  kit_set_current(nullptr);
  if (g_spare_kit.kit) {
    v->kit_memory = std::move(g_spare_kit.memory);
    v->kit = g_spare_kit.kit;
    // Marks the spare as taken, so that the next view can't share this context.
    g_spare_kit.kit = nullptr;
    kit_set_current(v->kit);
    // Word widths and element records belong to the last view's fonts and layout.
    kit_reset_measure_cache();
    // kwix_view_kit_make starts contexts at this size, but a reused one still has the size of the
    // last view's layout.
    kit_set_layout_dimensions(kInitialDims);
  } else if (offered && offered->kit) {
    v->kit_memory = std::move(offered->memory);
    v->kit = offered->kit;
    offered->kit = nullptr;
    kit_set_current(v->kit);
  } else {
    KwixViewKit made;
    if (!kwix_view_kit_make(&made)) return false;
    v->kit_memory = std::move(made.memory);
    v->kit = made.kit;
    kit_set_current(v->kit);
  }
  // Needed in all three cases: a reused context was last set up with the text engine of a view
  // that is now destroyed.
  kit_set_measure_text(text_engine_measure_callback, v->text);
  kit_set_culling(true);
  v->kit_ready = true;
  return true;
}

// Registers the measuring callback again as well, so that text is measured by this view's engine
// whichever view ran last.
void make_current(KwixView* v) {
  kit_set_current(v->kit);
  kit_set_measure_text(text_engine_measure_callback, v->text);
}

// One copy per element (keyed by the start of its whole text) per layout.
// Layout texts are NUL-terminated strings (block texts, pane names, pool
// strings), so the whole text runs to the first NUL.
std::shared_ptr<const KwixRunSource> source_for(const KitTextData& t,
                                                std::map<const char*, std::shared_ptr<KwixRunSource>>* seen) {
  // Commands cut from one element share base_chars and so find the same source.
  const char* base = t.text.base_chars ? t.text.base_chars : t.text.chars;
  auto found = seen->find(base);
  if (found != seen->end()) return found->second;
  auto src = std::make_shared<KwixRunSource>();
  src->whole.assign(base, std::strlen(base));
  if (t.user_data) {
    const StyledText* st = (const StyledText*)t.user_data;
    // The struct copy still points at the layout's own strings, so the lines below redirect its
    // runs and base text to this object's copies. Those pointers hold because the source stays put
    // behind its shared_ptr.
    src->styled = *st;
    src->has_styled = true;
    if (st->runs && st->run_count > 0) src->style_runs.assign(st->runs, st->runs + st->run_count);
    src->styled.runs = src->style_runs.empty() ? nullptr : src->style_runs.data();
    src->styled.run_count = (int32_t)src->style_runs.size();
    src->styled.base_text = src->whole.c_str();
  }
  (*seen)[base] = src;
  return src;
}

// Finds each command's text in the plain text, going on from the end of the last match so that
// repeats map in order. With "ok ok", the first "ok" matches at 0 and moves the cursor to 2, and
// the second matches at 3. Text that isn't in the plain text gets no run and can be neither
// selected nor hit.
void rebuild_runs(KwixView* v, const KitRenderCommandArray& commands) {
  v->runs.clear();
  // Lives for one call only: the keys are addresses that mean nothing once the layout's strings
  // change.
  std::map<const char*, std::shared_ptr<KwixRunSource>> seen;
  size_t cursor = 0;
  for (int32_t i = 0; i < commands.length; ++i) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type != KIT_RENDER_TEXT || !c.text.text.chars || c.text.text.length <= 0) continue;
    std::string copy(c.text.text.chars, (size_t)c.text.text.length);
    size_t p = v->plain.find(copy, cursor);
    // Commands may come out of text order, so a miss after the cursor tries again from the start.
    if (p == std::string::npos) p = v->plain.find(copy);
    if (p == std::string::npos) continue;
    KwixTextRun run;
    run.x = c.box.x;
    run.y = c.box.y;
    run.width = c.box.width;
    run.height = c.box.height;
    run.start = p;
    run.end = p + copy.size();
    run.text = std::move(copy);
    // Id 3 at size 14 packs to 3 + 14 x 65536 = 917507; kwix_text_run_prefix_width unpacks it.
    run.font = (uint32_t)c.text.font_id | ((uint32_t)c.text.font_size << 16);
    run.source = source_for(c.text, &seen);
    const char* base = c.text.text.base_chars ? c.text.text.base_chars : c.text.text.chars;
    run.chars_offset = (size_t)(c.text.text.chars - base);
    // The copy ends at the first NUL. An offset beyond it would measure outside the copy, so such
    // a run measures from the start.
    if (run.chars_offset > run.source->whole.size()) run.chars_offset = 0;
    v->runs.push_back(std::move(run));
    // The local copy has been moved away by now, so the length comes from the command.
    cursor = p + (size_t)c.text.text.length;
  }
}

// Runs after the text is drawn, with the texture still the render target; half alpha lets the text
// show through. The ends may come in either order. For a selection of 5 to 12 and a run of 10 to
// 20, the overlap is 10 to 12, so the bar spans the run's first two bytes.
void draw_selection(KwixView* v) {
  if (v->selection_start == v->selection_end) return;
  SDL_SetRenderDrawBlendMode(v->renderer, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(v->renderer, v->selection_rgb[0], v->selection_rgb[1], v->selection_rgb[2], 128);
  uint64_t lo = std::min(v->selection_start, v->selection_end);
  uint64_t hi = std::max(v->selection_start, v->selection_end);
  for (const KwixTextRun& run : v->runs) {
    uint64_t a = std::max(lo, run.start), b = std::min(hi, run.end);
    if (b <= a) continue;
    float x0 = kwix_text_run_prefix_width(v, run, (size_t)(a - run.start));
    float x1 = kwix_text_run_prefix_width(v, run, (size_t)(b - run.start));
    // At least one pixel wide, so that a selected piece without width still shows.
    SDL_FRect r{run.x + x0, run.y, std::max(1.0f, x1 - x0), run.height};
    SDL_RenderFillRectF(v->renderer, &r);
  }
}

// Judges by the lead byte alone; bytes that fit no shorter form count as 4. The caller caps the
// step at the end of the text.
size_t utf8_length(uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

uint8_t channel(float v) { return (uint8_t)std::clamp((int)std::lround(v), 0, 255); }

}  // namespace

// A null message counts as empty. The struct's copy is cut to 255 bytes and a NUL, while the
// process-wide text is given the whole message.
void kwix_view_set_error(KwixViewError* error, int32_t code, const char* message) {
  const char* text = message ? message : "";
  if (error) {
    error->code = code;
    std::snprintf(error->message, sizeof error->message, "%s", text);
  }
  kwix_last_error_set(text);
}

// Leaves the process-wide text alone, unlike kwix_view_set_error.
static void clear_error(KwixViewError* error) {
  if (!error) return;
  error->code = 0;
  error->message[0] = '\0';
}

// Lengths past the run are cut to it. The slice carries both the piece's start and its element's
// start, along with the copied styles, so the callback gets the same kind of input as during
// layout.
float kwix_text_run_prefix_width(const KwixView* view, const KwixTextRun& run, size_t length) {
  length = std::min(length, run.text.size());
  if (length == 0 || !view) return 0;
  const char* whole = run.source ? run.source->whole.c_str() : run.text.c_str();
  const char* chars = run.source ? whole + run.chars_offset : whole;
  KitTextConfig config{};
  config.user_data = run.source && run.source->has_styled ? (void*)&run.source->styled : nullptr;
  config.font_id = (uint16_t)(run.font & 0xFFFF);
  config.font_size = (uint16_t)(run.font >> 16);
  KitStringSlice slice{(int32_t)length, chars, whole};
  return text_engine_measure_callback(slice, &config, view->text).width;
}

bool kwix_view_kit_needed() { return g_spare_kit.kit == nullptr; }

#ifdef OMBRIX_FAILPOINTS
void kwix_view_test_drop_spare_kit() {
  g_spare_kit.kit = nullptr;
  g_spare_kit.memory.reset();
}
#endif

bool kwix_view_kit_make(KwixViewKit* out) {
  const size_t size = kit_min_memory_size(KWIX_VIEW_MAX_ELEMENTS, KWIX_VIEW_MAX_WORDS);
  // Has to come from the malloc family, because KwixFreeBlock releases it with std::free.
  out->memory.reset(static_cast<unsigned char*>(std::calloc(1, size)));
  if (!out->memory) return false;
  // calloc maps zero pages lazily; writing them now keeps the page faults out
  // of the first layout.
  std::memset(out->memory.get(), 0, size);
  out->kit = kit_initialize(out->memory.get(), size, KWIX_VIEW_MAX_ELEMENTS, KWIX_VIEW_MAX_WORDS, kInitialDims,
                            view_kit_error, nullptr);
  if (!out->kit) out->memory.reset();
  return out->kit != nullptr;
}

KwixView* kwix_view_begin(const uint8_t* bytes, size_t length) {
  if (!bytes || length == 0) return nullptr;
  KwixView* v = new (std::nothrow) KwixView();
  if (!v) return nullptr;
  v->engine.overscan = 24;
  // A failed load still yields a view. The reason waits in the engine's error text until
  // kwix_view_finish publishes it on the GUI thread.
  v->loaded = v->engine.load_quiet(bytes, length);
  if (v->loaded) {
    v->rebuild_plain_text();
    v->build_display_list();
  }
  return v;
}

KwixView* kwix_view_finish(KwixView* v, SDL_Renderer* renderer, const DocumentFontProvider* fonts, KwixViewError* error,
                           KwixViewKit* kit, bool prewarm) {
  gui_thread_check();
  // kwix_view_create has already ruled out missing bytes, so a null view from there means that
  // memory ran out.
  if (!v) {
    kwix_view_set_error(error, KWIX_VIEW_OOM, "OOM allocating offscreen context");
    return nullptr;
  }
  if (!renderer) {
    kwix_view_destroy(v);
    kwix_view_set_error(error, KWIX_VIEW_BAD_ARGUMENT, "renderer and document bytes are required");
    return nullptr;
  }
  clear_error(error);
  v->renderer = renderer;
  v->text = text_engine_init();
  if (!v->text) {
    kwix_view_destroy(v);
    kwix_view_set_error(error, KWIX_VIEW_OOM, "OOM allocating offscreen context");
    return nullptr;
  }
  DocumentFontProvider none{};
  if (!text_engine_configure(v->text, fonts ? fonts : &none, KWIX_VIEW_LAST_RESORT_FONT)) {
    kwix_view_set_error(error, KWIX_VIEW_NO_DEFAULT_FONT, "failed to load default font for offscreen view");
  }
  if (prewarm) kwix_view_prewarm(v);
  kwix_last_error_set(v->engine.error_text);
  if (v->loaded) {
    text_engine_drop_document_fonts(v->text);
    const KwixDocument& d = v->engine.document;
    // The text engine gets a pointer into this view's document, or null when the document can't be
    // shown or its resources weren't parsed.
    text_engine_set_resources(v->text, v->engine.displayable && d.resources_parsed ? &d.resources : nullptr);
    clear_error(error);
  } else {
    kwix_view_set_error(error, KWIX_VIEW_UNDISPLAYABLE, v->engine.error_text.c_str());
  }
  // Comes after the text engine is made, because init_kit registers it for measuring. An
  // undisplayable document needs a kit too, for its error layout.
  if (!init_kit(v, kit)) {
    kwix_view_destroy(v);
    kwix_view_set_error(error, KWIX_VIEW_OOM, "OOM allocating offscreen context");
    return nullptr;
  }
  return v;
}

// Asks for the full count at once; after earlier slices it carries on from where they stopped.
void kwix_view_prewarm(KwixView* v) { kwix_view_prewarm_some(v, TEXT_PREWARM_SIZES); }

// Answers true when there is nothing to do, including for a null view or one without a text
// engine, so a caller that loops until true will end.
bool kwix_view_prewarm_some(KwixView* v, size_t sizes) {
  if (!v || v->prewarmed || !v->text) return true;
  v->prewarm_next = text_engine_prewarm_sizes(v->text, v->renderer, v->prewarm_next, sizes);
  v->prewarmed = v->prewarm_next >= TEXT_PREWARM_SIZES;
  return v->prewarmed;
}

KwixView* kwix_view_create(SDL_Renderer* renderer, const uint8_t* bytes, size_t length,
                           const DocumentFontProvider* fonts, KwixViewError* error) {
  if (!renderer || !bytes || length == 0) {
    kwix_view_set_error(error, KWIX_VIEW_BAD_ARGUMENT, "renderer and document bytes are required");
    return nullptr;
  }
  return kwix_view_finish(kwix_view_begin(bytes, length), renderer, fonts, error);
}

// Also takes half-built views from a failed kwix_view_finish, hence the test before each release.
void kwix_view_destroy(KwixView* v) {
  if (!v) return;
  // A view prepared but never finished may go on the opener's thread; one
  // with a texture belongs to the renderer's thread.
  if (v->texture) gui_thread_check();
  if (v->text) text_engine_unload(v->text);
  if (v->texture) SDL_DestroyTexture(v->texture);
  v->texture = nullptr;
  if (v->kit_ready) {
    // The context is about to be parked or freed, so it must not stay current.
    kit_set_current(nullptr);
    v->kit_ready = false;
    // Only one spare is kept. If there is one already, this view's block is freed along with the
    // view.
    if (!g_spare_kit.kit) {
      g_spare_kit.memory = std::move(v->kit_memory);
      g_spare_kit.kit = v->kit;
      v->kit = nullptr;
    }
  }
  v->runs.clear();
  v->plain.clear();
  // Goes before the engine, which owns the resources that the text engine was pointed at.
  if (v->text) text_engine_destroy(v->text);
  v->text = nullptr;
  v->engine.destroy();
  delete v;
}

// Clears the runs too, since their offsets refer to the old text. The text stays empty if the
// document can't be shown, has no text or fails to convert.
void KwixView::rebuild_plain_text() {
  plain.clear();
  runs.clear();
  if (!engine.displayable) return;
  const KwixSlice& t = engine.document.text_raw;
  if (!t.data || t.length == 0) return;
  KwixSlice out{};
  if (kwix_text_to_plain(t.data, (size_t)t.length, &engine.arena, &out) == KWIX_OK && out.data)
    plain.assign((const char*)out.data, (size_t)out.length);
}

// The pointer holds until the text is rebuilt or the view destroyed.
const char* KwixView::plain_text(size_t* length) const {
  if (length) *length = plain.size();
  return plain.c_str();
}

// Before the first layout the width passed is 0; ensure_layout then sees the width change and
// estimates the heights again.
void KwixView::build_display_list() {
  if (engine.needs_build || engine.blocks_dirty) engine.build_blocks(laid_out_width > 0 ? (float)laid_out_width : 0);
}

// Redoes only what is stale: blocks when dirty or empty, height estimates when just the width
// changed, panes when either side changed. With clean blocks and no width change pending, going
// from 800 x 600 to 800 x 700 recomputes the panes alone.
void KwixView::ensure_layout(int32_t width, int32_t height) {
  if (width != laid_out_width) engine.width_changed = 1;
  if (engine.needs_build || engine.blocks_dirty || engine.blocks.empty()) {
    engine.build_blocks((float)width);
    // Runs measure from their own copies, but their boxes belong to the old blocks.
    runs.clear();
  } else if (engine.width_changed) {
    // Blocks do not depend on the width, only their height estimates do.
    engine.build_width = (float)width;
    engine.measure_blocks();
    engine.width_changed = 0;
    runs.clear();
  }
  if (width != laid_out_width || height != laid_out_height || engine.panes.empty()) {
    engine.update_panes((float)width, (float)height);
    laid_out_width = width;
    laid_out_height = height;
  }
  // These figures ignore zoom and take the whole view as the viewport. render replaces them with
  // ones for the main pane.
  scroll.content_height = engine.total_height;
  scroll.viewport_height = (float)height;
  scroll.scroll_y = std::clamp(scroll.scroll_y, 0.0f, std::max(0.0f, scroll.content_height - scroll.viewport_height));
  scroll.scroll_x = std::clamp(scroll.scroll_x, 0.0f, std::max(0.0f, scroll.content_width - scroll.viewport_width));
}

// Scroll positions are in zoomed pixels and get clamped, so callers may pass values past the end.
SDL_Texture* KwixView::render(int32_t width, int32_t height, KwixViewError* error, float scroll_x, float scroll_y,
                              float zoom) {
  gui_thread_check();
  if (!renderer || width < 1 || height < 1) {
    kwix_view_set_error(error, KWIX_VIEW_BAD_ARGUMENT, "bad argument");
    return nullptr;
  }
  zoom = clamp_zoom(zoom);
  make_current(this);
  ensure_layout(width, height);

  const KwixPaneRect* main = nullptr;
  for (const KwixPaneRect& p : engine.panes) {
    // Kind 2 is a main pane, and only the first one scrolls. Its padding comes off both sides: 754
    // wide with padding 12 leaves 730. Without a main pane the whole view is used.
    if (p.kind == 2) {
      main = &p;
      break;
    }
  }
  float inner_w = main ? std::max(1.0f, main->width - 2.0f * main->padding) : std::max(1.0f, (float)width);
  float inner_h = main ? std::max(1.0f, main->height - 2.0f * main->padding) : (float)height;
  // A total of 1000 at zoom 2 in a pane 564 high scrolls up to 2000 - 564 = 1436. At zoom 1 the
  // content is as wide as the pane, so there is no sideways scroll.
  scroll.content_height = zoom * engine.total_height;
  scroll.content_width = zoom * inner_w;
  scroll.viewport_height = inner_h;
  scroll.viewport_width = inner_w;
  // NaN would pass through std::clamp and, as a key, never equal itself, so the cache would never
  // hit.
  if (!std::isfinite(scroll_y)) scroll_y = 0;
  if (!std::isfinite(scroll_x)) scroll_x = 0;
  scroll.scroll_y = std::clamp(scroll_y, 0.0f, std::max(0.0f, scroll.content_height - inner_h));
  scroll.scroll_x = std::clamp(scroll_x, 0.0f, std::max(0.0f, scroll.content_width - inner_w));

  // Compares the clamped scroll, so pushing further past the end still hits the cache. Opacity and
  // selection changes arrive through dirty.
  if (!dirty && texture && width == key_width && height == key_height && scroll.scroll_y == key_scroll_y &&
      scroll.scroll_x == key_scroll_x && zoom == key_zoom) {
    clear_error(error);
    return texture;
  }
  if (!texture || texture_width != width || texture_height != height) {
    if (texture) SDL_DestroyTexture(texture);
    // The format window surfaces and GL targets share, so a copy to the
    // screen converts nothing.
    texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, width, height);
    texture_width = texture_height = 0;
    if (!texture) {
      kwix_view_set_error(error, KWIX_VIEW_TEXTURE_FAILED,
                          (std::string("SDL_CreateTexture failed: ") + SDL_GetError()).c_str());
      return nullptr;
    }
    texture_width = width;
    texture_height = height;
  }

  make_current(this);
  text_engine_begin_frame(text);
  kit_set_layout_dimensions(KitDims{(float)width, (float)height});
  // The kit gets an idle pointer and no scroll movement: the position comes from the scroll state
  // handed to the engine.
  kit_set_pointer_state(KitVec2{0, 0}, false);
  kit_update_scroll_containers(false, KitVec2{0, 0}, 0.016f);
  kit_begin_layout();
  // Below full opacity the page colour's alpha is 0, and the clear further down lays the colour at
  // the wanted opacity.
  engine.page_colour[3] = opacity == 255 ? 255.0f : 0.0f;
  if (engine.displayable)
    engine.layout(&scroll, (float)width, (float)height, zoom);
  else
    engine.layout_error((float)width, (float)height);
  KitRenderCommandArray commands = kit_end_layout();
  ++layout_passes;
  // Must precede draw_selection, which places its bars by these runs.
  rebuild_runs(this, commands);

  if (SDL_SetRenderTarget(renderer, texture) != 0) {
    kwix_view_set_error(error, KWIX_VIEW_TARGET_FAILED,
                        (std::string("SDL_SetRenderTarget failed: ") + SDL_GetError()).c_str());
    return nullptr;
  }
  SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_NONE);
  SDL_SetRenderDrawColor(renderer, channel(engine.page_colour[0]), channel(engine.page_colour[1]),
                         channel(engine.page_colour[2]), (uint8_t)opacity);
  SDL_RenderClear(renderer);
  doc_render_commands(renderer, text, &commands);
  draw_selection(this);
  SDL_SetRenderTarget(renderer, nullptr);
  // An opaque page covers every pixel it is copied to: the copy need not
  // blend (a software renderer spends most of a frame blending it).
  SDL_SetTextureBlendMode(texture, opacity == 255 ? SDL_BLENDMODE_NONE : SDL_BLENDMODE_BLEND);
  // The keys record the clamped scroll and zoom that the texture now shows, not the raw arguments.
  key_width = width;
  key_height = height;
  key_scroll_y = scroll.scroll_y;
  key_scroll_x = scroll.scroll_x;
  key_zoom = zoom;
  dirty = false;
  clear_error(error);
  return texture;
}

// Puts the previous context back, so it can run in between another view's work.
void KwixView::lay_out(int32_t width, int32_t height) {
  if (width < 1 || height < 1) return;
  KitContext* was = kit_get_current();
  make_current(this);
  ensure_layout(width, height);
  kit_set_current(was);
}

float KwixView::content_height(int32_t width, float zoom) {
  if (width < 1) return 0;
  zoom = clamp_zoom(zoom);
  make_current(this);
  // Reusing the last height avoids recomputing panes; 600 stands in before the first layout. The
  // height returned doesn't depend on it.
  ensure_layout(width, laid_out_height >= 1 ? laid_out_height : 600);
  return zoom * engine.total_height;
}

void KwixView::set_opacity(int32_t value) {
  // Clamping before the comparison means that 300 on an opaque view changes nothing and keeps the
  // cached texture.
  value = std::clamp(value, 0, 255);
  if (value == opacity) return;
  opacity = value;
  dirty = true;
}

// Equal ends mean no selection. Offsets aren't checked here, since drawing cuts them to the runs.
// Repeating the same selection keeps the cached texture.
void KwixView::select(uint64_t start, uint64_t end, uint8_t r, uint8_t g, uint8_t b) {
  if (start == selection_start && end == selection_end && r == selection_rgb[0] && g == selection_rgb[1] &&
      b == selection_rgb[2])
    return;
  selection_start = start;
  selection_end = end;
  selection_rgb[0] = r;
  selection_rgb[1] = g;
  selection_rgb[2] = b;
  dirty = true;
}

// Picks the nearest run of the last layout, then the nearest character edge in it. Without runs it
// returns false and leaves the offset alone.
bool KwixView::hit_test(float x, float y, uint64_t* offset) const {
  if (runs.empty()) return false;
  const KwixTextRun* best = nullptr;
  float best_score = 1e30f;
  for (const KwixTextRun& r : runs) {
    float dy = y < r.y ? r.y - y : (y > r.y + r.height ? y - (r.y + r.height) : 0);
    float dx = x < r.x ? r.x - x : (x > r.x + r.width ? x - (r.x + r.width) : 0);
    // Vertical distance weighs 1000 times more, so the line wins over the column: a run 50 pixels
    // to the side on the same line scores 50, one a single pixel above scores 1000.
    float score = dx + 1000 * dy;
    if (score < best_score) {
      best_score = score;
      best = &r;
    }
  }
  // Infinite coordinates beat no starting score, so the first run answers for them.
  if (!best) best = &runs[0];
  uint64_t within;
  if (x <= best->x) {
    within = 0;
  } else if (x >= best->x + best->width) {
    within = best->end - best->start;
  } else {
    size_t n = best->text.size();
    within = n;
    // Steps by whole UTF-8 characters and stops before the first whose middle lies right of the
    // point. For a character from 10 to 18 the middle is 14: 13 lands before it, 15 after it.
    for (size_t i = 0; i < n;) {
      size_t j = std::min(n, i + utf8_length((uint8_t)best->text[i]));
      float mid =
          best->x + (kwix_text_run_prefix_width(this, *best, i) + kwix_text_run_prefix_width(this, *best, j)) / 2;
      if (x < mid) {
        within = i;
        break;
      }
      i = j;
    }
  }
  if (offset) *offset = best->start + within;
  return true;
}

// Indexes follow the order of the layout's text commands. Each output may be null, and none is
// written when the index is out of range.
bool KwixView::run_at(size_t index, float* x, float* y, float* w, float* h, uint64_t* start, uint64_t* end) const {
  if (index >= runs.size()) return false;
  const KwixTextRun& r = runs[index];
  if (x) *x = r.x;
  if (y) *y = r.y;
  if (w) *w = r.width;
  if (h) *h = r.height;
  if (start) *start = r.start;
  if (end) *end = r.end;
  return true;
}

bool KwixView::fallback_font_used() const { return text && text_engine_family_fallback_count(text) > 0; }

size_t KwixView::missing_glyphs(const char* t, size_t length, uint16_t font_id, uint16_t font_size) {
  if (!t || length == 0 || !text) return 0;
  // The engine takes the size before the id, the reverse of this method; both are 16-bit, so a
  // swap would compile unnoticed.
  return text_engine_count_missing(text, t, length, font_size, font_id);
}

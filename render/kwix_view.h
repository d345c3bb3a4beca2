// A message-document view: shows one KWIX document in an offscreen texture.
// It owns its layout engine (with its own copy of the bytes), its own text
// engine and layout-kit context, the texture, and the on-screen text runs
// that map points to byte offsets of the document's plain text and back
// (selection, hit tests). The interface of kwix_view_api.h creates it,
// forwards opacity, selection and hit tests, and copies the texture to the
// screen once per frame.
//
// GUI thread only. Rendering makes the view's kit context current and leaves
// it current; destruction clears the current context.
#pragma once

#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "render/kwix_doc_layout.h"
#include "render/kwix_doc_model.h"
#include "render/text_engine.h"
#include "uikit/kit.h"

// Error codes of creation and rendering.
enum : int32_t {
  KWIX_VIEW_OK = 0,
  KWIX_VIEW_BAD_ARGUMENT = 1,
  KWIX_VIEW_OOM = 2,
  KWIX_VIEW_NO_DEFAULT_FONT = 3,  // not fatal
  KWIX_VIEW_UNDISPLAYABLE = 4,    // the view still exists and shows the error layout
  KWIX_VIEW_TEXTURE_FAILED = 6,
  KWIX_VIEW_TARGET_FAILED = 7,
};

struct KwixViewError {
  int32_t code;
  char message[256];
};

// The copy of one text element that its runs measure from: the element's
// whole text and its style runs, copied once per layout so that a run never
// points into strings another layout may free.
struct KwixRunSource {
  std::string whole;
  std::vector<StyledTextRun> style_runs;
  StyledText styled{};
  bool has_styled = false;
};

// One on-screen text command and the plain-text bytes it shows.
struct KwixTextRun {
  float x = 0, y = 0, width = 0, height = 0;  // texture pixels, scroll applied
  uint64_t start = 0, end = 0;                // plain-text bytes
  std::string text;                           // the command's text
  uint32_t font = 0;                          // font id low 16 bits, size high 16
  std::shared_ptr<const KwixRunSource> source;
  size_t chars_offset = 0;  // where this command's text starts in source->whole
};

// Layout-kit capacities of every view.
inline constexpr int32_t KWIX_VIEW_MAX_ELEMENTS = 32768;
inline constexpr int32_t KWIX_VIEW_MAX_WORDS = 65536;
inline constexpr char KWIX_VIEW_LAST_RESORT_FONT[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Frees a block taken with calloc.
struct KwixFreeBlock {
  void operator()(void* block) const { std::free(block); }
};

struct KwixView {
  SDL_Renderer* renderer = nullptr;  // not owned
  KwixLayoutEngine engine;
  TextEngine* text = nullptr;  // owned
  // The layout kit's block (about 40 MB), the last destroyed view's when
  // there is one (kept for the next view), else fresh zero pages from calloc.
  std::unique_ptr<unsigned char, KwixFreeBlock> kit_memory;
  bool kit_ready = false;
  KitContext* kit = nullptr;
  KwixScrollState scroll;
  SDL_Texture* texture = nullptr;  // owned
  int32_t texture_width = 0, texture_height = 0;
  float key_scroll_y = -1, key_scroll_x = -1, key_zoom = -1;
  int32_t key_width = -1, key_height = -1;
  bool dirty = true;
  int32_t opacity = 255;
  int32_t laid_out_width = 0, laid_out_height = 0;
  std::string plain;
  std::vector<KwixTextRun> runs;
  uint64_t selection_start = 0, selection_end = 0;
  uint8_t selection_rgb[3] = {0, 0, 0};
  // Layouts run so far (a render that hit the texture cache runs none).
  uint64_t layout_passes = 0;
  // kwix_view_begin's load succeeded; the engine's error text says why not.
  bool loaded = false;
  bool prewarmed = false;
  size_t prewarm_next = 0;  // the next prewarm size while it runs in slices

  // Texture valid until the next render or destruction; null on failure.
  SDL_Texture* render(int32_t width, int32_t height, KwixViewError* error, float scroll_x, float scroll_y, float zoom);
  // Lays the document out for a box of this size without drawing, so the
  // first render there only places and paints what shows.
  void lay_out(int32_t width, int32_t height);
  float content_height(int32_t width, float zoom);
  void set_opacity(int32_t value);
  void select(uint64_t start, uint64_t end, uint8_t r, uint8_t g, uint8_t b);
  bool hit_test(float x, float y, uint64_t* offset) const;
  bool run_at(size_t index, float* x, float* y, float* w, float* h, uint64_t* start, uint64_t* end) const;
  const char* plain_text(size_t* length) const;
  void rebuild_plain_text();
  bool fallback_font_used() const;
  size_t missing_glyphs(const char* text, size_t length, uint16_t font_id, uint16_t font_size);
  void ensure_layout(int32_t width, int32_t height);
  // Builds the display list now rather than at the next render (an opening
  // slice of its own); its height estimates follow the width of each render.
  void build_display_list();
};

// A fresh layout-kit block and the context initialised in it, for a view
// when no closed view left one behind. Making it touches only the block, so
// any thread may; the block is about 40 MB of zeroed, faulted-in pages.
struct KwixViewKit {
  std::unique_ptr<unsigned char, KwixFreeBlock> memory;
  KitContext* kit = nullptr;
};

// Creation and destruction
// The bytes are copied. `fonts` and `error` may be null. Null only for codes
// 1 and 2; an undisplayable document gives a view and code 4.
KwixView* kwix_view_create(SDL_Renderer* renderer, const uint8_t* bytes, size_t length,
                           const DocumentFontProvider* fonts, KwixViewError* error);
void kwix_view_destroy(KwixView* view);

// Creation in two halves, so that opening a large document need not hold a
// frame: kwix_view_begin copies the bytes, decodes them, builds the display
// model, the display list and the plain text, and touches no renderer, font,
// kit or process-wide text, so any thread may run it (null only when out of
// memory or without bytes). kwix_view_finish completes it on the GUI thread
// with the view's text engine and kit context, reporting as kwix_view_create
// does; on a null answer the view is already destroyed. `kit` (may be null)
// is used when no closed view left its block behind; the view takes it.
KwixView* kwix_view_begin(const uint8_t* bytes, size_t length);
KwixView* kwix_view_finish(KwixView* view, SDL_Renderer* renderer, const DocumentFontProvider* fonts,
                           KwixViewError* error, KwixViewKit* kit = nullptr, bool prewarm = true);
// The glyph prewarm kwix_view_finish left out when asked to (a slice of its
// own when opening spreads over frames); once per view. GUI thread.
void kwix_view_prewarm(KwixView* view);
// A slice of that prewarm: `sizes` of its font sizes; true once it is done.
bool kwix_view_prewarm_some(KwixView* view, size_t sizes);
// True when no closed view left a kit block behind, so the next view would
// fault in a fresh one. GUI thread.
bool kwix_view_kit_needed();
// A fresh kit block (see KwixViewKit); false when out of memory. Any thread.
bool kwix_view_kit_make(KwixViewKit* out);
#ifdef OMBRIX_FAILPOINTS
// Frees the block a closed view left behind, as if no view had been opened.
void kwix_view_test_drop_spare_kit();
#endif

// Fills `error` (may be null) and replaces the process-wide last-error text.
void kwix_view_set_error(KwixViewError* error, int32_t code, const char* message);
// Width of the run's first `length` bytes, measured as the layout measured them.
float kwix_text_run_prefix_width(const KwixView* view, const KwixTextRun& run, size_t length);

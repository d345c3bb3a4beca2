/*
 * Turns document bytes, subject-and-body text or a preserved file into a KwixViewHandle, then
 * passes drawing, selection and queries on to the handle's view. Creation has two halves: a
 * prepare call gathers or builds the bytes, test-decodes them and begins the view over the
 * handle's own copy; kwix_view_finish_prepared then brings in the renderer and fonts and consumes
 * the preparation. The one-shot creating calls run both halves in turn. A failed preparation has a
 * null `handle` and its text in `error`, which finishing copies to the caller's buffer.
 */
#include "render/kwix_view_api.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "kwix/kwix_body_text.h"
#include "kwix/kwix_compose.h"
#include "kwix/kwix_meta.h"
#include "kwix/kwix_styles.h"
#include "kwix/kwix_text.h"
#include "kwix/kwix_writer.h"

namespace {

constexpr char ERR_NO_BYTES[] = "no document bytes";
constexpr char ERR_OOM[] = "out of memory";
constexpr char ERR_DECODE[] = "KWIX decode failed";
constexpr char ERR_ENCODE[] = "KWIX encode failed";
constexpr char ERR_PRESERVED[] = "Could not read the preserved message document";
constexpr char FONT_NOTICE[] = "Font unavailable; using fallback. Get themes and fonts in Settings > Themes.";

// Control codes of the text section (on the wire).
constexpr uint8_t STX = 0x02, ETX = 0x03, LINE_BREAK = 0x0B, STYLE_OPEN = 0x11, STYLE_CLOSE = 0x14, GS = 0x1D;

// The "%s" keeps a percent sign in a document's own message from being read as a format. With size
// 8, "out of memory" is cut to "out of " plus the terminator.
void put_error(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0) return;
  std::snprintf(buffer, size, "%s", text ? text : "");
}

// A document the view can show: decoded, text parsed, and for a styled
// document its styles and any resources parsed too.
bool readable(const KwixDocument& d, KwixStatus s) {
  if (s != KWIX_OK || !d.text_parsed) return false;
  for (uint32_t i = 0; i < d.meta.count; ++i) {
    const KwixMetaPair& p = d.meta.pairs[i];
    // Only a version pair with the value 1 brings in the style and resource checks; a document
    // with another version, or none, passes on its parsed text. The length is tested before
    // value[0] is read.
    if (p.key == KWIX_KEY_VERSION && p.length >= 1 && p.value[0] == 1) {
      if (!d.styles_parsed) return false;
      if (d.resources_raw.length > 0 && !d.resources_parsed) return false;
    }
  }
  return true;
}

// Hand it on by pointer: a copy would free the same block twice. Whatever points into it must be
// finished with before it leaves scope.
struct MallocBuffer {
  uint8_t* data = nullptr;
  size_t length = 0;
  ~MallocBuffer() { std::free(data); }
};

// Reads the file and converts a plain, Markdown or HTML body to a styled document.
bool read_preserved(const char* path, MallocBuffer* file, MallocBuffer* converted, const uint8_t** bytes,
                    size_t* length) {
  // `*bytes` ends up pointing into one of the two buffers, so the caller keeps both alive while
  // using it. When nothing is converted, the file's own bytes stand.
  if (!path || !compose_file_read(path, &file->data, &file->length)) return false;
  *bytes = file->data;
  *length = file->length;
  if (kwix_convert_body_format(file->data, file->length, &converted->data, &converted->length)) {
    *bytes = converted->data;
    *length = converted->length;
  }
  return true;
}

// The writer refuses a page background whose low byte is GS: one blue step lower.
uint16_t page_background_value(uint32_t background) {
  uint16_t v = kwix_packed_to_rgb565(background);
  // Black (0) becomes 17. The floor comes first, and the step below touches only values ending in
  // 0x1D, so 0x001D gives 0x001C (28) and the result cannot drop under 17 again.
  if (v < 17) v = 17;
  if ((v & 0xFF) == GS) v = (uint16_t)(v - 1);
  return v;
}

}  // namespace

// The top byte is ignored. 0xFF202020 gives 4 * 2048 + 8 * 32 + 4 = 8452 (0x2104).
uint16_t kwix_packed_to_rgb565(uint32_t colour) {
  uint32_t r = colour & 0xFF, g = (colour >> 8) & 0xFF, b = (colour >> 16) & 0xFF;
  return (uint16_t)((r >> 3) * 2048 + (g >> 2) * 32 + (b >> 3));
}

// "a\n\nb" becomes 02 11 00 61 0B 62 14 03. Dropping control bytes keeps the body from opening a
// style or ending the section early; bytes from 0x80 up pass unchanged, so UTF-8 survives. A null
// body gives the five framing bytes alone.
std::vector<uint8_t> kwix_markup_text_section(const char* body) {
  std::vector<uint8_t> out = {STX, STYLE_OPEN, 0x00};
  size_t n = body ? std::strlen(body) : 0;
  for (size_t i = 0; i < n;) {
    uint8_t c = (uint8_t)body[i];
    if (c == '\n') {
      size_t j = i;
      while (j < n && body[j] == '\n') ++j;
      // However long the run of newlines, it yields one byte: a single newline stays as it is, two
      // or more become one line break.
      out.push_back(j - i >= 2 ? LINE_BREAK : (uint8_t)'\n');
      i = j;
      continue;
    }
    if (c == '\t' || c >= 0x20) out.push_back(c);
    ++i;
  }
  out.push_back(STYLE_CLOSE);
  out.push_back(ETX);
  return out;
}

namespace {

constexpr char ERR_VIEW_OOM[] = "OOM allocating offscreen context";

KwixViewPrepared* prepared_failure(KwixViewPrepared* p, const char* text) {
  p->error = text;
  return p;
}

// The entry check, the handle's byte copy and the first half of the view.
KwixViewPrepared* prepare_into(KwixViewPrepared* p, const uint8_t* bytes, size_t length) {
  if (!bytes || length == 0) return prepared_failure(p, ERR_NO_BYTES);
  KwixArena arena{};
  // Scratch space grows with the input: a 100000-byte document gets 662144 bytes.
  if (kwix_arena_init(&arena, 4 * length + 262144) != KWIX_OK) return prepared_failure(p, ERR_OOM);
  KwixDocument doc{};
  KwixStatus s = kwix_decode(bytes, length, nullptr, &doc, &arena);
  if (!readable(doc, s)) {
    // Formatted before the arena goes, since the message came from a decode into that arena.
    // prepared_failure then keeps its own copy of the text.
    char text[200];
    bool detail = doc.message && *doc.message;
    std::snprintf(text, sizeof text, "Not a readable KWIX document (%s%s%s)", kwix_status_name(s), detail ? ": " : "",
                  detail ? doc.message : "");
    kwix_arena_free(&arena);
    return prepared_failure(p, text);
  }
  kwix_arena_free(&arena);
  KwixViewHandle* h = new (std::nothrow) KwixViewHandle{};
  if (!h) return prepared_failure(p, ERR_OOM);
  h->bytes.assign(bytes, bytes + length);
  h->view = kwix_view_begin(h->bytes.data(), h->bytes.size());
  if (!h->view) {
    // Freed through kwix_view_free rather than a plain delete, so that the byte copy is wiped on
    // this path too.
    kwix_view_free(nullptr, h);
    return prepared_failure(p, ERR_VIEW_OOM);
  }
  p->handle = h;
  return p;
}

// The one-style document of a subject and body, encoded; false with the
// failure text in `error`.
bool encode_markup(const char* subject, const char* body, uint32_t text_colour, uint32_t background, int font_size,
                   std::vector<uint8_t>* encoded, std::string* error) {
  if (!subject) subject = "";
  if (!body) body = "";
  KwixArena arena{};
  if (kwix_arena_init(&arena, 2 * std::strlen(body) + 1048576) != KWIX_OK) {
    *error = ERR_OOM;
    return false;
  }
  // Styles: LayoutID 0, the page background, one text style in sub-table 5.
  std::vector<uint8_t> styles = {0, 0};
  uint16_t page = page_background_value(background);
  // The page colour goes in low byte first, followed by four zero bytes.
  styles.insert(styles.end(), {(uint8_t)page, (uint8_t)(page >> 8), 0, 0, 0, 0});
  // Sizes outside 1 to 199 fall back to 16 rather than to the nearest limit: 0 and 200 both give
  // 16.
  uint8_t size = font_size >= 1 && font_size <= 199 ? (uint8_t)font_size : 16;
  uint16_t colour = kwix_packed_to_rgb565(text_colour);
  // A GS goes out for every sub-table, the empty ones too, because a sub-table is known by its
  // position: the text record belongs behind the sixth GS.
  for (int i = 0; i < KWIX_STYLE_TABLE_COUNT; ++i) {
    styles.push_back(GS);
    if (i == KWIX_STYLE_TEXT) {
      styles.insert(styles.end(), {(uint8_t)(1 << 2), 0, 0, size, 0, (uint8_t)colour, (uint8_t)(colour >> 8), 12, 0});
    }
  }
  std::vector<uint8_t> text = kwix_markup_text_section(body);

  // The model only borrows: its slices and pairs point at the local vectors, the arena, the two
  // one-byte constants and the caller's subject, which all have to last until kwix_encode returns.
  // Zeroing it first leaves the parts not set here empty.
  KwixDocumentModel m;
  std::memset(&m, 0, sizeof m);
  m.version = KWIX_VERSION_V1;
  bool ok = kwix_styles_parse(styles.data(), styles.size(), &arena, &m.styles) == KWIX_OK;
  m.styles_parsed = ok ? 1 : 0;
  m.styles_raw = {styles.data(), styles.size()};
  if (ok && kwix_text_parse(text.data(), text.size(), &m.styles, &arena, &m.text) == KWIX_OK) m.text_parsed = 1;
  m.text_raw = {text.data(), text.size()};
  const uint8_t file_type = 1, version = 1;
  // The subject stands last so that a count of 2 leaves it out when it is empty.
  KwixMetaPair pairs[3] = {{KWIX_KEY_META_FILE_TYPE, &file_type, 1},
                           {KWIX_KEY_VERSION, &version, 1},
                           {KWIX_KEY_SUBJECT, (const uint8_t*)subject, std::strlen(subject)}};
  m.meta.pairs = pairs;
  m.meta.count = *subject ? 3 : 2;
  KwixWriteOptions options;
  kwix_write_options_default(&options);
  KwixSlice out{};
  if (!ok || kwix_encode(&m, &options, &arena, &out) != KWIX_OK || !out.data) {
    kwix_arena_free(&arena);
    *error = ERR_ENCODE;
    return false;
  }
  // Copied out before the arena that kwix_encode worked in is freed.
  encoded->assign(out.data, out.data + out.length);
  kwix_arena_free(&arena);
  return true;
}

}  // namespace

// Null comes back only when the KwixViewPrepared itself cannot be allocated;
// kwix_view_finish_prepared reports that as out of memory.
KwixViewPrepared* kwix_view_prepare_bytes(const uint8_t* bytes, size_t length) {
  KwixViewPrepared* p = new (std::nothrow) KwixViewPrepared();
  return p ? prepare_into(p, bytes, length) : nullptr;
}

KwixViewPrepared* kwix_view_prepare_markup(const char* subject, const char* body, uint32_t text_colour,
                                           uint32_t background, int font_size) {
  KwixViewPrepared* p = new (std::nothrow) KwixViewPrepared();
  if (!p) return nullptr;
  std::vector<uint8_t> encoded;
  if (!encode_markup(subject, body, text_colour, background, font_size, &encoded, &p->error)) return p;
  return prepare_into(p, encoded.data(), encoded.size());
}

// Tries the document with its contrast adjusted to the two colours first. If that gives no handle,
// it takes the body text of the unadjusted bytes and builds a one-style document from it at size
// 16.
KwixViewPrepared* kwix_view_prepare_preserved_file_styled(const char* path, uint32_t text_colour, uint32_t background) {
  MallocBuffer file, converted, adjusted;
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  KwixViewPrepared* p = new (std::nothrow) KwixViewPrepared();
  if (!p) return nullptr;
  if (!read_preserved(path, &file, &converted, &bytes, &length)) return prepared_failure(p, ERR_PRESERVED);
  if (kwix_adjust_contrast(bytes, length, kwix_packed_to_rgb565(text_colour), kwix_packed_to_rgb565(background),
                           &adjusted.data, &adjusted.length)) {
    // A failure here leaves its text in p->error, but that text does not reach the caller: below,
    // it is either replaced by the body-text message or freed along with p.
    prepare_into(p, adjusted.data, adjusted.length);
    if (p->handle) return p;
  }
  char* body = nullptr;
  size_t body_length = 0;
  char message[256] = "";
  int r = kwix_document_body_text(bytes, length, &body, &body_length, message, sizeof message);
  if (r != KWIX_BODY_TEXT_READABLE && r != KWIX_BODY_TEXT_NOTICE) {
    std::free(body);
    p->error = message;
    return p;
  }
  // The failed preparation goes before its replacement is made. `body` can be freed right after,
  // as the new preparation holds its own encoded copy.
  kwix_view_prepared_free(p);
  p = kwix_view_prepare_markup(nullptr, body, text_colour, background, 16);
  std::free(body);
  return p;
}

// Consumes `p` on every path, so the caller must not touch it afterwards, even when the answer is
// null.
KwixViewHandle* kwix_view_finish_prepared(RenderContext* ctx, KwixViewPrepared* p, char* error, size_t error_size) {
  if (!p) {
    put_error(error, error_size, ERR_OOM);
    return nullptr;
  }
  KwixViewHandle* h = p->handle;
  // Detached first, so that kwix_view_prepared_free below releases only the wrapper and not the
  // handle being finished.
  p->handle = nullptr;
  SDL_Renderer* renderer = ctx ? render_ctx_renderer(ctx) : nullptr;
  if (!h || !renderer) {
    // A null handle means the preparation failed and its own text is passed on; otherwise the
    // renderer is what is missing. The text is copied before `p`, which owns it, is freed.
    put_error(error, error_size, h ? ERR_NO_BYTES : p->error.c_str());
    kwix_view_free(ctx, h);
    kwix_view_prepared_free(p);
    return nullptr;
  }
  DocumentFontProvider fonts{};
  render_doc_font_provider(ctx, &fonts);
  KwixViewError verr{};
  // The returned pointer replaces the begun view, null on failure. `p` is freed only after this
  // call, which still uses its kit and prewarm flag.
  h->view = kwix_view_finish(h->view, renderer, &fonts, &verr, &p->kit, !p->defer_prewarm);
  kwix_view_prepared_free(p);
  if (!h->view) {
    put_error(error, error_size, verr.message[0] ? verr.message : ERR_DECODE);
    kwix_view_free(ctx, h);
    return nullptr;
  }
  return h;
}

void kwix_view_prewarm_glyphs(KwixViewHandle* handle) {
  if (handle) kwix_view_prewarm(handle->view);
}

bool kwix_view_prewarm_glyph_slice(KwixViewHandle* handle) {
  // Three of the ten sizes: about a third of the whole prewarm a frame.
  constexpr size_t kSizesPerSlice = 3;
  return !handle || kwix_view_prewarm_some(handle->view, kSizesPerSlice);
}

void kwix_view_lay_out(KwixViewHandle* handle, float width, float height) {
  // The same whole pixels kwix_view_draw renders at.
  if (handle && handle->view) handle->view->lay_out(static_cast<int>(width), static_cast<int>(height));
}

void kwix_view_prepared_free(KwixViewPrepared* p) {
  if (!p) return;
  kwix_view_free(nullptr, p->handle);
  delete p;
}

// Checks the renderer before preparing, so no decoding is spent on a view that could not be
// finished.
KwixViewHandle* kwix_view_from_bytes(RenderContext* ctx, const uint8_t* bytes, size_t length, char* error,
                                     size_t error_size) {
  SDL_Renderer* renderer = ctx ? render_ctx_renderer(ctx) : nullptr;
  if (!bytes || length == 0 || !renderer) {
    put_error(error, error_size, ERR_NO_BYTES);
    return nullptr;
  }
  return kwix_view_finish_prepared(ctx, kwix_view_prepare_bytes(bytes, length), error, error_size);
}

KwixViewHandle* kwix_view_from_markup(RenderContext* ctx, const char* subject, const char* body, uint32_t text_colour,
                                      uint32_t background, int font_size, char* error, size_t error_size) {
  return kwix_view_finish_prepared(ctx, kwix_view_prepare_markup(subject, body, text_colour, background, font_size),
                                   error, error_size);
}

// Unlike the styled variant, this neither adjusts contrast nor falls back to the body text: an
// unreadable document is an error.
KwixViewHandle* kwix_view_from_preserved_file(RenderContext* ctx, const char* path, char* error, size_t error_size) {
  MallocBuffer file, converted;
  const uint8_t* bytes = nullptr;
  size_t length = 0;
  if (!read_preserved(path, &file, &converted, &bytes, &length)) {
    put_error(error, error_size, ERR_PRESERVED);
    return nullptr;
  }
  return kwix_view_from_bytes(ctx, bytes, length, error, error_size);
}

KwixViewHandle* kwix_view_from_preserved_file_styled(RenderContext* ctx, const char* path, uint32_t text_colour,
                                                     uint32_t background, char* error, size_t error_size) {
  return kwix_view_finish_prepared(ctx, kwix_view_prepare_preserved_file_styled(path, text_colour, background), error,
                                   error_size);
}

void kwix_view_free(RenderContext*, KwixViewHandle* handle) {
  if (!handle) return;
  // The view goes before the wipe because it was begun over these bytes. Writing through a
  // volatile pointer keeps the compiler from dropping stores to memory about to be freed.
  kwix_view_destroy(handle->view);
  handle->view = nullptr;
  volatile uint8_t* p = handle->bytes.data();
  for (size_t i = 0; i < handle->bytes.size(); ++i) p[i] = 0;
  delete handle;
}

int kwix_view_draw(RenderContext* ctx, KwixViewHandle* handle, float* out_content_height, float x, float y, float width,
                   float height, float scroll_y, float scale) {
  // Set up front, so each early return reports a height of 0.
  if (out_content_height) *out_content_height = 0;
  SDL_Renderer* renderer = ctx ? render_ctx_renderer(ctx) : nullptr;
  if (!renderer || !handle || !handle->view) return RENDER_BAD_ARGUMENT;
  int w = (int)width, h = (int)height;
  // The box is cut to whole pixels first, so a width of 0.9 counts as nothing to draw.
  if (w <= 0 || h <= 0) return RENDER_OK;
  // The negated test also catches NaN. A scale out of range becomes 1, not the nearest limit: 5
  // gives 1.
  if (!(scale >= 0.25f && scale <= 4.0f)) scale = 1;
  SDL_Rect clip{};
  bool clipped = SDL_RenderIsClipEnabled(renderer);
  if (clipped) SDL_RenderGetClipRect(renderer, &clip);
  SDL_Texture* texture = handle->view->render(w, h, nullptr, 0, scroll_y, scale);
  float content = handle->view->content_height(w, scale);
  // Restored before the copy below, so the caller's clip still bounds what reaches the screen.
  SDL_RenderSetClipRect(renderer, clipped ? &clip : nullptr);
  handle->content_height = content;
  if (out_content_height) *out_content_height = content;
  if (!texture) return RENDER_RESOURCE_FAILED;
  // Uses the uncut size: a 300.5-wide box is rendered at 300 and stretched over 300.5.
  SDL_FRect dst{x, y, width, height};
  SDL_RenderCopyF(renderer, texture, nullptr, &dst);
  return RENDER_OK;
}

void kwix_view_set_alpha(KwixViewHandle* handle, int opacity) {
  if (handle && handle->view) handle->view->set_opacity(opacity);
}

// Red is the lowest byte and the top one is ignored: 0x00FF8040 selects in red 0x40, green 0x80,
// blue 0xFF.
void kwix_view_set_selection(KwixViewHandle* handle, uint64_t start, uint64_t end, uint32_t colour) {
  if (handle && handle->view)
    handle->view->select(start, end, (uint8_t)colour, (uint8_t)(colour >> 8), (uint8_t)(colour >> 16));
}

// kwix_view_draw does not tell the view where its box lies, so the point is relative to the box,
// not the window.
int kwix_view_offset_at_point(KwixViewHandle* handle, uint64_t* out_offset, float x, float y) {
  if (!handle || !handle->view) return 0;
  return handle->view->hit_test(x, y, out_offset) ? 1 : 0;
}

int kwix_view_run_at(KwixViewHandle* handle, int index, float* x, float* y, float* w, float* h, uint64_t* start,
                     uint64_t* end) {
  // A negative index is refused before the cast, which would turn -1 into a huge size_t.
  if (!handle || !handle->view || !x || !y || !w || !h || index < 0) return 0;
  return handle->view->run_at((size_t)index, x, y, w, h, start, end) ? 1 : 0;
}

// Answers a constant string, empty when there is nothing to say, so the caller neither frees it
// nor tests for null.
const char* kwix_view_font_notice(KwixViewHandle* handle) {
  return handle && handle->view && handle->view->fallback_font_used() ? FONT_NOTICE : "";
}

int32_t kwix_view_missing_glyphs(KwixViewHandle* handle, const char* text, int32_t length, uint16_t font_id,
                                 uint16_t font_size) {
  if (!handle || !handle->view || !text || length <= 0) return 0;
  return (int32_t)handle->view->missing_glyphs(text, (size_t)length, font_id, font_size);
}

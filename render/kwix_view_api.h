// The plain-function surface of message-document views for the GUI shell:
// making a view from document bytes, from a subject and body text, or from a
// preserved message file; drawing it into a rectangle; selection, opacity,
// hit tests and the font notice; freeing it. The handle owns a copy of the
// document bytes, which the export functions (kwix_doc_export.h) decode again.
//
// Creating functions write their failure text into the caller's buffer (cut
// and terminated; nothing for a null buffer or size 0) and answer null.
// GUI thread only; the render context must outlive every handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "render/kwix_view.h"
#include "render/render_context.h"

struct KwixViewHandle {
  KwixView* view;              // owned
  std::vector<uint8_t> bytes;  // owned copy, wiped before it is freed
  float content_height;        // found by the last draw
};

// Preserved message files larger than this are not read.
inline constexpr size_t KWIX_PRESERVED_FILE_MAX = 524288;

// Creation
KwixViewHandle* kwix_view_from_bytes(RenderContext* ctx, const uint8_t* bytes, size_t length, char* error,
                                     size_t error_size);
// A one-style document of the text; colours are packed (red lowest).
KwixViewHandle* kwix_view_from_markup(RenderContext* ctx, const char* subject, const char* body, uint32_t text_colour,
                                      uint32_t background, int font_size, char* error, size_t error_size);
KwixViewHandle* kwix_view_from_preserved_file(RenderContext* ctx, const char* path, char* error, size_t error_size);
KwixViewHandle* kwix_view_from_preserved_file_styled(RenderContext* ctx, const char* path, uint32_t text_colour,
                                                     uint32_t background, char* error, size_t error_size);
// The render context is not used; a null handle is ignored.
void kwix_view_free(RenderContext* ctx, KwixViewHandle* handle);

// Creation off the GUI thread. The prepare calls do every step of the
// creating call of the same name that needs no renderer or fonts (reading
// the file, converting, building the document, the entry check, decoding,
// the display list) and touch no process-wide state, so any thread may run
// them; they never answer null. kwix_view_finish_prepared completes the
// handle on the GUI thread (consuming `prepared`) with the same result and
// error text the one-shot call gives.
struct KwixViewPrepared {
  KwixViewHandle* handle = nullptr;  // owned: the byte copy and the begun view; null on failure
  std::string error;                 // the failure text when `handle` is null
  KwixViewKit kit;                   // a fresh kit block when one was asked for (may be empty)
  // Leave the view's glyph prewarm to kwix_view_prewarm_glyphs (a later slice).
  bool defer_prewarm = false;
};
KwixViewPrepared* kwix_view_prepare_bytes(const uint8_t* bytes, size_t length);
KwixViewPrepared* kwix_view_prepare_markup(const char* subject, const char* body, uint32_t text_colour,
                                           uint32_t background, int font_size);
KwixViewPrepared* kwix_view_prepare_preserved_file_styled(const char* path, uint32_t text_colour, uint32_t background);
KwixViewHandle* kwix_view_finish_prepared(RenderContext* ctx, KwixViewPrepared* prepared, char* error,
                                          size_t error_size);
// The glyph prewarm a deferred finish left out; null is ignored.
void kwix_view_prewarm_glyphs(KwixViewHandle* handle);
// One slice of it (a few font sizes, a few milliseconds), for a frame of
// its own; true once the whole prewarm is done (and for null).
bool kwix_view_prewarm_glyph_slice(KwixViewHandle* handle);
// Lays the document out for the box kwix_view_draw will be given (width and
// height in pixels), so that the first draw only places and paints what
// shows; a draw into a box of another size lays out again. Null is ignored.
void kwix_view_lay_out(KwixViewHandle* handle, float width, float height);
// Frees an unfinished preparation; null is ignored. Any thread.
void kwix_view_prepared_free(KwixViewPrepared* prepared);

// Drawing: RENDER_OK drawn (or nothing to draw), RENDER_BAD_ARGUMENT,
// RENDER_RESOURCE_FAILED when the view produced no texture. The renderer's
// clip is left as it was.
int kwix_view_draw(RenderContext* ctx, KwixViewHandle* handle, float* out_content_height, float x, float y, float width,
                   float height, float scroll_y, float scale);

// State and queries
void kwix_view_set_alpha(KwixViewHandle* handle, int opacity);
void kwix_view_set_selection(KwixViewHandle* handle, uint64_t start, uint64_t end, uint32_t colour);
int kwix_view_offset_at_point(KwixViewHandle* handle, uint64_t* out_offset, float x, float y);
int kwix_view_run_at(KwixViewHandle* handle, int index, float* x, float* y, float* w, float* h, uint64_t* start,
                     uint64_t* end);
const char* kwix_view_font_notice(KwixViewHandle* handle);
int32_t kwix_view_missing_glyphs(KwixViewHandle* handle, const char* text, int32_t length, uint16_t font_id,
                                 uint16_t font_size);

// Document format helpers
// Packed colour to RGB 5-6-5.
uint16_t kwix_packed_to_rgb565(uint32_t colour);
// The text section of a one-style document: STX, style 0, the body with blank
// lines as line breaks and other control bytes dropped, DC4, ETX.
std::vector<uint8_t> kwix_markup_text_section(const char* body);

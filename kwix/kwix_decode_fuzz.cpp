// libFuzzer target for the KWIX decoder: any byte string must decode to a
// status or a record without a crash, an over-read or unbounded memory. A
// decoded record is then walked the way the document view would.
#include <cstddef>
#include <cstdint>

#include "kwix/kwix_compress.h"
#include "kwix/kwix_content_hash.h"
#include "kwix/kwix_decode.h"
#include "kwix/kwix_layout.h"

namespace {

// Feeds whatever a decoded record holds to the functions that consume it. Their results are
// ignored, since only a crash or a sanitizer report counts here.
void walk(const KwixDocument& doc, KwixArena* arena) {
  KwixSlice plain;
  if (doc.text_raw.data) kwix_text_to_plain(doc.text_raw.data, (size_t)doc.text_raw.length, arena, &plain);
  int verdict = 0;
  kwix_content_hash_check(&doc.meta, doc.styles_raw.data, (size_t)doc.styles_raw.length, doc.text_raw.data,
                          (size_t)doc.text_raw.length, doc.resources_raw.data, (size_t)doc.resources_raw.length,
                          &verdict);
  if (doc.styles_parsed) {
    // The layout id comes from the document, so the lookup and the pane calls meet ids that no
    // layout may have.
    const KwixLayout* layout = kwix_layout_find(doc.styles.layout_id);
    for (size_t i = 0; i < kwix_layout_pane_count(layout); ++i) (void)kwix_layout_pane(layout, (long)i);
    KwixPane panes[16];
    kwix_layout_legacy_panes(doc.styles.layout_id, panes, 16);
  }
  KwixWarnings warnings = {};
  if (doc.text_parsed) {
    for (uint32_t i = 0; i < doc.text.count; ++i) {
      const KwixTextItem& it = doc.text.items[i];
      if (it.type == KWIX_ITEM_PUSH && it.kind == KWIX_KIND_TEXT_STYLE) {
        KwixTextStyle style;
        kwix_text_style_get(doc.styles_parsed ? &doc.styles : nullptr, it.index, &style);
        int32_t fallback = 0;
        // Only ids in the resource font range are resolved; resources that did not parse are
        // passed as null.
        if (style.font_id >= KWIX_FONT_ID_FIRST && style.font_id <= KWIX_FONT_ID_LAST)
          kwix_font_resolve(doc.resources_parsed ? &doc.resources : nullptr, style.font_id, &fallback, arena,
                            &warnings);
      }
      if (it.type == KWIX_ITEM_IMAGE && doc.styles_parsed && doc.resources_parsed) {
        int32_t placeholder = 0;
        uint8_t id = 0;
        kwix_image_resolve(&doc.styles, &doc.resources, it.index, &placeholder, &id);
      }
    }
  }
  KwixSlice value;
  int32_t present = 0;
  uint32_t offset = 0;
  kwix_meta_subject(&doc.meta, &value, &present);
  kwix_meta_text_offset(&doc.meta, &offset, &present);
}

}  // namespace

// Runs each input twice: through kwix_decode as a whole document, then through each section parser
// directly, which reaches parser code that the reader would otherwise shield by refusing the input
// first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KwixArena arena;
  if (kwix_arena_init(&arena, 64 << 10) != KWIX_OK) return 0;
  KwixDocument doc;
  if (kwix_decode(data, size, nullptr, &doc, &arena) == KWIX_OK) walk(doc, &arena);

  // The section parsers and the local meta mode on the raw bytes as well.
  kwix_arena_reset(&arena);
  // kwix_decode ran with a null mode, so the local mode is exercised only by this call.
  int32_t local = KWIX_META_MODE_LOCAL;
  KwixMetaResult meta;
  kwix_meta_parse(data, size, &arena, &local, &meta);
  KwixStyles styles;
  // The styles record is handed to the text parse only when its own parse succeeded.
  bool styles_ok = kwix_styles_parse(data, size, &arena, &styles) == KWIX_OK;
  KwixTextResult text;
  kwix_text_parse(data, size, styles_ok ? &styles : nullptr, &arena, &text);
  KwixResources resources;
  kwix_resources_parse(data, size, &arena, &resources);
  KwixSlice plain;
  kwix_text_to_plain(data, size, &arena, &plain);
  KwixSlice s, t;
  kwix_blob_split(data, size, &s, &t);
  // Many inputs run in one process, so an arena left unfreed would add up and look like a leak.
  kwix_arena_free(&arena);
  return 0;
}

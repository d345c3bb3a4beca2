/*
 * Turns a document model into the bytes of a document, in the caller's arena. kwix_encode drives
 * it: the model is screened, its layout chosen and its metadata pairs carried over, then the
 * sections are written into separate buffers, hashed, and joined behind the pair list. The order
 * matters, since the hash, the computed pairs and the text offset depend on finished sections,
 * while the pairs go out first. A failing step ends the encoding with its status and no output.
 * The text writer, the feature scan and the option helpers can also be called on their own.
 */
#include "kwix/kwix_writer.h"

#include <cstring>

#include "kwix/kwix_compress.h"
#include "kwix/kwix_content_hash.h"
#include "kwix/kwix_meta.h"
#include "kwix/kwix_reader.h"
#include "kwix/kwix_resources.h"
#include "kwix/kwix_styles.h"
#include "kwix/kwix_text.h"

namespace {

bool is_annotation(uint8_t key) { return key >= KWIX_KEY_ANN_FIRST && key <= KWIX_KEY_ANN_LAST; }

// Keys the meta parser knows; a second pair of one of these that is not
// repeatable is refused by a reader (unknown keys may repeat).
bool is_known(uint8_t key) {
  // Decides in collect_model_pairs whether a repeated key is an error. A key the parser knows but
  // this list lacks could be written twice without complaint.
  return key <= 5 || key == 12 || key == 13 || key == 14 || key == 19 || key == 25 || (key >= 30 && key <= 47) ||
         is_annotation(key);
}

// Keys only the writer computes; the model's own pairs of these are dropped.
bool writer_computed(uint8_t key) {
  // Dropping these is only half the work: copied feature pairs come back through
  // copy_feature_pairs, and a TextOffset in the model is remembered by screen_model and computed
  // anew.
  return key == KWIX_KEY_COMPRESSION || key == KWIX_KEY_TEXT_OFFSET || key == KWIX_KEY_REQUIRED_FEATURES ||
         key == KWIX_KEY_OPTIONAL_FEATURES || key == KWIX_KEY_CONTENT_HASH;
}

// Keys a reader refuses beside EofFlag 1 that are not already writer-computed.
bool meta_only_dropped(uint8_t key) { return key == KWIX_KEY_DEFAULT_STYLE_SET || key == KWIX_KEY_SUBJECT_STYLE_ID; }

// Values of the pairs the writer adds (static: they outlive every output).
const uint8_t kOne[1] = {1};

// A CR byte in text would read back as the rule code, so none may pass. For a CR LF b CR c, the CR
// at 1 flushes a, writes LF and skips index 2; the CR at 4 flushes b and writes LF; the tail c
// follows, giving a LF b LF c.
KwixStatus put_run(KwixBuffer* b, const uint8_t* data, uint64_t length) {
  // CR LF and lone CR become LF; everything else is copied in spans.
  uint64_t start = 0;
  for (uint64_t i = 0; i < length; ++i) {
    if (data[i] != '\r') continue;
    KwixStatus st = kwix_buffer_put(b, data + start, (size_t)(i - start));
    if (st != KWIX_OK) return st;
    if ((st = kwix_buffer_u8(b, '\n')) != KWIX_OK) return st;
    if (i + 1 < length && data[i + 1] == '\n') ++i;
    start = i + 1;
  }
  return kwix_buffer_put(b, data + start, (size_t)(length - start));
}

// Raw text with a CR is not copied as it stands, because that byte is also the rule code. The
// length test keeps memchr from a null pointer when the text is empty.
bool has_cr(const KwixSlice& s) { return s.length > 0 && std::memchr(s.data, '\r', (size_t)s.length) != nullptr; }

bool has_items(const KwixDocumentModel* m) { return m->text_parsed && m->text.items && m->text.count > 0; }

uint32_t table_count(const KwixDocumentModel* m, int index) { return m->styles.tables[index].count; }

// A payload slice must be exactly one well-formed payload of its code, so that
// the bytes written read back as the same item.
bool payload_ok(uint8_t code, const KwixSlice& payload) {
  // The cursor must end exactly after the payload. For a link, type 0, length 2, u, v passes; one
  // more byte would be read back as text or as a control code, so it fails here.
  if (!payload.data) return false;
  KwixCursor c;
  kwix_cursor_init(&c, payload.data, (size_t)payload.length, 0);
  KwixSlice s;
  return kwix_control_payload(&c, code, &s) == KWIX_OK && kwix_cursor_at_end(&c);
}

// The control code an item of `type` is written with: the whole item for the
// one-byte items, the code before the payload for the payload items; 0 for
// the others.
uint8_t item_code(uint32_t type) {
  switch (type) {
    case KWIX_ITEM_POP:
      return KWIX_CC_DC4;
    case KWIX_ITEM_CLOSE:
      return KWIX_CC_ETB;
    case KWIX_ITEM_LINK_END:
      return KWIX_CC_SI;
    case KWIX_ITEM_NEXT_CELL:
      return KWIX_CC_US;
    case KWIX_ITEM_NEXT_ROW:
      return KWIX_CC_RS;
    case KWIX_ITEM_PARAGRAPH:
      return KWIX_CC_VT;
    case KWIX_ITEM_FORM_FEED:
      return KWIX_CC_FF;
    case KWIX_ITEM_MARKER:
      return KWIX_CC_SOH;
    case KWIX_ITEM_LINK_START:
      return KWIX_CC_SO;
    case KWIX_ITEM_RULE:
      return KWIX_CC_CR;
    case KWIX_ITEM_IMAGE:
      return KWIX_CC_SYN;
    case KWIX_ITEM_AI_PROMPT:
      return KWIX_CC_SUB;
    case KWIX_ITEM_DATA:
      return KWIX_CC_DLE;
    case KWIX_ITEM_ELEMENT_ID:
      return KWIX_CC_NAK;
    default:
      return 0;
  }
}

// The item sequence must be one a text parser accepts: indexes in range (when
// the styles are parsed), a balanced stack of at most 32 entries, one link
// open at a time.
KwixStatus check_items(const KwixDocumentModel* m) {
  // Without parsed styles there are no counts, so the index checks are skipped; for v1 the
  // read-back parse in write_v1_sections still checks them against the styles written.
  const bool parsed = m->styles_parsed != 0;
  uint8_t stack[KWIX_TEXT_MAX_DEPTH];
  uint32_t depth = 0;
  bool link_open = false;
  for (uint32_t i = 0; i < m->text.count; ++i) {
    const KwixTextItem& it = m->text.items[i];
    switch (it.type) {
      case KWIX_ITEM_RUN:
        if (it.data.length > 0 && !it.data.data) return KWIX_BAD_ARGUMENT;
        break;
      case KWIX_ITEM_PUSH: {
        int table = -1;
        if (it.kind == KWIX_KIND_TEXT_STYLE || it.kind == KWIX_KIND_LIST_ITEM) table = KWIX_STYLE_TEXT;
        if (it.kind == KWIX_KIND_BLOCK) table = KWIX_STYLE_COMPOSITE;
        if (it.kind == KWIX_KIND_TABLE) table = KWIX_STYLE_TABLE;
        if (table < 0) return KWIX_BAD_SECTION;
        if (parsed && it.index >= table_count(m, table)) return KWIX_BAD_SECTION;
        if (it.kind == KWIX_KIND_LIST_ITEM) break;  // a list item opens with its type 3 item
        if (depth >= KWIX_TEXT_MAX_DEPTH) return KWIX_BAD_SECTION;
        stack[depth++] = it.kind;
        break;
      }
      case KWIX_ITEM_POP:
        // DC4 may close only a text style on top. With a style and then a block open, a pop fails
        // because the block has to close first.
        if (depth == 0 || stack[depth - 1] != KWIX_KIND_TEXT_STYLE) return KWIX_BAD_SECTION;
        --depth;
        break;
      case KWIX_ITEM_OPEN:
        if (it.kind == KWIX_KIND_BLOCK || it.kind == KWIX_KIND_TABLE) break;  // pushed by its type 1 item
        if (it.kind != KWIX_KIND_LIST_ITEM) return KWIX_BAD_SECTION;
        if (parsed && it.index >= table_count(m, KWIX_STYLE_TEXT)) return KWIX_BAD_SECTION;
        if (depth >= KWIX_TEXT_MAX_DEPTH) return KWIX_BAD_SECTION;
        stack[depth++] = KWIX_KIND_LIST_ITEM;
        break;
      case KWIX_ITEM_CLOSE:
        // The mirror of the pop rule: ETB closes blocks, tables and list items, not text styles.
        if (depth == 0 || stack[depth - 1] == KWIX_KIND_TEXT_STYLE) return KWIX_BAD_SECTION;
        --depth;
        break;
      case KWIX_ITEM_LINK_START:
        if (link_open || !payload_ok(KWIX_CC_SO, it.data)) return KWIX_BAD_SECTION;
        link_open = true;
        break;
      case KWIX_ITEM_LINK_END:
        if (!link_open) return KWIX_BAD_SECTION;
        link_open = false;
        break;
      case KWIX_ITEM_RULE:
        if (!payload_ok(KWIX_CC_CR, it.data)) return KWIX_BAD_SECTION;
        if (parsed && it.data.data[0] >= table_count(m, KWIX_STYLE_BORDER)) return KWIX_BAD_SECTION;
        break;
      case KWIX_ITEM_IMAGE:
      case KWIX_ITEM_AI_PROMPT:
      case KWIX_ITEM_DATA:
      case KWIX_ITEM_ELEMENT_ID:
        if (!payload_ok(item_code(it.type), it.data)) return KWIX_BAD_SECTION;
        break;
      // These carry no state here. A row break outside a table is caught later, when
      // write_v1_sections parses the text back.
      case KWIX_ITEM_NEXT_CELL:
      case KWIX_ITEM_NEXT_ROW:
      case KWIX_ITEM_PARAGRAPH:
      case KWIX_ITEM_FORM_FEED:
      case KWIX_ITEM_MARKER:
        break;
      default:
        return KWIX_BAD_SECTION;
    }
  }
  return depth == 0 && !link_open ? KWIX_OK : KWIX_BAD_SECTION;
}

// The item-to-bytes map of the text section.
KwixStatus write_items(const KwixDocumentModel* m, KwixBuffer* b) {
  // Indexed by item kind: 1 opens a text style, 2 a block and 3 a table. A push of another kind
  // writes nothing; a list item is written by its open item.
  static const uint8_t kPushCode[5] = {0, KWIX_CC_DC1, KWIX_CC_DC2, KWIX_CC_DC3, 0};
  for (uint32_t i = 0; i < m->text.count; ++i) {
    const KwixTextItem& it = m->text.items[i];
    KwixStatus st = KWIX_OK;
    switch (it.type) {
      case KWIX_ITEM_RUN:
        if (it.data.length > 0 && !it.data.data) return KWIX_BAD_ARGUMENT;
        st = put_run(b, it.data.data, it.data.length);
        break;
      case KWIX_ITEM_PUSH:
        if (it.kind >= 1 && it.kind <= 3) {
          uint8_t bytes[2] = {kPushCode[it.kind], it.index};
          st = kwix_buffer_put(b, bytes, 2);
        }
        break;
      case KWIX_ITEM_OPEN:
        // A block or table was written by its push, so its open item adds nothing; table index 0
        // comes out once, as 0x13 0x00. A list item has no push bytes, and its three bytes are the
        // code, the item type and the index.
        if (it.kind == KWIX_KIND_LIST_ITEM) {
          uint8_t bytes[3] = {KWIX_CC_EM, it.extra, it.index};
          st = kwix_buffer_put(b, bytes, 3);
        }
        break;
      case KWIX_ITEM_LINK_START:
      case KWIX_ITEM_RULE:
      case KWIX_ITEM_IMAGE:
      case KWIX_ITEM_AI_PROMPT:
      case KWIX_ITEM_DATA:
      case KWIX_ITEM_ELEMENT_ID:
        // Repeated from check_items because raw_mode reaches this function without that check.
        if (it.data.length > 0 && !it.data.data) return KWIX_BAD_ARGUMENT;
        if ((st = kwix_buffer_u8(b, item_code(it.type))) == KWIX_OK)
          st = kwix_buffer_put(b, it.data.data, (size_t)it.data.length);
        break;
      case KWIX_ITEM_POP:
      case KWIX_ITEM_CLOSE:
      case KWIX_ITEM_LINK_END:
      case KWIX_ITEM_NEXT_CELL:
      case KWIX_ITEM_NEXT_ROW:
      case KWIX_ITEM_PARAGRAPH:
      case KWIX_ITEM_FORM_FEED:
      case KWIX_ITEM_MARKER:
        st = kwix_buffer_u8(b, item_code(it.type));
        break;
      default:
        return KWIX_BAD_SECTION;
    }
    if (st != KWIX_OK) return st;
  }
  return KWIX_OK;
}

// Styles from their parsed form. A header byte or page background that would
// read back as GS cannot be expressed and is refused.
KwixStatus write_parsed_styles(const KwixStyles* s, KwixBuffer* b) {
  // The form is a two-byte layout id, an optional page background, then a GS for each table, with
  // a header byte and the records behind it when the table is not empty.
  KwixStatus st = kwix_buffer_u16(b, s->layout_id);
  if (st != KWIX_OK) return st;
  if (s->has_page_background && s->page_background.length == KWIX_PAGE_BACKGROUND_SIZE) {
    if (!s->page_background.data) return KWIX_BAD_ARGUMENT;
    if (s->page_background.data[0] == KWIX_GS) return KWIX_BAD_SECTION;
    if ((st = kwix_buffer_put(b, s->page_background.data, KWIX_PAGE_BACKGROUND_SIZE)) != KWIX_OK) return st;
  }
  for (int i = 0; i < KWIX_STYLE_TABLE_COUNT; ++i) {
    const KwixStyleTable& t = s->tables[i];
    if ((st = kwix_buffer_u8(b, KWIX_GS)) != KWIX_OK) return st;
    if (t.count == 0) continue;
    if (t.count > 63 || t.tier > 2) return KWIX_BAD_SECTION;
    // Six bits hold the count and two the tier. One tier 0 record gives 0x04; seven tier 1 records
    // give 28 + 1 = 29, which is 0x1D, the GS byte.
    uint8_t header = (uint8_t)((t.count << 2) | (t.tier & 3));
    if (header == KWIX_GS) return KWIX_BAD_SECTION;  // seven tier-1 records: reads back as the next GS
    // The records must fill exactly count times the stride of this table and tier, or the tables
    // after it would be read from the wrong place.
    uint64_t size = (uint64_t)t.count * kwix_style_stride(i, t.tier);
    if (size == 0 || t.records.length != size) return KWIX_BAD_SECTION;
    if (!t.records.data) return KWIX_BAD_ARGUMENT;
    if ((st = kwix_buffer_u8(b, header)) != KWIX_OK) return st;
    if ((st = kwix_buffer_put(b, t.records.data, (size_t)size)) != KWIX_OK) return st;
  }
  return KWIX_OK;
}

// Resources in id order (stable). Parsed resources when there are any,
// otherwise the raw section, which must parse first.
KwixStatus write_resources(const KwixDocumentModel* m, KwixArena* arena, KwixBuffer* b) {
  const KwixResource* items = nullptr;
  uint32_t count = 0;
  KwixResources raw;
  // The flag alone decides: a parsed list with no entries gives an empty section even when raw
  // bytes are present.
  if (m->resources_parsed) {
    if (m->resources.count > KWIX_MAX_RESOURCES) return KWIX_LIMIT_EXCEEDED;
    if (m->resources.count > 0 && !m->resources.items) return KWIX_BAD_ARGUMENT;
    items = m->resources.items;
    count = m->resources.count;
  } else if (m->resources_raw.length > 0) {
    if (!m->resources_raw.data) return KWIX_BAD_ARGUMENT;
    if (kwix_resources_parse(m->resources_raw.data, (size_t)m->resources_raw.length, arena, &raw) != KWIX_OK)
      return KWIX_BAD_SECTION;
    items = raw.items;
    count = raw.count;
  }
  if (count == 0) return KWIX_OK;
  // Counting sort by id keeps the order among equal ids; equal ids are refused.
  uint32_t per_id[256] = {};
  // The per-id count refuses the second entry with the same id, so by_id below has one slot to
  // fill for each id and loses nothing.
  for (uint32_t i = 0; i < count; ++i) {
    if (++per_id[items[i].id] > 1) return KWIX_BAD_SECTION;
    if (items[i].data.length > KWIX_RESOURCE_MAX_BYTES) return KWIX_LIMIT_EXCEEDED;
    if (items[i].data.length > 0 && !items[i].data.data) return KWIX_BAD_ARGUMENT;
  }
  const KwixResource* by_id[256] = {};
  for (uint32_t i = 0; i < count; ++i) by_id[items[i].id] = &items[i];
  // Walking the ids upwards gives the sorted order; each entry costs six header bytes, id, type
  // and a four-byte length, before its data.
  for (int id = 0; id < 256; ++id) {
    const KwixResource* r = by_id[id];
    if (!r) continue;
    KwixStatus st;
    if ((st = kwix_buffer_u8(b, r->id)) != KWIX_OK || (st = kwix_buffer_u8(b, r->type)) != KWIX_OK ||
        (st = kwix_buffer_u32(b, (uint32_t)r->data.length)) != KWIX_OK ||
        (st = kwix_buffer_put(b, r->data.data, (size_t)r->data.length)) != KWIX_OK)
      return st;
  }
  return b->length > KWIX_RESOURCES_MAX_BYTES ? KWIX_LIMIT_EXCEEDED : KWIX_OK;
}

// A growing pair list in the arena.
struct PairList {
  KwixArena* arena;
  KwixMetaPair* pairs = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
  // Stores the value pointer without copying the bytes, so a value must stay alive until
  // write_pairs has copied it; those added here come from the model, the arena or kOne.
  KwixStatus add(uint8_t key, const uint8_t* value, uint64_t length) {
    KwixMetaPair* grown = (KwixMetaPair*)kwix_arena_grow(arena, pairs, count, &capacity, sizeof(KwixMetaPair), 8);
    if (!grown) return KWIX_OOM;
    pairs = grown;
    pairs[count++] = KwixMetaPair{key, value, length};
    return KWIX_OK;
  }
};

// Little-endian value in the fewest bytes (1 to 4) that hold it.
uint8_t* le_min(KwixArena* arena, uint32_t v, uint64_t* length) {
  // Zero takes one byte and 0x1234 takes two, 0x34 then 0x12. Stopping at four avoids a shift by
  // 32 bits, which C++ leaves undefined.
  uint8_t n = 1;
  while (n < 4 && (v >> (8 * n)) != 0) ++n;
  uint8_t* out = (uint8_t*)kwix_arena_alloc(arena, n);
  if (!out) return nullptr;
  for (uint8_t i = 0; i < n; ++i) out[i] = (uint8_t)(v >> (8 * i));
  *length = n;
  return out;
}

uint32_t le_value(const uint8_t* p, uint64_t n) {
  uint32_t v = 0;
  for (uint64_t i = 0; i < n && i < 4; ++i) v |= (uint32_t)p[i] << (8 * i);
  return v;
}

}  // namespace

// Allocates nothing, so a buffer without writes keeps a null data pointer with length 0.
void kwix_buffer_init(KwixBuffer* b, KwixArena* arena) {
  if (!b) return;
  b->arena = arena;
  b->data = nullptr;
  b->length = 0;
  b->capacity = 0;
}

KwixStatus kwix_buffer_put(KwixBuffer* b, const void* data, size_t length) {
  if (!b) return KWIX_BAD_ARGUMENT;
  // This must come before the null check: empty sections pass a null pointer with length 0 and
  // count as written.
  if (length == 0) return KWIX_OK;
  if (!data) return KWIX_BAD_ARGUMENT;
  uint64_t need = 0;
  if (kwix_add_checked(b->length, length, &need) != KWIX_OK) return KWIX_LIMIT_EXCEEDED;
  if (need > b->capacity) {
    // Doubling from 64 keeps the number of copies low. With capacity 64 and 160 bytes needed it
    // goes to 128 and then 256.
    uint64_t next = b->capacity ? b->capacity : 64;
    while (next < need) {
      if (next > (UINT64_MAX >> 1)) return KWIX_LIMIT_EXCEEDED;
      next *= 2;
    }
    if (next > SIZE_MAX) return KWIX_LIMIT_EXCEEDED;
    // Growth moves the data to a new block, so a pointer taken from the buffer before a put may be
    // stale after it. If the allocation fails, the buffer still holds its former contents.
    uint8_t* grown = (uint8_t*)kwix_arena_alloc(b->arena, (size_t)next);
    if (!grown) return KWIX_OOM;
    if (b->length) std::memcpy(grown, b->data, (size_t)b->length);
    b->data = grown;
    b->capacity = next;
  }
  std::memcpy(b->data + b->length, data, length);
  b->length = need;
  return KWIX_OK;
}

KwixStatus kwix_buffer_u8(KwixBuffer* b, uint8_t value) { return kwix_buffer_put(b, &value, 1); }

KwixStatus kwix_buffer_u16(KwixBuffer* b, uint16_t value) {
  // Bytes are split by shifts, low byte first, so the output does not depend on the host's byte
  // order.
  uint8_t bytes[2] = {(uint8_t)value, (uint8_t)(value >> 8)};
  return kwix_buffer_put(b, bytes, 2);
}

KwixStatus kwix_buffer_u32(KwixBuffer* b, uint32_t value) {
  uint8_t bytes[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16), (uint8_t)(value >> 24)};
  return kwix_buffer_put(b, bytes, 4);
}

void kwix_write_options_default(KwixWriteOptions* options) {
  // All zero means no compression, no hash and no annotation pairs allowed.
  if (options) std::memset(options, 0, sizeof(*options));
}

// Picks options that write a document back in the form it was read in: its compression, its hash
// algorithm and its own feature pairs. Annotations stay disallowed, so a caller whose model has
// them must set that option. A null document leaves the defaults with feature copying.
void kwix_write_options_from(const KwixDocument* document, KwixWriteOptions* options) {
  if (!options) return;
  kwix_write_options_default(options);
  options->features_mode = KWIX_FEATURES_COPY;
  if (!document) return;
  options->compress = document->compression == KWIX_COMPRESSION_ZLIB ? 1 : 0;
  KwixSlice hash = {nullptr, 0};
  int32_t present = 0;
  kwix_meta_content_hash(&document->meta, &hash, &present);
  if (present && hash.length > 0 && hash.data) {
    // The first byte names the algorithm. A value other than the two kwix_encode accepts becomes
    // SHA-256, so that the encoding is not refused for it.
    uint8_t alg = hash.data[0];
    options->hash_algorithm =
        (alg == KWIX_HASH_MD5 || alg == KWIX_HASH_SHA256) ? (int32_t)alg : (int32_t)KWIX_HASH_SHA256;
  }
}

// Gathers bits from the parsed styles, items and resources; a part present only in raw form adds
// none. Several sources can set the same bit, as a table does through a style record or a push
// item.
KwixStatus kwix_required_features(const KwixDocumentModel* m, uint32_t* required, uint32_t* optional) {
  if (!m || !required || !optional) return KWIX_BAD_ARGUMENT;
  uint32_t bits = 0;
  if (m->styles_parsed) {
    const KwixStyles& s = m->styles;
    bool any_records = false, tier2 = false;
    for (int i = 0; i < KWIX_STYLE_TABLE_COUNT; ++i) {
      if (s.tables[i].count > 0) any_records = true;
      if (s.tables[i].tier == 2) tier2 = true;
    }
    if (s.layout_id != 0 || s.has_page_background || any_records) bits |= KWIX_FEATURE_STYLES;
    if (tier2) bits |= KWIX_FEATURE_STYLE_TIER2;
    if (s.tables[KWIX_STYLE_FONT_EFFECT].count) bits |= KWIX_FEATURE_FONT_EFFECTS;
    if (s.tables[KWIX_STYLE_NAV].count) bits |= KWIX_FEATURE_NAVIGATION;
    if (s.tables[KWIX_STYLE_TABLE].count) bits |= KWIX_FEATURE_TABLES;
    if (s.tables[KWIX_STYLE_IMAGE_DEF].count) bits |= KWIX_FEATURE_IMAGES;
    if (s.tables[KWIX_STYLE_FRAME_DEF].count) bits |= KWIX_FEATURE_FRAMES;
    if (s.layout_id > 255) bits |= KWIX_FEATURE_WIDE_LAYOUT;
  }
  if (m->text_parsed && m->text.items) {
    for (uint32_t i = 0; i < m->text.count; ++i) {
      const KwixTextItem& it = m->text.items[i];
      if (it.type == KWIX_ITEM_IMAGE) bits |= KWIX_FEATURE_IMAGES;
      if (it.type == KWIX_ITEM_PUSH && it.kind == KWIX_KIND_TABLE) bits |= KWIX_FEATURE_TABLES;
      if (it.type == KWIX_ITEM_OPEN && it.kind == KWIX_KIND_LIST_ITEM && it.extra == 2) bits |= KWIX_FEATURE_NAVIGATION;
      if (it.type == KWIX_ITEM_AI_PROMPT) bits |= KWIX_FEATURE_AI_PROMPTS;
    }
  }
  if (m->resources_parsed && m->resources.items) {
    for (uint32_t i = 0; i < m->resources.count; ++i) {
      if (kwix_resource_is_image(m->resources.items[i].type)) bits |= KWIX_FEATURE_IMAGES;
      if (m->resources.items[i].type == KWIX_RES_FONT) bits |= KWIX_FEATURE_EMBEDDED_FONTS;
    }
  }
  *required = bits;
  *optional = 0;
  return KWIX_OK;
}

KwixStatus kwix_text_write(const KwixDocumentModel* m, KwixBuffer* b, int raw_mode) {
  if (!m || !b) return KWIX_BAD_ARGUMENT;
  const KwixSlice& raw = m->text_raw;
  if (raw.length > 0 && !raw.data) return KWIX_BAD_ARGUMENT;
  const bool items = has_items(m);
  KwixStatus st;
  if (raw_mode) {
    // Raw text without a CR is copied byte for byte even if items exist, and raw_mode adds no
    // framing or item check.
    if (raw.length > 0 && !has_cr(raw)) return kwix_buffer_put(b, raw.data, (size_t)raw.length);
    if (items) return write_items(m, b);
    return raw.length > 0 ? put_run(b, raw.data, raw.length) : KWIX_OK;
  }
  // Items are checked even when the raw text below will be the one written, so a model with a
  // broken item list fails either way.
  if (items && (st = check_items(m)) != KWIX_OK) return st;
  // The raw section has to bring its own STX and ETX. Nothing here looks for them;
  // write_v1_sections does so by parsing the result.
  if (raw.length > 0 && !has_cr(raw)) return kwix_buffer_put(b, raw.data, (size_t)raw.length);
  if ((st = kwix_buffer_u8(b, KWIX_STX)) != KWIX_OK) return st;
  if (items) {
    if ((st = write_items(m, b)) != KWIX_OK) return st;
  } else if (raw.length > 0) {
    const uint8_t* p = raw.data;
    uint64_t n = raw.length;
    // The frame is written by this function, so one already there is removed. 0x02 a CR LF 0x03
    // shrinks from 5 to 3 bytes and comes out as 0x02 a LF 0x03. A single byte cannot be both
    // ends, hence n > 1.
    if (n > 1 && p[0] == KWIX_STX && p[n - 1] == KWIX_ETX) {
      ++p;
      n -= 2;
    }
    if ((st = put_run(b, p, n)) != KWIX_OK) return st;
  }
  return kwix_buffer_u8(b, KWIX_ETX);
}

namespace {

// What the writer makes of the model: which sections go out and which pairs
// it adds itself.
struct EncodeLayout {
  // At most one of meta_only, v1 and v0 is set, and add_eof comes only with meta_only.
  bool meta_only = false;  // no sections (version 2 or EOF flag 1)
  bool add_eof = false;    // a version 2 model without its EOF flag pair
  bool v1 = false;         // styles, text and resources sections
  bool v0 = false;         // one plain body
};

// The sections as they will be written (and hashed).
struct EncodeSections {
  KwixBuffer styles, text, resources;
};

// Refuses a retired key, an annotation the options do not allow, too many
// pairs or oversized sections; notes whether the model carries a TextOffset.
KwixStatus screen_model(const KwixDocumentModel* m, const KwixWriteOptions& opt, bool* had_text_offset) {
  const KwixMetaResult& meta = m->meta;
  *had_text_offset = false;
  // Later steps rely on this loop: a pair with a length has a value pointer once it has passed.
  for (uint32_t i = 0; i < meta.count; ++i) {
    uint8_t key = meta.pairs[i].key;
    if (key == KWIX_KEY_RETIRED_34) return KWIX_KEY_RETIRED;
    if (is_annotation(key) && !opt.allow_annotations) return KWIX_BAD_META;
    if (key == KWIX_KEY_TEXT_OFFSET) *had_text_offset = true;
    if (meta.pairs[i].length > 0 && !meta.pairs[i].value) return KWIX_BAD_ARGUMENT;
  }
  if ((uint64_t)meta.count + meta.annotation_count > KWIX_MAX_META_PAIRS) return KWIX_LIMIT_EXCEEDED;
  if (m->styles_raw.length > KWIX_SECTION_MAX_BYTES || m->text_raw.length > KWIX_SECTION_MAX_BYTES ||
      m->resources_raw.length > KWIX_RESOURCES_MAX_BYTES)
    return KWIX_LIMIT_EXCEEDED;
  return KWIX_OK;
}

// The layout that will be written, from the version and the EOF flag pair.
KwixStatus decide_layout(const KwixDocumentModel* m, EncodeLayout* layout) {
  const KwixMetaResult& meta = m->meta;
  int32_t eof_present = 0;
  uint8_t eof = 0;
  for (uint32_t i = 0; i < meta.count; ++i) {
    if (meta.pairs[i].key != KWIX_KEY_EOF_FLAG) continue;
    if (kwix_meta_value_check(KWIX_KEY_EOF_FLAG, meta.pairs[i].value, (size_t)meta.pairs[i].length) != KWIX_OK)
      return KWIX_BAD_META;
    eof_present = 1;
    eof = meta.pairs[i].value[0];
    break;
  }
  if (m->version == KWIX_VERSION_META_ONLY && eof_present && eof != 1) return KWIX_BAD_META;
  // A flag of 1 turns a version 0 or 1 model into one without sections too.
  layout->meta_only = m->version == KWIX_VERSION_META_ONLY || eof == 1;
  layout->add_eof = m->version == KWIX_VERSION_META_ONLY && !eof_present;
  layout->v1 = m->version == KWIX_VERSION_V1 && !layout->meta_only;
  layout->v0 = m->version == KWIX_VERSION_V0 && !layout->meta_only;
  return KWIX_OK;
}

// Every pair the model carries into the output: values, duplicates, Version.
KwixStatus collect_model_pairs(const KwixMetaResult& meta, const EncodeLayout& layout, PairList* out,
                               bool* has_version) {
  *has_version = false;
  bool seen[256] = {};
  for (uint32_t i = 0; i < meta.count; ++i) {
    const KwixMetaPair& p = meta.pairs[i];
    if (writer_computed(p.key)) continue;
    if (layout.meta_only && meta_only_dropped(p.key)) continue;
    uint64_t length = p.length;
    // Only Subject is shortened instead of refused; should the prefix still exceed 255, the next
    // line refuses it as well.
    if (p.key == KWIX_KEY_SUBJECT && length > 255) length = kwix_utf8_prefix(p.value, (size_t)length, nullptr, 0);
    if (length > 255) return KWIX_BAD_META;
    if (kwix_meta_value_check(p.key, p.value, (size_t)length) != KWIX_OK) return KWIX_BAD_META;
    if (is_known(p.key) && !kwix_meta_key_repeatable(p.key)) {
      if (seen[p.key]) return KWIX_DUP_META_KEY;
      seen[p.key] = true;
    }
    if (p.key == KWIX_KEY_VERSION) {
      *has_version = true;
      uint8_t v = p.value[0];
      // The Version value has to agree with the layout: 1 with v1, 0 with v0. Without sections
      // both are accepted.
      if (v > 1 || (layout.v1 && v != 1) || (layout.v0 && v != 0)) return KWIX_BAD_META;
    }
    KwixStatus st = out->add(p.key, p.value, length);
    if (st != KWIX_OK) return st;
  }
  return KWIX_OK;
}

// Feature pairs copied from the model must pass a reader's gate.
KwixStatus copy_feature_pairs(const KwixMetaResult& meta, KwixMetaPair copied[2], int* copied_count) {
  *copied_count = 0;
  const uint8_t keys[2] = {KWIX_KEY_REQUIRED_FEATURES, KWIX_KEY_OPTIONAL_FEATURES};
  for (uint8_t key : keys) {
    bool found = false;
    for (uint32_t i = 0; i < meta.count; ++i) {
      const KwixMetaPair& p = meta.pairs[i];
      if (p.key != key) continue;
      if (found) return KWIX_DUP_META_KEY;
      found = true;
      // le_value reads at most four bytes, so a longer value is refused before its bits are
      // tested.
      if (kwix_meta_value_check(key, p.value, (size_t)p.length) != KWIX_OK || p.length < 1 || p.length > 4)
        return KWIX_BAD_META;
      // One required bit outside the supported set is enough to fail, while optional bits are not
      // tested.
      if (key == KWIX_KEY_REQUIRED_FEATURES && (le_value(p.value, p.length) & ~(uint32_t)KWIX_FEATURES_SUPPORTED))
        return KWIX_UNSUPPORTED_FEATURE;
      copied[(*copied_count)++] = p;
    }
  }
  return KWIX_OK;
}

// The three v1 sections; what was written must read back.
KwixStatus write_v1_sections(const KwixDocumentModel* m, KwixArena* arena, EncodeSections* sec) {
  KwixStatus st = KWIX_OK;
  // Raw styles win over parsed ones, and with neither an empty section is written: a zero layout
  // id followed by the bare GS bytes that empty tables have.
  if (m->styles_raw.length > 0) {
    if (!m->styles_raw.data) return KWIX_BAD_ARGUMENT;
    st = kwix_buffer_put(&sec->styles, m->styles_raw.data, (size_t)m->styles_raw.length);
  } else if (m->styles_parsed) {
    st = write_parsed_styles(&m->styles, &sec->styles);
  } else {
    static const uint8_t kEmptyStyles[14] = {0,       0,       KWIX_GS, KWIX_GS, KWIX_GS, KWIX_GS, KWIX_GS,
                                             KWIX_GS, KWIX_GS, KWIX_GS, KWIX_GS, KWIX_GS, KWIX_GS, KWIX_GS};
    st = kwix_buffer_put(&sec->styles, kEmptyStyles, sizeof(kEmptyStyles));
  }
  if (st != KWIX_OK) return st;
  if ((st = kwix_text_write(m, &sec->text, 0)) != KWIX_OK) return st;
  if (sec->text.length == 0) return KWIX_BAD_SECTION;
  // Parsed styles and items have no byte length until written, so the limit that screen_model
  // applied to raw sections is applied here to the output.
  if (sec->styles.length > KWIX_SECTION_MAX_BYTES || sec->text.length > KWIX_SECTION_MAX_BYTES)
    return KWIX_LIMIT_EXCEEDED;
  KwixStyles check_styles;
  std::memset(&check_styles, 0, sizeof(check_styles));
  if (sec->styles.length > 0 &&
      (st = kwix_styles_parse(sec->styles.data, (size_t)sec->styles.length, arena, &check_styles)) != KWIX_OK)
    return st;
  KwixTextResult check_text;
  // The text is parsed against the styles just written, which catches an index out of range even
  // when text or styles came in raw.
  if ((st = kwix_text_parse(sec->text.data, (size_t)sec->text.length, &check_styles, arena, &check_text)) != KWIX_OK)
    return st;
  return write_resources(m, arena, &sec->resources);
}

// The v0 body as it goes on the wire starts with its STX; the hash covers it so.
KwixStatus write_v0_body(const KwixDocumentModel* m, KwixArena* arena, EncodeSections* sec) {
  KwixStatus st;
  if ((st = kwix_text_write(m, &sec->text, 1)) != KWIX_OK) return st;
  if (sec->text.length == 0 || sec->text.data[0] != KWIX_STX) {
    KwixBuffer with_stx;
    kwix_buffer_init(&with_stx, arena);
    if ((st = kwix_buffer_u8(&with_stx, KWIX_STX)) != KWIX_OK ||
        (st = kwix_buffer_put(&with_stx, sec->text.data, (size_t)sec->text.length)) != KWIX_OK)
      return st;
    sec->text = with_stx;
  }
  return KWIX_OK;
}

// The ContentHash value (algorithm byte, digest) over the sections as
// written; none when the options ask for no hash.
KwixStatus content_hash_value(const KwixWriteOptions& opt, const EncodeSections& sec, KwixArena* arena, uint8_t** value,
                              uint64_t* length) {
  *value = nullptr;
  *length = 0;
  if (opt.hash_algorithm == 0) return KWIX_OK;
  // One algorithm byte and up to 32 digest bytes. MD5 fills 16, which makes the value 17 long.
  uint8_t* v = (uint8_t*)kwix_arena_alloc(arena, 33);
  if (!v) return KWIX_OOM;
  size_t digest_length = 0;
  // The digest covers the sections before compression, so the compress option does not change it.
  KwixStatus st = kwix_content_hash_compute(sec.styles.data, (size_t)sec.styles.length, sec.text.data,
                                            (size_t)sec.text.length, sec.resources.data, (size_t)sec.resources.length,
                                            opt.hash_algorithm, v + 1, 32, &digest_length);
  if (st != KWIX_OK) return st;
  v[0] = (uint8_t)opt.hash_algorithm;
  *value = v;
  *length = 1 + digest_length;
  return KWIX_OK;
}

// RequiredFeatures and OptionalFeatures computed from the model (v1 only).
KwixStatus add_computed_features(const KwixDocumentModel* m, KwixArena* arena, PairList* out) {
  uint32_t required = 0, optional = 0;
  kwix_required_features(m, &required, &optional);
  uint64_t n = 0;
  uint8_t* v = nullptr;
  KwixStatus st;
  // A zero mask writes no pair; kwix_required_features sets optional to 0, so at present only the
  // required pair can appear.
  if (required != 0) {
    if (!(v = le_min(arena, required, &n))) return KWIX_OOM;
    if ((st = out->add(KWIX_KEY_REQUIRED_FEATURES, v, n)) != KWIX_OK) return st;
  }
  if (optional != 0) {
    if (!(v = le_min(arena, optional, &n))) return KWIX_OOM;
    if ((st = out->add(KWIX_KEY_OPTIONAL_FEATURES, v, n)) != KWIX_OK) return st;
  }
  return KWIX_OK;
}

// TextOffset: where the text section's bytes start in the finished document.
KwixStatus add_text_offset(const EncodeSections& sec, KwixArena* arena, PairList* out) {
  // Has to be called after the other pairs are in the list, because each adds 2 bytes and its
  // value to the offset; sorting afterwards changes their order, not the total.
  if (out->count >= KWIX_MAX_META_PAIRS) return KWIX_LIMIT_EXCEEDED;
  uint64_t offset = 2 + 6 + 6 + sec.styles.length;
  for (uint32_t i = 0; i < out->count; ++i) offset += 2 + out->pairs[i].length;
  if (offset > 0xFFFFFFFFull) return KWIX_LIMIT_EXCEEDED;
  // The value has a fixed width of four bytes, so its own pair's size is known before the offset
  // is.
  uint8_t* v = (uint8_t*)kwix_arena_alloc(arena, 4);
  if (!v) return KWIX_OOM;
  for (int i = 0; i < 4; ++i) v[i] = (uint8_t)(offset >> (8 * i));
  return out->add(KWIX_KEY_TEXT_OFFSET, v, 4);
}

// Stable insertion sort by key (pair lists are short).
void sort_pairs(PairList* out) {
  // Equal keys are not swapped, since the test is strictly greater: keys 5, 2, 5 become 2, 5, 5
  // with the two fives in their first order, so repeated keys keep the model's sequence.
  for (uint32_t i = 1; i < out->count; ++i) {
    KwixMetaPair p = out->pairs[i];
    uint32_t j = i;
    while (j > 0 && out->pairs[j - 1].key > p.key) {
      out->pairs[j] = out->pairs[j - 1];
      --j;
    }
    out->pairs[j] = p;
  }
}

// The pair count and the pairs.
KwixStatus write_pairs(const PairList& out, KwixBuffer* doc) {
  KwixStatus st;
  if ((st = kwix_buffer_u16(doc, (uint16_t)out.count)) != KWIX_OK) return st;
  for (uint32_t i = 0; i < out.count; ++i) {
    const KwixMetaPair& p = out.pairs[i];
    // Guards the cast to one byte below, which would otherwise wrap, 256 becoming 0.
    if (p.length > 255) return KWIX_BAD_META;
    if ((st = kwix_buffer_u8(doc, p.key)) != KWIX_OK || (st = kwix_buffer_u8(doc, (uint8_t)p.length)) != KWIX_OK ||
        (st = kwix_buffer_put(doc, p.value, (size_t)p.length)) != KWIX_OK)
      return st;
  }
  return KWIX_OK;
}

// FS, the compressed and decompressed lengths and the deflated blob
// (u32 S, styles, FS, u32 T, text).
KwixStatus write_compressed_sections(const EncodeSections& sec, KwixArena* arena, KwixBuffer* doc) {
  KwixStatus st;
  KwixBuffer blob;
  kwix_buffer_init(&blob, arena);
  // The blob starts with the style length; the FS that goes before the styles in the plain form is
  // written outside it, in front of the two lengths.
  if ((st = kwix_buffer_u32(&blob, (uint32_t)sec.styles.length)) != KWIX_OK ||
      (st = kwix_buffer_put(&blob, sec.styles.data, (size_t)sec.styles.length)) != KWIX_OK ||
      (st = kwix_buffer_u8(&blob, KWIX_FS)) != KWIX_OK ||
      (st = kwix_buffer_u32(&blob, (uint32_t)sec.text.length)) != KWIX_OK ||
      (st = kwix_buffer_put(&blob, sec.text.data, (size_t)sec.text.length)) != KWIX_OK)
    return st;
  if (blob.length > KWIX_DECOMP_MAX_BYTES) return KWIX_LIMIT_EXCEEDED;
  const uint8_t* z = nullptr;
  uint64_t z_length = 0;
  if ((st = kwix_zlib_deflate(blob.data, blob.length, arena, &z, &z_length)) != KWIX_OK) return st;
  if (z_length > 0xFFFFFFFFull) return KWIX_LIMIT_EXCEEDED;
  if ((st = kwix_buffer_u8(doc, KWIX_FS)) != KWIX_OK || (st = kwix_buffer_u32(doc, (uint32_t)z_length)) != KWIX_OK ||
      (st = kwix_buffer_u32(doc, (uint32_t)blob.length)) != KWIX_OK ||
      (st = kwix_buffer_put(doc, z, (size_t)z_length)) != KWIX_OK)
    return st;
  return KWIX_OK;
}

// The v1 sections after the pairs: styles and text (plain or compressed),
// resources, and the empty logic slot.
KwixStatus write_v1_body(const EncodeSections& sec, bool compressed, KwixArena* arena, KwixBuffer* doc) {
  KwixStatus st;
  // Only styles and text are compressed; resources and the logic slot follow in plain form either
  // way.
  if (compressed) {
    if ((st = write_compressed_sections(sec, arena, doc)) != KWIX_OK) return st;
  } else if ((st = kwix_buffer_u8(doc, KWIX_FS)) != KWIX_OK ||
             (st = kwix_buffer_u32(doc, (uint32_t)sec.styles.length)) != KWIX_OK ||
             (st = kwix_buffer_put(doc, sec.styles.data, (size_t)sec.styles.length)) != KWIX_OK ||
             (st = kwix_buffer_u8(doc, KWIX_FS)) != KWIX_OK ||
             (st = kwix_buffer_u32(doc, (uint32_t)sec.text.length)) != KWIX_OK ||
             (st = kwix_buffer_put(doc, sec.text.data, (size_t)sec.text.length)) != KWIX_OK) {
    return st;
  }
  const uint8_t logic[5] = {KWIX_FS, 0, 0, 0, 0};
  // The resources header is written even for an empty section, as FS and four zero bytes, so the
  // order of sections stays fixed.
  if ((st = kwix_buffer_u8(doc, KWIX_FS)) != KWIX_OK ||
      (st = kwix_buffer_u32(doc, (uint32_t)sec.resources.length)) != KWIX_OK ||
      (st = kwix_buffer_put(doc, sec.resources.data, (size_t)sec.resources.length)) != KWIX_OK ||
      (st = kwix_buffer_put(doc, logic, sizeof(logic))) != KWIX_OK)
    return st;
  return KWIX_OK;
}

}  // namespace

KwixStatus kwix_encode(const KwixDocumentModel* m, const KwixWriteOptions* options, KwixArena* arena,
                       KwixSlice* output) {
  if (!m || !arena || !output) return KWIX_BAD_ARGUMENT;
  output->data = nullptr;
  output->length = 0;
  KwixWriteOptions opt;
  if (options)
    opt = *options;
  else
    kwix_write_options_default(&opt);
  if (m->version < KWIX_VERSION_V0 || m->version > KWIX_VERSION_META_ONLY) return KWIX_BAD_ARGUMENT;
  if (opt.hash_algorithm != 0 && opt.hash_algorithm != KWIX_HASH_MD5 && opt.hash_algorithm != KWIX_HASH_SHA256)
    return KWIX_BAD_ARGUMENT;
  const KwixMetaResult& meta = m->meta;
  if (meta.count > 0 && !meta.pairs) return KWIX_BAD_ARGUMENT;

  bool had_text_offset = false;
  KwixStatus st = screen_model(m, opt, &had_text_offset);
  if (st != KWIX_OK) return st;
  EncodeLayout layout;
  if ((st = decide_layout(m, &layout)) != KWIX_OK) return st;
  PairList out{arena};
  bool has_version = false;
  if ((st = collect_model_pairs(meta, layout, &out, &has_version)) != KWIX_OK) return st;
  KwixMetaPair copied[2] = {};
  int copied_count = 0;
  if (opt.features_mode == KWIX_FEATURES_COPY && !layout.meta_only &&
      (st = copy_feature_pairs(meta, copied, &copied_count)) != KWIX_OK)
    return st;

  EncodeSections sec;
  kwix_buffer_init(&sec.styles, arena);
  kwix_buffer_init(&sec.text, arena);
  kwix_buffer_init(&sec.resources, arena);
  if (layout.v1 && (st = write_v1_sections(m, arena, &sec)) != KWIX_OK) return st;
  if (layout.v0 && (st = write_v0_body(m, arena, &sec)) != KWIX_OK) return st;
  uint8_t* hash_value = nullptr;
  uint64_t hash_length = 0;
  if ((st = content_hash_value(opt, sec, arena, &hash_value, &hash_length)) != KWIX_OK) return st;

  // The pairs the writer adds.
  if (!has_version && ((m->version == KWIX_VERSION_V1) ||
                       (m->version == KWIX_VERSION_V0 && layout.meta_only && m->version_byte == 0))) {
    // Reached for a version 1 model without a Version pair, and for a version 0 model with no
    // sections whose version byte is 0; the value is 1 in both.
    if ((st = out.add(KWIX_KEY_VERSION, kOne, 1)) != KWIX_OK) return st;
  }
  if (layout.add_eof && (st = out.add(KWIX_KEY_EOF_FLAG, kOne, 1)) != KWIX_OK) return st;
  // The option affects only v1; the other layouts have no compressed form here and ignore it.
  const bool compressed = opt.compress == 1 && layout.v1;
  if (compressed && (st = out.add(KWIX_KEY_COMPRESSION, kOne, 1)) != KWIX_OK) return st;
  if (opt.features_mode == KWIX_FEATURES_COPY) {
    for (int i = 0; i < copied_count; ++i)
      if ((st = out.add(copied[i].key, copied[i].value, copied[i].length)) != KWIX_OK) return st;
  } else if (opt.features_mode == KWIX_FEATURES_COMPUTE && layout.v1) {
    if ((st = add_computed_features(m, arena, &out)) != KWIX_OK) return st;
  }
  if (hash_value && (st = out.add(KWIX_KEY_CONTENT_HASH, hash_value, hash_length)) != KWIX_OK) return st;
  // TextOffset is renewed only if the model had one, and comes last because it counts the bytes of
  // all pairs. Compressed text has no position of its own in the document, so it gets none.
  if (had_text_offset && layout.v1 && !compressed && sec.text.length > 0 &&
      (st = add_text_offset(sec, arena, &out)) != KWIX_OK)
    return st;
  // Version 0 keeps the model's pair order; the other layouts are sorted by key.
  if (!layout.v0) sort_pairs(&out);
  if (out.count > KWIX_MAX_META_PAIRS) return KWIX_LIMIT_EXCEEDED;

  KwixBuffer doc;
  kwix_buffer_init(&doc, arena);
  if ((st = write_pairs(out, &doc)) != KWIX_OK) return st;
  if (layout.v0) {
    // A version 0 body follows two FS bytes without a length, so it runs to the end of the output.
    const uint8_t seps[2] = {KWIX_FS, KWIX_FS};
    if ((st = kwix_buffer_put(&doc, seps, 2)) != KWIX_OK ||
        (st = kwix_buffer_put(&doc, sec.text.data, (size_t)sec.text.length)) != KWIX_OK)
      return st;
  } else if (layout.v1 && (st = write_v1_body(sec, compressed, arena, &doc)) != KWIX_OK) {
    return st;
  }
  // The slice points into the arena and is valid only as long as the arena's memory is.
  output->data = doc.data;
  output->length = doc.length;
  return KWIX_OK;
}

// For a model that does not come out as v1 the result equals a plain kwix_encode with default
// options.
KwixStatus kwix_encode_compressed(const KwixDocumentModel* m, KwixArena* arena, KwixSlice* output) {
  KwixWriteOptions opt;
  kwix_write_options_default(&opt);
  opt.compress = 1;
  return kwix_encode(m, &opt, arena, output);
}

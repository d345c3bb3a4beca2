/*
 * Splits a styles payload into a layout id, an optional page background and per-kind record
 * tables, then unpacks single Text records from that result on request. One cursor moves through
 * the bytes front to back, giving back a byte after a peek. The tier in a sub-table's header picks
 * the record size, and its count says how many records to slice off. Records stay raw, so
 * kwix_text_style_get relies on the count and stride that the parse stored. The first failed check
 * ends the parse with a message and an offset in the result.
 */
#include "kwix/kwix_styles.h"

#include <cstring>

#include "kwix/kwix_layout.h"
#include "kwix/kwix_meta.h"

namespace {

// Record sizes by sub-table and tier (on the wire); 0: tier not allowed.
constexpr uint16_t kStride[KWIX_STYLE_TABLE_COUNT][3] = {
    {6, 12, 20},  // Background
    {9, 0, 0},    // Border
    {4, 0, 0},    // Spacing
    {4, 0, 0},    // Shadow
    {5, 0, 0},    // Composite
    {8, 12, 16},  // Text
    {4, 0, 0},    // FontEffect
    {12, 0, 0},   // Nav
    {6, 0, 0},    // Table
    {8, 0, 0},    // ImageDef
    {8, 0, 0},    // FrameDef
    {0, 0, 0},    // Forms
};

// Reads the low six bits as two's complement and ignores higher ones, so callers need not mask:
// 0x1F gives 31, 0x20 gives -32, 0x3F gives -1.
int8_t sign6(unsigned v) { return (int8_t)((v & 0x20) ? (int)(v & 0x3F) - 64 : (int)(v & 0x3F)); }

}  // namespace

const char* kwix_style_table_name(int index) {
  static const char* const kNames[KWIX_STYLE_TABLE_COUNT] = {"Background", "Border",   "Spacing",    "Shadow",
                                                             "Composite",  "Text",     "FontEffect", "Nav",
                                                             "Table",      "ImageDef", "FrameDef",   "Forms"};
  return index >= 0 && index < KWIX_STYLE_TABLE_COUNT ? kNames[index] : "unknown";
}

uint16_t kwix_style_stride(int index, int tier) {
  if (index < 0 || index >= KWIX_STYLE_TABLE_COUNT || tier < 0 || tier > 2) return 0;
  return kStride[index][tier];
}

KwixStatus kwix_styles_parse(const void* data, size_t length, KwixArena* arena, KwixStyles* s) {
  (void)arena;
  if (!s) return KWIX_BAD_ARGUMENT;
  // Sub-tables skipped below rely on this clearing for their zero tier, count and stride.
  std::memset(s, 0, sizeof(*s));
  if (!data) return kwix_fail(s, KWIX_BAD_ARGUMENT, 0, "null argument");

  KwixCursor c;
  kwix_cursor_init(&c, data, length, 0);
  if (length < 2 || kwix_cursor_u16(&c, &s->layout_id) != KWIX_OK) return kwix_fail(s, KWIX_TRUNCATED, 0, "LayoutID");
  s->layout_known = kwix_layout_find(s->layout_id) ? 1 : 0;

  if (!kwix_cursor_at_end(&c)) {
    uint8_t b = 0;
    uint64_t at = kwix_cursor_offset(&c);
    if (kwix_cursor_u8(&c, &b) != KWIX_OK) return kwix_fail(s, KWIX_TRUNCATED, at, "page bg / GS");
    // The byte was only peeked at: it is either the first of the background's six bytes or the GS
    // that the loop must read itself.
    if (kwix_cursor_unget(&c, 1) != KWIX_OK)
      return kwix_fail(s, KWIX_BAD_ARGUMENT, at, b == KWIX_GS ? "unget GS" : "unget");
    if (b != KWIX_GS) {
      if (kwix_cursor_remaining(&c) < KWIX_PAGE_BACKGROUND_SIZE) return kwix_fail(s, KWIX_TRUNCATED, at, "page bg");
      if (kwix_cursor_slice(&c, KWIX_PAGE_BACKGROUND_SIZE, &s->page_background) != KWIX_OK)
        return kwix_fail(s, KWIX_TRUNCATED, at, "page bg bytes");
      s->has_page_background = 1;
    }
  }

  for (int i = 0; i < KWIX_STYLE_TABLE_COUNT; ++i) {
    KwixStyleTable* t = &s->tables[i];
    uint64_t at = kwix_cursor_offset(&c);
    uint8_t b = 0;
    if (kwix_cursor_u8(&c, &b) != KWIX_OK) return kwix_fail(s, KWIX_TRUNCATED, at, "sub-table GS");
    if (b != KWIX_GS) return kwix_fail(s, KWIX_BAD_SECTION, at, "expected GS");
    // A GS that ends the payload is an empty sub-table. That is valid for the twelfth; for an
    // earlier one the next round finds no GS and reports truncation.
    if (kwix_cursor_at_end(&c)) continue;
    at = kwix_cursor_offset(&c);
    uint8_t head = 0;
    if (kwix_cursor_u8(&c, &head) != KWIX_OK) return kwix_fail(s, KWIX_TRUNCATED, at, "sub-table peek");
    if (head == KWIX_GS) {
      if (kwix_cursor_unget(&c, 1) != KWIX_OK) return kwix_fail(s, KWIX_BAD_ARGUMENT, at, "unget");
      continue;
    }
    uint64_t after = kwix_cursor_offset(&c);
    // Low two bits are the tier, the upper six the count: 0x0A is two records of tier 2.
    uint8_t tier = head & 3, count = head >> 2;
    if (tier == 3) return kwix_fail(s, KWIX_BAD_SECTION, after, "reserved style tier 3");
    if (tier != 0 && i != KWIX_STYLE_BACKGROUND && i != KWIX_STYLE_TEXT)
      return kwix_fail(s, KWIX_BAD_SECTION, after, "non-tiered sub-table requires base tier");
    // With other tiers already rejected, 0x00 is the one header byte that Forms accepts.
    if (i == KWIX_STYLE_FORMS) {
      if (count != 0) return kwix_fail(s, KWIX_BAD_SECTION, after, "forms sub-table must be empty");
      t->tier = tier;
      break;
    }
    uint16_t stride = kwix_style_stride(i, tier);
    uint64_t size = 0;
    if (kwix_mul_checked(count, stride, &size) != KWIX_OK)
      return kwix_fail(s, KWIX_LIMIT_EXCEEDED, after, "count*stride overflow");
    // Records are passed over by size, not by looking for a separator, so they may contain the GS
    // value. The next round then checks that a GS stands right behind them.
    if (size > kwix_cursor_remaining(&c)) return kwix_fail(s, KWIX_BAD_LENGTH, after, "sub-table overrun");
    if (count > 0 && stride == 0) return kwix_fail(s, KWIX_BAD_SECTION, after, "invalid tier for table");
    if (kwix_cursor_slice(&c, size, &t->records) != KWIX_OK) return kwix_fail(s, KWIX_TRUNCATED, after, "records");
    t->tier = tier;
    t->count = count;
    t->stride = stride;
    // The first byte of each font effect record is its id, which must be unique within the table;
    // the error offset points at the repeating record.
    if (i == KWIX_STYLE_FONT_EFFECT) {
      bool seen[256] = {};
      for (uint32_t r = 0; r < count; ++r) {
        uint8_t id = t->records.data[(size_t)r * stride];
        if (seen[id]) return kwix_fail(s, KWIX_BAD_SECTION, after + (uint64_t)r * stride, "duplicate font effect id");
        seen[id] = true;
      }
    }
  }
  if (!kwix_cursor_at_end(&c))
    return kwix_fail(s, KWIX_BAD_SECTION, kwix_cursor_offset(&c), "trailing bytes in styles");
  s->status = KWIX_OK;
  return KWIX_OK;
}

// Defaults are set first, so each early return leaves a usable style. A size of 0 stored in a
// record comes back as 0, not as the default.
void kwix_text_style_get(const KwixStyles* styles, uint32_t index, KwixTextStyle* style) {
  if (!style) return;
  std::memset(style, 0, sizeof(*style));
  style->size = KWIX_TEXT_DEFAULT_SIZE;
  style->colour2 = KWIX_TEXT_DEFAULT_COLOUR2;
  if (!styles) return;
  const KwixStyleTable* t = &styles->tables[KWIX_STYLE_TEXT];
  if (index >= t->count || t->stride < 8 || !t->records.data) return;
  if ((uint64_t)(index + 1) * t->stride > t->records.length) return;
  const uint8_t* r = t->records.data + (size_t)index * t->stride;
  style->font_id = (uint16_t)(r[0] | (r[1] << 8));
  style->size = r[2];
  style->flags = r[3];
  style->colour = (uint16_t)(r[4] | (r[5] << 8));
  style->colour2 = (uint16_t)(r[6] | (r[7] << 8));
  if (t->stride >= 12) {
    // For example, 0x917F unpacks to -1 from the low six bits, 5 from the next six and 9 from the
    // top four.
    unsigned packed = (unsigned)(r[8] | (r[9] << 8));
    style->signed_a = sign6(packed);
    style->signed_b = sign6(packed >> 6);
    style->unsigned_c = (uint8_t)(packed >> 12);
  }
  if (t->stride >= 16) {
    style->nibble_low = r[12] & 0x0F;
    style->nibble_high = r[12] >> 4;
    style->value16 = (uint16_t)(r[14] | (r[15] << 8));
  }
}

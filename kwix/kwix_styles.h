// The styles section of a v1 KWIX document: a LayoutID naming a page layout,
// an optional page background and twelve sub-tables of fixed-size style
// records that the text section refers to by index. The parser checks sizes
// and carries record bytes; it points into the section bytes, which must
// outlive the result, and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kwix/kwix_arena.h"
#include "kwix/kwix_cursor.h"
#include "kwix/kwix_status.h"

// Sub-table indexes (on the wire: their order in the section).
enum : int {
  KWIX_STYLE_BACKGROUND = 0,
  KWIX_STYLE_BORDER = 1,
  KWIX_STYLE_SPACING = 2,
  KWIX_STYLE_SHADOW = 3,
  KWIX_STYLE_COMPOSITE = 4,
  KWIX_STYLE_TEXT = 5,
  KWIX_STYLE_FONT_EFFECT = 6,
  KWIX_STYLE_NAV = 7,
  KWIX_STYLE_TABLE = 8,
  KWIX_STYLE_IMAGE_DEF = 9,
  KWIX_STYLE_FRAME_DEF = 10,
  KWIX_STYLE_FORMS = 11,
  KWIX_STYLE_TABLE_COUNT = 12,
};

// Page background bytes, present when the byte after the LayoutID is not GS.
enum { KWIX_PAGE_BACKGROUND_SIZE = 6 };

// Text style default values (size 0 in a record also means 16).
enum { KWIX_TEXT_DEFAULT_SIZE = 16, KWIX_TEXT_DEFAULT_COLOUR2 = 12 };

struct KwixStyleTable {
  uint8_t tier;       // 0 .. 2
  uint8_t count;      // 0 .. 63
  uint16_t stride;    // record size at this tier
  KwixSlice records;  // count * stride bytes into the section
};

struct KwixStyles {
  uint16_t layout_id;
  int32_t layout_known;  // 1 when the layout table has the id
  int32_t has_page_background;
  KwixSlice page_background;
  KwixStyleTable tables[KWIX_STYLE_TABLE_COUNT];
  KwixStatus status;
  uint64_t error_offset;
  const char* message;
};

// One Text record unpacked; fields the record's tier lacks keep the default.
struct KwixTextStyle {
  uint16_t font_id;  // 4000 .. 4094 name an embedded font resource
  uint8_t size;
  uint8_t flags;    // bit 0 bold, bit 1 italic, bit 2 underline (compose path)
  uint16_t colour;  // RGB 5-6-5, or a theme colour code 12 .. 17
  uint16_t colour2;
  uint8_t nibble_low;   // tier 2
  uint8_t nibble_high;  // tier 2
  uint16_t value16;     // tier 2
  int8_t signed_a;      // tiers 1 and 2: packed bits 0-5
  int8_t signed_b;      // tiers 1 and 2: packed bits 6-11
  uint8_t unsigned_c;   // tiers 1 and 2: packed bits 12-15
};

// Parse
// Parses one styles section payload into a cleared result; KWIX_BAD_ARGUMENT
// for null data or result. `arena` is not used and may be null.
KwixStatus kwix_styles_parse(const void* data, size_t length, KwixArena* arena, KwixStyles* styles);

// Records
const char* kwix_style_table_name(int index);     // "unknown" above 11
uint16_t kwix_style_stride(int index, int tier);  // 0 for an index above 11 or a tier above 2
// Unpacks Text record `index`, or gives the default value when there is none.
void kwix_text_style_get(const KwixStyles* styles, uint32_t index, KwixTextStyle* style);

// The text section of a v1 KWIX document: UTF-8 text between STX and ETX with
// ASCII control codes that push and pop styles, open and close blocks, tables,
// list items and links, and place rules, images, data, element ids and AI
// prompts. The parser turns a section into a flat list of items; item slices
// point into the section bytes (which must outlive the result) and the item
// array lives in the caller's arena. Also the plain-text projection used for
// previews and search.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kwix/kwix_arena.h"
#include "kwix/kwix_cursor.h"
#include "kwix/kwix_status.h"
#include "kwix/kwix_styles.h"

// Control codes (on the wire, inside the text).
enum : uint8_t {
  KWIX_CC_NUL = 0x00,
  KWIX_CC_SOH = 0x01,  // marker
  KWIX_CC_STX = 0x02,
  KWIX_CC_ETX = 0x03,
  KWIX_CC_EOT = 0x04,
  KWIX_CC_VT = 0x0B,   // paragraph break
  KWIX_CC_FF = 0x0C,   // marker
  KWIX_CC_CR = 0x0D,   // rule: Border index
  KWIX_CC_SO = 0x0E,   // link start: type, length, target
  KWIX_CC_SI = 0x0F,   // link end
  KWIX_CC_DLE = 0x10,  // data escape: u16 length, bytes
  KWIX_CC_DC1 = 0x11,  // push text style: Text index
  KWIX_CC_DC2 = 0x12,  // push block: Composite index
  KWIX_CC_DC3 = 0x13,  // push table: Table index
  KWIX_CC_DC4 = 0x14,  // pop text style
  KWIX_CC_NAK = 0x15,  // element id: one byte, or 0xFF and a u16
  KWIX_CC_SYN = 0x16,  // image: ImageDef index
  KWIX_CC_ETB = 0x17,  // close block, table or list item
  KWIX_CC_EM = 0x19,   // open list item: item type, Text index
  KWIX_CC_SUB = 0x1A,  // AI prompt: type, u16 length, text
  KWIX_CC_FS = 0x1C,
  KWIX_CC_GS = 0x1D,
  KWIX_CC_RS = 0x1E,  // next table row
  KWIX_CC_US = 0x1F,  // next cell or item
};

// Payload kinds of control codes.
enum : int {
  KWIX_PAYLOAD_NONE = 0,
  KWIX_PAYLOAD_BYTE = 1,
  KWIX_PAYLOAD_TYPED8 = 2,   // type, u8 length, bytes
  KWIX_PAYLOAD_LEN16 = 3,    // u16 length, bytes
  KWIX_PAYLOAD_ID = 4,       // one byte; 0xFF and two more
  KWIX_PAYLOAD_TWO = 5,      // two bytes
  KWIX_PAYLOAD_TYPED16 = 6,  // type, u16 length, bytes
  KWIX_PAYLOAD_RESERVED = 7,
};

// Item types.
enum : uint32_t {
  KWIX_ITEM_RUN = 0,
  KWIX_ITEM_PUSH = 1,
  KWIX_ITEM_POP = 2,
  KWIX_ITEM_OPEN = 3,
  KWIX_ITEM_CLOSE = 4,
  KWIX_ITEM_LINK_START = 5,
  KWIX_ITEM_LINK_END = 6,
  KWIX_ITEM_RULE = 7,
  KWIX_ITEM_IMAGE = 8,
  KWIX_ITEM_AI_PROMPT = 9,
  KWIX_ITEM_DATA = 10,
  KWIX_ITEM_NEXT_CELL = 11,
  KWIX_ITEM_NEXT_ROW = 12,
  KWIX_ITEM_PARAGRAPH = 13,
  KWIX_ITEM_FORM_FEED = 14,
  KWIX_ITEM_MARKER = 15,
  KWIX_ITEM_ELEMENT_ID = 16,
};

// Stack entry kinds.
enum : uint8_t { KWIX_KIND_TEXT_STYLE = 1, KWIX_KIND_BLOCK = 2, KWIX_KIND_TABLE = 3, KWIX_KIND_LIST_ITEM = 4 };

// Limits (on the wire): style stack depth; highest link, list item and prompt types.
enum { KWIX_TEXT_MAX_DEPTH = 32, KWIX_LINK_TYPE_MAX = 3, KWIX_ITEM_TYPE_MAX = 3, KWIX_PROMPT_TYPE_MAX = 2 };

// 32 bytes: the small fields share the type's word (a parse writes one item
// per run and control code, often more item bytes than text bytes).
struct KwixTextItem {
  uint32_t type;
  uint8_t index;    // style, Border or ImageDef index
  uint8_t kind;     // stack entry kind
  uint8_t depth;    // stack depth after the item
  uint8_t extra;    // link type, list item type or AI prompt type
  uint64_t offset;  // of the control code, or of a run's first byte, in the section
  KwixSlice data;   // payload (type and length bytes included) or run bytes
};

struct KwixTextResult {
  KwixTextItem* items;
  uint32_t count;
  uint32_t capacity;
  uint32_t max_depth;
  KwixStatus status;
  uint64_t error_offset;
  const char* message;
};

// Parse
// Parses one text section; style indexes are checked against `styles` (null:
// every style index is out of range). KWIX_BAD_ARGUMENT for null data, arena
// or result.
KwixStatus kwix_text_parse(const void* data, size_t length, const KwixStyles* styles, KwixArena* arena,
                           KwixTextResult* result);
// The same for a section being copied into the arena: copies `length` bytes
// from `source` to `copy` (not overlapping; the copy is made whatever the
// parse finds, except for a null `source`, `copy` or `result`), reading the
// bytes once for both, and parses the copy, to which the items point.
KwixStatus kwix_text_parse_copy(const void* source, void* copy, size_t length, const KwixStyles* styles,
                                KwixArena* arena, KwixTextResult* result);

// Plain-text projection of any byte sequence, built in the arena. On failure
// `out` still holds what was built up to the failing byte.
KwixStatus kwix_text_to_plain(const void* data, size_t length, KwixArena* arena, KwixSlice* out);

// Control codes
int kwix_control_kind(uint8_t code);   // KWIX_PAYLOAD_*; reserved for codes above 0x1F
int kwix_control_known(uint8_t code);  // 1 for codes up to 0x1F that are not reserved
// Read or skip the payload of `code` at the cursor: KWIX_BAD_SECTION for a
// reserved code or one above 0x1F, KWIX_TRUNCATED when the payload is cut
// short (cursor unchanged), KWIX_BAD_ARGUMENT for a null cursor.
KwixStatus kwix_control_payload(KwixCursor* cursor, uint8_t code, KwixSlice* payload);
KwixStatus kwix_control_skip(KwixCursor* cursor, uint8_t code);

#ifdef OMBRIX_FAILPOINTS
// Test builds: how the text parse finds the ends of runs. AUTO takes the
// widest vector path the processor has; BYTES the byte loop of processors
// without one; AVX2 the 256-bit path (AUTO when the processor lacks it);
// WINDOWS marks a window at a time, as when no buffer for the marks of the
// whole section can be had.
enum { KWIX_TEXT_SCAN_AUTO = 0, KWIX_TEXT_SCAN_BYTES = 1, KWIX_TEXT_SCAN_AVX2 = 2, KWIX_TEXT_SCAN_WINDOWS = 3 };
void kwix_text_test_set_scan(int scan);
#endif

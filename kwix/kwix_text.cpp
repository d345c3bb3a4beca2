#include "kwix/kwix_text.h"

#include <cstring>

#include "kwix/kwix_meta.h"

namespace {

// Payload kind of each control code 0x00 .. 0x1F (on the wire).
constexpr uint8_t kKind[32] = {
    0, 0, 0, 0, 0, 7, 7, 7,  // NUL SOH STX ETX EOT, 05-08 reserved
    7, 0, 0, 0, 0, 1, 2, 0,  // 08 reserved, TAB LF (text), VT FF, CR, SO, SI
    3, 1, 1, 1, 0, 4, 1, 0,  // DLE DC1 DC2 DC3 DC4 NAK SYN ETB
    7, 5, 6, 7, 0, 0, 0, 0,  // CAN EM SUB ESC FS GS RS US
};

bool is_text_byte(uint8_t b) { return b == 0x09 || b == 0x0A || b >= 0x20; }

uint32_t table_count(const KwixStyles* styles, int index) { return styles ? styles->tables[index].count : 0; }

struct TextParser {
  KwixTextResult* r;
  KwixArena* arena;
  KwixTextItem* push_item(uint32_t type, uint64_t offset, uint8_t depth) {
    KwixTextItem* grown =
        (KwixTextItem*)kwix_arena_grow(arena, r->items, r->count, &r->capacity, sizeof(KwixTextItem), 32);
    if (!grown) return nullptr;
    r->items = grown;
    KwixTextItem* it = &r->items[r->count++];
    std::memset(it, 0, sizeof(*it));
    it->type = type;
    it->offset = offset;
    it->depth = depth;
    return it;
  }
};

// Sizes the item array once, before parsing: every item starts at a control
// byte or is a run that starts after one, so the items number at most the
// non-text bytes plus the text bytes that follow one, plus one. Growing by
// doubling instead leaves dead copies that a fresh arena pays for in new
// pages. Large bounds are clipped (the array still grows past them), and a
// reservation the arena refuses is simply skipped.
void reserve_items(KwixTextResult* r, KwixArena* arena, const uint8_t* data, size_t length) {
  uint64_t bound = 1;
  bool prev_text = false;
  for (size_t i = 0; i < length; ++i) {
    const bool text = is_text_byte(data[i]);
    bound += (uint64_t)(!text || !prev_text);
    prev_text = text;
  }
  const uint64_t clip = (uint64_t)length / 8 + 64;
  if (bound > clip) bound = clip;
  if (bound <= 32) return;  // the first growth step covers it
  void* items = kwix_arena_alloc(arena, (size_t)bound * sizeof(KwixTextItem));
  if (!items) return;
  r->items = (KwixTextItem*)items;
  r->capacity = (uint32_t)bound;
}

}  // namespace

int kwix_control_kind(uint8_t code) { return code < 32 ? (int)kKind[code] : (int)KWIX_PAYLOAD_RESERVED; }

int kwix_control_known(uint8_t code) { return code < 32 && kKind[code] != KWIX_PAYLOAD_RESERVED ? 1 : 0; }

KwixStatus kwix_control_payload(KwixCursor* cursor, uint8_t code, KwixSlice* payload) {
  if (!cursor) return KWIX_BAD_ARGUMENT;
  int kind = kwix_control_kind(code);
  if (kind == KWIX_PAYLOAD_RESERVED) return KWIX_BAD_SECTION;
  const uint8_t* start = cursor->pos;
  uint64_t available = kwix_cursor_remaining(cursor);
  uint64_t need = 0;
  switch (kind) {
    case KWIX_PAYLOAD_NONE:
      need = 0;
      break;
    case KWIX_PAYLOAD_BYTE:
      need = 1;
      break;
    case KWIX_PAYLOAD_TWO:
      need = 2;
      break;
    case KWIX_PAYLOAD_TYPED8:
      if (available < 2) return KWIX_TRUNCATED;
      need = 2 + (uint64_t)start[1];
      break;
    case KWIX_PAYLOAD_LEN16:
      if (available < 2) return KWIX_TRUNCATED;
      need = 2 + (uint64_t)(start[0] | (start[1] << 8));
      break;
    case KWIX_PAYLOAD_ID:
      if (available < 1) return KWIX_TRUNCATED;
      need = start[0] == 0xFF ? 3 : 1;
      break;
    case KWIX_PAYLOAD_TYPED16:
      if (available < 3) return KWIX_TRUNCATED;
      need = 3 + (uint64_t)(start[1] | (start[2] << 8));
      break;
    default:
      return KWIX_BAD_SECTION;
  }
  KwixSlice s = {nullptr, 0};
  KwixStatus st = kwix_cursor_slice(cursor, need, &s);
  if (st != KWIX_OK) return st;
  if (payload) *payload = s;
  return KWIX_OK;
}

KwixStatus kwix_control_skip(KwixCursor* cursor, uint8_t code) { return kwix_control_payload(cursor, code, nullptr); }

namespace {

// The state of one text parse: the block stack, the open tables, list items
// and link, and the run being collected. Each control code has a step that
// checks it and appends its items; a step's failure is recorded in `r`.
struct TextParse {
  TextParser p;
  const KwixStyles* styles;
  KwixTextResult* r;
  uint8_t stack[KWIX_TEXT_MAX_DEPTH];
  uint8_t depth = 0;
  uint32_t open_tables = 0, open_items = 0;
  bool link_open = false;
  bool run_open = false;
  uint64_t run_offset = 0;
  const uint8_t* run_start = nullptr;

  TextParse(KwixTextResult* result, KwixArena* arena, const KwixStyles* s) : p{result, arena}, styles(s), r(result) {}

  // Appends the open run, which ends just before `end`.
  bool close_run(const uint8_t* end) {
    if (!run_open) return true;
    run_open = false;
    KwixTextItem* it = p.push_item(KWIX_ITEM_RUN, run_offset, depth);
    if (!it) return false;
    it->data.data = run_start;
    it->data.length = (uint64_t)(end - run_start);
    return true;
  }

  void push(uint8_t kind) {
    stack[depth++] = kind;
    if (depth > r->max_depth) r->max_depth = depth;
  }

  // An item at `at` with nothing more in it.
  KwixStatus add(uint32_t type, uint64_t at) {
    return p.push_item(type, at, depth) ? KWIX_OK : kwix_fail(r, KWIX_OOM, at, "item alloc");
  }

  // Checks a control code that is never allowed where it stands.
  KwixStatus screen(uint8_t b, uint64_t at) {
    if (b == KWIX_CC_FS || b == KWIX_CC_GS) return kwix_fail(r, KWIX_BAD_SECTION, at, "FS/GS in Text");
    if (b == KWIX_CC_RS && open_tables == 0) return kwix_fail(r, KWIX_BAD_SECTION, at, "RS outside table");
    if (b == KWIX_CC_US && open_tables == 0 && open_items == 0)
      return kwix_fail(r, KWIX_BAD_SECTION, at, "US outside table/item");
    if (kwix_control_kind(b) == KWIX_PAYLOAD_RESERVED)
      return kwix_fail(r, KWIX_BAD_SECTION, at, "unknown/reserved control");
    if (b == KWIX_CC_STX) return kwix_fail(r, KWIX_BAD_SECTION, at, "unknown control code");
    return KWIX_OK;
  }

  // DC1, DC2, DC3: pushes a text style, a block or a table.
  KwixStatus style_push(KwixCursor* c, uint8_t b, uint64_t at) {
    KwixSlice pl = {nullptr, 0};
    KwixStatus st = kwix_control_payload(c, b, &pl);
    if (st != KWIX_OK) return kwix_fail(r, st, at, "style payload");
    int table = b == KWIX_CC_DC1 ? KWIX_STYLE_TEXT : b == KWIX_CC_DC2 ? KWIX_STYLE_COMPOSITE : KWIX_STYLE_TABLE;
    uint8_t kind = b == KWIX_CC_DC1 ? KWIX_KIND_TEXT_STYLE : b == KWIX_CC_DC2 ? KWIX_KIND_BLOCK : KWIX_KIND_TABLE;
    uint8_t index = pl.data[0];
    if (index >= table_count(styles, table)) return kwix_fail(r, KWIX_BAD_SECTION, at, "style index OOR");
    if (depth >= KWIX_TEXT_MAX_DEPTH) return kwix_fail(r, KWIX_BAD_SECTION, at, "style stack overflow");
    push(kind);
    KwixTextItem* it = p.push_item(KWIX_ITEM_PUSH, at, depth);
    if (!it) return kwix_fail(r, KWIX_OOM, at, "item alloc");
    it->index = index;
    it->kind = kind;
    if (kind != KWIX_KIND_TEXT_STYLE) {
      if (!(it = p.push_item(KWIX_ITEM_OPEN, at, depth))) return kwix_fail(r, KWIX_OOM, at, "item alloc");
      it->index = index;
      it->kind = kind;
    }
    if (kind == KWIX_KIND_TABLE) ++open_tables;
    return KWIX_OK;
  }

  // DC4: pops the text style on top.
  KwixStatus style_pop(uint64_t at) {
    if (depth == 0) return kwix_fail(r, KWIX_BAD_SECTION, at, "DC4 on empty stack");
    if (stack[depth - 1] != KWIX_KIND_TEXT_STYLE)
      return kwix_fail(r, KWIX_BAD_SECTION, at, "DC4 requires text style on stack top");
    --depth;
    return add(KWIX_ITEM_POP, at);
  }

  // ETB: closes the block, table or list item on top.
  KwixStatus block_close(uint64_t at) {
    if (depth == 0) return kwix_fail(r, KWIX_BAD_SECTION, at, "ETB on empty stack");
    uint8_t kind = stack[depth - 1];
    if (kind == KWIX_KIND_TEXT_STYLE) return kwix_fail(r, KWIX_BAD_SECTION, at, "ETB requires block on stack top");
    --depth;
    if (kind == KWIX_KIND_TABLE) --open_tables;
    if (kind == KWIX_KIND_LIST_ITEM) --open_items;
    KwixTextItem* it = p.push_item(KWIX_ITEM_CLOSE, at, depth);
    if (!it) return kwix_fail(r, KWIX_OOM, at, "item alloc");
    it->kind = kind;
    return KWIX_OK;
  }

  // EM: opens a list item.
  KwixStatus item_open(KwixCursor* c, uint8_t b, uint64_t at) {
    KwixSlice pl = {nullptr, 0};
    KwixStatus st = kwix_control_payload(c, b, &pl);
    if (st != KWIX_OK) return kwix_fail(r, st, at, "item_block");
    uint8_t item_type = pl.data[0], index = pl.data[1];
    if (item_type > KWIX_ITEM_TYPE_MAX) return kwix_fail(r, KWIX_BAD_SECTION, at, "reserved item type");
    if (index >= table_count(styles, KWIX_STYLE_TEXT)) return kwix_fail(r, KWIX_BAD_SECTION, at, "style index OOR");
    if (depth >= KWIX_TEXT_MAX_DEPTH) return kwix_fail(r, KWIX_BAD_SECTION, at, "style stack overflow");
    push(KWIX_KIND_LIST_ITEM);
    ++open_items;
    KwixTextItem* it = p.push_item(KWIX_ITEM_OPEN, at, depth);
    if (!it) return kwix_fail(r, KWIX_OOM, at, "item alloc");
    it->index = index;
    it->kind = KWIX_KIND_LIST_ITEM;
    it->extra = item_type;
    return KWIX_OK;
  }

  // SO, CR, SYN, SUB, DLE, NAK: one item that carries its payload.
  KwixStatus payload_item(KwixCursor* c, uint8_t b, uint64_t at) {
    static const char* const kPayloadName[] = {"link payload", "rule payload", "image",
                                               "ai_prompt",    "data_escape",  "element_id"};
    const int which = b == KWIX_CC_SO    ? 0
                      : b == KWIX_CC_CR  ? 1
                      : b == KWIX_CC_SYN ? 2
                      : b == KWIX_CC_SUB ? 3
                      : b == KWIX_CC_DLE ? 4
                                         : 5;
    KwixSlice pl = {nullptr, 0};
    KwixStatus st = kwix_control_payload(c, b, &pl);
    if (st != KWIX_OK) return kwix_fail(r, st, at, kPayloadName[which]);
    uint32_t type = KWIX_ITEM_ELEMENT_ID;
    switch (b) {
      case KWIX_CC_SO:
        if (pl.data[0] > KWIX_LINK_TYPE_MAX) return kwix_fail(r, KWIX_BAD_SECTION, at, "reserved link type");
        link_open = true;
        type = KWIX_ITEM_LINK_START;
        break;
      case KWIX_CC_CR:
        if (pl.data[0] >= table_count(styles, KWIX_STYLE_BORDER))
          return kwix_fail(r, KWIX_BAD_SECTION, at, "border style index OOR");
        type = KWIX_ITEM_RULE;
        break;
      case KWIX_CC_SYN:
        type = KWIX_ITEM_IMAGE;
        break;
      case KWIX_CC_SUB:
        if (pl.data[0] > KWIX_PROMPT_TYPE_MAX) return kwix_fail(r, KWIX_BAD_SECTION, at, "reserved AI prompt type");
        type = KWIX_ITEM_AI_PROMPT;
        break;
      case KWIX_CC_DLE:
        type = KWIX_ITEM_DATA;
        break;
      default:
        break;
    }
    KwixTextItem* it = p.push_item(type, at, depth);
    if (!it) return kwix_fail(r, KWIX_OOM, at, "item alloc");
    it->data = pl;
    if (b == KWIX_CC_SO || b == KWIX_CC_SUB) it->extra = pl.data[0];
    if (b == KWIX_CC_CR || b == KWIX_CC_SYN) it->index = pl.data[0];
    return KWIX_OK;
  }

  // One control code (not ETX) read at `at`.
  KwixStatus control(KwixCursor* c, uint8_t b, uint64_t at) {
    KwixStatus st = screen(b, at);
    if (st != KWIX_OK) return st;
    switch (b) {
      case KWIX_CC_NUL:
      case KWIX_CC_EOT:
        return KWIX_OK;
      case KWIX_CC_DC1:
      case KWIX_CC_DC2:
      case KWIX_CC_DC3:
        return style_push(c, b, at);
      case KWIX_CC_DC4:
        return style_pop(at);
      case KWIX_CC_ETB:
        return block_close(at);
      case KWIX_CC_EM:
        return item_open(c, b, at);
      case KWIX_CC_SI:
        if (!link_open) return kwix_fail(r, KWIX_BAD_SECTION, at, "LINK_END without start");
        link_open = false;
        return add(KWIX_ITEM_LINK_END, at);
      case KWIX_CC_SO:
      case KWIX_CC_CR:
      case KWIX_CC_SYN:
      case KWIX_CC_SUB:
      case KWIX_CC_DLE:
      case KWIX_CC_NAK:
        return payload_item(c, b, at);
      case KWIX_CC_VT:
        return add(KWIX_ITEM_PARAGRAPH, at);
      case KWIX_CC_FF:
        return add(KWIX_ITEM_FORM_FEED, at);
      case KWIX_CC_SOH:
        return add(KWIX_ITEM_MARKER, at);
      case KWIX_CC_RS:
        return add(KWIX_ITEM_NEXT_ROW, at);
      case KWIX_CC_US:
        return add(KWIX_ITEM_NEXT_CELL, at);
      default:
        return kwix_fail(r, KWIX_BAD_SECTION, at, "unknown control code");
    }
  }
};

}  // namespace

KwixStatus kwix_text_parse(const void* data, size_t length, const KwixStyles* styles, KwixArena* arena,
                           KwixTextResult* r) {
  if (!r) return KWIX_BAD_ARGUMENT;
  std::memset(r, 0, sizeof(*r));
  if (!data || !arena) return kwix_fail(r, KWIX_BAD_ARGUMENT, 0, "null argument");
  if (length < 2) return kwix_fail(r, KWIX_TRUNCATED, 0, "text too short");

  KwixCursor c;
  kwix_cursor_init(&c, data, length, 0);
  uint8_t b = 0;
  if (kwix_cursor_u8(&c, &b) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, 0, "STX");
  if (b != KWIX_CC_STX) return kwix_fail(r, KWIX_BAD_SECTION, 0, "missing STX");

  TextParse t(r, arena, styles);
  reserve_items(r, arena, (const uint8_t*)data, length);
  bool saw_etx = false;
  uint64_t etx_offset = 0;
  while (!kwix_cursor_at_end(&c)) {
    uint64_t at = kwix_cursor_offset(&c);
    if (kwix_cursor_u8(&c, &b) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, at, "read");
    if (is_text_byte(b)) {
      if (!t.run_open) {
        t.run_open = true;
        t.run_offset = at;
        t.run_start = c.pos - 1;
      }
      // The rest of the run in one sweep, bounded by the cursor's end.
      while (c.pos < c.end && is_text_byte(*c.pos)) ++c.pos;
      continue;
    }
    if (!t.close_run(c.pos - 1)) return kwix_fail(r, KWIX_OOM, at, "run alloc");
    if (b == KWIX_CC_ETX) {
      saw_etx = true;
      etx_offset = at;
      break;
    }
    KwixStatus st = t.control(&c, b, at);
    if (st != KWIX_OK) return st;
  }
  if (!saw_etx) {
    if (!t.close_run(c.pos)) return kwix_fail(r, KWIX_OOM, kwix_cursor_offset(&c), "run alloc");
    return kwix_fail(r, KWIX_BAD_SECTION, kwix_cursor_offset(&c), "missing ETX");
  }
  if (!kwix_cursor_at_end(&c)) return kwix_fail(r, KWIX_BAD_SECTION, kwix_cursor_offset(&c), "bytes after ETX");
  if (t.depth != 0) return kwix_fail(r, KWIX_BAD_SECTION, etx_offset, "unclosed block at ETX");
  if (t.link_open) return kwix_fail(r, KWIX_BAD_SECTION, etx_offset, "unclosed link at ETX");
  r->status = KWIX_OK;
  return KWIX_OK;
}

namespace {

struct PlainBuffer {
  KwixArena* arena;
  uint8_t* data = nullptr;
  uint64_t length = 0;
  uint64_t capacity = 0;
  bool put(uint8_t b) {
    if (length == capacity) {
      uint64_t next = capacity ? capacity * 2 : 64;
      if (next > SIZE_MAX) return false;
      uint8_t* grown = (uint8_t*)kwix_arena_alloc(arena, (size_t)next);
      if (!grown) return false;
      if (length) std::memcpy(grown, data, (size_t)length);
      data = grown;
      capacity = next;
    }
    data[length++] = b;
    return true;
  }
};

}  // namespace

KwixStatus kwix_text_to_plain(const void* data, size_t length, KwixArena* arena, KwixSlice* out) {
  if (!out) return KWIX_BAD_ARGUMENT;
  out->data = nullptr;
  out->length = 0;
  if (!data || !arena) return KWIX_BAD_ARGUMENT;
  PlainBuffer buf{arena};
  KwixCursor c;
  kwix_cursor_init(&c, data, length, 0);
  uint32_t tables = 0, items = 0;
  KwixStatus st = KWIX_OK;
  if (length > 0 && ((const uint8_t*)data)[0] == KWIX_CC_STX) kwix_cursor_skip(&c, 1);
  while (st == KWIX_OK && !kwix_cursor_at_end(&c)) {
    uint8_t b = 0;
    kwix_cursor_u8(&c, &b);
    if (is_text_byte(b)) {
      if (!buf.put(b)) st = KWIX_OOM;
      continue;
    }
    switch (b) {
      case KWIX_CC_ETX:
        out->data = buf.data;
        out->length = buf.length;
        return KWIX_OK;
      case KWIX_CC_VT:
        if (!buf.put('\n') || !buf.put('\n')) st = KWIX_OOM;
        break;
      case KWIX_CC_DC3:
        if ((st = kwix_control_skip(&c, b)) == KWIX_OK) ++tables;
        break;
      case KWIX_CC_EM:
        if ((st = kwix_control_skip(&c, b)) == KWIX_OK) ++items;
        break;
      case KWIX_CC_ETB:
        if (tables > 0) {
          --tables;
          if (!buf.put('\n')) st = KWIX_OOM;
        } else if (items > 0) {
          --items;
          if (!buf.put('\n')) st = KWIX_OOM;
        }
        break;
      case KWIX_CC_RS:
        if (tables == 0)
          st = KWIX_BAD_SECTION;
        else if (!buf.put('\n'))
          st = KWIX_OOM;
        break;
      case KWIX_CC_US:
        if (tables > 0) {
          if (!buf.put('\t')) st = KWIX_OOM;
        } else if (items > 0) {
          if (!buf.put('\n')) st = KWIX_OOM;
        } else {
          st = KWIX_BAD_SECTION;
        }
        break;
      default:
        st = kwix_control_skip(&c, b);
        break;
    }
  }
  out->data = buf.data;
  out->length = buf.length;
  return st;
}

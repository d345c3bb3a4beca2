#include "kwix/kwix_text.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#include "kwix/kwix_meta.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KWIX_TEXT_VECTOR 1
#else
#define KWIX_TEXT_VECTOR 0
#endif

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

// The item array while a parse fills it, kept apart from the result (which
// every item store could otherwise alias) and written back when it ends.
struct TextParser {
  KwixArena* arena;
  KwixTextItem* items;
  uint32_t count;
  uint32_t capacity;
  KwixTextItem* push_item(uint32_t type, uint64_t offset, uint8_t depth) {
    if (!items || count >= capacity) {
      if (!grow()) return nullptr;
    }
    KwixTextItem* it = &items[count++];
    std::memset(it, 0, sizeof(*it));
    it->type = type;
    it->offset = offset;
    it->depth = depth;
    return it;
  }
  bool grow() {
    uint32_t cap = capacity;
    KwixTextItem* grown = (KwixTextItem*)kwix_arena_grow(arena, items, count, &cap, sizeof(KwixTextItem), 32);
    if (!grown) return false;
    items = grown;
    capacity = cap;
    return true;
  }
};

// Marks of the bytes that are not text, one bit per byte (bit j of word w for
// byte 64w + j), a 64-byte block at a time. `mark` marks `blocks` whole
// blocks; `count` counts, over words of marks, the bytes that are marked or
// follow a marked one: the item bound of reserve_items (`carry` is 1 when the
// byte before the first word is marked, and on return tells the same of the
// last byte).
// `mark_count`, where a path has it, does both in one pass over the bytes.
struct TextKernels {
  void (*mark)(const uint8_t* data, size_t blocks, uint64_t* bits);
  uint64_t (*count)(const uint64_t* bits, size_t words, uint64_t* carry);
  uint64_t (*mark_count)(const uint8_t* data, size_t blocks, uint64_t* bits, uint64_t* carry);
  uint64_t (*copy_mark_count)(const uint8_t* data, uint8_t* copy, size_t blocks, uint64_t* bits, uint64_t* carry);
};

inline uint64_t mark_tail(const uint8_t* p, size_t n) {
  uint64_t marked = 0;
  for (size_t j = 0; j < n; ++j) marked |= (uint64_t)!is_text_byte(p[j]) << j;
  return marked;
}

void mark_blocks_bytes(const uint8_t* data, size_t blocks, uint64_t* bits) {
  for (size_t w = 0; w < blocks; ++w) bits[w] = mark_tail(data + 64 * w, 64);
}

inline uint64_t count_marks_body(const uint64_t* bits, size_t words, uint64_t* carry) {
  uint64_t bound = 0, c = *carry;
  for (size_t w = 0; w < words; ++w) {
    bound += (uint64_t)std::popcount(bits[w] | (bits[w] << 1) | c);
    c = bits[w] >> 63;
  }
  *carry = c;
  return bound;
}

uint64_t count_marks(const uint64_t* bits, size_t words, uint64_t* carry) {
  return count_marks_body(bits, words, carry);
}

#if KWIX_TEXT_VECTOR
#define KWIX_AVX2 __attribute__((target("avx2")))
#define KWIX_AVX512 __attribute__((target("avx512f,avx512bw")))

// Every processor with either vector path counts bits in one instruction.
__attribute__((target("popcnt"))) uint64_t count_marks_popcnt(const uint64_t* bits, size_t words, uint64_t* carry) {
  return count_marks_body(bits, words, carry);
}

KWIX_AVX2 inline uint32_t marks32_avx2(const uint8_t* p) {
  const __m256i v = _mm256_loadu_si256((const __m256i*)p);
  const __m256i low = _mm256_cmpeq_epi8(_mm256_subs_epu8(v, _mm256_set1_epi8(31)), _mm256_setzero_si256());
  const __m256i text = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x09)),  // TAB, LF
                                       _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x0A)));
  return (uint32_t)_mm256_movemask_epi8(_mm256_andnot_si256(text, low));
}

KWIX_AVX2 void mark_blocks_avx2(const uint8_t* data, size_t blocks, uint64_t* bits) {
  for (size_t w = 0; w < blocks; ++w) {
    const uint8_t* p = data + 64 * w;
    bits[w] = (uint64_t)marks32_avx2(p) | (uint64_t)marks32_avx2(p + 32) << 32;
  }
}

KWIX_AVX512 inline uint64_t marks64_avx512(const uint8_t* p) {
  const __m512i v = _mm512_loadu_si512((const void*)p);
  const __mmask64 text = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(0x09)),
                                                _mm512_set1_epi8(1));  // TAB, LF
  return (uint64_t)_mm512_mask_cmple_epu8_mask(~text, v, _mm512_set1_epi8(31));
}

KWIX_AVX512 void mark_blocks_avx512(const uint8_t* data, size_t blocks, uint64_t* bits) {
  for (size_t w = 0; w < blocks; ++w) bits[w] = marks64_avx512(data + 64 * w);
}

__attribute__((target("avx512f,avx512bw,popcnt"))) uint64_t mark_count_avx512(const uint8_t* data, size_t blocks,
                                                                                uint64_t* bits, uint64_t* carry) {
  uint64_t bound = 0, c = *carry;
  for (size_t w = 0; w < blocks; ++w) {
    const uint64_t marked = marks64_avx512(data + 64 * w);
    bits[w] = marked;
    bound += (uint64_t)std::popcount(marked | (marked << 1) | c);
    c = marked >> 63;
  }
  *carry = c;
  return bound;
}

// The same, storing each block it loads at `copy` too.
__attribute__((target("avx512f,avx512bw,popcnt"))) uint64_t copy_mark_count_avx512(const uint8_t* data,
                                                                                     uint8_t* copy, size_t blocks,
                                                                                     uint64_t* bits,
                                                                                     uint64_t* carry) {
  const __m512i tab = _mm512_set1_epi8(0x09), one = _mm512_set1_epi8(1), k31 = _mm512_set1_epi8(31);
  uint64_t bound = 0, c = *carry;
  for (size_t w = 0; w < blocks; ++w) {
    const __m512i v = _mm512_loadu_si512((const void*)(data + 64 * w));
    _mm512_storeu_si512((void*)(copy + 64 * w), v);
    const __mmask64 text = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, tab), one);  // TAB, LF
    const uint64_t marked = (uint64_t)_mm512_mask_cmple_epu8_mask(~text, v, k31);
    bits[w] = marked;
    bound += (uint64_t)std::popcount(marked | (marked << 1) | c);
    c = marked >> 63;
  }
  *carry = c;
  return bound;
}
#endif

#ifdef OMBRIX_FAILPOINTS
std::atomic<int> g_forced_scan{KWIX_TEXT_SCAN_AUTO};
#endif

TextKernels text_kernels() {
  static const TextKernels bytes = {mark_blocks_bytes, count_marks, nullptr, nullptr};
#if KWIX_TEXT_VECTOR
  static const TextKernels avx2 = {mark_blocks_avx2, count_marks_popcnt, nullptr, nullptr};
  static const TextKernels avx512 = {mark_blocks_avx512, count_marks_popcnt, mark_count_avx512,
                                     copy_mark_count_avx512};
  static const bool has_avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  static const bool has_avx512 =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("popcnt");
  const TextKernels best = has_avx512 ? avx512 : has_avx2 ? avx2 : bytes;
#else
  const TextKernels best = bytes;
#endif
#ifdef OMBRIX_FAILPOINTS
  const int forced = g_forced_scan.load(std::memory_order_relaxed);
  if (forced == KWIX_TEXT_SCAN_BYTES) return bytes;
#if KWIX_TEXT_VECTOR
  if (forced == KWIX_TEXT_SCAN_AVX2 && has_avx2) return avx2;
#endif
#endif
  return best;
}

// Marks `n` bytes from `data` (whole blocks through the kernel, the last part
// byte by byte; its bits past `n` stay clear) and counts them.
uint64_t mark_count(const TextKernels& kernels, const uint8_t* data, size_t n, uint64_t* bits, uint64_t* carry) {
  const size_t blocks = n / 64, rest = n % 64;
  uint64_t bound = 0;
  if (kernels.mark_count) {
    bound = kernels.mark_count(data, blocks, bits, carry);
  } else {
    if (blocks) kernels.mark(data, blocks, bits);
    bound = kernels.count(bits, blocks, carry);
  }
  if (rest) {
    const uint64_t marked = mark_tail(data + 64 * blocks, rest);
    bits[blocks] = marked;
    bound += (uint64_t)std::popcount((marked | (marked << 1) | *carry) & ((1ull << rest) - 1));
    *carry = marked >> 63;
  }
  return bound;
}

constexpr size_t kWindowBlocks = 32;
constexpr size_t kWindowBytes = 64 * kWindowBlocks;

// The parser's view of the marks: those of the whole section, made once with
// the item bound, or (when no buffer for them can be had) those of one
// window at a time. The parse takes the marked bytes in order; a run is what
// lies between two of them. Taking the next one clears a bit of a word held
// in a register, so finding a run's end waits on no load and no earlier run.
struct TextMarks {
  TextKernels kernels;
  const uint8_t* data;
  size_t length;
  bool whole = false;
  size_t base = 0;   // the byte of bit 0 of bits[0]
  size_t words = 0;  // words in bits
  uint64_t* bits = window;
  std::unique_ptr<uint64_t[]> heap;
  uint64_t window[kWindowBlocks];

  // Where the parse is in the marks; a local of the parse loop, so that it
  // stays in registers.
  struct Cursor {
    const uint64_t* bits;
    size_t base, words, word;
    uint64_t pending;  // the marks of bits[word] not yet taken
  };

  TextMarks(const TextKernels& k, const uint8_t* d, size_t n) : kernels(k), data(d), length(n) {}

  // Marks the section (or, without a buffer, only counts, a window at a
  // time) and returns the item bound: the bytes that are marked or follow a
  // marked one, plus one. With `source`, the section is first copied from
  // there to `data` (in the marking pass where the kernel can).
  uint64_t prepare(const uint8_t* source = nullptr) {
    uint64_t carry = 1;  // the first byte has no text before it
    const size_t all = (length + 63) / 64;
    whole = true;
#ifdef OMBRIX_FAILPOINTS
    whole = g_forced_scan.load(std::memory_order_relaxed) != KWIX_TEXT_SCAN_WINDOWS;
#endif
    if (whole && all > kWindowBlocks) {
      heap.reset(new (std::nothrow) uint64_t[all]);
      bits = heap.get();
      whole = bits != nullptr;
    }
    uint64_t bound = 1;
    if (source && whole && kernels.copy_mark_count) {
      const size_t blocks = length / 64;
      bound += kernels.copy_mark_count(source, const_cast<uint8_t*>(data), blocks, bits, &carry);
      std::memcpy(const_cast<uint8_t*>(data) + 64 * blocks, source + 64 * blocks, length % 64);
      bound += mark_count(kernels, data + 64 * blocks, length % 64, bits + blocks, &carry);
      words = all;
      return bound;
    }
    if (source) std::memcpy(const_cast<uint8_t*>(data), source, length);
    if (whole) {
      bound += mark_count(kernels, data, length, bits, &carry);
      words = all;
    } else {
      bits = window;
      for (size_t at = 0; at < length; at += kWindowBytes) {
        const size_t n = length - at < kWindowBytes ? length - at : kWindowBytes;
        bound += mark_count(kernels, data + at, n, window, &carry);
      }
      load_window(0);
    }
    return bound;
  }

  // At the first byte.
  Cursor start() const { return Cursor{bits, base, words, 0, bits[0]}; }

  // Marks the window that holds byte `at`; false past the end.
  bool load_window(size_t at) {
    if (whole || at >= length) return false;
    base = at / kWindowBytes * kWindowBytes;
    const size_t n = length - base < kWindowBytes ? length - base : kWindowBytes;
    const size_t blocks = n / 64;
    if (blocks) kernels.mark(data + base, blocks, window);
    words = blocks;
    if (n % 64) window[words++] = mark_tail(data + base + 64 * blocks, n % 64);
    return true;
  }

  // The next marked byte; `length` when none is left (and on every later call).
  size_t take(Cursor& m) {
    while (m.pending == 0) {
      if (m.word + 1 < m.words) {
        ++m.word;
      } else if (load_window(m.base + 64 * m.words)) {
        m.base = base;
        m.words = words;
        m.word = 0;
      } else {
        return length;
      }
      m.pending = m.bits[m.word];
    }
    const size_t at = m.base + 64 * m.word + (size_t)std::countr_zero(m.pending);
    m.pending &= m.pending - 1;
    return at;
  }

  // The first marked byte at or after `i`, dropping those before it (the
  // bytes of a payload the parse has read).
  size_t seek(Cursor& m, size_t i) {
    if (i >= length) return length;
    if (i >= m.base + 64 * m.words) {
      if (!load_window(i)) return length;
      m.base = base;
      m.words = words;
    }
    m.word = (i - m.base) / 64;
    m.pending = m.bits[m.word] & (~0ull << ((i - m.base) % 64));
    return take(m);
  }
};

// Sizes the item array once, before parsing, from the bound: every item
// starts at a control byte or is a run that starts after one. Growing by
// doubling instead leaves dead copies that a fresh arena pays for in new
// pages. Large bounds are clipped (the array still grows past them), and a
// reservation the arena refuses is simply skipped.
void reserve_items(KwixTextResult* r, KwixArena* arena, uint64_t bound, size_t length) {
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
  uint32_t max_depth = 0;
  bool link_open = false;

  // Takes over the item array `result` holds (reserved or none).
  TextParse(KwixTextResult* result, KwixArena* arena, const KwixStyles* s)
      : p{arena, result->items, result->count, result->capacity}, styles(s), r(result) {}

  // Hands the items over to the result.
  void finish() {
    r->items = p.items;
    r->count = p.count;
    r->capacity = p.capacity;
    r->max_depth = max_depth;
  }

  void push(uint8_t kind) {
    stack[depth++] = kind;
    if (depth > max_depth) max_depth = depth;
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
    KwixStatus st = kwix_cursor_slice(c, 1, &pl);  // the style index
    if (st != KWIX_OK) return kwix_fail(r, st, at, "style payload");
    int table = b == KWIX_CC_DC1 ? KWIX_STYLE_TEXT : b == KWIX_CC_DC2 ? KWIX_STYLE_COMPOSITE : KWIX_STYLE_TABLE;
    uint8_t kind = b == KWIX_CC_DC1 ? KWIX_KIND_TEXT_STYLE : b == KWIX_CC_DC2 ? KWIX_KIND_BLOCK : KWIX_KIND_TABLE;
    return style_push_index(kind, table, pl.data[0], at);
  }

  // A push of `kind` whose index (read) names a record of style table `table`.
  KwixStatus style_push_index(uint8_t kind, int table, uint8_t index, uint64_t at) {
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

  // The section after its STX. The marks find each run's end; control codes
  // and their payloads are read through a cursor, so no read passes the end.
  // Runs, paragraph breaks and text style pushes and pops (styled prose) are
  // appended here with the item array and the depth held in locals: item
  // stores are byte stores, which the compiler must assume alias any member,
  // so through `p` every item would reload the array state. The rest goes
  // through the steps, with the locals written back first.
  KwixStatus section(const uint8_t* bytes, size_t length, TextMarks& marks) {
    KwixCursor c;
    kwix_cursor_init(&c, bytes, length, 0);
    size_t i = 1;
    bool saw_etx = false;
    uint64_t etx_offset = 0;
    TextMarks::Cursor m = marks.start();
    size_t stop = marks.take(m);
    const uint32_t text_styles = table_count(styles, KWIX_STYLE_TEXT);
    KwixTextItem* items = p.items;
    uint32_t count = p.count, capacity = p.capacity;
    uint8_t d = depth;
    // A slot for one more item; null when the arena cannot grow the array.
    auto slot = [&]() -> KwixTextItem* {
      if (!items || count >= capacity) {
        p.count = count;
        if (!p.grow()) return nullptr;
        items = p.items;
        capacity = p.capacity;
      }
      return &items[count++];
    };
    auto put = [&](KwixTextItem* it, uint32_t type, uint64_t at, KwixSlice data, uint8_t index, uint8_t kind) {
      it->type = type;
      it->offset = at;
      it->data = data;
      it->index = index;
      it->kind = kind;
      it->depth = d;
      it->extra = 0;
    };
    auto fail = [&](KwixStatus st, uint64_t at, const char* message) {
      p.count = count;
      depth = d;
      return kwix_fail(r, st, at, message);
    };
    for (;;) {
      while (stop < i) stop = i - stop <= 64 ? marks.take(m) : marks.seek(m, i);  // inside a payload read
      if (stop > i) {
        KwixTextItem* it = slot();
        if (!it) return fail(KWIX_OOM, stop, "run alloc");
        put(it, KWIX_ITEM_RUN, i, KwixSlice{bytes + i, stop - i}, 0, 0);
      }
      i = stop;
      if (i >= length) break;
      // The codes of styled prose first, straight from the bytes; the rest
      // through their steps.
      const uint8_t b = bytes[i];
      KwixStatus st = KWIX_OK;
      switch (b) {
        case KWIX_CC_VT: {  // allowed anywhere
          KwixTextItem* it = slot();
          if (!it) return fail(KWIX_OOM, i, "item alloc");
          put(it, KWIX_ITEM_PARAGRAPH, i++, KwixSlice{nullptr, 0}, 0, 0);
          break;
        }
        case KWIX_CC_DC4: {
          if (d == 0) return fail(KWIX_BAD_SECTION, i, "DC4 on empty stack");
          if (stack[d - 1] != KWIX_KIND_TEXT_STYLE)
            return fail(KWIX_BAD_SECTION, i, "DC4 requires text style on stack top");
          --d;
          KwixTextItem* it = slot();
          if (!it) return fail(KWIX_OOM, i, "item alloc");
          put(it, KWIX_ITEM_POP, i++, KwixSlice{nullptr, 0}, 0, 0);
          break;
        }
        case KWIX_CC_DC1: {
          if (length - i < 2) return fail(KWIX_TRUNCATED, i, "style payload");
          const uint8_t index = bytes[i + 1];
          if (index >= text_styles) return fail(KWIX_BAD_SECTION, i, "style index OOR");
          if (d >= KWIX_TEXT_MAX_DEPTH) return fail(KWIX_BAD_SECTION, i, "style stack overflow");
          stack[d++] = KWIX_KIND_TEXT_STYLE;
          if (d > max_depth) max_depth = d;
          KwixTextItem* it = slot();
          if (!it) return fail(KWIX_OOM, i, "item alloc");
          put(it, KWIX_ITEM_PUSH, i, KwixSlice{nullptr, 0}, index, KWIX_KIND_TEXT_STYLE);
          i += 2;
          break;
        }
        case KWIX_CC_ETX:
          saw_etx = true;
          etx_offset = i++;
          break;
        default:
          p.count = count;
          depth = d;
          c.pos = bytes + i + 1;
          st = control(&c, b, i);
          i = (size_t)(c.pos - bytes);
          items = p.items;
          count = p.count;
          capacity = p.capacity;
          d = depth;
          break;
      }
      if (st != KWIX_OK) return st;
      if (saw_etx) break;
      stop = marks.take(m);
    }
    p.count = count;
    depth = d;
    if (!saw_etx) return kwix_fail(r, KWIX_BAD_SECTION, length, "missing ETX");
    if (i != length) return kwix_fail(r, KWIX_BAD_SECTION, i, "bytes after ETX");
    if (depth != 0) return kwix_fail(r, KWIX_BAD_SECTION, etx_offset, "unclosed block at ETX");
    if (link_open) return kwix_fail(r, KWIX_BAD_SECTION, etx_offset, "unclosed link at ETX");
    r->status = KWIX_OK;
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

namespace {

// The parse, of `data` itself or (with `source`) of the copy of `source`
// that it makes at `data`.
KwixStatus text_parse(const uint8_t* source, void* data, size_t length, const KwixStyles* styles, KwixArena* arena,
                      KwixTextResult* r) {
  if (!r) return KWIX_BAD_ARGUMENT;
  std::memset(r, 0, sizeof(*r));
  // A section that is not parsed is still copied whole.
  if (source && data && (!arena || length < 2 || source[0] != KWIX_CC_STX)) std::memcpy(data, source, length);
  if (!data || !arena) return kwix_fail(r, KWIX_BAD_ARGUMENT, 0, "null argument");
  const uint8_t* bytes = (const uint8_t*)data;
  if (length < 2) return kwix_fail(r, KWIX_TRUNCATED, 0, "text too short");
  if ((source ? source[0] : bytes[0]) != KWIX_CC_STX) return kwix_fail(r, KWIX_BAD_SECTION, 0, "missing STX");

  TextMarks marks(text_kernels(), bytes, length);
  reserve_items(r, arena, marks.prepare(source), length);
  TextParse t(r, arena, styles);
  KwixStatus st = t.section(bytes, length, marks);
  t.finish();
  return st;
}

}  // namespace

KwixStatus kwix_text_parse(const void* data, size_t length, const KwixStyles* styles, KwixArena* arena,
                           KwixTextResult* r) {
  return text_parse(nullptr, const_cast<void*>(data), length, styles, arena, r);
}

KwixStatus kwix_text_parse_copy(const void* source, void* copy, size_t length, const KwixStyles* styles,
                                KwixArena* arena, KwixTextResult* r) {
  if (!source || !copy) {
    if (r) std::memset(r, 0, sizeof(*r));
    return r ? kwix_fail(r, KWIX_BAD_ARGUMENT, 0, "null argument") : KWIX_BAD_ARGUMENT;
  }
  return text_parse((const uint8_t*)source, copy, length, styles, arena, r);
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

#ifdef OMBRIX_FAILPOINTS
void kwix_text_test_set_scan(int scan) { g_forced_scan.store(scan, std::memory_order_relaxed); }
#endif

// The KWIX byte cursor: bounded little-endian reads over a caller buffer that
// the cursor never copies or owns (the buffer must outlive every slice taken
// from it). Every parser of the codec reads through one, so no read can pass
// the end of the data. Also the checked 64-bit sum and product the parsers use
// for declared lengths.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kwix/kwix_status.h"

// A view into a caller buffer or an arena: `length` bytes at `data`.
struct KwixSlice {
  const uint8_t* data;
  uint64_t length;
};

struct KwixCursor {
  const uint8_t* start;
  const uint8_t* pos;
  const uint8_t* end;  // start + length; null when start is null
  uint64_t base;       // added to every offset the cursor reports
};

// Position (the position and one-byte reads are defined here so that the
// per-byte loops of the parsers inline them)
void kwix_cursor_init(KwixCursor* cursor, const void* data, size_t length, uint64_t base_offset);
// True for a non-null cursor over a non-null buffer.
inline bool kwix_cursor_valid(const KwixCursor* c) { return c && c->start && c->pos && c->end; }
inline uint64_t kwix_cursor_offset(const KwixCursor* cursor) {
  if (!kwix_cursor_valid(cursor)) return cursor ? cursor->base : 0;
  return (uint64_t)(cursor->pos - cursor->start) + cursor->base;
}
// 0 when invalid.
inline uint64_t kwix_cursor_remaining(const KwixCursor* cursor) {
  if (!kwix_cursor_valid(cursor) || cursor->pos > cursor->end) return 0;
  return (uint64_t)(cursor->end - cursor->pos);
}
// 1 also when invalid.
inline int kwix_cursor_at_end(const KwixCursor* cursor) { return kwix_cursor_remaining(cursor) == 0 ? 1 : 0; }

// Reads: KWIX_BAD_ARGUMENT for a null cursor or output, KWIX_TRUNCATED when the
// bytes run out. A multi-byte read that fails part-way has already stepped
// over the bytes that were there; every other failure leaves the cursor where
// it was.
inline KwixStatus kwix_cursor_u8(KwixCursor* cursor, uint8_t* out) {
  if (!cursor || !out) return KWIX_BAD_ARGUMENT;
  if (kwix_cursor_remaining(cursor) < 1) return KWIX_TRUNCATED;
  *out = *cursor->pos++;
  return KWIX_OK;
}
KwixStatus kwix_cursor_u16(KwixCursor* cursor, uint16_t* out);
KwixStatus kwix_cursor_u32(KwixCursor* cursor, uint32_t* out);
KwixStatus kwix_cursor_slice(KwixCursor* cursor, uint64_t n, KwixSlice* out);
KwixStatus kwix_cursor_skip(KwixCursor* cursor, uint64_t n);
// Steps back; KWIX_BAD_ARGUMENT when that would pass the start.
KwixStatus kwix_cursor_unget(KwixCursor* cursor, uint64_t n);
// Reads one byte: KWIX_OK when it equals `byte`, KWIX_BAD_SECTION when not,
// KWIX_TRUNCATED at the end.
KwixStatus kwix_cursor_expect(KwixCursor* cursor, uint8_t byte);

// Checked arithmetic: KWIX_LIMIT_EXCEEDED on overflow, KWIX_BAD_ARGUMENT for a
// null output.
KwixStatus kwix_add_checked(uint64_t a, uint64_t b, uint64_t* out);
KwixStatus kwix_mul_checked(uint64_t a, uint64_t b, uint64_t* out);

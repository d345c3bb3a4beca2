/*
 * Reads little-endian numbers and slices from a borrowed byte range and reports a status instead
 * of running past its end. Numbers are put together from single-byte reads, while slices and skips
 * test the whole length before they move. Outputs are written only on success. The checked sum and
 * product let callers work out sizes without wrapping.
 */
#include "kwix/kwix_cursor.h"

void kwix_cursor_init(KwixCursor* cursor, const void* data, size_t length, uint64_t base_offset) {
  if (!cursor) return;
  cursor->start = (const uint8_t*)data;
  cursor->pos = cursor->start;
  // Null data gives an empty range whatever length says.
  cursor->end = cursor->start ? cursor->start + length : nullptr;
  cursor->base = base_offset;
}

KwixStatus kwix_cursor_u16(KwixCursor* cursor, uint16_t* out) {
  if (!cursor || !out) return KWIX_BAD_ARGUMENT;
  uint8_t b0 = 0, b1 = 0;
  KwixStatus st = kwix_cursor_u8(cursor, &b0);
  // If this second read fails, the first byte is not put back.
  if (st == KWIX_OK) st = kwix_cursor_u8(cursor, &b1);
  if (st != KWIX_OK) return st;
  *out = (uint16_t)(b0 | (b1 << 8));
  return KWIX_OK;
}

KwixStatus kwix_cursor_u32(KwixCursor* cursor, uint32_t* out) {
  if (!cursor || !out) return KWIX_BAD_ARGUMENT;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b = 0;
    KwixStatus st = kwix_cursor_u8(cursor, &b);
    if (st != KWIX_OK) return st;
    // The cast comes before the shift because a byte of 0x80 or more shifted by 24 would overflow
    // int.
    v |= (uint32_t)b << (8 * i);
  }
  *out = v;
  return KWIX_OK;
}

KwixStatus kwix_cursor_slice(KwixCursor* cursor, uint64_t n, KwixSlice* out) {
  if (!cursor || !out) return KWIX_BAD_ARGUMENT;
  // Compares n with what is left; adding a huge n to pos first could overflow the pointer.
  if (!kwix_cursor_valid(cursor) || kwix_cursor_remaining(cursor) < n) return KWIX_TRUNCATED;
  // Points into the cursor's data, with no copy, so the slice is valid as long as that buffer.
  out->data = cursor->pos;
  out->length = n;
  cursor->pos += n;
  return KWIX_OK;
}

KwixStatus kwix_cursor_skip(KwixCursor* cursor, uint64_t n) {
  if (!cursor) return KWIX_BAD_ARGUMENT;
  if (!kwix_cursor_valid(cursor) || kwix_cursor_remaining(cursor) < n) return KWIX_TRUNCATED;
  cursor->pos += n;
  return KWIX_OK;
}

KwixStatus kwix_cursor_unget(KwixCursor* cursor, uint64_t n) {
  if (!kwix_cursor_valid(cursor)) return KWIX_BAD_ARGUMENT;
  if ((uint64_t)(cursor->pos - cursor->start) < n) return KWIX_BAD_ARGUMENT;
  cursor->pos -= n;
  return KWIX_OK;
}

// The byte is consumed even when it is the wrong one.
KwixStatus kwix_cursor_expect(KwixCursor* cursor, uint8_t byte) {
  if (!cursor) return KWIX_BAD_ARGUMENT;
  uint8_t b = 0;
  KwixStatus st = kwix_cursor_u8(cursor, &b);
  if (st != KWIX_OK) return st;
  return b == byte ? KWIX_OK : KWIX_BAD_SECTION;
}

KwixStatus kwix_add_checked(uint64_t a, uint64_t b, uint64_t* out) {
  if (!out) return KWIX_BAD_ARGUMENT;
  if (a > UINT64_MAX - b) return KWIX_LIMIT_EXCEEDED;
  *out = a + b;
  return KWIX_OK;
}

KwixStatus kwix_mul_checked(uint64_t a, uint64_t b, uint64_t* out) {
  if (!out) return KWIX_BAD_ARGUMENT;
  // The test for zero guards the division. For a = 2 the largest b allowed is 2^63 - 1.
  if (a != 0 && b > UINT64_MAX / a) return KWIX_LIMIT_EXCEEDED;
  *out = a * b;
  return KWIX_OK;
}

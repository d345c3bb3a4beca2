/*
 * Checks the arena's padding, growth, cap and reset through its public fields as well as its
 * return values, then the bounds and error codes of the byte cursor, the overflow-checked
 * arithmetic and the status and warning names. The arena tests build their own small arenas, so
 * the expected counts follow from the sizes passed in. Within a test the order matters, since
 * later checks rely on the bytes already taken or read.
 */
#include "kwix/kwix_arena.h"

#include <gtest/gtest.h>

#include <cstring>

#include "kwix/kwix_cursor.h"
#include "kwix/kwix_status.h"

namespace {

TEST(KwixArena, ZeroByteAllocIsAlignedAndUsesOneByte) {
  KwixArena a;
  ASSERT_EQ(kwix_arena_init(&a, 64), KWIX_OK);
  void* p = kwix_arena_alloc(&a, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ((uintptr_t)p % 8, 0u);
  EXPECT_EQ(a.current->used, 1u);
  void* q = kwix_arena_alloc(&a, 3);
  EXPECT_EQ((uintptr_t)q % 8, 0u);
  EXPECT_EQ(a.current->used, 11u);  // 1, padding to 8, then 3
  kwix_arena_free(&a);
}

TEST(KwixArena, GrowsByAppendingDoubledBlocks) {
  KwixArena a;
  ASSERT_EQ(kwix_arena_init(&a, 16), KWIX_OK);
  // Fills the first block to its last byte, so the next request has to append one.
  ASSERT_NE(kwix_arena_alloc(&a, 16), nullptr);
  EXPECT_EQ(kwix_arena_block_count(a.first), 0u);
  // Next block starts from the last capacity (16) and doubles to fit n + 7.
  void* p = kwix_arena_alloc(&a, 40);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kwix_arena_block_count(a.first), 1u);
  // 40 + 7 is 47, which 32 cannot hold, so doubling stops at 64.
  EXPECT_EQ(a.current->capacity, 64u);
  std::memset(p, 0xAB, 40);
  // Reset keeps blocks; the first block serves again.
  kwix_arena_reset(&a);
  EXPECT_EQ(a.current, a.first);
  EXPECT_EQ(a.first->used, 0u);
  // A request too big for the first block walks on to the kept second block.
  EXPECT_NE(kwix_arena_alloc(&a, 50), nullptr);
  // Still one chained block: the 50 bytes came from the kept 64-byte block, not from a new one.
  EXPECT_EQ(kwix_arena_block_count(a.first), 1u);
  kwix_arena_free(&a);
  EXPECT_EQ(a.first, nullptr);
  EXPECT_EQ(kwix_arena_alloc(&a, 1), nullptr);
  kwix_arena_free(&a);  // twice is safe
  kwix_arena_free(nullptr);
}

TEST(KwixArena, CallerBufferNeverGrows) {
  // The alignment keeps padding at zero. A buffer starting off an 8-byte boundary could lose up to
  // 7 bytes, and the 60-byte request might then not fit in 64.
  alignas(8) uint8_t buf[64];
  KwixArena a;
  kwix_arena_init_buffer(&a, buf, sizeof(buf));
  EXPECT_EQ(a.may_grow, 0);
  uint8_t* p = (uint8_t*)kwix_arena_alloc(&a, 60);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(p, buf);
  EXPECT_LE(p + 60, buf + sizeof(buf));
  // Only 4 bytes are left, and with may_grow at 0 the arena gives up instead of appending.
  EXPECT_EQ(kwix_arena_alloc(&a, 8), nullptr);
  EXPECT_EQ(a.first->next, nullptr);
  kwix_arena_free(&a);  // leaves the caller buffer alone

  KwixArena empty;
  kwix_arena_init_buffer(&empty, nullptr, 16);
  EXPECT_EQ(kwix_arena_alloc(&empty, 1), nullptr);
}

TEST(KwixArena, CapRefusesGrowthPastMaxBytes) {
  KwixArena a;
  ASSERT_EQ(kwix_arena_init(&a, 1024), KWIX_OK);
  EXPECT_EQ(a.max_bytes, KWIX_ARENA_MAX_BYTES);
  a.max_bytes = 4096;
  EXPECT_NE(kwix_arena_alloc(&a, 1000), nullptr);
  // A doubled block that would pass the cap shrinks to what is left.
  EXPECT_NE(kwix_arena_alloc(&a, 2500), nullptr);
  // 2500 + 7 needs 2507, so 1024 doubles to 4096. Only 4096 - 1024 = 3072 bytes remain under the
  // cap, so the block gets 3072 and heap_bytes lands exactly on 4096.
  EXPECT_LE(a.heap_bytes, 4096u);
  // The second block has 572 bytes left and the cap has no room for a third.
  EXPECT_EQ(kwix_arena_alloc(&a, 1024), nullptr);
  // SIZE_MAX / 2 is above SIZE_MAX / 4, so the product check refuses this before any allocation is
  // tried.
  EXPECT_EQ(kwix_arena_alloc_zeroed(&a, SIZE_MAX / 2, 4), nullptr);
  kwix_arena_free(&a);

  EXPECT_EQ(kwix_arena_init(&a, (size_t)KWIX_ARENA_MAX_BYTES + 1), KWIX_OOM);
  kwix_arena_free(&a);
  EXPECT_EQ(kwix_arena_init(nullptr, 8), KWIX_BAD_ARGUMENT);
}

TEST(KwixArena, HugeRequestsFailWithoutTouchingTheHeap) {
  KwixArena a;
  ASSERT_EQ(kwix_arena_init(&a, 64), KWIX_OK);
  // Each request stops at a different guard. This one fails because adding 7 would overflow.
  EXPECT_EQ(kwix_arena_alloc(&a, SIZE_MAX), nullptr);
  // The largest size that passes the rounding check; with a 64-bit size_t it fails when capacity
  // can no longer double.
  EXPECT_EQ(kwix_arena_alloc(&a, SIZE_MAX - 7), nullptr);
  // Doubling reaches this size, but it is far beyond the room left under the cap.
  EXPECT_EQ(kwix_arena_alloc(&a, (size_t)1 << 40), nullptr);
  EXPECT_EQ(kwix_arena_block_count(a.first), 0u);
  kwix_arena_free(&a);
}

TEST(KwixArena, WarningListStopsAt64) {
  KwixArena a;
  ASSERT_EQ(kwix_arena_init(&a, 256), KWIX_OK);
  KwixWarnings w = {};
  // Capacities 8, 16, 32 and 64 take 16 + 32 + 64 + 128 = 240 bytes in all, since old copies stay
  // in the arena, so the 256-byte block is enough.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(kwix_warnings_add(&w, &a, (uint16_t)(i % 7 + 1)), KWIX_OK);
  EXPECT_EQ(w.count, 64u);
  EXPECT_EQ(w.capacity, 64u);
  // Index 63 holds the code added at i = 63, which shows that later codes did not overwrite the
  // last entry.
  EXPECT_EQ(w.codes[63], 63 % 7 + 1);
  kwix_arena_free(&a);
}

TEST(KwixCursor, ReadsAndBounds) {
  const uint8_t data[] = {0x01, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x9A};
  KwixCursor c;
  kwix_cursor_init(&c, data, sizeof(data), 100);
  uint8_t b;
  uint16_t h;
  uint32_t w;
  ASSERT_EQ(kwix_cursor_u8(&c, &b), KWIX_OK);
  EXPECT_EQ(b, 1);
  ASSERT_EQ(kwix_cursor_u16(&c, &h), KWIX_OK);
  // The bytes 0x34, 0x12 give 0x1234: multi-byte reads are little-endian.
  EXPECT_EQ(h, 0x1234);
  ASSERT_EQ(kwix_cursor_u32(&c, &w), KWIX_OK);
  EXPECT_EQ(w, 0x12345678u);
  // Offsets include the base given at init: 100 plus 1 + 2 + 4 bytes read.
  EXPECT_EQ(kwix_cursor_offset(&c), 107u);
  EXPECT_EQ(kwix_cursor_remaining(&c), 1u);
  // A 16-bit read with one byte left fails, having stepped over that byte.
  EXPECT_EQ(kwix_cursor_u16(&c, &h), KWIX_TRUNCATED);
  EXPECT_EQ(kwix_cursor_at_end(&c), 1);
  // The cursor is also at its end here, so a null output is reported ahead of truncation.
  EXPECT_EQ(kwix_cursor_u8(&c, nullptr), KWIX_BAD_ARGUMENT);
  EXPECT_EQ(kwix_cursor_u8(nullptr, &b), KWIX_BAD_ARGUMENT);

  // Unget past the start fails and leaves the position.
  kwix_cursor_init(&c, data, sizeof(data), 0);
  ASSERT_EQ(kwix_cursor_skip(&c, 2), KWIX_OK);
  EXPECT_EQ(kwix_cursor_unget(&c, 3), KWIX_BAD_ARGUMENT);
  EXPECT_EQ(kwix_cursor_offset(&c), 2u);
  EXPECT_EQ(kwix_cursor_unget(&c, 2), KWIX_OK);
  EXPECT_EQ(kwix_cursor_skip(&c, 9), KWIX_TRUNCATED);
  // Unlike the short 16-bit read above, a skip that is too long does not move the cursor.
  EXPECT_EQ(kwix_cursor_offset(&c), 0u);
  KwixSlice s;
  EXPECT_EQ(kwix_cursor_slice(&c, 9, &s), KWIX_TRUNCATED);
  ASSERT_EQ(kwix_cursor_slice(&c, 8, &s), KWIX_OK);
  // The slice points into the input and is not a copy, so the input must outlive it.
  EXPECT_EQ(s.data, data);
  EXPECT_EQ(s.length, 8u);

  kwix_cursor_init(&c, data, sizeof(data), 0);
  EXPECT_EQ(kwix_cursor_expect(&c, 0x01), KWIX_OK);
  // Fails because the first match consumed 0x01 and the next byte is 0x34.
  EXPECT_EQ(kwix_cursor_expect(&c, 0x01), KWIX_BAD_SECTION);
  kwix_cursor_init(&c, data, 0, 0);
  EXPECT_EQ(kwix_cursor_expect(&c, 0x01), KWIX_TRUNCATED);
  EXPECT_EQ(kwix_cursor_expect(nullptr, 0x01), KWIX_BAD_ARGUMENT);
}

TEST(KwixCursor, NullStartFailsEveryRead) {
  KwixCursor c;
  kwix_cursor_init(&c, nullptr, 10, 0);
  // The length of 10 is ignored when the start is null.
  EXPECT_EQ(c.end, nullptr);
  EXPECT_EQ(kwix_cursor_remaining(&c), 0u);
  EXPECT_EQ(kwix_cursor_at_end(&c), 1);
  uint8_t b;
  KwixSlice s;
  EXPECT_EQ(kwix_cursor_u8(&c, &b), KWIX_TRUNCATED);
  // Even zero-length requests fail on a null start, so success implies a real input pointer.
  EXPECT_EQ(kwix_cursor_slice(&c, 0, &s), KWIX_TRUNCATED);
  EXPECT_EQ(kwix_cursor_skip(&c, 0), KWIX_TRUNCATED);
  EXPECT_EQ(kwix_cursor_unget(&c, 0), KWIX_BAD_ARGUMENT);
}

TEST(KwixCursor, CheckedArithmetic) {
  uint64_t out = 0;
  EXPECT_EQ(kwix_add_checked(UINT64_MAX - 1, 1, &out), KWIX_OK);
  EXPECT_EQ(out, UINT64_MAX);
  EXPECT_EQ(kwix_add_checked(UINT64_MAX, 1, &out), KWIX_LIMIT_EXCEEDED);
  // 2^63 still fits in 64 bits, while the next product, 2^64, is one past the largest value.
  EXPECT_EQ(kwix_mul_checked(1ull << 32, 1ull << 31, &out), KWIX_OK);
  EXPECT_EQ(kwix_mul_checked(1ull << 32, 1ull << 32, &out), KWIX_LIMIT_EXCEEDED);
  EXPECT_EQ(kwix_mul_checked(0, UINT64_MAX, &out), KWIX_OK);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(kwix_add_checked(1, 1, nullptr), KWIX_BAD_ARGUMENT);
  EXPECT_EQ(kwix_mul_checked(1, 1, nullptr), KWIX_BAD_ARGUMENT);
}

TEST(KwixStatusNames, KnownAndUnknown) {
  EXPECT_STREQ(kwix_status_name(0), "ok");
  EXPECT_STREQ(kwix_status_name(7), "limit_exceeded");
  EXPECT_STREQ(kwix_status_name(14), "unsupported_feature");
  // 14 is the last named status, so 15 and -1 test both sides of the range.
  EXPECT_STREQ(kwix_status_name(15), "unknown");
  EXPECT_STREQ(kwix_status_name(-1), "unknown");
  // Status 0 has a name but warning code 0 does not.
  EXPECT_STREQ(kwix_warning_name(0), "unknown_warning");
  EXPECT_STREQ(kwix_warning_name(4), "annotation_on_wire");
  EXPECT_STREQ(kwix_warning_name(7), "font_fallback");
  EXPECT_STREQ(kwix_warning_name(8), "unknown_warning");
}

}  // namespace

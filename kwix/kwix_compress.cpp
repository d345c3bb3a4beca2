/*
 * Wraps zlib for whole buffers and cuts the inflated blob into styles and text. Both directions
 * set up their stream with the same helper, take the output buffer from the arena and hand it out
 * only once zlib has reported the end of the stream. A failure after the allocation leaves that
 * buffer in the arena.
 */
#include "kwix/kwix_compress.h"

#include <zlib.h>

#include <cstring>

#include "kwix/kwix_meta.h"

namespace {
constexpr int kDeflateLevel = 9;

// A stream over one whole input buffer into one whole output buffer; a null
// input (length 0) reads from a byte of its own.
void stream_over(z_stream* zs, const void* in, uint64_t in_length, uint8_t* out, uint64_t out_length) {
  static const uint8_t kEmpty = 0;
  // Zeroed zalloc, zfree and opaque make zlib use its own allocator; the init calls read them, so
  // this comes first.
  std::memset(zs, 0, sizeof *zs);
  zs->next_in = (Bytef*)(in ? in : &kEmpty);
  // uInt has 32 bits, so callers check both lengths against their limits before they get here.
  zs->avail_in = (uInt)in_length;
  zs->next_out = out;
  zs->avail_out = (uInt)out_length;
}
}  // namespace

KwixStatus kwix_zlib_inflate(const void* blob, uint64_t comp_length, uint64_t decomp_length, KwixArena* arena,
                             const uint8_t** out, uint64_t* out_length) {
  if (!out || !out_length || !arena || (!blob && comp_length)) return KWIX_BAD_ARGUMENT;
  *out = nullptr;
  *out_length = 0;
  if (decomp_length > KWIX_DECOMP_MAX_BYTES || comp_length > 0xFFFFFFFFull) return KWIX_LIMIT_EXCEEDED;
  // At least one byte, because zlib refuses a null output pointer even when no output is expected.
  uint8_t* dest = (uint8_t*)kwix_arena_alloc(arena, decomp_length ? (size_t)decomp_length : 1);
  if (!dest) return KWIX_OOM;

  z_stream zs;
  stream_over(&zs, blob, comp_length, dest, decomp_length);
  if (inflateInit(&zs) != Z_OK) return KWIX_BAD_SECTION;
  int rc = inflate(&zs, Z_FINISH);
  uint64_t produced = zs.total_out;
  uInt left_in = zs.avail_in;
  inflateEnd(&zs);
  // With decomp_length 100, a stream of 110 bytes runs out of room and fails here; one of 90 ends
  // properly and fails the next check.
  if (rc != Z_STREAM_END || left_in != 0) return KWIX_BAD_SECTION;
  if (produced != decomp_length) return KWIX_BAD_LENGTH;
  *out = dest;
  *out_length = produced;
  return KWIX_OK;
}

KwixStatus kwix_zlib_deflate(const void* data, uint64_t length, KwixArena* arena, const uint8_t** out,
                             uint64_t* out_length) {
  if (!out || !out_length || !arena || (!data && length)) return KWIX_BAD_ARGUMENT;
  *out = nullptr;
  *out_length = 0;
  if (length > 0xFFFFFFFFull) return KWIX_LIMIT_EXCEEDED;
  // Room for the worst case, so that a single Z_FINISH call can complete the stream.
  uint64_t bound = compressBound((uLong)length);
  if (bound == 0) bound = length + 64;
  if (bound < 64) bound = 64;
  // The bound is larger than the input, so it can pass 32 bits although the length did not.
  if (bound > 0xFFFFFFFFull) return KWIX_LIMIT_EXCEEDED;
  uint8_t* dest = (uint8_t*)kwix_arena_alloc(arena, (size_t)bound);
  if (!dest) return KWIX_OOM;

  z_stream zs;
  stream_over(&zs, data, length, dest, bound);
  if (deflateInit(&zs, kDeflateLevel) != Z_OK) return KWIX_BAD_SECTION;
  int rc = deflate(&zs, Z_FINISH);
  uint64_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return KWIX_BAD_SECTION;
  *out = dest;
  *out_length = produced;
  return KWIX_OK;
}

KwixStatus kwix_blob_split(const void* blob, uint64_t length, KwixSlice* styles, KwixSlice* text) {
  if (!blob || !styles || !text) return KWIX_BAD_ARGUMENT;
  styles->data = text->data = nullptr;
  styles->length = text->length = 0;
  KwixCursor c;
  kwix_cursor_init(&c, blob, (size_t)length, 0);
  uint32_t s_len = 0, t_len = 0;
  KwixStatus st = kwix_cursor_u32(&c, &s_len);
  if (st != KWIX_OK) return st;
  // Tested before the slice, which would report the same overrun as KWIX_TRUNCATED.
  if (s_len > kwix_cursor_remaining(&c)) return KWIX_BAD_LENGTH;
  KwixSlice s, t;
  if ((st = kwix_cursor_slice(&c, s_len, &s)) != KWIX_OK) return st;
  if ((st = kwix_cursor_expect(&c, KWIX_FS)) != KWIX_OK) return st;
  if ((st = kwix_cursor_u32(&c, &t_len)) != KWIX_OK) return st;
  if (t_len > kwix_cursor_remaining(&c)) return KWIX_BAD_LENGTH;
  if ((st = kwix_cursor_slice(&c, t_len, &t)) != KWIX_OK) return st;
  // The parts must fill the blob exactly: 3 bytes of styles and 2 of text need 4 + 3 + 1 + 4 + 2 =
  // 14.
  if (!kwix_cursor_at_end(&c)) return KWIX_BAD_SECTION;
  *styles = s;
  *text = t;
  return KWIX_OK;
}

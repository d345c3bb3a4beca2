// Striping and parity: the pure arithmetic of how one object is stored as d
// data stripes (1 to 24, one per server) plus one XOR parity stripe, so that
// any one lost data stripe can be rebuilt. No input or output happens here:
// the send side stages what `stripe_split` and `stripe_parity_build` make,
// the receive side joins what it downloaded.
//
// The layout is on the wire (every stored stripe and every message's parity
// depend on it) and must never change:
// - bit g of a buffer is bit (g mod 8) of byte (g div 8), bit 0 the least
//   significant;
// - source bit g goes to data stripe (g mod d), where it is that stripe's bit
//   (g div d); so stripe i, byte j, bit k holds source bit 8dj + dk + i;
// - every data stripe is ceil(L / d) bytes; bits past the end of the source
//   are zero;
// - parity is the byte-wise XOR of the data stripes, as long as the longest.
//
// Buffers made here are heap memory owned by the caller and released one at a
// time with stripe_buffer_free. Functions keep no state but constant tables
// built once on first use; they are safe on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

enum { STRIPE_MIN_DATA = 1, STRIPE_MAX_DATA = 24 };

// Geometry
// ceil(length / d). RESULT_INVALID_PARAM when d is outside 1..24 or `out` is missing.
CoreResult stripe_size_for(uint64_t length, int d, uint64_t* out);

// Split and join
// Allocates d stripes of the stripe size into stripes[0..d-1] and their
// lengths into lengths[0..d-1] (both cleared first). RESULT_INVALID_PARAM for
// a missing source or output, a zero length or d outside 1..24;
// RESULT_MEMORY_ERROR when memory runs out (nothing is left allocated).
CoreResult stripe_split(const uint8_t* source, size_t length, int d, uint8_t** stripes, size_t* lengths);
// Allocates `source_length` bytes into *out and puts the source back together
// (the outputs are cleared first). Stripes longer than the stripe size are
// accepted (extra bytes ignored). RESULT_INVALID_PARAM for a missing argument
// or stripe, a zero source length, d outside 1..24 or a stripe shorter than
// the stripe size; RESULT_MEMORY_ERROR when memory runs out.
CoreResult stripe_join(const uint8_t* const* stripes, const size_t* lengths, int d, size_t source_length, uint8_t** out,
                       size_t* out_length);

// Parity and rebuild
// XOR of `count` stripes (count not limited to 24), zero-filled to the
// longest length. RESULT_INVALID_PARAM for a missing argument or stripe,
// count below 1 or all lengths 0; RESULT_MEMORY_ERROR when memory runs out.
CoreResult stripe_parity_build(const uint8_t* const* stripes, const size_t* lengths, int count, uint8_t** out,
                               size_t* out_length);
// Rebuilds data stripe `missing` as the parity XOR every other data stripe,
// each clipped to the parity length; the output is as long as the parity.
// stripes[missing] is never read and may be null. RESULT_INVALID_PARAM for a
// missing argument or
// other stripe, a missing or empty parity, count below 1 or `missing` outside
// 0..count-1 (outputs cleared); RESULT_MEMORY_ERROR when memory runs out.
CoreResult stripe_rebuild_missing(const uint8_t* const* stripes, const size_t* lengths, int count,
                                  const uint8_t* parity, size_t parity_length, int missing, uint8_t** out,
                                  size_t* out_length);

// Release
void stripe_buffer_free(uint8_t* buffer);

// Paths
// Split and join take the fastest path the processor has: 64-byte vectors
// (AVX-512 with VBMI and GFNI), 32-byte vectors (AVX2), or byte tables. Every
// path gives the same bytes.
enum StripePath : int { STRIPE_PATH_TABLES = 0, STRIPE_PATH_AVX2 = 1, STRIPE_PATH_AVX512 = 2 };
StripePath stripe_path_best();
// The path split and join take now: the best one, at most the limit.
StripePath stripe_path_current();
const char* stripe_path_name(StripePath path);  // "tables", "avx2", "avx512"
// Caps the path for the whole process, so benchmarks and tests can compare the
// paths on one machine; STRIPE_PATH_AVX512 lifts the cap. Any thread.
void stripe_path_limit(StripePath path);

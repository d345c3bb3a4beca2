// zlib compression of the styles and text of a v1 KWIX document, and the
// inflated blob that holds both. Inflate and deflate run in one call each
// over whole buffers; output lives in the caller's arena.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kwix/kwix_arena.h"
#include "kwix/kwix_cursor.h"
#include "kwix/kwix_status.h"

// Largest DecompLen a reader accepts (on the wire).
constexpr uint64_t KWIX_DECOMP_MAX_BYTES = 16ull << 20;

// Inflates a complete zlib stream of `comp_length` bytes into exactly
// `decomp_length` bytes: KWIX_LIMIT_EXCEEDED above the limits, KWIX_OOM when
// the arena fails, KWIX_BAD_SECTION when the stream is bad, does not end or
// leaves input over, KWIX_BAD_LENGTH when it ends short.
KwixStatus kwix_zlib_inflate(const void* blob, uint64_t comp_length, uint64_t decomp_length, KwixArena* arena,
                             const uint8_t** out, uint64_t* out_length);
// Deflates at level 9 (zlib wrapper): KWIX_LIMIT_EXCEEDED above 4 GiB of
// input, KWIX_BAD_SECTION on failure.
KwixStatus kwix_zlib_deflate(const void* data, uint64_t length, KwixArena* arena, const uint8_t** out,
                             uint64_t* out_length);
// Cuts an inflated blob (u32 S, styles, FS, u32 T, text) into its two
// payloads, which point into the blob: KWIX_TRUNCATED when cut short,
// KWIX_BAD_LENGTH when a length runs past the blob, KWIX_BAD_SECTION for a
// missing FS or bytes after the text.
KwixStatus kwix_blob_split(const void* blob, uint64_t length, KwixSlice* styles, KwixSlice* text);

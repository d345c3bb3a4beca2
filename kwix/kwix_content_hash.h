// The content hash of a KWIX document (meta key 45): an algorithm byte and a
// digest over the uncompressed styles, text and resources payloads, proving
// the three sections unchanged. Digests come from the core's MD5 and SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kwix/kwix_meta.h"
#include "kwix/kwix_status.h"

// Algorithm bytes (on the wire, first byte of the ContentHash value).
enum : uint8_t { KWIX_HASH_MD5 = 1, KWIX_HASH_SHA256 = 2 };

// Verdicts of a content-hash check.
enum : int {
  KWIX_HASH_MATCH = 0,
  KWIX_HASH_MISMATCH = 1,
  KWIX_HASH_ABSENT = 2,
  KWIX_HASH_BAD_META = 3,
  KWIX_HASH_UNSUPPORTED_ALG = 4,
};
const char* kwix_content_hash_verdict_name(int verdict);  // "match" .. "unsupported_alg", else "unknown"

// Standard SHA-256 of `length` bytes into 32 bytes; KWIX_BAD_ARGUMENT for null
// arguments.
KwixStatus kwix_sha256(const void* data, size_t length, uint8_t digest[32]);

// Digest of: u32 styles length, styles, FS, u32 text length, text, u32
// resources length, resources. KWIX_BAD_ARGUMENT for an algorithm other than
// 1 or 2, a buffer under 16 (MD5) or 32 (SHA-256) bytes, or a null pointer
// with a length; KWIX_LIMIT_EXCEEDED for a length above 4 GiB. Stores the
// digest length.
KwixStatus kwix_content_hash_compute(const void* styles, size_t styles_length, const void* text, size_t text_length,
                                     const void* resources, size_t resources_length, int algorithm, uint8_t* digest,
                                     size_t digest_size, size_t* digest_length);
// Compares the document's ContentHash pair with the sections; writes a
// verdict. KWIX_BAD_ARGUMENT for a null verdict or meta.
KwixStatus kwix_content_hash_check(const KwixMetaResult* meta, const void* styles, size_t styles_length,
                                   const void* text, size_t text_length, const void* resources, size_t resources_length,
                                   int* verdict);

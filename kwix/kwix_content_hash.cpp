/*
 * Computes the digest over a document's three sections and compares it with the one stored in its
 * meta. Sections are hashed together with their lengths as one byte string, which SHA-256 takes
 * piece by piece and MD5 as a joined copy. The check reads the stored value first, sorts out
 * absent, malformed and unknown ones, and computes a digest only for a value of the right form. A
 * verdict is written only together with KWIX_OK.
 */
#include "kwix/kwix_content_hash.h"

#include <cstdlib>
#include <cstring>

#include "core/crypto.h"

namespace {

const uint8_t kNothing = 0;  // stands in for an empty section's data

// Low byte first whatever the machine's byte order, so digests agree everywhere: 258 gives 02 01
// 00 00.
void le32(uint8_t out[4], uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = (uint8_t)(v >> (8 * i));
}

// Any core failure other than lack of memory becomes KWIX_BAD_ARGUMENT.
KwixStatus from_core(CoreResult rc) {
  if (rc == RESULT_SUCCESS) return KWIX_OK;
  return rc == RESULT_MEMORY_ERROR ? KWIX_OOM : KWIX_BAD_ARGUMENT;
}

struct Part {
  const void* data;
  size_t length;
};

}  // namespace

const char* kwix_content_hash_verdict_name(int verdict) {
  static const char* const kNames[] = {"match", "mismatch", "absent", "bad_meta", "unsupported_alg"};  // by KWIX_HASH_*
  static_assert(sizeof kNames / sizeof kNames[0] == KWIX_HASH_UNSUPPORTED_ALG + 1, "a name for every verdict");
  return kwix_name_at(kNames, verdict);
}

KwixStatus kwix_sha256(const void* data, size_t length, uint8_t digest[32]) {
  if (!digest || (!data && length)) return KWIX_BAD_ARGUMENT;
  return from_core(crypto_sha256(data ? data : &kNothing, length, digest));
}

KwixStatus kwix_content_hash_compute(const void* styles, size_t styles_length, const void* text, size_t text_length,
                                     const void* resources, size_t resources_length, int algorithm, uint8_t* digest,
                                     size_t digest_size, size_t* digest_length) {
  if (algorithm != KWIX_HASH_MD5 && algorithm != KWIX_HASH_SHA256) return KWIX_BAD_ARGUMENT;
  size_t need = algorithm == KWIX_HASH_MD5 ? 16 : 32;
  if (!digest || digest_size < need || !digest_length) return KWIX_BAD_ARGUMENT;
  if ((!styles && styles_length) || (!text && text_length) || (!resources && resources_length))
    return KWIX_BAD_ARGUMENT;
  // The lengths are hashed as 32-bit values; a larger one would lose its upper bits.
  if (styles_length > 0xFFFFFFFFull || text_length > 0xFFFFFFFFull || resources_length > 0xFFFFFFFFull)
    return KWIX_LIMIT_EXCEEDED;

  uint8_t s_len[4], sep[1] = {KWIX_FS}, t_len[4], r_len[4];
  le32(s_len, (uint32_t)styles_length);
  le32(t_len, (uint32_t)text_length);
  le32(r_len, (uint32_t)resources_length);
  // Order and lengths are part of the digest. Without the lengths, bytes could move from the end
  // of one section to the start of the next unnoticed.
  const Part parts[] = {{s_len, 4}, {styles, styles_length},      {sep, 1}, {t_len, 4}, {text, text_length},
                        {r_len, 4}, {resources, resources_length}};

  if (algorithm == KWIX_HASH_SHA256) {
    Sha256Ctx* ctx = nullptr;
    KwixStatus st = from_core(sha256_ctx_new(&ctx));
    for (const Part& p : parts) {
      if (st != KWIX_OK) break;
      // An empty section may have a null pointer and is skipped; its length of 0 has already been
      // hashed.
      if (p.length) st = from_core(sha256_ctx_update(ctx, p.data, p.length));
    }
    if (st == KWIX_OK) st = from_core(sha256_ctx_final(ctx, digest));
    // Reached after success and failure alike, so the context is released on both paths.
    sha256_ctx_free(ctx);
    if (st != KWIX_OK) return st;
    *digest_length = 32;
    return KWIX_OK;
  }

  // MD5 is one-shot in the core: hash a joined copy of the string.
  size_t total = 13 + styles_length + text_length + resources_length;
  // The 13 is three 4-byte lengths and the FS byte, so the size is never zero.
  uint8_t* joined = (uint8_t*)std::malloc(total);
  if (!joined) return KWIX_OOM;
  size_t at = 0;
  for (const Part& p : parts) {
    // memcpy must not be given a null pointer, even for zero bytes.
    if (p.length) std::memcpy(joined + at, p.data, p.length);
    at += p.length;
  }
  KwixStatus st = from_core(crypto_md5(joined, total, digest));
  std::free(joined);
  if (st != KWIX_OK) return st;
  *digest_length = 16;
  return KWIX_OK;
}

KwixStatus kwix_content_hash_check(const KwixMetaResult* meta, const void* styles, size_t styles_length,
                                   const void* text, size_t text_length, const void* resources, size_t resources_length,
                                   int* verdict) {
  if (!verdict || !meta) return KWIX_BAD_ARGUMENT;
  KwixSlice value;
  int32_t present = 0;
  KwixStatus st = kwix_meta_content_hash(meta, &value, &present);
  if (st != KWIX_OK) return st;
  if (!present) {
    *verdict = KWIX_HASH_ABSENT;
    return KWIX_OK;
  }
  // A digest must follow the algorithm byte; this also guards the read of data[0] below.
  if (value.length <= 1 || !value.data) {
    *verdict = KWIX_HASH_BAD_META;
    return KWIX_OK;
  }
  int alg = value.data[0];
  // Comes before the length check, since the right length is known only for these two algorithms.
  if (alg != KWIX_HASH_MD5 && alg != KWIX_HASH_SHA256) {
    *verdict = KWIX_HASH_UNSUPPORTED_ALG;
    return KWIX_OK;
  }
  // The algorithm byte plus a digest of 16 or 32 bytes.
  if (value.length != (alg == KWIX_HASH_MD5 ? 17u : 33u)) {
    *verdict = KWIX_HASH_BAD_META;
    return KWIX_OK;
  }
  // Sized for SHA-256; MD5 fills the first 16 bytes, and digest_length limits the comparison to
  // them.
  uint8_t digest[32];
  size_t digest_length = 0;
  st = kwix_content_hash_compute(styles, styles_length, text, text_length, resources, resources_length, alg, digest,
                                 sizeof(digest), &digest_length);
  if (st != KWIX_OK) return st;
  *verdict = std::memcmp(value.data + 1, digest, digest_length) == 0 ? KWIX_HASH_MATCH : KWIX_HASH_MISMATCH;
  return KWIX_OK;
}

/*
 * Computes HMAC-SHA256 as two chained SHA-256 passes and builds HKDF output by repeating that MAC,
 * each block feeding the next. The public entries check pointers and lengths, then rely on
 * internal helpers that check nothing, so a new caller of those must validate first. A hashing
 * failure comes back as one error code with the output zeroed, while refused arguments return
 * before the output is touched. Nothing is shared between calls.
 */
#include "core/hmac_hkdf.h"

#include <cstring>

#include "core/crypto.h"

namespace {

constexpr uint8_t kInnerPad = 0x36;
constexpr uint8_t kOuterPad = 0x5C;

bool span_ok(const void* p, size_t n) { return p || n == 0; }

// SHA-256 over up to three pieces.
CoreResult sha256_parts(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len, const uint8_t* c, size_t c_len,
                        uint8_t out[32]) {
  Sha256Ctx* ctx = nullptr;
  CoreResult rc = sha256_ctx_new(&ctx);
  // Empty pieces are skipped, so a null pointer with length 0 never reaches the hash.
  if (rc == RESULT_SUCCESS && a_len) rc = sha256_ctx_update(ctx, a, a_len);
  if (rc == RESULT_SUCCESS && b_len) rc = sha256_ctx_update(ctx, b, b_len);
  if (rc == RESULT_SUCCESS && c_len) rc = sha256_ctx_update(ctx, c, c_len);
  if (rc == RESULT_SUCCESS) rc = sha256_ctx_final(ctx, out);
  // Errors fall through to here instead of returning early, so the context is released on failure
  // too.
  sha256_ctx_free(ctx);
  return rc == RESULT_SUCCESS ? RESULT_SUCCESS : RESULT_ERROR;
}

// HMAC without argument checks (the public entries check).
CoreResult hmac_raw(const uint8_t* key, size_t key_len, const uint8_t* message, size_t message_len,
                    uint8_t out[HMAC_SHA256_LEN]) {
  uint8_t block[HMAC_SHA256_BLOCK] = {};
  uint8_t pad[HMAC_SHA256_BLOCK];
  uint8_t inner[HMAC_SHA256_LEN];
  CoreResult rc = RESULT_SUCCESS;
  // A 64-byte key is used as it stands; a 65-byte key becomes its 32-byte digest. Either way the
  // zero-filled rest of the block is the padding HMAC requires, 44 bytes for a 20-byte key.
  if (key_len > HMAC_SHA256_BLOCK) {
    rc = sha256_parts(key, key_len, nullptr, 0, nullptr, 0, block);
  } else if (key_len) {
    memcpy(block, key, key_len);
  }
  if (rc == RESULT_SUCCESS) {
    for (size_t i = 0; i < HMAC_SHA256_BLOCK; i++) pad[i] = block[i] ^ kInnerPad;
    rc = sha256_parts(pad, sizeof pad, message, message_len, nullptr, 0, inner);
  }
  if (rc == RESULT_SUCCESS) {
    for (size_t i = 0; i < HMAC_SHA256_BLOCK; i++) pad[i] = block[i] ^ kOuterPad;
    rc = sha256_parts(pad, sizeof pad, inner, sizeof inner, nullptr, 0, out);
  }
  if (rc != RESULT_SUCCESS) memset(out, 0, HMAC_SHA256_LEN);
  crypto_wipe(block, sizeof block);
  crypto_wipe(pad, sizeof pad);
  crypto_wipe(inner, sizeof inner);
  return rc;
}

}  // namespace

CoreResult hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len,
                       uint8_t out[HMAC_SHA256_LEN]) {
  if (!out || !span_ok(key, key_len) || !span_ok(data, data_len)) return RESULT_INVALID_PARAM;
  return hmac_raw(key, key_len, data, data_len, out);
}

CoreResult hkdf_sha256_expand(const uint8_t* prk, size_t prk_len, const uint8_t* info, size_t info_len, uint8_t* out,
                              size_t out_len) {
  if (!span_ok(prk, prk_len) || !span_ok(info, info_len) || !span_ok(out, out_len)) return RESULT_INVALID_PARAM;
  if (info_len > HKDF_INFO_MAX || out_len > HKDF_OUTPUT_MAX) return RESULT_INVALID_PARAM;
  // Each block is HMAC(prk, T(i-1) | info | i); the message never exceeds
  // 32 + 256 + 1 bytes, so it is assembled in one buffer.
  uint8_t message[HMAC_SHA256_LEN + HKDF_INFO_MAX + 1];
  uint8_t block[HMAC_SHA256_LEN];
  size_t previous = 0;
  size_t done = 0;
  CoreResult rc = RESULT_SUCCESS;
  // For out_len 42 the first round yields 32 bytes and the second 10. The cap of 8160 bytes ends
  // the loop after counter 255, before the cast to one byte could wrap.
  for (unsigned counter = 1; done < out_len; counter++) {
    // Round one has no previous block, so info starts at offset 0; later rounds place it after the
    // 32 bytes kept from the last block.
    size_t n = previous;
    if (info_len) memcpy(message + n, info, info_len);
    n += info_len;
    message[n++] = (uint8_t)counter;
    rc = hmac_raw(prk, prk_len, message, n, block);
    if (rc != RESULT_SUCCESS) break;
    const size_t take = out_len - done < HMAC_SHA256_LEN ? out_len - done : HMAC_SHA256_LEN;
    memcpy(out + done, block, take);
    done += take;
    memcpy(message, block, HMAC_SHA256_LEN);
    previous = HMAC_SHA256_LEN;
  }
  // Earlier rounds may already have written blocks, so the whole output is cleared, not just the
  // failed part.
  if (rc != RESULT_SUCCESS && out_len) memset(out, 0, out_len);
  crypto_wipe(message, sizeof message);
  crypto_wipe(block, sizeof block);
  return rc;
}

CoreResult hkdf_sha256_expand_checked(const uint8_t* prk, size_t prk_len, const uint8_t* info, size_t info_len,
                                      uint8_t* out, size_t out_len) {
  if (!prk || prk_len == 0 || !out || out_len == 0 || out_len > HKDF_OUTPUT_MAX) return RESULT_INVALID_PARAM;
  if (info_len && !info) return RESULT_INVALID_PARAM;
  return hkdf_sha256_expand(prk, prk_len, info, info_len, out, out_len);
}

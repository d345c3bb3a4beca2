// HMAC-SHA256 (RFC 2104) and the Expand step of HKDF (RFC 5869) with
// HMAC-SHA256, built on the core's streaming SHA-256. The key exchange derives
// its node shares and server keys with them, on the client and on the
// content server alike.
//
// Keys, data and outputs are caller-owned buffers; every function wipes its
// own intermediate key blocks before returning and is safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

enum : size_t {
  HMAC_SHA256_LEN = 32,    // bytes of one MAC, and of one HKDF block
  HMAC_SHA256_BLOCK = 64,  // SHA-256 block; longer keys are hashed first
  HKDF_INFO_MAX = 256,     // longest info accepted by the Expand step
  HKDF_OUTPUT_MAX = 8160,  // 255 blocks: the most RFC 5869 can produce
};

// MAC ------------------------------------------------------------------------

// HMAC-SHA256 of `data` under `key`. Either may be empty (null with length 0).
// RESULT_SUCCESS; RESULT_INVALID_PARAM for a missing output or a null pointer
// with a non-zero length; RESULT_ERROR when hashing fails (the output is then
// zeroed).
CoreResult hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len,
                       uint8_t out[HMAC_SHA256_LEN]);

// HKDF-Expand --------------------------------------------------------------------

// T(1) | T(2) | ... truncated to `out_len`, with `prk` taken directly as the
// pseudorandom key. RESULT_SUCCESS (nothing written for out_len 0);
// RESULT_INVALID_PARAM for an info longer than HKDF_INFO_MAX, an output
// longer than HKDF_OUTPUT_MAX (the one-byte block counter cannot go further),
// a missing output, or a null pointer with a non-zero length; RESULT_ERROR
// when hashing fails (the output is then zeroed).
CoreResult hkdf_sha256_expand(const uint8_t* prk, size_t prk_len, const uint8_t* info, size_t info_len, uint8_t* out,
                              size_t out_len);
// The same, further requiring a key of at least one byte and an output of 1
// to HKDF_OUTPUT_MAX bytes (RESULT_INVALID_PARAM otherwise).
CoreResult hkdf_sha256_expand_checked(const uint8_t* prk, size_t prk_len, const uint8_t* info, size_t info_len,
                                      uint8_t* out, size_t out_len);

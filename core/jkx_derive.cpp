/*
 * Turns per-node secrets into one key in two HKDF-Expand stages joined by an XOR. Each chosen
 * node's secret is expanded over the exchange fields into a share, the shares are XORed, and the
 * result is expanded again over a shorter info text. One routine runs the whole chain from the
 * secrets, while the others expose single stages for callers that hold only shares. Nothing is
 * kept between calls.
 */
#include "core/jkx_derive.h"

#include <cstring>

#include "core/crypto.h"
#include "core/hmac_hkdf.h"
#include "core/wire_codec.h"

namespace {

constexpr size_t kShareLabelLen = sizeof(JKX_SHARE_LABEL) - 1;
constexpr size_t kKeyLabelLen = sizeof(JKX_KEY_LABEL) - 1;
// sizeof minus one drops the terminator, so the sums are 17 + 46 = 63 and 22 + 16 + 1 + 16 = 55. A
// changed label or field length stops the build here instead of overrunning the info buffers.
static_assert(kShareLabelLen + JKX_SHARE_BODY_LEN == JKX_SHARE_INFO_LEN, "share info layout");
static_assert(kKeyLabelLen + JKX_CS_ID_LEN + 1 + JKX_NONCE_LEN == JKX_KEY_INFO_LEN, "key info layout");

}  // namespace

// Bits above 24 are dropped before counting, so a valid count doesn't prove a valid mask; callers
// test the high bits separately.
int jkx_mask_count(uint32_t mask) { return __builtin_popcount(mask & JKX_NODE_MASK_ALL); }

void jkx_share_fields_put(uint8_t out[JKX_SHARE_BODY_LEN], const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id,
                          const uint8_t* coin5, uint64_t time_s, const uint8_t nonce[JKX_NONCE_LEN]) {
  memcpy(out, cs_id, JKX_CS_ID_LEN);
  out[16] = key_id;
  if (coin5) {
    memcpy(out + 17, coin5, JKX_COIN_BYTES_LEN);
  } else {
    // Writing zeros keeps the later fields at fixed offsets; a null coin therefore gives the same
    // bytes as five zero bytes.
    memset(out + 17, 0, JKX_COIN_BYTES_LEN);
  }
  be_put64(out + 22, time_s);
  memcpy(out + 30, nonce, JKX_NONCE_LEN);
}

size_t jkx_build_share_info(const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id, const uint8_t* coin5, uint64_t time_s,
                            const uint8_t nonce[JKX_NONCE_LEN], uint8_t* out, size_t size) {
  if (!cs_id || !nonce || !out || size < JKX_SHARE_INFO_LEN) return 0;
  memcpy(out, JKX_SHARE_LABEL, kShareLabelLen);
  jkx_share_fields_put(out + kShareLabelLen, cs_id, key_id, coin5, time_s, nonce);
  return JKX_SHARE_INFO_LEN;
}

int jkx_derive_node_share(const uint8_t secret[JKX_SECRET_LEN], const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id,
                          const uint8_t* coin5, uint64_t time_s, const uint8_t nonce[JKX_NONCE_LEN],
                          uint8_t out[JKX_SECRET_LEN]) {
  if (!secret || !cs_id || !nonce || !out) return -1;
  uint8_t info[JKX_SHARE_INFO_LEN];
  // The result can be ignored: the pointers were checked above and the buffer has exactly the
  // required size.
  jkx_build_share_info(cs_id, key_id, coin5, time_s, nonce, info, sizeof info);
  const CoreResult rc = hkdf_sha256_expand_checked(secret, JKX_SECRET_LEN, info, sizeof info, out, JKX_SECRET_LEN);
  crypto_wipe(info, sizeof info);
  return rc == RESULT_SUCCESS ? 0 : -1;
}

int jkx_combine_shares(const uint8_t* const shares[JKX_NODE_COUNT], uint32_t mask, uint8_t out[JKX_SECRET_LEN]) {
  if (!shares || !out || (mask & ~JKX_NODE_MASK_ALL) || jkx_mask_count(mask) < JKX_MIN_SHARES) return -1;
  // Pointers are checked before the output is touched, so a refused call leaves `out` as it was.
  for (int i = 0; i < JKX_NODE_COUNT; i++) {
    if ((mask >> i) & 1u && !shares[i]) return -1;
  }
  // The output is cleared before any share is read, so it must not overlap one.
  memset(out, 0, JKX_SECRET_LEN);
  int combined = 0;
  for (int i = 0; i < JKX_NODE_COUNT; i++) {
    if (!((mask >> i) & 1u)) continue;
    for (int j = 0; j < JKX_SECRET_LEN; j++) out[j] ^= shares[i][j];
    combined++;
  }
  return combined;
}

int jkx_derive_encryption_key(const uint8_t combined[JKX_SECRET_LEN], const uint8_t cs_id[JKX_CS_ID_LEN],
                              uint8_t key_id, const uint8_t nonce[JKX_NONCE_LEN], uint8_t out[JKX_SECRET_LEN]) {
  if (!combined || !cs_id || !nonce || !out) return -1;
  uint8_t info[JKX_KEY_INFO_LEN];
  memcpy(info, JKX_KEY_LABEL, kKeyLabelLen);
  memcpy(info + kKeyLabelLen, cs_id, JKX_CS_ID_LEN);
  // Coin and time are not part of this info; they affect the key only through the shares.
  info[kKeyLabelLen + JKX_CS_ID_LEN] = key_id;
  memcpy(info + kKeyLabelLen + JKX_CS_ID_LEN + 1, nonce, JKX_NONCE_LEN);
  const CoreResult rc = hkdf_sha256_expand_checked(combined, JKX_SECRET_LEN, info, sizeof info, out, JKX_SECRET_LEN);
  crypto_wipe(info, sizeof info);
  return rc == RESULT_SUCCESS ? 0 : -1;
}

int jkx_server_derive_key(const uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN], uint32_t mask,
                          const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id, const uint8_t* coin5, uint64_t time_s,
                          const uint8_t nonce[JKX_NONCE_LEN], uint8_t out[JKX_SECRET_LEN]) {
  if (!secrets || !cs_id || !nonce || !out) return -1;
  if ((mask & ~JKX_NODE_MASK_ALL) || jkx_mask_count(mask) < JKX_MIN_SHARES) return -1;
  uint8_t shares[JKX_NODE_COUNT][JKX_SECRET_LEN];
  // Unselected entries stay null, which the combination accepts because it checks only nodes in
  // the mask.
  const uint8_t* pointers[JKX_NODE_COUNT] = {};
  uint8_t combined[JKX_SECRET_LEN];
  int rc = 0;
  for (int i = 0; i < JKX_NODE_COUNT && rc == 0; i++) {
    if (!((mask >> i) & 1u)) continue;
    rc = jkx_derive_node_share(secrets[i], cs_id, key_id, coin5, time_s, nonce, shares[i]);
    pointers[i] = shares[i];
  }
  if (rc == 0 && jkx_combine_shares(pointers, mask, combined) < 0) rc = -1;
  if (rc == 0) rc = jkx_derive_encryption_key(combined, cs_id, key_id, nonce, out);
  // A failure in any stage ends here, so no partial key is left behind.
  if (rc != 0) memset(out, 0, JKX_SECRET_LEN);
  crypto_wipe(shares, sizeof shares);
  crypto_wipe(combined, sizeof combined);
  return rc;
}

/*
 * Checks and decrypts version-2 requests on the node side and builds the encrypted responses.
 * Parsing tests the clear header, the lengths and the key size before it allocates, then decrypts
 * a copy of the body, so the caller's frame stays untouched. Header fields and body reach the
 * caller only once decryption, challenge and identity checks have passed. No state is kept between
 * the two operations, so the caller passes the request's echo and nonce back in when it builds the
 * reply.
 */
#include "core/node_server_frame.h"

#include <cstdlib>
#include <cstring>

#include "core/crypto.h"
#include "core/wire_codec.h"

// The smallest version-2 request: header, challenge and trailer (82 bytes).
enum { HV2_MIN_FRAME = KALDU_HV2_HEADER + KALDU_BODY_OVERHEAD };

// Wipes the decrypted body before freeing it. Clearing the record afterwards makes a second call
// harmless, since it finds a null body.
void kaldu_hv2_request_free(KalduHv2Request* request) {
  if (!request) return;
  if (request->body) {
    crypto_wipe(request->body, request->body_len);
    free(request->body);
  }
  memset(request, 0, sizeof *request);
}

CoreResult kaldu_frame_parse_hv2_request(const uint8_t* f, size_t length, const uint8_t* key, size_t key_len,
                                         KalduHv2Request* out) {
  if (!out) return RESULT_INVALID_PARAM;
  // Clearing comes before the other checks so that a refused frame leaves a null body. A record
  // still holding a body must be freed before reuse, or its pointer is lost here.
  memset(out, 0, sizeof *out);
  // The fixed-offset header reads below rely on this minimum length.
  if (!f || length < HV2_MIN_FRAME) return RESULT_INVALID_PARAM;
  if (f[0] != 2 || f[1] != 0 || f[9] != 0 || f[47] != 0) return RESULT_INVALID_PARAM;
  const uint8_t key_mode = f[8];
  const EncTypeDescriptor* d = enc_type_descriptor(f[16]);
  if (!d || !kaldu_hv2_key_mode_valid(d->type, key_mode)) return RESULT_INVALID_PARAM;
  const uint8_t group = f[4];
  const uint64_t session_id = be_get64(f + 39);
  if (kaldu_is_content_group(group) && key_mode == HV2_KEY_MODE_SESSION && d->type != ENC_TYPE_SESSION) {
    return RESULT_INVALID_PARAM;
  }
  if (session_id != 0 && d->type != ENC_TYPE_SESSION) return RESULT_INVALID_PARAM;

  const uint32_t body_length = be_get32(f + 10);
  // The minimum keeps the subtraction below from wrapping and leaves room for a whole challenge.
  // The declared length must match exactly: an empty payload declares 18, and 64 + 18 = 82.
  if (body_length < KALDU_BODY_OVERHEAD || length != (size_t)KALDU_HV2_HEADER + body_length) {
    return RESULT_INVALID_PARAM;
  }
  if (f[length - 2] != KALDU_TRAILER_BYTE || f[length - 1] != KALDU_TRAILER_BYTE) return RESULT_INVALID_PARAM;
  if (key_len != d->key_len || (key_len != 0 && !key)) return RESULT_INVALID_PARAM;
  if (d->is_gcm && (f[27] & 0x80)) return RESULT_INVALID_PARAM;
  // Types without a GCM tag must leave the 16 tag bytes zero.
  if (!d->is_gcm && !bytes16_is_zero(f + 48)) return RESULT_INVALID_PARAM;

  const size_t body_len = body_length - KALDU_TRAILER_LEN;  // challenge + payload
  uint8_t* body = (uint8_t*)malloc(body_len);
  if (!body) return RESULT_MEMORY_ERROR;
  memcpy(body, f + KALDU_HV2_HEADER, body_len);
  // The cipher also gets the first 48 header bytes; the GCM tag follows them at offset 48.
  CoreResult rc = enc_type_decrypt(d, key, key_len, f + 27, f, 48, body, body_len, d->is_gcm ? f + 48 : nullptr);
  // The challenge can be checked only after decryption. Each later test runs only while rc is
  // still success, so the first failure's code is the one returned.
  if (rc == RESULT_SUCCESS && !kaldu_frame_check_challenge(body)) rc = RESULT_ERROR;
  if (rc == RESULT_SUCCESS && kaldu_is_content_group(group) &&
      body_len >= KALDU_CHALLENGE_LEN + KALDU_HV2_IDENTITY_BLOCK &&
      !kaldu_hv2_identity_block_ok(body + KALDU_CHALLENGE_LEN, key_mode, f + 17)) {
    rc = RESULT_INVALID_PARAM;
  }
  // The copy may already hold plaintext, so it is wiped before it is freed.
  if (rc != RESULT_SUCCESS) {
    crypto_wipe(body, body_len);
    free(body);
    return rc;
  }

  out->node_index = f[2];
  out->byte3 = f[3];
  out->group = group;
  out->command = f[5];
  out->key_mode = key_mode;
  out->echo = be_get16(f + 14);
  out->enc_type = d->type;
  memcpy(out->identity_a, f + 17, 5);
  memcpy(out->identity_b, f + 22, 5);
  memcpy(out->nonce, f + 27, ENC_GCM_NONCE_LEN);
  out->session_id = session_id;
  out->body_length = body_length;
  out->body = body;
  out->body_len = body_len;
  return RESULT_SUCCESS;
}

CoreResult kaldu_frame_build_response(uint8_t node_index, uint8_t byte1, uint8_t status, uint8_t byte3, uint16_t echo,
                                      uint32_t enc_type, const uint8_t* key, size_t key_len,
                                      const uint8_t* request_nonce, const uint8_t* proof, const uint8_t* payload,
                                      size_t payload_len, uint32_t server_us, uint8_t** frame_out, size_t* length_out) {
  if (!frame_out || !length_out) return RESULT_INVALID_PARAM;
  *frame_out = nullptr;
  *length_out = 0;
  const EncTypeDescriptor* d = enc_type_descriptor(enc_type);
  if (!d || key_len != d->key_len || (key_len != 0 && !key)) return RESULT_INVALID_PARAM;
  if ((d->is_gcm || key_len != 0) && !request_nonce) return RESULT_INVALID_PARAM;
  if (!d->is_gcm && !proof) return RESULT_INVALID_PARAM;
  if (payload_len > KALDU_RESPONSE_MAX_PAYLOAD || (!payload && payload_len != 0)) return RESULT_INVALID_PARAM;

  // An empty payload gets no trailer: 10 bytes give 12 and a 44-byte frame, 0 bytes give a bare
  // 32-byte header.
  const size_t body_length = payload_len ? payload_len + KALDU_TRAILER_LEN : 0;
  const size_t total = KALDU_RESPONSE_HEADER + body_length;
  uint8_t* f = (uint8_t*)calloc(1, total);
  if (!f) return RESULT_MEMORY_ERROR;
  f[0] = node_index;
  f[1] = byte1;
  f[2] = status;
  f[3] = byte3;
  be_put16(f + 4, 1);
  be_put16(f + 6, echo);
  be_put24(f + 9, (uint32_t)body_length);
  be_put32(f + 12, server_us);
  if (payload_len) {
    memcpy(f + KALDU_RESPONSE_HEADER, payload, payload_len);
    f[total - 2] = KALDU_TRAILER_BYTE;
    f[total - 1] = KALDU_TRAILER_BYTE;
  }
  if (!d->is_gcm) memcpy(f + 16, proof, 16);
  // The header must be complete by now, because its first 16 bytes go to the cipher. The length
  // passed is the payload's alone, so the trailer stays in clear.
  CoreResult rc = enc_type_encrypt_with_response_iv(d, key, key_len, request_nonce, f, 16, f + KALDU_RESPONSE_HEADER,
                                                    payload_len, d->is_gcm ? f + 16 : nullptr);
  if (rc != RESULT_SUCCESS) {
    kaldu_frame_free(f, total);
    return rc;
  }
  *frame_out = f;
  *length_out = total;
  return RESULT_SUCCESS;
}

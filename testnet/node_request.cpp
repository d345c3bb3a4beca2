/*
 * Decodes one request frame as a simulated node does and builds the frame that answers it.
 * Decoding reads the common header bytes, branches on the header version, then checks framing,
 * key, decryption and identifiers in that order; the first failed check sets `refusal` and ends
 * the work. The same TestnetRequest then goes to the reply builder, which proves the reply with
 * its key, nonce and challenge, or answers without proof when decoding did not get that far. The
 * request owns its payload and must be freed.
 */
#include "testnet/node_request.h"

#include <cstdlib>
#include <cstring>

#include "core/crypto.h"
#include "core/node_frame.h"
#include "core/node_server_frame.h"
#include "core/wire_codec.h"

void testnet_request_free(TestnetRequest* request) {
  if (!request) return;
  if (request->payload) {
    crypto_wipe(request->payload, request->payload_len);
    free(request->payload);
  }
  // The struct itself is wiped too, since it holds the key and the challenge by value.
  crypto_wipe(request, sizeof *request);
}

// The caller has checked the length against the smallest header; the highest offset read here is
// 16. These fields are filled before most checks because a refusal also sends byte3 back.
static void read_common(const uint8_t* f, TestnetRequest* out) {
  out->byte1 = f[1];
  out->node_index = f[2];
  out->byte3 = f[3];
  out->group = f[4];
  out->command = f[5];
  out->coin_id = be_get16(f + 6);
  out->enc_type = f[16];
}

// Finds the node's key for a request of `type` naming identities A and B.
static bool lookup_key(const TestnetKeyLookup* keys, int node, uint32_t type, const uint8_t a[5], const uint8_t b[5],
                       TestnetRequest* out) {
  switch (type) {
    case ENC_TYPE_NONE:
      out->key_len = 0;
      return true;
    case ENC_TYPE_KEY_COIN:
      // An identity is a signed denomination byte and a big-endian serial number: 01 00 00 01 F4
      // asks for coin (1, 500). key_len is set even when the lookup fails, so it is key_known that
      // tells whether `key` can be used.
      out->key_len = 16;
      return keys && keys->coin_an && keys->coin_an(keys->context, node, (int8_t)a[0], be_get32(a + 1), out->key);
    case ENC_TYPE_LOCKER:
      out->key_len = 16;
      return keys && keys->locker_key && keys->locker_key(keys->context, node, a, out->key);
    case ENC_TYPE_COIN_PAIR:
      // Two 16-byte numbers side by side make the key, A's first and B's second. One unknown coin
      // refuses the pair.
      out->key_len = 32;
      return keys && keys->coin_an && keys->coin_an(keys->context, node, (int8_t)a[0], be_get32(a + 1), out->key) &&
             keys->coin_an(keys->context, node, (int8_t)b[0], be_get32(b + 1), out->key + 16);
    default:
      return false;
  }
}

// Takes challenge and payload from a decrypted run (challenge + payload).
static bool take_body(const uint8_t* run, size_t run_len, TestnetRequest* out) {
  // run_len must be at least 16, or the unsigned subtraction wraps. A run of 29 bytes gives a
  // 13-byte payload; a run of exactly 16 leaves `payload` null.
  memcpy(out->challenge, run, 16);
  out->payload_len = run_len - 16;
  if (out->payload_len) {
    out->payload = (uint8_t*)malloc(out->payload_len);
    if (!out->payload) {
      out->payload_len = 0;
      return false;
    }
    memcpy(out->payload, run + 16, out->payload_len);
  }
  return true;
}

// Header identifiers a served request must carry; answered with proof.
static uint8_t identifier_refusal(const TestnetRequest* r, int node) {
  // Called once `decoded` is set, which is what lets testnet_reply_build prove the refusal. The
  // first mismatch wins: a frame with both a wrong node and a wrong shard gets INVALID_NODE.
  if (r->byte1 != 0) return TESTNET_STATUS_INVALID_SPLIT;
  if (r->node_index != node) return TESTNET_STATUS_INVALID_NODE;
  if (r->byte3 < 1 || r->byte3 > KALDU_SHARD_CURRENT) return TESTNET_STATUS_INVALID_SHARD;
  if (r->coin_id != KALDU_COIN_ID) return TESTNET_STATUS_INVALID_COIN_ID;
  return 0;
}

// A frame of `header` bytes must carry exactly its declared body and end in
// the two trailer bytes.
static uint8_t framing_refusal(const uint8_t* f, size_t length, size_t header, uint64_t body_len) {
  // The 64-bit body_len keeps the sum from wrapping for a declared length near 2^32. A 32-byte
  // header with a body of 18 needs a frame of 50 bytes, with the trailer at 48 and 49; the exact
  // match also keeps those reads in bounds.
  if (body_len < KALDU_BODY_OVERHEAD || length != header + body_len) return TESTNET_STATUS_INVALID_LENGTH;
  if (f[length - 2] != KALDU_TRAILER_BYTE || f[length - 1] != KALDU_TRAILER_BYTE) return TESTNET_STATUS_MISSING_TRAILER;
  return 0;
}

// Version 1: types 0, 1, 2 with the 32-byte header, type 8 with the 64-byte
// header (GCM over bytes 0-47, tag in 48-63, nonce in 29-40).
static void decode_v1(const uint8_t* f, size_t length, int node, const TestnetKeyLookup* keys, TestnetRequest* out) {
  out->header_version = 1;
  out->object_transfer = kaldu_is_object_transfer_cmd(out->group, out->command);
  // Byte 0 is 0 for object transfers and 1 for other version 1 commands, so either value is
  // refused on the other kind.
  if (f[0] != (out->object_transfer ? 0 : 1)) {
    out->refusal = TESTNET_STATUS_INVALID_DRAVO;
    return;
  }
  const EncTypeDescriptor* d = enc_type_descriptor(out->enc_type);
  if (!d || d->hv1_header_size == 0 || (d->is_gcm && out->object_transfer)) {
    out->refusal = TESTNET_STATUS_INVALID_ENC_TYPE;
    return;
  }
  const size_t hsize = d->hv1_header_size;
  // The caller checked only for the smallest header. The GCM header is longer, so the length is
  // tested again before the nonce is read.
  if (length < hsize) {
    out->refusal = TESTNET_STATUS_INVALID_LENGTH;
    return;
  }
  memcpy(out->nonce, f + d->nonce_offset, d->nonce_len);
  // Taken as soon as the nonce is there, because refusals send the echo back too. The refusals
  // above this point answer with echo 0.
  out->echo = be_get16(out->nonce + 6);
  uint64_t body_len;
  if (out->object_transfer) {
    // An object can outgrow the 16-bit length field, so that field holds a fixed mark and the real
    // length is the 32-bit value at bytes 10-13.
    if (f[8] != 0 || f[9] != 1 || be_get16(f + 22) != KALDU_HV1_OBJECT_LENGTH_MARK) {
      out->refusal = TESTNET_STATUS_INVALID_LENGTH;
      return;
    }
    body_len = be_get32(f + 10);
  } else {
    body_len = be_get16(f + 22);
  }
  out->refusal = framing_refusal(f, length, hsize, body_len);
  if (out->refusal != 0) return;
  memcpy(out->identity_a, f + 17, 5);
  // Bytes 22 and 23 hold the body length in this header, so identity B starts at 24 instead of
  // right after A as in version 2.
  if (d->is_gcm) memcpy(out->identity_b, f + 24, 5);
  if (!lookup_key(keys, node, d->type, out->identity_a, out->identity_b, out)) {
    out->refusal = TESTNET_STATUS_KEY_NOT_FOUND;
    return;
  }
  out->key_known = 1;
  // A GCM request nonce has its top bit clear; a set bit marks a reply IV.
  if (d->is_gcm && (out->nonce[0] & 0x80)) {
    out->refusal = TESTNET_STATUS_ENCRYPTION_FAILED;
    return;
  }
  // The trailer is not encrypted, so a body of 18 leaves a run of 16 bytes. The cast loses
  // nothing: framing_refusal has matched body_len against the frame's real length.
  const size_t run_len = (size_t)body_len - KALDU_TRAILER_LEN;
  uint8_t* run = (uint8_t*)malloc(run_len);
  if (!run) {
    out->refusal = TESTNET_STATUS_MEMORY;
    return;
  }
  // Decryption works in place and the frame is const, so it runs on a copy.
  memcpy(run, f + hsize, run_len);
  CoreResult rc = enc_type_decrypt(d, out->key_len ? out->key : nullptr, out->key_len, out->nonce, f, d->aad_len, run,
                                   run_len, d->is_gcm ? f + d->tag_offset : nullptr);
  if (rc != RESULT_SUCCESS) {
    out->refusal = TESTNET_STATUS_ENCRYPTION_FAILED;
  } else if (!kaldu_frame_check_challenge(run)) {
    // Under a CTR key a bad CRC means the client used another key.
    out->refusal = d->key_len ? TESTNET_STATUS_ENCRYPTION_FAILED : TESTNET_STATUS_INVALID_CRC;
  } else if (!take_body(run, run_len, out)) {
    out->refusal = TESTNET_STATUS_MEMORY;
  } else {
    out->decoded = 1;
    out->refusal = identifier_refusal(out, node);
  }
  // All outcomes after the allocation come through here, so the plaintext is wiped on failures
  // too.
  crypto_wipe(run, run_len);
  free(run);
}

// Version 2: types 0 and 8 (the node side never sees session keys).
static void decode_v2(const uint8_t* f, size_t length, int node, const TestnetKeyLookup* keys, TestnetRequest* out) {
  out->header_version = 2;
  // Bytes 14 and 15 lie within the length already checked, so even the refusal of a cut version 2
  // header carries the right echo.
  out->echo = be_get16(f + 14);
  if (length < KALDU_HV2_HEADER) {
    out->refusal = TESTNET_STATUS_INVALID_LENGTH;
    return;
  }
  out->key_mode = f[8];
  memcpy(out->identity_a, f + 17, 5);
  memcpy(out->identity_b, f + 22, 5);
  memcpy(out->nonce, f + 27, ENC_GCM_NONCE_LEN);
  out->session_id = be_get64(f + 39);
  if (out->enc_type != ENC_TYPE_NONE && out->enc_type != ENC_TYPE_COIN_PAIR) {
    out->refusal = TESTNET_STATUS_INVALID_ENC_TYPE;
    return;
  }
  const uint64_t body_len = be_get32(f + 10);
  out->refusal = framing_refusal(f, length, KALDU_HV2_HEADER, body_len);
  if (out->refusal != 0) return;
  if (!lookup_key(keys, node, out->enc_type, out->identity_a, out->identity_b, out)) {
    out->refusal = TESTNET_STATUS_KEY_NOT_FOUND;
    return;
  }
  out->key_known = 1;
  KalduHv2Request q;
  CoreResult rc = kaldu_frame_parse_hv2_request(f, length, out->key_len ? out->key : nullptr, out->key_len, &q);
  switch (rc) {
    case RESULT_SUCCESS:
      break;
    case RESULT_ERROR:
      out->refusal = TESTNET_STATUS_INVALID_CRC;
      return;
    case RESULT_ENCRYPTION_ERROR:
      out->refusal = TESTNET_STATUS_ENCRYPTION_FAILED;
      return;
    case RESULT_MEMORY_ERROR:
      out->refusal = TESTNET_STATUS_MEMORY;
      return;
    default:
      out->refusal = TESTNET_STATUS_INVALID_LENGTH;
      return;
  }
  if (!take_body(q.body, q.body_len, out)) {
    out->refusal = TESTNET_STATUS_MEMORY;
  } else {
    out->decoded = 1;
    out->refusal = identifier_refusal(out, node);
  }
  // take_body has copied what it needs, so the parsed request can go whether or not the copy
  // succeeded.
  kaldu_hv2_request_free(&q);
}

CoreResult testnet_request_decode(const uint8_t* frame, size_t length, int node, const TestnetKeyLookup* keys,
                                  TestnetRequest* out) {
  if (!out) return RESULT_INVALID_PARAM;
  // Cleared before the frame is looked at, so a caller may free `out` even after the null-frame
  // answer.
  memset(out, 0, sizeof *out);
  if (!frame && length) return RESULT_INVALID_PARAM;
  if (length < KALDU_HV1_HEADER) {
    out->refusal = TESTNET_STATUS_INVALID_LENGTH;
    return RESULT_SUCCESS;
  }
  read_common(frame, out);
  if (frame[0] == 2) {
    decode_v2(frame, length, node, keys, out);
  } else if (frame[0] <= 1) {
    decode_v1(frame, length, node, keys, out);
  } else {
    out->refusal = TESTNET_STATUS_INVALID_DRAVO;
  }
  return RESULT_SUCCESS;
}

// Object-transfer replies: framing version in byte 8, 32-bit body length in
// bytes 9-12 (no server time).
static void to_object_framing(uint8_t* f) {
  // The 24-bit length is read first because the writes below cover the same bytes. A length of 6,
  // stored as 00 00 06 at 9-11, becomes 00 00 00 06 at 9-12.
  const uint32_t body_len = be_get24(f + 9);
  f[8] = KALDU_OBJECT_FRAMING_VERSION;
  be_put32(f + 9, body_len);
  f[13] = f[14] = f[15] = 0;
}

CoreResult testnet_reply_build(const TestnetRequest* r, int node, uint8_t status, const uint8_t* payload,
                               size_t payload_len, uint32_t server_us, uint32_t flags, uint8_t** frame_out,
                               size_t* length_out) {
  if (!r || !frame_out || !length_out) return RESULT_INVALID_PARAM;
  static const uint8_t kZeroProof[16] = {0};
  const uint8_t index = (uint8_t)node;
  CoreResult rc;
  if (!r->decoded || !r->key_known || (kaldu_status_is_enc_failure(status) && !(flags & TESTNET_REPLY_PROVEN))) {
    // No proof: the node lacks the key or challenge, or refuses the encryption.
    rc = kaldu_frame_build_response(index, 0, status, r->byte3, r->echo, ENC_TYPE_NONE, nullptr, 0, nullptr, kZeroProof,
                                    nullptr, 0, server_us, frame_out, length_out);
  } else {
    const EncTypeDescriptor* d = enc_type_descriptor(r->enc_type);
    if (!d) return RESULT_INVALID_PARAM;
    // Types 0, 1, 2 prove with the challenge (XOR the 16-byte key). Type 0's
    // proof can be made by anyone who saw the request; peers speak it so.
    uint8_t proof[16];
    // With a 16-byte key, challenge byte 5A and key byte 0F give 55; otherwise the proof is the
    // challenge itself. A GCM reply does not use this array.
    for (int i = 0; i < 16; i++) proof[i] = (uint8_t)(r->challenge[i] ^ (d->key_len == 16 ? r->key[i] : 0));
    if (!d->is_gcm && (flags & TESTNET_REPLY_WRONG_PROOF)) proof[0] ^= 0x01;
    rc = kaldu_frame_build_response(index, 0, status, r->byte3, r->echo, d->type, r->key_len ? r->key : nullptr,
                                    r->key_len, r->nonce, d->is_gcm ? nullptr : proof, payload, payload_len, server_us,
                                    frame_out, length_out);
    crypto_wipe(proof, sizeof proof);
    // A GCM tag exists only in the finished frame, so it is spoiled there instead of before the
    // build.
    if (rc == RESULT_SUCCESS && d->is_gcm && (flags & TESTNET_REPLY_WRONG_PROOF)) (*frame_out)[16] ^= 0x01;
  }
  // Only decode_v1 sets object_transfer, and it refuses GCM for such commands, so no header is
  // rewritten after a GCM tag has covered it.
  if (rc == RESULT_SUCCESS && r->object_transfer) to_object_framing(*frame_out);
  return rc;
}

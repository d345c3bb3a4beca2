/*
 * Builds the request frames sent to a node and parses the frames that come back.
 * kaldu_frame_build_request picks the layout by header version; both layouts fill the header
 * first, encrypt challenge and payload in place, and add the plain trailer last. The NodeRequest
 * ties the two directions together: building stores the challenge and nonce in it, and parsing
 * needs those values and the key to decrypt the body and judge the proof. A request must therefore
 * be built before its reply is parsed and stay unchanged in between. The records own their payload
 * and body buffers, which are wiped before they are freed.
 */
#include "core/node_frame.h"

#include <cstdlib>
#include <cstring>

#include "core/crypto.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/wire_codec.h"

// ---- small helpers ----

bool kaldu_is_object_transfer_cmd(uint8_t group, uint8_t command) {
  // Both ends of the command range are included. The answer decides where a header version 1 frame
  // carries its length, in the request and in the reply, so builder and parser must both ask here.
  return group == KALDU_GROUP_OBJECT && command >= KALDU_OBJECT_CMD_FIRST && command <= KALDU_OBJECT_CMD_LAST;
}

// The exact complement of the object transfer test: these commands carry a 16-bit body length at
// bytes 22 and 23 of a version 1 request.
bool kaldu_is_legacy_length_cmd(uint8_t group, uint8_t command) {
  return !kaldu_is_object_transfer_cmd(group, command);
}

bool kaldu_is_content_group(uint8_t group) { return group == KALDU_GROUP_OBJECT || group == KALDU_GROUP_CONTENT_ALT; }

bool kaldu_hv_is_valid(uint8_t version) { return version == 1 || version == 2; }

// Each of the two special types is tied to its own mode; other types may use either. A mode
// outside the two is refused for every type, including 0, so a default must be filled in before
// this is called.
bool kaldu_hv2_key_mode_valid(uint32_t type, uint8_t mode) {
  if (mode != HV2_KEY_MODE_SESSION && mode != HV2_KEY_MODE_COIN_PAIR) return false;
  if (type == ENC_TYPE_COIN_PAIR && mode != HV2_KEY_MODE_COIN_PAIR) return false;
  if (type == ENC_TYPE_SESSION && mode != HV2_KEY_MODE_SESSION) return false;
  return true;
}

// Splits a body into payload and trailer. An empty body is valid and needs no trailer, but a body
// of one byte is an error. A body of 10 bytes ending in two trailer bytes gives a payload length
// of 8. On failure the payload length reads 0.
int kaldu_frame_body_trailer(const uint8_t* body, size_t length, size_t* payload_len_out) {
  if (payload_len_out) *payload_len_out = 0;
  if (length == 0) return KALDU_FRAME_OK;
  if (!body || length < KALDU_TRAILER_LEN || body[length - 2] != KALDU_TRAILER_BYTE ||
      body[length - 1] != KALDU_TRAILER_BYTE) {
    return KALDU_FRAME_TRAILER_MISSING;
  }
  if (payload_len_out) *payload_len_out = length - KALDU_TRAILER_LEN;
  return KALDU_FRAME_OK;
}

// The frame must be exactly header plus declared body: with header_size 32 and body_length 10,
// only 42 bytes pass, so both cut and padded frames are refused.
int kaldu_frame_check_body(const uint8_t* frame, size_t length, size_t header_size, uint64_t body_length,
                           size_t* payload_len_out) {
  if (payload_len_out) *payload_len_out = 0;
  // The first test keeps the sum below it from wrapping, which could otherwise make a huge
  // declared length match a short frame.
  if (body_length > SIZE_MAX - header_size || length != header_size + body_length) return KALDU_FRAME_LENGTH_MISMATCH;
  if (!frame) return KALDU_FRAME_LENGTH_MISMATCH;
  return kaldu_frame_body_trailer(frame + header_size, (size_t)body_length, payload_len_out);
}

const char* kaldu_frame_error_name(int code) {
  switch (code) {
    case KALDU_FRAME_LENGTH_MISMATCH:
      return "length mismatch";
    case KALDU_FRAME_TRAILER_MISSING:
      return "0x3E3E trailer missing";
    default:
      return "unknown";
  }
}

// Writes the denomination as one raw signed byte, then the serial number in big-endian order.
// Denomination -1 with serial number 258 gives FF 00 00 01 02.
void key_id_put(uint8_t out[5], int8_t denomination, uint32_t serial_number) {
  if (!out) return;
  out[0] = (uint8_t)denomination;
  be_put32(out + 1, serial_number);
}

// A null pointer counts as zero, so callers can treat an absent value and a blank one alike.
bool bytes16_is_zero(const uint8_t bytes[16]) { return !bytes || bytes_all_zero(bytes, 16); }

// The statuses for which the parser accepts a GCM reply without a tag. Adding one here widens what
// is taken without authentication.
bool kaldu_status_is_enc_failure(uint8_t status) {
  return status == KALDU_STATUS_INVALID_PACKET_LENGTH || status == KALDU_STATUS_KEY_COIN_NOT_FOUND ||
         status == KALDU_STATUS_ENCRYPTION_FAILED || status == KALDU_STATUS_INVALID_CRC;
}

void kaldu_frame_wipe(uint8_t* frame, size_t length) {
  if (frame && length) crypto_wipe(frame, length);
}

void kaldu_frame_free(uint8_t* frame, size_t length) {
  if (!frame) return;
  kaldu_frame_wipe(frame, length);
  free(frame);
}

// Frees without wiping, unlike kaldu_frame_free, and needs no length.
void kaldu_frame_release(uint8_t* frame) { free(frame); }

// Compares instead of subtracting, because a difference of two uint32_t values can wrap or not fit
// an int: 0 against 4000000000 must give -1.
int compare_u32(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// ---- request record ----

void node_request_init(NodeRequest* request) {
  if (!request) return;
  // Overwrites the payload pointer without freeing it, so this is for a fresh record; a used one
  // needs node_request_free_payload first.
  memset(request, 0, sizeof *request);
  request->header_byte3 = KALDU_SHARD_CURRENT;
  request->header_version = 1;
}

// An unknown type gets the plain header size rather than an error, so the result does not show
// that the type exists.
size_t enc_type_header_size(uint32_t type) {
  const EncTypeDescriptor* d = enc_type_descriptor(type);
  return d && d->is_gcm ? KALDU_HV1_GCM_HEADER : KALDU_HV1_HEADER;
}

size_t node_request_header_size(const NodeRequest* request) {
  if (!request) return KALDU_HV1_HEADER;
  if (request->header_version == 2) return KALDU_HV2_HEADER;
  return enc_type_header_size(request->enc_type);
}

void node_request_wipe_payload(NodeRequest* request) {
  if (request && request->payload && request->payload_len) crypto_wipe(request->payload, (size_t)request->payload_len);
}

void node_request_free_payload(NodeRequest* request) {
  if (!request) return;
  node_request_wipe_payload(request);
  free(request->payload);
  request->payload = nullptr;
  request->payload_len = 0;
}

// Copies the data, so the caller keeps its own buffer. The old payload goes first: data must not
// point into it, and after RESULT_MEMORY_ERROR the request has no payload at all. Null data or
// length 0 just clears it.
CoreResult node_request_set_payload(NodeRequest* request, const void* data, size_t length) {
  if (!request) return RESULT_INVALID_PARAM;
  node_request_free_payload(request);
  if (!data || length == 0) return RESULT_SUCCESS;
  uint8_t* copy = (uint8_t*)malloc(length);
  if (!copy) return RESULT_MEMORY_ERROR;
  memcpy(copy, data, length);
  request->payload = copy;
  request->payload_len = length;
  return RESULT_SUCCESS;
}

// Moves ownership instead of copying. On success *buffer becomes null and the request frees the
// memory later with free(), so it must come from malloc or calloc. With length 0 the buffer is
// freed at once. On RESULT_INVALID_PARAM nothing has moved and the caller still owns it.
CoreResult node_request_take_payload(NodeRequest* request, uint8_t** buffer, size_t length) {
  if (!request || !buffer || (!*buffer && length != 0)) return RESULT_INVALID_PARAM;
  node_request_free_payload(request);
  if (length != 0) {
    request->payload = *buffer;
    request->payload_len = length;
  } else {
    free(*buffer);
  }
  *buffer = nullptr;
  return RESULT_SUCCESS;
}

// ---- challenge and identity block ----

void kaldu_frame_make_challenge(uint8_t challenge[KALDU_CHALLENGE_LEN]) {
  if (!challenge) return;
  // Twelve random bytes followed by their CRC-32 in big-endian order, which lets the holder of the
  // decrypted challenge tell a right key from a wrong one, as kaldu_frame_check_challenge does.
  platform_random_bytes(challenge, 12);
  be_put32(challenge + 12, crc32(challenge, 12));
}

bool kaldu_frame_check_challenge(const uint8_t challenge[KALDU_CHALLENGE_LEN]) {
  return challenge && be_get32(challenge + 12) == crc32(challenge, 12);
}

// Session form of the 32-byte block: four id bytes, the sub id at byte 4, then 27 zeros. The first
// five bytes must equal identity_a of the frame, or kaldu_hv2_identity_block_ok refuses the block.
void kaldu_hv2_body_session_id_init(uint8_t block[KALDU_HV2_IDENTITY_BLOCK], const uint8_t session_id[4],
                                    uint8_t sub_id) {
  if (!block) return;
  memset(block, 0, KALDU_HV2_IDENTITY_BLOCK);
  if (session_id) memcpy(block, session_id, 4);
  block[4] = sub_id;
}

// Coin form of the block: bytes 0 to 7 zero, the coin id at 8, the five-byte key id at 10, byte 15
// zero and an at 16 to 31. Leaving an out yields a block that kaldu_hv2_identity_block_ok refuses,
// since those last 16 bytes may not be all zero.
void kaldu_hv2_body_coin_id_init(uint8_t block[KALDU_HV2_IDENTITY_BLOCK], int8_t denomination, uint32_t serial_number,
                                 const uint8_t an[16]) {
  if (!block) return;
  memset(block, 0, KALDU_HV2_IDENTITY_BLOCK);
  be_put16(block + 8, KALDU_COIN_ID);
  key_id_put(block + 10, denomination, serial_number);
  if (an) memcpy(block + 16, an, 16);
}

bool kaldu_hv2_identity_block_ok(const uint8_t* block, uint8_t key_mode, const uint8_t identity_a[5]) {
  if (!block || !identity_a) return false;
  static const uint8_t zeros[KALDU_HV2_IDENTITY_BLOCK] = {0};
  if (key_mode == HV2_KEY_MODE_SESSION) {
    return memcmp(block, identity_a, 5) == 0 && memcmp(block + 5, zeros, 27) == 0;
  }
  if (key_mode == HV2_KEY_MODE_COIN_PAIR) {
    return memcmp(block, zeros, 8) == 0 && be_get16(block + 8) == KALDU_COIN_ID &&
           memcmp(block + 10, identity_a, 5) == 0 && block[15] == 0 && !bytes16_is_zero(block + 16);
  }
  return false;
}

// ---- building ----

static bool nonzero5(const uint8_t* b) { return (b[0] | b[1] | b[2] | b[3] | b[4]) != 0; }

// The checks the unchecked builder repeats.
static CoreResult hv2_basic_checks(const KalduHv2Params* p, const EncTypeDescriptor** d_out) {
  // Runs before any allocation. The key length must match the type exactly; a type with key length
  // 0 may come with a null key. *d_out is set only on success.
  if (!p) return RESULT_INVALID_PARAM;
  if (!p->payload && p->payload_len != 0) return RESULT_INVALID_PARAM;
  const EncTypeDescriptor* d = enc_type_descriptor(p->enc_type);
  if (!d) return RESULT_INVALID_PARAM;
  if (p->key_len != d->key_len || (d->key_len != 0 && !p->key)) return RESULT_INVALID_PARAM;
  // For GCM types the top bit of the first nonce byte must be clear. A nonce the caller set itself
  // is refused here rather than altered.
  if (d->is_gcm && (p->nonce[0] & 0x80)) return RESULT_INVALID_PARAM;
  *d_out = d;
  return RESULT_SUCCESS;
}

// Lays out a version 2 frame: 64 header bytes, challenge, payload, trailer. A payload of 100 bytes
// gives a body of 16 + 100 + 2 = 118 and a frame of 182. Outputs are written only on success, and
// the caller then owns the frame.
CoreResult kaldu_frame_build_hv2_request(const KalduHv2Params* p, uint8_t** frame_out, size_t* length_out) {
  const EncTypeDescriptor* d = nullptr;
  if (!frame_out || !length_out) return RESULT_INVALID_PARAM;
  CoreResult rc = hv2_basic_checks(p, &d);
  if (rc != RESULT_SUCCESS) return rc;
  if (p->payload_len > KALDU_HV2_MAX_PAYLOAD) return RESULT_INVALID_PARAM;

  const size_t body_len = KALDU_CHALLENGE_LEN + p->payload_len + KALDU_TRAILER_LEN;
  const size_t total = KALDU_HV2_HEADER + body_len;
  // Zeroed memory matters: header bytes not set below, such as 9 and 47, go out as 0 and are also
  // part of the authenticated header.
  uint8_t* f = (uint8_t*)calloc(1, total);
  if (!f) return RESULT_MEMORY_ERROR;
  f[0] = 2;
  f[1] = p->header_byte1;
  f[2] = p->node_index;
  f[3] = p->header_byte3;
  f[4] = p->group;
  f[5] = p->command;
  be_put16(f + 6, KALDU_COIN_ID);
  f[8] = p->key_mode;
  be_put32(f + 10, (uint32_t)body_len);
  be_put16(f + 14, p->echo);
  f[16] = (uint8_t)p->enc_type;
  memcpy(f + 17, p->identity_a, 5);
  memcpy(f + 22, p->identity_b, 5);
  memcpy(f + 27, p->nonce, ENC_GCM_NONCE_LEN);
  be_put64(f + 39, p->session_id);
  memcpy(f + 64, p->challenge, KALDU_CHALLENGE_LEN);
  if (p->payload_len) memcpy(f + 80, p->payload, p->payload_len);
  // The first 48 header bytes are the associated data, so all of them must be final before this
  // call; a later change would break the tag. The tag itself goes to bytes 48 to 63, just outside
  // that range. Types that are not GCM leave those bytes zero.
  rc = enc_type_encrypt(d, p->key, p->key_len, p->nonce, f, 48, f + 64, KALDU_CHALLENGE_LEN + p->payload_len,
                        d->is_gcm ? f + 48 : nullptr);
  if (rc != RESULT_SUCCESS) {
    kaldu_frame_free(f, total);
    return rc;
  }
  // Written after encryption so the trailer stays readable: the receiver can check framing before
  // it has a key.
  f[total - 2] = KALDU_TRAILER_BYTE;
  f[total - 1] = KALDU_TRAILER_BYTE;
  *frame_out = f;
  *length_out = total;
  return RESULT_SUCCESS;
}

// Adds the consistency rules between key mode, type, session and payload, then hands over to the
// unchecked builder, which also tests the output pointers.
CoreResult kaldu_frame_build_hv2_checked(const KalduHv2Params* p, uint8_t** frame_out, size_t* length_out) {
  const EncTypeDescriptor* d = nullptr;
  CoreResult rc = hv2_basic_checks(p, &d);
  if (rc != RESULT_SUCCESS) return rc;
  if (!kaldu_hv2_key_mode_valid(p->enc_type, p->key_mode) || p->header_byte1 != 0) return RESULT_INVALID_PARAM;
  if (kaldu_is_content_group(p->group) && p->key_mode == HV2_KEY_MODE_SESSION && p->enc_type != ENC_TYPE_SESSION) {
    return RESULT_INVALID_PARAM;
  }
  if (p->session_id != 0 && p->enc_type != ENC_TYPE_SESSION) return RESULT_INVALID_PARAM;
  // For the session type, identity and session id must be both set or both zero; one without the
  // other is refused.
  if (p->enc_type == ENC_TYPE_SESSION && nonzero5(p->identity_a) != (p->session_id != 0)) return RESULT_INVALID_PARAM;
  // In a content group the payload starts with the identity block, which must name the same
  // identity as the header. The test applies once the payload is long enough to hold a block, 32
  // bytes or more.
  if (kaldu_is_content_group(p->group) && p->payload_len >= KALDU_HV2_IDENTITY_BLOCK &&
      !kaldu_hv2_identity_block_ok(p->payload, p->key_mode, p->identity_a)) {
    return RESULT_INVALID_PARAM;
  }
  return kaldu_frame_build_hv2_request(p, frame_out, length_out);
}

// Makes each value once and keeps it in the request, because the reply is checked against the
// challenge and decrypted with the nonce. Building the same request again reuses both. If the
// nonce cannot be made, the challenge already made stays.
static CoreResult ensure_challenge_and_nonce(NodeRequest* r, const EncTypeDescriptor* d) {
  if (!r->challenge_made) {
    kaldu_frame_make_challenge(r->challenge);
    r->challenge_made = 1;
  }
  if (!r->nonce_made) {
    uint8_t nonce[ENC_NONCE_MAX] = {0};
    CoreResult rc = d->make_nonce(r->key, nonce);
    if (rc != RESULT_SUCCESS) return rc;
    memcpy(r->nonce, nonce, sizeof nonce);
    r->nonce_made = 1;
  }
  return RESULT_SUCCESS;
}

static CoreResult build_hv2_from_request(NodeRequest* r, uint8_t** frame_out, size_t* length_out) {
  if (!kaldu_is_content_group(r->group)) {
    log_error(LOG_PROTO, "HV=2 refuses command group %u (content groups 6/16 only)", r->group);
    return RESULT_INVALID_PARAM;
  }
  const EncTypeDescriptor* d = enc_type_descriptor(r->enc_type);
  if (!enc_type_hv_allowed(d, 2, r->allow_plain_hv2 != 0)) {
    log_error(LOG_PROTO, "HV=2 content group %u rejects encryption type %d", r->group, (int)r->enc_type);
    return RESULT_INVALID_PARAM;
  }
  if (!d->key_check(r->key)) return RESULT_INVALID_PARAM;
  const bool fresh_nonce = !r->nonce_made;
  CoreResult rc = ensure_challenge_and_nonce(r, d);
  if (rc != RESULT_SUCCESS) return rc;
  // Clears the bit in the request's own nonce, not just in the frame, so the reply is decrypted
  // with the very nonce that was sent. A first byte of 0xC5 becomes 0x45. Only a nonce made in
  // this call is touched; hv2_basic_checks judges one that was already there.
  if (fresh_nonce) r->nonce[0] &= 0x7F;  // byte 27 keeps its top bit clear in every request

  KalduHv2Params p;
  memset(&p, 0, sizeof p);
  p.node_index = r->node_index;
  p.header_byte3 = r->header_byte3;
  p.group = r->group;
  p.command = r->command;
  p.header_byte1 = r->header_byte1;
  // Mode 0 in the request stands for the type's default.
  p.key_mode = r->hv2_key_mode ? r->hv2_key_mode : d->hv2_default_key_mode;
  p.echo = r->echo;
  p.enc_type = r->enc_type;
  d->hv2_identities(r->key, p.identity_a, p.identity_b);
  memcpy(p.nonce, r->nonce, ENC_GCM_NONCE_LEN);
  p.session_id = r->session_id;
  uint8_t key[ENC_KEY_MAX] = {0};
  p.key_len = d->key_bytes(r->key, key);
  p.key = p.key_len ? key : nullptr;
  memcpy(p.challenge, r->challenge, KALDU_CHALLENGE_LEN);
  p.payload = r->payload;
  p.payload_len = (size_t)r->payload_len;
  rc = kaldu_frame_build_hv2_checked(&p, frame_out, length_out);
  // The key copy and the parameters are wiped before rc is returned, so a failed build leaves
  // neither on the stack.
  crypto_wipe(key, sizeof key);
  crypto_wipe(&p, sizeof p);
  return rc;
}

// Takes the key ids from the finished version 1 header rather than the request: denomination at
// byte 17, serial number at 18, and for GCM a second pair at 24 and 25. Keys are not logged, and
// types outside the two branches log nothing.
static void log_packet(const NodeRequest* r, const EncTypeDescriptor* d, const uint8_t* h, uint64_t body_len) {
  const uint8_t* n = r->nonce;
  if (d->is_gcm) {
    log_info(LOG_PROTO,
             "Packet: KALDU %2d grp=%d cmd=%d enc=%d keyA=DN%d.%u keyB=DN%d.%u body=%zu "
             "nonce=%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X%02X",
             r->node_index, r->group, r->command, (int)r->enc_type, (int8_t)h[17], be_get32(h + 18), (int8_t)h[24],
             be_get32(h + 25), (size_t)body_len, n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8], n[9], n[10],
             n[11]);
  } else if (r->key && (r->enc_type == ENC_TYPE_KEY_COIN || r->enc_type == ENC_TYPE_LOCKER)) {
    const bool object = kaldu_is_object_transfer_cmd(r->group, r->command);
    log_info(LOG_PROTO,
             "Packet: KALDU %2d grp=%d cmd=%d enc=%d dn=%d sn=%u body=%zu nonce=%02X%02X%02X%02X%02X%02X%02X%02X",
             r->node_index, r->group, r->command, (int)r->enc_type, (int8_t)h[17], be_get32(h + 18),
             object ? (size_t)body_len : (size_t)be_get16(h + 22), n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7]);
  }
}

// Builds a version 1 frame. Every refusal comes before the allocation, and GCM types are refused
// for object transfers.
static CoreResult build_hv1(NodeRequest* r, uint8_t** frame_out, size_t* length_out) {
  const EncTypeDescriptor* d = enc_type_descriptor(r->enc_type);
  if (!d || d->hv1_header_size == 0) {
    log_error(LOG_PROTO, "Encryption type %d has no HV=1 framing: group=%u command=%u", (int)r->enc_type, r->group,
              r->command);
    return RESULT_INVALID_PARAM;
  }
  const bool object = kaldu_is_object_transfer_cmd(r->group, r->command);
  if (d->is_gcm && object) {
    log_error(LOG_PROTO, "%s unsupported for group=%u command=%u", d->name, r->group, r->command);
    return RESULT_INVALID_PARAM;
  }
  if (!d->key_check(r->key)) {
    log_error(LOG_PROTO, "%s: key material missing: group=%u command=%u", d->name, r->group, r->command);
    return RESULT_INVALID_PARAM;
  }
  CoreResult rc = ensure_challenge_and_nonce(r, d);
  if (rc != RESULT_SUCCESS) return rc;

  // Saturate so a huge payload cannot wrap the sum.
  const uint64_t body_len =
      r->payload_len > UINT32_MAX ? (uint64_t)UINT32_MAX + 1 : r->payload_len + KALDU_BODY_OVERHEAD;
  // A payload of 5000000000 bytes has been capped to a body_len of 4294967296, one above the
  // 32-bit limit, so it is refused here instead of being cut down to a small length.
  if (object && body_len > UINT32_MAX) {
    log_error(LOG_PROTO, "Ombrix object transfer body too large: %zu bytes", (size_t)body_len);
    return RESULT_INVALID_PARAM;
  }
  if (!object && body_len > KALDU_HV1_MAX_BODY) {
    log_error(LOG_PROTO, "Request body too large for legacy 16-bit header: %zu bytes", (size_t)body_len);
    return RESULT_INVALID_PARAM;
  }
  const size_t hsize = d->hv1_header_size;
  const size_t total = hsize + (size_t)body_len;
  uint8_t* f = (uint8_t*)calloc(1, total);
  if (!f) return RESULT_MEMORY_ERROR;

  // Object transfers and legacy commands differ in bytes 0, 8 and 9 and in the length: objects put
  // 32 bits at byte 10 and a fixed mark at 22, the others put 16 bits at 22.
  f[0] = object ? 0 : 1;
  f[1] = r->header_byte1;
  f[2] = r->node_index;
  f[3] = r->header_byte3;
  f[4] = r->group;
  f[5] = r->command;
  be_put16(f + 6, KALDU_COIN_ID);
  f[8] = object ? 0 : 1;
  f[9] = object ? 1 : 0;
  if (object) be_put32(f + 10, (uint32_t)body_len);
  f[16] = (uint8_t)r->enc_type;
  be_put16(f + 22, object ? (uint16_t)KALDU_HV1_OBJECT_LENGTH_MARK : (uint16_t)body_len);
  // The type writes its key ids here. This and the nonce must be in place before encryption, since
  // GCM authenticates the first aad_len header bytes.
  d->fill_header(r->key, f);
  memcpy(f + d->nonce_offset, r->nonce, d->nonce_len);
  memcpy(f + hsize, r->challenge, KALDU_CHALLENGE_LEN);
  if (r->payload_len) memcpy(f + hsize + KALDU_CHALLENGE_LEN, r->payload, (size_t)r->payload_len);

  uint8_t key[ENC_KEY_MAX] = {0};
  const size_t key_len = d->key_bytes(r->key, key);
  rc = enc_type_encrypt(d, key_len ? key : nullptr, key_len, r->nonce, f, d->aad_len, f + hsize,
                        KALDU_CHALLENGE_LEN + (size_t)r->payload_len, d->is_gcm ? f + d->tag_offset : nullptr);
  // Wiped before rc is tested, so the failure path is covered too.
  crypto_wipe(key, sizeof key);
  if (rc != RESULT_SUCCESS) {
    kaldu_frame_free(f, total);
    return rc;
  }
  f[total - 2] = KALDU_TRAILER_BYTE;
  f[total - 1] = KALDU_TRAILER_BYTE;
  log_packet(r, d, f, body_len);
  *frame_out = f;
  *length_out = total;
  return RESULT_SUCCESS;
}

CoreResult kaldu_frame_build_request(NodeRequest* request, uint8_t** frame_out, size_t* length_out) {
  // Both outputs are cleared before building starts, so after a later failure the caller sees a
  // null frame and length 0.
  if (!request || !frame_out || !length_out) return RESULT_INVALID_PARAM;
  *frame_out = nullptr;
  *length_out = 0;
  if (request->header_version == 2) return build_hv2_from_request(request, frame_out, length_out);
  if (request->header_version > 1) {  // 0 counts as 1, as the executor sends it
    log_error(LOG_PROTO, "Unsupported header version %u: group=%u command=%u", request->header_version, request->group,
              request->command);
    return RESULT_INVALID_PARAM;
  }
  return build_hv1(request, frame_out, length_out);
}

// ---- proofs ----

uint16_t kaldu_expected_echo(const NodeRequest* request) {
  if (!request) return 0;
  if (request->header_version == 2) return request->echo;
  // Version 1 has no echo field of its own: nonce bytes 6 and 7 serve as the echo, so 12 34 there
  // means 0x1234. The nonce is made while building, so ask only after that.
  return be_get16(request->nonce + 6);
}

// A valid proof is the challenge xor the key, or the bare challenge without a key. Challenge byte
// 5A and key byte 0F need proof byte 55. A wrong proof is reported before a wrong echo.
uint32_t kaldu_proof_compare(const uint8_t proof[16], uint16_t echo, const uint8_t challenge[16], const uint8_t* key16,
                             uint16_t expected_echo, const char** text_out) {
  const char* ok_text = key16 ? "challenge xor an + echo" : "challenge + echo";
  uint8_t diff = 0;
  // Gathers the differences of all 16 bytes instead of stopping at the first, so the time taken
  // does not tell where a mismatch lies.
  for (int i = 0; i < 16; i++) diff |= (uint8_t)(proof[i] ^ challenge[i] ^ (key16 ? key16[i] : 0));
  uint32_t result;
  const char* text;
  if (diff != 0) {
    result = KALDU_PROOF_UNAUTHENTICATED;
    text = "signature mismatch";
  } else if (echo != expected_echo) {
    result = KALDU_PROOF_UNAUTHENTICATED;
    text = "echo mismatch";
  } else {
    result = KALDU_PROOF_AUTHENTICATED;
    text = ok_text;
  }
  if (text_out) *text_out = text;
  return result;
}

// GCM replies are not verified here: the result repeats response->authenticated, which the parser
// must have set already. Other types are compared using key_a when the key is 16 bytes long. A
// body that was not decrypted gives KALDU_PROOF_NONE, which is different from a failed proof.
uint32_t kaldu_response_proof_check(uint32_t type, const NodeRequest* request, const NodeResponse* response,
                                    uint16_t expected_echo, bool decrypted, const char** text_out) {
  const EncTypeDescriptor* d = enc_type_descriptor(type);
  if (!request || !response || !d || !decrypted) {
    if (text_out) *text_out = "no proof defined for this encryption type";
    return KALDU_PROOF_NONE;
  }
  if (d->is_gcm) {
    if (text_out) *text_out = response->authenticated ? "gcm tag" : "zero-tag failure frame";
    return response->authenticated ? KALDU_PROOF_AUTHENTICATED : KALDU_PROOF_UNAUTHENTICATED;
  }
  // Type 0 proves only that the node saw the challenge: anyone on the path can
  // forge it. Peers speak it this way; callers judge plain replies accordingly.
  const uint8_t* key = (d->key_len == 16 && request->key) ? request->key->key_a : nullptr;
  return kaldu_proof_compare(response->proof, response->echo, request->challenge, key, expected_echo, text_out);
}

const char* kaldu_proof_result_name(uint32_t result) {
  switch (result) {
    case KALDU_PROOF_AUTHENTICATED:
      return "authenticated";
    case KALDU_PROOF_UNAUTHENTICATED:
      return "unauthenticated";
    default:
      return "unknown";
  }
}

// Recomputes the proof from request and response without reading proof_result. It looks at the
// proof bytes alone; the echo is judged only in kaldu_proof_compare.
bool kaldu_response_proof_ok(const NodeRequest* request, const NodeResponse* response) {
  if (!request || !response) return false;
  const EncTypeDescriptor* d = enc_type_descriptor_for_request(request);
  if (!d) return false;
  if (d->is_gcm) return response->authenticated != 0;
  if (!d->key_check(request->key)) return false;
  const uint8_t* key = (d->key_len == 16) ? request->key->key_a : nullptr;
  uint8_t diff = 0;
  for (int i = 0; i < 16; i++) diff |= (uint8_t)(response->proof[i] ^ request->challenge[i] ^ (key ? key[i] : 0));
  return diff == 0;
}

// ---- parsing ----

void node_response_free_body(NodeResponse* response) {
  if (!response) return;
  if (response->body) {
    crypto_wipe(response->body, response->body_len);
    free(response->body);
  }
  // Both fields are reset so a second call does nothing. body_length, the length the frame
  // declared, is kept.
  response->body = nullptr;
  response->body_len = 0;
}

// An empty payload leaves body null and body_len 0, which is a success. body_len is set only once
// the copy exists, so a failed allocation leaves nothing to free.
static CoreResult copy_body(const uint8_t* src, size_t length, NodeResponse* response) {
  if (length == 0) return RESULT_SUCCESS;
  response->body = (uint8_t*)malloc(length);
  if (!response->body) return RESULT_MEMORY_ERROR;
  memcpy(response->body, src, length);
  response->body_len = length;
  return RESULT_SUCCESS;
}

// Decrypts the copied response body in place under the request's key and the
// type's response IV; the key copy is wiped, and so is the body when it does
// not decrypt. GCM passes the header as `aad` and its tag; the CTR types pass
// neither (a type without a key gets none).
static CoreResult decrypt_response_body(const EncTypeDescriptor* d, const NodeRequest* request, const uint8_t* aad,
                                        size_t aad_len, const uint8_t* tag, NodeResponse* response) {
  uint8_t key[ENC_KEY_MAX] = {0};
  const size_t key_len = d->key_bytes(request->key, key);
  CoreResult rc = enc_type_decrypt_with_response_iv(d, key_len ? key : nullptr, key_len, request->nonce, aad, aad_len,
                                                    response->body, response->body_len, tag);
  crypto_wipe(key, sizeof key);
  if (rc != RESULT_SUCCESS) node_response_free_body(response);
  return rc;
}

// Checks framing first, then decrypts, then judges the proof. RESULT_SUCCESS means the frame could
// be read, not that it is authentic: callers must look at authenticated or proof_result. Without a
// request the payload is copied as it came.
CoreResult kaldu_frame_parse_response(const uint8_t* frame, size_t length, const NodeRequest* request,
                                      NodeResponse* response) {
  if (!response) return RESULT_INVALID_PARAM;
  // Clears the record without freeing an earlier body, so a reused response needs
  // node_response_free_body first.
  memset(response, 0, sizeof *response);
  const unsigned node = request ? request->node_index : 0;
  if (!frame || length < KALDU_RESPONSE_HEADER) {
    log_debug(LOG_PROTO, "KALDU %u: malformed response frame (shorter than the %d-byte header): packet=%zu", node,
              KALDU_RESPONSE_HEADER, frame ? length : (size_t)0);
    return RESULT_MALFORMED_FRAME;
  }
  response->node_index = frame[0];
  response->byte1 = frame[1];
  response->status = frame[2];
  response->byte3 = frame[3];
  response->word4 = be_get16(frame + 4);
  response->echo = be_get16(frame + 6);
  // These 16 bytes are the proof for the plain and CTR types and the tag for GCM.
  memcpy(response->proof, frame + 16, 16);

  // The reply does not say which layout it uses, so the request decides. Objects have a 32-bit
  // length at bytes 9 to 12, which leaves no room for the server time. The others have a 24-bit
  // length, at most 16777215, with the time at 12.
  const bool object =
      request && request->header_version != 2 && kaldu_is_object_transfer_cmd(request->group, request->command);
  if (object) {
    if (frame[8] != KALDU_OBJECT_FRAMING_VERSION) {
      log_error(LOG_PROTO, "Unsupported Ombrix response framing version: %u", frame[8]);
      return RESULT_ERROR;
    }
    response->body_length = be_get32(frame + 9);
    response->server_us = 0;
  } else {
    response->body_length = be_get24(frame + 9);
    response->server_us = be_get32(frame + 12);
  }

  size_t payload_len = 0;
  int check = kaldu_frame_check_body(frame, length, KALDU_RESPONSE_HEADER, response->body_length, &payload_len);
  if (check != KALDU_FRAME_OK) {
    log_debug(LOG_PROTO, "KALDU %u: malformed response frame (%s): packet=%zu declared body=%zu enc=%d hv=%d cmd=%u/%u",
              node, kaldu_frame_error_name(check), length, (size_t)response->body_length,
              request ? (int)request->enc_type : -1, request ? (int)request->header_version : -1,
              request ? request->group : 0u, request ? request->command : 0u);
    return RESULT_MALFORMED_FRAME;
  }
  const uint8_t* payload = frame + KALDU_RESPONSE_HEADER;

  if (!request) {
    CoreResult rc = copy_body(payload, payload_len, response);
    if (rc != RESULT_SUCCESS) return rc;
    response->proof_result = KALDU_PROOF_NONE;
    response->proof_text = "no request context";
    return RESULT_SUCCESS;
  }

  const EncTypeDescriptor* d = enc_type_descriptor_for_request(request);
  if (!d) return RESULT_INVALID_PARAM;

  if (d->is_gcm) {
    if (!d->key_check(request->key)) return RESULT_INVALID_PARAM;
    // A failure status with no body and a zero tag has nothing to verify, so it is passed on as an
    // unauthenticated success and the caller can still see the status. All three conditions must
    // hold; any other GCM reply has to pass the tag check.
    if (kaldu_status_is_enc_failure(response->status) && response->body_length == 0 &&
        bytes16_is_zero(response->proof)) {
      response->proof_result = KALDU_PROOF_UNAUTHENTICATED;
      response->proof_text = "zero-tag failure frame";
      response->zero_tag_failure = 1;
      return RESULT_SUCCESS;
    }
    CoreResult rc = copy_body(payload, payload_len, response);
    if (rc != RESULT_SUCCESS) return rc;
    // The first 16 header bytes are authenticated and the tag follows at 16. An empty body goes
    // through here too, so the status in the header is still covered.
    rc = decrypt_response_body(d, request, frame, 16, frame + 16, response);
    if (rc != RESULT_SUCCESS) return rc;
    response->proof_result = KALDU_PROOF_AUTHENTICATED;
    response->proof_text = "gcm tag";
    response->authenticated = 1;
    return RESULT_SUCCESS;
  }

  CoreResult rc = copy_body(payload, payload_len, response);
  if (rc != RESULT_SUCCESS) return rc;
  // Without usable key material the body stays as received, and the proof check below then reports
  // KALDU_PROOF_NONE rather than a mismatch.
  const bool keyed = d->key_check(request->key);
  if (keyed) {
    rc = decrypt_response_body(d, request, nullptr, 0, nullptr, response);
    if (rc != RESULT_SUCCESS) {
      log_debug(LOG_PROTO, "KALDU %u: failed to decrypt response body", node);
      return rc;
    }
  }
  const char* text = nullptr;
  response->proof_result =
      kaldu_response_proof_check(d->type, request, response, kaldu_expected_echo(request), keyed, &text);
  response->proof_text = text;
  response->authenticated = response->proof_result == KALDU_PROOF_AUTHENTICATED;
  return RESULT_SUCCESS;
}

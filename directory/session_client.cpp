/*
 * Opens an encrypted session with a server node over TCP and then carries numbered requests over
 * it. Opening seals a challenge and tickets under the key in the JkxKeyContext; the decrypted
 * reply supplies the handle, session key and expiry that fill a ContentServerSession. Later
 * requests are sealed under that session key with a counter that rises per frame built, and the
 * session keeps the last frame and its IV so a retry can resend the same bytes and still decrypt
 * the answer. A session must be opened or unpacked before an exchange, and destroyed afterwards to
 * release the stored frame. The pack and unpack pair moves the state, without that frame, to and
 * from a fixed-length record.
 */
#include "directory/session_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/coin_record.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/node_crypto.h"
#include "core/node_frame.h"
#include "core/platform.h"
#include "core/unique_fd.h"
#include "core/wire_codec.h"

// Session-open header version 2: bytes 6-8 (on the wire).
static const uint8_t kOpenHv2Marker[3] = {0x00, 0x06, 0x01};
enum { OPEN_AAD_LEN = 100 };  // header 0-47 and body 0-51

void cs_make_challenge(uint8_t out[CS_CHALLENGE_LEN]) { kaldu_frame_make_challenge(out); }

void cs_make_iv(uint8_t out[CS_IV_LEN]) {
  crypto_random_fill(out, CS_IV_LEN);
  // Clears the top bit because open_checks and request_checks reject an IV whose first byte has it
  // set; a random 0xFF becomes 0x7F.
  out[0] &= 0x7F;
}

// ---- session open ----

static CoreResult open_checks(const JkxKeyContext* x, uint32_t mask, uint8_t flag, int8_t den, uint32_t sn,
                              const uint8_t* iv, const uint8_t* challenge, const uint8_t* out) {
  // A key_id of 0 counts as unset, so a context must have both key_ready and a nonzero id before
  // its key is used.
  if (!x || !x->key_ready || x->key_id == 0 || !iv || !challenge || !out) return RESULT_INVALID_PARAM;
  if (iv[0] & 0x80) return RESULT_INVALID_PARAM;
  // The mask may name existing nodes only, must name at least a quorum of them, and must equal the
  // share_mask held in the context, so a caller can't pick a different node set at this point.
  if ((mask & ~JKX_NODE_MASK_ALL) != 0 || jkx_mask_count(mask) < COIN_NODE_QUORUM || mask != x->share_mask) {
    return RESULT_INVALID_PARAM;
  }
  if (flag > 1) return RESULT_INVALID_PARAM;
  int tickets = 0;
  // Adds 1 for each nonzero ticket, so a ticket value of 0 means that the node gave none.
  for (int i = 0; i < JKX_NODE_COUNT; i++) tickets += x->tickets[i] != 0;
  if (flag == 1 && tickets < COIN_NODE_QUORUM) return RESULT_INVALID_PARAM;
  // Without tickets, den and sn must be zero too, because open_build writes both into the sealed
  // part whatever the flag says.
  if (flag == 0 && (tickets != 0 || den != 0 || sn != 0)) return RESULT_INVALID_PARAM;
  return RESULT_SUCCESS;
}

// Seals body bytes 52-172 of `out` in place from `plain` under K.
// Ends a frame of `total` bytes with the two trailer bytes.
static void put_trailer(uint8_t* frame, size_t total) {
  frame[total - 2] = KALDU_TRAILER_BYTE;
  frame[total - 1] = KALDU_TRAILER_BYTE;
}

// Expects the first 48 header bytes and the first 52 body bytes to be final, since both are
// authenticated together as one 100-byte block. A change to either after this call would make the
// tag fail.
static CoreResult seal_open(const JkxKeyContext* x, const uint8_t* iv, const uint8_t plain[CS_OPEN_SEALED_LEN],
                            uint8_t* out) {
  uint8_t aad[OPEN_AAD_LEN];
  memcpy(aad, out, 48);
  memcpy(aad + 48, out + CS_HEADER_LEN, 52);
  uint8_t* sealed = out + CS_HEADER_LEN + CS_OPEN_SEALED_OFFSET;
  memcpy(sealed, plain, CS_OPEN_SEALED_LEN);
  // Encrypts in place and puts the tag at header offset 48, which is why the authenticated header
  // part stops at byte 47.
  return crypto_aes256_gcm_encrypt(x->key, iv, aad, sizeof aad, sealed, CS_OPEN_SEALED_LEN, out + 48);
}

// Builds the open request for both header versions. The body is identical; the header differs in
// where the length and IV sit (22 and 26 in version 1, 10 and 27 in version 2), and version 2 also
// carries `word` at offset 14.
static CoreResult open_build(uint8_t version, uint8_t node_id, const JkxKeyContext* x, uint32_t mask, uint8_t flag,
                             int8_t den, uint32_t sn, const uint8_t* iv, const uint8_t* challenge, uint16_t word,
                             uint8_t* out) {
  CoreResult rc = open_checks(x, mask, flag, den, sn, iv, challenge, out);
  if (rc != RESULT_SUCCESS) return rc;
  // Bytes that no line below sets stay zero, and those among the first 48 of the header are still
  // covered by the tag.
  memset(out, 0, CS_OPEN_REQUEST_LEN);
  uint8_t* h = out;
  h[0] = version;
  h[2] = node_id;
  h[4] = CS_SESSION_GROUP;
  h[5] = CS_SESSION_OPEN_CMD;
  h[16] = CS_SESSION_ENC_TYPE;
  if (version == 1) {
    h[6] = 0x00;
    h[7] = 0x06;
    be_put32(h + 22, CS_OPEN_BODY_LEN);
    memcpy(h + 26, iv, CS_IV_LEN);
  } else {
    memcpy(h + 6, kOpenHv2Marker, 3);
    be_put32(h + 10, CS_OPEN_BODY_LEN);
    be_put16(h + 14, word);
    memcpy(h + 27, iv, CS_IV_LEN);
  }
  uint8_t* b = out + CS_HEADER_LEN;
  b[0] = CS_SESSION_OPEN_VERSION;
  memcpy(b + 1, x->cs_id, 16);
  b[17] = x->key_id;
  memcpy(b + 18, x->coin_bytes, 5);
  be_put64(b + 23, x->time_s);
  memcpy(b + 31, x->nonce, 16);
  be_put32(b + 47, mask);
  b[51] = flag;
  uint8_t plain[CS_OPEN_SEALED_LEN];
  memcpy(plain, challenge, CS_CHALLENGE_LEN);
  // Ticket i lands at 16 + 4 * i, so ticket 3 is at 28. The fixed offset 116 that follows leaves
  // room for (116 - 16) / 4 = 25 words, so a larger node count would need a new layout. With flag
  // 0 the words are written as zero.
  for (int i = 0; i < JKX_NODE_COUNT; i++) be_put32(plain + 16 + 4 * i, flag ? x->tickets[i] : 0);
  plain[116] = (uint8_t)den;
  be_put32(plain + 117, sn);
  rc = seal_open(x, iv, plain, out);
  crypto_wipe(plain, sizeof plain);
  if (rc != RESULT_SUCCESS) {
    // seal_open copies the plaintext into `out` before encrypting it there, so a failure could
    // leave the challenge and tickets readable in the caller's buffer.
    crypto_wipe(out, CS_OPEN_REQUEST_LEN);
    return rc;
  }
  // The trailer goes on after sealing and is not part of the data passed to the cipher.
  put_trailer(out, CS_OPEN_REQUEST_LEN);
  return RESULT_SUCCESS;
}

CoreResult cs_session_open_build(uint8_t node_id, const JkxKeyContext* context, uint32_t share_mask,
                                 uint8_t tickets_flag, int8_t den, uint32_t sn, const uint8_t iv[CS_IV_LEN],
                                 const uint8_t challenge[CS_CHALLENGE_LEN], uint8_t out[CS_OPEN_REQUEST_LEN]) {
  return open_build(1, node_id, context, share_mask, tickets_flag, den, sn, iv, challenge, 0, out);
}

CoreResult cs_session_open_build_v2(uint8_t node_id, const JkxKeyContext* context, uint32_t share_mask,
                                    uint8_t tickets_flag, int8_t den, uint32_t sn, const uint8_t iv[CS_IV_LEN],
                                    const uint8_t challenge[CS_CHALLENGE_LEN], uint16_t header_word,
                                    uint8_t out[CS_OPEN_REQUEST_LEN]) {
  return open_build(2, node_id, context, share_mask, tickets_flag, den, sn, iv, challenge, header_word, out);
}

// A 32-byte plain reply with no body, status 102-106 and a zero proof.
static bool is_refusal(const uint8_t* reply, size_t length) {
  if (length != CS_REPLY_HEADER_LEN) return false;
  const uint8_t status = reply[2];
  // A bodiless reply with any other status, or with a nonzero proof, is not a refusal and goes on
  // to decrypt_reply, where its proof is checked.
  return be_get24(reply + 9) == 0 && status >= CS_STATUS_NO_SESSION && status <= CS_STATUS_MALFORMED &&
         bytes_all_zero(reply + 16, 16);
}

// Checks the frame and decrypts its body under `key` and the request IV.
static CoreResult decrypt_reply(const uint8_t* reply, size_t length, const uint8_t* key, const uint8_t* iv,
                                uint8_t** body, size_t* body_len) {
  *body = nullptr;
  *body_len = 0;
  // The body length is a 24-bit big-endian number at offset 9; it is bounded before anything is
  // allocated from it.
  const uint32_t declared = be_get24(reply + 9);
  if (declared > CS_MAX_REPLY_BODY) return RESULT_CORRUPT_FILE;
  size_t payload_len = 0;
  if (kaldu_frame_check_body(reply, length, CS_REPLY_HEADER_LEN, declared, &payload_len) != KALDU_FRAME_OK) {
    return RESULT_CORRUPT_FILE;
  }
  uint8_t* plain = nullptr;
  if (payload_len) {
    plain = (uint8_t*)malloc(payload_len);
    if (!plain) return RESULT_MEMORY_ERROR;
    memcpy(plain, reply + CS_REPLY_HEADER_LEN, payload_len);
  }
  const EncTypeDescriptor* d = enc_type_descriptor(ENC_TYPE_SESSION);
  // An empty body still goes through decryption so that its proof is checked; the dummy byte gives
  // that call a non-null pointer to go with the zero length.
  uint8_t dummy = 0;
  CoreResult rc = enc_type_decrypt_with_response_iv(d, key, CS_KEY_LEN, iv, reply, 16, plain ? plain : &dummy,
                                                    payload_len, reply + 16);
  if (rc != RESULT_SUCCESS) {
    if (plain) {
      crypto_wipe(plain, payload_len);
      free(plain);
    }
    // Every decryption failure is reported as this one code, and *body is still null from the top
    // of the function, so the caller has nothing to free.
    return RESULT_ENCRYPTION_ERROR;
  }
  *body = plain;
  *body_len = payload_len;
  return RESULT_SUCCESS;
}

static void free_wiped(uint8_t* p, size_t n) {
  if (!p) return;
  crypto_wipe(p, n);
  free(p);
}

// RESULT_SUCCESS means the reply was understood, not that the server agreed: the caller must look
// at *refused and *status. On a refusal the status comes straight from the plain header; otherwise
// it is set only once decryption has succeeded. The caller owns *body, which is null when the body
// is empty.
CoreResult cs_session_parse_reply(const uint8_t* reply, size_t length, const uint8_t key[CS_KEY_LEN],
                                  const uint8_t iv[CS_IV_LEN], int32_t* status, uint8_t* refused, uint8_t** body,
                                  size_t* body_len) {
  if (!reply || !key || !iv || !status || !refused || !body || !body_len) return RESULT_INVALID_PARAM;
  *status = -1;
  *refused = 0;
  *body = nullptr;
  *body_len = 0;
  if (length < CS_REPLY_HEADER_LEN) return RESULT_CORRUPT_FILE;
  if (is_refusal(reply, length)) {
    *status = reply[2];
    *refused = 1;
    return RESULT_SUCCESS;
  }
  CoreResult rc = decrypt_reply(reply, length, key, iv, body, body_len);
  if (rc != RESULT_SUCCESS) return rc;
  *status = reply[2];
  return RESULT_SUCCESS;
}

// Fills the session only when the status is CS_STATUS_SUCCESS and the body passes its checks. Any
// other decrypted status, and a refusal, returns RESULT_SUCCESS with the session untouched, so
// callers must test key_present or *status.
CoreResult cs_session_open_parse(const uint8_t* reply, size_t length, const uint8_t key[CS_KEY_LEN],
                                 const uint8_t iv[CS_IV_LEN], int32_t* status, uint8_t* refused,
                                 uint8_t* header_version, ContentServerSession* session) {
  if (!reply || !key || !iv || !status || !refused || !header_version || !session) return RESULT_INVALID_PARAM;
  *status = -1;
  *refused = 0;
  if (length < CS_REPLY_HEADER_LEN) return RESULT_CORRUPT_FILE;
  if (is_refusal(reply, length)) {
    *status = reply[2];
    *refused = 1;
    return RESULT_SUCCESS;
  }
  const uint32_t declared = be_get24(reply + 9);
  // A declared length of 2 is turned away here before decryption, a check that
  // cs_session_parse_reply does not make.
  if (declared > CS_MAX_REPLY_BODY || declared == 2) return RESULT_CORRUPT_FILE;
  uint8_t* body = nullptr;
  size_t body_len = 0;
  CoreResult rc = decrypt_reply(reply, length, key, iv, &body, &body_len);
  if (rc != RESULT_SUCCESS) return rc;
  *status = reply[2];
  if (reply[2] == CS_STATUS_SUCCESS) {
    // Expected layout: version 1 or 2 at byte 0, handle at 1-5, key at 6-37, expiry at 38-45, a
    // nonzero byte at 46 and zeros at 47-55. A zero handle must be refused here because
    // request_checks would reject each request made with it. The length test comes first, so a
    // null body is never read.
    const bool ok = body_len == CS_OPEN_REPLY_LEN && (body[0] == 1 || body[0] == 2) && !bytes_all_zero(body + 1, 5) &&
                    body[46] != 0 && bytes_all_zero(body + 47, 9);
    if (!ok) {
      rc = RESULT_CORRUPT_FILE;
    } else {
      *header_version = body[0];
      memcpy(session->handle, body + 1, CS_HANDLE_LEN);
      memcpy(session->session_key, body + 6, CS_KEY_LEN);
      session->expiry = be_get64(body + 38);
      // Counting starts at 1 because request_checks, cs_session_send_request and cs_session_unpack
      // treat 0 as invalid.
      session->request_counter = 1;
      session->key_present = 1;
    }
  }
  // The decrypted body contains the session key, so it is wiped before it is freed, on the
  // rejected path as well.
  free_wiped(body, body_len);
  return rc;
}

// Makes one attempt, with no retry. The session must be zeroed or hold a valid earlier state on
// entry, because it is destroyed first and that frees its last_request pointer.
static CoreResult open_common(uint8_t version, const char* host, uint16_t port, uint8_t node_id, const JkxKeyContext* x,
                              uint32_t mask, uint8_t flag, int8_t den, uint32_t sn, uint16_t word, int32_t timeout_ms,
                              ContentServerSession* session, int32_t* status) {
  if (!session || !status) return RESULT_INVALID_PARAM;
  *status = -1;
  // Runs before the remaining checks, so the old session is gone even when the open then fails.
  cs_session_destroy(session);
  if (!host) return RESULT_INVALID_PARAM;
  uint8_t iv[CS_IV_LEN];
  uint8_t challenge[CS_CHALLENGE_LEN];
  cs_make_iv(iv);
  cs_make_challenge(challenge);
  uint8_t request[CS_OPEN_REQUEST_LEN];
  // Also validates `x`, including null, which is why x->key can be used below without another
  // test.
  CoreResult rc = open_build(version, node_id, x, mask, flag, den, sn, iv, challenge, word, request);
  crypto_wipe(challenge, sizeof challenge);
  if (rc != RESULT_SUCCESS) return rc;
  uint8_t* reply = nullptr;
  size_t reply_len = 0;
  rc = cs_tcp_exchange(host, port, request, sizeof request, timeout_ms, &reply, &reply_len, false);
  crypto_wipe(request, sizeof request);
  if (rc != RESULT_SUCCESS) return rc;
  uint8_t refused = 0, hv = 0;
  rc = cs_session_open_parse(reply, reply_len, x->key, iv, status, &refused, &hv, session);
  free_wiped(reply, reply_len);
  // A refusal also comes back as RESULT_SUCCESS; key_present, cleared by the destroy above, tells
  // whether a session was really granted. The version and word are kept so that later requests use
  // the same header form.
  if (rc == RESULT_SUCCESS && session->key_present) {
    session->profile = version;
    session->node_id = node_id;
    session->header_word = version == 2 ? word : 0;
  }
  return rc;
}

CoreResult cs_session_open(const char* host, uint16_t port, uint8_t node_id, const JkxKeyContext* context,
                           uint32_t share_mask, uint8_t tickets_flag, int8_t den, uint32_t sn, uint16_t header_word,
                           int32_t timeout_ms, ContentServerSession* session, int32_t* status) {
  return open_common(2, host, port, node_id, context, share_mask, tickets_flag, den, sn, header_word, timeout_ms,
                     session, status);
}

// A session opened this way has profile 1: its requests take the version 1 layout, and
// cs_session_unpack returns false for its stored form.
CoreResult cs_session_open_v1(const char* host, uint16_t port, uint8_t node_id, const JkxKeyContext* context,
                              uint32_t share_mask, uint8_t tickets_flag, int8_t den, uint32_t sn, int32_t timeout_ms,
                              ContentServerSession* session, int32_t* status) {
  return open_common(1, host, port, node_id, context, share_mask, tickets_flag, den, sn, 0, timeout_ms, session,
                     status);
}

// ---- requests ----

static CoreResult request_checks(const uint8_t* handle, const uint8_t* key, uint64_t counter, const uint8_t* iv,
                                 const uint8_t* challenge, const uint8_t* payload, size_t payload_len, uint8_t** out,
                                 size_t* out_len) {
  // Once the pointers are known to be valid, the outputs are cleared ahead of the other checks, so
  // a caller sees a null frame on those failures.
  if (!handle || !key || !iv || !challenge || !out || !out_len) return RESULT_INVALID_PARAM;
  *out = nullptr;
  *out_len = 0;
  if (bytes_all_zero(handle, CS_HANDLE_LEN) || (iv[0] & 0x80)) return RESULT_INVALID_PARAM;
  if (payload_len > CS_MAX_PAYLOAD || (!payload && payload_len)) return RESULT_INVALID_PARAM;
  // UINT64_MAX is refused so that the increment in cs_session_send_request can't wrap to 0. The
  // last usable counter is UINT64_MAX - 1, after which the session can build no more frames.
  if (counter == 0 || counter == UINT64_MAX) return RESULT_INVALID_PARAM;
  return RESULT_SUCCESS;
}

// Lays out the version 1 frame by hand: handle at 17-21, body length at 22-25, IV at 26-37,
// counter at 38-45 and tag from 48. The caller owns the returned frame.
CoreResult cs_session_build_request_v1(uint8_t node_id, const uint8_t handle[CS_HANDLE_LEN],
                                       const uint8_t key[CS_KEY_LEN], uint8_t group, uint8_t command, uint64_t counter,
                                       const uint8_t iv[CS_IV_LEN], const uint8_t challenge[CS_CHALLENGE_LEN],
                                       const uint8_t* payload, size_t payload_len, uint8_t** out, size_t* out_len) {
  CoreResult rc = request_checks(handle, key, counter, iv, challenge, payload, payload_len, out, out_len);
  if (rc != RESULT_SUCCESS) return rc;
  const size_t body_len = payload_len + KALDU_BODY_OVERHEAD;
  const size_t total = CS_HEADER_LEN + body_len;
  uint8_t* f = (uint8_t*)calloc(1, total);
  if (!f) return RESULT_MEMORY_ERROR;
  f[0] = 1;
  f[2] = node_id;
  f[4] = group;
  f[5] = command;
  f[6] = 0x00;
  f[7] = 0x06;
  f[16] = CS_SESSION_ENC_TYPE;
  memcpy(f + 17, handle, CS_HANDLE_LEN);
  be_put32(f + 22, (uint32_t)body_len);
  memcpy(f + 26, iv, CS_IV_LEN);
  be_put64(f + 38, counter);
  memcpy(f + CS_HEADER_LEN, challenge, CS_CHALLENGE_LEN);
  if (payload_len) memcpy(f + CS_HEADER_LEN + CS_CHALLENGE_LEN, payload, payload_len);
  // Authenticates the first 48 header bytes and encrypts challenge and payload in place. The
  // handle and counter are thus bound to the tag, and a new counter needs a freshly sealed frame.
  rc = crypto_aes256_gcm_encrypt(key, iv, f, 48, f + CS_HEADER_LEN, CS_CHALLENGE_LEN + payload_len, f + 48);
  if (rc != RESULT_SUCCESS) {
    // The buffer held the plain challenge and payload before encryption, so it is wiped and not
    // just freed.
    free_wiped(f, total);
    return rc;
  }
  put_trailer(f, total);
  *out = f;
  *out_len = total;
  return RESULT_SUCCESS;
}

// Produces the version 2 frame by filling a parameter block for the shared frame builder; the
// handle travels as identity_a and the counter as session_id.
CoreResult cs_session_build_request_v2(uint8_t node_id, const uint8_t handle[CS_HANDLE_LEN],
                                       const uint8_t key[CS_KEY_LEN], uint8_t group, uint8_t command, uint64_t counter,
                                       const uint8_t iv[CS_IV_LEN], const uint8_t challenge[CS_CHALLENGE_LEN],
                                       const uint8_t* payload, size_t payload_len, uint16_t header_word, uint8_t** out,
                                       size_t* out_len) {
  CoreResult rc = request_checks(handle, key, counter, iv, challenge, payload, payload_len, out, out_len);
  if (rc != RESULT_SUCCESS) return rc;
  KalduHv2Params p;
  memset(&p, 0, sizeof p);
  p.node_index = node_id;
  p.group = group;
  p.command = command;
  p.key_mode = HV2_KEY_MODE_SESSION;
  p.echo = header_word;
  p.enc_type = ENC_TYPE_SESSION;
  memcpy(p.identity_a, handle, CS_HANDLE_LEN);
  memcpy(p.nonce, iv, CS_IV_LEN);
  p.session_id = counter;
  p.key = key;
  p.key_len = CS_KEY_LEN;
  memcpy(p.challenge, challenge, CS_CHALLENGE_LEN);
  p.payload = payload;
  p.payload_len = payload_len;
  rc = kaldu_frame_build_hv2_request(&p, out, out_len);
  // Clears the copied challenge and handle; the key was passed by pointer, so the caller's copy is
  // unaffected.
  crypto_wipe(&p, sizeof p);
  return rc;
}

CoreResult cs_session_build_request(uint8_t profile, uint8_t node_id, const uint8_t handle[CS_HANDLE_LEN],
                                    const uint8_t key[CS_KEY_LEN], uint8_t group, uint8_t command, uint64_t counter,
                                    const uint8_t iv[CS_IV_LEN], const uint8_t challenge[CS_CHALLENGE_LEN],
                                    const uint8_t* payload, size_t payload_len, uint16_t header_word, uint8_t** out,
                                    size_t* out_len) {
  // Any profile other than 2 takes the version 1 layout, which has no place for header_word and
  // drops it.
  if (profile == 2) {
    return cs_session_build_request_v2(node_id, handle, key, group, command, counter, iv, challenge, payload,
                                       payload_len, header_word, out, out_len);
  }
  return cs_session_build_request_v1(node_id, handle, key, group, command, counter, iv, challenge, payload, payload_len,
                                     out, out_len);
}

// Despite the name, nothing goes on the wire here: the frame is built and stored in the session,
// and cs_session_exchange transmits it. The session takes ownership of the frame.
CoreResult cs_session_send_request(ContentServerSession* s, uint8_t group, uint8_t command, const uint8_t iv[CS_IV_LEN],
                                   const uint8_t challenge[CS_CHALLENGE_LEN], const uint8_t* payload,
                                   size_t payload_len) {
  if (!s || !s->key_present || !iv || !challenge) return RESULT_INVALID_PARAM;
  if (s->request_counter == 0 || s->request_counter == UINT64_MAX) return RESULT_INVALID_PARAM;
  uint8_t* frame = nullptr;
  size_t frame_len = 0;
  CoreResult rc =
      cs_session_build_request(s->profile, s->node_id, s->handle, s->session_key, group, command, s->request_counter,
                               iv, challenge, payload, payload_len, s->header_word, &frame, &frame_len);
  if (rc != RESULT_SUCCESS) return rc;
  // The old frame is released only after the new one exists, so a failed build leaves the frame,
  // IV and counter as they were.
  free_wiped(s->last_request, s->last_request_len);
  s->last_request = frame;
  s->last_request_len = frame_len;
  // The reply is decrypted with the IV of its request, so this copy must change together with
  // last_request.
  memcpy(s->last_iv, iv, CS_IV_LEN);
  // Advances per frame built, not per frame sent, so no two frames of a session share a counter.
  s->request_counter++;
  return RESULT_SUCCESS;
}

// Tries up to three times. After a transport error, an unreadable reply or a refusal the same
// stored bytes go out again; after a tentative status a new frame is built. With the counter at 5,
// a time-out resends frame 5, while a tentative reply leads to frame 6. Any other decrypted status
// returns RESULT_SUCCESS with a body the caller must free, so *status still has to be checked.
CoreResult cs_session_exchange(const char* host, uint16_t port, ContentServerSession* s, uint8_t group, uint8_t command,
                               const uint8_t* payload, size_t payload_len, int32_t timeout_ms, int32_t* status,
                               uint8_t** body, size_t* body_len) {
  if (!s || !s->key_present || !status || !body || !body_len || !host) return RESULT_INVALID_PARAM;
  *status = -1;
  *body = nullptr;
  *body_len = 0;
  uint8_t iv[CS_IV_LEN];
  uint8_t challenge[CS_CHALLENGE_LEN];
  cs_make_iv(iv);
  cs_make_challenge(challenge);
  CoreResult rc = cs_session_send_request(s, group, command, iv, challenge, payload, payload_len);
  if (rc != RESULT_SUCCESS) return rc;
  static const int64_t kWaits[2] = {100, 200};
  for (int attempt = 0; attempt < 3; attempt++) {
    // Waits 100 ms before the second attempt and 200 ms before the third.
    if (attempt > 0) platform_sleep_ms(kWaits[attempt - 1]);
    uint8_t* reply = nullptr;
    size_t reply_len = 0;
    // The full timeout_ms applies afresh to each attempt, so the whole call can last several times
    // that long.
    rc = cs_tcp_exchange(host, port, s->last_request, s->last_request_len, timeout_ms, &reply, &reply_len, false);
    if (rc != RESULT_SUCCESS) continue;
    int32_t st = -1;
    uint8_t refused = 0;
    uint8_t* plain = nullptr;
    size_t plain_len = 0;
    rc = cs_session_parse_reply(reply, reply_len, s->session_key, s->last_iv, &st, &refused, &plain, &plain_len);
    free_wiped(reply, reply_len);
    if (rc != RESULT_SUCCESS) continue;
    if (refused) {
      *status = st;
      // If no later attempt does better, the caller gets this error together with the refusal
      // status. There is no body to free, since a refusal leaves `plain` null.
      rc = RESULT_NETWORK_ERROR;
      continue;
    }
    if (st == CS_STATUS_TENTATIVE) {
      free_wiped(plain, plain_len);
      *status = st;
      // A fresh IV is required because the new frame is sealed under the same session key, and
      // AES-GCM must not reuse an IV with one key.
      cs_make_iv(iv);
      cs_make_challenge(challenge);
      rc = cs_session_send_request(s, group, command, iv, challenge, payload, payload_len);
      if (rc != RESULT_SUCCESS) return rc;
      // Overwrites the success of the rebuild, so that a tentative reply on the third attempt ends
      // as an error.
      rc = RESULT_ERROR;
      continue;
    }
    *status = st;
    *body = plain;
    *body_len = plain_len;
    return RESULT_SUCCESS;
  }
  return rc;
}

// Must be given a zeroed or properly filled session, since last_request is freed if it is not
// null. The struct itself belongs to the caller and is wiped, not freed.
void cs_session_destroy(ContentServerSession* s) {
  if (!s) return;
  free_wiped(s->last_request, s->last_request_len);
  crypto_wipe(s, sizeof *s);
}

// ---- stored form ----

void cs_session_pack(const ContentServerSession* s, uint8_t out[CS_STORED_SESSION_LEN]) {
  // Record layout: handle 0-4, key 5-36, counter 37-44, expiry 45-52, IV 53-64, profile 65, node
  // 66, header word 67-68, key_present 69. A null session gives an all-zero record, which
  // cs_session_unpack rejects.
  memset(out, 0, CS_STORED_SESSION_LEN);
  if (!s) return;
  memcpy(out, s->handle, CS_HANDLE_LEN);
  memcpy(out + 5, s->session_key, CS_KEY_LEN);
  be_put64(out + 37, s->request_counter);
  be_put64(out + 45, s->expiry);
  memcpy(out + 53, s->last_iv, CS_IV_LEN);
  out[65] = s->profile;
  out[66] = s->node_id;
  be_put16(out + 67, s->header_word);
  out[69] = s->key_present;
}

bool cs_session_unpack(const uint8_t in[CS_STORED_SESSION_LEN], ContentServerSession* s) {
  if (!in || !s) return false;
  // Overwrites `s` without freeing anything, so a session that still owns a frame must be
  // destroyed first. Afterwards last_request is null until the next request is built.
  memset(s, 0, sizeof *s);
  memcpy(s->handle, in, CS_HANDLE_LEN);
  memcpy(s->session_key, in + 5, CS_KEY_LEN);
  s->request_counter = be_get64(in + 37);
  s->expiry = be_get64(in + 45);
  memcpy(s->last_iv, in + 53, CS_IV_LEN);
  s->profile = in[65];
  s->node_id = in[66];
  s->header_word = be_get16(in + 67);
  s->key_present = in[69];
  // The fields are loaded before this test, so a false return still leaves them in `s`; the caller
  // must go by the result.
  return s->key_present == 1 && s->request_counter != 0 && s->profile == 2;
}

// ---- TCP ----

// Waits until `fd` is readable (or writable) or the deadline passes: 0 ready,
// 2 time-out, 3 error.
// poll(), not select(): an fd_set holds only descriptors below 1024, and a
// busy process has sockets numbered above that.
static CoreResult wait_fd(int fd, bool write, int64_t deadline_ms) {
  for (;;) {
    // Recomputed on each pass, so a wait interrupted by signals doesn't stretch the deadline.
    const int64_t left = deadline_ms - platform_monotonic_ms();
    if (left <= 0) return RESULT_TIMEOUT;
    struct pollfd p;
    p.fd = fd;
    p.events = (short)((write ? POLLOUT : POLLIN) | POLLPRI);
    p.revents = 0;
    // poll() takes an int, so a longer remainder is capped to avoid a negative or truncated wait.
    const int n = poll(&p, 1, left > INT_MAX ? INT_MAX : (int)left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return RESULT_NETWORK_ERROR;
    }
    if (n == 0) return RESULT_TIMEOUT;
    // Urgent data counted as a failure before; a socket error or hang-up is
    // left to the send or receive that follows, which reports it.
    if (p.revents & (POLLPRI | POLLNVAL)) return RESULT_NETWORK_ERROR;
    return RESULT_SUCCESS;
  }
}

static CoreResult io_error(int err) {
  // On a blocking socket, EAGAIN or EWOULDBLOCK is how an expired SO_RCVTIMEO or SO_SNDTIMEO shows
  // up, hence the time-out result.
  return (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) ? RESULT_TIMEOUT : RESULT_NETWORK_ERROR;
}

// Loops because send() may accept part of the data: if 600 of 1000 bytes are taken, the next pass
// sends 400 from offset 600. The deadline counts only when `nb` is set; otherwise the socket's own
// time-outs limit each call.
static CoreResult send_all(int fd, const uint8_t* data, size_t n, bool nb, int64_t deadline) {
  size_t off = 0;
  while (off < n) {
    if (nb) {
      CoreResult rc = wait_fd(fd, true, deadline);
      if (rc != RESULT_SUCCESS) return rc;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, where SIGPIPE could
    // end the process.
    const ssize_t k = send(fd, data + off, n - off, MSG_NOSIGNAL);
    if (k < 0) {
      const int err = errno;
      // Going round again is bounded, because wait_fd checks the deadline before the next send.
      if (nb && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT)) continue;
      if (!nb && err == EINTR) continue;
      return io_error(err);
    }
    if (k == 0) return RESULT_NETWORK_ERROR;
    off += (size_t)k;
  }
  return RESULT_SUCCESS;
}

static CoreResult recv_all(int fd, uint8_t* data, size_t n, bool nb, int64_t deadline) {
  size_t off = 0;
  while (off < n) {
    if (nb) {
      CoreResult rc = wait_fd(fd, false, deadline);
      if (rc != RESULT_SUCCESS) return rc;
    }
    const ssize_t k = recv(fd, data + off, n - off, 0);
    if (k < 0) {
      const int err = errno;
      if (nb && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK)) continue;
      if (!nb && err == EINTR) continue;
      return io_error(err);
    }
    // Zero means the peer closed the connection before all `n` bytes arrived, so a short reply is
    // an error.
    if (k == 0) return RESULT_NETWORK_ERROR;
    off += (size_t)k;
  }
  return RESULT_SUCCESS;
}

// Reads the fixed header, takes the body length from it and then reads exactly that many bytes, so
// it doesn't depend on the peer closing the connection. *reply is set only on success and then
// belongs to the caller.
static CoreResult exchange_on(int fd, const uint8_t* request, size_t request_len, bool nb, int64_t deadline,
                              uint8_t** reply, size_t* reply_len) {
  CoreResult rc = send_all(fd, request, request_len, nb, deadline);
  if (rc != RESULT_SUCCESS) return rc;
  uint8_t header[CS_REPLY_HEADER_LEN];
  rc = recv_all(fd, header, sizeof header, nb, deadline);
  if (rc != RESULT_SUCCESS) return rc;
  const uint32_t body_len = be_get24(header + 9);
  // The length comes from the network, so it is bounded before it sizes the allocation. Length
  // bytes 00 01 10 mean 272, which with the 32-byte header gives a 304-byte buffer.
  if (body_len > CS_MAX_REPLY_BODY) return RESULT_CORRUPT_FILE;
  uint8_t* buf = (uint8_t*)malloc(CS_REPLY_HEADER_LEN + body_len);
  if (!buf) return RESULT_MEMORY_ERROR;
  memcpy(buf, header, sizeof header);
  if (body_len) {
    rc = recv_all(fd, buf + CS_REPLY_HEADER_LEN, body_len, nb, deadline);
    if (rc != RESULT_SUCCESS) {
      free_wiped(buf, CS_REPLY_HEADER_LEN + body_len);
      return rc;
    }
  }
  *reply = buf;
  *reply_len = CS_REPLY_HEADER_LEN + body_len;
  return RESULT_SUCCESS;
}

// Tries the resolved addresses in order until one connects. The result of the exchange on that
// connection is final, even a failure, so one call never sends the request to two addresses.
CoreResult cs_tcp_exchange(const char* host, uint16_t port, const uint8_t* request, size_t request_len,
                           int32_t timeout_ms, uint8_t** reply, size_t* reply_len, bool non_blocking) {
  if (!host || !request || !reply || !reply_len || port == 0) return RESULT_INVALID_PARAM;
  *reply = nullptr;
  *reply_len = 0;
  if (timeout_ms <= 0) timeout_ms = CS_DEFAULT_TIMEOUT_MS;
  // This single deadline governs the connect, send and receive of non-blocking mode. In blocking
  // mode the limit is set on the socket and applies per call.
  const int64_t deadline = platform_monotonic_ms() + timeout_ms;
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Accepts only a literal address, since a name lookup could block with no regard for the
  // deadline.
  if (non_blocking) hints.ai_flags = AI_NUMERICHOST;
  // Room for the longest port, "65535", and its terminator.
  char service[8];
  snprintf(service, sizeof service, "%u", (unsigned)port);
  struct addrinfo* list = nullptr;
  if (getaddrinfo(host, service, &hints, &list) != 0 || !list) return RESULT_NETWORK_ERROR;
  CoreResult last = RESULT_NETWORK_ERROR;
  for (struct addrinfo* a = list; a; a = a->ai_next) {
    // The descriptor closes itself when the loop moves on, and SOCK_CLOEXEC keeps it out of
    // programs started by exec.
    UniqueFd owned(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!owned) {
      last = RESULT_NETWORK_ERROR;
      continue;
    }
    const int fd = owned.get();
    struct timeval tv;
    tv.tv_sec = timeout_ms / 1000;
    // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us.
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    bool connected = false;
    if (non_blocking) {
      platform_set_nonblocking(fd, true);
      if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        connected = true;
      } else if (errno == EINPROGRESS || errno == EINTR) {
        // The connect carries on in the background, and the socket turns writable when it ends,
        // whether it succeeded or not. SO_ERROR then tells which.
        CoreResult w = wait_fd(fd, true, deadline);
        if (w == RESULT_SUCCESS) {
          int err = 0;
          socklen_t len = sizeof err;
          if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            connected = true;
          else
            last = RESULT_NETWORK_ERROR;
        } else {
          last = w == RESULT_TIMEOUT ? RESULT_TIMEOUT : RESULT_NETWORK_ERROR;
        }
      } else {
        last = RESULT_NETWORK_ERROR;
      }
    } else {
      if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
        connected = true;
      else
        last = io_error(errno);
    }
    if (!connected) continue;
    CoreResult rc = exchange_on(fd, request, request_len, non_blocking, deadline, reply, reply_len);
    owned.reset();
    freeaddrinfo(list);
    return rc;
  }
  freeaddrinfo(list);
  // Reached when no address connected; holds the error of the last one tried.
  return last;
}

// Non-blocking form: `host` must be a numeric address, and one deadline covers the whole exchange.
CoreResult cs_tcp_exchange_numeric(const char* host, uint16_t port, const uint8_t* request, size_t request_len,
                                   int32_t timeout_ms, uint8_t** reply, size_t* reply_len) {
  return cs_tcp_exchange(host, port, request, request_len, timeout_ms, reply, reply_len, true);
}

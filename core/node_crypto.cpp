/*
 * Maps an encryption type number to a constant table row of small functions that check a key,
 * extract its bytes, make a nonce, fill in identities and run the cipher. A caller looks up a row,
 * then uses its functions directly or goes through the enc_type_ calls, which check arguments
 * before the row's cipher runs. A response is handled under an IV derived from the request's
 * nonce, so that nonce has to be kept until the answer is opened. The coin_an_ctr_ functions
 * bypass the table and use key_a directly. Keys and buffers stay the caller's.
 */
#include "core/node_crypto.h"

#include <cstring>

#include "core/crypto.h"
#include "core/node_frame.h"
#include "core/platform.h"
#include "core/wire_codec.h"

// ---- key checks ----

static bool key_check_none(const KeyMaterial*) { return true; }
// Tests presence only: kind is not compared, so zeroed material passes for types 1 and 2.
static bool key_check_present(const KeyMaterial* key) { return key != nullptr; }
// Unlike types 1 and 2, a pair must also carry the matching kind, and the flag has to be set even
// if both key arrays are filled.
static bool key_check_pair(const KeyMaterial* key) { return key && key->kind == ENC_TYPE_COIN_PAIR && key->has_pair; }
static bool key_check_session(const KeyMaterial* key) { return key && key->has_session; }

// ---- key bytes ----

static size_t key_bytes_none(const KeyMaterial*, uint8_t*) { return 0; }
// The returned length has to equal the row's key_len, because cipher_args_ok refuses any other
// value. There is no null check, so run key_check first.
static size_t key_bytes_a(const KeyMaterial* key, uint8_t out[ENC_KEY_MAX]) {
  memcpy(out, key->key_a, 16);
  return 16;
}
// The AES-256 key is the two 16-byte halves joined, A then B; swapping them gives a different key.
static size_t key_bytes_pair(const KeyMaterial* key, uint8_t out[ENC_KEY_MAX]) {
  memcpy(out, key->key_a, 16);
  memcpy(out + 16, key->key_b, 16);
  return 32;
}
static size_t key_bytes_session(const KeyMaterial* key, uint8_t out[ENC_KEY_MAX]) {
  memcpy(out, key->session_key, 32);
  return 32;
}

// ---- nonces ----

static CoreResult nonce_random8(const KeyMaterial*, uint8_t nonce[ENC_NONCE_MAX]) {
  platform_random_bytes(nonce, ENC_CTR_NONCE_LEN);
  return RESULT_SUCCESS;
}

// The locker nonce is fixed by the locker's serial, so every request under one
// locker key uses the same CTR keystream (and its response reuses it again).
// Nodes derive the echo from it, so it stays as peers speak it.
static CoreResult nonce_locker(const KeyMaterial* key, uint8_t nonce[ENC_NONCE_MAX]) {
  // Without material there is no serial to build from, so the nonce is random instead of fixed.
  if (!key) return nonce_random8(key, nonce);
  memset(nonce, 0, ENC_CTR_NONCE_LEN);
  nonce[3] = ENC_LOCKER_NONCE_MARK;
  nonce[4] = ENC_LOCKER_NONCE_MARK;
  // Only the low 24 bits of the serial go in: 0x00123456 gives 00 00 00 11 11 12 34 56, and the
  // serial's top byte is dropped.
  nonce[5] = (uint8_t)(key->serial_a >> 16);
  be_put16(nonce + 6, (uint16_t)key->serial_a);
  return RESULT_SUCCESS;
}

// GCM request nonces keep the top bit of byte 0 clear; responses set it.
static CoreResult nonce_gcm(const KeyMaterial*, uint8_t nonce[ENC_NONCE_MAX]) {
  // This source can fail, and the failure is passed on so that no request is sealed under an
  // unfilled nonce buffer.
  CoreResult rc = platform_urandom_bytes(nonce, ENC_GCM_NONCE_LEN);
  if (rc != RESULT_SUCCESS) return RESULT_ENCRYPTION_ERROR;
  nonce[0] &= 0x7F;
  return RESULT_SUCCESS;
}

// ---- version-1 header fill (bytes 17-21, and 24-28 for a pair) ----

static void fill_none(const KeyMaterial*, uint8_t*) {}
static void fill_key_coin(const KeyMaterial* key, uint8_t* header) {
  key_id_put(header + 17, key->denomination_a, key->serial_a);
}
// Copies the raw key bytes; for material built by key_ref_from_locker_bytes these are the same
// bytes the denomination and serial were read from.
static void fill_locker(const KeyMaterial* key, uint8_t* header) { memcpy(header + 17, key->key_a, 5); }
static void fill_pair(const KeyMaterial* key, uint8_t* header) {
  key_id_put(header + 17, key->denomination_a, key->serial_a);
  key_id_put(header + 24, key->denomination_b, key->serial_b);
}

// ---- version-2 identities ----

static void ids_none(const KeyMaterial*, uint8_t a[5], uint8_t b[5]) {
  memset(a, 0, 5);
  memset(b, 0, 5);
}
static void ids_key_coin(const KeyMaterial* key, uint8_t a[5], uint8_t b[5]) {
  key_id_put(a, key->denomination_a, key->serial_a);
  memset(b, 0, 5);
}
static void ids_locker(const KeyMaterial* key, uint8_t a[5], uint8_t b[5]) {
  memcpy(a, key->key_a, 5);
  memset(b, 0, 5);
}
static void ids_pair(const KeyMaterial* key, uint8_t a[5], uint8_t b[5]) {
  key_id_put(a, key->denomination_a, key->serial_a);
  key_id_put(b, key->denomination_b, key->serial_b);
}
// Packs the 4-byte session id and the 1-byte sub id into the 5-byte slot that the other types use
// for a denomination and serial.
static void ids_session(const KeyMaterial* key, uint8_t a[5], uint8_t b[5]) {
  memcpy(a, key->session_id, 4);
  a[4] = key->session_sub_id;
  memset(b, 0, 5);
}

// ---- ciphers ----

static CoreResult cipher_none(const uint8_t*, const uint8_t*, const uint8_t*, size_t, uint8_t*, size_t, uint8_t*) {
  return RESULT_SUCCESS;
}

static CoreResult cipher_ctr(const uint8_t* key, const uint8_t* nonce, const uint8_t*, size_t, uint8_t* data,
                             size_t length, uint8_t*) {
  // The length is tested before the pointers, so an empty body may come with null data. The AAD
  // and tag parameters are ignored because CTR does not authenticate.
  if (length == 0) return RESULT_SUCCESS;
  if (!data || !nonce || !key) return RESULT_INVALID_PARAM;
  return crypto_aes128_ctr_nonce8(key, nonce, data, length);
}

// GCM over a body that may be empty (null with length 0); a cipher failure
// (a wrong tag when opening) is RESULT_ENCRYPTION_ERROR.
static CoreResult gcm_run(bool seal, const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, size_t aad_len,
                          uint8_t* data, size_t length, uint8_t* tag) {
  // Stands in for a null body so the cipher gets a valid pointer; with length 0 the byte holds no
  // message data.
  uint8_t empty = 0;
  if (!data) {
    if (length != 0) return RESULT_INVALID_PARAM;
    data = &empty;
  }
  CoreResult rc = seal ? crypto_aes256_gcm_encrypt(key, nonce, aad, aad_len, data, length, tag)
                       : crypto_aes256_gcm_decrypt(key, nonce, aad, aad_len, data, length, tag);
  return rc == RESULT_SUCCESS ? rc : RESULT_ENCRYPTION_ERROR;
}

static CoreResult gcm_seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, size_t aad_len, uint8_t* data,
                           size_t length, uint8_t* tag) {
  return gcm_run(true, key, nonce, aad, aad_len, data, length, tag);
}

static CoreResult gcm_open(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, size_t aad_len, uint8_t* data,
                           size_t length, uint8_t* tag) {
  return gcm_run(false, key, nonce, aad, aad_len, data, length, tag);
}

// ---- response IVs ----

// The CTR types answer under the request's own nonce (the same keystream as
// the request); peers expect it, so it is kept.
static void iv_same(const uint8_t* nonce, uint8_t iv[ENC_NONCE_MAX]) { memcpy(iv, nonce, ENC_CTR_NONCE_LEN); }
static void iv_gcm(const uint8_t* nonce, uint8_t iv[ENC_NONCE_MAX]) {
  memcpy(iv, nonce, ENC_GCM_NONCE_LEN);
  // Setting the bit that nonce_gcm clears keeps request and response nonces apart under one key,
  // which GCM depends on: 3A becomes BA. A request nonce with the bit already set would come back
  // unchanged.
  iv[0] |= 0x80;
}

// The descriptor table; its numbers are on the wire (header layout).
static const EncTypeDescriptor kEncTypes[] = {
    {ENC_TYPE_NONE, "type 0 (none)", 32, 24, 8, 0, 0, 1, HV2_KEY_MODE_COIN_PAIR, 0, 0, key_check_none, key_bytes_none,
     nonce_random8, fill_none, ids_none, cipher_none, cipher_none, iv_same},
    {ENC_TYPE_KEY_COIN, "type 1 (AES-128-CTR, key coin)", 32, 24, 8, 0, 0, 0, HV2_KEY_MODE_COIN_PAIR, 16, 0,
     key_check_present, key_bytes_a, nonce_random8, fill_key_coin, ids_key_coin, cipher_ctr, cipher_ctr, iv_same},
    {ENC_TYPE_LOCKER, "type 2 (AES-128-CTR, locker key)", 32, 24, 8, 0, 0, 0, HV2_KEY_MODE_COIN_PAIR, 16, 0,
     key_check_present, key_bytes_a, nonce_locker, fill_locker, ids_locker, cipher_ctr, cipher_ctr, iv_same},
    {ENC_TYPE_COIN_PAIR, "type 8 (AES-256-GCM, key coin pair)", 64, 29, 12, 48, 48, 1, HV2_KEY_MODE_COIN_PAIR, 32, 1,
     key_check_pair, key_bytes_pair, nonce_gcm, fill_pair, ids_pair, gcm_seal, gcm_open, iv_gcm},
    {ENC_TYPE_SESSION, "type 9 (AES-256-GCM, session key)", 0, 0, 0, 0, 0, 1, HV2_KEY_MODE_SESSION, 32, 1,
     key_check_session, key_bytes_session, nonce_gcm, fill_none, ids_session, gcm_seal, gcm_open, iv_gcm},
};

// Type numbers have gaps (0, 1, 2, 8, 9), so the table is searched and not indexed. The returned
// pointer refers to static storage and must not be freed.
const EncTypeDescriptor* enc_type_descriptor(uint32_t type) {
  for (const EncTypeDescriptor& d : kEncTypes) {
    if (d.type == type) return &d;
  }
  return nullptr;
}

const EncTypeDescriptor* enc_type_descriptor_for_request(const NodeRequest* request) {
  if (!request) return nullptr;
  const EncTypeDescriptor* d = enc_type_descriptor(request->enc_type);
  // A header size of 0 marks a type without version-1 framing, so any header version but 2 is
  // refused for it.
  if (d && d->hv1_header_size == 0 && request->header_version != 2) return nullptr;
  return d;
}

bool enc_type_hv_allowed(const EncTypeDescriptor* descriptor, uint8_t header_version, bool allow_plain) {
  if (!descriptor) return false;
  if (header_version == 1) return descriptor->hv1_header_size != 0;
  if (header_version == 2) {
    // For type 0 the caller's allow_plain decides, not the table's hv2_allowed. For the other
    // types allow_plain has no effect, so types 1 and 2 stay refused under version 2.
    if (descriptor->type == ENC_TYPE_NONE) return allow_plain;
    return descriptor->hv2_allowed != 0;
  }
  return false;
}

bool enc_type_hv2_allowed(uint32_t type, bool allow_plain) {
  return enc_type_hv_allowed(enc_type_descriptor(type), 2, allow_plain);
}

bool enc_type_key_check(const EncTypeDescriptor* descriptor, const KeyMaterial* key) {
  return descriptor && descriptor->key_check(key);
}

// A keyless type needs key_len 0 but may have a null key and nonce; passing it a 16-byte length is
// an error, not ignored.
static bool cipher_args_ok(const EncTypeDescriptor* d, const uint8_t* key, size_t key_len, const uint8_t* nonce,
                           const uint8_t* tag) {
  if (!d || key_len != d->key_len) return false;
  if (d->key_len != 0 && (!key || !nonce)) return false;
  if (d->is_gcm && !tag) return false;
  return true;
}

CoreResult enc_type_encrypt(const EncTypeDescriptor* descriptor, const uint8_t* key, size_t key_len,
                            const uint8_t* nonce, const uint8_t* aad, size_t aad_len, uint8_t* data, size_t length,
                            uint8_t* tag) {
  if (!cipher_args_ok(descriptor, key, key_len, nonce, tag)) return RESULT_INVALID_PARAM;
  return descriptor->encrypt(key, nonce, aad, aad_len, data, length, tag);
}

CoreResult enc_type_decrypt(const EncTypeDescriptor* descriptor, const uint8_t* key, size_t key_len,
                            const uint8_t* nonce, const uint8_t* aad, size_t aad_len, uint8_t* data, size_t length,
                            const uint8_t* tag) {
  if (!cipher_args_ok(descriptor, key, key_len, nonce, tag)) return RESULT_INVALID_PARAM;
  // Both directions share one function type with a writable tag, hence the cast; the opening side
  // only reads it.
  return descriptor->decrypt(key, nonce, aad, aad_len, data, length, const_cast<uint8_t*>(tag));
}

// Shared by both directions; op is the row's encrypt or decrypt. The argument check comes first
// because response_iv reads the request nonce without testing it.
static CoreResult with_response_iv(const EncTypeDescriptor* d, EncCipherFn op, const uint8_t* key, size_t key_len,
                                   const uint8_t* request_nonce, const uint8_t* aad, size_t aad_len, uint8_t* data,
                                   size_t length, uint8_t* tag) {
  if (!cipher_args_ok(d, key, key_len, request_nonce, tag)) return RESULT_INVALID_PARAM;
  // A keyless type may arrive here with a null request nonce, which response_iv would copy from,
  // so the IV step is skipped.
  if (d->key_len == 0) return op(key, nullptr, aad, aad_len, data, length, tag);
  uint8_t iv[ENC_NONCE_MAX] = {0};
  d->response_iv(request_nonce, iv);
  CoreResult rc = op(key, iv, aad, aad_len, data, length, tag);
  crypto_wipe(iv, sizeof iv);
  return rc;
}

CoreResult enc_type_encrypt_with_response_iv(const EncTypeDescriptor* descriptor, const uint8_t* key, size_t key_len,
                                             const uint8_t* request_nonce, const uint8_t* aad, size_t aad_len,
                                             uint8_t* data, size_t length, uint8_t* tag) {
  // Checked here as well as in with_response_iv, because the descriptor is dereferenced to pick
  // the operation before that call is made.
  if (!descriptor) return RESULT_INVALID_PARAM;
  return with_response_iv(descriptor, descriptor->encrypt, key, key_len, request_nonce, aad, aad_len, data, length,
                          tag);
}

CoreResult enc_type_decrypt_with_response_iv(const EncTypeDescriptor* descriptor, const uint8_t* key, size_t key_len,
                                             const uint8_t* request_nonce, const uint8_t* aad, size_t aad_len,
                                             uint8_t* data, size_t length, const uint8_t* tag) {
  if (!descriptor) return RESULT_INVALID_PARAM;
  return with_response_iv(descriptor, descriptor->decrypt, key, key_len, request_nonce, aad, aad_len, data, length,
                          const_cast<uint8_t*>(tag));
}

// A null argument leaves out untouched. Bytes 05 00 12 34 56 at the start of the key give
// denomination 5 and serial 0x00123456, and all 16 bytes also become key_a.
void key_ref_from_locker_bytes(const uint8_t locker_key[16], KeyMaterial* out) {
  if (!locker_key || !out) return;
  // Wiped before filling so that nothing from an earlier key, such as pair or session fields,
  // remains. The locker_key bytes must therefore not lie inside out.
  crypto_wipe(out, sizeof *out);
  out->kind = ENC_TYPE_LOCKER;
  out->denomination_a = (int8_t)locker_key[0];
  out->serial_a = be_get32(locker_key + 1);
  memcpy(out->key_a, locker_key, 16);
}

CoreResult coin_an_ctr_encrypt(const KeyMaterial* key, const uint8_t nonce8[8], uint8_t* data, size_t length) {
  if (!key || !nonce8 || !data || length == 0) return RESULT_INVALID_PARAM;
  return crypto_aes128_ctr_nonce8(key->key_a, nonce8, data, length);
}

// CTR XORs the data with a keystream, so running the same operation again under the same key and
// nonce restores the plaintext.
CoreResult coin_an_ctr_decrypt(const KeyMaterial* key, const uint8_t nonce8[8], uint8_t* data, size_t length) {
  return coin_an_ctr_encrypt(key, nonce8, data, length);
}

// The key and nonce are required even for length 0, while source and destination may then be null.
CoreResult coin_an_ctr_copy(const KeyMaterial* key, const uint8_t nonce8[8], const uint8_t* source,
                            uint8_t* destination, size_t length) {
  if (!key || !nonce8) return RESULT_INVALID_PARAM;
  if (length == 0) return RESULT_SUCCESS;
  if (!source || !destination) return RESULT_INVALID_PARAM;
  // The move allows overlapping buffers, including source equal to destination; the source
  // survives only when the two do not overlap.
  memmove(destination, source, length);
  return coin_an_ctr_encrypt(key, nonce8, destination, length);
}

// Encryption types of the node protocol. Request header byte 16 names one of
// five types; each is one entry of a constant descriptor table that says where
// the nonce and tag sit in a version-1 header and carries the eight operations
// the framing (node_frame.h) calls at fixed points. The framing never tests a
// type number except to find its entry.
//
// `KeyMaterial` is the key of one request to one node. It is owned by whoever
// fills it (executor options, key-coin choice) and only borrowed by the
// framing; holders wipe it with crypto_wipe before releasing it.
//
// Everything here is stateless and safe on any number of threads; operations
// return result codes and never log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

struct NodeRequest;

// Encryption type numbers: on the wire in request header byte 16.
enum : uint32_t {
  ENC_TYPE_NONE = 0,       // no encryption
  ENC_TYPE_KEY_COIN = 1,   // AES-128-CTR keyed by a key coin's authenticity number
  ENC_TYPE_LOCKER = 2,     // AES-128-CTR keyed by a locker key
  ENC_TYPE_COIN_PAIR = 8,  // AES-256-GCM keyed by a pair of key coins
  ENC_TYPE_SESSION = 9,    // AES-256-GCM keyed by a session key
};

// Version-2 key modes: on the wire in request header byte 8.
enum : uint8_t {
  HV2_KEY_MODE_DEFAULT = 0,  // never on the wire: take the type's default
  HV2_KEY_MODE_SESSION = 1,
  HV2_KEY_MODE_COIN_PAIR = 2,
};

enum {
  ENC_KEY_MAX = 32,        // longest key bytes of any type
  ENC_NONCE_MAX = 12,      // longest nonce of any type (CTR types use 8)
  ENC_TAG_LEN = 16,        // GCM tag length
  ENC_CTR_NONCE_LEN = 8,   // nonce of types 0, 1, 2
  ENC_GCM_NONCE_LEN = 12,  // nonce of types 8, 9
};

// The type-2 nonce marker: bytes 3 and 4 of a locker request's nonce (wire).
enum : uint8_t { ENC_LOCKER_NONCE_MARK = 0x11 };

struct KeyMaterial {
  uint32_t kind;  // the encryption type this material is for
  int8_t denomination_a;
  uint32_t serial_a;
  uint8_t key_a[16];  // type 1: the key coin's AN for this node; type 2: the node's locker key
  int8_t denomination_b;
  uint32_t serial_b;
  uint8_t key_b[16];  // type 8: the second key coin's AN for this node
  uint8_t has_pair;   // both coins of a type-8 pair are present
  uint8_t session_id[4];
  uint8_t session_sub_id;
  uint8_t session_key[32];
  uint8_t has_session;  // a type-9 session key is present
};

// Operations of one type. `key` points to exactly `key_len` bytes of the
// descriptor; `nonce` to the type's nonce (8 or 12 bytes).
typedef bool (*EncKeyCheckFn)(const KeyMaterial* key);
typedef size_t (*EncKeyBytesFn)(const KeyMaterial* key, uint8_t out[ENC_KEY_MAX]);
typedef CoreResult (*EncMakeNonceFn)(const KeyMaterial* key, uint8_t nonce[ENC_NONCE_MAX]);
typedef void (*EncFillHeaderFn)(const KeyMaterial* key, uint8_t* header);
typedef void (*EncIdentitiesFn)(const KeyMaterial* key, uint8_t identity_a[5], uint8_t identity_b[5]);
typedef CoreResult (*EncCipherFn)(const uint8_t* key, const uint8_t* nonce, const uint8_t* aad, size_t aad_len,
                                  uint8_t* data, size_t length, uint8_t* tag);
typedef void (*EncResponseIvFn)(const uint8_t* request_nonce, uint8_t iv[ENC_NONCE_MAX]);

struct EncTypeDescriptor {
  uint32_t type;
  const char* name;
  uint32_t hv1_header_size;  // 0: no version-1 framing
  uint32_t nonce_offset;     // in a version-1 header
  uint32_t nonce_len;
  uint32_t aad_len;     // leading header bytes authenticated by version-1 GCM framing
  uint32_t tag_offset;  // in a version-1 header
  uint8_t hv2_allowed;  // type 0: only with the request's allow_plain_hv2
  uint8_t hv2_default_key_mode;
  uint32_t key_len;
  uint8_t is_gcm;
  EncKeyCheckFn key_check;
  EncKeyBytesFn key_bytes;
  EncMakeNonceFn make_nonce;
  EncFillHeaderFn fill_header;  // version 1 only
  EncIdentitiesFn hv2_identities;
  EncCipherFn encrypt;
  EncCipherFn decrypt;  // `tag` is read, not written
  EncResponseIvFn response_iv;
};

// Lookup
const EncTypeDescriptor* enc_type_descriptor(uint32_t type);  // nullptr for unknown types
// nullptr for a missing request, an unknown type, or type 9 under header version 1.
const EncTypeDescriptor* enc_type_descriptor_for_request(const NodeRequest* request);
bool enc_type_hv_allowed(const EncTypeDescriptor* descriptor, uint8_t header_version, bool allow_plain);
bool enc_type_hv2_allowed(uint32_t type, bool allow_plain);
bool enc_type_key_check(const EncTypeDescriptor* descriptor, const KeyMaterial* key);

// Ciphers with argument checks: 4 unless key_len equals the type's, key and
// nonce are given for a keyed type and a tag buffer for a GCM type. Data is
// transformed in place; `tag` is written by encrypt and read by decrypt.
CoreResult enc_type_encrypt(const EncTypeDescriptor* descriptor, const uint8_t* key, size_t key_len,
                            const uint8_t* nonce, const uint8_t* aad, size_t aad_len, uint8_t* data, size_t length,
                            uint8_t* tag);
CoreResult enc_type_decrypt(const EncTypeDescriptor* descriptor, const uint8_t* key, size_t key_len,
                            const uint8_t* nonce, const uint8_t* aad, size_t aad_len, uint8_t* data, size_t length,
                            const uint8_t* tag);
// The same for a response: the IV is derived from the request nonce by the
// type's response-IV rule (GCM: top bit of byte 0 set; CTR: unchanged).
CoreResult enc_type_encrypt_with_response_iv(const EncTypeDescriptor* descriptor, const uint8_t* key, size_t key_len,
                                             const uint8_t* request_nonce, const uint8_t* aad, size_t aad_len,
                                             uint8_t* data, size_t length, uint8_t* tag);
CoreResult enc_type_decrypt_with_response_iv(const EncTypeDescriptor* descriptor, const uint8_t* key, size_t key_len,
                                             const uint8_t* request_nonce, const uint8_t* aad, size_t aad_len,
                                             uint8_t* data, size_t length, const uint8_t* tag);

// Key material helpers
// Type-2 material from a node's 16-byte locker key: the locker presents
// itself like a coin whose denomination and serial are its key's first 5 bytes.
void key_ref_from_locker_bytes(const uint8_t locker_key[16], KeyMaterial* out);
// AES-128-CTR under key A with the 8-byte nonce (counter block nonce || 0^8).
// RESULT_INVALID_PARAM for a missing argument or a zero length (the copy
// accepts length 0).
CoreResult coin_an_ctr_encrypt(const KeyMaterial* key, const uint8_t nonce8[8], uint8_t* data, size_t length);
CoreResult coin_an_ctr_decrypt(const KeyMaterial* key, const uint8_t nonce8[8], uint8_t* data, size_t length);
CoreResult coin_an_ctr_copy(const KeyMaterial* key, const uint8_t nonce8[8], const uint8_t* source,
                            uint8_t* destination, size_t length);

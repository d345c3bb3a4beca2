// Crypto primitives over OpenSSL's libcrypto: MD5 and SHA-256 (one-shot,
// streaming, hex, whole file), AES-128/256-CTR keystreams, AES-256-GCM, random
// bytes, secure wiping, the Argon2id wallet-key derivation, CRC-32C, and the
// coin and locker digests used by coin commands. Keys, nonces and tags are
// caller-owned byte arrays; ciphers work in place on the caller's buffer.
// Every function is re-entrant; a SHA-256 context belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// Digests
CoreResult crypto_md5(const void* data, size_t length, uint8_t out16[16]);
void crypto_md5_raw(const void* data, size_t length, uint8_t out16[16]);
CoreResult crypto_sha256(const void* data, size_t length, uint8_t out32[32]);

struct Sha256Ctx;  // opaque; refuses input once finalised or failed
CoreResult sha256_ctx_new(Sha256Ctx** out_ctx);
CoreResult sha256_ctx_update(Sha256Ctx* ctx, const void* data, size_t length);
CoreResult sha256_ctx_final(Sha256Ctx* ctx, uint8_t out32[32]);
void sha256_ctx_free(Sha256Ctx* ctx);

CoreResult sha256(const void* data, size_t length, uint8_t out32[32]);
CoreResult sha256_hex(const void* data, size_t length, char out65[65]);
CoreResult sha256_file(const char* path, uint8_t out32[32], uint64_t* size_out);

// Block ciphers (CTR: encryption and decryption are the same call)
CoreResult crypto_aes128_ctr_nonce8(const uint8_t key16[16], const uint8_t nonce8[8], uint8_t* data, size_t length);
CoreResult crypto_aes128_ctr(const uint8_t key16[16], const uint8_t counter16[16], uint8_t* data, size_t length);
CoreResult crypto_aes256_ctr(const uint8_t key32[32], const uint8_t counter16[16], uint8_t* data, size_t length);
// Exactly 400 bytes: the 25 authenticity numbers of one coin.
CoreResult crypto_aes256_ctr_coin_block(const uint8_t key32[32], const uint8_t iv12[12], uint8_t data400[400]);
CoreResult crypto_aes256_gcm_encrypt(const uint8_t key32[32], const uint8_t nonce12[12], const uint8_t* aad,
                                     size_t aad_length, uint8_t* data, size_t length, uint8_t tag_out16[16]);
// On a tag mismatch the data is zeroed and the answer is 7.
CoreResult crypto_aes256_gcm_decrypt(const uint8_t key32[32], const uint8_t nonce12[12], const uint8_t* aad,
                                     size_t aad_length, uint8_t* data, size_t length, const uint8_t tag16[16]);

// AES-256-GCM sealing in steps, for data too large to hold at once: the
// same ciphertext and tag as crypto_aes256_gcm_encrypt over the whole.
// Updates encrypt in place; the stream's key schedule is wiped when freed.
struct Aes256GcmStream;  // opaque; one thread at a time
CoreResult crypto_aes256_gcm_stream_new(const uint8_t key32[32], const uint8_t nonce12[12], const uint8_t* aad,
                                        size_t aad_length, Aes256GcmStream** out);
CoreResult crypto_aes256_gcm_stream_update(Aes256GcmStream* stream, uint8_t* data, size_t length);
CoreResult crypto_aes256_gcm_stream_final(Aes256GcmStream* stream, uint8_t tag_out16[16]);
void crypto_aes256_gcm_stream_free(Aes256GcmStream* stream);

// Ed25519 (RFC 8032, the pure variant). Verify: true only when the 64-byte
// signature of the message verifies under the 32-byte public key. Keypair
// and sign serve the stand-ins that publish signed files; the private seed is
// the caller's to keep and wipe.
bool crypto_ed25519_verify(const uint8_t public_key32[32], const void* message, size_t length,
                           const uint8_t signature64[64]);
CoreResult crypto_ed25519_keypair(uint8_t seed_out32[32], uint8_t public_key_out32[32]);
CoreResult crypto_ed25519_public_key(const uint8_t seed32[32], uint8_t public_key_out32[32]);
CoreResult crypto_ed25519_sign(const uint8_t seed32[32], const void* message, size_t length,
                               uint8_t signature_out64[64]);

// Random bytes: crypto_random_fill never fails (aborts if no trustworthy
// source is left); crypto_random_bytes is the strict form (zeroed on failure).
void crypto_random_fill(void* buffer, size_t length);
CoreResult crypto_random_bytes(void* buffer, size_t length);

#ifdef OMBRIX_FAILPOINTS
// Fault injection: make the chosen random sources fail (a mask of the bits
// below; 0 restores them). Process-wide.
enum { CRYPTO_TEST_FAIL_LIBRARY_RANDOM = 1, CRYPTO_TEST_FAIL_KERNEL_RANDOM = 2 };
void crypto_test_fail_random_sources(int mask);
// Test builds derive wallet keys at Argon2id's cheapest cost (1 pass, 8 KiB)
// so suites that unlock many times stay quick; true brings back the real cost
// below (for checks against reference values). Process-wide.
void crypto_test_use_real_t10_cost(bool on);
#endif

// Key derivation: Argon2id v19, 3 passes, 65,536 KiB, 1 lane, 32-byte output.
enum { T10_KEY_SCHEME = 5 };
CoreResult t10_derive_key(const char* password, size_t password_length, const uint8_t salt16[16], int scheme,
                          uint8_t key_out32[32]);

// Coin and locker digests (MD5). coin_key_digest hashes denomination, serial
// number big-endian and the authenticity number (zero output for a missing
// one); locker_node_key hashes "<node index><locker code>" and sets bytes
// 12..15 to 0xFF.
void coin_key_digest(int8_t denomination, uint32_t serial_number, const uint8_t an16[16], uint8_t out16[16]);
void locker_node_key(int node_index, const char* locker_code, uint8_t out16[16]);

// Other
uint32_t crypto_crc32c(const void* data, size_t length);
void crypto_wipe(void* buffer, size_t length);

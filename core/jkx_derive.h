// The key-exchange derivations shared by every party: a node derives its
// share of one exchange from its master secret for a server key, the client
// combines the shares it received and derives the server key, and the content
// server recomputes the same key from the 25 master secrets in its vault
// (jkx_server_derive_key). All derivations are HKDF-Expand with HMAC-SHA256
// (hmac_hkdf.h); the info layouts below are on the wire in the sense that all
// parties must build them byte for byte alike.
//
// Inputs and outputs are caller-owned buffers; every function wipes its own
// intermediates and is safe on any thread. Secrets, shares and keys are key
// material: callers wipe them and never log them.
#pragma once

#include <cstddef>
#include <cstdint>

// Sizes and limits of the exchange (on the wire).
enum : int {
  JKX_NODE_COUNT = 25,
  JKX_CS_ID_LEN = 16,      // server id: denomination, serial big-endian, eleven zero bytes
  JKX_COIN_BYTES_LEN = 5,  // denomination, serial number big-endian; zero without a coin
  JKX_NONCE_LEN = 16,
  JKX_SECRET_LEN = 32,      // node master secret, share, combination and key alike
  JKX_MIN_SHARES = 13,      // combining needs more than 12 shares
  JKX_SHARE_BODY_LEN = 46,  // cs_id, key id, coin bytes, time, nonce
  JKX_SHARE_INFO_LEN = 63,  // label + the share body
  JKX_KEY_INFO_LEN = 55,    // label, cs_id, key id, nonce
};
enum : uint32_t { JKX_NODE_MASK_ALL = (1u << 25) - 1 };

// Derivation labels (on the wire; without terminator).
#define JKX_SHARE_LABEL "JKX-KeyShare-v2.0"     // 17 bytes
#define JKX_KEY_LABEL "JKX-EncryptionKey-v2.0"  // 22 bytes

// Bits set among the low 25 bits of a node mask.
int jkx_mask_count(uint32_t mask);

// The 46 bytes that name one exchange: cs_id (0-15), key id (16), coin bytes
// (17-21), time u64 big-endian (22-29), nonce (30-45). The body of the share
// request and the tail of the share info. `coin5` may be null (zeros).
void jkx_share_fields_put(uint8_t out[JKX_SHARE_BODY_LEN], const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id,
                          const uint8_t* coin5, uint64_t time_s, const uint8_t nonce[JKX_NONCE_LEN]);
// The 63-byte share info (label, then the 46 bytes above) into `out` of at
// least 63 bytes; 63, or 0 for a missing argument or a short buffer.
size_t jkx_build_share_info(const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id, const uint8_t* coin5, uint64_t time_s,
                            const uint8_t nonce[JKX_NONCE_LEN], uint8_t* out, size_t size);

// Derivations: 0, or -1 when an argument is missing or hashing fails (the
// output is then zeroed).
int jkx_derive_node_share(const uint8_t secret[JKX_SECRET_LEN], const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id,
                          const uint8_t* coin5, uint64_t time_s, const uint8_t nonce[JKX_NONCE_LEN],
                          uint8_t out[JKX_SECRET_LEN]);
// XOR of the shares of the nodes in `mask`, in node order, into a zeroed
// output. The number combined, or -1 for a missing argument, a bit above 24, 12
// or fewer bits, or a mask bit whose share pointer is null.
int jkx_combine_shares(const uint8_t* const shares[JKX_NODE_COUNT], uint32_t mask, uint8_t out[JKX_SECRET_LEN]);
int jkx_derive_encryption_key(const uint8_t combined[JKX_SECRET_LEN], const uint8_t cs_id[JKX_CS_ID_LEN],
                              uint8_t key_id, const uint8_t nonce[JKX_NONCE_LEN], uint8_t out[JKX_SECRET_LEN]);

// The content server's side: the server key of one exchange recomputed from
// the 25 master secrets of the server key (node order) and the nodes whose
// shares the client used. 0, or -1 as jkx_combine_shares and the derivations.
int jkx_server_derive_key(const uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN], uint32_t mask,
                          const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id, const uint8_t* coin5, uint64_t time_s,
                          const uint8_t nonce[JKX_NONCE_LEN], uint8_t out[JKX_SECRET_LEN]);

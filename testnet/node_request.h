// The simulated node's side of one request: decode a request frame of header
// version 1 (types 0, 1, 2 with the 32-byte header, type 8 with the 64-byte
// header) or version 2 (types 0 and 8) into a `TestnetRequest`, and build the
// reply the client's parser verifies. The node's keys come from a lookup the
// caller provides (its authenticity numbers and locker keys), so this file
// holds no state and is safe on any number of threads.
//
// A request that cannot be served still yields a reply: `refusal` names the
// status to answer. Refusals with an encryption-failure status (16, 25, 34,
// 37), and any reply whose key or challenge the node does not have, carry no
// proof: a zero proof for types 0, 1, 2 and the zero-tag failure frame for
// GCM, exactly what the client treats as a key refusal.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/node_crypto.h"
#include "core/result.h"

// Node statuses the decoder answers with (on the wire, response byte 2).
enum : uint8_t {
  TESTNET_STATUS_INVALID_DRAVO = 1,
  TESTNET_STATUS_INVALID_SPLIT = 2,
  TESTNET_STATUS_INVALID_NODE = 3,
  TESTNET_STATUS_INVALID_SHARD = 4,
  TESTNET_STATUS_INVALID_GROUP = 5,
  TESTNET_STATUS_INVALID_COMMAND = 6,
  TESTNET_STATUS_INVALID_COIN_ID = 7,
  TESTNET_STATUS_INVALID_LENGTH = 16,
  TESTNET_STATUS_KEY_NOT_FOUND = 25,
  TESTNET_STATUS_INVALID_ENC_TYPE = 27,
  TESTNET_STATUS_MISSING_TRAILER = 33,
  TESTNET_STATUS_ENCRYPTION_FAILED = 34,
  TESTNET_STATUS_INVALID_CRC = 37,
  TESTNET_STATUS_INTERNAL = 252,
  TESTNET_STATUS_MEMORY = 254,
};

// The node's keys, asked while decoding. Each answers false when the node
// does not know the key. Called on the decoding thread; `context` is the
// caller's.
struct TestnetKeyLookup {
  bool (*coin_an)(void* context, int node, int8_t denomination, uint32_t serial_number, uint8_t an_out[16]);
  bool (*locker_key)(void* context, int node, const uint8_t identity[5], uint8_t key_out[16]);
  void* context;
};

// One decoded request. `payload` is owned (wiped by testnet_request_free).
struct TestnetRequest {
  uint8_t refusal;         // 0: served; else the status to answer
  uint8_t decoded;         // the challenge was recovered and checked
  uint8_t key_known;       // `key` holds the request's key
  uint8_t header_version;  // 1 or 2 (0 when unreadable)
  uint8_t object_transfer;
  uint8_t node_index;  // request byte 2
  uint8_t byte1;
  uint8_t byte3;  // shard
  uint8_t group;
  uint8_t command;
  uint16_t coin_id;
  uint32_t enc_type;
  uint8_t key_mode;
  uint16_t echo;  // what the reply must carry
  uint8_t identity_a[5];
  uint8_t identity_b[5];
  uint8_t nonce[ENC_NONCE_MAX];
  uint64_t session_id;
  uint8_t key[ENC_KEY_MAX];
  size_t key_len;
  uint8_t challenge[16];
  uint8_t* payload;
  size_t payload_len;
};

// Decodes `frame` for node `node` (0-24). Always fills `out` as far as the
// frame allows; answers RESULT_INVALID_PARAM only for missing arguments.
CoreResult testnet_request_decode(const uint8_t* frame, size_t length, int node, const TestnetKeyLookup* keys,
                                  TestnetRequest* out);
void testnet_request_free(TestnetRequest* request);

// Reply flags
enum : uint32_t {
  TESTNET_REPLY_WRONG_PROOF = 1u << 0,  // a proof (or tag) that does not verify
  TESTNET_REPLY_PROVEN = 1u << 1,       // proved even with an encryption-failure status (a body refusal)
};

// Builds the reply to `request` with `status` and `payload` (ignored for a
// refusal without proof). The caller owns *frame_out (kaldu_frame_free).
CoreResult testnet_reply_build(const TestnetRequest* request, int node, uint8_t status, const uint8_t* payload,
                               size_t payload_len, uint32_t server_us, uint32_t flags, uint8_t** frame_out,
                               size_t* length_out);

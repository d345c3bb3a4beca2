// Node-side framing: the receiving end of version-2 request frames and the
// sending end of response frames. A node (or a content server) checks and
// decrypts a version-2 request into a `KalduHv2Request`, runs the command, and
// answers with kaldu_frame_build_response, whose proof or GCM tag is what the
// client's kaldu_frame_parse_response verifies. Wire layouts are those of
// node_frame.h.
//
// Both operations work only on the records passed in; any number of threads
// may use them at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/node_frame.h"
#include "core/result.h"

// One parsed version-2 request. `body` (challenge then payload, decrypted) is
// owned and wiped by kaldu_hv2_request_free.
struct KalduHv2Request : KalduHv2Header {
  uint8_t byte3;
  uint32_t body_length;  // declared, with challenge and trailer
  uint8_t* body;
  size_t body_len;  // challenge + payload
};

// Checks and decrypts a version-2 request with the node's key for it (the
// caller finds the key from the header's identities). RESULT_INVALID_PARAM
// for a refused frame, RESULT_ERROR for a bad challenge CRC, the cipher's
// code (RESULT_ENCRYPTION_ERROR) for a failed open, RESULT_MEMORY_ERROR for
// no memory. On failure `out` is left cleared.
CoreResult kaldu_frame_parse_hv2_request(const uint8_t* frame, size_t length, const uint8_t* key, size_t key_len,
                                         KalduHv2Request* out);
void kaldu_hv2_request_free(KalduHv2Request* request);

// Builds a response frame. `request_nonce` is the request's nonce (8 bytes for
// the CTR types, 12 for GCM), needed whenever the type has a key; `proof` (16
// bytes) is needed for types 0, 1, 2. The caller owns *frame_out and frees it
// with kaldu_frame_free.
CoreResult kaldu_frame_build_response(uint8_t node_index, uint8_t byte1, uint8_t status, uint8_t byte3, uint16_t echo,
                                      uint32_t enc_type, const uint8_t* key, size_t key_len,
                                      const uint8_t* request_nonce, const uint8_t* proof, const uint8_t* payload,
                                      size_t payload_len, uint32_t server_us, uint8_t** frame_out, size_t* length_out);

// Node request and response framing: the client side of the binary frames
// that carry every command to a node (and every object command to a content
// server). A `NodeRequest` is built by its owner, framed here into one request
// frame (header version 1: 32 or 64 bytes; version 2: 64 bytes for the content
// groups), and the node's reply is parsed into a `NodeResponse` whose proof
// (or GCM tag) shows that it answers this very request. The node side of the
// same frames lives in node_server_frame.h.
//
// Encryption is delegated to the type table of node_crypto.h; this file never
// looks inside key material. All functions work only on the records passed in
// and may run on many threads at once. Frames are heap buffers owned by the
// caller after a successful build and released with kaldu_frame_free (wiped).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/node_crypto.h"
#include "core/result.h"

// Wire constants of the request and response frames.
enum : uint16_t { KALDU_COIN_ID = 0x0006 };  // request bytes 6-7
enum : uint8_t {
  KALDU_TRAILER_BYTE = 0x3E,     // every non-empty body ends with 0x3E 0x3E
  KALDU_SHARD_CURRENT = 3,       // request byte 3 for current coins
  KALDU_GROUP_OBJECT = 6,        // content group; commands 76-84 are object transfers
  KALDU_GROUP_CONTENT_ALT = 16,  // the other content group
  KALDU_OBJECT_CMD_FIRST = 76,
  KALDU_OBJECT_CMD_LAST = 84,
  KALDU_OBJECT_FRAMING_VERSION = 1,  // response byte 8 of an object-transfer reply
};
enum {
  KALDU_HV1_HEADER = 32,
  KALDU_HV1_GCM_HEADER = 64,
  KALDU_HV2_HEADER = 64,
  KALDU_RESPONSE_HEADER = 32,
  KALDU_CHALLENGE_LEN = 16,
  KALDU_TRAILER_LEN = 2,
  KALDU_BODY_OVERHEAD = KALDU_CHALLENGE_LEN + KALDU_TRAILER_LEN,  // 18
  KALDU_HV2_IDENTITY_BLOCK = 32,
};
enum : uint32_t {
  KALDU_HV1_MAX_BODY = 0xFFFF,             // 16-bit body length (bytes 22-23)
  KALDU_HV1_OBJECT_LENGTH_MARK = 0xFFFF,   // bytes 22-23 of an object-transfer request
  KALDU_HV2_MAX_PAYLOAD = 4294967277u,     // 32-bit body length minus the overhead
  KALDU_RESPONSE_MAX_PAYLOAD = 16777213u,  // 24-bit body length minus the trailer
};

// Node statuses that mark an encryption failure (on the wire, response byte 2).
// A reply with one of them and no valid proof is a key refusal.
enum : uint8_t {
  KALDU_STATUS_INVALID_PACKET_LENGTH = 16,
  KALDU_STATUS_KEY_COIN_NOT_FOUND = 25,
  KALDU_STATUS_ENCRYPTION_FAILED = 34,
  KALDU_STATUS_INVALID_CRC = 37,
};

// Proof results of a parsed response.
enum : uint32_t { KALDU_PROOF_NONE = 0, KALDU_PROOF_AUTHENTICATED = 1, KALDU_PROOF_UNAUTHENTICATED = 2 };

// Frame check results of kaldu_frame_body_trailer / kaldu_frame_check_body.
enum : int { KALDU_FRAME_OK = 0, KALDU_FRAME_LENGTH_MISMATCH = 1, KALDU_FRAME_TRAILER_MISSING = 2 };

// One request to one node. `key` is borrowed and must outlive every framing of
// the record. The payload is owned and wiped before it is freed.
struct NodeRequest {
  uint8_t header_byte3;  // coin shard; 3 for current coins
  uint8_t header_byte1;  // split id; 0 (must be 0 under header version 2)
  uint8_t node_index;    // 0-24, or 255 for an independent server
  uint8_t group;
  uint8_t command;
  uint8_t header_version;  // 1 or 2 (0 counts as 1)
  uint8_t hv2_key_mode;    // 0 = the type's default
  uint64_t session_id;
  uint8_t allow_plain_hv2;
  uint16_t echo;  // what a version-2 response must echo
  uint32_t enc_type;
  const KeyMaterial* key;
  uint8_t challenge[KALDU_CHALLENGE_LEN];
  uint8_t challenge_made;
  uint8_t nonce[ENC_NONCE_MAX];
  uint8_t nonce_made;
  uint8_t* payload;
  uint64_t payload_len;
};

// One parsed reply. `body` is owned (decrypted, without trailer) and released
// with node_response_free_body.
struct NodeResponse {
  uint8_t node_index;  // header byte 0
  uint8_t byte1;
  uint8_t status;
  uint8_t byte3;
  uint16_t word4;  // bytes 4-5
  uint16_t echo;
  uint64_t body_length;  // declared, with the trailer
  uint32_t server_us;
  uint8_t proof[16];
  uint8_t* body;
  size_t body_len;
  uint8_t authenticated;
  uint8_t zero_tag_failure;
  uint32_t proof_result;
  const char* proof_text;  // constant text
};

// The fields a version-2 request header carries, as the client builds them
// and the node parses them.
struct KalduHv2Header {
  uint8_t node_index;  // byte 2
  uint8_t group;
  uint8_t command;
  uint8_t key_mode;
  uint16_t echo;
  uint32_t enc_type;
  uint8_t identity_a[5];
  uint8_t identity_b[5];
  uint8_t nonce[ENC_GCM_NONCE_LEN];
  uint64_t session_id;
};

// The parameters of one version-2 request (kaldu_frame_build_hv2_*).
// Pointers are borrowed for the call.
struct KalduHv2Params : KalduHv2Header {
  uint8_t header_byte3;
  uint8_t header_byte1;
  const uint8_t* key;
  size_t key_len;
  uint8_t challenge[KALDU_CHALLENGE_LEN];
  const uint8_t* payload;
  size_t payload_len;
};

// Request record
void node_request_init(NodeRequest* request);
size_t node_request_header_size(const NodeRequest* request);
size_t enc_type_header_size(uint32_t type);
CoreResult node_request_set_payload(NodeRequest* request, const void* data, size_t length);
// Adopts *buffer (malloc'd) when length > 0, frees it when 0; *buffer is null afterwards.
CoreResult node_request_take_payload(NodeRequest* request, uint8_t** buffer, size_t length);
void node_request_wipe_payload(NodeRequest* request);
void node_request_free_payload(NodeRequest* request);

// Building requests
CoreResult kaldu_frame_build_request(NodeRequest* request, uint8_t** frame_out, size_t* length_out);
CoreResult kaldu_frame_build_hv2_checked(const KalduHv2Params* params, uint8_t** frame_out, size_t* length_out);
CoreResult kaldu_frame_build_hv2_request(const KalduHv2Params* params, uint8_t** frame_out, size_t* length_out);
void kaldu_frame_make_challenge(uint8_t challenge[KALDU_CHALLENGE_LEN]);
bool kaldu_frame_check_challenge(const uint8_t challenge[KALDU_CHALLENGE_LEN]);
// The 32-byte identity block a content-group payload starts with.
void kaldu_hv2_body_session_id_init(uint8_t block[KALDU_HV2_IDENTITY_BLOCK], const uint8_t session_id[4],
                                    uint8_t sub_id);
void kaldu_hv2_body_coin_id_init(uint8_t block[KALDU_HV2_IDENTITY_BLOCK], int8_t denomination, uint32_t serial_number,
                                 const uint8_t an[16]);
// True when `block` is the identity block of `key_mode` naming `identity_a`.
bool kaldu_hv2_identity_block_ok(const uint8_t* block, uint8_t key_mode, const uint8_t identity_a[5]);

// Parsing responses. `request` may be null (no proof is then possible).
CoreResult kaldu_frame_parse_response(const uint8_t* frame, size_t length, const NodeRequest* request,
                                      NodeResponse* response);
void node_response_free_body(NodeResponse* response);
uint32_t kaldu_response_proof_check(uint32_t type, const NodeRequest* request, const NodeResponse* response,
                                    uint16_t expected_echo, bool decrypted, const char** text_out);
uint32_t kaldu_proof_compare(const uint8_t proof[16], uint16_t echo, const uint8_t challenge[16], const uint8_t* key16,
                             uint16_t expected_echo, const char** text_out);
const char* kaldu_proof_result_name(uint32_t result);
bool kaldu_response_proof_ok(const NodeRequest* request, const NodeResponse* response);
// The echo a response to this request must carry.
uint16_t kaldu_expected_echo(const NodeRequest* request);

// Small helpers
bool kaldu_is_object_transfer_cmd(uint8_t group, uint8_t command);
bool kaldu_is_legacy_length_cmd(uint8_t group, uint8_t command);
bool kaldu_is_content_group(uint8_t group);
bool kaldu_hv_is_valid(uint8_t version);
bool kaldu_hv2_key_mode_valid(uint32_t type, uint8_t mode);
int kaldu_frame_body_trailer(const uint8_t* body, size_t length, size_t* payload_len_out);
int kaldu_frame_check_body(const uint8_t* frame, size_t length, size_t header_size, uint64_t body_length,
                           size_t* payload_len_out);
const char* kaldu_frame_error_name(int code);
void key_id_put(uint8_t out[5], int8_t denomination, uint32_t serial_number);
bool bytes16_is_zero(const uint8_t bytes[16]);
bool kaldu_status_is_enc_failure(uint8_t status);  // 16, 25, 34, 37
void kaldu_frame_wipe(uint8_t* frame, size_t length);
void kaldu_frame_free(uint8_t* frame, size_t length);
void kaldu_frame_release(uint8_t* frame);
int compare_u32(uint32_t a, uint32_t b);

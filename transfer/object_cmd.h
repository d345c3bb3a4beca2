// Object Transfer commands: the command set (group 6, commands 76 to 84) with
// which the client creates, fills, commits, reads, inspects and deletes
// message objects on a storage server. This file owns the bodies byte for
// byte: the request encoder and reply decoder of the nine commands, the
// readers of the trailing entries of a TRANSFER_STATUS and a CAPABILITIES
// reply, the 72-byte manifest entry (transfer/object_codec.cpp), and the
// send-and-check routine that wraps a request for a node, sends it and
// verifies the reply (transfer/object_cmd.cpp).
//
// Every body starts with a 16-byte head (version 1, the command's fixed
// length, flags 0, the caller's request id); integers are big-endian and
// unsigned, identifiers 16 raw bytes, hashes 32 raw bytes of SHA-256. All
// layouts here are on the wire and must not change.
//
// The transfer workers decide what to send and how to react; this file only
// builds, sends, verifies and reports. Everything is re-entrant: no state is
// kept between calls, so range threads may send at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/key_coin.h"
#include "core/endpoint.h"
#include "core/result.h"
#include "core/transport.h"

// Command group and codes (wire).
enum : uint8_t {
  OBJECT_GROUP = 6,
  OBJECT_CMD_BEGIN = 76,
  OBJECT_CMD_PUT_RANGE = 77,
  OBJECT_CMD_TRANSFER_STATUS = 78,
  OBJECT_CMD_COMMIT = 79,
  OBJECT_CMD_ABORT = 80,
  OBJECT_CMD_INFO = 81,
  OBJECT_CMD_GET_RANGE = 82,
  OBJECT_CMD_CAPABILITIES = 83,
  OBJECT_CMD_DELETE = 84,
};

// Fixed body lengths (wire): requests, then replies.
enum : uint16_t {
  OBJECT_HEAD_SIZE = 16,
  OBJECT_BEGIN_REQUEST_SIZE = 144,
  OBJECT_PUT_RANGE_REQUEST_SIZE = 80,
  OBJECT_STATUS_REQUEST_SIZE = 48,
  OBJECT_COMMIT_REQUEST_SIZE = 80,
  OBJECT_ABORT_REQUEST_SIZE = 32,
  OBJECT_INFO_REQUEST_SIZE = 48,
  OBJECT_GET_RANGE_REQUEST_SIZE = 64,
  OBJECT_CAPS_REQUEST_SIZE = 16,
  OBJECT_DELETE_REQUEST_SIZE = 56,
  OBJECT_BEGIN_REPLY_SIZE = 80,
  OBJECT_PUT_RANGE_REPLY_SIZE = 64,
  OBJECT_STATUS_REPLY_SIZE = 72,
  OBJECT_COMMIT_REPLY_SIZE = 96,
  OBJECT_ABORT_REPLY_SIZE = 48,
  OBJECT_INFO_REPLY_SIZE = 112,
  OBJECT_GET_RANGE_REPLY_SIZE = 104,
  OBJECT_CAPS_REPLY_SIZE = 80,
  OBJECT_DELETE_REPLY_SIZE = 64,
};

// Field values and bounds (wire).
enum : uint16_t { OBJECT_BODY_VERSION = 1 };
enum : uint8_t {
  OBJECT_HASH_SHA256 = 1,
  OBJECT_OPERATION_CREATE = 0,
  OBJECT_OPERATION_REPLACE = 1,
  OBJECT_LIST_MISSING = 0,
  OBJECT_LIST_RECEIVED = 1,
  OBJECT_BEGIN_RESERVED_MAX = 76,  // byte 77 of BEGIN; callers send 0
  // Upload states of a TRANSFER_STATUS or ABORT reply.
  OBJECT_UPLOAD_RECEIVING = 0,
  OBJECT_UPLOAD_ALL_RECEIVED = 1,
  OBJECT_UPLOAD_COMMITTED = 2,
  OBJECT_UPLOAD_ABORTED = 3,
  OBJECT_UPLOAD_EXPIRED = 4,
  // Object states of COMMIT, INFO and DELETE replies.
  OBJECT_STATE_STORED = 1,
  OBJECT_STATE_DELETED = 2,
};
enum : uint32_t {
  OBJECT_STATUS_MAX_EXTENTS = 256,
  OBJECT_EXTENT_SIZE = 16,
  OBJECT_CAPS_MAX_CLASSES = 64,
  OBJECT_CAPS_CLASS_SIZE = 64,
  OBJECT_CAPS_TRAILING_LIMIT = 4096,
  OBJECT_CAPS_FEATURE_LIMIT = 32,    // feature bits must be below this
  OBJECT_GET_MODE_LIMIT = 4,         // reply mode byte must be below this
  OBJECT_REPLY_FRAME_OVERHEAD = 34,  // response header and trailer
  OBJECT_SESSION_REQUEST_MAX = 8u * 1024 * 1024,
};
constexpr uint64_t OBJECT_NODE_REPLY_MAX = 64ull * 1024 * 1024;

// Node statuses of this command set (response byte 2; a rejection has no body).
enum : uint8_t {
  OBJECT_STATUS_PAYMENT_REQUIRED = 169,
  OBJECT_STATUS_FILESYSTEM = 194,
  OBJECT_STATUS_INVALID_PARAMETER = 198,
  OBJECT_STATUS_NOT_FOUND = 202,
  OBJECT_STATUS_UNSUPPORTED_PROTOCOL = 219,
  OBJECT_STATUS_TOO_LARGE = 220,
  OBJECT_STATUS_RANGE_TOO_LARGE = 221,
  OBJECT_STATUS_TRANSFER_NOT_FOUND = 222,
  OBJECT_STATUS_TRANSFER_EXPIRED = 223,
  OBJECT_STATUS_RANGE_CONFLICT = 224,
  OBJECT_STATUS_TRANSFER_INCOMPLETE = 225,
  OBJECT_STATUS_HASH_MISMATCH = 226,
  OBJECT_STATUS_QUOTA_EXCEEDED = 227,
  OBJECT_STATUS_NOT_COMMITTED = 228,
  OBJECT_STATUS_INVALID_RANGE = 229,
  OBJECT_STATUS_STORAGE_FULL = 230,
  OBJECT_STATUS_INVALID_OBJECT_STATE = 231,
  OBJECT_STATUS_NOT_OWNER = 232,
  OBJECT_STATUS_GENERATION_CONFLICT = 233,
  OBJECT_STATUS_TRANSFER_CONFLICT = 234,
  OBJECT_STATUS_RETENTION_UNAVAILABLE = 235,
  OBJECT_STATUS_VERIFYING = 246,  // COMMIT accepted, verification still running
  OBJECT_STATUS_SUCCESS = 250,
};

// Requests ------------------------------------------------------------------
// Fields in wire order, numbers in host order. The encoder writes version and
// length itself and zeros every byte not named here.

struct ObjectBeginRequest {
  uint8_t transfer_id[16];
  uint8_t object_id[16];
  uint8_t locker_code[16];
  uint8_t file_type;
  uint64_t requested_retention;  // seconds; 0 = server default
  uint8_t hash_algorithm;        // OBJECT_HASH_SHA256
  uint8_t operation;             // OBJECT_OPERATION_*
  uint16_t requested_storage_class;
  uint8_t reserved;  // byte 77; send 0
  uint32_t preferred_chunk;
  uint64_t total_size;
  uint64_t expected_generation;  // 0 for a create; below target for a replace
  uint64_t target_generation;
  uint8_t object_hash[32];
};

struct ObjectPutRangeRequest {
  uint8_t transfer_id[16];
  uint64_t range_offset;
  uint32_t range_length;  // equals the data bytes sent after the fixed part
  uint8_t hash_algorithm;
  uint8_t range_hash[32];  // SHA-256 of the data bytes
};

struct ObjectStatusRequest {
  uint8_t transfer_id[16];
  uint64_t cursor;
  uint8_t list_kind;     // OBJECT_LIST_*
  uint16_t max_extents;  // 1..256
};

struct ObjectCommitRequest {
  uint8_t transfer_id[16];
  uint64_t total_size;
  uint8_t hash_algorithm;
  uint8_t async;  // 1: the server may answer 246 before verifying
  uint8_t object_hash[32];
};

struct ObjectAbortRequest {
  uint8_t transfer_id[16];
};

struct ObjectInfoRequest {
  uint8_t object_id[16];
  uint8_t file_type;
  uint64_t generation;  // 0 = current
};

struct ObjectGetRangeRequest {
  uint8_t object_id[16];
  uint8_t file_type;
  uint8_t mode;         // must be 0
  uint64_t generation;  // 0 = current
  uint64_t range_offset;
  uint32_t range_length;
};

struct ObjectDeleteRequest {
  uint8_t object_id[16];
  uint8_t file_type;
  uint64_t expected_generation;   // 0 = whatever is current
  uint64_t tombstone_generation;  // above expected_generation
};

struct ObjectRequest {
  uint32_t flags;  // must be 0
  uint64_t request_id;
  union {
    ObjectBeginRequest begin;
    ObjectPutRangeRequest put_range;
    ObjectStatusRequest status;
    ObjectCommitRequest commit;
    ObjectAbortRequest abort;
    ObjectInfoRequest info;
    ObjectGetRangeRequest get_range;
    ObjectDeleteRequest del;
  };
};

// Replies -------------------------------------------------------------------

struct ObjectBeginReply {
  uint8_t transfer_id[16];
  uint32_t accepted_chunk;
  uint16_t max_parallel;
  uint16_t storage_class;
  uint8_t hash_algorithm;
  uint8_t operation;
  uint64_t expires_at;  // UNIX seconds
  uint64_t expected_generation;
  uint64_t target_generation;
  uint64_t accepted_retention;  // seconds
};

struct ObjectPutRangeReply {
  uint8_t transfer_id[16];
  uint64_t range_offset;
  uint32_t range_length;
  uint32_t complete;  // 0 or 1
  uint64_t received_bytes;
};

struct ObjectStatusReply {
  uint8_t transfer_id[16];
  uint8_t upload_state;  // OBJECT_UPLOAD_*
  uint8_t list_kind;
  uint16_t more;  // 0 or 1
  uint64_t target_generation;
  uint64_t total_size;
  uint64_t received_bytes;
  uint64_t next_cursor;
  uint16_t count;  // extents in the trailing data
};

struct ObjectCommitReply {
  uint8_t object_id[16];
  uint8_t file_type;
  uint8_t object_state;
  uint16_t storage_class;
  uint64_t generation;
  uint64_t size;
  uint8_t hash_algorithm;
  uint8_t object_hash[32];
  uint64_t commit_time;
};

struct ObjectAbortReply {
  uint8_t transfer_id[16];
  uint8_t upload_state;
};

struct ObjectInfoReply {
  uint8_t object_id[16];
  uint8_t file_type;
  uint8_t object_state;
  uint16_t storage_class;
  uint8_t hash_algorithm;
  uint8_t server_byte;   // carried, not interpreted
  uint16_t server_flag;  // 0 or 1; carried, not interpreted
  uint64_t generation;
  uint64_t size;
  uint32_t max_range;
  uint64_t commit_time;
  uint64_t expires_at;
  uint8_t object_hash[32];
};

struct ObjectGetRangeReply {
  uint8_t object_id[16];
  uint8_t file_type;
  uint8_t mode;  // below 4; not interpreted
  uint8_t hash_algorithm;
  uint64_t generation;
  uint64_t range_offset;
  uint32_t returned_length;  // the trailing data is exactly this long
  uint32_t max_range;
  uint64_t object_size;
  uint8_t object_hash[32];
};

struct ObjectCapsReply {
  uint16_t first_value;  // not interpreted
  uint16_t protocol_min;
  uint16_t protocol_max;
  uint16_t offer;     // 0 or 1
  uint32_t features;  // below 32
  uint32_t preferred_chunk_bytes;
  uint32_t max_chunk_bytes;
  uint32_t max_get_range;
  uint32_t max_active_transfers;
  uint16_t max_parallel;
  uint16_t class_count;  // at most 64
  uint64_t max_object_bytes;
  uint64_t server_time;
  uint64_t valid_until;
  uint16_t payment_mode;
};

struct ObjectDeleteReply {
  uint8_t object_id[16];
  uint8_t file_type;
  uint8_t object_state;
  uint64_t generation;
  uint64_t deleted_at;
};

// A decoded reply. `data` points into the decoded body (null when the reply
// has no trailing data) and lives as long as that body.
struct ObjectReply {
  uint32_t flags;
  uint64_t request_id;
  uint16_t version;
  uint16_t length;
  const uint8_t* data;
  size_t data_length;
  union {
    ObjectBeginReply begin;
    ObjectPutRangeReply put_range;
    ObjectStatusReply status;
    ObjectCommitReply commit;
    ObjectAbortReply abort;
    ObjectInfoReply info;
    ObjectGetRangeReply get_range;
    ObjectCapsReply caps;
    ObjectDeleteReply del;
  };
};

// One storage class of a CAPABILITIES reply (64 bytes on the wire).
struct ObjectCapsClass {
  uint16_t class_id;
  uint8_t media_type;
  uint8_t flag;  // 0 or 1
  uint64_t max_object_bytes;
  uint64_t count_12;  // carried, not interpreted
  uint64_t available_bytes;
  uint64_t count_28;  // carried, not interpreted
  uint32_t value_36;  // carried, not interpreted
};

// Manifest entry --------------------------------------------------------------
// One stored object of a message, 72 bytes in a manifest.
enum : uint8_t {
  OBJECT_MANIFEST_ENTRY_SIZE = 72,
  OBJECT_MANIFEST_FLAGS_MAX = 7,  // three role bits
  OBJECT_MANIFEST_FLAG_BODY = 1u << 0,
  OBJECT_MANIFEST_FLAG_PRIVATE_META = 1u << 2,
  OBJECT_STORAGE_PROTOCOL = 1,
};

struct ObjectManifestEntry {
  uint8_t file_type;
  uint8_t flags;
  uint8_t storage_protocol;
  uint8_t hash_algorithm;
  uint8_t object_id[16];
  uint64_t generation;
  uint64_t size_bytes;
  uint8_t object_hash[32];
};

// Sending -----------------------------------------------------------------------

// What every send reads. Filled by the transfer workers; borrowed for a call.
struct ObjectCommandContext {
  EncryptionKeyCoin identity;      // the mailbox identity coin (mail_identity_get)
  uint8_t mode_byte;               // 1
  EncryptionKeyCoin key_coin;      // encrypts node requests (encryption type 1)
  uint32_t timeout_ms;             // 0: the policy's transfer attempt time-out
  const ServerEndpoint* endpoint;  // null or a node: node path; kind 1: independent server
  char owner[33];                  // operation id as 32 upper-case hex digits (server path)
  uint8_t recovering;              // server path: resume-only for journalled commands
};

enum : uint32_t { OBJECT_RESULT_TAG = 0x4F4F5431 };  // "OOT1"

// The outcome of one send, owned by the caller: initialise once, reuse for
// any number of sends (each clears it first), release with object_result_free.
// `payload` is the reply body when the reply has trailing data; `data` and
// reply.data point into it and stay valid until the next send or the release.
struct ObjectCommandResult {
  uint32_t tag;
  uint8_t node_index;  // 255 for an independent server
  uint8_t sent;
  uint8_t parsed;
  uint8_t success;
  uint8_t timed_out;
  uint8_t status;
  uint32_t response_ms;
  uint8_t answered;  // an authenticated reply arrived
  char error[CORE_MESSAGE_SIZE];
  ObjectReply reply;
  uint8_t* payload;
  size_t payload_length;
  const uint8_t* data;
  size_t data_length;
};

// Names and lengths
const char* object_command_name(uint8_t command);  // "OBJECT_BEGIN"...; "OBJECT_UNKNOWN"
bool object_command_known(uint8_t command);
uint16_t object_request_length(uint8_t command);  // fixed part; 0 for an unknown command
uint16_t object_reply_length(uint8_t command);
// True for the commands a content-server session journals (BEGIN, PUT_RANGE,
// COMMIT, ABORT, DELETE).
bool object_command_journalled(uint8_t command);

// Codecs (transfer/object_codec.cpp)
// The field rules of a request: true when it may be encoded (null: false).
bool object_request_valid(uint8_t command, const ObjectRequest* request);
// Writes the fixed part of the request. RESULT_INVALID_PARAM for an unknown
// command, a missing
// argument, a capacity below the fixed length or any broken field rule.
CoreResult object_request_encode(uint8_t command, const ObjectRequest* request, uint8_t* out, size_t capacity);
// RESULT_SUCCESS when valid; RESULT_ERROR when the head, a zero field, a
// bounded value or the trailing-data length is wrong; RESULT_INVALID_PARAM
// for an unknown command, a missing argument or a body shorter than 16 bytes. `out->data` points into `body`.
CoreResult object_reply_decode(uint8_t command, const uint8_t* body, size_t length, ObjectReply* out);
// Server halves: what a server reads and writes with the same layouts.
// What object_request_decode finds besides the fields of ObjectRequest.
// `data` points into the decoded body and lives as long as it.
struct ObjectRequestExtra {
  const uint8_t* data;  // PUT_RANGE: the bytes after the fixed part; else null
  size_t data_length;
  uint8_t reserved_set;  // 1 when a byte the layout reserves is not zero
};
// Reads a request body as a server receives it. RESULT_SUCCESS with every
// field of the command filled (nothing else is judged: the server applies
// its own field rules); RESULT_ERROR when the head is wrong (version not 1,
// header length not the command's fixed request length, flags not 0) or the
// body is not exactly that long (PUT_RANGE: shorter); RESULT_INVALID_PARAM
// for an unknown command or a missing argument. `extra` may be null.
CoreResult object_request_decode(uint8_t command, const uint8_t* body, size_t length, ObjectRequest* out,
                                 ObjectRequestExtra* extra);
// Clears `reply` and sets version 1, `header_length` and the request id of
// `request` (which a reply always echoes).
void object_reply_init(ObjectReply* reply, uint16_t header_length, const ObjectRequest* request);
// Writes the reply's fixed part (head from the command: version 1, its fixed
// reply length, reply->flags, reply->request_id; every byte not named zero)
// followed by reply->data. `out` may already hold the data right after the
// fixed part (reply->data == out + fixed length): it is then left in place.
// *length_out gets the whole length. RESULT_INVALID_PARAM for an unknown
// command, a missing argument, a capacity below the whole length, or
// trailing data that disagrees with the fields that count it (STATUS
// entries, GET_RANGE length, CAPABILITIES classes; none for the others).
CoreResult object_reply_encode(uint8_t command, const ObjectReply* reply, uint8_t* out, size_t capacity,
                               size_t* length_out);
// The fixed part alone, for a sender that sends the trailing data the
// fields announce from elsewhere (reply->data is not read). *length_out
// gets the fixed length.
CoreResult object_reply_encode_head(uint8_t command, const ObjectReply* reply, uint8_t* out, size_t capacity,
                                    size_t* length_out);

// Extent `index` of a TRANSFER_STATUS reply's trailing data;
// RESULT_INVALID_PARAM beyond it.
CoreResult object_status_extent_get(const uint8_t* data, size_t length, size_t index, uint64_t* offset_out,
                                    uint64_t* length_out);
// Class entry `index` of a CAPABILITIES reply's trailing data; RESULT_ERROR
// for non-zero reserved bytes or a flag above 1; RESULT_INVALID_PARAM beyond
// the data.
CoreResult object_caps_class_get(const uint8_t* data, size_t length, size_t index, ObjectCapsClass* out);
// RESULT_INVALID_PARAM when a rule fails: flags above 7, storage protocol or hash algorithm not
// 1, reserved bytes not zero; the encoder also refuses an all-zero object id.
CoreResult object_manifest_entry_encode(const ObjectManifestEntry* entry, uint8_t out[OBJECT_MANIFEST_ENTRY_SIZE]);
CoreResult object_manifest_entry_decode(const uint8_t in[OBJECT_MANIFEST_ENTRY_SIZE], ObjectManifestEntry* out);

// Results
void object_result_init(ObjectCommandResult* result);
void object_result_free(ObjectCommandResult* result);

// Sends one command and checks its reply. Node path (the context has no
// endpoint, or a node endpoint): the body is the 32-byte identity prefix, the
// encoded request and `data` (PUT_RANGE only, exactly range_length bytes),
// run as a single-node request of the executor (wallet gate, telemetry,
// encryption type 1 under the key coin) over `transport`. Returns:
//   RESULT_INVALID_PARAM bad arguments or field rules (nothing sent), or a
//     key coin the executor refuses; RESULT_MEMORY_ERROR no memory;
//   the wallet gate's refusal (nothing sent), or the transport's or frame
//     parser's code when the node could not be asked;
//   RESULT_ERROR no parseable reply, an error reply with a body, an invalid body or a
//     request id that does not echo the request;
//   RESULT_HELPER_REJECTED a reply that fails authentication;
//   RESULT_SUCCESS otherwise: success, a rejection (the status is in the result) or a
//     COMMIT still verifying (246).
// An independent server (endpoint kind 1) is reached through a content-server
// session: the encoded request and its data go alone, journalled under
// "<owner>:<command>:<digest>" for the commands that change state, on the
// session cache of the server's lane (one per server, plus one per range
// lane), opened in the data folder for the identity coin. A journalled request
// whose outcome is unknown (or that was refused) is reconciled with a status
// probe and sent once more when the probe proves it safe. A server imported
// from a tell (source 2) on a loopback, private, link-local or "this network"
// address is refused with RESULT_PERMISSION_DENIED, before any connection,
// unless the setting allow_private_content_servers is on. Returns
// RESULT_SUCCESS for a reply (the status in the result; 246 and rejections
// without a body included); RESULT_CORRUPT_FILE for a rejection with a body
// or a reply whose request id differs; the decoder's code for an invalid
// body; otherwise the session cache's code (RESULT_TIMEOUT,
// RESULT_NETWORK_ERROR, RESULT_NOT_FOUND not sent and never to be,
// RESULT_BUSY, RESULT_KEYS_UNREGISTERED server keys not registered, ...).
// Every failure leaves the unresolved-request text (or the key-registration
// text for RESULT_KEYS_UNREGISTERED) in the result: the durable transfer stays for recovery. The
// session path writes no log lines.
CoreResult object_command_send(const ObjectCommandContext* context, uint8_t command, const ObjectRequest* request,
                               const uint8_t* data, size_t data_length, int node_index, const TransportOps* transport,
                               ObjectCommandResult* result);

// One wrapper per command.
CoreResult object_cmd_begin(const ObjectCommandContext* context, const ObjectRequest* request, int node_index,
                            const TransportOps* transport, ObjectCommandResult* result);
CoreResult object_cmd_put_range(const ObjectCommandContext* context, const ObjectRequest* request, const uint8_t* data,
                                size_t data_length, int node_index, const TransportOps* transport,
                                ObjectCommandResult* result);
CoreResult object_cmd_transfer_status(const ObjectCommandContext* context, const ObjectRequest* request, int node_index,
                                      const TransportOps* transport, ObjectCommandResult* result);
CoreResult object_cmd_commit(const ObjectCommandContext* context, const ObjectRequest* request, int node_index,
                             const TransportOps* transport, ObjectCommandResult* result);
CoreResult object_cmd_abort(const ObjectCommandContext* context, const ObjectRequest* request, int node_index,
                            const TransportOps* transport, ObjectCommandResult* result);
CoreResult object_cmd_info(const ObjectCommandContext* context, const ObjectRequest* request, int node_index,
                           const TransportOps* transport, ObjectCommandResult* result);
CoreResult object_cmd_get_range(const ObjectCommandContext* context, const ObjectRequest* request, int node_index,
                                const TransportOps* transport, ObjectCommandResult* result);
CoreResult object_cmd_capabilities(const ObjectCommandContext* context, const ObjectRequest* request, int node_index,
                                   const TransportOps* transport, ObjectCommandResult* result);
CoreResult object_cmd_delete(const ObjectCommandContext* context, const ObjectRequest* request, int node_index,
                             const TransportOps* transport, ObjectCommandResult* result);

// Content-server session request identity -----------------------------------
// Pure helpers of the session path, usable before the session itself exists.
// For a journalled command, zeroes the request id bytes (8..15) of the encoded
// request, takes its SHA-256, and writes the digest's first 8 bytes back as the
// request id (byte 15 set to 1 when all 8 are zero): the same request always
// carries the same id. Other commands keep their id and are digested as they
// stand. RESULT_INVALID_PARAM for a missing argument or a request shorter
// than its head.
CoreResult object_session_request_identity(uint8_t command, uint8_t* request, size_t length, uint8_t digest_out[32]);
// "%s:%u:%s" of owner, command and the digest in 64 lower-case hex digits.
CoreResult object_session_journal_key(const char* owner, uint8_t command, const uint8_t digest[32], char* out,
                                      size_t size);
// 1..16 for PUT_RANGE and GET_RANGE (low four bits of the digest's first byte
// plus 1), 0 for the others.
int object_session_lane(uint8_t command, const uint8_t digest[32]);
// Whether the session path may connect to the endpoint: false for a server
// imported from a tell (source 2) whose address is not a numeric address or
// lies in 127/8, 10/8, 172.16/12, 192.168/16, 169.254/16 or 0/8 (also as an
// IPv4-mapped IPv6 address, and ::, ::1, fe80::/10, fc00::/7), unless the
// setting allow_private_content_servers is on; true otherwise.
bool object_session_endpoint_allowed(const ServerEndpoint* endpoint);
// The session owner of one lane of a server: the SHA-256 of its identity
// (16 bytes), resolved address (64 bytes, zero-padded), port and key id (2
// bytes each, big-endian) in lower-case hex, then ":%u" with the lane.
CoreResult object_session_owner(const ServerEndpoint* endpoint, int lane, char* out, size_t size);

// A server that restarted has lost its open uploads, but the session journal
// still answers their BEGIN and PUT_RANGE requests with the replies it gave
// before. When a fresh TRANSFER_STATUS of `transfer_id` answers
// TRANSFER_NOT_FOUND, every BEGIN and PUT_RANGE the server accepted under the
// context's owner (its operation) becomes retry-allowed, so sending them again
// reaches the server. RESULT_SUCCESS; RESULT_BUSY when the server still knows
// the transfer (or gave no such answer); the session's failure otherwise.
CoreResult object_session_forget_lost_upload(const ObjectCommandContext* context, const uint8_t transfer_id[16]);

// Whether a content server at this numeric address counts as private (loopback,
// private, link-local or unspecified, IPv4 or IPv6); anything not numeric counts
// as private too. Servers named by a tell are refused there unless allowed.
bool object_address_is_private(const char* literal);

// Server endpoints: the one record that names where a request goes, either
// one of the 25 nodes (by node index) or an independent content server (by
// its server identity: the denomination and serial number of its owner's
// identity coin), with the host as configured, the resolved numeric address
// the transport connects to, and the port.
//
// Two byte layouts live here, both stored and sent, so their offsets are
// fixed: the 224-byte stored endpoint and the 42-byte stripe target
// (`EndpointKeyRef`). Records are plain values; functions are re-entrant
// (the sequence counter is atomic).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// Sizes and field values; stored on disk and in messages, do not change.
enum {
  SERVER_IDENTITY_SIZE = 5,              // denomination byte, serial big-endian
  SERVER_IDENTITY_FORM16_SIZE = 16,      // the 5 bytes, then 11 zero bytes
  SERVER_IDENTITY_MAX_DENOMINATION = 5,  // classes 0..5; hosted servers may be 3..5
  ENDPOINT_NODE_COUNT = 25,
  ENDPOINT_NO_NODE = 255,  // node_index of a server, and after clearing
  ENDPOINT_ADDRESS_SIZE = 255,
  ENDPOINT_HOST_SIZE = 128,    // at most 127 characters
  ENDPOINT_LITERAL_SIZE = 64,  // at most 63 characters
  ENDPOINT_RECORD_SIZE = 224,
  ENDPOINT_RECORD_VERSION = 1,
  ENDPOINT_KEY_REF_SIZE = 42,
};

enum : uint32_t { ENDPOINT_KIND_NODE = 0, ENDPOINT_KIND_SERVER = 1 };

enum : uint32_t {
  ENDPOINT_SOURCE_NODE_LIST = 0,
  ENDPOINT_SOURCE_USER = 1,
  ENDPOINT_SOURCE_STORED_TARGET = 2,
  ENDPOINT_SOURCE_DIRECTORY = 3,
};

enum : uint32_t { ENDPOINT_PROFILE_NODE = 0, ENDPOINT_PROFILE_SERVER = 1 };

// Stored endpoint record, byte offsets.
enum {
  ENDPOINT_REC_VERSION = 0,
  ENDPOINT_REC_KIND = 1,
  ENDPOINT_REC_NODE_INDEX = 2,
  ENDPOINT_REC_NODE_ID = 3,
  ENDPOINT_REC_KEY_ID = 4,
  ENDPOINT_REC_PORT = 5,  // 16-bit big-endian
  ENDPOINT_REC_DENOMINATION = 7,
  ENDPOINT_REC_SERIAL = 8,  // 32-bit big-endian
  ENDPOINT_REC_SOURCE = 12,
  ENDPOINT_REC_PROFILE = 13,
  ENDPOINT_REC_HOST = 32,      // 128 bytes, NUL-terminated within
  ENDPOINT_REC_LITERAL = 160,  // 64 bytes, NUL-terminated within
};

// Stripe target record, byte offsets; bytes 10-41 are zero.
enum {
  ENDPOINT_REF_STRIPE = 0,
  ENDPOINT_REF_PARITY = 1,
  ENDPOINT_REF_NODE = 2,  // node index, or node_id of a server
  ENDPOINT_REF_KIND = 3,  // 0 node, 1 server
  ENDPOINT_REF_DENOMINATION = 4,
  ENDPOINT_REF_SERIAL = 5,  // 32-bit big-endian
  ENDPOINT_REF_KEY_ID = 9,
};

struct ServerEndpoint {
  uint32_t instance_seq;                // from the process-wide counter, never 0
  uint32_t kind;                        // ENDPOINT_KIND_*
  uint32_t source;                      // ENDPOINT_SOURCE_*
  uint32_t profile;                     // ENDPOINT_PROFILE_*
  uint8_t node_index;                   // 0..24 for a node; 255 for a server
  char address[ENDPOINT_ADDRESS_SIZE];  // mailbox address of the identity; empty for nodes
  uint8_t identity[SERVER_IDENTITY_SIZE];
  uint8_t cs_id[SERVER_IDENTITY_FORM16_SIZE];
  uint8_t has_identity;
  char host[ENDPOINT_HOST_SIZE];
  char literal[ENDPOINT_LITERAL_SIZE];  // numeric address to connect to
  uint16_t port;
  uint8_t key_id;
  uint8_t node_id;
};

// What an endpoint points at (12 bytes).
struct EndpointTarget {
  uint32_t kind;
  uint8_t node_index;                      // 255 for a server
  uint8_t identity[SERVER_IDENTITY_SIZE];  // zero for a node
  uint8_t reserved[2];
};

// The stripe target bytes (layout: ENDPOINT_REF_*).
struct EndpointKeyRef {
  uint8_t bytes[ENDPOINT_KEY_REF_SIZE];
};

// Server identity. Valid only with denomination 0..5 and a serial other than 0.
CoreResult server_identity_make(uint8_t denomination, uint32_t serial, uint8_t out[SERVER_IDENTITY_SIZE]);
CoreResult server_identity_read(const uint8_t identity[SERVER_IDENTITY_SIZE], uint8_t* denomination_out,
                                uint32_t* serial_out);
CoreResult server_identity_copy(const uint8_t identity[SERVER_IDENTITY_SIZE],
                                uint8_t out16[SERVER_IDENTITY_FORM16_SIZE]);
CoreResult server_identity_pack(uint8_t denomination, uint32_t serial, uint8_t out16[SERVER_IDENTITY_FORM16_SIZE]);

// Building records
uint32_t endpoint_next_sequence();
#ifdef OMBRIX_FAILPOINTS
void endpoint_test_set_sequence(uint32_t value);  // next value handed out
#endif
void endpoint_clear(ServerEndpoint* endpoint);
// RESULT_INVALID_PARAM for an index above 24 or a host too long for `host`
// (127) or `literal` (63); in the latter case `host` is already set.
CoreResult endpoint_init_node(ServerEndpoint* endpoint, int node_index, const char* host, uint16_t port);
// `literal` stays empty until endpoint_set_resolved_address. The message
// buffer is emptied first and explains any failure.
CoreResult endpoint_init_server(ServerEndpoint* endpoint, const char* address, const char* host, uint16_t port,
                                char* message, size_t message_size);
CoreResult endpoint_set_identity(ServerEndpoint* endpoint, uint8_t denomination, uint32_t serial);
CoreResult endpoint_set_resolved_address(ServerEndpoint* endpoint, const char* literal);

// Questions
bool endpoint_is_sendable(const ServerEndpoint* endpoint);
int endpoint_node_index(const ServerEndpoint* endpoint);  // -1 unless a node endpoint
CoreResult endpoint_target_get(const ServerEndpoint* endpoint, EndpointTarget* out);
bool endpoint_target_equal(const EndpointTarget* a, const EndpointTarget* b);
bool endpoint_same_target(const ServerEndpoint* a, const ServerEndpoint* b);

// Stripe targets: encode, and rebuild an endpoint from bytes 2..9 of one.
CoreResult endpoint_key_ref(const ServerEndpoint* endpoint, uint8_t stripe_index, uint8_t parity, EndpointKeyRef* out);
CoreResult endpoint_from_target(ServerEndpoint* out, const uint8_t* target_bytes, const char* host, uint16_t port);

// Stored record: RESULT_INVALID_PARAM for an endpoint that is not complete
// enough to store; deserialize answers RESULT_CORRUPT_FILE for a record that
// is not a valid version-1 record.
CoreResult endpoint_serialize(const ServerEndpoint* endpoint, uint8_t out[ENDPOINT_RECORD_SIZE]);
CoreResult endpoint_deserialize(const uint8_t record[ENDPOINT_RECORD_SIZE], ServerEndpoint* out);

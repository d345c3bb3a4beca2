/*
 * Builds, checks, compares and stores endpoints, where each endpoint names either a node by index
 * or a server by an identity made of a denomination and a non-zero serial number. The builders
 * start from endpoint_clear and take an instance number from one shared atomic counter. An
 * endpoint becomes sendable once it also has a literal address and a port. names_a_target is the
 * common gate before sending, comparing, making a key reference or serialising. Key references and
 * records can be turned back into endpoints, which then receive new instance numbers.
 */
#include "core/endpoint.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/mail_address.h"
#include "core/platform.h"
#include "core/wire_codec.h"

namespace {

// Starts at 1 and never hands out 0.
std::atomic<uint32_t> g_sequence{1};

// Cuts text that does not fit and still terminates it. A caller that wants no message may pass
// null or size 0.
void set_message(char* message, size_t size, const char* text) {
  if (message && size > 0) snprintf(message, size, "%s", text);
}

// Serial 0 means no identity, so it is refused everywhere an identity is made or read.
bool identity_valid(const uint8_t identity[SERVER_IDENTITY_SIZE]) {
  return identity[0] <= SERVER_IDENTITY_MAX_DENOMINATION && be_get32(identity + 1) != 0;
}

// The search stops at size, so after a true answer the later strlen and copies stay inside the
// array.
bool terminated_within(const char* text, size_t size) { return memchr(text, '\0', size) != nullptr; }

// A node with a valid index, or a server with an identity.
bool names_a_target(const ServerEndpoint* e) {
  if (e->kind == ENDPOINT_KIND_NODE) return e->node_index < ENDPOINT_NODE_COUNT;
  if (e->kind == ENDPOINT_KIND_SERVER) return e->has_identity != 0;
  return false;
}

// Copies `host` into both texts with the node limits; `host` is set even when
// `literal` cannot hold it.
CoreResult copy_host_and_literal(ServerEndpoint* e, const char* host) {
  // No host is not an error: both texts keep what they had, which is empty after endpoint_clear,
  // and the address can be set later.
  if (!host) return RESULT_SUCCESS;
  size_t length = strlen(host);
  if (length >= ENDPOINT_HOST_SIZE) return RESULT_INVALID_PARAM;
  memcpy(e->host, host, length + 1);
  if (length >= ENDPOINT_LITERAL_SIZE) return RESULT_INVALID_PARAM;
  memcpy(e->literal, host, length + 1);
  return RESULT_SUCCESS;
}

}  // namespace

#ifdef OMBRIX_FAILPOINTS
// Lets a test start just below the wrap, for instance at 0xFFFFFFFF.
void endpoint_test_set_sequence(uint32_t value) { g_sequence.store(value); }
#endif

CoreResult server_identity_make(uint8_t denomination, uint32_t serial, uint8_t out[SERVER_IDENTITY_SIZE]) {
  if (!out || denomination > SERVER_IDENTITY_MAX_DENOMINATION || serial == 0) return RESULT_INVALID_PARAM;
  out[0] = denomination;
  be_put32(out + 1, serial);
  return RESULT_SUCCESS;
}

CoreResult server_identity_read(const uint8_t identity[SERVER_IDENTITY_SIZE], uint8_t* denomination_out,
                                uint32_t* serial_out) {
  if (!identity || !identity_valid(identity)) return RESULT_INVALID_PARAM;
  if (denomination_out) *denomination_out = identity[0];
  if (serial_out) *serial_out = be_get32(identity + 1);
  return RESULT_SUCCESS;
}

CoreResult server_identity_copy(const uint8_t identity[SERVER_IDENTITY_SIZE],
                                uint8_t out16[SERVER_IDENTITY_FORM16_SIZE]) {
  if (!identity || !out16 || !identity_valid(identity)) return RESULT_INVALID_PARAM;
  // Clearing first gives the bytes after the identity a fixed value. It also means identity and
  // out16 must not overlap, or the source would be wiped before it is copied.
  memset(out16, 0, SERVER_IDENTITY_FORM16_SIZE);
  memcpy(out16, identity, SERVER_IDENTITY_SIZE);
  return RESULT_SUCCESS;
}

CoreResult server_identity_pack(uint8_t denomination, uint32_t serial, uint8_t out16[SERVER_IDENTITY_FORM16_SIZE]) {
  uint8_t identity[SERVER_IDENTITY_SIZE];
  if (!out16 || server_identity_make(denomination, serial, identity) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  return server_identity_copy(identity, out16);
}

// Hands out the current value and stores its successor in one atomic step, so two threads cannot
// get the same number from one state. A failed exchange reloads current, and next is worked out
// again. At 0xFFFFFFFF the sum wraps to 0 and is replaced by 1, so the callers get 0xFFFFFFFF and
// then 1.
uint32_t endpoint_next_sequence() {
  uint32_t current = g_sequence.load();
  uint32_t next;
  do {
    next = current + 1;
    if (next == 0) next = 1;
  } while (!g_sequence.compare_exchange_weak(current, next));
  return current;
}

// Zero is not a neutral value for these two fields: index 0 would name a real node, so the index
// gets the no-node marker, and key_id starts at 1.
void endpoint_clear(ServerEndpoint* endpoint) {
  if (!endpoint) return;
  memset(endpoint, 0, sizeof *endpoint);
  endpoint->node_index = ENDPOINT_NO_NODE;
  endpoint->key_id = 1;
}

// Sets no kind, profile or source, so those keep the zeros from endpoint_clear. If the host is too
// long, the error comes after the other fields are filled, and the endpoint should not be used.
CoreResult endpoint_init_node(ServerEndpoint* endpoint, int node_index, const char* host, uint16_t port) {
  if (!endpoint || node_index < 0 || node_index >= ENDPOINT_NODE_COUNT) return RESULT_INVALID_PARAM;
  endpoint_clear(endpoint);
  endpoint->node_index = static_cast<uint8_t>(node_index);
  endpoint->key_id = 1;
  endpoint->instance_seq = endpoint_next_sequence();
  endpoint->port = port;
  return copy_host_and_literal(endpoint, host);
}

// The address is formatted before anything is stored, so a failure leaves the endpoint as it was.
// The identity, its 16-byte form, the address text and the flag are set together and must stay in
// step.
CoreResult endpoint_set_identity(ServerEndpoint* endpoint, uint8_t denomination, uint32_t serial) {
  if (!endpoint || serial == 0 || denomination > SERVER_IDENTITY_MAX_DENOMINATION) return RESULT_INVALID_PARAM;
  char address[MAIL_ADDRESS_SIZE];
  CoreResult rc = mail_address_format(serial, denomination, address);
  if (rc != RESULT_SUCCESS) return rc;
  str_copy_trunc(endpoint->address, address, sizeof endpoint->address);  // formatted addresses are short
  // These two results need no check: the denomination and serial passed the same tests at the top.
  server_identity_make(denomination, serial, endpoint->identity);
  server_identity_copy(endpoint->identity, endpoint->cs_id);
  endpoint->has_identity = 1;
  return RESULT_SUCCESS;
}

// Checks all arguments and parses the address before clearing, so a refusal at that stage leaves
// the endpoint untouched. The literal stays empty on success, and the endpoint is not sendable
// until endpoint_set_resolved_address supplies one.
CoreResult endpoint_init_server(ServerEndpoint* endpoint, const char* address, const char* host, uint16_t port,
                                char* message, size_t message_size) {
  if (message && message_size > 0) message[0] = '\0';
  if (!endpoint) return RESULT_INVALID_PARAM;
  if (!address || !host || host[0] == '\0') {
    // An empty host with a given address gets the shorter text; a null in either place gets the
    // other.
    set_message(message, message_size, address && host ? "host is required" : "address and host are required");
    return RESULT_INVALID_PARAM;
  }
  if (port == 0) {
    set_message(message, message_size, "port must be between 1 and 65535");
    return RESULT_INVALID_PARAM;
  }
  if (strlen(host) >= ENDPOINT_HOST_SIZE) {
    set_message(message, message_size, "host is too long");
    return RESULT_INVALID_PARAM;
  }
  uint8_t denomination = 0;
  uint32_t serial = 0;
  CoreResult rc = mail_address_parse_message(address, &denomination, &serial, message, message_size);
  if (rc != RESULT_SUCCESS) return rc;

  endpoint_clear(endpoint);
  endpoint->node_index = ENDPOINT_NO_NODE;
  endpoint->key_id = 1;
  endpoint->profile = ENDPOINT_PROFILE_SERVER;
  endpoint->kind = ENDPOINT_KIND_SERVER;
  endpoint->source = ENDPOINT_SOURCE_USER;
  endpoint->instance_seq = endpoint_next_sequence();
  endpoint->port = port;
  rc = endpoint_set_identity(endpoint, denomination, serial);
  if (rc != RESULT_SUCCESS) {
    set_message(message, message_size, "address does not yield a valid identity");
    return rc;
  }
  memcpy(endpoint->host, host, strlen(host) + 1);
  return RESULT_SUCCESS;
}

// Checks only that the text is present and fits; whether it is a well-formed address is not
// examined.
CoreResult endpoint_set_resolved_address(ServerEndpoint* endpoint, const char* literal) {
  if (!endpoint || !literal || literal[0] == '\0') return RESULT_INVALID_PARAM;
  size_t length = strlen(literal);
  if (length >= ENDPOINT_LITERAL_SIZE) return RESULT_INVALID_PARAM;
  memcpy(endpoint->literal, literal, length + 1);
  return RESULT_SUCCESS;
}

bool endpoint_is_sendable(const ServerEndpoint* endpoint) {
  if (!endpoint || endpoint->literal[0] == '\0' || endpoint->port == 0) return false;
  return names_a_target(endpoint);
}

// Gives -1 for null and for servers. A node's index is passed on without a range check.
int endpoint_node_index(const ServerEndpoint* endpoint) {
  if (!endpoint || endpoint->kind != ENDPOINT_KIND_NODE) return -1;
  return endpoint->node_index;
}

CoreResult endpoint_target_get(const ServerEndpoint* endpoint, EndpointTarget* out) {
  if (!endpoint || !out || !names_a_target(endpoint)) return RESULT_INVALID_PARAM;
  // Clears the part that the kind does not use, so no stale bytes remain beside the node index or
  // the identity.
  memset(out, 0, sizeof *out);
  out->kind = endpoint->kind;
  if (endpoint->kind == ENDPOINT_KIND_NODE) {
    out->node_index = endpoint->node_index;
  } else {
    out->node_index = ENDPOINT_NO_NODE;
    memcpy(out->identity, endpoint->identity, SERVER_IDENTITY_SIZE);
  }
  return RESULT_SUCCESS;
}

bool endpoint_target_equal(const EndpointTarget* a, const EndpointTarget* b) {
  if (!a || !b || a->kind != b->kind) return false;
  // Testing the range of one side is enough, since the other must equal it. Two nodes with
  // out-of-range indexes are never equal, not even to each other.
  if (a->kind == ENDPOINT_KIND_NODE) return a->node_index < ENDPOINT_NODE_COUNT && a->node_index == b->node_index;
  if (a->kind == ENDPOINT_KIND_SERVER) return memcmp(a->identity, b->identity, SERVER_IDENTITY_SIZE) == 0;
  return false;
}

// Ignores host, port and key_id: two endpoints match when they name the same node or the same
// identity. Null or an endpoint without a target gives false.
bool endpoint_same_target(const ServerEndpoint* a, const ServerEndpoint* b) {
  EndpointTarget ta, tb;
  if (endpoint_target_get(a, &ta) != RESULT_SUCCESS || endpoint_target_get(b, &tb) != RESULT_SUCCESS) return false;
  return endpoint_target_equal(&ta, &tb);
}

// A node's reference holds only stripe, parity and index, so its key_id has no influence. A
// server's also holds its identity and key_id, which means that changing key_id gives a different
// reference.
CoreResult endpoint_key_ref(const ServerEndpoint* endpoint, uint8_t stripe_index, uint8_t parity, EndpointKeyRef* out) {
  if (!endpoint || !out || !names_a_target(endpoint)) return RESULT_INVALID_PARAM;
  uint8_t* b = out->bytes;
  memset(b, 0, ENDPOINT_KEY_REF_SIZE);
  b[ENDPOINT_REF_STRIPE] = stripe_index;
  b[ENDPOINT_REF_PARITY] = parity;
  if (endpoint->kind == ENDPOINT_KIND_NODE) {
    b[ENDPOINT_REF_NODE] = endpoint->node_index;
    b[ENDPOINT_REF_KIND] = 0;
  } else {
    // The same byte holds the index for a node and node_id for a server, so it can be read only
    // together with the kind byte.
    b[ENDPOINT_REF_NODE] = endpoint->node_id;
    b[ENDPOINT_REF_KIND] = 1;
    memcpy(b + ENDPOINT_REF_DENOMINATION, endpoint->identity, SERVER_IDENTITY_SIZE);
    b[ENDPOINT_REF_KEY_ID] = endpoint->key_id;
  }
  return RESULT_SUCCESS;
}

// Reads the layout that endpoint_key_ref writes, skipping stripe and parity. Host and port are not
// part of it and come from the caller.
CoreResult endpoint_from_target(ServerEndpoint* out, const uint8_t* target_bytes, const char* host, uint16_t port) {
  if (!out || !target_bytes) return RESULT_INVALID_PARAM;
  const uint8_t kind = target_bytes[ENDPOINT_REF_KIND];
  if (kind == 0) {
    CoreResult rc = endpoint_init_node(out, target_bytes[ENDPOINT_REF_NODE], host, port);
    if (rc == RESULT_SUCCESS) out->source = ENDPOINT_SOURCE_STORED_TARGET;
    return rc;
  }
  if (kind != 1) return RESULT_INVALID_PARAM;
  const uint8_t* identity = target_bytes + ENDPOINT_REF_DENOMINATION;
  // Tested before the output is cleared, so a bad identity leaves it unchanged. A host that is too
  // long is noticed only at the end, when the other fields are already set.
  if (!identity_valid(identity)) return RESULT_INVALID_PARAM;
  endpoint_clear(out);
  out->node_index = ENDPOINT_NO_NODE;
  out->profile = ENDPOINT_PROFILE_SERVER;
  out->kind = ENDPOINT_KIND_SERVER;
  out->source = ENDPOINT_SOURCE_STORED_TARGET;
  out->instance_seq = endpoint_next_sequence();
  out->port = port;
  out->node_id = target_bytes[ENDPOINT_REF_NODE];
  out->key_id = target_bytes[ENDPOINT_REF_KEY_ID];
  CoreResult rc = endpoint_set_identity(out, identity[0], be_get32(identity + 1));
  if (rc != RESULT_SUCCESS) return rc;
  return copy_host_and_literal(out, host);
}

// Accepts only endpoints that could be sent to, with both texts terminated, and writes nothing
// until these checks pass.
CoreResult endpoint_serialize(const ServerEndpoint* endpoint, uint8_t out[ENDPOINT_RECORD_SIZE]) {
  if (!endpoint || !out) return RESULT_INVALID_PARAM;
  if (!terminated_within(endpoint->host, ENDPOINT_HOST_SIZE) ||
      !terminated_within(endpoint->literal, ENDPOINT_LITERAL_SIZE) || endpoint->literal[0] == '\0' ||
      endpoint->port == 0 || !names_a_target(endpoint)) {
    return RESULT_INVALID_PARAM;
  }
  // The copies below leave out the terminating zeros, so these cleared bytes are what ends the
  // host and literal in the record. They also keep the identity of a node record at zero.
  memset(out, 0, ENDPOINT_RECORD_SIZE);
  out[ENDPOINT_REC_VERSION] = ENDPOINT_RECORD_VERSION;
  out[ENDPOINT_REC_KIND] = static_cast<uint8_t>(endpoint->kind);
  out[ENDPOINT_REC_NODE_INDEX] = endpoint->node_index;
  out[ENDPOINT_REC_NODE_ID] = endpoint->node_id;
  out[ENDPOINT_REC_KEY_ID] = endpoint->key_id;
  be_put16(out + ENDPOINT_REC_PORT, endpoint->port);
  if (endpoint->kind == ENDPOINT_KIND_SERVER) {
    memcpy(out + ENDPOINT_REC_DENOMINATION, endpoint->identity, SERVER_IDENTITY_SIZE);
  }
  out[ENDPOINT_REC_SOURCE] = static_cast<uint8_t>(endpoint->source);
  out[ENDPOINT_REC_PROFILE] = static_cast<uint8_t>(endpoint->profile);
  memcpy(out + ENDPOINT_REC_HOST, endpoint->host, strlen(endpoint->host));
  memcpy(out + ENDPOINT_REC_LITERAL, endpoint->literal, strlen(endpoint->literal));
  return RESULT_SUCCESS;
}

// Range-checks the stored bytes first, then fills a local endpoint and copies it out as the last
// step, so a corrupt record leaves the caller's endpoint unchanged.
CoreResult endpoint_deserialize(const uint8_t record[ENDPOINT_RECORD_SIZE], ServerEndpoint* out) {
  if (!record || !out) return RESULT_INVALID_PARAM;
  const char* host = reinterpret_cast<const char*>(record + ENDPOINT_REC_HOST);
  const char* literal = reinterpret_cast<const char*>(record + ENDPOINT_REC_LITERAL);
  const uint8_t kind = record[ENDPOINT_REC_KIND];
  if (record[ENDPOINT_REC_VERSION] != ENDPOINT_RECORD_VERSION || kind > ENDPOINT_KIND_SERVER ||
      record[ENDPOINT_REC_SOURCE] > ENDPOINT_SOURCE_DIRECTORY ||
      record[ENDPOINT_REC_PROFILE] > ENDPOINT_PROFILE_SERVER || !terminated_within(host, ENDPOINT_HOST_SIZE) ||
      !terminated_within(literal, ENDPOINT_LITERAL_SIZE)) {
    return RESULT_CORRUPT_FILE;
  }
  ServerEndpoint e;
  endpoint_clear(&e);
  // The instance number is not in the record, so loading the same record twice gives two different
  // ones.
  e.instance_seq = endpoint_next_sequence();
  e.kind = kind;
  e.node_index = record[ENDPOINT_REC_NODE_INDEX];
  e.node_id = record[ENDPOINT_REC_NODE_ID];
  e.key_id = record[ENDPOINT_REC_KEY_ID];
  e.port = be_get16(record + ENDPOINT_REC_PORT);
  e.source = record[ENDPOINT_REC_SOURCE];
  e.profile = record[ENDPOINT_REC_PROFILE];
  memcpy(e.host, host, strlen(host) + 1);
  memcpy(e.literal, literal, strlen(literal) + 1);
  // Only server records carry an identity. The address text and 16-byte form are rebuilt from it,
  // so they cannot disagree with the stored serial.
  if (kind == ENDPOINT_KIND_SERVER && endpoint_set_identity(&e, record[ENDPOINT_REC_DENOMINATION],
                                                            be_get32(record + ENDPOINT_REC_SERIAL)) != RESULT_SUCCESS) {
    return RESULT_CORRUPT_FILE;
  }
  // endpoint_serialize refuses endpoints like these, so a record that holds one counts as corrupt.
  if (e.literal[0] == '\0' || e.port == 0 || (kind == ENDPOINT_KIND_NODE && e.node_index >= ENDPOINT_NODE_COUNT)) {
    return RESULT_CORRUPT_FILE;
  }
  *out = e;
  return RESULT_SUCCESS;
}

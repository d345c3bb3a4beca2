// Type 9 sessions with an independent content server, client side. The
// client agrees a key K with the server through the key exchange (jkx.h),
// sends a session-open request sealed under K and gets back a session handle,
// a fresh 32-byte session key and an expiry. Every later request is sealed
// with the session key (AES-256-GCM, encryption type 9) and numbered by a
// 64-bit request counter. Each exchange uses a new TCP connection.
//
// This file holds the wire formats, the session record, the request builders,
// the reply parsers and the TCP exchange. The session cache (session_cache.h)
// decides when to open, reuse, resend or drop sessions.
//
// A `ContentServerSession` is key material: it is used by one caller at a
// time and wiped with cs_session_destroy. Every buffer that held a key, a
// request or a reply is wiped before it is freed. Results are CoreResult codes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "directory/jkx.h"

// Wire constants of Type 9 sessions.
enum : uint8_t {
  CS_SESSION_GROUP = 15,  // session open: group 15 command 5
  CS_SESSION_OPEN_CMD = 5,
  CS_SESSION_ENC_TYPE = 9,
  CS_SESSION_OPEN_VERSION = 2,  // body byte 0
  // Server statuses (reply byte 2).
  CS_STATUS_TENTATIVE = 100,
  CS_STATUS_CLOSED = 101,
  CS_STATUS_NO_SESSION = 102,
  CS_STATUS_REPLAY = 103,
  CS_STATUS_TABLE_FULL = 104,
  CS_STATUS_AUTH_FAILED = 105,
  CS_STATUS_MALFORMED = 106,
  CS_STATUS_UNPAID = 107,
  CS_STATUS_SUCCESS = 250,
};
enum : size_t {
  CS_HANDLE_LEN = 5,
  CS_KEY_LEN = 32,
  CS_IV_LEN = 12,
  CS_CHALLENGE_LEN = 16,
  CS_HEADER_LEN = 64,
  CS_REPLY_HEADER_LEN = 32,
  CS_OPEN_BODY_LEN = 175,
  CS_OPEN_REQUEST_LEN = 239,   // header + body
  CS_OPEN_SEALED_OFFSET = 52,  // body offset of the sealed part
  CS_OPEN_SEALED_LEN = 121,    // challenge, 25 tickets, ticket coin
  CS_OPEN_REPLY_LEN = 56,
  CS_MAX_PAYLOAD = 8388608,     // 8 MiB
  CS_MAX_REPLY_BODY = 8388610,  // 8 MiB plus the trailer
  CS_STORED_SESSION_LEN = 80,
};
enum : uint64_t { CS_COUNTER_LIMIT = UINT64_MAX - 1 };  // counters run 1 .. 2^64 - 2
enum : int32_t { CS_DEFAULT_TIMEOUT_MS = 5000 };

struct ContentServerSession {
  uint8_t handle[CS_HANDLE_LEN];  // never all zero
  uint8_t session_key[CS_KEY_LEN];
  uint64_t request_counter;  // number of the next request; starts at 1
  uint64_t expiry;           // Unix seconds
  uint8_t* last_request;     // owned: the encrypted bytes of the last request built
  size_t last_request_len;
  uint8_t last_iv[CS_IV_LEN];
  uint8_t key_present;
  uint8_t profile;       // header version of requests: 1 or 2
  uint8_t node_id;       // header byte 2
  uint16_t header_word;  // header bytes 14-15 of version-2 requests
};

// Per-request values --------------------------------------------------------
// 16 bytes: 12 random bytes and their CRC-32 big-endian.
void cs_make_challenge(uint8_t out[CS_CHALLENGE_LEN]);
// 12 random bytes, top bit of the first cleared (the server refuses it set).
void cs_make_iv(uint8_t out[CS_IV_LEN]);

// Session open ---------------------------------------------------------------
// Builds the 239-byte session-open request (version-1 or version-2 header).
// RESULT_INVALID_PARAM for a missing or unready context, key id 0, a missing IV, challenge or
// output, an IV with its top bit set, a mask with bits above 24, 12 or fewer
// bits or not the context's, a tickets flag above 1, tickets flag 1 with 12
// or fewer non-zero ticket words, or flag 0 with any ticket or ticket coin.
CoreResult cs_session_open_build(uint8_t node_id, const JkxKeyContext* context, uint32_t share_mask,
                                 uint8_t tickets_flag, int8_t ticket_denomination, uint32_t ticket_serial,
                                 const uint8_t iv[CS_IV_LEN], const uint8_t challenge[CS_CHALLENGE_LEN],
                                 uint8_t out[CS_OPEN_REQUEST_LEN]);
CoreResult cs_session_open_build_v2(uint8_t node_id, const JkxKeyContext* context, uint32_t share_mask,
                                    uint8_t tickets_flag, int8_t ticket_denomination, uint32_t ticket_serial,
                                    const uint8_t iv[CS_IV_LEN], const uint8_t challenge[CS_CHALLENGE_LEN],
                                    uint16_t header_word, uint8_t out[CS_OPEN_REQUEST_LEN]);
// Parses a session-open reply under K and the request IV. A refusal frame
// sets *refused 1 and *status (RESULT_SUCCESS). Status 250 with a valid 56-byte body
// fills `session` (counter 1, key present) and *header_version; another
// status gives RESULT_SUCCESS without a session. RESULT_CORRUPT_FILE for a
// short, malformed or overlong reply or a bad 250 body;
// RESULT_ENCRYPTION_ERROR when the reply does not authenticate.
CoreResult cs_session_open_parse(const uint8_t* reply, size_t length, const uint8_t key[CS_KEY_LEN],
                                 const uint8_t iv[CS_IV_LEN], int32_t* status, uint8_t* refused,
                                 uint8_t* header_version, ContentServerSession* session);
// Builds, exchanges and parses a session open (version-2 header; the session
// gets profile 2). `session` is cleared first; *status is -1 until a reply was
// parsed. RESULT_SUCCESS also when the server answered without a session: check
// session->key_present.
CoreResult cs_session_open(const char* host, uint16_t port, uint8_t node_id, const JkxKeyContext* context,
                           uint32_t share_mask, uint8_t tickets_flag, int8_t ticket_denomination,
                           uint32_t ticket_serial, uint16_t header_word, int32_t timeout_ms,
                           ContentServerSession* session, int32_t* status);
CoreResult cs_session_open_v1(const char* host, uint16_t port, uint8_t node_id, const JkxKeyContext* context,
                              uint32_t share_mask, uint8_t tickets_flag, int8_t ticket_denomination,
                              uint32_t ticket_serial, int32_t timeout_ms, ContentServerSession* session,
                              int32_t* status);

// Requests in a session ------------------------------------------------------
// One encrypted request; *out is malloc'd and owned by the caller (wipe it).
// RESULT_INVALID_PARAM for an all-zero handle, a top-bit IV, a payload over
// 8 MiB, a counter of 0 or 2^64 - 1, or a missing argument;
// RESULT_MEMORY_ERROR for no memory.
CoreResult cs_session_build_request_v1(uint8_t node_id, const uint8_t handle[CS_HANDLE_LEN],
                                       const uint8_t key[CS_KEY_LEN], uint8_t group, uint8_t command, uint64_t counter,
                                       const uint8_t iv[CS_IV_LEN], const uint8_t challenge[CS_CHALLENGE_LEN],
                                       const uint8_t* payload, size_t payload_len, uint8_t** out, size_t* out_len);
CoreResult cs_session_build_request_v2(uint8_t node_id, const uint8_t handle[CS_HANDLE_LEN],
                                       const uint8_t key[CS_KEY_LEN], uint8_t group, uint8_t command, uint64_t counter,
                                       const uint8_t iv[CS_IV_LEN], const uint8_t challenge[CS_CHALLENGE_LEN],
                                       const uint8_t* payload, size_t payload_len, uint16_t header_word, uint8_t** out,
                                       size_t* out_len);
CoreResult cs_session_build_request(uint8_t profile, uint8_t node_id, const uint8_t handle[CS_HANDLE_LEN],
                                    const uint8_t key[CS_KEY_LEN], uint8_t group, uint8_t command, uint64_t counter,
                                    const uint8_t iv[CS_IV_LEN], const uint8_t challenge[CS_CHALLENGE_LEN],
                                    const uint8_t* payload, size_t payload_len, uint16_t header_word, uint8_t** out,
                                    size_t* out_len);
// Builds the next request of the session with its profile, keeps its bytes
// as the session's last request (the previous ones wiped), records the IV
// and advances the counter. RESULT_INVALID_PARAM without a key, IV or challenge, or with the
// counter at 0 or 2^64 - 1; the builder's result otherwise.
CoreResult cs_session_send_request(ContentServerSession* session, uint8_t group, uint8_t command,
                                   const uint8_t iv[CS_IV_LEN], const uint8_t challenge[CS_CHALLENGE_LEN],
                                   const uint8_t* payload, size_t payload_len);
// Parses an in-session reply. A refusal sets *refused and *status
// (RESULT_SUCCESS).
// Otherwise decrypts with the session key and the request IV; *body (malloc'd,
// the caller wipes and frees it; null when empty) gets the plaintext.
// RESULT_CORRUPT_FILE for a short or malformed reply, RESULT_ENCRYPTION_ERROR
// when it does not authenticate, RESULT_MEMORY_ERROR for no memory.
CoreResult cs_session_parse_reply(const uint8_t* reply, size_t length, const uint8_t key[CS_KEY_LEN],
                                  const uint8_t iv[CS_IV_LEN], int32_t* status, uint8_t* refused, uint8_t** body,
                                  size_t* body_len);
// One request on an established session, up to three attempts (the same bytes
// after a network failure, a failed parse or a refusal; a fresh request after
// status 100). Hands out the status and body of the first other parsed reply.
CoreResult cs_session_exchange(const char* host, uint16_t port, ContentServerSession* session, uint8_t group,
                               uint8_t command, const uint8_t* payload, size_t payload_len, int32_t timeout_ms,
                               int32_t* status, uint8_t** body, size_t* body_len);
// Wipes and frees the last request and wipes the record.
void cs_session_destroy(ContentServerSession* session);

// Stored form (80 bytes) -------------------------------------------------------
// handle, key, counter, expiry, last IV, profile, node id, header word, key
// present, ten zero bytes. The last request is not part of it.
void cs_session_pack(const ContentServerSession* session, uint8_t out[CS_STORED_SESSION_LEN]);
// True when the unpacked session is usable: key present, counter not 0,
// profile 2. `session` must hold no owned request (it is overwritten).
bool cs_session_unpack(const uint8_t in[CS_STORED_SESSION_LEN], ContentServerSession* session);

// TCP ------------------------------------------------------------------------
// One request and its reply on a new connection. *reply (malloc'd, owned by the
// caller) is the 32-byte header followed by the body. RESULT_NETWORK_ERROR for
// a failed resolve, connect or transfer, RESULT_TIMEOUT for a time-out,
// RESULT_CORRUPT_FILE for an announced body over 8 MiB plus 2,
// RESULT_MEMORY_ERROR for no memory. timeout_ms of 0 or less means 5000.
CoreResult cs_tcp_exchange(const char* host, uint16_t port, const uint8_t* request, size_t request_len,
                           int32_t timeout_ms, uint8_t** reply, size_t* reply_len, bool non_blocking);
// Non-blocking with a deadline; the host must be a literal address.
CoreResult cs_tcp_exchange_numeric(const char* host, uint16_t port, const uint8_t* request, size_t request_len,
                                   int32_t timeout_ms, uint8_t** reply, size_t* reply_len);

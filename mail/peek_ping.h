// Peek and Ping: the client side of the two group-6 commands with which a
// mailbox asks one of its beacon nodes for the tells stored for it. Peek
// (73) answers at once; Ping (72) is a long poll that the node holds until a
// tell arrives or its own window ends (status 245). Both send the same
// 36-byte body, encrypted with type 1 under the mailbox's identity coin, and
// get the same reply, parsed by tell_parse.h.
//
// Threads: any thread; each call runs one request on the caller's thread.
// The caller owns the context, the transport and the result; the result's
// tell array is the caller's to free (peek_ping_result_free) whatever the
// call returned.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/key_coin.h"
#include "core/executor.h"
#include "core/result.h"
#include "core/transport.h"
#include "mail/tell_parse.h"

// On the wire.
enum : uint8_t {
  PEEK_PING_GROUP = 6,
  PING_COMMAND = 72,
  PEEK_COMMAND = 73,
  PEEK_PING_FLAG = 1,
  PING_STATUS_WINDOW_ENDED = 245,  // the long poll ended without a tell
};
enum : size_t {
  PEEK_PING_BODY_SIZE = 36,
  PEEK_PING_OFF_MARK = 8,  // u16 6, big-endian
  PEEK_PING_OFF_DN = 10,
  PEEK_PING_OFF_SN = 11,
  PEEK_PING_OFF_FLAG = 15,
  PEEK_PING_OFF_AN = 16,
  PEEK_PING_OFF_SINCE = 32,
};
enum : uint16_t { PEEK_PING_MARK = 6 };
// The code for a reply whose status is neither success nor 245; the beacon
// re-keys on it.
enum : int { PEEK_PING_STATUS_REFUSED = RESULT_PERMISSION_DENIED };

// One request's question. Built fresh for every request by the beacon.
struct PeekPingContext {
  int8_t denomination;  // the mailbox's identity coin
  uint32_t serial_number;
  uint8_t an[16];                // the identity coin's AN for the target node
  uint8_t flag;                  // PEEK_PING_FLAG
  uint32_t since;                // Unix seconds: the node's cursor
  const EncryptionKeyCoin* key;  // encryption key (type 1); required; borrowed
};

// The executor's body builder (user = the context): the 36-byte body in a
// fresh malloc'd buffer; 5 without memory, RESULT_INVALID_PARAM without a context.
CoreResult peek_ping_body_build(int node_index, uint8_t** body_out, size_t* length_out, void* user);

// One Peek / Ping to one node. 4 refused before sending (bad node, missing
// or invalid key or identity, zero time-out, missing arguments); the
// executor's code when the run fails; else peek_ping_parse_reply's code.
CoreResult peek_run(const PeekPingContext* ctx, int node, const TransportOps* transport, uint32_t timeout_ms,
                    PeekPingResult* result);
CoreResult ping_run(const PeekPingContext* ctx, int node, const TransportOps* transport, uint32_t timeout_ms,
                    PeekPingResult* result);
// peek_run with the timing policy's Peek time-out.
CoreResult peek_run_policy(const PeekPingContext* ctx, int node, const TransportOps* transport, PeekPingResult* result);
CoreResult peek_run_checked(const PeekPingContext* ctx, int node, const TransportOps* transport, uint32_t timeout_ms,
                            PeekPingResult* result);

// Judges one node's outcome: 0 (tells, or none), 1 malformed or
// unauthenticated reply, 2 transport time-out (long_poll_ended set), 5 no
// memory, 10 a non-success status other than 245 (245 gives 0 with
// long_poll_ended set).
CoreResult peek_ping_parse_reply(const char* name, bool is_ping, const NodeResult* node, PeekPingResult* result);

// True when a Ping's transport time-out is the normal end of a long poll:
// code 2, the flag set, a time-out, and at least 90% of it elapsed.
bool ping_long_poll_ended(CoreResult code, uint8_t long_poll_ended, uint64_t elapsed_ms, uint64_t timeout_ms);

// Echo: asks every node of the KALDU network whether it answers and how
// fast, with the empty Echo command (group 0, command 0) through the request
// executor and the installed node transport. The legacy upgrade uses it as a
// pre-flight health gate; the desktop core shows it as the network status.
//
// Threads: a call blocks its caller until the executor's node threads have
// finished; any thread may call, several at once. Log lines are in CMD.
#pragma once

#include <cstdint>

#include "core/result.h"

enum { ECHO_NODE_COUNT = 25, ECHO_ERROR_SIZE = 256 };

// On the wire: the Echo command.
enum : uint8_t { ECHO_GROUP = 0, ECHO_COMMAND = 0 };

// One node's answer.
struct EchoNodeEntry {
  uint8_t node_index;
  uint8_t replied;        // a reply frame was received and parsed
  uint8_t authenticated;  // the reply's proof was verified as authentic
  uint32_t response_ms;
  char error_text[ECHO_ERROR_SIZE];  // the executor's text for the node ("" when fine)
};

// The answers of one Echo round. Zeroed by the call.
struct EchoResult {
  EchoNodeEntry nodes[ECHO_NODE_COUNT];  // in node order
  uint32_t transport_kind;               // as passed: 1 TCP, anything else UDP
  uint32_t encryption_type;              // as passed
  uint32_t parallel;                     // 1 when the nodes were asked at once, 0 one after another
  uint32_t elapsed_ms;                   // the executor's elapsed time
  uint32_t reachable;                    // nodes that answered, authenticated or not
  uint32_t failed;                       // the executor's failures, less the unauthenticated answers
  uint32_t timed_out;                    // the executor's time-outs
};

// One Echo round, all nodes at once or one after another. `timeout_ms` 0 takes the timing policy's
// Echo time-out. RESULT_INVALID_PARAM for a missing result or an encryption type the executor
// refuses (Echo carries no key, so only type 0 is sendable); RESULT_ERROR when no transport is
// installed; otherwise the executor's answer (RESULT_SUCCESS when the round took place, whatever
// the nodes said).
CoreResult echo_parallel(uint32_t transport_kind, uint32_t encryption_type, uint32_t timeout_ms, EchoResult* result);
CoreResult echo_serial(uint32_t transport_kind, uint32_t encryption_type, uint32_t timeout_ms, EchoResult* result);

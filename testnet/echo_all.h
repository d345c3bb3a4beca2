// Echo to every node: sends one plain Echo (group 0, command 0) to each of the
// 25 nodes at once through a transport table, and reports per node what came
// back and whether its proof held. The demonstration of the node client used
// by ombrix-echo-all; it records each call in the table's statistics slot.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "core/transport.h"

struct EchoAllResult {
  int node;
  CoreResult rc;     // the transport's result (RESULT_SUCCESS when a reply came)
  uint8_t received;  // a reply was read
  uint8_t parsed;    // the reply parsed as a response frame
  uint8_t answered;  // parsed, and its proof showed it answers our Echo
  uint8_t timed_out;
  uint8_t status;         // the node's status byte, when parsed
  uint32_t proof_result;  // KALDU_PROOF_*
  uint32_t elapsed_ms;
  uint32_t server_us;
  char error[TRANSPORT_ERROR_SIZE];  // the transport's or the parser's text
};

// Runs one thread per node. `ops` must have slot 0; slot 7 is used when set.
// RESULT_INVALID_PARAM for a missing argument; otherwise RESULT_SUCCESS with the 25 results in node order and
// the number of answered nodes in *answered_out (optional).
CoreResult echo_all_run(const TransportOps* ops, int kind, uint32_t timeout_ms, EchoAllResult out[TRANSPORT_NODE_COUNT],
                        int* answered_out);

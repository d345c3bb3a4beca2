/*
 * Asks every node at once and waits for all of them. echo_all_run gives each node a thread and a
 * slot of the caller's array; echo_one builds the frame, sends it through the transport table,
 * parses the reply into that slot and records the outcome. No lock is needed for the results,
 * since each thread writes its own slot and the total is taken after the joins.
 */
#include "testnet/echo_all.h"

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/node_frame.h"

namespace {

void echo_one(const TransportOps* ops, int node, int kind, uint32_t timeout_ms, EchoAllResult* out) {
  memset(out, 0, sizeof *out);
  out->node = node;

  NodeRequest request;
  node_request_init(&request);
  request.node_index = static_cast<uint8_t>(node);
  request.group = 0;
  request.command = 0;
  request.enc_type = ENC_TYPE_NONE;
  uint8_t* frame = nullptr;
  size_t length = 0;
  out->rc = kaldu_frame_build_request(&request, &frame, &length);
  if (out->rc != RESULT_SUCCESS) {
    snprintf(out->error, sizeof out->error, "Failed to build packet");
    return;
  }

  TransportResult result;
  transport_result_init(&result);
  out->rc = ops->send_node(node, kind, frame, length, timeout_ms, 0, 0, &result, ops->context);
  kaldu_frame_free(frame, length);
  out->received = result.received;
  out->timed_out = result.timed_out;
  out->elapsed_ms = result.elapsed_ms;
  snprintf(out->error, sizeof out->error, "%s", result.error);

  if (result.received) {
    NodeResponse response;
    // The request is passed in as well, since the proof is judged against it; it must stay alive
    // until here.
    if (kaldu_frame_parse_response(result.response, result.response_len, &request, &response) == RESULT_SUCCESS) {
      out->parsed = 1;
      out->status = response.status;
      out->proof_result = response.proof_result;
      out->server_us = response.server_us;
      // A reply can parse and still not count as answered, when its proof does not hold.
      out->answered = response.proof_result == KALDU_PROOF_AUTHENTICATED;
      node_response_free_body(&response);
    } else {
      snprintf(out->error, sizeof out->error, "Failed to parse response");
    }
  }
  transport_result_free(&result);
  node_request_free_payload(&request);

  if (ops->record_result) {
    ops->record_result(node, out->elapsed_ms, out->answered != 0, out->timed_out != 0, ops->context);
  }
}

}  // namespace

CoreResult echo_all_run(const TransportOps* ops, int kind, uint32_t timeout_ms, EchoAllResult out[TRANSPORT_NODE_COUNT],
                        int* answered_out) {
  if (answered_out) *answered_out = 0;
  if (!ops || !ops->send_node || !out) return RESULT_INVALID_PARAM;
  std::vector<std::thread> threads;
  // Room is made up front, so emplace_back has no need to grow the vector.
  threads.reserve(TRANSPORT_NODE_COUNT);
  for (int node = 0; node < TRANSPORT_NODE_COUNT; node++) {
    try {
      threads.emplace_back(echo_one, ops, node, kind, timeout_ms, &out[node]);
    } catch (...) {
      echo_one(ops, node, kind, timeout_ms, &out[node]);  // no thread to be had: ask it in turn
    }
  }
  // The threads write into the caller's array, so none may outlive this call.
  for (std::thread& t : threads) t.join();
  int answered = 0;
  for (int node = 0; node < TRANSPORT_NODE_COUNT; node++) answered += out[node].answered;
  if (answered_out) *answered_out = answered;
  return RESULT_SUCCESS;
}

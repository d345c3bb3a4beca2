/*
 * Sends one Peek or Ping to one node and turns the outcome into a result code plus parsed tells.
 * The public run functions check their pointers and meet in run_one, which validates the request,
 * has the executor call peek_ping_body_build for the payload, and hands that node's outcome to
 * peek_ping_parse_reply. The parser can also be called by itself on a stored outcome. No state is
 * kept between calls, so everything travels in the context, the options and the result.
 */
#include "mail/peek_ping.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/log.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"
#include "mail/mailreq_check.h"

namespace {

// Upper limit on the reply bytes written to the debug log: a 200-byte body is dumped as its first
// 64.
enum : size_t { kBodyDumpMax = 64 };

CoreResult run_one(const char* name, uint8_t command, const PeekPingContext* ctx, int node,
                   const TransportOps* transport, uint32_t timeout_ms, PeekPingResult* result) {
  // Comes before every check, so that each early return below leaves a result the caller can free.
  peek_ping_result_init(result);
  // The range check also protects the later index into results->nodes and the narrowing to
  // uint8_t.
  if (node < 0 || node > MAILREQ_NODE_MAX) return mailreq_fail(name, MAILREQ_TEXT_NODE, nullptr, 0);
  MailReqIdentity identity{};
  if (ctx != nullptr) identity = MailReqIdentity{ctx->denomination, ctx->serial_number, ctx->key};
  // A null context goes in as a null identity; the ctx dereferences further down rely on this
  // check refusing it.
  CoreResult rc = mailreq_check_identity(name, ctx != nullptr ? &identity : nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  rc = mailreq_check_timeout(name, timeout_ms);
  if (rc != RESULT_SUCCESS) return rc;
  log_debug(LOG_CMD, "%s: target KALDU %2d, SN %u", name, node, ctx->serial_number);

  ExecutorOptions options;
  executor_options_init(&options);
  options.mode = EXECUTOR_MODE_SERIAL;
  options.header_version = 1;
  options.timeout_ms = timeout_ms;
  options.transport = transport;
  // A filter with one entry limits the run to the requested node.
  options.node_filter[0] = static_cast<uint8_t>(node);
  options.node_filter_count = 1;
  const EncryptionKeyCoin* key = ctx->key;
  if (executor_options_set_coin_material(&options, key->denomination, key->serial_number, key->an, key->found != 0) !=
      RESULT_SUCCESS) {
    log_error(LOG_CMD, "%s: key coin DN%d.%u refused by the setter", name, key->denomination, key->serial_number);
    executor_options_refuse_encryption(&options);
    return RESULT_INVALID_PARAM;
  }

  auto results = std::make_unique<ExecutorResults>();
  executor_results_init(results.get());
  // The const_cast only satisfies the executor's untyped user pointer; the body builder casts it
  // back to const and just reads it.
  rc = executor_run(PEEK_PING_GROUP, command, &peek_ping_body_build, const_cast<PeekPingContext*>(ctx), &options,
                    results.get());
  executor_options_refuse_encryption(&options);  // wipes the copied key material
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "%s KALDU %2d: executor failed (%d)", name, node, rc);
    executor_results_release(results.get());
    return rc;
  }
  bool is_ping = command == PING_COMMAND;
  // Results are indexed by node number, not by position in the filter. Parsing must come before
  // the release, because the reply body belongs to these results.
  rc = peek_ping_parse_reply(name, is_ping, &results->nodes[node], result);
  if (rc == RESULT_SUCCESS)
    log_debug(LOG_CMD, "%s KALDU %2d: %d notifications", name, node, result->parsed_count);
  else if (is_ping && rc == RESULT_TIMEOUT && result->long_poll_ended)
    log_debug(LOG_CMD, "%s KALDU %2d: long poll ended without data", name, node);
  else
    log_warn(LOG_CMD, "%s KALDU %2d: parse failed (%d)", name, node, rc);
  executor_results_release(results.get());
  return rc;
}

}  // namespace

// The caller takes over the buffer on success; on failure neither output is written.
CoreResult peek_ping_body_build(int node_index, uint8_t** body_out, size_t* length_out, void* user) {
  (void)node_index;
  const auto* ctx = static_cast<const PeekPingContext*>(user);
  if (ctx == nullptr || body_out == nullptr || length_out == nullptr) return RESULT_INVALID_PARAM;
  // The fields below fill bytes 8 to 35 without a gap, so calloc's zeros remain just in bytes 0 to
  // 7.
  auto* body = static_cast<uint8_t*>(calloc(1, PEEK_PING_BODY_SIZE));
  if (body == nullptr) return RESULT_MEMORY_ERROR;
  be_put16(body + PEEK_PING_OFF_MARK, PEEK_PING_MARK);
  body[PEEK_PING_OFF_DN] = static_cast<uint8_t>(ctx->denomination);
  // Big-endian: serial number 4242 (0x1092) becomes 00 00 10 92 in bytes 11 to 14.
  be_put32(body + PEEK_PING_OFF_SN, ctx->serial_number);
  body[PEEK_PING_OFF_FLAG] = ctx->flag;
  memcpy(body + PEEK_PING_OFF_AN, ctx->an, 16);
  be_put32(body + PEEK_PING_OFF_SINCE, ctx->since);
  log_info(LOG_CMD, "Peek/Ping body: sn=%u denom=%d since=%u total=%zu", ctx->serial_number, ctx->denomination,
           ctx->since, static_cast<size_t>(PEEK_PING_BODY_SIZE));
  log_debug(LOG_CMD, "Peek/Ping outgoing body built (preamble AN redacted, total=%zu)",
            static_cast<size_t>(PEEK_PING_BODY_SIZE));
  *body_out = body;
  *length_out = PEEK_PING_BODY_SIZE;
  return RESULT_SUCCESS;
}

CoreResult peek_run(const PeekPingContext* ctx, int node, const TransportOps* transport, uint32_t timeout_ms,
                    PeekPingResult* result) {
  // Needed here because run_one writes to the result before it checks anything; a null context is
  // left to run_one.
  if (result == nullptr) return RESULT_INVALID_PARAM;
  return run_one("Peek", PEEK_COMMAND, ctx, node, transport, timeout_ms, result);
}

CoreResult ping_run(const PeekPingContext* ctx, int node, const TransportOps* transport, uint32_t timeout_ms,
                    PeekPingResult* result) {
  if (transport == nullptr || result == nullptr || ctx == nullptr) return RESULT_INVALID_PARAM;
  return run_one("Ping", PING_COMMAND, ctx, node, transport, timeout_ms, result);
}

CoreResult peek_run_policy(const PeekPingContext* ctx, int node, const TransportOps* transport,
                           PeekPingResult* result) {
  if (transport == nullptr || result == nullptr || ctx == nullptr) return RESULT_INVALID_PARAM;
  return peek_run(ctx, node, transport, policy_timeout_ms(POLICY_OP_OMBRIX_PEEK), result);
}

// Unlike peek_run, turns away a null transport or context up front.
CoreResult peek_run_checked(const PeekPingContext* ctx, int node, const TransportOps* transport, uint32_t timeout_ms,
                            PeekPingResult* result) {
  if (transport == nullptr || result == nullptr || ctx == nullptr) return RESULT_INVALID_PARAM;
  return peek_run(ctx, node, transport, timeout_ms, result);
}

CoreResult peek_ping_parse_reply(const char* name, bool is_ping, const NodeResult* node, PeekPingResult* result) {
  if (result == nullptr || node == nullptr) return RESULT_INVALID_PARAM;
  // Drops tells from an earlier use, so the result must have been initialised before it gets here.
  peek_ping_result_free(result);
  if (name == nullptr) name = is_ping ? "Ping" : "Peek";
  if (!node->answered) {
    if (node->timed_out) {
      result->long_poll_ended = 1;
      log_write(is_ping ? LOG_DEBUG : LOG_WARN, LOG_CMD, "%s: transport timeout", name);
      return RESULT_TIMEOUT;
    }
    if (node->parse_failed) {
      log_warn(LOG_CMD, "%s: malformed response", name);
      return RESULT_ERROR;
    }
    // Reached with no answer, no time-out and no parse failure: a connection closed in silence
    // counts as success with no tells.
    if (!node->unauthenticated_reply) {
      log_debug(LOG_CMD, "%s: no response (legacy long-poll close)", name);
      return RESULT_SUCCESS;
    }
    log_warn(LOG_CMD, "%s: unauthenticated response (%s)", name, node->error);
    return RESULT_ERROR;
  }
  result->status = node->status;
  // Must precede the general status test, so that an ended window is reported as success and not
  // as a refusal.
  if (node->status == PING_STATUS_WINDOW_ENDED) {
    result->long_poll_ended = 1;
    log_debug(LOG_CMD, "%s: timeout (245) — no new mail", name);
    return RESULT_SUCCESS;
  }
  if (!kaldu_status_is_success(node->status)) {
    log_warn(LOG_CMD, "%s: KALDU status 0x%02X (%s)", name, node->status, kaldu_status_name(node->status));
    return PEEK_PING_STATUS_REFUSED;
  }
  const uint8_t* body = node->response.body;
  // The length counts only while the response is held; otherwise it is zero and the call succeeds
  // without tells.
  size_t length = node->response_held ? node->response.body_len : 0;
  log_info(LOG_CMD, "%s: response body_len=%zu, status=0x%02X", name, length, node->status);
  if (body == nullptr || length == 0) return RESULT_SUCCESS;
  char label[32];
  snprintf(label, sizeof label, "%s response body", name);
  log_hexdump_debug(body, length < kBodyDumpMax ? length : kBodyDumpMax, label);
  // The parser is given the whole result, so the node's status is saved and put back whatever the
  // parser does to that field.
  uint8_t status = result->status;
  CoreResult rc = tell_reply_parse(name, body, length, result);
  result->status = status;
  return rc;
}

// With a 30000 ms time-out, at least 27000 ms must have passed; an earlier time-out does not count
// as a normal end. Below 10 ms the division gives 0, so the full time is required. A 245 reply
// yields false here, since its code is success.
bool ping_long_poll_ended(CoreResult code, uint8_t long_poll_ended, uint64_t elapsed_ms, uint64_t timeout_ms) {
  return code == RESULT_TIMEOUT && long_poll_ended == 1 && timeout_ms != 0 &&
         elapsed_ms >= timeout_ms - timeout_ms / 10;
}

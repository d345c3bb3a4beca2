/*
 * Runs one Echo round through the request executor and turns its per-node results into an
 * EchoResult. Both public calls lead to echo_run and differ only in the executor mode, the
 * parallel flag and the log text. It checks the arguments and the transport, sets the options,
 * runs, then copies the results out before releasing them.
 */
#include "coins/echo.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/executor.h"
#include "core/log.h"
#include "core/timing_policy.h"
#include "core/transport_slot.h"

namespace {

CoreResult echo_run(bool parallel, uint32_t transport_kind, uint32_t encryption_type, uint32_t timeout_ms,
                    EchoResult* result) {
  if (result == nullptr) return RESULT_INVALID_PARAM;
  const TransportOps* transport = core_transport();
  if (transport == nullptr) {
    if (parallel)
      log_error(LOG_CMD, "Echo parallel: no transport");
    else
      log_error(LOG_CMD, "Echo serial: no transport");
    return RESULT_ERROR;
  }
  // Zeroed only after the two checks above, so those returns leave the caller's struct untouched,
  // while a refused encryption type leaves it zeroed except for the three arguments.
  memset(result, 0, sizeof *result);
  result->transport_kind = transport_kind;
  result->encryption_type = encryption_type;
  result->parallel = parallel ? 1 : 0;

  ExecutorOptions options;
  executor_options_init_ids(&options, transport_kind, parallel ? EXECUTOR_MODE_PARALLEL : EXECUTOR_MODE_SERIAL);
  options.transport = transport;
  if (executor_options_set_encryption(&options, encryption_type, nullptr, nullptr, nullptr) != RESULT_SUCCESS)
    return RESULT_INVALID_PARAM;
  options.timeout_ms = timeout_ms != 0 ? timeout_ms : policy_timeout_ms(POLICY_OP_ECHO);

  std::unique_ptr<ExecutorResults> run(new (std::nothrow) ExecutorResults);
  if (!run) return RESULT_MEMORY_ERROR;
  executor_results_init(run.get());
  CoreResult rc = executor_run(ECHO_GROUP, ECHO_COMMAND, nullptr, nullptr, &options, run.get());

  // Counts nodes whose reply was parsed but not accepted as an answer. With 20 answered, 2 such
  // replies and 5 errors, reachable is 22 and failed is 3.
  uint32_t unauthenticated = 0;
  for (int i = 0; i < ECHO_NODE_COUNT; ++i) {
    const NodeResult& node = run->nodes[i];
    EchoNodeEntry& entry = result->nodes[i];
    entry.node_index = static_cast<uint8_t>(i);
    entry.replied = node.parsed;
    entry.authenticated = node.authenticated;
    entry.response_ms = node.response_ms;
    // Cuts a longer text to fit and still ends it with a zero byte.
    snprintf(entry.error_text, sizeof entry.error_text, "%s", node.error);
    if (node.parsed && !node.answered) ++unauthenticated;
  }
  result->elapsed_ms = run->elapsed_ms;
  const uint32_t answered = run->answered_count > 0 ? static_cast<uint32_t>(run->answered_count) : 0;
  const uint32_t errors = run->error_count > 0 ? static_cast<uint32_t>(run->error_count) : 0;
  result->reachable = answered + unauthenticated;
  // The comparison keeps the unsigned subtraction from wrapping below zero.
  result->failed = errors > unauthenticated ? errors - unauthenticated : 0;
  result->timed_out = run->timeout_count > 0 ? static_cast<uint32_t>(run->timeout_count) : 0;
  executor_results_release(run.get());
  return rc;
}

}  // namespace

CoreResult echo_parallel(uint32_t transport_kind, uint32_t encryption_type, uint32_t timeout_ms, EchoResult* result) {
  return echo_run(true, transport_kind, encryption_type, timeout_ms, result);
}

CoreResult echo_serial(uint32_t transport_kind, uint32_t encryption_type, uint32_t timeout_ms, EchoResult* result) {
  return echo_run(false, transport_kind, encryption_type, timeout_ms, result);
}

/*
 * Asks a list of nodes for tickets in one executor run and sorts their replies into a TicketBatch.
 * get_ticket_batch checks its arguments, allocates the arrays, prepares options and key, runs the
 * executor, counts the key refusals and only then parses the replies one node at a time. The
 * executor gets its request bodies through a callback that reads the coins from a context on the
 * caller's stack. On success the arrays belong to the caller; a failure after their allocation
 * frees them here. The time-out and option helpers take the command code as an argument, so they
 * serve other commands too.
 */
#include "coins/ticket_batch.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/executor.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/transport_slot.h"
#include "core/wire_codec.h"

namespace {

// Bounds every node index and is also the row length of coin_has_ticket.
constexpr int kNodes = COIN_NODE_COUNT;

struct Run {
  ExecutorOptions options;
  ExecutorResults results;
};

// Clears the pointers along with the counts, so a second release only passes null to free. The
// other fields, such as elapsed_ms and node_state, keep their values after a failed run.
void batch_release_arrays(TicketBatch* batch) {
  free(batch->tickets);
  free(batch->coin_has_ticket);
  batch->tickets = nullptr;
  batch->coin_has_ticket = nullptr;
  batch->ticket_count = 0;
  batch->coin_count = 0;
}

}  // namespace

// The batch must have been filled by get_ticket_batch or zeroed before: the pointers of an
// uninitialised one would go to free.
void ticket_batch_free(TicketBatch* batch) {
  if (batch == nullptr) return;
  batch_release_arrays(batch);
}

// A non-zero override wins over the policy for every command, so 0 cannot be used to ask for a
// zero time-out. The coin count has no influence on the result.
uint32_t command_timeout_ms(int command, int coin_count, uint32_t override_ms) {
  (void)coin_count;
  if (override_ms != 0) return override_ms;
  switch (command) {
    case GET_TICKET_COMMAND:
      return policy_timeout_ms(POLICY_OP_GET_TICKET);
    case FIND_COMMAND:
      return policy_timeout_ms(POLICY_OP_FIND);
    case FIX2_COMMAND:
      return policy_timeout_ms(POLICY_OP_FIX2);
    case MAKE_CHANGE_COMMAND:
      return policy_timeout_ms(POLICY_OP_MAKE_CHANGE);
    default:
      return policy_timeout_ms(POLICY_OP_DEFAULT);
  }
}

void repair_options_init(ExecutorOptions* options, int command, int coin_count, const TransportOps* transport,
                         const uint8_t* node_filter, int node_count) {
  // Comes first because it sets the whole structure to its defaults; fields set earlier, a key
  // included, would be lost.
  executor_options_init(options);
  options->timeout_ms = command_timeout_ms(command, coin_count, 0);
  options->transport = transport;
  options->check_available = 1;
  options->coin_count = (uint32_t)coin_count;
  if (node_filter == nullptr) return;
  // node_count is not checked here. get_ticket_batch has already bounded it to kNodes, and another
  // caller must do the same.
  memcpy(options->node_filter, node_filter, (size_t)node_count);
  options->node_filter_count = (uint32_t)node_count;
}

// The context must be a DetectBodyContext, as get_ticket_batch hands to executor_run.
CoreResult get_ticket_build_body(int node_index, uint8_t** body_out, size_t* length_out, void* context) {
  return detect_build_body(node_index, body_out, length_out, context);  // the same 21 bytes per coin
}

CoreResult get_ticket_parse(const NodeResponse* response, int coin_count, int node_index, TicketEntry* entries) {
  // Every entry is cleared before the status is looked at, so an error return leaves no valid mark
  // from the node parsed before into the same array.
  for (int c = 0; c < coin_count; ++c) {
    memset(&entries[c], 0, sizeof entries[c]);
    entries[c].node_index = (uint8_t)node_index;
  }
  // A missing body counts as zero bytes, so the length checks below also keep a null body from
  // being read.
  const size_t got = response->body != nullptr ? response->body_len : 0;
  switch (response->status) {
    case KALDU_STATUS_ALL_PASS:
      if (got < (size_t)TICKET_SIZE) {
        log_error(LOG_CMD, "Get ticket ALL_PASS response too short: need %d, got %zu", TICKET_SIZE, got);
        return RESULT_ERROR;
      }
      for (int c = 0; c < coin_count; ++c) {
        memcpy(entries[c].ticket, response->body, TICKET_SIZE);
        entries[c].valid = 1;
      }
      return RESULT_SUCCESS;
    case KALDU_STATUS_MIXED: {
      // One bit per coin, rounded up to whole bytes: 8 coins take 1 byte, 9 or 10 take 2. The
      // ticket starts right behind, so a reply for 10 coins needs 2 + 4 = 6 bytes.
      const size_t bitmap = ((size_t)coin_count + 7) / 8;
      if (got < bitmap + TICKET_SIZE) {
        log_error(LOG_CMD, "Get ticket MIXED response too short: need %zu, got %zu", bitmap + TICKET_SIZE, got);
        return RESULT_ERROR;
      }
      for (int c = 0; c < coin_count; ++c) {
        // Bits count from the lowest of each byte: coin 9 is bit 1 of byte 1, so the bytes 0x00
        // 0x02 cover coin 9 alone.
        if (!((response->body[c / 8] >> (c % 8)) & 1)) continue;
        memcpy(entries[c].ticket, response->body + bitmap, TICKET_SIZE);
        entries[c].valid = 1;
      }
      return RESULT_SUCCESS;
    }
    // A refusal of all coins is a well-formed answer: it parses, and the entries stay invalid.
    case KALDU_STATUS_ALL_FAIL:
      return RESULT_SUCCESS;
    default:
      log_warn(LOG_CMD, "Get ticket got unexpected status: %3d", response->status);
      return RESULT_ERROR;
  }
}

CoreResult get_ticket_parse_checked(const NodeResponse* response, int coin_count, int node_index,
                                    TicketEntry* entries) {
  if (response == nullptr || entries == nullptr || coin_count < 1) return RESULT_INVALID_PARAM;
  return get_ticket_parse(response, coin_count, node_index, entries);
}

CoreResult get_ticket_batch(const EncKey* enc_key, const CoinRecord* coins, int coin_count, const uint8_t* node_list,
                            int node_count, TicketBatch* batch, uint8_t node_statuses[COIN_NODE_COUNT]) {
  // Done before any check, so the caller reads zeros rather than leftovers when the call fails
  // early.
  if (node_statuses != nullptr) memset(node_statuses, 0, kNodes);
  if (coins == nullptr || node_list == nullptr || batch == nullptr || coin_count < 1) return RESULT_INVALID_PARAM;
  const TransportOps* transport = core_transport();
  if (transport == nullptr) {
    log_error(LOG_CMD, "Get ticket batch: no transport");
    return RESULT_ERROR;
  }
  if (enc_key == nullptr || enc_key->key_coin == nullptr || !enc_key->key_coin->found) {
    log_error(LOG_CMD, "Get ticket batch: Encryption key required");
    return RESULT_INVALID_PARAM;
  }
  // The coin limit keeps the request body within the largest frame body; the node limit keeps the
  // list within the 25-entry arrays.
  if (node_count < 1 || node_count > kNodes || coin_count > TICKET_MAX_COINS) return RESULT_INVALID_PARAM;
  // The listed values index node_state, node_statuses and the executor's results directly, so one
  // out of range must be refused before anything is written.
  for (int k = 0; k < node_count; ++k)
    if (node_list[k] >= kNodes) return RESULT_INVALID_PARAM;

  // Overwrites old pointers without freeing them: a batch used before must go through
  // ticket_batch_free first.
  memset(batch, 0, sizeof *batch);
  batch->node_count = node_count;
  batch->coin_count = coin_count;
  batch->tickets = static_cast<TicketEntry*>(calloc((size_t)node_count, sizeof(TicketEntry)));
  if (batch->tickets == nullptr) {
    batch_release_arrays(batch);
    return RESULT_MEMORY_ERROR;
  }
  batch->ticket_count = node_count;
  // Filled in advance so that an entry names its node even when no ticket arrives.
  for (int k = 0; k < node_count; ++k) batch->tickets[k].node_index = node_list[k];
  batch->coin_has_ticket = static_cast<uint8_t*>(calloc((size_t)coin_count * kNodes, 1));  // optional

  std::unique_ptr<Run> run(new (std::nothrow) Run);
  std::vector<TicketEntry> entries;
  try {
    entries.resize((size_t)coin_count);
  } catch (const std::bad_alloc&) {
    // Dropping the run sends this failure through the same clean-up as a failed allocation of the
    // run itself.
    run.reset();
  }
  if (!run) {
    batch_release_arrays(batch);
    return RESULT_MEMORY_ERROR;
  }
  executor_results_init(&run->results);
  ExecutorOptions& options = run->options;
  repair_options_init(&options, GET_TICKET_COMMAND, coin_count, transport, node_list, node_count);
  // Must follow repair_options_init, which starts from fresh options without a key.
  if (executor_options_set_key_coin(&options, enc_key->key_coin) != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Get ticket batch: encryption setup refused");
    batch_release_arrays(batch);
    return RESULT_INVALID_PARAM;
  }

  DetectBodyContext ctx = {coins, coin_count};
  const int64_t start = platform_monotonic_ms();
  CoreResult rc = executor_run(REPAIR_GROUP, GET_TICKET_COMMAND, get_ticket_build_body, &ctx, &options, &run->results);
  batch->elapsed_ms = (uint32_t)(platform_monotonic_ms() - start);
  ExecutorResults& res = run->results;
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Get ticket batch: executor_run failed (%d)", rc);
    executor_results_release(&res);
    batch_release_arrays(batch);
    return rc;
  }

  // Key verdict over the listed nodes that were sent.
  int refusals = 0;
  for (int k = 0; k < node_count; ++k) {
    const NodeResult& r = res.nodes[node_list[k]];
    if (!r.sent) continue;
    const uint8_t status = executor_result_enc_status(&r);
    if (node_statuses != nullptr) node_statuses[node_list[k]] = status;
    if (status == KALDU_STATUS_ENCRYPTION_FAILED) ++refusals;
  }
  // A strict majority of the listed nodes, not of those sent: 6 listed give 4, 25 give 13. With 2
  // of 6 unsent, 3 refusals out of 4 sent still stay below it.
  const int threshold = node_count / 2 + 1;
  if (refusals >= threshold) {
    log_warn(LOG_CMD,
             "GetTicketBatch: helper rejected — %d/%d KALDUs returned status 34 (threshold %d). Signalling "
             "RESULT_HELPER_REJECTED; caller should reseat helper and retry.",
             refusals, node_count, threshold);
    executor_results_release(&res);
    batch_release_arrays(batch);
    return RESULT_HELPER_REJECTED;
  }
  if (refusals > 0)
    log_warn(LOG_CMD, "GetTicketBatch: %d/%d KALDUs returned status 34 (below threshold %d, continuing)", refusals,
             node_count, threshold);

  // tickets follows list order while node_state follows the node index: for the list {7, 3}, node
  // 3's ticket goes to tickets[1] and its state to node_state[3].
  for (int k = 0; k < node_count; ++k) {
    const int node = node_list[k];
    const NodeResult& r = res.nodes[node];
    if (!r.sent) {
      ++batch->skipped;
      batch->node_state[node] = TICKET_NODE_SKIPPED;
      log_info(LOG_CMD, "GetTicketBatch: KALDU %2d: skipped", node);
      continue;
    }
    if (!r.answered || !r.response_held) {
      ++batch->errors;
      batch->node_state[node] = r.timed_out ? TICKET_NODE_TIMEOUT : TICKET_NODE_NETWORK_ERROR;
      log_info(LOG_CMD, "GetTicketBatch: KALDU %2d: %s", node, r.timed_out ? "timeout" : "network error");
      continue;
    }
    if (get_ticket_parse(&r.response, coin_count, node, entries.data()) != RESULT_SUCCESS) {
      ++batch->errors;
      batch->node_state[node] = TICKET_NODE_PARSE_FAILED;
      log_info(LOG_CMD, "GetTicketBatch: KALDU %2d: parse failed", node);
      continue;
    }
    // The covered coins of one reply all carry the same ticket, so the first covered entry can
    // stand for the node.
    int first = -1;
    for (int c = 0; c < coin_count; ++c) {
      if (!entries[c].valid) continue;
      if (first < 0) first = c;
      // The coverage table is null when its allocation failed; the tickets are still gathered
      // then.
      if (batch->coin_has_ticket != nullptr) batch->coin_has_ticket[(size_t)c * kNodes + node] = 1;
    }
    if (first < 0) {
      // A mixed reply with no bit set also ends here. It gets the parse-failed state but does not
      // raise errors, unlike a reply that could not be parsed.
      batch->node_state[node] = r.status == KALDU_STATUS_ALL_FAIL ? TICKET_NODE_REFUSED : TICKET_NODE_PARSE_FAILED;
      log_info(LOG_CMD, "GetTicketBatch: KALDU %2d: no valid ticket (status=%3d, 0x%02X)", node, r.status, r.status);
      continue;
    }
    batch->tickets[k] = entries[first];
    batch->tickets[k].valid = 1;
    ++batch->tickets_received;
    batch->node_state[node] = TICKET_NODE_RECEIVED;
    log_debug(LOG_CMD, "GetTicketBatch: KALDU %2d: got ticket", node);
  }
  executor_results_release(&res);
  log_info(LOG_CMD, "Get ticket batch complete: %d/%d tickets received, %d errors", batch->tickets_received, node_count,
           batch->errors);
  return RESULT_SUCCESS;
}

CoreResult get_ticket_batch_checked(const EncKey* enc_key, const CoinRecord* coins, int coin_count,
                                    const uint8_t* node_list, int node_count, TicketBatch* batch) {
  if (enc_key == nullptr || coins == nullptr || node_list == nullptr || batch == nullptr || coin_count < 1)
    return RESULT_INVALID_PARAM;
  return get_ticket_batch(enc_key, coins, coin_count, node_list, node_count, batch, nullptr);
}

// The argument check here comes before the statuses are cleared, so on that early return they keep
// what the caller had in them.
CoreResult get_ticket_batch_with_status(const EncKey* enc_key, const CoinRecord* coins, int coin_count,
                                        const uint8_t* node_list, int node_count, TicketBatch* batch,
                                        uint8_t node_statuses[COIN_NODE_COUNT]) {
  if (enc_key == nullptr || coins == nullptr || node_list == nullptr || batch == nullptr || coin_count < 1)
    return RESULT_INVALID_PARAM;
  return get_ticket_batch(enc_key, coins, coin_count, node_list, node_count, batch, node_statuses);
}

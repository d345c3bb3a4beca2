/*
 * Asks the nodes on which coins fail to accept the wallet's numbers, backed by tickets from nodes
 * where the coins pass. Control runs from fix_locked, which takes the gate, to fix_execute, which
 * checks the input, has the executor call build_for_node for a listed node's body, and then turns
 * the answers into counters and an optional coin-by-node matrix. The coins and tickets are
 * borrowed and shared by the requests, so they must stay unchanged until the run returns.
 */
#include "coins/fix2.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/crypto.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/transport_slot.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"

namespace {

constexpr int kNodes = COIN_NODE_COUNT;

int count_valid(const TicketEntry* tickets, int ticket_count) {
  int valid = 0;
  for (int i = 0; i < ticket_count; ++i)
    if (tickets[i].valid) ++valid;
  return valid;
}

// What the executor hands back to build_for_node as its untyped user pointer. It is the same for
// all nodes; only the node index changes which numbers go into a body.
struct BodyContext {
  const CoinRecord* coins;
  int count;
  const TicketEntry* tickets;
  int ticket_count;
};

CoreResult build_for_node(int node_index, uint8_t** body_out, size_t* length_out, void* user) {
  const BodyContext* ctx = static_cast<const BodyContext*>(user);
  if (ctx == nullptr) return RESULT_INVALID_PARAM;
  return fix2_build_body(ctx->coins, ctx->count, node_index, ctx->tickets, ctx->ticket_count, body_out, length_out);
}

struct Run {
  ExecutorOptions options;
  ExecutorResults results;
};

}  // namespace

// The coin limit keeps the body within the largest request. For 3 coins the length is 3 * 21 + 100
// = 163 bytes. Once the arguments pass the first check the outputs are cleared, so a later failure
// leaves a null body and nothing to free.
CoreResult fix2_build_body(const CoinRecord* coins, int coin_count, int node_index, const TicketEntry* tickets,
                           int ticket_count, uint8_t** body_out, size_t* length_out) {
  if (coins == nullptr || coin_count < 1 || coin_count > FIX2_MAX_COINS || tickets == nullptr || body_out == nullptr ||
      length_out == nullptr || node_index < 0 || node_index >= kNodes)
    return RESULT_INVALID_PARAM;
  *body_out = nullptr;
  *length_out = 0;
  if (ticket_count != FIX2_TICKET_SLOTS) {
    log_error(LOG_CMD, "Fix: ticket_count must be %d, got %d", FIX2_TICKET_SLOTS, ticket_count);
    return RESULT_INVALID_PARAM;
  }
  const int valid = count_valid(tickets, ticket_count);
  if (valid < FIX2_MIN_TICKETS) {
    log_error(LOG_CMD, "Fix: Need at least %d valid tickets, got %d", FIX2_MIN_TICKETS, valid);
    return RESULT_INVALID_PARAM;
  }
  const size_t length = (size_t)coin_count * TICKET_COIN_SIZE + FIX2_TAIL_SIZE;
  // The zero fill matters: the ticket loop skips slots without a valid ticket and relies on their
  // bytes already being zero.
  uint8_t* body = static_cast<uint8_t*>(calloc(length, 1));
  if (body == nullptr) return RESULT_MEMORY_ERROR;
  uint8_t* p = body;
  for (int c = 0; c < coin_count; ++c, p += TICKET_COIN_SIZE) {
    p[0] = (uint8_t)coins[c].denomination;
    be_put32(p + 1, coins[c].serial_number);
    memcpy(p + 5, coins[c].an[node_index], COIN_AN_SIZE);
  }
  // The pointer advances for an invalid slot too, so a ticket's position still tells which node
  // issued it.
  for (int slot = 0; slot < FIX2_TICKET_SLOTS; ++slot, p += TICKET_SIZE)
    if (tickets[slot].valid) memcpy(p, tickets[slot].ticket, TICKET_SIZE);
  *body_out = body;
  *length_out = length;
  return RESULT_SUCCESS;
}

// Apart from the case with no failing node, result is written only after the input checks, so a
// refused call leaves it as it was.
CoreResult fix_execute(const EncKey* enc_key, const CoinRecord* coins, int coin_count, const uint8_t* failing_nodes,
                       int failing_count, const TicketEntry* tickets, int ticket_count, FixResult* result,
                       uint8_t* fixed_matrix) {
  if (enc_key == nullptr || coins == nullptr || coin_count < 1 || failing_nodes == nullptr || tickets == nullptr ||
      result == nullptr)
    return RESULT_INVALID_PARAM;
  const TransportOps* transport = core_transport();
  if (transport == nullptr) {
    log_error(LOG_CMD, "Fix: no transport");
    return RESULT_ERROR;
  }
  // Comes before the ticket checks, so a call with nothing to fix succeeds even without enough
  // tickets.
  if (failing_count < 1) {
    memset(result, 0, sizeof *result);
    return RESULT_SUCCESS;
  }
  if (failing_count > kNodes || coin_count > FIX2_MAX_COINS) return RESULT_INVALID_PARAM;
  // These values later index the node results, node_status and the matrix, so one out of range
  // would reach past those arrays.
  for (int k = 0; k < failing_count; ++k)
    if (failing_nodes[k] >= kNodes) return RESULT_INVALID_PARAM;
  const int valid = count_valid(tickets, ticket_count);
  if (valid < FIX2_MIN_TICKETS) {
    log_error(LOG_CMD, "Fix: Not enough valid tickets (%d < %d)", valid, FIX2_MIN_TICKETS);
    return RESULT_INVALID_PARAM;
  }
  memset(result, 0, sizeof *result);
  log_info(LOG_CMD, "Fix: Fixing %d coins on %d failing KALDU using FIX2 (CMD %d)", coin_count, failing_count,
           FIX2_COMMAND);

  std::unique_ptr<Run> run(new (std::nothrow) Run);
  std::vector<uint8_t> flags;
  try {
    flags.resize((size_t)coin_count);
  } catch (const std::bad_alloc&) {
    // Dropping the run lets the single null check below cover both allocations.
    run.reset();
  }
  if (!run) return RESULT_MEMORY_ERROR;
  executor_results_init(&run->results);
  ExecutorOptions& options = run->options;
  repair_options_init(&options, FIX2_COMMAND, coin_count, transport, failing_nodes, failing_count);
  executor_options_set_plain(&options);

  // May live on the stack because executor_run blocks until its node threads have ended.
  BodyContext ctx = {coins, coin_count, tickets, ticket_count};
  ExecutorResults& res = run->results;
  CoreResult rc = executor_run(REPAIR_GROUP, FIX2_COMMAND, build_for_node, &ctx, &options, &res);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Fix: executor_run failed (%d)", rc);
    executor_results_release(&res);
    return rc;
  }

  // Each list entry adds to exactly one of the four counters, so together they equal
  // failing_count.
  for (int k = 0; k < failing_count; ++k) {
    const int node = failing_nodes[k];
    const NodeResult& r = res.nodes[node];
    if (!r.sent) {
      ++result->skipped;
      log_info(LOG_CMD, "Fix KALDU %2d: skipped", node);
      continue;
    }
    if (!r.answered || !r.response_held) {
      ++result->errors;
      log_info(LOG_CMD, "Fix KALDU %2d: %s", node, r.timed_out ? "timeout" : "network error");
      continue;
    }
    result->node_status[node] = r.status;
    // A missing body counts as length 0, so a mixed answer without one fails the length check
    // instead of being read.
    const size_t got = r.response.body != nullptr ? r.response.body_len : 0;
    bool parsed = true;
    // flags is reused from node to node. Each status that parses rewrites all entries, and the
    // others leave the loop before flags is read, so no earlier node's outcome carries over.
    switch (r.status) {
      case KALDU_STATUS_ALL_PASS:
        memset(flags.data(), 1, flags.size());
        break;
      case KALDU_STATUS_ALL_FAIL:
        memset(flags.data(), 0, flags.size());
        break;
      case KALDU_STATUS_MIXED: {
        // One bit per coin, rounded up to whole bytes and read from the lowest bit: 10 coins need
        // 2 bytes, and coin 9 is bit 1 of byte 1.
        const size_t need = ((size_t)coin_count + 7) / 8;
        if (got < need) {
          log_error(LOG_CMD, "Fix mixed response too short: need %zu, got %zu", need, got);
          parsed = false;
          break;
        }
        for (int c = 0; c < coin_count; ++c) flags[c] = (r.response.body[c / 8] >> (c % 8)) & 1;
        break;
      }
      default:
        log_warn(LOG_CMD, "Fix: Unexpected status %3d", r.status);
        parsed = false;
        break;
    }
    if (!parsed) {
      ++result->errors;
      log_info(LOG_CMD, "Fix KALDU %2d: response parse error", node);
      continue;
    }
    int fixed = 0;
    for (int c = 0; c < coin_count; ++c) {
      if (!flags[c]) continue;
      ++fixed;
      // Coin 2 on node 7 is entry 2 * 25 + 7 = 57. Only ones are written, so the caller must zero
      // the matrix beforehand to tell this run's fixes apart.
      if (fixed_matrix != nullptr) fixed_matrix[(size_t)c * kNodes + node] = 1;
    }
    if (fixed > 0) {
      ++result->fixed;
      log_debug(LOG_CMD, "Fix KALDU %2d: %d/%d coins fixed (status=0x%02X)", node, fixed, coin_count, r.status);
    } else {
      ++result->rejected;
      log_info(LOG_CMD, "Fix KALDU %2d: rejected (status=0x%02X)", node, r.status);
    }
  }
  executor_results_release(&res);
  log_info(LOG_CMD, "Fix complete: %d KALDU fixed, %d failed, %d errors, %d skipped", result->fixed, result->rejected,
           result->errors, result->skipped);
  return RESULT_SUCCESS;
}

CoreResult fix_locked(const EncKey* enc_key, const CoinRecord* coins, int coin_count, const uint8_t* failing_nodes,
                      int failing_count, const TicketEntry* tickets, int ticket_count, FixResult* result,
                      uint8_t* fixed_matrix) {
  // A refused entry returns before wallet_gate_leave, since the gate is not held then; after a
  // successful entry, leave runs whatever fix_execute returns.
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  rc = fix_execute(enc_key, coins, coin_count, failing_nodes, failing_count, tickets, ticket_count, result,
                   fixed_matrix);
  wallet_gate_leave();
  return rc;
}

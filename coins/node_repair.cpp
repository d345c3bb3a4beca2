/*
 * Repairs a node that can no longer decrypt requests keyed by a coin: two helper nodes each turn
 * one half of the coin's number into a ticket, and both tickets then go to the broken node.
 * Control runs from the escalation, which sorts nodes by status, through the list repair, which
 * picks helper pairs, to the single repair, which fetches two tickets in turn and sends them. A
 * ticket must be marked valid before the final body can be built, so the order of exchanges is
 * fixed. The functions share no state of their own; results travel through caller-owned structs.
 * Public entry points take the wallet gate and delegate to ungated inner functions.
 */
#include "coins/node_repair.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "coins/wallet_gated.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/node_frame.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"

namespace {

constexpr int kNodes = COIN_NODE_COUNT;

// A zero in the context means "not set" and selects the policy's value, so a caller cannot ask for
// a time-out of zero.
uint32_t repair_timeout(const FixEncryptionContext* context) {
  return context->timeout_ms != 0 ? context->timeout_ms : policy_timeout_ms(POLICY_OP_FIX_ENCRYPTION);
}

// Request and response headers of a failed exchange, when the result kept them.
void dump_headers(const char* command, int node, const NodeResult& r) {
  // Both headers are needed for a useful dump, so a request that was never built, or one that got
  // no response head, prints nothing.
  if (r.request_header_length == 0 || !r.response_head_present) return;
  char title[96];
  snprintf(title, sizeof title, "%s KALDU %2d FAILED (status %3d) - Request header", command, node, r.status);
  log_hexdump(r.request_header, r.request_header_length, title);
  snprintf(title, sizeof title, "%s KALDU %2d FAILED (status %3d) - Response header", command, node, r.status);
  log_hexdump(r.response_head, r.response_head_length, title);
}

// Options and result of one exchange, allocated together with a nothrow new so that lack of memory
// becomes RESULT_MEMORY_ERROR instead of an exception. The result must be released by the caller
// before the block is freed.
struct Single {
  ExecutorOptions options;
  NodeResult result;
};

// Sends one repair command to one node with the run's options (their encryption
// already chosen); the answer is left in run->result for the caller to release.
CoreResult run_exchange(const FixEncryptionContext* context, Single* run, int node, uint8_t command,
                        const uint8_t* body, size_t body_len) {
  run->options.timeout_ms = repair_timeout(context);
  run->options.transport = context->transport;
  // Initialised before the executor runs, so callers can release the result on every path after
  // this call, including when the send itself fails.
  executor_result_init(&run->result);
  return executor_run_single(node, NODE_REPAIR_GROUP, command, body, body_len, &run->options, &run->result);
}

// Statuses that keep a node from serving as a helper, although the node did answer.
// ENCRYPTION_FAILED is not listed because the escalation tests for it first and files such a node
// as broken.
bool is_failure_status(uint8_t status) {
  return status == KALDU_STATUS_INVALID_PACKET_LENGTH || status == KALDU_STATUS_KEY_COIN_NOT_FOUND ||
         status == KALDU_STATUS_INVALID_CRC;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bodies

CoreResult get_encrypt_ticket_build_body(int broken, const CoinRecord* coin, const uint8_t an_half[ENCRYPT_HALF_SIZE],
                                         uint8_t out[GET_ENCRYPT_TICKET_BODY_SIZE]) {
  if (coin == nullptr || an_half == nullptr || out == nullptr || broken < 0 || broken >= kNodes)
    return RESULT_INVALID_PARAM;
  // Layout: byte 0 broken node, byte 1 denomination, bytes 2-5 serial number, bytes 6-13 half
  // number. For node 7, denomination 1 and serial 258 the body starts 07 01 00 00 01 02, followed
  // by the 8 bytes of the half, which makes 14.
  out[0] = (uint8_t)broken;
  out[1] = (uint8_t)coin->denomination;
  be_put32(out + 2, coin->serial_number);
  memcpy(out + 6, an_half, ENCRYPT_HALF_SIZE);
  return RESULT_SUCCESS;
}

CoreResult fix_encrypted_build_body(const CoinRecord* coin, const EncryptTicket* ticket0, const EncryptTicket* ticket1,
                                    uint8_t out[FIX_ENCRYPTED_BODY_SIZE]) {
  if (coin == nullptr || ticket0 == nullptr || ticket1 == nullptr || out == nullptr) return RESULT_INVALID_PARAM;
  // Checked here, where the bytes are assembled, so a cleared or failed ticket can never reach the
  // broken node. This case logs its own error, which fix_encryption_send relies on to avoid a
  // second line.
  if (!ticket0->valid || !ticket1->valid) {
    log_error(LOG_CMD, "FixEncryption: both tickets must be valid");
    return RESULT_INVALID_PARAM;
  }
  memset(out, 0, FIX_ENCRYPTED_BODY_SIZE);
  out[0] = (uint8_t)coin->denomination;
  be_put32(out + 1, coin->serial_number);
  out[5] = 2;
  const EncryptTicket* both[2] = {ticket0, ticket1};
  for (int t = 0; t < 2; ++t) {
    // The entries follow a 6-byte head: ticket 0 starts at 6 and ticket 1 at 6 + 19 = 25, ending
    // at 25 + 19 = 44, exactly the body size. The tickets keep the order of the arguments, and
    // each entry carries its own split number.
    uint8_t* e = out + 6 + t * FIX_ENCRYPTED_ENTRY_SIZE;
    e[0] = both[t]->helper;
    e[1] = both[t]->split;
    e[2] = 0;
    memcpy(e + 3, both[t]->ticket, ENCRYPT_TICKET_SIZE);
  }
  return RESULT_SUCCESS;
}

CoreResult get_encrypt_ticket_parse(uint8_t status, const uint8_t* body, size_t length,
                                    uint8_t ticket_out[ENCRYPT_TICKET_SIZE]) {
  // A longer body is accepted and only its first 16 bytes are used. On failure ticket_out is left
  // untouched.
  if (status != KALDU_STATUS_SUCCESS || body == nullptr || length < (size_t)ENCRYPT_TICKET_SIZE) return RESULT_ERROR;
  memcpy(ticket_out, body, ENCRYPT_TICKET_SIZE);
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// One exchange

CoreResult get_encrypt_ticket(const FixEncryptionContext* context, int helper, int broken, const CoinRecord* coin,
                              const uint8_t an_half[ENCRYPT_HALF_SIZE], int split, EncryptTicket* ticket) {
  // The transport is not checked here; get_encrypt_ticket_checked and the repair functions do that
  // before calling. The key coin is required because the request to a helper is always encrypted.
  if (context == nullptr || context->enc_key == nullptr || coin == nullptr || an_half == nullptr || ticket == nullptr ||
      helper < 0 || helper >= kNodes || broken < 0 || broken >= kNodes || split < 0 || split > 1)
    return RESULT_INVALID_PARAM;
  // Cleared once the arguments have passed, so every later failure leaves valid at 0. A call
  // refused for a bad argument leaves the caller's struct as it was.
  memset(ticket, 0, sizeof *ticket);
  log_info(LOG_CMD, "GetEncryptTicket: helper=%d, broken=%d, coin DN%d.%u, split=%d", helper, broken,
           coin->denomination, coin->serial_number, split);
  uint8_t body[GET_ENCRYPT_TICKET_BODY_SIZE];
  CoreResult rc = get_encrypt_ticket_build_body(broken, coin, an_half, body);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "GetEncryptTicket: failed to build body (res=%d)", rc);
    return RESULT_MEMORY_ERROR;
  }
  std::unique_ptr<Single> run(new (std::nothrow) Single);
  if (!run) {
    // The body holds half of the coin's secret number, so each exit from here on wipes the stack
    // copy first.
    crypto_wipe(body, sizeof body);
    return RESULT_MEMORY_ERROR;
  }
  executor_options_init(&run->options);
  // The key must be chosen before run_exchange, which only adds the time-out and transport to
  // these options.
  if (executor_options_set_key_coin(&run->options, context->enc_key) != RESULT_SUCCESS) {
    log_error(LOG_CMD, "GetEncryptTicket: encryption setup refused");
    crypto_wipe(body, sizeof body);
    return RESULT_INVALID_PARAM;
  }
  log_debug(LOG_CMD, "GetEncryptTicket: enc key DN%d.%u AN redacted for helper KALDU %2d",
            context->enc_key->denomination, context->enc_key->serial_number, helper);
  rc = run_exchange(context, run.get(), helper, GET_ENCRYPT_TICKET_COMMAND, body, sizeof body);
  // Wiped straight after the send and before the outcome is examined, so none of the branches
  // below has to remember it.
  crypto_wipe(body, sizeof body);
  NodeResult& r = run->result;
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "GetEncryptTicket: executor_run_single failed for helper %d (res=%d)", helper, rc);
    executor_result_release(&r);
    return rc;
  }
  // Success from the executor only means that the exchange was run. Whether the helper answered is
  // a separate question, and so is whether the answer was parsed, which response_held tells
  // further down.
  if (!r.answered) {
    log_error(LOG_CMD, "GetEncryptTicket: helper KALDU %2d failed: %s (timed_out=%d)", helper, r.error, r.timed_out);
    dump_headers("CMD44", helper, r);
    executor_result_release(&r);
    return RESULT_ERROR;
  }
  log_info(LOG_CMD, "GetEncryptTicket: helper %d returned status=%3d (0x%02X, %s) in %u ms", helper, r.status, r.status,
           kaldu_status_name(r.status), r.response_ms);
  if (!r.response_held) {
    log_error(LOG_CMD, "GetEncryptTicket: no parsed response from helper %d", helper);
    executor_result_release(&r);
    return RESULT_ERROR;
  }
  // A missing body counts as length 0, so the length check below also covers a null pointer.
  const size_t got = r.response.body != nullptr ? r.response.body_len : 0;
  if (r.status != KALDU_STATUS_SUCCESS) {
    log_warn(LOG_CMD, "GetEncryptTicket: helper KALDU %2d returned status=%3d (0x%02X, %s), expected=%d (0x%02X)",
             helper, r.status, r.status, kaldu_status_name(r.status), KALDU_STATUS_SUCCESS, KALDU_STATUS_SUCCESS);
    executor_result_release(&r);
    return RESULT_ERROR;
  }
  if (got < (size_t)ENCRYPT_TICKET_SIZE) {
    log_error(LOG_CMD, "GetEncryptTicket: response too short (%zu < %d)", got, ENCRYPT_TICKET_SIZE);
    executor_result_release(&r);
    return RESULT_ERROR;
  }
  // The return code can be ignored: status and length were both checked above, and a length of at
  // least 16 implies a body that is not null.
  get_encrypt_ticket_parse(r.status, r.response.body, got, ticket->ticket);
  ticket->helper = (uint8_t)helper;
  ticket->broken = (uint8_t)broken;
  ticket->split = (uint8_t)split;
  // Set last, after the ticket bytes and their labels are in place; the builder of the
  // FixEncrypted body and fix_encryption_inside both test this flag.
  ticket->valid = 1;
  executor_result_release(&r);
  return RESULT_SUCCESS;
}

CoreResult get_encrypt_ticket_checked(const FixEncryptionContext* context, int helper, int broken,
                                      const CoinRecord* coin, const uint8_t an_half[ENCRYPT_HALF_SIZE], int split,
                                      EncryptTicket* ticket) {
  // Adds the transport check and a log line naming the missing pointer. The half, the split and
  // the ticket pointer are left to get_encrypt_ticket, which refuses bad ones with the same code.
  if (context == nullptr || context->transport == nullptr || context->enc_key == nullptr || coin == nullptr) {
    log_error(LOG_CMD, "GetEncryptTicket: invalid params (transport=%p, enc_key=%p, coin=%p)",
              context != nullptr ? (const void*)context->transport : nullptr,
              context != nullptr ? (const void*)context->enc_key : nullptr, (const void*)coin);
    return RESULT_INVALID_PARAM;
  }
  if (helper < 0 || helper >= kNodes || broken < 0 || broken >= kNodes) return RESULT_INVALID_PARAM;
  return get_encrypt_ticket(context, helper, broken, coin, an_half, split, ticket);
}

CoreResult fix_encryption_send(const FixEncryptionContext* context, int broken, const CoinRecord* coin,
                               const EncryptTicket* ticket0, const EncryptTicket* ticket1,
                               FixEncryptionResult* result) {
  if (context == nullptr || context->transport == nullptr || coin == nullptr || ticket0 == nullptr ||
      ticket1 == nullptr || result == nullptr || broken < 0 || broken >= kNodes)
    return RESULT_INVALID_PARAM;
  // Erases any earlier content of result, including an error count, so errors from several sends
  // do not add up in one struct.
  memset(result, 0, sizeof *result);
  uint8_t body[FIX_ENCRYPTED_BODY_SIZE];
  CoreResult rc = fix_encrypted_build_body(coin, ticket0, ticket1, body);
  if (rc != RESULT_SUCCESS) {
    // Invalid tickets were already logged by the body builder; this line covers the remaining
    // failures only.
    if (ticket0->valid && ticket1->valid) log_error(LOG_CMD, "FixEncryptionSend: failed to build body (res=%d)", rc);
    return rc;
  }
  log_info(LOG_CMD, "FixEncryptionSend: sending CMD45 to broken KALDU %2d", broken);
  std::unique_ptr<Single> run(new (std::nothrow) Single);
  if (!run) return RESULT_MEMORY_ERROR;
  executor_options_init(&run->options);
  // Sent in plain because the target is the very node that cannot decrypt requests under this
  // coin's number; a keyed request would fail for the reason being repaired.
  executor_options_set_plain(&run->options);
  rc = run_exchange(context, run.get(), broken, FIX_ENCRYPTED_COMMAND, body, sizeof body);
  NodeResult& r = run->result;
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "FixEncryptionSend: executor_run_single failed for KALDU %2d (res=%d)", broken, rc);
    // The error count rises here and in the two branches below, where no parsed answer exists. A
    // bad status or a short body returns RESULT_ERROR without counting.
    ++result->errors;
    executor_result_release(&r);
    return rc;
  }
  if (!r.answered) {
    log_error(LOG_CMD, "FixEncryptionSend: broken KALDU %2d failed: %s (timed_out=%d)", broken, r.error, r.timed_out);
    ++result->errors;
    dump_headers("CMD45", broken, r);
    executor_result_release(&r);
    return RESULT_ERROR;
  }
  log_info(LOG_CMD, "FixEncryptionSend: broken KALDU %2d returned status=%3d (0x%02X, %s) in %u ms", broken, r.status,
           r.status, kaldu_status_name(r.status), r.response_ms);
  if (!r.response_held) {
    log_error(LOG_CMD, "FixEncryptionSend: no parsed response from KALDU %2d", broken);
    ++result->errors;
    dump_headers("CMD45", broken, r);
    executor_result_release(&r);
    return RESULT_ERROR;
  }
  rc = RESULT_SUCCESS;
  const size_t got = r.response.body != nullptr ? r.response.body_len : 0;
  if (r.status != KALDU_STATUS_SUCCESS) {
    log_warn(LOG_CMD, "FixEncryption: status=%3d (0x%02X, %s)", r.status, r.status, kaldu_status_name(r.status));
    rc = RESULT_ERROR;
  } else if (got < 2) {
    log_error(LOG_CMD, "FixEncryption: response body too short (%zu < 2)", got);
    rc = RESULT_ERROR;
  } else {
    // Only the value 1 means accepted; any other byte is a rejection. A body of 01 00 gives part0
    // = 1, part1 = 0 and fixed = 0, and the function still returns RESULT_SUCCESS, so callers must
    // read fixed and not just the return code.
    result->part0_accepted = r.response.body[0] == 1;
    result->part1_accepted = r.response.body[1] == 1;
    result->fixed = result->part0_accepted && result->part1_accepted;
    log_info(LOG_CMD, "FixEncryption: part0=%s, part1=%s", result->part0_accepted ? "accepted" : "rejected",
             result->part1_accepted ? "accepted" : "rejected");
  }
  executor_result_release(&r);
  return rc;
}

CoreResult fix_encryption_send_locked(const FixEncryptionContext* context, int broken, const CoinRecord* coin,
                                      const EncryptTicket* ticket0, const EncryptTicket* ticket1,
                                      FixEncryptionResult* result) {
  // Within a repair the gate is already held by the outer call, so this is a nested entry; called
  // on its own, it is the only one.
  return wallet_gated([&] { return fix_encryption_send(context, broken, coin, ticket0, ticket1, result); });
}

// ---------------------------------------------------------------------------
// Repairs

namespace {

// Body of a single repair, run with the gate already held by fix_encryption or fix_all_encryption.
// The two ticket requests go out one after the other, and a failure of the first skips the second.
CoreResult fix_encryption_inside(const FixEncryptionContext* context, int broken, const CoinRecord* coin, int helper0,
                                 int helper1, FixEncryptionResult* result) {
  if (context == nullptr || context->transport == nullptr || coin == nullptr || result == nullptr || broken < 0 ||
      broken >= kNodes || helper0 < 0 || helper0 >= kNodes || helper1 < 0 || helper1 >= kNodes)
    return RESULT_INVALID_PARAM;
  // Two equal helpers are refused before anything is sent.
  if (helper0 == helper1) {
    log_error(LOG_CMD, "FixEncryption: helper KALDU must be different");
    return RESULT_INVALID_PARAM;
  }
  memset(result, 0, sizeof *result);
  log_info(LOG_CMD, "FixEncryption: KALDU %2d using helpers %d and %d", broken, helper0, helper1);
  EncryptTicket t0, t1;
  // The second request may be skipped, so t1 starts out as a ticket that is not valid.
  memset(&t1, 0, sizeof t1);
  int failed_helper = helper0;
  // Helper 0 gets bytes 0-7 of the number held for the broken node as split 0; helper 1 gets bytes
  // 8-15 as split 1. Offset and split number must stay paired, since the split travels on to the
  // broken node as the label of that half.
  CoreResult rc = get_encrypt_ticket(context, helper0, broken, coin, coin->an[broken], 0, &t0);
  if (rc == RESULT_SUCCESS && t0.valid) {
    failed_helper = helper1;
    rc = get_encrypt_ticket(context, helper1, broken, coin, coin->an[broken] + ENCRYPT_HALF_SIZE, 1, &t1);
  }
  if (rc != RESULT_SUCCESS || !t0.valid || !t1.valid) {
    // Guarantees a failure code when a request reported success but its ticket is not valid.
    if (rc == RESULT_SUCCESS) rc = RESULT_ERROR;
    log_error(LOG_CMD, "FixEncryption: failed to get ticket from helper %d (res=%d)", failed_helper, rc);
    ++result->errors;
    return rc;
  }
  log_info(LOG_CMD, "FixEncryption: got both tickets, sending to KALDU %2d", broken);
  rc = fix_encryption_send_locked(context, broken, coin, &t0, &t1, result);
  if (rc != RESULT_SUCCESS) return rc;
  if (result->fixed)
    log_info(LOG_CMD, "FixEncryption: KALDU %2d successfully fixed", broken);
  else
    log_warn(LOG_CMD, "FixEncryption: KALDU %2d fix failed (part0=%d, part1=%d)", broken, result->part0_accepted,
             result->part1_accepted);
  return RESULT_SUCCESS;
}

// Body of the list repair. One node's failure does not stop the others: it is logged and the loop
// goes on, so the return code says only that the list was worked through. A node listed twice is
// attempted twice and may be counted twice.
CoreResult fix_all_inside(const FixEncryptionContext* context, CoinRecord* coin, const uint8_t* helpers,
                          int helper_count, const uint8_t* broken, int broken_count, int* fixed_count) {
  if (context == nullptr || context->transport == nullptr || coin == nullptr || helpers == nullptr ||
      broken == nullptr || fixed_count == nullptr)
    return RESULT_INVALID_PARAM;
  // Refused before *fixed_count is written, so the caller's value survives this error.
  if (helper_count < FIX_ENCRYPTION_MIN_HELPERS) {
    log_error(LOG_CMD, "FixAllEncryption: need at least 2 passing KALDU, have %d", helper_count);
    return RESULT_INVALID_PARAM;
  }
  *fixed_count = 0;
  log_info(LOG_CMD, "FixAllEncryption: %d broken KALDU, %d passing, coin DN%d.%u", broken_count, helper_count,
           coin->denomination, coin->serial_number);
  for (int b = 0; b < broken_count; ++b) {
    const int node = broken[b];
    // Node numbers outside the range are passed over silently; they would otherwise index past the
    // coin's per-node arrays.
    if (node >= kNodes) continue;
    // Rebuilt for each broken node, since a node must not help itself. With helpers {3, 4, 9},
    // node 3 is left with {4, 9}, while node 5 may use all three.
    std::vector<int> eligible;
    for (int h = 0; h < helper_count; ++h)
      if (helpers[h] != node && helpers[h] < kNodes) eligible.push_back(helpers[h]);
    const int n = (int)eligible.size();
    if (n < FIX_ENCRYPTION_MIN_HELPERS) {
      log_warn(LOG_CMD, "FixAllEncryption: not enough helpers for KALDU %2d (eligible=%d)", node, n);
      continue;
    }
    uint8_t r[2];
    platform_random_bytes(r, sizeof r);
    // Draws two different positions without retrying. The second draw covers one position fewer
    // and steps over the first: with n = 5 and bytes 12 and 7, first = 2 and second = 3, which
    // becomes 4; with bytes 12 and 5, second = 1 and stays. n is at least 2 here, so n - 1 is
    // never zero. Different positions mean different nodes only if the helper list has no repeats;
    // an equal pair is refused by fix_encryption_inside.
    const int first = r[0] % n;
    int second = r[1] % (n - 1);
    if (second >= first) ++second;
    FixEncryptionResult result;
    CoreResult rc = fix_encryption_inside(context, node, coin, eligible[first], eligible[second], &result);
    if (rc != RESULT_SUCCESS || !result.fixed) {
      // The struct may be unwritten when the call was refused for its arguments, so fixed is read
      // only after success.
      log_warn(LOG_CMD, "FixAllEncryption: KALDU %2d not fixed (res=%d, success=%d)", node, rc,
               rc == RESULT_SUCCESS ? result.fixed : 0);
      continue;
    }
    ++*fixed_count;
    // Reached only when both halves were accepted. This status is the only field of the coin that
    // a repair changes.
    coin->node_status[node] = COIN_NODE_STATUS_AUTHENTIC_SUCCESS;
  }
  log_info(LOG_CMD, "FixAllEncryption: fixed %d/%d KALDU", *fixed_count, broken_count);
  return RESULT_SUCCESS;
}

}  // namespace

CoreResult fix_encryption(const FixEncryptionContext* context, int broken, const CoinRecord* coin, int helper0,
                          int helper1, FixEncryptionResult* result) {
  // Holding the gate around the whole repair keeps both ticket requests and the final send under
  // one entry.
  return wallet_gated([&] { return fix_encryption_inside(context, broken, coin, helper0, helper1, result); });
}

CoreResult fix_all_encryption(const FixEncryptionContext* context, CoinRecord* coin, const uint8_t* helpers,
                              int helper_count, const uint8_t* broken, int broken_count, int* fixed_count) {
  // Calls the inner repair for each node, so the gate stays held from the first node to the last.
  return wallet_gated(
      [&] { return fix_all_inside(context, coin, helpers, helper_count, broken, broken_count, fixed_count); });
}

CoreResult fix_encryption_escalate(const FixEncryptionContext* context, const uint8_t node_statuses[COIN_NODE_COUNT],
                                   int* fixed_count) {
  // The key coin must be marked found, because its denomination, serial and numbers are about to
  // be copied as the coin to repair.
  if (context == nullptr || context->transport == nullptr || context->enc_key == nullptr || !context->enc_key->found ||
      node_statuses == nullptr || fixed_count == nullptr)
    return RESULT_INVALID_PARAM;
  *fixed_count = 0;
  const int64_t start = platform_monotonic_ms();
  std::unique_ptr<CoinRecord> coin(new (std::nothrow) CoinRecord);
  if (!coin) return RESULT_MEMORY_ERROR;
  // Starts from zero because only the identity and the numbers are filled in below; the other
  // fields have no source here.
  memset(coin.get(), 0, sizeof *coin);
  coin->denomination = context->enc_key->denomination;
  coin->serial_number = context->enc_key->serial_number;
  memcpy(coin->an, context->enc_key->an, sizeof coin->an);

  const TransportOps* t = context->transport;
  uint8_t broken[kNodes], helpers[kNodes];
  int broken_count = 0, helper_count = 0, unreachable = 0;
  for (int i = 0; i < kNodes; ++i) {
    const uint8_t s = node_statuses[i];
    // A zero status makes the node neither broken nor a helper, and it is not counted as
    // unreachable either.
    if (s == 0) continue;
    // A transport without an availability callback is taken to reach every node.
    const bool available = t->node_available == nullptr || t->node_available(i, t->context);
    // Sorts one node. With status 34 on node 3, 250 on nodes 4 and 9, 16 on node 5 and 0
    // elsewhere, and all of them available, broken becomes {3} and helpers {4, 9}; node 5 is in
    // neither list. Each node enters at most one list once, so the arrays cannot overflow and the
    // helpers are distinct.
    if (s == KALDU_STATUS_ENCRYPTION_FAILED) {
      if (available) {
        broken[broken_count++] = (uint8_t)i;
      } else {
        log_warn(LOG_CMD, "FixEncryptionEscalate: KALDU %d is down, dropping from fix set", i);
        ++unreachable;
      }
    } else if (!is_failure_status(s) && available) {
      helpers[helper_count++] = (uint8_t)i;
    }
  }
  CoreResult rc = RESULT_SUCCESS;
  if (broken_count == 0) {
    log_warn(LOG_CMD, "FixEncryptionEscalate: no reachable broken KALDUs, skipping (unreachable=%d)", unreachable);
    rc = RESULT_NOT_FOUND;
  } else if (helper_count < FIX_ENCRYPTION_MIN_HELPERS) {
    log_warn(LOG_CMD, "FixEncryptionEscalate: fewer than 2 helpers available (%d), skipping", helper_count);
    rc = RESULT_NOT_FOUND;
  } else {
    log_info(LOG_CMD,
             "FixEncryptionEscalate: attempting fix for helper DN%d.%u (broken=%d, helpers=%d, dropped_unreachable=%d)",
             coin->denomination, coin->serial_number, broken_count, helper_count, unreachable);
    // A failure of this call is logged but not returned: rc stays RESULT_SUCCESS, and
    // *fixed_count, zeroed at the start, tells the caller what was achieved. The statuses set in
    // the temporary coin are dropped with it.
    CoreResult err = fix_all_encryption(context, coin.get(), helpers, helper_count, broken, broken_count, fixed_count);
    const uint32_t elapsed = (uint32_t)(platform_monotonic_ms() - start);
    if (err != RESULT_SUCCESS)
      log_error(LOG_CMD, "FixEncryptionEscalate: fix_all_encryption returned err=%d (attempted=%d, elapsed=%u ms)", err,
                broken_count, elapsed);
    else
      log_info(LOG_CMD, "FixEncryptionEscalate: attempted %d, fixed %d/%d in %u ms", broken_count, *fixed_count,
               broken_count, elapsed);
  }
  // The temporary record holds a copy of the key coin's numbers. All branches above fall through
  // to this point instead of returning, so the copy is wiped whatever the outcome; a new early
  // return would have to wipe it too.
  crypto_wipe(coin.get(), sizeof *coin);
  return rc;
}

CoreResult fix_encryption_escalate_locked(const FixEncryptionContext* context,
                                          const uint8_t node_statuses[COIN_NODE_COUNT], int* fixed_count) {
  // Keeps the gate held while the nodes are sorted as well as during the repair; the calls beneath
  // enter it again.
  return wallet_gated([&] { return fix_encryption_escalate(context, node_statuses, fixed_count); });
}

// The outcome of redeeming the tickets of one paid session with the nodes,
// as the content server's ticket check reads it: per-node verdicts and their
// counts. The JKX SDK's batch adapter (jkx_sdk_redeem_batch) fills it from
// the key-exchange client's tally; the agreement and quorum rules that set
// `ok` and the agreed coin belong to the ticket check. A plain value record.
#pragma once

#include <cstdint>

enum { REDEEM_NODE_COUNT = 25 };

struct RedeemNode {
  uint32_t answered;  // the node's reply was read
  uint32_t success;   // the node confirmed its ticket
  int8_t denomination;
  uint32_t serial;  // the coin the node named (with success)
};

struct RedeemResult {
  int32_t successes;        // nodes that confirmed their ticket
  int32_t failures;         // nodes with a ticket that did not confirm
  int32_t skipped;          // nodes without a ticket (ticket 0), never asked
  uint32_t success_bitmap;  // bit i set when node i confirmed
  int8_t agreed_denomination;
  uint32_t agreed_serial;
  uint32_t ok;  // 1 when the ticket check's rules passed
  RedeemNode nodes[REDEEM_NODE_COUNT];
};

// A batch redeem function: all 25 tickets (index = node, 0 = none) at once,
// with the coin the caller expects and the function's own user value. 0 with
// successes, failures, skipped, success_bitmap and the node slots filled;
// non-zero on failure.
typedef int (*RedeemBatchFn)(const uint32_t tickets[REDEEM_NODE_COUNT], int8_t denomination, uint32_t serial,
                             void* user, RedeemResult* out);

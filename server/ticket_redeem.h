// Ticket redemption fan-out: the payment check of a paid session. A client
// pays for a session with one ticket per key-exchange node; the server hands
// the 25 tickets to a redeem function and accepts the payment only when
// enough nodes confirm and every confirming node names the same coin (and,
// when the client named one, that coin).
//
// The redeem function is pluggable: a batch function that asks every node at
// once (the JKX SDK's jkx_sdk_redeem_batch), or a per-node function run on
// one thread per ticket. A redeemer is a plain record owned by the server
// context; its functions must outlive every call. Called on the listener's
// handler thread during a session open, with no session lock held.
#pragma once

#include <cstdint>

#include "core/coin_record.h"
#include "hosting/redeem_result.h"

enum : int32_t { TICKET_REDEEM_DEFAULT_QUORUM = COIN_NODE_QUORUM };  // a redeemer may ask for another

// Results of ticket_redeem_checked / ticket_redeem_fanout.
enum : int {
  TICKET_REDEEM_ACCEPTED = 0,      // ok = 1, agreed coin filled
  TICKET_REDEEM_UNUSABLE = 1,      // no redeem function, or an argument missing
  TICKET_REDEEM_NO_QUORUM = 2,     // fewer confirmations than the quorum
  TICKET_REDEEM_DISAGREEMENT = 3,  // confirming nodes name different coins, or not the expected one
  TICKET_REDEEM_BATCH_FAILED = 4,
};

// Redeems node `node`'s ticket. 0 when the exchange completed (*confirmed
// gives the verdict, with the coin the node named); non-zero when it failed
// (the node counts as not confirmed). Runs on a thread of its own.
typedef int (*RedeemPerNodeFn)(uint8_t node, uint32_t ticket, int8_t expected_denomination, uint32_t expected_serial,
                               void* user, uint32_t* confirmed, int8_t* denomination, uint32_t* serial);

struct TicketRedeemer {
  RedeemPerNodeFn per_node;  // used when batch is none
  RedeemBatchFn batch;       // preferred when set
  void* user_data;           // handed to either function
  int32_t quorum;            // confirmations needed; 0 or less: 13
};

// TICKET_REDEEM_UNUSABLE when the redeemer has neither function or an
// argument is missing; else ticket_redeem_fanout's answer.
int ticket_redeem_checked(const TicketRedeemer* redeemer, const uint32_t tickets[REDEEM_NODE_COUNT],
                          int8_t expected_denomination, uint32_t expected_serial, RedeemResult* out);
// Redeems the tickets (index = node, 0 = none: never asked, counted as
// skipped) and applies the rules in this order: agreement, quorum, the
// expected coin (an expected serial of 0 accepts any agreed coin). A per-node
// thread that cannot start counts as a failed node.
int ticket_redeem_fanout(const TicketRedeemer* redeemer, const uint32_t tickets[REDEEM_NODE_COUNT],
                         int8_t expected_denomination, uint32_t expected_serial, RedeemResult* out);

#ifdef OMBRIX_FAILPOINTS
// Test builds: the per-node thread of `node` fails to start (-1: none).
void ticket_redeem_test_fail_thread(int node);
#endif

// Fix with FIX2 (group 2, command 61): repairing fracked coins on the nodes
// where they fail. Each failing node gets, in one unencrypted request, every
// coin's number that the wallet holds for that node and the 25 tickets
// (coins/ticket_batch.h) of the nodes on which the coins pass; it answers
// which coins it fixed, and for a fixed coin the wallet's number for that
// node counts as authentic from then on. Fix reports per node and per coin;
// it writes no file and leaves the coin records alone.
//
// Threads: runs on the caller's thread and blocks until the executor's node
// threads end. fix_locked holds the wallet write gate shared for the run;
// FIX2 does not pass a locked gate. Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/coin_detect.h"
#include "coins/ticket_batch.h"
#include "core/coin_record.h"
#include "core/result.h"

enum : int {
  FIX2_TICKET_SLOTS = 25,                            // tickets in every body, slot i for node i
  FIX2_MIN_TICKETS = 13,                             // valid tickets a request needs
  FIX2_TAIL_SIZE = FIX2_TICKET_SLOTS * TICKET_SIZE,  // 100 bytes after the coins
  FIX2_MAX_COINS =
      (int)((KALDU_HV1_MAX_BODY - (uint32_t)KALDU_BODY_OVERHEAD - FIX2_TAIL_SIZE) / (uint32_t)TICKET_COIN_SIZE),
};

struct FixResult {
  int32_t fixed;                         // failing nodes that fixed at least one coin
  int32_t rejected;                      // answered, fixed none
  int32_t errors;                        // no usable answer
  int32_t skipped;                       // listed, never sent
  uint8_t node_status[COIN_NODE_COUNT];  // status byte of each listed node's parsed answer
};

// Sends FIX2 for coins[coin_count] to the failing nodes with the 25 ticket slots. enc_key must be
// present but the request is sent unencrypted. fixed_matrix (optional, coin_count x 25, coin-major)
// gets 1 where that node fixed that coin; entries are never cleared. 0 run (also when nothing was
// fixed, and with no failing node: result cleared, nothing sent); RESULT_ERROR no transport;
// RESULT_INVALID_PARAM bad argument or 12 or fewer valid tickets (nothing sent, logged);
// RESULT_MEMORY_ERROR no memory; the executor's failure code.
CoreResult fix_execute(const EncKey* enc_key, const CoinRecord* coins, int coin_count, const uint8_t* failing_nodes,
                       int failing_count, const TicketEntry* tickets, int ticket_count, FixResult* result,
                       uint8_t* fixed_matrix);
// fix_execute inside the wallet write gate (shared); the gate's refusal is
// returned without running.
CoreResult fix_locked(const EncKey* enc_key, const CoinRecord* coins, int coin_count, const uint8_t* failing_nodes,
                      int failing_count, const TicketEntry* tickets, int ticket_count, FixResult* result,
                      uint8_t* fixed_matrix);

// The body for one node: 21 bytes per coin, then the 25 ticket slots (4 zero bytes for a slot
// without a valid ticket). malloc'd, the caller frees it. RESULT_INVALID_PARAM bad argument, node
// above 24, a ticket count other than 25 or 12 or fewer valid tickets; RESULT_MEMORY_ERROR no
// memory.
CoreResult fix2_build_body(const CoinRecord* coins, int coin_count, int node_index, const TicketEntry* tickets,
                           int ticket_count, uint8_t** body_out, size_t* length_out);

// Ticket batches: GetTicket (group 2, command 40) asks a node on which a
// batch of coins is still authentic to vouch for every coin whose number it
// holds; it answers with one opaque 4-byte ticket covering those coins. A
// ticket batch asks a list of nodes at once and gathers, per node, the
// ticket, which coins it covers and what became of the node, plus a key
// verdict on the key coin. The tickets travel unchanged to the failing nodes
// in FIX2 (coins/fix2.h).
//
// Also here: the attempt time-out by command code that the repair commands
// share.
//
// Threads: runs on the caller's thread and blocks until the executor's node
// threads end; no lock of its own. GetTicket does not pass a locked wallet
// gate: then no node is sent and every listed node counts as skipped. Log
// lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coins/coin_detect.h"
#include "core/coin_record.h"
#include "core/node_frame.h"
#include "core/result.h"

struct ExecutorOptions;
struct TransportOps;

// On the wire.
enum : uint8_t {
  REPAIR_GROUP = 2,
  GET_TICKET_COMMAND = 40,
  FIND_COMMAND = 60,
  FIX2_COMMAND = 61,
  MAKE_CHANGE_COMMAND = 90,
};
enum : int {
  TICKET_SIZE = 4,
  TICKET_COIN_SIZE = 21,  // denomination, serial number (BE), number for the node
  TICKET_MAX_COINS = (int)((KALDU_HV1_MAX_BODY - (uint32_t)KALDU_BODY_OVERHEAD) / (uint32_t)TICKET_COIN_SIZE),
};

// Per-node states of a batch (TicketBatch::node_state).
enum : uint8_t {
  TICKET_NODE_NOT_LISTED = 0,
  TICKET_NODE_RECEIVED = 1,
  TICKET_NODE_NETWORK_ERROR = 2,
  TICKET_NODE_TIMEOUT = 3,
  TICKET_NODE_PARSE_FAILED = 4,  // also: answered but covered no coin
  TICKET_NODE_SKIPPED = 5,       // listed, never sent
  TICKET_NODE_REFUSED = 6,       // all coins failed there (242)
};

// One ticket: the node that issued it, its bytes exactly as received.
struct TicketEntry {
  uint8_t node_index;
  uint8_t ticket[TICKET_SIZE];
  uint8_t valid;  // 1 when the ticket applies
};

// The result of one batch. Owns `tickets` and `coin_has_ticket`: release
// with ticket_batch_free.
struct TicketBatch {
  int32_t node_count;
  int32_t tickets_received;
  int32_t errors;        // missing or unparseable answers
  int32_t skipped;       // listed but never sent
  TicketEntry* tickets;  // node_count entries in list order
  int32_t ticket_count;
  uint8_t node_state[COIN_NODE_COUNT];  // TICKET_NODE_* by node index
  uint8_t* coin_has_ticket;             // coin_count x 25, coin-major; absent when it could not be allocated
  int32_t coin_count;
  uint32_t elapsed_ms;
};

void ticket_batch_free(TicketBatch* batch);

// ---------------------------------------------------------------------------
// The batch

// Sends GetTicket for coins[coin_count] to the listed nodes (encryption type 1 with enc_key's key
// coin). node_statuses (25, optional) gets each sent node's key-failure status (RESULT_SUCCESS for
// an answered node without one). RESULT_SUCCESS gathered (whatever the nodes said); RESULT_ERROR no
// transport; RESULT_INVALID_PARAM bad argument, no key coin or refused encryption;
// RESULT_MEMORY_ERROR no memory; RESULT_HELPER_REJECTED most listed nodes refused the key coin
// (seat another and retry; nothing kept); the executor's failure code. On failure the batch holds
// no arrays.
CoreResult get_ticket_batch(const EncKey* enc_key, const CoinRecord* coins, int coin_count, const uint8_t* node_list,
                            int node_count, TicketBatch* batch, uint8_t node_statuses[COIN_NODE_COUNT]);
// RESULT_INVALID_PARAM when enc_key, coins, node_list or batch is missing or coin_count < 1.
CoreResult get_ticket_batch_checked(const EncKey* enc_key, const CoinRecord* coins, int coin_count,
                                    const uint8_t* node_list, int node_count, TicketBatch* batch);
CoreResult get_ticket_batch_with_status(const EncKey* enc_key, const CoinRecord* coins, int coin_count,
                                        const uint8_t* node_list, int node_count, TicketBatch* batch,
                                        uint8_t node_statuses[COIN_NODE_COUNT]);

// ---------------------------------------------------------------------------
// Pieces

// One entry per coin (node index filled, valid 0 or 1, the ticket on covered coins) from a reply:
// 241 all (ticket = first 4 body bytes), 243 bitmap then ticket, 242 none. RESULT_SUCCESS parsed;
// RESULT_ERROR short body or unexpected status.
CoreResult get_ticket_parse(const NodeResponse* response, int coin_count, int node_index, TicketEntry* entries);
// RESULT_INVALID_PARAM on a missing argument or a coin count below 1.
CoreResult get_ticket_parse_checked(const NodeResponse* response, int coin_count, int node_index, TicketEntry* entries);
// Body for one node (ExecutorBodyFn over a DetectBodyContext: the same 21 bytes per coin).
// RESULT_INVALID_PARAM bad argument or node above 24; RESULT_MEMORY_ERROR no memory.
CoreResult get_ticket_build_body(int node_index, uint8_t** body_out, size_t* length_out, void* context);

// The override when non-zero; else the attempt time-out of get_ticket (40),
// find (60), fix2 (61), make_change (90), or the default for other codes.
uint32_t command_timeout_ms(int command, int coin_count, uint32_t override_ms);

// The executor's options for one repair command over coin_count coins: fresh
// options (plain until a key is set) with the command's time-out, the
// transport and the availability check; when node_filter is given, only its
// node_count nodes are asked.
void repair_options_init(ExecutorOptions* options, int command, int coin_count, const TransportOps* transport,
                         const uint8_t* node_filter, int node_count);
